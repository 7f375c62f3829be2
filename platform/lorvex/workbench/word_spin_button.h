// A spin button for a small whole number whose 0 means "none" or "every": it shows a
// word in place of 0 ("all" nodes in the bus view's node filter, a plot channel "off"),
// and reads the word back as 0.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_WORD_SPIN_BUTTON_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_WORD_SPIN_BUTTON_H

#include <gtk/gtk.h>

#include <string>

namespace lorvex {

// A new spin button from 0 to `upper` in steps of 1, `width_chars` wide, showing
// `word` (a static string) for 0. What is typed is read as word_spin_parse() reads it
// with `base`; a text it refuses leaves the value as it was.
GtkWidget *word_spin_button_new(int upper, const char *word, int width_chars, int base);

// The text the spin button shows for `value`: `word` for 0, else the number ("12").
std::string word_spin_text(int value, const char *word);
// The value of a typed text: `word` (in any case) or nothing is 0; else a whole number
// from 0 to `upper` as strtol reads it with `base` (10; 0 for C's notation, "0x7F"
// hexadecimal and "017" octal), nothing after it. False for anything else.
bool word_spin_parse(const char *text, const char *word, int base, int upper, int *value);

}  // namespace lorvex

#endif
