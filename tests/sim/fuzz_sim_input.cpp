// Fuzz target: what the simulator reads from outside: setting texts and raw frame files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/settings.h"
#include "sim/testpicture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vexa::sim;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string bad;
    std::vector<Fault> faults = parse_faults(text, &bad);
    for (int r = 0; r <= static_cast<int>(Request::MUNMAP); ++r)
        (void)take_fault(faults, static_cast<Request>(r), r % 3 - 1);
    (void)parse_u32(text);

    // The rest as a raw frame of a size the first bytes choose, as a file source is read.
    if (size < 3) return 0;
    const int w = 2 * (1 + data[0] % 48), h = 2 * (1 + data[1] % 24);
    const uint8_t* frame = data + 3;
    const size_t have = size - 3;
    if (have >= raw420_size(w, h)) {
        std::vector<uint8_t> nv12(nv12_picture_size(w, h));
        raw_to_nv12(data[2] & 1 ? RawKind::Yuv420 : RawKind::Nv12, frame, w, h, nv12.data(),
                    nv12.data() + nv12_cbcr_offset(w, h));
        FrameStamp st;
        (void)read_stamp(nv12.data(), w, h, 1, &st);
    }
    if (have >= size_t(w) * h * 4) {
        FrameStamp st;
        (void)read_stamp(frame, w, h, 4, &st);
    }
    return 0;
}
