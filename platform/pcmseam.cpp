// The audio-capture seam (see pcmseam.h): simulated sources by card and device.
#include "pcmseam.h"

#include <map>
#include <mutex>
#include <utility>

namespace vexa::pcm {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::pair<unsigned int, unsigned int>, std::shared_ptr<CaptureSource> > sources;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: sources may outlive static dtors
    return *r;
}

}  // namespace

void register_capture(unsigned int card, unsigned int device,
                      std::shared_ptr<CaptureSource> source) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (source)
        r.sources[{card, device}] = std::move(source);
    else
        r.sources.erase({card, device});
}

std::shared_ptr<CaptureSource> find_capture(unsigned int card, unsigned int device) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.sources.find({card, device});
    return it == r.sources.end() ? nullptr : it->second;
}

}  // namespace vexa::pcm
