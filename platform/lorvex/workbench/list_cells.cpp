#include "platform/lorvex/workbench/list_cells.h"

namespace lorvex {

void set_changed_cells(GtkListStore *store, GtkTreeIter *iter, std::string *shown, const std::string *texts, int count,
                       bool fresh) {
    g_return_if_fail(count <= kMaxListCells);
    gint columns[kMaxListCells];
    GValue values[kMaxListCells] = {};
    int changed = 0;
    for (int c = 0; c < count; ++c) {
        if (!fresh && shown[c] == texts[c]) continue;
        shown[c] = texts[c];
        columns[changed] = c;
        g_value_init(&values[changed], G_TYPE_STRING);
        g_value_set_static_string(&values[changed], shown[c].c_str());
        ++changed;
    }
    if (changed > 0) gtk_list_store_set_valuesv(store, iter, columns, values, changed);
    for (int c = 0; c < changed; ++c) g_value_unset(&values[c]);
}

}  // namespace lorvex
