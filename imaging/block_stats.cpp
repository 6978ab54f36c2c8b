// Block statistics of pixel buffers (grey or colour means and variances), region loading
// and whole-file reading for the template search.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "block_stats.h"
#include "bmp_form.h"
#include "pan-tilt.h"

using namespace vexa_imaging;

// Computes rounded means and mean squared deviations over a rectangle of a pixel buffer, greys
// such a rectangle in place, and reads a BMP region or a whole file into memory. The buffer
// functions first call BlockWalk::Set, which checks the depth code and fixes the mode, stride and
// clipped bounds; only after it returns true may they loop over Row and divide by Count. They
// share two lookup tables: the squares here, filled on first use, and the RGB-to-YUV table fetched
// with Init_RGBtoYUV(nullptr). The file readers return null on failure and hold no descriptor past
// their return.
long Square_Table[256];

namespace vexa_imaging {

// Entry 1 doubles as the "filled" mark: it is zero in static storage and 1 after the loop. Entry 0
// could not serve, since its square is zero.
const long* Squares() {
    if (Square_Table[1] == 0) {
        for (long i = 0; i < 256; ++i) Square_Table[i] = i * i;
    }
    return Square_Table;
}

// The sign of the depth picks the statistic: 24 and 32 keep the colour channels, -24 and -32 read
// the same pixels as grey, and 12 reads one byte per pixel. Bounds are half-open, so width 100
// with x = -10 and bw = 30 gives columns 0 to 19. A true result guarantees a Count of at least 1.
bool BlockWalk::Set(long width, long height, long depth, long x, long y, long bw, long bh) {
    switch (depth) {
        case 24:
        case 32:
            mode = kColour;
            bytes = depth / 8;
            break;
        case -24:
        case -32:
            mode = kGrey;
            bytes = -depth / 8;
            break;
        case 12:
            mode = kPlane;
            bytes = 1;
            break;
        default:
            return false;
    }
    if (width <= 0 || height == 0) return false;
    rows = Magnitude(height);
    flipped = height < 0;
    // Plane rows are padded to an even length, so a width of 5 has a stride of 6.
    stride = mode == kPlane ? (int64_t(width) + 1) & ~int64_t{1} : RowStride(width, bytes);
    // A size of 0 reaches the edge; the block is clipped to the buffer.
    int64_t x_end = bw == 0 ? width : int64_t(x) + bw;
    int64_t y_end = bh == 0 ? rows : int64_t(y) + bh;
    x0 = x < 0 ? 0 : x;
    y0 = y < 0 ? 0 : y;
    x1 = x_end > width ? width : x_end;
    y1 = y_end > rows ? rows : y_end;
    return x1 > x0 && y1 > y0;
}

// Block rows count from the first stored row, or from the last when the height was negative: with
// 480 rows, block row 0 is then stored row 479. The row number is not checked here; callers stay
// within y0 and y1.
unsigned char* BlockWalk::Row(unsigned char* buf, int64_t block_row) const {
    int64_t stored = flipped ? rows - 1 - block_row : block_row;
    return buf + stored * stride;
}

// The table holds three runs of 256 fixed-point terms, for red, green and blue in that order. The
// constant adds 16 to the grey value before the shift drops the 16 fraction bits.
unsigned GreyOf(const long* t, unsigned b, unsigned g, unsigned r) {
    return static_cast<unsigned>((t[r] + t[256 + g] + t[512 + b] + 16 * 65536) >> 16);
}

}  // namespace vexa_imaging

// Packs the means with the first stored channel in the low byte; grey and plane modes fill only
// that byte. A refused block also returns 0, the same word as an all-zero block.
long GetBitmapColorMean(unsigned char* buf, long width, long height, long depth, long x, long y,
                        long bw, long bh) {
    BlockWalk walk;
    if (buf == nullptr || !walk.Set(width, height, depth, x, y, bw, bh)) return 0;
    const long* t = Init_RGBtoYUV(nullptr);
    int64_t sum[3] = {0, 0, 0};
    for (int64_t r = walk.y0; r < walk.y1; ++r) {
        const unsigned char* row = walk.Row(buf, r);
        for (int64_t c = walk.x0; c < walk.x1; ++c) {
            const unsigned char* p = row + c * walk.bytes;
            if (walk.mode == BlockWalk::kColour) {
                sum[0] += p[0], sum[1] += p[1], sum[2] += p[2];
            } else if (walk.mode == BlockWalk::kGrey) {
                sum[0] += GreyOf(t, p[0], p[1], p[2]);
            } else {
                sum[0] += p[0];
            }
        }
    }
    const int64_t n = walk.Count();
    long word = 0;
    // Adding n / 2 rounds to nearest: a sum of 10 over 4 pixels gives 12 / 4 = 3.
    for (int k = 0; k < 3; ++k) word |= long(((sum[k] + n / 2) / n) & 0xFF) << (8 * k);
    return word;
}

// Averages the squared distance from the given mean, or from the block's own rounded mean when
// mean_word is null. Colour mode adds up the three channels rather than averaging them.
long GetBitmapColorSquare(unsigned char* buf, long width, long height, long depth, long x, long y,
                          long bw, long bh, unsigned char* mean_word) {
    BlockWalk walk;
    if (buf == nullptr || !walk.Set(width, height, depth, x, y, bw, bh)) return 0;
    unsigned char m[4];
    if (mean_word) {
        std::memcpy(m, mean_word, 4);
    } else {
        long own = GetBitmapColorMean(buf, width, height, depth, x, y, bw, bh);
        for (int k = 0; k < 4; ++k) m[k] = static_cast<unsigned char>(own >> (8 * k));
    }
    const long* sq = Squares();
    const long* t = Init_RGBtoYUV(nullptr);
    // Subtracts the smaller from the larger, because an unsigned difference below zero would wrap
    // far outside the table. Values 10 and 13 give sq[3] = 9.
    auto dev = [&](unsigned v, unsigned mean) { return sq[v > mean ? v - mean : mean - v]; };
    int64_t sum = 0;
    for (int64_t r = walk.y0; r < walk.y1; ++r) {
        const unsigned char* row = walk.Row(buf, r);
        for (int64_t c = walk.x0; c < walk.x1; ++c) {
            const unsigned char* p = row + c * walk.bytes;
            if (walk.mode == BlockWalk::kColour) {
                sum += dev(p[0], m[0]) + dev(p[1], m[1]) + dev(p[2], m[2]);
            } else if (walk.mode == BlockWalk::kGrey) {
                sum += dev(GreyOf(t, p[0], p[1], p[2]), m[0]);
            } else {
                sum += dev(p[0], m[0]);
            }
        }
    }
    return static_cast<long>(sum / walk.Count());
}

// Accepts only the positive colour depths, although Set knows more codes. At 32 bits the fourth
// byte of each pixel keeps its value.
void ChangeToBlackWhite(unsigned char* buf, long width, long height, long bpp, long x, long y,
                        long bw, long bh) {
    BlockWalk walk;
    if (buf == nullptr || (bpp != 24 && bpp != 32) || !walk.Set(width, height, bpp, x, y, bw, bh)) {
        return;
    }
    const long* t = Init_RGBtoYUV(nullptr);
    for (int64_t r = walk.y0; r < walk.y1; ++r) {
        unsigned char* row = walk.Row(buf, r);
        for (int64_t c = walk.x0; c < walk.x1; ++c) {
            unsigned char* p = row + c * walk.bytes;
            unsigned char g = static_cast<unsigned char>(GreyOf(t, p[0], p[1], p[2]));
            p[0] = p[1] = p[2] = g;
        }
    }
}

// Returns a calloc'ed region that the caller frees. y counts rows in the order the file stores
// them, and info_word is written only on success.
unsigned char* LoadBMPEx(char* path, long x, long y, long width, long height, long* info_word) {
    Fd fd(path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1);
    if (!fd.ok()) return nullptr;
    BmpFileHeader file;
    BmpInfoHeader info;
    int64_t size = 0, info_read = 0;
    if (ReadHeaders(fd.get(), path, &file, &info, &size, &info_read) != HeaderRead::kRead) {
        return nullptr;
    }
    PictureForm form;
    if (!ReadPictureForm(file, info, size, &form) || width <= 0 || height <= 0 ||
        width > kMaxRegionSide || height > kMaxRegionSide) {
        return nullptr;
    }
    const int64_t B = form.bytes;
    const int64_t pic_w = form.width, pic_rows = form.rows;
    const int64_t file_stride = form.stride;
    const int64_t region_stride = RowStride(width, B);
    const int64_t pixel_start = form.pixel_start;
    const int64_t pixel_end = pixel_start + pic_rows * file_stride;
    auto* region = static_cast<unsigned char*>(std::calloc(size_t(region_stride), size_t(height)));
    if (region == nullptr) return nullptr;

    // Columns of the region inside the picture; the rest of the region stays zero.
    const int64_t c0 = x < 0 ? 0 : x;
    // A region that misses the picture's columns leaves c1 <= c0; the loop is then skipped and an
    // all-zero region is returned.
    const int64_t c1 = int64_t(x) + width > pic_w ? pic_w : int64_t(x) + width;
    int64_t taken = 0;
    for (int64_t r = 0; r < height && c1 > c0; ++r) {
        const int64_t pic_row = int64_t(y) + r;
        if (pic_row < 0) continue;
        if (pic_row >= pic_rows) break;
        const off_t at = off_t(pixel_start + pic_row * file_stride + c0 * B);
        const int64_t span = (c1 - c0) * B;
        // Shifts the output by the columns cut off on the left: x = -10 gives c0 = 0, so the data
        // starts 10 pixels into the region row.
        unsigned char* out = region + r * region_stride + (c0 - x) * B;
        // A row not read would pass for pixels of the picture: no region then.
        bool read = ::lseek(fd.get(), at, SEEK_SET) == at;
        if (!read) NoteReadFailure(path, errno);
        read = read && ReadExactly(fd.get(), out, span, path, int64_t(at), pixel_end);
        if (!read) {
            // The cause is kept across free, which may change errno.
            const int cause = errno;
            std::free(region);
            errno = cause;
            return nullptr;
        }
        ++taken;
    }
    // taken counts the rows read from the picture, not the height asked for. For 24 bits, 100 rows
    // and width 200 the word is 0x180640C8.
    if (info_word) *info_word = (long(info.bits_per_pixel) << 24) | (long(taken) << 12) | width;
    return region;
}

// With a null buf the result is malloc'ed and the caller's to free; otherwise buf must hold the
// length chosen below.
unsigned char* DumpFile(char* path, unsigned char* buf, long* size) {
    Fd fd(path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1);
    if (!fd.ok()) return nullptr;
    int64_t length = FileSize(fd.get());
    if (length < 0) return nullptr;
    // On entry a positive *size is a limit: 100 reads the first 100 bytes of a 4096-byte file,
    // while 0 reads it all.
    if (size && *size > 0 && *size < length) length = *size;
    unsigned char* out = buf;
    if (out == nullptr) {
        // An empty file still gets one byte, so that null means failure only.
        out = static_cast<unsigned char*>(std::malloc(size_t(length > 0 ? length : 1)));
        if (out == nullptr) return nullptr;
    }
    // The file's size is the count due: a file that ends before it is not handed out whole.
    if (!ReadExactly(fd.get(), out, length, path, 0, length)) {
        const int cause = errno;
        // Only a buffer allocated here is freed; the caller's own may be left partly filled.
        if (out != buf) std::free(out);
        errno = cause;
        return nullptr;
    }
    if (size) *size = long(length);
    return out;
}
