/*
 * Measures and draws single-line texts from a per-cell table of printable ASCII glyphs, with
 * cairo's own text calls for other strings. Size requests, rendering, width queries and batched
 * adds first pass through plain_cell_font, which fills the table and line metrics that the
 * measuring and drawing helpers read. A render call draws one cell at once through draw_text.
 * PlainTextBatch instead collects glyphs per font in the current colour, and falls back to
 * draw_text for a text that needs aligning, clipping or characters outside the table. A colour
 * change or such a fallback first sends out the glyphs that wait.
 */
#include "platform/lorvex/workbench/plain_cell.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lorvex {

namespace {

constexpr int kFirstMapped = 32;   // ' '
constexpr int kLastMapped = 126;   // '~'
constexpr int kMapped = kLastMapped - kFirstMapped + 1;
constexpr int kGlyphBatch = 128;   // glyphs drawn per cairo call

// GObject treats an instance pointer as a pointer to its parent type, so the parent must stay the
// first member. The cell owns one reference to font, while style is a borrowed pointer kept for
// comparison.
struct PlainCell {
    GtkCellRendererText parent;
    GtkStyle *style;             // the style the font below was worked out for
    cairo_scaled_font_t *font;   // the cell's font (the widget's font, the cell's family)
    int text_height;             // of one line, as pango lays it out
    int baseline;                // from the top of the line
    // The printable ASCII characters: glyph and advance, and whether the font maps them.
    unsigned long glyph[kMapped];
    double advance[kMapped];
    bool mapped[kMapped];
};

struct PlainCellClass {
    GtkCellRendererTextClass parent_class;
};

G_DEFINE_TYPE(PlainCell, plain_cell, GTK_TYPE_CELL_RENDERER_TEXT)

#define PLAIN_CELL(o) (G_TYPE_CHECK_INSTANCE_CAST((o), plain_cell_get_type(), PlainCell))

void plain_cell_init(PlainCell *self) {
    self->style = nullptr;
    self->font = nullptr;
    self->text_height = 0;
    self->baseline = 0;
    std::fill(self->mapped, self->mapped + kMapped, false);
}

// The font is still null if the cell was never measured or drawn. Chaining up comes last, because
// the parent's finalize goes on to release the instance itself.
void plain_cell_finalize(GObject *object) {
    PlainCell *self = PLAIN_CELL(object);
    if (self->font != nullptr) cairo_scaled_font_destroy(self->font);
    G_OBJECT_CLASS(plain_cell_parent_class)->finalize(object);
}

// The font of the cell in `widget`'s current style; worked out again when it changes.
void plain_cell_font(PlainCell *self, GtkWidget *widget) {
    GtkStyle *style = gtk_widget_get_style(widget);
    // This early return makes the call cheap enough to stand at the head of each size, draw and
    // add. The rest runs on the first use or on a different style object.
    if (self->font != nullptr && style == self->style) return;
    self->style = style;
    PangoFontDescription *font = pango_font_description_copy(style->font_desc);
    // TRUE lets the attributes set on the cell's own font replace those of the widget; attributes
    // the cell leaves unset keep the widget's values.
    if (self->parent.font != nullptr) pango_font_description_merge(font, self->parent.font, TRUE);
    PangoLayout *layout = gtk_widget_create_pango_layout(widget, "Xg");
    pango_layout_set_font_description(layout, font);
    PangoRectangle logical;
    // The logical rectangle covers the line's full ascent and descent, so rows have one height
    // whatever letters their texts contain.
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    self->text_height = logical.height;
    self->baseline = pango_layout_get_baseline(layout) / PANGO_SCALE;
    g_object_unref(layout);

    GdkScreen *screen = gtk_widget_get_screen(widget);
    double resolution = gdk_screen_get_resolution(screen);
    // GDK reports -1 when the screen has no resolution set, and 96 dpi then stands in.
    if (resolution <= 0) resolution = 96;
    const double size = double(pango_font_description_get_size(font)) / PANGO_SCALE;
    // An absolute size is in device pixels already, other sizes are points of 1/72 inch: 10 points
    // at 96 dpi give 10 * 96 / 72 = 13.33 pixels.
    const double pixels = pango_font_description_get_size_is_absolute(font) ? size : size * resolution / 72.0;
    const char *family = pango_font_description_get_family(font);
    const cairo_font_weight_t weight =
        pango_font_description_get_weight(font) >= PANGO_WEIGHT_BOLD ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL;
    cairo_font_face_t *face =
        cairo_toy_font_face_create(family != nullptr ? family : "Sans", CAIRO_FONT_SLANT_NORMAL, weight);
    // The family string belongs to the description, so this must come after the face has been made
    // from it.
    pango_font_description_free(font);
    cairo_matrix_t font_matrix, device;
    cairo_matrix_init_scale(&font_matrix, pixels, pixels);
    cairo_matrix_init_identity(&device);
    // The screen's antialiasing and hinting, as pango draws with them.
    cairo_font_options_t *options = cairo_font_options_create();
    // The screen may have no options set and return null; the defaults made above then stay as
    // they are.
    if (const cairo_font_options_t *from_screen = gdk_screen_get_font_options(screen)) {
        cairo_font_options_merge(options, from_screen);
    }
    if (self->font != nullptr) cairo_scaled_font_destroy(self->font);
    self->font = cairo_scaled_font_create(face, &font_matrix, &device, options);
    // The scaled font keeps what it needs of the options and the face, so the local references can
    // go.
    cairo_font_options_destroy(options);
    cairo_font_face_destroy(face);

    for (int c = kFirstMapped; c <= kLastMapped; ++c) {
        const char text[2] = {char(c), '\0'};
        // A null array asks cairo to allocate the glyphs, which is why each pass ends with
        // cairo_glyph_free.
        cairo_glyph_t *glyphs = nullptr;
        int count = 0;
        const int i = c - kFirstMapped;
        self->mapped[i] = cairo_scaled_font_text_to_glyphs(self->font, 0, 0, text, 1, &glyphs, &count, nullptr,
                                                           nullptr, nullptr) == CAIRO_STATUS_SUCCESS &&
                          count == 1;
        // Glyph and advance are filled in only for a mapped character, so readers must look at
        // mapped before they use either.
        if (self->mapped[i]) {
            cairo_text_extents_t extents;
            cairo_scaled_font_glyph_extents(self->font, glyphs, 1, &extents);
            self->glyph[i] = glyphs[0].index;
            self->advance[i] = extents.x_advance;
        }
        cairo_glyph_free(glyphs);
    }
}

// Whether every character of `text` is in the table.
bool all_mapped(const PlainCell *self, const char *text) {
    for (const char *p = text; *p != '\0'; ++p) {
        // Without the cast, bytes of a UTF-8 sequence could be negative where char is signed. As
        // unsigned they are 128 or more, above the table, and send the whole text to cairo's path.
        const int c = static_cast<unsigned char>(*p);
        if (c < kFirstMapped || c > kLastMapped || !self->mapped[c - kFirstMapped]) return false;
    }
    return true;
}

double text_advance(const PlainCell *self, const char *text) {
    if (all_mapped(self, text)) {
        double width = 0;
        // The table can be indexed without a check here because all_mapped has just accepted each
        // byte.
        for (const char *p = text; *p != '\0'; ++p) width += self->advance[static_cast<unsigned char>(*p) - kFirstMapped];
        return width;
    }
    cairo_text_extents_t extents;
    cairo_scaled_font_text_extents(self->font, text, &extents);
    return extents.x_advance;
}

int text_pixels(const PlainCell *self, const char *text) {
    // Rounded up so that the last glyph is not cut by a fraction of a pixel: an advance of 41.2
    // asks for 42.
    return text == nullptr || text[0] == '\0' ? 0 : int(std::ceil(text_advance(self, text)));
}

void plain_cell_get_size(GtkCellRenderer *cell, GtkWidget *widget, GdkRectangle *cell_area, gint *x_offset,
                         gint *y_offset, gint *width, gint *height) {
    PlainCell *self = PLAIN_CELL(cell);
    plain_cell_font(self, widget);
    // An empty text still gets its padding here and a full line's height below, so a row of empty
    // cells does not collapse.
    const gint w = text_pixels(self, self->parent.text) + gint(cell->xpad) * 2;
    const gint h = self->text_height + gint(cell->ypad) * 2;
    if (width) *width = w;
    if (height) *height = h;
    const bool rtl = gtk_widget_get_direction(widget) == GTK_TEXT_DIR_RTL;
    if (x_offset) {
        // Right-to-left widgets mirror the alignment, so 0 becomes 1. With align 0.5, an area 100
        // wide and a cell 60 wide, the offset is 20; a cell wider than its area gets 0.
        const double align = rtl ? 1.0 - cell->xalign : cell->xalign;
        *x_offset = cell_area != nullptr ? std::max(0, gint(align * (cell_area->width - w))) : 0;
    }
    if (y_offset) *y_offset = cell_area != nullptr ? std::max(0, gint(cell->yalign * (cell_area->height - h))) : 0;
}

// Draws `text` in `cell_area` (its padding and alignment applied), within `clip`, in
// the colour set on cr. `clipped`: cr is clipped to the exposed area already, and a
// text that stays inside the cell needs no clip of its own.
void draw_text(PlainCell *self, cairo_t *cr, GtkWidget *widget, const char *text, const GdkRectangle &cell_area,
               const GdkRectangle &clip, bool clipped = false) {
    GtkCellRenderer *cell = GTK_CELL_RENDERER(self);
    const bool mapped = all_mapped(self, text);
    double x = cell_area.x + gint(cell->xpad);
    const double room = cell_area.width - 2.0 * cell->xpad;
    const double align = gtk_widget_get_direction(widget) == GTK_TEXT_DIR_RTL ? 1.0 - cell->xalign : cell->xalign;
    // Measuring an unmapped text costs a call to cairo, so it is left out when neither the
    // alignment nor the clip decision below needs the width.
    const double advance = mapped || align > 0 || clipped ? text_advance(self, text) : 0;
    // For a cell at 100, 80 wide with xpad 2, room is 76; a right-aligned text of 50 moves from
    // 102 to 128. A text wider than the room starts at the left padding.
    if (align > 0) x += align * std::max(0.0, room - advance);
    // Cairo places glyphs by their baseline, not their top. A line of 15 in a cell of 20 starts 2
    // down, and a baseline of 12 makes y 14 below the cell's top. A line taller than its cell
    // starts at the top.
    const double y = cell_area.y + std::max(0, (cell_area.height - self->text_height) / 2) + self->baseline;
    const bool own_clip = !clipped || x + advance > cell_area.x + cell_area.width || self->text_height > cell_area.height;
    if (own_clip) {
        // The save is paired with the restore at the end, so this clip does not stay on cr for the
        // next text.
        cairo_save(cr);
        cairo_rectangle(cr, clip.x, clip.y, clip.width, clip.height);
        cairo_clip(cr);
    }
    cairo_set_scaled_font(cr, self->font);
    if (!mapped) {
        cairo_move_to(cr, x, y);
        cairo_show_text(cr, text);
    } else {
        // The glyphs up to the clip's right edge, in batches.
        const double right = clip.x + clip.width;
        cairo_glyph_t glyphs[kGlyphBatch];
        int count = 0;
        for (const char *p = text; *p != '\0' && x < right; ++p) {
            const int i = static_cast<unsigned char>(*p) - kFirstMapped;
            glyphs[count].index = self->glyph[i];
            glyphs[count].x = x;
            glyphs[count].y = y;
            ++count;
            x += self->advance[i];
            // The array on the stack is sent whenever it is full: 300 visible glyphs go out as
            // 128, 128 and 44, the last by the call after the loop.
            if (count == kGlyphBatch) {
                cairo_show_glyphs(cr, glyphs, count);
                count = 0;
            }
        }
        if (count > 0) cairo_show_glyphs(cr, glyphs, count);
    }
    if (own_clip) cairo_restore(cr);
}

void plain_cell_render(GtkCellRenderer *cell, GdkDrawable *window, GtkWidget *widget, GdkRectangle *,
                       GdkRectangle *cell_area, GdkRectangle *expose_area, GtkCellRendererState flags) {
    PlainCell *self = PLAIN_CELL(cell);
    const char *text = self->parent.text;
    if (text == nullptr || text[0] == '\0') return;
    GdkRectangle clip = *cell_area;
    // The intersection narrows clip in place; a cell wholly outside the exposed area is left
    // before any font work.
    if (expose_area != nullptr && !gdk_rectangle_intersect(&clip, expose_area, &clip)) return;
    plain_cell_font(self, widget);
    // The colours of GtkCellRendererText: the state's text colour on a selected row or in
    // an insensitive view, else the row's own colour where it has one.
    GtkStateType state = GTK_STATE_NORMAL;
    if (!cell->sensitive || !gtk_widget_is_sensitive(widget)) state = GTK_STATE_INSENSITIVE;
    else if (flags & GTK_CELL_RENDERER_SELECTED) state = gtk_widget_has_focus(widget) ? GTK_STATE_SELECTED : GTK_STATE_ACTIVE;
    // A copy, so that the row's own colour set below does not alter the style shared with other
    // widgets.
    GdkColor colour = gtk_widget_get_style(widget)->text[state];
    if (state == GTK_STATE_NORMAL && self->parent.foreground_set) {
        colour.red = self->parent.foreground.red;
        colour.green = self->parent.foreground.green;
        colour.blue = self->parent.foreground.blue;
    }
    cairo_t *cr = gdk_cairo_create(window);
    gdk_cairo_set_source_color(cr, &colour);
    // The new cr has no clip to the exposed area, so clipped keeps its default and draw_text sets
    // the clip itself.
    draw_text(self, cr, widget, text, *cell_area, clip);
    cairo_destroy(cr);
}

void plain_cell_class_init(PlainCellClass *klass) {
    G_OBJECT_CLASS(klass)->finalize = plain_cell_finalize;
    GTK_CELL_RENDERER_CLASS(klass)->get_size = plain_cell_get_size;
    GTK_CELL_RENDERER_CLASS(klass)->render = plain_cell_render;
}

}  // namespace

GtkCellRenderer *plain_cell_new() { return GTK_CELL_RENDERER(g_object_new(plain_cell_get_type(), nullptr)); }

bool is_plain_cell(GtkCellRenderer *cell) { return G_TYPE_CHECK_INSTANCE_TYPE(cell, plain_cell_get_type()); }

// No reference is taken on cr, so it must outlive the batch, whose destructor still draws on it.
PlainTextBatch::PlainTextBatch(cairo_t *cr) : cr_(cr) {}

PlainTextBatch::~PlainTextBatch() { flush(); }

void PlainTextBatch::flush() {
    for (Run &run : runs_) {
        // Emptied runs stay in the list with their storage, so later texts in the same font reuse
        // them.
        if (run.glyphs.empty()) continue;
        cairo_set_scaled_font(cr_, run.font);
        cairo_show_glyphs(cr_, run.glyphs.data(), int(run.glyphs.size()));
        run.glyphs.clear();
    }
}

void PlainTextBatch::set_colour(const GdkColor &colour) {
    // has_colour_ matters for the first call: colour_ starts as zeros, and a first black would
    // otherwise count as set already and leave cr's source untouched.
    if (has_colour_ && colour.red == colour_.red && colour.green == colour_.green && colour.blue == colour_.blue) return;
    // The waiting glyphs were added under the old colour and must go out before the source
    // changes.
    flush();
    colour_ = colour;
    has_colour_ = true;
    gdk_cairo_set_source_color(cr_, &colour);
}

void PlainTextBatch::add(GtkCellRenderer *cell, GtkWidget *widget, const char *text, const GdkRectangle &cell_area,
                         const GdkRectangle &clip) {
    if (text == nullptr || text[0] == '\0') return;
    PlainCell *self = PLAIN_CELL(cell);
    plain_cell_font(self, widget);
    const double align = gtk_widget_get_direction(widget) == GTK_TEXT_DIR_RTL ? 1.0 - cell->xalign : cell->xalign;
    // The glyphs of a text that has only characters of the table, that is not aligned
    // and that stays inside its cell join the run of its font; any other is drawn on
    // its own, after what waits.
    bool batch = align <= 0 && self->text_height <= cell_area.height;
    Run *run = nullptr;
    if (batch) {
        for (Run &r : runs_) {
            if (r.font == self->font) run = &r;
        }
        if (run == nullptr) {
            runs_.push_back(Run{self->font, {}});
            // Taken after push_back, which may move the runs. The list does not grow again while
            // this pointer is in use.
            run = &runs_.back();
        }
    }
    // Marks where this text's glyphs begin, so they can be taken back if the text turns out not to
    // fit the batch.
    const size_t start = run != nullptr ? run->glyphs.size() : 0;
    if (batch) {
        double x = cell_area.x + gint(cell->xpad);
        const double y = cell_area.y + std::max(0, (cell_area.height - self->text_height) / 2) + self->baseline;
        const double right = clip.x + clip.width;
        for (const char *p = text; *p != '\0'; ++p) {
            const int c = static_cast<unsigned char>(*p);
            if (c < kFirstMapped || c > kLastMapped || !self->mapped[c - kFirstMapped]) {
                batch = false;
                break;
            }
            const int i = c - kFirstMapped;
            // Glyphs past the clip's right edge are not stored, but x still advances, since the
            // test after the loop needs the full width of the text.
            if (x < right) run->glyphs.push_back(cairo_glyph_t{self->glyph[i], x, y});
            x += self->advance[i];
        }
        // Glyphs in a shared call cannot have a clip of their own. A cell at 0, 50 wide with xpad
        // 2 and eight glyphs of 7 ends at 58, so that text is drawn alone.
        if (batch && x > cell_area.x + cell_area.width) batch = false;
    }
    if (!batch) {
        // Takes back the glyphs already stored for this text, which draw_text would otherwise draw
        // a second time.
        if (run != nullptr) run->glyphs.resize(start);
        flush();
        draw_text(self, cr_, widget, text, cell_area, clip, true);
    }
}

// Brings the font up to date first, so it may be called before the cell was ever measured or
// drawn.
int plain_cell_text_width(GtkCellRenderer *cell, GtkWidget *widget, const char *text) {
    PlainCell *self = PLAIN_CELL(cell);
    plain_cell_font(self, widget);
    return text_pixels(self, text);
}

}  // namespace lorvex
