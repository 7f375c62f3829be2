// libferro: the CAN adapter library of the stand-in host. It gives the plug-in
// msg_zero, and gives the host its CAN channels: a raw SocketCAN socket bound to
// one interface, and a simulated bus with the HV module on it.
//
// Every channel hands received frames to its handler in batches, from the GLib
// main loop (default main context), never from inside send().
#ifndef TESK_PLATFORM_FERRO_FERRO_H
#define TESK_PLATFORM_FERRO_FERRO_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "canopen/can_frame.h"
#include "sim/hv_module.h"

extern "C" {
// Clears all 20 bytes of the record (the plug-in builds every frame from a cleared one).
void msg_zero(can_frame *frame);
}

namespace ferro {

// A batch of received frames, in bus order. The handler may modify the records.
using FrameHandler = std::function<void(std::vector<can_frame> &batch)>;
// A problem of the channel after it was opened (interface went down, read error).
using ErrorHandler = std::function<void(const std::string &message)>;

class Channel {
public:
    virtual ~Channel() = default;

    // The interface name as candump shows it: "can0", or "sim0" for the simulated bus.
    virtual const std::string &name() const = 0;

    // Puts one frame on the bus. False, with a one-line reason in *error (if given),
    // when the frame is malformed or the bus refuses it.
    virtual bool send(const can_frame &frame, std::string *error) = 0;

    // From now on, received frames go to `frames` and channel problems to `errors`
    // (which may be empty). Calling start again replaces the handlers.
    virtual void start(FrameHandler frames, ErrorHandler errors = nullptr) = 0;

    // No more deliveries: the handlers are dropped and the channel's main-loop
    // sources removed. start() may follow.
    virtual void stop() = 0;
};

// Checks a frame that the host is asked to send: length 0 to 8, identifier within
// 11 bits (or 29 bits with CAN_FLAG_EXTENDED). Other flag bits are ignored.
bool check_outgoing_frame(const can_frame &frame, std::string *error);

// Opens a raw CAN socket bound to `interface_name`. On failure returns null and a
// one-line reason: invalid name, "no such CAN interface: X", not a CAN interface,
// interface down, no CAN support in the kernel, bind failure.
std::unique_ptr<Channel> open_socketcan(const std::string &interface_name, std::string *error);

// The simulated bus: one sim::HvModule, powered on when the channel is made.
struct SimOptions {
    sim::ModuleConfig module;    // node_id 1 by default
    uint32_t latency_ms = 1;     // delay between send() and the module seeing the frame
    uint32_t clock_step_ms = 2;  // period of the source that advances module time
    bool power_on = true;        // call power_on() at once (boot-up message after boot_delay_ms)
};

class SimChannel : public Channel {
public:
    explicit SimChannel(const SimOptions &options);
    ~SimChannel() override;
    SimChannel(const SimChannel &) = delete;
    SimChannel &operator=(const SimChannel &) = delete;

    const std::string &name() const override;
    // Accepts any well-formed frame; the module receives it from the main loop after
    // latency_ms. Frames keep their order.
    bool send(const can_frame &frame, std::string *error) override;
    // Module time starts running here: it follows g_get_monotonic_time from now on.
    void start(FrameHandler frames, ErrorHandler errors = nullptr) override;
    void stop() override;

    sim::HvModule &module();
    sim::Faults &faults();
    // Frames sent but not yet seen by the module.
    size_t pending_to_module() const;

private:
    static int on_latency(void *self);
    static int on_clock(void *self);
    void sync_clock();
    void pass_pending_to_module();
    void deliver_from_module();

    SimOptions options_;
    std::string name_ = "sim0";
    std::unique_ptr<sim::HvModule> module_;
    std::vector<can_frame> pending_;
    FrameHandler frames_;
    ErrorHandler errors_;
    bool running_ = false;
    int64_t clock_us_ = 0;  // monotonic time up to which the module has been advanced
    unsigned latency_source_ = 0;
    unsigned clock_source_ = 0;
};

// Makes the simulated bus; fails (null, with a reason) for a node-id outside 1 to 127.
std::unique_ptr<SimChannel> open_sim(const SimOptions &options, std::string *error);

}  // namespace ferro

#endif
