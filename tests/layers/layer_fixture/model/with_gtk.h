// The device state with GTK in it: the checker must refuse it.
#include <gtk/gtk.h>
