// The simulator's run-time control: change simulated devices while a program runs.
//
// A program that links the simulated devices serves the stream socket
// "$VEXA_ROOT/sim/control" (mode 0600; only its own user or root may connect, checked by
// the peer's credentials) from a thread of its own. Of several live programs on one root the
// first serves (a lock file beside the socket decides); a later one takes over when it ends,
// so the long-lived daemon serves once a short-lived command client has gone. One request per
// connection: the words of a command, each ended by a NUL; the client then shuts down its side. The
// answer is "OK\n" and the verb's output, "ERR " and the reason the command was refused, or
// "USAGE " and what is wrong with its words (vexa-sim's status 1 and 2); then the server
// closes the connection.
//
// Verbs are a table that each device extends from its own source file:
//     const VerbRegistrar kCameraVerb({"camera", "camera N stall on|off ...", camera_verb});
// Built in: "help" (every verb's usage line) and "show" (the state of state.h). The client
// side is the program vexa-sim (control_client.h).
//
// Verb functions run on the control thread: they take the device's own lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vexa::sim {

// What became of a command: done; refused (the simulator cannot do it: a file it cannot
// read); or a usage error (words or values the verb does not take).
enum class VerbResult { kDone, kRefused, kUsage };

struct Verb {
    std::string name;   // the first word of the command
    std::string usage;  // one line: the verb and its arguments
    // Carries out the command (words[0] is the verb). Returns kDone and the text to print in
    // *reply, or the failure and the reason in *reply.
    std::function<VerbResult(const std::vector<std::string>& words, std::string* reply)> run;
};

void register_verb(Verb verb);

struct VerbRegistrar {
    explicit VerbRegistrar(Verb verb) { register_verb(std::move(verb)); }
};

// Carries out a command in this process, as the control thread does (no command or an unknown
// verb: a usage error).
VerbResult run_verb(const std::vector<std::string>& words, std::string* reply);

// The answer to one request as it came over the socket (words each ended by a NUL; bytes
// after the last NUL are ignored): "OK\n" and the verb's output, or "ERR " or "USAGE " and the
// reason.
std::string answer_request(const std::string& request);

// Serves the control socket from a thread of its own (once per process; every program that
// links the simulated devices calls it at start). When another live process on the root
// serves it, this one takes over (within a second) once that one has ended.
void start_control();

}  // namespace vexa::sim
