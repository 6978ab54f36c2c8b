// vexa-uevent: injects one kobject uevent into the simulated appliance's event source.
//   vexa-uevent online|offline|<HDMI_STATE value>   (under the same VEXA_ROOT as the daemon)
// The same as "vexa-sim uevent VALUE". Exit status 0 when the datagram was delivered, 1
// otherwise (or when the usage of --help could not be written), 2 on wrong usage.
#include <cstdio>

#include "sim/control_client.h"
#include "cli.h"

namespace {

constexpr char kUsage[] =
    "usage: vexa-uevent online|offline|<HDMI_STATE value>\n"
    "Sends the hot-plug event \"HDMI_STATE=VALUE\" to the daemon of $VEXA_ROOT.\n";

int Run(int argc, char** argv) {
    if (argc == 2 && vexa::IsHelp(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return vexa::sim::control_main({"uevent", argv[1]}, "vexa-uevent") == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    return vexa::RunCheckingStdout("vexa-uevent", Run, argc, argv);
}
