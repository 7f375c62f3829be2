// Bringing the simulated module up from the panel, in both faces of the bring-up
// button; closing the host while a bring-up runs; and the bring-ups that must fail: a
// node that does not answer SDO, no node at the selected id, an identity that is not
// the device served, a node that does not boot after the reset.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

const char kIdentityLine[] =
    "Node 1    Device Type 0x000C0191    Vendor ID 0x000005E7    Product Code 0x06400003"
    "    Revision 0x00010004    Serial 0x00001234";

using E2eBringUp = E2eTest;

TEST_F(E2eBringUp, FindFaceTakesTheNodeAsItIsAndFillsThePanel) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(lorvex::strip_blanks(button_label(w.bringup)), "Find");
    EXPECT_EQ(stock_id(w.bringup_icon), "gtk-find");
    EXPECT_FALSE(sensitive(w.read_all)) << "nothing but the bring-up is usable before a node is verified";
    ASSERT_NO_FATAL_FAILURE(bring_up());

    // The node is configured: heartbeat every second, event-driven TPDOs on, started.
    EXPECT_EQ(module_entry(0x1017, 0), 1000u);
    EXPECT_EQ(module_entry(0x6423, 0), 1u);
    EXPECT_EQ(button_label(w.tpdo), "Disable TPDO");
    EXPECT_EQ(status(3), (StatusRow{kIdentityLine, "gray100"}));
    EXPECT_EQ(status(1), (StatusRow{"", "gray100"}));
    EXPECT_EQ(status(2), (StatusRow{"", "gray100"})) << "no access failed";

    // Find sends pre-operational first and start last, and no reset.
    const std::vector<std::string> sent = frames();
    const std::vector<std::string> nmt = frames_with_id(sent, "000");
    ASSERT_FALSE(nmt.empty());
    EXPECT_EQ(nmt.front(), "000#8001");
    EXPECT_EQ(nmt.back(), "000#0101");
    EXPECT_EQ(nmt.size(), 2u) << "no NMT command besides pre-operational and start";
    const int first_sdo = find_frame(sent, "601#4000100000000000");  // upload 0x1000 sub 0
    ASSERT_GE(first_sdo, 0);
    EXPECT_GT(first_sdo, find_frame(sent, "000#8001")) << "identity read after pre-operational";

    // The read-out marked every group it read, and the values show.
    EXPECT_EQ(stock_id(w.rate_icon), "gtk-apply");
    EXPECT_EQ(stock_id(w.vpp_icon), "gtk-apply");
    EXPECT_EQ(stock_id(w.output_icon), "gtk-cdrom") << "output off: the unlock shows its state";
    EXPECT_EQ(combo_text(w.values_combo), "Raw") << "the module's value mode";
    EXPECT_EQ(combo_text(w.group_combo), "All DACs");
    EXPECT_EQ(spin_value(w.rate_spin), 20);
    for (int i = 0; i < kRows; ++i) {
        EXPECT_EQ(entry_text(w.rows[i].dac_number), std::to_string(i + 1)) << "row " << i;
        EXPECT_EQ(stock_id(w.rows[i].icon), "gtk-apply") << "row " << i;
        EXPECT_TRUE(sensitive(w.rows[i].set_button)) << "row " << i;
        long measured = 0;
        EXPECT_TRUE(entry_int(w.rows[i].measured, &measured))
            << "row " << i << " shows '" << entry_text(w.rows[i].measured) << "'";
        EXPECT_LE(std::labs(measured), 50) << "setpoint 0 measures its offset and ripple only";
    }
    long vref = 0, vpow = 0, vpp = 0, t1 = 0, t2 = 0;
    EXPECT_TRUE(entry_int(w.vref, &vref)) << entry_text(w.vref);
    EXPECT_TRUE(entry_int(w.vpow, &vpow)) << entry_text(w.vpow);
    EXPECT_TRUE(entry_int(w.vpp, &vpp)) << entry_text(w.vpp);
    EXPECT_TRUE(entry_int(w.temperatures[0], &t1)) << entry_text(w.temperatures[0]);
    EXPECT_TRUE(entry_int(w.temperatures[1], &t2)) << entry_text(w.temperatures[1]);
    EXPECT_NEAR(vref, 2500, 2);
    EXPECT_EQ(vpow, 24);
    EXPECT_EQ(vpp, 0);
    EXPECT_NEAR(t1, 35, 3);
    EXPECT_NEAR(t2, 34, 4);

    // Verified: the commands are usable; the output controls follow "off".
    for (GtkWidget *widget : {w.nmt_combo, w.read_all, w.tpdo, w.rate_spin, w.rate_button, w.values_combo,
                              w.group_combo, w.first_dac_spin, w.output_on, w.output_off}) {
        EXPECT_TRUE(sensitive(widget));
    }
    EXPECT_FALSE(sensitive(w.vpp_spin)) << "Vpp is set only while the output is on";
    EXPECT_FALSE(sensitive(w.vpp_set));

    // The session now holds the node brought up.
    EXPECT_NE(read_file(options.session_path).find("ps_nodesel=1"), std::string::npos)
        << read_file(options.session_path);
}

TEST_F(E2eBringUp, InitializeFaceResetsTheNodeAndWaitsForItsBootUp) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(press(w.reset));
    EXPECT_EQ(button_label(w.bringup), " Initialize  ");
    EXPECT_EQ(stock_id(w.bringup_icon), "gtk-dialog-warning");
    ASSERT_NO_FATAL_FAILURE(bring_up());

    EXPECT_EQ(button_label(w.bringup), "     Find     ") << "one reset per click on Initialize";
    EXPECT_EQ(stock_id(w.bringup_icon), "gtk-find");
    const std::vector<std::string> sent = frames();
    const int preop = find_frame(sent, "000#8001");
    const int reset = find_frame(sent, "000#8101");
    ASSERT_GE(preop, 0);
    ASSERT_GT(reset, preop) << "reset node after pre-operational";
    const int boot = find_frame(sent, "701#00", reset);
    ASSERT_GT(boot, reset) << "the module booted after the reset";
    const int identity = find_frame(sent, "601#4000100000000000", reset);
    EXPECT_GT(identity, boot) << "the identity is read after the boot-up";
    EXPECT_EQ(frames_with_id(sent, "000").back(), "000#0101");
    EXPECT_EQ(status(3), (StatusRow{kIdentityLine, "gray100"}));
}

TEST_F(E2eBringUp, ClosingTheWindowDuringABringUpWaitsUntilItIsOver) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The close comes from the main loop while the bring-up waits in it.
    struct Seen {
        lorvex::Host *host = nullptr;
        bool busy = false;
        bool pending = false;
        std::string status;
    } seen;
    seen.host = host.get();
    g_timeout_add(
        300,
        [](gpointer data) -> gboolean {
            auto *s = static_cast<Seen *>(data);
            s->busy = s->host->release_disabled();
            s->host->request_close();
            s->pending = s->host->close_pending();
            s->status = s->host->status_text();
            return FALSE;
        },
        &seen);
    ASSERT_NO_FATAL_FAILURE(press(w.bringup));
    EXPECT_TRUE(seen.busy) << "the plug-in holds the host during the bring-up";
    EXPECT_TRUE(seen.pending);
    EXPECT_EQ(seen.status, lorvex::kBusyClosingText);
    EXPECT_TRUE(sensitive(w.read_all)) << "the bring-up ran to its end:\n" << status_dump();
    EXPECT_FALSE(host->close_pending());
    EXPECT_TRUE(host->finished()) << "closed once the plug-in let go";
}

// A bring-up that ends before the node is configured: the failure shows in the node
// row and the transmit row, the panel stays unverified and the node is not started.
struct FailedBringUp {
    const char *name;
    int sim_node;  // the node-id spin stays at 1
    std::function<void(sim::Faults &)> fault;
    bool initialize_face;
    StatusRow node_row;
    StatusRow transmit_row;
    const char *identity_row;
    bool sdo_sent;
};

void PrintTo(const FailedBringUp &c, std::ostream *out) { *out << c.name; }

class FailedBringUpTest : public E2eTest, public testing::WithParamInterface<FailedBringUp> {};

TEST_P(FailedBringUpTest, ShowsWhyAndLeavesTheNodeUnconfigured) {
    const FailedBringUp &c = GetParam();
    options.sim_node = c.sim_node;
    ASSERT_NO_FATAL_FAILURE(start());
    c.fault(faults());
    if (c.initialize_face) {
        ASSERT_NO_FATAL_FAILURE(press(w.reset));
    }
    ASSERT_NO_FATAL_FAILURE(press(w.bringup));
    EXPECT_FALSE(host->release_disabled());

    EXPECT_TRUE(wait_for_status(0, c.node_row, kRefreshMs));
    EXPECT_TRUE(wait_for_status(2, c.transmit_row, kRefreshMs));
    EXPECT_EQ(status(3), (StatusRow{c.identity_row, "gray100"}));
    EXPECT_EQ(lorvex::strip_blanks(button_label(w.bringup)), "Find");
    EXPECT_TRUE(sensitive(w.bringup)) << "another try is possible";
    for (GtkWidget *widget : {w.read_all, w.nmt_combo, w.tpdo, w.rows[0].set_button}) {
        EXPECT_FALSE(sensitive(widget)) << "unverified node";
    }
    const std::vector<std::string> sent = frames();
    EXPECT_EQ(find_frame(sent, "000#0101"), -1) << "the node is not started";
    EXPECT_EQ(!frames_with_id(sent, "601").empty(), c.sdo_sent);
    EXPECT_NE(module().nmt_state(), 5);
    EXPECT_NE(module_entry(0x1017, 0), 1000u) << "the node is not configured";
}

const FailedBringUp kFailedBringUps[] = {
    {"SilentNode", 1, [](sim::Faults &f) { f.silent_sdo = true; }, false,
     {"NMT state:   Uncertain", "LightBlue"},
     {"Index 0x1000   subind 0x00   SDO transaction timeout", "Orange"}, "", true},
    {"NoNodeAtTheSelectedId", 5, [](sim::Faults &) {}, false,
     {"NMT state:   Uncertain", "LightBlue"},
     {"Index 0x1000   subind 0x00   SDO transaction timeout", "Orange"}, "", true},
    // A product code that cannot be read counts as 0, which is no accepted model.
    {"UnreadableProductCode", 1,
     [](sim::Faults &f) {
         f.abort_enabled = true;
         f.abort_index = 0x1018;
         f.abort_subindex = 2;
         f.abort_code = 0x06020000;
     },
     false, {"Invalid CANopen device", "Orange"},
     {"Index 0x1018   subind 0x02   SDO abort code 0x06020000 received", "Orange"},
     "Node 1    Device Type 0x000C0191    Vendor ID 0x000005E7    Product Code 0x00000000"
     "    Revision 0x00010004    Serial 0x00001234",
     true},
    // The reset is sent, nothing answers it, and nothing more is sent.
    {"NoBootUpAfterReset", 1, [](sim::Faults &f) { f.no_bootup = true; }, true,
     {"Invalid node-id selected", "Orange"}, {"", "gray100"}, "", false},
};

INSTANTIATE_TEST_SUITE_P(E2e, FailedBringUpTest, testing::ValuesIn(kFailedBringUps),
                         [](const testing::TestParamInfo<FailedBringUp> &info) { return info.param.name; });

// The identity check against the device served: vendor 0x000005E7, CiA 401 with
// analogue inputs and outputs in the lower 23 bits of the device type, and a model
// code 0x0640 to 0x0642 in the upper half of the product code.
struct IdentityCase {
    const char *name;
    uint32_t device_type;
    uint32_t vendor_id;
    uint32_t product_code;
    bool accepted;
};

void PrintTo(const IdentityCase &c, std::ostream *out) { *out << c.name; }

class IdentityTest : public E2eTest, public testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityTest, DecidesWhetherTheNodeIsBroughtUp) {
    const IdentityCase &c = GetParam();
    options.sim_module.device_type = c.device_type;
    options.sim_module.vendor_id = c.vendor_id;
    options.sim_module.product_code = c.product_code;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(press(w.bringup));

    char line[300];
    std::snprintf(line, sizeof line,
                  "Node 1    Device Type 0x%08X    Vendor ID 0x%08X    Product Code 0x%08X"
                  "    Revision 0x00010004    Serial 0x00001234",
                  c.device_type, c.vendor_id, c.product_code);
    EXPECT_EQ(status(3).text, line) << "the identity line shows whatever the outcome";
    if (c.accepted) {
        EXPECT_TRUE(wait_for_status(0, {"NMT state:   Operational", "LightGreen"}, kHeartbeatMs));
        EXPECT_TRUE(sensitive(w.read_all));
        EXPECT_EQ(module().nmt_state(), 5);
    } else {
        EXPECT_TRUE(wait_for_status(0, {"Invalid CANopen device", "Orange"}, kRefreshMs));
        EXPECT_FALSE(sensitive(w.read_all));
        EXPECT_EQ(find_frame(frames(), "000#0101"), -1) << "a rejected node is not started";
        EXPECT_NE(module_entry(0x1017, 0), 1000u) << "nor configured";
    }
}

const IdentityCase kIdentities[] = {
    {"OtherVendor", 0x000C0191, 0x00000123, 0x06400003, false},
    {"DigitalInputsAndOutputsOnly", 0x00030191, 0x000005E7, 0x06400003, false},
    {"OtherProfile", 0x000C0192, 0x000005E7, 0x06400003, false},
    {"OtherModelCode", 0x000C0191, 0x000005E7, 0x07000003, false},
    {"UpperDeviceTypeBitsIgnored", 0xFF8C0191, 0x000005E7, 0x06400003, true},
    {"ModelCode0642AnyLowerHalf", 0x000C0191, 0x000005E7, 0x0642BEEF, true},
};

INSTANTIATE_TEST_SUITE_P(E2e, IdentityTest, testing::ValuesIn(kIdentities),
                         [](const testing::TestParamInfo<IdentityCase> &info) { return info.param.name; });

}  // namespace
}  // namespace e2e
