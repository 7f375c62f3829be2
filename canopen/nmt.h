// NMT master commands to the selected node, and the reset with its boot-up wait.
#ifndef TESK_CANOPEN_NMT_H
#define TESK_CANOPEN_NMT_H

#include <stdint.h>

#include "base/cia301.h"  // NMT_START_REMOTE_NODE and the other commands

void nmt_send(uint8_t command);
void nmt_reset_and_wait(uint8_t command);

#endif
