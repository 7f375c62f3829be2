// tesk-sim as a child process of a test: started on a free loopback port (or a given
// one), the port read from the first line it prints, ended with SIGTERM.
#ifndef TESK_TESTS_BUS_CHILD_H
#define TESK_TESTS_BUS_CHILD_H

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

class SimChild {
public:
    // Starts tesk-sim --listen 127.0.0.1:PORT with the extra arguments; false if it did
    // not say where it listens.
    bool start(uint16_t port = 0, const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {TESK_SIM_EXE, "--listen", "127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<gchar *> argv;
        for (auto &a : args) argv.push_back(const_cast<gchar *>(a.c_str()));
        argv.push_back(nullptr);
        gint out = -1;
        GError *error = nullptr;
        if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_,
                                      nullptr, &out, nullptr, &error)) {
            g_error_free(error);
            return false;
        }
        std::string line;
        const int64_t end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (line.find('\n') == std::string::npos && g_get_monotonic_time() < end) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c[256];
            ssize_t n = read(out, c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<size_t>(n));
        }
        close(out);
        const size_t colon = line.rfind(':');
        if (colon == std::string::npos) return false;
        port_ = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
        return port_ != 0;
    }

    // SIGTERM and wait; the exit status (-1 if it did not exit by itself).
    int stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        g_spawn_close_pid(pid_);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ~SimChild() { stop(); }

    uint16_t port() const { return port_; }

private:
    GPid pid_ = 0;
    uint16_t port_ = 0;
};

#endif
