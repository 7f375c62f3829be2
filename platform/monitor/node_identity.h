// Which device a node is, as far as the bus has told: the identity objects (0x1000
// device type, 0x1018 sub 1 vendor-ID, sub 2 product code, sub 3 revision and sub 4
// serial number; the match uses the first three) in the expedited SDO
// upload answers that any master's reads bring out, compared with the identity that
// an EDS describes ([DeviceInfo] VendorNumber and ProductNumber, the DefaultValue of
// 0x1000). The bus monitor applies an EDS to a node once the node's answers match it.
//
//   IdentityWatch watch;
//   if (watch.observe(frame)) { ... watch.node(frame.identifier & 0x7F) has changed }
//   identity_match(watch.node(10), eds_identity(eds)) == IdentityMatch::matches
#ifndef TESK_PLATFORM_MONITOR_NODE_IDENTITY_H
#define TESK_PLATFORM_MONITOR_NODE_IDENTITY_H

#include <cstdint>

#include "base/can_frame.h"
#include "platform/monitor/eds.h"

namespace monitor {

// The identity values of a node or a device description, each with whether it is
// known. An EDS gives no revision or serial number.
struct DeviceIdentity {
    bool has_device_type = false, has_vendor = false, has_product = false;
    uint32_t device_type = 0, vendor = 0, product = 0;
    bool has_revision = false, has_serial = false;
    uint32_t revision = 0, serial = 0;
};

// The identity an EDS describes; a value the EDS does not give stays unknown.
DeviceIdentity eds_identity(const Eds &eds);

enum class IdentityMatch : uint8_t {
    unknown,  // the node has not given its vendor-ID and product code (or the EDS lacks them)
    matches,  // vendor-ID and product code equal, and the device type where both give one
    differs,  // a value that both give is not equal
};
IdentityMatch identity_match(const DeviceIdentity &node, const DeviceIdentity &eds);

class IdentityWatch {
public:
    // A frame on the bus, in either direction. True if it was an expedited upload
    // answer of an identity object that changed what is known of its node.
    bool observe(const can_frame &frame);
    // What node 1..127 has said of itself; nothing known for other ids.
    const DeviceIdentity &node(uint8_t node) const { return nodes_[node <= 127 ? node : 0]; }
    // Forgets everything.
    void clear();
    // Grows with every change of what is known.
    uint64_t version() const { return version_; }

private:
    DeviceIdentity nodes_[128];  // [0] stays empty
    uint64_t version_ = 0;
};

}  // namespace monitor

#endif
