// What the host hands to the plug-in's lxpg_load_session and reads back in
// lxpg_keyval_get_int (host.cpp and host_exports.cpp).
#ifndef TESK_PLATFORM_LORVEX_HOST_SESSION_RECORD_H
#define TESK_PLATFORM_LORVEX_HOST_SESSION_RECORD_H

#include <cstdint>

namespace lorvex {

// The record handed to lxpg_load_session: one stored value, as an int when its text
// is a decimal number.
struct SessionRecord {
    static constexpr uint32_t kMagic = 0x4C585652;  // "LXVR"
    uint32_t magic = kMagic;
    bool has_int = false;
    int value = 0;
};

}  // namespace lorvex

#endif
