/*
 * Builds the menus once, in the constructor, and gives their items callbacks that act on the
 * workspace or press a pane's own button. Check and radio items work in both directions: a click
 * runs a toggled handler that changes the workspace or the bus view, and a change made there comes
 * back through the show_ and follow_ methods, which set the item. Setting an item to a new state
 * emits toggled again, while one already in that state emits nothing, and that ends the round
 * trip. Keys come in by two ways: accelerators on items, and the window's key-press-event for
 * Space and End.
 */
#include "platform/lorvex/workbench/menu_bar.h"

#include <gdk/gdkkeysyms.h>

#include <vector>

#include "platform/lorvex/workbench/dialog_run.h"
#include "platform/lorvex/workbench/widget_find.h"
#include "platform/lorvex/workbench/workspace.h"

namespace lorvex {

namespace {

using Action = std::function<void()>;

// Returns the submenu, not the item in the bar, because the callers append their items to the
// submenu.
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
    // The button is found by its text, so the labels passed here must follow those of the panes:
    // when none matches, the menu item does nothing.
    const std::vector<GtkWidget *> buttons = find_buttons(root, label);
    if (!buttons.empty()) gtk_button_clicked(GTK_BUTTON(buttons.front()));
}

// A tab parts the key from its effect. The list is not derived from the accelerators or from
// handle_key, so a shortcut changed there has to be changed here as well.
const char kShortcuts[] =
    "Ctrl+O\tOpen a candump log into the bus view\n"
    "Ctrl+S\tSave the shown rows as a candump log\n"
    "Ctrl+F\tSearch the decoded text (Enter: next; Esc stops a long search)\n"
    "Ctrl+C\tCopy the selected rows (in the bus view)\n"
    "Space\tPause or resume the bus view\n"
    "End\tResume and follow the newest frames\n"
    "F1\tThis list\n"
    "Ctrl+Q\tQuit (the session is saved)\n"
    "Right-click on a row: copy, filter by its identifier or node, hide its identifier, send again";

constexpr GdkModifierType kNone = GdkModifierType(0);

}  // namespace

// The accelerator group and the bar must exist before the build functions run, as these append to
// the one and register keys in the other. No method of the workspace is called here, its reference
// is just kept for the callbacks; the column and page items take the bus view's state later, in
// follow_columns and follow_page.
MenuBar::MenuBar(Workspace &workspace, GtkWidget *window, GtkWidget *panel, const std::string &interface)
    : workspace_(workspace), window_(window), panel_(panel) {
    accelerators_ = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators_);
    g_object_unref(accelerators_);  // the window holds it
    bar_ = gtk_menu_bar_new();
    build_file_menu();
    build_view_menu();
    build_bus_menu(interface);
    build_help_menu();
    // A handler connected this way runs before the window's own key handling, so handle_key sees
    // the key ahead of the accelerators and the focused widget; returning TRUE keeps it from them.
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&MenuBar::on_window_key), this);
    gtk_widget_show_all(bar_);
}

MenuBar::~MenuBar() {
    // Matches by the data pointer alone, which takes the key handler off the window. Without this
    // a key pressed after the menu bar is gone would call into a destroyed object; the window must
    // therefore still exist here.
    g_signal_handlers_disconnect_matched(window_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
}

// The accelerator emits the same "activate" as a click, so key and mouse run the same action.
GtkWidget *MenuBar::add_item(GtkWidget *menu, const char *label, guint key, GdkModifierType modifiers, Action run) {
    GtkWidget *item = gtk_menu_item_new_with_mnemonic(label);
    if (key != 0) gtk_widget_add_accelerator(item, "activate", accelerators_, key, modifiers, GTK_ACCEL_VISIBLE);
    // A GTK callback is a plain function with a data pointer, so the action is moved to the heap
    // and passed as that data. The closure owns it: its destroy notify deletes it when the handler
    // goes, at the latest with the item.
    g_signal_connect_data(item, "activate",
                          G_CALLBACK(+[](GtkMenuItem *, gpointer action) { (*static_cast<Action *>(action))(); }),
                          new Action(std::move(run)),
                          [](gpointer action, GClosure *) { delete static_cast<Action *>(action); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

void MenuBar::build_file_menu() {
    // The callbacks run long after this function has returned: [&w] refers to the workspace
    // itself, not to the local name, so the workspace has to outlive the use of the items.
    Workspace &w = workspace_;
    GtkWidget *file = add_menu(bar_, "_File");
    add_item(file, "_Open log...", GDK_o, GDK_CONTROL_MASK, [&w] { w.choose_log_to_open(); });
    add_item(file, "_Save log...", GDK_s, GDK_CONTROL_MASK, [&w] { click(w.bus_view().widget(), "Save log..."); });
    add_item(file, "_Record...", 0, kNone, [&w] {
        // A toggle that is already down is left as it is, so choosing the item a second time does
        // not release it.
        GtkToggleButton *record = GTK_TOGGLE_BUTTON(w.record_toggle());
        if (!gtk_toggle_button_get_active(record)) gtk_toggle_button_set_active(record, TRUE);
    });
    add_item(file, "Save _plot as PNG...", 0, kNone, [&w] { click(w.plot().widget(), "Save as PNG..."); });
    add_separator(file);
    add_item(file, "_Quit", GDK_q, GDK_CONTROL_MASK, [&w] { w.quit(); });
}

void MenuBar::build_view_menu() {
    Workspace &w = workspace_;
    GtkWidget *view = add_menu(bar_, "_View");
    panes_item_ = gtk_check_menu_item_new_with_mnemonic("_Bus view, node list and plot");
    // Checked before the handler is connected, so that this first state does not reach the
    // workspace as a user's choice.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(panes_item_), TRUE);
    g_signal_connect(panes_item_, "toggled", G_CALLBACK(&MenuBar::on_panes_item_toggled), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(view), panes_item_);
    add_separator(view);
    // End and Space are part of the label, with no accelerator: an accelerator would act wherever
    // the focus is, and take Space from text entries and the panel's buttons. handle_key looks at
    // the focus first.
    add_item(view, "_Follow the newest frames (End)", 0, kNone, [&w] { w.bus_view().follow_newest(); });
    add_item(view, "_Pause or resume (Space)", 0, kNone, [&w] { w.pause_or_resume(); });
    add_item(view, "_Clear the bus view", 0, kNone, [&w] { w.bus_view().clear(); });
    add_item(view, "_Search...", GDK_f, GDK_CONTROL_MASK, [&w] { w.bus_view().focus_search(); });
    add_item(view, "C_opy selected rows (Ctrl+C)", 0, kNone, [&w] { w.bus_view().copy_selected(); });
    page_item_ = gtk_check_menu_item_new_with_mnemonic("Rows per _identifier");
    g_signal_connect(page_item_, "toggled", G_CALLBACK(&MenuBar::on_page_item_toggled), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(view), page_item_);
    build_columns_menu(view);
    add_separator(view);
    build_time_items(view);
}

// View > Columns: a check item per column of the bus view, in step with the view from
// when it is built (follow_columns); the last one shown cannot be unchecked.
void MenuBar::build_columns_menu(GtkWidget *view) {
    GtkWidget *columns = gtk_menu_item_new_with_mnemonic("Co_lumns");
    GtkWidget *columns_menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(columns), columns_menu);
    for (int c = 0; c < BusView::kColumns; ++c) {
        GtkWidget *item = gtk_check_menu_item_new_with_label(BusView::column_title(BusView::Column(c)));
        column_items_[c] = item;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
        // One handler serves all columns and reads the number back under this name. The two names
        // must agree: data that is not found reads as 0, the first column.
        g_object_set_data(G_OBJECT(item), "bus-view-column", GINT_TO_POINTER(c));
        g_signal_connect(item, "toggled", G_CALLBACK(&MenuBar::on_column_item_toggled), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(columns_menu), item);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(view), columns);
}

void MenuBar::build_time_items(GtkWidget *view) {
    GSList *group = nullptr;
    // The position in this list is cast to BusView::TimeFormat in on_time_item_toggled, so the
    // order has to be that of the enum.
    const char *formats[] = {"Time of _day", "Time since the _first frame", "Time since the _previous row"};
    for (int f = 0; f < 3; ++f) {
        GtkWidget *item = gtk_radio_menu_item_new_with_mnemonic(group, formats[f]);
        time_items_[f] = item;
        // Fetched anew after each item, as the group's list changes when one joins. The first
        // item, made with a null group, starts the group and is the one checked.
        group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(item));
        g_object_set_data(G_OBJECT(item), "time-format", GINT_TO_POINTER(f));
        g_signal_connect(item, "toggled", G_CALLBACK(&MenuBar::on_time_item_toggled), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(view), item);
    }
}

void MenuBar::build_bus_menu(const std::string &interface) {
    Workspace &w = workspace_;
    GtkWidget *bus = add_menu(bar_, "_Bus");
    bus_name_item_ = gtk_menu_item_new_with_label(("Bus: " + interface).c_str());
    gtk_widget_set_sensitive(bus_name_item_, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(bus), bus_name_item_);
    add_item(bus, "_Choose bus...", 0, kNone, [&w] { w.show_bus_dialog(); });
    add_item(bus, "Connect _again", 0, kNone, [&w] { w.connect_again(); });
    add_separator(bus);
    add_item(bus, "_Statistics...", 0, kNone, [&w] { w.show_statistics(); });
    add_item(bus, "Send _frames...", 0, kNone, [&w] { w.show_transmit(); });
}

void MenuBar::build_help_menu() {
    GtkWidget *help = add_menu(bar_, "_Help");
    add_item(help, "_Keyboard shortcuts", GDK_F1, kNone, [this] { show_shortcuts(); });
    add_item(help, "_About", 0, kNone, [this] { show_about(); });
}

// The workspace must have changed its own state before it calls this: on_panes_item_toggled then
// finds both equal and does not call back.
void MenuBar::show_panes_shown(bool shown) {
    if (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(panes_item_)) != shown) {
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(panes_item_), shown);
    }
}

// format is used as an index unchecked, so it must be 0 to 2. If its item is checked already,
// nothing is emitted and the workspace is not called.
void MenuBar::show_time_format(int format) {
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(time_items_[format]), TRUE);
}

// The callback holds this object and view by reference, so both must live as long as it can be
// called. The items start out checked whatever the view shows, hence the sync at once.
void MenuBar::follow_columns(BusView &view) {
    view.set_on_columns_changed([this, &view] { sync_columns(view); });
    sync_columns(view);
}

// When the switch began at the menu item, the item already has its new state by the time the view
// reports the page, and the comparison leaves it alone.
void MenuBar::follow_page(BusView &view) {
    const auto show = [this](bool per_identifier) {
        if (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(page_item_)) != per_identifier)
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(page_item_), per_identifier);
    };
    view.set_on_page_switched(show);
    show(view.per_identifier_shown());
}

void MenuBar::sync_columns(const BusView &view) {
    int shown = 0;
    for (int c = 0; c < BusView::kColumns; ++c) shown += view.column_shown(BusView::Column(c)) ? 1 : 0;
    for (int c = 0; c < BusView::kColumns; ++c) {
        const bool active = view.column_shown(BusView::Column(c));
        if (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(column_items_[c])) != active)
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(column_items_[c]), active);
        // With one column shown, its item is greyed and the others stay usable; once a second is
        // shown, both can be unchecked. This is why the columns are counted before the loop.
        gtk_widget_set_sensitive(column_items_[c], !(active && shown == 1));
    }
}

void MenuBar::set_interface(const std::string &name) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(bus_name_item_), ("Bus: " + name).c_str());
}

void MenuBar::set_about(const std::string &name, const std::string &author, const std::string &description) {
    about_name_ = name;
    about_author_ = author;
    about_description_ = description;
}

bool MenuBar::handle_key(const GdkEventKey *event) {
    if (event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) return false;
    if (event->keyval != GDK_space && event->keyval != GDK_End && event->keyval != GDK_KP_End) return false;
    // Not in a text entry, and not in the panel, whose buttons Space presses.
    GtkWidget *focus = gtk_window_get_focus(GTK_WINDOW(window_));
    // The panel is compared by itself because a widget does not count as its own ancestor. With no
    // focus at all the keys go to the bus view.
    if (focus != nullptr && (GTK_IS_EDITABLE(focus) || focus == panel_ || gtk_widget_is_ancestor(focus, panel_)))
        return false;
    if (!workspace_.panes_shown()) return false;
    if (event->keyval == GDK_space) {
        workspace_.pause_or_resume();
    } else {
        workspace_.bus_view().follow_newest();
    }
    return true;
}

void MenuBar::show_shortcuts() {
    GtkWidget *dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT,
                                               GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE, "Keyboard shortcuts");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", kShortcuts);
    run_dialog(dialog);
    gtk_widget_destroy(dialog);
}

void MenuBar::show_about() {
    const std::string comments = "The CAN bus tool around the panel.\n\nPlug-in: " + about_name_ +
                                 (about_author_.empty() ? "" : "\nAuthor: " + about_author_) +
                                 (about_description_.empty() ? "" : "\n" + about_description_);
    GtkWidget *dialog = gtk_about_dialog_new();
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(window_));
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), "lorvex");
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), LORVEX_VERSION);
    gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(dialog), comments.c_str());
    run_dialog(dialog);
    gtk_widget_destroy(dialog);
}

void MenuBar::on_panes_item_toggled(GtkCheckMenuItem *item, gpointer self) {
    Workspace &w = static_cast<MenuBar *>(self)->workspace_;
    const bool active = gtk_check_menu_item_get_active(item);
    if (active != w.panes_shown()) w.set_panes_shown(active);
}

void MenuBar::on_page_item_toggled(GtkCheckMenuItem *item, gpointer self) {
    static_cast<MenuBar *>(self)->workspace_.bus_view().show_per_identifier(gtk_check_menu_item_get_active(item));
}

void MenuBar::on_column_item_toggled(GtkCheckMenuItem *item, gpointer data) {
    auto *self = static_cast<MenuBar *>(data);
    const auto column = BusView::Column(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "bus-view-column")));
    const bool active = gtk_check_menu_item_get_active(item);
    BusView &view = self->workspace_.bus_view();
    // set_column_shown runs when item and view differ, which also stops the toggles that
    // sync_columns causes.
    if (active != view.column_shown(column) && !view.set_column_shown(column, active)) {
        self->sync_columns(view);  // refused: the item goes back
    }
}

void MenuBar::on_time_item_toggled(GtkCheckMenuItem *item, gpointer self) {
    // A change of format toggles two items, the one left and the one chosen; the first is dropped
    // here, so the workspace is called once.
    if (!gtk_check_menu_item_get_active(item)) return;
    const int format = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "time-format"));
    static_cast<MenuBar *>(self)->workspace_.set_time_format(BusView::TimeFormat(format));
}

gboolean MenuBar::on_window_key(GtkWidget *, GdkEventKey *event, gpointer self) {
    return static_cast<MenuBar *>(self)->handle_key(event) ? TRUE : FALSE;
}

}  // namespace lorvex
