/*
 * Builds the bus chooser once and then shows and hides the same window. While it is open, a
 * main-loop watch on the beacon listener's descriptor appends newly heard buses to the list.
 * Picking a row only copies its text into the entry; OK and row activation both go through accept,
 * which hands the entry's text to the choose callback and hides the dialog if that succeeds.
 * Listener and watch live from show to hide, while the widgets last as long as the object.
 */
#include "platform/lorvex/workbench/bus_dialog.h"


namespace lorvex {

namespace {

// Store columns, in the order of the titles in the constructor; kColumns is their count.
enum { kColBus, kColBy, kColumns };

const char kForms[] =
    "Or type a bus: sim[:NODE], socketcan:IFACE, socketcand:HOST:PORT/BUS, replay:FILE[,speed=N], none";

}  // namespace

BusDialog::BusDialog(GtkWidget *parent, uint16_t beacon_port, Choose choose)
    : beacon_port_(beacon_port), choose_(std::move(choose)) {
    dialog_ = gtk_dialog_new_with_buttons("Choose bus", parent ? GTK_WINDOW(parent) : nullptr,
                                          GtkDialogFlags(0), GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL,
                                          GTK_STOCK_OK, GTK_RESPONSE_OK, nullptr);
    // GTK holds its own reference to a toplevel window; this extra one keeps the pointer valid
    // until the destructor gives it up.
    g_object_ref_sink(dialog_);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_OK);
    gtk_window_set_default_size(GTK_WINDOW(dialog_), 560, 360);
    g_signal_connect(dialog_, "response", G_CALLBACK(&BusDialog::on_response), this);
    g_signal_connect(dialog_, "delete-event", G_CALLBACK(&BusDialog::on_delete), this);

    GtkWidget *box = gtk_vbox_new(FALSE, 6);
    gtk_container_set_border_width(GTK_CONTAINER(box), 6);
    GtkWidget *heard = gtk_label_new("socketcand buses heard announced:");
    gtk_misc_set_alignment(GTK_MISC(heard), 0.0f, 0.5f);
    gtk_box_pack_start(GTK_BOX(box), heard, FALSE, FALSE, 0);

    // The view takes its own reference to the model; the one from creation stays with this object
    // until the destructor.
    store_ = gtk_list_store_new(kColumns, G_TYPE_STRING, G_TYPE_STRING);
    GtkWidget *tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
    const char *titles[] = {"Bus", "Announced by"};
    for (int c = 0; c < kColumns; ++c) {
        GtkCellRenderer *cell = gtk_cell_renderer_text_new();
        gtk_tree_view_append_column(GTK_TREE_VIEW(tree),
                                    gtk_tree_view_column_new_with_attributes(titles[c], cell, "text", c, nullptr));
    }
    selection_ = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree));
    g_signal_connect(selection_, "changed", G_CALLBACK(&BusDialog::on_selection_changed), this);
    g_signal_connect(tree, "row-activated", G_CALLBACK(&BusDialog::on_row_activated), this);
    GtkWidget *scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scroll), tree);
    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);

    GtkWidget *forms = gtk_label_new(kForms);
    gtk_misc_set_alignment(GTK_MISC(forms), 0.0f, 0.5f);
    gtk_label_set_line_wrap(GTK_LABEL(forms), TRUE);
    gtk_box_pack_start(GTK_BOX(box), forms, FALSE, FALSE, 0);
    entry_ = gtk_entry_new();
    // Enter in the entry triggers the default response, OK, set above.
    gtk_entry_set_activates_default(GTK_ENTRY(entry_), TRUE);
    gtk_box_pack_start(GTK_BOX(box), entry_, FALSE, FALSE, 0);
    message_ = gtk_label_new("");
    gtk_misc_set_alignment(GTK_MISC(message_), 0.0f, 0.5f);
    gtk_label_set_line_wrap(GTK_LABEL(message_), TRUE);
    gtk_label_set_selectable(GTK_LABEL(message_), TRUE);
    gtk_box_pack_start(GTK_BOX(box), message_, FALSE, FALSE, 0);

    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog_))), box, TRUE, TRUE, 0);
    // Shows the contents only; the window itself stays hidden until show.
    gtk_widget_show_all(box);
}

// The handlers carry this object as their data, so they are disconnected before the widgets are
// destroyed, as tearing down the view could still emit signals. The selection belongs to the view
// and has to be handled while that exists.
BusDialog::~BusDialog() {
    hide();
    g_signal_handlers_disconnect_matched(dialog_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_signal_handlers_disconnect_matched(selection_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_widget_destroy(dialog_);
    g_object_unref(dialog_);
    g_object_unref(store_);
}

void BusDialog::show(const std::string &current) {
    set_text(current);
    set_message("");
    // Calling show on an open dialog keeps the running listener and its list, and only resets the
    // entry and message and raises the window. If listening fails, the dialog still opens for a
    // typed bus, and the next show tries again.
    if (!listener_) {
        // The list starts afresh at each opening: a bus no longer announced goes.
        gtk_list_store_clear(store_);
        listed_ = 0;
        std::string error;
        listener_ = ferro::BeaconListener::open(beacon_port_, &error);
        if (listener_) {
            GIOChannel *channel = g_io_channel_unix_new(listener_->fd());
            watch_ = g_io_add_watch(channel, GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP), &BusDialog::on_beacon, this);
            // The watch holds its own reference to the channel.
            g_io_channel_unref(channel);
            set_message("Listening for socketcand beacons on UDP port " + std::to_string(beacon_port_));
        } else {
            set_message("No buses can be heard announced: " + error);
        }
    }
    shown_ = true;
    gtk_window_present(GTK_WINDOW(dialog_));
}

void BusDialog::hide() {
    // The watch goes before the listener, whose descriptor it polls. Repeated calls do no harm,
    // since the id is zeroed.
    if (watch_ != 0) g_source_remove(watch_);
    watch_ = 0;
    listener_.reset();
    shown_ = false;
    if (dialog_) gtk_widget_hide(dialog_);
}

gboolean BusDialog::on_beacon(GIOChannel *, GIOCondition, gpointer self) {
    auto *d = static_cast<BusDialog *>(self);
    if (!d->listener_) return FALSE;
    d->listener_->read_pending();
    d->update_list();
    return TRUE;
}

// listed_ counts the buses already in the store, so only new ones are appended: with 2 listed and
// 3 known, just index 2 is added. This relies on the listener keeping its buses in order and
// adding at the end.
void BusDialog::update_list() {
    const std::vector<ferro::AnnouncedBus> &buses = listener_->buses();
    for (; listed_ < buses.size(); ++listed_) {
        GtkTreeIter iter;
        gtk_list_store_append(store_, &iter);
        gtk_list_store_set(store_, &iter, kColBus, ferro::bus_option(buses[listed_]).c_str(), kColBy,
                           buses[listed_].announced_by.c_str(), -1);
    }
}

std::vector<std::string> BusDialog::listed() const {
    std::vector<std::string> buses;
    GtkTreeIter iter;
    for (gboolean ok = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store_), &iter); ok;
         ok = gtk_tree_model_iter_next(GTK_TREE_MODEL(store_), &iter)) {
        gchar *text = nullptr;
        // Gives a copy of the string, which has to be freed.
        gtk_tree_model_get(GTK_TREE_MODEL(store_), &iter, kColBus, &text, -1);
        buses.push_back(text ? text : "");
        g_free(text);
    }
    return buses;
}

// On an empty entry or a refused bus the dialog stays open with the reason shown, and the listener
// keeps running.
bool BusDialog::accept() {
    const std::string bus = text();
    if (bus.empty()) {
        set_message("Pick a bus from the list or type one");
        return false;
    }
    std::string error;
    if (!choose_(bus, &error)) {
        set_message(error);
        return false;
    }
    hide();
    return true;
}

void BusDialog::set_text(const std::string &bus) { gtk_entry_set_text(GTK_ENTRY(entry_), bus.c_str()); }

// Trims spaces and tabs at both ends: for " sim:5 " the first kept index is 1 and the last 5, so 5
// characters from index 1 give "sim:5". A blank entry gives an empty string, which accept turns
// down.
std::string BusDialog::text() const {
    std::string bus = gtk_entry_get_text(GTK_ENTRY(entry_));
    const size_t first = bus.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return bus.substr(first, bus.find_last_not_of(" \t") - first + 1);
}

std::string BusDialog::message() const { return gtk_label_get_text(GTK_LABEL(message_)); }

void BusDialog::set_message(const std::string &text) { gtk_label_set_text(GTK_LABEL(message_), text.c_str()); }

void BusDialog::on_response(GtkDialog *, gint response, gpointer self) {
    auto *d = static_cast<BusDialog *>(self);
    if (response == GTK_RESPONSE_OK) {
        d->accept();
    } else {
        // Cancel and any other response close the dialog without switching.
        d->hide();
    }
}

gboolean BusDialog::on_delete(GtkWidget *, GdkEvent *, gpointer self) {
    static_cast<BusDialog *>(self)->hide();
    // TRUE stops GTK's default handling, which would destroy the window that show uses again.
    return TRUE;
}

void BusDialog::on_selection_changed(GtkTreeSelection *selection, gpointer self) {
    GtkTreeModel *model = nullptr;
    GtkTreeIter iter;
    // "changed" also comes when the selection is lost, for example as the list is cleared; the
    // entry then keeps its text.
    if (!gtk_tree_selection_get_selected(selection, &model, &iter)) return;
    gchar *text = nullptr;
    gtk_tree_model_get(model, &iter, kColBus, &text, -1);
    if (text) static_cast<BusDialog *>(self)->set_text(text);
    g_free(text);
}

void BusDialog::on_row_activated(GtkTreeView *, GtkTreePath *, GtkTreeViewColumn *, gpointer self) {
    // accept reads the entry, not the activated row; the row's text got there when it was
    // selected.
    static_cast<BusDialog *>(self)->accept();
}

}  // namespace lorvex
