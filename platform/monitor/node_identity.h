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

// The identity objects in the order a scan asks for them: 0x1000 sub 0 (device type),
// then 0x1018 sub 1 to 4 (vendor-ID, product code, revision, serial number).
enum IdentityObject : uint8_t {
    kIdentityDeviceType,
    kIdentityVendor,
    kIdentityProduct,
    kIdentityRevision,
    kIdentitySerial,
    kIdentityObjectCount,
};

// What an SDO server's answer to an upload of an identity object says.
struct IdentityAnswer {
    enum class Kind : uint8_t {
        none,       // not an answer about an identity object
        value,      // an expedited initiate-upload answer: `value` is the object's value
        segmented,  // an initiate-upload answer that announces segments
        abort,      // an abort of the transfer: `value` is the abort code
    };
    Kind kind = Kind::none;
    uint8_t object = 0;  // an IdentityObject
    uint32_t value = 0;
};

// Reads the data of an SDO answer (the frame on 0x580 + node; the caller checks the
// identifier). One rule for the value of an expedited answer: with the size indicated,
// n (bits 3-2 of byte 0) says how many of bytes 4..7 hold no data, so the value is the
// 4 - n bytes from byte 4, little-endian, and the bytes after them are ignored; without
// the size indicated all four bytes are the value. A remote, extended or short frame,
// another command or another object is `none`.
IdentityAnswer identity_answer(const can_frame &f);

// The value of one identity object (an IdentityObject) as `identity` holds it; false
// when it is not known.
bool identity_object(const DeviceIdentity &identity, uint8_t object, uint32_t *value);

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
