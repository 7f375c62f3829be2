// Live values in the read-only entries, the output controls, the lock of the command
// widgets and the panel reset.
#ifndef TESK_PANEL_LIVE_DISPLAY_H
#define TESK_PANEL_LIVE_DISPLAY_H

void show_channel_values(void);
void show_temperatures(void);
void show_voltages(void);
void show_row_dacs(void);
void update_output_controls(void);
void lock_controls(void);
void unlock_controls(void);
void reset_panel(void);
// Acts on device_state.node_events: a node lost or reset by itself shows no value of
// before and no icon of a setpoint that it held, and a reset one is no longer checked.
void show_node_events(void);

#endif
