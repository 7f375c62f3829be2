// HistoryModel: the bus view's GtkTreeModel, a flat list over a window of the frame
// history's shown rows. It keeps no row and no string: a cell's text is formatted
// (bus_view_rows.h) and its row decoded only when the tree view asks for it, straight
// from the history's ring.
//
// Model row i shows shown row start + i; count is at most HistoryWindow::kRows.
// HistoryWindow (history_window.h) moves the window and tells the tree view; the model
// only answers.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_HISTORY_MODEL_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_HISTORY_MODEL_H

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>

#include "platform/lorvex/workbench/bus_view_rows.h"
#include "platform/monitor/frame_decoder.h"
#include "platform/monitor/frame_history.h"

namespace lorvex {

// The model's columns, all strings; kColColour is a row's text colour ("#B00000", or
// none for the style's own).
enum HistoryColumn { kColTime, kColDirection, kColIdentifier, kColData, kColText, kColColour, kHistoryColumns };

struct HistoryModel {
    GObject parent;
    monitor::FrameHistory *store;  // nullptr once the view has gone: no rows
    const monitor::FrameDecoder *decoder;
    RowTimeFormat time_format;
    gint count;    // rows the view knows of
    size_t start;  // the shown row that model row 0 shows
    gint stamp;    // of the iterators; a new window has a new one
    // The last row decoded: the view asks for its text and its colour one after the
    // other, and the row is decoded once.
    gint decoded_index;
    gint decoded_stamp;
    uint64_t decoded_sequence;
    monitor::DecodedFrame decoded;
};

struct HistoryModelClass {
    GObjectClass parent_class;
};

GType history_model_get_type();
#define HISTORY_MODEL(o) (G_TYPE_CHECK_INSTANCE_CAST((o), ::lorvex::history_model_get_type(), ::lorvex::HistoryModel))

// A new model over `store`, no rows in its window yet; the caller holds its reference.
HistoryModel *history_model_new(monitor::FrameHistory *store, const monitor::FrameDecoder *decoder);
// Sets `iter` to model row `index`; false (and an invalid iter) outside the window.
bool history_model_set_iter(HistoryModel *model, GtkTreeIter *iter, gint index);
// The value of a cell, as gtk_tree_model_get_value() gives it, without going through
// the interface (the row painter reads every cell in sight this way).
void history_model_get_value(HistoryModel *model, GtkTreeIter *iter, gint column, GValue *value);

}  // namespace lorvex

#endif
