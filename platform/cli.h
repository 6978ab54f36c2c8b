// What the appliance's command-line programs share: the help option.
#pragma once

#include <cstring>

namespace vexa {

// True for "--help" or "-h".
inline bool IsHelp(const char* arg) {
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

}  // namespace vexa
