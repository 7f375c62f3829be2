// soak: the stand-in host with the shared plug-in and the simulated HV module, run for a
// given time while faults come and go on a fixed schedule. The node sends its TPDOs at
// its highest rate (0x214F = 200, set through the panel). The schedule repeats a cycle
// of phases: bring-up, read-out, silent SDO server, server abort, answers later than the
// time-out, lost heartbeats, reset by the panel, reset from elsewhere on the bus, reset
// without boot-up message, output on and off, idle. At the end the faults are cleared
// and the panel must bring the node up once more.
//
//   soak [--minutes N] [--plugin PATH] [--max-growth-kib N]
//
// Checks, each failure one line on stderr and exit status 1:
//  - every phase without a fault ends as it must (node up, read-out without error);
//    phases with a fault show it in the status list;
//  - the resident size at the end is at most --max-growth-kib (default 1024) above the
//    size after the first complete cycle (not checked under AddressSanitizer, whose
//    quarantine holds freed memory by design);
//  - a crash or a sanitizer report ends the process with a failure of its own.
// Run it under xvfb-run when there is no display; scripts/soak.sh does.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/process_stats.h"
#include "platform/lorvex/host/host.h"
#include "platform/lorvex/workbench/widget_find.h"

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_UNDER_ASAN 1
#endif
#endif
#ifndef SOAK_UNDER_ASAN
#define SOAK_UNDER_ASAN 0
#endif

namespace {

using tesk_bench::vm_rss_kib;

constexpr int kNode = 1;
constexpr uint16_t kTpdoRate = 200;

double now_s() { return (double)g_get_monotonic_time() / 1e6; }

class Soak {
public:
    bool start(const std::string &plugin, std::string *error) {
        gchar *dir = g_dir_make_tmp("tesk-soak-XXXXXX", nullptr);
        dir_ = dir;
        g_free(dir);
        lorvex::Options options;
        options.plugin_path = plugin;
        options.bus = lorvex::BusKind::sim;
        options.sim_node = kNode;
        options.session_path = dir_ + "/session.ini";
        // The frame history grows by design until it is full; a small one is full within
        // the first cycle, so that any later growth of the resident size is a leak.
        options.history_frames = 8192;
        host_ = lorvex::Host::start(options, error);
        if (!host_) return false;
        lorvex::iterate_main_loop_for(200);
        return true;
    }

    ~Soak() {
        if (host_) host_->shutdown();
        host_.reset();
        g_remove((dir_ + "/session.ini").c_str());
        g_rmdir(dir_.c_str());
    }

    sim::HvModule &module() { return host_->sim()->module(); }
    sim::Faults &faults() { return host_->sim()->faults(); }
    lorvex::Host &host() { return *host_; }

    void fail(const std::string &phase, const std::string &what) {
        std::fprintf(stderr, "soak: %s: %s\n", phase.c_str(), what.c_str());
        ++failures_;
    }
    int failures() const { return failures_; }

    void run_for(int ms) { lorvex::iterate_main_loop_for(ms); }
    bool until(const std::function<bool()> &condition, int ms) { return lorvex::iterate_until(condition, ms); }

    // A click as the user makes it; the handler runs inside, with its waits.
    bool click(const std::string &phase, const char *label) {
        const lorvex::ClickResult r = lorvex::click_button(host_->window(), label);
        if (r == lorvex::ClickResult::clicked) return true;
        fail(phase, std::string("cannot click '") + label + "'");
        return false;
    }

    // Column 0 of a row of the panel's status list.
    std::string status_row(int row) {
        GtkWidget *view = lorvex::find_first_by_type(host_->window(), GTK_TYPE_TREE_VIEW);
        if (view == nullptr) return "(no status list)";
        GtkTreeModel *model = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
        GtkTreeIter iter;
        if (!gtk_tree_model_iter_nth_child(model, &iter, nullptr, row)) return "(no row)";
        gchar *text = nullptr;
        gtk_tree_model_get(model, &iter, 0, &text, -1);
        std::string result = text ? text : "";
        g_free(text);
        return result;
    }
    bool status_shows(int row, const std::string &text, int ms) {
        return until([&] { return status_row(row).find(text) != std::string::npos; }, ms);
    }

    // The NMT selector: the combo box whose first entry is its title "NMT".
    GtkWidget *nmt_selector() {
        for (GtkWidget *combo : lorvex::find_by_type(host_->window(), GTK_TYPE_COMBO_BOX)) {
            GtkTreeModel *model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
            GtkTreeIter iter;
            if (model == nullptr || !gtk_tree_model_get_iter_first(model, &iter)) continue;
            gchar *text = nullptr;
            gtk_tree_model_get(model, &iter, 0, &text, -1);
            const bool found = text != nullptr && std::strcmp(text, "NMT") == 0;
            g_free(text);
            if (found) return combo;
        }
        return nullptr;
    }

    // The TPDO rate, written through the panel: the spin button of range 1..200 and
    // "TPDOs per Sec".
    bool set_tpdo_rate(const std::string &phase, uint16_t rate) {
        GtkWidget *spin = nullptr;
        for (GtkWidget *w : lorvex::find_by_type(host_->window(), GTK_TYPE_SPIN_BUTTON)) {
            double low = 0;
            double high = 0;
            gtk_spin_button_get_range(GTK_SPIN_BUTTON(w), &low, &high);
            if (low == 1 && high == 200) spin = w;
        }
        if (spin == nullptr) {
            fail(phase, "no TPDO rate spin button");
            return false;
        }
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), rate);
        if (!click(phase, "TPDOs per Sec")) return false;
        uint32_t value = 0;
        if (!module().read_entry(0x214F, 0, &value) || value != rate) {
            fail(phase, "0x214F is " + std::to_string(value) + " after writing " + std::to_string(rate));
            return false;
        }
        return true;
    }

    // The node operational with heartbeat and TPDOs on, as a bring-up leaves it.
    bool node_up(const std::string &phase) {
        const bool operational = until([&] { return module().nmt_state() == 5; }, 1000);
        uint32_t heartbeat = 0;
        uint32_t enabled = 0;
        module().read_entry(0x1017, 0, &heartbeat);
        module().read_entry(0x6423, 0, &enabled);
        if (!operational || heartbeat == 0 || enabled != 1) {
            fail(phase, "node not up: NMT state " + std::to_string(module().nmt_state()) + ", heartbeat " +
                            std::to_string(heartbeat) + " ms, TPDOs enabled " + std::to_string(enabled) +
                            "; status: " + status_row(0) + " / " + status_row(2));
            return false;
        }
        if (status_row(3).find("Vendor ID 0x000005E7") == std::string::npos) {
            fail(phase, "identity line missing: '" + status_row(3) + "'");
            return false;
        }
        return true;
    }

    // Find, then the highest TPDO rate; the node's TPDOs must then flow at that rate.
    bool bring_up(const std::string &phase) {
        if (!click(phase, "Find") || !node_up(phase) || !set_tpdo_rate(phase, kTpdoRate)) return false;
        const uint64_t before = host_->frames_delivered();
        run_for(1000);
        const uint64_t frames = host_->frames_delivered() - before;
        if (frames < 450) {
            fail(phase, "only " + std::to_string(frames) + " frames in 1 s at 200 TPDO transmissions/s");
            return false;
        }
        return true;
    }

    bool clear_errors(const std::string &phase) {
        if (!click(phase, "Clear errors")) return false;
        run_for(300);
        return true;
    }

private:
    std::string dir_;
    std::unique_ptr<lorvex::Host> host_;
    int failures_ = 0;
};

struct Phase {
    const char *name;
    std::function<void(Soak &, const std::string &)> run;
};

std::vector<Phase> schedule() {
    return {
        {"bring-up", [](Soak &s, const std::string &p) { s.bring_up(p); }},
        {"read-out",
         [](Soak &s, const std::string &p) {
             if (!s.clear_errors(p) || !s.click(p, "Read all (SDO)")) return;
             s.run_for(400);
             if (!s.status_row(2).empty()) s.fail(p, "read-out left '" + s.status_row(2) + "'");
         }},
        {"silent SDO server",
         [](Soak &s, const std::string &p) {
             s.faults().silent_sdo = true;
             const bool clicked = s.click(p, "Read all (SDO)");
             s.faults().silent_sdo = false;
             if (clicked && !s.status_shows(2, "SDO transaction timeout", 1000)) {
                 s.fail(p, "no time-out shown: '" + s.status_row(2) + "'");
             }
             s.clear_errors(p);
         }},
        {"server abort",
         [](Soak &s, const std::string &p) {
             s.faults().abort_enabled = true;
             s.faults().abort_index = 0x214F;
             s.faults().abort_subindex = 0;
             s.faults().abort_code = 0x06090011;
             const bool clicked = s.click(p, "Read all (SDO)");
             s.faults().abort_enabled = false;
             if (clicked && !s.status_shows(2, "SDO abort code 0x06090011 received", 1000)) {
                 s.fail(p, "no abort shown: '" + s.status_row(2) + "'");
             }
             s.clear_errors(p);
         }},
        {"answers later than the time-out",
         [](Soak &s, const std::string &p) {
             s.faults().sdo_delay_ms = 700;
             const bool clicked = s.click(p, "Read all (SDO)");
             s.faults().sdo_delay_ms = 0;
             s.run_for(1500);  // the held answers arrive and find nothing waiting for them
             if (clicked && s.status_row(2).empty()) s.fail(p, "late answers left no error");
             s.clear_errors(p);
         }},
        {"lost heartbeats",
         [](Soak &s, const std::string &p) {
             s.faults().heartbeat_stopped = true;
             const bool lost = s.status_shows(0, "Uncertain", 4000);
             s.faults().heartbeat_stopped = false;
             if (!lost) s.fail(p, "watchdog did not report the node: '" + s.status_row(0) + "'");
             if (!s.status_shows(0, "Operational", 4000)) {
                 s.fail(p, "node not back after its heartbeat returned: '" + s.status_row(0) + "'");
             }
         }},
        {"reset by the panel",
         [](Soak &s, const std::string &p) {
             GtkWidget *nmt = s.nmt_selector();
             if (nmt == nullptr || !gtk_widget_is_sensitive(nmt)) {
                 s.fail(p, "NMT selector missing or locked");
                 return;
             }
             gtk_combo_box_set_active(GTK_COMBO_BOX(nmt), 4);  // "Reset node": reset, check, read
             if (!s.status_shows(0, "Pre-operational", 2000)) {
                 s.fail(p, "node not pre-operational after the reset: '" + s.status_row(0) + "'");
             }
             s.bring_up(p);
         }},
        {"reset from elsewhere on the bus",
         [](Soak &s, const std::string &p) {
             can_frame reset;
             std::memset(&reset, 0, sizeof reset);
             reset.data[0] = 0x81;
             reset.data[1] = kNode;
             reset.length = 2;
             s.module().receive(reset);
             if (!s.status_shows(0, "Bootup", 2000)) s.fail(p, "boot-up not shown: '" + s.status_row(0) + "'");
             s.bring_up(p);
         }},
        {"reset without boot-up message",
         [](Soak &s, const std::string &p) {
             s.faults().no_bootup = true;
             const bool clicked = s.click(p, "Reset") && s.click(p, "Initialize");
             s.faults().no_bootup = false;
             if (clicked && !s.status_shows(0, "Invalid node-id selected", 1000)) {
                 s.fail(p, "missing boot-up not shown: '" + s.status_row(0) + "'");
             }
             s.bring_up(p);
         }},
        {"output on and off",
         [](Soak &s, const std::string &p) {
             if (!s.click(p, "On")) return;
             if (!s.until([&] { return s.module().output_state() == 1; }, 1000)) s.fail(p, "output did not go on");
             s.run_for(1000);
             if (!s.click(p, "Off")) return;
             if (!s.until([&] { return s.module().output_state() == 0; }, 1000)) s.fail(p, "output did not go off");
         }},
        {"idle", [](Soak &s, const std::string &) { s.run_for(5000); }},
    };
}

int usage() {
    std::fputs("Usage: soak [--minutes N] [--plugin PATH] [--max-growth-kib N]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    double minutes = 10;
    std::string plugin = TESK_PLUGIN_PATH;
    long max_growth_kib = 1024;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        if (arg == "--minutes") {
            minutes = std::atof(argv[++i]);
        } else if (arg == "--plugin") {
            plugin = argv[++i];
        } else if (arg == "--max-growth-kib") {
            max_growth_kib = std::atol(argv[++i]);
        } else {
            return usage();
        }
    }
    if (!(minutes > 0)) return usage();
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "soak: cannot open a display: run it under xvfb-run -a\n");
        return 2;
    }

    Soak soak;
    std::string error;
    if (!soak.start(plugin, &error)) {
        std::fprintf(stderr, "soak: cannot start the host: %s\n", error.c_str());
        return 2;
    }

    const std::vector<Phase> phases = schedule();
    const double start = now_s();
    const double end = start + minutes * 60;
    long baseline_kib = -1;
    long peak_kib = 0;
    int cycles = 0;
    size_t phases_run = 0;
    while (now_s() < end) {
        const Phase &phase = phases[phases_run % phases.size()];
        const std::string name = "cycle " + std::to_string(cycles + 1) + ", " + phase.name;
        phase.run(soak, name);
        ++phases_run;
        const long rss = vm_rss_kib();
        if (rss > peak_kib) peak_kib = rss;
        if (phases_run % phases.size() == 0) {
            ++cycles;
            if (baseline_kib < 0) baseline_kib = rss;
            std::printf("soak: %.1f min, cycle %d done, RSS %ld KiB, %llu frames in, %llu out\n",
                        (now_s() - start) / 60, cycles, rss,
                        (unsigned long long)soak.host().frames_delivered(),
                        (unsigned long long)soak.host().frames_sent());
            std::fflush(stdout);
        }
    }

    // The faults gone, the panel brings the node up once more.
    soak.faults() = sim::Faults();
    soak.clear_errors("final bring-up");
    soak.bring_up("final bring-up");
    soak.click("final bring-up", "Read all (SDO)");
    soak.run_for(400);
    if (!soak.status_row(2).empty()) soak.fail("final bring-up", "read-out left '" + soak.status_row(2) + "'");

    const long end_kib = vm_rss_kib();
    std::printf("soak: %.1f min, %d cycles, %zu phases, RSS after first cycle %ld KiB, at end %ld KiB, peak %ld KiB\n",
                (now_s() - start) / 60, cycles, phases_run, baseline_kib, end_kib, peak_kib);
    if (cycles == 0) {
        soak.fail("memory", "the run ended before the first cycle: give more minutes");
    } else if (SOAK_UNDER_ASAN) {
        std::printf("soak: resident size not judged under AddressSanitizer\n");
    } else if (end_kib - baseline_kib > max_growth_kib) {
        soak.fail("memory", "resident size grew by " + std::to_string(end_kib - baseline_kib) + " KiB (limit " +
                                std::to_string(max_growth_kib) + ")");
    }
    if (soak.failures() != 0) {
        std::fprintf(stderr, "soak: %d failures\n", soak.failures());
        return 1;
    }
    std::printf("soak: passed\n");
    return 0;
}
