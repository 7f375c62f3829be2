// The stand-in host as lorvex runs it (lorvex's own host code, in this process), with a
// set-up that a user would do by hand and the counters the idle benchmark reads:
//   tesk_idle_host [--bus none|sim] [--bring-up] [--rate N] [--session FILE] [--trace FILE]
//                  [--classify-allocs] [--no-bus-view]
// --bring-up clicks Find; --rate N then sets "TPDOs per Sec" to N in its spin button and
// clicks the button, which writes 0x214F. --no-bus-view starts with the panes around the
// panel (bus view, node list, plot) hidden, as lorvex --no-bus-view does. The host prints
// "ready" when the set-up is done and then runs its main loop like lorvex. On SIGUSR1 it prints one line of
// counters since the set-up (ticks, processor time inside the plug-in's tick, frames
// delivered, heap allocations: see alloc_counter.h); SIGTERM closes it like lorvex.
// bench/idle_bench.py starts it and measures its processor time from outside.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/alloc_counter.h"
#include "bench/tick_probe.h"
#include "platform/lorvex/host/host.h"
#include "platform/lorvex/workbench/widget_find.h"

namespace {

constexpr uint16_t kTpdoRateIndex = 0x214F;

[[noreturn]] void fail(const std::string &message) {
    std::fprintf(stderr, "tesk_idle_host: %s\n", message.c_str());
    std::exit(1);
}

bool g_classify = false;

gboolean on_report(gpointer) {
    const alloc_counter::Counts c = alloc_counter::counts();
    lorvex::Host *host = lorvex::Host::current();
    std::printf("stats ticks=%llu tick_cpu_ns=%llu frames=%llu allocs=%llu allocs_in_tick=%llu",
                (unsigned long long)tick_probe::ticks(), (unsigned long long)tick_probe::tick_cpu_ns(),
                (unsigned long long)(host ? host->frames_delivered() : 0), (unsigned long long)c.total,
                (unsigned long long)c.in_tick);
    if (g_classify) {
        for (int o = 0; o < alloc_counter::owner_count; ++o) {
            std::printf(" %s=%llu %s_in_tick=%llu", alloc_counter::owner_name(o),
                        (unsigned long long)c.by_owner[o], alloc_counter::owner_name(o),
                        (unsigned long long)c.in_tick_by_owner[o]);
        }
    }
    std::printf("\n");
    std::fflush(stdout);
    if (g_classify) alloc_counter::print_plugin_stacks(stderr);
    return G_SOURCE_CONTINUE;
}

gboolean on_terminate(gpointer) {
    if (lorvex::Host *host = lorvex::Host::current()) host->request_close();
    return G_SOURCE_CONTINUE;
}

// The "TPDOs per Sec" spin button: the one whose range is 1 to 200.
GtkWidget *rate_spin(GtkWidget *window) {
    for (GtkWidget *spin : lorvex::find_by_type(window, GTK_TYPE_SPIN_BUTTON)) {
        GtkAdjustment *a = gtk_spin_button_get_adjustment(GTK_SPIN_BUTTON(spin));
        if (gtk_adjustment_get_lower(a) == 1 && gtk_adjustment_get_upper(a) == 200) return spin;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    if (!gtk_init_check(&argc, &argv)) fail("cannot open a display: run it under xvfb-run -a");
    lorvex::Options options;
    options.plugin_path = TESK_PLUGIN_PATH;
    bool bring_up = false;
    int rate = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--bus" && has_value) {
            const std::string bus = argv[++i];
            if (bus == "none") options.bus = lorvex::BusKind::none;
            else if (bus == "sim") options.bus = lorvex::BusKind::sim;
            else fail("--bus takes none or sim");
        } else if (arg == "--bring-up") {
            bring_up = true;
        } else if (arg == "--rate" && has_value) {
            rate = std::atoi(argv[++i]);
            if (rate < 1 || rate > 200) fail("--rate takes 1 to 200");
        } else if (arg == "--session" && has_value) {
            options.session_path = argv[++i];
        } else if (arg == "--trace" && has_value) {
            options.trace_path = argv[++i];
        } else if (arg == "--no-bus-view") {
            options.show_panes = false;
        } else if (arg == "--classify-allocs") {
            g_classify = true;
        } else {
            fail("unknown option " + arg);
        }
    }
    if (options.session_path.empty()) fail("--session FILE is needed (the host keeps the node-id there)");
    if (rate != 0 && !bring_up) fail("--rate needs --bring-up");

    g_unix_signal_add(SIGTERM, on_terminate, nullptr);
    g_unix_signal_add(SIGINT, on_terminate, nullptr);
    g_unix_signal_add(SIGUSR1, on_report, nullptr);

    std::string error;
    std::unique_ptr<lorvex::Host> host = lorvex::Host::start(options, &error);
    if (!host) fail(error);
    if (!tick_probe::attached()) fail("the plug-in's timer did not go through the tick probe");
    // From here on (lxpg_init has run) every allocation on the main thread is counted.
    alloc_counter::arm(g_classify);
    lorvex::iterate_until([&] { return gtk_widget_get_mapped(host->window()); }, 5000);
    lorvex::iterate_main_loop_for(200);  // the module boots and sends its boot-up message
    if (bring_up) {
        if (lorvex::click_button(host->window(), "Find") != lorvex::ClickResult::clicked) fail("cannot click Find");
        if (host->sim() == nullptr || host->sim()->module().nmt_state() != 5) {
            lorvex::iterate_main_loop_for(100);  // the NMT start on its way to the module
        }
        if (host->sim() != nullptr && host->sim()->module().nmt_state() != 5) fail("the node is not operational");
    }
    if (rate != 0) {
        GtkWidget *spin = rate_spin(host->window());
        if (spin == nullptr) fail("no TPDO rate spin button in the panel");
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), rate);
        if (lorvex::click_button(host->window(), "TPDOs per Sec") != lorvex::ClickResult::clicked) {
            fail("cannot click TPDOs per Sec");
        }
        lorvex::iterate_main_loop_for(50);
        uint32_t written = 0;
        if (!host->sim()->module().read_entry(kTpdoRateIndex, 0, &written) || written != (uint32_t)rate) {
            fail("the module's TPDO rate is not " + std::to_string(rate));
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const int status = host->run(&error);
    if (status != 0) fail(error);
    return 0;
}
