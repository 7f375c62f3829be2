/*
 * Shows the bus's frame history as a scrolling trace with controls to pause, follow, filter,
 * search, copy and save it. The history holds the rows and the filter, a GTK tree model reads
 * them, and a HistoryWindow moves that model's window as the user scrolls. A refresh comes in
 * through apply(), which hands the change to the window and then updates the counts line. Filter
 * controls end in set_filter(), which filters the history again and reloads the window around the
 * row that was on top. The construction order matters: handlers use the window, so controls get
 * their first values before their signals are connected. The destructor takes it all down in
 * reverse.
 */
#include "platform/lorvex/workbench/bus_view.h"

#include <algorithm>
#include <cstdint>
#include <gdk/gdkkeysyms.h>

#include "platform/ferro/candump.h"
#include "platform/lorvex/workbench/bus_tree.h"
#include "platform/lorvex/workbench/history_model.h"
#include "platform/lorvex/workbench/history_window.h"
#include "platform/lorvex/workbench/identifier_view.h"
#include "platform/lorvex/workbench/layout_boundary.h"
#include "platform/lorvex/workbench/log_save.h"
#include "platform/lorvex/workbench/save_dialog.h"
#include "platform/lorvex/workbench/widget_find.h"
#include "platform/lorvex/workbench/word_spin_button.h"

namespace lorvex {

// Hands out one static table for the Kind selector. The position of an entry is also the combo
// box's index and the number store_state() gives out, so a changed order changes what a stored
// number selects. Entry 0 must stay the one for all kinds: apply_filter_controls() falls back to
// it.
const KindChoice *kind_choices(size_t *count) {
    using monitor::FrameKind;
    using RowFilter = monitor::HistoryFilter;
    // One bit per frame kind, all set: with 4 kinds, (1 << 4) - 1 = 15, binary 1111. The count
    // must stay below 32 for the shift to be defined.
    static const uint32_t all = (1u << monitor::kFrameKindCount) - 1;
    // Each mask is a union of kind bits. The second entry starts from all bits and clears two, so
    // a kind added to the enumeration is in it without a change here, while the entries built up
    // from single bits have to name it.
    static const KindChoice choices[] = {
        {"All kinds", all},
        {"All but PDO, SYNC", all & ~RowFilter::bit(FrameKind::pdo) & ~RowFilter::bit(FrameKind::sync)},
        {"NMT", RowFilter::bit(FrameKind::nmt)},
        {"NMT, heartbeat",
         RowFilter::bit(FrameKind::nmt) | RowFilter::bit(FrameKind::boot_up) | RowFilter::bit(FrameKind::heartbeat)},
        {"SYNC", RowFilter::bit(FrameKind::sync)},
        {"TIME", RowFilter::bit(FrameKind::time)},
        {"EMCY", RowFilter::bit(FrameKind::emergency)},
        {"Boot-up", RowFilter::bit(FrameKind::boot_up)},
        {"Heartbeat", RowFilter::bit(FrameKind::heartbeat)},
        {"SDO", RowFilter::bit(FrameKind::sdo)},
        {"PDO", RowFilter::bit(FrameKind::pdo)},
        {"LSS", RowFilter::bit(FrameKind::lss)},
        {"Other", RowFilter::bit(FrameKind::other)},
        {"Error frames", RowFilter::bit(FrameKind::error_frame)},
    };
    *count = G_N_ELEMENTS(choices);
    // The table has static storage: the pointer stays valid for the whole run and the caller frees
    // nothing.
    return choices;
}

namespace {

// "All", "Rx", "Tx": the direction selector, as HistoryFilter::directions.
const uint8_t kDirectionChoices[] = {monitor::HistoryFilter::kReceived | monitor::HistoryFilter::kSent,
                                     monitor::HistoryFilter::kReceived, monitor::HistoryFilter::kSent};
// Runs parallel to kDirectionChoices: the combo box's index picks the label here and the mask
// there, so both need the same order and length.
const char *const kDirectionLabels[] = {"Rx and Tx", "Rx", "Tx"};

// The pixel width of a text in a widget's font.
int text_width(GtkWidget *widget, const std::string &text) {
    // The layout takes the font and the Pango context of the widget, so the result holds only
    // until the widget's style changes; build_counts_line() throws the widths away then. The
    // caller owns the layout, hence the unref.
    PangoLayout *layout = gtk_widget_create_pango_layout(widget, text.c_str());
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
    return width;
}

}  // namespace

// ---- BusView ----

BusView::BusView(monitor::FrameHistory &rows, const monitor::FrameDecoder &decoder, std::string interface)
    : rows_(rows), decoder_(decoder), interface_(std::move(interface)),
      search_(rows, decoder, [this](int percent) { set_message("Searching... " + std::to_string(percent) + " %"); },
              [this](bool found, size_t index, bool wrapped) { on_search_ended(found, index, wrapped); }) {
    // The model comes first because build_tree() sets it on the tree view. It is given the
    // addresses of the history and the decoder, so it must not read them after they are gone; the
    // destructor sees to the history.
    model_ = history_model_new(&rows_, &decoder_);
    box_ = gtk_vbox_new(FALSE, 2);
    // A new widget has a floating reference. Sinking it makes BusView an owner of its own, so the
    // box outlives its removal from whatever container it is packed into, until the destructor
    // lets go.
    g_object_ref_sink(box_);
    gtk_box_pack_start(GTK_BOX(box_), build_control_bar(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box_), build_filter_bar(), FALSE, FALSE, 0);
    // The counts change with every refresh while frames arrive; the label's request
    // does not depend on its text, so its line is laid out again for it and nothing
    // else: not the rows below, not the window.
    gtk_box_pack_start(GTK_BOX(box_), layout_boundary(build_counts_line()), FALSE, FALSE, 0);
    // The tree must exist before build_scroller(), which puts it into the scrolled window and
    // gives it to the HistoryWindow.
    build_tree();
    // New rows make the tree view ask for a new layout; its scrolled window's own size
    // does not depend on the rows, so the layout is done from just above it and goes
    // no further up (the window and the panel are not laid out again four times a
    // second).
    trace_page_ = layout_boundary(build_scroller());
    gtk_box_pack_start(GTK_BOX(box_), trace_page_, TRUE, TRUE, 0);
    // Shows everything but the two page buttons, which are marked no-show-all and wait for
    // set_identifier_view().
    gtk_widget_show_all(box_);
    update_counts();
}

GtkWidget *BusView::build_control_bar() {
    GtkWidget *bar = gtk_hbox_new(FALSE, 4);
    pause_ = gtk_toggle_button_new_with_label("Pause");
    gtk_widget_set_tooltip_text(pause_, "Keep the shown rows while the bus goes on (Space)");
    g_signal_connect(pause_, "toggled", G_CALLBACK(&BusView::on_pause_toggled), this);
    gtk_box_pack_start(GTK_BOX(bar), pause_, FALSE, FALSE, 0);
    follow_ = gtk_toggle_button_new_with_label("Follow");
    gtk_widget_set_tooltip_text(follow_, "Keep the newest row in sight (End); scrolling up or selecting stops it");
    // Set before the handler is connected: on_follow_toggled() can go on to set_following(), which
    // needs window_, and build_scroller() creates that only later.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(follow_), TRUE);
    g_signal_connect(follow_, "toggled", G_CALLBACK(&BusView::on_follow_toggled), this);
    gtk_box_pack_start(GTK_BOX(bar), follow_, FALSE, FALSE, 0);
    GtkWidget *clear = gtk_button_new_with_label("Clear");
    g_signal_connect(clear, "clicked", G_CALLBACK(&BusView::on_clear_clicked), this);
    gtk_box_pack_start(GTK_BOX(bar), clear, FALSE, FALSE, 0);

    gtk_box_pack_start(GTK_BOX(bar), gtk_label_new("  Node"), FALSE, FALSE, 0);
    // Node-ids as C writes numbers: 0x7F as well as 127.
    node_spin_ = word_spin_button_new(127, "all", 4, 0);
    // The value 0, shown as "all", is no node-id here: apply_filter_controls() turns it into -1
    // for the filter.
    g_signal_connect(node_spin_, "value-changed", G_CALLBACK(&BusView::on_filter_changed), this);
    gtk_widget_set_tooltip_text(node_spin_, "Show the frames of one node-id (\"all\": every node)");
    gtk_box_pack_start(GTK_BOX(bar), node_spin_, FALSE, FALSE, 0);

    gtk_box_pack_start(GTK_BOX(bar), gtk_label_new("  Kind"), FALSE, FALSE, 0);
    kind_combo_ = gtk_combo_box_new_text();
    size_t count = 0;
    const KindChoice *choices = kind_choices(&count);
    for (size_t i = 0; i < count; ++i) gtk_combo_box_append_text(GTK_COMBO_BOX(kind_combo_), choices[i].label);
    // Index 0 is the entry for all kinds. It is selected before the signal is connected because
    // on_filter_changed() leads to set_filter(), which uses window_.
    gtk_combo_box_set_active(GTK_COMBO_BOX(kind_combo_), 0);
    g_signal_connect(kind_combo_, "changed", G_CALLBACK(&BusView::on_filter_changed), this);
    gtk_box_pack_start(GTK_BOX(bar), kind_combo_, FALSE, FALSE, 0);

    GtkWidget *save = gtk_button_new_with_label("Save log...");
    gtk_widget_set_tooltip_text(save, "Save the shown frames (the whole history, or what the filter shows) as a candump log");
    g_signal_connect(save, "clicked", G_CALLBACK(&BusView::on_save_clicked), this);
    gtk_box_pack_start(GTK_BOX(bar), save, FALSE, FALSE, 0);

    // Trace | Per identifier: offered once the per-identifier page is set.
    trace_button_ = gtk_radio_button_new_with_label(nullptr, "Trace");
    per_identifier_button_ = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(trace_button_), "Per identifier");
    gtk_widget_set_tooltip_text(trace_button_, "One row per frame");
    gtk_widget_set_tooltip_text(per_identifier_button_,
                                "One row per identifier: its latest data (changed bytes marked), count, rate, period");
    // Packing from the end puts the first button at the far right, so this order shows Trace to
    // the left of Per identifier. Mode FALSE draws a radio button as a plain push button without
    // its indicator.
    for (GtkWidget *button : {per_identifier_button_, trace_button_}) {
        gtk_toggle_button_set_mode(GTK_TOGGLE_BUTTON(button), FALSE);
        gtk_widget_set_no_show_all(button, TRUE);
        gtk_box_pack_end(GTK_BOX(bar), button, FALSE, FALSE, 0);
    }
    // One handler is enough for the pair: in a radio group this button toggles both when it is
    // chosen and when the other one is.
    g_signal_connect(per_identifier_button_, "toggled", G_CALLBACK(&BusView::on_page_toggled), this);
    return bar;
}

// The identifier rules apply only on Enter, since a half-typed rule would not parse; the direction
// applies as soon as it is chosen. The label at the end of the bar carries the messages of filter
// and search alike.
GtkWidget *BusView::build_filter_bar() {
    GtkWidget *filters = gtk_hbox_new(FALSE, 4);
    gtk_box_pack_start(GTK_BOX(filters), gtk_label_new("IDs"), FALSE, FALSE, 0);
    ids_entry_ = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(ids_entry_), 16);
    gtk_widget_set_tooltip_text(ids_entry_,
                                "Identifiers as candump filters, comma-separated, Enter applies: 181 (one), "
                                "180-1FF (a range), 580:780 (id:mask), 700~780 or ~181 (hidden)");
    g_signal_connect(ids_entry_, "activate", G_CALLBACK(&BusView::on_ids_activate), this);
    gtk_box_pack_start(GTK_BOX(filters), ids_entry_, FALSE, FALSE, 0);
    direction_combo_ = gtk_combo_box_new_text();
    for (const char *label : kDirectionLabels) gtk_combo_box_append_text(GTK_COMBO_BOX(direction_combo_), label);
    // As with the Kind selector, the first value is set before the signal is connected, so no
    // filter is applied while the view is still being built.
    gtk_combo_box_set_active(GTK_COMBO_BOX(direction_combo_), 0);
    g_signal_connect(direction_combo_, "changed", G_CALLBACK(&BusView::on_direction_changed), this);
    gtk_box_pack_start(GTK_BOX(filters), direction_combo_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(filters), gtk_label_new("  Search"), FALSE, FALSE, 0);
    find_entry_ = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(find_entry_), 14);
    gtk_widget_set_tooltip_text(find_entry_, "Text in the decoded column (Enter: next row with it; Esc stops a search)");
    g_signal_connect(find_entry_, "activate", G_CALLBACK(&BusView::on_find_activate), this);
    g_signal_connect(find_entry_, "key-press-event", G_CALLBACK(&BusView::on_find_key), this);
    gtk_box_pack_start(GTK_BOX(filters), find_entry_, FALSE, FALSE, 0);
    GtkWidget *previous = gtk_button_new_with_label("Previous");
    g_signal_connect(previous, "clicked", G_CALLBACK(&BusView::on_find_previous), this);
    gtk_box_pack_start(GTK_BOX(filters), previous, FALSE, FALSE, 0);
    GtkWidget *next = gtk_button_new_with_label("Next");
    g_signal_connect(next, "clicked", G_CALLBACK(&BusView::on_find_next), this);
    gtk_box_pack_start(GTK_BOX(filters), next, FALSE, FALSE, 0);
    message_ = gtk_label_new("");
    gtk_misc_set_alignment(GTK_MISC(message_), 0.0f, 0.5f);
    // An ellipsized label asks for little width, so a long message is cut off at the end and does
    // not widen the window.
    gtk_label_set_ellipsize(GTK_LABEL(message_), PANGO_ELLIPSIZE_END);
    gtk_box_pack_start(GTK_BOX(filters), message_, TRUE, TRUE, 4);
    return filters;
}

GtkWidget *BusView::build_counts_line() {
    // The counts on a line of their own, in the form that fits (fit_counts).
    counts_ = gtk_label_new("");
    gtk_misc_set_alignment(GTK_MISC(counts_), 0.0f, 0.5f);
    // A request of 1 pixel cuts the tie between the text and the wanted width. The label gets its
    // real width from being packed to expand, and fit_counts() then picks a text for it.
    gtk_widget_set_size_request(counts_, 1, -1);
    g_signal_connect(counts_, "size-allocate", G_CALLBACK(&BusView::on_counts_allocate), this);
    // A new style may bring a new font, which makes the cached widths wrong. An emptied shape
    // never equals a real counts text, so the next fit_counts() measures each form again when it
    // comes to it.
    g_signal_connect(counts_, "style-set", G_CALLBACK(+[](GtkWidget *, GtkStyle *, gpointer self) {
                         auto *view = static_cast<BusView *>(self);
                         for (std::string &measured : view->counts_measured_) measured.clear();
                     }), this);
    GtkWidget *counts_line = gtk_hbox_new(FALSE, 0);
    gtk_box_pack_start(GTK_BOX(counts_line), counts_, TRUE, TRUE, 0);
    return counts_line;
}

void BusView::build_tree() {
    tree_ = bus_tree_new();
    build_columns();
    // Fixed-height mode wants every column to have fixed sizing, so the columns are in place
    // before it is turned on. In return GTK takes one row height for all rows and need not measure
    // each of them.
    gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(tree_), TRUE);
    gtk_tree_view_set_rules_hint(GTK_TREE_VIEW(tree_), TRUE);
    // Otherwise typing in the rows would open the tree view's own search popup; this view has its
    // own search entry.
    gtk_tree_view_set_enable_search(GTK_TREE_VIEW(tree_), FALSE);
    gtk_tree_view_set_model(GTK_TREE_VIEW(tree_), GTK_TREE_MODEL(model_));
    // Several rows may be selected (to copy them); focusing the view selects none.
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_)), GTK_SELECTION_MULTIPLE);
    g_signal_connect(tree_, "button-press-event", G_CALLBACK(&BusView::on_tree_button), this);
    g_signal_connect(tree_, "key-press-event", G_CALLBACK(&BusView::on_tree_key), this);
}

// columns_ is indexed by the Column enumeration, as kColumnNames is; the order on screen is the
// order of these calls. The sample texts set the widths, such as eight hexadecimal digits for the
// longest identifier and eight bytes for the data. The decoded text has no natural limit and gets
// 1400 pixels.
void BusView::build_columns() {
    columns_[int(Column::time)] = bus_tree_add_column(tree_, "Time", kColTime, "00:00:00.000", 0, false);
    columns_[int(Column::direction)] = bus_tree_add_column(tree_, "Dir", kColDirection, "Dir", 0, false);
    columns_[int(Column::identifier)] = bus_tree_add_column(tree_, "ID", kColIdentifier, "18FFFFFF", 0, true);
    columns_[int(Column::data)] = bus_tree_add_column(tree_, "Data", kColData, "FF FF FF FF FF FF FF FF", 0, true);
    columns_[int(Column::decoded)] = bus_tree_add_column(tree_, "Decoded", kColText, nullptr, 1400, false);
    // A right-click on a header offers the columns to show. The header's button takes
    // pointer events only from a clickable column; a left click sorts nothing.
    for (GtkTreeViewColumn *column : columns_) {
        GtkWidget *title = gtk_label_new(gtk_tree_view_column_get_title(column));
        gtk_widget_show(title);
        gtk_tree_view_column_set_widget(column, title);
        gtk_tree_view_column_set_clickable(column, TRUE);
        // A widget of our own in the header gives a starting point from which the header's button,
        // its ancestor, can be looked up. The button is what receives the click.
        GtkWidget *button = gtk_widget_get_ancestor(title, GTK_TYPE_BUTTON);
        if (button != nullptr) {
            g_signal_connect(button, "button-press-event", G_CALLBACK(&BusView::on_header_button), this);
        }
    }
    // The tree view gives its last column the width left over and repaints that column
    // at every size allocation, which rows added cause four times a second: an empty
    // column last takes that, and the decoded texts are painted once per refresh.
    GtkTreeViewColumn *filler = gtk_tree_view_column_new();
    // Fixed sizing here too, since fixed-height mode takes no other columns.
    gtk_tree_view_column_set_sizing(filler, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_fixed_width(filler, 1);
    // The filler is not in columns_, so the column menu, the count of visible columns and the
    // stored column text pass over it.
    gtk_tree_view_append_column(GTK_TREE_VIEW(tree_), filler);
}

GtkWidget *BusView::build_scroller() {
    GtkWidget *scroll = gtk_scrolled_window_new(nullptr, nullptr);
    // The vertical scrollbar is always there, so the width left for the rows does not jump when
    // they first fill the height.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_ALWAYS);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    // Adding the tree gives it the scrolled window's adjustments, so the one handed to the
    // HistoryWindow below is the one that moves the rows.
    gtk_container_add(GTK_CONTAINER(scroll), tree_);
    // The model's window follows the scrolling of the rows; the Follow toggle shows
    // whether it follows the newest rows.
    window_ = std::make_unique<HistoryWindow>(
        rows_, model_, tree_, gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll)), [this](bool follow) {
            // The way from the window back to the button. Setting the button emits "toggled", and
            // on_follow_toggled() calls set_following() only if the button differs from
            // following(); these two comparisons keep button and window from driving each other in
            // a circle.
            if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(follow_)) != follow) {
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(follow_), follow);
            }
        });
    return scroll;
}

// The order matters. The search stops while the label and the cursor it marked still exist; the
// HistoryWindow goes before the tree and the adjustment it works on; the handlers are disconnected
// before the widgets are destroyed, so that no signal emitted on the way calls into a
// half-destroyed view.
BusView::~BusView() {
    stop_search(std::string());
    window_.reset();
    disconnect_handlers(box_, this);
    gtk_widget_destroy(box_);  // the tree view lets go of the model
    g_object_unref(box_);
    // A holder of model() may have taken a reference of its own, so the model can outlive this
    // view; it must not keep pointing at the history.
    model_->store = nullptr;
    g_object_unref(model_);
}

GtkTreeModel *BusView::model() const { return GTK_TREE_MODEL(model_); }

// ---- the pages ----

void BusView::set_identifier_view(IdentifierView *page) {
    // Only the pointer is kept and the destructor does not delete the page. show_per_identifier()
    // asks it for its widget at every switch, so it must live as long as pages can be switched.
    identifier_view_ = page;
    GtkWidget *widget = page->widget();
    // Keeps the page hidden when a parent is shown with show_all; show_per_identifier() shows it
    // explicitly.
    gtk_widget_set_no_show_all(widget, TRUE);
    gtk_box_pack_start(GTK_BOX(box_), widget, TRUE, TRUE, 0);
    gtk_widget_show(trace_button_);
    gtk_widget_show(per_identifier_button_);
}

// Can be called from code or by the buttons. Setting a button below emits "toggled", which comes
// back here through on_page_toggled() with the same value; per_identifier_ is already changed by
// then, so that inner call returns at once. Without an identifier view nothing happens.
void BusView::show_per_identifier(bool shown) {
    if (identifier_view_ == nullptr || shown == per_identifier_) return;
    per_identifier_ = shown;
    // The page hidden keeps its widgets and state; its place goes to the other.
    if (shown) {
        gtk_widget_hide(trace_page_);
        gtk_widget_show(identifier_view_->widget());
    } else {
        gtk_widget_hide(identifier_view_->widget());
        gtk_widget_show(trace_page_);
    }
    // A radio button is switched off by switching on another of its group, so the button of the
    // wanted page is activated in both directions.
    GtkWidget *active = shown ? per_identifier_button_ : trace_button_;
    if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(active))) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(active), TRUE);
    }
    // Reached once per real change, after widgets and buttons agree.
    if (page_switched_) page_switched_(shown);
}

void BusView::on_page_toggled(GtkToggleButton *button, gpointer self) {
    static_cast<BusView *>(self)->show_per_identifier(gtk_toggle_button_get_active(button));
}

uint64_t BusView::own_row_draws() const { return bus_tree_own_draws(tree_); }

void BusView::set_own_row_drawing(bool own) { bus_tree_set_own_drawing(tree_, own); }

// Called with each refresh. Rows that are new or dropped go to the window; a change with neither
// still matters here, because the ring can overwrite rows that a paused view has in sight.
void BusView::apply(const monitor::ViewChange &change) {
    if (change.removed_front == 0 && change.appended == 0) {
        // Paused: rows that the ring overwrote since read as such in sight too.
        const size_t overwritten = rows_.first_held();
        // The first `overwritten` shown rows are gone, and the model's rows begin at `start`. With
        // start 1000, a step from 990 to 1000 touches nothing in the model, while one to 1005
        // means that rows 1000 to 1004 must be painted again. The comparison with the last value
        // avoids a repaint when nothing more was overwritten.
        if (overwritten != overwritten_drawn_ && overwritten > model_->start) gtk_widget_queue_draw(tree_);
        overwritten_drawn_ = overwritten;
    } else {
        // With rows moving, the window brings the view up to date; the next refresh without a
        // change then compares from 0 again.
        overwritten_drawn_ = 0;
    }
    window_->apply(change);
    update_counts(false);
}

// Form 0 is the longest and form 3 the shortest. With 900 rows shown, 100 of them overwritten, and
// 950 kept, form 1 reads "800 of 950 rows, the oldest 100 overwritten", form 2 "800 rows" and form
// 3 "800". The paused mark appears in form 0 only, the overwritten part in forms 0 and 1.
std::string BusView::counts_text(int form) const {
    // The rows still held; those overwritten while the view was paused are named apart.
    const size_t overwritten = rows_.first_held();
    const std::string shown = grouped(rows_.shown_count() - overwritten);
    const std::string lost = overwritten > 0 ? ", the oldest " + grouped(overwritten) + " overwritten" : "";
    switch (form) {
    case 1: return shown + " of " + grouped(rows_.kept_count()) + " rows" + lost;
    case 2: return shown + " rows";
    case 3: return shown;
    default: break;
    }
    std::string text = shown + " of " + grouped(rows_.kept_count()) + " rows, " +
                       grouped(rows_.frames_total()) + " frames";
    if (rows_.paused()) text += "; paused";
    return text + lost;
}

// Tries the forms from long to short and takes the first that fits the label's width. Form 3 is
// taken without measuring, as there is nothing shorter to go to.
void BusView::fit_counts() {
    GtkAllocation a;
    gtk_widget_get_allocation(counts_, &a);
    int form = 0;
    // Before its first allocation the label has a width of 1, which says nothing about the space
    // to come: the long form is set, and on_counts_allocate() fits it later.
    if (a.width > 1) {
        while (form < 3) {
            std::string shape = counts_text(form);
            // Every digit becomes 0, so that texts differing only in their digits share one
            // measured width: 950 and 951 both become 000. The Pango layout is then needed only
            // when a count gains a digit or the wording changes, not at every refresh. This takes
            // the font's digits to be equally wide.
            for (char &c : shape) {
                if (c >= '1' && c <= '9') c = '0';
            }
            if (shape != counts_measured_[form]) {
                counts_widths_[form] = text_width(counts_, shape);
                counts_measured_[form] = std::move(shape);
            }
            if (counts_widths_[form] <= a.width) break;
            ++form;
        }
    }
    const std::string text = counts_text(form);
    // Setting the text queues a new layout, which leads back here through "size-allocate". Leaving
    // an unchanged text alone is what ends that round.
    if (text != gtk_label_get_text(GTK_LABEL(counts_))) gtk_label_set_text(GTK_LABEL(counts_), text.c_str());
}

void BusView::on_counts_allocate(GtkWidget *, GtkAllocation *, gpointer self) {
    static_cast<BusView *>(self)->fit_counts();
}

void BusView::update_counts(bool at_once) {
    // A label given a text lays itself out again, and asks its box to, even for the
    // same text: only a changed count is set.
    const Counts counts = {rows_.shown_count(), rows_.kept_count(), rows_.frames_total(), rows_.paused(),
                           rows_.first_held()};
    // counts_set_ lets the very first call through, even if all counts equal those counts_shown_
    // starts with.
    if (counts_set_ && counts == counts_shown_) return;
    // While frames arrive the counts change at every refresh, faster than anyone reads
    // them: a refresh sets them at most once a second (a later one shows the latest).
    // What the engineer does (pause, clear, a filter) shows at once.
    if (!at_once) {
        const int64_t now = clock_();
        // INT64_MIN means that no refresh has set the counts yet. It is tested first because
        // subtracting it from the time would overflow. A refresh turned away here leaves
        // counts_shown_ as it was, so a later one still sees the difference and shows it.
        if (counts_refreshed_us_ != INT64_MIN && now - counts_refreshed_us_ < kCountsStepUs) return;
        counts_refreshed_us_ = now;
    }
    counts_set_ = true;
    counts_shown_ = counts;
    ++counts_updates_;
    fit_counts();
}

std::string BusView::message() const { return gtk_label_get_text(GTK_LABEL(message_)); }

void BusView::set_message(const std::string &text) { gtk_label_set_text(GTK_LABEL(message_), text.c_str()); }

void BusView::set_time_format(TimeFormat format) {
    time_format_ = format;
    // The model takes the format for the texts it gives out. Rows and column widths stay as they
    // are, so a repaint is enough and no reload is needed.
    model_->time_format = format;
    gtk_widget_queue_draw(tree_);
}

// Goes through the selected rows from top to bottom and gives one line for each that is still
// held. An empty result means that there is nothing to copy, which copy_selected() relies on.
std::string BusView::selected_text() const {
    GtkTreeSelection *selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_));
    GList *selected = gtk_tree_selection_get_selected_rows(selection, nullptr);
    std::string text;
    monitor::DecodedFrame decoded;
    for (GList *l = selected; l != nullptr; l = l->next) {
        // Paths count rows within the model's window; shown_index() turns them into indices of the
        // history's shown rows, which is what rows_ takes.
        const size_t i = window_->shown_index(static_cast<GtkTreePath *>(l->data));
        if (i >= rows_.shown_count()) continue;
        const monitor::HistoryRow row = rows_.shown(i);
        if (!row.held) continue;  // overwritten: no frame to copy
        rows_.decode(i, decoder_, &decoded);
        const ferro::Direction mark =
            row.direction == monitor::Direction::sent ? ferro::Direction::transmitted : ferro::Direction::received;
        // Two columns parted by a tab: the candump line, as candump and python-can's log
        // reader take it (cut -f1), and the decoded text, kept to its column.
        std::string decoded_text = decoded.text;
        std::replace_if(
            decoded_text.begin(), decoded_text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
        text += ferro::format_candump_line(row.time_us, interface_, row.frame, mark, row.error_frame) + "\t" + decoded_text + "\n";
    }
    // GTK hands over both the list and the paths in it, so both are freed.
    g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    return text;
}

// With nothing to copy the clipboards keep what they hold, and the result is false.
bool BusView::copy_selected() {
    const std::string text = selected_text();
    if (text.empty()) return false;
    gtk_clipboard_set_text(gtk_widget_get_clipboard(tree_, GDK_SELECTION_CLIPBOARD), text.c_str(), gint(text.size()));
    // The primary selection as well, so that a middle click pastes the rows on X11.
    gtk_clipboard_set_text(gtk_widget_get_clipboard(tree_, GDK_SELECTION_PRIMARY), text.c_str(), gint(text.size()));
    return true;
}

// Takes the topmost selected row only. The result is false, with *frame and *error_frame
// untouched, when nothing is selected or that row has been overwritten; error_frame may be null.
bool BusView::selected_frame(can_frame *frame, bool *error_frame) const {
    GtkTreeSelection *selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_));
    GList *selected = gtk_tree_selection_get_selected_rows(selection, nullptr);
    bool found = false;
    if (selected != nullptr) {
        const size_t i = window_->shown_index(static_cast<GtkTreePath *>(selected->data));
        const monitor::HistoryRow row = i < rows_.shown_count() ? rows_.shown(i) : monitor::HistoryRow();
        if (row.held) {
            *frame = row.frame;
            if (error_frame) *error_frame = row.error_frame;
            found = true;
        }
    }
    g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    return found;
}

// Turns the frame of a row into a filter change. Identifier rules go through set_id_rules() as
// text, so that the entry shows just what applies; a node goes through its spin button.
void BusView::apply_row_action(RowAction action, const can_frame &frame) {
    monitor::IdRule rule;
    rule.extended = (frame.flags & CAN_FLAG_EXTENDED) != 0;
    rule.id = frame.identifier & (rule.extended ? CAN_EXT_ID_MASK : CAN_ID_MASK);
    // The mask covers all identifier bits of the frame's format, so the rule stands for this one
    // identifier and no range.
    rule.mask = rule.extended ? CAN_EXT_ID_MASK : CAN_ID_MASK;
    monitor::HistoryFilter filter = rows_.filter();
    if (action == RowAction::only_node) {
        uint8_t node = 0;
        monitor::classify_frame(frame, &node);
        // classify_frame() leaves 0 for a frame without a node. Going on would set the spin button
        // to 0, which means every node.
        if (node == 0) {
            set_message("this frame belongs to no node");
            return;
        }
        // The node spin button is the control of this filter.
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(node_spin_), node);
        // Nothing is left to do: a changed spin button has emitted "value-changed", and
        // on_filter_changed() has applied the filter. If it showed this node already, no signal
        // comes and none is needed.
        return;
    }
    if (action == RowAction::only_identifier) {
        // Drops the rules that show identifiers and keeps those that hide some. With the rules
        // 180-1FF and ~700, choosing this on a frame 201 leaves ~700 and 201.
        filter.ids.erase(std::remove_if(filter.ids.begin(), filter.ids.end(),
                                        [](const monitor::IdRule &r) { return !r.negative; }),
                         filter.ids.end());
    } else {
        // Hiding adds to the rules that are there, so identifiers can be hidden one after another.
        rule.negative = true;
    }
    filter.ids.push_back(rule);
    set_id_rules(monitor::format_id_rules(filter.ids));
}

// ---- the columns ----

namespace {

// The title is for the header, the menu and the user; the key is the word in the text that
// columns_text() writes and restore_columns() reads. A changed key makes a stored text that uses
// the old one fail to restore.
struct ColumnName {
    const char *title, *key;
};
// In the order of BusView::Column, whose values index this table.
const ColumnName kColumnNames[BusView::kColumns] = {
    {"Time", "time"}, {"Dir", "direction"}, {"ID", "identifier"}, {"Data", "data"}, {"Decoded", "decoded"}};

}  // namespace

const char *BusView::column_title(Column column) { return kColumnNames[int(column)].title; }

const char *BusView::column_key(Column column) { return kColumnNames[int(column)].key; }

// The tree view column itself holds the state; no copy is kept here that could differ from it.
bool BusView::column_shown(Column column) const { return gtk_tree_view_column_get_visible(columns_[int(column)]); }

// False only when the last visible column was to be hidden; asking for the state a column already
// has counts as success and reports no change. One column has to stay, since the menu for bringing
// columns back hangs on the headers.
bool BusView::set_column_shown(Column column, bool shown) {
    if (column_shown(column) == shown) return true;
    if (!shown) {
        int visible = 0;
        for (GtkTreeViewColumn *c : columns_) visible += gtk_tree_view_column_get_visible(c) ? 1 : 0;
        if (visible <= 1) {
            set_message("one column stays shown");
            return false;
        }
    }
    gtk_tree_view_column_set_visible(columns_[int(column)], shown);
    if (columns_changed_) columns_changed_();
    return true;
}

// The keys of the visible columns in enumeration order, such as "time,identifier,data", whatever
// order they were restored from.
std::string BusView::columns_text() const {
    std::string text;
    for (int c = 0; c < kColumns; ++c) {
        if (!column_shown(Column(c))) continue;
        if (!text.empty()) text += ',';
        text += kColumnNames[c].key;
    }
    return text;
}

// All or nothing: the named columns are shown only if every word is known and at least one is
// given. Otherwise all columns are shown and *error, if given, says why. An empty text means that
// nothing was stored: all are shown and that is no error.
bool BusView::restore_columns(const std::string &text, std::string *error) {
    bool shown[kColumns] = {};
    bool any = false;
    std::string problem;
    for (size_t from = 0; !text.empty() && from <= text.size();) {
        // Without a further comma find() gives npos, and the minimum makes that the end of the
        // text. For "time, data" the first round takes 0 to 4 and sets from to 5; the second takes
        // " data" up to 10, and from becomes 11, past the size, which ends the loop.
        const size_t comma = std::min(text.find(',', from), text.size());
        std::string word = text.substr(from, comma - from);
        // Blanks around a word are dropped. For a word of blanks only, the first erase removes
        // everything and the second finds an empty string, where npos + 1 is 0.
        word.erase(0, word.find_first_not_of(' '));
        word.erase(word.find_last_not_of(' ') + 1);
        from = comma + 1;
        // Empty words, as in "time,,data", are passed over.
        if (word.empty()) continue;
        int c = 0;
        while (c < kColumns && word != kColumnNames[c].key) ++c;
        if (c == kColumns) {
            problem = "no column is called \"" + word + "\"";
            break;
        }
        shown[c] = any = true;
    }
    // Catches a text of nothing but commas and blanks, which names no unknown column but no known
    // one either.
    if (!text.empty() && problem.empty() && !any) problem = "no column named";
    const bool good = any && problem.empty();
    // Sets the columns directly and not through set_column_shown(), whose rule about the last
    // column could refuse a step on the way to a good end state.
    for (int c = 0; c < kColumns; ++c) gtk_tree_view_column_set_visible(columns_[c], good ? shown[c] : TRUE);
    if (columns_changed_) columns_changed_();
    if (!text.empty() && !good && error != nullptr) {
        *error = "bus view columns \"" + text + "\": " + problem +
                 " (time, direction, identifier, data, decoded); all shown";
    }
    return text.empty() || good;
}

// Only a single press of the right button is taken; other clicks go on to GTK. TRUE ends the
// handling of the event.
gboolean BusView::on_header_button(GtkWidget *, GdkEventButton *event, gpointer self) {
    if (event->type != GDK_BUTTON_PRESS || event->button != 3) return FALSE;
    static_cast<BusView *>(self)->popup_column_menu(event);
    return TRUE;
}

void BusView::popup_column_menu(GdkEventButton *event) {
    GtkWidget *menu = gtk_menu_new();
    int visible = 0;
    for (int c = 0; c < kColumns; ++c) visible += column_shown(Column(c)) ? 1 : 0;
    for (int c = 0; c < kColumns; ++c) {
        GtkWidget *item = gtk_check_menu_item_new_with_label(kColumnNames[c].title);
        const bool shown = column_shown(Column(c));
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), shown);
        if (shown && visible == 1) gtk_widget_set_sensitive(item, FALSE);  // the last one shown
        // The handler's user data is the view, so the column number travels on the item itself.
        g_object_set_data(G_OBJECT(item), "bus-view-column", GINT_TO_POINTER(c));
        g_signal_connect(item, "toggled", G_CALLBACK(+[](GtkCheckMenuItem *item, gpointer self) {
                             const int c = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "bus-view-column"));
                             static_cast<BusView *>(self)->set_column_shown(Column(c),
                                                                            gtk_check_menu_item_get_active(item));
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    // "selection-done" comes after the chosen item's handler has run, and also when the menu is
    // dismissed, so the menu is destroyed in both cases and not too early.
    g_signal_connect(menu, "selection-done", G_CALLBACK(gtk_widget_destroy), nullptr);
    // Without an event, button 0 and the current event's time stand in, as GTK expects for a menu
    // not opened by a button press.
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, event ? event->button : 0,
                   event ? event->time : gtk_get_current_event_time());
}

void BusView::focus_search() { gtk_widget_grab_focus(find_entry_); }

// Gives the filter controls as plain numbers and text for the session. Text kept by
// restore_id_rules() goes before the rules in force, because the rules lack the part that could
// not be read.
void BusView::store_state(std::string *ids, int *node, int *kind, int *direction, int *time_format) const {
    *ids = stored_ids_.empty() ? monitor::format_id_rules(rows_.filter().ids) : stored_ids_;
    *node = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(node_spin_));
    *kind = gtk_combo_box_get_active(GTK_COMBO_BOX(kind_combo_));
    *direction = gtk_combo_box_get_active(GTK_COMBO_BOX(direction_combo_));
    *time_format = int(time_format_);
}

// The counterpart of store_state(). Each value is checked on its own, and one out of range leaves
// its control as it is, so a damaged entry does not spoil the others. Changing a control emits its
// signal, which applies the filter; no separate call is needed.
void BusView::restore_state(const std::string &ids, int node, int kind, int direction, int time_format) {
    size_t kinds = 0;
    kind_choices(&kinds);
    if (node >= 0 && node <= 127) gtk_spin_button_set_value(GTK_SPIN_BUTTON(node_spin_), node);
    if (kind >= 0 && size_t(kind) < kinds) gtk_combo_box_set_active(GTK_COMBO_BOX(kind_combo_), kind);
    if (direction >= 0 && direction < 3) gtk_combo_box_set_active(GTK_COMBO_BOX(direction_combo_), direction);
    // An empty text leaves the rules in force untouched.
    if (!ids.empty()) restore_id_rules(ids);
    if (time_format >= 0 && time_format <= 2) set_time_format(TimeFormat(time_format));
}

gboolean BusView::on_tree_key(GtkWidget *, GdkEventKey *event, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    // Both key values, since with Shift or Caps Lock the same key arrives as a capital C.
    if ((event->state & GDK_CONTROL_MASK) && (event->keyval == GDK_c || event->keyval == GDK_C)) {
        view->copy_selected();
        return TRUE;
    }
    return FALSE;
}

// Returning TRUE keeps GTK's own handler from the click, which would reduce the selection to the
// clicked row. Several selected rows therefore survive a right-click on one of them and can be
// copied together.
gboolean BusView::on_tree_button(GtkWidget *, GdkEventButton *event, gpointer self) {
    if (event->type != GDK_BUTTON_PRESS || event->button != 3) return FALSE;
    auto *view = static_cast<BusView *>(self);
    // The row under the pointer becomes the selection unless it is selected already.
    GtkTreePath *path = nullptr;
    // A path is given only when a row was hit, and it is then ours to free. Below the last row the
    // selection stays as it is and the menu is for that.
    if (gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(view->tree_), gint(event->x), gint(event->y), &path, nullptr,
                                      nullptr, nullptr)) {
        GtkTreeSelection *selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(view->tree_));
        if (!gtk_tree_selection_path_is_selected(selection, path)) {
            gtk_tree_selection_unselect_all(selection);
            gtk_tree_selection_select_path(selection, path);
        }
        gtk_tree_path_free(path);
    }
    view->popup_row_menu(event);
    return TRUE;
}

namespace {

// The data of one menu item, allocated for each by popup_row_menu(). The view is only pointed to.
struct RowMenuItem {
    BusView *view;
    int action;  // 0 copy, 1..3 RowAction + 1, 4 send again
};

void on_row_menu_item(GtkMenuItem *, gpointer data) {
    auto *item = static_cast<RowMenuItem *>(data);
    item->view->run_row_menu_action(item->action);
}

}  // namespace

// The frame is read from the selection again when the item is chosen, not kept from when the menu
// opened. If the row has been overwritten in between, nothing happens.
void BusView::run_row_menu_action(int action) {
    can_frame frame;
    bool error_frame = false;
    if (!selected_frame(&frame, &error_frame)) return;
    // An error frame has no identifier on the bus and is not one to send: it is copied.
    if (error_frame && action != 0) return;
    // The numbers are the positions in the labels of popup_row_menu(); the two must change
    // together.
    switch (action) {
    case 0: copy_selected(); break;
    case 1: apply_row_action(RowAction::only_identifier, frame); break;
    case 2: apply_row_action(RowAction::only_node, frame); break;
    case 3: apply_row_action(RowAction::hide_identifier, frame); break;
    case 4:
        if (send_again_) send_again_(frame);
        break;
    default: break;
    }
}

// Opens no menu when no selected frame is left to act on. Items that do not suit the frame are
// greyed out, so the menu keeps its shape.
void BusView::popup_row_menu(GdkEventButton *event) {
    can_frame frame;
    bool error_frame = false;
    if (!selected_frame(&frame, &error_frame)) return;
    GtkWidget *menu = gtk_menu_new();
    const std::string id = error_frame ? std::string("(error frame)") : row_identifier_text(frame);
    uint8_t node = 0;
    if (!error_frame) monitor::classify_frame(frame, &node);
    // In the order of the action numbers that run_row_menu_action() takes.
    const std::string labels[] = {
        "Copy rows", "Filter by identifier " + id,
        node ? "Filter by node " + std::to_string(node) : std::string("Filter by node (none)"),
        "Hide identifier " + id, "Send again"};
    for (int action = 0; action < 5; ++action) {
        // Without a receiver for it, sending again is not offered at all.
        if (action == 4 && !send_again_) continue;
        GtkWidget *item = gtk_menu_item_new_with_label(labels[action].c_str());
        // Greys out the node filter for a frame without a node, and everything but copying for an
        // error frame.
        if ((action == 2 && node == 0) || (error_frame && action != 0)) gtk_widget_set_sensitive(item, FALSE);
        // The closure owns this data: the destroy function passed with the connection deletes it
        // when the handler goes, at the latest with the item, whether it was chosen or not.
        auto *data = new RowMenuItem{this, action};
        g_signal_connect_data(item, "activate", G_CALLBACK(on_row_menu_item), data,
                              [](gpointer d, GClosure *) { delete static_cast<RowMenuItem *>(d); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    g_signal_connect(menu, "selection-done", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, event ? event->button : 0,
                   event ? event->time : gtk_get_current_event_time());
}

// Setting the button emits "toggled", and on_pause_toggled() sets the same state once more, which
// changes nothing. The last line covers the case where the button was right already; otherwise
// update_counts() finds the counts shown and returns.
void BusView::set_paused(bool paused) {
    rows_.set_paused(paused);
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(pause_)) != paused) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(pause_), paused);
    }
    update_counts();
}

void BusView::show_first() {
    // Following goes off first, or the next refresh would bring the newest rows back into sight.
    set_following(false);
    // An empty history has no row 0 to show.
    if (rows_.shown_count() != 0) window_->show_row(0, 0.0f);
}

void BusView::set_following(bool follow) { window_->set_following(follow); }

void BusView::follow_newest() {
    // A paused view gets no new rows, so following it would show nothing new.
    if (rows_.paused()) set_paused(false);
    set_following(true);
}

// Changes the node and the kinds and keeps the identifier rules and directions in force. A node
// outside 0 to 127 becomes -1, no node filter: 200 gives -1, 5 stays 5.
void BusView::set_filter(int node, uint32_t kinds) {
    monitor::HistoryFilter filter = rows_.filter();
    filter.node = node < 0 || node > 127 ? -1 : node;
    filter.kinds = kinds;
    set_filter(filter);
}

// The other filter changes end here. Only rows, window and counts are brought up to date; the
// controls keep what they show.
void BusView::set_filter(const monitor::HistoryFilter &filter) {
    // Taken before the filter changes. A row's index shifts when other rows vanish or appear, but
    // its sequence number stays, so reload() can use it to keep the place.
    const int64_t anchor = window_->top_sequence();
    rows_.publish();  // what waits goes in under the old filter, then all is filtered again
    rows_.set_filter(filter);
    window_->reload(anchor);
    update_counts();
}

// All or nothing, unlike restore_id_rules(): if one rule does not parse, the filter stays, the
// message line says why and the entry keeps what was typed.
bool BusView::set_id_rules(const std::string &text, std::string *error) {
    std::vector<monitor::IdRule> rules;
    std::string problem;
    if (!monitor::parse_id_rules(text, &rules, &problem)) {
        gtk_label_set_text(GTK_LABEL(message_), problem.c_str());
        if (error) *error = problem;
        return false;
    }
    gtk_label_set_text(GTK_LABEL(message_), "");
    // An entry that already holds this text is left alone, since setting it would move the cursor
    // of someone typing there.
    if (text != gtk_entry_get_text(GTK_ENTRY(ids_entry_))) gtk_entry_set_text(GTK_ENTRY(ids_entry_), text.c_str());
    stored_ids_.clear();  // rules of this run: the session keeps these
    monitor::HistoryFilter filter = rows_.filter();
    filter.ids = rules;
    set_filter(filter);
    return true;
}

std::string BusView::id_rules_text() const { return gtk_entry_get_text(GTK_ENTRY(ids_entry_)); }

void BusView::restore_id_rules(const std::string &text) {
    // The rules that read apply; the entry shows the text as stored, and the session
    // keeps it until rules are set in this run, so that the rule left out is not lost.
    std::vector<monitor::IdRule> rules;
    std::vector<std::string> left_out;
    monitor::parse_id_rules_keeping_good(text, &rules, &left_out);
    if (text != gtk_entry_get_text(GTK_ENTRY(ids_entry_))) gtk_entry_set_text(GTK_ENTRY(ids_entry_), text.c_str());
    // Kept only if something was left out. If the stored text is "181,xyz" and the second part
    // does not parse, rule 181 applies and store_state() still writes "181,xyz".
    stored_ids_ = left_out.empty() ? std::string() : text;
    std::string line;
    if (!left_out.empty()) {
        // The first problem stands for all: with three rules left out the line names the first and
        // adds "and 2 more".
        line = left_out.front();
        if (left_out.size() > 1) line += " and " + std::to_string(left_out.size() - 1) + " more";
        line += rules.empty() ? "; left out, no rule applies" : "; left out, the other rules apply";
    }
    set_message(line);
    monitor::HistoryFilter filter = rows_.filter();
    filter.ids = rules;
    set_filter(filter);
}

// ---- the search (history_search.h) ----

void BusView::start_search(const std::string &needle, bool forward) {
    // Only one search runs at a time. The empty reason leaves the message alone, as a new one
    // follows.
    stop_search(std::string());
    // From the row after (before) the selected ones, else from the oldest (newest).
    uint64_t start = forward ? 0 : HistorySearch::kNewest;
    GtkTreeSelection *selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_));
    GList *selected = gtk_tree_selection_get_selected_rows(selection, nullptr);
    if (selected != nullptr) {
        // The list is in row order, so its ends are the topmost and the lowest selected row, and
        // the test of the last index below covers the first one too.
        const size_t first =
            window_->shown_index(static_cast<GtkTreePath *>(selected->data));
        const size_t last = window_->shown_index(static_cast<GtkTreePath *>(g_list_last(selected)->data));
        g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
        if (last < rows_.shown_count()) {
            const uint64_t first_sequence = rows_.shown_sequence(first);
            // Sequence numbers keep their meaning while rows arrive or are dropped. With the rows
            // 40 to 42 selected, a forward search starts at 43 and a backward one at 39, so the
            // row just found is not found again. The test for 0 keeps the unsigned subtraction
            // from wrapping.
            start = forward ? rows_.shown_sequence(last) + 1
                            : first_sequence > 0 ? first_sequence - 1 : HistorySearch::kNewest;
            // Backward from the very first frame ever kept: nothing before it, so the
            // whole history from the newest down (kNewest) is the same search.
        }
    }
    if (!search_.start(needle, forward, start)) {
        set_message("type the text to search for");
        return;
    }
    // The pointer says that a search runs; input goes on all the same.
    GdkWindow *window = gtk_widget_get_window(tree_);
    // Before the tree is realized it has no window; the search runs all the same, without the
    // pointer.
    if (window != nullptr) {
        // The toplevel window, so that the pointer changes over the whole window and not just the
        // rows. The reference keeps the object there for end_search_marks(), even if the window is
        // destroyed during the search.
        search_cursor_window_ = GDK_WINDOW(g_object_ref(gdk_window_get_toplevel(window)));
        GdkCursor *watch = gdk_cursor_new(GDK_WATCH);
        gdk_window_set_cursor(search_cursor_window_, watch);
        gdk_cursor_unref(watch);
    }
    set_message("Searching...");
    gtk_widget_set_tooltip_text(message_, "Escape in the search entry stops the search");
}

// Runs the search to its end before returning, slice after slice, for callers that need the result
// at once; start_search() alone leaves the main loop free to take input.
bool BusView::find(const std::string &needle, bool forward) {
    start_search(needle, forward);
    while (search_.active()) search_.run_slice();
    return search_.hit();
}

// Does nothing when no search is active, so callers need not ask first. An empty `why` leaves the
// message line as it is.
void BusView::stop_search(const std::string &why) {
    if (!search_.active()) return;
    search_.stop();
    end_search_marks();
    if (!why.empty()) set_message(why);
}

// Takes back what start_search() put up, for a stopped search as for a finished one. Clearing the
// window pointer makes a second call harmless.
void BusView::end_search_marks() {
    gtk_widget_set_tooltip_text(message_, nullptr);
    if (search_cursor_window_ != nullptr) {
        // The reference keeps the object but not the window behind it, and a destroyed window
        // takes no cursor.
        if (!gdk_window_is_destroyed(search_cursor_window_)) gdk_window_set_cursor(search_cursor_window_, nullptr);
        g_object_unref(search_cursor_window_);
        search_cursor_window_ = nullptr;
    }
}

void BusView::on_search_ended(bool found, size_t index, bool wrapped) {
    end_search_marks();
    if (!found) {
        set_message("no shown row contains \"" + search_.needle() + "\"");
        return;
    }
    // Otherwise the next rows would scroll the found one out of sight.
    window_->set_following(false);
    window_->select_row(index);
    // A hit without wrapping sets an empty text, which removes the progress message.
    set_message(!wrapped ? "" : search_.forward() ? "search went on from the top" : "search went on from the bottom");
}

gboolean BusView::on_find_key(GtkWidget *, GdkEventKey *event, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    // Escape is consumed only while a search runs; otherwise it goes on to whatever else handles
    // it.
    if (event->keyval != GDK_Escape || !view->search_.active()) return FALSE;
    view->stop_search("search stopped");
    return TRUE;
}

// The search goes first, since the rows it is working through are about to vanish. The window is
// reloaded without an anchor (-1), as no row is left to keep in place.
void BusView::clear() {
    stop_search("search stopped: the rows were cleared");
    rows_.clear();
    if (on_clear_) on_clear_(on_clear_data_);
    window_->reload(-1);
    update_counts();
}

// Uses the same interface name as the lines that selected_text() copies, so both name the same
// bus.
bool BusView::save_candump(const std::string &path, std::string *error) {
    return save_candump_log(rows_, path, interface_, error);
}

// Reads both controls again whichever of them changed, so one handler serves the two.
void BusView::apply_filter_controls() {
    const int node = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(node_spin_));
    size_t count = 0;
    const KindChoice *choices = kind_choices(&count);
    const int active = gtk_combo_box_get_active(GTK_COMBO_BOX(kind_combo_));
    // A combo box without a selection gives -1, which selects the entry for all kinds.
    const uint32_t kinds = active >= 0 && size_t(active) < count ? choices[active].kinds : choices[0].kinds;
    set_filter(node == 0 ? -1 : node, kinds);
}

void BusView::on_pause_toggled(GtkToggleButton *button, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    // Sets the history directly and not through set_paused(), which would only set this button
    // again.
    view->rows_.set_paused(gtk_toggle_button_get_active(button));
    view->update_counts();
}

void BusView::on_follow_toggled(GtkToggleButton *button, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    const bool active = gtk_toggle_button_get_active(button);
    // When the HistoryWindow itself moved the button the two agree already, and nothing more is
    // done.
    if (active != view->following()) view->set_following(active);
}

void BusView::on_ids_activate(GtkEntry *entry, gpointer self) {
    static_cast<BusView *>(self)->set_id_rules(gtk_entry_get_text(entry));
}

void BusView::on_direction_changed(GtkComboBox *combo, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    const int active = gtk_combo_box_get_active(combo);
    // Starts from the filter in force, so node, kinds and identifier rules stay.
    monitor::HistoryFilter filter = view->rows_.filter();
    filter.directions = active >= 0 && active < 3 ? kDirectionChoices[active] : kDirectionChoices[0];
    view->set_filter(filter);
}

void BusView::on_find_activate(GtkEntry *entry, gpointer self) {
    static_cast<BusView *>(self)->start_search(gtk_entry_get_text(entry), true);
}

void BusView::on_find_next(GtkButton *, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    view->start_search(gtk_entry_get_text(GTK_ENTRY(view->find_entry_)), true);
}

void BusView::on_find_previous(GtkButton *, gpointer self) {
    auto *view = static_cast<BusView *>(self);
    view->start_search(gtk_entry_get_text(GTK_ENTRY(view->find_entry_)), false);
}

void BusView::on_clear_clicked(GtkButton *, gpointer self) { static_cast<BusView *>(self)->clear(); }

void BusView::on_filter_changed(GtkWidget *, gpointer self) {
    static_cast<BusView *>(self)->apply_filter_controls();
}

void BusView::on_save_clicked(GtkButton *button, gpointer self) {
    // Both functions given to the dialog hold this pointer, so the view must exist for as long as
    // the dialog can call them. The first writes the file; the second gives the number of frames
    // still held, leaving out those overwritten while paused.
    auto *view = static_cast<BusView *>(self);
    run_save_dialog(GTK_WIDGET(button), "Save the shown frames as a candump log", "lorvex-bus.log",
                    [view](const std::string &path, std::string *error) { return view->save_candump(path, error); },
                    [view] { return grouped(view->rows_.shown_count() - view->rows_.first_held()) + " frames"; });
}

}  // namespace lorvex
