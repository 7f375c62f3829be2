// End-to-end tests: the real plug-in, loaded by the stand-in host in this process,
// against the simulated HV module, in real time. The test sees only what a user or a
// bus monitor sees: the panel's widgets (found by walking the GTK tree), the status
// list, the module's own state and the frames of the trace file.
#ifndef TESK_TESTS_E2E_E2E_SUPPORT_H
#define TESK_TESTS_E2E_E2E_SUPPORT_H

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/lorvex/host/host.h"
#include "platform/lorvex/workbench/widget_find.h"
#include "tests/fixtures/temp_dir.h"

namespace e2e {

constexpr int kRows = 16;

// Real-time bounds. A bring-up is about a hundred SDO exchanges of a few ticks each,
// plus its waits; the sanitizer build is several times slower. These are time-outs of
// conditions that are polled, not expected durations.
constexpr int kBringUpMs = 30000;
constexpr int kHeartbeatMs = 3000;  // the node's heartbeat comes every 1000 ms
constexpr int kRefreshMs = 2000;    // the panel shows new values every 120 ms

struct DacRow {
    GtkWidget *dac_number = nullptr;
    GtkWidget *measured = nullptr;
    GtkWidget *setpoint = nullptr;
    GtkWidget *icon = nullptr;
    GtkWidget *set_button = nullptr;
};

// The panel's widgets, found by their row and their position in it.
struct PanelWidgets {
    // Node and command row.
    GtkWidget *read_all = nullptr;
    GtkWidget *tpdo = nullptr;
    GtkWidget *temperatures[2] = {nullptr, nullptr};
    GtkWidget *clear_errors = nullptr;
    GtkWidget *nmt_combo = nullptr;
    GtkWidget *bringup_icon = nullptr;
    GtkWidget *bringup = nullptr;
    GtkWidget *node_id_spin = nullptr;
    GtkWidget *reset = nullptr;
    // Voltage row.
    GtkWidget *vref = nullptr;
    GtkWidget *vpow = nullptr;
    GtkWidget *vpp = nullptr;
    GtkWidget *vpp_spin = nullptr;
    GtkWidget *vpp_icon = nullptr;
    GtkWidget *vpp_set = nullptr;
    GtkWidget *output_on = nullptr;
    GtkWidget *output_off = nullptr;
    GtkWidget *output_icon = nullptr;
    // TPDO and group row.
    GtkWidget *values_combo = nullptr;
    GtkWidget *rate_spin = nullptr;
    GtkWidget *rate_button = nullptr;
    GtkWidget *rate_icon = nullptr;
    GtkWidget *group_combo = nullptr;
    GtkWidget *first_dac_spin = nullptr;
    // The sixteen DAC rows, top to bottom.
    DacRow rows[kRows];
    // The status list's model: column 0 text, column 1 background colour name.
    GtkTreeModel *status = nullptr;
};

// Walks the panel as the host shows it. False, with what did not match, when the
// tree does not have the panel's rows.
bool find_panel_widgets(GtkWidget *panel, PanelWidgets *out, std::string *error);

std::string entry_text(GtkWidget *entry);
std::string button_label(GtkWidget *button);
std::string stock_id(GtkWidget *image);  // "" unless the image shows a stock icon
std::string combo_text(GtkWidget *combo);
int spin_value(GtkWidget *spin);
bool sensitive(GtkWidget *widget);
// An entry's text as a whole decimal number; false when it is none.
bool entry_int(GtkWidget *entry, long *value);

struct StatusRow {
    std::string text;
    std::string colour;
    bool operator==(const StatusRow &o) const { return text == o.text && colour == o.colour; }
};
std::ostream &operator<<(std::ostream &out, const StatusRow &row);

// Row `row` of the status list; "(unset)" for a column never written.
StatusRow status_row(GtkTreeModel *status, int row);

// The frames of a candump log as "ID#DATA" (identifier in hex, data bytes in hex),
// in file order, both directions, with the wall-clock time of each in microseconds
// (and the direction mark, T or R, after it on the line).
struct TraceEntry {
    int64_t time_us;
    std::string frame;
};
std::vector<TraceEntry> trace_entries(const std::string &path);
std::vector<std::string> trace_frames(const std::string &path);
// The index of the first frame at or after `from` that equals `frame`; -1 if none.
int find_frame(const std::vector<std::string> &frames, const std::string &frame, size_t from = 0);
// The frames whose identifier (the text before '#') is `id`.
std::vector<std::string> frames_with_id(const std::vector<std::string> &frames, const std::string &id);

// One host with the real plug-in and the simulated module; its own session file,
// trace file and configuration directory in a temporary directory. Its helpers are
// public, so that tables of cases can drive the fixture from their own functions.
class E2eTest : public testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Starts the host with `options`, finds the panel's widgets and waits until the
    // module has booted (it is powered on with the bus). Fatal failures on error.
    void start();
    // A bring-up in the face the button shows: a click, which returns when the
    // bring-up is over; then the node runs and its heartbeat shows in the node row.
    void bring_up();

    // What a user does. Each fails the test if the widget is insensitive, as a user
    // could not use it then; handlers run before these return.
    void press(GtkWidget *button);
    void choose(GtkWidget *combo, const std::string &text);
    void set_spin(GtkWidget *spin, double value);

    sim::HvModule &module();
    sim::Faults &faults();
    // An entry of the module's object dictionary; a failure if it is absent.
    uint32_t module_entry(uint16_t index, uint8_t subindex);

    StatusRow status(int row) const { return status_row(w.status, row); }
    std::string status_dump() const;  // all four rows, for failure messages
    // Waits until status row `row` reads `expected`; the rows as they are on failure.
    testing::AssertionResult wait_for_status(int row, const StatusRow &expected, int timeout_ms);
    bool wait_for(const std::function<bool()> &condition, int timeout_ms);

    // The frames of the trace so far (what the host still buffers is written first).
    std::vector<std::string> frames() const {
        if (host) host->flush_trace();
        return trace_frames(options.trace_path);
    }
    // Waits until a frame with identifier `id` ("481") is in the trace at or after
    // position `from`.
    bool wait_for_frame_id(const std::string &id, size_t from, int timeout_ms);

    TempDir tmp;
    lorvex::Options options;
    std::unique_ptr<lorvex::Host> host;
    PanelWidgets w;
};

// The host started and the module brought up in the Find face, operational, with its
// heartbeat seen.
class NodeUpTest : public E2eTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(E2eTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(bring_up());
    }
};

}  // namespace e2e

#endif
