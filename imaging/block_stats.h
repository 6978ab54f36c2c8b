// Internals of the block statistics and the template search, shared with their tests.
#pragma once

#include <cstdint>
#include <vector>

namespace vexa_imaging {

// Largest template region side and block count the search takes on.
constexpr long kMaxRegionSide = 65535;
constexpr long kMaxBlocks = 4096;
// Offsets must fit their 16-bit halves of the packed result.
constexpr long kMaxOffset = 32768;

// A block of a pixel buffer, clipped to the buffer, with its row addressing.
struct BlockWalk {
    enum Mode { kColour, kGrey, kPlane };
    Mode mode = kColour;
    int64_t bytes = 0;
    int64_t stride = 0;
    int64_t rows = 0;
    bool flipped = false;
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    // False when the depth code is unknown or the clipped block has no pixels.
    bool Set(long width, long height, long depth, long x, long y, long bw, long bh);
    unsigned char* Row(unsigned char* buf, int64_t block_row) const;
    int64_t Count() const { return (x1 - x0) * (y1 - y0); }
};

const long* Squares();
// Grey value of a pixel through the RGB-to-YUV table `t`.
unsigned GreyOf(const long* t, unsigned b, unsigned g, unsigned r);

// The template search on pictures in memory: the image's pixels (stored rows of
// RowStride(width, bpp / 8) bytes) and the template's rank vectors.
struct SearchGrid {
    long bw, bh, cols, rows, range, step, skip;
};
struct SearchResult {
    long best_x = 0;
    long best_y = 0;
    int64_t best_score = 0;
};
// Rank vector of a statistic: for i < j, the higher value (the lower number on a tie)
// outranks the other.
std::vector<long> Ranks(const std::vector<long>& values);
SearchResult SearchImage(const unsigned char* pixels, long width, long height, long bpp,
                         const SearchGrid& grid, const std::vector<long>& rank_mean,
                         const std::vector<long>& rank_variance);

}  // namespace vexa_imaging
