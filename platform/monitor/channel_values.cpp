/*
 * Works out once, at construction, where the EDS's PDOs hold a channel number beside its value, so
 * that a frame needs no search for those fields. feed() finds the frame's PDO, takes the pairs
 * stored for it and writes each value's undecoded bits, type and width into one flat table.
 * reading() indexes that table the same way, and value() decodes only when asked. The stored
 * positions hold only while the EDS's PDO list stays unchanged.
 */
#include "platform/monitor/channel_values.h"

#include "base/cia301.h"

namespace monitor {

namespace {

// The field of a PDO that maps index/subindex, or fields.size().
size_t field_of(const PdoDescription &pdo, uint16_t index, uint8_t subindex) {
    for (size_t i = 0; i < pdo.fields.size(); ++i) {
        const MappedField &m = pdo.fields[i];
        // A negative entry cannot index entries(), which feed() does with the value's field.
        if (m.index == index && m.subindex == subindex && m.entry >= 0) return i;
    }
    return pdo.fields.size();
}

// The channel-and-value pairs of the module's objects: the channel's subindex and the
// value's, and the kind of value.
struct PairLayout {
    uint16_t index;
    uint8_t channel_sub, value_sub;
    ChannelValues::Kind kind;
};
// Both raw pairs fill the same slots; if they name one channel, the second, applied later, stays.
constexpr PairLayout kLayouts[] = {
    {ChannelValues::kRawObject, 1, 2, ChannelValues::kRaw},
    {ChannelValues::kRawObject, 3, 4, ChannelValues::kRaw},
    {ChannelValues::kCalibratedObject, 2, 1, ChannelValues::kCalibrated},
};

const ChannelValues::Reading kNone;

}  // namespace

ChannelValues::ChannelValues(const Eds *eds) : eds_(eds) {
    if (eds_ == nullptr) return;
    for (const PdoDescription &pdo : eds_->pdos()) {
        // Added before any skip, so that pairs_ has the same positions as pdos(), which feed()
        // relies on.
        pairs_.emplace_back();
        if (!pdo.transmit) continue;
        for (const PairLayout &l : kLayouts) {
            const size_t channel = field_of(pdo, l.index, l.channel_sub);
            const size_t value = field_of(pdo, l.index, l.value_sub);
            // A value wider than 32 bits is none of the module's.
            if (channel == pdo.fields.size() || value == pdo.fields.size() || pdo.fields[value].bits > 32) continue;
            pairs_.back().push_back(Pair{channel, value, l.kind});
            if (value_entry_[l.kind] < 0) value_entry_[l.kind] = pdo.fields[value].entry;
        }
    }
    if (mapped()) readings_.resize(size_t(128) * kKindCount * kChannelCount);
}

void ChannelValues::feed(uint8_t node, const can_frame &f, int64_t time_us) {
    if (!mapped() || node == 0 || node > 127 || (f.flags & (CAN_FLAG_EXTENDED | CAN_FLAG_REMOTE))) return;
    const PdoDescription *pdo = eds_->pdo_at(f.identifier & CAN_ID_MASK, node, true);
    if (pdo == nullptr) return;
    const std::vector<Pair> &pairs = pairs_[size_t(pdo - eds_->pdos().data())];
    if (pairs.empty()) return;
    const uint8_t length = f.length > 8 ? 8 : f.length;
    // Bits round up to whole bytes: 40 need 5, 41 need 6.
    if (length < (pdo->total_bits + 7) / 8) return;  // shorter than its mapping: no values
    Node &n = nodes_[node];
    bool taken = false;
    for (const Pair &pair : pairs) {
        const MappedField &c = pdo->fields[pair.channel_field];
        const MappedField &v = pdo->fields[pair.value_field];
        uint64_t channel = 0, bits = 0;
        if (!extract_bits(f.data, length, c.bit_offset, c.bits, &channel) ||
            !extract_bits(f.data, length, v.bit_offset, v.bits, &bits))
            continue;
        // Checked at 64 bits, before the subtraction below, where 0 would wrap.
        if (channel < 1 || channel > kChannelCount) {
            ++n.rejected;
            continue;
        }
        // Node 5, calibrated (1), channel 41: (5 * 2 + 1) * 64 + 40 = slot 744.
        Reading &r = readings_[(size_t(node) * kKindCount + pair.kind) * kChannelCount + size_t(channel - 1)];
        r.time_us = time_us;
        // Loses nothing: the constructor drops wider values.
        r.bits = uint32_t(bits);
        r.data_type = eds_->entries()[size_t(v.entry)].data_type;
        r.bit_count = v.bits;
        r.has = true;
        taken = true;
    }
    // A frame with two good pairs counts as one update, whereas rejected counts pairs.
    if (!taken) return;
    ++n.updates;
    n.latest_us = time_us;
}

const ChannelValues::Reading &ChannelValues::reading(uint8_t node, Kind kind, unsigned channel) const {
    if (readings_.empty() || node == 0 || node > 127 || kind >= kKindCount || channel < 1 || channel > kChannelCount)
        return kNone;
    return readings_[(size_t(node) * kKindCount + kind) * kChannelCount + (channel - 1)];
}

Value ChannelValues::value(uint8_t node, Kind kind, unsigned channel) const {
    const Reading &r = reading(node, kind, channel);
    if (!r.has) return Value();
    return value_from_bits(r.data_type, r.bits, r.bit_count);
}

}  // namespace monitor
