// tesk-sim wakes the module only when HvModule::ms_until_due says something is due.
// Driven that way, the module must put the same frames on the bus at the same module
// times as one advanced a millisecond at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/hv_module.h"

namespace {

can_frame make(uint32_t id, std::vector<uint8_t> data) {
    can_frame f;
    std::memset(&f, 0, sizeof f);
    f.identifier = id;
    for (uint8_t b : data) f.data[f.length++] = b;
    return f;
}

struct Stamped {
    uint64_t ms;
    uint32_t id;
    std::vector<uint8_t> data;
    bool operator==(const Stamped &o) const { return ms == o.ms && id == o.id && data == o.data; }
};

std::ostream &operator<<(std::ostream &out, const Stamped &s) {
    out << s.ms << ":" << std::hex << s.id << std::dec;
    return out;
}

void collect(sim::HvModule &m, std::vector<Stamped> *out) {
    for (const can_frame &f : m.take_transmitted()) {
        out->push_back({m.now_ms(), f.identifier, std::vector<uint8_t>(f.data, f.data + f.length)});
    }
}

// The bus traffic of a commissioning session: inputs at fixed module times.
std::multimap<uint64_t, can_frame> script() {
    std::multimap<uint64_t, can_frame> s;
    s.emplace(40, make(0x601, {0x2B, 0x17, 0x10, 0x00, 7, 0, 0, 0}));       // heartbeat every 7 ms
    s.emplace(55, make(0x000, {0x01, 0x01}));                               // start node 1
    s.emplace(60, make(0x601, {0x2B, 0x4F, 0x21, 0x00, 0x96, 0x00, 0, 0}));  // 150 TPDOs per second
    s.emplace(61, make(0x601, {0x2F, 0x23, 0x64, 0x00, 0x01, 0, 0, 0}));    // TPDOs on
    s.emplace(900, make(0x601, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}));      // a read, answered late
    s.emplace(1300, make(0x000, {0x80, 0x01}));                             // back to pre-operational
    s.emplace(1301, make(0x601, {0x2B, 0x17, 0x10, 0x00, 0, 0, 0, 0}));     // heartbeat off
    s.emplace(1400, make(0x000, {0x81, 0x01}));                             // reset node: boot-up again
    return s;
}

TEST(ModuleSchedule, WakingOnlyWhenDueGivesTheSameFramesAsEveryMillisecond) {
    constexpr uint64_t kEnd = 2000;
    const auto inputs = script();
    sim::ModuleConfig config;
    config.boot_delay_ms = 25;

    sim::HvModule every_ms(config);
    every_ms.faults().sdo_delay_ms = 13;
    std::vector<Stamped> reference;
    every_ms.power_on();
    collect(every_ms, &reference);
    for (uint64_t t = 0; t <= kEnd; ++t) {
        if (t > 0) every_ms.advance(1);
        collect(every_ms, &reference);
        auto range = inputs.equal_range(t);
        for (auto it = range.first; it != range.second; ++it) every_ms.receive(it->second);
        collect(every_ms, &reference);
    }

    sim::HvModule on_due(config);
    on_due.faults().sdo_delay_ms = 13;
    std::vector<Stamped> woken;
    on_due.power_on();
    collect(on_due, &woken);
    auto next_input = inputs.begin();
    unsigned wakeups = 0;
    while (on_due.now_ms() < kEnd) {
        const uint32_t due = on_due.ms_until_due();
        uint64_t target = due == sim::HvModule::kNothingDue ? kEnd : on_due.now_ms() + due;
        if (next_input != inputs.end() && next_input->first < target) target = next_input->first;
        if (target > kEnd) target = kEnd;
        on_due.advance(static_cast<uint32_t>(target - on_due.now_ms()));
        ++wakeups;
        collect(on_due, &woken);
        while (next_input != inputs.end() && next_input->first == on_due.now_ms()) {
            on_due.receive((next_input++)->second);
            collect(on_due, &woken);
        }
    }
    EXPECT_EQ(woken, reference);
    EXPECT_GT(reference.size(), 300u);  // heartbeats, TPDOs, answers, two boot-ups
    EXPECT_LT(wakeups, reference.size());
}

TEST(ModuleSchedule, AnIdleModuleHasNothingDue) {
    sim::HvModule m;
    EXPECT_EQ(m.ms_until_due(), sim::HvModule::kNothingDue);  // not powered
    m.power_on();
    EXPECT_EQ(m.ms_until_due(), 30u);  // the boot-up message
    m.advance(30);
    ASSERT_FALSE(m.take_transmitted().empty());
    EXPECT_EQ(m.ms_until_due(), sim::HvModule::kNothingDue);  // pre-operational, heartbeat off
    m.receive(make(0x601, {0x2B, 0x17, 0x10, 0x00, 100, 0, 0, 0}));
    EXPECT_EQ(m.ms_until_due(), 100u);
    m.faults().heartbeat_stopped = true;  // a stopped heartbeat still wakes; it sends nothing
    m.advance(100);
    m.take_transmitted();
    EXPECT_EQ(m.ms_until_due(), 100u);
}

}  // namespace
