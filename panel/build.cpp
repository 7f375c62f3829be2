// Construction of the panel: one frame holding, top to bottom, the node and command
// row, the voltage row, the TPDO and group row, sixteen DAC rows and the status list.
// Each control is connected to its handler; every widget that a procedure reads or
// changes later keeps a handle here.
#include "panel/build.h"

#include <string.h>

#include "panel/bringup.h"
#include "panel/commands.h"
#include "panel/status_list.h"

// Node and command row
GtkWidget *read_all_button = nullptr;
GtkWidget *tpdo_button = nullptr;
GtkWidget *temperature_entries[2] = {nullptr, nullptr};
GtkWidget *reset_button = nullptr;
GtkWidget *node_id_spin = nullptr;
GtkWidget *bringup_button = nullptr;
GtkWidget *bringup_icon = nullptr;
GtkWidget *nmt_combo = nullptr;
GtkWidget *clear_errors_button = nullptr;
// Voltage row
GtkWidget *vref_entry = nullptr;
GtkWidget *vpow_entry = nullptr;
GtkWidget *vpp_entry = nullptr;
GtkWidget *vpp_spin = nullptr;
GtkWidget *vpp_icon = nullptr;
GtkWidget *vpp_set_button = nullptr;
GtkWidget *output_on_button = nullptr;
GtkWidget *output_off_button = nullptr;
GtkWidget *output_icon = nullptr;
// TPDO and group row
GtkWidget *values_combo = nullptr;
GtkWidget *rate_spin = nullptr;
GtkWidget *rate_button = nullptr;
GtkWidget *rate_icon = nullptr;
GtkWidget *group_combo = nullptr;
GtkWidget *first_dac_spin = nullptr;
// DAC rows
GtkWidget *dac_number_entries[PANEL_ROWS] = {};
GtkWidget *measured_entries[PANEL_ROWS] = {};
GtkWidget *setpoint_spins[PANEL_ROWS] = {};
GtkWidget *row_icons[PANEL_ROWS] = {};
GtkWidget *row_set_buttons[PANEL_ROWS] = {};
// Status list
GtkListStore *status_store = nullptr;

uint8_t row_index[PANEL_ROWS] = {};
gulong values_handler_id = 0;
gulong group_handler_id = 0;

const char *no_data_text = nullptr;
const char *nd_text = nullptr;

static const char *const nmt_entries[] = {
    "NMT", "Start node", "Stop node", "Pre-Operational", "Reset node", "Reset communication",
};
static const char *const values_entries[] = {"OFF", "Raw", "Calibr"};
static const char *const group_entries[] = {"All DACs", "Group 1", "Group 2", "Group 3", "Group 4"};

// Both setters leave a widget that already shows what is asked untouched: setting a
// stock image again clears and reloads it and makes the window lay itself out anew;
// an unchanged entry text costs one comparison here instead of the call into GTK.
void set_icon(GtkWidget *image, const char *stock_id) {
    // Handlers that run while the panel is being built may reach an icon not made yet.
    if (image == nullptr) return;
    if (gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_STOCK) {
        gchar *shown = nullptr;
        GtkIconSize size = GTK_ICON_SIZE_INVALID;
        gtk_image_get_stock(GTK_IMAGE(image), &shown, &size);  // the image's own string, not a copy
        if (size == PANEL_ICON_SIZE && shown != nullptr && stock_id != nullptr && strcmp(shown, stock_id) == 0) {
            return;
        }
    }
    gtk_image_set_from_stock(GTK_IMAGE(image), stock_id, PANEL_ICON_SIZE);
}

void set_text(GtkWidget *entry, const char *text) {
    if (entry == nullptr) return;
    if (text == nullptr) text = "";
    if (strcmp(gtk_entry_get_text(GTK_ENTRY(entry)), text) == 0) return;
    gtk_entry_set_text(GTK_ENTRY(entry), text);
}

static GtkWidget *new_box(gboolean vertical, guint border_width) {
    GtkWidget *box = vertical ? gtk_vbox_new(FALSE, 5) : gtk_hbox_new(FALSE, 5);
    gtk_container_set_border_width(GTK_CONTAINER(box), border_width);
    return box;
}

static void pack_start(GtkWidget *box, GtkWidget *child) {
    gtk_box_pack_start(GTK_BOX(box), child, FALSE, TRUE, 0);
}

static void pack_end(GtkWidget *box, GtkWidget *child) {
    gtk_box_pack_end(GTK_BOX(box), child, FALSE, TRUE, 0);
}

static void pack_label(GtkWidget *box, const char *text) { pack_start(box, gtk_label_new(text)); }

// A read-only value entry of the given width in characters.
static GtkWidget *new_value_entry(gint width_chars) {
    GtkWidget *entry = gtk_entry_new();
    gtk_editable_set_editable(GTK_EDITABLE(entry), FALSE);
    gtk_entry_set_width_chars(GTK_ENTRY(entry), width_chars);
    return entry;
}

static GtkWidget *new_icon(void) { return gtk_image_new_from_stock(ICON_CHANGED, PANEL_ICON_SIZE); }

static GtkWidget *new_text_combo(const char *const *entries, int count) {
    GtkWidget *combo = gtk_combo_box_new_text();
    for (int k = 0; k < count; ++k) gtk_combo_box_append_text(GTK_COMBO_BOX(combo), entries[k]);
    return combo;
}

static gulong connect(GtkWidget *widget, const char *signal, GCallback handler, gpointer data) {
    return g_signal_connect_data(widget, signal, handler, data, nullptr, (GConnectFlags)0);
}

// A text combo box with its "changed" handler, showing its first entry. The handle is
// stored before the first entry is chosen, because the handler that this runs may
// read the combo through its handle; the handler's id goes to *handler_id when given.
static GtkWidget *make_selector(GtkWidget **combo, const char *const *entries, int count,
                                GCallback on_changed, gulong *handler_id) {
    *combo = new_text_combo(entries, count);
    const gulong id = connect(*combo, "changed", on_changed, nullptr);
    if (handler_id != nullptr) *handler_id = id;
    gtk_combo_box_set_active(GTK_COMBO_BOX(*combo), 0);
    return *combo;
}

// The widgets of a row, made and packed in one step: at the start of the row, or with
// the _end forms from its right edge inwards.
static GtkWidget *new_button(const char *label, GCallback on_clicked, gpointer data) {
    GtkWidget *button = gtk_button_new_with_label(label);
    connect(button, "clicked", on_clicked, data);
    return button;
}

static GtkWidget *pack_button(GtkWidget *row, const char *label, GCallback on_clicked, gpointer data) {
    GtkWidget *button = new_button(label, on_clicked, data);
    pack_start(row, button);
    return button;
}

static GtkWidget *pack_end_button(GtkWidget *row, const char *label, GCallback on_clicked) {
    GtkWidget *button = new_button(label, on_clicked, nullptr);
    pack_end(row, button);
    return button;
}

static GtkWidget *pack_value_entry(GtkWidget *row, gint width_chars) {
    GtkWidget *entry = new_value_entry(width_chars);
    pack_start(row, entry);
    return entry;
}

static GtkWidget *pack_icon(GtkWidget *row) {
    GtkWidget *icon = new_icon();
    pack_start(row, icon);
    return icon;
}

// A spin button of the given range and width in characters, its "value_changed"
// handler connected before any value is set.
static GtkWidget *new_spin(double low, double high, double step, gint width_chars,
                           GCallback on_value_changed, gpointer data) {
    GtkWidget *spin = gtk_spin_button_new_with_range(low, high, step);
    gtk_entry_set_width_chars(GTK_ENTRY(spin), width_chars);
    connect(spin, "value_changed", on_value_changed, data);
    return spin;
}

static void build_node_row(GtkWidget *panel_vbox) {
    GtkWidget *row = new_box(FALSE, 5);
    pack_start(panel_vbox, row);

    read_all_button = pack_button(row, "Read all (SDO)", G_CALLBACK(on_read_all_clicked), nullptr);
    pack_label(row, "        CiA 401 ");
    tpdo_button = pack_button(row, "Enable TPDO ", G_CALLBACK(on_tpdo_clicked), nullptr);
    pack_label(row, "        Mezzanine temperature");
    for (int k = 1; k <= 2; ++k) {
        char label[32];
        g_snprintf(label, sizeof label, "%-1i: ", k);
        pack_label(row, "  ");
        pack_label(row, label);
        temperature_entries[k - 1] = pack_value_entry(row, 9);
    }

    // Right-aligned group, packed from the right edge inwards.
    reset_button = pack_end_button(row, "Reset", G_CALLBACK(on_reset_clicked));
    node_id_spin = gtk_spin_button_new_with_range(1, 127, 1);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(node_id_spin), 1);
    pack_end(row, node_id_spin);
    pack_end(row, gtk_label_new("CAN node"));
    bringup_button = gtk_button_new();
    connect(bringup_button, "clicked", G_CALLBACK(on_bringup_clicked), nullptr);
    pack_end(row, bringup_button);
    bringup_icon = new_icon();
    pack_end(row, bringup_icon);
    pack_end(row, gtk_label_new("               "));
    pack_end(row, make_selector(&nmt_combo, nmt_entries, G_N_ELEMENTS(nmt_entries),
                                G_CALLBACK(on_nmt_changed), nullptr));
    pack_end(row, gtk_label_new("         "));
    clear_errors_button = pack_end_button(row, "Clear errors", G_CALLBACK(on_clear_errors_clicked));
}

static void build_voltage_row(GtkWidget *panel_vbox) {
    GtkWidget *row = new_box(FALSE, 5);
    pack_start(panel_vbox, row);

    pack_label(row, "Vref ");
    vref_entry = pack_value_entry(row, 4);
    pack_label(row, "mV        ");
    pack_label(row, "Vpow ");
    vpow_entry = pack_value_entry(row, 3);
    pack_label(row, "V        ");
    pack_label(row, "Vpp ");
    vpp_entry = pack_value_entry(row, 6);
    pack_label(row, "mV    ");
    vpp_spin = new_spin(0, 225000, 500, 6, G_CALLBACK(on_vpp_changed), nullptr);
    pack_start(row, vpp_spin);
    pack_label(row, "mV");
    vpp_icon = pack_icon(row);
    vpp_set_button = pack_button(row, " Set ", G_CALLBACK(on_vpp_set_clicked), nullptr);
    pack_label(row, "    ");
    output_on_button = pack_button(row, " On  ", G_CALLBACK(on_output_on_clicked), nullptr);
    output_off_button = pack_button(row, " Off ", G_CALLBACK(on_output_off_clicked), nullptr);
    output_icon = pack_icon(row);
}

static void build_tpdo_row(GtkWidget *panel_vbox) {
    GtkWidget *row = new_box(FALSE, 5);
    pack_start(panel_vbox, row);

    pack_label(row, "Values ");
    pack_start(row, make_selector(&values_combo, values_entries, G_N_ELEMENTS(values_entries),
                                  G_CALLBACK(on_values_changed), &values_handler_id));
    rate_spin = new_spin(1, 200, 1, 3, G_CALLBACK(on_rate_changed), nullptr);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(rate_spin), 20);
    pack_start(row, rate_spin);
    rate_button = pack_button(row, "TPDOs per Sec", G_CALLBACK(on_rate_clicked), nullptr);
    rate_icon = pack_icon(row);
    pack_label(row, "        Group selection ");
    pack_start(row, make_selector(&group_combo, group_entries, G_N_ELEMENTS(group_entries),
                                  G_CALLBACK(on_group_changed), &group_handler_id));
    first_dac_spin = new_spin(1, 49, 1, 2, G_CALLBACK(on_dac_base_changed), nullptr);
    pack_start(row, first_dac_spin);
}

static void build_dac_rows(GtkWidget *panel_vbox) {
    for (int i = 0; i < PANEL_ROWS; ++i) {
        row_index[i] = (uint8_t)i;
        GtkWidget *row = new_box(FALSE, 0);
        pack_start(panel_vbox, row);

        pack_label(row, "  HV DAC number");
        dac_number_entries[i] = pack_value_entry(row, 2);
        pack_label(row, "    Measured value");
        measured_entries[i] = pack_value_entry(row, 10);
        pack_label(row, "    Setpoint");
        setpoint_spins[i] = new_spin(0, 16383, 1, 5, G_CALLBACK(on_setpoint_changed), &row_index[i]);
        pack_start(row, setpoint_spins[i]);
        row_icons[i] = pack_icon(row);
        row_set_buttons[i] = pack_button(row, " Set ", G_CALLBACK(on_setpoint_set_clicked), &row_index[i]);
    }
}

static void build_status_list(GtkWidget *panel_vbox) {
    GtkWidget *status_scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(status_scroller), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_box_pack_end(GTK_BOX(panel_vbox), status_scroller, TRUE, TRUE, 0);

    GtkWidget *status_view = gtk_tree_view_new();
    status_store = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_STRING);
    gtk_tree_view_set_model(GTK_TREE_VIEW(status_view), GTK_TREE_MODEL(status_store));
    g_object_unref(status_store);  // the view keeps the store alive

    GtkCellRenderer *renderer = gtk_cell_renderer_text_new();
    GtkTreeViewColumn *column =
        gtk_tree_view_column_new_with_attributes("CANopen Device", renderer, "text", 0, nullptr);
    gtk_tree_view_column_add_attribute(column, renderer, "cell-background", 1);
    gtk_tree_view_append_column(GTK_TREE_VIEW(status_view), column);
    gtk_container_add(GTK_CONTAINER(status_scroller), status_view);

    gtk_list_store_clear(status_store);
    for (int row = 0; row < STATUS_ROWS; ++row) {
        GtkTreeIter iter;
        gtk_list_store_append(status_store, &iter);
    }
}

GtkWidget *build_panel(void) {
    GtkWidget *panel_frame = gtk_frame_new(nullptr);
    gtk_container_set_border_width(GTK_CONTAINER(panel_frame), 5);
    GtkWidget *panel_vbox = new_box(TRUE, 0);
    gtk_container_add(GTK_CONTAINER(panel_frame), panel_vbox);

    build_node_row(panel_vbox);
    pack_start(panel_vbox, new_box(FALSE, 9));
    build_voltage_row(panel_vbox);
    pack_start(panel_vbox, new_box(FALSE, 8));
    build_tpdo_row(panel_vbox);
    pack_start(panel_vbox, new_box(FALSE, 10));
    build_dac_rows(panel_vbox);
    pack_start(panel_vbox, new_box(FALSE, 20));
    build_status_list(panel_vbox);
    return panel_frame;
}
