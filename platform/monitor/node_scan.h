// The node scan: which node-ids 1..127 answer an SDO upload, and who they are. Each
// node is asked for 0x1000 (device type) by an expedited initiate-upload on its default
// SDO channel (request 0x600+n, answer 0x580+n); a node that answers, with the value or
// with an abort, is then asked for 0x1018 sub 1 to 4 (vendor-ID, product code, revision,
// serial), one object after the other. So a node that sends no heartbeat, or a boot-up
// message long ago, is found all the same; a stopped node answers no SDO and is reported
// as not answering, which is what it is.
//
// The scan is one more SDO client on the bus, and keeps out of the way of the others:
//  - at most one request per node at a time, and at most `max_outstanding` in all;
//  - the node given as `reserved` to step() (the panel's node) is never asked: its
//    channel belongs to the panel, which may send on it at any time, and an answer the
//    panel did not ask for would end its transfer. That node is listed from what the
//    bus shows of it instead: the answers to the panel's own reads of 0x1000 and 0x1018
//    (the bring-up's identity check), as an IdentityWatch keeps them (scan_verdict());
//  - a request to a node on 0x600+n from any other client (observe() sees it) means that
//    channel is in use: a request of the scan in flight there is dropped (the answer that
//    comes is the other client's) and the node is asked again once the channel has been
//    quiet for kForeignHoldUs;
//  - while step() is told `paused` (the panel runs a long operation) no request goes out;
//    those in flight are still answered or time out.
// A node whose answer to 0x1000 comes after the time-out is there after all: while the
// scan runs it is counted and asked for 0x1018 like any other. Once the scan has ended
// such an answer is nobody's: observe() says so, and the gateway does not take an
// identity from it (it would be a node with a device type that the scan did not count).
// An answer counts as late only while no other client has used the node's channel
// since the scan's request; after that it is the other client's.
// Nothing is queued: step() sends what is due through the callback, which may refuse a
// frame (the request is tried again at the next step).
//
//   NodeScan scan;
//   scan.start(now);
//   for every frame on the bus, both directions:   scan.observe(frame, now);
//     (true: a late answer to the ended scan, to be left alone)
//   every 10..20 ms:   scan.step(now, panel_busy, panel_node, [&](const can_frame &f) { return send(f); });
//   scan.node(5).state == NodeScan::State::answered, scan.node(5).value[kSerial]
#ifndef TESK_PLATFORM_MONITOR_NODE_SCAN_H
#define TESK_PLATFORM_MONITOR_NODE_SCAN_H

#include <cstdint>
#include <functional>

#include "base/can_frame.h"
#include "platform/monitor/node_identity.h"

namespace monitor {

class NodeScan {
public:
    static constexpr int64_t kDefaultTimeoutUs = 100000;
    static constexpr unsigned kDefaultMaxOutstanding = 8;
    // How long another client's channel to a node must be quiet before the scan asks it.
    static constexpr int64_t kForeignHoldUs = 1000000;

    // The identity objects in the order they are asked.
    enum Object : uint8_t {
        kDeviceType = kIdentityDeviceType,
        kVendor = kIdentityVendor,
        kProduct = kIdentityProduct,
        kRevision = kIdentityRevision,
        kSerial = kIdentitySerial,
        kObjectCount = kIdentityObjectCount,
    };

    enum class State : uint8_t {
        idle,         // no scan has reached it (or none ran)
        waiting,      // to be asked for 0x1000
        asking,       // answered 0x1000, being asked for 0x1018
        answered,     // done: it answers SDO
        no_answer,    // 0x1000 was not answered in time (absent, or stopped)
        reserved,     // the panel's node, not asked
    };

    struct Node {
        State state = State::idle;
        uint8_t object = 0;          // the object asked or to be asked next
        bool in_flight = false;
        int64_t due_us = 0;          // the request's time-out while in_flight
        int64_t hold_until_us = 0;   // another client used the channel: not before this
        bool has[kObjectCount] = {};
        uint32_t value[kObjectCount] = {};
        uint32_t abort_code[kObjectCount] = {};  // the node's abort for the object, 0 for none
        bool abort_due = false;      // a segmented answer came: the transfer is to be aborted
        uint8_t abort_object = 0;
        bool late_due = false;       // 0x1000 timed out, nobody asked since: its answer may still come
    };

    explicit NodeScan(int64_t timeout_us = kDefaultTimeoutUs, unsigned max_outstanding = kDefaultMaxOutstanding)
        : timeout_us_(timeout_us), max_outstanding_(max_outstanding ? max_outstanding : 1) {}

    // Starts a scan of 1..127 afresh (results of an earlier one are forgotten).
    void start(int64_t now_us);
    // Ends a scan; what was found stays, nodes not yet done go back to idle.
    void cancel();
    // Ends a scan and forgets what it found, as on another bus.
    void clear();
    bool running() const { return running_; }
    // A scan ran since the start or the last clear(): there is a result to show.
    bool started() const { return started_; }

    // A frame on the bus, either direction: answers of the nodes, and other clients'
    // requests. The scan's own requests, sent from inside step(), are not counted as
    // another client's. True when the frame is a late answer to the scan's 0x1000
    // request that came after the scan had ended: no one asked for it any more. Frames
    // keep coming here after the end, so that another client's request is seen.
    bool observe(const can_frame &frame, int64_t now_us);
    // Time-outs, then requests due, through send (true: the frame went out). `reserved`:
    // the node-id whose channel the scan leaves alone (0 for none).
    void step(int64_t now_us, bool paused, uint8_t reserved, const std::function<bool(const can_frame &)> &send);

    const Node &node(uint8_t id) const { return nodes_[id <= 127 ? id : 0]; }
    unsigned outstanding() const { return outstanding_; }
    unsigned answered() const;  // nodes found so far
    unsigned done() const;      // nodes settled: answered, no answer or reserved
    // Grows with every change of a node's result, and at start and end.
    uint64_t version() const { return version_; }

private:
    void finish_object(Node &n);
    void settle_if_done();

    int64_t timeout_us_;
    unsigned max_outstanding_;
    Node nodes_[128];  // [0] stays idle
    unsigned outstanding_ = 0;
    bool running_ = false;
    bool started_ = false;
    bool sending_ = false;  // inside send: the frame observed is the scan's own
    uint64_t version_ = 0;
};

// The scan's word on a node, with what the bus has shown of its identity: the panel's
// node, not asked, answers once an answer to the panel's read of its device type or
// vendor-ID has been seen.
enum class ScanVerdict : uint8_t {
    none,             // no scan reached it
    scanning,         // being asked, or to be asked
    answers,
    no_answer,
    panel_answers,    // the panel's node; its answers to the panel's reads were seen
    panel_not_asked,  // the panel's node; nothing of its identity seen yet
};
ScanVerdict scan_verdict(const NodeScan &scan, uint8_t id, const IdentityWatch &seen);
// "answers", "no answer", "scanning", "answers (panel's node)", "panel's node, not
// asked", "" for none.
const char *scan_verdict_text(ScanVerdict verdict);

}  // namespace monitor

#endif
