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

#endif
