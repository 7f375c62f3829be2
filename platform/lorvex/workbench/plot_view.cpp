/*
 * Draws a strip chart of bucketed samples with cairo and hosts it in a GTK+ 2 pane.
 * draw_strip_chart works out one layout and passes it to helpers that paint one or two strips and
 * the time axis; the expose handler and the PNG export both go through it. The pane's controls
 * write into the PlotData the view refers to, and the drawing reads it back from there. tick()
 * merely queues a redraw; on_expose then notes the data version and window end it drew, and
 * outdated() compares against those. g_labels is shared state for the length of one
 * draw_strip_chart call, so two drawings must not overlap.
 */
#include "platform/lorvex/workbench/plot_view.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/file_replace.h"
#include "platform/lorvex/workbench/save_dialog.h"
#include "platform/lorvex/workbench/widget_find.h"
#include "platform/lorvex/workbench/word_spin_button.h"

namespace lorvex {

namespace {

struct Rgb {
    double r, g, b;
};
const Rgb kVppColour = {0.70, 0.10, 0.10};
// Indexed by channel slot, not by channel number, so a channel keeps its colour while other slots
// are switched off.
const Rgb kChannelColours[PlotData::kChannels] = {
    {0.10, 0.30, 0.75}, {0.05, 0.55, 0.15}, {0.85, 0.45, 0.00}, {0.50, 0.15, 0.60}};

// Three seconds in microseconds: the absolute half of the gap test in draw_last_values, whose
// other half counts slices.
constexpr int64_t kGapUs = 3000000;
// Margins around the plot area: the value labels sit in kLeft, the time labels in kBottom, and
// kGap parts the two strips. outdated() derives the plot width from kLeft and kRight too, so it
// has to stay in step with draw_strip_chart.
constexpr double kLeft = 70, kRight = 12, kTop = 6, kBottom = 22, kGap = 10;

void set_colour(cairo_t *cr, const Rgb &c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

// Where the texts drawn are listed (draw_strip_chart's `labels`), or nullptr.
std::vector<ChartLabel> *g_labels = nullptr;

// The alignments are fractions of the text's ink box: 0 puts its left or top edge on the point,
// 0.5 its centre, 1 its right or bottom edge. The bearings are subtracted because cairo starts a
// text at its baseline origin, not at the corner of that box.
void text_at(cairo_t *cr, double x, double y, const std::string &text, double align_x, double align_y) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    const double left = x - e.width * align_x, top = y - e.height * align_y;
    cairo_move_to(cr, left - e.x_bearing, top - e.y_bearing);
    cairo_show_text(cr, text.c_str());
    if (g_labels) {
        double dx = left, dy = top;
        cairo_user_to_device(cr, &dx, &dy);
        g_labels->push_back({text, dx, dy, e.width, e.height});
    }
}

struct Strip {
    double x, y, w, h;
};

// The value range of the buckets of several series over the window.
bool range_of(const std::vector<std::vector<PlotBucket>> &series, double *low, double *high) {
    bool any = false;
    for (const auto &buckets : series) {
        for (const PlotBucket &b : buckets) {
            // The first bucket seeds both ends, so values from 5 to 7 give 5 to 7 and not 0 to 7.
            // With no bucket at all, low and high stay untouched and the result is false.
            if (!any) {
                *low = b.min;
                *high = b.max;
                any = true;
            }
            *low = std::min(*low, b.min);
            *high = std::max(*high, b.max);
        }
    }
    return any;
}

// Where values and times fall in a strip.
struct StripAxes {
    Strip s;
    AxisScale scale;
    int64_t from_us, span_us;
    // Cairo's y grows downwards, hence the subtraction from the strip's bottom: with y 6, h 100
    // and a scale of 0 to 10, the value 0 falls on 106, 2.5 on 81 and 10 on 6. The scale's ends
    // must differ.
    double y_of(double v) const { return s.y + s.h - (v - scale.low) / (scale.high - scale.low) * s.h; }
    // A time before from_us gives an x left of the strip; draw_series relies on its clip to hide
    // that part. span_us must not be zero.
    double x_of(int64_t t) const { return s.x + double(t - from_us) / double(span_us) * s.w; }
};

// The value grid with its labels. A value label stays within its strip's height, so
// that it never reaches the strip below or the time axis, and one that would touch the
// label below it is left out (its grid line stays).
void draw_value_grid(cairo_t *cr, const StripAxes &axes) {
    const Strip &s = axes.s;
    cairo_font_extents_t font;
    cairo_font_extents(cr, &font);
    const double label_h = font.ascent + font.descent;
    // One label height below the strip, so the lowest label passes the test in the loop. The test
    // looks at the previous label only and so needs the ticks in ascending order.
    double previous_top = s.y + s.h + label_h;  // above the lowest label: nothing yet
    for (double v : axes.scale.ticks) {
        // A line one unit wide centred on a half coordinate fills exactly one pixel row; on a
        // whole coordinate it would smear over two.
        const double y = std::round(axes.y_of(v)) + 0.5;
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        cairo_move_to(cr, s.x, y);
        cairo_line_to(cr, s.x + s.w, y);
        cairo_stroke(cr);
        // Moves the label, not its grid line, into the strip: with the top at 6 and a label height
        // of 12, a tick at 6.5 gets its label centred on 12, covering 6 to 18.
        const double centre = std::min(std::max(y, s.y + label_h / 2), s.y + s.h - label_h / 2);
        // Keeps at least one unit between labels. With a label height of 12 and the previous top
        // at 90, a centre of 84 reaches 91 and is dropped, while 83 reaches 90 and is drawn.
        if (centre + label_h / 2 + 1 > previous_top) continue;
        previous_top = centre - label_h / 2;
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        text_at(cr, s.x - 4, centre, tick_label(v, axes.scale.step), 1.0, 0.5);
    }
}

// A grid line at each time tick.
void draw_time_grid(cairo_t *cr, const StripAxes &axes, const TimeTicks &ticks) {
    for (int64_t t : ticks.ticks) {
        const double x = std::round(axes.x_of(t)) + 0.5;
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        cairo_move_to(cr, x, axes.s.y);
        cairo_line_to(cr, x, axes.s.y + axes.s.h);
        cairo_stroke(cr);
    }
}

// One faint stroke from minimum to maximum per bucket.
void draw_bucket_ranges(cairo_t *cr, const StripAxes &axes, const std::vector<PlotBucket> &buckets,
                        const Rgb &colour, int64_t slice_us) {
    set_colour(cr, colour, 0.35);
    cairo_set_line_width(cr, 1);
    for (const PlotBucket &b : buckets) {
        // A bucket with a single value has no range to show; draw_last_values still draws it.
        if (b.max <= b.min) continue;
        // A bucket is placed at the middle of its slice: slice 42 of 100000 us stands at 4250000
        // us. draw_last_values uses the same formula, so strokes and line meet.
        const double x = axes.x_of(b.slice * slice_us + slice_us / 2);
        cairo_move_to(cr, x, axes.y_of(b.min));
        cairo_line_to(cr, x, axes.y_of(b.max));
    }
    // One stroke for the whole path, so that strokes which touch or overlap do not add up to a
    // darker tone.
    cairo_stroke(cr);
}

// The buckets' last values joined, broken where the data has a gap.
void draw_last_values(cairo_t *cr, const StripAxes &axes, const std::vector<PlotBucket> &buckets, const Rgb &colour,
                      int64_t slice_us) {
    set_colour(cr, colour);
    cairo_set_line_width(cr, 1.6);
    bool first = true;
    int64_t previous = 0;
    for (const PlotBucket &b : buckets) {
        const double x = axes.x_of(b.slice * slice_us + slice_us / 2);
        // A gap of more than two slices, and of more than kGapUs, is a gap in the
        // data, not a straight line: PDOs once a second join up in 100 ms slices.
        if (first || (b.slice - previous > 2 && (b.slice - previous) * slice_us > kGapUs)) {
            // With 100 ms slices, slices 10 and 40 are exactly 3 s apart and are joined, while 10
            // and 41 start a new line. With 2 s slices, a distance of two slices is 4 s but still
            // joined, since it is not more than two slices.
            cairo_move_to(cr, x, axes.y_of(b.last));
            // A move alone strokes nothing, so a lone bucket gets a line half a unit long to be
            // visible.
            if (buckets.size() == 1) cairo_line_to(cr, x + 0.5, axes.y_of(b.last));
        } else {
            cairo_line_to(cr, x, axes.y_of(b.last));
        }
        first = false;
        previous = b.slice;
    }
    cairo_stroke(cr);
}

// The series, within the strip: per bucket its range, and the last values joined.
void draw_series(cairo_t *cr, const StripAxes &axes, const std::vector<std::vector<PlotBucket>> &series,
                 const Rgb *colours, int64_t slice_us) {
    // The save and restore pair confines the clip to the series; the frame and the texts drawn
    // later must not be cut by it.
    cairo_save(cr);
    cairo_rectangle(cr, axes.s.x, axes.s.y, axes.s.w, axes.s.h);
    cairo_clip(cr);
    for (size_t i = 0; i < series.size(); ++i) {
        if (series[i].empty()) continue;
        // The faint ranges go first so that the solid line lies on top of them. colours needs an
        // entry for each series, in the same order.
        draw_bucket_ranges(cr, axes, series[i], colours[i], slice_us);
        draw_last_values(cr, axes, series[i], colours[i], slice_us);
    }
    cairo_restore(cr);
}

// The strip's border, its title, and `empty_text` in its middle unless empty.
void draw_strip_frame(cairo_t *cr, const Strip &s, const std::string &title, const std::string &empty_text) {
    cairo_set_source_rgb(cr, 0.45, 0.45, 0.45);
    cairo_set_line_width(cr, 1);
    // Inset by half a unit so that the border fills the strip's outermost pixels and does not
    // spill over its edge.
    cairo_rectangle(cr, s.x + 0.5, s.y + 0.5, s.w - 1, s.h - 1);
    cairo_stroke(cr);

    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 11);
    text_at(cr, s.x + 6, s.y + 4, title, 0.0, 0.0);
    if (!empty_text.empty()) {
        cairo_set_source_rgb(cr, 0.45, 0.45, 0.45);
        text_at(cr, s.x + s.w / 2, s.y + s.h / 2, empty_text, 0.5, 0.5);
    }
}

void draw_strip(cairo_t *cr, const Strip &s, const std::string &title, const std::vector<std::vector<PlotBucket>> &series,
                const Rgb *colours, int64_t from_us, int64_t span_us, int64_t slice_us, const TimeTicks &ticks,
                const std::string &empty_text) {
    // Frame and background.
    cairo_set_source_rgb(cr, 1, 1, 1);
    // The background has to come first, since it covers whatever was painted in the strip before.
    cairo_rectangle(cr, s.x, s.y, s.w, s.h);
    cairo_fill(cr);

    double low = 0, high = 0;
    const bool any = range_of(series, &low, &high);
    // About one tick per 28 units of height, but at least two: a height of 140 allows 5, a height
    // of 40 would allow 1 and gets 2.
    const int max_ticks = std::max(2, int(s.h / 28));
    // Without data the scale is asked for 0 to 1, so an empty strip still has a grid and a range
    // to divide by.
    const StripAxes axes = {s, chart_scale(any ? low : 0, any ? high : 1, max_ticks), from_us, span_us};

    // Both grids take over this line width, and draw_value_grid measures its labels with the font
    // size set below, so these settings must precede them.
    cairo_set_line_width(cr, 1);
    cairo_set_font_size(cr, 10);
    draw_value_grid(cr, axes);
    draw_time_grid(cr, axes, ticks);
    draw_series(cr, axes, series, colours, slice_us);
    // Comes last so that the series cannot paint over the title and border.
    draw_strip_frame(cr, s, title, any ? std::string() : empty_text);
}

// The layout of the whole chart: the time window, the plot area and a strip's height.
struct ChartLayout {
    // Times are in microseconds, with from + span equal to now. The one slice width serves both
    // strips.
    int64_t span, slice, from, now;
    double plot_w, plot_h, strip_h;
    TimeTicks ticks;
};

// Legend: each chosen channel in its colour, after the lower strip's title.
void draw_channel_legend(cairo_t *cr, const Strip &lower, const std::string &title, const PlotData &data) {
    // Must match the title's font size in draw_strip_frame, because the title is measured again
    // here to find where it ends. The call has to follow draw_strip, whose background would cover
    // the legend.
    cairo_set_font_size(cr, 11);
    cairo_text_extents_t e;
    cairo_text_extents(cr, title.c_str(), &e);
    double x = lower.x + 12 + e.x_advance;
    for (size_t i = 0; i < PlotData::kChannels; ++i) {
        if (data.channel(i) == 0) continue;
        const std::string label = "ch " + std::to_string(data.channel(i));
        set_colour(cr, kChannelColours[i]);
        cairo_rectangle(cr, x, lower.y + 6, 10, 8);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        text_at(cr, x + 14, lower.y + 4, label, 0.0, 0.0);
        cairo_text_extents(cr, label.c_str(), &e);
        // The text starts 14 units after the swatch's left edge, and 10 more separate it from the
        // next entry.
        x += 24 + e.x_advance;
    }
}

// The lower strip: the chosen channels, each in its colour, with their legend.
void draw_channel_strip(cairo_t *cr, const ChartLayout &chart, const PlotData &data, const std::string &node_text) {
    std::vector<std::vector<PlotBucket>> series;
    Rgb colours[PlotData::kChannels];
    std::string title = "Channels [" + data.channel_unit() + "]:";
    for (size_t i = 0; i < PlotData::kChannels; ++i) {
        if (data.channel(i) == 0) continue;
        series.push_back(data.channel_series(i).range(chart.from, chart.now));
        // Series are packed without holes while colours belong to slots: with slots 0 and 2
        // chosen, series 0 and 1 take colours 0 and 2. Entries past the last series stay unset and
        // are not read.
        colours[series.size() - 1] = kChannelColours[i];
    }
    const Strip lower = {kLeft, kTop + chart.strip_h + kGap, chart.plot_w, chart.strip_h};
    draw_strip(cr, lower, title, series, colours, chart.from, chart.span, chart.slice, chart.ticks,
               "no value of the chosen channels from node " + node_text + " yet");
    draw_channel_legend(cr, lower, title, data);
}

// The time axis under the lowest strip.
void draw_time_axis(cairo_t *cr, const ChartLayout &chart, int width) {
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    cairo_set_font_size(cr, 10);
    const double axis_y = kTop + chart.plot_h + 4;
    double previous_right = -1e9;
    for (int64_t t : chart.ticks.ticks) {
        const std::string label = clock_label(t);
        cairo_text_extents_t e;
        cairo_text_extents(cr, label.c_str(), &e);
        // Centred under its tick, but inside the picture at its edges, and apart from
        // the label before it.
        double x = kLeft + double(t - chart.from) / double(chart.span) * chart.plot_w;
        // The right edge is applied before the left one, so in a picture too narrow for the label
        // the left edge wins.
        x = std::min(x, width - 2 - e.width / 2);
        x = std::max(x, 2 + e.width / 2);
        // Labels stay 6 units apart: after one that ends at 130, a label 50 wide is dropped when
        // centred on 160 (left edge 135) and drawn on 161 (136).
        if (x - e.width / 2 < previous_right + 6) continue;
        previous_right = x + e.width / 2;
        text_at(cr, x, axis_y, label, 0.5, 0.0);
    }
}

// The PNG's bytes onto a descriptor, for cairo's stream writer; the first failure's
// errno is kept.
struct PngOut {
    int fd = -1;
    int code = 0;
    static cairo_status_t write(void *closure, const unsigned char *data, unsigned int length) {
        auto *out = static_cast<PngOut *>(closure);
        // A write may take only part of the data, so the loop goes on with the rest. An
        // interrupted call is simply repeated.
        while (length > 0) {
            const ssize_t n = ::write(out->fd, data, length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write that returns 0 sets no errno; it counts as EIO, since repeating it could
                // loop for ever.
                out->code = n < 0 ? errno : EIO;
                return CAIRO_STATUS_WRITE_ERROR;
            }
            data += n;
            length -= static_cast<unsigned int>(n);
        }
        return CAIRO_STATUS_SUCCESS;
    }
};

}  // namespace

void draw_strip_chart(cairo_t *cr, int width, int height, const PlotData &data, int64_t now_us, int node,
                      std::vector<ChartLabel> *labels) {
    // Read by text_at for as long as this call lasts, and cleared at the end because the caller's
    // vector may not outlive the call.
    g_labels = labels;
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0.93, 0.93, 0.92);
    cairo_paint(cr);
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    ChartLayout chart;
    chart.span = data.span_us();
    // Taken from the Vpp series and applied to the channel series too, so they all need the same
    // slice width.
    chart.slice = data.vpp().slice_us();
    chart.from = now_us - chart.span;
    chart.now = now_us;
    // The lower bounds keep the sizes positive in a tiny widget: a width of 80 would leave -2 and
    // gets 10.
    chart.plot_w = std::max(10.0, width - kLeft - kRight);
    chart.plot_h = std::max(20.0, height - kTop - kBottom);
    const bool two = data.any_channel();
    // At a height of 378 the plot area is 350 high; two strips get 170 each, from 6 to 176 and
    // from 186 to 356.
    chart.strip_h = two ? (chart.plot_h - kGap) / 2 : chart.plot_h;
    chart.ticks = time_ticks(chart.from, now_us, std::max(2, int(chart.plot_w / 70)));

    const std::string node_text = std::to_string(node);
    // A pointer to one colour is enough here, as this strip has a single series.
    draw_strip(cr, {kLeft, kTop, chart.plot_w, chart.strip_h}, data.vpp_label() + ", node " + node_text,
               {data.vpp().range(chart.from, now_us)}, &kVppColour, chart.from, chart.span, chart.slice, chart.ticks,
               "no TPDO4 from node " + node_text + " yet");
    if (two) draw_channel_strip(cr, chart, data, node_text);
    draw_time_axis(cr, chart, width);
    cairo_restore(cr);
    g_labels = nullptr;
}

PlotView::PlotView(PlotData &data, std::function<int64_t()> clock) : data_(data), clock_(std::move(clock)) {
    box_ = gtk_vbox_new(FALSE, 2);
    // The view holds its own reference, so box_ stays a valid pointer until the destructor even if
    // a parent container destroys the widget earlier.
    g_object_ref_sink(box_);
    area_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(area_, 200, 120);
    g_signal_connect(area_, "expose-event", G_CALLBACK(&PlotView::on_expose), this);
    gtk_box_pack_start(GTK_BOX(box_), area_, TRUE, TRUE, 0);

    GtkWidget *bar = gtk_hbox_new(FALSE, 4);
    gtk_box_pack_start(GTK_BOX(bar), gtk_label_new("Channels"), FALSE, FALSE, 0);
    for (size_t i = 0; i < PlotData::kChannels; ++i) {
        spins_[i] = word_spin_button_new(64, "off", 3, 10);
        // Set before the handler is connected, so that filling in the initial value does not call
        // back into the view. The span selector below keeps the same order.
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(spins_[i]), data_.channel(i));
        gtk_widget_set_tooltip_text(spins_[i], "A channel (1 to 64) to plot, \"off\" for none");
        g_signal_connect(spins_[i], "value-changed", G_CALLBACK(&PlotView::on_channel_changed), this);
        gtk_box_pack_start(GTK_BOX(bar), spins_[i], FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(bar), gtk_label_new("  Span"), FALSE, FALSE, 0);
    span_combo_ = gtk_combo_box_new_text();
    for (size_t i = 0; i < PlotData::kSpanCount; ++i) {
        gtk_combo_box_append_text(GTK_COMBO_BOX(span_combo_), span_label(PlotData::kSpans[i]).c_str());
        if (PlotData::kSpans[i] == data_.span_us()) gtk_combo_box_set_active(GTK_COMBO_BOX(span_combo_), int(i));
    }
    gtk_widget_set_tooltip_text(span_combo_, "How far back the chart reaches");
    g_signal_connect(span_combo_, "changed", G_CALLBACK(&PlotView::on_span_changed), this);
    gtk_box_pack_start(GTK_BOX(bar), span_combo_, FALSE, FALSE, 0);
    GtkWidget *save = gtk_button_new_with_label("Save as PNG...");
    g_signal_connect(save, "clicked", G_CALLBACK(&PlotView::on_save_clicked), this);
    gtk_box_pack_end(GTK_BOX(bar), save, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(box_);
}

PlotView::~PlotView() {
    // The handlers carry this view as their data, and someone else's reference could keep the
    // widgets alive after it, so they are dealt with before the destroy.
    disconnect_handlers(box_, this);
    gtk_widget_destroy(box_);
    g_object_unref(box_);
}

bool PlotView::outdated(int64_t now_us) const {
    // set_node also lands here: it sets drawn_version_ to UINT64_MAX to force a redraw for the new
    // title.
    if (data_.version() != drawn_version_) return true;
    GtkAllocation a;
    gtk_widget_get_allocation(area_, &a);
    const double plot_w = std::max(10.0, a.width - kLeft - kRight);
    const double span = double(data_.span_us());
    // The shift of the window in pixels since the last full drawing. At a plot width of 700 and a
    // span of 60 s, one pixel is about 85.7 ms, so a shorter advance is not worth a redraw.
    return double(now_us - drawn_now_us_) * plot_w / span >= 1.0;
}

void PlotView::tick(int64_t now_us) {
    // The rate by the monotonic clock: now_us is the log's time during a replay.
    const int64_t wall = g_get_monotonic_time();
    if (wall - last_redraw_us_ < kRedrawIntervalUs) return;
    // Returns before the time stamp is taken, so a hidden or current chart does not use up the
    // interval and the next change can be drawn at once.
    if (!gtk_widget_is_drawable(area_) || !outdated(now_us)) return;
    last_redraw_us_ = wall;
    ++redraws_;
    gtk_widget_queue_draw(area_);
}

// Microseconds, like now_us in tick(). Both must come from the same time base, because outdated()
// subtracts the value on_expose got here from the one tick() was given.
int64_t PlotView::now() const { return clock_ ? clock_() : g_get_real_time(); }

void PlotView::set_span(int64_t span_us) {
    data_.set_span(span_us);
    for (size_t i = 0; i < PlotData::kSpanCount; ++i) {
        // Compares with the span read back from the data, not with the argument, so the selector
        // shows what is in effect. Changing the active entry runs on_span_changed, which sets that
        // same span again.
        if (PlotData::kSpans[i] == data_.span_us()) gtk_combo_box_set_active(GTK_COMBO_BOX(span_combo_), int(i));
    }
    gtk_widget_queue_draw(area_);
}

void PlotView::on_span_changed(GtkComboBox *combo, gpointer self) {
    auto *view = static_cast<PlotView *>(self);
    const int active = gtk_combo_box_get_active(combo);
    // GTK reports -1 when no entry is active.
    if (active < 0 || size_t(active) >= PlotData::kSpanCount) return;
    view->data_.set_span(PlotData::kSpans[active]);
    gtk_widget_queue_draw(view->area_);
}

void PlotView::set_channel(size_t slot, int channel) {
    if (slot >= PlotData::kChannels) return;
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(spins_[slot]), channel);  // on_channel_changed does the rest
    // The spin button emits no signal when its value stays the same, so the slot is written
    // directly as well.
    data_.set_channel(slot, channel);
}

gboolean PlotView::on_expose(GtkWidget *widget, GdkEventExpose *event, gpointer self) {
    auto *view = static_cast<PlotView *>(self);
    cairo_t *cr = gdk_cairo_create(gtk_widget_get_window(widget));
    gdk_cairo_region(cr, event->region);
    cairo_clip(cr);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    // Read once, so that the window end noted below is exactly the one drawn.
    const int64_t now = view->now();
    draw_strip_chart(cr, a.width, a.height, view->data_, now, view->node_);
    cairo_destroy(cr);
    // Only a drawing of the whole chart brings it up to date.
    GdkRectangle whole = {0, 0, a.width, a.height};
    // If a window moving away uncovers just a corner, that corner is drawn with newer data while
    // the rest stays old; the noted state is then left alone and a later tick still redraws
    // everything.
    if (gdk_region_rect_in(event->region, &whole) == GDK_OVERLAP_RECTANGLE_IN) {
        view->drawn_version_ = view->data_.version();
        view->drawn_now_us_ = now;
    }
    return TRUE;
}

void PlotView::on_channel_changed(GtkSpinButton *spin, gpointer self) {
    auto *view = static_cast<PlotView *>(self);
    for (size_t i = 0; i < PlotData::kChannels; ++i) {
        // One handler serves all the spin buttons; the slot is found by comparing widget pointers.
        if (view->spins_[i] == GTK_WIDGET(spin)) view->data_.set_channel(i, gtk_spin_button_get_value_as_int(spin));
    }
    // Queued directly, so a user's choice does not wait for the interval that tick() keeps.
    gtk_widget_queue_draw(view->area_);
}

bool PlotView::save_png(const std::string &path, std::string *error) const {
    GtkAllocation a;
    gtk_widget_get_allocation(area_, &a);
    // GTK+ 2 gives a widget a 1 x 1 allocation until it is laid out, hence the test against 1 and
    // not 0.
    const int width = a.width > 1 ? a.width : 800;
    const int height = a.height > 1 ? a.height : 360;
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t *cr = cairo_create(surface);
    // Draws afresh onto an image surface, so the picture does not depend on the pane being visible
    // and its window ends at the moment of saving.
    draw_strip_chart(cr, width, height, data_, now(), node_);
    cairo_destroy(cr);
    // Written through the one writer of a whole file (cairo's own open would wait on a
    // FIFO, and truncate the old picture before the new one is complete): the PNG goes
    // out by a stream onto a temporary file, renamed over the target once it is whole.
    const char *problem = nullptr;
    struct file_replace file;
    PngOut out;
    out.fd = file_replace_open(&file, path.c_str(), &problem);
    if (out.fd < 0) {
        cairo_surface_destroy(surface);
        *error = "cannot open " + path + ": " + problem;
        return false;
    }
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface, &PngOut::write, &out);
    cairo_surface_destroy(surface);
    // The errno kept by PngOut is preferred for the message, as cairo's status would say no more
    // than that writing failed; cairo's text serves for failures of its own.
    if (status != CAIRO_STATUS_SUCCESS || out.code != 0) {
        file_replace_abandon(&file);
        *error = "cannot write " + path + ": " +
                 (out.code != 0 ? std::strerror(out.code) : cairo_status_to_string(status));
        return false;
    }
    if (file_replace_commit(&file, &problem) != 0) {
        *error = "cannot write " + path + ": " + problem;
        return false;
    }
    return true;
}

void PlotView::on_save_clicked(GtkButton *button, gpointer self) {
    auto *view = static_cast<PlotView *>(self);
    // The lambda holds a plain pointer, so the view has to live until the dialog returns. save_png
    // runs after a name was accepted, so the picture shows the chart of that moment and not of the
    // click.
    run_save_dialog(GTK_WIDGET(button), "Save the chart as PNG", "lorvex-plot.png",
                    [view](const std::string &path, std::string *error) { return view->save_png(path, error); },
                    [] { return std::string("the chart"); });
}

}  // namespace lorvex
