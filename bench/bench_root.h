// The root the benchmarks that run the appliance's code work under.
#pragma once

#include <string>

namespace vexa_bench {

// Makes a root of its own and names it in VEXA_ROOT, unless VEXA_ROOT names one already,
// and the directories the daemon expects under either. Returns the root it made ("" when
// VEXA_ROOT named one), for RemoveRoot at the end; `ok` false when none could be made.
std::string MakeRoot(bool* ok);
// Removes a root MakeRoot made (or a folder in one); nothing for "". What writes under the
// root from threads of its own (the simulator) is stopped first, so nothing is left there.
// A root that cannot be removed is named on standard error.
void RemoveRoot(const std::string& root);

}  // namespace vexa_bench
