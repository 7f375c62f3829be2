// The panel's commands on a node that is up: each one's effect on the module, and the
// icon that tells the user where the group stands.
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

using E2eCommands = NodeUpTest;

// The first press has to switch off, so this relies on the bring-up having left the TPDOs on. The
// label names what the next press will do: with entry 0x6423 at 0 it reads "Enable TPDO ", with 1
// it reads "Disable TPDO".
TEST_F(E2eCommands, TpdoButtonSwitchesTheNodesTpdosOffAndOnAgain) {
    ASSERT_NO_FATAL_FAILURE(press(w.tpdo));
    EXPECT_EQ(module_entry(0x6423, 0), 0u);
    EXPECT_EQ(button_label(w.tpdo), "Enable TPDO ");

    // The mark is taken before the press. The trace may already hold 481 frames from the bring-up,
    // and these must not satisfy the wait below.
    const size_t mark = frames().size();
    ASSERT_NO_FATAL_FAILURE(press(w.tpdo));
    EXPECT_EQ(module_entry(0x6423, 0), 1u);
    EXPECT_EQ(button_label(w.tpdo), "Disable TPDO");
    EXPECT_TRUE(wait_for_frame_id("481", mark, kRefreshMs)) << "TPDO4 comes again";
}

TEST_F(E2eCommands, ValueModeChoosesWhatTheNodeSendsAndHowTheRowsShowIt) {
    ASSERT_EQ(combo_text(w.values_combo), "Raw");

    size_t mark = frames().size();
    ASSERT_NO_FATAL_FAILURE(choose(w.values_combo, "Calibr"));
    EXPECT_EQ(module_entry(0x2423, 0), 2u);
    EXPECT_TRUE(wait_for_frame_id("281", mark, kRefreshMs)) << "calibrated values come in TPDO2";
    // A calibrated value: four decimals, left-aligned in at least 8 characters.
    const std::regex calibrated("-?[0-9]+\\.[0-9]{4} *");
    EXPECT_TRUE(wait_for(
        [&] {
            const std::string t = entry_text(w.rows[0].measured);
            // The pattern allows any number of trailing blanks, so the length check is what proves
            // the padding: "12.3456" has 7 characters and fails, while the same text with one
            // blank after it passes.
            return t.size() >= 8 && std::regex_match(t, calibrated);
        },
        kRefreshMs))
        << "row 0 shows '" << entry_text(w.rows[0].measured) << "'";

    // Going through OFF puts the entry at 0, so the 1 expected after the next choice can only come
    // from choosing Raw.
    ASSERT_NO_FATAL_FAILURE(choose(w.values_combo, "OFF"));
    EXPECT_EQ(module_entry(0x2423, 0), 0u);

    mark = frames().size();
    ASSERT_NO_FATAL_FAILURE(choose(w.values_combo, "Raw"));
    EXPECT_EQ(module_entry(0x2423, 0), 1u);
    EXPECT_TRUE(wait_for_frame_id("181", mark, kRefreshMs)) << "raw values come in TPDO1";
    long raw = 0;
    // entry_int takes nothing but a whole number. A calibrated text left in the row, such as
    // "12.3456", stops it at the point and keeps the wait going, as does "No data".
    EXPECT_TRUE(wait_for([&] { return entry_int(w.rows[0].measured, &raw); }, kRefreshMs))
        << "row 0 shows '" << entry_text(w.rows[0].measured) << "'";
}

// A write whose node either takes it or aborts it.
struct Write {
    const char *name;
    bool aborted;
};
// googletest finds this by argument lookup and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const Write &c, std::ostream *out) { *out << c.name; }
const Write kWrites[] = {{"Accepted", false}, {"Aborted", true}};

class WriteTest : public NodeUpTest, public testing::WithParamInterface<Write> {
protected:
    // Call this after the panel is set up and just before the press under test, so that only the
    // write made by that press meets the abort. For the accepted case it changes nothing, which
    // lets both cases run the same test body.
    void abort_on(uint16_t index, uint8_t subindex) {
        if (!GetParam().aborted) return;
        faults().abort_enabled = true;
        faults().abort_index = index;
        faults().abort_subindex = subindex;
        faults().abort_code = 0x08000000;
    }
};

using RateTest = WriteTest;

TEST_P(RateTest, RateButtonWritesTheSpinValue) {
    ASSERT_NO_FATAL_FAILURE(set_spin(w.rate_spin, 50));
    EXPECT_EQ(stock_id(w.rate_icon), "gtk-cdrom") << "changed in the panel";
    // The panel and the module differ at this point: the spin shows 50 and the module still holds
    // 20. An aborted write must leave that 20 in place, an accepted one must turn it into 50.
    EXPECT_EQ(module_entry(0x214F, 0), 20u) << "nothing is written before the button";
    abort_on(0x214F, 0);
    ASSERT_NO_FATAL_FAILURE(press(w.rate_button));
    if (GetParam().aborted) {
        EXPECT_EQ(module_entry(0x214F, 0), 20u);
        EXPECT_EQ(stock_id(w.rate_icon), "gtk-cancel");
        // Row 2 of the status list carries the SDO abort text. The module entry and the icon are
        // checked right after the press, but this row is polled for.
        EXPECT_TRUE(wait_for_status(2, {"Index 0x214F   subind 0x00   SDO abort code 0x08000000 received", "Orange"},
                                    kRefreshMs));
    } else {
        EXPECT_EQ(module_entry(0x214F, 0), 50u);
        EXPECT_EQ(stock_id(w.rate_icon), "gtk-go-forward");
        EXPECT_EQ(status(2), (StatusRow{"", "gray100"}));
    }
}

// RateTest and SetpointTest are aliases of one fixture class, but googletest goes by the name
// given here, so each needs its own instantiation. The case names end up in the test names and
// must stay alphanumeric and unique.
INSTANTIATE_TEST_SUITE_P(E2e, RateTest, testing::ValuesIn(kWrites),
                         [](const testing::TestParamInfo<Write> &info) { return info.param.name; });

using SetpointTest = WriteTest;

TEST_P(SetpointTest, RowSetWritesTheSetpointOfTheRowsDac) {
    // Rows from DAC 10 on, so that row 4 shows DAC 14.
    ASSERT_NO_FATAL_FAILURE(set_spin(w.first_dac_spin, 10));
    const int row = 4;
    const uint8_t dac = 14;
    ASSERT_EQ(entry_text(w.rows[row].dac_number), "14");
    ASSERT_NO_FATAL_FAILURE(set_spin(w.rows[row].setpoint, 1234));
    EXPECT_EQ(stock_id(w.rows[row].icon), "gtk-cdrom");
    abort_on(0x2411, dac);
    ASSERT_NO_FATAL_FAILURE(press(w.rows[row].set_button));
    if (GetParam().aborted) {
        EXPECT_EQ(module_entry(0x2411, dac), 0u);
        EXPECT_EQ(stock_id(w.rows[row].icon), "gtk-cancel");
        // The DAC number serves as the subindex, so DAC 14 appears in the status text as 0x0E.
        EXPECT_TRUE(wait_for_status(2, {"Index 0x2411   subind 0x0E   SDO abort code 0x08000000 received", "Orange"},
                                    kRefreshMs));
    } else {
        EXPECT_EQ(module_entry(0x2411, dac), 1234u);
        EXPECT_EQ(stock_id(w.rows[row].icon), "gtk-go-forward");
        // Writing to the wrong channel, for instance by using the row number 4 in place of DAC 14,
        // would show up here as a setpoint other than 0.
        for (uint8_t d = 1; d <= 64; ++d) {
            if (d != dac) {
                EXPECT_EQ(module_entry(0x2411, d), 0u) << "DAC " << int(d);
            }
        }
    }
    EXPECT_EQ(stock_id(w.rows[row + 1].icon), "gtk-cdrom") << "another row is left as it was";
}

INSTANTIATE_TEST_SUITE_P(E2e, SetpointTest, testing::ValuesIn(kWrites),
                         [](const testing::TestParamInfo<Write> &info) { return info.param.name; });

// The expected DAC numbers are not written out here but read from the module's group tables, so
// the test checks that the panel agrees with the node. The setpoint of DAC 17 is the one value
// other than 0, which tells a real read-back from a row that was merely cleared.
TEST_F(E2eCommands, GroupSelectionShowsEachGroupsDacsWithTheirSetpoints) {
    // A setpoint that the group view must read back: DAC 17 is the first of group 2.
    ASSERT_NO_FATAL_FAILURE(set_spin(w.first_dac_spin, 17));
    ASSERT_EQ(entry_text(w.rows[0].dac_number), "17");
    ASSERT_NO_FATAL_FAILURE(set_spin(w.rows[0].setpoint, 4321));
    ASSERT_NO_FATAL_FAILURE(press(w.rows[0].set_button));
    ASSERT_EQ(module_entry(0x2411, 17), 4321u);

    for (int group = 1; group <= 4; ++group) {
        SCOPED_TRACE("Group " + std::to_string(group));
        ASSERT_NO_FATAL_FAILURE(choose(w.group_combo, "Group " + std::to_string(group)));
        EXPECT_EQ(module_entry(0x2140, 0), uint32_t(group));
        EXPECT_FALSE(sensitive(w.first_dac_spin)) << "the rows do not follow it in group mode";
        for (int i = 0; i < kRows; ++i) {
            // Each group has its own table entry with one subindex per row, counted from 1: for
            // group 2, row 0 is entry 0x2142 subindex 1.
            const uint32_t dac = module_entry(uint16_t(0x2140 + group), uint8_t(i + 1));
            EXPECT_EQ(entry_text(w.rows[i].dac_number), std::to_string(dac)) << "row " << i;
            // A table may hold a number outside 1 to 64. The row still shows that number, but
            // there is no setpoint to read, so the spin must be 0 and the icon must not claim a
            // read.
            if (dac >= 1 && dac <= 64) {
                EXPECT_EQ(stock_id(w.rows[i].icon), "gtk-apply") << "row " << i << " read its setpoint";
                EXPECT_EQ(spin_value(w.rows[i].setpoint), int(module_entry(0x2411, uint8_t(dac)))) << "row " << i;
            } else {
                EXPECT_EQ(stock_id(w.rows[i].icon), "gtk-cdrom") << "row " << i << " has no DAC";
                EXPECT_EQ(spin_value(w.rows[i].setpoint), 0) << "row " << i;
            }
        }
    }
    // Group 2 showed 4321 in this row earlier in the loop, so a 0 here proves that the value does
    // not linger when the group changes.
    EXPECT_EQ(spin_value(w.rows[0].setpoint), 0) << "group 4 starts with DAC 8";

    ASSERT_NO_FATAL_FAILURE(choose(w.group_combo, "Group 2"));
    EXPECT_EQ(spin_value(w.rows[0].setpoint), 4321) << "DAC 17's setpoint, read from the node";

    ASSERT_NO_FATAL_FAILURE(choose(w.group_combo, "All DACs"));
    EXPECT_EQ(module_entry(0x2140, 0), 0u);
    EXPECT_TRUE(sensitive(w.first_dac_spin));
    for (int i = 0; i < kRows; ++i) {
        // The spin kept its 17 while it was insensitive, so the rows run from DAC 17 to DAC 32
        // again.
        EXPECT_EQ(entry_text(w.rows[i].dac_number), std::to_string(17 + i)) << "from the first-DAC spin";
        EXPECT_EQ(stock_id(w.rows[i].icon), "gtk-cdrom") << "setpoints are not read back";
        // Row 0 is DAC 17 once more, whose setpoint in the module is 4321, yet it must show 0:
        // outside group mode the panel does not fetch setpoints.
        EXPECT_EQ(spin_value(w.rows[i].setpoint), 0);
        EXPECT_EQ(entry_text(w.rows[i].measured), "No data");
    }
}

TEST_F(E2eCommands, FirstDacSpinRenumbersTheRowsWithoutTalkingToTheNode) {
    const uint64_t sent = host->frames_sent();
    // With 16 rows, a start at 49 puts the last row on 49 + 15 = 64, the highest channel. The
    // value-changed handler has run when set_spin returns, so the frame count can be compared at
    // once.
    ASSERT_NO_FATAL_FAILURE(set_spin(w.first_dac_spin, 49));
    EXPECT_EQ(host->frames_sent(), sent);
    for (int i = 0; i < kRows; ++i) {
        EXPECT_EQ(entry_text(w.rows[i].dac_number), std::to_string(49 + i));
        EXPECT_EQ(stock_id(w.rows[i].icon), "gtk-cdrom");
        EXPECT_EQ(entry_text(w.rows[i].measured), "No data");
    }
    // The new rows show their channels' values as the node sends them.
    long raw = 0;
    EXPECT_TRUE(wait_for([&] { return entry_int(w.rows[kRows - 1].measured, &raw); }, 4 * kRefreshMs))
        << "DAC 64 shows '" << entry_text(w.rows[kRows - 1].measured) << "'";
}

TEST_F(E2eCommands, MeasuredValuesFollowTheNodeBetweenRefreshes) {
    // Channel 1's setpoint moves its measured value far from where it was.
    ASSERT_NO_FATAL_FAILURE(set_spin(w.rows[0].setpoint, 1000));
    ASSERT_NO_FATAL_FAILURE(press(w.rows[0].set_button));
    ASSERT_EQ(module_entry(0x2411, 1), 1000u);
    long raw = 0;
    // A setpoint of 1000 gives a raw value near 500000, so 499950 to 500050 passes. entry_int has
    // to come first in the condition, because it leaves raw as it was when the text is not a
    // number.
    EXPECT_TRUE(wait_for([&] { return entry_int(w.rows[0].measured, &raw) && std::labs(raw - 500000) <= 50; },
                         4 * kRefreshMs))
        << "row 0 shows '" << entry_text(w.rows[0].measured) << "'";

    // The other channels ripple; every row shows a new number within a few cycles.
    std::vector<std::string> before;
    for (int i = 1; i < kRows; ++i) before.push_back(entry_text(w.rows[i].measured));
    EXPECT_TRUE(wait_for(
        [&] {
            for (int i = 1; i < kRows; ++i) {
                // Row 0 is not in the list, so row i is compared with element i - 1. All fifteen
                // rows must differ from their old text in the same poll; one that happens to
                // return to it only delays the success.
                if (entry_text(w.rows[i].measured) == before[size_t(i - 1)]) return false;
            }
            return true;
        },
        4 * kRefreshMs));
}

struct ReadAll {
    const char *name;
    bool rate_aborted;
};
void PrintTo(const ReadAll &c, std::ostream *out) { *out << c.name; }

class ReadAllTest : public NodeUpTest, public testing::WithParamInterface<ReadAll> {};

TEST_P(ReadAllTest, ReadAllReplacesPanelChangesWithTheNodesValues) {
    // Neither 77 nor 555 is sent to the node. The module keeps 20 and 0, so afterwards each spin
    // tells whether the read-out reached it.
    ASSERT_NO_FATAL_FAILURE(set_spin(w.rate_spin, 77));
    ASSERT_NO_FATAL_FAILURE(set_spin(w.rows[3].setpoint, 555));
    ASSERT_EQ(stock_id(w.rows[3].icon), "gtk-cdrom");
    if (GetParam().rate_aborted) {
        faults().abort_enabled = true;
        faults().abort_index = 0x214F;
        faults().abort_subindex = 0;
        faults().abort_code = 0x08000000;
    }
    ASSERT_NO_FATAL_FAILURE(press(w.read_all));
    // There is no wait here: the read-out has to be over, and the panel unlocked, by the time the
    // press returns, including when it was aborted.
    EXPECT_FALSE(host->release_disabled());
    EXPECT_TRUE(sensitive(w.read_all)) << "unlocked again";
    EXPECT_EQ(module_entry(0x214F, 0), 20u) << "a read-out writes nothing";
    EXPECT_EQ(module_entry(0x2411, 4), 0u);
    if (GetParam().rate_aborted) {
        // The read-out ends at the rate; what comes after it is not refreshed.
        EXPECT_EQ(stock_id(w.rate_icon), "gtk-cancel");
        EXPECT_EQ(spin_value(w.rate_spin), 77);
        EXPECT_EQ(spin_value(w.rows[3].setpoint), 555);
        EXPECT_EQ(stock_id(w.rows[3].icon), "gtk-cdrom");
        EXPECT_TRUE(wait_for_status(2, {"Index 0x214F   subind 0x00   SDO abort code 0x08000000 received", "Orange"},
                                    kRefreshMs));
    } else {
        EXPECT_EQ(stock_id(w.rate_icon), "gtk-apply");
        EXPECT_EQ(spin_value(w.rate_spin), 20);
        EXPECT_EQ(spin_value(w.rows[3].setpoint), 0);
        EXPECT_EQ(stock_id(w.rows[3].icon), "gtk-apply");
        EXPECT_EQ(stock_id(w.vpp_icon), "gtk-apply");
        EXPECT_EQ(status(2), (StatusRow{"", "gray100"}));
    }
    // The live values are read in any case and shown at the next refresh.
    long vref = 0;
    EXPECT_TRUE(wait_for([&] { return entry_int(w.vref, &vref); }, kRefreshMs)) << entry_text(w.vref);
    EXPECT_NEAR(vref, 2500, 2);
}

const ReadAll kReadAlls[] = {{"AllRead", false}, {"RateAborted", true}};
INSTANTIATE_TEST_SUITE_P(E2e, ReadAllTest, testing::ValuesIn(kReadAlls),
                         [](const testing::TestParamInfo<ReadAll> &info) { return info.param.name; });

}  // namespace
}  // namespace e2e
