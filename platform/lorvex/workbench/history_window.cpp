#include "platform/lorvex/workbench/history_window.h"

#include <algorithm>

#include "platform/lorvex/workbench/history_model.h"

namespace lorvex {

// ---- WindowSpan ----

WindowSpan WindowSpan::from(size_t start, size_t total, size_t limit) {
    WindowSpan window;
    window.count = std::min(total, limit);
    window.start = std::min(start, total - window.count);
    return window;
}

WindowSpan WindowSpan::around(size_t index, size_t total, size_t limit) {
    return from(index > limit / 2 ? index - limit / 2 : 0, total, limit);
}

WindowSpan WindowSpan::half_up(size_t total, size_t limit) const {
    return from(start > limit / 2 ? start - limit / 2 : 0, total, limit);
}

WindowMove WindowSpan::after_publish(WindowSpan window, size_t removed_front, size_t total, size_t limit,
                                     bool follow, size_t signal_limit) {
    WindowMove move;
    move.old_top = int64_t(window.start) - int64_t(removed_front);
    if (follow) {
        move.span = newest(total, limit);
    } else {
        move.span.start = size_t(std::max<int64_t>(0, move.old_top));
        move.span.count = std::min(limit, total - std::min(total, move.span.start));
    }
    move.shift = int64_t(move.span.start) - move.old_top;
    const size_t difference =
        move.span.count > window.count ? move.span.count - window.count : window.count - move.span.count;
    // Thousands of rows more or fewer (the first second of a full bus, a wider filter):
    // one pass over the window is cheaper than a signal for each.
    move.reload = difference > signal_limit || (move.shift > 0 && uint64_t(move.shift) >= window.count);
    return move;
}

// ---- HistoryWindow ----

HistoryWindow::HistoryWindow(monitor::FrameHistory &rows, HistoryModel *model, GtkWidget *tree,
                             GtkAdjustment *adjustment, std::function<void(bool)> following_changed)
    : rows_(rows), model_(model), tree_(tree), adjustment_(G_OBJECT(g_object_ref(adjustment))),
      selection_(G_OBJECT(g_object_ref(gtk_tree_view_get_selection(GTK_TREE_VIEW(tree))))),
      following_changed_(std::move(following_changed)) {
    g_signal_connect(selection_, "changed", G_CALLBACK(&HistoryWindow::on_selection_changed), this);
    g_signal_connect(adjustment_, "value-changed", G_CALLBACK(&HistoryWindow::on_scrolled), this);
    // The new end of the rows is kept in sight before the scroll bar and the tree view
    // hear of it: an emission hook runs ahead of the adjustment's handlers, so that the
    // scroll bar sees its slider stay at the end and is not drawn twice for nothing (up
    // with the larger range, down again with the value) at every refresh.
    changed_hook_ = g_signal_add_emission_hook(g_signal_lookup("changed", GTK_TYPE_ADJUSTMENT), 0,
                                               &HistoryWindow::on_adjustment_changed_hook, this, nullptr);
}

HistoryWindow::~HistoryWindow() {
    g_signal_remove_emission_hook(g_signal_lookup("changed", GTK_TYPE_ADJUSTMENT), changed_hook_);
    g_signal_handlers_disconnect_matched(adjustment_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_signal_handlers_disconnect_matched(selection_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_object_unref(adjustment_);
    g_object_unref(selection_);
}

WindowSpan HistoryWindow::span() const {
    WindowSpan window;
    window.start = model_->start;
    window.count = model_->count > 0 ? size_t(model_->count) : 0;
    return window;
}

size_t HistoryWindow::shown_index(GtkTreePath *path) const {
    return model_->start + size_t(gtk_tree_path_get_indices(path)[0]);
}

void HistoryWindow::load(WindowSpan window) {
    ++moving_;
    gtk_tree_view_set_model(GTK_TREE_VIEW(tree_), nullptr);
    model_->start = window.start;
    model_->count = gint(window.count);
    ++model_->stamp;
    gtk_tree_view_set_model(GTK_TREE_VIEW(tree_), GTK_TREE_MODEL(model_));
    --moving_;
}

void HistoryWindow::show_row(size_t index, float align) {
    if (!span().contains(index)) load(WindowSpan::around(index, rows_.shown_count(), kRows));
    if (model_->count <= 0 || index < model_->start) return;
    ++moving_;
    GtkTreePath *path = gtk_tree_path_new_from_indices(gint(index - model_->start), -1);
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(tree_), path, nullptr, TRUE, align, 0);
    gtk_tree_path_free(path);
    --moving_;
}

void HistoryWindow::select_row(size_t index) {
    show_row(index, 0.5f);
    ++moving_;
    GtkTreeSelection *selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_));
    GtkTreePath *path = gtk_tree_path_new_from_indices(gint(index - model_->start), -1);
    gtk_tree_selection_unselect_all(selection);
    gtk_tree_selection_select_path(selection, path);
    gtk_tree_path_free(path);
    --moving_;
}

int64_t HistoryWindow::top_sequence() const {
    GtkTreePath *first = nullptr, *last = nullptr;
    int64_t sequence = -1;
    if (gtk_tree_view_get_visible_range(GTK_TREE_VIEW(tree_), &first, &last)) {
        const size_t index = shown_index(first);
        if (index < rows_.shown_count()) sequence = int64_t(rows_.shown(index).sequence);
    }
    if (first) gtk_tree_path_free(first);
    if (last) gtk_tree_path_free(last);
    return sequence;
}

void HistoryWindow::reload(int64_t anchor) {
    const size_t total = rows_.shown_count();
    if (following_ || anchor < 0) {
        load(following_ ? WindowSpan::newest(total, kRows) : WindowSpan::from(0, total, kRows));
        if (following_) scroll_to_end();
        return;
    }
    // The row that was at the top, or the first one after it, stays at the top.
    const size_t index = rows_.index_of_sequence(uint64_t(anchor));
    load(WindowSpan::around(index, total, kRows));
    if (index < total) show_row(index, 0.0f);
}

void HistoryWindow::set_following(bool follow) {
    following_ = follow;
    if (following_changed_) following_changed_(follow);
    if (follow) {
        ++moving_;
        gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_)));
        --moving_;
        scroll_to_end();
    }
}

void HistoryWindow::scroll_to_end() {
    if (model_->count <= 0) return;
    ++moving_;
    GtkTreePath *last = gtk_tree_path_new_from_indices(model_->count - 1, -1);
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(tree_), last, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(last);
    // Before the view is laid out, scroll_to_cell only takes note; the adjustment is
    // set here as well, so that following holds from the first refresh.
    GtkAdjustment *adj = GTK_ADJUSTMENT(adjustment_);
    const double end = gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj);
    if (end > 0 && gtk_adjustment_get_value(adj) < end) gtk_adjustment_set_value(adj, end);
    last_value_ = gtk_adjustment_get_value(adj);
    --moving_;
}

// ---- after a publish ----

void HistoryWindow::apply(const monitor::ViewChange &change) {
    last_update_ = 0;
    if (change.removed_front == 0 && change.appended == 0) return;
    GtkAdjustment *adj = GTK_ADJUSTMENT(adjustment_);
    const Sight sight = {following_, gtk_adjustment_get_value(adj),
                         model_->count > 0 ? gtk_adjustment_get_upper(adj) / model_->count : 0};  // fixed-height mode
    const WindowMove move =
        WindowSpan::after_publish(span(), change.removed_front, rows_.shown_count(), kRows, sight.follow, kSignalLimit);
    ++moving_;
    if (move.reload) reload_after_publish(move, sight);
    else move_in_place(move, sight);
    --moving_;
    // Following: the rows added make the view lay itself out again, and the adjustment's
    // "changed" then keeps the newest row in sight (on_adjustment_changed): one scroll,
    // one repaint. Only a reload, which lays out nothing before it is drawn, scrolls here.
    if (sight.follow && last_update_ == 2) scroll_to_end();
}

void HistoryWindow::reload_after_publish(const WindowMove &move, const Sight &sight) {
    // The row that was at the top stays at the top, if it is still shown.
    const size_t total = rows_.shown_count();
    int64_t anchor = -1;
    if (!sight.follow && sight.row_height > 0) anchor = move.old_top + int64_t(sight.value / sight.row_height);
    last_update_ = 2;
    load(WindowSpan::from(move.span.start, total, kRows));
    if (anchor >= int64_t(move.span.start) && anchor < int64_t(total)) show_row(size_t(anchor), 0.0f);
}

void HistoryWindow::move_in_place(const WindowMove &move, const Sight &sight) {
    // All rows have the same height, so the view's rows stay where they are and only the
    // count changes, at the end: row k of the view now shows what row k + shift showed.
    // At a full bus the window is full and its count stays: a refresh costs the redraw
    // of the visible rows.
    last_update_ = 1;
    model_->start = move.span.start;
    resize_rows(gint(move.span.count));
    if (move.shift > 0) shift_rows(gint(move.shift), sight);
}

void HistoryWindow::resize_rows(gint count) {
    HistoryModel *m = model_;
    while (m->count > count) {
        --m->count;
        GtkTreePath *path = gtk_tree_path_new_from_indices(m->count, -1);
        gtk_tree_model_row_deleted(GTK_TREE_MODEL(m), path);
        gtk_tree_path_free(path);
    }
    while (m->count < count) {
        GtkTreeIter iter;
        ++m->count;
        history_model_set_iter(m, &iter, m->count - 1);
        GtkTreePath *path = gtk_tree_path_new_from_indices(m->count - 1, -1);
        gtk_tree_model_row_inserted(GTK_TREE_MODEL(m), path, &iter);
        gtk_tree_path_free(path);
    }
}

void HistoryWindow::shift_rows(gint removed, const Sight &sight) {
    shift_selection(removed);
    refresh_rows_in_sight(removed);
    gtk_widget_queue_draw(tree_);  // also when the view has not been laid out yet
    // Scrolled up to read: the frames in sight stay in sight, until they leave the ring.
    if (!sight.follow && sight.row_height > 0) {
        gtk_adjustment_set_value(GTK_ADJUSTMENT(adjustment_), std::max(0.0, sight.value - removed * sight.row_height));
    }
}

void HistoryWindow::shift_selection(gint removed) {
    // The selection goes with its frame, or away with it.
    GtkTreeSelection *selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_));
    GtkTreeModel *model = nullptr;
    GList *selected = gtk_tree_selection_get_selected_rows(selection, &model);
    if (selected == nullptr) return;
    gtk_tree_selection_unselect_all(selection);
    for (GList *l = selected; l != nullptr; l = l->next) {
        const gint index = gtk_tree_path_get_indices(static_cast<GtkTreePath *>(l->data))[0] - removed;
        if (index >= 0 && index < model_->count) {
            GtkTreePath *path = gtk_tree_path_new_from_indices(index, -1);
            gtk_tree_selection_select_path(selection, path);
            gtk_tree_path_free(path);
        }
    }
    for (GList *l = selected; l != nullptr; l = l->next) gtk_tree_path_free(static_cast<GtkTreePath *>(l->data));
    g_list_free(selected);
}

void HistoryWindow::refresh_rows_in_sight(gint removed) {
    // The rows in sight have new contents: tell the view (the others it reads when they
    // come into sight).
    GtkTreePath *first = nullptr;
    GtkTreePath *last = nullptr;
    if (gtk_tree_view_get_visible_range(GTK_TREE_VIEW(tree_), &first, &last)) {
        const gint from = gtk_tree_path_get_indices(first)[0];
        const gint to = std::min(gtk_tree_path_get_indices(last)[0] + removed, model_->count - 1);
        for (gint i = from; i <= to; ++i) {
            GtkTreeIter iter;
            history_model_set_iter(model_, &iter, i);
            GtkTreePath *path = gtk_tree_path_new_from_indices(i, -1);
            gtk_tree_model_row_changed(GTK_TREE_MODEL(model_), path, &iter);
            gtk_tree_path_free(path);
        }
    }
    if (first) gtk_tree_path_free(first);
    if (last) gtk_tree_path_free(last);
}

// ---- the engineer's scrolling and selecting ----

void HistoryWindow::on_scrolled(GtkAdjustment *adj, gpointer self) {
    auto *window = static_cast<HistoryWindow *>(self);
    const double value = gtk_adjustment_get_value(adj);
    const double page = gtk_adjustment_get_page_size(adj);
    const double upper = gtk_adjustment_get_upper(adj);
    if (window->moving_ == 0) {
        if (window->scrolled_past_edge(value, page, upper)) return;
        window->follow_scrolling(value, page, upper);
    }
    window->last_value_ = value;
    window->last_page_ = page;
}

bool HistoryWindow::scrolled_past_edge(double value, double page, double upper) {
    // At an edge of the window with more rows beyond it: the window moves by half its
    // size, the rows in sight stay in sight. Not while following, nor at a resize.
    if (page != last_page_ || following_ || model_->count <= 0) return false;
    const size_t total = rows_.shown_count();
    const WindowSpan window = span();
    if (value <= 0 && window.start > 0 && value < last_value_) {
        load(window.half_up(total, kRows));
        show_row(window.start, 0.0f);
    } else if (value + page >= upper - 1 && !window.at_end(total) && value > last_value_) {
        load(window.half_down(total, kRows));
        show_row(window.start + window.count - 1, 1.0f);
    } else {
        return false;
    }
    last_value_ = gtk_adjustment_get_value(GTK_ADJUSTMENT(adjustment_));
    return true;
}

void HistoryWindow::follow_scrolling(double value, double page, double upper) {
    // Up stops following, down to the end resumes it. A resize changes the page and
    // moves the value by itself: not a scroll.
    const bool same_page = page == last_page_;
    const bool at_end = value + page >= upper - 1 && span().at_end(rows_.shown_count());
    if (same_page && !at_end && value < last_value_ - 0.5 && following_) set_following(false);
    else if (value + page >= upper - 1 && !following_ && value > last_value_) set_following(true);
}

gboolean HistoryWindow::on_adjustment_changed_hook(GSignalInvocationHint *, guint count, const GValue *values,
                                                   gpointer self) {
    auto *window = static_cast<HistoryWindow *>(self);
    if (count >= 1 && g_value_peek_pointer(&values[0]) == static_cast<gpointer>(window->adjustment_)) {
        on_adjustment_changed(GTK_ADJUSTMENT(window->adjustment_), self);
    }
    return TRUE;  // stays for the next emission
}

void HistoryWindow::on_adjustment_changed(GtkAdjustment *adj, gpointer self) {
    auto *window = static_cast<HistoryWindow *>(self);
    window->last_page_ = gtk_adjustment_get_page_size(adj);
    // A pane resized, rows added: the newest row stays in sight while following.
    if (window->following_ && window->moving_ == 0) {
        const double end = gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj);
        if (gtk_adjustment_get_value(adj) < end - 0.5) {
            ++window->moving_;
            gtk_adjustment_set_value(adj, end);
            --window->moving_;
        }
    }
    window->last_value_ = gtk_adjustment_get_value(adj);
}

void HistoryWindow::on_selection_changed(GtkTreeSelection *selection, gpointer self) {
    auto *window = static_cast<HistoryWindow *>(self);
    if (window->moving_ > 0 || !window->following_) return;
    if (gtk_tree_selection_count_selected_rows(selection) > 0) window->set_following(false);
}

}  // namespace lorvex
