// The stand-in host: one plug-in, its panel in a window with a status bar, a CAN
// channel, a session file and an optional trace. It provides the six host functions
// of the contract (lx_send_frame, lxpg_loadrelease_disable/enable, lxpg_autosave,
// lxpg_keyval_get_int, lxpg_save_key) to the plug-in, which resolves them from the
// executable; a test that runs the host in-process must be linked with
// ENABLE_EXPORTS for the same reason.
//
// In-process use (GTK already initialised):
//   lorvex::Options o;  o.plugin_path = ".../libtesk_engineering.so";  o.bus = BusKind::sim;
//   o.session_path = tmp + "/session.ini";
//   auto host = lorvex::Host::start(o, &error);      // lxpg_init, session phases 1 and 2
//   host->sim()->faults().silent_sdo = true;         // the simulated module
//   lorvex::click_button(host->window(), "Find");    // widget_find.h
//   lorvex::iterate_until([&] { return ...; }, 2000);
//   host->shutdown();                                // save, lxpg_release, window destroyed
#ifndef TESK_PLATFORM_LORVEX_HOST_HOST_H
#define TESK_PLATFORM_LORVEX_HOST_HOST_H

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ferro/ferro.h"
#include "sim/sim_bus.h"
#include "platform/lorvex/workbench/monitor.h"
#include "platform/lorvex/host/network_bus.h"
#include "platform/lorvex/host/options.h"
#include "platform/lorvex/host/plugin_loader.h"
#include "platform/lorvex/host/session.h"
#include "platform/lorvex/host/signals.h"
#include "platform/lorvex/host/trace.h"
#include "platform/lorvex/workbench/workspace.h"

namespace gateway {
class MqttRun;
}

namespace lorvex {

// Texts shown in the status bar.
extern const char *const kBusyClosingText;  // "Plug-in busy: closing when it is done"

class Host {
public:
    // Loads and checks the plug-in, opens the trace and the bus, builds the window,
    // calls lxpg_init, restores the session (lxpg_load_session phase 1 for each stored
    // key of the plug-in's group, then phase 2; phase 0 is never called) and starts
    // frame delivery. Empty plugin_path / session_path take the defaults. Null on
    // failure with one line in *error; every such failure is exit status 2. Refused
    // before anything starts: a session path that is no regular file, a trace or
    // screenshot naming the session file or the plug-in, a screenshot that cannot be
    // written. The trace file is opened after the plug-in and the bus were checked.
    // Only one Host exists at a time. A plug-in is never unloaded and relies on
    // lxpg_init running once after loading, so a real plug-in is started at most once
    // per process (the end-to-end tests run each case in a process of its own).
    static std::unique_ptr<Host> start(const Options &options, std::string *error);
    ~Host();  // shutdown() if not done
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    static Host *current();

    // Runs the main loop until the window is closed, with the --click / --screenshot
    // script of the options; then shutdown(). Returns the exit status with the reason
    // in *error: 0; 1 when the trace is incomplete (its write error was reported when
    // it happened, *error is empty); 2 for a failed click or a screenshot that could
    // not be written.
    int run(std::string *error);

    // Saves the session (lxpg_save_session, then the file), lxpg_release, stops the
    // channel, destroys the window. Runs once; later calls do nothing.
    void shutdown();

    // The X server has gone: shutdown() without destroying the window, from inside
    // Xlib's I/O error handler (signals.h). Returns the exit status the run would have
    // ended with, with its reason in *error.
    int abandon_display(std::string *error);

    // What closing the window does: finishes at once, or, while the plug-in has
    // disabled release, shows a busy cursor and kBusyClosingText and finishes when the
    // plug-in enables release again. Finishing answers the dialogs that wait in a main
    // loop of their own (dialog_run.h) as if they were closed, so that the run's loop
    // ends; a request after that ends any dialog that came up since.
    void request_close();
    bool finished() const { return finished_; }
    bool close_pending() const { return close_pending_; }
    bool release_disabled() const { return release_disabled_; }

    GtkWidget *window() const { return window_; }
    GtkWidget *panel() const { return panel_; }
    GtkWidget *statusbar() const { return statusbar_; }
    std::string status_text() const;  // the message the status bar shows now

    const Plugin &plugin() const { return *plugin_; }
    const Options &options() const { return options_; }
    Session &session() { return *session_; }
    ferro::Channel *channel() const { return channel_.get(); }
    sim::SimChannel *sim() const;  // null unless the bus is sim
    const std::vector<std::string> &warnings() const { return warnings_; }  // also on stderr
    // The decoded view of the bus, and the panes of the window that show it.
    Monitor &monitor() { return *monitor_; }
    Workspace *workspace() const { return workspace_.get(); }

    // Writes the trace lines that wait for the next flush (tests read the file).
    void flush_trace() { trace_.flush(); }

    uint64_t frames_sent() const { return frames_sent_; }
    uint64_t frames_delivered() const { return frames_delivered_; }

    // The host functions, reached through the C entry points.
    int send_frame(can_frame *frame);
    // A frame sent by hand (the transmit dialog, "Send again"): the same channel as the
    // panel's, in the trace with T and in the bus view as sent; false with the bus's
    // reason.
    bool send_by_hand(const can_frame &frame, std::string *error);
    void loadrelease_disable();
    void loadrelease_enable();
    void autosave();
    void save_key(void *handle, const char *key, const char *value);

    // What the host does with each batch its channel receives: trace, bus view, then
    // the plug-in. Public so that tests and benchmarks can put other nodes' traffic on
    // the bus (a full bus of foreign frames) without a bus of their own.
    void receive_batch(std::vector<can_frame> &batch) { deliver(batch); }

    // Bus > Choose bus...: switches to the bus `bus` (as --bus takes it) at run time.
    // The new channel is opened with the checks of the start before the old one is
    // stopped; when it cannot be opened, or while the plug-in has disabled release (a
    // long operation runs), the old bus stays and *error says why. Frame delivery to
    // the plug-in goes on from the new channel, the status bar and the Bus menu name
    // it, the session keeps it; the trace and a recording go on across the switch.
    bool switch_bus(const std::string &bus, std::string *error);
    // Bus > Connect again: reopens the bus in use (the old channel kept on failure).
    bool reconnect_bus(std::string *error);
    // The bus in use as --bus names it (an announced socketcand bus with its address).
    std::string bus_option() const;
    // The bus's name in the Bus menu and the bus view's rows: the interface ("can0",
    // "sim0"), a socketcand bus as HOST:PORT/BUS (tesk-sim calls every bus "sim0"),
    // "none" without a channel.
    std::string bus_name() const;

    // Writes a PNG of the window as it is now; false with the reason.
    bool save_screenshot(const std::string &path, std::string *error);

private:
    Host() = default;
    // start()'s work: the output paths checked (output_paths.h), the plug-in loaded,
    // then these phases in this order; a phase that can fail returns false with the
    // reason in *error. Between the phases a termination signal ends the start (false
    // with *error empty before lxpg_init; after it the session is still restored).
    bool build(std::string *error);
    bool open_monitor(std::string *error);          // the EDS
    bool open_bus(std::string *error);              // the channel of --bus
    static bool check_display(std::string *error);  // GTK has a display
    bool open_broker(std::string *error);           // --mqtt: connected, or the start fails
    bool open_outputs(std::string *error);          // --record and --trace
    bool start_panel(std::string *error);           // the window, lxpg_init, the workspace
    void start_session();                           // the session into the plug-in and panes
    void start_delivery();                          // the window shown, the channel started
    // bus_switch.cpp: without --bus, the bus the session keeps; the session told of
    // the bus in use (or of the stored one, while this run fell back from it); a
    // channel opened for `o` into *channel; frames delivered from channel_.
    void choose_session_bus();
    void remember_bus();
    // switch_bus() and reconnect_bus() without the session: the channel of `bus` in
    // place of the one in use; false with *error and the old one kept.
    bool replace_bus(const std::string &bus, std::string *error);
    static bool open_channel(Options *o, std::unique_ptr<ferro::Channel> *channel, std::string *error);
    void start_channel();
    void stop_channel();
    // The statistics' bit rate: the channel's where it tells it, else --bitrate, else
    // 1 Mbit/s; a --bitrate that the interface contradicts is warned of.
    void apply_bit_rate();
    void restore_session();
    // times_us: the log's time of each frame during a replay, else nullptr (now).
    void deliver(std::vector<can_frame> &batch, const std::vector<int64_t> *times_us = nullptr);
    // The controller's error frame from the channel (with its time in the log during a
    // replay): to the trace, the bus view's history and the statistics; never to the
    // plug-in.
    void deliver_error_frame(const can_frame &frame, const int64_t *time_us = nullptr);
    void show_replay_line();  // the replay's progress, and the panel's refused requests
    int64_t frame_time();  // the time of a frame delivered or sent now, for the monitor
    void note_sent(const can_frame &frame);  // a frame that went out: trace, panes, broker
    void warn(const std::string &message);    // stderr and the status bar
    void status(const std::string &message);  // the status bar only
    void finish();
    int exit_status(std::string *error);  // after shutdown(): what run() returns
    void set_busy_look(bool busy);
    void fail_script(int status, const std::string &message);
    static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer self);
    static void on_window_destroyed(GtkWidget *, gpointer self);
    static gboolean on_script_step(gpointer self);
    static gboolean on_mqtt_poll(gpointer self);

    Options options_;
    std::unique_ptr<Plugin> plugin_;
    std::unique_ptr<Session> session_;
    std::unique_ptr<ferro::Channel> channel_;
    TraceFile trace_;
    std::unique_ptr<Monitor> monitor_;
    std::unique_ptr<Workspace> workspace_;
    // --mqtt: every frame of the bus, both directions, to the broker as tesk-gateway
    // publishes it; polled from the main loop by mqtt_source_.
    std::unique_ptr<gateway::MqttRun> mqtt_;
    unsigned mqtt_source_ = 0;
    GtkWidget *window_ = nullptr;
    GtkWidget *panel_ = nullptr;
    GtkWidget *statusbar_ = nullptr;
    unsigned status_context_ = 0;
    GMainLoop *loop_ = nullptr;

    bool initialised_ = false;  // lxpg_init has returned
    bool released_ = false;     // lxpg_release has been called
    bool shut_down_ = false;
    bool finished_ = false;
    bool close_pending_ = false;
    bool release_disabled_ = false;
    bool saving_ = false;
    bool display_lost_ = false;  // the X server is gone: the window is not destroyed
    bool bus_from_session_ = false;  // the bus is the session's, not the command line's
    std::string session_bus_;        // the session's bus as stored, when it is the one chosen
    // The stored bus that could not be opened at the start, while the simulated module
    // stands in: the session keeps it until a bus is chosen in this run.
    std::string fallen_back_from_;
    int64_t started_us_ = 0;  // the real clock when the host started: older temporaries are strays
    std::string last_send_error_;
    NetworkBusWatch bus_watch_;  // the socketcand bus's outages, for the report of its return
    unsigned replay_context_ = 0;
    std::string replay_progress_;
    uint64_t replay_refused_ = 0;  // frames of the panel refused by the replay
    std::vector<std::string> warnings_;
    uint64_t frames_sent_ = 0;
    uint64_t frames_delivered_ = 0;
    int64_t frame_time_iteration_ = -1;  // the main loop's iteration of frame_time_us_
    int64_t frame_time_us_ = 0;

    // The --click / --screenshot script.
    unsigned script_source_ = 0;
    size_t next_click_ = 0;
    int64_t screenshot_due_us_ = -1;
    int exit_status_ = 0;
    std::string exit_error_;
};

// Main-loop helpers for tests and scripts that drive the host in-process.
// Runs the default main context for `milliseconds`, blocking between events.
void iterate_main_loop_for(int milliseconds);
// Runs it until `condition` holds or `timeout_ms` passed; returns the condition.
bool iterate_until(const std::function<bool()> &condition, int timeout_ms);

}  // namespace lorvex

#endif
