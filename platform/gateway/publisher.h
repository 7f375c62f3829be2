// The bus as MQTT messages: what tesk-gateway publishes for every node it hears, kept
// as state so that nothing has to be queued while the broker is away.
//
// Topics below the prefix (docs/mqtt.md has the payloads):
//   PREFIX/node/N/nmt        retained, QoS 1: the NMT state, on change; a boot-up is
//                            pre-operational (with its time), a lost heartbeat unknown
//   PREFIX/node/N/heartbeat  retained, QoS 1: heartbeat alive or lost, and again when
//                            its period becomes known or is forgotten (a boot-up)
//   PREFIX/node/N/identity   retained, QoS 1: 0x1000 and 0x1018 as SDO answers showed them
//   PREFIX/node/N/emcy       event, QoS 1: one message per emergency
//   PREFIX/node/N/values     QoS 0: the PDO values by EDS name, at most `rate` a second
//   PREFIX/node/N/channels   QoS 0: the latest raw and calibrated value of each of the
//                            module's 64 channels, at most `rate` a second
//   PREFIX/bus               retained, QoS 1: the state of the CAN bus
// The program adds PREFIX/status ("online", the last will "offline").
//
// Every retained topic is a slot with a "changed" mark: a change while the broker is
// away overwrites the slot, and the broker gets the latest state when it is back
// (mark_all_retained()). Emergencies wait in a ring of kEventCapacity; when it is full
// the oldest is dropped and counted. What the nodes said of their identity is kept in
// the monitor's IdentityWatch, their PDO values in its NodeValues: raw, one slot per
// mapped object of the EDS's TPDOs, overwritten by every PDO, and the channels that the
// module multiplexes into its TPDOs in the monitor's ChannelValues, 64 slots of each
// kind a node, each overwritten by the channel's next value. A frame is only stored;
// the node's messages are formatted when they are sent, so a value that the next PDO
// overwrites costs no JSON, and a heartbeat message sent again carries the latest
// heartbeat's time. So memory is fixed by the EDS and the 127
// node-ids, whatever the bus does.
#ifndef TESK_PLATFORM_GATEWAY_PUBLISHER_H
#define TESK_PLATFORM_GATEWAY_PUBLISHER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/can_frame.h"
#include "platform/monitor/channel_values.h"
#include "platform/monitor/eds.h"
#include "platform/monitor/node_identity.h"
#include "platform/monitor/node_values.h"

namespace gateway {

struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
};

struct PublisherConfig {
    std::string prefix;              // without a trailing '/'
    double rate = 2.0;               // value messages per second and node
    int64_t heartbeat_timeout_us = 0;  // 0: three heartbeat periods as seen on the bus
    std::string bus;                 // the bus as given on the command line
};

class Publisher {
public:
    static constexpr size_t kEventCapacity = 256;
    // The least time without a heartbeat that counts as lost, when it is judged from
    // the period seen on the bus.
    static constexpr int64_t kMinHeartbeatTimeoutUs = 100000;

    // The EDS (may be nullptr: no values) must outlive the publisher.
    Publisher(const monitor::Eds *eds, const PublisherConfig &config);

    // A frame received from the bus at time_us (microseconds since the epoch).
    void on_frame(const can_frame &frame, int64_t time_us);
    // The bus is up ("up"), down ("down") or at its end ("ended", a replay), with a text.
    void on_bus_state(const std::string &state, const std::string &text, int64_t time_us);

    // Advances the time (heartbeat loss) and moves up to `budget` messages that are
    // due into *out: changed retained states first, then events, then values whose
    // node's rate allows one. budget 0 only advances the time.
    void poll(int64_t now_us, size_t budget, std::vector<Message> *out);
    // Marks every retained state that has been published or is known as changed, so
    // that the next polls send them all again: for a broker that comes back.
    void mark_all_retained();

    uint64_t events_dropped() const { return events_dropped_; }
    size_t events_waiting() const { return event_count_; }
    // Nodes heard (1..127).
    std::vector<uint8_t> nodes() const;
    // What the frames told so far: the nodes' identity objects and latest PDO values.
    const monitor::IdentityWatch &identities() const { return identities_; }
    const monitor::NodeValues &values() const { return values_; }
    const monitor::ChannelValues &channels() const { return channels_; }

private:
    struct Slot {
        std::string payload;  // the bus's; a node's are formatted when sent
        bool known = false;
        bool changed = false;
    };
    struct Node {
        bool heard = false;
        uint8_t nmt_state = 0xFF;        // the last state heard; a boot-up is pre-operational
        bool nmt_lost = false;           // the heartbeat was lost: the state is not known now
        int64_t nmt_us = 0;              // when the state (or its loss) was first seen
        int64_t boot_up_us = -1;         // the latest boot-up message, -1 for none heard
        Slot nmt, heartbeat, identity;   // the payloads are formatted when sent
        bool alive = false;
        bool beat_was_boot_up = false;   // the last frame on 0x700+n was a boot-up
        int64_t last_beat_us = 0;
        int64_t beat_period_us = 0;      // 0: not known (one heartbeat, or just booted)
        int64_t heartbeat_us = 0;        // the time of the latest change of the heartbeat message
        int64_t identity_us = 0;         // the time of the latest change of the identity
        uint64_t values_sent = 0;        // values_.updates() when the values were last sent
        int64_t values_sent_us = INT64_MIN / 2;  // long ago, without overflow
        uint64_t channels_sent = 0;              // channels_.updates() when the channels were last sent
        int64_t channels_sent_us = INT64_MIN / 2;
    };

    void heard(uint8_t node);
    void on_heartbeat(uint8_t node, uint8_t state, int64_t time_us);
    void on_emergency(uint8_t node, const can_frame &frame, int64_t time_us);
    void on_sdo_answer(uint8_t node, const can_frame &frame, int64_t time_us);
    void on_pdo(uint8_t node, const can_frame &frame, int64_t time_us);
    void set_nmt(uint8_t node, uint8_t state, bool boot_up, int64_t time_us);
    void set_heartbeat(uint8_t node, bool alive, int64_t time_us);
    void push_event(const std::string &topic, const std::string &payload);
    std::string node_topic(uint8_t node, const char *leaf) const;
    std::string nmt_payload(uint8_t node) const;
    std::string heartbeat_payload(uint8_t node) const;
    std::string identity_payload(uint8_t node) const;
    std::string values_payload(uint8_t node) const;
    std::string channels_payload(uint8_t node) const;

    PublisherConfig config_;
    int64_t min_interval_us_;
    monitor::IdentityWatch identities_;
    monitor::NodeValues values_;
    monitor::ChannelValues channels_;
    std::string calibrated_unit_;  // ,"calibrated_unit":"V", or nothing
    // The fixed parts of the values message, made once from the EDS: per slot of
    // values_ its name as a JSON key with the opening of its object ("Vpp measured":
    // {"value":) and its unit (,"unit":"mV", or nothing); per PDO of the EDS the end of
    // an entry that it brought (,"pdo":"TPDO4"}).
    std::vector<std::string> value_opening_, value_unit_;
    std::vector<std::string> pdo_closing_;
    Node nodes_[128];
    Slot bus_;
    std::vector<Message> events_;  // a ring of kEventCapacity
    size_t event_head_ = 0, event_count_ = 0;
    uint64_t events_dropped_ = 0;
    uint8_t next_value_node_ = 1;  // round robin of values and channels when the budget is short
};

// How often the program polls the publisher: twice per value interval of `rate`
// (messages per second and node), so that a node's values are not held back a whole
// extra interval by the poll; 50 ms at most (states and events), 1 ms at least.
unsigned poll_interval_ms(double rate);

// Seconds since the epoch with microseconds, as a JSON number: 1702900000.123456.
std::string json_time(int64_t time_us);
// A JSON string with its quotes.
std::string json_string(const std::string &text);

}  // namespace gateway

#endif
