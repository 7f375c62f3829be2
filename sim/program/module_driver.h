// The simulated HV modules of tesk-sim run in real time: module time follows the
// monotonic clock, and the driver wakes only when a module has something due
// (HvModule::ms_until_due) or a frame arrives, so an idle crate costs no processor time.
//
// The modules of a crate share one clock and one wake-up: at the time the first of them
// has a frame due, every module is advanced by the time elapsed, once, and all the
// frames that fell due reach the output together, in bus order (the modules in the
// order they were added, each module's frames in its own order).
#ifndef TESK_SIM_PROGRAM_MODULE_DRIVER_H
#define TESK_SIM_PROGRAM_MODULE_DRIVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/hv_module.h"

namespace sim {

class ModuleDriver {
public:
    // Gets every frame the modules put on the bus, in bus order, from the main loop.
    using Output = std::function<void(const std::vector<can_frame> &frames)>;

    explicit ModuleDriver(Output output);
    ~ModuleDriver();
    ModuleDriver(const ModuleDriver &) = delete;
    ModuleDriver &operator=(const ModuleDriver &) = delete;

    // A module on the bus, powered on by start().
    HvModule &add(const ModuleConfig &config, const Faults &faults);
    // Powers the modules on; their clock starts now.
    void start();
    // A frame from the bus reaches every module now; their answers go out at once.
    void receive(const can_frame &frame);

    size_t size() const { return modules_.size(); }
    HvModule &module(size_t i) { return *modules_[i]; }

private:
    struct DueSource;
    static int on_due(void *self);
    void sync_clock(int64_t now_us);
    void flush();
    void schedule();

    std::vector<std::unique_ptr<HvModule>> modules_;
    Output output_;
    bool running_ = false;
    int64_t clock_us_ = 0;  // monotonic time up to which the modules have been advanced
    DueSource *source_ = nullptr;
    std::vector<can_frame> taken_;  // one module's frames, its storage kept
    std::vector<can_frame> batch_;  // every module's frames of one wake-up
};

}  // namespace sim

#endif
