// candump log lines for the --trace file.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/lorvex/trace.h"

namespace {

can_frame make(uint32_t id, uint8_t flags, std::initializer_list<uint8_t> data, int length = -1) {
    can_frame f;
    std::memset(&f, 0, sizeof f);
    f.identifier = id;
    f.flags = flags;
    size_t i = 0;
    for (uint8_t b : data) f.data[i++] = b;
    f.length = static_cast<uint8_t>(length < 0 ? data.size() : length);
    return f;
}

TEST(CandumpLine, FormatsEachKindOfFrame) {
    const struct {
        int64_t time_us;
        const char *iface;
        can_frame frame;
        const char *line;
    } cases[] = {
        {1702900000123456, "can0", make(0x601, 0, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}),
         "(1702900000.123456) can0 601#4018100100000000"},
        {1702900000000001, "sim0", make(0x701, 0, {0x00}), "(1702900000.000001) sim0 701#00"},
        {5, "sim0", make(0x000, 0, {0x81, 0x01}), "(0.000005) sim0 000#8101"},
        {1000000, "can1", make(0x080, 0, {}), "(1.000000) can1 080#"},
        {1000000, "can0", make(0x1ABCDEF, CAN_FLAG_EXTENDED, {0xDE, 0xAD}),
         "(1.000000) can0 01ABCDEF#DEAD"},
        {1000000, "can0", make(0x123, CAN_FLAG_REMOTE, {}), "(1.000000) can0 123#R"},
        {1000000, "can0", make(0x123, CAN_FLAG_REMOTE, {}, 8), "(1.000000) can0 123#R8"},
        {1000000, "can0", make(0x10, CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED, {}),
         "(1.000000) can0 00000010#R"},
        // data past the length is not written
        {1000000, "can0", make(0x181, 0, {1, 2, 3, 4}, 2), "(1.000000) can0 181#0102"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(lorvex::format_candump_line(c.time_us, c.iface, c.frame), c.line);
    }
}

TEST(TraceFile, AppendsOneFlushedLinePerFrame) {
    gchar *dir = g_dir_make_tmp("trace-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string path = std::string(dir) + "/t.log";
    {
        lorvex::TraceFile trace;
        std::string error;
        ASSERT_TRUE(trace.open(path, &error)) << error;
        trace.write("sim0", make(0x000, 0, {0x81, 0x01}));
        trace.write("sim0", make(0x701, 0, {0x00}));
        // flushed: readable while the trace is still open
        std::ifstream in(path);
        std::string first, second, third;
        ASSERT_TRUE(std::getline(in, first));
        ASSERT_TRUE(std::getline(in, second));
        EXPECT_FALSE(std::getline(in, third));
        EXPECT_TRUE(g_regex_match_simple("^\\(\\d{10}\\.\\d{6}\\) sim0 000#8101$", first.c_str(),
                                         G_REGEX_OPTIMIZE, G_REGEX_MATCH_NOTEMPTY))
            << first;
        EXPECT_TRUE(g_str_has_suffix(second.c_str(), ") sim0 701#00")) << second;
    }
    g_unlink(path.c_str());
    g_rmdir(dir);
    g_free(dir);
}

TEST(TraceFile, UnwritablePathIsAnError) {
    lorvex::TraceFile trace;
    std::string error;
    EXPECT_FALSE(trace.open("/nonexistent-dir/t.log", &error));
    EXPECT_EQ(error, "cannot open trace file /nonexistent-dir/t.log: No such file or directory");
    EXPECT_FALSE(trace.is_open());
}

}  // namespace
