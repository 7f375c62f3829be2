#include "sim/program/module_driver.h"

#include <glib.h>

#include <algorithm>

namespace sim {

// One source for the whole crate, kept for the program's life: its ready time is the
// monotonic time of the next due frame, to the microsecond, or -1 with nothing due.
// Moving it costs no allocation and no attach, as a new timeout per wake-up would.
struct ModuleDriver::DueSource {
    GSource source;
    ModuleDriver *driver;

    static gboolean dispatch(GSource *source, GSourceFunc, gpointer) {
        ModuleDriver::on_due(reinterpret_cast<DueSource *>(source)->driver);
        return G_SOURCE_CONTINUE;
    }
    static GSourceFuncs funcs;
};

GSourceFuncs ModuleDriver::DueSource::funcs = {nullptr, nullptr, &ModuleDriver::DueSource::dispatch,
                                               nullptr, nullptr, nullptr};

ModuleDriver::ModuleDriver(Output output) : output_(std::move(output)) {}

ModuleDriver::~ModuleDriver() {
    if (source_) {
        g_source_destroy(&source_->source);
        g_source_unref(&source_->source);
    }
}

HvModule &ModuleDriver::add(const ModuleConfig &config, const Faults &faults) {
    modules_.push_back(std::make_unique<HvModule>(config));
    modules_.back()->faults() = faults;
    return *modules_.back();
}

void ModuleDriver::start() {
    if (running_) return;
    running_ = true;
    source_ = reinterpret_cast<DueSource *>(g_source_new(&DueSource::funcs, sizeof(DueSource)));
    source_->driver = this;
    g_source_set_priority(&source_->source, G_PRIORITY_HIGH);
    g_source_set_name(&source_->source, "tesk-sim modules");
    g_source_attach(&source_->source, nullptr);
    clock_us_ = g_get_monotonic_time();
    for (auto &m : modules_) m->power_on();
    flush();
    schedule();
}

void ModuleDriver::receive(const can_frame &frame) {
    if (!running_) return;
    sync_clock(g_get_monotonic_time());
    for (auto &m : modules_) m->receive(frame);
    flush();
    schedule();
}

// Advances the modules by the whole milliseconds elapsed; the remainder is carried, so
// module time never drifts from the monotonic clock.
void ModuleDriver::sync_clock(int64_t now_us) {
    const int64_t ms = (now_us - clock_us_) / 1000;
    if (ms <= 0) return;
    clock_us_ += ms * 1000;
    for (auto &m : modules_) m->advance(static_cast<uint32_t>(ms));
}

void ModuleDriver::flush() {
    batch_.clear();
    for (auto &m : modules_) {
        m->take_transmitted(&taken_);
        batch_.insert(batch_.end(), taken_.begin(), taken_.end());
    }
    if (!batch_.empty() && output_) output_(batch_);
}

// The source's ready time, set for the earliest due step of any module. A frame
// received meanwhile can bring it forward (an SDO answer held back) or make it
// unnecessary.
void ModuleDriver::schedule() {
    uint32_t due = HvModule::kNothingDue;
    for (auto &m : modules_) due = std::min(due, m->ms_until_due());
    // Module time now_ms() + due is reached at clock_us_ + due ms of the monotonic clock.
    const int64_t at = due == HvModule::kNothingDue ? -1 : clock_us_ + static_cast<int64_t>(due) * 1000;
    if (g_source_get_ready_time(&source_->source) != at) g_source_set_ready_time(&source_->source, at);
}

int ModuleDriver::on_due(void *data) {
    auto *self = static_cast<ModuleDriver *>(data);
    // The loop's time of this iteration, at or past the ready time (no clock read of its own).
    self->sync_clock(g_source_get_time(&self->source_->source));
    self->flush();
    self->schedule();
    return G_SOURCE_CONTINUE;
}

}  // namespace sim
