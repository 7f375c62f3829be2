// The host's one entry point for bus monitoring: every frame goes through on_frame(),
// which keeps it in the frame history (the bus view's rows, decoded only when looked
// at), counts it in the bus statistics and hands it to the node list and, while
// recording, to the CSV recorder; a timer of the GUI calls tick() a few times a second.
// The node list and the recorder read the frame, each for what it needs (the state byte
// of a heartbeat, the fields of a PDO). Nothing is decoded on the receive path.
//
//   monitor::Eds eds;                       // the module's EDS, see eds_location.h for the lookup
//   eds.load_file(monitor::default_module_eds_path(), &error);
//   monitor::BusMonitor bus(&eds, monitor::FrameHistory::kDefaultCapacity, g_get_real_time());
//   bus.set_selected_node(1);               // the panel's node-id
//   ... for every frame, both directions:   bus.on_frame(frame, direction, g_get_real_time());
//   ... every 250 ms:                       change = bus.tick(g_get_real_time());
//                                           update the view by change; show bus.status_hint(now)
//   ... a row in sight:                     bus.decode_shown(i, &decoded)
//
// The module's EDS applies to the nodes that are such modules: the selected node, and
// every node whose identity in SDO answers on the bus (0x1000, 0x1018 sub 1 and 2, read
// by any master) matches the EDS's (node_identity.h). A node can also be given an EDS
// of its own (set_node_eds, the command line's `--eds NODE=FILE`), which wins. Every
// other node is decoded by CiA 301 alone: PDOs by number and bytes, objects by index.
// Without an EDS (nullptr) frames are decoded without object names and PDO mappings,
// and recording is not available. The EDSs must outlive the monitor.
#ifndef TESK_PLATFORM_MONITOR_BUS_MONITOR_H
#define TESK_PLATFORM_MONITOR_BUS_MONITOR_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/monitor/bus_statistics.h"
#include "platform/monitor/csv_recorder.h"
#include "platform/monitor/eds.h"
#include "platform/monitor/eds_location.h"  // default_module_eds_path(), as above
#include "platform/monitor/frame_decoder.h"
#include "platform/monitor/node_identity.h"
#include "platform/monitor/frame_history.h"
#include "platform/monitor/node_table.h"

namespace monitor {

class BusMonitor {
public:
    BusMonitor(const Eds *eds, size_t rows, int64_t now_us);

    // The node selected in the panel: the recorder records its PDOs, the hint is about it.
    void set_selected_node(uint8_t node);
    uint8_t selected_node() const { return selected_; }
    // Gives node 1..127 an EDS of its own (nullptr: back to the rule above).
    void set_node_eds(uint8_t node, const Eds *eds);
    // The EDS that decodes this node's frames now, or nullptr.
    const Eds *node_eds(uint8_t node) const { return decoder_.node_eds(node); }
    const IdentityWatch &identities() const { return identities_; }
    // Another bus: the node table and what nodes said of their identity are forgotten
    // (silence counts from now_us), and the module's EDS goes back to the panel's node
    // and the nodes given one until this bus's nodes identify themselves. The frame
    // history and the statistics stay.
    void clear_nodes(int64_t now_us);

    // Every frame on the bus, in bus order; time in microseconds since the epoch.
    void on_frame(const can_frame &frame, Direction direction, int64_t time_us);
    // The controller's error frame, in its place among the frames (the identifier its
    // error class, flags 0): kept in the history, marked, and counted in the
    // statistics; the node table, the identities and the recorder never see it.
    void on_error_frame(const can_frame &frame, int64_t time_us);
    // The GUI's batch: publishes the waiting rows and lets the recorder write.
    ViewChange tick(int64_t now_us);
    // The status bar's hint about the selected node (NodeTable::silence_hint), or "".
    std::string status_hint(int64_t now_us) const { return nodes_.silence_hint(selected_, now_us); }

    // Recording of the selected node's PDOs, a row per PDO or (every_ms > 0) one row
    // every every_ms with the latest values (CsvRecorder::set_every_ms); false with the
    // reason.
    bool start_recording(const std::string &path, std::string *error, unsigned every_ms = 0);
    // Ends the recording; false if the file is incomplete.
    bool stop_recording();
    bool recording() const { return recorder_ && recorder_->is_open(); }
    // The rows the last recording wrote (also after it stopped).
    uint64_t recorded_rows() const { return recorder_ ? recorder_->rows() : 0; }
    // True once any recording of this run lost rows: the host's exit status says so.
    bool recording_incomplete() const { return incomplete_ || (recorder_ && recorder_->incomplete()); }
    // A recording's write error, once (see CsvRecorder::take_error).
    std::string take_recording_error() { return recorder_ ? recorder_->take_error() : std::string(); }

    FrameHistory &rows() { return rows_; }
    const FrameHistory &rows() const { return rows_; }
    // While a log is read into the history, the bus's frames wait beside it and go in
    // after the log, so that the log's frames start a history of their own; the
    // statistics, the node table and the recorder take them as they come. At most
    // kMaxHeld wait; later ones are counted and not kept.
    static constexpr size_t kMaxHeld = size_t(1) << 20;
    void hold_rows();
    // The waiting frames into the history, in the order they came; the count of those
    // that were not kept.
    uint64_t release_rows();
    bool holding_rows() const { return holding_; }
    // The decoded text of shown row i (FrameHistory::decode with this bus's decoder).
    void decode_shown(size_t i, DecodedFrame *out) const { rows_.decode(i, decoder_, out); }
    BusStatistics &statistics() { return statistics_; }
    const BusStatistics &statistics() const { return statistics_; }
    const NodeTable &nodes() const { return nodes_; }
    FrameDecoder &decoder() { return decoder_; }
    const FrameDecoder &decoder() const { return decoder_; }
    const Eds *eds() const { return eds_; }

private:
    void assign_eds(uint8_t node);  // the decoder's EDS for the node, by the rule above

    const Eds *eds_;
    DeviceIdentity module_identity_;
    const Eds *named_eds_[128] = {};  // set_node_eds
    IdentityWatch identities_;
    FrameDecoder decoder_;
    FrameHistory rows_;
    struct HeldFrame {
        int64_t time_us;
        Direction direction;
        bool error_frame;
        can_frame frame;
    };
    std::vector<HeldFrame> held_;  // hold_rows() to release_rows()
    uint64_t not_held_ = 0;
    bool holding_ = false;
    BusStatistics statistics_;
    NodeTable nodes_;
    std::unique_ptr<CsvRecorder> recorder_;
    uint8_t selected_ = 1;
    bool incomplete_ = false;
};

}  // namespace monitor

#endif
