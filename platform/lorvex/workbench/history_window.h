// HistoryWindow: which of the frame history's shown rows the bus view's tree model
// holds, and how that window moves. The model (history_model.h) shows at most kRows of
// the shown rows at once, so that the tree view's own bookkeeping (tens of bytes a row)
// stays small however long the history is. The window follows the newest rows while
// following is on, moves by half its size when the engineer scrolls past its top or its
// bottom with more rows beyond, and goes to the row that a search found.
//
// After each publish it tells the tree view what changed in one of two ways. In place:
// the view runs in fixed-height mode, all rows the same height, so rows that left the
// front need no signal of their own; the view's rows keep their places and show the
// rows that moved up, and only the change of the count goes as signals at the end, with
// row-changed for the rows in sight. At a full bus the ring is full and the count
// stays: a refresh costs the redraw of the visible rows. When the count changes by more
// than kSignalLimit (the first second of a full bus, a wider filter) the model is
// detached and attached again: one pass over the whole window instead of thousands of
// signals.
//
// Following is kept here too, in step with the engineer's scrolling and selecting:
// scrolling up or selecting a row turns it off, scrolling to the end turns it on, and
// while on, the newest row stays in sight when rows arrive or the pane is resized.
//
// WindowSpan is the arithmetic of the moves, without GTK; HistoryWindow applies it to
// the model, the tree view and the tree view's vertical adjustment.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_HISTORY_WINDOW_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_HISTORY_WINDOW_H

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/monitor/frame_history.h"

namespace lorvex {

struct HistoryModel;

// How the window moves after a publish (WindowSpan::after_publish).
struct WindowMove;

// A window onto the shown rows: model row i shows shown row start + i. `limit` is the
// most rows a window holds; `total` the shown rows there are.
struct WindowSpan {
    size_t start = 0;
    size_t count = 0;

    // From shown row `start`, as many rows as there are up to `limit`; moved up so that
    // it ends at the last row at the latest.
    static WindowSpan from(size_t start, size_t total, size_t limit);
    // Shown row `index` half a window below the top (or the window from the first row).
    static WindowSpan around(size_t index, size_t total, size_t limit);
    // The newest rows.
    static WindowSpan newest(size_t total, size_t limit) { return from(total, total, limit); }
    // After a publish took `removed_front` rows off the front: while following the newest
    // rows; else the rows from where the old top row is now (from the first row if it
    // left), up to `limit` of them. A reload when the count changes by more than
    // `signal_limit` or all the old rows moved out.
    static WindowMove after_publish(WindowSpan window, size_t removed_front, size_t total, size_t limit,
                                    bool follow, size_t signal_limit);

    // Half a window further up, or down, as far as the rows go.
    WindowSpan half_up(size_t total, size_t limit) const;
    WindowSpan half_down(size_t total, size_t limit) const { return from(start + limit / 2, total, limit); }
    bool contains(size_t index) const { return index >= start && index < start + count; }
    // Whether the window holds the last shown row (or there are none).
    bool at_end(size_t total) const { return start + count >= total; }
    bool operator==(const WindowSpan &o) const { return start == o.start && count == o.count; }
};

struct WindowMove {
    WindowSpan span;  // the window now
    int64_t old_top;  // where the old window's top row is in the shown rows now (below 0: it left)
    int64_t shift;    // model row k now shows what model row k + shift showed
    bool reload;      // detach and attach the model rather than signal row by row
};

class HistoryWindow {
public:
    // The most rows the model holds at once.
    static constexpr size_t kRows = 20000;
    // A change of the model's count by more rows than this reloads the model.
    static constexpr size_t kSignalLimit = 1000;

    // The window of `model` over `rows`, shown by `tree` in a scrolled window whose
    // vertical adjustment is `adjustment`. following_changed: called when following
    // turns on or off, whoever turned it (the Follow toggle keeps in step).
    HistoryWindow(monitor::FrameHistory &rows, HistoryModel *model, GtkWidget *tree, GtkAdjustment *adjustment,
                  std::function<void(bool)> following_changed);
    ~HistoryWindow();
    HistoryWindow(const HistoryWindow &) = delete;
    HistoryWindow &operator=(const HistoryWindow &) = delete;

    // Brings the model and the view up to date with a publish() of the rows.
    void apply(const monitor::ViewChange &change);
    // How the last apply reached the view: 0 nothing, 1 in place, 2 reload.
    int last_update() const { return last_update_; }

    bool following() const { return following_; }
    // On: the selection goes and the newest row comes into sight.
    void set_following(bool follow);
    // After the shown rows changed wholesale: the newest rows while following, else the
    // row with sequence `anchor` (or the first after it) at the top; anchor -1: the
    // first rows.
    void reload(int64_t anchor);
    // The sequence of the top row in sight; -1 for none.
    int64_t top_sequence() const;
    // Brings shown row `index` into the window and into sight (align 0 top, 1 bottom).
    void show_row(size_t index, float align);
    // Shows shown row `index` in the middle of the view, selected alone.
    void select_row(size_t index);
    // The shown row that a path of the model shows.
    size_t shown_index(GtkTreePath *path) const;

private:
    // Where the engineer looked before the rows moved: following the newest rows or
    // reading further up, at which value of the adjustment, and the rows' height.
    struct Sight {
        bool follow;
        double value;
        double row_height;  // 0 without rows
    };
    WindowSpan span() const;
    // The model shows `window`, in one pass.
    void load(WindowSpan window);
    void scroll_to_end();
    // The steps of apply: the window moved by a reload, or in place (the count's change
    // signalled, then the rows that moved up).
    void reload_after_publish(const WindowMove &move, const Sight &sight);
    void move_in_place(const WindowMove &move, const Sight &sight);
    void resize_rows(gint count);
    void shift_rows(gint removed, const Sight &sight);
    void shift_selection(gint removed);
    void refresh_rows_in_sight(gint removed);
    // The engineer's scrolling: past an edge of the window with more rows beyond it (the
    // window moves; true), or up or down to the end (following off or on).
    bool scrolled_past_edge(double value, double page, double upper);
    void follow_scrolling(double value, double page, double upper);

    static void on_scrolled(GtkAdjustment *, gpointer self);
    static void on_adjustment_changed(GtkAdjustment *, gpointer self);
    static gboolean on_adjustment_changed_hook(GSignalInvocationHint *, guint count, const GValue *values,
                                               gpointer self);
    static void on_selection_changed(GtkTreeSelection *, gpointer self);

    monitor::FrameHistory &rows_;
    HistoryModel *model_;
    GtkWidget *tree_;
    GObject *adjustment_;           // the rows' vertical adjustment, held
    GObject *selection_;            // the tree's selection, held: it outlives the tree if the window goes first
    gulong changed_hook_ = 0;       // on the adjustment's changed signal
    std::function<void(bool)> following_changed_;
    bool following_ = true;
    int moving_ = 0;  // > 0 while the view scrolls or selects by itself
    double last_value_ = 0, last_page_ = 0;
    int last_update_ = 0;
};

}  // namespace lorvex

#endif
