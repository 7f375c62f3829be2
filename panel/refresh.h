// The panel's refresh on the tick: the one place that turns what the services left in
// device_state into the status list and the live values.
#ifndef TESK_PANEL_REFRESH_H
#define TESK_PANEL_REFRESH_H

// Called on every tick after the services' step; acts on every sixth one.
void refresh_panel(void);

#endif
