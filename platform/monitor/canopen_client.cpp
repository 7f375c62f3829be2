/*
 * Talks to CANopen nodes as an SDO client and sends NMT commands. Each node has a channel with a
 * queue of requests, and only the one at the front is under way. step() starts requests, ends
 * those that got no answer in time and gives up on those that waited too long, while on_frame()
 * takes in the bus traffic and moves a transfer on with each answer. Both need times from the same
 * clock. Every queued request that ends goes through finish(), which removes it and reports to its
 * callback. Frames sent on an SDO channel are remembered, so that their echo is not taken for
 * another client's request.
 */
#include "platform/monitor/canopen_client.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "base/cia301.h"
#include "platform/monitor/value_codec.h"

namespace monitor {
namespace {

// Bytes 4 to 7 stay zero for the caller to fill. The index goes low byte first: 0x1018 sub 1
// becomes 18 10 01 in bytes 1 to 3.
can_frame sdo_frame(uint8_t node, uint8_t byte0, uint16_t index, uint8_t subindex) {
    can_frame f{};
    f.identifier = COB_SDO_TX_BASE + node;
    f.length = 8;
    f.data[0] = byte0;
    f.data[1] = uint8_t(index);
    f.data[2] = uint8_t(index >> 8);
    f.data[3] = subindex;
    return f;
}

void put_le32(uint8_t *at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}

// Flags are not compared; on_frame() has already dropped extended and remote frames. The length is
// limited to 8 so that the comparison stays within the data bytes.
bool same_frame(const can_frame &a, const can_frame &b) {
    return (a.identifier & CAN_ID_MASK) == (b.identifier & CAN_ID_MASK) && a.length == b.length &&
           std::memcmp(a.data, b.data, a.length <= 8 ? a.length : 8) == 0;
}

std::string abort_text(uint32_t code) {
    const char *text = cia301_sdo_abort_text(code);
    return text ? text : "unknown abort code";
}

std::string code_text(uint32_t code) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", unsigned(code));
    return b;
}

std::string seconds_text(int64_t us) {
    char b[32];
    // %g drops trailing zeros: 500000 becomes "0.5 s".
    std::snprintf(b, sizeof b, "%g s", double(us) / 1e6);
    return b;
}

// A refusal: the reason, where the caller wants it.
bool refuse(std::string *why, const std::string &reason) {
    if (why) *why = reason;
    return false;
}

bool node_id_ok(uint8_t node, std::string *why) {
    // 0 is refused here because an SDO channel belongs to a single node; nmt() accepts it as all
    // nodes.
    return (node >= 1 && node <= 127) || refuse(why, "node-id " + std::to_string(node) + " is outside 1 to 127");
}

}  // namespace

std::string sdo_target_name(uint8_t node, uint16_t index, uint8_t subindex) {
    char b[48];
    std::snprintf(b, sizeof b, "node %u, 0x%04X sub %u", unsigned(node), unsigned(index), unsigned(subindex));
    return b;
}

CanopenClient::CanopenClient(Send send) : CanopenClient(std::move(send), Options()) {}

CanopenClient::CanopenClient(Send send, const Options &options) : send_(std::move(send)), options_(options) {}

bool CanopenClient::queue_request(uint8_t node, Request request, std::string *why) {
    if (!node_id_ok(node, why)) return false;
    // Nothing is sent yet: step() starts the request when it reaches the front. A refused request
    // is never queued, so its callback is not called and `why` is the only report.
    channels_[node].queue.push_back(std::move(request));
    return true;
}

bool CanopenClient::upload(uint8_t node, uint16_t index, uint8_t subindex, SdoDone done, std::string *why) {
    Request r;
    r.upload = true;
    r.index = index;
    r.subindex = subindex;
    r.done = std::move(done);
    return queue_request(node, std::move(r), why);
}

bool CanopenClient::download(uint8_t node, uint16_t index, uint8_t subindex, std::vector<uint8_t> data,
                             SdoDone done, std::string *why) {
    // The initiate frame announces the size in 32 bits.
    if (data.size() > 0xFFFFFFFFu)
        return refuse(why, sdo_target_name(node, index, subindex) + ": too many bytes for one SDO transfer");
    Request r;
    r.upload = false;
    r.index = index;
    r.subindex = subindex;
    r.data = std::move(data);
    r.done = std::move(done);
    return queue_request(node, std::move(r), why);
}

bool CanopenClient::read(uint8_t node, const Eds &eds, uint16_t index, uint8_t subindex, TypedDone done,
                         std::string *why) {
    if (!node_id_ok(node, why)) return false;
    const ObjectEntry *e = eds.find(index, subindex);
    if (!e) return refuse(why, sdo_target_name(node, index, subindex) + ": not in the EDS: not read");
    if (!e->readable())
        return refuse(why, "node " + std::to_string(node) + ", " + entry_name(*e) + " is write-only (wo): not read");
    // Only the type goes into the callback, so the EDS need not live until the answer comes.
    const uint16_t type = e->data_type;
    return upload(node, index, subindex, [type, done = std::move(done)](const SdoResult &r) {
        TypedResult t;
        t.sdo = r;
        // On failure the value and text stay empty, and the line that finish() wrote tells what
        // happened.
        if (r.ok()) {
            t.value = value_from_bytes(type, r.data.data(), r.data.size());
            t.text = format_value(t.value);
            t.sdo.line = sdo_target_name(r.node, r.index, r.subindex) + ": " + t.text;
        }
        if (done) done(t);
    }, why);
}

bool CanopenClient::write(uint8_t node, const Eds &eds, uint16_t index, uint8_t subindex, std::string_view text,
                          SdoDone done, std::string *why) {
    if (!node_id_ok(node, why)) return false;
    const ObjectEntry *e = eds.find(index, subindex);
    if (!e) return refuse(why, sdo_target_name(node, index, subindex) + ": not in the EDS: not written");
    std::vector<uint8_t> bytes;
    std::string reason;
    // The text is encoded before anything is queued, so a value that does not fit the entry is
    // refused without a frame on the bus.
    if (!encode_write(*e, text, &bytes, &reason)) return refuse(why, "node " + std::to_string(node) + ", " + reason);
    return download(node, index, subindex, std::move(bytes), std::move(done), why);
}

bool CanopenClient::nmt(uint8_t command, uint8_t node, std::string *why) {
    if (!cia301_nmt_command_name(command)) {
        char b[64];
        std::snprintf(b, sizeof b, "0x%02X is not an NMT command", unsigned(command));
        return refuse(why, b);
    }
    if (node > 127) return refuse(why, "node-id " + std::to_string(node) + " is outside 0 (all) to 127");
    can_frame f{};
    f.identifier = COB_NMT;
    f.length = 2;
    f.data[0] = command;
    f.data[1] = node;
    // Sent at once, past the SDO queues. It bypasses transmit() because on_frame() ignores
    // identifiers without a node, so its echo needs no record.
    if (send_(f)) return true;
    return refuse(why, std::string(cia301_nmt_command_name(command)) + " to " +
                           (node == NMT_ALL_NODES ? std::string("all nodes") : "node " + std::to_string(node)) +
                           ": the channel did not take the frame");
}

// Counts the request under way too, since it stays at the front of the queue until finish().
size_t CanopenClient::pending(uint8_t node) const { return node <= 127 ? channels_[node].queue.size() : 0; }

bool CanopenClient::idle() const {
    for (const Channel &c : channels_)
        if (!c.queue.empty()) return false;
    return true;
}

bool CanopenClient::transmit(uint8_t node, const can_frame &frame) {
    // Only a frame that went out can come back as our own.
    if (!send_(frame)) return false;
    Channel &c = channels_[node];
    // Where the bus does not show our own frames, nothing matches these entries, so the list is
    // bounded by dropping the oldest.
    if (c.echo_due.size() == kMaxEchoDue) c.echo_due.erase(c.echo_due.begin());
    c.echo_due.push_back(frame);
    return true;
}

void CanopenClient::start(uint8_t node, int64_t now_us) {
    Channel &c = channels_[node];
    Request &r = c.queue.front();
    // A request may come here again after another client broke it, so all progress is reset. The
    // queue must not be empty.
    c.toggle = 0;
    c.offset = 0;
    c.size = 0;
    c.size_known = false;
    c.last_segment = false;
    can_frame f;
    if (r.upload) {
        // Bytes from a broken attempt would otherwise stay in front of the new ones. A download
        // keeps its data and sends it again from the start.
        r.data.clear();
        f = sdo_frame(node, SDO_CCS_INITIATE_UPLOAD << SDO_CS_SHIFT, r.index, r.subindex);
    } else if (!r.data.empty() && r.data.size() <= 4) {
        // Expedited: the value in bytes 4..7, n of them unused.
        const unsigned n = unsigned(4 - r.data.size());
        // For a value of two bytes n is 2 and byte 0 is 0x2B.
        f = sdo_frame(node, uint8_t(SDO_CCS_INITIATE_DOWNLOAD << SDO_CS_SHIFT | n << SDO_INIT_N_SHIFT |
                                    SDO_INIT_EXPEDITED | SDO_INIT_SIZE),
                      r.index, r.subindex);
        std::memcpy(f.data + 4, r.data.data(), r.data.size());
    } else {
        // Segmented (also for no bytes at all, which an expedited frame cannot carry).
        f = sdo_frame(node, uint8_t(SDO_CCS_INITIATE_DOWNLOAD << SDO_CS_SHIFT | SDO_INIT_SIZE), r.index,
                      r.subindex);
        // The total size, which the node can check against the segments that follow.
        put_le32(f.data + 4, uint32_t(r.data.size()));
    }
    if (!transmit(node, f)) return;  // refused: started again at the next step
    c.phase = Phase::initiate;
    c.due_us = now_us + options_.timeout_us;
}

void CanopenClient::send_segment_request(uint8_t node, int64_t now_us) {
    Channel &c = channels_[node];
    const Request &r = c.queue.front();
    can_frame f{};
    f.identifier = COB_SDO_TX_BASE + node;
    f.length = 8;
    if (r.upload) {
        f.data[0] = uint8_t(SDO_CCS_UPLOAD_SEGMENT << SDO_CS_SHIFT | (c.toggle ? SDO_SEG_TOGGLE : 0));
    } else {
        // A segment takes up to 7 bytes. Ten bytes go as 7 and then 3, the second with n = 4 and
        // the last flag. An empty value goes as one segment with n = 7 and the last flag.
        const size_t chunk = r.data.size() - c.offset < SDO_SEGMENT_BYTES ? r.data.size() - c.offset : SDO_SEGMENT_BYTES;
        c.last_segment = c.offset + chunk == r.data.size();
        f.data[0] = uint8_t(SDO_CCS_DOWNLOAD_SEGMENT << SDO_CS_SHIFT | (c.toggle ? SDO_SEG_TOGGLE : 0) |
                            (SDO_SEGMENT_BYTES - chunk) << SDO_SEG_N_SHIFT | (c.last_segment ? SDO_SEG_LAST : 0));
        if (chunk) std::memcpy(f.data + 1, r.data.data() + c.offset, chunk);
        // Moves on when the segment is sent, not when it is confirmed; on_answer() therefore looks
        // at last_segment to know whether the confirmation ends the transfer.
        c.offset += chunk;
    }
    c.phase = Phase::segment;
    // The time-out starts again with each segment, so it limits the wait for one answer and not
    // the whole transfer.
    c.due_us = now_us + options_.timeout_us;
    // A segment the channel refuses is not sent again: the time-out ends the transfer
    // with an abort, which the server understands whatever state it is in.
    transmit(node, f);
}

void CanopenClient::abort_transfer(uint8_t node, uint32_t code) {
    // Reads the request at the front of the queue, so it must run before finish() removes it.
    const Request &r = channels_[node].queue.front();
    can_frame f = sdo_frame(node, SDO_CS_ABORT << SDO_CS_SHIFT, r.index, r.subindex);
    put_le32(f.data + 4, code);
    transmit(node, f);  // at most once: if the channel refuses it, the server's own time-out frees it
}

void CanopenClient::finish(uint8_t node, SdoResult::Status status, uint32_t code, const std::string &detail) {
    Channel &c = channels_[node];
    // The request leaves the queue and the channel becomes idle before the callback runs, so a
    // callback may queue the next request for the same node. References to the front request are
    // invalid after this call.
    Request r = std::move(c.queue.front());
    c.queue.pop_front();
    c.phase = Phase::idle;
    SdoResult res;
    res.status = status;
    res.node = node;
    res.index = r.index;
    res.subindex = r.subindex;
    res.upload = r.upload;
    res.abort_code = code;
    // Code 0 stands for no abort: success, or a request given up without one.
    if (code) res.abort_text = abort_text(code);
    const std::string target = sdo_target_name(node, r.index, r.subindex);
    switch (status) {
    case SdoResult::Status::ok:
        // The line needs the byte count, so it is built before the data is moved out.
        res.line = target + (r.upload ? ": read " + std::to_string(r.data.size()) + " bytes" : ": written");
        if (r.upload) res.data = std::move(r.data);
        break;
    case SdoResult::Status::aborted_by_node:
        res.line = target + ": the node aborted: " + code_text(code) + " " + res.abort_text;
        break;
    case SdoResult::Status::aborted_by_client:
        res.line = target + ": " + detail + ": aborted with " + code_text(code) + " " + res.abort_text;
        break;
    case SdoResult::Status::not_sent: res.line = target + ": not sent: " + detail; break;
    }
    if (r.done) r.done(res);
}

void CanopenClient::on_frame(int64_t time_us, const can_frame &f) {
    // This client uses SDO on 11-bit identifiers and in data frames only.
    if (f.flags & (CAN_FLAG_EXTENDED | CAN_FLAG_REMOTE)) return;
    const uint32_t id = f.identifier & CAN_ID_MASK;
    const uint8_t node = uint8_t(id & COB_NODE_MASK);
    // NMT, SYNC and TIME carry no node-id.
    if (node == 0) return;
    Channel &c = channels_[node];
    if ((id & COB_FUNCTION_MASK) == COB_SDO_TX_BASE) {
        // With three frames due and the second one seen, the first two are removed and the third
        // stays due.
        for (size_t i = 0; i < c.echo_due.size(); ++i) {
            if (!same_frame(f, c.echo_due[i])) continue;
            // Our own frame, as the bus shows it; those before it did not come back.
            c.echo_due.erase(c.echo_due.begin(), c.echo_due.begin() + long(i) + 1);
            return;
        }
        // Another client's request: the channel is its own until it has been quiet.
        c.quiet_after_us = time_us + kForeignHoldUs;
        // With nothing of ours under way, the foreign request only delays the next start.
        if (c.phase == Phase::idle || c.queue.empty()) return;
        Request &r = c.queue.front();
        c.phase = Phase::idle;
        // The node's server now follows the other client, so our transfer cannot go on. It starts
        // over up to kMaxRestarts times; the next break ends it. No abort is sent, since that
        // would hit the other client's transfer.
        if (++r.restarts > kMaxRestarts) {
            finish(node, SdoResult::Status::not_sent, 0,
                   "another client broke the transfer on the node's SDO channel " +
                       std::to_string(kMaxRestarts + 1) + " times");
        } else {
            // The waiting time starts afresh with each break, so time spent on the transfer does
            // not count against held_wait_us.
            r.waiting_since_us = time_us;  // started again once the channel is quiet
        }
        return;
    }
    if ((id & COB_FUNCTION_MASK) == COB_SDO_RX_BASE) {
        c.echo_due.clear();  // what we sent came before the answer on the bus: no echo comes after it
        // An answer while the channel is idle belongs to another client or to a transfer already
        // ended, and is ignored.
        if (c.phase != Phase::idle && !c.queue.empty()) on_answer(node, f, time_us);
    }
}

void CanopenClient::on_answer(uint8_t node, const can_frame &f, int64_t now_us) {
    Channel &c = channels_[node];
    Request &r = c.queue.front();
    if (f.length != 8) return;  // not an SDO answer: the time-out ends the transfer if none comes
    const uint8_t b0 = f.data[0];
    const uint8_t cs = sdo_command_specifier(b0);
    const uint16_t index = uint16_t(f.data[1] | f.data[2] << 8);
    const uint8_t subindex = f.data[3];
    // The abort goes out first because finish() removes the request it names. `r` is invalid
    // afterwards, so each use is followed by a return.
    auto protocol_error = [&](uint32_t code, const std::string &detail) {
        abort_transfer(node, code);
        finish(node, SdoResult::Status::aborted_by_client, code, detail);
    };
    // Checked before the expected specifier, because a node may abort at any point of a transfer.
    // It gets no abort in reply.
    if (cs == SDO_CS_ABORT) {
        finish(node, SdoResult::Status::aborted_by_node, can_read_le32(f.data + 4), "");
        return;
    }
    const bool initiate = c.phase == Phase::initiate;
    const uint8_t expected = r.upload ? (initiate ? SDO_SCS_INITIATE_UPLOAD : SDO_SCS_UPLOAD_SEGMENT)
                                      : (initiate ? SDO_SCS_INITIATE_DOWNLOAD : SDO_SCS_DOWNLOAD_SEGMENT);
    if (cs != expected) {
        protocol_error(SDO_ABORT_BAD_COMMAND, "the node answered with command specifier " + std::to_string(cs) +
                                                  " where " + std::to_string(expected) + " was due");
        return;
    }
    // Only initiate answers carry index and subindex; in an upload segment these bytes are data.
    if (initiate && (index != r.index || subindex != r.subindex)) {
        char b[80];
        std::snprintf(b, sizeof b, "the node answered for 0x%04X sub %u", unsigned(index), unsigned(subindex));
        protocol_error(SDO_ABORT_GENERAL, b);
        return;
    }
    // The toggle is 0 in the first segment and changes with each one, so a repeated or lost answer
    // shows up here.
    if (!initiate && (b0 & SDO_SEG_TOGGLE) != (c.toggle ? SDO_SEG_TOGGLE : 0)) {
        protocol_error(SDO_ABORT_TOGGLE, "the node's segment answer did not alternate the toggle bit");
        return;
    }
    if (r.upload && initiate) {
        if (b0 & SDO_INIT_EXPEDITED) {
            // Without the size flag n has no meaning and all four bytes are taken. Byte 0 = 0x4B
            // gives n = 2, so the value is bytes 4 and 5.
            const size_t n = (b0 & SDO_INIT_SIZE) ? (b0 >> SDO_INIT_N_SHIFT) & 3 : 0;
            r.data.assign(f.data + 4, f.data + 8 - n);
            finish(node, SdoResult::Status::ok, 0, "");
            return;
        }
        c.size_known = (b0 & SDO_INIT_SIZE) != 0;
        c.size = c.size_known ? can_read_le32(f.data + 4) : 0;
        // An announced size over the limit ends the transfer before any segment is requested. An
        // unannounced one counts as 0 here and is checked as the segments arrive.
        if (c.size > kMaxUploadBytes) {
            protocol_error(SDO_ABORT_OUT_OF_MEMORY, "the node announced " + std::to_string(c.size) +
                                                        " bytes, more than this client takes");
            return;
        }
        send_segment_request(node, now_us);
        return;
    }
    if (r.upload) {
        // n counts the unused bytes at the end of the segment: n = 4 leaves bytes 1 to 3.
        const size_t n = (b0 >> SDO_SEG_N_SHIFT) & 7;
        r.data.insert(r.data.end(), f.data + 1, f.data + 8 - n);
        const bool last = (b0 & SDO_SEG_LAST) != 0;
        // Checked after each segment, so a node that never sets the last flag cannot make the data
        // grow without end.
        if ((c.size_known && r.data.size() > c.size) || r.data.size() > kMaxUploadBytes) {
            protocol_error(SDO_ABORT_LENGTH_HIGH, "the node sent more bytes than it announced");
            return;
        }
        // Too few bytes can only be told at the last segment, and only against an announced size.
        if (last && c.size_known && r.data.size() < c.size) {
            protocol_error(SDO_ABORT_LENGTH_LOW, "the node sent " + std::to_string(r.data.size()) + " of the " +
                                                     std::to_string(c.size) + " bytes it announced");
            return;
        }
        if (last) {
            finish(node, SdoResult::Status::ok, 0, "");
            return;
        }
        // Flipped only once the answer is accepted, so the next request carries the new value.
        c.toggle ^= 1;
        send_segment_request(node, now_us);
        return;
    }
    // Download.
    if (initiate) {
        // The same condition as in start(): a value of 1 to 4 bytes went with the initiate frame,
        // so this answer completes it. An empty value still needs its one segment.
        if (!r.data.empty() && r.data.size() <= 4) {
            finish(node, SdoResult::Status::ok, 0, "");
            return;
        }
        send_segment_request(node, now_us);
        return;
    }
    // This confirms the segment that carried the last bytes.
    if (c.last_segment) {
        finish(node, SdoResult::Status::ok, 0, "");
        return;
    }
    c.toggle ^= 1;
    send_segment_request(node, now_us);
}

void CanopenClient::step(int64_t now_us) {
    // Nodes are independent: transfers to several nodes can run at once, one for each node.
    for (uint8_t node = 1; node <= 127; ++node) {
        Channel &c = channels_[node];
        if (c.queue.empty()) continue;
        if (c.phase != Phase::idle) {
            if (now_us < c.due_us) continue;
            abort_transfer(node, SDO_ABORT_TIMEOUT);
            finish(node, SdoResult::Status::aborted_by_client, SDO_ABORT_TIMEOUT,
                   "no answer within " + seconds_text(options_.timeout_us));
            // The next request, perhaps queued by the callback just now, may start in this same
            // step.
            if (c.queue.empty()) continue;
        }
        Request &r = c.queue.front();
        // Negative means that the wait has not begun. It runs from the first step that finds the
        // request ready to start, so time spent behind other requests does not count.
        if (r.waiting_since_us < 0) r.waiting_since_us = now_us;
        const bool held = held_ && held_(node);
        if (held || now_us < c.quiet_after_us) {
            // Both reasons to wait share one limit; the text below names the one that holds at the
            // end.
            if (now_us - r.waiting_since_us < options_.held_wait_us) continue;
            finish(node, SdoResult::Status::not_sent, 0,
                   held ? "the panel holds node " + std::to_string(node) +
                              "'s SDO channel for a long operation (release disabled), and did for " +
                              seconds_text(options_.held_wait_us)
                        : "another client kept using the node's SDO channel for " + seconds_text(options_.held_wait_us));
            // The next request in the queue begins its own wait at the next step.
            continue;
        }
        start(node, now_us);
    }
}

}  // namespace monitor
