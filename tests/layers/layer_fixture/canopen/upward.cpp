// A service that reaches up into the panel: the checker must refuse it.
#include "panel/build.h"
