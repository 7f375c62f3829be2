// The strip chart as drawn: the Vpp series where its axis puts it, in its colour, and
// the PNG it saves.
#include <gtest/gtest.h>

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/lorvex/plot_view.h"
#include "temp_dir.h"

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
}

}  // namespace
