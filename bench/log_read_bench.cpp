// Reading a long candump log (no display needed): Open log's reading (LogReading, in its
// slices, into a frame history), the replay's time to its first frame, and, in the same
// run on the same file, `grep -c` and python-can's CanutilsLogReader, with the ratios.
//
// The log is written by a generator: a full bus of PDO traffic (11-bit data frames of 8
// bytes, 9,009 a second), now and then an SDO exchange marked T and R, a 29-bit frame, a
// remote frame, an error frame and a line that is not a frame (an identifier of two
// digits: python-can's reader takes it, this one refuses it).
//   log_read_bench [--lines N] [--history FRAMES] [--file PATH] [--keep] [--no-python]
//     --lines N: lines of the log written (default 2,000,000)
//     --history FRAMES: the history's size (default: 31 % of the lines, as 10,000,000 of
//                       the 32.4 million lines of an hour of a full bus)
//     --file PATH: read this log instead of writing one
//     --keep: the written log is not removed at the end
// Prints markdown rows ("| ... |") and the summary of the reading.
#include <glib.h>
#include <glib/gstdio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ferro/candump.h"
#include "platform/ferro/replay.h"
#include "platform/lorvex/workbench/log_open.h"
#include "platform/monitor/frame_history.h"

namespace {

double seconds_since(int64_t start_us) { return double(g_get_monotonic_time() - start_us) / 1e6; }

void write_log(const std::string &path, uint64_t lines) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::string text;
    can_frame frame{};
    int64_t time_us = int64_t(1702900000) * 1000000;
    for (uint64_t n = 0; n < lines; ++n) {
        time_us += 111;
        frame = {};
        frame.length = 8;
        ferro::Direction direction = ferro::Direction::received;
        bool error_frame = false;
        const uint64_t k = n % 1000;
        if (k == 500) {
            // A line that python-can reads and this reader refuses: 2 identifier digits.
            // (python-can's reader stops at a line that is not a frame at all.)
            std::string line = ferro::format_candump_line(time_us, "can0", frame, direction);
            line.erase(line.find(" 000#") + 1, 1);
            text += line + "\n";
            continue;
        }
        if (k == 0) {
            frame.identifier = 0x601;
            frame.data[0] = 0x40;
            frame.data[2] = 0x60;
            frame.data[3] = 0x01;
            direction = ferro::Direction::transmitted;
        } else if (k == 1) {
            frame.identifier = 0x581;
            frame.data[0] = 0x43;
            frame.data[2] = 0x60;
            frame.data[3] = 0x01;
        } else if (k == 2) {
            frame.identifier = 0x18FF0001;
            frame.flags = CAN_FLAG_EXTENDED;
        } else if (k == 3) {
            frame.identifier = 0x281;
            frame.flags = CAN_FLAG_REMOTE;
        } else if (k == 4) {
            frame.identifier = 0x004;  // CAN_ERR_CRTL
            error_frame = true;
        } else {
            frame.identifier = 0x180 + 0x100 * uint32_t(n % 4) + 1 + uint32_t(n % 7);
            for (int i = 0; i < 8; ++i) frame.data[i] = uint8_t(n >> (i * 3));
        }
        text += ferro::format_candump_line(time_us, "can0", frame, direction, error_frame);
        text += '\n';
        if (text.size() > (1u << 20)) {
            std::fwrite(text.data(), 1, text.size(), f);
            text.clear();
        }
    }
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Wall time of a command's run, its standard output in *out; < 0 when it failed.
double time_command(const std::string &command, std::string *out) {
    const int64_t start = g_get_monotonic_time();
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buffer[256];
    out->clear();
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) *out += buffer;
    const int status = pclose(p);
    const double s = seconds_since(start);
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
    return status == 0 ? s : -1;
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t lines = 2000000;
    uint64_t history = 0;
    std::string path;
    bool keep = false, python = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--lines" && i + 1 < argc) {
            lines = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--history" && i + 1 < argc) {
            history = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--file" && i + 1 < argc) {
            path = argv[++i];
        } else if (a == "--keep") {
            keep = true;
        } else if (a == "--no-python") {
            python = false;
        } else {
            std::fprintf(stderr, "usage: %s [--lines N] [--history FRAMES] [--file PATH] [--keep] [--no-python]\n",
                         argv[0]);
            return 2;
        }
    }
    const bool written = path.empty();
    if (written) {
        gchar *dir = g_dir_make_tmp("log_read_bench-XXXXXX", nullptr);
        path = std::string(dir) + "/bus.log";
        g_free(dir);
        const int64_t start = g_get_monotonic_time();
        write_log(path, lines);
        std::printf("wrote %s: %llu lines in %.2f s\n", path.c_str(), (unsigned long long)lines, seconds_since(start));
    }
    GStatBuf st;
    if (g_stat(path.c_str(), &st) != 0) {
        std::perror(path.c_str());
        return 1;
    }
    // The file is read once before the figures, so that every reader finds it in the page
    // cache: the figures are the readers', not the disk's.
    std::string out;
    const double warm = time_command("cat '" + path + "' > /dev/null", &out);
    std::string grep_count;
    const double grep_s = time_command("grep -c '' '" + path + "'", &grep_count);
    if (history == 0) history = std::max<uint64_t>(1, std::strtoull(grep_count.c_str(), nullptr, 10) * 31 / 100);
    std::printf("log: %s, %.1f MB, %s lines (grep -c); history %llu frames; warm-up read %.2f s\n", path.c_str(),
                double(st.st_size) / 1e6, grep_count.c_str(), (unsigned long long)history, warm);

    // Open log: the slices as the main loop runs them (8 ms each), back to back.
    monitor::FrameHistory rows(history);
    lorvex::LogReading reading;
    std::string error;
    const int64_t open_start = g_get_monotonic_time();
    if (!reading.open(rows, path, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    unsigned slices = 1;
    int64_t full_us = 0;
    while (!reading.read_slice(8000)) {
        ++slices;
        if (full_us == 0 && reading.result().frames == rows.capacity()) full_us = g_get_monotonic_time();
    }
    const double open_s = seconds_since(open_start);
    const double full_s = full_us != 0 ? double(full_us - open_start) / 1e6 : open_s;
    std::printf("%s\n", lorvex::log_open_summary(path, reading.held()).c_str());

    // The replay: from open_replay to the first batch of frames in the main loop.
    ferro::ReplaySource source;
    source.path = path;
    const int64_t replay_start = g_get_monotonic_time();
    auto replay = ferro::open_replay(source, &error);
    if (!replay) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    int64_t first_us = 0;
    replay->start([&first_us](std::vector<can_frame> &) {
        if (first_us == 0) first_us = g_get_monotonic_time();
    });
    while (first_us == 0) g_main_context_iteration(nullptr, TRUE);
    const double first_s = double(first_us - replay_start) / 1e6;
    // Its count of the log's lines, done beside the playing in the main loop.
    const int64_t count_start = g_get_monotonic_time();
    while (replay->progress_text().find(" of at least ") != std::string::npos) g_main_context_iteration(nullptr, TRUE);
    const double counted_s = first_s + seconds_since(count_start);
    const std::string replay_progress = replay->progress_text();
    replay->stop();

    double python_s = -1;
    std::string python_count;
    if (python) {
        python_s = time_command("/usr/bin/python3 -c \"import can, sys\n"
                                "print(sum(1 for m in can.CanutilsLogReader(sys.argv[1])))\" '" +
                                    path + "'",
                                &python_count);
    }

    std::printf("\n| Reader | seconds | × grep -c | result |\n|---|---|---|---|\n");
    std::printf("| `grep -c ''` | %.3f | 1.00 | %s lines |\n", grep_s, grep_count.c_str());
    std::printf("| Open log (LogReading, slices of 8 ms) | %.3f | %.2f | %llu frames, %llu more lines counted; "
                "%u slices |\n",
                open_s, open_s / grep_s, (unsigned long long)reading.result().frames,
                (unsigned long long)(reading.result().not_read), slices);
    std::printf("| Open log, until the history is full | %.3f | %.2f | %llu frames |\n", full_s, full_s / grep_s,
                (unsigned long long)rows.capacity());
    std::printf("| replay: open to first frame | %.4f | %.4f | |\n", first_s, first_s / grep_s);
    std::printf("| replay: open to all lines counted | %.4f | %.4f | %s |\n", counted_s, counted_s / grep_s,
                replay_progress.c_str());
    if (python) {
        if (python_s < 0) {
            std::printf("| python-can CanutilsLogReader | failed | | |\n");
        } else {
            std::printf("| python-can CanutilsLogReader | %.3f | %.2f | %s messages; Open log %.1f times as fast |\n",
                        python_s, python_s / grep_s, python_count.c_str(), python_s / open_s);
        }
    }
    if (written && !keep) {
        g_remove(path.c_str());
        gchar *dir = g_path_get_dirname(path.c_str());
        g_rmdir(dir);
        g_free(dir);
    }
    return 0;
}
