// The simulated bus: a ferro channel with one simulated HV module on it, for the
// stand-in host and the tests.
#ifndef TESK_SIM_SIM_BUS_H
#define TESK_SIM_SIM_BUS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ferro/ferro.h"
#include "sim/hv_module.h"

namespace sim {

using ferro::Channel;
using ferro::ErrorHandler;
using ferro::FrameHandler;

// The simulated bus: one HvModule, powered on when the channel is made.
struct SimOptions {
    ModuleConfig module;         // node_id 1 by default
    uint32_t latency_ms = 1;     // delay between send() and the module seeing the frame
    // What the module sends by itself (heartbeats, TPDOs, held SDO answers) reaches the
    // frame handler at the first main-loop wake-up after it falls due, and at the
    // latest this long after: a panel that ticks every 20 ms gets its frames in one
    // batch before each tick, and the bus wakes the loop by itself only when nothing
    // else does. 0: wake exactly when each frame falls due.
    uint32_t delivery_slack_ms = 20;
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

    // The module. What a caller does to it directly (a frame, its power) shows on the
    // bus within 2 ms: the module is advanced, and what it sends delivered, from the
    // main loop, never inside this call, so its state is never ahead of its frames.
    HvModule &module();
    Faults &faults();
    // Frames sent but not yet seen by the module.
    size_t pending_to_module() const;

private:
    struct DueSource;  // the GLib source that delivers the module's frames when due
    static int on_latency(void *self);
    int64_t due_us() const;
    int64_t wake_us() const;
    int64_t module_due_us() const;
    void sync_clock();
    void pass_pending_to_module();
    void deliver_from_module();

    SimOptions options_;
    std::string name_ = "sim0";
    std::unique_ptr<HvModule> module_;
    std::vector<can_frame> pending_;
    std::vector<can_frame> passing_;  // pending_'s frames while the module takes them
    std::vector<can_frame> batch_;    // the module's frames on their way to the handler
    FrameHandler frames_;
    ErrorHandler errors_;
    bool running_ = false;
    bool delivering_ = false;  // the handler is running with batch_
    bool looked_at_ = false;  // module() was called: advance and deliver within 2 ms
    int64_t clock_us_ = 0;  // monotonic time up to which the module has been advanced
    unsigned latency_source_ = 0;
    DueSource *due_source_ = nullptr;
};

// Makes the simulated bus; fails (null, with a reason) for a node-id outside 1 to 127.
std::unique_ptr<SimChannel> open_sim(const SimOptions &options, std::string *error);

}  // namespace sim

#endif
