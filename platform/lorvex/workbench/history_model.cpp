/*
 * Answers a tree view's questions about the frame history by computing each cell when asked. An
 * iterator carries just a position within the window, and the functions that hand one out go
 * through history_model_set_iter, which checks it against `count`. Reading a cell adds `start` to
 * that position, fetches the row from the history and formats the one column wanted. HistoryWindow
 * changes `start`, `count` and `stamp` and emits the row signals; after setup, the code here
 * writes nothing but the cache of the last decoded row.
 */
#include "platform/lorvex/workbench/history_model.h"

#include <new>

namespace lorvex {

namespace {

// Declared ahead because the type macro below names it before its definition.
void history_model_tree_model_init(GtkTreeModelIface *iface);

}  // namespace

G_DEFINE_TYPE_WITH_CODE(HistoryModel, history_model, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(GTK_TYPE_TREE_MODEL, history_model_tree_model_init))

static void history_model_init(HistoryModel *self) {
    self->store = nullptr;
    self->decoder = nullptr;
    self->time_format = RowTimeFormat::absolute;
    // No shown row has index -1, so the first request for a text or colour decodes.
    self->decoded_index = -1;
    self->decoded_stamp = 0;
    self->decoded_sequence = 0;
    // GObject hands out raw zeroed memory and runs no C++ constructors, so this member is
    // constructed in place.
    new (&self->decoded) monitor::DecodedFrame();
    self->count = 0;
    self->start = 0;
    self->stamp = g_random_int();
}

static void history_model_class_init(HistoryModelClass *) {}

HistoryModel *history_model_new(monitor::FrameHistory *store, const monitor::FrameDecoder *decoder) {
    HistoryModel *model = HISTORY_MODEL(g_object_new(history_model_get_type(), nullptr));
    // Both pointers are borrowed. A null store makes every cell empty, but the decoder is
    // dereferenced without a check once a held row's text or colour is read.
    model->store = store;
    model->decoder = decoder;
    return model;
}

// With count 3, index 2 is set and index 3 fails, which is how iter_next finds the end of the
// list.
bool history_model_set_iter(HistoryModel *m, GtkTreeIter *iter, gint index) {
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

namespace {

gint row_index(GtkTreeIter *iter) { return GPOINTER_TO_INT(iter->user_data); }

}  // namespace

// `value` must arrive zeroed, as g_value_init demands. It leaves as a string value on every path,
// holding null where nothing was set.
void history_model_get_value(HistoryModel *m, GtkTreeIter *iter, gint column, GValue *value) {
    g_value_init(value, G_TYPE_STRING);
    if (m->store == nullptr || row_index(iter) < 0) return;
    // With start 5000, model row 12 is shown row 5012. The bound is the history's present row
    // count, which may differ from the model's until the window is next updated.
    const size_t i = m->start + size_t(row_index(iter));
    if (i >= m->store->shown_count()) return;
    const monitor::HistoryRow row = m->store->shown(size_t(i));
    if (!row.held) {
        // The ring took the row's slot for a newer frame: the row keeps its place and
        // says so, in grey, with no frame's fields.
        if (column == kColText) g_value_set_static_string(value, monitor::FrameHistory::kOverwrittenText);
        if (column == kColColour) g_value_set_static_string(value, "#808080");
        return;
    }
    // Decodes on demand, so the time, identifier and data columns cost no decoding. The sequence
    // is part of the key because the window can move without a new stamp: if three rows leave the
    // front, the same shown index holds a later frame.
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
        if (m->time_format == RowTimeFormat::relative) {
            g_value_set_string(value, row_seconds_text(row.time_us - m->store->first_time_us()).c_str());
        } else if (m->time_format == RowTimeFormat::delta) {
            // The test on i keeps i - 1 from wrapping around at the first row. Times 1200 and 1500
            // give 300; an overwritten predecessor gives 0.
            const monitor::HistoryRow before = i > 0 ? m->store->shown(i - 1) : monitor::HistoryRow();
            g_value_set_string(value, row_seconds_text(before.held ? row.time_us - before.time_us : 0).c_str());
        } else {
            g_value_set_string(value, row_time_text(row.time_us).c_str());
        }
        break;
    case kColDirection: g_value_set_static_string(value, row_direction_text(row.direction)); break;
    case kColIdentifier: g_value_set_string(value, row_identifier_text(row).c_str()); break;
    case kColData: g_value_set_string(value, row_data_text(row.frame).c_str()); break;
    // Copied, since the next row decoded overwrites the cache.
    case kColText: g_value_set_string(value, decoded().text); break;
    case kColColour: {
        const char *colour = row_colour_text(row, decoded().malformed);
        if (colour != nullptr) g_value_set_static_string(value, colour);
        break;
    }
    default: break;
    }
}

// ---- the GtkTreeModel interface: a flat list of `count` rows ----

namespace {

// GTK_TREE_MODEL_ITERS_PERSIST is not claimed: an iterator is a position, which shows another
// frame once the window moves.
GtkTreeModelFlags get_flags(GtkTreeModel *) { return GTK_TREE_MODEL_LIST_ONLY; }

gint get_n_columns(GtkTreeModel *) { return kHistoryColumns; }

GType get_column_type(GtkTreeModel *, gint) { return G_TYPE_STRING; }

gboolean get_iter(GtkTreeModel *model, GtkTreeIter *iter, GtkTreePath *path) {
    if (gtk_tree_path_get_depth(path) != 1) return FALSE;
    return history_model_set_iter(HISTORY_MODEL(model), iter, gtk_tree_path_get_indices(path)[0]);
}

GtkTreePath *get_path(GtkTreeModel *, GtkTreeIter *iter) {
    GtkTreePath *path = gtk_tree_path_new();
    gtk_tree_path_append_index(path, row_index(iter));
    return path;
}

void get_value(GtkTreeModel *model, GtkTreeIter *iter, gint column, GValue *value) {
    history_model_get_value(HISTORY_MODEL(model), iter, column, value);
}

gboolean iter_next(GtkTreeModel *model, GtkTreeIter *iter) {
    return history_model_set_iter(HISTORY_MODEL(model), iter, row_index(iter) + 1);
}

// A null parent asks for the top level, the only one with rows; an empty window yields FALSE.
gboolean iter_children(GtkTreeModel *model, GtkTreeIter *iter, GtkTreeIter *parent) {
    if (parent != nullptr) return FALSE;
    return history_model_set_iter(HISTORY_MODEL(model), iter, 0);
}

gboolean iter_has_child(GtkTreeModel *, GtkTreeIter *) { return FALSE; }

gint iter_n_children(GtkTreeModel *model, GtkTreeIter *iter) {
    return iter == nullptr ? HISTORY_MODEL(model)->count : 0;
}

gboolean iter_nth_child(GtkTreeModel *model, GtkTreeIter *iter, GtkTreeIter *parent, gint n) {
    if (parent != nullptr) return FALSE;
    return history_model_set_iter(HISTORY_MODEL(model), iter, n);
}

gboolean iter_parent(GtkTreeModel *, GtkTreeIter *, GtkTreeIter *) { return FALSE; }

void history_model_tree_model_init(GtkTreeModelIface *iface) {
    iface->get_flags = get_flags;
    iface->get_n_columns = get_n_columns;
    iface->get_column_type = get_column_type;
    iface->get_iter = get_iter;
    iface->get_path = get_path;
    iface->get_value = get_value;
    iface->iter_next = iter_next;
    iface->iter_children = iter_children;
    iface->iter_has_child = iter_has_child;
    iface->iter_n_children = iter_n_children;
    iface->iter_nth_child = iter_nth_child;
    iface->iter_parent = iter_parent;
}

}  // namespace

}  // namespace lorvex
