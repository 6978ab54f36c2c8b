// Arbitrary frames, sizes, layouts and row ranges through every row converter kernel this
// machine has: each must write exactly the bytes the table look-ups write, and nothing
// outside the rows.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "colour_rows.h"
#include "pan-tilt.h"

using namespace vexa_imaging;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    // Six bytes of shape, then the frame's bytes (repeated to fill it).
    const long width = 1 + long(data[0] | data[1] << 8) % 600;
    const long rows = 1 + data[2] % 24;
    const unsigned char type = data[3] & 3;
    const int bytes = data[3] & 4 ? 3 : 4;
    const FourthByte fourth = data[3] & 8 ? FourthByte::kOpaque : FourthByte::kKeep;
    const bool upwards = data[3] & 16;
    const long first = data[4] % rows;
    const long count = 1 + data[5] % (rows - first);
    const long W = (width + 1) & ~1L;
    std::vector<unsigned char> frame(size_t(W * rows + W * ((rows + 1) / 2)));
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = size > 6 ? data[6 + i % (size - 6)] : static_cast<unsigned char>(i * 37);
    }
    const YuvSource src = SourceOf(frame.data(), nullptr, width, rows, type);
    const long* table = Init_YUVtoRGB(nullptr);
    const long stride = (bytes * width + 3) & ~3L, guard = 64;
    std::vector<unsigned char> start(size_t(stride * count + 2 * guard));
    for (size_t i = 0; i < start.size(); ++i) start[i] = static_cast<unsigned char>(i * 13 + 5);
    const long row0 = guard + (upwards ? (count - 1) * stride : 0);
    RowTarget to = {nullptr, first, upwards ? -stride : stride, bytes, fourth};
    std::vector<unsigned char> want = start;
    to.out = want.data() + row0;
    ConvertRowsWith(RowKernel::kLookUp, src, table, count, to);
    for (RowKernel kernel : {RowKernel::kSse2, RowKernel::kAvx2}) {
        std::vector<unsigned char> got = start;
        to.out = got.data() + row0;
        if (ConvertRowsWith(kernel, src, table, count, to) && got != want) std::abort();
    }
    return 0;
}
