// Finding and clicking buttons in a widget tree by their label text.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <map>
#include <vector>

#include "platform/lorvex/workbench/widget_find.h"

namespace {

// Builds one window of buttons in different states (a composite label, a repeated label, hidden,
// insensitive) and runs the searches and clicks against it. Each button's "clicked" handler adds
// to its own entry in clicks, so comparing the counts before and after a call shows which button
// reacted. The packing order matters, because the tests expect particular first and last matches.
// A separate test checks the text helpers on a box that is in no window.
class WidgetTree : public testing::Test {
protected:
    void SetUp() override {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        box = gtk_vbox_new(FALSE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);

        read_all = add(gtk_button_new_with_label("Read all"));
        // image and label inside the button, with extra blanks in the label
        find = gtk_button_new();
        GtkWidget *row = gtk_hbox_new(FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_stock(GTK_STOCK_FIND, GTK_ICON_SIZE_BUTTON),
                           FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), gtk_label_new(" Find\n node "), FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(find), row);
        add(find);
        locked_then_open[0] = add(gtk_button_new_with_label("Twice"));
        locked_then_open[1] = add(gtk_button_new_with_label("Twice"));
        gtk_widget_set_sensitive(locked_then_open[0], FALSE);
        hidden = add(gtk_button_new_with_label("Hidden"));
        check = add(gtk_check_button_new_with_label("Output on"));
        inner = gtk_vbox_new(FALSE, 0);
        add(inner);
        inside_locked_box = gtk_button_new_with_label("Inner");
        // Packed into inner and not through add: the button's own sensitive flag stays set, and
        // its parent alone makes it insensitive.
        gtk_box_pack_start(GTK_BOX(inner), inside_locked_box, FALSE, FALSE, 0);
        gtk_widget_set_sensitive(inner, FALSE);
        add(gtk_label_new("Not a button"));

        gtk_widget_show_all(window);
        // Has to follow gtk_widget_show_all, which would show the button again.
        gtk_widget_hide(hidden);
        for (GtkWidget *b : {read_all, find, locked_then_open[0], locked_then_open[1], hidden, check,
                             inside_locked_box}) {
            // The handler keeps the address of the map's value. std::map does not move its
            // elements when others are inserted, so the address stays good, and clicks[b] also
            // creates the entry at 0.
            g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton *, gpointer n) { ++*static_cast<int *>(n); }),
                             &clicks[b]);
        }
    }
    void TearDown() override { gtk_widget_destroy(window); }

    GtkWidget *add(GtkWidget *w) {
        gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
        return w;
    }

    GtkWidget *window, *box, *read_all, *find, *locked_then_open[2], *hidden, *check, *inner,
        *inside_locked_box;
    std::map<GtkWidget *, int> clicks;
};

TEST_F(WidgetTree, ButtonsAreFoundByLabelTextWithBlanksIgnored) {
    EXPECT_EQ(lorvex::find_buttons(window, "Read all"), std::vector<GtkWidget *>{read_all});
    EXPECT_EQ(lorvex::find_buttons(window, "Readall"), std::vector<GtkWidget *>{read_all});
    EXPECT_EQ(lorvex::find_buttons(window, "Findnode"), std::vector<GtkWidget *>{find});
    EXPECT_EQ(lorvex::find_buttons(window, "Output on"), std::vector<GtkWidget *>{check});
    EXPECT_EQ(lorvex::find_buttons(window, "Twice").size(), 2u);
    EXPECT_TRUE(lorvex::find_buttons(window, "Find").empty()) << "whole label, not a prefix";
    EXPECT_TRUE(lorvex::find_buttons(window, "read all").empty()) << "case counts";
    EXPECT_TRUE(lorvex::find_buttons(window, "Not a button").empty());
}

TEST_F(WidgetTree, ByTypeFindsSubtypesInTreeOrder) {
    std::vector<GtkWidget *> buttons = lorvex::find_by_type(window, GTK_TYPE_BUTTON);
    // Six buttons packed straight into the box, the hidden one and the check button (a GtkButton
    // subtype) included, plus the one nested in inner.
    ASSERT_EQ(buttons.size(), 7u);
    EXPECT_EQ(buttons.front(), read_all);
    EXPECT_EQ(buttons.back(), inside_locked_box);
    EXPECT_EQ(lorvex::find_first_by_type(window, GTK_TYPE_IMAGE) != nullptr, true);
    // The root takes part in the search, so the window finds itself.
    EXPECT_EQ(lorvex::find_first_by_type(window, GTK_TYPE_WINDOW), window);
    EXPECT_EQ(lorvex::find_first_by_type(window, GTK_TYPE_TREE_VIEW), nullptr);
}

// The first "Twice" is insensitive, so the click goes to the second. A label that matches only
// unclickable buttons gives insensitive, which keeps it distinct from not_found.
TEST_F(WidgetTree, ClickRunsTheHandlerOfTheFirstClickableMatch) {
    const struct {
        const char *text;
        lorvex::ClickResult result;
        GtkWidget *clicked;
    } cases[] = {
        {"Read all", lorvex::ClickResult::clicked, read_all},
        {" Find node", lorvex::ClickResult::clicked, find},
        {"Twice", lorvex::ClickResult::clicked, locked_then_open[1]},
        {"Hidden", lorvex::ClickResult::insensitive, nullptr},
        {"Inner", lorvex::ClickResult::insensitive, nullptr},  // its box is insensitive
        {"Missing", lorvex::ClickResult::not_found, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::map<GtkWidget *, int> before = clicks;
        EXPECT_EQ(lorvex::click_button(window, c.text), c.result);
        // When clicked is null no key equals it, so the counts must all stay as they were.
        for (auto &entry : clicks) {
            EXPECT_EQ(entry.second - before[entry.first], entry.first == c.clicked ? 1 : 0);
        }
    }
}

TEST(LabelText, JoinsTheLabelsInsideAWidget) {
    GtkWidget *box = gtk_hbox_new(FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Vpp"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_entry_new(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new_with_mnemonic("_mV"), FALSE, FALSE, 0);
    // A new widget's reference is floating; sinking it makes the test the owner, and the unref at
    // the end releases it.
    g_object_ref_sink(box);
    // The entry adds no text and the mnemonic's underscore is not part of the label's text, so
    // "Vpp" and "mV" join directly.
    EXPECT_EQ(lorvex::label_text(box), "VppmV");
    EXPECT_EQ(lorvex::strip_blanks(" a\tb\nc "), "abc");
    gtk_widget_destroy(box);
    g_object_unref(box);
}

}  // namespace
