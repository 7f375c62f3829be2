// The node list: every node-id heard on the bus, with its last NMT state, when it was
// last heard, what was heard last, how many frames, and its last emergency. A small
// GtkListStore (at most 127 rows) brought up to date from the window's timer; the rows
// are rebuilt only when a node appears, so a selection survives the updates. A refresh
// with nothing heard since the last one and no "last heard" text due to change does
// nothing; otherwise only the cells whose text changed are set (a set cell makes the
// view measure and redraw its row).
// Double-clicking a row chooses that node-id in the panel's "CAN node" spin button,
// as the engineer would type it there.
//
// With the host's monitor (the second constructor argument) the list also shows what
// each node said of itself (vendor-ID, product code, revision, serial number, from any
// master's SDO reads or the node scan), whether the module's EDS applies to it, the
// scan's verdict, and, with "Values" pressed, the key values of every module: output
// state, Vpp measured, Vref, Vpow, the two temperatures (its last emergency is always
// shown). "Scan" runs the node scan (platform/monitor/node_scan.h) through the link
// that the host sets (set_scan_link): its requests go out as the host's frames, it
// pauses while the panel runs a long operation and leaves the panel's node alone;
// pressed again it stops the scan. The panel's node is listed after a scan all the same,
// heard or not, as "panel's node, not asked" until the panel's own identity reads have
// been answered, then as "answers (panel's node)".
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_NODE_LIST_VIEW_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_NODE_LIST_VIEW_H

#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <vector>

#include <functional>

#include "platform/monitor/node_table.h"
#include "platform/lorvex/workbench/monitor.h"

namespace lorvex {

// "Operational", "Boot-up", "-" before any heartbeat, "state 0x55" for others.
std::string node_state_text(uint8_t nmt_state);
// The state column of a node that counts as silent (NodeTable::silent_from).
extern const char *const kSilentText;
// The state column of a node that answers SDO and sends no heartbeat
// (NodeState::answering_no_heartbeat).
extern const char *const kAnsweringText;
// "< 1 s ago", "12 s ago", "3 min ago", "2 h ago": in whole steps, so that the text of a
// node that is heard all the time stays the same.
std::string ago_text(int64_t then_us, int64_t now_us);
// When ago_text(then_us, ...) next changes, after now_us.
int64_t ago_text_due(int64_t then_us, int64_t now_us);
// "0x3380 voltage: output voltage; reg 0x05 at 17:32:10", or "" without one.
std::string emergency_text(const monitor::NodeInfo &node);

class NodeListView {
public:
    // monitor may be null: then the list shows the node table alone and cannot scan.
    explicit NodeListView(const monitor::NodeTable &nodes, Monitor *monitor = nullptr);
    ~NodeListView();
    NodeListView(const NodeListView &) = delete;
    NodeListView &operator=(const NodeListView &) = delete;

    GtkWidget *widget() const { return box_; }
    GtkTreeModel *model() const { return GTK_TREE_MODEL(store_); }
    // The spin button that a double-click sets (the panel's "CAN node"); may be null.
    void set_node_spin(GtkWidget *spin) { node_spin_ = spin; }
    // How the scan reaches the bus: send puts a frame out as the host's own (true when it
    // went), busy tells whether the panel runs a long operation. Without a link "Scan"
    // cannot be pressed.
    void set_scan_link(std::function<bool(const can_frame &)> send, std::function<bool()> busy);

    // What "Scan" and "Values" do, for tests and scripts.
    void start_scan();
    void set_values_shown(bool shown);
    bool values_shown() const;
    GtkWidget *scan_button() const { return scan_; }
    GtkWidget *values_toggle() const { return values_; }
    // The scan's line beside the buttons ("Scan: 8 nodes answer, 119 do not").
    std::string scan_text() const;
    // One step of the scan, as its timer does it every 10 ms.
    void scan_step();

    void refresh(int64_t now_us);
    // Cells set by the refreshes so far, for tests: an unchanged table sets none.
    uint64_t cells_set() const { return cells_set_; }

private:
    // state, last heard, heard from, frames, emergency; vendor, product, revision,
    // serial, EDS, scan; the six values
    static constexpr int kTexts = 17;
    struct Shown {
        uint8_t id = 0;
        std::string texts[kTexts];
        int64_t frames_set_us = INT64_MIN;  // when the frame count was last set
    };
    // A node heard all the time has a new frame count at every refresh, and each set
    // cell has the list measure and draw its row again: the count is set at most once
    // in this time, and the latest one is shown when it is over.
    static constexpr int64_t kFramesStepUs = 1000000;
    // What the shown texts were worked out from, besides the time.
    struct Sources {
        uint64_t nodes = UINT64_MAX, identities = 0, values = 0, scan = 0;
        uint8_t selected = 0;
        bool values_shown = false;
        bool operator==(const Sources &o) const {
            return nodes == o.nodes && identities == o.identities && values == o.values && scan == o.scan &&
                   selected == o.selected && values_shown == o.values_shown;
        }
    };
    // The steps of building the pane: the list and its columns (those of the scan only
    // with a monitor), and with a monitor the bar above it (Scan, Values, the scan's
    // state).
    void build_tree();
    GtkWidget *build_scan_bar();
    Sources sources() const;
    void row_texts(uint8_t id, monitor::NodeState state, int64_t now_us, std::string *texts) const;
    bool listed(uint8_t id) const;  // heard, or the panel's node in the scan's result
    void show_scan_state();

    static void on_row_activated(GtkTreeView *, GtkTreePath *, GtkTreeViewColumn *, gpointer self);
    static void on_scan_clicked(GtkButton *, gpointer self);
    static void on_values_toggled(GtkToggleButton *, gpointer self);
    static gboolean on_scan_timer(gpointer self);

    const monitor::NodeTable &nodes_;
    Monitor *monitor_;
    GtkListStore *store_ = nullptr;
    GtkWidget *box_ = nullptr;
    GtkWidget *tree_ = nullptr;
    GtkWidget *scan_ = nullptr;
    GtkWidget *values_ = nullptr;
    GtkWidget *scan_label_ = nullptr;
    std::vector<GtkTreeViewColumn *> value_columns_;
    GtkWidget *node_spin_ = nullptr;
    std::function<bool(const can_frame &)> send_;
    std::function<bool()> busy_;
    unsigned scan_timer_ = 0;
    std::string scan_text_;
    std::string scan_stopped_;  // why the last scan ended early, or ""
    std::vector<Shown> shown_;
    Sources sources_;  // as last shown
    int64_t due_us_ = 0;              // when a "last heard" text changes next
    uint64_t cells_set_ = 0;
};

}  // namespace lorvex

#endif
