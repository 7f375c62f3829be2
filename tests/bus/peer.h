// A raw TCP peer of a socketcand server in this process: it writes protocol text and
// reads messages while it runs the GLib main loop, so the server can answer.
#ifndef TESK_TESTS_BUS_PEER_H
#define TESK_TESTS_BUS_PEER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/ferro/socketcand_codec.h"

class Peer {
public:
    explicit Peer(uint16_t port, int receive_buffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Peer() {
        if (fd_ >= 0) close(fd_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool connected() const { return connected_; }

    void send(const std::string &text) {
        size_t done = 0;
        const int64_t end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
        while (done < text.size() && g_get_monotonic_time() < end) {
            ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n > 0) done += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // the server closed on us
            else g_main_context_iteration(nullptr, FALSE);
        }
    }

    // The next message (without brackets), or "" when the server closed the connection
    // or nothing came within the time.
    std::string next(int timeout_ms = 5000) {
        const int64_t end = g_get_monotonic_time() + timeout_ms * 1000LL;
        while (queue_.empty() && !eof_ && g_get_monotonic_time() < end) {
            g_main_context_iteration(nullptr, FALSE);
            read_some();
        }
        if (queue_.empty()) return std::string();
        std::string m = queue_.front();
        queue_.pop_front();
        return m;
    }

    // Reads and drops everything until the server closes the connection.
    bool closed_by_server(int timeout_ms = 5000) {
        const int64_t end = g_get_monotonic_time() + timeout_ms * 1000LL;
        while (!eof_ && g_get_monotonic_time() < end) {
            g_main_context_iteration(nullptr, FALSE);
            read_some();
            queue_.clear();
        }
        return eof_;
    }

    // Reads and drops what has arrived.
    void drain() {
        read_some();
        queue_.clear();
    }

    // Opens the bus and switches to raw mode; true if every answer was as expected.
    // Returns once the server sends this client frames (it holds them back for a moment
    // after "< ok >"): the answer to an echo comes after that moment.
    bool open_raw(const std::string &bus = "sim0") {
        if (next() != "hi") return false;
        send("< open " + bus + " >");
        if (next() != "ok") return false;
        send("< rawmode >");
        if (next() != "ok") return false;
        send("< echo >");
        return next() == "echo";
    }

private:
    void read_some() {
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                eof_ = true;
                return;
            }
            if (n < 0) return;
            std::vector<std::string> messages;
            framer_.feed(buffer, static_cast<size_t>(n), &messages);
            for (auto &m : messages) queue_.push_back(m);
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    ferro::socketcand::Framer framer_;
    std::deque<std::string> queue_;
};

#endif
