// The panel as lxpg_init hands it to the host: layout, texts, ranges, sensitivity,
// icons, the status list, and the wiring that the build leaves behind.
#include <string>
#include <vector>

#include "panel/commands.h"
#include "tests/panel/panel_test_support.h"

using namespace panel_test;

namespace {

// Turns a widget into a short text, so that a whole row can be compared as a list of strings. For
// example, "spin 1..200/1 w3 =20" gives range, step, width in characters and value.
std::string describe(GtkWidget *widget) {
    char text[128];
    if (GTK_IS_LABEL(widget)) return std::string("'") + gtk_label_get_text(GTK_LABEL(widget)) + "'";
    // Must come before the entry test, because GtkSpinButton derives from GtkEntry and would
    // otherwise be described without its range and value.
    if (GTK_IS_SPIN_BUTTON(widget)) {
        double min, max, step, page;
        gtk_spin_button_get_range(GTK_SPIN_BUTTON(widget), &min, &max);
        gtk_spin_button_get_increments(GTK_SPIN_BUTTON(widget), &step, &page);
        g_snprintf(text, sizeof text, "spin %g..%g/%g w%d =%d", min, max, step,
                   gtk_entry_get_width_chars(GTK_ENTRY(widget)), spin_value(widget));
        return text;
    }
    if (GTK_IS_ENTRY(widget)) {
        // The mark "ro" stands for an entry that cannot be edited, which is separate from being
        // insensitive.
        g_snprintf(text, sizeof text, "entry%s w%d", gtk_editable_get_editable(GTK_EDITABLE(widget)) ? "" : " ro",
                   gtk_entry_get_width_chars(GTK_ENTRY(widget)));
        return text;
    }
    if (GTK_IS_BUTTON(widget)) return "[" + label_of(widget) + "]";
    if (GTK_IS_COMBO_BOX(widget)) return "combo <" + combo_text(widget) + ">";
    if (GTK_IS_IMAGE(widget)) return "icon " + stock_of(widget);
    if (GTK_IS_HBOX(widget)) {
        g_snprintf(text, sizeof text, "hbox b%u", gtk_container_get_border_width(GTK_CONTAINER(widget)));
        return text;
    }
    // Other widgets give their type name, so an unexpected one shows up in the comparison instead
    // of being skipped.
    return G_OBJECT_TYPE_NAME(widget);
}

// The children of a box in the order they appear on screen: start-packed ones in packing
// order, then end-packed ones from the inside out (the first packed at the end is the
// rightmost). Every child is packed with expand FALSE, fill TRUE and padding 0.
std::vector<std::string> row_on_screen(GtkWidget *box) {
    std::vector<std::string> start, end;
    // Reads the GTK 2 child list directly, because it keeps packing order and gives the pack side
    // and packing options of each child.
    for (GList *link = GTK_BOX(box)->children; link; link = link->next) {  // packing order
        const GtkBoxChild *child = static_cast<const GtkBoxChild *>(link->data);
        // EXPECT is used because the ASSERT macros cannot stand in a function that returns a
        // value.
        EXPECT_FALSE(child->expand) << describe(child->widget);
        EXPECT_TRUE(child->fill) << describe(child->widget);
        EXPECT_EQ(child->padding, 0u) << describe(child->widget);
        (child->pack == GTK_PACK_START ? start : end).push_back(describe(child->widget));
    }
    // Reversing the end-packed list gives the order from left to right: children packed at the end
    // as A, then B, appear as B, A.
    start.insert(start.end(), end.rbegin(), end.rend());
    return start;
}

// Climbs from the button to its row and from there to the box that stacks the rows, so it depends
// on Read all sitting directly in a row.
GtkWidget *panel_vbox() { return gtk_widget_get_parent(gtk_widget_get_parent(read_all_button)); }

// Adds no bring-up, so the tests see the panel as the build leaves it.
class PanelStart : public PanelTest {};

TEST_F(PanelStart, RowsShowTheirWidgetsAndTextsInOrder) {
    GtkWidget *frame = gtk_widget_get_parent(panel_vbox());
    ASSERT_TRUE(GTK_IS_FRAME(frame));
    EXPECT_EQ(gtk_frame_get_label(GTK_FRAME(frame)), nullptr);
    EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(frame)), 5u);
    EXPECT_TRUE(gtk_widget_get_visible(frame)) << "lxpg_init shows the frame";
    EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(panel_vbox())), 5);

    // Spaces inside the labels are part of the layout and are compared exactly. A width of -1, as
    // on the node number, is what GTK returns when no width was set.
    const std::vector<std::string> node_row = {
        "[Read all (SDO)]", "'        CiA 401 '", "[Enable TPDO ]", "'        Mezzanine temperature'",
        "'  '", "'1: '", "entry ro w9", "'  '", "'2: '", "entry ro w9",
        "[Clear errors]", "'         '", "combo <NMT>", "'               '", "icon gtk-find",
        "[     Find     ]", "'CAN node'", "spin 1..127/1 w-1 =1", "[Reset]"};
    EXPECT_EQ(row_on_screen(gtk_widget_get_parent(read_all_button)), node_row);

    const std::vector<std::string> voltage_row = {
        "'Vref '", "entry ro w4", "'mV        '", "'Vpow '", "entry ro w3", "'V        '", "'Vpp '",
        "entry ro w6", "'mV    '", "spin 0..225000/500 w6 =0", "'mV'", "icon gtk-cdrom", "[ Set ]",
        "'    '", "[ On  ]", "[ Off ]", "icon gtk-cdrom"};
    EXPECT_EQ(row_on_screen(gtk_widget_get_parent(vref_entry)), voltage_row);

    const std::vector<std::string> tpdo_row = {
        "'Values '", "combo <OFF>", "spin 1..200/1 w3 =20", "[TPDOs per Sec]", "icon gtk-cdrom",
        "'        Group selection '", "combo <All DACs>", "spin 1..49/1 w2 =1"};
    EXPECT_EQ(row_on_screen(gtk_widget_get_parent(values_combo)), tpdo_row);

    const std::vector<std::string> dac_row = {
        "'  HV DAC number'", "entry ro w2", "'    Measured value'", "entry ro w10", "'    Setpoint'",
        "spin 0..16383/1 w5 =0", "icon gtk-cdrom", "[ Set ]"};
    for (int i = 0; i < PANEL_ROWS; ++i) {
        SCOPED_TRACE(i);
        GtkWidget *row = gtk_widget_get_parent(dac_number_entries[i]);
        EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(row)), 0u);
        EXPECT_EQ(row_on_screen(row), dac_row);
        // All rows have the same description, so the list above cannot notice buttons stored in
        // the wrong order; comparing the parent ties each button to the row with the same index.
        EXPECT_EQ(gtk_widget_get_parent(row_set_buttons[i]), row);
    }
}

TEST_F(PanelStart, PanelStacksRowsAndSpacersWithTheStatusListTakingTheHeight) {
    std::vector<std::string> stack;
    GList *children = gtk_container_get_children(GTK_CONTAINER(panel_vbox()));
    GtkWidget *scroller = nullptr;
    for (GList *link = children; link; link = link->next) {
        GtkWidget *child = GTK_WIDGET(link->data);
        gboolean expand, fill;
        guint padding;
        GtkPackType pack;
        gtk_box_query_child_packing(GTK_BOX(panel_vbox()), child, &expand, &fill, &padding, &pack);
        // The status list is the one child that takes spare height. It is checked here and kept
        // out of the stack, which then holds only the fixed rows.
        if (GTK_IS_SCROLLED_WINDOW(child)) {
            scroller = child;
            EXPECT_TRUE(expand);
            EXPECT_EQ(pack, GTK_PACK_END);
            continue;
        }
        EXPECT_FALSE(expand);
        EXPECT_EQ(pack, GTK_PACK_START);
        stack.push_back(describe(child));
    }
    // Frees only the list returned by GTK; the widgets still belong to the box.
    g_list_free(children);
    // The number after b is the border width. The rows of the DACs have none, and with one of them
    // per PANEL_ROWS the stack grows with that constant.
    std::vector<std::string> expected = {"hbox b5", "hbox b9", "hbox b5", "hbox b8", "hbox b5", "hbox b10"};
    expected.insert(expected.end(), PANEL_ROWS, "hbox b0");
    expected.push_back("hbox b20");
    EXPECT_EQ(stack, expected);

    ASSERT_NE(scroller, nullptr);
    GtkPolicyType horizontal, vertical;
    gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(scroller), &horizontal, &vertical);
    EXPECT_EQ(horizontal, GTK_POLICY_AUTOMATIC);
    EXPECT_EQ(vertical, GTK_POLICY_AUTOMATIC);
    GtkWidget *view = gtk_bin_get_child(GTK_BIN(scroller));
    ASSERT_TRUE(GTK_IS_TREE_VIEW(view));
    // Compares the pointers: the view must show the very store that the status updates write to.
    EXPECT_EQ(gtk_tree_view_get_model(GTK_TREE_VIEW(view)), GTK_TREE_MODEL(status_store));
    GList *columns = gtk_tree_view_get_columns(GTK_TREE_VIEW(view));
    ASSERT_EQ(g_list_length(columns), 1u);
    EXPECT_STREQ(gtk_tree_view_column_get_title(GTK_TREE_VIEW_COLUMN(columns->data)), "CANopen Device");
    // The column list is a new one owned by the caller, while the columns stay with the view.
    g_list_free(columns);
}

TEST_F(PanelStart, OnlyBringUpResetClearErrorsNodeIdAndMeasuredValuesAreUsable) {
    // Together with the loop below, these two lists say what can be used before a node is checked.
    // A control added to the panel needs a place in one of them to be covered.
    std::vector<GtkWidget *> usable = {bringup_button, reset_button, clear_errors_button, node_id_spin};
    std::vector<GtkWidget *> locked = {read_all_button, tpdo_button,      nmt_combo,         vpp_spin,
                                       vpp_set_button,  output_on_button, output_off_button, values_combo,
                                       rate_spin,       rate_button,      group_combo,       first_dac_spin,
                                       temperature_entries[0], temperature_entries[1], vref_entry,
                                       vpow_entry,      vpp_entry};
    for (int i = 0; i < PANEL_ROWS; ++i) {
        // Measured values stay sensitive although they are read-only, unlike the DAC number
        // entries beside them.
        usable.push_back(measured_entries[i]);
        locked.push_back(dac_number_entries[i]);
        locked.push_back(setpoint_spins[i]);
        locked.push_back(row_set_buttons[i]);
    }
    for (GtkWidget *w : usable) EXPECT_TRUE(sensitive(w)) << describe(w);
    for (GtkWidget *w : locked) EXPECT_FALSE(sensitive(w)) << describe(w);
}

TEST_F(PanelStart, ValuesShowPlaceholdersIconsAndEmptyStatusRows) {
    for (GtkWidget *w : {vref_entry, vpow_entry, vpp_entry}) EXPECT_EQ(text_of(w), "N/D");
    for (GtkWidget *w : temperature_entries) EXPECT_EQ(text_of(w), "No data");
    for (int i = 0; i < PANEL_ROWS; ++i) {
        EXPECT_EQ(text_of(measured_entries[i]), "No data");
        EXPECT_EQ(text_of(dac_number_entries[i]), "0");
        EXPECT_EQ(stock_of(row_icons[i]), "gtk-cdrom");
    }
    for (GtkWidget *icon : {vpp_icon, rate_icon, output_icon}) EXPECT_EQ(stock_of(icon), "gtk-cdrom");
    EXPECT_EQ(stock_of(bringup_icon), "gtk-find");

    ASSERT_EQ(status_row_count(), 4);
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(status_text(row), "");
        EXPECT_EQ(status_colour(row), "gray100");
    }
    // nmt_state 254 after the reset: the node row stays empty on the refreshes.
    refresh();
    // Two refreshes, so that a row filled only by a later one would be caught as well.
    refresh();
    EXPECT_EQ(status_text(0), "");
    EXPECT_TRUE(host.sent.empty()) << "building the panel sends nothing, though two handlers write";
    EXPECT_EQ(device_state.last_sdo_error.result, 0);
}

TEST_F(PanelStart, CombosHoldTheirEntries) {
    struct ComboCase {
        GtkWidget *combo;
        std::vector<std::string> entries;
    };
    const ComboCase cases[] = {
        {nmt_combo, {"NMT", "Start node", "Stop node", "Pre-Operational", "Reset node", "Reset communication"}},
        {values_combo, {"OFF", "Raw", "Calibr"}},
        {group_combo, {"All DACs", "Group 1", "Group 2", "Group 3", "Group 4"}},
    };
    for (const ComboCase &c : cases) {
        GtkTreeModel *model = gtk_combo_box_get_model(GTK_COMBO_BOX(c.combo));
        std::vector<std::string> entries;
        GtkTreeIter iter;
        // An empty model makes the first call return FALSE, so the list stays empty and the
        // comparison fails instead of reading an invalid iterator.
        for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok; ok = gtk_tree_model_iter_next(model, &iter)) {
            gchar *text = nullptr;
            gtk_tree_model_get(model, &iter, 0, &text, -1);
            entries.push_back(text);
            // The model hands out a newly allocated copy of the string, which must be freed after
            // the vector has made its own.
            g_free(text);
        }
        EXPECT_EQ(entries, c.entries);
        // Entry 0 is the neutral choice in each combo, so no node command, value mode or group is
        // selected at the start.
        EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(c.combo)), 0);
    }
}

TEST_F(PanelStart, EachRowHandlerFindsItsOwnRow) {
    for (int i = 0; i < PANEL_ROWS; ++i) {
        // The handlers receive the address of this byte and take the row from its content, so each
        // byte must hold its own index for as long as the panel lives.
        EXPECT_EQ(row_index[i], i);
        // Marks all icons as read first, so the one row whose handler clears its icon to gtk-cdrom
        // stands out and a handler acting on a neighbour is seen.
        for (int k = 0; k < PANEL_ROWS; ++k) set_icon(row_icons[k], ICON_READ);
        // The value must differ from the current 0, because GTK emits "value-changed" only for a
        // real change.
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(setpoint_spins[i]), 7);
        for (int k = 0; k < PANEL_ROWS; ++k) {
            EXPECT_EQ(stock_of(row_icons[k]), k == i ? "gtk-cdrom" : "gtk-apply") << "changed row " << i;
        }
        // The row's " Set " button carries the same row byte.
        guint signal = g_signal_lookup("clicked", GTK_TYPE_BUTTON);
        // The mask limits the match to signal and function, so the detail, closure and data
        // arguments are ignored.
        gulong handler = g_signal_handler_find(row_set_buttons[i],
                                               (GSignalMatchType)(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_FUNC),
                                               signal, 0, nullptr, (gpointer)on_setpoint_set_clicked, nullptr);
        EXPECT_NE(handler, 0u);
        // Looks for a handler by its data alone; the address must be that of this row's byte, not
        // merely of one with the same content.
        EXPECT_NE(g_signal_handler_find(row_set_buttons[i], G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                        &row_index[i]), 0u);
    }
}

TEST_F(PanelStart, SpinButtonsStayInTheirRanges) {
    // GTK clamps a value outside the range instead of rejecting it, so 1e9 ends at 225000.
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(vpp_spin), 1e9);
    EXPECT_EQ(spin_value(vpp_spin), 225000);
    // An increment of 0 makes GTK use the spin button's own step of 500, hence 224500.
    gtk_spin_button_spin(GTK_SPIN_BUTTON(vpp_spin), GTK_SPIN_STEP_BACKWARD, 0);
    EXPECT_EQ(spin_value(vpp_spin), 224500);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(first_dac_spin), 80);
    // With sixteen rows, a first number of 49 puts DAC 64 in the last row, so no row can run past
    // the usable numbers.
    EXPECT_EQ(spin_value(first_dac_spin), 49);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(rate_spin), 0);
    EXPECT_EQ(spin_value(rate_spin), 1);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(setpoint_spins[3]), 20000);
    EXPECT_EQ(spin_value(setpoint_spins[3]), 16383);
}

}  // namespace

namespace {

int gtk_complaints = 0;

// Reports each message as a non-fatal failure, so one run lists all complaints along with their
// text.
void count_complaint(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
    ++gtk_complaints;
    ADD_FAILURE() << "logged while the panel was built: " << message;
}

// Building the panel runs the combos' "changed" handlers as their first entries are
// chosen; a handler that reached a combo whose handle was not stored yet made GTK log
// a critical on every start.
TEST(PanelBuild, LogsNoWarningOrCritical) {
    const GLogLevelFlags levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING);
    // GLib keeps log handlers per domain, so each domain needs its own, and an id is valid only
    // with the domain it came from.
    const guint gtk_handler = g_log_set_handler("Gtk", levels, count_complaint, nullptr);
    const guint glib_handler = g_log_set_handler("GLib-GObject", levels, count_complaint, nullptr);
    tesk_test::start_plugin_with_virtual_clock();
    // Puts logging back to normal, so messages from later tests are not counted here.
    g_log_remove_handler("Gtk", gtk_handler);
    g_log_remove_handler("GLib-GObject", glib_handler);
    EXPECT_EQ(gtk_complaints, 0);
}

}  // namespace
