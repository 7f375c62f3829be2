#include "platform/lorvex/workbench/transmit_view.h"

#include <cstdlib>

#include "platform/ferro/candump.h"
#include "platform/lorvex/workbench/tool_window.h"

namespace lorvex {

namespace {

enum { kColFrame, kColPeriod, kColState, kColumns };

std::string trimmed(const std::string &text) {
    size_t a = 0, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    return text.substr(a, b - a);
}

}  // namespace

bool parse_frame_text(const std::string &text, can_frame *frame, std::string *error) {
    const std::string frame_text = trimmed(text);
    // The frame field of a candump line, read by the candump reader's frame parser.
    can_frame parsed;
    std::string reason;
    const ferro::FrameKind kind = frame_text.empty() ? ferro::FrameKind::malformed
                                                     : ferro::parse_candump_frame(frame_text, &parsed, &reason);
    if (kind == ferro::FrameKind::frame) {
        *frame = parsed;
        return true;
    }
    if (error) {
        if (frame_text.empty()) {
            *error = "no frame given: type it as candump writes it, e.g. 123#0102 or 123#R";
        } else if (kind == ferro::FrameKind::error_frame) {
            *error = "\"" + frame_text + "\" is an error frame: a controller's, not one to send";
        } else {
            *error = "\"" + frame_text + "\" is not a frame as candump writes it (123#0102, 18FF1234#01, 123#R)";
        }
    }
    return false;
}

std::string format_frame_text(const can_frame &frame) {
    std::string text;
    ferro::append_candump_frame(&text, frame);
    return text;
}

std::string format_transmit_list(const std::vector<TransmitEntry> &entries, const std::vector<std::string> &left_out) {
    std::string text;
    for (const TransmitEntry &e : entries) {
        if (!text.empty()) text += ';';
        text += format_frame_text(e.frame) + "@" + std::to_string(e.period_ms);
    }
    for (const std::string &item : left_out) {
        if (!text.empty()) text += ';';
        text += item;
    }
    return text;
}

TransmitList parse_transmit_list(const std::string &text) {
    TransmitList list;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        if (trimmed(item).empty()) continue;
        const size_t at = item.rfind('@');
        TransmitEntry entry;
        char *stop = nullptr;
        const unsigned long period = at == std::string::npos ? 0 : std::strtoul(item.c_str() + at + 1, &stop, 10);
        std::string why;
        bool good = false;
        if (at == std::string::npos || stop == item.c_str() + at + 1 || *stop != '\0') {
            why = "expected FRAME@PERIOD_MS";
        } else if (period > TransmitView::kMaxPeriodMs) {
            why = "a period of at most " + std::to_string(TransmitView::kMaxPeriodMs) + " ms";
        } else {
            good = parse_frame_text(item.substr(0, at), &entry.frame, &why);  // why names the frame
        }
        if (good) {
            entry.period_ms = unsigned(period);
            list.entries.push_back(entry);
            continue;
        }
        list.left_out.push_back(item);
        list.errors.push_back("bad transmit entry \"" + item + "\": " + why);
    }
    return list;
}

// ---- the dialog ----

TransmitView::TransmitView(Send send, std::function<void(const std::string &)> status, GtkWidget *parent)
    : send_(std::move(send)), status_(std::move(status)) {
    window_ = tool_window_new("Send frames", parent, 520, 320);

    // Every control has its mnemonic (Alt+letter), and Enter in the frame sends it once:
    // the dialog is used from the keyboard alone.
    GtkWidget *box = gtk_vbox_new(FALSE, 4);
    gtk_container_set_border_width(GTK_CONTAINER(box), 6);
    gtk_box_pack_start(GTK_BOX(box), build_frame_row(), FALSE, FALSE, 0);
    GtkWidget *send_button = nullptr;
    gtk_box_pack_start(GTK_BOX(box), build_buttons(&send_button), FALSE, FALSE, 0);
    message_ = gtk_label_new("");
    gtk_misc_set_alignment(GTK_MISC(message_), 0.0f, 0.5f);
    gtk_label_set_selectable(GTK_LABEL(message_), TRUE);
    gtk_box_pack_start(GTK_BOX(box), message_, FALSE, FALSE, 0);

    build_list();
    GtkWidget *list_label = gtk_label_new_with_mnemonic("_List of frames to send");
    gtk_misc_set_alignment(GTK_MISC(list_label), 0.0f, 0.5f);
    gtk_label_set_mnemonic_widget(GTK_LABEL(list_label), tree_);
    gtk_box_pack_start(GTK_BOX(box), list_label, FALSE, FALSE, 0);
    GtkWidget *scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_container_add(GTK_CONTAINER(scroll), tree_);
    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    gtk_widget_grab_default(send_button);
    gtk_widget_show_all(box);
}

GtkWidget *TransmitView::build_frame_row() {
    GtkWidget *row = gtk_hbox_new(FALSE, 4);
    frame_entry_ = gtk_entry_new();
    GtkWidget *frame_label = gtk_label_new_with_mnemonic("_Frame");
    gtk_label_set_mnemonic_widget(GTK_LABEL(frame_label), frame_entry_);
    gtk_box_pack_start(GTK_BOX(row), frame_label, FALSE, FALSE, 0);
    gtk_entry_set_width_chars(GTK_ENTRY(frame_entry_), 26);
    gtk_entry_set_activates_default(GTK_ENTRY(frame_entry_), TRUE);
    gtk_widget_set_tooltip_text(frame_entry_,
                                "As candump writes it: 123#0102 (11-bit), 18FF1234#DEADBEEF (29-bit), 123#R (remote), "
                                "123#R2 (remote, length 2); Enter sends it once");
    gtk_box_pack_start(GTK_BOX(row), frame_entry_, TRUE, TRUE, 0);
    period_spin_ = gtk_spin_button_new_with_range(0, kMaxPeriodMs, 10);
    GtkWidget *period_label = gtk_label_new_with_mnemonic("_every");
    gtk_label_set_mnemonic_widget(GTK_LABEL(period_label), period_spin_);
    gtk_box_pack_start(GTK_BOX(row), period_label, FALSE, FALSE, 0);
    gtk_widget_set_tooltip_text(period_spin_, "Period in ms for \"Add to list\"; 0: once");
    gtk_box_pack_start(GTK_BOX(row), period_spin_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), gtk_label_new("ms"), FALSE, FALSE, 0);
    return row;
}

GtkWidget *TransmitView::build_buttons(GtkWidget **send_button) {
    GtkWidget *buttons = gtk_hbox_new(FALSE, 4);
    const struct {
        const char *label;
        void (*run)(TransmitView &);
    } actions[] = {
        {"_Send once", [](TransmitView &v) { v.send_once(gtk_entry_get_text(GTK_ENTRY(v.frame_entry_))); }},
        {"_Add to list",
         [](TransmitView &v) {
             // A period typed but not yet confirmed (no Enter, the focus still in the
             // spin button) counts.
             gtk_spin_button_update(GTK_SPIN_BUTTON(v.period_spin_));
             v.add(gtk_entry_get_text(GTK_ENTRY(v.frame_entry_)),
                   unsigned(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(v.period_spin_))));
         }},
        {"S_tart", [](TransmitView &v) { v.start(v.selected()); }},
        {"St_op", [](TransmitView &v) { v.stop(v.selected()); }},
        {"_Remove", [](TransmitView &v) { v.remove(v.selected()); }},
    };
    *send_button = nullptr;
    for (const auto &a : actions) {
        GtkWidget *button = gtk_button_new_with_mnemonic(a.label);
        if (*send_button == nullptr) *send_button = button;
        g_object_set_data(G_OBJECT(button), "run", reinterpret_cast<gpointer>(a.run));
        g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton *b, gpointer self) {
                             auto run = reinterpret_cast<void (*)(TransmitView &)>(g_object_get_data(G_OBJECT(b), "run"));
                             run(*static_cast<TransmitView *>(self));
                         }),
                         this);
        gtk_box_pack_start(GTK_BOX(buttons), button, FALSE, FALSE, 0);
    }
    gtk_widget_set_can_default(*send_button, TRUE);
    return buttons;
}

void TransmitView::build_list() {
    store_ = gtk_list_store_new(kColumns, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
    tree_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
    const char *titles[] = {"Frame", "Every", "State"};
    for (int c = 0; c < kColumns; ++c) {
        GtkCellRenderer *cell = gtk_cell_renderer_text_new();
        if (c == kColFrame) g_object_set(cell, "family", "Monospace", nullptr);
        gtk_tree_view_append_column(GTK_TREE_VIEW(tree_),
                                    gtk_tree_view_column_new_with_attributes(titles[c], cell, "text", c, nullptr));
    }
    // Enter or a double-click on an entry starts it, or stops it while it runs.
    g_signal_connect(tree_, "row-activated",
                     G_CALLBACK(+[](GtkTreeView *, GtkTreePath *path, GtkTreeViewColumn *, gpointer self) {
                         auto *view = static_cast<TransmitView *>(self);
                         const size_t index = size_t(gtk_tree_path_get_indices(path)[0]);
                         if (index >= view->entries_.size()) return;
                         if (view->entries_[index].running) {
                             view->stop(index);
                         } else {
                             view->start(index);
                         }
                     }),
                     this);
}

TransmitView::~TransmitView() {
    // The timers alone: the list goes with the dialog, it is not built again.
    for (TransmitEntry &entry : entries_) stop_timer(entry);
    g_signal_handlers_disconnect_matched(window_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    g_object_unref(store_);
}

void TransmitView::show() {
    refresh_list();
    gtk_window_present(GTK_WINDOW(window_));
}

std::string TransmitView::message() const { return gtk_label_get_text(GTK_LABEL(message_)); }

void TransmitView::set_message(const std::string &text) { gtk_label_set_text(GTK_LABEL(message_), text.c_str()); }

bool TransmitView::send(TransmitEntry &entry) {
    std::string error;
    if (!send_(entry.frame, &error)) {
        const std::string line = "not sent: " + format_frame_text(entry.frame) + ": " + error;
        set_message(line);
        if (status_) status_(line);
        return false;
    }
    ++entry.sent;
    return true;
}

bool TransmitView::send_once(const std::string &frame_text) {
    TransmitEntry entry;
    std::string error;
    if (!parse_frame_text(frame_text, &entry.frame, &error)) {
        set_message(error);
        return false;
    }
    if (!send(entry)) return false;
    set_message("sent " + format_frame_text(entry.frame));
    return true;
}

bool TransmitView::add(const std::string &frame_text, unsigned period_ms) {
    TransmitEntry entry;
    std::string error;
    if (!parse_frame_text(frame_text, &entry.frame, &error)) {
        set_message(error);
        return false;
    }
    if (period_ms > kMaxPeriodMs) {
        set_message("a period of at most " + std::to_string(kMaxPeriodMs) + " ms");
        return false;
    }
    entry.period_ms = period_ms;
    entries_.push_back(entry);
    set_message("");
    refresh_list();
    select(entries_.size() - 1);  // Start, Stop and Remove act on the new entry
    return true;
}

gboolean TransmitView::on_period(gpointer data) {
    auto *timer = static_cast<Timer *>(data);
    TransmitView *view = timer->view;
    TransmitEntry &entry = view->entries_[timer->index];
    if (view->send(entry)) {
        // The entry's count goes up in the list while the dialog is shown.
        if (gtk_widget_get_visible(view->window_)) view->update_row(timer->index);
        return G_SOURCE_CONTINUE;
    }
    entry.running = false;  // refused: the entry stops, the line says why
    entry.timer = 0;
    view->refresh_list();
    return G_SOURCE_REMOVE;
}

bool TransmitView::start(size_t index) {
    if (index >= entries_.size()) {
        set_message("choose an entry of the list first");
        return false;
    }
    TransmitEntry &entry = entries_[index];
    if (entry.running) return true;
    if (!send(entry)) return false;
    if (entry.period_ms > 0) {
        entry.running = true;
        entry.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, entry.period_ms, &TransmitView::on_period,
                                         new Timer{this, index}, [](gpointer d) { delete static_cast<Timer *>(d); });
    }
    set_message("");
    refresh_list();
    return true;
}

void TransmitView::stop(size_t index) {
    if (index >= entries_.size()) {
        set_message("choose an entry of the list first");
        return;
    }
    stop_timer(entries_[index]);
    refresh_list();
}

void TransmitView::stop_timer(TransmitEntry &entry) {
    if (entry.timer != 0) g_source_remove(entry.timer);
    entry.timer = 0;
    entry.running = false;
}

void TransmitView::remove(size_t index) {
    if (index >= entries_.size()) {
        set_message("choose an entry of the list first");
        return;
    }
    // The timers name their entry by its place: those after it start again. The list
    // is built once, at the end.
    std::vector<size_t> restart;
    for (size_t i = index; i < entries_.size(); ++i) {
        if (entries_[i].running && i != index) restart.push_back(i - 1);
        stop_timer(entries_[i]);
    }
    entries_.erase(entries_.begin() + long(index));
    for (size_t i : restart) {
        TransmitEntry &entry = entries_[i];
        entry.running = true;
        entry.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, entry.period_ms, &TransmitView::on_period,
                                         new Timer{this, i}, [](gpointer d) { delete static_cast<Timer *>(d); });
    }
    refresh_list();
}

std::vector<std::string> TransmitView::restore_list(const std::string &text) {
    TransmitList list = parse_transmit_list(text);
    for (TransmitEntry &entry : entries_) stop_timer(entry);
    entries_ = std::move(list.entries);
    left_out_ = std::move(list.left_out);
    refresh_list();
    return list.errors;
}

void TransmitView::refresh_list() {
    // The list is built again: the entry chosen stays chosen.
    GtkTreeModel *model = nullptr;
    GtkTreeIter chosen;
    size_t keep = entries_.size();
    if (gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_)), &model, &chosen)) {
        GtkTreePath *path = gtk_tree_model_get_path(model, &chosen);
        keep = size_t(gtk_tree_path_get_indices(path)[0]);
        gtk_tree_path_free(path);
    }
    gtk_list_store_clear(store_);
    for (const TransmitEntry &e : entries_) {
        GtkTreeIter iter;
        gtk_list_store_append(store_, &iter);
        const std::string period = e.period_ms ? std::to_string(e.period_ms) + " ms" : "once";
        gtk_list_store_set(store_, &iter, kColFrame, format_frame_text(e.frame).c_str(), kColPeriod, period.c_str(),
                           kColState, state_text(e).c_str(), -1);
    }
    if (keep < entries_.size()) select(keep);
}

std::string TransmitView::state_text(const TransmitEntry &e) {
    return (e.running ? "running, " : "stopped, ") + std::to_string(e.sent) + " sent";
}

void TransmitView::update_row(size_t index) {
    GtkTreeIter iter;
    if (index >= entries_.size() || !gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store_), &iter, nullptr, int(index)))
        return;
    gtk_list_store_set(store_, &iter, kColState, state_text(entries_[index]).c_str(), -1);
}

void TransmitView::select(size_t index) {
    GtkTreePath *path = gtk_tree_path_new_from_indices(int(index), -1);
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(tree_), path, nullptr, FALSE);
    gtk_tree_path_free(path);
}

size_t TransmitView::selected() const {
    GtkTreeModel *model = nullptr;
    GtkTreeIter iter;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_)), &model, &iter))
        return entries_.size() == 1 ? 0 : entries_.size();
    GtkTreePath *path = gtk_tree_model_get_path(model, &iter);
    const size_t index = size_t(gtk_tree_path_get_indices(path)[0]);
    gtk_tree_path_free(path);
    return index;
}

}  // namespace lorvex
