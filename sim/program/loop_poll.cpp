#include "sim/program/loop_poll.h"

#include <glib.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace sim {

namespace {

int g_epoll = -1;
// What epoll has registered: descriptor and its events (GLib's G_IO_ bits).
std::map<int, unsigned> g_registered;
// GLib's array at the last wait, descriptor and events: while it is the same, the
// registrations are right.
std::vector<std::pair<int, unsigned>> g_last;
bool g_last_valid = false;
std::vector<epoll_event> g_ready;

uint32_t to_epoll(unsigned events) {
    uint32_t e = 0;
    if (events & G_IO_IN) e |= EPOLLIN;
    if (events & G_IO_OUT) e |= EPOLLOUT;
    if (events & G_IO_PRI) e |= EPOLLPRI;
    return e;
}

unsigned from_epoll(uint32_t e) {
    unsigned events = 0;
    if (e & EPOLLIN) events |= G_IO_IN;
    if (e & EPOLLOUT) events |= G_IO_OUT;
    if (e & EPOLLPRI) events |= G_IO_PRI;
    if (e & EPOLLERR) events |= G_IO_ERR;
    if (e & EPOLLHUP) events |= G_IO_HUP;
    return events;
}

bool same_as_last(const GPollFD *fds, guint n) {
    if (!g_last_valid || g_last.size() != n) return false;
    for (guint i = 0; i < n; ++i) {
        if (g_last[i].first != fds[i].fd || g_last[i].second != fds[i].events) return false;
    }
    return true;
}

bool control(int op, int fd, unsigned events) {
    epoll_event e;
    std::memset(&e, 0, sizeof e);
    e.events = to_epoll(events);
    e.data.fd = fd;
    return epoll_ctl(g_epoll, op, fd, &e) == 0;
}

// Brings the registrations to GLib's array; false if a descriptor cannot be registered.
bool resync(const GPollFD *fds, guint n) {
    std::map<int, unsigned> wanted;  // one registration per descriptor: the union of its entries
    for (guint i = 0; i < n; ++i) {
        if (fds[i].fd >= 0) wanted[fds[i].fd] |= fds[i].events;
    }
    for (auto it = g_registered.begin(); it != g_registered.end();) {
        if (wanted.count(it->first) == 0) {
            control(EPOLL_CTL_DEL, it->first, 0);  // fails once closed: epoll dropped it then
            it = g_registered.erase(it);
        } else {
            ++it;
        }
    }
    bool ok = true;
    for (const auto &w : wanted) {
        auto it = g_registered.find(w.first);
        if (it != g_registered.end() && it->second == w.second) continue;
        const bool done = it == g_registered.end()
                              ? control(EPOLL_CTL_ADD, w.first, w.second) ||
                                    (errno == EEXIST && control(EPOLL_CTL_MOD, w.first, w.second))
                              : control(EPOLL_CTL_MOD, w.first, w.second) ||
                                    (errno == ENOENT && control(EPOLL_CTL_ADD, w.first, w.second));
        if (done) {
            g_registered[w.first] = w.second;
        } else {
            g_registered.erase(w.first);
            ok = false;
        }
    }
    g_last.clear();
    for (guint i = 0; i < n; ++i) g_last.emplace_back(fds[i].fd, fds[i].events);
    g_last_valid = ok;
    return ok;
}

gint epoll_poll(GPollFD *fds, guint n, gint timeout_ms) {
    if (!same_as_last(fds, n) && !resync(fds, n)) {
        // A descriptor epoll does not take (not a socket or pipe, or already closed):
        // poll reports it as poll does; registrations are tried again next time.
        return ::poll(reinterpret_cast<pollfd *>(fds), n, timeout_ms);
    }
    for (guint i = 0; i < n; ++i) fds[i].revents = 0;
    if (g_ready.size() < n + 1) g_ready.resize(n + 1);
    const int got = epoll_wait(g_epoll, g_ready.data(), static_cast<int>(g_ready.size()), timeout_ms);
    if (got <= 0) return got;
    int count = 0;
    for (int r = 0; r < got; ++r) {
        const unsigned events = from_epoll(g_ready[r].events);
        for (guint i = 0; i < n; ++i) {
            if (fds[i].fd != g_ready[r].data.fd) continue;
            const unsigned mine = events & (fds[i].events | G_IO_ERR | G_IO_HUP | G_IO_NVAL);
            if (mine != 0 && fds[i].revents == 0) ++count;
            fds[i].revents = static_cast<gushort>(fds[i].revents | mine);
        }
    }
    return count;
}

}  // namespace

bool use_epoll_in_main_loop(std::string *error) {
    static_assert(sizeof(GPollFD) == sizeof(pollfd), "GPollFD is struct pollfd on this system");
    if (g_epoll < 0) g_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (g_epoll < 0) {
        if (error) *error = std::string("cannot create an epoll instance: ") + std::strerror(errno);
        return false;
    }
    g_main_context_set_poll_func(nullptr, &epoll_poll);
    return true;
}

void forget_polled_descriptor(int fd) {
    if (g_epoll < 0 || fd < 0) return;
    if (g_registered.erase(fd) != 0) control(EPOLL_CTL_DEL, fd, 0);
    g_last_valid = false;
}

}  // namespace sim
