// The simulated bus: the host and one HvModule, joined through the GLib main
// loop. A sent frame reaches the module from a timeout latency_ms later; the module's
// time follows the monotonic clock from a periodic source, and whatever the module
// puts on the bus goes to the frame handler in one batch per dispatch.
#include <glib.h>

#include "sim/sim_bus.h"

namespace sim {

SimChannel::SimChannel(const SimOptions &options)
    : options_(options), module_(std::make_unique<HvModule>(options.module)) {
    if (options_.clock_step_ms == 0) options_.clock_step_ms = 1;
    if (options_.power_on) module_->power_on();
}

SimChannel::~SimChannel() { stop(); }

const std::string &SimChannel::name() const { return name_; }

bool SimChannel::send(const can_frame &frame, std::string *error) {
    if (!ferro::check_outgoing_frame(frame, error)) return false;
    pending_.push_back(frame);
    if (latency_source_ == 0) {
        latency_source_ = g_timeout_add(options_.latency_ms, &SimChannel::on_latency, this);
    }
    return true;
}

void SimChannel::start(FrameHandler frames, ErrorHandler errors) {
    frames_ = std::move(frames);
    errors_ = std::move(errors);
    if (running_) return;
    running_ = true;
    clock_us_ = g_get_monotonic_time();
    clock_source_ = g_timeout_add(options_.clock_step_ms, &SimChannel::on_clock, this);
}

void SimChannel::stop() {
    running_ = false;
    frames_ = nullptr;
    errors_ = nullptr;
    if (clock_source_ != 0) g_source_remove(clock_source_);
    if (latency_source_ != 0) g_source_remove(latency_source_);
    clock_source_ = 0;
    latency_source_ = 0;
}

HvModule &SimChannel::module() { return *module_; }

Faults &SimChannel::faults() { return module_->faults(); }

size_t SimChannel::pending_to_module() const { return pending_.size(); }

int SimChannel::on_latency(void *data) {
    auto *self = static_cast<SimChannel *>(data);
    self->latency_source_ = 0;
    self->sync_clock();
    self->pass_pending_to_module();
    self->deliver_from_module();
    return G_SOURCE_REMOVE;
}

int SimChannel::on_clock(void *data) {
    auto *self = static_cast<SimChannel *>(data);
    self->sync_clock();
    self->deliver_from_module();
    return G_SOURCE_CONTINUE;
}

// Advances the module by the whole milliseconds elapsed since the last step; the
// remainder is carried, so module time never drifts from the monotonic clock.
void SimChannel::sync_clock() {
    if (!running_) return;
    const int64_t now = g_get_monotonic_time();
    const int64_t ms = (now - clock_us_) / 1000;
    if (ms <= 0) return;
    clock_us_ += ms * 1000;
    module_->advance(static_cast<uint32_t>(ms));
}

void SimChannel::pass_pending_to_module() {
    std::vector<can_frame> frames;
    frames.swap(pending_);
    for (const can_frame &frame : frames) module_->receive(frame);
}

// Before start() there is no handler: the module keeps its frames until there is one.
void SimChannel::deliver_from_module() {
    if (!frames_) return;
    std::vector<can_frame> batch = module_->take_transmitted();
    if (batch.empty()) return;
    FrameHandler handler = frames_;  // the handler may call start() or stop()
    handler(batch);
}

std::unique_ptr<SimChannel> open_sim(const SimOptions &options, std::string *error) {
    if (options.module.node_id < 1 || options.module.node_id > 127) {
        if (error) *error = "node-id " + std::to_string(options.module.node_id) + " is outside 1 to 127";
        return nullptr;
    }
    return std::make_unique<SimChannel>(options);
}

}  // namespace sim
