// The frame history of the bus view: the frames themselves, both directions, in one
// fixed-size ring, decoded only when a row is looked at.
//
// Memory. A frame is kept in 20 bytes (HistoryFrame: its time, identifier, flags,
// length, data, direction and kind); no text is kept. The controller's error frames
// are kept among the frames, marked, with their error class as the identifier. The ring holds `capacity` frames,
// 10,000,000 by default (200 MB), and a filter other than "everything" keeps an index of
// 4 bytes per shown frame (at most 40 MB more): 24 bytes per frame of capacity at most,
// 240 MB for the default. Both are allocated in chunks of kChunkFrames as the ring first
// reaches them, so an idle host holds a few megabytes; clear() gives them back.
//
// Batching. The receive path calls add() for every frame: a copy of 20 bytes, no
// decoding, no allocation except a new chunk. The GUI calls publish() a few times a
// second: the frames that arrived since become rows (those the filter lets through),
// and publish() says how many rows left the front and how many were appended. Between
// two publish() calls shown_count() and the rows stay as they were. While paused,
// publish() takes nothing: the frames go on into the ring and appear on resuming (as
// far as the ring still holds them).
//
// Overwritten rows. A full ring takes the slot of its oldest frame for each new one,
// also when that frame is a shown row: between two publish() calls, and all the time
// while paused. Such a row keeps its place (the rows do not move under the view), but
// it no longer reads as any frame: shown(i) gives it with `held` false and no frame,
// decode() names it overwritten, and a search never finds it. The overwritten rows are
// always the first ones, [0, first_held()); what iterates over the frames (a saved
// log, copied rows, a search) goes from first_held(). The next publish() that is not
// paused, and set_filter(), drop them from the front.
//
// Filter and search apply to the whole ring. set_filter() rebuilds the index in one
// pass; find() decodes rows one after another until the text matches, and
// row_contains() tests one row, for a search that runs in slices between other work.
//
// One thread: used from the GLib main loop only, like the rest of the host.
#ifndef TESK_PLATFORM_MONITOR_FRAME_HISTORY_H
#define TESK_PLATFORM_MONITOR_FRAME_HISTORY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/can_frame.h"
#include "platform/monitor/frame_decoder.h"

namespace monitor {

// One kept frame, 20 bytes. The time is kept as a signed 48-bit offset in microseconds
// from the history's base time (about 4.4 years either way).
struct HistoryFrame {
    uint32_t time_low;
    uint16_t time_high;
    uint8_t length;
    uint8_t bits;  // kSent, kRemote, kExtended, kErrorFrame
    uint32_t identifier;  // an error frame's: its error class
    uint8_t data[8];

    static constexpr uint8_t kSent = 0x01, kRemote = 0x02, kExtended = 0x04, kErrorFrame = 0x08;
};
static_assert(sizeof(HistoryFrame) == 20, "a kept frame is 20 bytes");

// A row as the view and the log writer read it.
struct HistoryRow {
    uint64_t sequence = 0;  // numbers every frame added; grows by 1, also across clear()
    // False for a row whose frame the ring no longer holds (overwritten by newer
    // frames): the fields below are then those of no frame.
    bool held = false;
    int64_t time_us = 0;    // microseconds since the epoch
    Direction direction = Direction::received;
    FrameKind kind = FrameKind::other;
    uint8_t node = 0;       // as the decoder names it; 0 for none or all nodes
    // The controller's error frame (kind error_frame): the frame's identifier is its
    // error class, without the error flag, its flags 0.
    bool error_frame = false;
    can_frame frame = {};
};

// The kind of message and its node, as FrameDecoder::decode() gives them, from the
// identifier and the first bytes alone (no state, no text). Not for an error frame,
// whose kind is error_frame.
FrameKind classify_frame(const can_frame &frame, uint8_t *node);

// One identifier rule, as candump writes its filters:
//   123:7FF   frames whose identifier & 7FF equals 123 & 7FF
//   123~7FF   the negative of that (such frames are hidden)
//   100-17F   a range, both ends included
//   123       the identifier itself (the same as 123:7FF)
//   ~rule     any of the above, negative
// An identifier of more than three hex digits is a 29-bit one and matches 29-bit
// frames only; three digits or fewer match 11-bit frames only.
struct IdRule {
    bool negative = false;
    bool extended = false;
    bool range = false;
    uint32_t id = 0, mask = 0;  // id/mask; a range: from id to mask
    bool matches(const can_frame &frame) const;
};

// Parses a list of rules, separated by commas or blanks; false with a one-line reason
// (naming the rule) and *rules unchanged on a bad one.
bool parse_id_rules(const std::string &text, std::vector<IdRule> *rules, std::string *error);
// The same, but a bad rule is left out and the others kept: *rules the good ones,
// *left_out one line (as parse_id_rules() gives it) for each rule left out.
void parse_id_rules_keeping_good(const std::string &text, std::vector<IdRule> *rules,
                                 std::vector<std::string> *left_out);
// The rules written back in the form parse_id_rules() reads.
std::string format_id_rules(const std::vector<IdRule> &rules);

struct HistoryFilter {
    // Shown: frames that match one of the positive rules (every frame when there are
    // none) and none of the negative ones. An error frame has no identifier on the bus:
    // no rule matches it, so it is hidden by positive rules and never by negative ones.
    std::vector<IdRule> ids;
    // -1: every node. 0..127: the frames of that node, and NMT commands to all nodes
    // (they command that node too). SYNC, TIME and error frames belong to no node and
    // are hidden.
    int node = -1;
    // Bit (1 << FrameKind) for each kind shown; all kinds by default.
    uint32_t kinds = (1u << kFrameKindCount) - 1;
    // kReceived, kSent, or both (the default).
    uint8_t directions = 3;
    static constexpr uint8_t kReceived = 1, kSent = 2;

    static uint32_t bit(FrameKind kind) { return 1u << unsigned(kind); }
    bool everything() const;
    bool matches(const HistoryRow &row) const;
};

struct ViewChange {
    size_t removed_front = 0;  // rows that left the front of the shown list
    size_t appended = 0;       // rows appended at its end
};

class FrameHistory {
public:
    static constexpr size_t kDefaultCapacity = 10000000;
    static constexpr size_t kChunkFrames = 1u << 16;
    static constexpr size_t kMinCapacity = 1;
    static constexpr size_t kMaxCapacity = 200000000;
    // Bytes the history may take at most for a capacity: the ring and a full index.
    static constexpr size_t memory_cap(size_t capacity) {
        return capacity * (sizeof(HistoryFrame) + sizeof(uint32_t));
    }

    explicit FrameHistory(size_t capacity = kDefaultCapacity);
    ~FrameHistory();
    FrameHistory(const FrameHistory &) = delete;
    FrameHistory &operator=(const FrameHistory &) = delete;

    size_t capacity() const { return capacity_; }
    // Bytes allocated now (chunks of the ring and of the index).
    size_t memory_bytes() const;

    // Receive path: one frame, time in microseconds since the epoch. With error_frame,
    // the controller's error frame: its error class as the identifier, flags 0.
    void add(int64_t time_us, Direction direction, const can_frame &frame, bool error_frame = false);
    // GUI: takes the frames that arrived since the last call into the rows.
    ViewChange publish();
    // Frames added and not yet published (while paused, all that came since).
    uint64_t pending() const { return end_ - pub_end_; }

    // The shown rows as of the last publish(), oldest first; the first first_held() of
    // them were overwritten since (see above).
    size_t shown_count() const;
    HistoryRow shown(size_t i) const;
    size_t first_held() const;
    // The frame with this sequence, shown or not: false when the ring does not hold it
    // (overwritten, cleared, or not added yet).
    bool frame_of(uint64_t sequence, HistoryRow *row) const;
    // The sequence of the oldest frame in the ring (frames_total() when it is empty).
    uint64_t oldest_sequence() const { return first_kept(); }
    // The first shown row with this sequence or a later one (shown_count() if none).
    size_t index_of_sequence(uint64_t sequence) const;
    // The time of the oldest frame published that the ring still holds (0 when there
    // is none).
    int64_t first_time_us() const;
    // Rows of the last publish() that the ring still holds, shown or not.
    size_t kept_count() const { return size_t(pub_end_ - held_begin()); }

    // What an overwritten row reads as.
    static constexpr const char *kOverwrittenText = "overwritten by newer frames (the history's size)";
    // The decoded text of shown row i (kOverwrittenText for one the ring no longer
    // holds). `config` is the bus's decoder: its EDS and node
    // set are used, its own SDO transfers are left alone; the row is decoded after the
    // SDO frames of its node that went before it, from no transfer (so that a segment is
    // named after its transfer's object), as a copy of the decoder reset would decode it.
    void decode(size_t i, const FrameDecoder &config, DecodedFrame *out) const;
    // The first shown row at or after `from` (forward) or at or before it (backward)
    // whose decoded text contains `needle`, case not mattering; backward, a `from` past
    // the end starts at the last row. Overwritten rows are passed over. False when
    // there is none.
    bool find(const std::string &needle, size_t from, bool forward, const FrameDecoder &config,
              size_t *found) const;
    // Whether the decoded text of shown row i (< shown_count()) contains `folded`, a
    // text already in lower case (fold_case); *scratch is the decoder's output. False
    // for an overwritten row.
    bool row_contains(size_t i, const std::string &folded, const FrameDecoder &config, DecodedFrame *scratch) const;
    static std::string fold_case(const std::string &text);
    // The sequence of shown row i, i < shown_count(); the shown rows' sequences grow
    // from the first to the last.
    uint64_t shown_sequence(size_t i) const;
    // Changes with every clear() and set_filter(): the shown rows of before are not
    // those of now (a search in slices starts again or stops).
    uint64_t generation() const { return generation_; }

    void set_filter(const HistoryFilter &filter);
    const HistoryFilter &filter() const { return filter_; }
    void set_paused(bool paused) { paused_ = paused; }
    bool paused() const { return paused_; }
    // Drops every frame and row and gives the memory back. Pause and filter stay.
    void clear();

    uint64_t frames_total() const { return total_; }  // every add(), also before clear()
    // Frames that the ring let go before they were ever published.
    uint64_t frames_unpublished_lost() const { return lost_; }

private:
    HistoryFrame &slot(uint64_t sequence);
    const HistoryFrame *slot_if(uint64_t sequence) const;
    HistoryRow row_of(uint64_t sequence) const;
    uint64_t first_kept() const { return end_ - begin_ > capacity_ ? end_ - capacity_ : begin_; }
    // The first published frame that the ring still holds (pub_end_ when none is).
    uint64_t held_begin() const { return std::max(pub_begin_, std::min(first_kept(), pub_end_)); }
    uint32_t &index_at(size_t position);
    uint32_t index_get(size_t position) const;
    uint64_t sequence_of_slot(uint32_t slot) const;
    void index_push(uint64_t sequence);

    // The SDO frames that decode() replays before an SDO row: the newest
    // kSdoContextFrames of the row's node among the kSdoLookBack frames before it. A
    // search decodes the rows one after another, so the frames found for one SDO row are
    // kept and carried forward to the next SDO row of the same node, as long as the ring
    // holds the same frames; otherwise they are looked for anew, backwards.
    static constexpr uint64_t kSdoLookBack = 4096;
    static constexpr size_t kSdoContextFrames = 128;
    struct SdoContext {
        bool valid = false;
        uint8_t node = 0;
        uint64_t ring_begin = 0, ring_end = 0, generation = 0;  // the ring they were found in
        uint64_t low = 0, upto = 0;   // the frames [low, upto) were looked at
        size_t head = 0, count = 0;   // a ring of the frames found, oldest first
        uint64_t sequence[kSdoContextFrames];
        const HistoryFrame *frame[kSdoContextFrames];
    };
    void find_sdo_context(uint64_t sequence, uint8_t node) const;
    // The frames found carried forward from where the last look ended to `sequence`,
    // those before `low` dropped; or looked for anew, backwards from `sequence` to `low`.
    void carry_sdo_context(uint64_t sequence, uint64_t low, uint8_t node) const;
    void look_back_for_sdo_context(uint64_t sequence, uint64_t low, uint8_t node) const;

    size_t capacity_;
    std::vector<std::unique_ptr<HistoryFrame[]>> chunks_;
    std::vector<std::unique_ptr<uint32_t[]>> index_chunks_;
    int64_t base_us_ = 0;
    bool based_ = false;
    uint64_t begin_ = 0, end_ = 0;          // frames in the ring: [first_kept(), end_)
    uint64_t pub_begin_ = 0, pub_end_ = 0;  // the published rows
    bool indexed_ = false;                  // a filter other than everything
    size_t index_head_ = 0, index_count_ = 0;  // ring of slots of shown rows
    HistoryFilter filter_;
    bool paused_ = false;
    uint64_t total_ = 0, lost_ = 0;
    uint64_t generation_ = 0;
    mutable SdoContext sdo_context_;
};

}  // namespace monitor

#endif
