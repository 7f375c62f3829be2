// The text cells of a GtkListStore row set as one call, only those whose text changed:
// a view refreshed a few times a second (the statistics, the rows per identifier) then
// costs the tree view no signal for a row that shows the same.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_LIST_CELLS_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_LIST_CELLS_H

#include <gtk/gtk.h>

#include <string>

namespace lorvex {

// The most text cells a row may have.
constexpr int kMaxListCells = 16;

// Sets column c of the row at iter to texts[c] for each c below count whose text differs
// from shown[c] (every one when fresh), and keeps the new texts in shown[]: the store
// refers to them (static strings), so shown[] must live as long as the row.
void set_changed_cells(GtkListStore *store, GtkTreeIter *iter, std::string *shown, const std::string *texts, int count,
                       bool fresh);

}  // namespace lorvex

#endif
