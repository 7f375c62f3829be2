// The module's EDS (data/tesk-hv.eds) against the simulated module: every entry of the
// simulator's object dictionary is in the EDS with its type, access, default and range,
// every entry of the EDS is either served by the simulator or marked as described only
// (the PDO parameters are served, read-only),
// and the PDOs the simulator sends and receives are laid out as the EDS maps them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/monitor/eds.h"
#include "sim/hv_module.h"

namespace {

using monitor::Access;
using monitor::Eds;
using monitor::ObjectEntry;

std::string where(uint16_t index, uint8_t sub) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%04X sub %u", index, sub);
    return b;
}

const Eds &module_eds() {
    static const Eds eds = [] {
        Eds e;
        std::string error;
        if (!e.load_file(TESK_MODULE_EDS, &error)) ADD_FAILURE() << error;
        return e;
    }();
    return eds;
}

// The bytes an upload of the EDS entry's DefaultValue would carry from the node
// node_id ($NODEID resolved).
std::vector<uint8_t> default_bytes(const ObjectEntry &e, uint8_t node_id) {
    if (e.data_type == monitor::kVisibleString) return std::vector<uint8_t>(e.default_text.begin(), e.default_text.end());
    const monitor::EdsNumber n = monitor::parse_eds_number(e.default_text);
    EXPECT_TRUE(n.ok) << where(e.index, e.subindex) << " DefaultValue " << e.default_text;
    uint64_t bits = uint64_t(n.resolve(node_id));
    if (e.data_type == monitor::kReal32) {
        const float f = float(n.value);
        uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        bits = b;
    }
    std::vector<uint8_t> bytes(monitor::data_type_bits(e.data_type) / 8);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(bits >> (8 * i));
    return bytes;
}

TEST(ModuleEds, ReadsWithoutDiagnostics) {
    const Eds &eds = module_eds();
    for (const auto &d : eds.diagnostics()) ADD_FAILURE() << "line " << d.line << ": " << d.message;
    EXPECT_EQ(eds.product_name(), "TESK HV64");
    EXPECT_GT(eds.entries().size(), 300u);
}

TEST(ModuleEds, EveryDictionaryEntryIsDescribedAsTheModuleServesIt) {
    const Eds &eds = module_eds();
    sim::ModuleConfig config;
    config.node_id = 5;  // not 1, so that a COB-ID must follow the node-id
    const sim::HvModule module(config);  // values as after power-on: defaults, heartbeat off
    const auto dictionary = module.dictionary();
    ASSERT_GT(dictionary.size(), 200u);  // the listing reaches into the arrays
    for (const sim::DictionaryEntry &d : dictionary) {
        SCOPED_TRACE(where(d.index, d.subindex));
        const ObjectEntry *e = eds.find(d.index, d.subindex);
        ASSERT_NE(e, nullptr) << "served by the module but not in the EDS";
        EXPECT_EQ(e->data_type, d.data_type) << monitor::data_type_name(e->data_type) << " in the EDS";
        if (d.data_type != monitor::kVisibleString) {
            EXPECT_EQ(monitor::data_type_bits(e->data_type), d.size * 8u);
        }
        EXPECT_TRUE(e->readable());
        EXPECT_EQ(e->writable(), d.writable) << "AccessType " << monitor::access_name(e->access);
        EXPECT_EQ(e->obj_flags & monitor::kObjFlagRefuseRead, 0u) << "served, but marked as not to be read";
        if (e->access == Access::constant || e->access == Access::rw) {
            EXPECT_EQ(default_bytes(*e, config.node_id), d.value) << "DefaultValue " << e->default_text;
        }
        if (d.writable) {
            ASSERT_TRUE(e->has_limits) << "writable entry without LowLimit and HighLimit";
            EXPECT_EQ(e->low_limit, d.min);
            EXPECT_EQ(e->high_limit, d.max);
        }
    }
}

TEST(ModuleEds, EveryDescribedEntryIsServedOrMarkedAsDescribedOnly) {
    const Eds &eds = module_eds();
    const sim::HvModule module;
    for (const ObjectEntry &e : eds.entries()) {
        SCOPED_TRACE(where(e.index, e.subindex) + " " + e.name);
        std::vector<uint8_t> bytes;
        const bool served = module.read_entry_bytes(e.index, e.subindex, &bytes);
        const bool described_only = (e.obj_flags & monitor::kObjFlagRefuseRead) != 0;
        EXPECT_NE(served, described_only);
        if (described_only) {
            EXPECT_NE(e.obj_flags & monitor::kObjFlagRefuseWrite, 0u);
        }
    }
}

TEST(ModuleEds, CompoundObjectsCountTheirEntriesInSubZero) {
    const Eds &eds = module_eds();
    for (uint16_t index : eds.objects()) {
        const ObjectEntry *sub0 = eds.find(index, 0);
        ASSERT_NE(sub0, nullptr) << where(index, 0);
        if (sub0->object_type == monitor::kObjectVar) continue;
        SCOPED_TRACE(where(index, 0));
        int highest = 0;
        for (const ObjectEntry &e : eds.entries())
            if (e.index == index) highest = e.subindex;
        EXPECT_EQ(sub0->data_type, monitor::kUnsigned8);
        EXPECT_EQ(monitor::parse_eds_number(sub0->default_text).value, highest);
    }
}

// The module at node 5, started, with its TPDOs on: the frames it sends are read through
// the EDS mapping (at the COB-IDs the EDS gives for node 5) and must carry the values
// its dictionary holds at that moment.
class ModulePdos : public ::testing::Test {
protected:
    static constexpr uint8_t kNode = 5;
    ModulePdos() : module(config()) {
        module.power_on();
        module.advance(module.config().boot_delay_ms);
        module.take_transmitted();  // the boot-up message
        write(0x6423, 1);
        send(0x000, {0x01, kNode});
        module.take_transmitted();
    }
    static sim::ModuleConfig config() {
        sim::ModuleConfig c;
        c.node_id = kNode;
        return c;
    }
    void send(uint32_t id, const std::vector<uint8_t> &data) {
        can_frame f;
        std::memset(&f, 0, sizeof f);
        f.identifier = id;
        f.length = uint8_t(data.size());
        std::memcpy(f.data, data.data(), data.size());
        module.receive(f);
    }
    void write(uint16_t index, uint8_t value) {
        send(0x600 + kNode, {0x2F, uint8_t(index), uint8_t(index >> 8), 0, value, 0, 0, 0});
        const auto answer = module.take_transmitted();
        ASSERT_EQ(answer.size(), 1u);
        ASSERT_EQ(answer[0].data[0], 0x60);
    }
    // Advances until the module sends; the frames of that millisecond.
    std::vector<can_frame> next_frames() {
        for (int i = 0; i < 2000; ++i) {
            module.advance(1);
            auto frames = module.take_transmitted();
            if (!frames.empty()) return frames;
        }
        ADD_FAILURE() << "the module sent nothing";
        return {};
    }
    // The value of a mapped field as the module's dictionary holds it now, as the same
    // bits that the PDO carries.
    uint64_t dictionary_bits(const monitor::MappedField &m) {
        uint32_t v = 0;
        EXPECT_TRUE(module.read_entry(m.index, m.subindex, &v)) << where(m.index, m.subindex);
        return m.bits == 32 ? v : v & ((1u << m.bits) - 1);
    }

    sim::HvModule module;
};

TEST_F(ModulePdos, TransmitPdosCarryTheMappedObjects) {
    const Eds &eds = module_eds();
    for (uint8_t mode : {1, 2}) {
        SCOPED_TRACE(mode == 1 ? "raw values" : "calibrated values");
        write(0x2423, mode);
        const auto frames = next_frames();
        ASSERT_EQ(frames.size(), 3u);  // one channel PDO, TPDO3, TPDO4
        for (const can_frame &f : frames) {
            const monitor::PdoDescription *pdo = eds.pdo_at(f.identifier, kNode, true);
            ASSERT_NE(pdo, nullptr) << std::hex << f.identifier;
            SCOPED_TRACE("TPDO" + std::to_string(pdo->number));
            EXPECT_EQ(f.length * 8u, pdo->total_bits);
            if (pdo->number == 1 || pdo->number == 2) {
                EXPECT_EQ(pdo->number, mode);
            }
            // TPDO1 and TPDO2 carry a channel number and that channel's value, which the
            // dictionary holds in 0x2402 (raw) or 0x2403 (calibrated) at the channel's subindex.
            auto field = [&](const monitor::MappedField &m) {
                uint64_t bits = 0;
                EXPECT_TRUE(monitor::extract_bits(f.data, f.length, m.bit_offset, m.bits, &bits));
                return bits;
            };
            auto is_channel = [&](const monitor::MappedField &m) {
                return m.entry >= 0 && eds.entries()[size_t(m.entry)].label.rfind("Channel", 0) == 0;
            };
            for (size_t i = 0; i < pdo->fields.size(); ++i) {
                const monitor::MappedField &m = pdo->fields[i];
                ASSERT_GE(m.entry, 0);
                const ObjectEntry &e = eds.entries()[size_t(m.entry)];
                if (m.index != 0x5001 && m.index != 0x5002) {
                    EXPECT_EQ(field(m), dictionary_bits(m)) << e.name;
                    continue;
                }
                if (is_channel(m)) continue;
                // TPDO1 pairs each value with the channel before it, TPDO2 with the one after.
                ASSERT_TRUE(m.index == 0x5001 ? i > 0 : i + 1 < pdo->fields.size());
                const monitor::MappedField &c = m.index == 0x5001 ? pdo->fields[i - 1] : pdo->fields[i + 1];
                ASSERT_TRUE(is_channel(c)) << e.name;
                const uint64_t channel = field(c);
                ASSERT_GE(channel, 1u);
                ASSERT_LE(channel, 64u);
                monitor::MappedField at = m;
                at.index = m.index == 0x5001 ? 0x2402 : 0x2403;
                at.subindex = uint8_t(channel);
                EXPECT_EQ(field(m), dictionary_bits(at)) << e.name << " of channel " << channel;
            }
        }
    }
}

TEST_F(ModulePdos, ReceivePdosActAsMapped) {
    const Eds &eds = module_eds();
    auto rpdo = [&](unsigned number, uint64_t value) {
        const monitor::PdoDescription *pdo = nullptr;
        for (const auto &p : eds.pdos())
            if (!p.transmit && p.number == number) pdo = &p;
        ASSERT_NE(pdo, nullptr);
        ASSERT_EQ(pdo->fields.size(), 1u);
        std::vector<uint8_t> data((pdo->total_bits + 7) / 8);
        for (unsigned i = 0; i < pdo->fields[0].bits; ++i)
            if (value >> i & 1) data[(pdo->fields[0].bit_offset + i) / 8] |= uint8_t(1u << ((pdo->fields[0].bit_offset + i) % 8));
        send(pdo->identifier(kNode), data);
    };
    rpdo(2, 150000);
    EXPECT_EQ(module.vpp_setpoint_mv(), 150000);
    const ObjectEntry *setpoint = eds.find(0x6412, 1);
    ASSERT_NE(setpoint, nullptr);
    EXPECT_TRUE(setpoint->pdo_mapping);
    rpdo(1, 1);
    EXPECT_EQ(module.output_state(), 1);
    rpdo(1, 0);
    EXPECT_EQ(module.output_state(), 0);
}

}  // namespace
