// vexa-uevent: injects one kobject uevent into the simulated appliance's event source.
//   vexa-uevent online|offline|<HDMI_STATE value>   (under the same VEXA_ROOT as the daemon)
// The same as "vexa-sim uevent VALUE". Exit status 0 when the datagram was delivered, 1
// otherwise.
#include <cstdio>

#include "sim/control_client.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <HDMI_STATE value>\n", argv[0]);
        return 1;
    }
    return vexa::sim::control_main({"uevent", argv[1]}, "vexa-uevent") == 0 ? 0 : 1;
}
