// The workspace's menu bar (File, View, Bus, Help) and its shortcuts: Ctrl+O open log,
// Ctrl+S save log, Ctrl+F search, Ctrl+Q quit, F1 the list of shortcuts; and the
// window's keys Space (pause) and End (follow), which act while the keyboard focus is
// neither in the panel (whose buttons Space presses) nor in a text entry. Every item
// acts through the workspace's public actions. View > Bus view and View > the time
// formats are kept in step with the workspace, View > Columns with the bus view (its
// headers' right-click menu changes them too), and the Bus menu's first line names the
// bus in use. Help > About names the plug-in.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_MENU_BAR_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_MENU_BAR_H

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "platform/lorvex/workbench/bus_view.h"

namespace lorvex {

class Workspace;

class MenuBar {
public:
    // The shortcuts go to window, and its keys are handled here; interface: the bus in
    // use, for the Bus menu's first line.
    MenuBar(Workspace &workspace, GtkWidget *window, GtkWidget *panel, const std::string &interface);
    ~MenuBar();
    MenuBar(const MenuBar &) = delete;
    MenuBar &operator=(const MenuBar &) = delete;

    GtkWidget *widget() const { return bar_; }
    // View > Bus view, as the workspace shows the panes or hides them.
    void show_panes_shown(bool shown);
    // View > the time formats: the item of format checked, which sets it on the workspace.
    void show_time_format(int format);
    // View > Columns in step with view from now on, and at once.
    void follow_columns(BusView &view);
    // View > Rows per identifier in step with view's page from now on, and at once.
    void follow_page(BusView &view);
    // Bus > "Bus: NAME".
    void set_interface(const std::string &name);
    GtkWidget *bus_name_item() const { return bus_name_item_; }
    // For Help > About: the plug-in's name, author and description.
    void set_about(const std::string &name, const std::string &author, const std::string &description);
    // Space and End, where they are the bus view's (see above); true if handled.
    bool handle_key(const GdkEventKey *event);

private:
    // One menu item that runs `run`, with the accelerator key (none if 0).
    GtkWidget *add_item(GtkWidget *menu, const char *label, guint key, GdkModifierType modifiers,
                        std::function<void()> run);
    void build_file_menu();
    void build_view_menu();
    void build_columns_menu(GtkWidget *view);
    void build_time_items(GtkWidget *view);
    void build_bus_menu(const std::string &interface);
    void build_help_menu();
    void sync_columns(const BusView &view);
    void show_shortcuts();
    void show_about();
    static void on_panes_item_toggled(GtkCheckMenuItem *item, gpointer self);
    static void on_column_item_toggled(GtkCheckMenuItem *item, gpointer self);
    static void on_page_item_toggled(GtkCheckMenuItem *item, gpointer self);
    static void on_time_item_toggled(GtkCheckMenuItem *item, gpointer self);
    static gboolean on_window_key(GtkWidget *, GdkEventKey *event, gpointer self);

    Workspace &workspace_;
    GtkWidget *window_;
    GtkWidget *panel_;
    GtkWidget *bar_ = nullptr;
    GtkAccelGroup *accelerators_ = nullptr;
    GtkWidget *panes_item_ = nullptr;  // View > Bus view, in step with the toggle
    GtkWidget *time_items_[3] = {};    // View > the time formats
    GtkWidget *column_items_[BusView::kColumns] = {};  // View > Columns
    GtkWidget *page_item_ = nullptr;  // View > Rows per identifier, in step with the bus view's page
    GtkWidget *bus_name_item_ = nullptr;  // Bus > "Bus: NAME"
    std::string about_name_, about_author_, about_description_;
};

}  // namespace lorvex

#endif
