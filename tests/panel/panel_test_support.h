// Shared helpers of the panel tests: read the panel through its own widgets, and a
// fixture that starts the plug-in on the virtual clock with a scripted HV module.
#ifndef TESK_TESTS_PANEL_TEST_SUPPORT_H
#define TESK_TESTS_PANEL_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <ostream>
#include <string>

#include "canopen/tx_queue.h"
#include "panel/bringup.h"
#include "panel/build.h"
#include "model/device_state.h"
#include "panel/status_list.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/scripted_node.h"
#include "tests/fixtures/virtual_clock.h"

namespace panel_test {

inline std::string text_of(GtkWidget *entry) { return gtk_entry_get_text(GTK_ENTRY(entry)); }

inline std::string label_of(GtkWidget *button) {
    const char *label = gtk_button_get_label(GTK_BUTTON(button));
    return label ? label : "";
}

inline std::string stock_of(GtkWidget *image) {
    gchar *stock_id = nullptr;
    GtkIconSize size;
    EXPECT_EQ(gtk_image_get_storage_type(GTK_IMAGE(image)), GTK_IMAGE_STOCK);
    gtk_image_get_stock(GTK_IMAGE(image), &stock_id, &size);
    EXPECT_EQ(size, GTK_ICON_SIZE_SMALL_TOOLBAR);
    return stock_id ? stock_id : "";
}

inline bool sensitive(GtkWidget *widget) { return gtk_widget_get_sensitive(widget); }

inline std::string combo_text(GtkWidget *combo) {
    gchar *text = gtk_combo_box_get_active_text(GTK_COMBO_BOX(combo));
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

inline int spin_value(GtkWidget *spin) { return gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(spin)); }

inline int status_row_count() {
    return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(status_store), nullptr);
}

// Column 0 (text) or 1 (colour) of a status row; "(unset)" for a column never written.
inline std::string status_cell(int row, int column) {
    GtkTreeIter iter;
    if (!gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(status_store), &iter, nullptr, row)) return "(no row)";
    gchar *value = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(status_store), &iter, column, &value, -1);
    std::string result = value ? value : "(unset)";
    g_free(value);
    return result;
}
inline std::string status_text(int row) { return status_cell(row, 0); }
inline std::string status_colour(int row) { return status_cell(row, 1); }

// A product code the panel accepts: the first accepted model code, any lower half.
inline uint32_t accepted_product_code() { return (uint32_t)accepted_model_codes[0] << 16 | 0x0003; }

// The plug-in after lxpg_init, on the virtual clock, with node 1 on the bus.
class PanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        tesk_test::start_plugin_with_virtual_clock();
        node.load_hv_module_dictionary(expected_vendor_id, accepted_product_code());
        node.attach();
    }

    // Runs ticks until the refresh acts once more (it acts on every sixth tick); it acts
    // on the last of these ticks, so the next one comes six ticks later.
    void refresh() {
        for (int i = 0; i < 6 && device_state.refresh_countdown != 0; ++i) clock.tick(1);
        EXPECT_EQ(device_state.refresh_countdown, 0) << "the refresh divider is stuck";
        clock.tick(1);
    }

    // A Find-face bring-up of the node, then the node reports itself operational.
    void bring_up(uint8_t id = 1) {
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(node_id_spin), id);
        gtk_button_clicked(GTK_BUTTON(bringup_button));
        ASSERT_EQ(device_state.device_verified, 1) << "bring-up failed: " << status_text(0) << " / "
                                                   << status_text(2);
        node.send_heartbeat_state(5);
        refresh();
        host.sent.clear();
        node.sdo_log.clear();
    }

    std::vector<std::string> script() const { return tesk_test::traffic_script(host.sent, node.node_id); }

    tesk_test::FakeHost &host = tesk_test::FakeHost::instance();
    tesk_test::VirtualClock &clock = tesk_test::VirtualClock::instance();
    tesk_test::ScriptedNode node{1};
};

}  // namespace panel_test

#endif
