// The board's HDMI hot-plug detector driver ("/dev/HPD"). Included by the TV output unit
// (qxHdmi::GetHPDStatus) and the simulated detector (platform/sim/tv.cpp); abi.h has the
// convention.
#pragma once

#include <linux/ioctl.h>

// The cable state: 1 when a sink is connected, 0 when not. Argument: pointer to an int that
// receives it.
constexpr unsigned long HPD_GET_STATE = 0x80044864;
static_assert(HPD_GET_STATE == _IOR('H', 0x64, int));
