// Send by hand (Bus > Send frames...): a frame typed as candump writes it (123#0102,
// 18FF1234#DEADBEEF for a 29-bit identifier, 123#R for a remote request, 123#R2 with
// its length), sent once or every N milliseconds; a list of such frames with start and
// stop, kept in the session ("123#0102@100;701#05@0": a frame, @ its period, 0 once).
// A stored entry that does not read is left out of the list, named, and stored again
// as it was.
//
// The frames go through the host's send (send_by_hand: the same channel as the panel's,
// the trace marks them T, the bus view shows them as sent); where the bus refuses one
// (a replay, a remote frame on socketcand) the dialog and the status bar say why, and a
// periodic entry stops. Each periodic entry has a timer of its own; the panel's frames
// never wait for them.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_TRANSMIT_VIEW_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_TRANSMIT_VIEW_H

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "base/can_frame.h"

namespace lorvex {

// One frame as typed; false with a one-line reason.
bool parse_frame_text(const std::string &text, can_frame *frame, std::string *error);
std::string format_frame_text(const can_frame &frame);

struct TransmitEntry {
    can_frame frame = {};
    unsigned period_ms = 0;  // 0: sent once, on Start
    bool running = false;
    unsigned timer = 0;
    uint64_t sent = 0;
};

// A stored list as read: the entries that read, and those that do not, as they were
// stored, each with one line that names it and says why.
struct TransmitList {
    std::vector<TransmitEntry> entries;
    std::vector<std::string> left_out;
    std::vector<std::string> errors;
};

// The list as the session keeps it, and back. The entries that do not read are kept as
// text after the others, so that a list stored again loses nothing that was typed.
std::string format_transmit_list(const std::vector<TransmitEntry> &entries,
                                 const std::vector<std::string> &left_out = {});
TransmitList parse_transmit_list(const std::string &text);

class TransmitView {
public:
    static constexpr unsigned kMaxPeriodMs = 3600000;
    // send: the host's; false with the reason. status: a line for the status bar.
    using Send = std::function<bool(const can_frame &, std::string *)>;
    TransmitView(Send send, std::function<void(const std::string &)> status, GtkWidget *parent);
    ~TransmitView();
    TransmitView(const TransmitView &) = delete;
    TransmitView &operator=(const TransmitView &) = delete;

    void show();
    GtkWidget *window() const { return window_; }

    // What the controls do, for the menus and tests.
    // Sends the typed frame once; false with the reason in the dialog's line.
    bool send_once(const std::string &frame_text);
    // Adds an entry (period 0: once); false with the reason.
    bool add(const std::string &frame_text, unsigned period_ms);
    bool start(size_t index);  // sends once, or starts the period; false if refused
    void stop(size_t index);
    void remove(size_t index);
    const std::vector<TransmitEntry> &entries() const { return entries_; }
    std::string message() const;

    // The list for the session: the entries, then those of the stored list that were
    // left out, as they were stored.
    std::string store_list() const { return format_transmit_list(entries_, left_out_); }
    // A stored list, every entry stopped; an entry that does not read is left out of the
    // dialog's list and kept for store_list(). The lines that name those left out.
    std::vector<std::string> restore_list(const std::string &text);

private:
    // The steps of building the dialog: the frame and its period, the buttons (the
    // first, "Send once", the default), the list of entries.
    GtkWidget *build_frame_row();
    GtkWidget *build_buttons(GtkWidget **send_button);
    void build_list();
    bool send(TransmitEntry &entry);
    // The entry's timer removed, without building the list again.
    static void stop_timer(TransmitEntry &entry);
    void set_message(const std::string &text);
    void refresh_list();
    void update_row(size_t index);
    static std::string state_text(const TransmitEntry &entry);
    void select(size_t index);
    size_t selected() const;
    static gboolean on_period(gpointer data);

    Send send_;
    std::function<void(const std::string &)> status_;
    std::vector<TransmitEntry> entries_;
    std::vector<std::string> left_out_;  // stored entries that did not read, as stored
    GtkWidget *window_ = nullptr;
    GtkWidget *frame_entry_ = nullptr;
    GtkWidget *period_spin_ = nullptr;
    GtkWidget *message_ = nullptr;
    GtkListStore *store_ = nullptr;
    GtkWidget *tree_ = nullptr;
    struct Timer {
        TransmitView *view;
        size_t index;
    };
};

}  // namespace lorvex

#endif
