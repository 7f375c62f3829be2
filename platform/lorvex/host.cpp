#include "platform/lorvex/host.h"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/lorvex/network_bus.h"
#include "platform/lorvex/widget_find.h"

namespace lorvex {

const char *const kBusyClosingText = "Plug-in busy: closing when it is done";

namespace {

Host *g_current = nullptr;

// The record handed to lxpg_load_session: one stored value, as an int when its text
// is a decimal number.
struct SessionRecord {
    static constexpr uint32_t kMagic = 0x4C585652;  // "LXVR"
    uint32_t magic = kMagic;
    bool has_int = false;
    int value = 0;
};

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

volatile sig_atomic_t g_termination_signal = 0;
struct sigaction g_chained_actions[2];

int signal_slot(int signal_number) { return signal_number == SIGINT ? 0 : 1; }

// Runs before GLib's own handler of the signal, which then wakes the main loop.
void on_termination_signal(int signal_number, siginfo_t *info, void *context) {
    g_termination_signal = signal_number;
    const struct sigaction &next = g_chained_actions[signal_slot(signal_number)];
    if (next.sa_flags & SA_SIGINFO) {
        if (next.sa_sigaction != nullptr) next.sa_sigaction(signal_number, info, context);
    } else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN && next.sa_handler != nullptr) {
        next.sa_handler(signal_number);
    }
}

gboolean on_termination_source(gpointer) {
    // Like closing the window: waits for the plug-in if it has disabled release.
    if (Host *host = Host::current()) host->request_close();
    return G_SOURCE_CONTINUE;
}

// The path made absolute, without "." and "..", and with its directory's symbolic
// links resolved when the directory exists.
std::string normalized_path(const std::string &path) {
    gchar *absolute = g_canonicalize_filename(path.c_str(), nullptr);
    std::string result = absolute;
    g_free(absolute);
    gchar *dir = g_path_get_dirname(result.c_str());
    gchar *base = g_path_get_basename(result.c_str());
    if (char *real = realpath(dir, nullptr)) {
        result = std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + base;
        std::free(real);
    }
    g_free(dir);
    g_free(base);
    return result;
}

// Whether two paths name one file: the same device and inode when both exist, the
// same normalized path otherwise.
bool same_file(const std::string &a, const std::string &b) {
    struct stat sa;
    struct stat sb;
    const bool a_exists = stat(a.c_str(), &sa) == 0;
    const bool b_exists = stat(b.c_str(), &sb) == 0;
    if (a_exists && b_exists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (a_exists != b_exists) return false;
    return normalized_path(a) == normalized_path(b);
}

// Empty when a screenshot can be written at `path`: a regular file or none, in an
// existing directory that we may write in (the picture goes to a temporary file
// there first).
std::string screenshot_path_problem(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return "cannot write screenshot " + path + ": " + (S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
    }
    gchar *dir = g_path_get_dirname(path.c_str());
    std::string problem;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        problem = "cannot write screenshot " + path + ": no directory " + dir;
    } else if (access(dir, W_OK) != 0) {
        problem = "cannot write screenshot " + path + ": " + std::strerror(errno);
    }
    g_free(dir);
    return problem;
}

bool parse_int(const std::string &text, int *value) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

std::string bus_description(const Options &o) {
    switch (o.bus) {
    case BusKind::sim:
        return "Bus: simulated HV module, node-id " + std::to_string(o.sim_node) + " (sim0)";
    case BusKind::socketcan:
        return "Bus: SocketCAN " + o.interface;
    case BusKind::socketcand:
    case BusKind::replay:
        return network_bus_description(o);
    case BusKind::none:
        return "No bus: frames from the plug-in are refused";
    }
    return std::string();
}

}  // namespace

Host *Host::current() { return g_current; }

void install_termination_handlers() {
    g_unix_signal_add(SIGINT, on_termination_source, nullptr);
    g_unix_signal_add(SIGTERM, on_termination_source, nullptr);
    for (int signal_number : {SIGINT, SIGTERM}) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = on_termination_signal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, &g_chained_actions[signal_slot(signal_number)]);
    }
}

bool termination_requested() { return g_termination_signal != 0; }

std::unique_ptr<Host> Host::start(const Options &options, std::string *error) {
    if (g_current != nullptr) {
        *error = "a host is already running in this process";
        return nullptr;
    }

    std::unique_ptr<Host> host(new Host());
    host->options_ = options;
    if (host->options_.plugin_path.empty()) host->options_.plugin_path = default_plugin_path();
    if (host->options_.session_path.empty()) host->options_.session_path = default_session_path();
    if (!host->build(error)) return nullptr;
    return host;
}

bool Host::build(std::string *error) {
    const Options &o = options_;
    // What would destroy a file the host does not own is refused before anything runs.
    std::string problem = Session::check_path(o.session_path);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    const struct {
        const std::string &path;
        const char *option;
    } outputs[] = {{o.trace_path, "--trace"}, {o.screenshot_path, "--screenshot"}};
    for (const auto &out : outputs) {
        if (out.path.empty()) continue;
        if (same_file(out.path, o.session_path)) {
            *error = std::string(out.option) + " " + out.path + " is the session file";
            return false;
        }
        if (same_file(out.path, o.plugin_path)) {
            *error = std::string(out.option) + " " + out.path + " is the plug-in";
            return false;
        }
    }
    if (!o.trace_path.empty() && !o.screenshot_path.empty() && same_file(o.trace_path, o.screenshot_path)) {
        *error = "--screenshot " + o.screenshot_path + " is the trace file";
        return false;
    }
    if (!o.screenshot_path.empty()) {
        problem = screenshot_path_problem(o.screenshot_path);
        if (!problem.empty()) {
            *error = problem;
            return false;
        }
    }
    if (termination_requested()) return false;

    plugin_ = load_plugin(o.plugin_path, error);
    if (!plugin_) return false;
    if (termination_requested()) return false;

    // An EDS named on the command line must be readable; without one the default is
    // used when it is there, else frames are decoded without object names.
    std::string eds_warning;
    monitor_ = std::make_unique<Monitor>(o.eds_path, g_get_real_time(), &eds_warning);
    if (!o.eds_path.empty() && !monitor_->has_eds()) {
        *error = eds_warning;
        return false;
    }
    if (!o.record_path.empty() && !monitor_->start_recording(o.record_path, error)) return false;

    switch (o.bus) {
    case BusKind::sim: {
        sim::SimOptions sim;
        sim.module = o.sim_module;
        sim.module.node_id = static_cast<uint8_t>(o.sim_node);
        if (o.sim_node < 1 || o.sim_node > 127) {
            *error = "node-id " + std::to_string(o.sim_node) + " is outside 1 to 127";
            return false;
        }
        channel_ = sim::open_sim(sim, error);
        break;
    }
    case BusKind::socketcan:
        channel_ = ferro::open_socketcan(o.interface, error);
        break;
    case BusKind::socketcand:
    case BusKind::replay:
        channel_ = open_network_bus(o, error);
        break;
    case BusKind::none:
        break;
    }
    if (o.bus != BusKind::none && !channel_) return false;
    if (termination_requested()) return false;

    if (gdk_display_get_default() == nullptr) {
        const char *display = gdk_get_display_arg_name();
        if (display == nullptr) display = std::getenv("DISPLAY");
        *error = display != nullptr && display[0] != '\0'
                     ? std::string("cannot open display ") + display
                     : std::string("cannot open a display: DISPLAY is not set and no --display given");
        return false;
    }

    // Opened only now, so that a start that fails leaves an existing file alone.
    if (!o.trace_path.empty()) {
        if (!trace_.open(o.trace_path, error)) return false;
        trace_.set_failure_handler([this](const std::string &message) { warn(message); });
    }

    g_current = this;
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
    workspace_ = std::make_unique<Workspace>(*monitor_, channel_ ? channel_->name() : std::string("none"), window_,
                                             box, panel_, statusbar_, [this](const std::string &m) { warn(m); });
    gtk_widget_show(panel_);
    gtk_widget_show(statusbar_);
    gtk_widget_show(box);
    gtk_statusbar_push(GTK_STATUSBAR(statusbar_), status_context_, bus_description(o).c_str());

    // The plug-in has started: a signal from here on still restores the session,
    // so that the save at the end keeps what was stored, and then ends the run.
    session_ = std::make_unique<Session>(o.session_path, Session::group_for(plugin_->name));
    restore_session();
    workspace_->restore(*session_, o.show_panes);
    workspace_->show_recording();  // --record
    if (termination_requested()) {
        request_close();
        return true;
    }

    gtk_widget_show(window_);
    if (o.bus == BusKind::replay) {
        // Where the replay stands, in a status-bar context of its own (not on stderr).
        const unsigned context = gtk_statusbar_get_context_id(GTK_STATUSBAR(statusbar_), "replay");
        static_cast<ferro::ReplayChannel *>(channel_.get())->set_progress_handler([this, context](const std::string &text) {
            if (statusbar_ == nullptr || close_pending_) return;
            gtk_statusbar_pop(GTK_STATUSBAR(statusbar_), context);
            gtk_statusbar_push(GTK_STATUSBAR(statusbar_), context, text.c_str());
        });
    }
    if (channel_) {
        channel_->start([this](std::vector<can_frame> &batch) { deliver(batch); },
                        [this](const std::string &message) { warn(message); });
        // The trace holds every frame: the controller's error frames too.
        channel_->set_error_frame_handler([this](const can_frame &frame) { trace_.write_error_frame(channel_->name(), frame); });
    }
    if (termination_requested()) request_close();
    return true;
}

void Host::restore_session() {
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
    if (channel_) channel_->stop();
    if (workspace_) workspace_->stop_recording();
    std::string record_error;
    if (monitor_ && !monitor_->stop_recording(&record_error) && !record_error.empty()) warn(record_error);
    workspace_.reset();
    trace_.close();  // what is still waiting, and a failure of that last write
    if (window_ != nullptr) {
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
        if (options_.bus == BusKind::replay) trace_.write(channel_->name(), *frame, Direction::sent);  // what the panel tried
        return 0;
    }
    if (!last_send_error_.empty()) {
        last_send_error_.clear();
        status("Sending on " + channel_->name() + " again");
    }
    ++frames_sent_;
    if (trace_.is_open()) trace_.write(channel_->name(), *frame, Direction::sent);
    if (monitor_) monitor_->on_frame(frame_time(), monitor::Direction::sent, *frame);
    return 1;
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

void Host::deliver(std::vector<can_frame> &batch) {
    if (released_ || batch.empty()) return;
    const int64_t now = frame_time();
    if (trace_.is_open()) {
        for (const can_frame &frame : batch) trace_.write(channel_->name(), frame, Direction::received);
    }
    for (const can_frame &frame : batch) monitor_->on_frame(now, monitor::Direction::received, frame);
    frames_delivered_ += batch.size();
    plugin_->receive(batch.data(), static_cast<int>(batch.size()));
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
    if (finished_) return;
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

// ---- run, script, screenshot ----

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
    if (exit_status_ == 0 && trace_.failed()) {
        exit_status_ = 1;  // reported on stderr when it happened
        exit_error_.clear();
    } else if (exit_status_ == 0 && monitor_ && monitor_->recording_incomplete()) {
        exit_status_ = 1;
        exit_error_ = "the recording " + monitor_->recording_path() + " is incomplete";
    }
    if (error) *error = exit_error_;
    return exit_status_;
}

void Host::fail_script(int status, const std::string &message) {
    if (exit_status_ == 0) {
        exit_status_ = status;
        exit_error_ = message;
    }
    request_close();
}

gboolean Host::on_script_step(gpointer data) {
    auto *self = static_cast<Host *>(data);
    const Options &o = self->options_;
    if (self->window_ == nullptr) {
        self->script_source_ = 0;
        return FALSE;
    }
    if (!gtk_widget_get_mapped(self->window_)) return TRUE;
    // A click starts when the plug-in allows release, i.e. no long operation runs.
    if (self->next_click_ < o.clicks.size()) {
        if (self->release_disabled_) return TRUE;
        const std::string &text = o.clicks[self->next_click_++];
        ClickResult r = click_button(self->window_, text);
        if (r != ClickResult::clicked) {
            self->script_source_ = 0;
            self->fail_script(2, r == ClickResult::not_found
                                     ? "no button '" + text + "' in the window"
                                     : "button '" + text + "' is insensitive or hidden");
            return FALSE;
        }
        return TRUE;
    }
    if (o.screenshot_path.empty()) {
        self->script_source_ = 0;
        return FALSE;
    }
    if (self->screenshot_due_us_ < 0) {
        self->screenshot_due_us_ = g_get_monotonic_time() + static_cast<int64_t>(o.wait_seconds * 1e6);
    }
    if (g_get_monotonic_time() < self->screenshot_due_us_) return TRUE;
    self->script_source_ = 0;
    std::string err;
    if (!self->save_screenshot(o.screenshot_path, &err)) {
        self->fail_script(2, err);
    } else {
        self->request_close();
    }
    return FALSE;
}

bool Host::save_screenshot(const std::string &path, std::string *error) {
    if (window_ == nullptr || !gtk_widget_get_mapped(window_)) {
        *error = "cannot take a screenshot: the window is not shown";
        return false;
    }
    // Let pending expose events paint the window before it is read back.
    for (int i = 0; i < 1000 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
    gdk_window_process_all_updates();
    gdk_flush();
    // The window may reach past the edge of the screen (Xvfb's screen is small), and
    // what lies outside the screen is not kept by the X server: have GTK paint the
    // whole window into a pixmap of its own, and read the window back only if that fails.
    GdkPixbuf *pixbuf = nullptr;
    if (GdkPixmap *pixmap = gtk_widget_get_snapshot(window_, nullptr)) {
        int width = 0;
        int height = 0;
        gdk_drawable_get_size(GDK_DRAWABLE(pixmap), &width, &height);
        pixbuf = gdk_pixbuf_get_from_drawable(nullptr, GDK_DRAWABLE(pixmap), nullptr, 0, 0, 0, 0, width,
                                              height);
        g_object_unref(pixmap);
    }
    if (pixbuf == nullptr) {
        GdkWindow *gw = gtk_widget_get_window(window_);
        int width = 0;
        int height = 0;
        gdk_drawable_get_size(GDK_DRAWABLE(gw), &width, &height);
        pixbuf = gdk_pixbuf_get_from_drawable(nullptr, GDK_DRAWABLE(gw), nullptr, 0, 0, 0, 0, width, height);
    }
    if (pixbuf == nullptr) {
        *error = "cannot read the window back for the screenshot";
        return false;
    }
    // Encoded in memory, then written to a temporary file beside the target and
    // renamed over it: the file appears whole or not at all.
    std::string problem = screenshot_path_problem(path);
    if (!problem.empty()) {
        g_object_unref(pixbuf);
        *error = problem;
        return false;
    }
    GError *err = nullptr;
    gchar *png = nullptr;
    gsize size = 0;
    bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &err, nullptr);
    g_object_unref(pixbuf);
    if (ok) ok = g_file_set_contents(path.c_str(), png, static_cast<gssize>(size), &err);
    g_free(png);
    if (!ok) {
        *error = "cannot write screenshot " + path + ": " + err->message;
        g_error_free(err);
    }
    return ok;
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

// ---- the host functions that the plug-in imports ----

extern "C" {

int lx_send_frame(can_frame *frame) {
    lorvex::Host *host = lorvex::Host::current();
    return host ? host->send_frame(frame) : 0;
}

void lxpg_loadrelease_disable(void) {
    if (lorvex::Host *host = lorvex::Host::current()) host->loadrelease_disable();
}

void lxpg_loadrelease_enable(void) {
    if (lorvex::Host *host = lorvex::Host::current()) host->loadrelease_enable();
}

void lxpg_autosave(void) {
    if (lorvex::Host *host = lorvex::Host::current()) host->autosave();
}

void lxpg_keyval_get_int(void *record, int *value) {
    auto *r = static_cast<lorvex::SessionRecord *>(record);
    if (r == nullptr || value == nullptr || r->magic != lorvex::SessionRecord::kMagic) return;
    if (r->has_int) *value = r->value;
}

void lxpg_save_key(void *handle, const char *key, const char *value) {
    if (lorvex::Host *host = lorvex::Host::current()) host->save_key(handle, key, value);
}

}  // extern "C"
