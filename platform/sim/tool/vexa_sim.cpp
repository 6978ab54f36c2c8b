// vexa-sim: changes the simulated appliance's devices while a program runs on them (under the
// same VEXA_ROOT), and shows their state.
//   vexa-sim help                        the commands the running simulator knows
//   vexa-sim show                        its state (the JSON of $VEXA_ROOT/sim/state.json)
//   vexa-sim camera 0 stall on           ... and the other commands of "help"
//   vexa-sim uevent online               a hot-plug event to the daemon (as vexa-uevent)
//   vexa-sim --help                      this usage (no simulator needed)
// Exit status 0 done, 1 refused (the reason on standard error: a file the simulator cannot
// read) or standard output failed, 2 no simulator or usage (words or values a command does
// not take).
#include <cstdio>
#include <string>
#include <vector>

#include "sim/control_client.h"
#include "cli.h"

namespace {

int Run(int argc, char** argv) {
    if (argc == 2 && vexa::IsHelp(argv[1])) {
        std::printf(
            "usage: vexa-sim COMMAND [ARGUMENTS...]\n"
            "Changes the simulated devices of the program running on $VEXA_ROOT while it runs.\n"
            "  vexa-sim help          the commands the running simulator knows\n"
            "  vexa-sim show          its state (as in $VEXA_ROOT/sim/state.json)\n"
            "  vexa-sim uevent VALUE  a hot-plug event \"HDMI_STATE=VALUE\" to the daemon\n"
            "Files named in a command are read by the program that runs the simulator: give\n"
            "absolute paths. Exit status 0 done, 1 refused, 2 no simulator or a usage error.\n");
        return 0;
    }
    return vexa::sim::control_main(std::vector<std::string>(argv + 1, argv + argc), "vexa-sim");
}

}  // namespace

int main(int argc, char** argv) {
    return vexa::RunCheckingStdout("vexa-sim", Run, argc, argv);
}
