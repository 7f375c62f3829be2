// libferro: the CAN adapter library of the stand-in host. It gives the plug-in
// msg_zero, and gives the host the CAN channel interface and its channels: a raw
// SocketCAN socket bound to one interface. The simulated bus, a channel with the
// simulated HV module on it, lives with the simulator (sim/sim_bus.h).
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

#include "base/can_frame.h"

extern "C" {
// Clears all 20 bytes of the record (the plug-in builds every frame from a cleared one).
void msg_zero(can_frame *frame);
}

namespace ferro {

// A batch of received frames, in bus order. The handler may modify the records.
using FrameHandler = std::function<void(std::vector<can_frame> &batch)>;
// A problem of the channel after it was opened (interface went down, read error).
using ErrorHandler = std::function<void(const std::string &message)>;
// A controller error frame as the channel read it: the identifier is the error class
// (CAN_ERR_MASK, without the error flag), the flags are 0, the data the controller's.
using ErrorFrameHandler = std::function<void(const can_frame &error_frame)>;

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

    // Error frames from here on also go to `handler` (after the error handler has had
    // their text). Only a channel on a CAN controller has them; the others keep none.
    virtual void set_error_frame_handler(ErrorFrameHandler handler) { (void)handler; }

    // Received frames lost before the channel could read them (a full receive queue),
    // since the channel was opened, where the channel can tell; 0 elsewhere.
    virtual uint64_t frames_lost() const { return 0; }

    // The bus's bit rate in bit/s where the channel can read it (a SocketCAN interface
    // on a CAN controller); 0 where it cannot.
    virtual uint32_t bit_rate() const { return 0; }
};

// Checks a frame that the host is asked to send: length 0 to 8, identifier within
// 11 bits (or 29 bits with CAN_FLAG_EXTENDED). Other flag bits are ignored.
bool check_outgoing_frame(const can_frame &frame, std::string *error);

// Opens a raw CAN socket bound to `interface_name`. On failure returns null and a
// one-line reason: invalid name, "no such CAN interface: X", not a CAN interface,
// interface down, no CAN support in the kernel, bind failure.
std::unique_ptr<Channel> open_socketcan(const std::string &interface_name, std::string *error);

// The bit rate the SocketCAN interface is set to (its CAN bit timing, over rtnetlink);
// 0 for a virtual interface (vcan), which has none, or an interface that is not there.
uint32_t socketcan_bit_rate(const std::string &interface_name);

}  // namespace ferro

#endif
