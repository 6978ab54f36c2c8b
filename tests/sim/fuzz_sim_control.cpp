// Fuzz target: requests to the simulator's run-time control, as they come over its socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    const std::string answer = vexa::sim::answer_request(request);
    const bool ok = answer.rfind("OK\n", 0) == 0;
    const bool refused =
        (answer.rfind("ERR ", 0) == 0 || answer.rfind("USAGE ", 0) == 0) && answer.back() == '\n';
    if (!ok && !refused) std::abort();
    return 0;
}
