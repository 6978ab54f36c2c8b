// Fuzz target: one kobject uevent through the HDMI state parser.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qxDetector.h"

// Feeds arbitrary bytes to ParseUevent as one terminated message and traps unless any state it
// returns lies inside the buffer, directly after HDMI_STATE=.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The cut keeps one byte of kMsgMax for the terminator.
    if (size >= qxDetector::kMsgMax) size = qxDetector::kMsgMax - 1;
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    const char* state = qxDetector::ParseUevent(buf.data(), static_cast<int>(size));
    if (state != nullptr) {
        if (state < buf.data() + 1 || state > buf.data() + size) __builtin_trap();
        if (std::memcmp(state - 11, "HDMI_STATE=", 11) != 0) __builtin_trap();
        volatile size_t n = std::strlen(state);
        (void)n;
    }
    return 0;
}
