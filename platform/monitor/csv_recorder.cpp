#include "platform/monitor/csv_recorder.h"

#include "base/file_open.h"
#include "base/time_text.h"
#include "platform/monitor/whole_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace monitor {

// A field with a comma, quote or line end is put in quotes and its own quotes are doubled: a"b
// becomes "a""b". Other text goes out unchanged.
std::string csv_field(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

namespace {

constexpr int kFirstValueColumn = 3;  // after the two times and the PDO

std::string seconds_string(int64_t time_us) {
    char text[SECONDS_TEXT_SIZE];
    return std::string(text, seconds_text(text, time_us));
}

// "2026-12-18T17:32:10.123": ISO 8601 local time without its offset from UTC. Calc
// reads this as a date and time even with "Detect special numbers" off, but keeps it
// as text with an offset ("+01:00"), or with a blank in place of the "T" unless
// special numbers are detected. The seconds column beside it is the unambiguous time.
std::string local_time_text(int64_t time_us) {
    const time_t seconds = time_t(time_us / 1000000);
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr) return "";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, int((time_us % 1000000) / 1000));
    return text;
}

// "Channel", "Channel A": a field that says which channel the fields beside it hold;
// *suffix gets what follows "Channel " ("" for none).
bool is_channel_selector(const std::string &label, std::string *suffix) {
    if (label == "Channel") {
        suffix->clear();
        return true;
    }
    if (label.rfind("Channel ", 0) != 0) return false;
    *suffix = label.substr(8);
    // The suffix is a single word: "Channel A" gives "A", while "Channel A mode" contains a blank
    // and counts as an ordinary field.
    return !suffix->empty() && suffix->find(' ') == std::string::npos;
}

// The channel selectors of a PDO's fields: the suffix of each one's name ("" for
// "Channel", "A" for "Channel A") and the field's place in the PDO.
using Selectors = std::vector<std::pair<std::string, int>>;

Selectors channel_selectors(const Eds &eds, const PdoDescription &pdo) {
    Selectors selectors;
    for (size_t i = 0; i < pdo.fields.size(); ++i) {
        std::string suffix;
        if (pdo.fields[i].entry >= 0 && is_channel_selector(eds.entries()[size_t(pdo.fields[i].entry)].label, &suffix))
            selectors.emplace_back(suffix, int(i));
    }
    return selectors;
}

// The field that selects the channel of the entry labelled `label`, -1 for none: the
// selector whose suffix is the label's last word ("Voltage A" with "Channel A"), else
// the plain "Channel". *base gets the label without that word where it matched.
int selector_of(const std::string &label, const Selectors &selectors, std::string *base) {
    const size_t blank = label.rfind(' ');
    const std::string last = blank == std::string::npos ? "" : label.substr(blank + 1);
    int selector = -1;
    *base = label;
    for (const auto &s : selectors) {
        if (!s.first.empty() && s.first == last) {
            selector = s.second;
            *base = label.substr(0, blank);
        }
    }
    if (selector < 0) {
        for (const auto &s : selectors)
            if (s.first.empty()) selector = s.second;
    }
    return selector;
}

// The sampled layout's columns after the two times, as the fields ask for them: a key
// says what the columns hold, so that fields of the same meaning share theirs.
struct SampledColumns {
    std::vector<std::string> *columns;
    std::vector<std::string> keys;  // one for each column after the two times

    // The first of the columns for `key`, added with these names if the key is new.
    int column(const std::string &key, const std::vector<std::string> &names) {
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return int(i) + 2;
        const int first = int(columns->size());
        for (const std::string &n : names) {
            keys.push_back(key);
            columns->push_back(n);
        }
        return first;
    }
};

}  // namespace

CsvRecorder::CsvRecorder(const Eds &eds) : eds_(eds) {
    lay_out_columns();
    lay_out_sampled_columns();
}

// One column for each object a TPDO maps, the first time it is mapped, between the
// PDO and the note.
void CsvRecorder::lay_out_columns() {
    columns_ = {"time [s]", "local time", "PDO"};
    std::vector<std::pair<uint16_t, uint8_t>> seen;
    for (const PdoDescription &pdo : eds_.pdos()) {
        std::vector<int> map;
        for (const MappedField &f : pdo.fields) {
            int column = -1;
            if (pdo.transmit && f.entry >= 0) {
                for (size_t i = 0; i < seen.size(); ++i)
                    if (seen[i] == std::make_pair(f.index, f.subindex)) column = int(i) + kFirstValueColumn;
                if (column < 0) {
                    seen.emplace_back(f.index, f.subindex);
                    column = int(columns_.size());
                    columns_.push_back(eds_.entries()[size_t(f.entry)].name);
                }
            }
            map.push_back(column);
        }
        field_columns_.push_back(map);
    }
    columns_.push_back("note");
}

// The sampled layout: a field with a channel selector beside it gets a column for each
// channel, any other mapped field one column; the selectors get none.
void CsvRecorder::lay_out_sampled_columns() {
    sampled_columns_ = {"time [s]", "local time"};
    SampledColumns layout{&sampled_columns_, {}};
    for (const PdoDescription &pdo : eds_.pdos()) {
        std::vector<SampledField> sampled(pdo.fields.size());
        if (pdo.transmit) {
            const Selectors selectors = channel_selectors(eds_, pdo);
            for (size_t i = 0; i < pdo.fields.size(); ++i) {
                const MappedField &f = pdo.fields[i];
                if (f.entry < 0) continue;
                const ObjectEntry &e = eds_.entries()[size_t(f.entry)];
                std::string suffix;
                if (is_channel_selector(e.label, &suffix)) continue;  // no column of its own
                std::string base;
                const int selector = selector_of(e.label, selectors, &base);
                const std::string unit = e.unit.empty() ? "" : " [" + e.unit + "]";
                if (selector >= 0) {
                    std::vector<std::string> names;
                    for (int c = 1; c <= kChannels; ++c) names.push_back(base + " ch" + std::to_string(c) + unit);
                    sampled[i].column = layout.column("channels " + base + unit, names);
                    sampled[i].selector = selector;
                } else {
                    char key[32];
                    std::snprintf(key, sizeof key, "object %04X %02X", f.index, f.subindex);
                    sampled[i].column = layout.column(key, {e.name});
                }
            }
        }
        sampled_fields_.push_back(sampled);
    }
}

CsvRecorder::~CsvRecorder() { close(); }

bool CsvRecorder::open(const std::string &path, std::string *error) {
    close();
    // The recorder writes on the caller's thread, which must never wait for a reader:
    // a reader that stops reading ends the recording as incomplete.
    const char *problem = nullptr;
    const int fd = file_open_for_writing(path.c_str(), &problem);
    if (fd < 0) {
        if (error) *error = "cannot open " + path + ": " + problem;
        return false;
    }
    fd_ = fd;
    path_ = path;
    rows_ = 0;
    incomplete_ = false;
    error_.clear();
    error_taken_ = false;
    have_written_ = false;
    buffer_.clear();
    next_sample_us_ = -1;
    latest_.assign(sampled_columns_.size(), std::string());
    add_row(every_us_ > 0 ? sampled_columns_ : columns_);
    // The header goes out at once, so that a file that cannot be written is known now.
    if (!write_out()) {
        if (error) *error = error_;
        error_taken_ = true;
        return false;
    }
    return true;
}

bool CsvRecorder::record(const can_frame &f, Direction direction, int64_t time_us) {
    if (fd_ < 0 || incomplete_ || direction != Direction::received) return false;
    if (f.flags & (CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED)) return false;
    const PdoDescription *pdo = eds_.pdo_at(f.identifier, node_, true);
    if (!pdo || (f.identifier & 0x7FFu) != pdo->identifier(node_)) return false;
    const size_t pdo_index = size_t(pdo - eds_.pdos().data());
    const uint8_t length = f.length > 8 ? 8 : f.length;
    const unsigned needed = (pdo->total_bits + 7) / 8;

    if (every_us_ > 0) {
        // The rows of the periods that ended before this frame hold what came before it.
        write_samples_before(time_us);
        if (length < needed) return false;
        const std::vector<SampledField> &map = sampled_fields_[pdo_index];
        for (size_t i = 0; i < pdo->fields.size(); ++i) {
            const MappedField &m = pdo->fields[i];
            uint64_t bits;
            if (map[i].column < 0 || !extract_bits(f.data, length, m.bit_offset, m.bits, &bits)) continue;
            int column = map[i].column;
            if (map[i].selector >= 0) {
                const MappedField &s = pdo->fields[size_t(map[i].selector)];
                uint64_t channel;
                if (!extract_bits(f.data, length, s.bit_offset, s.bits, &channel) || channel < 1 ||
                    channel > uint64_t(kChannels))
                    continue;
                column += int(channel) - 1;
            }
            const ObjectEntry &e = eds_.entries()[size_t(m.entry)];
            latest_[size_t(column)] = format_value(value_from_bits(e.data_type, bits, m.bits));
        }
        return true;
    }

    std::vector<std::string> cells(columns_.size());
    cells[0] = seconds_string(time_us);
    cells[1] = local_time_text(time_us);
    cells[2] = "TPDO" + std::to_string(pdo->number);
    if (length < needed) {
        cells.back() = std::to_string(length) + " bytes, the mapping needs " + std::to_string(needed);
    } else {
        for (size_t i = 0; i < pdo->fields.size(); ++i) {
            const MappedField &m = pdo->fields[i];
            const int column = field_columns_[pdo_index][i];
            uint64_t bits;
            if (column < 0 || !extract_bits(f.data, length, m.bit_offset, m.bits, &bits)) continue;
            const ObjectEntry &e = eds_.entries()[size_t(m.entry)];
            cells[size_t(column)] = format_value(value_from_bits(e.data_type, bits, m.bits));
        }
    }
    add_row(cells);
    ++rows_;
    if (buffer_.size() >= kFlushBytes) write_out();  // bounded even without poll()
    return true;
}

// Appends one complete row with its line end to buffer_ and writes nothing itself, so the buffer
// always holds whole rows.
void CsvRecorder::add_row(const std::vector<std::string> &cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) buffer_ += ',';
        buffer_ += csv_field(cells[i]);
    }
    buffer_ += "\r\n";
}

void CsvRecorder::write_samples_before(int64_t time_us) {
    if (next_sample_us_ < 0) {
        // The first period ends one period after the recording's first moment.
        next_sample_us_ = time_us + every_us_;
        return;
    }
    // After a long gap (the host was stopped), the periods in between are not
    // written one by one: the next row is the first period after the gap.
    if (time_us - next_sample_us_ > 1000 * every_us_) next_sample_us_ += (time_us - next_sample_us_) / every_us_ * every_us_;
    while (next_sample_us_ <= time_us) {
        latest_[0] = seconds_string(next_sample_us_);
        latest_[1] = local_time_text(next_sample_us_);
        add_row(latest_);
        ++rows_;
        next_sample_us_ += every_us_;
    }
    if (buffer_.size() >= kFlushBytes) write_out();
}

void CsvRecorder::poll(int64_t now_us) {
    // Sampled rows go on while no PDO arrives. This comes before the test for an empty buffer,
    // because it may fill it. now_us must be on the same clock as the frame times.
    if (fd_ >= 0 && every_us_ > 0 && !incomplete_) write_samples_before(now_us);
    if (fd_ < 0 || buffer_.empty()) return;
    // The first poll() that finds rows only starts the interval; unless the buffer is already
    // large, they are written kFlushIntervalUs later.
    if (!have_written_) {
        have_written_ = true;
        last_write_us_ = now_us;
    }
    if (now_us - last_write_us_ >= kFlushIntervalUs || buffer_.size() >= kFlushBytes) {
        last_write_us_ = now_us;
        write_out();
    }
}

// True means that no write has failed so far, also when there was nothing to write.
bool CsvRecorder::flush() {
    if (fd_ >= 0 && !buffer_.empty()) write_out();
    return !incomplete_;
}

bool CsvRecorder::close() {
    // Makes a repeated close(), such as the destructor's, harmless: it returns the same result
    // again.
    if (fd_ < 0) return !incomplete_;
    flush();
    // An error while closing is reported only if nothing failed before, so that the first cause is
    // kept.
    if (::close(fd_) != 0 && !incomplete_) fail("cannot close", errno);
    fd_ = -1;
    return !incomplete_;
}

bool CsvRecorder::write_out() {
    // After a failure further rows are dropped, so that nothing is appended behind the point where
    // the file broke off.
    if (incomplete_) {
        buffer_.clear();
        return false;
    }
    const int code = write_whole_lines(fd_, buffer_);
    // Emptied on failure too, as the rows are not tried again. The code is 0 or an error number
    // that fail() turns into text.
    buffer_.clear();
    if (code != 0) {
        fail("cannot write", code);
        return false;
    }
    return true;
}

void CsvRecorder::fail(const std::string &what, int error_number) {
    // Only marks the recording as ended and builds the message; the descriptor is left for
    // close().
    incomplete_ = true;
    error_ = what + " " + path_ + ": " + std::strerror(error_number) +
             "; recording stopped, the file is incomplete";
}

std::string CsvRecorder::take_error() {
    // Gives each failure out once, so a caller can ask repeatedly and report it a single time.
    // open() arms it again.
    if (!incomplete_ || error_taken_) return "";
    error_taken_ = true;
    return error_;
}

}  // namespace monitor
