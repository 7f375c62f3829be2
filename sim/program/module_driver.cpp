#include "sim/program/module_driver.h"

#include <glib.h>

namespace sim {

ModuleDriver::ModuleDriver(const ModuleConfig &config, const Faults &faults, Output output)
    : module_(config), output_(std::move(output)) {
    module_.faults() = faults;
}

ModuleDriver::~ModuleDriver() {
    if (timer_ != 0) g_source_remove(timer_);
}

void ModuleDriver::start() {
    if (running_) return;
    running_ = true;
    clock_us_ = g_get_monotonic_time();
    module_.power_on();
    flush();
    schedule();
}

void ModuleDriver::receive(const can_frame &frame) {
    if (!running_) return;
    sync_clock();
    module_.receive(frame);
    flush();
    schedule();
}

// Advances the module by the whole milliseconds elapsed; the remainder is carried, so
// module time never drifts from the monotonic clock.
void ModuleDriver::sync_clock() {
    const int64_t now = g_get_monotonic_time();
    const int64_t ms = (now - clock_us_) / 1000;
    if (ms <= 0) return;
    clock_us_ += ms * 1000;
    module_.advance(static_cast<uint32_t>(ms));
}

void ModuleDriver::flush() {
    std::vector<can_frame> frames = module_.take_transmitted();
    if (!frames.empty() && output_) output_(frames);
}

// One timer, set for the module's next due step. A frame received meanwhile can
// bring it forward (an SDO answer held back) or make it unnecessary.
void ModuleDriver::schedule() {
    const uint32_t due = module_.ms_until_due();
    if (due == HvModule::kNothingDue) {
        if (timer_ != 0) g_source_remove(timer_);
        timer_ = 0;
        return;
    }
    const uint64_t at = module_.now_ms() + due;
    if (timer_ != 0 && timer_ms_ == at) return;
    if (timer_ != 0) g_source_remove(timer_);
    timer_ms_ = at;
    // Module time `at` is reached at clock_us_ + due ms of the monotonic clock.
    const int64_t wait_us = clock_us_ + static_cast<int64_t>(due) * 1000 - g_get_monotonic_time();
    const guint wait_ms = wait_us <= 0 ? 0 : static_cast<guint>((wait_us + 999) / 1000);
    timer_ = g_timeout_add_full(G_PRIORITY_HIGH, wait_ms, &ModuleDriver::on_due, this, nullptr);
}

int ModuleDriver::on_due(void *data) {
    auto *self = static_cast<ModuleDriver *>(data);
    self->timer_ = 0;
    self->sync_clock();
    self->flush();
    self->schedule();
    return G_SOURCE_REMOVE;
}

}  // namespace sim
