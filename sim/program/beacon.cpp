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

// Ready from the time the beacon falls due, at whichever wake-up of the loop comes
// first; its ready time, an eighth of the interval later, wakes the loop only if no
// other source has.
struct BeaconSender::DueSource {
    GSource source;
    BeaconSender *sender;

    static gboolean check(GSource *source) {
        auto *self = reinterpret_cast<DueSource *>(source);
        return g_source_get_time(source) >= self->sender->due_us_;
    }
    static gboolean dispatch(GSource *source, GSourceFunc, gpointer) {
        BeaconSender &b = *reinterpret_cast<DueSource *>(source)->sender;
        b.send();
        // On the interval's own grid, so that sending at the next wake-up does not make
        // the beacons drift; after a long stall (a suspended machine) it starts again.
        const int64_t now = g_source_get_time(source);
        b.due_us_ += b.interval_us_;
        if (b.due_us_ <= now) b.due_us_ = now + b.interval_us_;
        g_source_set_ready_time(source, b.due_us_ + b.interval_us_ / 8);
        return G_SOURCE_CONTINUE;
    }
    static GSourceFuncs funcs;
};

GSourceFuncs BeaconSender::DueSource::funcs = {nullptr, &BeaconSender::DueSource::check,
                                               &BeaconSender::DueSource::dispatch, nullptr, nullptr, nullptr};

std::unique_ptr<BeaconSender> BeaconSender::start(const BeaconConfig &config, Log log, std::string *error) {
    ferro::Beacon beacon;
    // The host's name, with anything that is not plain text in a beacon made a '-'.
    beacon.name = g_get_host_name();
    for (char &c : beacon.name) {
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
    sender->destination_ = config.remote ? INADDR_BROADCAST : 0x7FFFFFFFu;  // 127.255.255.255
    sender->beacon_port_ = config.beacon_port;
    sender->log_ = std::move(log);
    sender->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (sender->fd_ < 0 || ::setsockopt(sender->fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        *error = std::string("cannot open the beacon's UDP socket: ") + std::strerror(errno);
        return nullptr;
    }
    sender->send();
    sender->interval_us_ = static_cast<int64_t>(config.interval_ms) * 1000;
    sender->due_us_ = g_get_monotonic_time() + sender->interval_us_;
    sender->source_ = reinterpret_cast<DueSource *>(g_source_new(&DueSource::funcs, sizeof(DueSource)));
    sender->source_->sender = sender.get();
    g_source_set_name(&sender->source_->source, "socketcand beacon");
    // The module's priority: GLib checks no source below the priority of one that is
    // ready, and it is the module's wake-ups the beacon goes out with.
    g_source_set_priority(&sender->source_->source, G_PRIORITY_HIGH);
    g_source_set_ready_time(&sender->source_->source, sender->due_us_ + sender->interval_us_ / 8);
    g_source_attach(&sender->source_->source, nullptr);
    return sender;
}

BeaconSender::~BeaconSender() {
    if (source_) {
        g_source_destroy(&source_->source);
        g_source_unref(&source_->source);
    }
    if (fd_ >= 0) ::close(fd_);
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
