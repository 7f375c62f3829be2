// Construction of the panel: one frame holding, top to bottom, the node and command
// row, the voltage row, the TPDO and group row, sixteen DAC rows and the status list.
// Each control is connected to its handler; every widget that a procedure reads or
// changes later keeps a handle here.
#include "panel/build.h"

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

void set_icon(GtkWidget *image, const char *stock_id) {
    // Handlers that run while the panel is being built may reach an icon not made yet.
    if (image == nullptr) return;
    gtk_image_set_from_stock(GTK_IMAGE(image), stock_id, PANEL_ICON_SIZE);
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

static void build_node_row(GtkWidget *panel_vbox) {
    GtkWidget *row = new_box(FALSE, 5);
    pack_start(panel_vbox, row);

    read_all_button = gtk_button_new_with_label("Read all (SDO)");
    connect(read_all_button, "clicked", G_CALLBACK(on_read_all_clicked), nullptr);
    pack_start(row, read_all_button);
    pack_label(row, "        CiA 401 ");
    tpdo_button = gtk_button_new_with_label("Enable TPDO ");
    connect(tpdo_button, "clicked", G_CALLBACK(on_tpdo_clicked), nullptr);
    pack_start(row, tpdo_button);
    pack_label(row, "        Mezzanine temperature");
    for (int k = 1; k <= 2; ++k) {
        char label[32];
        g_snprintf(label, sizeof label, "%-1i: ", k);
        pack_label(row, "  ");
        pack_label(row, label);
        temperature_entries[k - 1] = new_value_entry(9);
        pack_start(row, temperature_entries[k - 1]);
    }

    // Right-aligned group, packed from the right edge inwards.
    reset_button = gtk_button_new_with_label("Reset");
    connect(reset_button, "clicked", G_CALLBACK(on_reset_clicked), nullptr);
    pack_end(row, reset_button);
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
    nmt_combo = new_text_combo(nmt_entries, G_N_ELEMENTS(nmt_entries));
    connect(nmt_combo, "changed", G_CALLBACK(on_nmt_changed), nullptr);
    gtk_combo_box_set_active(GTK_COMBO_BOX(nmt_combo), 0);
    pack_end(row, nmt_combo);
    pack_end(row, gtk_label_new("         "));
    clear_errors_button = gtk_button_new_with_label("Clear errors");
    connect(clear_errors_button, "clicked", G_CALLBACK(on_clear_errors_clicked), nullptr);
    pack_end(row, clear_errors_button);
}

static void build_voltage_row(GtkWidget *panel_vbox) {
    GtkWidget *row = new_box(FALSE, 5);
    pack_start(panel_vbox, row);

    pack_label(row, "Vref ");
    vref_entry = new_value_entry(4);
    pack_start(row, vref_entry);
    pack_label(row, "mV        ");
    pack_label(row, "Vpow ");
    vpow_entry = new_value_entry(3);
    pack_start(row, vpow_entry);
    pack_label(row, "V        ");
    pack_label(row, "Vpp ");
    vpp_entry = new_value_entry(6);
    pack_start(row, vpp_entry);
    pack_label(row, "mV    ");
    vpp_spin = gtk_spin_button_new_with_range(0, 225000, 500);
    gtk_entry_set_width_chars(GTK_ENTRY(vpp_spin), 6);
    connect(vpp_spin, "value_changed", G_CALLBACK(on_vpp_changed), nullptr);
    pack_start(row, vpp_spin);
    pack_label(row, "mV");
    vpp_icon = new_icon();
    pack_start(row, vpp_icon);
    vpp_set_button = gtk_button_new_with_label(" Set ");
    connect(vpp_set_button, "clicked", G_CALLBACK(on_vpp_set_clicked), nullptr);
    pack_start(row, vpp_set_button);
    pack_label(row, "    ");
    output_on_button = gtk_button_new_with_label(" On  ");
    connect(output_on_button, "clicked", G_CALLBACK(on_output_on_clicked), nullptr);
    pack_start(row, output_on_button);
    output_off_button = gtk_button_new_with_label(" Off ");
    connect(output_off_button, "clicked", G_CALLBACK(on_output_off_clicked), nullptr);
    pack_start(row, output_off_button);
    output_icon = new_icon();
    pack_start(row, output_icon);
}

static void build_tpdo_row(GtkWidget *panel_vbox) {
    GtkWidget *row = new_box(FALSE, 5);
    pack_start(panel_vbox, row);

    pack_label(row, "Values ");
    values_combo = new_text_combo(values_entries, G_N_ELEMENTS(values_entries));
    values_handler_id = connect(values_combo, "changed", G_CALLBACK(on_values_changed), nullptr);
    gtk_combo_box_set_active(GTK_COMBO_BOX(values_combo), 0);
    pack_start(row, values_combo);
    rate_spin = gtk_spin_button_new_with_range(1, 200, 1);
    gtk_entry_set_width_chars(GTK_ENTRY(rate_spin), 3);
    connect(rate_spin, "value_changed", G_CALLBACK(on_rate_changed), nullptr);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(rate_spin), 20);
    pack_start(row, rate_spin);
    rate_button = gtk_button_new_with_label("TPDOs per Sec");
    connect(rate_button, "clicked", G_CALLBACK(on_rate_clicked), nullptr);
    pack_start(row, rate_button);
    rate_icon = new_icon();
    pack_start(row, rate_icon);
    pack_label(row, "        Group selection ");
    group_combo = new_text_combo(group_entries, G_N_ELEMENTS(group_entries));
    group_handler_id = connect(group_combo, "changed", G_CALLBACK(on_group_changed), nullptr);
    gtk_combo_box_set_active(GTK_COMBO_BOX(group_combo), 0);
    pack_start(row, group_combo);
    first_dac_spin = gtk_spin_button_new_with_range(1, 49, 1);
    gtk_entry_set_width_chars(GTK_ENTRY(first_dac_spin), 2);
    connect(first_dac_spin, "value_changed", G_CALLBACK(on_dac_base_changed), nullptr);
    pack_start(row, first_dac_spin);
}

static void build_dac_rows(GtkWidget *panel_vbox) {
    for (int i = 0; i < PANEL_ROWS; ++i) {
        row_index[i] = (uint8_t)i;
        GtkWidget *row = new_box(FALSE, 0);
        pack_start(panel_vbox, row);

        pack_label(row, "  HV DAC number");
        dac_number_entries[i] = new_value_entry(2);
        pack_start(row, dac_number_entries[i]);
        pack_label(row, "    Measured value");
        measured_entries[i] = new_value_entry(10);
        pack_start(row, measured_entries[i]);
        pack_label(row, "    Setpoint");
        setpoint_spins[i] = gtk_spin_button_new_with_range(0, 16383, 1);
        connect(setpoint_spins[i], "value_changed", G_CALLBACK(on_setpoint_changed), &row_index[i]);
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(setpoint_spins[i]), 0);
        gtk_entry_set_width_chars(GTK_ENTRY(setpoint_spins[i]), 5);
        pack_start(row, setpoint_spins[i]);
        row_icons[i] = new_icon();
        pack_start(row, row_icons[i]);
        row_set_buttons[i] = gtk_button_new_with_label(" Set ");
        connect(row_set_buttons[i], "clicked", G_CALLBACK(on_setpoint_set_clicked), &row_index[i]);
        pack_start(row, row_set_buttons[i]);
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
