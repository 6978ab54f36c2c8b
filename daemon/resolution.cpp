// The resolution row in use (see resolution.h).
#include "resolution.h"

int g_resolution_idx = 1;
