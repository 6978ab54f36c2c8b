// The simulated appliance's start in every program that links its devices: the run-time
// control is served from the start, as the board's hardware is there from the start.
#include "sim/control.h"

namespace {

[[maybe_unused]] const bool kControl = (vexa::sim::start_control(), true);

}  // namespace
