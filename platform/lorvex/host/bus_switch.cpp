// The host's bus at run time: the channel opened for a --bus, frame delivery from it,
// the switch to another bus from the Bus menu, and the bus kept in the session.
#include "platform/lorvex/host/host.h"
#include "platform/gateway/mqtt_run.h"
#include "platform/lorvex/host/network_bus.h"

namespace lorvex {

namespace {
constexpr const char *kBusKey = "bus";  // in the session's host group
}  // namespace

bool Host::open_channel(Options *o, std::unique_ptr<ferro::Channel> *channel, std::string *error) {
    channel->reset();
    switch (o->bus) {
    case BusKind::sim: {
        if (o->sim_node < 1 || o->sim_node > 127) {
            *error = "node-id " + std::to_string(o->sim_node) + " is outside 1 to 127";
            return false;
        }
        sim::SimOptions sim;
        sim.module = o->sim_module;
        sim.module.node_id = static_cast<uint8_t>(o->sim_node);
        *channel = sim::open_sim(sim, error);
        break;
    }
    case BusKind::socketcan:
        *channel = ferro::open_socketcan(o->interface, error);
        break;
    case BusKind::socketcand:
    case BusKind::replay:
        *channel = open_network_bus(o, error);
        break;
    case BusKind::none:
        return true;
    }
    return *channel != nullptr;
}

std::string Host::bus_name() const {
    if (!channel_) return "none";
    if (options_.bus == BusKind::socketcand) return ferro::describe(options_.socketcand);
    return channel_->name();
}

void Host::apply_bit_rate() {
    monitor::BusStatistics &statistics = monitor_->statistics();
    const uint32_t read = channel_ ? channel_->bit_rate() : 0;
    if (read != 0) {
        if (options_.bit_rate != 0 && options_.bit_rate != read) {
            warn("--bitrate " + std::to_string(options_.bit_rate) + " is not used: " + channel_->name() + " runs at " +
                 std::to_string(read) + " bit/s");
        }
        statistics.set_bit_rate(read, "the bit rate of " + channel_->name());
    } else if (options_.bit_rate != 0) {
        statistics.set_bit_rate(options_.bit_rate, "the bit rate --bitrate gives");
    } else {
        statistics.set_bit_rate(monitor::BusStatistics::kDefaultBitRate, "an assumed bit rate: --bitrate gives the bus's");
    }
}

void Host::start_channel() {
    apply_bit_rate();
    if (!channel_) return;
    if (options_.bus == BusKind::replay) {
        // Where the replay stands, in a status-bar context of its own (not on stderr).
        // The panes show the log's own time: each frame's, and between frames the
        // replay's position in the log.
        auto *replay = static_cast<ferro::ReplayChannel *>(channel_.get());
        replay_context_ = gtk_statusbar_get_context_id(GTK_STATUSBAR(statusbar_), "replay");
        replay->set_progress_handler([this](const std::string &text) {
            replay_progress_ = text;
            show_replay_line();
        });
        monitor_->set_clock([replay] { return replay->log_time_now(); });
        replay->set_timed_error_frame_handler(
            [this](const can_frame &frame, int64_t time_us) { deliver_error_frame(frame, &time_us); });
        replay->start_timed(
            [this](std::vector<can_frame> &batch, const std::vector<int64_t> &times) { deliver(batch, &times); },
            [this](const std::string &message) { warn(message); });
        return;
    }
    bus_watch_.restart();
    channel_->start([this](std::vector<can_frame> &batch) { deliver(batch); },
                    [this](const std::string &message) {
                        warn(bus_watch_.line_for(options_, *channel_, message));
                        if (mqtt_) mqtt_->on_bus_state("error", message, g_get_real_time());
                    });
    // The trace and the bus view's history hold every frame: the controller's error
    // frames too; the bus statistics count them.
    channel_->set_error_frame_handler([this](const can_frame &frame) { deliver_error_frame(frame); });
}

void Host::stop_channel() {
    if (!channel_) return;
    channel_->stop();
    if (options_.bus == BusKind::replay) {
        // The wall clock again, and the replay's line goes from the status bar.
        static_cast<ferro::ReplayChannel *>(channel_.get())->set_progress_handler(nullptr);
        monitor_->set_clock(nullptr);
        if (statusbar_ != nullptr && replay_context_ != 0) {
            gtk_statusbar_pop(GTK_STATUSBAR(statusbar_), replay_context_);
        }
        replay_context_ = 0;
        replay_progress_.clear();
        replay_refused_ = 0;
    }
}

bool Host::switch_bus(const std::string &bus, std::string *error) {
    if (!replace_bus(bus, error)) return false;
    fallen_back_from_.clear();  // a bus chosen in this run is the session's from now on
    remember_bus();
    return true;
}

bool Host::replace_bus(const std::string &bus, std::string *error) {
    if (shut_down_ || released_) {
        *error = "the bus is not switched: lorvex is closing";
        return false;
    }
    if (release_disabled_) {
        *error = "the bus is not switched while the plug-in runs a long operation; try again when it is done";
        return false;
    }
    Options next = options_;
    std::string why;
    if (!parse_bus(bus, &next, &why)) {
        *error = why;
        return false;
    }
    std::unique_ptr<ferro::Channel> channel;
    if (!open_channel(&next, &channel, &why)) {
        *error = "bus " + bus + " cannot be opened: " + why + "; the bus in use is kept";
        return false;
    }
    stop_channel();
    channel_ = std::move(channel);
    options_ = next;
    last_send_error_.clear();
    start_channel();
    // The node list is of the new bus only; silence counts from the switch (in a
    // replay's time, the log's). The channel delivers from the main loop: no frame of
    // the new bus came yet.
    monitor_->clear_nodes(monitor_->now());
    if (workspace_) workspace_->set_interface(bus_name());
    if (statusbar_ != nullptr) {
        gtk_statusbar_push(GTK_STATUSBAR(statusbar_), status_context_, bus_description(options_).c_str());
    }
    return true;
}

bool Host::reconnect_bus(std::string *error) {
    // An announced socketcand bus has its address by now: the same bus is reopened.
    // The simulated module that stands in for a stored bus is no bus chosen: the
    // session keeps the stored one.
    if (!replace_bus(bus_option(), error)) return false;
    remember_bus();
    return true;
}

std::string Host::bus_option() const { return bus_option_text(options_); }

void Host::choose_session_bus() {
    if (options_.bus_given) return;
    const std::string stored = Session::peek_host_value(options_.session_path, kBusKey);
    if (stored.empty()) return;
    Options next = options_;
    std::string why;
    if (!parse_bus(stored, &next, &why)) {
        warn("session value " + std::string(kBusKey) + "=" + stored + " is no bus (" + why + "); using the default");
        return;
    }
    options_ = next;
    bus_from_session_ = true;
    session_bus_ = stored;
}

void Host::remember_bus() {
    if (session_) session_->set_host_value(kBusKey, fallen_back_from_.empty() ? bus_option() : fallen_back_from_);
}

}  // namespace lorvex
