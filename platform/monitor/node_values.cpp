/*
 * Matches the EDS's transmit PDO fields to the key labels once, at construction, so that a
 * received frame needs no string comparison. feed() stores raw bits per node and key, and text()
 * turns them into a value only when asked, using the entry's data type and mapped length. Without
 * an EDS nothing is stored, so text() stays empty.
 */
#include "platform/monitor/node_values.h"

#include "base/cia301.h"
#include "platform/monitor/eds_types.h"

namespace monitor {

namespace {

const char *const kLabels[NodeValues::kKeyCount] = {"Output state", "Vpp measured", "Vref", "Vpow",
                                                    "Mezzanine temperature 1", "Mezzanine temperature 2"};

}  // namespace

const char *NodeValues::label(Key key) { return key < kKeyCount ? kLabels[key] : ""; }

NodeValues::NodeValues(const Eds *eds) : eds_(eds) {
    for (int &e : entry_) e = -1;
    if (eds_ == nullptr) return;
    const std::vector<ObjectEntry> &entries = eds_->entries();
    for (const PdoDescription &pdo : eds_->pdos()) {
        // Receive PDOs get a row of -1 too, because feed() finds a row by the PDO's position in
        // pdos().
        keys_.emplace_back(pdo.fields.size(), int8_t(-1));
        if (!pdo.transmit) continue;
        for (size_t i = 0; i < pdo.fields.size(); ++i) {
            const int entry = pdo.fields[i].entry;
            if (entry < 0) continue;
            for (int k = 0; k < kKeyCount; ++k) {
                if (entries[size_t(entry)].label != kLabels[k]) continue;
                keys_.back()[i] = int8_t(k);
                entry_[k] = entry;
                bit_count_[k] = pdo.fields[i].bits;
            }
        }
    }
}

void NodeValues::feed(uint8_t node, const can_frame &f, int64_t time_us) {
    if (eds_ == nullptr || node == 0 || node > 127 || (f.flags & (CAN_FLAG_EXTENDED | CAN_FLAG_REMOTE))) return;
    const PdoDescription *pdo = eds_->pdo_at(f.identifier & CAN_ID_MASK, node, true);
    if (pdo == nullptr) return;
    const std::vector<int8_t> &keys = keys_[size_t(pdo - eds_->pdos().data())];
    const uint8_t length = f.length > 8 ? 8 : f.length;
    // Rounds up to whole bytes: a mapping of 12 bits needs (12 + 7) / 8 = 2.
    if (length < (pdo->total_bits + 7) / 8) return;  // shorter than its mapping: no values
    Node &n = nodes_[node];
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] < 0) continue;
        uint64_t bits = 0;
        if (!extract_bits(f.data, length, pdo->fields[i].bit_offset, pdo->fields[i].bits, &bits)) continue;
        const int k = keys[i];
        n.time_us[k] = time_us;
        // A repeated value refreshes only its time; a first value of 0 still counts as a change,
        // because has is false until then.
        if (n.has[k] && n.bits[k] == bits) continue;
        n.has[k] = true;
        n.bits[k] = bits;
        ++version_;
    }
}

std::string NodeValues::text(uint8_t node, Key key) const {
    if (!has(node, key) || entry_[key] < 0) return std::string();
    const ObjectEntry &e = eds_->entries()[size_t(entry_[key])];
    std::string text = format_value(value_from_bits(e.data_type, nodes_[node].bits[key], bit_count_[key]));
    if (!e.unit.empty()) text += " " + e.unit;
    return text;
}

void NodeValues::clear() {
    for (Node &n : nodes_) n = Node();
    // Grows even if no value was stored, so a view comparing versions sees each clear.
    ++version_;
}

}  // namespace monitor
