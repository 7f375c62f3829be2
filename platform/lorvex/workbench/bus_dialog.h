// Bus > Choose bus...: a dialog that lists the socketcand buses heard announced while
// it is open (a beacon listener on the --beacon-port, read from the main loop), and an
// entry for any bus in the form --bus takes (sim[:NODE], socketcan:IFACE,
// socketcand:HOST:PORT/BUS, replay:FILE[,speed=N], none). A row picked fills the entry;
// OK (or a double-click on a row) asks the host to switch: on success the dialog
// closes, otherwise it stays open with the reason below the entry.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_BUS_DIALOG_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_BUS_DIALOG_H

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ferro/socketcand_discovery.h"

namespace lorvex {

class BusDialog {
public:
    // Switches to the bus named by the text; false with one line when it is not done.
    using Choose = std::function<bool(const std::string &bus, std::string *error)>;

    BusDialog(GtkWidget *parent, uint16_t beacon_port, Choose choose);
    ~BusDialog();
    BusDialog(const BusDialog &) = delete;
    BusDialog &operator=(const BusDialog &) = delete;

    // Opens the dialog with `current` in the entry and starts listening for beacons.
    void show(const std::string &current);
    // Closes it and stops listening.
    void hide();
    bool shown() const { return shown_; }

    // What OK does: true when the host switched (the dialog closed).
    bool accept();
    void set_text(const std::string &bus);
    std::string text() const;
    // The buses listed, as --bus takes them, in the order heard.
    std::vector<std::string> listed() const;
    // The line below the entry: the reason a switch failed, or the listener's state.
    std::string message() const;
    GtkWidget *widget() const { return dialog_; }

private:
    static gboolean on_beacon(GIOChannel *, GIOCondition, gpointer self);
    static void on_response(GtkDialog *, gint response, gpointer self);
    static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer self);
    static void on_row_activated(GtkTreeView *, GtkTreePath *, GtkTreeViewColumn *, gpointer self);
    static void on_selection_changed(GtkTreeSelection *, gpointer self);
    void update_list();
    void set_message(const std::string &text);

    uint16_t beacon_port_;
    Choose choose_;
    GtkWidget *dialog_ = nullptr;
    GtkWidget *entry_ = nullptr;
    GtkWidget *message_ = nullptr;
    GtkListStore *store_ = nullptr;
    GtkTreeSelection *selection_ = nullptr;
    std::unique_ptr<ferro::BeaconListener> listener_;
    unsigned watch_ = 0;
    size_t listed_ = 0;
    bool shown_ = false;
};

}  // namespace lorvex

#endif
