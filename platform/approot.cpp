// Appliance path root (see approot.h).
#include "approot.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace vexa {

// Read anew on each call. "/tmp/r//" gives "/tmp/r", and "/" gives the empty root, as if unset.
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
    // Starts past the leading slash and leaves out the last part: without a root,
    // "/data/misc/vexa.log" makes "/data" and then "/data/misc". A directory already there is no
    // failure.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

namespace {

struct RootWriters {
    std::mutex mutex;
    std::vector<void (*)()> stops;
    bool stopped = false;
};

RootWriters& root_writers() {
    static RootWriters* w = new RootWriters;  // never destroyed: writers stop at exit too
    return *w;
}

}  // namespace

void on_stop_root_writers(void (*stop)()) {
    RootWriters& w = root_writers();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        if (!w.stopped) {
            w.stops.push_back(stop);
            return;
        }
    }
    // Reached only after stop_root_writers has run; called without the lock.
    stop();
}

void stop_root_writers() {
    RootWriters& w = root_writers();
    std::vector<void (*)()> stops;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.stopped = true;
        // Emptied under the lock so that each stop runs once, then run without it, so a stop may
        // register another without locking up.
        stops.swap(w.stops);
    }
    for (auto stop : stops) stop();
}

}  // namespace vexa
