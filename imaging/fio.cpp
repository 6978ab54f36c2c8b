// BMP file I/O: still pictures in, snapshots and dumps out.
#include "fio.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "bmp_form.h"
#include "colour_rows.h"
#include "pan-tilt.h"

using namespace vexa_imaging;

namespace {

// The signature text every LoadBMP message carries.
constexpr const char kLoadBMP[] = "int LoadBMP(const char*, unsigned char**, int)";

bool FormatAccepted(const BmpFileHeader& file, const BmpInfoHeader& info) {
    return file.signature[0] == 'B' && file.signature[1] == 'M' && info.planes == 1 &&
           (info.bits_per_pixel == 24 || info.bits_per_pixel == 32) && info.compression == 0;
}

// Expands 24-bit rows in place into 4-byte pixels, from the last pixel backwards, so that
// every source byte is read before an output pixel covers it.
void Expand24(unsigned char* block, int64_t width, int64_t rows, int64_t stride,
              int64_t file_bytes) {
    auto convert_row = [&](int64_t r) {
        for (int64_t c = width - 1; c >= 0; --c) {
            const unsigned char* s = block + r * stride + 3 * c;
            unsigned char* d = block + (r * width + c) * 4;
            unsigned char b = s[0], g = s[1], red = s[2];
            d[0] = b;
            d[1] = g;
            d[2] = red;
            d[3] = 0xFF;
        }
    };
    convert_row(rows - 1);
    std::printf("%s => BMP fie convert2 ok!!!!!, fsize:%d, bsize:%d\n", kLoadBMP,
                static_cast<int>(file_bytes), static_cast<int>((rows - 1) * stride + 3 * width));
    for (int64_t r = rows - 2; r >= 0; --r) convert_row(r);
}

// LoadBMP's failure when its pixels could not be read (`count` bytes of them came), with the
// noted cause, which stays in errno past the console line.
int PixelsNotRead(int64_t count) {
    const int cause = errno;
    std::printf("%s => Error : BMP Data Read(%d): %s\n", kLoadBMP, static_cast<int>(count),
                ReadFailureCause(LastReadFailure()).c_str());
    errno = cause;
    return -1;
}

}  // namespace

int LoadBMP(const char* path, unsigned char** buf, int capacity) {
    if (buf == nullptr) {
        std::printf("%s, ppbuf pointer is NULL\n", kLoadBMP);
        return -1;
    }
    Fd fd(path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1);
    if (!fd.ok()) {
        std::printf("%s Open Error\n", kLoadBMP);
        return -1;
    }
    unsigned char header[kBmpHeaderBytes];
    int64_t got = 0;
    if (!ReadExactly(fd.get(), header, kBmpHeaderBytes, path, 0, kBmpHeaderBytes, &got)) {
        const int cause = errno;  // past the console line
        std::printf("%s => Error : BMP Header Read(%d)\n", kLoadBMP, static_cast<int>(got));
        errno = cause;
        return -1;
    }
    BmpFileHeader file;
    BmpInfoHeader info;
    std::memcpy(&file, header, sizeof(file));
    std::memcpy(&info, header + sizeof(file), sizeof(info));
    if (!FormatAccepted(file, info)) {
        std::printf("%s => Error : unknown BMP format\n", kLoadBMP);
        return -1;
    }
    const int64_t width = info.width;
    const int64_t rows = Magnitude(info.height);
    const int64_t bytes = info.bits_per_pixel / 8;
    const int64_t out_bytes = SizeProduct(SizeProduct(width, rows), 4);
    // Sizes come from the file: refuse empty pictures and pictures beyond a still's size
    // before anything is allocated.
    if (width <= 0 || rows <= 0 || out_bytes < 0 || out_bytes > kStillPixelBytes) {
        std::printf("%s => Error : BMP size %dx%d\n", kLoadBMP, static_cast<int>(info.width),
                    static_cast<int>(info.height));
        return -1;
    }
    // Within a still's size, so neither can overflow, and never more than the block holds.
    const int64_t stride = RowStride(width, bytes);
    const int64_t file_bytes = rows * stride;
    const int64_t start = std::max<int64_t>(file.data_offset, kBmpHeaderBytes);
    const int64_t end = start + file_bytes;
    // A file that plainly holds less is refused before the caller's block is touched.
    const int64_t size = FileSize(fd.get());
    if (size >= int64_t(kBmpHeaderBytes) && size < end) {
        NoteReadFailure(path, 0, size, end);
        return PixelsNotRead(0);
    }
    if (start > int64_t(kBmpHeaderBytes) &&
        !SkipForward(fd.get(), start - int64_t(kBmpHeaderBytes))) {
        NoteReadFailure(path, errno);
        return PixelsNotRead(0);
    }

    bool fresh = false;
    if (*buf != nullptr && (capacity <= 0 || capacity < out_bytes)) {
        std::free(*buf);
        *buf = nullptr;
    }
    if (*buf == nullptr) {
        // A block made here holds what the caller says its block holds (up to a still's
        // size), so that the caller can hand it back with the same capacity next time.
        const int64_t wanted =
            capacity > out_bytes ? std::min<int64_t>(capacity, kStillPixelBytes) : out_bytes;
        *buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(wanted)));
        if (*buf == nullptr) {
            std::printf("%s => Error : Memory allocation\n", kLoadBMP);
            return -1;
        }
        fresh = true;
    }
    unsigned char* block = *buf;
    if (!ReadExactly(fd.get(), block, file_bytes, path, start, end, &got)) {
        // Rows that were not read are never handed out: a block made here goes again, and
        // a kept one is the caller's to load again.
        if (fresh) {
            const int cause = errno;
            std::free(block);
            *buf = nullptr;
            errno = cause;
        }
        return PixelsNotRead(got);
    }
    fd.Close();

    if (bytes == 4) {
        for (int64_t i = 0; i < out_bytes; i += 4) block[i + 3] = 0xFF;
        return 0;
    }
    Expand24(block, width, rows, stride, file_bytes);
    return 0;
}

namespace {

// Creates `path` and writes a 32-bit BMP file of `pixel_bytes` pixel bytes, which
// next(done, &piece) hands out in order (the length of the piece at `done`).
template <typename Next>
int WriteBmp32(const char* path, unsigned int width, int32_t height, int64_t pixel_bytes,
               Next next) {
    Fd fd(CreateForWrite(path, true));
    if (!fd.ok()) {
        std::printf("===> Save File[%s] Open Failed!\n", path);
        return -1;
    }
    BmpFileHeader file;
    BmpInfoHeader info;
    FillHeaders(&file, &info, static_cast<int32_t>(width), height, 32,
                static_cast<uint32_t>(pixel_bytes), false);
    int64_t n = WriteHeaders(fd.get(), file, info);
    if (n != int64_t(kBmpHeaderBytes)) {
        std::printf("===> File Write1 Error [%s]-%d/%d \n", path, static_cast<int>(n),
                    static_cast<int>(kBmpHeaderBytes));
        return -1;
    }
    n = 0;
    while (n < pixel_bytes) {
        const unsigned char* piece = nullptr;
        const int64_t length = next(n, &piece);
        const int64_t written = WriteAll(fd.get(), piece, length);
        n += written;
        if (written != length) break;
    }
    bool closed = fd.Close();
    if (n != pixel_bytes || !closed) {
        std::printf("===> File Write2 Error [%s]-%d/%d \n", path, static_cast<int>(n),
                    static_cast<int>(pixel_bytes));
        return -1;
    }
    return 0;
}

// Where a snapshot is converted piece by piece on its way to the file: rows that stay in
// the cache until they are written, and no allocation per snapshot. One snapshot at a time.
constexpr int64_t kStripBytes = 256 * 1024;
std::mutex g_strip_mutex;
alignas(64) unsigned char g_strip[kStripBytes];

}  // namespace

int SaveBMPFile(const char* path, unsigned int width, unsigned int height, void* pixels) {
    const int32_t h = static_cast<int32_t>(height);
    const int64_t pixel_bytes = SizeProduct(SizeProduct(width, Magnitude(h)), 4);
    if (int64_t(width) > INT32_MAX || pixel_bytes < 0 || pixel_bytes > kMaxFilePixelBytes) {
        std::printf("===> Save File[%s] Open Failed!\n", path);
        return -1;
    }
    return WriteBmp32(path, width, h, pixel_bytes, [&](int64_t, const unsigned char** piece) {
        *piece = static_cast<const unsigned char*>(pixels);
        return pixel_bytes;
    });
}

int SaveNV12toBMPFile(const char* path, unsigned int width, unsigned int height, void* nv12) {
    const int64_t stride = RowStride(width, 4);
    const int64_t size = SizeProduct(stride, height);
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX || size < 0 ||
        size > kMaxFilePixelBytes) {
        std::printf("===> Save File[%s] Open Failed!\n", path);
        return -1;
    }
    std::lock_guard<std::mutex> hold(g_strip_mutex);
    unsigned char* strip = g_strip;
    int64_t strip_bytes = kStripBytes;
    std::vector<unsigned char> wide;  // a row longer than the strip
    if (stride > kStripBytes) {
        try {
            if (stride > PTRDIFF_MAX) throw std::bad_alloc();
            wide.resize(static_cast<size_t>(stride));
        } catch (...) {
            std::puts("Mem Alloc Failed!");
            return -1;
        }
        strip = wide.data();
        strip_bytes = stride;
    }
    auto* y = static_cast<unsigned char*>(nv12);
    const int64_t chroma_at = (int64_t(width) * height + 0xFFFF) & ~int64_t{0xFFFF};
    const YuvSource src = SourceOf(y, y + chroma_at, long(width), -long(height), 0);
    const long* table = Init_YUVtoRGB(nullptr);
    const long strip_rows = long(strip_bytes / stride);
    std::puts("Call YV12toRGB");
    std::puts("Call SaveBMPFile");
    // The frame top-down (negative height), opaque, a strip of rows at a time.
    return WriteBmp32(
        path, width, -static_cast<int32_t>(height), size,
        [&](int64_t done, const unsigned char** piece) {
            const long first = long(done / stride);
            const long rows = std::min<long>(strip_rows, long(height) - first);
            ConvertRows(src, table, rows, {strip, first, long(stride), 4, FourthByte::kOpaque});
            *piece = strip;
            return rows * stride;
        });
}

int SaveRAWFile(const char* path, void* data, unsigned int size) {
    Fd fd(CreateForWrite(path, true));
    if (!fd.ok()) {
        std::printf("===> Save File[%s] Open Failed!\n", path);
        return -1;
    }
    int64_t n = WriteAll(fd.get(), data, size);
    bool closed = fd.Close();
    if (n != int64_t(size) || !closed) {
        std::printf("===> File Write Error [%s]-%d/%d \n", path, static_cast<int>(n),
                    static_cast<int>(size));
        return -1;
    }
    return 0;
}

int SaveNV12File(const char* path, unsigned int width, unsigned int height, void* nv12) {
    const int64_t W = (int64_t(width) + 1) & ~int64_t{1};
    const int64_t y_size = SizeProduct(W, height);
    const int64_t chroma_size = SizeProduct(W, (int64_t(height) + 1) / 2);
    // W is even, so the chroma part is 2 x (W / 2) x rows; each part checked before the sum.
    const bool sized = y_size >= 0 && chroma_size >= 0 && y_size <= kMaxFilePixelBytes &&
                       chroma_size <= kMaxFilePixelBytes - y_size;
    const int64_t data_size = sized ? y_size + chroma_size : 0;
    Fd fd(sized ? CreateForWrite(path, true) : -1);
    if (!fd.ok()) {
        std::printf("===> Save NV12 File[%s] Open Failed!\n", path);
        return -1;
    }
    BmpFileHeader file;
    BmpInfoHeader info;
    FillHeaders(&file, &info, static_cast<int32_t>(width), static_cast<int32_t>(height), 12,
                static_cast<uint32_t>(data_size), true);
    std::memcpy(&info.compression, "YV12", 4);
    int64_t n = WriteAll(fd.get(), &file, sizeof(file));
    if (n != int64_t(sizeof(file))) {
        std::printf("===> File Write1 Error [%s]-%d/%d \n", path, static_cast<int>(n), 14);
        return -1;
    }
    n = WriteAll(fd.get(), &info, sizeof(info));
    if (n != int64_t(sizeof(info))) {
        std::printf("===> File Write2 Error [%s]-%d/%d \n", path, static_cast<int>(n), 40);
        return -1;
    }
    auto* y = static_cast<unsigned char*>(nv12);
    const int64_t chroma_at = (int64_t(width) * height + 0xFFFF) & ~int64_t{0xFFFF};
    struct Part {
        const unsigned char* data;
        int64_t size;
        const char* label;
    };
    const Part parts[2] = {{y, y_size, "3"}, {y + chroma_at, chroma_size, "4"}};
    for (const Part& p : parts) {
        n = WriteAll(fd.get(), p.data, p.size);
        if (n != p.size) {
            std::printf("===> File Write%s Error [%s]-%d/%d \n", p.label, path, static_cast<int>(n),
                        static_cast<int>(p.size));
            return -1;
        }
        std::printf("===> File Write%s Done [%s]-%d/%d \n", p.label, path, static_cast<int>(n),
                    static_cast<int>(p.size));
    }
    if (!fd.Close()) {
        std::printf("===> File Write4 Error [%s]-%d/%d \n", path, static_cast<int>(chroma_size),
                    static_cast<int>(chroma_size));
        return -1;
    }
    return 0;
}
