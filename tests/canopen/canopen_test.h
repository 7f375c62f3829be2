// Common start of the CANopen tests: the services started alone with the virtual clock
// and the fake host, node 5 selected. No panel runs, so nothing shows or clears the
// results and codes that a test looks at.
#ifndef TESK_TESTS_CANOPEN_TEST_H
#define TESK_TESTS_CANOPEN_TEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/can_frame.h"
#include "base/waits.h"
#include "canopen/rx_dispatch.h"
#include "model/device_state.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/sdo_script.h"
#include "tests/fixtures/virtual_clock.h"

namespace tesk_test {

constexpr uint8_t test_node = 5;

class CanopenTest : public testing::Test {
protected:
    void SetUp() override {
        start_services_with_virtual_clock();
        device_state.node_id = test_node;
    }
    // Hooks capture the test's locals: none may outlive the test.
    void TearDown() override {
        clock.on_tick = nullptr;
        host.on_send = nullptr;
    }
    FakeHost &host = FakeHost::instance();
    VirtualClock &clock = VirtualClock::instance();
};

// Hands frames to the receive dispatch as the host's batches reach it, in the caller's
// records, so that a test sees what the dispatch changed in them.
inline void host_receive(can_frame *frames, int count) { receive_frames(frames, count); }

// Texts of the frames the plug-in sent with the given identifier, for whole-list checks.
inline std::vector<std::string> sent_texts(long id) {
    std::vector<std::string> texts;
    for (const SentFrame &s : FakeHost::instance().sent_with_id(id)) texts.push_back(frame_text(s.frame));
    return texts;
}

// Test names from a table's name field.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

}  // namespace tesk_test

#endif
