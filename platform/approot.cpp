// Appliance path root (see approot.h).
#include "approot.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace vexa {

std::string appliance_root() {
    const char* root = std::getenv("VEXA_ROOT");
    if (root == nullptr) return {};
    std::string r(root);
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
}

std::string appliance_path(std::string_view fixed) {
    if (fixed.empty() || fixed.front() != '/') return std::string(fixed);
    return appliance_root() + std::string(fixed);
}

bool make_parent_dirs(std::string_view fixed) {
    std::string path = appliance_path(fixed);
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace vexa
