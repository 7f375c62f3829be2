// lorvex: the stand-in host program. See options.h for the command line and host.h
// for what the host does.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/lorvex/host.h"
#include "platform/lorvex/options.h"

namespace {

gboolean on_terminate(gpointer) {
    // Like closing the window: waits for the plug-in if it has disabled release.
    if (lorvex::Host *host = lorvex::Host::current()) host->request_close();
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
    // GTK takes its own options (--display, ...); the display is needed only later, so
    // --help, a bad command line and a plug-in that cannot be loaded are reported
    // without one.
    gtk_init_check(&argc, &argv);

    lorvex::ParseResult parsed = lorvex::parse_command_line(argc, argv);
    if (!parsed.ok) {
        std::fprintf(stderr, "lorvex: %s\nTry 'lorvex --help' for more information.\n",
                     parsed.error.c_str());
        return 2;
    }
    if (parsed.options.help) {
        std::fputs(lorvex::usage_text().c_str(), stdout);
        return 0;
    }

    // Added first, so that a signal that comes while the plug-in starts is handled as
    // soon as the main loop runs.
    g_unix_signal_add(SIGINT, on_terminate, nullptr);
    g_unix_signal_add(SIGTERM, on_terminate, nullptr);

    std::string error;
    std::unique_ptr<lorvex::Host> host = lorvex::Host::start(parsed.options, &error);
    if (!host) {
        std::fprintf(stderr, "lorvex: %s\n", error.c_str());
        return 2;
    }

    int status = host->run(&error);
    if (status != 0) std::fprintf(stderr, "lorvex: %s\n", error.c_str());
    return status;
}
