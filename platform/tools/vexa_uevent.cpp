// vexa-uevent: injects one kobject uevent into the simulated appliance's event source.
//   vexa-uevent online|offline|<HDMI_STATE value>   (under the same VEXA_ROOT as the daemon)
// Exit status 0 when the datagram was delivered, 1 otherwise.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "uevent.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <HDMI_STATE value>\n", argv[0]);
        return 1;
    }
    std::string event("change@/devices/virtual/switch/hdmi");
    event.push_back('\0');
    for (const char* field :
         {"ACTION=change", "DEVPATH=/devices/virtual/switch/hdmi", "SUBSYSTEM=switch"}) {
        event += field;
        event.push_back('\0');
    }
    event += std::string("HDMI_STATE=") + argv[1];
    event.push_back('\0');
    if (vexa::uevent::uevent_send(event.data(), event.size()) != 0) {
        std::fprintf(stderr, "vexa-uevent: %s: %s\n", vexa::uevent::sim_socket_path().c_str(),
                     std::strerror(errno));
        return 1;
    }
    return 0;
}
