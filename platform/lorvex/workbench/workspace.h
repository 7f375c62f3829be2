// The lorvex window around the plug-in's panel, with the panes below it on a screen
// narrower than the panel and a column of panes:
//
//   +------------------------------------------------------------+
//   | the panel, in a scrolled window                            |
//   +========================================+===================+  <- panes, resizable
//   | bus view                               | node list         |
//   |                                        +-------------------+
//   |                                        | plot              |
//   +----------------------------------------+-------------------+
//   | [Record] [Bus view] status bar                             |
//
// and beside it where the screen has room for both (panes_beside()):
//
//   +----------------------------------------------+-------------+
//   | the panel, whole                             | bus view    |
//   |                                              |             |
//   |                                              +-------------+
//   |                                              | node list   |
//   |                                              +-------------+
//   |                                              | plot        |
//   +----------------------------------------------+-------------+
//   | [Record] [Bus view] status bar                             |
//
// The same three dividers turned (main_pane_ and lower_pane_), chosen when the window
// opens; the session keeps each arrangement's dividers under keys of its own. A view of
// the panel narrower than the panel keeps the bring-up controls (CAN node, Find, Reset)
// in sight until the engineer scrolls it sideways.
//
// Above it all the menu bar (File, View, Bus, Help, with their shortcuts; menu_bar.h),
// which acts through the workspace's actions below; File > Open log... reads the log in
// slices (LogOpener, log_open.h). Ctrl+C (copy rows) is the bus view's own.
//
// It opens at a size that fits the screen (1366x768 included; beside: the whole screen)
// and keeps the window size, the pane positions, whether the panes are shown and the plotted channels in
// the session, in the host's own group. A timer (every 250 ms) brings the bus view,
// the node list, the plot, the recorder and the status bar's node hint up to date; a
// pass in which no frame arrived and no shown text is due to change touches no widget.
// While the panes are hidden they are not refreshed; the frame history, the node table,
// the recorder, the plot's data and the hint go on.
//
// The window comes up with the panel first: the panes (bus view, node list, plot) are built in the idle after the window's first paint, so that the panel shows
// a frame sooner. Until then the frames go into the monitor as always; a bus view built
// later shows every frame since the start, and the pane state of the session (dividers,
// filters, time format, plotted channels) is applied to the panes when they are built.
// The dialogs behind the Bus menu are made with them. Asking for a pane (bus_view(),
// node_list(), plot()) or a dialog builds them at once.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_WORKSPACE_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_WORKSPACE_H

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/lorvex/workbench/bus_dialog.h"
#include "platform/lorvex/workbench/bus_view.h"
#include "platform/lorvex/workbench/identifier_view.h"
#include "platform/lorvex/workbench/log_open.h"
#include "platform/lorvex/workbench/menu_bar.h"
#include "platform/lorvex/workbench/monitor.h"
#include "platform/lorvex/workbench/node_list_view.h"
#include "platform/lorvex/workbench/plot_view.h"
#include "platform/lorvex/workbench/settings.h"
#include "platform/lorvex/workbench/statistics_view.h"
#include "platform/lorvex/workbench/transmit_view.h"

namespace lorvex {

// The panel's "CAN node" spin button: the spin button packed beside the label
// "CAN node"; null if the panel has none.
GtkWidget *find_node_spin(GtkWidget *panel);

// The window's size for a screen: the requested size, at most the screen's, less
// room for the desktop's panels and the window's frame.
void fit_to_screen(int screen_width, int screen_height, int *width, int *height);

// The panel's share of the height `room` (the window less the menu and the bottom
// bar) when the panes are below it and the session stores no divider: all of the
// panel's `panel_height` (and the `scroll_bar` below it when the window is narrower
// than the panel) when the lower panes keep the bus view's bars and eight rows beside
// it, else the rest of the room, at least a third of it.
int default_panel_height(int panel_height, int scroll_bar, int room);

// Whether a window `window_width` wide has the panes beside the panel (a panel
// `panel_width` wide, whole, and a column of panes beside it wide enough for the bus
// view's time, identifier and data) rather than below it.
bool panes_beside(int window_width, int panel_width);

// The panel's bring-up controls: the "CAN node" spin button, "Find" and "Reset" (the
// ones it shows), those it has.
std::vector<GtkWidget *> find_bring_up_controls(GtkWidget *panel);

// Where the panel's horizontal scroll goes (from `value`, `page` shown of `upper`) so
// that the span from `left` to `right` of the panel is in sight: the least move, its
// left end first when the span is wider than the page.
int bring_up_scroll(int left, int right, int value, int page, int upper);

class Workspace {
public:
    static constexpr unsigned kRefreshMs = 250;

    // Packs the panel, the panes and the status bar into box (a vbox of window).
    // warn: how a problem reaches stderr and the status bar.
    Workspace(Monitor &monitor, const std::string &interface, GtkWidget *window, GtkWidget *box,
              GtkWidget *panel, GtkWidget *statusbar, std::function<void(const std::string &)> warn);
    ~Workspace();
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    // Window size, pane positions, panes shown, plotted channels; restore() before the
    // window is shown. show_panes: false for --no-bus-view (it wins over the session).
    void restore(const Settings &session, bool show_panes);
    void store(Settings &session) const;

    // Recording, as the Record toggle does it (without the file chooser).
    bool start_recording(const std::string &path, std::string *error, unsigned every_ms = 0);
    // Shows a recording that the monitor already runs (--record): toggle and status.
    void show_recording();
    void stop_recording();
    // The Record dialog's first choice of "one row every N ms" (--record-every).
    void set_record_every_ms(unsigned ms) { record_every_ms_ = ms; }

    void set_panes_shown(bool shown);
    bool panes_shown() const;

    // One pass of the timer; also called by tests.
    void refresh();
    // Stops the timer (at shutdown, before the plug-in is released).
    void stop();

    // The panes, built now if they are not yet (see above).
    BusView &bus_view() { build_panes(); return *bus_view_; }
    // The bus view's per-identifier page.
    IdentifierView &identifier_view() { build_panes(); return *identifier_view_; }
    NodeListView &node_list() { build_panes(); return *node_list_; }
    PlotView &plot() { build_panes(); return *plot_; }
    void build_panes();
    bool panes_built() const { return bus_view_ != nullptr; }
    // How the node list's scan reaches the bus (NodeListView::set_scan_link), kept
    // until the node list is built.
    void set_scan_link(std::function<bool(const can_frame &)> send, std::function<bool()> busy);
    // The bus view's time column (View > the time formats), kept until it is built.
    void set_time_format(BusView::TimeFormat format);
    GtkWidget *record_toggle() const { return record_; }
    std::string hint() const { return hint_; }  // the node hint the status bar shows, or ""

    // The menu bar's actions, for the menus, the shortcuts and tests.
    // Starts reading a candump log into the history, in slices between the main loop's
    // other work (the bus's frames meanwhile wait beside the history and follow the
    // log); once it is all read the view shows it from its first frame, paused. False
    // with the reason in the status bar when the file cannot be opened.
    bool open_log(const std::string &path) { return log_opener_.open(path); }
    bool reading_log() const { return log_opener_.reading(); }
    void choose_log_to_open() { log_opener_.choose(); }  // the file chooser, then open_log()
    void pause_or_resume();  // the bus view's rows
    void quit();  // as the window's close button
    void show_statistics();
    StatisticsView *statistics() { return statistics_.get(); }
    GtkWidget *menu_bar() const { return menu_bar_->widget(); }
    // For Help > About: the plug-in's name, author and description.
    void set_about(const std::string &name, const std::string &author, const std::string &description) {
        menu_bar_->set_about(name, author, description);
    }
    // How frames sent by hand go out (the host's send_by_hand); none: not offered.
    void set_sender(TransmitView::Send send);
    void show_transmit();
    TransmitView *transmit() { build_panes(); return transmit_.get(); }
    // Bus > Choose bus... and Bus > Connect again: how the host switches to another
    // bus and reopens the one in use (false with one line), and the bus in use as
    // --bus names it.
    struct BusControl {
        BusDialog::Choose choose;
        std::function<bool(std::string *)> reconnect;
        std::function<std::string()> current;
        uint16_t beacon_port = ferro::kBeaconPort;
    };
    void set_bus_control(BusControl control);
    void show_bus_dialog();
    BusDialog *bus_dialog() { build_panes(); return bus_dialog_.get(); }
    // Reopens the bus in use; the result in the status bar.
    bool connect_again();
    // The bus in use changed: the Bus menu's first line and the interface of the rows
    // saved and copied from now on.
    void set_interface(const std::string &name);
    GtkWidget *bus_name_item() const { return menu_bar_->bus_name_item(); }
    // Space and End, where they are the bus view's (menu_bar.h); true if handled.
    bool handle_key(const GdkEventKey *event) { return menu_bar_->handle_key(event); }

private:
    static gboolean on_timer(gpointer self);
    static gboolean on_window_expose(GtkWidget *, GdkEventExpose *, gpointer self);
    static gboolean on_window_state(GtkWidget *, GdkEventWindowState *event, gpointer self);
    static gboolean on_build_panes(gpointer self);
    // The panes beside the panel or below it (restore()), and the session's keys for
    // the dividers of the arrangement in use.
    void arrange(bool beside);
    std::string divider_key(const char *name) const;
    // The panel's horizontal scroll, when it is narrower than the panel: the bring-up
    // controls in sight, at every change of the width, until the engineer scrolls it.
    void show_bring_up_controls();
    static void on_panel_width_changed(GtkAdjustment *, gpointer self);
    static gboolean on_panel_scroll_event(GtkWidget *, GdkEventScroll *event, gpointer self);
    static gboolean on_panel_scroll_bar_pressed(GtkWidget *, GdkEventButton *, gpointer self);
    // The lower panes' dividers in a scrolled window, and the bar at the bottom (Record,
    // Bus view, the status bar), made by the constructor.
    GtkWidget *build_lower_panes();
    GtkWidget *build_bottom_bar();
    // The transmit dialog (with the bus view's "Send again") and the bus dialog, made
    // with the panes.
    void make_transmit();
    void make_bus_dialog();
    // The session's plotted channels, and the bus view's filters, time format and
    // columns (kept until it is built).
    void restore_plot_channels(const Settings &session);
    void restore_pane_state(const Settings &session);
    void restore_columns();
    void restore_page();
    static void on_record_toggled(GtkToggleButton *, gpointer self);
    static void on_panes_toggled(GtkToggleButton *, gpointer self);
    static void on_rows_cleared(void *self);
    void set_hint(const std::string &hint);
    void update_hint(int64_t now_us);
    void push_status(const std::string &text);

    Monitor &monitor_;
    GtkWidget *window_;
    GtkWidget *panel_;
    GtkWidget *statusbar_;
    GtkWidget *node_spin_;
    std::function<void(const std::string &)> warn_;
    std::string interface_;
    // Before the panes: the bus view's column changes reach it until the view is gone.
    std::unique_ptr<MenuBar> menu_bar_;
    std::unique_ptr<BusView> bus_view_;
    std::unique_ptr<IdentifierView> identifier_view_;  // in the bus view, destroyed first
    std::unique_ptr<NodeListView> node_list_;
    std::unique_ptr<PlotView> plot_;
    GtkWidget *panel_scroll_ = nullptr;  // the panel's scrolled window
    bool panel_scrolled_ = false;  // the engineer moved the panel sideways
    bool beside_ = false;          // the panes beside the panel, not below it
    GtkWidget *main_pane_ = nullptr;  // panel above (or left), panes below (or right)
    GtkWidget *lower_pane_ = nullptr; // bus view left of the side column (or above it)
    GtkWidget *side_pane_ = nullptr;  // node list above, plot below
    GtkWidget *lower_scroll_ = nullptr;  // the panes, scrolled when squeezed
    GtkWidget *record_ = nullptr;
    GtkWidget *panes_ = nullptr;
    LogOpener log_opener_;
    unsigned timer_ = 0;
    unsigned build_source_ = 0;  // the idle (or the fallback timeout) that builds the panes
    // What the session holds for the panes until they are built (restore()), and what
    // store() writes back if they never were.
    struct PaneState {
        std::string ids;
        int node = 0, kind = 0, direction = 0, time_format = 0;
        std::string columns;  // the bus view's shown columns, as the session keeps them
        bool per_identifier = false, by_rate = false;  // the page shown, its order
    } pane_state_;
    std::function<bool(const can_frame &)> scan_send_;
    std::function<bool()> scan_busy_;
    unsigned hint_context_ = 0;
    unsigned record_context_ = 0;
    std::string hint_;
    // What the hint was last worked out from: the node table's version, the node, and
    // when it is due to change with no frame heard.
    uint64_t hint_version_ = UINT64_MAX;
    uint8_t hint_node_ = 0;
    int64_t hint_due_us_ = 0;
    bool setting_record_ = false;
    std::unique_ptr<StatisticsView> statistics_;
    TransmitView::Send send_;
    std::unique_ptr<TransmitView> transmit_;
    std::string transmit_list_;  // from the session, until the dialog is made
    BusControl bus_control_;
    bool has_bus_control_ = false;
    std::unique_ptr<BusDialog> bus_dialog_;
    bool maximized_ = false;  // from the window's state events
    unsigned record_every_ms_ = 0;  // the Record dialog's choice, --record-every at first
};

}  // namespace lorvex

#endif
