// Start and stop of the plug-in: the reset of its state and the body of its tick.
#ifndef TESK_PLUGIN_LIFECYCLE_H
#define TESK_PLUGIN_LIFECYCLE_H

#include "base/tick.h"
#include "base/waits.h"

void reset_plugin_state(void);
// The tick body: the CANopen services' step, then the panel's refresh.
void plugin_tick(void);

#endif
