#include "platform/lorvex/workbench/bus_tree.h"

#include <algorithm>

#include "platform/lorvex/workbench/history_model.h"
#include "platform/lorvex/workbench/plain_cell.h"

namespace lorvex {

G_DEFINE_TYPE(BusTree, bus_tree, GTK_TYPE_TREE_VIEW)

static void bus_tree_init(BusTree *self) {
    self->own_drawing = TRUE;
    self->key_focus = TRUE;
    self->own_draws = 0;
}

namespace {

// The model column that a column added by bus_tree_add_column shows, kept on the
// column (plus one: no key reads as 0).
const char kModelColumnKey[] = "lorvex-model-column";

// The colour of a row from the colour column ("#B00000" and the like), or false for
// the style's own.
bool row_colour(const char *text, GdkColor *colour) {
    // The colour column gives one of a few static strings: parsed once each.
    static const char *parsed_text[4] = {};
    static GdkColor parsed[4];
    if (text == nullptr || text[0] == '\0') return false;
    for (int i = 0; i < 4; ++i) {
        if (parsed_text[i] == text) {
            *colour = parsed[i];
            return true;
        }
    }
    if (!gdk_color_parse(text, colour)) return false;
    static int next = 0;
    parsed_text[next] = text;
    parsed[next] = *colour;
    next = (next + 1) % 4;
    return true;
}

struct DrawnColumn {
    GtkTreeViewColumn *column;
    GtkCellRenderer *cell;  // its plain cell
    int model_column;
    GdkRectangle cell_area;  // in row 0
};

// One expose of the rows area as the painter sees it: where the rows and the columns
// are, which rows meet the exposed area, and the state that they are painted in.
struct RowsInSight {
    GtkWidget *widget;
    GdkEventExpose *event;
    HistoryModel *model;
    GdkRectangle row0;  // row 0's background area; its height is every row's
    DrawnColumn columns[16];
    int column_count;
    int total_width;  // of the shown columns
    int first, last;  // the rows that meet the exposed area
    GtkStyle *style;
    GtkTreeSelection *selection;
    bool ruled;    // alternate rows in the theme's ruled shades
    bool focused;  // the view has the keyboard focus
    gint focus_line_width;
    int cursor_row;  // the row with the focus line; -1 for none
    gint bin_width;
};

// The history model with rows that the view shows, where BusTree can draw them; else
// nullptr.
HistoryModel *drawn_model(GtkWidget *widget) {
    GtkTreeModel *model = gtk_tree_view_get_model(GTK_TREE_VIEW(widget));
    if (model == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(model, history_model_get_type())) return nullptr;
    HistoryModel *m = HISTORY_MODEL(model);
    if (m->store == nullptr || m->count <= 0) return nullptr;
    if (!gtk_widget_is_sensitive(widget) || gtk_widget_get_direction(widget) == GTK_TEXT_DIR_RTL) return nullptr;
    return m;
}

// The columns in sight, each a plain cell showing a column of the row model, with their
// cells' areas in row 0 (`row0`); false where a column is not one of those.
bool find_columns(GtkTreeView *tree, GtkTreePath *row0, RowsInSight *rows) {
    rows->column_count = 0;
    int x = 0;
    bool known = true;
    GList *list = gtk_tree_view_get_columns(tree);
    for (GList *l = list; l != nullptr; l = l->next) {
        GtkTreeViewColumn *column = GTK_TREE_VIEW_COLUMN(l->data);
        if (!gtk_tree_view_column_get_visible(column)) continue;
        const int width = gtk_tree_view_column_get_width(column);
        GList *cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
        const int model_column = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(column), kModelColumnKey)) - 1;
        if (cells != nullptr) {
            if (cells->next != nullptr || !is_plain_cell(GTK_CELL_RENDERER(cells->data)) || model_column < 0 ||
                rows->column_count == 16) {
                known = false;
            } else {
                DrawnColumn &c = rows->columns[rows->column_count++];
                c.column = column;
                c.cell = GTK_CELL_RENDERER(cells->data);
                c.model_column = model_column;
                gtk_tree_view_get_cell_area(tree, row0, column, &c.cell_area);
            }
        }
        g_list_free(cells);
        x += width;
    }
    g_list_free(list);
    rows->total_width = x;
    return known;
}

// The state the rows are painted in: the style, the ruled rows, the focus and the
// cursor row's focus line.
void read_paint_state(RowsInSight *rows) {
    GtkWidget *widget = rows->widget;
    GtkTreeView *tree = GTK_TREE_VIEW(widget);
    rows->style = gtk_widget_get_style(widget);
    gboolean allow_rules = TRUE;
    rows->focus_line_width = 1;
    gtk_widget_style_get(widget, "allow-rules", &allow_rules, "focus-line-width", &rows->focus_line_width, nullptr);
    rows->ruled = allow_rules && gtk_tree_view_get_rules_hint(tree);
    rows->focused = gtk_widget_has_focus(widget);
    rows->selection = gtk_tree_view_get_selection(tree);
    GtkTreePath *cursor = nullptr;
    if (rows->focused && BUS_TREE(widget)->key_focus) gtk_tree_view_get_cursor(tree, &cursor, nullptr);
    rows->bin_width = rows->total_width;
    gdk_drawable_get_size(rows->event->window, &rows->bin_width, nullptr);
    rows->cursor_row = cursor != nullptr ? gtk_tree_path_get_indices(cursor)[0] : -1;
    if (cursor != nullptr) gtk_tree_path_free(cursor);
}

// What an expose of the rows area shows; false where GTK has to draw it.
bool find_rows_in_sight(GtkWidget *widget, GdkEventExpose *event, RowsInSight *rows) {
    rows->widget = widget;
    rows->event = event;
    rows->model = drawn_model(widget);
    if (rows->model == nullptr) return false;
    GtkTreeView *tree = GTK_TREE_VIEW(widget);
    GtkTreePath *row0 = gtk_tree_path_new_from_indices(0, -1);
    gtk_tree_view_get_background_area(tree, row0, nullptr, &rows->row0);
    const bool known = rows->row0.height > 0 && find_columns(tree, row0, rows);  // height 0: not laid out yet
    gtk_tree_path_free(row0);
    if (!known) return false;
    const int row_height = rows->row0.height;
    const GdkRectangle &area = event->area;
    rows->first = std::max(0, (area.y - rows->row0.y) / row_height);
    rows->last = std::min(rows->model->count - 1, (area.y + area.height - 1 - rows->row0.y) / row_height);
    read_paint_state(rows);
    return true;
}

int row_y(const RowsInSight &rows, int row) { return rows.row0.y + row * rows.row0.height; }

GtkStateType row_state(const RowsInSight &rows, GtkTreeIter *iter) {
    return gtk_tree_selection_iter_is_selected(rows.selection, iter) ? GTK_STATE_SELECTED : GTK_STATE_NORMAL;
}

// One background per row across the columns (GTK paints one per cell, alike).
void paint_backgrounds(const RowsInSight &rows) {
    for (int row = rows.first; row <= rows.last; ++row) {
        GtkTreeIter iter;
        if (!history_model_set_iter(rows.model, &iter, row)) break;
        const bool odd = (row % 2) == 1;
        const char *detail =
            rows.ruled ? (odd ? "cell_odd_ruled" : "cell_even_ruled") : (odd ? "cell_odd" : "cell_even");
        gtk_paint_flat_box(rows.style, rows.event->window, row_state(rows, &iter), GTK_SHADOW_NONE,
                           &rows.event->area, rows.widget, detail, 0, row_y(rows, row), rows.total_width,
                           rows.row0.height);
    }
}

// A row's text colour: its own from the colour column, unless selected, else the
// style's for its state.
GdkColor text_colour(const RowsInSight &rows, GtkTreeIter *iter, bool selected) {
    GdkColor colour;
    if (!selected) {
        GValue value = G_VALUE_INIT;
        history_model_get_value(rows.model, iter, kColColour, &value);
        const bool own_colour = row_colour(g_value_get_string(&value), &colour);
        g_value_unset(&value);
        if (own_colour) return colour;
    }
    return rows.style->text[selected ? (rows.focused ? GTK_STATE_SELECTED : GTK_STATE_ACTIVE) : GTK_STATE_NORMAL];
}

// The texts of one row's cells into the batch, each within its renderer's area.
void add_row_texts(const RowsInSight &rows, GtkTreeIter *iter, int y, PlainTextBatch *texts) {
    const gint line = rows.focus_line_width;
    for (int c = 0; c < rows.column_count; ++c) {
        GdkRectangle cell = rows.columns[c].cell_area;
        cell.y += y - rows.row0.y;
        // The renderer's own area within the cell, as the column gives it.
        cell.x += line;
        cell.y += line;
        cell.width -= 2 * line;
        cell.height -= 2 * line;
        GdkRectangle clip;
        if (!gdk_rectangle_intersect(&cell, &rows.event->area, &clip)) continue;
        GValue value = G_VALUE_INIT;
        history_model_get_value(rows.model, iter, rows.columns[c].model_column, &value);
        texts->add(rows.columns[c].cell, rows.widget, g_value_get_string(&value), cell, clip);
        g_value_unset(&value);
    }
}

// The texts of all rows in sight, those of one font and colour in one call
// (PlainTextBatch draws what it holds when it goes).
void draw_texts(const RowsInSight &rows, cairo_t *cr) {
    PlainTextBatch texts(cr);
    for (int row = rows.first; row <= rows.last; ++row) {
        GtkTreeIter iter;
        if (!history_model_set_iter(rows.model, &iter, row)) break;
        texts.set_colour(text_colour(rows, &iter, gtk_tree_selection_iter_is_selected(rows.selection, &iter)));
        add_row_texts(rows, &iter, row_y(rows, row), &texts);
    }
}

// The focus line around the cursor row, across the rows area.
void paint_focus_line(const RowsInSight &rows) {
    if (rows.cursor_row < rows.first || rows.cursor_row > rows.last) return;
    GtkTreeIter iter;
    history_model_set_iter(rows.model, &iter, rows.cursor_row);
    gtk_paint_focus(rows.style, rows.event->window, row_state(rows, &iter), &rows.event->area, rows.widget,
                    "treeview", 0, row_y(rows, rows.cursor_row), rows.bin_width, rows.row0.height);
}

// Draws the exposed rows; false (nothing drawn) where GTK has to. The backgrounds
// first, then the texts over them in one batch, then the focus line.
bool draw_rows(GtkWidget *widget, GdkEventExpose *event) {
    RowsInSight rows;
    if (!find_rows_in_sight(widget, event, &rows)) return false;
    paint_backgrounds(rows);
    cairo_t *cr = gdk_cairo_create(event->window);
    gdk_cairo_region(cr, event->region);
    cairo_clip(cr);
    draw_texts(rows, cr);
    paint_focus_line(rows);
    cairo_destroy(cr);
    return true;
}

gboolean bus_tree_expose(GtkWidget *widget, GdkEventExpose *event) {
    if (BUS_TREE(widget)->own_drawing && event->window == gtk_tree_view_get_bin_window(GTK_TREE_VIEW(widget)) &&
        draw_rows(widget, event)) {
        ++BUS_TREE(widget)->own_draws;
        return TRUE;
    }
    return GTK_WIDGET_CLASS(bus_tree_parent_class)->expose_event(widget, event);
}

// GTK+ 2's tree view shows the cursor row's focus line after the keyboard moved it, not
// after a click.
gboolean bus_tree_button_press(GtkWidget *widget, GdkEventButton *event) {
    BUS_TREE(widget)->key_focus = FALSE;
    return GTK_WIDGET_CLASS(bus_tree_parent_class)->button_press_event(widget, event);
}

gboolean bus_tree_key_press(GtkWidget *widget, GdkEventKey *event) {
    BUS_TREE(widget)->key_focus = TRUE;
    return GTK_WIDGET_CLASS(bus_tree_parent_class)->key_press_event(widget, event);
}

}  // namespace

static void bus_tree_class_init(BusTreeClass *klass) {
    GtkWidgetClass *widget = GTK_WIDGET_CLASS(klass);
    widget->expose_event = bus_tree_expose;
    widget->button_press_event = bus_tree_button_press;
    widget->key_press_event = bus_tree_key_press;
}

GtkWidget *bus_tree_new() { return GTK_WIDGET(g_object_new(bus_tree_get_type(), nullptr)); }

void bus_tree_set_own_drawing(GtkWidget *tree, bool own) {
    BUS_TREE(tree)->own_drawing = own;
    gtk_widget_queue_draw(tree);
}

uint64_t bus_tree_own_draws(GtkWidget *tree) { return BUS_TREE(tree)->own_draws; }

// The columns' cells measure and draw their text without a pango layout each
// (plain_cell.h).
GtkTreeViewColumn *bus_tree_add_column(GtkWidget *tree, const char *title, int model_column, const char *sample,
                                       int width, bool monospace) {
    GtkCellRenderer *cell = plain_cell_new();
    if (monospace) g_object_set(cell, "family", "Monospace", nullptr);
    if (sample != nullptr) {
        PangoLayout *layout = gtk_widget_create_pango_layout(tree, sample);
        if (monospace) {
            PangoFontDescription *font = pango_font_description_copy(pango_context_get_font_description(
                pango_layout_get_context(layout)));
            pango_font_description_set_family(font, "Monospace");
            pango_layout_set_font_description(layout, font);
            pango_font_description_free(font);
        }
        int text_width = 0;
        pango_layout_get_pixel_size(layout, &text_width, nullptr);
        g_object_unref(layout);
        width = text_width + 16;
    }
    GtkTreeViewColumn *c = gtk_tree_view_column_new_with_attributes(title, cell, "text", model_column,
                                                                    "foreground", kColColour, nullptr);
    gtk_tree_view_column_set_sizing(c, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_fixed_width(c, width);
    gtk_tree_view_column_set_resizable(c, TRUE);
    g_object_set_data(G_OBJECT(c), kModelColumnKey, GINT_TO_POINTER(model_column + 1));
    gtk_tree_view_append_column(GTK_TREE_VIEW(tree), c);
    return c;
}

}  // namespace lorvex
