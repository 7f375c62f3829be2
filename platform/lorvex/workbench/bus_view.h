// The live bus view: a pane with one row per frame, both directions (time, direction,
// identifier, data, decoded text), over the frame history of the monitor; pause,
// follow, clear, filters (identifier rules as candump writes them, node-id, kind of
// message, direction), a text search with next and previous over the whole history,
// and "Save log..." (the shown rows as a candump log).
//
// Cost at a full bus. The tree view reads a list model of our own (HistoryModel,
// history_model.h) that formats and decodes a row only when the view draws it, straight
// from the history's ring: no copy of the rows, no strings kept per row, memory fixed by
// the ring; and it paints its rows in one pass (BusTree, bus_tree.h). The model is a
// window of at most kWindowRows of the shown rows. refresh() runs from the window's
// timer (4 times a second): it publishes the frames that arrived since, and the model's
// window (HistoryWindow, history_window.h) tells the view of them in place, or by one
// reload for thousands of rows. Nothing is drawn per frame.
//
// Following is a state of its own, shown by the "Follow" toggle: while on, the view
// keeps the newest row in sight, also when the pane is resized. Scrolling up or
// selecting a row turns it off (the row at the top then stays where it is until it
// leaves the ring); scrolling to the end, End, or the toggle turn it on again. End
// also resumes a paused view: the newest rows are those of the bus.
//
// The counts below the bar are written in the longest form that the pane's width has
// room for, down to the shown rows alone, so that a narrow pane never cuts them.
//
// This file holds the pane's controls; how the model's window follows the history is
// history_window.h's, the search runs in history_search.h, the cells' texts are
// bus_view_rows.h's.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_BUS_VIEW_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_BUS_VIEW_H

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/lorvex/workbench/bus_view_rows.h"
#include "platform/lorvex/workbench/history_search.h"
#include "platform/lorvex/workbench/history_window.h"
#include "platform/monitor/frame_decoder.h"
#include "platform/monitor/frame_history.h"

namespace lorvex {

struct HistoryModel;
class IdentifierView;

class BusView {
public:
    // The rows the tree view holds at once, and the change of their count that reloads
    // the model (history_window.h).
    static constexpr size_t kWindowRows = HistoryWindow::kRows;
    static constexpr size_t kSignalLimit = HistoryWindow::kSignalLimit;

    // interface: the name written into a saved candump log ("can0", "sim0"); decoder:
    // the bus's decoder, whose EDS and node set decode the rows in sight.
    BusView(monitor::FrameHistory &rows, const monitor::FrameDecoder &decoder, std::string interface);
    // The bus was switched: the name saved and copied rows carry from now on.
    void set_interface(std::string interface) { interface_ = std::move(interface); }
    ~BusView();
    BusView(const BusView &) = delete;
    BusView &operator=(const BusView &) = delete;

    GtkWidget *widget() const { return box_; }
    GtkTreeView *tree() const { return GTK_TREE_VIEW(tree_); }
    GtkTreeModel *model() const;
    // Whether the rows are drawn in one pass by the view (the default) or cell by cell
    // by GTK's tree view, for tests that hold the two side by side.
    void set_own_row_drawing(bool own);
    // How often the view drew the rows area itself.
    uint64_t own_row_draws() const;

    // From the window's timer: takes the new frames into the view (publishes them).
    void refresh() { apply(rows_.publish()); }
    // Brings the view up to date with a publish() of the rows that its owner made.
    void apply(const monitor::ViewChange &change);

    // What the controls do, for scripts and tests.
    void set_paused(bool paused);
    // node -1 for all; kinds a mask of monitor::HistoryFilter::bit().
    void set_filter(int node, uint32_t kinds);
    void set_filter(const monitor::HistoryFilter &filter);
    // The identifier rules as typed (parse_id_rules); false with the reason shown.
    bool set_id_rules(const std::string &text, std::string *error = nullptr);
    std::string id_rules_text() const;  // the identifier entry's text
    // Selects and shows the next (previous) row whose decoded text contains `needle`,
    // from the row after (before) the selected one, going on from the other end; false
    // with "not found" shown. Runs the search to its end before it returns.
    bool find(const std::string &needle, bool forward);
    // The same search in slices of a few milliseconds from an idle source, as the search
    // entry and its buttons start it: "Searching... N %" under the bar and the busy
    // pointer while it runs; a new search replaces it, Escape in the entry stops it, and
    // so does clear(). Frames arriving, the ring letting rows go and a filter changed
    // while it runs are taken into account (see history_search.h).
    void start_search(const std::string &needle, bool forward);
    // Stops a running search, `why` shown under the bar ("" leaves the line as it is).
    void stop_search(const std::string &why);
    bool searching() const { return search_.active(); }
    // Whether the last search that ended found its row.
    bool search_found() const { return search_.hit(); }
    // For tests: at most this many rows in one slice (0: as many as a slice's time allows);
    // and the slices of the current or last search.
    void set_search_slice_rows(size_t rows) { search_.set_slice_rows(rows); }
    uint64_t search_slices() const { return search_.slices(); }
    // Following the newest rows (see above).
    void set_following(bool follow);
    // End: a paused view resumes, and follows the newest rows.
    void follow_newest();
    // The first shown row at the top, following off: an opened log from its start.
    void show_first();
    bool following() const { return window_->following(); }
    // The line under the bar: what the filter entry or the search had to say.
    std::string message() const;
    void set_message(const std::string &text);

    // The time column: the time of day, seconds since the first kept frame, or since
    // the row above.
    using TimeFormat = RowTimeFormat;
    void set_time_format(TimeFormat format);
    TimeFormat time_format() const { return time_format_; }
    // The selected rows as text, one a line of two tab-separated columns: the candump
    // line with the row's direction mark, and the decoded text; "" without a selection.
    std::string selected_text() const;
    // Copies selected_text() to the clipboard; false (and nothing copied) without a
    // selection.
    bool copy_selected();
    // The frame of the first selected row; false without a selection. *error_frame (if
    // given) says whether it is the controller's error frame.
    bool selected_frame(can_frame *frame, bool *error_frame = nullptr) const;
    // The right-click actions on a row's frame: show only its identifier, only its
    // node, or hide its identifier (added to the identifier rules).
    enum class RowAction { only_identifier, only_node, hide_identifier };
    void apply_row_action(RowAction action, const can_frame &frame);
    // Puts the keyboard focus into the search entry.
    void focus_search();
    // The filters and the time format as text for the session, and back; bad or
    // missing parts of a stored state are left at their defaults. A stored identifier
    // rule that does not read is left out, the others apply; the entry and
    // store_state() keep the text as stored until rules are set in this run
    // (set_id_rules(), a row action), and the line under the bar names the rule.
    void store_state(std::string *ids, int *node, int *kind, int *direction, int *time_format) const;
    void restore_state(const std::string &ids, int node, int kind, int direction, int time_format);
    // The columns the view can show, in their order, and which of them it shows (View >
    // Columns, and a right-click on the column headers). At least one stays shown:
    // hiding the last one is refused (false, said under the bar).
    enum class Column { time, direction, identifier, data, decoded };
    static constexpr int kColumns = 5;
    // "Time", "Dir", ... as the headers say; "time", "direction", ... as the session
    // stores them.
    static const char *column_title(Column column);
    static const char *column_key(Column column);
    bool set_column_shown(Column column, bool shown);
    bool column_shown(Column column) const;
    GtkTreeViewColumn *tree_column(Column column) const { return columns_[int(column)]; }
    // The shown columns as the session keeps them: "time,direction,identifier,data,decoded"
    // (those shown, in order). restore_columns("") shows them all (a session from before
    // the columns were kept); a text that names no column, or an unknown one, shows them
    // all and returns false with the reason.
    std::string columns_text() const;
    bool restore_columns(const std::string &text, std::string *error = nullptr);
    // Called after the shown columns changed, from wherever (the View menu keeps its
    // check items in step).
    void set_on_columns_changed(std::function<void()> changed) { columns_changed_ = std::move(changed); }
    // Called for "Send again" in the right-click menu (none: the item is not offered).
    void set_on_send_again(std::function<void(const can_frame &)> send) { send_again_ = std::move(send); }
    // The per-identifier page (identifier_view.h), in the place of the trace's rows when
    // "Per identifier" is chosen in the bar ("Trace | Per identifier", shown once a page
    // is set). The filters, pause and counts stay the trace's; each page keeps its rows,
    // scrolling and selection while the other one is shown. The page must outlive the
    // view or be destroyed first (its widget then leaves the pane).
    void set_identifier_view(IdentifierView *page);
    void show_per_identifier(bool shown);
    bool per_identifier_shown() const { return per_identifier_; }
    // Called after the page shown changed, from wherever (the View menu keeps its check
    // item in step).
    void set_on_page_switched(std::function<void(bool)> switched) { page_switched_ = std::move(switched); }
    void clear();
    bool save_candump(const std::string &path, std::string *error);
    // Called after clear() with the store emptied, so that the owner can reset state
    // that goes with the rows (the decoder's transfers in progress).
    void set_on_clear(void (*callback)(void *), void *data) {
        on_clear_ = callback;
        on_clear_data_ = data;
    }

    // The counts under the controls: "2,417 of 10,000 rows, 181,236 frames" (the rows
    // shown, the rows kept, every frame seen), with "; paused" while paused. Forms 1 to
    // 3 are shorter: "2,417 of 10,000 rows", "2,417 rows", "2,417".
    std::string counts_text(int form = 0) const;
    // How the last refresh reached the view, for tests: 0 nothing, 1 in place, 2 reload.
    int last_update() const { return window_->last_update(); }
    // How often the counts label was given a new text, for tests.
    uint64_t counts_updates() const { return counts_updates_; }
    // A refresh sets new counts at most once in this time.
    static constexpr int64_t kCountsStepUs = 1000000;
    // The clock of that step (µs, monotonic), for tests.
    void set_clock(int64_t (*clock)()) { clock_ = clock; }

private:
    // The steps of building the pane, in the order of its lines: the bar (pause,
    // follow, clear, node, kind, save), the filters' line (identifiers, direction,
    // search, the message), the counts' line, the rows (the tree view and its columns)
    // in their scrolled window. Those that make a line return it, to be packed.
    GtkWidget *build_control_bar();
    GtkWidget *build_filter_bar();
    GtkWidget *build_counts_line();
    void build_tree();
    void build_columns();
    GtkWidget *build_scroller();

    void update_counts(bool at_once = true);
    void fit_counts();
    void apply_filter_controls();
    static void on_follow_toggled(GtkToggleButton *, gpointer self);
    static void on_ids_activate(GtkEntry *, gpointer self);
    void restore_id_rules(const std::string &text);  // restore_state()'s rules
    static void on_direction_changed(GtkComboBox *, gpointer self);
    static void on_find_activate(GtkEntry *, gpointer self);
    static void on_find_next(GtkButton *, gpointer self);
    static void on_find_previous(GtkButton *, gpointer self);
    static gboolean on_header_button(GtkWidget *, GdkEventButton *event, gpointer self);
    void popup_column_menu(GdkEventButton *event);
    static gboolean on_find_key(GtkWidget *, GdkEventKey *event, gpointer self);
    // A search ended by itself (HistorySearch::Ended).
    void on_search_ended(bool found, size_t index, bool wrapped);
    // The search's marks (the busy pointer, the message's tooltip) taken away.
    void end_search_marks();
    static void on_counts_allocate(GtkWidget *, GtkAllocation *, gpointer self);
    static gboolean on_tree_button(GtkWidget *, GdkEventButton *event, gpointer self);
    static gboolean on_tree_key(GtkWidget *, GdkEventKey *event, gpointer self);
    void popup_row_menu(GdkEventButton *event);

public:
    // One item of the right-click menu: 0 copy, 1 filter by identifier, 2 by node,
    // 3 hide identifier, 4 send again; on the selected rows.
    void run_row_menu_action(int action);

private:
    static void on_pause_toggled(GtkToggleButton *, gpointer self);
    static void on_clear_clicked(GtkButton *, gpointer self);
    static void on_save_clicked(GtkButton *, gpointer self);
    static void on_filter_changed(GtkWidget *, gpointer self);

    monitor::FrameHistory &rows_;
    const monitor::FrameDecoder &decoder_;
    std::string interface_;
    HistoryModel *model_ = nullptr;
    GtkWidget *box_ = nullptr;
    GtkWidget *tree_ = nullptr;
    std::unique_ptr<HistoryWindow> window_;  // which rows the model holds, and following
    GtkWidget *pause_ = nullptr;
    GtkWidget *node_spin_ = nullptr;
    GtkWidget *kind_combo_ = nullptr;
    GtkWidget *follow_ = nullptr;
    GtkWidget *ids_entry_ = nullptr;
    std::string stored_ids_;  // the session's rules as stored while one was left out
    GtkWidget *direction_combo_ = nullptr;
    GtkWidget *find_entry_ = nullptr;
    GtkWidget *message_ = nullptr;
    GtkWidget *counts_ = nullptr;
    // The counts' texts as last measured, their digits as 0 (digits are all as wide in a
    // user interface font), and their widths: a new count of as many digits needs no
    // new layout to be measured.
    std::string counts_measured_[4];
    int counts_widths_[4] = {0, 0, 0, 0};
    TimeFormat time_format_ = TimeFormat::absolute;
    std::function<void(const can_frame &)> send_again_;
    struct Counts {
        size_t shown, kept;
        uint64_t frames;
        bool paused;
        size_t overwritten;
        bool operator==(const Counts &o) const {
            return shown == o.shown && kept == o.kept && frames == o.frames && paused == o.paused &&
                   overwritten == o.overwritten;
        }
    };
    size_t overwritten_drawn_ = 0;  // the overwritten rows when the rows were last redrawn
    Counts counts_shown_ = {};  // what the counts label shows, once counts_set_
    bool counts_set_ = false;
    uint64_t counts_updates_ = 0;
    int64_t counts_refreshed_us_ = INT64_MIN;  // when a refresh last set the counts
    int64_t (*clock_)() = g_get_monotonic_time;
    void (*on_clear_)(void *) = nullptr;
    void *on_clear_data_ = nullptr;
    HistorySearch search_;
    GdkWindow *search_cursor_window_ = nullptr;  // held while it shows the busy pointer
    GtkTreeViewColumn *columns_[kColumns] = {};
    std::function<void()> columns_changed_;
    // The pages: the trace's rows, the per-identifier page and the switch between them.
    GtkWidget *trace_page_ = nullptr;
    GtkWidget *trace_button_ = nullptr;
    GtkWidget *per_identifier_button_ = nullptr;
    IdentifierView *identifier_view_ = nullptr;
    bool per_identifier_ = false;
    std::function<void(bool)> page_switched_;
    static void on_page_toggled(GtkToggleButton *, gpointer self);
};

// The kind filters the view offers, in the order of its selector: "All kinds",
// "All but PDO, SYNC", "NMT, heartbeat" (boot-up included), then one per kind.
struct KindChoice {
    const char *label;
    uint32_t kinds;
};
const KindChoice *kind_choices(size_t *count);

}  // namespace lorvex

#endif
