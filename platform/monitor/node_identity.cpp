/*
 * Turns two sources of identity, an EDS and the SDO answers on the bus, into the same
 * DeviceIdentity form so that they can be compared. Received frames go through
 * IdentityWatch::observe(), which filters on the identifier, lets identity_answer() decode the
 * data and stores the value for the node. Each value carries its own "known" flag, and the
 * comparison skips a value that either side lacks. The version counter tells a reader that the
 * stored identities may have changed.
 */
#include "platform/monitor/node_identity.h"

#include <string>

#include "base/cia301.h"
#include "platform/monitor/ini_reader.h"

namespace monitor {

namespace {

// Leaves *out untouched on failure, so the field keeps its zero and the returned false becomes the
// "known" flag. A number relative to the node-id is refused because it has no fixed value to
// compare.
bool eds_value(const std::string *text, uint32_t *out) {
    if (text == nullptr) return false;
    const EdsNumber n = parse_eds_number(*text);
    if (!n.ok || n.node_id_relative || n.value < 0 || n.value > 0xFFFFFFFFll) return false;
    *out = uint32_t(n.value);
    return true;
}

}  // namespace

DeviceIdentity eds_identity(const Eds &eds) {
    DeviceIdentity id;
    id.has_vendor = eds_value(eds.file().value("DeviceInfo", "VendorNumber"), &id.vendor);
    id.has_product = eds_value(eds.file().value("DeviceInfo", "ProductNumber"), &id.product);
    const ObjectEntry *device_type = eds.find(CIA301_OBJ_DEVICE_TYPE, 0);
    id.has_device_type = device_type != nullptr && !device_type->default_text.empty() &&
                         eds_value(&device_type->default_text, &id.device_type);
    return id;
}

// A difference is looked for first, so an unequal device type gives `differs` even when vendor and
// product agree. Equal vendors with no product code in the EDS give `unknown`, not `matches`.
IdentityMatch identity_match(const DeviceIdentity &node, const DeviceIdentity &eds) {
    if ((node.has_vendor && eds.has_vendor && node.vendor != eds.vendor) ||
        (node.has_product && eds.has_product && node.product != eds.product) ||
        (node.has_device_type && eds.has_device_type && node.device_type != eds.device_type))
        return IdentityMatch::differs;
    if (node.has_vendor && eds.has_vendor && node.has_product && eds.has_product) return IdentityMatch::matches;
    return IdentityMatch::unknown;
}

IdentityAnswer identity_answer(const can_frame &f) {
    IdentityAnswer answer;
    if (f.flags & (CAN_FLAG_EXTENDED | CAN_FLAG_REMOTE) || f.length < 8) return answer;
    const uint16_t index = uint16_t(f.data[1] | f.data[2] << 8);
    const uint8_t sub = f.data[3];
    if (index == CIA301_OBJ_DEVICE_TYPE && sub == 0) {
        answer.object = kIdentityDeviceType;
    } else if (index == CIA301_OBJ_IDENTITY && sub >= 1 && sub <= 4) {
        answer.object = sub;  // vendor-ID, product code, revision, serial number
    } else {
        return answer;
    }
    const uint8_t command = f.data[0];
    switch (sdo_command_specifier(command)) {
    case SDO_CS_ABORT:
        answer.kind = IdentityAnswer::Kind::abort;
        answer.value = uint32_t(f.data[4]) | uint32_t(f.data[5]) << 8 | uint32_t(f.data[6]) << 16 |
                       uint32_t(f.data[7]) << 24;
        break;
    case SDO_SCS_INITIATE_UPLOAD:
        if (command & SDO_INIT_EXPEDITED) {
            // With command 0x4B the size is indicated and n is 2, so 4 - 2 = 2 bytes count: data
            // 34 12 gives 0x1234, whatever bytes 6 and 7 hold.
            const unsigned bytes = (command & SDO_INIT_SIZE) ? 4u - ((command >> SDO_INIT_N_SHIFT) & 3u) : 4u;
            for (unsigned i = 0; i < bytes; ++i) answer.value |= uint32_t(f.data[4 + i]) << (8 * i);
            answer.kind = IdentityAnswer::Kind::value;
        } else {
            answer.kind = IdentityAnswer::Kind::segmented;
        }
        break;
    default:
        break;
    }
    return answer;
}

// *value is written for each known object number, even when the result is false, so callers must
// test the result before using it.
bool identity_object(const DeviceIdentity &id, uint8_t object, uint32_t *value) {
    switch (object) {
    case kIdentityDeviceType: *value = id.device_type; return id.has_device_type;
    case kIdentityVendor: *value = id.vendor; return id.has_vendor;
    case kIdentityProduct: *value = id.product; return id.has_product;
    case kIdentityRevision: *value = id.revision; return id.has_revision;
    case kIdentitySerial: *value = id.serial; return id.has_serial;
    default: return false;
    }
}

bool IdentityWatch::observe(const can_frame &f) {
    if (f.flags & (CAN_FLAG_EXTENDED | CAN_FLAG_REMOTE) || f.length < 8) return false;
    const uint32_t id = f.identifier & CAN_ID_MASK;
    const uint8_t node = uint8_t(id & COB_NODE_MASK);
    if ((id & COB_FUNCTION_MASK) != COB_SDO_RX_BASE || node == 0) return false;
    const IdentityAnswer answer = identity_answer(f);
    if (answer.kind != IdentityAnswer::Kind::value) return false;
    const uint32_t value = answer.value;
    DeviceIdentity &n = nodes_[node];
    uint32_t known = 0;
    // A repeated answer with the same value leaves the version alone. A first answer of 0 still
    // counts as a change, since the "known" flag is tested before the value.
    if (identity_object(n, answer.object, &known) && known == value) return false;
    switch (answer.object) {
    case kIdentityDeviceType: n.has_device_type = true; n.device_type = value; break;
    case kIdentityVendor: n.has_vendor = true; n.vendor = value; break;
    case kIdentityProduct: n.has_product = true; n.product = value; break;
    case kIdentityRevision: n.has_revision = true; n.revision = value; break;
    default: n.has_serial = true; n.serial = value; break;
    }
    ++version_;
    return true;
}

void IdentityWatch::clear() {
    for (DeviceIdentity &n : nodes_) n = DeviceIdentity();
    // The version moves on rather than restarting, so a reader that kept an old number notices the
    // clearing.
    ++version_;
}

}  // namespace monitor
