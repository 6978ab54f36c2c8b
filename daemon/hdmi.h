// HDMI unit: the control server and uevent listener g_hpd and the TV output g_Hdmi, built
// in that order before main runs.
#pragma once

#include "qxDetector.h"
#include "qxHdmi.h"

extern qxDetector g_hpd;
extern qxHdmi g_Hdmi;
