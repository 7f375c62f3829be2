/*
 * Broadcasts a socketcand discovery datagram over UDP, once at start and then on each tick of a
 * GLib timer. The text is built and checked once, and each send reuses it. The timer holds a raw
 * pointer to the sender, so the destructor removes it before the object goes, and ticks need a
 * running default main loop.
 */
#include "sim/program/beacon.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ferro/socketcand_discovery.h"

namespace sim {

std::unique_ptr<BeaconSender> BeaconSender::start(const BeaconConfig &config, Log log, std::string *error) {
    ferro::Beacon beacon;
    // The host's name, with anything that is not plain text in a beacon made a '-'.
    beacon.name = g_get_host_name();
    for (char &c : beacon.name) {
        // Bytes from 0x80 up fail one of the range tests whether char is signed or not, so a
        // two-byte UTF-8 letter becomes "--".
        if (c < 0x21 || c > 0x7E || c == '"' || c == '<' || c == '>' || c == '&') c = '-';
    }
    beacon.type = "SocketCAN";
    beacon.description = "tesk-sim";
    beacon.host = config.host;
    beacon.port = config.port;
    beacon.buses.push_back(config.bus);
    const std::string problem = ferro::check_beacon(beacon);
    if (!problem.empty()) {
        *error = "cannot announce the bus: " + problem;
        return nullptr;
    }
    std::unique_ptr<BeaconSender> sender(new BeaconSender());
    sender->text_ = ferro::format_beacon(beacon);
    // Kept in host byte order, since send() applies htonl.
    sender->destination_ = config.remote ? INADDR_BROADCAST : 0x7FFFFFFFu;  // 127.255.255.255
    sender->beacon_port_ = config.beacon_port;
    sender->log_ = std::move(log);
    sender->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Without SO_BROADCAST the kernel refuses sends to a broadcast address.
    if (sender->fd_ < 0 || ::setsockopt(sender->fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        *error = std::string("cannot open the beacon's UDP socket: ") + std::strerror(errno);
        return nullptr;
    }
    // The timer first fires only after a full interval, so the first beacon goes out here.
    sender->send();
    sender->timer_ = g_timeout_add(config.interval_ms, reinterpret_cast<GSourceFunc>(&BeaconSender::on_timer),
                                   sender.get());
    return sender;
}

BeaconSender::~BeaconSender() {
    if (timer_ != 0) g_source_remove(timer_);
    if (fd_ >= 0) ::close(fd_);
}

int BeaconSender::on_timer(void *self) {
    static_cast<BeaconSender *>(self)->send();
    return G_SOURCE_CONTINUE;
}

void BeaconSender::send() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(beacon_port_);
    to.sin_addr.s_addr = htonl(destination_);
    const ssize_t n = ::sendto(fd_, text_.data(), text_.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    std::string why;
    if (n < 0) why = std::string("cannot send the socketcand beacon: ") + std::strerror(errno);
    else ++sent_;
    // One line when sending starts failing, not one every two seconds.
    if (!why.empty() && why != last_error_ && log_) log_(why);
    // A success clears this, so the sequence fail, fail, success, fail with one same error logs
    // two lines.
    last_error_ = why;
}

}  // namespace sim
