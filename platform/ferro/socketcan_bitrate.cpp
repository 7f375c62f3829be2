// The bit rate of a SocketCAN interface, as `ip -details link show` reads it: a
// RTM_GETLINK request over rtnetlink, and in the answer the CAN link's bit timing
// (IFLA_LINKINFO, its IFLA_INFO_DATA, IFLA_CAN_BITTIMING). A virtual CAN interface
// (vcan) has no bit timing, and neither has a name that is no interface: 0.
#include <linux/can/netlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "platform/ferro/ferro.h"

namespace ferro {

namespace {

// The nested attributes of `attr`, for one of `type`; null without one.
const rtattr *find_nested(const rtattr *attr, unsigned short type) {
    int left = int(RTA_PAYLOAD(attr));
    for (const rtattr *a = static_cast<const rtattr *>(RTA_DATA(attr)); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == type) return a;
    }
    return nullptr;
}

uint32_t bit_rate_of_link(const nlmsghdr *h) {
    const ifinfomsg *info = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
    int left = int(IFLA_PAYLOAD(h));
    for (const rtattr *a = IFLA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type != IFLA_LINKINFO) continue;
        const rtattr *kind = find_nested(a, IFLA_INFO_KIND);
        if (kind == nullptr || std::strncmp(static_cast<const char *>(RTA_DATA(kind)), "can", RTA_PAYLOAD(kind)) != 0)
            return 0;
        const rtattr *data = find_nested(a, IFLA_INFO_DATA);
        const rtattr *timing = data ? find_nested(data, IFLA_CAN_BITTIMING) : nullptr;
        if (timing == nullptr || RTA_PAYLOAD(timing) < sizeof(can_bittiming)) return 0;
        can_bittiming bt;
        std::memcpy(&bt, RTA_DATA(timing), sizeof bt);
        return bt.bitrate;
    }
    return 0;
}

}  // namespace

uint32_t socketcan_bit_rate(const std::string &interface_name) {
    const unsigned index = if_nametoindex(interface_name.c_str());
    if (index == 0) return 0;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return 0;
    const timeval wait = {1, 0};  // the kernel answers at once; never hang the start
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = int(index);
    uint32_t bit_rate = 0;
    if (send(fd, &request, request.header.nlmsg_len, 0) == ssize_t(request.header.nlmsg_len)) {
        alignas(nlmsghdr) char answer[16384];
        const ssize_t got = recv(fd, answer, sizeof answer, 0);
        int left = got > 0 ? int(got) : 0;
        for (const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(answer); NLMSG_OK(h, unsigned(left));
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == RTM_NEWLINK) {
                bit_rate = bit_rate_of_link(h);
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) break;
        }
    }
    close(fd);
    return bit_rate;
}

}  // namespace ferro
