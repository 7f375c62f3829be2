// NMT master (CiA 301): module control commands to the selected node, and the reset
// commands with the wait for the node's boot-up message.
#include "canopen/nmt.h"

#include "base/host_imports.h"
#include "base/waits.h"
#include "base/cia301.h"
#include "canopen/heartbeat.h"
#include "canopen/tx_queue.h"
#include "model/device_state.h"

static const int BOOTUP_ROUNDS = 51;       // tests of nmt_state, about 6.1 s in all
static const int BOOTUP_ROUND_TICKS = 6;   // 120 ms between two tests
static const uint32_t SEND_FAILED_WAIT_US = 1000000;

void nmt_send(uint8_t command) {
    if (!node_id_valid((uint8_t)device_state.node_id)) return;  // never node-id 0: all nodes
    can_frame frame;
    msg_zero(&frame);
    frame.identifier = COB_NMT;
    frame.data[0] = command;
    frame.data[1] = (uint8_t)device_state.node_id;
    frame.length = 2;
    (void)tx_enqueue(&frame);  // a failure shows in tx_status
}

void nmt_reset_and_wait(uint8_t command) {
    if (command != NMT_RESET_NODE && command != NMT_RESET_COMMUNICATION) return;

    // Watchdog off, state forgotten; tx_status then shows only failures of this send.
    heartbeat_unwatch();
    device_state.nmt_state = NMT_STATE_UNKNOWN;
    device_state.tx_status = 0;

    if (node_id_valid((uint8_t)device_state.node_id)) {
        nmt_send(command);
        if (device_state.tx_status != 0) {
            wait_us(SEND_FAILED_WAIT_US);
            return;
        }
    }
    // The heartbeat consumer sets nmt_state to 0 when the boot-up message arrives.
    for (int round = 0; round < BOOTUP_ROUNDS; ++round) {
        wait_for_ticks(BOOTUP_ROUND_TICKS);
        if (device_state.nmt_state == NMT_STATE_BOOTUP) break;
    }
}
