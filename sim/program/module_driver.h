// The simulated HV module run in real time: module time follows the monotonic clock,
// and the driver wakes only when the module has something due (HvModule::ms_until_due)
// or a frame arrives, so an idle module costs no processor time.
#ifndef TESK_SIM_PROGRAM_MODULE_DRIVER_H
#define TESK_SIM_PROGRAM_MODULE_DRIVER_H

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/hv_module.h"

namespace sim {

class ModuleDriver {
public:
    // Gets every frame the module puts on the bus, in bus order, from the main loop.
    using Output = std::function<void(const std::vector<can_frame> &frames)>;

    ModuleDriver(const ModuleConfig &config, const Faults &faults, Output output);
    ~ModuleDriver();
    ModuleDriver(const ModuleDriver &) = delete;
    ModuleDriver &operator=(const ModuleDriver &) = delete;

    // Powers the module on; its clock starts now.
    void start();
    // A frame from the bus reaches the module now; its answers go out at once.
    void receive(const can_frame &frame);

    HvModule &module() { return module_; }

private:
    static int on_due(void *self);
    void sync_clock();
    void flush();
    void schedule();

    HvModule module_;
    Output output_;
    bool running_ = false;
    int64_t clock_us_ = 0;  // monotonic time up to which the module has been advanced
    unsigned timer_ = 0;
    uint64_t timer_ms_ = 0;  // module time at which the timer fires
};

}  // namespace sim

#endif
