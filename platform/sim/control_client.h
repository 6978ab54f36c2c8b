// The client side of the simulator's run-time control (control.h), for vexa-sim and
// vexa-uevent. Links no simulated device.
#pragma once

#include <string>
#include <vector>

namespace vexa::sim {

// "$VEXA_ROOT/sim/control".
std::string control_socket_path();

// Sends one command to the simulator serving this root. Returns 0 with the verb's output in
// *reply, 1 with the simulator's reason for refusing it, or 2 with what is wrong with its
// words, when no simulator answered or its answer could not be read to its end (*reply
// says why).
int control_request(const std::vector<std::string>& words, std::string* reply);

// The whole vexa-sim program: runs the command in `words` (argv after the program name) and
// prints its result; returns the exit status (0 done, 1 refused, 2 no simulator or usage; a
// reply that cannot be written to standard output is the caller's to report).
// The verb "uevent VALUE" is carried out here: it sends the hot-plug event carrying
// "HDMI_STATE=VALUE" to the daemon's event socket, as vexa-uevent does.
int control_main(const std::vector<std::string>& words, const char* program);

}  // namespace vexa::sim
