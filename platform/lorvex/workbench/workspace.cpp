#include "platform/lorvex/workbench/workspace.h"

#include <glib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/lorvex/workbench/save_dialog.h"
#include "platform/lorvex/workbench/widget_find.h"

namespace lorvex {

namespace {

// Room that the desktop's panels and the window frame take from the screen.
constexpr int kScreenMarginX = 0;
constexpr int kScreenMarginY = 56;
// The window's size when the session has none: the panel's own width (and the panel's
// height and the lower panes), within the screen.
constexpr int kPanelMargin = 32;  // the scrolled window's scroll bar and frame
constexpr int kBarHeight = 40;    // the bottom bar
constexpr int kMenuHeight = 26;   // the menu bar
constexpr int kHandle = 6;        // the divider between the panel and the panes
constexpr int kPanelFrame = 2;    // the viewport's own border around the panel
// Lower panes: the share of the width that the bus view takes.
constexpr double kBusViewShare = 0.58;
// The least the lower panes keep below the panel: the bus view's three bars, its
// header, eight rows and one to spare.
constexpr int kLowerMinimum = 360;
constexpr int kScrollBar = 18;  // a horizontal scroll bar under the panel, when narrower
// Beside the panel: the least width of the column of panes (the bus view's time,
// identifier and data), and the share of the column's height that the bus view takes
// (twenty rows and more at 1080 lines; the node list and the plot share the rest).
constexpr int kBesideMinimum = 400;
constexpr double kBesideBusShare = 0.71;
constexpr double kNodeListShare = 0.6;  // of what the bus view leaves the side column
// The panes are built at the latest this long after the start (a window never painted).
constexpr unsigned kPanesFallbackMs = 1000;

int int_value(const Settings &session, const char *key, int fallback) {
    const std::string text = session.host_value(key);
    if (text.empty()) return fallback;
    char *end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || v < 0 || v > 100000) return fallback;
    return int(v);
}

// One line for the parts of a stored value that were left out (`errors`, one a part,
// each naming it): the one, or how many and the first.
std::string left_out_line(const std::vector<std::string> &errors, const std::string &several,
                          const std::string &what_happens) {
    if (errors.size() == 1) return "session: " + errors.front() + "; " + what_happens;
    return "session: " + std::to_string(errors.size()) + " " + several + " " + what_happens +
           "; the first: " + errors.front();
}

// The panel's status list shows all its rows, without a scroll bar of its own: its
// scrolled window takes the height of the list (the panel packs it with a vertical
// scroll bar that would leave room for about one row and a half).
void show_whole_status_list(GtkWidget *panel) {
    GtkWidget *tree = find_first_by_type(panel, GTK_TYPE_TREE_VIEW);
    GtkWidget *scroller = tree != nullptr ? gtk_widget_get_parent(tree) : nullptr;
    if (scroller == nullptr || !GTK_IS_SCROLLED_WINDOW(scroller)) return;
    GtkPolicyType horizontal = GTK_POLICY_AUTOMATIC;
    gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(scroller), &horizontal, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), horizontal, GTK_POLICY_NEVER);
}

}  // namespace

int default_panel_height(int panel_height, int scroll_bar, int room) {
    // All of the panel when the lower panes keep their least height beside it; else
    // the rest of the room, never less than a third of it.
    if (panel_height + scroll_bar + kLowerMinimum <= room) return panel_height + scroll_bar;
    return std::max(room / 3, room - kLowerMinimum);
}

bool panes_beside(int window_width, int panel_width) {
    return window_width >= panel_width + kPanelFrame + kHandle + kBesideMinimum;
}

int bring_up_scroll(int left, int right, int value, int page, int upper) {
    int wanted = value;
    if (right > wanted + page) wanted = right - page;  // the right end in sight
    if (left < wanted) wanted = left;                  // and the left one first
    return std::max(0, std::min(wanted, upper - page));
}

std::vector<GtkWidget *> find_bring_up_controls(GtkWidget *panel) {
    std::vector<GtkWidget *> found;
    if (GtkWidget *spin = find_node_spin(panel)) found.push_back(spin);
    for (const char *text : {"Find", "Reset"}) {
        for (GtkWidget *button : find_buttons(panel, text)) {
            if (!gtk_widget_get_visible(button)) continue;  // a face the panel keeps hidden
            found.push_back(button);
            break;
        }
    }
    return found;
}

GtkWidget *find_node_spin(GtkWidget *panel) {
    for (GtkWidget *label : find_by_type(panel, GTK_TYPE_LABEL)) {
        if (strip_blanks(gtk_label_get_text(GTK_LABEL(label))) != "CANnode") continue;
        GtkWidget *parent = gtk_widget_get_parent(label);
        if (parent == nullptr || !GTK_IS_CONTAINER(parent)) continue;
        GList *children = gtk_container_get_children(GTK_CONTAINER(parent));
        GtkWidget *found = nullptr;
        // The spin button next to the label in the box, on either side.
        for (GList *l = children; l != nullptr && found == nullptr; l = l->next) {
            if (l->data != label) continue;
            for (GList *n : {l->prev, l->next}) {
                if (n != nullptr && GTK_IS_SPIN_BUTTON(n->data)) found = GTK_WIDGET(n->data);
            }
        }
        g_list_free(children);
        if (found) return found;
    }
    return nullptr;
}

void fit_to_screen(int screen_width, int screen_height, int *width, int *height) {
    const int max_w = std::max(320, screen_width - kScreenMarginX);
    const int max_h = std::max(240, screen_height - kScreenMarginY);
    *width = std::max(320, std::min(*width, max_w));
    *height = std::max(240, std::min(*height, max_h));
}

Workspace::Workspace(Monitor &monitor, const std::string &interface, GtkWidget *window, GtkWidget *box,
                     GtkWidget *panel, GtkWidget *statusbar, std::function<void(const std::string &)> warn)
    : monitor_(monitor), window_(window), panel_(panel), statusbar_(statusbar), node_spin_(find_node_spin(panel)),
      warn_(std::move(warn)), interface_(interface),
      log_opener_(monitor, window, [this]() -> BusView & { return bus_view(); },
                  [this](const std::string &line) { push_status(line); }) {
    // The panel keeps its own size; the scrolled window lets it fit a small screen.
    show_whole_status_list(panel);
    panel_scroll_ = gtk_scrolled_window_new(nullptr, nullptr);
    GtkWidget *panel_scroll = panel_scroll_;
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(panel_scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_add_with_viewport(GTK_SCROLLED_WINDOW(panel_scroll), panel);
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(gtk_bin_get_child(GTK_BIN(panel_scroll))), GTK_SHADOW_NONE);
    // Narrower than the panel, the view keeps its bring-up controls in sight until the
    // engineer scrolls it sideways.
    GtkAdjustment *sideways = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(panel_scroll));
    g_signal_connect(sideways, "changed", G_CALLBACK(&Workspace::on_panel_width_changed), this);
    g_signal_connect(panel_scroll_, "scroll-event", G_CALLBACK(&Workspace::on_panel_scroll_event), this);
    g_signal_connect(gtk_scrolled_window_get_hscrollbar(GTK_SCROLLED_WINDOW(panel_scroll_)), "button-press-event",
                     G_CALLBACK(&Workspace::on_panel_scroll_bar_pressed), this);
    // A taller window (maximised) gives its height to the panes: the panel has what it
    // needs once it is shown whole.
    main_pane_ = gtk_vpaned_new();
    gtk_paned_pack1(GTK_PANED(main_pane_), panel_scroll, FALSE, TRUE);
    gtk_paned_pack2(GTK_PANED(main_pane_), build_lower_panes(), TRUE, TRUE);
    menu_bar_ = std::make_unique<MenuBar>(*this, window_, panel_, interface_);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&Workspace::on_window_state), this);
    gtk_box_pack_start(GTK_BOX(box), menu_bar_->widget(), FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(box), menu_bar_->widget(), 0);
    gtk_box_pack_start(GTK_BOX(box), main_pane_, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(box), build_bottom_bar(), FALSE, FALSE, 0);

    gtk_widget_show(panel_scroll);
    gtk_widget_show(gtk_bin_get_child(GTK_BIN(panel_scroll)));
    gtk_widget_show(side_pane_);
    gtk_widget_show(lower_pane_);
    gtk_widget_show(lower_scroll_);
    gtk_widget_show(main_pane_);

    hint_context_ = gtk_statusbar_get_context_id(GTK_STATUSBAR(statusbar_), "node hint");
    record_context_ = gtk_statusbar_get_context_id(GTK_STATUSBAR(statusbar_), "recording");
    timer_ = g_timeout_add(kRefreshMs, &Workspace::on_timer, this);
    // The panes after the window's first paint; without a paint (a window that stays
    // covered) a second after the start.
    g_signal_connect_after(window_, "expose-event", G_CALLBACK(&Workspace::on_window_expose), this);
    build_source_ = g_timeout_add(kPanesFallbackMs, &Workspace::on_build_panes, this);
}

GtkWidget *Workspace::build_lower_panes() {
    // The dividers of the panes are there from the start (restore() sets them); the
    // panes go into them when they are built.
    side_pane_ = gtk_vpaned_new();
    lower_pane_ = gtk_hpaned_new();
    g_object_ref_sink(lower_pane_);  // outside the window until the panes are in it
    gtk_paned_pack2(GTK_PANED(lower_pane_), side_pane_, TRUE, TRUE);
    // The panes scroll as a whole when the divider leaves them less than their bars
    // need (a tall panel on a short screen), rather than drawing their bars over each
    // other.
    lower_scroll_ = gtk_scrolled_window_new(nullptr, nullptr);
    GtkScrolledWindow *scroll = GTK_SCROLLED_WINDOW(lower_scroll_);
    gtk_scrolled_window_set_policy(scroll, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    GtkWidget *viewport =
        gtk_viewport_new(gtk_scrolled_window_get_hadjustment(scroll), gtk_scrolled_window_get_vadjustment(scroll));
    gtk_container_add(GTK_CONTAINER(lower_scroll_), viewport);
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
    gtk_widget_show(viewport);
    return lower_scroll_;
}

GtkWidget *Workspace::build_bottom_bar() {
    GtkWidget *bar = gtk_hbox_new(FALSE, 2);
    record_ = gtk_toggle_button_new_with_label("Record");
    gtk_widget_set_tooltip_text(record_, "Record the PDO values of the panel's node in a CSV file");
    g_signal_connect(record_, "toggled", G_CALLBACK(&Workspace::on_record_toggled), this);
    gtk_box_pack_start(GTK_BOX(bar), record_, FALSE, FALSE, 0);
    panes_ = gtk_toggle_button_new_with_label("Bus view");
    gtk_widget_set_tooltip_text(panes_, "Show or hide the bus view, the node list and the plot");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(panes_), TRUE);
    g_signal_connect(panes_, "toggled", G_CALLBACK(&Workspace::on_panes_toggled), this);
    // Both live in the window; held here so that the destructor may still reach them.
    g_object_ref(record_);
    g_object_ref(panes_);
    if (node_spin_ != nullptr) g_object_add_weak_pointer(G_OBJECT(node_spin_), reinterpret_cast<gpointer *>(&node_spin_));
    gtk_box_pack_start(GTK_BOX(bar), panes_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar), statusbar_, TRUE, TRUE, 0);
    gtk_widget_show(record_);
    gtk_widget_show(panes_);
    gtk_widget_show(bar);
    return bar;
}

gboolean Workspace::on_window_expose(GtkWidget *window, GdkEventExpose *, gpointer data) {
    auto *self = static_cast<Workspace *>(data);
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&Workspace::on_window_expose), self);
    if (self->panes_built()) return FALSE;
    if (self->build_source_ != 0) g_source_remove(self->build_source_);
    // Below the priority of GTK's redraw: the window is painted whole before.
    self->build_source_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &Workspace::on_build_panes, self, nullptr);
    return FALSE;
}

gboolean Workspace::on_build_panes(gpointer data) {
    auto *self = static_cast<Workspace *>(data);
    self->build_source_ = 0;
    self->build_panes();
    return G_SOURCE_REMOVE;
}

void Workspace::build_panes() {
    if (bus_view_) return;
    if (build_source_ != 0) g_source_remove(build_source_);
    build_source_ = 0;
    g_signal_handlers_disconnect_by_func(window_, reinterpret_cast<gpointer>(&Workspace::on_window_expose), this);
    bus_view_ = std::make_unique<BusView>(monitor_.rows(), monitor_.decoder(), interface_);
    bus_view_->set_on_clear(&Workspace::on_rows_cleared, this);
    identifier_view_ = std::make_unique<IdentifierView>(monitor_.statistics(), monitor_.rows(), monitor_.decoder());
    bus_view_->set_identifier_view(identifier_view_.get());
    node_list_ = std::make_unique<NodeListView>(monitor_.nodes(), &monitor_);
    node_list_->set_node_spin(node_spin_);
    if (scan_send_) node_list_->set_scan_link(scan_send_, scan_busy_);
    // The plot's channels and node are the monitor's; the view shows them.
    plot_ = std::make_unique<PlotView>(monitor_.plot(), [this] { return monitor_.now(); });
    plot_->set_node(monitor_.selected_node());
    // The dialogs behind the Bus menu, made with the panes.
    if (send_) make_transmit();
    if (has_bus_control_) make_bus_dialog();

    // The session's filters and time format; then the rows that the history published
    // before the view was there (none usually: the first refresh comes later), with the
    // newest in sight.
    const PaneState &p = pane_state_;
    bus_view_->restore_state(p.ids, p.node, p.kind, p.direction, p.time_format);
    restore_columns();
    menu_bar_->follow_columns(*bus_view_);
    menu_bar_->follow_page(*bus_view_);
    restore_page();
    if (monitor_.rows().shown_count() != 0) bus_view_->set_filter(monitor_.rows().filter());

    gtk_paned_pack1(GTK_PANED(side_pane_), node_list_->widget(), TRUE, TRUE);
    gtk_paned_pack2(GTK_PANED(side_pane_), plot_->widget(), TRUE, TRUE);
    gtk_paned_pack1(GTK_PANED(lower_pane_), bus_view_->widget(), TRUE, TRUE);
    // Laid out before they go into the window: a widget put into a window on screen is
    // realized at once, and the bus view's rows would first be sized for a pane of one
    // pixel (which its scroll position takes for the engineer scrolling up).
    GtkWidget *viewport = gtk_bin_get_child(GTK_BIN(lower_scroll_));
    if (gtk_widget_get_realized(viewport)) {
        GtkRequisition wanted;
        gtk_widget_size_request(lower_pane_, &wanted);
        GtkAllocation room;
        gtk_widget_get_allocation(viewport, &room);
        GtkAllocation place = {0, 0, std::max(room.width, wanted.width), std::max(room.height, wanted.height)};
        gtk_widget_size_allocate(lower_pane_, &place);
    }
    gtk_container_add(GTK_CONTAINER(viewport), lower_pane_);
    // Shown or hidden with the panes; refreshed from the next pass of the timer.
    if (panes_shown()) {
        node_list_->refresh(monitor_.now());
        plot_->tick(monitor_.now());
    }
}

void Workspace::set_scan_link(std::function<bool(const can_frame &)> send, std::function<bool()> busy) {
    scan_send_ = std::move(send);
    scan_busy_ = std::move(busy);
    if (node_list_) node_list_->set_scan_link(scan_send_, scan_busy_);
}

void Workspace::set_time_format(BusView::TimeFormat format) {
    pane_state_.time_format = int(format);
    if (bus_view_) bus_view_->set_time_format(format);
}

void Workspace::make_transmit() {
    transmit_ = std::make_unique<TransmitView>(send_, [this](const std::string &line) { push_status(line); }, window_);
    if (!transmit_list_.empty()) transmit_->restore_list(transmit_list_);  // restore() named what is left out
    bus_view_->set_on_send_again([this](const can_frame &frame) {
        std::string error;
        if (send_(frame, &error)) {
            push_status("sent " + format_frame_text(frame));
        } else {
            push_status("not sent: " + format_frame_text(frame) + ": " + error);
        }
    });
}

void Workspace::make_bus_dialog() {
    bus_dialog_ = std::make_unique<BusDialog>(window_, bus_control_.beacon_port, bus_control_.choose);
}

Workspace::~Workspace() {
    stop();
    if (build_source_ != 0) g_source_remove(build_source_);
    build_source_ = 0;
    stop_recording();
    g_signal_handlers_disconnect_matched(record_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_signal_handlers_disconnect_matched(panes_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_signal_handlers_disconnect_matched(window_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    // The panel's scrolled window outlives the workspace (the window goes after it, or
    // never when the X server is lost): its handlers must not reach a workspace gone.
    if (panel_scroll_ != nullptr) {
        GtkScrolledWindow *scroll = GTK_SCROLLED_WINDOW(panel_scroll_);
        g_signal_handlers_disconnect_matched(gtk_scrolled_window_get_hadjustment(scroll), G_SIGNAL_MATCH_DATA, 0, 0,
                                             nullptr, nullptr, this);
        g_signal_handlers_disconnect_matched(gtk_scrolled_window_get_hscrollbar(scroll), G_SIGNAL_MATCH_DATA, 0, 0,
                                             nullptr, nullptr, this);
        g_signal_handlers_disconnect_matched(panel_scroll_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    }
    statistics_.reset();
    transmit_.reset();
    bus_dialog_.reset();
    g_object_unref(record_);
    g_object_unref(panes_);
    if (node_spin_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(node_spin_), reinterpret_cast<gpointer *>(&node_spin_));
    // Never put into the window, it goes with the workspace.
    if (gtk_widget_get_parent(lower_pane_) == nullptr) gtk_widget_destroy(lower_pane_);
    g_object_unref(lower_pane_);
}

void Workspace::stop() {
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
    log_opener_.stop();
}

void Workspace::restore(const Settings &session, bool show_panes) {
    GdkScreen *screen = gtk_widget_get_screen(window_);
    GtkRequisition panel;
    gtk_widget_size_request(panel_, &panel);
    const int screen_w = screen ? gdk_screen_get_width(screen) : 0;
    const int screen_h = screen ? gdk_screen_get_height(screen) : 0;
    // A screen with room for the panes beside the whole panel fills with them; else the
    // window is as wide as the panel and the panes go below it.
    const bool wide = screen != nullptr && panes_beside(screen_w - kScreenMarginX, panel.width);
    const int preferred_w = wide ? screen_w : panel.width + kPanelMargin;
    const int preferred_h =
        wide ? screen_h : panel.height + kPanelMargin + kLowerMinimum + kMenuHeight + kBarHeight;
    int width = int_value(session, "window_width", preferred_w);
    int height = int_value(session, "window_height", preferred_h);
    if (screen != nullptr) fit_to_screen(screen_w, screen_h, &width, &height);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    // Where the window was, if that is still on this screen; and maximised or not.
    const int x = int_value(session, "window_x", -1), y = int_value(session, "window_y", -1);
    if (x >= 0 && y >= 0 && x + 100 < screen_w && y + 100 < screen_h) gtk_window_move(GTK_WINDOW(window_), x, y);
    const bool maximised = session.host_value("window_maximized") == "true";
    if (maximised) gtk_window_maximize(GTK_WINDOW(window_));

    // Beside or below by the width the window opens with (maximised: the screen's);
    // the session keeps the dividers of each arrangement under keys of their own, so
    // that a session from the other screen leaves this one's defaults.
    arrange(panes_beside(maximised && screen != nullptr ? screen_w : width, panel.width));
    const int room = height - kMenuHeight - kBarHeight;
    int panel_pane = 0, bus_pane = 0, side_pane = 0;
    if (beside_) {
        // The whole panel on the left (a vertical scroll bar beside it if the window is
        // shorter); the bus view on top of the column, the node list and the plot below.
        const int scroll_bar = panel.height + kPanelFrame > room ? kScrollBar : 0;
        panel_pane = panel.width + kPanelFrame + scroll_bar;
        bus_pane = int(room * kBesideBusShare);
        side_pane = int((room - bus_pane - kHandle) * kNodeListShare);
    } else {
        // The whole panel when the window has room for it and the lower panes, else
        // the rest after the bus view's bars and eight rows.
        const int scroll_bar = width < panel.width + kPanelMargin ? kScrollBar : 0;
        panel_pane = default_panel_height(panel.height + kPanelFrame, scroll_bar, room - kHandle);
        bus_pane = int(width * kBusViewShare);
        side_pane = int((room - panel_pane - kHandle) * kNodeListShare);
    }
    gtk_paned_set_position(GTK_PANED(main_pane_), int_value(session, divider_key("panel_pane").c_str(), panel_pane));
    gtk_paned_set_position(GTK_PANED(lower_pane_), int_value(session, divider_key("bus_pane").c_str(), bus_pane));
    gtk_paned_set_position(GTK_PANED(side_pane_), int_value(session, divider_key("side_pane").c_str(), side_pane));

    restore_plot_channels(session);
    restore_pane_state(session);
    // The transmit list's entries that read; those that do not are named, and kept in
    // the session as they were (the dialog stores them after its own).
    transmit_list_ = session.host_value("transmit_list");
    const std::vector<std::string> left_out =
        transmit_ ? transmit_->restore_list(transmit_list_) : parse_transmit_list(transmit_list_).errors;
    if (!left_out.empty() && warn_) {
        warn_(left_out_line(left_out, "bad transmit entries", "left out of the transmit list, kept in the session"));
    }
    const std::string shown = session.host_value("panes_shown");
    set_panes_shown(show_panes && shown != "false");
}

std::string Workspace::divider_key(const char *name) const {
    return beside_ ? std::string("beside_") + name : std::string(name);
}

void Workspace::arrange(bool beside) {
    beside_ = beside;
    // The panel and the panes side by side, the bus view above the node list and the
    // plot; or the panes below the panel, the bus view left of the side column.
    const GtkOrientation across = beside ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL;
    gtk_orientable_set_orientation(GTK_ORIENTABLE(main_pane_), across);
    gtk_orientable_set_orientation(GTK_ORIENTABLE(lower_pane_),
                                   beside ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL);
    // A column narrower than the bus view's bars scrolls sideways as a whole.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(lower_scroll_), beside ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
}

void Workspace::show_bring_up_controls() {
    GtkAdjustment *h = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(panel_scroll_));
    const int page = int(gtk_adjustment_get_page_size(h));
    const int upper = int(gtk_adjustment_get_upper(h));
    if (page <= 1 || upper <= page) return;  // not laid out yet, or the panel is whole
    int left = INT_MAX, right = INT_MIN;
    for (GtkWidget *control : find_bring_up_controls(panel_)) {
        int x = 0, y = 0;
        if (!gtk_widget_translate_coordinates(control, panel_, 0, 0, &x, &y)) continue;
        GtkAllocation a;
        gtk_widget_get_allocation(control, &a);
        left = std::min(left, x);
        right = std::max(right, x + a.width);
    }
    if (left > right) return;  // a panel without them
    const int value = int(gtk_adjustment_get_value(h));
    const int wanted = bring_up_scroll(left, right, value, page, upper);
    if (wanted == value) return;
    gtk_adjustment_set_value(h, wanted);
}

void Workspace::on_panel_width_changed(GtkAdjustment *, gpointer data) {
    auto *self = static_cast<Workspace *>(data);
    if (!self->panel_scrolled_) self->show_bring_up_controls();
}

gboolean Workspace::on_panel_scroll_event(GtkWidget *, GdkEventScroll *event, gpointer data) {
    auto *self = static_cast<Workspace *>(data);
    // The wheel scrolls sideways when asked to, or when the panel has no vertical scroll.
    GtkWidget *vertical = gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(self->panel_scroll_));
    const bool sideways = event->direction == GDK_SCROLL_LEFT || event->direction == GDK_SCROLL_RIGHT ||
                          vertical == nullptr || !gtk_widget_get_visible(vertical);
    if (sideways) self->panel_scrolled_ = true;
    return FALSE;
}

gboolean Workspace::on_panel_scroll_bar_pressed(GtkWidget *, GdkEventButton *, gpointer data) {
    static_cast<Workspace *>(data)->panel_scrolled_ = true;
    return FALSE;
}

void Workspace::restore_plot_channels(const Settings &session) {
    std::istringstream channels(session.host_value("plot_channels"));
    std::string item;
    for (size_t slot = 0; slot < PlotData::kChannels && std::getline(channels, item, ';'); ++slot) {
        char *end = nullptr;
        const long c = std::strtol(item.c_str(), &end, 10);
        if (!item.empty() && *end == '\0' && c >= 0 && c <= 64) {
            if (plot_) {
                plot_->set_channel(slot, int(c));
            } else {
                monitor_.plot().set_channel(slot, int(c));  // the plot shows them when it is built
            }
        }
    }
}

void Workspace::restore_pane_state(const Settings &session) {
    // The bus view's filters and time format, for the bus view when it is built; a time
    // format out of range is the default.
    PaneState &p = pane_state_;
    p.ids = session.host_value("bus_view_ids");
    // A rule that does not read is left out, the others apply (BusView::restore_state).
    std::vector<monitor::IdRule> rules;
    std::vector<std::string> left_out;
    monitor::parse_id_rules_keeping_good(p.ids, &rules, &left_out);
    if (!left_out.empty() && warn_) {
        warn_(left_out_line(left_out, "bad identifier filters", "left out of the bus view's filter"));
    }
    p.node = int_value(session, "bus_view_node", 0);
    p.kind = int_value(session, "bus_view_kind", 0);
    p.direction = int_value(session, "bus_view_direction", 0);
    p.time_format = int_value(session, "bus_view_time", 0);
    if (p.time_format > 2) p.time_format = 0;
    if (bus_view_) bus_view_->restore_state(p.ids, p.node, p.kind, p.direction, p.time_format);
    menu_bar_->show_time_format(p.time_format);
    p.columns = session.host_value("bus_view_columns");
    if (bus_view_) restore_columns();
    p.per_identifier = session.host_value("bus_view_page") == "identifiers";
    p.by_rate = session.host_value("bus_view_order") == "rate";
    if (bus_view_) restore_page();
}

// The session's page of the bus view and the per-identifier order, once it is built.
void Workspace::restore_page() {
    identifier_view_->set_order(pane_state_.by_rate ? IdentifierView::Order::rate : IdentifierView::Order::identifier);
    bus_view_->show_per_identifier(pane_state_.per_identifier);
}

// The session's columns, on the bus view once it is built.
void Workspace::restore_columns() {
    std::string error;
    if (!bus_view_->restore_columns(pane_state_.columns, &error)) warn_("session: " + error);
}

void Workspace::store(Settings &session) const {
    // Maximised, the size and place the window goes back to are the ones it had
    // before: those stored stay.
    session.set_host_value("window_maximized", maximized_ ? "true" : "false");
    if (!maximized_) {
        int width = 0, height = 0, x = 0, y = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        session.set_host_value("window_width", std::to_string(width));
        session.set_host_value("window_height", std::to_string(height));
        session.set_host_value("window_x", std::to_string(x));
        session.set_host_value("window_y", std::to_string(y));
    }
    session.set_host_value(divider_key("panel_pane"), std::to_string(gtk_paned_get_position(GTK_PANED(main_pane_))));
    session.set_host_value(divider_key("bus_pane"), std::to_string(gtk_paned_get_position(GTK_PANED(lower_pane_))));
    session.set_host_value(divider_key("side_pane"), std::to_string(gtk_paned_get_position(GTK_PANED(side_pane_))));
    session.set_host_value("panes_shown", panes_shown() ? "true" : "false");
    // Panes not built yet: what the session gave them.
    std::string ids = pane_state_.ids;
    int node = pane_state_.node, kind = pane_state_.kind, direction = pane_state_.direction,
        time_format = pane_state_.time_format;
    if (bus_view_) bus_view_->store_state(&ids, &node, &kind, &direction, &time_format);
    session.set_host_value("bus_view_ids", ids);
    session.set_host_value("transmit_list", transmit_ ? transmit_->store_list() : transmit_list_);
    session.set_host_value("bus_view_node", std::to_string(node));
    session.set_host_value("bus_view_kind", std::to_string(kind));
    session.set_host_value("bus_view_direction", std::to_string(direction));
    session.set_host_value("bus_view_time", std::to_string(time_format));
    session.set_host_value("bus_view_columns", bus_view_ ? bus_view_->columns_text() : pane_state_.columns);
    const bool per_identifier = bus_view_ ? bus_view_->per_identifier_shown() : pane_state_.per_identifier;
    const bool by_rate = identifier_view_ ? identifier_view_->order() == IdentifierView::Order::rate : pane_state_.by_rate;
    session.set_host_value("bus_view_page", per_identifier ? "identifiers" : "trace");
    session.set_host_value("bus_view_order", by_rate ? "rate" : "identifier");
    std::string channels;
    for (size_t slot = 0; slot < PlotData::kChannels; ++slot) {
        channels += (slot ? ";" : "") + std::to_string(monitor_.plot().channel(slot));
    }
    session.set_host_value("plot_channels", channels);
}

bool Workspace::start_recording(const std::string &path, std::string *error, unsigned every_ms) {
    if (!monitor_.start_recording(path, error, every_ms)) return false;
    show_recording();
    return true;
}

void Workspace::show_recording() {
    if (!monitor_.recording()) return;
    setting_record_ = true;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(record_), TRUE);
    setting_record_ = false;
    push_status("Recording the PDOs of node " + std::to_string(monitor_.selected_node()) + " to " +
                display_path(monitor_.recording_path()));
}

void Workspace::stop_recording() {
    if (!monitor_.recording()) return;
    const std::string path = monitor_.recording_path();
    std::string error;
    const bool complete = monitor_.stop_recording(&error);
    if (!error.empty() && warn_) warn_(error);
    if (complete) {
        const uint64_t rows = monitor_.recorded_rows();
        push_status("Saved " + grouped(rows) + (rows == 1 ? " row" : " rows") + " of PDO values to " +
                    display_path(path));
    }
    if (record_ != nullptr && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(record_))) {
        setting_record_ = true;
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(record_), FALSE);
        setting_record_ = false;
    }
}

void Workspace::set_panes_shown(bool shown) {
    if (shown) {
        gtk_widget_show(lower_pane_);
        gtk_widget_show(lower_scroll_);
    } else {
        gtk_widget_hide(lower_pane_);
        gtk_widget_hide(lower_scroll_);
    }
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(panes_)) != shown) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(panes_), shown);
    }
    menu_bar_->show_panes_shown(shown);
}

bool Workspace::panes_shown() const { return gtk_widget_get_visible(lower_pane_); }

void Workspace::push_status(const std::string &text) {
    gtk_statusbar_pop(GTK_STATUSBAR(statusbar_), record_context_);
    gtk_statusbar_push(GTK_STATUSBAR(statusbar_), record_context_, text.c_str());
}

void Workspace::set_hint(const std::string &hint) {
    if (hint == hint_) return;
    if (!hint_.empty()) gtk_statusbar_pop(GTK_STATUSBAR(statusbar_), hint_context_);
    hint_ = hint;
    if (!hint_.empty()) gtk_statusbar_push(GTK_STATUSBAR(statusbar_), hint_context_, hint_.c_str());
}

void Workspace::refresh() {
    const int64_t now = monitor_.now();  // the log's time during a replay
    if (node_spin_ != nullptr) {
        const int node = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(node_spin_));
        if (node >= 1 && node <= 127) monitor_.set_selected_node(uint8_t(node));
    }
    if (plot_) {
        plot_->set_node(monitor_.selected_node());
    } else {
        monitor_.plot().set_node(monitor_.selected_node());
    }
    std::string error;
    const monitor::ViewChange change = monitor_.tick(g_get_real_time(), &error);  // the recorder writes by the wall clock
    if (!error.empty()) {
        if (warn_) warn_(error);
        stop_recording();
    }
    if (!panes_built()) {
        // The rows published now are there when the bus view is built.
    } else if (panes_shown()) {
        bus_view_->apply(change);
        identifier_view_->refresh();
        node_list_->refresh(now);
        plot_->tick(now);
    } else if (change.removed_front != 0 || change.appended != 0) {
        // The rows that waited when the panes were hidden: the view keeps count with
        // the rows. No row is kept after them while the panes stay hidden.
        bus_view_->apply(change);
    }
    update_hint(now);
}

void Workspace::update_hint(int64_t now) {
    const uint64_t version = monitor_.nodes().version();
    const uint8_t node = monitor_.selected_node();
    if (version == hint_version_ && node == hint_node_ && now < hint_due_us_) return;
    hint_version_ = version;
    hint_node_ = node;
    hint_due_us_ = monitor_.status_hint_due(now);
    set_hint(monitor_.status_hint(now));
}

gboolean Workspace::on_window_state(GtkWidget *, GdkEventWindowState *event, gpointer self) {
    static_cast<Workspace *>(self)->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
}

gboolean Workspace::on_timer(gpointer self) {
    static_cast<Workspace *>(self)->refresh();
    return G_SOURCE_CONTINUE;
}

void Workspace::on_rows_cleared(void *self) {
    static_cast<Workspace *>(self)->monitor_.clear_rows();
}

void Workspace::on_panes_toggled(GtkToggleButton *button, gpointer self) {
    static_cast<Workspace *>(self)->set_panes_shown(gtk_toggle_button_get_active(button));
}

void Workspace::on_record_toggled(GtkToggleButton *button, gpointer data) {
    auto *self = static_cast<Workspace *>(data);
    if (self->setting_record_) return;
    if (!gtk_toggle_button_get_active(button)) {
        self->stop_recording();
        return;
    }
    GDateTime *now = g_date_time_new_now_local();
    gchar *name = g_date_time_format(now, "lorvex-%Y%m%d-%H%M%S.csv");
    g_date_time_unref(now);
    GtkWidget *dialog = new_save_dialog(self->window_, "Record PDO values as CSV", name);
    g_free(name);
    // A row per PDO, or one row every N ms with every value (--record-every).
    GtkWidget *every_box = gtk_hbox_new(FALSE, 4);
    gtk_box_pack_start(GTK_BOX(every_box), gtk_label_new("One row every"), FALSE, FALSE, 0);
    GtkWidget *every = gtk_spin_button_new_with_range(0, 3600000, 100);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(every), self->record_every_ms_);
    gtk_widget_set_tooltip_text(every, "0: a row for each PDO; N: one row every N ms with the latest value of every object");
    gtk_box_pack_start(GTK_BOX(every_box), every, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(every_box), gtk_label_new("ms (0: a row per PDO)"), FALSE, FALSE, 0);
    gtk_widget_show_all(every_box);
    gtk_file_chooser_set_extra_widget(GTK_FILE_CHOOSER(dialog), every_box);
    const std::string path = run_save_chooser(dialog);
    if (!path.empty()) self->record_every_ms_ = unsigned(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(every)));
    gtk_widget_destroy(dialog);
    std::string error;
    if (path.empty() || !self->start_recording(path, &error, self->record_every_ms_)) {
        if (!error.empty() && self->warn_) self->warn_(error);
        self->setting_record_ = true;
        gtk_toggle_button_set_active(button, FALSE);
        self->setting_record_ = false;
    }
}

void Workspace::pause_or_resume() { bus_view().set_paused(!monitor_.rows().paused()); }

void Workspace::quit() {
    // As the window manager's close button: the host saves the session and closes.
    GdkEvent *event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_)));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

void Workspace::show_statistics() {
    if (!statistics_) statistics_ = std::make_unique<StatisticsView>(monitor_.statistics(), window_);
    statistics_->show();
}

void Workspace::set_sender(TransmitView::Send send) {
    send_ = std::move(send);
    if (panes_built()) make_transmit();  // else with the panes
}

void Workspace::show_transmit() {
    build_panes();
    if (!transmit_) {
        push_status("no bus to send on");
        return;
    }
    transmit_->show();
}

void Workspace::set_bus_control(BusControl control) {
    bus_control_ = std::move(control);
    has_bus_control_ = true;
    if (panes_built()) make_bus_dialog();  // else with the panes
}

void Workspace::show_bus_dialog() {
    build_panes();
    if (!bus_dialog_) {
        push_status("the bus cannot be switched here");
        return;
    }
    bus_dialog_->show(bus_control_.current ? bus_control_.current() : std::string());
}

bool Workspace::connect_again() {
    if (!bus_control_.reconnect) {
        push_status("the bus cannot be reopened here");
        return false;
    }
    std::string error;
    if (!bus_control_.reconnect(&error)) {
        push_status(error);
        return false;
    }
    return true;
}

void Workspace::set_interface(const std::string &name) {
    interface_ = name;
    if (bus_view_) bus_view_->set_interface(name);  // else built with interface_
    menu_bar_->set_interface(name);
}

}  // namespace lorvex
