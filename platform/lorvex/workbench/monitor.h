// The host's view of the bus, without GTK: the module's EDS, the bus monitoring of
// platform/monitor (decoder, bus view rows, node table, recorder: monitor::BusMonitor)
// and the plot's data. Every frame that the host delivers to the plug-in or sends for it
// goes through on_frame(); the window's timer calls tick() a few times a second and
// shows what it returns (workspace.h).
//
// The receive path does no GUI work and no disk writes: a copy into the frame history (no
// decoding: rows are decoded when they are drawn), the bus statistics, a few table
// updates, a bucket of the plot.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_MONITOR_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_MONITOR_H

#include <cstdint>
#include <functional>
#include <vector>
#include <memory>
#include <string>

#include "base/can_frame.h"
#include "platform/monitor/bus_monitor.h"
#include "platform/monitor/eds.h"
#include "platform/monitor/node_scan.h"
#include "platform/monitor/node_values.h"
#include "platform/lorvex/workbench/plot_data.h"

namespace lorvex {

class Monitor {
public:
    // Reads the EDS at eds_path (empty: the module's EDS where the build or the install
    // puts it). Without an EDS frames are still decoded, objects by index only, and
    // recording is refused; *warning then says why.
    // history: the frames the bus view keeps (monitor::FrameHistory).
    Monitor(const std::string &eds_path, int64_t now_us, std::string *warning,
            size_t history = monitor::FrameHistory::kDefaultCapacity);
    ~Monitor();
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    // Reads the EDS of another device at node 1..127 (`--eds NODE=FILE`); false with
    // the reason. It decodes that node's frames from now on.
    bool add_node_eds(int node, const std::string &path, std::string *error);

    void on_frame(int64_t time_us, monitor::Direction direction, const can_frame &frame);
    // The controller's error frame (monitor::BusMonitor::on_error_frame): into the
    // history and the statistics; the node scan, the plot and the values never see it.
    void on_error_frame(int64_t time_us, const can_frame &frame) { bus_.on_error_frame(frame, time_us); }

    // The host's time for the panes (microseconds since the epoch): the wall clock, or
    // what set_clock() gives, the log's time during a replay.
    int64_t now() const;
    void set_clock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

    // The node the panel works with (1..127): its PDOs are recorded, its silence is
    // hinted at, the plot shows it. Every module node keeps its history in the plot.
    void set_selected_node(uint8_t node);
    uint8_t selected_node() const { return bus_.selected_node(); }

    // The window's batch: the rows that arrived since go into the view (the change is
    // for the view to apply), the recorder writes what is due. *error gets a recording's
    // write error, once.
    monitor::ViewChange tick(int64_t now_us, std::string *error);

    // Recording. start_recording opens (truncates) the file; false with the reason.
    // every_ms > 0: one row every every_ms with the latest values (--record-every).
    bool start_recording(const std::string &path, std::string *error, unsigned every_ms = 0);
    // Writes what waits and closes; false if the file lacks rows, with the write error
    // in *error unless tick() reported it already.
    bool stop_recording(std::string *error = nullptr);
    bool recording() const { return bus_.recording(); }
    const std::string &recording_path() const { return recording_path_; }
    uint64_t recorded_rows() const { return bus_.recorded_rows(); }  // by the last recording
    // True once any recording of this run lost rows: the exit status says so.
    bool recording_incomplete() const { return bus_.recording_incomplete(); }

    // Clears the bus view's rows and forgets the decoder's SDO transfers in progress.
    void clear_rows();
    // Another bus: the node list's sources start afresh (the node table, the nodes'
    // identities and key values, the scan, which stops).
    void clear_nodes(int64_t now_us);

    bool has_eds() const { return has_eds_; }
    // Why the EDS file could not be read ("cannot open EDS file ...: ..."), or "".
    const std::string &eds_error() const { return eds_error_; }
    const monitor::Eds &eds() const { return eds_; }
    monitor::FrameHistory &rows() { return bus_.rows(); }
    // The bus's frames kept beside the history while a log is read into it
    // (monitor::BusMonitor::hold_rows); release_rows() puts them in after the log and
    // says how many did not fit.
    void hold_rows() { bus_.hold_rows(); }
    uint64_t release_rows() { return bus_.release_rows(); }
    const monitor::FrameDecoder &decoder() const { return bus_.decoder(); }
    void decode_shown(size_t i, monitor::DecodedFrame *out) const { bus_.decode_shown(i, out); }
    monitor::BusStatistics &statistics() { return bus_.statistics(); }
    const monitor::NodeTable &nodes() const { return bus_.nodes(); }
    std::string status_hint(int64_t now_us) const { return bus_.status_hint(now_us); }
    // When the hint can next change with no frame heard (NodeTable::silence_hint_due).
    int64_t status_hint_due(int64_t now_us) const {
        return bus_.nodes().silence_hint_due(bus_.selected_node(), now_us);
    }
    PlotData &plot() { return plot_; }

    // The node list's sources: what nodes said of their identity, the EDS that decodes
    // each node (the module's, eds(), for the modules), the modules' key values, and
    // the node scan, which sees every frame that passes here.
    const monitor::IdentityWatch &identities() const { return bus_.identities(); }
    const monitor::Eds *node_eds(uint8_t node) const { return bus_.node_eds(node); }
    const monitor::NodeValues &values() const { return values_; }
    monitor::NodeScan &scan() { return scan_; }
    const monitor::NodeScan &scan() const { return scan_; }

private:
    static const monitor::Eds *load(monitor::Eds *eds, const std::string &eds_path, bool *loaded,
                                    std::string *eds_error, std::string *warning);

    monitor::Eds eds_;
    bool has_eds_ = false;
    std::vector<std::unique_ptr<monitor::Eds>> node_eds_;  // add_node_eds, before bus_
    std::function<int64_t()> clock_;
    std::string eds_error_;    // before bus_, whose construction fills it
    monitor::BusMonitor bus_;  // after eds_, which it reads
    std::string recording_path_;
    PlotData plot_;
    monitor::NodeValues values_;  // after eds_ and has_eds_
    monitor::NodeScan scan_;
};

}  // namespace lorvex

#endif
