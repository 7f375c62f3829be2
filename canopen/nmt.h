// NMT master commands to the selected node, and the reset with its boot-up wait.
#ifndef TESK_CANOPEN_NMT_H
#define TESK_CANOPEN_NMT_H

#include <stdint.h>

enum {
    NMT_START_REMOTE_NODE = 0x01,
    NMT_STOP_REMOTE_NODE = 0x02,
    NMT_ENTER_PRE_OPERATIONAL = 0x80,
    NMT_RESET_NODE = 0x81,
    NMT_RESET_COMMUNICATION = 0x82,
};

void nmt_send(uint8_t command);
void nmt_reset_and_wait(uint8_t command);

#endif
