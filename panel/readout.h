// Parameter read-out: fills the panel from the node's object dictionary.
#ifndef TESK_PANEL_READOUT_H
#define TESK_PANEL_READOUT_H

#include <stdint.h>

void read_all(void);
void rows_from_base(void);
void rows_from_group(uint8_t group);
void read_row_setpoints(void);

#endif
