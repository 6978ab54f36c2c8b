// Where the samples of a 4:2:0 picture stand, and the row converter to packed BGR(A) that
// YV12toRGB and the snapshot share. Internal to the library. No state: any thread may call,
// each on its own buffers.
#pragma once

#include <cstdint>

namespace vexa_imaging {

// The rows of the YUV-to-RGB table (five sub-tables of 256): entry i is
// (clamp(i, kSampleMin, kSampleMax) - centre) * factor, in 8.8 fixed point.
struct YuvToRgbRow {
    int centre;
    int factor;
};
enum YuvToRgbSub { kLuma = 0, kCrToRed, kCrToGreen, kCbToGreen, kCbToBlue };
constexpr int kSampleMin = 16, kSampleMax = 240;
// The green rows are negated by centring the other way.
constexpr YuvToRgbRow kYuvToRgbRows[5] = {
    {16, 298}, {128, 408}, {128, -208}, {128, -100}, {128, 517}};

// Entry i of sub-table `sub` as Init_YUVtoRGB builds it.
constexpr long YuvToRgbEntry(int sub, int i) {
    const long c = i < kSampleMin ? kSampleMin : (i > kSampleMax ? kSampleMax : i);
    return (c - kYuvToRgbRows[sub].centre) * long(kYuvToRgbRows[sub].factor);
}

// The chroma planes of a W x H picture (W = width rounded up to even, H = |height|).
struct ChromaLayout {
    bool interleaved;
    int cb_offset;  // interleaved: byte of Cb within the pair
    int cr_offset;
    unsigned char* cb_plane;  // planar layouts; interleaved: the one plane
    unsigned char* cr_plane;
    long stride;  // bytes from one chroma row to the next
};

// Layout `type` (0 NV12, 1 NV21, 2 I420, else YV12); a NULL chroma address means directly
// behind the Y plane.
ChromaLayout ChromaOf(unsigned char* luma, unsigned char* chroma, long W, long H,
                      unsigned char type);

// A 4:2:0 picture to convert: luma rows W bytes apart, one Cb and one Cr sample per 2 x 2
// block, `step` bytes from one block's sample to the next (2 interleaved, 1 planar).
struct YuvSource {
    const unsigned char* y;
    const unsigned char* cb;
    const unsigned char* cr;
    long width;
    long rows;
    long luma_stride;
    long chroma_stride;
    int step;
};
YuvSource SourceOf(unsigned char* y, unsigned char* chroma, long width, long height,
                   unsigned char type);

// What becomes of the fourth byte of a 32-bit pixel: kept as it is (the vector kernels store
// whole pixels, with the fourth byte they read), or set to 0xFF.
enum class FourthByte { kKeep, kOpaque };

// Where the converted rows go: source row r to `out` + (r - first) * step (negative steps
// run upwards), pixels of `bytes` (3 or 4). Only a row's width x bytes are written.
struct RowTarget {
    unsigned char* out;
    long first;
    long step;
    int bytes;
    FourthByte fourth;
};

// Converts source rows [first, first + count): each byte is the sum of the pixel's entries
// of the YUV-to-RGB table `table` (1280 entries), shifted right by 8 and clamped to 0..255.
// Uses the fastest kernel of the machine; the vector kernels compute the entries in 16-bit
// lanes and serve only the table Init_YUVtoRGB builds (any other is looked up).
void ConvertRows(const YuvSource& src, const long* table, long count, const RowTarget& to);

// The kernels, for tests that hold each to the same bytes.
enum class RowKernel { kLookUp, kSse2, kAvx2 };
// False (nothing converted) when the machine or the build lacks `kernel`, or a vector
// kernel is given another table.
bool ConvertRowsWith(RowKernel kernel, const YuvSource& src, const long* table, long count,
                     const RowTarget& to);

#if defined(__x86_64__)
// In its own file, built for AVX2; call only where the processor has it.
void ConvertRowsAvx2(const YuvSource& src, const long* table, long count, const RowTarget& to);
#endif

}  // namespace vexa_imaging
