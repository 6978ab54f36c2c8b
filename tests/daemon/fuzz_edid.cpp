// Fuzz target: the bytes a TV answers on DDC, through reading, caching and every query.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "libedid.h"
#include "sim/ddc.h"

// Installs the input as the simulated display's EDID, then opens, reads and queries it. Query
// results are ignored: a fault shows only as a crash or a sanitizer report. The EDID must be set
// before EDIDOpen, and queries run only after a successful read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    // The extension count is one byte, so an EDID has at most 1 + 255 blocks.
    if (size > 256 * 128) size = 256 * 128;
    std::vector<uint8_t> edid(data, data + size);
    // Valid checksums, so the blocks get past the reader to the parser.
    for (size_t b = 0; b + 128 <= edid.size(); b += 128) {
        unsigned sum = 0;
        for (size_t i = 0; i < 127; ++i) sum += edid[b + i];
        // Makes the block sum to 0 modulo 256: a sum of 1000 gives 24, and 1024 is 4 * 256.
        edid[b + 127] = static_cast<uint8_t>(-sum);
    }
    vexa::sim::set_sim_edid(std::move(edid));
    if (EDIDOpen() && EDIDRead()) {
        // One input byte picks all the mode fields: 0x5A gives remainders 0, 1 and 0 for the three
        // fields after the format.
        uint8_t pick = size > 20 ? data[20] : 0;
        HDMIVideoParameter video = {1,
                                    pick % kEDIDVideoFormats,
                                    pick % 3,
                                    (pick >> 2) % 3,
                                    (pick >> 4) % 5,
                                    1 + (pick >> 7),
                                    0,
                                    -1};
        EDIDHDMIModeSupport(&video);
        EDIDColorSpaceSupport(&video);
        EDIDColorDepthSupport(&video);
        EDIDColorimetrySupport(&video);
        int address = 0;
        EDIDGetCECPhysicalAddress(&address);
        for (int st : {-1, 0, 6, 7, 8, 15}) {
            video.hdmi3DFormat = st;
            EDIDVideoResolutionSupport(&video);
        }
        if (pick == 0x5A) display_edid();
    }
    EDIDClose();
    return 0;
}
