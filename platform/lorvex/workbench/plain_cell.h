// The text cell of the bus view's rows and of the node list: a GtkCellRendererText that
// measures and draws its single line of text with cairo's own text path instead of a
// pango layout per cell.
//
// GtkCellRendererText lays out every cell with pango (itemising, shaping, line breaking,
// extents) each time the tree view measures the cell (a changed row in a list whose
// columns size themselves to their texts) and each time it draws it. The panes' texts
// are single lines of Latin text (times, identifiers, hex bytes, the decoder's words,
// counts), so this cell takes one glyph per character from the font's map, the glyphs
// and advances of the printable ASCII characters worked out once per style; pango is
// used once per style for the line's height and baseline. Other characters go through
// cairo's UTF-8 path, measured and drawn alike. The text renderer's properties that the
// panes use are kept (text, foreground, family, xalign, padding) and its colours
// (selected, insensitive).
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_PLAIN_CELL_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_PLAIN_CELL_H

#include <gtk/gtk.h>

#include <vector>

namespace lorvex {

// A new plain text cell (floating, as gtk_cell_renderer_text_new()).
GtkCellRenderer *plain_cell_new();

bool is_plain_cell(GtkCellRenderer *cell);

// The texts of a view that draws its rows itself with the plain cells of its columns,
// on a cr clipped to the exposed area: drawn as the cells draw their own, the glyphs of
// one font and colour gathered into one call to cairo (each call is a request to the X
// server), whatever their cells and rows. Texts are added after the backgrounds they go
// on; the batch goes out with flush() or at its end.
class PlainTextBatch {
public:
    explicit PlainTextBatch(cairo_t *cr);
    ~PlainTextBatch();
    PlainTextBatch(const PlainTextBatch &) = delete;
    PlainTextBatch &operator=(const PlainTextBatch &) = delete;

    void set_colour(const GdkColor &colour);
    // `text` in `cell_area` (the cell's padding and alignment applied), within `clip`.
    void add(GtkCellRenderer *cell, GtkWidget *widget, const char *text, const GdkRectangle &cell_area,
             const GdkRectangle &clip);
    void flush();

private:
    // The glyphs waiting for one font (the columns have two or three).
    struct Run {
        cairo_scaled_font_t *font;
        std::vector<cairo_glyph_t> glyphs;
    };
    cairo_t *cr_;
    std::vector<Run> runs_;
    GdkColor colour_ = {};
    bool has_colour_ = false;
};

// The width in pixels that the cell gives `text` in `widget`'s style, padding not
// included: what its get_size asks for and how far its drawing goes.
int plain_cell_text_width(GtkCellRenderer *cell, GtkWidget *widget, const char *text);

}  // namespace lorvex

#endif
