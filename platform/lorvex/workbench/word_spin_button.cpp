#include "platform/lorvex/workbench/word_spin_button.h"

#include <cstdlib>

namespace lorvex {

namespace {

// What a spin button reads its text with, kept on it.
struct SpinWord {
    const char *word;
    int base;
};

const char kSpinWordKey[] = "lorvex-spin-word";

const SpinWord &spin_word(GtkSpinButton *spin) {
    return *static_cast<const SpinWord *>(g_object_get_data(G_OBJECT(spin), kSpinWordKey));
}

gboolean on_output(GtkSpinButton *spin, gpointer) {
    const int value = int(gtk_adjustment_get_value(gtk_spin_button_get_adjustment(spin)));
    gtk_entry_set_text(GTK_ENTRY(spin), word_spin_text(value, spin_word(spin).word).c_str());
    return TRUE;
}

gint on_input(GtkSpinButton *spin, gdouble *value, gpointer) {
    const SpinWord &word = spin_word(spin);
    GtkAdjustment *adjustment = gtk_spin_button_get_adjustment(spin);
    int parsed = 0;
    if (!word_spin_parse(gtk_entry_get_text(GTK_ENTRY(spin)), word.word, word.base,
                         int(gtk_adjustment_get_upper(adjustment)), &parsed)) {
        // The spin button takes *value even from a text refused (it would read as 0, or
        // as what the stack held): the value stays, and its text comes back.
        *value = gtk_adjustment_get_value(adjustment);
        return GTK_INPUT_ERROR;
    }
    *value = double(parsed);
    return TRUE;
}

}  // namespace

std::string word_spin_text(int value, const char *word) { return value == 0 ? word : std::to_string(value); }

bool word_spin_parse(const char *text, const char *word, int base, int upper, int *value) {
    if (g_ascii_strcasecmp(text, word) == 0 || text[0] == '\0') {
        *value = 0;
        return true;
    }
    char *end = nullptr;
    const long v = std::strtol(text, &end, base);
    if (end == text || *end != '\0' || v < 0 || v > upper) return false;
    *value = int(v);
    return true;
}

GtkWidget *word_spin_button_new(int upper, const char *word, int width_chars, int base) {
    GtkWidget *spin = gtk_spin_button_new_with_range(0, upper, 1);
    gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(spin), FALSE);
    gtk_entry_set_width_chars(GTK_ENTRY(spin), width_chars);
    g_object_set_data_full(G_OBJECT(spin), kSpinWordKey, new SpinWord{word, base},
                           [](gpointer data) { delete static_cast<SpinWord *>(data); });
    g_signal_connect(spin, "output", G_CALLBACK(on_output), nullptr);
    g_signal_connect(spin, "input", G_CALLBACK(on_input), nullptr);
    return spin;
}

}  // namespace lorvex
