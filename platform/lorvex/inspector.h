// The host's view of the bus, without GTK: every frame that the host delivers to the
// plug-in or sends for it goes through on_frame(), which decodes it with the module's
// EDS and hands it to the bus view's rows, the node table, the value recorder and the
// plot. The panes of the window (workspace.h) read from here a few times a second.
//
// The receive path does no GUI work and no disk writes: a decode into a fixed buffer,
// a copy into the row ring, a few table updates. poll() does the rest from a timer.
#ifndef TESK_PLATFORM_LORVEX_INSPECTOR_H
#define TESK_PLATFORM_LORVEX_INSPECTOR_H

#include <cstdint>
#include <memory>
#include <string>

#include "base/can_frame.h"
#include "platform/inspect/bus_rows.h"
#include "platform/inspect/csv_recorder.h"
#include "platform/inspect/eds.h"
#include "platform/inspect/frame_decoder.h"
#include "platform/inspect/node_table.h"
#include "platform/lorvex/plot_data.h"

namespace lorvex {

class Inspector {
public:
    // Reads the EDS at eds_path (empty: the module's EDS where the build or the install
    // puts it). Without an EDS frames are still decoded, objects by index only;
    // *warning then says why.
    Inspector(const std::string &eds_path, int64_t now_us, std::string *warning);
    ~Inspector();

    void on_frame(int64_t time_us, inspect::Direction direction, const can_frame &frame);

    // The node the panel works with (1..127): its PDOs are recorded and plotted, its
    // silence is hinted at.
    void set_selected_node(uint8_t node);
    uint8_t selected_node() const { return selected_; }

    // Recording. start_recording opens (truncates) the file; false with the reason.
    bool start_recording(const std::string &path, std::string *error);
    // Writes what waits and closes; false if the file lacks rows, with the write error
    // in *error unless poll() reported it already.
    bool stop_recording(std::string *error = nullptr);
    bool recording() const { return recorder_ && recorder_->is_open(); }
    const std::string &recording_path() const { return recording_path_; }
    uint64_t recorded_rows() const { return recorder_ ? recorder_->rows() : 0; }
    // True once any recording of this run lost rows: the exit status says so.
    bool recording_incomplete() const { return incomplete_; }

    // From a timer: flushes the recorder when it is due. Returns a write error once
    // (the first time it is seen), "" otherwise.
    std::string poll(int64_t now_us);

    // Clears the bus view and forgets the decoder's SDO transfers in progress.
    void clear_rows();

    bool has_eds() const { return has_eds_; }
    const inspect::Eds &eds() const { return eds_; }
    inspect::BusRowStore &rows() { return rows_; }
    const inspect::NodeTable &nodes() const { return nodes_; }
    PlotData &plot() { return plot_; }
    uint64_t frames() const { return frames_; }

private:
    inspect::Eds eds_;
    bool has_eds_ = false;
    inspect::FrameDecoder decoder_;
    inspect::BusRowStore rows_;
    inspect::NodeTable nodes_;
    std::unique_ptr<inspect::CsvRecorder> recorder_;
    std::string recording_path_;
    bool incomplete_ = false;
    PlotData plot_;
    uint8_t selected_ = 1;
    uint64_t frames_ = 0;
};

}  // namespace lorvex

#endif
