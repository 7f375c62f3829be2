// The strip chart as drawn: the Vpp series where its axis puts it, in its colour, and
// the PNG it saves.
#include <gtest/gtest.h>

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/lorvex/workbench/plot_view.h"
#include "tests/fixtures/in_child.h"
#include "tests/fixtures/temp_dir.h"

namespace {

// Rows of the picture at column x where the pixel is reddish (the Vpp series).
std::vector<int> red_rows(cairo_surface_t *surface, int x) {
    cairo_surface_flush(surface);
    const unsigned char *data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::vector<int> rows;
    for (int y = 0; y < cairo_image_surface_get_height(surface); ++y) {
        const uint32_t pixel = *reinterpret_cast<const uint32_t *>(data + y * stride + x * 4);
        const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
        if (r > 140 && g < 90 && b < 90) rows.push_back(y);
    }
    return rows;
}

TEST(StripChart, TheVppRampIsDrawnRisingFromLeftToRight) {
    lorvex::PlotData data;
    data.set_span(300000000);  // five minutes
    const int64_t now = 1797600300000000;
    // A ramp from 0 to 12000 mV over the last 100 s, one sample per second.
    monitor::Eds eds;
    std::string error;
    ASSERT_TRUE(eds.load_file(TESK_EDS_PATH, &error)) << error;
    for (int s = 0; s < 100; ++s) {
        can_frame f = {};
        f.identifier = 0x481;
        f.length = 8;
        const int32_t mv = s * 120;
        for (int i = 0; i < 4; ++i) f.data[i] = uint8_t(mv >> (8 * i));
        data.feed(eds, 1, f, now - (100 - s) * 1000000LL);
    }
    ASSERT_FALSE(data.vpp().empty());
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 600, 300);
    cairo_t *cr = cairo_create(surface);
    lorvex::draw_strip_chart(cr, 600, 300, data, now, 1);
    cairo_destroy(cr);
    // The chart spans five minutes; the ramp fills its last third. Its line lies lower
    // (a larger y) at the start of the ramp than at its end.
    const std::vector<int> early = red_rows(surface, 70 + int((600 - 82) * 0.70));
    const std::vector<int> late = red_rows(surface, 70 + int((600 - 82) * 0.98));
    ASSERT_FALSE(early.empty());
    ASSERT_FALSE(late.empty());
    EXPECT_GT(early.front(), late.front() + 100);
    EXPECT_TRUE(red_rows(surface, 70 + int((600 - 82) * 0.3)).empty()) << "no data drawn before the ramp";
    cairo_surface_destroy(surface);
}

TEST(StripChart, SavesAPngAndNamesAPathItCannotWrite) {
    lorvex::PlotData data;
    lorvex::PlotView view(data);
    TempDir tmp;
    std::string error;
    ASSERT_TRUE(view.save_png(tmp.file("plot.png"), &error)) << error;
    GdkPixbuf *png = gdk_pixbuf_new_from_file(tmp.file("plot.png").c_str(), nullptr);
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(png), 800);  // not on screen: the default size
    g_object_unref(png);
    EXPECT_FALSE(view.save_png("/nonexistent/dir/plot.png", &error));
    EXPECT_NE(error.find("/nonexistent/dir/plot.png"), std::string::npos) << error;
    // A FIFO without a reader is refused at once, as is a device.
    const std::string fifo = tmp.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    alarm(10);
    EXPECT_FALSE(view.save_png(fifo, &error));
    alarm(0);
    EXPECT_EQ(error, "cannot open " + fifo + ": not a regular file");
    EXPECT_FALSE(view.save_png("/dev/null", &error));
    EXPECT_EQ(error, "cannot open /dev/null: not a regular file");

    // A picture that does not fit on the disk leaves the old one whole.
    const std::string old = read_file(tmp.file("plot.png"));
    const ChildEnd end = InChild::run({64, false}, [&](InChild &) {
        std::string failed;
        return view.save_png(tmp.file("plot.png"), &failed) ? std::string("saved") : failed;
    });
    EXPECT_EQ(end.text, "cannot write " + tmp.file("plot.png") + ": " + std::strerror(EFBIG));
    EXPECT_EQ(read_file(tmp.file("plot.png")), old);
    GDir *dir = g_dir_open(tmp.path().c_str(), 0, nullptr);
    ASSERT_NE(dir, nullptr);
    for (const gchar *name; (name = g_dir_read_name(dir)) != nullptr;) {
        EXPECT_TRUE(std::string(name) == "plot.png" || std::string(name) == "fifo") << name << " left behind";
    }
    g_dir_close(dir);
}

}  // namespace

namespace {

// A TPDO4 of node 1 with this Vpp.
can_frame vpp_frame(uint8_t node, int32_t mv) {
    can_frame f = {};
    f.identifier = 0x480u + node;
    f.length = 8;
    for (int i = 0; i < 4; ++i) f.data[i] = uint8_t(uint32_t(mv) >> (8 * i));
    return f;
}

const monitor::Eds &module_eds() {
    static monitor::Eds eds = [] {
        monitor::Eds e;
        std::string error;
        EXPECT_TRUE(e.load_file(TESK_EDS_PATH, &error)) << error;
        return e;
    }();
    return eds;
}

bool overlap(const lorvex::ChartLabel &a, const lorvex::ChartLabel &b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

TEST(StripChart, ASteadyValueIsDrawnInsideTheFrameAndNoTwoLabelsOverlap) {
    const int64_t now = 1797600300000000;
    struct Case {
        const char *what;
        int32_t low, high;  // a steady value when equal, else a ramp
        int width, height;
    };
    const Case cases[] = {
        {"steady 0 mV", 0, 0, 600, 300},
        {"steady 5000 mV", 5000, 5000, 600, 300},
        {"0 to 5000 mV", 0, 5000, 600, 300},
        {"down to -1000000 mV, in a low pane", -1000000, 0, 420, 90},
        {"large values, narrow pane", -1000000, 2000000, 260, 140},
    };
    for (const Case &c : cases) {
        lorvex::PlotData data;
        for (int s = 0; s < 50; ++s)
            data.feed(module_eds(), 1, vpp_frame(1, c.low + (c.high - c.low) * s / 49), now - (50 - s) * 1000000LL);
        cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, c.width, c.height);
        cairo_t *cr = cairo_create(surface);
        std::vector<lorvex::ChartLabel> labels;
        lorvex::draw_strip_chart(cr, c.width, c.height, data, now, 1, &labels);
        cairo_destroy(cr);
        // The line lies inside the strip's frame (top 6, bottom height - 22), off it by a few pixels.
        const std::vector<int> rows = red_rows(surface, c.width - 30);
        ASSERT_FALSE(rows.empty()) << c.what;
        EXPECT_GE(rows.front(), 6 + 3) << c.what;
        EXPECT_LE(rows.back(), c.height - 22 - 3) << c.what;
        ASSERT_GT(labels.size(), 3u) << c.what;
        for (size_t i = 0; i < labels.size(); ++i) {
            for (size_t j = i + 1; j < labels.size(); ++j)
                EXPECT_FALSE(overlap(labels[i], labels[j]))
                    << c.what << ": '" << labels[i].text << "' and '" << labels[j].text << "'";
        }
        cairo_surface_destroy(surface);
    }
}

TEST(StripChart, EachNodeKeepsItsHistoryAndTheSpanChoosesTheWindowAndItsDetail) {
    lorvex::PlotData data;
    const int64_t now = 1797600300000000;
    // A one-second ramp at node 1, ten samples 100 ms apart; a steady value at node 2.
    for (int i = 0; i < 10; ++i) data.feed(module_eds(), 1, vpp_frame(1, i * 500), now - 1000000 + i * 100000);
    data.feed(module_eds(), 2, vpp_frame(2, 7000), now - 500000);
    data.set_node(1);
    data.set_span(10000000);
    EXPECT_EQ(data.span_us(), 10000000);
    const auto ramp = data.vpp().range(now - 10000000, now);
    EXPECT_EQ(ramp.size(), 10u) << "a 10 s window shows the ramp in 100 ms steps";
    data.set_span(1800000000);
    EXPECT_EQ(data.vpp().range(now - 1800000000, now).size(), 1u) << "half an hour in 1 s buckets: one second";
    // Node 2 shown and node 1 again: both histories are there.
    data.set_node(2);
    ASSERT_EQ(data.vpp().range(now - 1800000000, now).size(), 1u);
    EXPECT_EQ(data.vpp().range(now - 1800000000, now)[0].last, 7000);
    data.set_node(1);
    EXPECT_EQ(data.vpp().range(now - 1800000000, now).back().last, 4500);
    // A span between the offered ones is taken to the nearest.
    data.set_span(50000000);
    EXPECT_EQ(data.span_us(), 60000000);
    EXPECT_EQ(lorvex::span_label(10000000), "10 s");
    EXPECT_EQ(lorvex::span_label(1800000000), "30 min");
}

}  // namespace
