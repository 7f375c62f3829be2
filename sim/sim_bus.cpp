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

namespace {
constexpr int64_t kLookedAtStepMs = 2;
}  // namespace

struct SimChannel::DueSource {
    GSource source;
    SimChannel *channel;

    static gboolean prepare(GSource *source, gint *timeout_ms) {
        SimChannel *self = reinterpret_cast<DueSource *>(source)->channel;
        const int64_t now = g_source_get_time(source);
        if (now >= self->due_us()) {
            *timeout_ms = 0;
            return TRUE;
        }
        const int64_t wake = self->wake_us();
        *timeout_ms = wake == INT64_MAX ? -1 : static_cast<gint>(MIN((wake - now + 999) / 1000, (int64_t)G_MAXINT));
        return FALSE;
    }

    static gboolean check(GSource *source) {
        SimChannel *self = reinterpret_cast<DueSource *>(source)->channel;
        return g_source_get_time(source) >= self->due_us();
    }

    static gboolean dispatch(GSource *source, GSourceFunc, gpointer) {
        SimChannel *self = reinterpret_cast<DueSource *>(source)->channel;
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
    looked_at_ = running_;
    return *module_;
}

Faults &SimChannel::faults() { return module_->faults(); }

size_t SimChannel::pending_to_module() const { return pending_.size(); }

// Monotonic time from which the module may have something to deliver: its next frame
// falls due (HvModule::ms_until_due), or module() was called, whose caller may have fed
// the module directly (a frame, its power) and which kLookedAtStepMs later is served as
// the 2 ms clock of old served it. INT64_MAX: nothing. The module is advanced only in
// the dispatch that also delivers what the advance made it send, so whoever sees its
// state has had its frames.
int64_t SimChannel::due_us() const {
    return MIN(module_due_us(), looked_at_ ? clock_us_ + kLookedAtStepMs * 1000 : INT64_MAX);
}

// The latest time to wake the main loop for it: the module's frames may wait for the
// delivery slack, a caller of module() may not.
int64_t SimChannel::wake_us() const {
    const int64_t module_due = module_due_us();
    const int64_t slack = static_cast<int64_t>(options_.delivery_slack_ms) * 1000;
    return MIN(module_due == INT64_MAX ? INT64_MAX : module_due + slack,
               looked_at_ ? clock_us_ + kLookedAtStepMs * 1000 : INT64_MAX);
}

int64_t SimChannel::module_due_us() const {
    if (!running_) return INT64_MAX;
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
