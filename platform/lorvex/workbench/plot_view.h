// The strip chart pane: the measured Vpp of the selected node and up to four chosen
// channels over the chosen span (10 s to 30 min), drawn with cairo in a GtkDrawingArea, with time
// and value axes and units; "Save as PNG". It redraws from the window's timer, twice a
// second at most, whatever the bus load (the samples only update buckets, plot_data.h),
// and only when there is something new to draw: the data changed, or the time window
// moved by a pixel of the chart's width.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_PLOT_VIEW_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_PLOT_VIEW_H

#include <gtk/gtk.h>

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <vector>
#include <string>

#include "platform/lorvex/workbench/plot_data.h"

namespace lorvex {

// A text the chart drew, and where: its box in device pixels.
struct ChartLabel {
    std::string text;
    double x, y, w, h;
};

// Draws the chart into a width x height area of cr at its origin, for the window of
// PlotData's span that ends at now_us. `node` names the node in the empty chart's hint.
// With `labels`, every text drawn is listed there too. The value labels are kept
// inside their strip and apart from each other, the time labels apart and inside the
// picture, so that no two texts overlap.
void draw_strip_chart(cairo_t *cr, int width, int height, const PlotData &data, int64_t now_us, int node,
                      std::vector<ChartLabel> *labels = nullptr);

class PlotView {
public:
    static constexpr int64_t kRedrawIntervalUs = 500000;

    // `clock` gives the time the chart's window ends at: the wall clock, or the log's
    // time during a replay.
    explicit PlotView(PlotData &data, std::function<int64_t()> clock = nullptr);
    ~PlotView();
    PlotView(const PlotView &) = delete;
    PlotView &operator=(const PlotView &) = delete;

    GtkWidget *widget() const { return box_; }
    GtkWidget *area() const { return area_; }
    void set_node(int node) {
        if (node != node_) drawn_version_ = UINT64_MAX;  // the title names the node
        node_ = node;
        data_.set_node(uint8_t(node));
    }
    // The span chosen in the pane's selector, one of PlotData::kSpans.
    void set_span(int64_t span_us);
    int64_t span_us() const { return data_.span_us(); }

    // From the window's timer: redraws when kRedrawIntervalUs passed since the last
    // redraw and the data changed or the window moved by a pixel since.
    void tick(int64_t now_us);
    uint64_t redraws() const { return redraws_; }
    // Whether the chart shown lags behind: its data or its window moved since it was drawn.
    bool outdated(int64_t now_us) const;

    // The chosen channels (0: none), as the spin buttons show them.
    void set_channel(size_t slot, int channel);
    int channel(size_t slot) const { return data_.channel(slot); }

    // A PNG of the chart at the size it has on screen (800 x 360 while it has none).
    bool save_png(const std::string &path, std::string *error) const;

private:
    static gboolean on_expose(GtkWidget *, GdkEventExpose *, gpointer self);
    static void on_channel_changed(GtkSpinButton *, gpointer self);
    static void on_save_clicked(GtkButton *, gpointer self);
    static void on_span_changed(GtkComboBox *, gpointer self);
    int64_t now() const;

    PlotData &data_;
    GtkWidget *box_ = nullptr;
    GtkWidget *area_ = nullptr;
    GtkWidget *spins_[PlotData::kChannels] = {};
    GtkWidget *span_combo_ = nullptr;
    std::function<int64_t()> clock_;
    int node_ = 1;
    int64_t last_redraw_us_ = 0;
    uint64_t redraws_ = 0;
    // What the last drawing showed: the data's version, its window's end.
    uint64_t drawn_version_ = UINT64_MAX;
    int64_t drawn_now_us_ = 0;
};

}  // namespace lorvex

#endif
