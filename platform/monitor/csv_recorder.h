// The value recorder: one CSV row for each PDO that the selected node sends, with its
// mapped values decoded through the EDS.
//
// The file (RFC 4180): CR LF line ends; a field with a comma, a double quote, a CR or
// an LF is quoted, with its quotes doubled. The header names the columns:
//   time [s],local time,PDO,Channel A,Raw value A,...,Vpp measured [mV],Vref [mV],Vpow [V],Output state,note
// "time [s]" is the receive time in seconds since the epoch, with microseconds; "local
// time" the same in the machine's local time zone with milliseconds and without the
// offset from UTC (2026-12-18T17:32:10.123), which spreadsheets read as a date; "PDO"
// says which PDO the row holds ("TPDO4"); then one column for each object that the
// EDS maps into one of the node's TPDOs, named by its ParameterName (the unit in square
// brackets with it), in the order of the TPDOs and their mappings; a row fills the
// columns of its PDO and leaves the others empty. "note" says why a row has no values
// (a PDO shorter than its mapping), so that nothing received is lost.
//
// Sampled rows (set_every_ms, --record-every MS): one row every MS milliseconds with
// the latest value of every object the node's TPDOs map, so that no pivoting is needed:
//   time [s],local time,Raw value ch1,...,Raw value ch64,Calibrated value ch1 [V],...,Vpp measured [mV],...
// A field that a "Channel" field of its PDO multiplexes (Raw value A by Channel A, the
// calibrated value by Channel) gets one column per channel, 1 to kChannels; the other
// fields one column each. A row is written for each period that ended, with the values
// received before its end; a column stays empty until its first value.
//
// Writing: rows collect in memory and go to the file in whole lines when poll() finds
// 100 ms passed since the last write, when more than 1 MiB waits, and at close(); so
// the receive path writes to the disk at most once per MiB of rows. The first write error (disk full, I/O error)
// ends the recording: it is reported once by take_error(), later rows are dropped, and
// incomplete() stays true, which the host turns into its exit status.
#ifndef TESK_PLATFORM_MONITOR_CSV_RECORDER_H
#define TESK_PLATFORM_MONITOR_CSV_RECORDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/can_frame.h"
#include "platform/monitor/eds.h"
#include "platform/monitor/frame_decoder.h"

namespace monitor {

// One field of a CSV line, quoted when RFC 4180 needs it.
std::string csv_field(const std::string &text);

class CsvRecorder {
public:
    static constexpr int64_t kFlushIntervalUs = 100000;
    static constexpr size_t kFlushBytes = 1u << 20;

    // The EDS gives the columns; it must outlive the recorder.
    explicit CsvRecorder(const Eds &eds);
    ~CsvRecorder();
    CsvRecorder(const CsvRecorder &) = delete;
    CsvRecorder &operator=(const CsvRecorder &) = delete;

    // Creates or truncates the file and writes the header; false with the reason.
    bool open(const std::string &path, std::string *error);
    bool is_open() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }

    static constexpr int kChannels = 64;
    // Sampled rows every `ms` (0: a row per PDO, the default); before open().
    void set_every_ms(unsigned ms) { every_us_ = int64_t(ms) * 1000; }
    int64_t every_us() const { return every_us_; }

    // The node whose PDOs are recorded (1..127).
    void set_node(uint8_t node) { node_ = node; }
    uint8_t node() const { return node_; }

    // A frame on the bus; a received TPDO of the node becomes a row. True if it did.
    bool record(const can_frame &frame, Direction direction, int64_t time_us);
    // Writes the waiting rows if kFlushIntervalUs passed since the last write.
    void poll(int64_t now_us);
    // Writes the waiting rows now; false on a write error (now or before).
    bool flush();
    // Writes the waiting rows and closes the file; false if the file is incomplete.
    bool close();

    // The column names, as in the header.
    const std::vector<std::string> &columns() const { return every_us_ > 0 ? sampled_columns_ : columns_; }
    uint64_t rows() const { return rows_; }
    // True once a write failed: the file lacks rows.
    bool incomplete() const { return incomplete_; }
    // The write error, once: the first call after the failure gives the message, later
    // calls "".
    std::string take_error();

private:
    // The constructor's two layouts of the EDS's PDOs: the columns of every PDO row, and
    // those of the sampled rows.
    void lay_out_columns();
    void lay_out_sampled_columns();
    bool write_out();
    void add_row(const std::vector<std::string> &cells);
    // Sampled rows for every period that ended before time_us.
    void write_samples_before(int64_t time_us);
    void fail(const std::string &what, int error_number);

    const Eds &eds_;
    std::vector<std::string> columns_;
    // For each TPDO of the EDS: the column of each mapped field (-1 for none).
    std::vector<std::vector<int>> field_columns_;
    // The sampled layout: its columns, and for each PDO and field its column (the
    // first channel's for a multiplexed one; -1 for none) and the field that selects
    // its channel (-1 for none).
    struct SampledField {
        int column = -1;
        int selector = -1;
    };
    std::vector<std::string> sampled_columns_;
    std::vector<std::vector<SampledField>> sampled_fields_;
    std::vector<std::string> latest_;
    int64_t every_us_ = 0;
    int64_t next_sample_us_ = -1;
    std::string path_;
    int fd_ = -1;
    uint8_t node_ = 1;
    std::string buffer_;
    int64_t last_write_us_ = 0;
    bool have_written_ = false;
    uint64_t rows_ = 0;
    bool incomplete_ = false;
    std::string error_;
    bool error_taken_ = false;
};

}  // namespace monitor

#endif
