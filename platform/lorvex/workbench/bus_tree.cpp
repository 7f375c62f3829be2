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

// Draws the exposed rows; false (nothing drawn) where GTK has to.
bool draw_rows(GtkWidget *widget, GdkEventExpose *event) {
    GtkTreeView *tree = GTK_TREE_VIEW(widget);
    GtkTreeModel *model = gtk_tree_view_get_model(tree);
    if (model == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(model, history_model_get_type())) return false;
    HistoryModel *m = HISTORY_MODEL(model);
    if (m->store == nullptr || m->count <= 0) return false;
    if (!gtk_widget_is_sensitive(widget) || gtk_widget_get_direction(widget) == GTK_TEXT_DIR_RTL) return false;
    GtkTreePath *first_path = gtk_tree_path_new_from_indices(0, -1);
    GdkRectangle row0;
    gtk_tree_view_get_background_area(tree, first_path, nullptr, &row0);
    const int row_height = row0.height;
    if (row_height <= 0) {  // not laid out yet
        gtk_tree_path_free(first_path);
        return false;
    }
    // The columns in sight: each a plain cell showing a column of the row model.
    DrawnColumn columns[16];
    int count = 0;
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
                count == 16) {
                known = false;
            } else {
                DrawnColumn &c = columns[count++];
                c.column = column;
                c.cell = GTK_CELL_RENDERER(cells->data);
                c.model_column = model_column;
                gtk_tree_view_get_cell_area(tree, first_path, column, &c.cell_area);
            }
        }
        g_list_free(cells);
        x += width;
    }
    g_list_free(list);
    gtk_tree_path_free(first_path);
    if (!known) return false;
    const int total_width = x;

    // The rows that meet the exposed area.
    const GdkRectangle &area = event->area;
    const int first = std::max(0, (area.y - row0.y) / row_height);
    const int last = std::min(m->count - 1, (area.y + area.height - 1 - row0.y) / row_height);
    GtkStyle *style = gtk_widget_get_style(widget);
    gboolean allow_rules = TRUE;
    gint focus_line_width = 1;
    gtk_widget_style_get(widget, "allow-rules", &allow_rules, "focus-line-width", &focus_line_width, nullptr);
    const bool ruled = allow_rules && gtk_tree_view_get_rules_hint(tree);
    const bool focused = gtk_widget_has_focus(widget);
    GtkTreeSelection *selection = gtk_tree_view_get_selection(tree);
    GtkTreePath *cursor = nullptr;
    if (focused && BUS_TREE(widget)->key_focus) gtk_tree_view_get_cursor(tree, &cursor, nullptr);
    gint bin_width = total_width;
    gdk_drawable_get_size(event->window, &bin_width, nullptr);
    const int cursor_row = cursor != nullptr ? gtk_tree_path_get_indices(cursor)[0] : -1;
    if (cursor != nullptr) gtk_tree_path_free(cursor);

    // The backgrounds first, then the texts over them in one batch, then the focus line.
    for (int row = first; row <= last; ++row) {
        GtkTreeIter iter;
        if (!history_model_set_iter(m, &iter, row)) break;
        const int y = row0.y + row * row_height;
        const bool odd = (row % 2) == 1;
        const char *detail = ruled ? (odd ? "cell_odd_ruled" : "cell_even_ruled") : (odd ? "cell_odd" : "cell_even");
        const GtkStateType state = gtk_tree_selection_iter_is_selected(selection, &iter) ? GTK_STATE_SELECTED
                                                                                          : GTK_STATE_NORMAL;
        // One background across the columns (GTK paints one per cell, alike).
        gtk_paint_flat_box(style, event->window, state, GTK_SHADOW_NONE, &event->area, widget, detail, 0, y,
                           total_width, row_height);
    }
    cairo_t *cr = gdk_cairo_create(event->window);
    gdk_cairo_region(cr, event->region);
    cairo_clip(cr);
    {
        PlainTextBatch texts(cr);
        for (int row = first; row <= last; ++row) {
            GtkTreeIter iter;
            if (!history_model_set_iter(m, &iter, row)) break;
            const int y = row0.y + row * row_height;
            const bool selected = gtk_tree_selection_iter_is_selected(selection, &iter);
            GdkColor colour;
            bool own_colour = false;
            if (!selected) {
                GValue value = G_VALUE_INIT;
                history_model_get_value(m, &iter, kColColour, &value);
                own_colour = row_colour(g_value_get_string(&value), &colour);
                g_value_unset(&value);
            }
            if (!own_colour) {
                colour = style->text[selected ? (focused ? GTK_STATE_SELECTED : GTK_STATE_ACTIVE) : GTK_STATE_NORMAL];
            }
            texts.set_colour(colour);
            for (int c = 0; c < count; ++c) {
                GdkRectangle cell = columns[c].cell_area;
                cell.y += y - row0.y;
                // The renderer's own area within the cell, as the column gives it.
                cell.x += focus_line_width;
                cell.y += focus_line_width;
                cell.width -= 2 * focus_line_width;
                cell.height -= 2 * focus_line_width;
                GdkRectangle clip;
                if (!gdk_rectangle_intersect(&cell, &area, &clip)) continue;
                GValue value = G_VALUE_INIT;
                history_model_get_value(m, &iter, columns[c].model_column, &value);
                texts.add(columns[c].cell, widget, g_value_get_string(&value), cell, clip);
                g_value_unset(&value);
            }
        }
    }
    if (cursor_row >= first && cursor_row <= last) {
        GtkTreeIter iter;
        history_model_set_iter(m, &iter, cursor_row);
        const GtkStateType state = gtk_tree_selection_iter_is_selected(selection, &iter) ? GTK_STATE_SELECTED
                                                                                          : GTK_STATE_NORMAL;
        gtk_paint_focus(style, event->window, state, &event->area, widget, "treeview", 0,
                        row0.y + cursor_row * row_height, bin_width, row_height);
    }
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
