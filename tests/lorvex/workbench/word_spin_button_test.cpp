// The spin button that shows a word for 0: its text for a value, a typed text read
// back, and both on a spin button as the engineer types into it.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "platform/lorvex/workbench/word_spin_button.h"

namespace {

TEST(WordSpinButton, ZeroIsTheWordAndOtherValuesTheirNumber) {
    EXPECT_EQ(lorvex::word_spin_text(0, "all"), "all");
    EXPECT_EQ(lorvex::word_spin_text(12, "all"), "12");
    EXPECT_EQ(lorvex::word_spin_text(64, "off"), "64");
}

TEST(WordSpinButton, ATypedTextReadsAsTheWordANumberInRangeOrNothing) {
    const struct {
        const char *text;
        int base;
        bool good;
        int value;
    } cases[] = {
        {"all", 10, true, 0},   {"ALL", 10, true, 0},   {"", 10, true, 0},        {"0", 10, true, 0},
        {"5", 10, true, 5},     {"127", 10, true, 127}, {"128", 10, false, 0},    {"-1", 10, false, 0},
        {"12a", 10, false, 0},  {"al", 10, false, 0},   {"off", 10, false, 0},    {"0x7F", 10, false, 0},
        {"0x7F", 0, true, 127}, {"0x80", 0, false, 0},  {"017", 10, true, 17},    {"017", 0, true, 15},
        {"5 ", 10, false, 0},   {"all5", 10, false, 0},
    };
    for (const auto &c : cases) {
        int value = -7;
        EXPECT_EQ(lorvex::word_spin_parse(c.text, "all", c.base, 127, &value), c.good) << '"' << c.text << '"';
        EXPECT_EQ(value, c.good ? c.value : -7) << '"' << c.text << "\": a refused text leaves the value";
    }
}

// As the engineer types into it: the text shown, and what Enter (an update) makes of
// the typed text.
class WordSpin : public testing::Test {
protected:
    void SetUp() override {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        spin = GTK_SPIN_BUTTON(lorvex::word_spin_button_new(127, "all", 4, 0));
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(spin));
        gtk_widget_show_all(window);
    }
    void TearDown() override { gtk_widget_destroy(window); }

    std::string shown() const { return gtk_entry_get_text(GTK_ENTRY(spin)); }
    int typed(const char *text) {
        gtk_entry_set_text(GTK_ENTRY(spin), text);
        gtk_spin_button_update(spin);
        return gtk_spin_button_get_value_as_int(spin);
    }

    GtkWidget *window = nullptr;
    GtkSpinButton *spin = nullptr;
};

TEST_F(WordSpin, ShowsTheWordForZeroAndReadsWhatIsTyped) {
    EXPECT_EQ(shown(), "all");
    gtk_spin_button_set_value(spin, 12);
    EXPECT_EQ(shown(), "12");
    EXPECT_EQ(gtk_entry_get_width_chars(GTK_ENTRY(spin)), 4);

    EXPECT_EQ(typed("ALL"), 0);
    EXPECT_EQ(shown(), "all");
    EXPECT_EQ(typed("0x10"), 16);
    EXPECT_EQ(shown(), "16");
    EXPECT_EQ(typed("bad"), 16) << "a text that reads as nothing keeps the value";
    EXPECT_EQ(shown(), "16");
    EXPECT_EQ(typed(""), 0);
    EXPECT_EQ(shown(), "all");
}

}  // namespace
