// HDMI unit: the globals g_hpd and g_Hdmi (this order is their build order).
#include "hdmi.h"

qxDetector g_hpd;
qxHdmi g_Hdmi;
