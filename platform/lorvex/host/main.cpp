// lorvex: the stand-in host program. See options.h for the command line and host.h
// for what the host does.
#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "base/command_line.h"
#include "platform/lorvex/host/host.h"
#include "platform/lorvex/host/options.h"

namespace {

// Fontconfig's start (its configuration read, the font caches mapped) and a first sort
// of the fonts for the user interface's font, on a thread of its own while the main
// thread loads GTK, the plug-in and the EDS: Pango finds it done at the first text it
// lays out. Fontconfig is safe to use from several threads; nothing else is touched.
class FontWarmUp {
public:
    FontWarmUp()
        : thread_([] {
              // Signals are the main thread's (signals.h).
              sigset_t all;
              sigfillset(&all);
              pthread_sigmask(SIG_BLOCK, &all, nullptr);
              if (!FcInit()) return;
              FcPattern *pattern = FcNameParse(reinterpret_cast<const FcChar8 *>("Sans-10"));
              if (pattern == nullptr) return;
              FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
              FcDefaultSubstitute(pattern);
              FcResult result = FcResultMatch;
              FcFontSet *fonts = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
              if (fonts != nullptr) FcFontSetDestroy(fonts);
              FcPatternDestroy(pattern);
          }) {}
    ~FontWarmUp() { thread_.join(); }
    FontWarmUp(const FontWarmUp &) = delete;
    FontWarmUp &operator=(const FontWarmUp &) = delete;

private:
    std::thread thread_;
};

}  // namespace

int main(int argc, char **argv) {
    // First of all, so that SIGINT and SIGTERM end the host cleanly at any time.
    lorvex::install_termination_handlers();
    const FontWarmUp fonts;

    // GTK's own options (--display, ...) are read with ours; the display is opened
    // only after the command line was checked, so that --help and a bad command line
    // need none, and a display that cannot be opened is reported after a plug-in
    // or bus that cannot be loaded.
    lorvex::ParseResult parsed = lorvex::parse_command_line_with_gtk(&argc, &argv);
    if (!parsed.ok) return command_line::refuse("lorvex", command_line::HelpHint::own_line, parsed.error);
    if (parsed.options.help) {
        std::fputs(parsed.help_text.c_str(), stdout);
        return 0;
    }
    if (parsed.options.version) {
        std::fputs(lorvex::version_text().c_str(), stdout);
        return 0;
    }
    // Null: Host::start names the display. Once open, a server that goes away ends
    // the run with the session saved.
    if (gdk_display_open_default_libgtk_only() != nullptr) lorvex::install_display_lost_handler();

    std::string error;
    std::unique_ptr<lorvex::Host> host = lorvex::Host::start(parsed.options, &error);
    if (!host) {
        if (lorvex::termination_requested() && error.empty()) return 0;  // stopped before the plug-in started
        std::fprintf(stderr, "lorvex: %s\n", error.c_str());
        return 2;
    }

    int status = host->run(&error);
    if (status != 0 && !error.empty()) std::fprintf(stderr, "lorvex: %s\n", error.c_str());
    return status;
}
