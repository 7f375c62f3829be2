// The node list: every node-id heard on the bus, with its last NMT state, when it was
// last heard, what was heard last, how many frames, and its last emergency. A small
// GtkListStore (at most 127 rows) brought up to date from the window's timer; the rows
// are rebuilt only when a node appears, so a selection survives the updates. A refresh
// with nothing heard since the last one and no "last heard" text due to change does
// nothing; otherwise only the cells whose text changed are set (a set cell makes the
// view measure and redraw its row).
// Double-clicking a row chooses that node-id in the panel's "CAN node" spin button,
// as the engineer would type it there.
#ifndef TESK_PLATFORM_LORVEX_NODE_LIST_VIEW_H
#define TESK_PLATFORM_LORVEX_NODE_LIST_VIEW_H

#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/monitor/node_table.h"

namespace lorvex {

// "Operational", "Boot-up", "-" before any heartbeat, "state 0x55" for others.
std::string node_state_text(uint8_t nmt_state);
// The state column of a node that counts as silent (NodeTable::silent_from).
extern const char *const kSilentText;
// "< 1 s ago", "12 s ago", "3 min ago", "2 h ago": in whole steps, so that the text of a
// node that is heard all the time stays the same.
std::string ago_text(int64_t then_us, int64_t now_us);
// When ago_text(then_us, ...) next changes, after now_us.
int64_t ago_text_due(int64_t then_us, int64_t now_us);
// "0x3380 voltage: output voltage; reg 0x05 at 17:32:10", or "" without one.
std::string emergency_text(const monitor::NodeInfo &node);

class NodeListView {
public:
    explicit NodeListView(const monitor::NodeTable &nodes);
    ~NodeListView();
    NodeListView(const NodeListView &) = delete;
    NodeListView &operator=(const NodeListView &) = delete;

    GtkWidget *widget() const { return box_; }
    GtkTreeModel *model() const { return GTK_TREE_MODEL(store_); }
    // The spin button that a double-click sets (the panel's "CAN node"); may be null.
    void set_node_spin(GtkWidget *spin) { node_spin_ = spin; }

    void refresh(int64_t now_us);
    // Cells set by the refreshes so far, for tests: an unchanged table sets none.
    uint64_t cells_set() const { return cells_set_; }

private:
    struct Shown {
        uint8_t id = 0;
        std::string texts[5];  // state, last heard, heard from, frames, emergency
    };

    static void on_row_activated(GtkTreeView *, GtkTreePath *, GtkTreeViewColumn *, gpointer self);

    const monitor::NodeTable &nodes_;
    GtkListStore *store_ = nullptr;
    GtkWidget *box_ = nullptr;
    GtkWidget *node_spin_ = nullptr;
    std::vector<Shown> shown_;
    uint64_t version_ = UINT64_MAX;  // of the node table, as last shown
    int64_t due_us_ = 0;              // when a "last heard" text changes next
    uint64_t cells_set_ = 0;
};

}  // namespace lorvex

#endif
