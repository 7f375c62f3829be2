/*
 * Writes, reads and listens for socketcand's UDP discovery beacons. parse_beacon walks a datagram
 * once with a Reader that the read functions pass along, each leaving the cursor behind what it
 * took, and the Beacon reaches the caller only when the whole datagram is sound. BeaconListener
 * owns a non-blocking socket, runs the waiting datagrams through parse_beacon, and either gathers
 * the distinct buses or counts the refusal. discover_one_bus joins these up: open the socket,
 * listen for the full time, then succeed with exactly one bus.
 */
#include "platform/ferro/socketcand_discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ferro {

namespace {

// Text allowed in a name or attribute value: printable ASCII without the characters
// that would need XML's escapes.
bool plain_text(const std::string &text) {
    // Taken as unsigned, so bytes from 0x80 up fail the upper bound whether or not char is signed.
    // An empty text passes: callers that need content test for it themselves.
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '<' || c == '>' || c == '&') return false;
    }
    return true;
}

// A bus name as socketcand's "< open BUS >" takes it: 1 to 16 characters, no blanks.
bool valid_bus_name(const std::string &name) {
    // plain_text lets the space through, hence the separate search; tabs and line ends it has
    // already refused.
    return !name.empty() && name.size() <= 16 && plain_text(name) && name.find(' ') == std::string::npos;
}

std::string url_host(const std::string &host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// A cursor over the datagram; every step checks the bound.
struct Reader {
    // Both pointers look into the caller's buffer, which must outlive the Reader and need not end
    // in a NUL. p never passes end.
    const char *p;
    const char *end;
    std::string error;

    // Keeps the first reason, and returns false so that a caller can record the failure and leave
    // in one statement.
    bool fail(const std::string &why) {
        if (error.empty()) error = why;
        return false;
    }
    void blanks() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    }
    // Moves the cursor only on a full match, so callers can try one literal after another from the
    // same place. The length left is compared first, which keeps memcmp inside the buffer.
    bool literal(const char *text) {
        const size_t n = std::strlen(text);
        if (size_t(end - p) < n || std::memcmp(p, text, n) != 0) return false;
        p += n;
        return true;
    }
    // NAME="VALUE"; false at anything else.
    bool attribute(std::string *name, std::string *value) {
        const char *start = p;
        while (p < end && ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_' || *p == '-')) ++p;
        if (p == start) return fail("an attribute name was expected");
        name->assign(start, size_t(p - start));
        // A digit or a blank ends the name scan, so both a1="x" and a ="x" are refused here.
        if (!literal("=\"")) return fail("attribute '" + *name + "' has no value in double quotes");
        start = p;
        while (p < end && *p != '"') ++p;
        // Must come before the step over the closing quote, which would otherwise carry p past
        // end.
        if (p == end) return fail("attribute '" + *name + "' is not closed");
        value->assign(start, size_t(p - start));
        ++p;
        // The scan runs on to the next quote whatever lies between, so a '<' or a line end inside
        // the value is only caught here.
        if (!plain_text(*value)) return fail("attribute '" + *name + "' holds a character that is not plain text");
        return true;
    }
};

bool parse_url(const std::string &url, Beacon *out, std::string *error) {
    // A URL shorter than six characters compares unequal too, so the substr(6) below cannot be out
    // of range.
    if (url.compare(0, 6, "can://") != 0) {
        *error = "the URL '" + url + "' does not start with can://";
        return false;
    }
    const std::string rest = url.substr(6);
    std::string host, port;
    if (!rest.empty() && rest[0] == '[') {
        // For [::1]:29536 the "]:" is found at 4: the host is the 3 characters from 1, "::1", and
        // the port starts at 6.
        const size_t close = rest.find("]:");
        if (close == std::string::npos) {
            *error = "the URL '" + url + "' has no port after its IPv6 address";
            return false;
        }
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        // Exactly one colon is allowed without brackets. An IPv6 address written bare is refused,
        // as its last group could not be told from a port.
        const size_t colon = rest.find(':');
        if (colon == std::string::npos || rest.find(':', colon + 1) != std::string::npos) {
            *error = "the URL '" + url + "' is not can://HOST:PORT";
            return false;
        }
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of(" /[]") != std::string::npos) {
        *error = "the URL '" + url + "' has no valid host";
        return false;
    }
    unsigned long value = 0;
    // The limit of five characters keeps the sum below from overflowing. Refusing a leading zero
    // covers port 0 as well as forms such as 080.
    if (port.empty() || port.size() > 5 || port[0] == '0') value = 0;
    else {
        // A character that is no digit sets 100000, and later digits only make it larger, so the
        // range check refuses it: "2x5" goes 2, 100000, 1000005.
        for (char c : port) value = (c >= '0' && c <= '9') ? value * 10 + unsigned(c - '0') : 100000;
    }
    if (value < 1 || value > 65535) {
        *error = "the URL '" + url + "' has no port from 1 to 65535";
        return false;
    }
    out->host = host;
    out->port = uint16_t(value);
    return true;
}

}  // namespace

// Applies the limits parse_beacon also sets on text, host, port and number of buses. Type and
// description may be empty, the name may not.
std::string check_beacon(const Beacon &b) {
    if (b.name.empty() || !plain_text(b.name)) return "the beacon's name must be plain text";
    if (!plain_text(b.type) || !plain_text(b.description)) return "the beacon's type and description must be plain text";
    if (b.host.empty() || !plain_text(b.host) || b.host.find_first_of(" /[]") != std::string::npos) {
        return "the beacon's host is not valid";
    }
    if (b.port == 0) return "the beacon's port is 0";
    if (b.buses.empty() || b.buses.size() > kMaxBeaconBuses) return "a beacon announces 1 to 32 buses";
    for (const std::string &bus : b.buses) {
        if (!valid_bus_name(bus)) return "bus name '" + bus + "' is not 1 to 16 characters without blanks";
    }
    // Measured on the real text, after the bus count and the bus names have been bounded.
    if (format_beacon(b).size() > kMaxBeaconBytes) return "the beacon is longer than 2048 bytes";
    return std::string();
}

// Nothing is escaped here, so a quote or '<' in a field would change the XML; run check_beacon
// first.
std::string format_beacon(const Beacon &b) {
    std::string text = "<CANBeacon name=\"" + b.name + "\" type=\"" + b.type + "\" description=\"" +
                       b.description + "\">\n<URL>can://" + url_host(b.host) + ":" + std::to_string(b.port) +
                       "</URL>\n";
    for (const std::string &bus : b.buses) text += "<Bus name=\"" + bus + "\"/>\n";
    text += "</CANBeacon>\n";
    return text;
}

namespace {

// The start tag's attributes up to its '>', each at most once, at most 8 of them; the
// name, type and description kept, any other attribute passed over.
bool read_start_tag(Reader &r, Beacon *b, std::string *error) {
    std::vector<std::string> seen;
    bool have_name = false;
    for (;;) {
        // Remembers the place before the blanks: if none were skipped and no '>' follows, the next
        // attribute is stuck to what precedes it, and the tag is refused.
        const char *before = r.p;
        r.blanks();
        if (r.literal(">")) break;
        if (r.p == before) {
            *error = "CANBeacon's start tag is malformed";
            return false;
        }
        std::string name, value;
        if (!r.attribute(&name, &value)) {
            *error = r.error;
            return false;
        }
        for (const std::string &s : seen) {
            if (s == name) {
                *error = "attribute '" + name + "' is given twice";
                return false;
            }
        }
        // Tested before the name is added, so the eighth attribute is taken and a ninth refused.
        // Unknown attributes count too.
        if (seen.size() >= 8) {
            *error = "CANBeacon has more than 8 attributes";
            return false;
        }
        seen.push_back(name);
        if (name == "name") {
            b->name = value;
            have_name = true;
        } else if (name == "type") {
            b->type = value;
        } else if (name == "description") {
            b->description = value;
        }
    }
    // A name that is given but empty is refused as well. A missing type or description just stays
    // empty.
    if (!have_name || b->name.empty()) {
        *error = "CANBeacon has no name";
        return false;
    }
    return true;
}

// The URL element's text up to its end tag, read into the beacon's host and port; the
// reader stands after "<URL>".
bool read_url(Reader &r, Beacon *b, std::string *error) {
    const char *start = r.p;
    while (r.p < r.end && *r.p != '<') ++r.p;
    const std::string url(start, size_t(r.p - start));
    // The scan stops at the first '<' or at the end of the datagram; in both cases the end tag
    // must stand right there.
    if (!r.literal("</URL>")) {
        *error = "the URL element is not closed";
        return false;
    }
    if (!plain_text(url)) {
        *error = "the URL holds a character that is not plain text";
        return false;
    }
    return parse_url(url, b, error);
}

// One Bus element, empty or with its end tag, added to the beacon's buses; the reader
// stands after "<Bus".
bool read_bus(Reader &r, Beacon *b, std::string *error) {
    r.blanks();
    std::string name, value;
    if (!r.attribute(&name, &value)) {
        *error = "Bus: " + r.error;
        return false;
    }
    if (name != "name") {
        *error = "Bus has attribute '" + name + "' instead of name";
        return false;
    }
    r.blanks();
    // A failed "/>" leaves the cursor in place for the second form. In that form "</Bus>" must
    // follow the '>' directly, without blanks.
    if (!r.literal("/>") && !(r.literal(">") && r.literal("</Bus>"))) {
        *error = "the Bus element of '" + value + "' is malformed";
        return false;
    }
    if (!valid_bus_name(value)) {
        *error = "bus name '" + value + "' is not 1 to 16 characters without blanks";
        return false;
    }
    // Checked before adding: the 32nd bus is taken, the 33rd refuses the whole beacon.
    if (b->buses.size() >= kMaxBeaconBuses) {
        *error = "the beacon announces more than 32 buses";
        return false;
    }
    for (const std::string &bus : b->buses) {
        if (bus == value) {
            *error = "bus '" + value + "' is announced twice";
            return false;
        }
    }
    b->buses.push_back(value);
    return true;
}

// The children up to "</CANBeacon>": at most one URL and any number of Bus elements,
// in any order; *have_url says whether the URL came.
bool read_children(Reader &r, Beacon *b, bool *have_url, std::string *error) {
    // Each round either consumes an element or returns, so the loop ends at the latest with the
    // datagram.
    for (;;) {
        r.blanks();
        if (r.literal("</CANBeacon>")) return true;
        if (r.literal("<URL>")) {
            if (*have_url) {
                *error = "the beacon has two URLs";
                return false;
            }
            if (!read_url(r, b, error)) return false;
            *have_url = true;
        } else if (r.literal("<Bus")) {
            if (!read_bus(r, b, error)) return false;
        } else {
            *error = r.p == r.end ? "the CANBeacon element is not closed" : "unexpected content in CANBeacon";
            return false;
        }
    }
}

}  // namespace

bool parse_beacon(const char *data, size_t size, Beacon *out, std::string *error) {
    if (size > kMaxBeaconBytes) {
        *error = "beacon of " + std::to_string(size) + " bytes, more than 2048";
        return false;
    }
    // With NUL bytes refused here, the texts cut from the datagram can later go through c_str()
    // without being shortened.
    if (std::memchr(data, '\0', size) != nullptr) {
        *error = "beacon holds a NUL byte";
        return false;
    }
    Reader r{data, data + size, std::string()};
    r.blanks();
    if (!r.literal("<CANBeacon")) {
        *error = "not a CANBeacon element";
        return false;
    }
    // Filled locally, so a datagram that fails halfway leaves *out as it was.
    Beacon b;
    bool have_url = false;
    // The order matters: both calls move the same cursor, and the children start where the start
    // tag ended.
    if (!read_start_tag(r, &b, error) || !read_children(r, &b, &have_url, error)) return false;
    r.blanks();
    if (r.p != r.end) {
        *error = "content after the CANBeacon element";
        return false;
    }
    if (!have_url) {
        *error = "the beacon has no URL";
        return false;
    }
    if (b.buses.empty()) {
        *error = "the beacon announces no bus";
        return false;
    }
    *out = b;
    return true;
}

std::string bus_option(const AnnouncedBus &bus) { return "socketcand:" + describe(bus.address); }

std::unique_ptr<BeaconListener> BeaconListener::open(uint16_t port, std::string *error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot open a UDP socket for socketcand beacons: ") + std::strerror(errno);
        return nullptr;
    }
    // Has to be set before bind() to take effect for this port.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        *error = "cannot listen for socketcand beacons on UDP port " + std::to_string(port) + ": " +
                 std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // From here the listener owns the descriptor and its destructor closes it; the failure path
    // above had to close it by hand.
    return std::unique_ptr<BeaconListener>(new BeaconListener(fd));
}

BeaconListener::~BeaconListener() { ::close(fd_); }

void BeaconListener::read_pending() {
    // One byte more than a beacon may have: a longer datagram is cut to 2049 bytes, which
    // parse_beacon refuses by its size instead of reading a shortened text.
    char buffer[kMaxBeaconBytes + 1];
    for (;;) {
        sockaddr_in from{};
        // recvfrom overwrites the size, so it is set afresh for each datagram.
        socklen_t from_size = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &from_size);
        if (n < 0 && errno == EINTR) continue;
        // Normally EAGAIN, the queue being empty; any other error ends the reading in the same
        // way.
        if (n < 0) return;
        Beacon beacon;
        std::string why;
        if (!parse_beacon(buffer, size_t(n), &beacon, &why)) {
            ++malformed_;
            last_problem_ = why;
            continue;
        }
        // The socket is IPv4, so the sender's address is a dotted quad, also in place of "::".
        if (beacon.host == "0.0.0.0" || beacon.host == "::") {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            beacon.host = text;
        }
        for (const std::string &name : beacon.buses) {
            AnnouncedBus bus;
            bus.address.host = beacon.host;
            bus.address.port = beacon.port;
            bus.address.bus = name;
            bus.announced_by = beacon.name;
            bool known = false;
            // Host, port and bus name make a bus the same. The announcer's name is not compared,
            // so a repeated bus keeps the first one.
            for (const AnnouncedBus &b : buses_) {
                known = known || (b.address.host == bus.address.host && b.address.port == bus.address.port &&
                                  b.address.bus == bus.address.bus);
            }
            // Bounded: a flood of distinct announcements cannot grow the list without end.
            if (!known && buses_.size() < 256) buses_.push_back(bus);
        }
    }
}

void BeaconListener::listen_for(int ms) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still sums up right: from 10.9 s to 12.1 s gives
        // 2000 - 800 = 1200 ms.
        const long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= ms) return;
        pollfd p{fd_, POLLIN, 0};
        // poll may return early for a datagram or a signal; the loop then waits only for the time
        // left, which is at least 1 ms here.
        if (::poll(&p, 1, int(ms - elapsed)) > 0) read_pending();
    }
}

// Listens for the whole time even after a first bus, since only then can a second one show that
// the choice is ambiguous. *out is written on success alone.
bool discover_one_bus(uint16_t port, int ms, SocketcandAddress *out, std::string *error) {
    std::unique_ptr<BeaconListener> listener = BeaconListener::open(port, error);
    if (!listener) return false;
    listener->listen_for(ms);
    const std::vector<AnnouncedBus> &buses = listener->buses();
    // Tenths are added only when there is a remainder: 1500 gives "1.5", 2000 gives "2".
    const std::string seconds = std::to_string(ms / 1000) + (ms % 1000 ? "." + std::to_string(ms % 1000 / 100) : "");
    if (buses.empty()) {
        *error = "no socketcand bus announced on UDP port " + std::to_string(port) + " within " + seconds + " s";
        if (listener->malformed() > 0) {
            *error += " (" + std::to_string(listener->malformed()) + " malformed beacons: " +
                      listener->last_problem() + ")";
        }
        *error += ": give --bus socketcand:HOST:PORT/BUS";
        return false;
    }
    if (buses.size() > 1) {
        *error = std::to_string(buses.size()) + " socketcand buses announced, give one:";
        for (size_t i = 0; i < buses.size(); ++i) *error += (i ? ", " : " ") + std::string("--bus ") + bus_option(buses[i]);
        return false;
    }
    *out = buses[0].address;
    return true;
}

}  // namespace ferro
