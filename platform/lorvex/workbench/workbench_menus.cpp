// The workspace's menu bar, its shortcuts and the actions behind them that are not the
// panes' own: open a log, quit, the statistics window, the shortcut list and About.
#include <gdk/gdkkeysyms.h>

#include "platform/lorvex/workbench/log_open.h"
#include "platform/lorvex/workbench/widget_find.h"
#include "platform/lorvex/workbench/workspace.h"
#include "platform/lorvex/workbench/save_dialog.h"

namespace lorvex {

namespace {

// One menu item with a callback on the workspace, and an optional accelerator.
struct Item {
    Workspace *workspace;
    void (*run)(Workspace &);
};

GtkWidget *add_item(GtkWidget *menu, GtkAccelGroup *accelerators, const char *label, guint key,
                    GdkModifierType modifiers, Workspace *workspace, void (*run)(Workspace &)) {
    GtkWidget *item = gtk_menu_item_new_with_mnemonic(label);
    if (key != 0) gtk_widget_add_accelerator(item, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
    auto *data = new Item{workspace, run};
    g_signal_connect_data(item, "activate",
                          G_CALLBACK(+[](GtkMenuItem *, gpointer d) {
                              auto *i = static_cast<Item *>(d);
                              i->run(*i->workspace);
                          }),
                          data, [](gpointer d, GClosure *) { delete static_cast<Item *>(d); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

GtkWidget *add_menu(GtkWidget *bar, const char *label) {
    GtkWidget *top = gtk_menu_item_new_with_mnemonic(label);
    GtkWidget *menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
}

void add_separator(GtkWidget *menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

// Clicks the first button with this label under root (the panes' own buttons, so that
// a menu item does exactly what the button does).
void click(GtkWidget *root, const char *label) {
    const std::vector<GtkWidget *> buttons = find_buttons(root, label);
    if (!buttons.empty()) gtk_button_clicked(GTK_BUTTON(buttons.front()));
}

const char kShortcuts[] =
    "Ctrl+O\tOpen a candump log into the bus view\n"
    "Ctrl+S\tSave the shown rows as a candump log\n"
    "Ctrl+F\tSearch the decoded text (Enter: next; Esc stops a long search)\n"
    "Ctrl+C\tCopy the selected rows (in the bus view)\n"
    "Space\tPause or resume the bus view\n"
    "End\tFollow the newest frames\n"
    "F1\tThis list\n"
    "Ctrl+Q\tQuit (the session is saved)\n"
    "Right-click on a row: copy, filter by its identifier or node, hide its identifier, send again";

// The status bar's line while a log is read: "Reading bus.log..." and, once frames
// were read, their count.
std::string reading_text(const LogReading &reading) {
    gchar *base = g_path_get_basename(reading.path().c_str());
    std::string text = std::string("Reading ") + base + "...";
    g_free(base);
    const uint64_t read = reading.result().frames + reading.result().not_kept;
    if (read > 0) text += " " + grouped(read) + " frames";
    return text;
}

}  // namespace

GtkWidget *Workspace::build_menu_bar() {
    accelerators_ = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators_);
    g_object_unref(accelerators_);  // the window holds it
    GtkWidget *bar = gtk_menu_bar_new();
    const auto none = GdkModifierType(0);

    GtkWidget *file = add_menu(bar, "_File");
    add_item(file, accelerators_, "_Open log...", GDK_o, GDK_CONTROL_MASK, this,
             [](Workspace &w) { w.choose_log_to_open(); });
    add_item(file, accelerators_, "_Save log...", GDK_s, GDK_CONTROL_MASK, this,
             [](Workspace &w) { click(w.bus_view().widget(), "Save log..."); });
    add_item(file, accelerators_, "_Record...", 0, none, this, [](Workspace &w) {
        if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w.record_)))
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w.record_), TRUE);
    });
    add_item(file, accelerators_, "Save _plot as PNG...", 0, none, this,
             [](Workspace &w) { click(w.plot().widget(), "Save as PNG..."); });
    add_separator(file);
    add_item(file, accelerators_, "_Quit", GDK_q, GDK_CONTROL_MASK, this, [](Workspace &w) { w.quit(); });

    GtkWidget *view = add_menu(bar, "_View");
    panes_item_ = gtk_check_menu_item_new_with_mnemonic("_Bus view, node list and plot");
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(panes_item_), TRUE);
    g_signal_connect(panes_item_, "toggled", G_CALLBACK(+[](GtkCheckMenuItem *item, gpointer self) {
                         auto *w = static_cast<Workspace *>(self);
                         const bool active = gtk_check_menu_item_get_active(item);
                         if (active != w->panes_shown()) w->set_panes_shown(active);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(view), panes_item_);
    add_separator(view);
    add_item(view, accelerators_, "_Follow the newest frames (End)", 0, none, this,
             [](Workspace &w) { w.bus_view().set_following(true); });
    add_item(view, accelerators_, "_Pause or resume (Space)", 0, none, this,
             [](Workspace &w) { w.bus_view().set_paused(!w.monitor_.rows().paused()); });
    add_item(view, accelerators_, "_Clear the bus view", 0, none, this, [](Workspace &w) { w.bus_view().clear(); });
    add_item(view, accelerators_, "_Search...", GDK_f, GDK_CONTROL_MASK, this,
             [](Workspace &w) { w.bus_view().focus_search(); });
    add_item(view, accelerators_, "C_opy selected rows (Ctrl+C)", 0, none, this,
             [](Workspace &w) { w.bus_view().copy_selected(); });
    // View > Columns: a check item per column of the bus view, in step with the view
    // (its headers' right-click menu changes them too); the last one shown cannot be
    // unchecked.
    GtkWidget *columns = gtk_menu_item_new_with_mnemonic("Co_lumns");
    GtkWidget *columns_menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(columns), columns_menu);
    for (int c = 0; c < BusView::kColumns; ++c) {
        GtkWidget *item = gtk_check_menu_item_new_with_label(BusView::column_title(BusView::Column(c)));
        column_items_[c] = item;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
        g_object_set_data(G_OBJECT(item), "bus-view-column", GINT_TO_POINTER(c));
        g_signal_connect(item, "toggled", G_CALLBACK(+[](GtkCheckMenuItem *item, gpointer self) {
                             auto *w = static_cast<Workspace *>(self);
                             const auto column =
                                 BusView::Column(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "bus-view-column")));
                             const bool active = gtk_check_menu_item_get_active(item);
                             if (active != w->bus_view().column_shown(column) &&
                                 !w->bus_view().set_column_shown(column, active)) {
                                 w->sync_column_items();  // refused: the item goes back
                             }
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(columns_menu), item);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(view), columns);
    // In step with the bus view from when it is built (build_panes).
    add_separator(view);
    GSList *group = nullptr;
    const char *formats[] = {"Time of _day", "Time since the _first frame", "Time since the _previous row"};
    for (int f = 0; f < 3; ++f) {
        GtkWidget *item = gtk_radio_menu_item_new_with_mnemonic(group, formats[f]);
        time_items_[f] = item;
        group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(item));
        g_object_set_data(G_OBJECT(item), "time-format", GINT_TO_POINTER(f));
        g_signal_connect(item, "toggled", G_CALLBACK(+[](GtkCheckMenuItem *item, gpointer self) {
                             if (!gtk_check_menu_item_get_active(item)) return;
                             const int format = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "time-format"));
                             static_cast<Workspace *>(self)->set_time_format(BusView::TimeFormat(format));
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(view), item);
    }

    GtkWidget *bus = add_menu(bar, "_Bus");
    bus_name_item_ = gtk_menu_item_new_with_label(("Bus: " + interface_).c_str());
    gtk_widget_set_sensitive(bus_name_item_, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(bus), bus_name_item_);
    add_item(bus, accelerators_, "_Choose bus...", 0, none, this, [](Workspace &w) { w.show_bus_dialog(); });
    add_item(bus, accelerators_, "Connect _again", 0, none, this, [](Workspace &w) { w.connect_again(); });
    add_separator(bus);
    add_item(bus, accelerators_, "_Statistics...", 0, none, this, [](Workspace &w) { w.show_statistics(); });
    add_item(bus, accelerators_, "Send _frames...", 0, none, this, [](Workspace &w) { w.show_transmit(); });

    GtkWidget *help = add_menu(bar, "_Help");
    add_item(help, accelerators_, "_Keyboard shortcuts", GDK_F1, none, this, [](Workspace &w) { w.show_shortcuts(); });
    add_item(help, accelerators_, "_About", 0, none, this, [](Workspace &w) { w.show_about(); });

    g_signal_connect(window_, "key-press-event", G_CALLBACK(&Workspace::on_window_key), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&Workspace::on_window_state), this);
    gtk_widget_show_all(bar);
    return bar;
}

void Workspace::sync_column_items() {
    int shown = 0;
    for (int c = 0; c < BusView::kColumns; ++c) shown += bus_view().column_shown(BusView::Column(c)) ? 1 : 0;
    for (int c = 0; c < BusView::kColumns; ++c) {
        if (column_items_[c] == nullptr) continue;
        const bool active = bus_view().column_shown(BusView::Column(c));
        if (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(column_items_[c])) != active)
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(column_items_[c]), active);
        gtk_widget_set_sensitive(column_items_[c], !(active && shown == 1));
    }
}

// The session's columns, on the bus view once it is built.
void Workspace::restore_columns() {
    std::string error;
    if (!bus_view_->restore_columns(pane_state_.columns, &error)) warn_("session: " + error);
}

bool Workspace::handle_key(const GdkEventKey *event) {
    if (event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) return false;
    if (event->keyval != GDK_space && event->keyval != GDK_End && event->keyval != GDK_KP_End) return false;
    // Not in a text entry, and not in the panel, whose buttons Space presses.
    GtkWidget *focus = gtk_window_get_focus(GTK_WINDOW(window_));
    if (focus != nullptr && (GTK_IS_EDITABLE(focus) || focus == panel_ || gtk_widget_is_ancestor(focus, panel_)))
        return false;
    if (!panes_shown()) return false;
    if (event->keyval == GDK_space) {
        bus_view().set_paused(!monitor_.rows().paused());
    } else {
        bus_view().set_following(true);
    }
    return true;
}

gboolean Workspace::on_window_key(GtkWidget *, GdkEventKey *event, gpointer self) {
    return static_cast<Workspace *>(self)->handle_key(event) ? TRUE : FALSE;
}

gboolean Workspace::on_window_state(GtkWidget *, GdkEventWindowState *event, gpointer self) {
    static_cast<Workspace *>(self)->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
}

void Workspace::choose_log_to_open() {
    GtkWidget *dialog = new_open_dialog(window_, "Open a candump log");
    const std::string path = run_save_chooser(dialog);
    gtk_widget_destroy(dialog);
    if (!path.empty()) open_log(path);
}

bool Workspace::open_log(const std::string &path) {
    stop_log();
    // What waits goes in first, so that the log's frames start a history of their own.
    monitor_.rows().publish();
    auto reading = std::make_unique<LogReading>();
    std::string error;
    if (!reading->open(monitor_.rows(), path, &error)) {
        push_status(error);
        return false;
    }
    reading_ = std::move(reading);
    monitor_.hold_rows();
    // The rows of before go with the history the reading cleared; the log shows once it
    // is all in.
    bus_view().set_filter(monitor_.rows().filter());
    bus_view().set_paused(true);
    // A log of millions of frames takes seconds: the busy pointer and the count in the
    // status bar meanwhile.
    set_busy_pointer(true);
    push_status(reading_text(*reading_));
    reading_shown_us_ = g_get_monotonic_time();
    // Below GTK's redraws, so the window stays drawn; the tick and the bus come first.
    reading_source_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &Workspace::on_log_slice, this, nullptr);
    return true;
}

gboolean Workspace::on_log_slice(gpointer data) {
    constexpr int64_t kSliceUs = 8000;
    constexpr int64_t kCountEveryUs = 250000;
    auto *self = static_cast<Workspace *>(data);
    if (!self->reading_->read_slice(kSliceUs)) {
        const int64_t now = g_get_monotonic_time();
        if (now - self->reading_shown_us_ >= kCountEveryUs) {
            self->reading_shown_us_ = now;
            self->push_status(reading_text(*self->reading_));
        }
        return G_SOURCE_CONTINUE;
    }
    self->reading_source_ = 0;
    self->finish_log();
    return G_SOURCE_REMOVE;
}

void Workspace::finish_log() {
    const std::unique_ptr<LogReading> done = std::move(reading_);
    const uint64_t not_held = monitor_.release_rows();
    set_busy_pointer(false);
    // Published as one batch, then paused: the bus goes on into the history behind the
    // log, and shows when the view is resumed.
    bus_view().set_paused(false);
    bus_view().set_filter(monitor_.rows().filter());
    bus_view().set_paused(true);
    bus_view().show_first();  // where a log's bring-up is
    std::string text = log_open_summary(done->path(), done->result());
    if (not_held > 0) text += "; " + grouped(not_held) + " frames of the bus during the reading not kept";
    push_status(text + "; the view is paused (Space resumes the bus)");
}

void Workspace::stop_log() {
    if (!reading_) return;
    if (reading_source_ != 0) g_source_remove(reading_source_);
    reading_source_ = 0;
    reading_.reset();
    monitor_.release_rows();
    set_busy_pointer(false);
}

void Workspace::set_busy_pointer(bool busy) {
    GdkWindow *shown = gtk_widget_get_window(window_);
    if (shown == nullptr) return;
    GdkCursor *watch = busy ? gdk_cursor_new(GDK_WATCH) : nullptr;
    gdk_window_set_cursor(shown, watch);
    if (watch != nullptr) gdk_cursor_unref(watch);
}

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
    if (bus_name_item_ != nullptr) gtk_menu_item_set_label(GTK_MENU_ITEM(bus_name_item_), ("Bus: " + name).c_str());
}

void Workspace::set_about(const std::string &name, const std::string &author, const std::string &description) {
    about_name_ = name;
    about_author_ = author;
    about_description_ = description;
}

void Workspace::show_shortcuts() {
    GtkWidget *dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT,
                                               GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE, "Keyboard shortcuts");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", kShortcuts);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

void Workspace::show_about() {
    const std::string comments = "The CAN bus tool around the panel.\n\nPlug-in: " + about_name_ +
                                 (about_author_.empty() ? "" : "\nAuthor: " + about_author_) +
                                 (about_description_.empty() ? "" : "\n" + about_description_);
    GtkWidget *dialog = gtk_about_dialog_new();
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(window_));
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), "lorvex");
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), LORVEX_VERSION);
    gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(dialog), comments.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace lorvex
