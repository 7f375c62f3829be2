/*
 * Turns an EDS's TPDO mappings into a table of slots and files the raw bits of each node's TPDOs
 * into it. The constructor settles once which slot each PDO field and each key uses; feed()
 * follows that map for every frame, and value() and text() decode only when asked. The readings of
 * all nodes share one flat array, so its layout rests on the slots found at construction.
 */
#include "platform/monitor/node_values.h"

#include <map>

#include "base/cia301.h"

namespace monitor {

namespace {

const char *const kLabels[NodeValues::kKeyCount] = {"Output state", "Vpp measured", "Vref", "Vpow",
                                                    "Mezzanine temperature 1", "Mezzanine temperature 2"};

}  // namespace

const char *NodeValues::label(Key key) { return key < kKeyCount ? kLabels[key] : ""; }

NodeValues::NodeValues(const Eds *eds) : eds_(eds) {
    for (int &s : key_slot_) s = -1;
    if (eds_ == nullptr) return;
    const std::vector<ObjectEntry> &entries = eds_->entries();
    std::map<int, int> slot_of_entry;
    for (const PdoDescription &pdo : eds_->pdos()) {
        // Receive PDOs get a row too, left at -1, so that a row's index stays the PDO's position
        // in pdos(), which feed() uses to find it.
        field_slot_.emplace_back(pdo.fields.size(), -1);
        if (!pdo.transmit) continue;
        for (size_t i = 0; i < pdo.fields.size(); ++i) {
            const int entry = pdo.fields[i].entry;
            if (entry < 0) continue;
            auto it = slot_of_entry.find(entry);
            if (it == slot_of_entry.end()) {
                const int slot = int(slot_entry_.size());
                it = slot_of_entry.emplace(entry, slot).first;
                slot_entry_.push_back(entry);
                bool key = false;
                for (int k = 0; k < kKeyCount; ++k) {
                    if (entries[size_t(entry)].label != kLabels[k]) continue;
                    key_slot_[k] = slot;
                    key = true;
                }
                slot_is_key_.push_back(key);
            }
            field_slot_.back()[i] = it->second;
        }
    }
    // Sized once all slots are known: with 10 slots, slot 3 of node 5 is element 53.
    readings_.resize(128 * slot_entry_.size());
}

void NodeValues::feed(uint8_t node, const can_frame &f, int64_t time_us) {
    if (eds_ == nullptr || node == 0 || node > 127 || (f.flags & (CAN_FLAG_EXTENDED | CAN_FLAG_REMOTE))) return;
    const PdoDescription *pdo = eds_->pdo_at(f.identifier & CAN_ID_MASK, node, true);
    if (pdo == nullptr) return;
    const size_t pdo_index = size_t(pdo - eds_->pdos().data());
    const std::vector<int> &slots = field_slot_[pdo_index];
    const uint8_t length = f.length > 8 ? 8 : f.length;
    // Rounds up to whole bytes: a mapping of 36 bits needs 5. A longer frame is taken and its
    // surplus ignored.
    if (length < (pdo->total_bits + 7) / 8) return;  // shorter than its mapping: no values
    Reading *node_readings = &readings_[size_t(node) * slot_count()];
    for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] < 0) continue;
        const MappedField &m = pdo->fields[i];
        uint64_t bits = 0;
        if (!extract_bits(f.data, length, m.bit_offset, m.bits, &bits)) continue;
        Reading &r = node_readings[slots[i]];
        // Compared before the reading is overwritten. The first value of a key counts as a change
        // even when its bits are 0.
        if (slot_is_key_[size_t(slots[i])] && !(r.has && r.bits == bits)) ++version_;
        r.has = true;
        r.bit_count = m.bits;
        r.pdo = uint16_t(pdo_index);
        r.bits = bits;
        r.time_us = time_us;
    }
    Node &n = nodes_[node];
    ++n.updates;
    n.latest_us = time_us;
}

Value NodeValues::value(uint8_t node, size_t slot) const {
    const Reading &r = reading(node, slot);
    if (!r.has) return Value();
    return value_from_bits(eds_->entries()[size_t(slot_entry_[slot])].data_type, r.bits, r.bit_count);
}

std::string NodeValues::text(uint8_t node, Key key) const {
    if (!has(node, key)) return std::string();
    const size_t slot = size_t(key_slot_[key]);
    const ObjectEntry &e = eds_->entries()[size_t(slot_entry_[slot])];
    std::string text = format_value(value(node, slot));
    if (!e.unit.empty()) text += " " + e.unit;
    return text;
}

// The slots and keys stay, as they depend only on the EDS. updates() falls back to 0, while
// version() moves on so that a view notices the emptied table.
void NodeValues::clear() {
    for (Node &n : nodes_) n = Node();
    for (Reading &r : readings_) r = Reading();
    ++version_;
}

}  // namespace monitor
