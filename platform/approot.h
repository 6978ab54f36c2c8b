// The appliance path root: every fixed appliance path this system opens goes through here.
//
// On the board the paths are used as they stand ("/data/misc/vexa.log"). When the
// environment variable VEXA_ROOT names a directory, every absolute fixed path is placed
// under it ("$VEXA_ROOT/data/misc/vexa.log"), so the whole system can run on a host, and
// tests can run side by side, each under a fresh root, without touching /data.
//
// Thread-safe (the paths read the environment only); callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vexa {

// The appliance path for the fixed path `fixed` ("/data/sock_ipc" and the like).
// Relative paths and paths given by users are returned unchanged only when `fixed` is not
// absolute; callers pass only the system's own fixed paths here.
std::string appliance_path(std::string_view fixed);

// The root directory ("" on the board, or VEXA_ROOT without a trailing slash).
std::string appliance_root();

// Creates the directories leading to appliance_path(fixed) (mode 0755), as the board's
// image has them; returns false when one could not be made.
bool make_parent_dirs(std::string_view fixed);

// What writes under the root from threads of its own while a program runs (the simulator's
// TV picture and published state) registers how to stop it. A program that removes its root
// before it ends (a benchmark) calls stop_root_writers() first: each stop returns once its
// writer has finished what it was writing, and the writer writes nothing under the root
// again, also not at the program's exit. Each stop runs once; writers registered after the
// call are stopped at once.
void on_stop_root_writers(void (*stop)());
void stop_root_writers();

}  // namespace vexa
