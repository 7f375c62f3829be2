// BusTree: the bus view's tree view, a GtkTreeView that paints its rows area in one
// pass.
//
// GTK+ 2's tree view draws a row cell by cell: for each cell it copies the row's values
// into the renderer as properties (a GValue and a notification for each), looks up its
// style properties, works out the cell's areas and clip regions and paints the cell's
// background, before the renderer draws its text. While following, all rows in sight
// are drawn again at every refresh, and that bookkeeping was most of what they cost.
// BusTree draws the rows area itself: per row one background, as the theme paints a
// row of a tree view (the ruled rows, the selected state), then the texts of the
// history model read straight from the history and drawn as each column's plain cell
// draws them, at the places GTK gives them (gtk_tree_view_get_cell_area), the glyphs
// of one font and colour in one call for all rows in sight (PlainTextBatch), then the
// focus line of the cursor row. The header, the scrolling, the selection, the keyboard
// and everything else stay the tree view's own; whatever the rows area holds that
// BusTree does not know (another model, no rows yet, a column of another renderer or
// not added by bus_tree_add_column, a right-to-left or insensitive view) GTK draws as
// before.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_BUS_TREE_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_BUS_TREE_H

#include <gtk/gtk.h>

#include <cstdint>

namespace lorvex {

struct BusTree {
    GtkTreeView parent;
    gboolean own_drawing;
    gboolean key_focus;  // the cursor row's focus line is drawn: after keys, not after clicks
    guint64 own_draws;   // exposes of the rows area drawn here
};

struct BusTreeClass {
    GtkTreeViewClass parent_class;
};

GType bus_tree_get_type();
#define BUS_TREE(o) (G_TYPE_CHECK_INSTANCE_CAST((o), ::lorvex::bus_tree_get_type(), ::lorvex::BusTree))

// A new tree view that draws its rows itself (floating, as gtk_tree_view_new()).
GtkWidget *bus_tree_new();
// Whether the rows are drawn in one pass (the default) or cell by cell by GTK.
void bus_tree_set_own_drawing(GtkWidget *tree, bool own);
// How often the rows area was drawn in one pass.
uint64_t bus_tree_own_draws(GtkWidget *tree);

// Appends a fixed-width column (the view's fixed-height mode needs them) with a plain
// cell showing `model_column` of the history model in the row's colour, as wide as
// `sample` in the view's font, or `width` pixels without a sample.
GtkTreeViewColumn *bus_tree_add_column(GtkWidget *tree, const char *title, int model_column, const char *sample,
                                       int width, bool monospace);

}  // namespace lorvex

#endif
