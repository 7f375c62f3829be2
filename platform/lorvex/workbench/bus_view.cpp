#include "platform/lorvex/workbench/bus_view.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gdk/gdkkeysyms.h>
#include <new>

#include "base/time_text.h"
#include "platform/ferro/candump.h"
#include "platform/lorvex/workbench/layout_boundary.h"
#include "platform/lorvex/workbench/log_save.h"
#include "platform/lorvex/workbench/plain_cell.h"
#include "platform/lorvex/workbench/save_dialog.h"
#include "platform/lorvex/workbench/widget_find.h"

namespace lorvex {

// ---- cell texts ----

std::string row_time_text(int64_t time_us) {
    const time_t seconds = time_t(time_us / 1000000);
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr) return "?";
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  int((time_us % 1000000) / 1000));
    return text;
}

std::string row_seconds_text(int64_t span_us) {
    char text[SECONDS_TEXT_SIZE];
    return std::string(text, seconds_text(text, span_us));
}

std::string row_identifier_text(const can_frame &frame) {
    char text[16];
    if (frame.flags & CAN_FLAG_EXTENDED) {
        std::snprintf(text, sizeof text, "%08X", frame.identifier & 0x1FFFFFFFu);
    } else {
        std::snprintf(text, sizeof text, "%03X", frame.identifier & 0x7FFu);
    }
    return text;
}

std::string row_data_text(const can_frame &frame) {
    const unsigned length = frame.length > 8 ? 8 : frame.length;
    if (frame.flags & CAN_FLAG_REMOTE) return "remote, length " + std::to_string(length);
    std::string text;
    char byte[4];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", frame.data[i]);
        text += byte;
    }
    return text;
}

const KindChoice *kind_choices(size_t *count) {
    using monitor::FrameKind;
    using RowFilter = monitor::HistoryFilter;
    static const uint32_t all = (1u << monitor::kFrameKindCount) - 1;
    static const KindChoice choices[] = {
        {"All kinds", all},
        {"All but PDO, SYNC", all & ~RowFilter::bit(FrameKind::pdo) & ~RowFilter::bit(FrameKind::sync)},
        {"NMT", RowFilter::bit(FrameKind::nmt)},
        {"NMT, heartbeat",
         RowFilter::bit(FrameKind::nmt) | RowFilter::bit(FrameKind::boot_up) | RowFilter::bit(FrameKind::heartbeat)},
        {"SYNC", RowFilter::bit(FrameKind::sync)},
        {"TIME", RowFilter::bit(FrameKind::time)},
        {"EMCY", RowFilter::bit(FrameKind::emergency)},
        {"Boot-up", RowFilter::bit(FrameKind::boot_up)},
        {"Heartbeat", RowFilter::bit(FrameKind::heartbeat)},
        {"SDO", RowFilter::bit(FrameKind::sdo)},
        {"PDO", RowFilter::bit(FrameKind::pdo)},
        {"LSS", RowFilter::bit(FrameKind::lss)},
        {"Other", RowFilter::bit(FrameKind::other)},
    };
    *count = G_N_ELEMENTS(choices);
    return choices;
}

// ---- RowModel: a GtkTreeModel list over the shown rows of the store ----
//
// Row i of the model is shown row i + base of the store. base is 0 except while the
// rows that left the front are being removed one signal at a time: the store has moved
// on already, the view not yet.

namespace {

enum Column { kColTime, kColDirection, kColIdentifier, kColData, kColText, kColColour, kColumnCount };

struct RowModel {
    GObject parent;
    monitor::FrameHistory *store;
    const monitor::FrameDecoder *decoder;
    int time_format;  // BusView::TimeFormat
    gint count;    // rows the view knows of, at most BusView::kWindowRows
    size_t start;  // the shown row that model row 0 shows
    gint stamp;
    // The last row decoded: the view asks for its text and its colour one after the
    // other, and the row is decoded once.
    gint decoded_index;
    gint decoded_stamp;
    uint64_t decoded_sequence;
    monitor::DecodedFrame decoded;
};

struct RowModelClass {
    GObjectClass parent_class;
};

void row_model_tree_model_init(GtkTreeModelIface *iface);

G_DEFINE_TYPE_WITH_CODE(RowModel, row_model, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(GTK_TYPE_TREE_MODEL, row_model_tree_model_init))

#define ROW_MODEL(o) (G_TYPE_CHECK_INSTANCE_CAST((o), row_model_get_type(), RowModel))

void row_model_init(RowModel *self) {
    self->store = nullptr;
    self->decoder = nullptr;
    self->time_format = 0;
    self->decoded_index = -1;
    self->decoded_stamp = 0;
    self->decoded_sequence = 0;
    new (&self->decoded) monitor::DecodedFrame();
    self->count = 0;
    self->start = 0;
    self->stamp = g_random_int();
}

void row_model_class_init(RowModelClass *) {}

GtkTreeModelFlags rm_get_flags(GtkTreeModel *) { return GTK_TREE_MODEL_LIST_ONLY; }

gint rm_get_n_columns(GtkTreeModel *) { return kColumnCount; }

GType rm_get_column_type(GtkTreeModel *, gint) { return G_TYPE_STRING; }

bool rm_set_iter(RowModel *m, GtkTreeIter *iter, gint index) {
    if (index < 0 || index >= m->count) {
        iter->stamp = 0;
        return false;
    }
    iter->stamp = m->stamp;
    iter->user_data = GINT_TO_POINTER(index);
    iter->user_data2 = nullptr;
    iter->user_data3 = nullptr;
    return true;
}

gint rm_index(GtkTreeIter *iter) { return GPOINTER_TO_INT(iter->user_data); }

gboolean rm_get_iter(GtkTreeModel *model, GtkTreeIter *iter, GtkTreePath *path) {
    if (gtk_tree_path_get_depth(path) != 1) return FALSE;
    return rm_set_iter(ROW_MODEL(model), iter, gtk_tree_path_get_indices(path)[0]);
}

GtkTreePath *rm_get_path(GtkTreeModel *, GtkTreeIter *iter) {
    GtkTreePath *path = gtk_tree_path_new();
    gtk_tree_path_append_index(path, rm_index(iter));
    return path;
}

void rm_get_value(GtkTreeModel *model, GtkTreeIter *iter, gint column, GValue *value) {
    RowModel *m = ROW_MODEL(model);
    g_value_init(value, G_TYPE_STRING);
    if (m->store == nullptr || rm_index(iter) < 0) return;
    const size_t i = m->start + size_t(rm_index(iter));
    if (i >= m->store->shown_count()) return;
    const monitor::HistoryRow row = m->store->shown(size_t(i));
    const auto decoded = [&]() -> const monitor::DecodedFrame & {
        if (m->decoded_index != gint(i) || m->decoded_stamp != m->stamp || m->decoded_sequence != row.sequence) {
            m->store->decode(i, *m->decoder, &m->decoded);
            m->decoded_index = gint(i);
            m->decoded_stamp = m->stamp;
            m->decoded_sequence = row.sequence;
        }
        return m->decoded;
    };
    switch (column) {
    case kColTime:
        if (m->time_format == 1) {
            g_value_set_string(value, row_seconds_text(row.time_us - m->store->first_time_us()).c_str());
        } else if (m->time_format == 2) {
            g_value_set_string(value, row_seconds_text(i > 0 ? row.time_us - m->store->shown(i - 1).time_us : 0).c_str());
        } else {
            g_value_set_string(value, row_time_text(row.time_us).c_str());
        }
        break;
    case kColDirection:
        g_value_set_static_string(value, row.direction == monitor::Direction::sent ? "Tx" : "Rx");
        break;
    case kColIdentifier: g_value_set_string(value, row_identifier_text(row.frame).c_str()); break;
    case kColData: g_value_set_string(value, row_data_text(row.frame).c_str()); break;
    case kColText: g_value_set_string(value, decoded().text); break;
    case kColColour:
        if (decoded().malformed) {
            g_value_set_static_string(value, "#B00000");
        } else if (row.kind == monitor::FrameKind::emergency) {
            g_value_set_static_string(value, "#A04000");
        } else if (row.direction == monitor::Direction::sent) {
            g_value_set_static_string(value, "#1A4F9C");
        }
        break;
    default: break;
    }
}

gboolean rm_iter_next(GtkTreeModel *model, GtkTreeIter *iter) {
    return rm_set_iter(ROW_MODEL(model), iter, rm_index(iter) + 1);
}

gboolean rm_iter_children(GtkTreeModel *model, GtkTreeIter *iter, GtkTreeIter *parent) {
    if (parent != nullptr) return FALSE;
    return rm_set_iter(ROW_MODEL(model), iter, 0);
}

gboolean rm_iter_has_child(GtkTreeModel *, GtkTreeIter *) { return FALSE; }

gint rm_iter_n_children(GtkTreeModel *model, GtkTreeIter *iter) {
    return iter == nullptr ? ROW_MODEL(model)->count : 0;
}

gboolean rm_iter_nth_child(GtkTreeModel *model, GtkTreeIter *iter, GtkTreeIter *parent, gint n) {
    if (parent != nullptr) return FALSE;
    return rm_set_iter(ROW_MODEL(model), iter, n);
}

gboolean rm_iter_parent(GtkTreeModel *, GtkTreeIter *, GtkTreeIter *) { return FALSE; }

void row_model_tree_model_init(GtkTreeModelIface *iface) {
    iface->get_flags = rm_get_flags;
    iface->get_n_columns = rm_get_n_columns;
    iface->get_column_type = rm_get_column_type;
    iface->get_iter = rm_get_iter;
    iface->get_path = rm_get_path;
    iface->get_value = rm_get_value;
    iface->iter_next = rm_iter_next;
    iface->iter_children = rm_iter_children;
    iface->iter_has_child = rm_iter_has_child;
    iface->iter_n_children = rm_iter_n_children;
    iface->iter_nth_child = rm_iter_nth_child;
    iface->iter_parent = rm_iter_parent;
}

// ---- the rows' text cells ----
//
// The columns' cells measure and draw their text without a pango layout each
// (plain_cell.h).

// The model column that a column added by add_column shows, kept on the column.
const char kModelColumnKey[] = "lorvex-model-column";

// ---- BusTree: the tree view, with the rows drawn in one pass ----
//
// GTK+ 2's tree view draws a row cell by cell: for each cell it copies the row's values
// into the renderer as properties (a GValue and a notification for each), looks up its
// style properties, works out the cell's areas and clip regions and paints the cell's
// background, before the renderer draws its text. While following, all rows in sight
// are drawn again at every refresh, and that bookkeeping was most of what they cost.
// BusTree draws the rows area itself: per row one background, as the theme paints a
// row of a tree view (the ruled rows, the selected state), then the texts of the row
// model read straight from the history and drawn as each column's plain cell draws
// them, at the places GTK gives them (gtk_tree_view_get_cell_area), the glyphs of one
// font and colour in one call for all rows in sight (PlainTextBatch), then the focus
// line of the cursor row. The header, the scrolling, the
// selection, the keyboard and everything else stay the tree view's own; whatever the
// rows area holds that BusTree does not know (another model, no rows yet, a column of
// another renderer, a right-to-left or insensitive view) GTK draws as before.
struct BusTree {
    GtkTreeView parent;
    gboolean own_drawing;
    gboolean key_focus;  // the cursor row's focus line is drawn: after keys, not after clicks
    guint64 own_draws;   // exposes of the rows area drawn here
};

struct BusTreeClass {
    GtkTreeViewClass parent_class;
};

G_DEFINE_TYPE(BusTree, bus_tree, GTK_TYPE_TREE_VIEW)

#define BUS_TREE(o) (G_TYPE_CHECK_INSTANCE_CAST((o), bus_tree_get_type(), BusTree))

void bus_tree_init(BusTree *self) {
    self->own_drawing = TRUE;
    self->key_focus = TRUE;
    self->own_draws = 0;
}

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
    if (model == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(model, row_model_get_type())) return false;
    RowModel *m = ROW_MODEL(model);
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
        if (!rm_set_iter(m, &iter, row)) break;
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
            if (!rm_set_iter(m, &iter, row)) break;
            const int y = row0.y + row * row_height;
            const bool selected = gtk_tree_selection_iter_is_selected(selection, &iter);
            GdkColor colour;
            bool own_colour = false;
            if (!selected) {
                GValue value = G_VALUE_INIT;
                rm_get_value(model, &iter, kColColour, &value);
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
                rm_get_value(model, &iter, columns[c].model_column, &value);
                texts.add(columns[c].cell, widget, g_value_get_string(&value), cell, clip);
                g_value_unset(&value);
            }
        }
    }
    if (cursor_row >= first && cursor_row <= last) {
        GtkTreeIter iter;
        rm_set_iter(m, &iter, cursor_row);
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

void bus_tree_class_init(BusTreeClass *klass) {
    GtkWidgetClass *widget = GTK_WIDGET_CLASS(klass);
    widget->expose_event = bus_tree_expose;
    widget->button_press_event = bus_tree_button_press;
    widget->key_press_event = bus_tree_key_press;
}

// A fixed-width column (the view's fixed-height mode needs them) as wide as `sample`
// in the view's font, or `width` pixels without a sample.
GtkTreeViewColumn *add_column(GtkWidget *tree, const char *title, int column, const char *sample, int width,
                              bool monospace) {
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
    GtkTreeViewColumn *c = gtk_tree_view_column_new_with_attributes(title, cell, "text", column,
                                                                    "foreground", kColColour, nullptr);
    gtk_tree_view_column_set_sizing(c, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_fixed_width(c, width);
    gtk_tree_view_column_set_resizable(c, TRUE);
    g_object_set_data(G_OBJECT(c), kModelColumnKey, GINT_TO_POINTER(column + 1));
    gtk_tree_view_append_column(GTK_TREE_VIEW(tree), c);
    return c;
}

// "All", "Rx", "Tx": the direction selector, as HistoryFilter::directions.
const uint8_t kDirectionChoices[] = {monitor::HistoryFilter::kReceived | monitor::HistoryFilter::kSent,
                                     monitor::HistoryFilter::kReceived, monitor::HistoryFilter::kSent};
const char *const kDirectionLabels[] = {"Rx and Tx", "Rx", "Tx"};

// The pixel width of a text in a widget's font.
int text_width(GtkWidget *widget, const std::string &text) {
    PangoLayout *layout = gtk_widget_create_pango_layout(widget, text.c_str());
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
    return width;
}

}  // namespace

// ---- BusView ----

BusView::BusView(monitor::FrameHistory &rows, const monitor::FrameDecoder &decoder, std::string interface)
    : rows_(rows), decoder_(decoder), interface_(std::move(interface)) {
    RowModel *model = ROW_MODEL(g_object_new(row_model_get_type(), nullptr));
    model->store = &rows_;
    model->decoder = &decoder_;
    model_ = G_OBJECT(model);

    box_ = gtk_vbox_new(FALSE, 2);
    g_object_ref_sink(box_);

    GtkWidget *bar = gtk_hbox_new(FALSE, 4);
    pause_ = gtk_toggle_button_new_with_label("Pause");
    gtk_widget_set_tooltip_text(pause_, "Keep the shown rows while the bus goes on (Space)");
    g_signal_connect(pause_, "toggled", G_CALLBACK(&BusView::on_pause_toggled), this);
    gtk_box_pack_start(GTK_BOX(bar), pause_, FALSE, FALSE, 0);
    follow_ = gtk_toggle_button_new_with_label("Follow");
    gtk_widget_set_tooltip_text(follow_, "Keep the newest row in sight (End); scrolling up or selecting stops it");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(follow_), TRUE);
    g_signal_connect(follow_, "toggled", G_CALLBACK(&BusView::on_follow_toggled), this);
    gtk_box_pack_start(GTK_BOX(bar), follow_, FALSE, FALSE, 0);
    GtkWidget *clear = gtk_button_new_with_label("Clear");
    g_signal_connect(clear, "clicked", G_CALLBACK(&BusView::on_clear_clicked), this);
    gtk_box_pack_start(GTK_BOX(bar), clear, FALSE, FALSE, 0);

    gtk_box_pack_start(GTK_BOX(bar), gtk_label_new("  Node"), FALSE, FALSE, 0);
    node_spin_ = gtk_spin_button_new_with_range(0, 127, 1);
    gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(node_spin_), FALSE);
    gtk_entry_set_width_chars(GTK_ENTRY(node_spin_), 4);
    g_signal_connect(node_spin_, "output", G_CALLBACK(&BusView::on_node_output), this);
    g_signal_connect(node_spin_, "input", G_CALLBACK(&BusView::on_node_input), this);
    g_signal_connect(node_spin_, "value-changed", G_CALLBACK(&BusView::on_filter_changed), this);
    gtk_widget_set_tooltip_text(node_spin_, "Show the frames of one node-id (\"all\": every node)");
    gtk_box_pack_start(GTK_BOX(bar), node_spin_, FALSE, FALSE, 0);

    gtk_box_pack_start(GTK_BOX(bar), gtk_label_new("  Kind"), FALSE, FALSE, 0);
    kind_combo_ = gtk_combo_box_new_text();
    size_t count = 0;
    const KindChoice *choices = kind_choices(&count);
    for (size_t i = 0; i < count; ++i) gtk_combo_box_append_text(GTK_COMBO_BOX(kind_combo_), choices[i].label);
    gtk_combo_box_set_active(GTK_COMBO_BOX(kind_combo_), 0);
    g_signal_connect(kind_combo_, "changed", G_CALLBACK(&BusView::on_filter_changed), this);
    gtk_box_pack_start(GTK_BOX(bar), kind_combo_, FALSE, FALSE, 0);

    GtkWidget *save = gtk_button_new_with_label("Save log...");
    gtk_widget_set_tooltip_text(save, "Save the shown frames (the whole history, or what the filter shows) as a candump log");
    g_signal_connect(save, "clicked", G_CALLBACK(&BusView::on_save_clicked), this);
    gtk_box_pack_start(GTK_BOX(bar), save, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);

    // Second row: identifier rules, direction, search.
    GtkWidget *filters = gtk_hbox_new(FALSE, 4);
    gtk_box_pack_start(GTK_BOX(filters), gtk_label_new("IDs"), FALSE, FALSE, 0);
    ids_entry_ = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(ids_entry_), 16);
    gtk_widget_set_tooltip_text(ids_entry_,
                                "Identifiers as candump filters, comma-separated, Enter applies: 181 (one), "
                                "180-1FF (a range), 580:780 (id:mask), 700~780 or ~181 (hidden)");
    g_signal_connect(ids_entry_, "activate", G_CALLBACK(&BusView::on_ids_activate), this);
    gtk_box_pack_start(GTK_BOX(filters), ids_entry_, FALSE, FALSE, 0);
    direction_combo_ = gtk_combo_box_new_text();
    for (const char *label : kDirectionLabels) gtk_combo_box_append_text(GTK_COMBO_BOX(direction_combo_), label);
    gtk_combo_box_set_active(GTK_COMBO_BOX(direction_combo_), 0);
    g_signal_connect(direction_combo_, "changed", G_CALLBACK(&BusView::on_direction_changed), this);
    gtk_box_pack_start(GTK_BOX(filters), direction_combo_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(filters), gtk_label_new("  Search"), FALSE, FALSE, 0);
    find_entry_ = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(find_entry_), 14);
    gtk_widget_set_tooltip_text(find_entry_, "Text in the decoded column (Enter: next row with it; Esc stops a search)");
    g_signal_connect(find_entry_, "activate", G_CALLBACK(&BusView::on_find_activate), this);
    g_signal_connect(find_entry_, "key-press-event", G_CALLBACK(&BusView::on_find_key), this);
    gtk_box_pack_start(GTK_BOX(filters), find_entry_, FALSE, FALSE, 0);
    GtkWidget *previous = gtk_button_new_with_label("Previous");
    g_signal_connect(previous, "clicked", G_CALLBACK(&BusView::on_find_previous), this);
    gtk_box_pack_start(GTK_BOX(filters), previous, FALSE, FALSE, 0);
    GtkWidget *next = gtk_button_new_with_label("Next");
    g_signal_connect(next, "clicked", G_CALLBACK(&BusView::on_find_next), this);
    gtk_box_pack_start(GTK_BOX(filters), next, FALSE, FALSE, 0);
    message_ = gtk_label_new("");
    gtk_misc_set_alignment(GTK_MISC(message_), 0.0f, 0.5f);
    gtk_label_set_ellipsize(GTK_LABEL(message_), PANGO_ELLIPSIZE_END);
    gtk_box_pack_start(GTK_BOX(filters), message_, TRUE, TRUE, 4);
    gtk_box_pack_start(GTK_BOX(box_), filters, FALSE, FALSE, 0);

    // The counts on a line of their own, in the form that fits (fit_counts).
    counts_ = gtk_label_new("");
    gtk_misc_set_alignment(GTK_MISC(counts_), 0.0f, 0.5f);
    gtk_widget_set_size_request(counts_, 1, -1);
    g_signal_connect(counts_, "size-allocate", G_CALLBACK(&BusView::on_counts_allocate), this);
    g_signal_connect(counts_, "style-set", G_CALLBACK(+[](GtkWidget *, GtkStyle *, gpointer self) {
                         auto *view = static_cast<BusView *>(self);
                         for (std::string &measured : view->counts_measured_) measured.clear();
                     }), this);
    GtkWidget *counts_line = gtk_hbox_new(FALSE, 0);
    gtk_box_pack_start(GTK_BOX(counts_line), counts_, TRUE, TRUE, 0);
    // The counts change with every refresh while frames arrive; the label's request
    // does not depend on its text, so its line is laid out again for it and nothing
    // else: not the rows below, not the window.
    gtk_box_pack_start(GTK_BOX(box_), layout_boundary(counts_line), FALSE, FALSE, 0);

    tree_ = GTK_WIDGET(g_object_new(bus_tree_get_type(), nullptr));
    columns_[int(Column::time)] = add_column(tree_, "Time", kColTime, "00:00:00.000", 0, false);
    columns_[int(Column::direction)] = add_column(tree_, "Dir", kColDirection, "Dir", 0, false);
    columns_[int(Column::identifier)] = add_column(tree_, "ID", kColIdentifier, "18FFFFFF", 0, true);
    columns_[int(Column::data)] = add_column(tree_, "Data", kColData, "FF FF FF FF FF FF FF FF", 0, true);
    columns_[int(Column::decoded)] = add_column(tree_, "Decoded", kColText, nullptr, 1400, false);
    // A right-click on a header offers the columns to show. The header's button takes
    // pointer events only from a clickable column; a left click sorts nothing.
    for (GtkTreeViewColumn *column : columns_) {
        GtkWidget *title = gtk_label_new(gtk_tree_view_column_get_title(column));
        gtk_widget_show(title);
        gtk_tree_view_column_set_widget(column, title);
        gtk_tree_view_column_set_clickable(column, TRUE);
        GtkWidget *button = gtk_widget_get_ancestor(title, GTK_TYPE_BUTTON);
        if (button != nullptr) {
            g_signal_connect(button, "button-press-event", G_CALLBACK(&BusView::on_header_button), this);
        }
    }
    // The tree view gives its last column the width left over and repaints that column
    // at every size allocation, which rows added cause four times a second: an empty
    // column last takes that, and the decoded texts are painted once per refresh.
    GtkTreeViewColumn *filler = gtk_tree_view_column_new();
    gtk_tree_view_column_set_sizing(filler, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_fixed_width(filler, 1);
    gtk_tree_view_append_column(GTK_TREE_VIEW(tree_), filler);
    gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(tree_), TRUE);
    gtk_tree_view_set_rules_hint(GTK_TREE_VIEW(tree_), TRUE);
    gtk_tree_view_set_enable_search(GTK_TREE_VIEW(tree_), FALSE);
    gtk_tree_view_set_model(GTK_TREE_VIEW(tree_), GTK_TREE_MODEL(model_));
    // Several rows may be selected (to copy them); focusing the view selects none.
    GtkTreeSelection *selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_));
    gtk_tree_selection_set_mode(selection, GTK_SELECTION_MULTIPLE);
    g_signal_connect(selection, "changed", G_CALLBACK(&BusView::on_selection_changed), this);
    g_signal_connect(tree_, "button-press-event", G_CALLBACK(&BusView::on_tree_button), this);
    g_signal_connect(tree_, "key-press-event", G_CALLBACK(&BusView::on_tree_key), this);
    selection_ = G_OBJECT(g_object_ref(selection));  // outlives the tree if the window goes first

    scroll_ = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll_), GTK_POLICY_AUTOMATIC, GTK_POLICY_ALWAYS);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll_), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scroll_), tree_);
    // New rows make the tree view ask for a new layout; its scrolled window's own size
    // does not depend on the rows, so the layout is done from just above it and goes
    // no further up (the window and the panel are not laid out again four times a
    // second).
    gtk_box_pack_start(GTK_BOX(box_), layout_boundary(scroll_), TRUE, TRUE, 0);
    GtkAdjustment *adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll_));
    g_signal_connect(adj, "value-changed", G_CALLBACK(&BusView::on_scrolled), this);
    adjustment_ = G_OBJECT(g_object_ref(adj));
    // The new end of the rows is kept in sight before the scroll bar and the tree view
    // hear of it: an emission hook runs ahead of the adjustment's handlers, so that the
    // scroll bar sees its slider stay at the end and is not drawn twice for nothing (up
    // with the larger range, down again with the value) at every refresh.
    changed_hook_ = g_signal_add_emission_hook(g_signal_lookup("changed", GTK_TYPE_ADJUSTMENT), 0,
                                               &BusView::on_adjustment_changed_hook, this, nullptr);
    gtk_widget_show_all(box_);
    update_counts();
}

BusView::~BusView() {
    stop_search(std::string());
    g_signal_remove_emission_hook(g_signal_lookup("changed", GTK_TYPE_ADJUSTMENT), changed_hook_);
    g_signal_handlers_disconnect_matched(adjustment_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_signal_handlers_disconnect_matched(selection_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_object_unref(adjustment_);
    g_object_unref(selection_);
    disconnect_handlers(box_, this);
    gtk_widget_destroy(box_);  // the tree view lets go of the model
    g_object_unref(box_);
    ROW_MODEL(model_)->store = nullptr;
    g_object_unref(model_);
}

GtkTreeModel *BusView::model() const { return GTK_TREE_MODEL(model_); }

uint64_t BusView::own_row_draws() const { return BUS_TREE(tree_)->own_draws; }

void BusView::set_own_row_drawing(bool own) {
    BUS_TREE(tree_)->own_drawing = own;
    gtk_widget_queue_draw(tree_);
}

void BusView::load_window(size_t start) {
    RowModel *m = ROW_MODEL(model_);
    const size_t total = rows_.shown_count();
    const size_t count = std::min(total, kWindowRows);
    ++moving_;
    gtk_tree_view_set_model(GTK_TREE_VIEW(tree_), nullptr);
    m->start = std::min(start, total - count);
    m->count = gint(count);
    ++m->stamp;
    gtk_tree_view_set_model(GTK_TREE_VIEW(tree_), GTK_TREE_MODEL(model_));
    --moving_;
}

void BusView::show_row(size_t index, float align) {
    RowModel *m = ROW_MODEL(model_);
    if (index < m->start || index >= m->start + size_t(m->count)) {
        load_window(index > kWindowRows / 2 ? index - kWindowRows / 2 : 0);
    }
    if (m->count <= 0 || index < m->start) return;
    ++moving_;
    GtkTreePath *path = gtk_tree_path_new_from_indices(gint(index - m->start), -1);
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(tree_), path, nullptr, TRUE, align, 0);
    gtk_tree_path_free(path);
    --moving_;
}

int64_t BusView::top_sequence() const {
    RowModel *m = ROW_MODEL(model_);
    GtkTreePath *first = nullptr, *last = nullptr;
    int64_t sequence = -1;
    if (gtk_tree_view_get_visible_range(GTK_TREE_VIEW(tree_), &first, &last)) {
        const size_t index = m->start + size_t(gtk_tree_path_get_indices(first)[0]);
        if (index < rows_.shown_count()) sequence = int64_t(rows_.shown(index).sequence);
    }
    if (first) gtk_tree_path_free(first);
    if (last) gtk_tree_path_free(last);
    return sequence;
}

void BusView::reload(int64_t anchor) {
    if (following_ || anchor < 0) {
        load_window(following_ ? rows_.shown_count() : 0);
        if (following_) scroll_to_end();
        return;
    }
    // The row that was at the top, or the first one after it, stays at the top.
    const size_t index = rows_.index_of_sequence(uint64_t(anchor));
    load_window(index > kWindowRows / 2 ? index - kWindowRows / 2 : 0);
    if (index < rows_.shown_count()) show_row(index, 0.0f);
}

void BusView::scroll_to_end() {
    RowModel *m = ROW_MODEL(model_);
    if (m->count <= 0) return;
    ++moving_;
    GtkTreePath *last = gtk_tree_path_new_from_indices(m->count - 1, -1);
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(tree_), last, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(last);
    // Before the view is laid out, scroll_to_cell only takes note; the adjustment is
    // set here as well, so that following holds from the first refresh.
    GtkAdjustment *adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll_));
    const double end = gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj);
    if (end > 0 && gtk_adjustment_get_value(adj) < end) gtk_adjustment_set_value(adj, end);
    last_value_ = gtk_adjustment_get_value(adj);
    --moving_;
}

void BusView::apply(const monitor::ViewChange &change) {
    RowModel *m = ROW_MODEL(model_);
    GtkAdjustment *adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll_));
    const double value = gtk_adjustment_get_value(adj);
    const double upper = gtk_adjustment_get_upper(adj);
    // Where the engineer looks, before the rows move: following the newest rows, or
    // reading further up.
    const bool follow = following_;
    const double row_height = m->count > 0 ? upper / m->count : 0;  // fixed-height mode

    last_update_ = 0;
    if (change.removed_front == 0 && change.appended == 0) {
        update_counts(false);
        return;
    }
    // The window of rows the model shows, in the shown rows as they are now: the old
    // top row is at moved_start (below 0: it left the ring).
    const size_t total = rows_.shown_count();
    const int64_t moved_start = int64_t(m->start) - int64_t(change.removed_front);
    size_t new_start, new_count;
    if (follow) {
        new_count = std::min(total, kWindowRows);
        new_start = total - new_count;
    } else {
        new_start = size_t(std::max<int64_t>(0, moved_start));
        new_count = std::min(kWindowRows, total - std::min(total, new_start));
    }
    // Rows that moved up in the model: row k now shows what row k + shift showed.
    const int64_t shift = int64_t(new_start) - moved_start;
    const gint target = gint(new_count);
    const gint difference = target > m->count ? target - m->count : m->count - target;
    ++moving_;
    if (difference > gint(kSignalLimit) || (shift > 0 && shift >= m->count)) {
        // Thousands of rows more or fewer (the first second of a full bus, a wider
        // filter): one pass over the window is cheaper than a signal for each.
        int64_t anchor = -1;
        if (!follow && row_height > 0) anchor = moved_start + int64_t(value / row_height);
        last_update_ = 2;
        load_window(new_start);
        if (anchor >= int64_t(new_start) && anchor < int64_t(total)) show_row(size_t(anchor), 0.0f);
    } else {
        // In place. All rows have the same height, so the view's rows stay where they
        // are and only the count changes, at the end: row k of the view now shows what
        // row k + shift showed. At a full bus the window is full and its count stays:
        // a refresh costs the redraw of the visible rows.
        last_update_ = 1;
        m->start = new_start;
        while (m->count > target) {
            --m->count;
            GtkTreePath *path = gtk_tree_path_new_from_indices(m->count, -1);
            gtk_tree_model_row_deleted(GTK_TREE_MODEL(model_), path);
            gtk_tree_path_free(path);
        }
        while (m->count < target) {
            GtkTreeIter iter;
            ++m->count;
            rm_set_iter(m, &iter, m->count - 1);
            GtkTreePath *path = gtk_tree_path_new_from_indices(m->count - 1, -1);
            gtk_tree_model_row_inserted(GTK_TREE_MODEL(model_), path, &iter);
            gtk_tree_path_free(path);
        }
        if (shift > 0) shift_rows(gint(shift), follow, value, row_height);
    }
    --moving_;
    // Following: the rows added make the view lay itself out again, and the adjustment's
    // "changed" then keeps the newest row in sight (on_adjustment_changed): one scroll,
    // one repaint. Only a reload, which lays out nothing before it is drawn, scrolls here.
    if (follow && last_update_ == 2) scroll_to_end();
    update_counts(false);
}

void BusView::shift_rows(gint removed, bool follow, double value, double row_height) {
    RowModel *m = ROW_MODEL(model_);
    // The selection goes with its frame, or away with it.
    GtkTreeSelection *selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_));
    GtkTreeModel *model = nullptr;
    GList *selected = gtk_tree_selection_get_selected_rows(selection, &model);
    if (selected != nullptr) {
        gtk_tree_selection_unselect_all(selection);
        for (GList *l = selected; l != nullptr; l = l->next) {
            const gint index = gtk_tree_path_get_indices(static_cast<GtkTreePath *>(l->data))[0] - removed;
            if (index >= 0 && index < m->count) {
                GtkTreePath *path = gtk_tree_path_new_from_indices(index, -1);
                gtk_tree_selection_select_path(selection, path);
                gtk_tree_path_free(path);
            }
        }
        for (GList *l = selected; l != nullptr; l = l->next) gtk_tree_path_free(static_cast<GtkTreePath *>(l->data));
        g_list_free(selected);
    }
    // The rows in sight have new contents: tell the view (the others it reads when
    // they come into sight).
    GtkTreePath *first = nullptr;
    GtkTreePath *last = nullptr;
    if (gtk_tree_view_get_visible_range(GTK_TREE_VIEW(tree_), &first, &last)) {
        const gint from = gtk_tree_path_get_indices(first)[0];
        const gint to = std::min(gtk_tree_path_get_indices(last)[0] + removed, m->count - 1);
        for (gint i = from; i <= to; ++i) {
            GtkTreeIter iter;
            rm_set_iter(m, &iter, i);
            GtkTreePath *path = gtk_tree_path_new_from_indices(i, -1);
            gtk_tree_model_row_changed(GTK_TREE_MODEL(model_), path, &iter);
            gtk_tree_path_free(path);
        }
    }
    if (first) gtk_tree_path_free(first);
    if (last) gtk_tree_path_free(last);
    gtk_widget_queue_draw(tree_);  // also when the view has not been laid out yet
    // Scrolled up to read: the frames in sight stay in sight, until they leave the ring.
    if (!follow && row_height > 0) {
        GtkAdjustment *adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll_));
        gtk_adjustment_set_value(adj, std::max(0.0, value - removed * row_height));
    }
}

std::string BusView::counts_text(int form) const {
    const std::string shown = grouped(rows_.shown_count());
    switch (form) {
    case 1: return shown + " of " + grouped(rows_.kept_count()) + " rows";
    case 2: return shown + " rows";
    case 3: return shown;
    default: break;
    }
    std::string text = shown + " of " + grouped(rows_.kept_count()) + " rows, " +
                       grouped(rows_.frames_total()) + " frames";
    if (rows_.paused()) text += "; paused";
    return text;
}

void BusView::fit_counts() {
    GtkAllocation a;
    gtk_widget_get_allocation(counts_, &a);
    int form = 0;
    if (a.width > 1) {
        while (form < 3) {
            std::string shape = counts_text(form);
            for (char &c : shape) {
                if (c >= '1' && c <= '9') c = '0';
            }
            if (shape != counts_measured_[form]) {
                counts_widths_[form] = text_width(counts_, shape);
                counts_measured_[form] = std::move(shape);
            }
            if (counts_widths_[form] <= a.width) break;
            ++form;
        }
    }
    const std::string text = counts_text(form);
    if (text != gtk_label_get_text(GTK_LABEL(counts_))) gtk_label_set_text(GTK_LABEL(counts_), text.c_str());
}

void BusView::on_counts_allocate(GtkWidget *, GtkAllocation *, gpointer self) {
    static_cast<BusView *>(self)->fit_counts();
}

void BusView::update_counts(bool at_once) {
    // A label given a text lays itself out again, and asks its box to, even for the
    // same text: only a changed count is set.
    const Counts counts = {rows_.shown_count(), rows_.kept_count(), rows_.frames_total(), rows_.paused()};
    if (counts_set_ && counts == counts_shown_) return;
    // While frames arrive the counts change at every refresh, faster than anyone reads
    // them: a refresh sets them at most once a second (a later one shows the latest).
    // What the engineer does (pause, clear, a filter) shows at once.
    if (!at_once) {
        const int64_t now = clock_();
        if (counts_refreshed_us_ != INT64_MIN && now - counts_refreshed_us_ < kCountsStepUs) return;
        counts_refreshed_us_ = now;
    }
    counts_set_ = true;
    counts_shown_ = counts;
    ++counts_updates_;
    fit_counts();
}

std::string BusView::message() const { return gtk_label_get_text(GTK_LABEL(message_)); }

void BusView::set_message(const std::string &text) { gtk_label_set_text(GTK_LABEL(message_), text.c_str()); }

void BusView::set_time_format(TimeFormat format) {
    time_format_ = format;
    RowModel *m = ROW_MODEL(model_);
    m->time_format = int(format);
    gtk_widget_queue_draw(tree_);
}

std::string BusView::selected_text() const {
    GtkTreeSelection *selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_));
    GList *selected = gtk_tree_selection_get_selected_rows(selection, nullptr);
    std::string text;
    monitor::DecodedFrame decoded;
    for (GList *l = selected; l != nullptr; l = l->next) {
        const size_t i = ROW_MODEL(model_)->start + size_t(gtk_tree_path_get_indices(static_cast<GtkTreePath *>(l->data))[0]);
        if (i >= rows_.shown_count()) continue;
        const monitor::HistoryRow row = rows_.shown(i);
        rows_.decode(i, decoder_, &decoded);
        const ferro::Direction mark =
            row.direction == monitor::Direction::sent ? ferro::Direction::transmitted : ferro::Direction::received;
        text += ferro::format_candump_line(row.time_us, interface_, row.frame, mark) + "  " + decoded.text + "\n";
    }
    g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    return text;
}

bool BusView::copy_selected() {
    const std::string text = selected_text();
    if (text.empty()) return false;
    gtk_clipboard_set_text(gtk_widget_get_clipboard(tree_, GDK_SELECTION_CLIPBOARD), text.c_str(), gint(text.size()));
    gtk_clipboard_set_text(gtk_widget_get_clipboard(tree_, GDK_SELECTION_PRIMARY), text.c_str(), gint(text.size()));
    return true;
}

bool BusView::selected_frame(can_frame *frame) const {
    GtkTreeSelection *selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_));
    GList *selected = gtk_tree_selection_get_selected_rows(selection, nullptr);
    bool found = false;
    if (selected != nullptr) {
        const size_t i = ROW_MODEL(model_)->start + size_t(gtk_tree_path_get_indices(static_cast<GtkTreePath *>(selected->data))[0]);
        if (i < rows_.shown_count()) {
            *frame = rows_.shown(i).frame;
            found = true;
        }
    }
    g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    return found;
}

void BusView::apply_row_action(RowAction action, const can_frame &frame) {
    monitor::IdRule rule;
    rule.extended = (frame.flags & CAN_FLAG_EXTENDED) != 0;
    rule.id = frame.identifier & (rule.extended ? CAN_EXT_ID_MASK : CAN_ID_MASK);
    rule.mask = rule.extended ? CAN_EXT_ID_MASK : CAN_ID_MASK;
    monitor::HistoryFilter filter = rows_.filter();
    if (action == RowAction::only_node) {
        uint8_t node = 0;
        monitor::classify_frame(frame, &node);
        if (node == 0) {
            set_message("this frame belongs to no node");
            return;
        }
        // The node spin button is the control of this filter.
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(node_spin_), node);
        return;
    }
    if (action == RowAction::only_identifier) {
        filter.ids.erase(std::remove_if(filter.ids.begin(), filter.ids.end(),
                                        [](const monitor::IdRule &r) { return !r.negative; }),
                         filter.ids.end());
    } else {
        rule.negative = true;
    }
    filter.ids.push_back(rule);
    set_id_rules(monitor::format_id_rules(filter.ids));
}

// ---- the columns ----

namespace {

struct ColumnName {
    const char *title, *key;
};
const ColumnName kColumnNames[BusView::kColumns] = {
    {"Time", "time"}, {"Dir", "direction"}, {"ID", "identifier"}, {"Data", "data"}, {"Decoded", "decoded"}};

}  // namespace

const char *BusView::column_title(Column column) { return kColumnNames[int(column)].title; }

const char *BusView::column_key(Column column) { return kColumnNames[int(column)].key; }

bool BusView::column_shown(Column column) const { return gtk_tree_view_column_get_visible(columns_[int(column)]); }

bool BusView::set_column_shown(Column column, bool shown) {
    if (column_shown(column) == shown) return true;
    if (!shown) {
        int visible = 0;
        for (GtkTreeViewColumn *c : columns_) visible += gtk_tree_view_column_get_visible(c) ? 1 : 0;
        if (visible <= 1) {
            set_message("one column stays shown");
            return false;
        }
    }
    gtk_tree_view_column_set_visible(columns_[int(column)], shown);
    if (columns_changed_) columns_changed_();
    return true;
}

std::string BusView::columns_text() const {
    std::string text;
    for (int c = 0; c < kColumns; ++c) {
        if (!column_shown(Column(c))) continue;
        if (!text.empty()) text += ',';
        text += kColumnNames[c].key;
    }
    return text;
}

bool BusView::restore_columns(const std::string &text, std::string *error) {
    bool shown[kColumns] = {};
    bool any = false;
    std::string problem;
    for (size_t from = 0; !text.empty() && from <= text.size();) {
        const size_t comma = std::min(text.find(',', from), text.size());
        std::string word = text.substr(from, comma - from);
        word.erase(0, word.find_first_not_of(' '));
        word.erase(word.find_last_not_of(' ') + 1);
        from = comma + 1;
        if (word.empty()) continue;
        int c = 0;
        while (c < kColumns && word != kColumnNames[c].key) ++c;
        if (c == kColumns) {
            problem = "no column is called \"" + word + "\"";
            break;
        }
        shown[c] = any = true;
    }
    if (!text.empty() && problem.empty() && !any) problem = "no column named";
    const bool good = any && problem.empty();
    for (int c = 0; c < kColumns; ++c) gtk_tree_view_column_set_visible(columns_[c], good ? shown[c] : TRUE);
    if (columns_changed_) columns_changed_();
    if (!text.empty() && !good && error != nullptr) {
        *error = "bus view columns \"" + text + "\": " + problem +
                 " (time, direction, identifier, data, decoded); all shown";
    }
    return text.empty() || good;
}

gboolean BusView::on_header_button(GtkWidget *, GdkEventButton *event, gpointer self) {
    if (event->type != GDK_BUTTON_PRESS || event->button != 3) return FALSE;
    static_cast<BusView *>(self)->popup_column_menu(event);
    return TRUE;
}

void BusView::popup_column_menu(GdkEventButton *event) {
    GtkWidget *menu = gtk_menu_new();
    int visible = 0;
    for (int c = 0; c < kColumns; ++c) visible += column_shown(Column(c)) ? 1 : 0;
    for (int c = 0; c < kColumns; ++c) {
        GtkWidget *item = gtk_check_menu_item_new_with_label(kColumnNames[c].title);
        const bool shown = column_shown(Column(c));
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), shown);
        if (shown && visible == 1) gtk_widget_set_sensitive(item, FALSE);  // the last one shown
        g_object_set_data(G_OBJECT(item), "bus-view-column", GINT_TO_POINTER(c));
        g_signal_connect(item, "toggled", G_CALLBACK(+[](GtkCheckMenuItem *item, gpointer self) {
                             const int c = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "bus-view-column"));
                             static_cast<BusView *>(self)->set_column_shown(Column(c),
                                                                            gtk_check_menu_item_get_active(item));
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    g_signal_connect(menu, "selection-done", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, event ? event->button : 0,
                   event ? event->time : gtk_get_current_event_time());
}

void BusView::focus_search() { gtk_widget_grab_focus(find_entry_); }

void BusView::store_state(std::string *ids, int *node, int *kind, int *direction, int *time_format) const {
    *ids = monitor::format_id_rules(rows_.filter().ids);
    *node = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(node_spin_));
    *kind = gtk_combo_box_get_active(GTK_COMBO_BOX(kind_combo_));
    *direction = gtk_combo_box_get_active(GTK_COMBO_BOX(direction_combo_));
    *time_format = int(time_format_);
}

void BusView::restore_state(const std::string &ids, int node, int kind, int direction, int time_format) {
    size_t kinds = 0;
    kind_choices(&kinds);
    if (node >= 0 && node <= 127) gtk_spin_button_set_value(GTK_SPIN_BUTTON(node_spin_), node);
    if (kind >= 0 && size_t(kind) < kinds) gtk_combo_box_set_active(GTK_COMBO_BOX(kind_combo_), kind);
    if (direction >= 0 && direction < 3) gtk_combo_box_set_active(GTK_COMBO_BOX(direction_combo_), direction);
    if (!ids.empty() && !set_id_rules(ids)) set_message("");  // a stored rule that no longer reads: none
    if (time_format >= 0 && time_format <= 2) set_time_format(TimeFormat(time_format));
}

gboolean BusView::on_tree_key(GtkWidget *, GdkEventKey *event, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    if ((event->state & GDK_CONTROL_MASK) && (event->keyval == GDK_c || event->keyval == GDK_C)) {
        view->copy_selected();
        return TRUE;
    }
    return FALSE;
}

gboolean BusView::on_tree_button(GtkWidget *, GdkEventButton *event, gpointer self) {
    if (event->type != GDK_BUTTON_PRESS || event->button != 3) return FALSE;
    auto *view = static_cast<BusView *>(self);
    // The row under the pointer becomes the selection unless it is selected already.
    GtkTreePath *path = nullptr;
    if (gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(view->tree_), gint(event->x), gint(event->y), &path, nullptr,
                                      nullptr, nullptr)) {
        GtkTreeSelection *selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(view->tree_));
        if (!gtk_tree_selection_path_is_selected(selection, path)) {
            gtk_tree_selection_unselect_all(selection);
            gtk_tree_selection_select_path(selection, path);
        }
        gtk_tree_path_free(path);
    }
    view->popup_row_menu(event);
    return TRUE;
}

namespace {

struct RowMenuItem {
    BusView *view;
    int action;  // 0 copy, 1..3 RowAction + 1, 4 send again
};

void on_row_menu_item(GtkMenuItem *, gpointer data) {
    auto *item = static_cast<RowMenuItem *>(data);
    item->view->run_row_menu_action(item->action);
}

}  // namespace

void BusView::run_row_menu_action(int action) {
    can_frame frame;
    if (!selected_frame(&frame)) return;
    switch (action) {
    case 0: copy_selected(); break;
    case 1: apply_row_action(RowAction::only_identifier, frame); break;
    case 2: apply_row_action(RowAction::only_node, frame); break;
    case 3: apply_row_action(RowAction::hide_identifier, frame); break;
    case 4:
        if (send_again_) send_again_(frame);
        break;
    default: break;
    }
}

void BusView::popup_row_menu(GdkEventButton *event) {
    can_frame frame;
    if (!selected_frame(&frame)) return;
    GtkWidget *menu = gtk_menu_new();
    const std::string id = row_identifier_text(frame);
    uint8_t node = 0;
    monitor::classify_frame(frame, &node);
    const std::string labels[] = {
        "Copy rows", "Filter by identifier " + id,
        node ? "Filter by node " + std::to_string(node) : std::string("Filter by node (none)"),
        "Hide identifier " + id, "Send again"};
    for (int action = 0; action < 5; ++action) {
        if (action == 4 && !send_again_) continue;
        GtkWidget *item = gtk_menu_item_new_with_label(labels[action].c_str());
        if (action == 2 && node == 0) gtk_widget_set_sensitive(item, FALSE);
        auto *data = new RowMenuItem{this, action};
        g_signal_connect_data(item, "activate", G_CALLBACK(on_row_menu_item), data,
                              [](gpointer d, GClosure *) { delete static_cast<RowMenuItem *>(d); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    g_signal_connect(menu, "selection-done", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, event ? event->button : 0,
                   event ? event->time : gtk_get_current_event_time());
}

void BusView::set_paused(bool paused) {
    rows_.set_paused(paused);
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(pause_)) != paused) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(pause_), paused);
    }
    update_counts();
}

void BusView::show_first() {
    set_following(false);
    if (rows_.shown_count() != 0) show_row(0, 0.0f);
}

void BusView::set_following(bool follow) {
    following_ = follow;
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(follow_)) != follow) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(follow_), follow);
    }
    if (follow) {
        ++moving_;
        gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_)));
        --moving_;
        scroll_to_end();
    }
}

void BusView::set_filter(int node, uint32_t kinds) {
    monitor::HistoryFilter filter = rows_.filter();
    filter.node = node < 0 || node > 127 ? -1 : node;
    filter.kinds = kinds;
    set_filter(filter);
}

void BusView::set_filter(const monitor::HistoryFilter &filter) {
    const int64_t anchor = top_sequence();
    rows_.publish();  // what waits goes in under the old filter, then all is filtered again
    rows_.set_filter(filter);
    reload(anchor);
    update_counts();
}

bool BusView::set_id_rules(const std::string &text, std::string *error) {
    std::vector<monitor::IdRule> rules;
    std::string problem;
    if (!monitor::parse_id_rules(text, &rules, &problem)) {
        gtk_label_set_text(GTK_LABEL(message_), problem.c_str());
        if (error) *error = problem;
        return false;
    }
    gtk_label_set_text(GTK_LABEL(message_), "");
    if (text != gtk_entry_get_text(GTK_ENTRY(ids_entry_))) gtk_entry_set_text(GTK_ENTRY(ids_entry_), text.c_str());
    monitor::HistoryFilter filter = rows_.filter();
    filter.ids = rules;
    set_filter(filter);
    return true;
}

// ---- the search ----
//
// A search of the whole history decodes row after row, about three seconds for ten
// million rows. It runs in slices from an idle source, a few milliseconds each, so that
// input, redraws and the panel's tick go on in between. It keeps its place by the
// frames' sequence numbers, not by row index: rows that leave the front of the ring,
// rows appended at the end and a filter changed under it move the indices, never the
// sequences. Each slice looks the indices up again in the rows as they are now, and
// reads no row that is gone.
//
// Forward, from sequence `start` (the row after the selection, else the oldest): first
// to the newest row, then from the oldest up to `start`. Backward, from `start` (the
// row before the selection, else the newest): down to the oldest, then from the newest
// down to `start`.

namespace {

constexpr gint64 kSearchSliceUs = 4000;  // the work of one slice
constexpr size_t kSearchCheckRows = 256; // rows between two looks at the clock
constexpr uint64_t kNoSequence = UINT64_MAX;
// After GTK's own resizing and redrawing (G_PRIORITY_HIGH_IDLE + 10, + 20), so that the
// window is drawn between two slices; input, the timers and the bus (default priority)
// go first anyway.
constexpr gint kSearchPriority = G_PRIORITY_HIGH_IDLE + 30;

}  // namespace

void BusView::start_search(const std::string &needle, bool forward) {
    stop_search(std::string());
    Search &s = search_;
    s.hit = false;
    if (needle.empty()) {
        set_message("type the text to search for");
        return;
    }
    s.needle = needle;
    s.folded = monitor::FrameHistory::fold_case(needle);
    s.forward = forward;
    // From the row after (before) the selected ones, else from the oldest (newest).
    s.start = forward ? 0 : kNoSequence;
    RowModel *m = ROW_MODEL(model_);
    GtkTreeSelection *selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_));
    GList *selected = gtk_tree_selection_get_selected_rows(selection, nullptr);
    if (selected != nullptr) {
        const size_t first = m->start + size_t(gtk_tree_path_get_indices(static_cast<GtkTreePath *>(selected->data))[0]);
        const size_t last =
            m->start + size_t(gtk_tree_path_get_indices(static_cast<GtkTreePath *>(g_list_last(selected)->data))[0]);
        g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
        if (last < rows_.shown_count()) {
            const uint64_t first_sequence = rows_.shown_sequence(first);
            s.start = forward ? rows_.shown_sequence(last) + 1 : first_sequence > 0 ? first_sequence - 1 : kNoSequence;
            // Backward from the very first frame ever kept: nothing before it, so the
            // whole history from the newest down (kNoSequence) is the same search.
        }
    }
    restart_search();
    s.active = true;
    s.slices = 0;
    s.percent = -1;
    // The pointer says that a search runs; input goes on all the same.
    GdkWindow *window = gtk_widget_get_window(tree_);
    if (window != nullptr) {
        s.cursor_window = GDK_WINDOW(g_object_ref(gdk_window_get_toplevel(window)));
        GdkCursor *watch = gdk_cursor_new(GDK_WATCH);
        gdk_window_set_cursor(s.cursor_window, watch);
        gdk_cursor_unref(watch);
    }
    set_message("Searching...");
    gtk_widget_set_tooltip_text(message_, "Escape in the search entry stops the search");
    s.source = g_idle_add_full(kSearchPriority, &BusView::on_search_idle, this, nullptr);
}

void BusView::restart_search() {
    Search &s = search_;
    s.cursor = s.start;
    s.wrapped = false;
    s.tested = 0;
    s.total = rows_.shown_count();
    s.generation = rows_.generation();
}

bool BusView::find(const std::string &needle, bool forward) {
    start_search(needle, forward);
    while (search_.active) run_search_slice();
    return search_.hit;
}

void BusView::stop_search(const std::string &why) {
    Search &s = search_;
    if (!s.active) return;
    s.active = false;
    // From within its own slice the idle source ends by returning G_SOURCE_REMOVE.
    if (s.source != 0 && !s.in_slice) g_source_remove(s.source);
    s.source = 0;
    gtk_widget_set_tooltip_text(message_, nullptr);
    if (s.cursor_window != nullptr) {
        if (!gdk_window_is_destroyed(s.cursor_window)) gdk_window_set_cursor(s.cursor_window, nullptr);
        g_object_unref(s.cursor_window);
        s.cursor_window = nullptr;
    }
    if (!why.empty()) set_message(why);
}

gboolean BusView::on_search_idle(gpointer self) {
    auto *view = static_cast<BusView *>(self);
    view->search_.in_slice = true;
    const bool more = view->run_search_slice();
    view->search_.in_slice = false;
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool BusView::run_search_slice() {
    Search &s = search_;
    if (!s.active) return false;
    ++s.slices;
    // Cleared or filtered anew behind the view's back: the rows are others, from the start.
    if (s.generation != rows_.generation()) restart_search();
    const gint64 until = g_get_monotonic_time() + kSearchSliceUs;
    size_t budget = search_slice_rows_ > 0 ? search_slice_rows_ : SIZE_MAX;
    monitor::DecodedFrame scratch;
    const size_t n = rows_.shown_count();
    size_t checked = 0;
    const auto out_of_time = [&] {
        return budget == 0 || (++checked % kSearchCheckRows == 0 && g_get_monotonic_time() >= until);
    };
    for (;;) {
        if (s.forward) {
            size_t i = rows_.index_of_sequence(s.cursor);
            const size_t limit = s.wrapped ? std::min(n, rows_.index_of_sequence(s.start)) : n;
            for (; i < limit; ++i, ++s.tested, --budget) {
                if (out_of_time()) {
                    s.cursor = rows_.shown_sequence(i);
                    update_search_progress();
                    return true;
                }
                if (rows_.row_contains(i, s.folded, decoder_, &scratch)) {
                    finish_search(i);
                    return false;
                }
            }
            if (s.wrapped) break;
            s.wrapped = true;
            s.cursor = 0;
        } else {
            // The rows still to test are [low, high), from high - 1 down.
            size_t high = s.cursor == kNoSequence ? n : rows_.index_of_sequence(s.cursor + 1);
            const size_t low = !s.wrapped ? 0 : s.start == kNoSequence ? n : rows_.index_of_sequence(s.start + 1);
            for (; high > low; --high, ++s.tested, --budget) {
                if (out_of_time()) {
                    s.cursor = rows_.shown_sequence(high - 1);
                    update_search_progress();
                    return true;
                }
                if (rows_.row_contains(high - 1, s.folded, decoder_, &scratch)) {
                    finish_search(high - 1);
                    return false;
                }
            }
            if (s.wrapped) break;
            s.wrapped = true;
            s.cursor = kNoSequence;
        }
    }
    stop_search("no shown row contains \"" + s.needle + "\"");
    return false;
}

void BusView::update_search_progress() {
    Search &s = search_;
    const size_t total = std::max(s.total, size_t(1));
    const int percent = int(std::min<size_t>(99, s.tested * 100 / total));
    if (percent == s.percent) return;
    s.percent = percent;
    set_message("Searching... " + std::to_string(percent) + " %");
}

void BusView::finish_search(size_t index) {
    Search &s = search_;
    const bool wrapped = s.wrapped;
    stop_search(std::string());
    s.hit = true;
    following_ = false;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(follow_), FALSE);
    show_row(index, 0.5f);
    RowModel *m = ROW_MODEL(model_);
    ++moving_;
    GtkTreeSelection *selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_));
    GtkTreePath *path = gtk_tree_path_new_from_indices(gint(index - m->start), -1);
    gtk_tree_selection_unselect_all(selection);
    gtk_tree_selection_select_path(selection, path);
    gtk_tree_path_free(path);
    --moving_;
    set_message(!wrapped ? "" : s.forward ? "search went on from the top" : "search went on from the bottom");
}

gboolean BusView::on_find_key(GtkWidget *, GdkEventKey *event, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    if (event->keyval != GDK_Escape || !view->search_.active) return FALSE;
    view->stop_search("search stopped");
    return TRUE;
}

void BusView::clear() {
    stop_search("search stopped: the rows were cleared");
    rows_.clear();
    if (on_clear_) on_clear_(on_clear_data_);
    reload(-1);
    update_counts();
}

bool BusView::save_candump(const std::string &path, std::string *error) {
    return save_candump_log(rows_, path, interface_, error);
}

void BusView::apply_filter_controls() {
    const int node = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(node_spin_));
    size_t count = 0;
    const KindChoice *choices = kind_choices(&count);
    const int active = gtk_combo_box_get_active(GTK_COMBO_BOX(kind_combo_));
    const uint32_t kinds = active >= 0 && size_t(active) < count ? choices[active].kinds : choices[0].kinds;
    set_filter(node == 0 ? -1 : node, kinds);
}

void BusView::on_pause_toggled(GtkToggleButton *button, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    view->rows_.set_paused(gtk_toggle_button_get_active(button));
    view->update_counts();
}

void BusView::on_follow_toggled(GtkToggleButton *button, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    const bool active = gtk_toggle_button_get_active(button);
    if (active != view->following_) view->set_following(active);
}

void BusView::on_scrolled(GtkAdjustment *adj, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    const double value = gtk_adjustment_get_value(adj);
    const double page = gtk_adjustment_get_page_size(adj);
    const double upper = gtk_adjustment_get_upper(adj);
    if (view->moving_ == 0) {
        // The engineer's own scrolling: up stops following, down to the end resumes it.
        // A resize changes the page and moves the value by itself: not a scroll.
        RowModel *m = ROW_MODEL(view->model_);
        const bool same_page = page == view->last_page_;
        const bool window_at_end = m->start + size_t(m->count) >= view->rows_.shown_count();
        const bool at_end = value + page >= upper - 1 && window_at_end;
        // At an edge of the window with more rows beyond it: the window moves by half
        // its size, the rows in sight stay in sight.
        if (same_page && !view->following_ && m->count > 0) {
            if (value <= 0 && m->start > 0 && value < view->last_value_) {
                const size_t top = m->start;
                view->load_window(top > kWindowRows / 2 ? top - kWindowRows / 2 : 0);
                view->show_row(top, 0.0f);
                view->last_value_ = gtk_adjustment_get_value(adj);
                return;
            }
            if (value + page >= upper - 1 && !window_at_end && value > view->last_value_) {
                const size_t bottom = m->start + size_t(m->count) - 1;
                view->load_window(m->start + kWindowRows / 2);
                view->show_row(bottom, 1.0f);
                view->last_value_ = gtk_adjustment_get_value(adj);
                return;
            }
        }
        if (same_page && !at_end && value < view->last_value_ - 0.5 && view->following_) view->set_following(false);
        else if (value + page >= upper - 1 && !view->following_ && value > view->last_value_) view->set_following(true);
    }
    view->last_value_ = value;
    view->last_page_ = page;
}

gboolean BusView::on_adjustment_changed_hook(GSignalInvocationHint *, guint count, const GValue *values,
                                            gpointer self) {
    auto *view = static_cast<BusView *>(self);
    if (count >= 1 && g_value_peek_pointer(&values[0]) == static_cast<gpointer>(view->adjustment_)) {
        on_adjustment_changed(GTK_ADJUSTMENT(view->adjustment_), self);
    }
    return TRUE;  // stays for the next emission
}

void BusView::on_adjustment_changed(GtkAdjustment *adj, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    view->last_page_ = gtk_adjustment_get_page_size(adj);
    // A pane resized, rows added: the newest row stays in sight while following.
    if (view->following_ && view->moving_ == 0) {
        const double end = gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj);
        if (gtk_adjustment_get_value(adj) < end - 0.5) {
            ++view->moving_;
            gtk_adjustment_set_value(adj, end);
            --view->moving_;
        }
    }
    view->last_value_ = gtk_adjustment_get_value(adj);
}

void BusView::on_selection_changed(GtkTreeSelection *selection, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    if (view->moving_ > 0 || !view->following_) return;
    if (gtk_tree_selection_count_selected_rows(selection) > 0) view->set_following(false);
}

void BusView::on_ids_activate(GtkEntry *entry, gpointer self) {
    static_cast<BusView *>(self)->set_id_rules(gtk_entry_get_text(entry));
}

void BusView::on_direction_changed(GtkComboBox *combo, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    const int active = gtk_combo_box_get_active(combo);
    monitor::HistoryFilter filter = view->rows_.filter();
    filter.directions = active >= 0 && active < 3 ? kDirectionChoices[active] : kDirectionChoices[0];
    view->set_filter(filter);
}

void BusView::on_find_activate(GtkEntry *entry, gpointer self) {
    static_cast<BusView *>(self)->start_search(gtk_entry_get_text(entry), true);
}

void BusView::on_find_next(GtkButton *, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    view->start_search(gtk_entry_get_text(GTK_ENTRY(view->find_entry_)), true);
}

void BusView::on_find_previous(GtkButton *, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    view->start_search(gtk_entry_get_text(GTK_ENTRY(view->find_entry_)), false);
}

void BusView::on_clear_clicked(GtkButton *, gpointer self) { static_cast<BusView *>(self)->clear(); }

void BusView::on_filter_changed(GtkWidget *, gpointer self) {
    static_cast<BusView *>(self)->apply_filter_controls();
}

gboolean BusView::on_node_output(GtkSpinButton *spin, gpointer) {
    const int value = int(gtk_adjustment_get_value(gtk_spin_button_get_adjustment(spin)));
    if (value == 0) {
        gtk_entry_set_text(GTK_ENTRY(spin), "all");
    } else {
        gtk_entry_set_text(GTK_ENTRY(spin), std::to_string(value).c_str());
    }
    return TRUE;
}

gint BusView::on_node_input(GtkSpinButton *spin, gdouble *value, gpointer) {
    const char *text = gtk_entry_get_text(GTK_ENTRY(spin));
    if (g_ascii_strcasecmp(text, "all") == 0 || text[0] == '\0') {
        *value = 0;
        return TRUE;
    }
    char *end = nullptr;
    const long v = std::strtol(text, &end, 0);
    if (end == text || *end != '\0' || v < 0 || v > 127) return GTK_INPUT_ERROR;
    *value = double(v);
    return TRUE;
}

void BusView::on_save_clicked(GtkButton *button, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    run_save_dialog(GTK_WIDGET(button), "Save the shown frames as a candump log", "lorvex-bus.log",
                    [view](const std::string &path, std::string *error) { return view->save_candump(path, error); },
                    [view] { return grouped(view->rows_.shown_count()) + " frames"; });
}

}  // namespace lorvex
