// Conversion between the kernel's SocketCAN frame (struct can_frame of <linux/can.h>,
// 16 bytes, CAN_MTU) and our 20-byte can_frame record, and the checks made before a
// raw CAN socket is opened. Pure functions: no socket is touched.
//
// The two structs share a name, so this header never includes <linux/can.h>: kernel
// frames are passed as the bytes read from or written to the socket.
#ifndef TESK_PLATFORM_FERRO_SOCKETCAN_CODEC_H
#define TESK_PLATFORM_FERRO_SOCKETCAN_CODEC_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/can_frame.h"

namespace ferro {

// sizeof(struct can_frame) in <linux/can.h>, the size of every classic frame read
// from a raw CAN socket (CAN_MTU).
constexpr size_t kKernelFrameSize = 16;

enum class RxVerdict {
    deliver,      // *out holds the frame
    error_frame,  // CAN_ERR_FLAG set: bus error report, not delivered
    malformed,    // wrong size (e.g. a CAN FD frame) or DLC above 8: dropped
};

// One kernel frame as read from the socket into our record: 29-bit identifiers get
// CAN_FLAG_EXTENDED, remote frames CAN_FLAG_REMOTE (with no data); data bytes past the
// length are 0.
RxVerdict decode_kernel_frame(const void *bytes, size_t size, can_frame *out);

// Our record into kernel bytes for write(). False, with a reason, when the frame
// fails check_outgoing_frame.
bool encode_kernel_frame(const can_frame &frame, unsigned char (&out)[kKernelFrameSize],
                         std::string *error);

// Empty when `name` can be an interface name (1 to IFNAMSIZ-1 characters, no '/',
// no blank or control character, not "." or ".."); otherwise what is wrong.
std::string check_interface_name(const std::string &name);

// Empty when an interface of this hardware type (ARPHRD_*) and with these flags
// (IFF_*) can carry our frames; otherwise the one-line reason.
std::string interface_problem(const std::string &name, unsigned hardware_type, unsigned flags);

class Channel;

// A SocketCAN channel on a socket that is already open and bound, taken over (closed
// with the channel). Every datagram on it is one kernel frame. open_socketcan() uses
// it; tests hand it one end of a datagram socket pair to stand in for the bus.
std::unique_ptr<Channel> adopt_socketcan_socket(int fd, const std::string &interface_name);

}  // namespace ferro

#endif
