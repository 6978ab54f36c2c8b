// vexa-sim: changes the simulated appliance's devices while a program runs on them (under the
// same VEXA_ROOT), and shows their state.
//   vexa-sim help                        the commands the running simulator knows
//   vexa-sim show                        its state (the JSON of $VEXA_ROOT/sim/state.json)
//   vexa-sim camera 0 stall on           ... and the other commands of "help"
//   vexa-sim uevent online               a hot-plug event to the daemon (as vexa-uevent)
// Exit status 0 done, 1 refused (the reason on standard error), 2 no simulator or usage.
#include <string>
#include <vector>

#include "sim/control_client.h"

int main(int argc, char** argv) {
    return vexa::sim::control_main(std::vector<std::string>(argv + 1, argv + argc), "vexa-sim");
}
