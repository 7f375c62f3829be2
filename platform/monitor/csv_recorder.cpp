#include "platform/monitor/csv_recorder.h"

#include "platform/monitor/whole_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace monitor {

std::string csv_field(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

CsvRecorder::CsvRecorder(const Eds &eds) : eds_(eds) {
    columns_ = {"time [s]", "PDO"};
    std::vector<std::pair<uint16_t, uint8_t>> seen;
    for (const PdoDescription &pdo : eds_.pdos()) {
        std::vector<int> map;
        for (const MappedField &f : pdo.fields) {
            int column = -1;
            if (pdo.transmit && f.entry >= 0) {
                for (size_t i = 0; i < seen.size(); ++i)
                    if (seen[i] == std::make_pair(f.index, f.subindex)) column = int(i) + 2;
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

CsvRecorder::~CsvRecorder() { close(); }

bool CsvRecorder::open(const std::string &path, std::string *error) {
    close();
    // The recorder writes on the caller's thread, which must never wait for a reader:
    // the open does not block (a FIFO without a reader is refused), and a pipe or FIFO
    // stays non-blocking, so that a reader that stops reading ends the recording as
    // incomplete instead of holding the caller. O_TRUNC only for a regular file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) {
        if (error) {
            *error = "cannot open " + path + ": " +
                     (errno == ENXIO ? std::string("a FIFO without a reader") : std::strerror(errno));
        }
        return false;
    }
    struct stat st = {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (ftruncate(fd, 0) != 0) {
            const int code = errno;
            ::close(fd);
            if (error) *error = "cannot open " + path + ": " + std::strerror(code);
            return false;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    fd_ = fd;
    path_ = path;
    rows_ = 0;
    incomplete_ = false;
    error_.clear();
    error_taken_ = false;
    have_written_ = false;
    buffer_.clear();
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (i) buffer_ += ',';
        buffer_ += csv_field(columns_[i]);
    }
    buffer_ += "\r\n";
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

    std::vector<std::string> cells(columns_.size());
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(time_us / 1000000),
                  static_cast<long long>(time_us % 1000000));
    cells[0] = text;
    cells[1] = "TPDO" + std::to_string(pdo->number);
    const unsigned needed = (pdo->total_bits + 7) / 8;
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
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) buffer_ += ',';
        buffer_ += csv_field(cells[i]);
    }
    buffer_ += "\r\n";
    ++rows_;
    if (buffer_.size() >= kFlushBytes) write_out();  // bounded even without poll()
    return true;
}

void CsvRecorder::poll(int64_t now_us) {
    if (fd_ < 0 || buffer_.empty()) return;
    if (!have_written_) {
        have_written_ = true;
        last_write_us_ = now_us;
    }
    if (now_us - last_write_us_ >= kFlushIntervalUs || buffer_.size() >= kFlushBytes) {
        last_write_us_ = now_us;
        write_out();
    }
}

bool CsvRecorder::flush() {
    if (fd_ >= 0 && !buffer_.empty()) write_out();
    return !incomplete_;
}

bool CsvRecorder::close() {
    if (fd_ < 0) return !incomplete_;
    flush();
    if (::close(fd_) != 0 && !incomplete_) fail("cannot close", errno);
    fd_ = -1;
    return !incomplete_;
}

bool CsvRecorder::write_out() {
    if (incomplete_) {
        buffer_.clear();
        return false;
    }
    const int code = write_whole_lines(fd_, buffer_);
    buffer_.clear();
    if (code != 0) {
        fail("cannot write", code);
        return false;
    }
    return true;
}

void CsvRecorder::fail(const std::string &what, int error_number) {
    incomplete_ = true;
    error_ = what + " " + path_ + ": " + std::strerror(error_number) +
             "; recording stopped, the file is incomplete";
}

std::string CsvRecorder::take_error() {
    if (!incomplete_ || error_taken_) return "";
    error_taken_ = true;
    return error_;
}

}  // namespace monitor
