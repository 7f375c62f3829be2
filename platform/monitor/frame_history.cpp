/*
 * Keeps the newest CAN frames in a ring of slots allocated in chunks, where a frame's sequence
 * number, which only grows, modulo the capacity gives its slot. add() writes frames at end_.
 * publish() then moves the window pub_begin_..pub_end_ that the view sees, and reports how many
 * rows left the front and joined the end. With a filter set, an index ring lists the slots of the
 * matching published frames; without one, rows are simply consecutive sequence numbers. Rows are
 * rebuilt, classified and decoded on reading, and an SDO row first replays its node's earlier SDO
 * frames.
 */
#include "platform/monitor/frame_history.h"

#include "base/hex.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/cia301.h"

namespace monitor {

namespace {

// In microseconds this is about 1628 days either side of the first frame; add() stores a time
// further off as the limit.
constexpr int64_t kTimeLimit = (int64_t(1) << 47) - 1;  // the 48-bit offset's range
constexpr uint8_t kHighestNodeId = 127;

// Hex digits from text[*pos]; false without one digit or with more than eight.
bool read_hex(const std::string &text, size_t *pos, uint32_t *value, size_t *digits) {
    size_t p = *pos;
    while (p < text.size() && hex_digit_value(text[p]) >= 0) ++p;
    // A failed parse leaves *pos and *digits as they were.
    if (!hex_parse_u32(text.data() + *pos, p - *pos, 8, value)) return false;
    *digits = p - *pos;
    *pos = p;
    return true;
}

// Reads one token: an optional leading ~, a hex identifier, then optionally :mask, ~mask or -end.
// "~700:780" becomes a negative rule with id 0x700 and mask 0x780, which drops 0x700 to 0x77F.
// *rule is written only when the whole token is good.
bool parse_rule(const std::string &token, IdRule *rule, std::string *error) {
    const auto fail = [&](const char *why) {
        if (error) *error = "bad identifier filter \"" + token + "\": " + why;
        return false;
    };
    IdRule r;
    size_t pos = 0;
    if (token[0] == '~') {
        r.negative = true;
        pos = 1;
    }
    uint32_t id = 0;
    size_t digits = 0;
    if (!read_hex(token, &pos, &id, &digits)) return fail("expected a hex identifier (123, 18FF1234)");
    // The number of digits typed picks the frame format, leading zeros included: "123" is the
    // standard identifier 0x123, "00000123" the extended one.
    r.extended = digits > 3;
    const uint32_t limit = r.extended ? CAN_EXT_ID_MASK : CAN_ID_MASK;
    if (id > limit) return fail(r.extended ? "beyond 1FFFFFFF" : "beyond 7FF");
    r.id = id;
    // With every identifier bit in the mask, a lone identifier matches only itself.
    r.mask = limit;
    if (pos < token.size()) {
        const char separator = token[pos++];
        if (separator != ':' && separator != '~' && separator != '-')
            return fail("expected id:mask, id~mask or from-to");
        uint32_t second = 0;
        size_t second_digits = 0;
        if (!read_hex(token, &pos, &second, &second_digits) || pos != token.size())
            return fail("expected a hex number after the separator");
        if (second > limit) return fail(r.extended ? "beyond 1FFFFFFF" : "beyond 7FF");
        // "185~7FF" means the same as "~185:7FF", so a leading ~ as well is refused. A negated
        // range is written with the leading ~, as in "~100-1FF".
        if (separator == '~') {
            if (r.negative) return fail("negated twice");
            r.negative = true;
        }
        if (separator == '-') {
            if (second < id) return fail("the range ends before it starts");
            r.range = true;
        }
        // The field serves two purposes: the bit mask, or the last identifier when range is set.
        // Code that reads mask has to look at range first.
        r.mask = second;
    }
    *rule = r;
    return true;
}

}  // namespace

// Derives the service and node from the identifier of the predefined CANopen layout, and from the
// data only for NMT and boot-up. The order of the tests matters, since some services share a
// function code and differ only in the node bits. *node stays 0 where no node applies.
FrameKind classify_frame(const can_frame &f, uint8_t *node) {
    *node = 0;
    if (f.flags & CAN_FLAG_EXTENDED) return FrameKind::other;
    const uint32_t id = f.identifier & CAN_ID_MASK;
    const uint8_t n = uint8_t(id & COB_NODE_MASK);
    const uint32_t function = id & COB_FUNCTION_MASK;
    const unsigned length = f.length > 8 ? 8 : f.length;
    const bool remote = (f.flags & CAN_FLAG_REMOTE) != 0;
    if (id == COB_NMT) {
        // Byte 1 names the node addressed, 0 meaning all. A shorter command, or one with a number
        // above 127, also leaves 0, and the node filter then treats it as addressed to all.
        if (length >= 2 && f.data[1] <= kHighestNodeId) *node = f.data[1];
        return FrameKind::nmt;
    }
    // SYNC has the function code of the emergencies with node bits 0, so it has to be tested
    // before them; otherwise it would count as an emergency of node 0.
    if (id == COB_SYNC) return FrameKind::sync;
    if (id == COB_TIME) return FrameKind::time;
    if (function == COB_EMCY_BASE) {
        *node = n;
        return FrameKind::emergency;
    }
    if (function == COB_HEARTBEAT_BASE && n != 0) {
        *node = n;
        // A remote frame carries no data, so its buffer must not be read as a state; it counts as
        // a heartbeat.
        if (!remote && length >= 1 && (f.data[0] & NMT_STATE_MASK) == NMT_STATE_BOOTUP) return FrameKind::boot_up;
        return FrameKind::heartbeat;
    }
    if (id == COB_LSS_FROM_MASTER || id == COB_LSS_FROM_SLAVE) return FrameKind::lss;
    if ((function == COB_SDO_RX_BASE || function == COB_SDO_TX_BASE) && n != 0) {
        *node = n;
        return FrameKind::sdo;
    }
    // The PDO function codes lie between these two bases. An identifier in that span with node
    // bits 0 belongs to no node and falls through to other.
    if (id > COB_TPDO1_BASE && id < COB_SDO_RX_BASE && n != 0) {
        *node = n;
        return FrameKind::pdo;
    }
    return FrameKind::other;
}

// ---- identifier rules ----

bool IdRule::matches(const can_frame &frame) const {
    const bool frame_extended = (frame.flags & CAN_FLAG_EXTENDED) != 0;
    // The same number in the other format is a different identifier: rule 123 does not match an
    // extended frame 0x00000123.
    if (frame_extended != extended) return false;
    const uint32_t v = frame.identifier & (extended ? CAN_EXT_ID_MASK : CAN_ID_MASK);
    if (range) return v >= id && v <= mask;
    // Both sides are masked, so id bits outside the mask do not count: 123:780 matches 0x100 to
    // 0x17F.
    return (v & mask) == (id & mask);
}

// Splits at commas and white space, and collects good rules and error messages separately, each in
// the order of the text. "181, xyz 701" gives two rules and one message.
void parse_id_rules_keeping_good(const std::string &text, std::vector<IdRule> *rules,
                                 std::vector<std::string> *left_out) {
    rules->clear();
    left_out->clear();
    std::string token;
    for (size_t i = 0; i <= text.size(); ++i) {
        // A comma is imagined after the last character, so that the last token is finished by the
        // same branch as the others.
        const char c = i < text.size() ? text[i] : ',';
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (!token.empty()) {
                IdRule rule;
                std::string why;
                if (parse_rule(token, &rule, &why)) {
                    rules->push_back(rule);
                } else {
                    left_out->push_back(why);
                }
                token.clear();
            }
        } else {
            token += c;
        }
    }
}

// All or nothing: one bad token leaves *rules untouched, and only the first message is reported.
// An empty text succeeds with no rules.
bool parse_id_rules(const std::string &text, std::vector<IdRule> *rules, std::string *error) {
    std::vector<IdRule> parsed;
    std::vector<std::string> left_out;
    parse_id_rules_keeping_good(text, &parsed, &left_out);
    if (!left_out.empty()) {
        if (error) *error = left_out.front();
        return false;
    }
    *rules = std::move(parsed);
    return true;
}

// Writes text that parse_id_rules() reads back to the same rules. The fixed width of 8 or 3 digits
// carries the frame format, because the parser goes by the digit count.
std::string format_id_rules(const std::vector<IdRule> &rules) {
    std::string text;
    char buffer[32];
    for (const IdRule &r : rules) {
        const int width = r.extended ? 8 : 3;
        const uint32_t full = r.extended ? CAN_EXT_ID_MASK : CAN_ID_MASK;
        // Ranges come first because their mask is an end: 100-7FF would otherwise pass for the
        // lone identifier 100.
        if (r.range) {
            std::snprintf(buffer, sizeof buffer, "%s%0*X-%0*X", r.negative ? "~" : "", width, r.id, width, r.mask);
        } else if (r.mask == full && !r.negative) {
            std::snprintf(buffer, sizeof buffer, "%0*X", width, r.id);
        } else {
            // A negated single identifier also ends up here: "~123" comes out as "123~7FF", which
            // parses to the same rule.
            std::snprintf(buffer, sizeof buffer, "%0*X%c%0*X", width, r.id, r.negative ? '~' : ':', width, r.mask);
        }
        if (!text.empty()) text += ',';
        text += buffer;
    }
    return text;
}

// ---- filter ----

bool HistoryFilter::everything() const {
    // True only if matches() could reject no row; set_filter() then does without the index.
    return ids.empty() && node < 0 && kinds == (1u << kFrameKindCount) - 1 && (directions & 3) == 3;
}

// Kind, direction, node and identifier rules must all let the row through.
bool HistoryFilter::matches(const HistoryRow &row) const {
    if (!(kinds & bit(row.kind))) return false;
    if (!(directions & (row.direction == Direction::sent ? kSent : kReceived))) return false;
    if (node >= 0) {
        // An NMT command to node 0 addresses every node, so it is shown whichever node is
        // selected.
        const bool to_all = row.kind == FrameKind::nmt && row.node == 0;
        if (!to_all) {
            // These belong to no node. SYNC and TIME rows carry node 0, so the comparison below
            // would let them pass a filter for node 0.
            if (row.kind == FrameKind::sync || row.kind == FrameKind::time || row.error_frame) return false;
            if (row.node != node) return false;
        }
    }
    // A matching negative rule rejects the row whatever the other rules say; of the positive ones
    // a single match is enough. 180:780 with 185~7FF shows 0x180 to 0x1FF except 0x185. With only
    // negative rules, all that they don't reject passes.
    bool any_positive = false, positive_match = false;
    for (const IdRule &rule : ids) {
        // An error frame has no identifier to compare, so it passes a list of negative rules but
        // is hidden as soon as there is a positive one.
        const bool m = !row.error_frame && rule.matches(row.frame);
        if (rule.negative) {
            if (m) return false;
        } else {
            any_positive = true;
            positive_match = positive_match || m;
        }
    }
    return !any_positive || positive_match;
}

// ---- history ----

FrameHistory::FrameHistory(size_t capacity)
    : capacity_(std::min(std::max(capacity, kMinCapacity), kMaxCapacity)),
      chunks_((capacity_ + kChunkFrames - 1) / kChunkFrames),
      index_chunks_(chunks_.size()) {}

FrameHistory::~FrameHistory() = default;

// Counts only the chunks allocated so far. The last one may be shorter, as the capacity need not
// be a multiple of kChunkFrames.
size_t FrameHistory::memory_bytes() const {
    size_t bytes = 0;
    for (size_t c = 0; c < chunks_.size(); ++c) {
        const size_t frames = std::min(kChunkFrames, capacity_ - c * kChunkFrames);
        if (chunks_[c]) bytes += frames * sizeof(HistoryFrame);
        if (index_chunks_[c]) bytes += frames * sizeof(uint32_t);
    }
    return bytes;
}

// Gives the slot for writing and allocates its chunk on first use. A new chunk holds indeterminate
// values, so add() has to set every field that row_of() reads.
HistoryFrame &FrameHistory::slot(uint64_t sequence) {
    const size_t position = size_t(sequence % capacity_);
    std::unique_ptr<HistoryFrame[]> &chunk = chunks_[position / kChunkFrames];
    if (!chunk) {
        // Not value-initialised: the pages become resident as frames are written.
        chunk.reset(new HistoryFrame[std::min(kChunkFrames, capacity_ - position / kChunkFrames * kChunkFrames)]);
    }
    return chunk[position % kChunkFrames];
}

// Gives nullptr for a frame that was overwritten, cleared or not yet added. The pointer is good
// only until add() reuses the slot or clear() frees the chunk.
const HistoryFrame *FrameHistory::slot_if(uint64_t sequence) const {
    // The slot holds this frame only while the ring does: once it wrapped past it, the
    // slot has a newer frame.
    if (sequence < first_kept() || sequence >= end_) return nullptr;
    const size_t position = size_t(sequence % capacity_);
    const std::unique_ptr<HistoryFrame[]> &chunk = chunks_[position / kChunkFrames];
    return chunk ? &chunk[position % kChunkFrames] : nullptr;
}

uint32_t &FrameHistory::index_at(size_t position) {
    std::unique_ptr<uint32_t[]> &chunk = index_chunks_[position / kChunkFrames];
    if (!chunk) chunk.reset(new uint32_t[std::min(kChunkFrames, capacity_ - position / kChunkFrames * kChunkFrames)]);
    return chunk[position % kChunkFrames];
}

// Unlike index_at() this allocates nothing. Positions within the shown rows were written by
// index_push(), so the 0 for a missing chunk does not come up for them.
uint32_t FrameHistory::index_get(size_t position) const {
    const std::unique_ptr<uint32_t[]> &chunk = index_chunks_[position / kChunkFrames];
    return chunk ? chunk[position % kChunkFrames] : 0;
}

void FrameHistory::add(int64_t time_us, Direction direction, const can_frame &frame, bool error_frame) {
    // Times are stored relative to the first frame after construction or clear(); a later frame
    // with an earlier time gets a negative offset.
    if (!based_) {
        base_us_ = time_us;
        based_ = true;
    }
    // The slot's frame leaves the ring; lost if it was never published.
    if (end_ - begin_ >= capacity_) {
        // With end_ at 250000 and a capacity of 100000, frame 150000 is about to be overwritten.
        // It counts as lost if pub_end_ had not yet passed it.
        const uint64_t leaving = end_ - capacity_;
        if (leaving >= pub_end_) ++lost_;
    }
    const int64_t offset = std::max(-kTimeLimit, std::min(kTimeLimit, time_us - base_us_));
    const uint64_t stamp = uint64_t(offset);
    HistoryFrame &f = slot(end_);
    // The low 48 bits of the two's complement offset are split over two fields: -1 is stored as
    // FFFFFFFF and FFFF.
    f.time_low = uint32_t(stamp);
    f.time_high = uint16_t(stamp >> 32);
    f.length = frame.length > 8 ? 8 : frame.length;
    // The kind and node follow from the frame itself: worked out when a row is read,
    // not on the receive path.
    f.bits = error_frame ? uint8_t((direction == Direction::sent ? HistoryFrame::kSent : 0) | HistoryFrame::kErrorFrame)
                         : uint8_t((direction == Direction::sent ? HistoryFrame::kSent : 0) |
                                   ((frame.flags & CAN_FLAG_REMOTE) ? HistoryFrame::kRemote : 0) |
                                   ((frame.flags & CAN_FLAG_EXTENDED) ? HistoryFrame::kExtended : 0));
    f.identifier = frame.identifier;
    std::memcpy(f.data, frame.data, sizeof f.data);
    ++end_;
    ++total_;
}

// For a frame no longer in the ring, the row has only its sequence set and held stays false, so
// callers check held first.
HistoryRow FrameHistory::row_of(uint64_t sequence) const {
    HistoryRow row;
    row.sequence = sequence;
    const HistoryFrame *f = slot_if(sequence);
    if (f == nullptr) return row;
    row.held = true;
    // Sign-extend the 48-bit offset.
    const uint64_t stamp = uint64_t(f->time_low) | (uint64_t(f->time_high) << 32);
    // Shifting left by 16 brings bit 47 to the sign position, and shifting back copies it down:
    // the stored FFFFFFFFFFFF becomes -1 again.
    const int64_t offset = int64_t(stamp << 16) >> 16;
    row.time_us = base_us_ + offset;
    row.direction = (f->bits & HistoryFrame::kSent) ? Direction::sent : Direction::received;
    row.frame.identifier = f->identifier;
    row.frame.length = f->length;
    row.frame.flags = uint8_t(((f->bits & HistoryFrame::kRemote) ? CAN_FLAG_REMOTE : 0) |
                              ((f->bits & HistoryFrame::kExtended) ? CAN_FLAG_EXTENDED : 0));
    std::memcpy(row.frame.data, f->data, sizeof f->data);
    if (f->bits & HistoryFrame::kErrorFrame) {
        row.error_frame = true;
        row.kind = FrameKind::error_frame;
        return row;
    }
    row.kind = classify_frame(row.frame, &row.node);
    return row;
}

// Turns a slot back into the one sequence number within capacity_ of pub_begin_ that maps to it.
// With capacity 1000, pub_begin_ 2300 and slot 100: 100 + 1000 - 300 = 800, so 3100.
uint64_t FrameHistory::sequence_of_slot(uint32_t position) const {
    const uint64_t base = pub_begin_ % capacity_;
    return pub_begin_ + (uint64_t(position) + capacity_ - base) % capacity_;
}

uint64_t FrameHistory::shown_sequence(size_t i) const {
    if (!indexed_) return pub_begin_ + i;
    return sequence_of_slot(index_get((index_head_ + i) % capacity_));
}

// Sequences have to be pushed in ascending order, as index_of_sequence() searches by halving. The
// slot number is stored because it takes 32 bits where the sequence takes 64.
void FrameHistory::index_push(uint64_t sequence) {
    index_at((index_head_ + index_count_) % capacity_) = uint32_t(sequence % capacity_);
    ++index_count_;
}

ViewChange FrameHistory::publish() {
    ViewChange change;
    // While paused the published window stands still although add() goes on overwriting, so rows
    // at its front may no longer have a frame.
    if (paused_) return change;
    const uint64_t first = first_kept();
    // Rows whose frames left the ring leave the front.
    if (indexed_) {
        // This has to run before pub_begin_ moves: the index holds slots, and measured from the
        // new pub_begin_ a departed slot would read as a frame capacity_ newer.
        while (index_count_ && shown_sequence(0) < first) {
            index_head_ = (index_head_ + 1) % capacity_;
            --index_count_;
            ++change.removed_front;
        }
    } else if (first > pub_begin_) {
        // Frames that came and went between two calls were never rows. With rows 100 to 199
        // published and first at 250, 100 rows are removed, not 150.
        change.removed_front = size_t(std::min(first, pub_end_) - pub_begin_);
    }
    pub_begin_ = std::max(pub_begin_, first);
    for (uint64_t s = std::max(pub_end_, first); s < end_; ++s) {
        if (!indexed_) {
            ++change.appended;
        } else if (filter_.matches(row_of(s))) {
            index_push(s);
            ++change.appended;
        }
    }
    pub_end_ = end_;
    return change;
}

size_t FrameHistory::shown_count() const { return indexed_ ? index_count_ : size_t(pub_end_ - pub_begin_); }

// The row number of the first row whose frame is still in the ring; the rows before it have been
// overwritten since the last publish().
size_t FrameHistory::first_held() const {
    if (!indexed_) return size_t(held_begin() - pub_begin_);
    return index_of_sequence(first_kept());
}

bool FrameHistory::frame_of(uint64_t sequence, HistoryRow *row) const {
    *row = row_of(sequence);
    return row->held;
}

int64_t FrameHistory::first_time_us() const {
    const uint64_t first = held_begin();
    return first < pub_end_ ? row_of(first).time_us : 0;
}

// A row number past the end gives the last row, and an empty view a default row.
HistoryRow FrameHistory::shown(size_t i) const {
    const size_t count = shown_count();
    if (count == 0) return HistoryRow();
    return row_of(shown_sequence(std::min(i, count - 1)));
}

// Finds the first row at or after the sequence, or shown_count() if all rows are older.
size_t FrameHistory::index_of_sequence(uint64_t sequence) const {
    size_t low = 0, high = shown_count();
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (shown_sequence(mid) < sequence) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

namespace {

// A standard frame of the node's SDO requests or answers.
bool is_sdo_of_node(const HistoryFrame &f, uint32_t request, uint32_t answer) {
    // SDO identifiers are standard ones; an extended frame with the same low bits is no SDO.
    if (f.bits & (HistoryFrame::kExtended | HistoryFrame::kErrorFrame)) return false;
    const uint32_t id = f.identifier & CAN_ID_MASK;
    return id == request || id == answer;
}

}  // namespace

// Leaves in sdo_context_ the node's newest SDO frames before the sequence, at most
// kSdoContextFrames from the last kSdoLookBack frames. decode() rewrites this cache although it is
// const, so concurrent decoding of one history needs a lock around it.
void FrameHistory::find_sdo_context(uint64_t sequence, uint8_t node) const {
    const SdoContext &c = sdo_context_;
    const uint64_t low = std::max(first_kept(), sequence > kSdoLookBack ? sequence - kSdoLookBack : 0);
    // The cache holds pointers into the slots, so it is dropped once a frame was added, the
    // history cleared or the filter changed.
    const bool same_ring = c.valid && c.ring_begin == begin_ && c.ring_end == end_ && c.generation == generation_;
    // Carrying on works only forward and for the same node. After a jump of kSdoLookBack or more,
    // none of the cached frames would be in the new window.
    if (same_ring && c.node == node && c.upto <= sequence && c.low <= low && sequence - c.upto < kSdoLookBack) {
        carry_sdo_context(sequence, low, node);
    } else {
        look_back_for_sdo_context(sequence, low, node);
    }
}

void FrameHistory::carry_sdo_context(uint64_t sequence, uint64_t low, uint8_t node) const {
    SdoContext &c = sdo_context_;
    const uint32_t request = COB_SDO_RX_BASE + node, answer = COB_SDO_TX_BASE + node;
    // Forward from where the last look ended. Where the frames found were only the
    // newest of more, those left out are older than any that now falls out of the
    // window: either none falls out and the newest are still those kept, or the
    // left-out ones fall out too.
    for (uint64_t s = std::max(c.upto, low); s < sequence; ++s) {
        const HistoryFrame *f = slot_if(s);
        if (f == nullptr || !is_sdo_of_node(*f, request, answer)) continue;
        // When full, the oldest frame gives way. Moving head and lowering count makes the position
        // computed below the one just freed.
        if (c.count == kSdoContextFrames) {
            c.head = (c.head + 1) % kSdoContextFrames;
            --c.count;
        }
        const size_t at = (c.head + c.count++) % kSdoContextFrames;
        c.sequence[at] = s;
        c.frame[at] = f;
    }
    while (c.count > 0 && c.sequence[c.head] < low) {
        c.head = (c.head + 1) % kSdoContextFrames;
        --c.count;
    }
    c.low = low;
    c.upto = sequence;
}

// Walks the slots directly instead of calling slot_if() for each frame, and stops as soon as
// enough SDO frames are found.
void FrameHistory::look_back_for_sdo_context(uint64_t sequence, uint64_t low, uint8_t node) const {
    SdoContext &c = sdo_context_;
    const uint32_t request = COB_SDO_RX_BASE + node, answer = COB_SDO_TX_BASE + node;
    // Backward, newest first, slot by slot a chunk at a time; then turned round.
    size_t n = 0;
    size_t position = size_t(sequence % capacity_);
    uint64_t left = sequence - std::min(low, sequence);
    uint64_t s = sequence;
    while (left > 0 && n < kSdoContextFrames) {
        // The slot before slot 0 is the last one of the ring.
        if (position == 0) position = capacity_;
        // Slots position - run .. position - 1 lie in one chunk.
        const size_t chunk_begin = (position - 1) / kChunkFrames * kChunkFrames;
        // If a chunk had 4096 slots, position 5000 would give chunk_begin 4096 and a run of up to
        // 904. The - 1 above makes a position on a boundary take the chunk before it.
        const size_t run = size_t(std::min<uint64_t>(left, position - chunk_begin));
        const HistoryFrame *chunk = chunks_[chunk_begin / kChunkFrames].get();
        left -= run;
        if (chunk == nullptr) {
            position -= run;
            s -= run;
            continue;
        }
        // left was already lowered by the whole run; stopping inside it does no harm, because a
        // full context ends the outer loop too.
        for (size_t k = 0; k < run && n < kSdoContextFrames; ++k) {
            const HistoryFrame &f = chunk[--position - chunk_begin];
            --s;
            if (!is_sdo_of_node(f, request, answer)) continue;
            c.sequence[n] = s;
            c.frame[n] = &f;
            ++n;
        }
    }
    // The replay needs the oldest frame first, and the cache as a ring starting at head 0.
    std::reverse(c.sequence, c.sequence + n);
    std::reverse(c.frame, c.frame + n);
    c.head = 0;
    c.count = n;
    c.valid = true;
    c.node = node;
    c.ring_begin = begin_;
    c.ring_end = end_;
    c.generation = generation_;
    c.low = low;
    c.upto = sequence;
}

// Decodes one row into *out, with the row number limited as in shown(). An empty view gives an
// empty result, an overwritten frame a fixed text.
void FrameHistory::decode(size_t i, const FrameDecoder &config, DecodedFrame *out) const {
    if (shown_count() == 0) {
        *out = DecodedFrame();
        return;
    }
    const uint64_t sequence = shown_sequence(std::min(i, shown_count() - 1));
    const HistoryRow row = row_of(sequence);
    if (!row.held) {
        *out = DecodedFrame();
        std::snprintf(out->text, sizeof out->text, "%s", kOverwrittenText);
        return;
    }
    if (row.error_frame) {
        decode_error_frame(row.frame, out);
        return;
    }
    // The row's transfer, from none: only an SDO row reads it.
    SdoTrack track;
    if (row.kind == FrameKind::sdo) {
        // The segments of a transfer carry no index: replay the node's SDO frames that
        // went before, back to where the transfer began. Only the transfer is followed
        // through them, no text is made.
        find_sdo_context(sequence, row.node);
        const SdoContext &c = sdo_context_;
        // Oldest first, so that track ends up as the transfer stood just before this row.
        for (size_t k = 0; k < c.count; ++k) {
            const HistoryFrame &f = *c.frame[(c.head + k) % kSdoContextFrames];
            can_frame frame = {};
            frame.identifier = f.identifier;
            frame.length = f.length;
            // The extended flag needs no restoring, as is_sdo_of_node() lets only standard frames
            // into the context.
            frame.flags = uint8_t((f.bits & HistoryFrame::kRemote) ? CAN_FLAG_REMOTE : 0);
            std::memcpy(frame.data, f.data, sizeof f.data);
            config.decode_with(frame, (f.bits & HistoryFrame::kSent) ? Direction::sent : Direction::received,
                               &track, nullptr);
        }
    }
    config.decode_with(row.frame, row.direction, &track, out);
}

namespace {

// Case folded as the C locale does it (the decoded texts are ASCII), without a call per
// character: a search decodes and folds millions of rows.
char fold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

std::string FrameHistory::fold_case(const std::string &text) {
    std::string folded = text;
    for (char &c : folded) c = fold(c);
    return folded;
}

// The needle must come from fold_case(), since only the row's text is folded here. An overwritten
// row never matches, so the text that stands in for it cannot be found.
bool FrameHistory::row_contains(size_t i, const std::string &folded, const FrameDecoder &config,
                                DecodedFrame *scratch) const {
    if (shown_sequence(i) < first_kept()) return false;
    decode(i, config, scratch);
    char text[kDecodedTextSize];
    size_t length = 0;
    while (length < sizeof text - 1 && scratch->text[length]) {
        text[length] = fold(scratch->text[length]);
        ++length;
    }
    // The needle up to a NUL, as a C string; memmem, given both lengths, is the
    // quicker search.
    return memmem(text, length, folded.c_str(), std::strlen(folded.c_str())) != nullptr;
}

// Searches from the given row, itself included, to the end of the view in that direction, without
// wrapping round. *found is set only on a match, and an empty needle finds nothing.
bool FrameHistory::find(const std::string &needle, size_t from, bool forward, const FrameDecoder &config,
                        size_t *found) const {
    const size_t count = shown_count();
    if (count == 0 || needle.empty()) return false;
    const std::string folded = fold_case(needle);
    DecodedFrame decoded;
    const size_t held = first_held();
    if (forward) {
        for (size_t i = std::max(from, held); i < count; ++i) {
            if (row_contains(i, folded, config, &decoded)) {
                *found = i;
                return true;
            }
        }
        return false;
    }
    // The test comes before the decrement, which keeps the unsigned i from running below 0: from 5
    // with held at 3 it tries rows 5, 4 and 3.
    for (size_t i = std::min(from, count - 1) + 1; i-- > held;) {
        if (row_contains(i, folded, config, &decoded)) {
            *found = i;
            return true;
        }
    }
    return false;
}

// Rebuilds the rows from the frames already published; newer ones wait for publish(), so a paused
// view can be filtered without moving on. Row numbers from before the call no longer apply.
void FrameHistory::set_filter(const HistoryFilter &filter) {
    ++generation_;
    filter_ = filter;
    indexed_ = !filter_.everything();
    index_head_ = index_count_ = 0;
    // The rows are made anew: those whose frames were overwritten are not among them.
    pub_begin_ = held_begin();
    if (!indexed_) {
        for (auto &chunk : index_chunks_) chunk.reset();
        return;
    }
    for (uint64_t s = pub_begin_; s < pub_end_; ++s)
        if (filter_.matches(row_of(s))) index_push(s);
}

// Sequence numbers go on from end_ instead of restarting, so an old number is reported as not held
// and never names a newer frame. The filter, total_ and lost_ are kept.
void FrameHistory::clear() {
    // The SDO cache may point into the chunks freed below; the new generation keeps it from being
    // used again.
    ++generation_;
    begin_ = end_;
    pub_begin_ = pub_end_ = end_;
    index_head_ = index_count_ = 0;
    for (auto &chunk : chunks_) chunk.reset();
    for (auto &chunk : index_chunks_) chunk.reset();
    based_ = false;
}

}  // namespace monitor
