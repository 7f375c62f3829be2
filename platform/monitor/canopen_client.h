// A host-side CANopen client for any node of the bus: SDO upload and download
// (expedited and segmented) on each node's default SDO channel (request 0x600+n, answer
// 0x580+n), and NMT commands to one node or to all. The commissioning tools build on it:
// the workbench, tesk-co and the gateway.
//
// It runs on the host's loop without threads or blocking: every frame of the bus, both
// directions, goes to on_frame(); step() is called every few milliseconds; frames go
// out through the send callback given at construction. A request the callback refuses
// (false) is tried again at the next step; a segment it refuses is not, and the
// transfer ends in the time-out's abort.
//
// Requests are queued per node and served one at a time per node, in order; nodes are
// served side by side. Each ends in its completion callback, exactly once, with the
// bytes read or the reason it failed: the node's abort code and its CiA 301 text, or
// the client's own (time-out, toggle, protocol), which it also sends to the node as an
// abort so that the server's channel is free.
//
// The client keeps out of the way of the other clients on the bus, as the node scan does:
//  - a request on 0x600+n from any other client (the panel, the node scan, another tool)
//    means that channel is in use: nothing of ours goes there until it has been quiet
//    for kForeignHoldUs. A transfer of ours in flight there is broken (the next answer is
//    the other client's): it is started again once the channel is quiet, at most
//    kMaxRestarts times, then it fails;
//  - the host's `held` predicate says which node's channel belongs to the panel now (its
//    node while it holds release disabled, during a long operation). No request of ours
//    goes to such a node; a request waits for it (or for a channel that another client
//    keeps using) at most Options::held_wait_us from the moment it is next in line, then
//    fails with a reason that says so.
// Our own frames coming back through on_frame() (the host's monitor sees what it sends)
// are recognised and not taken for another client's.
//
// Time-out: CiA 301 leaves the SDO time-out to the application; here every answer is
// awaited for Options::timeout_us, 1 s unless set otherwise.
//
// Block transfers are not used: every transfer is expedited or segmented, which every
// SDO server serves; a node that offers blocks is not asked for them.
//
//   monitor::CanopenClient client([&](const can_frame &f) { return channel.send(f); });
//   client.set_held([&](uint8_t node) { return node == panel_node && panel_busy(); });
//   client.upload(5, 0x1018, 1, [](const monitor::SdoResult &r) { ... r.ok, r.data, r.line ... });
//   for every frame of the bus: client.on_frame(now_us, frame);  every 10 ms: client.step(now_us);
#ifndef TESK_PLATFORM_MONITOR_CANOPEN_CLIENT_H
#define TESK_PLATFORM_MONITOR_CANOPEN_CLIENT_H

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/can_frame.h"
#include "platform/monitor/eds.h"
#include "platform/monitor/eds_types.h"

namespace monitor {

// How a request ended.
struct SdoResult {
    enum class Status : uint8_t {
        ok,
        aborted_by_node,    // the node answered with an abort: abort_code is its code
        aborted_by_client,  // a time-out or a protocol error: abort_code is the one sent
        not_sent,           // the channel stayed held by the panel, or was broken too often
    };
    Status status = Status::ok;
    bool ok() const { return status == Status::ok; }
    uint8_t node = 0;
    uint16_t index = 0;
    uint8_t subindex = 0;
    bool upload = true;
    std::vector<uint8_t> data;  // the bytes read (upload)
    uint32_t abort_code = 0;
    std::string abort_text;     // CiA 301's text of abort_code, or "unknown abort code"
    // One line for a person: "node 5, 0x2411 sub 1: written" or "node 5, 0x2411 sub 1:
    // the node aborted: 0x06090031 Value of parameter written too high (download only)".
    std::string line;
};
using SdoDone = std::function<void(const SdoResult &)>;

// A typed read: the result and the value it carries, by the EDS entry's data type.
struct TypedResult {
    SdoResult sdo;
    Value value;       // none unless sdo.ok()
    std::string text;  // format_value(value), "" unless sdo.ok()
};
using TypedDone = std::function<void(const TypedResult &)>;

class CanopenClient {
public:
    using Send = std::function<bool(const can_frame &)>;
    using Held = std::function<bool(uint8_t node)>;

    static constexpr int64_t kForeignHoldUs = 1000000;
    static constexpr unsigned kMaxRestarts = 3;
    // The largest upload taken: a server that announces or sends more is aborted.
    static constexpr size_t kMaxUploadBytes = size_t(1) << 20;
    // Own frames remembered per channel until they come back or the node answers.
    static constexpr size_t kMaxEchoDue = 4;

    struct Options {
        int64_t timeout_us = 1000000;     // each answer of the server, from the request
        int64_t held_wait_us = 30000000;  // a request waits this long for a held or busy channel
    };

    explicit CanopenClient(Send send);
    CanopenClient(Send send, const Options &options);

    // The predicate for the panel's node (true: its channel is the panel's now); none by default.
    void set_held(Held held) { held_ = std::move(held); }

    // Queues a request to node 1..127; its callback runs from on_frame() or step(),
    // never from here. False, with a one-line reason and no callback, for a node-id
    // outside 1..127.
    bool upload(uint8_t node, uint16_t index, uint8_t subindex, SdoDone done, std::string *why = nullptr);
    bool download(uint8_t node, uint16_t index, uint8_t subindex, std::vector<uint8_t> data, SdoDone done,
                  std::string *why = nullptr);

    // Typed access by the EDS: the entry must be in it. A read of a write-only entry, a
    // write of a read-only or constant one, a text that is no value of the entry's type
    // or lies outside its limits are refused here, with a one-line reason, and nothing
    // is sent.
    bool read(uint8_t node, const Eds &eds, uint16_t index, uint8_t subindex, TypedDone done,
              std::string *why = nullptr);
    bool write(uint8_t node, const Eds &eds, uint16_t index, uint8_t subindex, std::string_view text,
               SdoDone done, std::string *why = nullptr);

    // An NMT command (NMT_START_REMOTE_NODE ...) to one node, or to all with node 0. It
    // goes out at once, unconfirmed as NMT is; false with a reason for an unknown
    // command, a node-id above 127 or a frame the channel refused.
    bool nmt(uint8_t command, uint8_t node, std::string *why = nullptr);

    // Every frame of the bus, both directions.
    void on_frame(int64_t time_us, const can_frame &frame);
    // Time-outs, then the requests due.
    void step(int64_t now_us);

    // Requests of the node not yet ended, the one in flight included.
    size_t pending(uint8_t node) const;
    bool idle() const;

private:
    struct Request {
        bool upload = true;
        uint16_t index = 0;
        uint8_t subindex = 0;
        std::vector<uint8_t> data;  // download: to send; upload: received so far
        SdoDone done;
        unsigned restarts = 0;
        int64_t waiting_since_us = -1;  // next in line since; -1 not yet
    };
    enum class Phase : uint8_t { idle, initiate, segment };
    struct Channel {
        std::deque<Request> queue;  // front: the one in flight, or next
        Phase phase = Phase::idle;
        int64_t due_us = 0;           // the answer's time-out while not idle
        int64_t quiet_after_us = 0;   // another client used the channel: not before this
        uint8_t toggle = 0;
        size_t offset = 0;            // download: bytes sent; upload: unused
        size_t size = 0;              // upload: the size announced, if size_known
        bool size_known = false;
        bool last_segment = false;    // download: the segment in flight was the last
        // Our frames sent since the node's last answer, to know them when they come
        // back (an abort and the next request can go out in one step).
        std::vector<can_frame> echo_due;
    };

    bool queue_request(uint8_t node, Request request, std::string *why);
    void start(uint8_t node, int64_t now_us);
    bool transmit(uint8_t node, const can_frame &frame);
    void send_segment_request(uint8_t node, int64_t now_us);
    void on_answer(uint8_t node, const can_frame &frame, int64_t now_us);
    void finish(uint8_t node, SdoResult::Status status, uint32_t abort_code, const std::string &detail);
    void abort_transfer(uint8_t node, uint32_t code);

    Send send_;
    Options options_;
    Held held_;
    Channel channels_[128];  // [0] unused
};

// "node 5, 0x2411 sub 1", as the result lines begin.
std::string sdo_target_name(uint8_t node, uint16_t index, uint8_t subindex);

}  // namespace monitor

#endif
