#include "platform/lorvex/host/host.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/gateway/mqtt_run.h"
#include "platform/lorvex/host/network_bus.h"
#include "platform/lorvex/host/output_paths.h"
#include "platform/lorvex/host/session_record.h"
#include "platform/lorvex/workbench/dialog_run.h"
#include "platform/lorvex/workbench/save_dialog.h"
#include "platform/lorvex/workbench/widget_find.h"

namespace lorvex {

const char *const kBusyClosingText = "Plug-in busy: closing when it is done";

namespace {

Host *g_current = nullptr;

// The handle handed to lxpg_save_session; valid only while that call runs.
struct SaveHandle {
    static constexpr uint32_t kMagic = 0x4C585648;  // "LXVH"
    uint32_t magic = kMagic;
    bool active = true;
};

// Stored values that the host checks before the plug-in sees them: a value outside
// the range, or one that is no number, is reported and not handed on, so that the
// plug-in keeps its own default instead of a value cut down to fit.
struct CheckedKey {
    const char *key;
    const char *what;
    int low;
    int high;
};
const CheckedKey kCheckedKeys[] = {
    {"ps_nodesel", "node-id", 1, 127},
};

bool parse_int(const std::string &text, int *value) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

Host *Host::current() { return g_current; }

std::unique_ptr<Host> Host::start(const Options &options, std::string *error) {
    if (g_current != nullptr) {
        *error = "a host is already running in this process";
        return nullptr;
    }

    std::unique_ptr<Host> host(new Host());
    host->started_us_ = g_get_real_time();
    host->options_ = options;
    if (host->options_.plugin_path.empty()) host->options_.plugin_path = default_plugin_path();
    if (host->options_.session_path.empty()) host->options_.session_path = default_session_path();
    if (!host->build(error)) return nullptr;
    return host;
}

bool Host::build(std::string *error) {
    if (!check_output_paths(options_, error)) return false;
    if (termination_requested()) return false;

    plugin_ = load_plugin(options_.plugin_path, error);
    if (!plugin_) return false;
    if (termination_requested()) return false;

    if (!open_monitor(error)) return false;
    choose_session_bus();
    if (!open_bus(error)) return false;
    if (termination_requested()) return false;

    if (!check_display(error)) return false;
    if (!open_broker(error)) return false;
    if (termination_requested()) return false;
    if (!open_outputs(error)) return false;
    if (!start_panel(error)) return false;

    start_session();
    remember_bus();
    if (termination_requested()) {
        request_close();
        return true;
    }

    start_delivery();
    if (termination_requested()) request_close();
    return true;
}

bool Host::open_monitor(std::string *error) {
    const Options &o = options_;
    // An EDS named on the command line must be readable; without one the default is
    // used when it is there, else frames are decoded without object names.
    std::string eds_warning;
    monitor_ = std::make_unique<Monitor>(o.eds_path, g_get_real_time(), &eds_warning, o.history_frames);
    if (!o.eds_path.empty() && !monitor_->has_eds()) {
        // Named on the command line: an error of its own, not the warning of a run
        // that goes on without one.
        *error = monitor_->eds_error().empty() ? eds_warning : monitor_->eds_error();
        return false;
    }
    for (const Options::NodeEds &e : o.node_eds) {
        if (!monitor_->add_node_eds(e.node, e.path, error)) return false;
    }
    return true;
}

bool Host::open_bus(std::string *error) {
    if (open_channel(&options_, &channel_, error)) return true;
    if (!bus_from_session_) return false;
    // A bus kept from an earlier run may be gone (an interface, a server): the start
    // goes on with the default bus, and says so.
    warn("the session's bus " + bus_option() + " cannot be opened: " + *error +
         "; using the simulated module in this run, the session keeps its bus");
    bus_from_session_ = false;
    fallen_back_from_ = session_bus_;
    Options defaults;
    options_.bus = defaults.bus;
    options_.sim_node = defaults.sim_node;
    error->clear();
    return open_channel(&options_, &channel_, error);
}

bool Host::check_display(std::string *error) {
    if (gdk_display_get_default() == nullptr) {
        const char *display = gdk_get_display_arg_name();
        if (display == nullptr) display = std::getenv("DISPLAY");
        *error = display != nullptr && display[0] != '\0'
                     ? std::string("cannot open display ") + display
                     : std::string("cannot open a display: DISPLAY is not set and no --display given");
        return false;
    }
    return true;
}

bool Host::open_broker(std::string *error) {
    if (!options_.mqtt.enabled()) return true;
    // Connected before the window opens, as tesk-gateway connects before it runs: a
    // broker that cannot be reached, refuses the login or the certificate ends the
    // start. Later the link keeps the connection on a thread of its own and the main
    // loop only hands messages over (mqtt_run.h). A signal ends the wait for the broker,
    // null with *error empty: the start stops as at any of its steps.
    std::vector<std::string> notes;
    mqtt_ = gateway::MqttRun::start(options_.mqtt, monitor_->has_eds() ? &monitor_->eds() : nullptr, "lorvex",
                                    channel_ ? channel_->name() : std::string("none"), &termination_requested, error,
                                    &notes);
    for (const std::string &note : notes) warn(note);
    return mqtt_ != nullptr;
}

bool Host::open_outputs(std::string *error) {
    const Options &o = options_;
    // Opened only now, after the plug-in, the bus and the display, so that a start that
    // fails leaves an existing trace or recording alone.
    if (!o.record_path.empty() && !monitor_->start_recording(o.record_path, error, o.record_every_ms)) return false;
    if (!o.trace_path.empty()) {
        if (!trace_.open(o.trace_path, error)) return false;
        trace_.set_failure_handler([this](const std::string &message) { warn(message); });
    }
    return true;
}

bool Host::start_panel(std::string *error) {
    const Options &o = options_;
    g_current = this;
    allow_dialogs();  // ended by an earlier host of this process
    // A save dialog refuses the files this run reads and writes.
    set_save_path_check(save_path_problem);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), plugin_->name);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&Host::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&Host::on_window_destroyed), this);
    GtkWidget *box = gtk_vbox_new(FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    statusbar_ = gtk_statusbar_new();
    status_context_ = gtk_statusbar_get_context_id(GTK_STATUSBAR(statusbar_), "lorvex");

    panel_ = plugin_->init();
    initialised_ = true;
    if (panel_ == nullptr || !GTK_IS_WIDGET(panel_)) {
        *error = "plug-in " + o.plugin_path + " returned no widget from lxpg_init";
        panel_ = nullptr;
        return false;  // the destructor releases the plug-in and destroys the window
    }
    // The panel comes back shown; showing it with all children would uncover the
    // widgets the plug-in keeps hidden. The workspace puts it in a scrolled window
    // above the bus view, the node list and the plot.
    workspace_ = std::make_unique<Workspace>(*monitor_, bus_name(), window_,
                                             box, panel_, statusbar_, [this](const std::string &m) { warn(m); });
    workspace_->set_record_every_ms(o.record_every_ms);
    workspace_->set_sender([this](const can_frame &frame, std::string *error) { return send_by_hand(frame, error); });
    workspace_->set_about(plugin_->name ? plugin_->name : "", plugin_->author ? plugin_->author : "",
                          plugin_->description ? plugin_->description : "");
    // The node scan's requests go out as the panel's frames do (trace, bus view); it
    // pauses while the plug-in holds release for a long operation.
    workspace_->set_scan_link(
        [this](const can_frame &f) {
            can_frame copy = f;
            return send_frame(&copy) == 1;
        },
        [this] { return release_disabled_; });
    gtk_widget_show(panel_);
    gtk_widget_show(statusbar_);
    gtk_widget_show(box);
    gtk_statusbar_push(GTK_STATUSBAR(statusbar_), status_context_, bus_description(o).c_str());
    Workspace::BusControl bus;
    bus.choose = [this](const std::string &text, std::string *error) { return switch_bus(text, error); };
    bus.reconnect = [this](std::string *error) { return reconnect_bus(error); };
    bus.current = [this] { return bus_option(); };
    bus.beacon_port = o.beacon_port;
    workspace_->set_bus_control(std::move(bus));
    return true;
}

void Host::start_session() {
    const Options &o = options_;
    // The plug-in has started: a signal from here on still restores the session,
    // so that the save at the end keeps what was stored, and then ends the run.
    session_ = std::make_unique<Session>(o.session_path, Session::group_for(plugin_->name));
    restore_session();
    workspace_->restore(*session_, o.show_panes);
    workspace_->show_recording();  // --record
}

void Host::start_delivery() {
    gtk_widget_show(window_);
    if (mqtt_) {
        status("Publishing to MQTT broker " + mqtt_->where());
        mqtt_source_ = g_timeout_add(mqtt_->poll_interval_ms(), &Host::on_mqtt_poll, this);
    }
    start_channel();
}

void Host::restore_session() {
    // What a save killed before its rename left beside the session goes first.
    const std::string strays = session_->remove_stray_temporaries(started_us_);
    if (!strays.empty()) warn(strays);
    std::string warning;
    session_->load(&warning);
    if (!warning.empty()) warn(warning);
    for (const auto &entry : session_->entries()) {
        SessionRecord record;
        record.has_int = parse_int(entry.second, &record.value);
        for (const CheckedKey &checked : kCheckedKeys) {
            if (entry.first != checked.key) continue;
            if (!record.has_int || record.value < checked.low || record.value > checked.high) {
                warn("session value " + entry.first + "=" + entry.second + " is not a " + checked.what + " (" +
                     std::to_string(checked.low) + " to " + std::to_string(checked.high) + "); using the default");
                record.has_int = false;
            }
        }
        plugin_->load_session(1, entry.first.c_str(), &record);
        // The panel's node until its spin button is read: recording and the plot start
        // with it.
        if (entry.first == "ps_nodesel" && record.has_int && record.value >= 1 && record.value <= 127) {
            monitor_->set_selected_node(uint8_t(record.value));
        }
    }
    plugin_->load_session(2, "", nullptr);
}

Host::~Host() {
    shutdown();
    if (g_current == this) g_current = nullptr;
}

void Host::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    finished_ = true;
    if (script_source_ != 0) g_source_remove(script_source_);
    script_source_ = 0;
    if (workspace_) workspace_->stop();
    if (initialised_) {
        if (session_) autosave();
        released_ = true;  // from here on no frame is delivered and none is sent
        plugin_->release();
    }
    stop_channel();
    if (mqtt_source_ != 0) g_source_remove(mqtt_source_);
    mqtt_source_ = 0;
    if (mqtt_) {
        // The last values and the status "offline", before the connection is closed.
        std::vector<std::string> lines;
        mqtt_->close(&lines);
        for (const std::string &line : lines) std::fprintf(stderr, "lorvex: %s\n", line.c_str());
        mqtt_.reset();
    }
    if (workspace_) workspace_->stop_recording();
    std::string record_error;
    if (monitor_ && !monitor_->stop_recording(&record_error) && !record_error.empty()) warn(record_error);
    workspace_.reset();
    trace_.close();  // what is still waiting, and a failure of that last write
    if (window_ != nullptr && !display_lost_) {
        GtkWidget *w = window_;
        window_ = nullptr;
        gtk_widget_destroy(w);
    }
    panel_ = nullptr;
    statusbar_ = nullptr;
}

sim::SimChannel *Host::sim() const {
    return options_.bus == BusKind::sim ? static_cast<sim::SimChannel *>(channel_.get()) : nullptr;
}

std::string Host::status_text() const {
    if (statusbar_ == nullptr) return std::string();
    GtkWidget *label = find_first_by_type(statusbar_, GTK_TYPE_LABEL);
    return label ? gtk_label_get_text(GTK_LABEL(label)) : std::string();
}

void Host::warn(const std::string &message) {
    std::fprintf(stderr, "lorvex: %s\n", message.c_str());
    warnings_.push_back(message);
    status(message);
}

void Host::status(const std::string &message) {
    if (statusbar_ != nullptr && !close_pending_) {
        gtk_statusbar_push(GTK_STATUSBAR(statusbar_), status_context_, message.c_str());
    }
}

// ---- frames ----

int Host::send_frame(can_frame *frame) {
    if (frame == nullptr || released_ || !channel_) return 0;
    std::string error;
    if (!channel_->send(*frame, &error)) {
        // Once for each run of the same refusal: again when the reason changes, or
        // when it comes back after frames went out.
        if (error != last_send_error_) warn(error);
        last_send_error_ = error;
        if (options_.bus == BusKind::replay) {
            trace_.write(channel_->name(), *frame, Direction::sent);  // what the panel tried
            ++replay_refused_;
            show_replay_line();
        }
        return 0;
    }
    if (!last_send_error_.empty()) {
        last_send_error_.clear();
        status("Sending on " + channel_->name() + " again");
    }
    ++frames_sent_;
    note_sent(*frame);
    return 1;
}

void Host::note_sent(const can_frame &frame) {
    // A frame that went out, the plug-in's or one sent by hand: the trace, the panes and
    // the broker see it alike.
    if (trace_.is_open()) trace_.write(channel_->name(), frame, Direction::sent);
    const int64_t now = frame_time();
    if (monitor_) monitor_->on_frame(now, monitor::Direction::sent, frame);
    if (mqtt_) mqtt_->on_frame(frame, now);
}

bool Host::send_by_hand(const can_frame &frame, std::string *error) {
    if (released_ || !channel_) {
        if (error) *error = "no bus to send on (--bus none)";
        return false;
    }
    if (!channel_->send(frame, error)) return false;
    note_sent(frame);
    return true;
}

int64_t Host::frame_time() {
    // The plug-in sends its frames one at a time, several in one tick, and batches
    // arrive in the same iterations: one reading of the clock per iteration of the main
    // loop serves them all, and keeps the times of the rows in bus order.
    GSource *source = g_main_current_source();
    if (source == nullptr) return g_get_real_time();
    const int64_t iteration = g_source_get_time(source);  // read once per iteration by GLib
    if (iteration != frame_time_iteration_) {
        frame_time_iteration_ = iteration;
        frame_time_us_ = g_get_real_time();
    }
    return frame_time_us_;
}

void Host::show_replay_line() {
    if (statusbar_ == nullptr || close_pending_ || replay_context_ == 0) return;
    std::string text = replay_progress_;
    if (replay_refused_ != 0) {
        text += (text.empty() ? "" : "; ") + std::string("the panel's requests are refused during a replay (") +
                std::to_string(replay_refused_) + (replay_refused_ == 1 ? " frame)" : " frames)");
    }
    gtk_statusbar_pop(GTK_STATUSBAR(statusbar_), replay_context_);
    gtk_statusbar_push(GTK_STATUSBAR(statusbar_), replay_context_, text.c_str());
}

void Host::deliver(std::vector<can_frame> &batch, const std::vector<int64_t> *times_us) {
    if (released_ || batch.empty()) return;
    const int64_t now = frame_time();
    if (trace_.is_open()) {
        for (const can_frame &frame : batch) trace_.write(channel_->name(), frame, Direction::received);
    }
    const bool timed = times_us != nullptr && times_us->size() == batch.size();
    for (size_t i = 0; i < batch.size(); ++i) {
        monitor_->on_frame(timed ? (*times_us)[i] : now, monitor::Direction::received, batch[i]);
        // The broker gets the time of arrival, as from tesk-gateway: its heartbeat
        // watch runs on the clock of this machine, also during a replay.
        if (mqtt_) mqtt_->on_frame(batch[i], now);
    }
    if (channel_) monitor_->statistics().set_lost(channel_->frames_lost());
    frames_delivered_ += batch.size();
    plugin_->receive(batch.data(), static_cast<int>(batch.size()));
}

void Host::deliver_error_frame(const can_frame &frame, const int64_t *time_us) {
    if (released_) return;
    if (channel_) trace_.write_error_frame(channel_->name(), frame);
    monitor_->on_error_frame(time_us ? *time_us : frame_time(), frame);
}

gboolean Host::on_mqtt_poll(gpointer self) {
    auto *host = static_cast<Host *>(self);
    if (!host->mqtt_) return G_SOURCE_CONTINUE;
    std::vector<std::string> lines;
    host->mqtt_->poll(g_get_real_time(), &lines);
    // The broker lost and back, a refused publish: stderr and the status bar.
    for (const std::string &line : lines) host->warn("MQTT: " + line);
    return G_SOURCE_CONTINUE;
}

// ---- release and closing ----

void Host::loadrelease_disable() { release_disabled_ = true; }

void Host::loadrelease_enable() {
    release_disabled_ = false;
    if (close_pending_) {
        close_pending_ = false;
        set_busy_look(false);
        finish();
    }
}

void Host::request_close() {
    if (finished_) {
        end_dialogs();  // one that came up after the end was asked for
        return;
    }
    if (release_disabled_) {
        if (!close_pending_) {
            close_pending_ = true;
            set_busy_look(true);
        }
        return;
    }
    finish();
}

void Host::finish() {
    finished_ = true;
    // A dialog waiting for an answer runs a main loop of its own above ours (a file
    // chooser, an error box): it is answered as if closed, so that ours gets control
    // back and the shutdown saves the session.
    end_dialogs();
    if (loop_ != nullptr) g_main_loop_quit(loop_);
}

void Host::set_busy_look(bool busy) {
    if (window_ == nullptr) return;
    GdkWindow *gw = gtk_widget_get_window(window_);
    if (gw != nullptr) {
        GdkCursor *cursor = busy ? gdk_cursor_new(GDK_WATCH) : nullptr;
        gdk_window_set_cursor(gw, cursor);
        if (cursor) gdk_cursor_unref(cursor);
        gdk_flush();
    }
    if (busy) {
        gtk_statusbar_push(GTK_STATUSBAR(statusbar_), status_context_, kBusyClosingText);
    } else {
        gtk_statusbar_pop(GTK_STATUSBAR(statusbar_), status_context_);
    }
}

gboolean Host::on_delete(GtkWidget *, GdkEvent *, gpointer self) {
    static_cast<Host *>(self)->request_close();
    return TRUE;  // the window is destroyed by shutdown(), after lxpg_release
}

void Host::on_window_destroyed(GtkWidget *, gpointer self) {
    auto *host = static_cast<Host *>(self);
    if (host->window_ == nullptr) return;  // our own destroy in shutdown()
    // Someone else destroyed the window: the panel is gone, so is the session to run.
    host->window_ = nullptr;
    host->workspace_.reset();  // its panes go with the window
    host->panel_ = nullptr;
    host->statusbar_ = nullptr;
    host->finish();
}

// ---- session ----

void Host::autosave() {
    if (!initialised_ || released_ || saving_ || !session_) return;
    saving_ = true;
    SaveHandle handle;
    plugin_->save_session(&handle);
    handle.active = false;
    saving_ = false;
    if (workspace_) workspace_->store(*session_);
    std::string error;
    if (!session_->save(&error)) warn(error);
}

void Host::save_key(void *handle, const char *key, const char *value) {
    auto *h = static_cast<SaveHandle *>(handle);
    if (h == nullptr || h->magic != SaveHandle::kMagic || !h->active || key == nullptr) {
        warn("lxpg_save_key called outside lxpg_save_session; key ignored");
        return;
    }
    std::string error;
    if (!session_->set(key, value ? value : "", &error)) warn(error);
}

// ---- run ----

int Host::run(std::string *error) {
    if (!options_.clicks.empty() || !options_.screenshot_path.empty()) {
        script_source_ = g_timeout_add(20, &Host::on_script_step, this);
    }
    if (!finished_) {
        loop_ = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        loop_ = nullptr;
    }
    shutdown();
    return exit_status(error);
}

int Host::abandon_display(std::string *error) {
    display_lost_ = true;
    shutdown();
    return exit_status(error);
}

int Host::exit_status(std::string *error) {
    if (exit_status_ == 0 && trace_.incomplete()) {
        exit_status_ = 1;  // reported on stderr when it happened
        exit_error_.clear();
    } else if (exit_status_ == 0 && monitor_ && monitor_->recording_incomplete()) {
        exit_status_ = 1;
        exit_error_ = "the recording " + monitor_->recording_path() + " is incomplete";
    }
    if (error) *error = exit_error_;
    return exit_status_;
}

// ---- main-loop helpers ----

void iterate_main_loop_for(int milliseconds) {
    iterate_until([] { return false; }, milliseconds);
}

bool iterate_until(const std::function<bool()> &condition, int timeout_ms) {
    bool timed_out = false;
    guint id = g_timeout_add(
        static_cast<guint>(timeout_ms > 0 ? timeout_ms : 0),
        [](gpointer flag) -> gboolean {
            *static_cast<bool *>(flag) = true;
            return FALSE;
        },
        &timed_out);
    while (!condition() && !timed_out) g_main_context_iteration(nullptr, TRUE);
    if (!timed_out) g_source_remove(id);
    return condition();
}

}  // namespace lorvex

