// The bus view's search over a full history (needs a display: xvfb-run): 10,000,000
// frames of PDO traffic with now and then an SDO exchange, searched for a text that no
// row holds, so that every row is decoded once. Figures:
//  - search_ms: wall time of the whole search, run from the main loop in its slices;
//  - slices: how many slices it took;
//  - loop_late_max_ms: the most that a 10 ms timer of the main loop ran late meanwhile,
//    i.e. how long the window did not respond at worst;
//  - sync_ms: the same search run to its end at once (BusView::find), for comparison.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "platform/lorvex/workbench/bus_view.h"
#include "platform/monitor/frame_decoder.h"
#include "platform/monitor/frame_history.h"

namespace {

constexpr size_t kFrames = monitor::FrameHistory::kDefaultCapacity;

struct Late {
    gint64 due_us = 0;
    gint64 worst_us = 0;
};

gboolean on_late_timer(gpointer data) {
    auto *late = static_cast<Late *>(data);
    const gint64 now = g_get_monotonic_time();
    late->worst_us = std::max(late->worst_us, now - late->due_us);
    late->due_us = now + 10000;
    return G_SOURCE_CONTINUE;
}

void fill(monitor::FrameHistory &rows) {
    can_frame f = {};
    for (size_t n = 0; n < kFrames; ++n) {
        f = {};
        f.length = 8;
        if (n % 100 == 0) {
            f.identifier = 0x601;  // an SDO upload request of 0x6000 sub 1
            f.data[0] = 0x40;
            f.data[1] = 0x00;
            f.data[2] = 0x60;
            f.data[3] = 0x01;
        } else if (n % 100 == 1) {
            f.identifier = 0x581;
            f.data[0] = 0x43;
            f.data[1] = 0x00;
            f.data[2] = 0x60;
            f.data[3] = 0x01;
        } else {
            f.identifier = 0x180 + 0x100 * uint32_t(n % 4) + 1 + uint32_t(n % 7);
            for (int i = 0; i < 8; ++i) f.data[i] = uint8_t(n >> (i * 3));
        }
        rows.add(int64_t(n) * 111, monitor::Direction::received, f);
    }
}

void BM_SearchWholeHistory(benchmark::State &state) {
    monitor::FrameHistory rows(kFrames);
    monitor::FrameDecoder decoder;
    fill(rows);
    auto view = std::make_unique<lorvex::BusView>(rows, decoder, "can0");
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 400);
    gtk_container_add(GTK_CONTAINER(window), view->widget());
    gtk_widget_show(window);
    view->refresh();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);

    double search_ms = 0, sync_ms = 0, late_ms = 0, slices = 0;
    for (auto _ : state) {
        Late late;
        late.due_us = g_get_monotonic_time() + 10000;
        const guint timer = g_timeout_add(10, &on_late_timer, &late);
        const gint64 began = g_get_monotonic_time();
        view->start_search("no row holds this", true);
        while (view->searching()) gtk_main_iteration_do(TRUE);
        search_ms = double(g_get_monotonic_time() - began) / 1000.0;
        g_source_remove(timer);
        late_ms = double(late.worst_us) / 1000.0;
        slices = double(view->search_slices());
        const gint64 sync_began = g_get_monotonic_time();
        benchmark::DoNotOptimize(view->find("no row holds this", true));
        sync_ms = double(g_get_monotonic_time() - sync_began) / 1000.0;
    }
    state.counters["search_ms"] = search_ms;
    state.counters["slices"] = slices;
    state.counters["loop_late_max_ms"] = late_ms;
    state.counters["sync_ms"] = sync_ms;
    gtk_widget_destroy(window);
    view.reset();
}
BENCHMARK(BM_SearchWholeHistory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
