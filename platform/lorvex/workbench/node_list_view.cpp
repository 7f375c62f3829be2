/*
 * Turns what a node table, and optionally a Monitor, know about each node-id into the rows of a
 * GTK list, and drives a node scan from a timer. Data flows one way: refresh() compares version
 * numbers with those last shown, works out each row's texts and writes the cells that differ into
 * the store, which the tree view draws. The scan runs beside this: start_scan() sets a timer,
 * scan_step() advances the scan through the link given by set_scan_link(), and its results reach
 * the rows through the scan's version at the next refresh. The node table and the monitor are held
 * by reference and pointer, so both must outlive the view.
 */
#include "platform/lorvex/workbench/node_list_view.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/monitor/frame_decoder.h"
#include "platform/lorvex/workbench/layout_boundary.h"
#include "platform/lorvex/workbench/plain_cell.h"
#include "platform/lorvex/workbench/plot_data.h"
#include "platform/lorvex/workbench/widget_find.h"

namespace lorvex {

namespace {

// The model's columns; the first six are as the list always had them.
enum Column {
    // The order carries meaning: build_tree() makes column 0 an integer and the others strings,
    // and leaves every column after kColEmergency out of the view when there is no monitor.
    kColNode, kColState, kColHeard, kColKind, kColFrames, kColEmergency,
    kColVendor, kColProduct, kColRevision, kColSerial, kColEds, kColScan,
    kColOutput, kColVpp, kColVref, kColVpow, kColTemperature1, kColTemperature2,
    kColumnCount
};
constexpr unsigned kScanStepMs = 10;
// Must stay the index that row_texts() gives the frame count and that kColumns in refresh() maps
// to kColFrames; refresh() limits how often this one text is set.
constexpr int kFramesText = 3;  // in row_texts()

}  // namespace

const char *const kSilentText = "silent";
const char *const kAnsweringText = "answering, no heartbeat";

// A state without a CiA 301 name falls through to its number in hex, so an unusual heartbeat byte
// stays visible.
std::string node_state_text(uint8_t nmt_state) {
    if (nmt_state == monitor::kNoNmtState) return "-";
    if (const char *name = cia301_nmt_state_name(nmt_state)) return name;
    char text[24];
    std::snprintf(text, sizeof text, "state 0x%02X", nmt_state);
    return text;
}

namespace {

constexpr int64_t kSecondUs = 1000000;
constexpr int64_t kMinuteUs = 60 * kSecondUs;
constexpr int64_t kHourUs = 60 * kMinuteUs;

// The step of the "last heard" text at an age of d: seconds up to two minutes, then
// minutes up to two hours, then hours.
int64_t ago_step(int64_t d) { return d < 120 * kSecondUs ? kSecondUs : d < 2 * kHourUs ? kMinuteUs : kHourUs; }

}  // namespace

// A time in the future counts as age 0. The limits must agree with ago_step(), or ago_text_due()
// would name the wrong moment: 119 s gives "119 s ago", 120 s gives "2 min ago", 7200 s gives "2 h
// ago".
std::string ago_text(int64_t then_us, int64_t now_us) {
    const int64_t d = now_us > then_us ? now_us - then_us : 0;
    char text[32];
    if (d < kSecondUs) {
        return "< 1 s ago";
    } else if (d < 120 * kSecondUs) {
        std::snprintf(text, sizeof text, "%lld s ago", static_cast<long long>(d / kSecondUs));
    } else if (d < 2 * kHourUs) {
        std::snprintf(text, sizeof text, "%lld min ago", static_cast<long long>(d / kMinuteUs));
    } else {
        std::snprintf(text, sizeof text, "%lld h ago", static_cast<long long>(d / kHourUs));
    }
    return text;
}

// Rounds the age up to the next whole step. At an age of 125 s the step is 60 s, so the result is
// then_us plus (2 + 1) * 60 = 180 s, when "2 min ago" becomes "3 min ago". An age exactly on a
// step gives the following one, so the result lies after now_us and a refresh cannot become due
// again at once.
int64_t ago_text_due(int64_t then_us, int64_t now_us) {
    const int64_t d = now_us > then_us ? now_us - then_us : 0;
    const int64_t step = ago_step(d);
    return then_us + (d / step + 1) * step;
}

// Code 0 is worded apart because it reports that an earlier error has gone, so no emergency class
// is looked up for it.
std::string emergency_text(const monitor::NodeInfo &node) {
    if (!node.has_emergency) return std::string();
    char text[160];
    if (node.emergency_code == 0) {
        std::snprintf(text, sizeof text, "0x0000 error reset / no error; reg 0x%02X at %s", node.error_register,
                      clock_label(node.emergency_us).c_str());
    } else {
        std::snprintf(text, sizeof text, "0x%04X %s; reg 0x%02X at %s", node.emergency_code,
                      cia301_emergency_class(node.emergency_code), node.error_register,
                      clock_label(node.emergency_us).c_str());
    }
    return text;
}

NodeListView::NodeListView(const monitor::NodeTable &nodes, Monitor *monitor) : nodes_(nodes), monitor_(monitor) {
    build_tree();
    GtkWidget *scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scroll), tree_);
    // A changed cell makes the tree view measure its row and ask for a new layout; the
    // scrolled window's size does not depend on the rows: the layout stays in the list.
    scroll = layout_boundary(scroll);
    if (monitor_ == nullptr) {
        box_ = scroll;
    } else {
        box_ = gtk_vbox_new(FALSE, 2);
        gtk_box_pack_start(GTK_BOX(box_), build_scan_bar(), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box_), scroll, TRUE, TRUE, 0);
    }
    // Takes over the floating reference, so the view owns box_ whether or not it is packed into a
    // window; the destructor gives this reference back.
    g_object_ref_sink(box_);
    gtk_widget_show_all(box_);
    // The "Values" toggle starts unpressed and sends "toggled" only on a change, so its handler
    // cannot be relied on to hide these columns at the start.
    for (GtkTreeViewColumn *column : value_columns_) gtk_tree_view_column_set_visible(column, FALSE);
}

void NodeListView::build_tree() {
    GType types[kColumnCount];
    types[0] = G_TYPE_INT;
    for (int c = 1; c < kColumnCount; ++c) types[c] = G_TYPE_STRING;
    store_ = gtk_list_store_newv(kColumnCount, types);
    tree_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
    // The array's order is the order on screen, which differs from the model's: the values stand
    // after "Frames" though their column numbers come last. Moving an entry here needs no change
    // to the enum.
    struct {
        const char *title;
        int column;
        bool value;  // shown with "Values" only
    } const columns[] = {{"Node", kColNode, false},
                         {"NMT state", kColState, false},
                         {"Last heard", kColHeard, false},
                         {"Heard from", kColKind, false},
                         {"Frames", kColFrames, false},
                         {"Output", kColOutput, true},
                         {"Vpp measured", kColVpp, true},
                         {"Vref", kColVref, true},
                         {"Vpow", kColVpow, true},
                         {"Temp. 1", kColTemperature1, true},
                         {"Temp. 2", kColTemperature2, true},
                         {"Last emergency", kColEmergency, false},
                         {"Vendor-ID", kColVendor, false},
                         {"Product", kColProduct, false},
                         {"Revision", kColRevision, false},
                         {"Serial", kColSerial, false},
                         {"Module EDS", kColEds, false},
                         {"Scan", kColScan, false}};
    for (const auto &c : columns) {
        // The value columns are numbered after kColEmergency too, so without a monitor
        // value_columns_ stays empty and the loops over it do nothing.
        if (monitor_ == nullptr && c.column > kColEmergency) continue;
        GtkCellRenderer *cell = plain_cell_new();
        GtkTreeViewColumn *column = gtk_tree_view_column_new_with_attributes(c.title, cell, "text", c.column, nullptr);
        gtk_tree_view_column_set_resizable(column, TRUE);
        gtk_tree_view_append_column(GTK_TREE_VIEW(tree_), column);
        if (c.value) value_columns_.push_back(column);
    }
    gtk_widget_set_tooltip_text(tree_, "Double-click a node to choose it in the panel's \"CAN node\"");
    g_signal_connect(tree_, "row-activated", G_CALLBACK(&NodeListView::on_row_activated), this);
}

GtkWidget *NodeListView::build_scan_bar() {
    GtkWidget *bar = gtk_hbox_new(FALSE, 4);
    scan_ = gtk_button_new_with_label("Scan");
    gtk_widget_set_tooltip_text(scan_, "Ask every node-id 1 to 127 for its identity by SDO (not the panel's node); "
                                       "finds nodes that send no heartbeat");
    // Stays insensitive until set_scan_link() brings a send function, since a scan has no other
    // way to the bus.
    gtk_widget_set_sensitive(scan_, FALSE);
    g_signal_connect(scan_, "clicked", G_CALLBACK(&NodeListView::on_scan_clicked), this);
    values_ = gtk_toggle_button_new_with_label("Values");
    gtk_widget_set_tooltip_text(values_, "Show the output state, Vpp, Vref, Vpow and temperatures of every module");
    g_signal_connect(values_, "toggled", G_CALLBACK(&NodeListView::on_values_toggled), this);
    scan_label_ = gtk_label_new("");
    gtk_misc_set_alignment(GTK_MISC(scan_label_), 0.0f, 0.5f);
    gtk_label_set_ellipsize(GTK_LABEL(scan_label_), PANGO_ELLIPSIZE_END);
    gtk_box_pack_start(GTK_BOX(bar), scan_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar), values_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar), scan_label_, TRUE, TRUE, 0);
    return bar;
}

// The timer and the signal handlers hold a bare pointer to this object, so both go before the
// widgets are destroyed. The store is released separately: the tree view holds its own reference,
// and the one from its creation belongs to this object.
NodeListView::~NodeListView() {
    if (scan_timer_ != 0) g_source_remove(scan_timer_);
    if (monitor_ != nullptr) monitor_->scan().cancel();
    disconnect_handlers(box_, this);
    gtk_widget_destroy(box_);
    g_object_unref(box_);
    g_object_unref(store_);
}

// An empty send makes the button insensitive again, and an empty busy counts as never busy.
// Without a monitor there is no button, hence the null check.
void NodeListView::set_scan_link(std::function<bool(const can_frame &)> send, std::function<bool()> busy) {
    send_ = std::move(send);
    busy_ = std::move(busy);
    if (scan_ != nullptr) gtk_widget_set_sensitive(scan_, send_ != nullptr);
}

bool NodeListView::values_shown() const {
    return values_ != nullptr && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(values_));
}

// Only presses the button; the columns change in on_values_toggled(), which GTK calls when the
// state really changes. A script and a click thus take the same path.
void NodeListView::set_values_shown(bool shown) {
    if (values_ != nullptr) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(values_), shown);
}

void NodeListView::on_values_toggled(GtkToggleButton *, gpointer self) {
    auto *view = static_cast<NodeListView *>(self);
    const bool shown = view->values_shown();
    for (GtkTreeViewColumn *column : view->value_columns_) gtk_tree_view_column_set_visible(column, shown);
    // This number matches no version in normal use, so refresh() gets past its early return even
    // if no time is due.
    view->sources_.nodes = UINT64_MAX;  // the values are filled at the next refresh
}

void NodeListView::start_scan() {
    if (monitor_ == nullptr || !send_) return;
    monitor_->scan().start(g_get_real_time());
    // Cleared before scan_step() below, which may set a new reason at once if the bus refuses the
    // first request.
    scan_stopped_.clear();
    // A call while the timer is running keeps that timer, so steps never come from two sources.
    if (scan_timer_ == 0) scan_timer_ = g_timeout_add(kScanStepMs, &NodeListView::on_scan_timer, this);
    gtk_button_set_label(GTK_BUTTON(scan_), "Stop scan");
    scan_step();
}

void NodeListView::on_scan_clicked(GtkButton *, gpointer self) {
    auto *view = static_cast<NodeListView *>(self);
    if (view->monitor_ == nullptr) return;
    if (view->monitor_->scan().running()) {
        view->monitor_->scan().cancel();
        // Set before scan_step(), which finds the scan no longer running, removes the timer,
        // resets the button and puts this reason into the text.
        view->scan_stopped_ = "stopped";
        view->scan_step();
    } else {
        view->start_scan();
    }
}

gboolean NodeListView::on_scan_timer(gpointer self) {
    auto *view = static_cast<NodeListView *>(self);
    view->scan_step();
    // If the step ended the scan, scan_step() has already removed this source and zeroed
    // scan_timer_. Returning G_SOURCE_REMOVE fits that; asking to continue is right only while the
    // scan runs.
    if (view->monitor_->scan().running()) return G_SOURCE_CONTINUE;
    view->scan_timer_ = 0;
    return G_SOURCE_REMOVE;
}

void NodeListView::scan_step() {
    if (monitor_ == nullptr) return;
    monitor::NodeScan &scan = monitor_->scan();
    if (scan.running()) {
        bool refused = false;
        // A refused frame is only noted inside the callback; the cancel waits until step() has
        // returned, so the scan is not changed in the middle of its own step.
        scan.step(g_get_real_time(), busy_ && busy_(), monitor_->selected_node(), [&](const can_frame &f) {
            if (send_ && send_(f)) return true;
            refused = true;
            return false;
        });
        if (refused) {
            // The bus takes no frames (a replay, a bus that went away): the host has said
            // why; a scan that cannot ask is no scan.
            scan.cancel();
            scan_stopped_ = "stopped: the bus takes no frames";
        }
    }
    // Tested afresh, not as an else: the scan may have finished or been cancelled just above, or
    // by a click before this call. All these ends share this one clean-up.
    if (!scan.running()) {
        if (scan_timer_ != 0) {
            g_source_remove(scan_timer_);
            scan_timer_ = 0;
        }
        gtk_button_set_label(GTK_BUTTON(scan_), "Scan");
    }
    show_scan_state();
}

std::string NodeListView::scan_text() const { return scan_text_; }

// Needs a monitor; the callers check for it. During a scan this runs with every timer step, so the
// wording is built each time but the label is touched only when it differs.
void NodeListView::show_scan_state() {
    const monitor::NodeScan &scan = monitor_->scan();
    char text[200];
    unsigned answered = scan.answered();
    if (scan.running()) {
        std::snprintf(text, sizeof text, "Scanning: %u of 127 node-ids done, %u answer%s%s", scan.done(), answered,
                      answered == 1 ? "s" : "", busy_ && busy_() ? "; paused while the panel is busy" : "");
    } else if (!scan.started()) {
        text[0] = '\0';
    } else {
        // The panel's node was not asked: it counts by the answers to the panel's reads.
        unsigned panel = 0, panel_unknown = 0;
        uint8_t panel_id = 0;
        for (uint8_t id = 1; id <= 127; ++id) {
            const monitor::ScanVerdict v = monitor::scan_verdict(scan, id, monitor_->identities());
            if (v == monitor::ScanVerdict::panel_answers) ++panel;
            if (v == monitor::ScanVerdict::panel_not_asked) {
                ++panel_unknown;
                panel_id = id;
            }
        }
        answered += panel;
        // What is left of the finished node-ids after the answers and the panel's unasked node.
        // With 127 done, 7 answers to the scan and the panel's node answering the panel, answered
        // is 8 and silent 119. If the panel's node has not answered, answered stays 7, silent is
        // 127 - 7 - 1 = 119, and the node is named at the end.
        const unsigned silent = scan.done() - answered - panel_unknown;
        char panel_text[64] = "";
        if (panel_unknown == 1) {
            std::snprintf(panel_text, sizeof panel_text, "; node %u, the panel's, not asked", unsigned(panel_id));
        }
        std::snprintf(text, sizeof text, "Scan%s%s: %u node%s answer%s SDO, %u do%s not%s", scan_stopped_.empty() ? "" : " ",
                      scan_stopped_.c_str(), answered, answered == 1 ? "" : "s", answered == 1 ? "s" : "", silent,
                      silent == 1 ? "es" : "", panel_text);
    }
    // Setting a label makes GTK measure and draw it again, so an unchanged text stops here.
    if (scan_text_ == text) return;
    scan_text_ = text;
    gtk_label_set_text(GTK_LABEL(scan_label_), text);
}

// Without a monitor the other fields keep their defaults, so only the node table's version can
// differ.
NodeListView::Sources NodeListView::sources() const {
    Sources s;
    s.nodes = nodes_.version();
    if (monitor_ != nullptr) {
        s.identities = monitor_->identities().version();
        s.scan = monitor_->scan().version();
        s.selected = monitor_->selected_node();
        s.values_shown = values_shown();
        // While the values are hidden their version stays 0 here, so new values on the bus cause
        // no refresh that would show nothing new.
        if (s.values_shown) s.values = monitor_->values().version();
    }
    return s;
}

namespace {

// An unknown value gives an empty cell, while a value that was read as zero shows as 0x00000000.
std::string hex32(bool has, uint32_t value) {
    if (!has) return std::string();
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

// The reserved state brings in the panel's node after a scan even when nothing was heard from it.
bool NodeListView::listed(uint8_t id) const {
    if (nodes_.node(id).heard) return true;
    return monitor_ != nullptr && monitor_->scan().node(id).state == monitor::NodeScan::State::reserved;
}

// t must have room for kTexts strings, in the order of kColumns in refresh(). Without a monitor
// only the first five are written, and the others keep what the caller had in them.
void NodeListView::row_texts(uint8_t id, monitor::NodeState state, int64_t now_us, std::string *t) const {
    const monitor::NodeInfo &n = nodes_.node(id);
    switch (state) {
    case monitor::NodeState::silent: t[0] = kSilentText; break;
    case monitor::NodeState::answering_no_heartbeat: t[0] = kAnsweringText; break;
    case monitor::NodeState::heard:
    case monitor::NodeState::not_heard: t[0] = node_state_text(n.nmt_state); break;
    }
    const bool heard = state != monitor::NodeState::not_heard;
    t[1] = heard ? ago_text(n.last_heard_us, now_us) : std::string("-");
    t[2] = heard ? monitor::frame_kind_name(n.last_kind) : "";
    t[3] = std::to_string(n.frames);
    t[4] = emergency_text(n);
    if (monitor_ == nullptr) return;
    const monitor::DeviceIdentity &who = monitor_->identities().node(id);
    t[5] = hex32(who.has_vendor, who.vendor);
    t[6] = hex32(who.has_product, who.product);
    t[7] = hex32(who.has_revision, who.revision);
    t[8] = hex32(who.has_serial, who.serial);
    const monitor::Eds *eds = monitor_->node_eds(id);
    // Compares addresses, not contents: the node counts as a module when the monitor decodes it
    // with its own main EDS. Another EDS object is one given for that node, and none at all shows
    // "other device" only when the identity is known to differ.
    const bool module = monitor_->has_eds() && eds == &monitor_->eds();
    if (module) {
        const bool by_identity =
            monitor::identity_match(who, monitor::eds_identity(monitor_->eds())) == monitor::IdentityMatch::matches;
        t[9] = by_identity ? "applies" : "applies (panel's node)";
    } else if (eds != nullptr) {
        t[9] = "own EDS";
    } else if (monitor_->has_eds() &&
               monitor::identity_match(who, monitor::eds_identity(monitor_->eds())) == monitor::IdentityMatch::differs) {
        t[9] = "other device";
    } else {
        t[9] = "-";
    }
    t[10] = monitor::scan_verdict_text(monitor::scan_verdict(monitor_->scan(), id, monitor_->identities()));
    // The values fill the slots from 11 on, so the keys must keep the order of the columns from
    // kColOutput, and their number must match the end of kTexts. Hidden values are blanked, not
    // left with old readings.
    for (int k = 0; k < monitor::NodeValues::kKeyCount; ++k) {
        t[11 + k] = module && values_shown() ? monitor_->values().text(id, monitor::NodeValues::Key(k)) : std::string();
    }
}

void NodeListView::refresh(int64_t now_us) {
    const Sources now_sources = sources();
    // Nothing new was heard or scanned and no text changes by time alone, so the whole pass is
    // skipped.
    if (now_sources == sources_ && now_us < due_us_) return;
    sources_ = now_sources;
    size_t heard = 0;
    bool same_nodes = true;
    if (monitor_ != nullptr) show_scan_state();  // also when the scan was cleared with no step
    for (uint8_t id = 1; id <= 127; ++id) {
        if (!listed(id)) continue;
        // Walks the listed ids in rising order against the rows. With rows 3 and 5 and node 4
        // newly heard, id 4 meets the row of 5 and the list is rebuilt. Rows missing at the end
        // escape this test and are caught by the count below.
        same_nodes = same_nodes && heard < shown_.size() && shown_[heard].id == id;
        ++heard;
    }
    if (!same_nodes || heard != shown_.size()) {
        gtk_list_store_clear(store_);
        shown_.clear();
        for (uint8_t id = 1; id <= 127; ++id) {
            if (!listed(id)) continue;
            GtkTreeIter iter;
            gtk_list_store_append(store_, &iter);
            gtk_list_store_set(store_, &iter, kColNode, int(id), -1);
            // A fresh row has empty texts and no frame count time, so the loop below fills all its
            // non-empty cells in this same refresh.
            shown_.emplace_back();
            shown_.back().id = id;
        }
    }
    static const int kColumns[kTexts] = {kColState,  kColHeard,  kColKind,         kColFrames,      kColEmergency,
                                         kColVendor, kColProduct, kColRevision,    kColSerial,      kColEds,
                                         kColScan,   kColOutput, kColVpp,          kColVref,        kColVpow,
                                         kColTemperature1, kColTemperature2};
    // Worked out anew as the earliest moment over all rows. If no row has been heard it stays at
    // the maximum, and only a changed source brings the next update.
    due_us_ = INT64_MAX;
    GtkTreeIter iter;
    // The store and shown_ are filled together in the same order, so one iterator keeps pace with
    // the loop; sorting the store itself would break this pairing.
    gboolean more = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store_), &iter);
    std::string texts[kTexts];
    for (Shown &row : shown_) {
        if (!more) break;
        const monitor::NodeInfo &n = nodes_.node(row.id);
        // A node not heard for long is shown silent, not with its last state as if current.
        const monitor::NodeState state = nodes_.state(row.id, now_us);
        if (state != monitor::NodeState::not_heard) {
            due_us_ = std::min(due_us_, ago_text_due(n.last_heard_us, now_us));
            // The state text changes when the node falls silent, which may come before the next
            // change of its "last heard" text.
            if (state != monitor::NodeState::silent) due_us_ = std::min(due_us_, nodes_.silent_from(row.id));
        }
        row_texts(row.id, state, now_us, texts);
        for (int c = 0; c < kTexts; ++c) {
            if (texts[c] == row.texts[c]) continue;
            if (c == kFramesText) {
                // INT64_MIN means never set, so a first count shows at once. After a set at 5.0 s,
                // a refresh at 5.4 s skips the cell and makes 6.0 s due; row.texts keeps the old
                // count, so the difference is found again then.
                const int64_t next_us = row.frames_set_us == INT64_MIN ? INT64_MIN : row.frames_set_us + kFramesStepUs;
                if (now_us < next_us) {
                    due_us_ = std::min(due_us_, next_us);
                    continue;
                }
                row.frames_set_us = now_us;
            }
            row.texts[c] = texts[c];
            gtk_list_store_set(store_, &iter, kColumns[c], texts[c].c_str(), -1);
            ++cells_set_;
        }
        more = gtk_tree_model_iter_next(GTK_TREE_MODEL(store_), &iter);
    }
}

// The node-id is read from the model, not taken from the row's position. An insensitive spin
// button is left alone, so a double-click cannot change the node while the panel does not let the
// user do so; otherwise setting it sends the usual "value-changed" signal.
void NodeListView::on_row_activated(GtkTreeView *tree, GtkTreePath *path, GtkTreeViewColumn *, gpointer self) {
    auto *view = static_cast<NodeListView *>(self);
    GtkTreeIter iter;
    if (view->node_spin_ == nullptr || !gtk_tree_model_get_iter(gtk_tree_view_get_model(tree), &iter, path)) return;
    int node = 0;
    gtk_tree_model_get(gtk_tree_view_get_model(tree), &iter, kColNode, &node, -1);
    if (node >= 1 && node <= 127 && gtk_widget_is_sensitive(view->node_spin_)) {
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(view->node_spin_), node);
    }
}

}  // namespace lorvex
