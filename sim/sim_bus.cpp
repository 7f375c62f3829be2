// The simulated bus: the host and one HvModule, joined through the GLib main
// loop. A sent frame reaches the module from a timeout latency_ms later, and the
// module's answers go to the frame handler in the same dispatch. The module's time
// follows the monotonic clock; what it sends by itself is delivered by a source that
// knows when the module's next frame falls due: it sleeps until then (plus the
// delivery slack) and catches up at any earlier wake-up of the loop once the frame is
// due, so the bus adds no wake-ups of its own to a loop that is woken anyway.
#include <glib.h>

#include "sim/sim_bus.h"

namespace sim {

struct SimChannel::DueSource {
    GSource source;
    SimChannel *channel;

    static gboolean prepare(GSource *source, gint *timeout_ms) {
        SimChannel *self = reinterpret_cast<DueSource *>(source)->channel;
        const int64_t due = self->due_us();
        if (due == INT64_MAX) {
            *timeout_ms = -1;
            return FALSE;
        }
        const int64_t now = g_source_get_time(source);
        if (now >= due) {
            *timeout_ms = 0;
            return TRUE;
        }
        const int64_t wake = due + static_cast<int64_t>(self->options_.delivery_slack_ms) * 1000;
        *timeout_ms = static_cast<gint>(MIN((wake - now + 999) / 1000, (int64_t)G_MAXINT));
        return FALSE;
    }

    static gboolean check(GSource *source) {
        SimChannel *self = reinterpret_cast<DueSource *>(source)->channel;
        return g_source_get_time(source) >= self->due_us();
    }

    static gboolean dispatch(GSource *source, GSourceFunc, gpointer) {
        SimChannel *self = reinterpret_cast<DueSource *>(source)->channel;
        const int64_t now = g_source_get_time(source);
        const int64_t due = self->due_us();
        const int64_t wake = due + static_cast<int64_t>(self->options_.delivery_slack_ms) * 1000;
        if (!self->looked_at_ && now >= wake) ++self->wakeups_;  // the slack ran out: woken by us
        self->looked_at_ = false;
        self->sync_clock();
        self->deliver_from_module();
        return G_SOURCE_CONTINUE;
    }

    static GSourceFuncs funcs;
};

GSourceFuncs SimChannel::DueSource::funcs = {
    &SimChannel::DueSource::prepare, &SimChannel::DueSource::check, &SimChannel::DueSource::dispatch,
    nullptr, nullptr, nullptr,
};

SimChannel::SimChannel(const SimOptions &options)
    : options_(options), module_(std::make_unique<HvModule>(options.module)) {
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
    GSource *source = g_source_new(&DueSource::funcs, sizeof(DueSource));
    due_source_ = reinterpret_cast<DueSource *>(source);
    due_source_->channel = this;
    g_source_set_name(source, "simulated bus: module frames due");
    g_source_attach(source, nullptr);
}

void SimChannel::stop() {
    running_ = false;
    frames_ = nullptr;
    errors_ = nullptr;
    if (due_source_ != nullptr) {
        g_source_destroy(&due_source_->source);
        g_source_unref(&due_source_->source);
    }
    if (latency_source_ != 0) g_source_remove(latency_source_);
    due_source_ = nullptr;
    latency_source_ = 0;
}

HvModule &SimChannel::module() {
    if (running_) {
        sync_clock();
        looked_at_ = true;
    }
    return *module_;
}

Faults &SimChannel::faults() { return module_->faults(); }

size_t SimChannel::pending_to_module() const { return pending_.size(); }

uint64_t SimChannel::wakeups() const { return wakeups_; }

// Monotonic time at which the module's next frame falls due; INT64_MAX when none is
// scheduled. Right away when module() may have left frames in the module.
int64_t SimChannel::due_us() const {
    if (!running_) return INT64_MAX;
    if (looked_at_) return clock_us_;
    const uint32_t ms = module_->ms_until_due();
    if (ms == HvModule::kNothingDue) return INT64_MAX;
    return clock_us_ + static_cast<int64_t>(ms) * 1000;
}

int SimChannel::on_latency(void *data) {
    auto *self = static_cast<SimChannel *>(data);
    self->latency_source_ = 0;
    self->sync_clock();
    self->pass_pending_to_module();
    self->deliver_from_module();
    return G_SOURCE_REMOVE;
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
    passing_.clear();
    passing_.swap(pending_);  // a frame sent while the module takes these waits for the next pass
    for (const can_frame &frame : passing_) module_->receive(frame);
}

// Before start() there is no handler: the module keeps its frames until there is one.
void SimChannel::deliver_from_module() {
    if (!frames_) return;
    if (delivering_) {  // a handler that runs the main loop: this batch needs its own storage
        std::vector<can_frame> nested = module_->take_transmitted();
        FrameHandler handler = frames_;
        if (!nested.empty()) handler(nested);
        return;
    }
    module_->take_transmitted(&batch_);
    if (batch_.empty()) return;
    FrameHandler handler = frames_;  // the handler may call start() or stop()
    delivering_ = true;
    handler(batch_);
    delivering_ = false;
}

std::unique_ptr<SimChannel> open_sim(const SimOptions &options, std::string *error) {
    if (options.module.node_id < 1 || options.module.node_id > 127) {
        if (error) *error = "node-id " + std::to_string(options.module.node_id) + " is outside 1 to 127";
        return nullptr;
    }
    return std::make_unique<SimChannel>(options);
}

}  // namespace sim
