// Driver interface of the HDMI hot-plug detector "/dev/HPD". Shared by the daemon
// (qxHdmi::GetHPDStatus) and the simulator (platform/sim/tv.cpp).
#pragma once

namespace vexa::hpd {

// The cable state: 1 when a sink is connected, 0 when not. Argument: pointer to an int
// that receives it. The request number is the board driver's, matched whole.
constexpr unsigned long HPD_GET_STATE = 0x80044864;

}  // namespace vexa::hpd
