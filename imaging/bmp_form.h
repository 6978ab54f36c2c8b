// The BMP file form shared by the readers and writers of the image library, and the checked
// file helpers they all use. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "BMP headers are copied as little-endian records");

namespace vexa_imaging {

#pragma pack(push, 1)
struct BmpFileHeader {
    char signature[2];  // "BM"
    uint32_t file_size;
    uint16_t reserved1;
    uint16_t reserved2;
    uint32_t data_offset;
};
struct BmpInfoHeader {
    uint32_t header_size;
    int32_t width;
    int32_t height;  // negative: the first stored row is the top row
    uint16_t planes;
    uint16_t bits_per_pixel;
    uint32_t compression;
    uint32_t image_size;
    int32_t x_resolution;
    int32_t y_resolution;
    uint32_t colours_used;
    uint32_t important_colours;
};
#pragma pack(pop)
static_assert(sizeof(BmpFileHeader) == 14 && offsetof(BmpFileHeader, file_size) == 2 &&
                  offsetof(BmpFileHeader, reserved1) == 6 &&
                  offsetof(BmpFileHeader, data_offset) == 10,
              "BMP file header");
static_assert(sizeof(BmpInfoHeader) == 40 && offsetof(BmpInfoHeader, width) == 4 &&
                  offsetof(BmpInfoHeader, height) == 8 && offsetof(BmpInfoHeader, planes) == 12 &&
                  offsetof(BmpInfoHeader, bits_per_pixel) == 14 &&
                  offsetof(BmpInfoHeader, compression) == 16 &&
                  offsetof(BmpInfoHeader, image_size) == 20 &&
                  offsetof(BmpInfoHeader, x_resolution) == 24 &&
                  offsetof(BmpInfoHeader, colours_used) == 32 &&
                  offsetof(BmpInfoHeader, important_colours) == 36,
              "BMP information header");

constexpr size_t kBmpHeaderBytes = sizeof(BmpFileHeader) + sizeof(BmpInfoHeader);
// Reads go in pieces of at most this.
constexpr size_t kIoPiece = 4096;
// Writes go in pieces as large as the system takes, so that a picture takes few calls.
constexpr int64_t kWritePiece = int64_t(1) << 30;
// Largest picture buffer a still image may need (1280 x 720 at 4 bytes).
constexpr int64_t kStillPixelBytes = 3686400;
// Largest pixel byte count whose file size still fits the header's 32-bit field.
constexpr int64_t kMaxFilePixelBytes = 0xFFFFFFFFll - kBmpHeaderBytes;

// Stride of a row of `width` pixels at `bytes_per_pixel`, rounded up to 4 bytes.
inline int64_t RowStride(int64_t width, int64_t bytes_per_pixel) {
    return (width * bytes_per_pixel + 3) & ~int64_t{3};
}
inline int64_t Magnitude(int64_t v) {
    return v < 0 ? -v : v;
}
// a x b for sizes (a, b >= 0), or -1 when the product does not fit 64 bits: a file's
// width, height and depth may each be near 2^31.
inline int64_t SizeProduct(int64_t a, int64_t b) {
    int64_t product;
    return a < 0 || b < 0 || __builtin_mul_overflow(a, b, &product) ? -1 : product;
}
// Pixel bytes of a picture CreateBMP writes (|height| rows of whole bytes a pixel), or -1
// past 64 bits; CreateBMP refuses more than kMaxFilePixelBytes.
inline int64_t CreatedPixelBytes(int64_t width, int64_t height, int64_t bpp) {
    return SizeProduct(Magnitude(height), RowStride(width, bpp / 8));
}

// Where the pixels of a picture that the editing and search functions accept stand: 24 or
// 32 bits per pixel, uncompressed, rows right behind the information header.
struct PictureForm {
    int64_t width = 0;
    int64_t rows = 0;   // |height|
    int64_t bytes = 0;  // per pixel
    int64_t stride = 0;
    int64_t pixel_start = 0;
};
// False unless the headers describe such a picture whose rows all lie within `file_size`.
bool ReadPictureForm(const BmpFileHeader& file, const BmpInfoHeader& info, int64_t file_size,
                     PictureForm* form);

// Both headers of a BMP file written by this library (uncompressed, data right behind).
void FillHeaders(BmpFileHeader* file, BmpInfoHeader* info, int32_t width, int32_t height,
                 uint16_t bits_per_pixel, uint32_t pixel_bytes, bool with_image_size);

// A file descriptor closed on scope exit; Close() reports the result of close itself.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    bool Close();
    // Takes on `fd`, closing the one held.
    void Reset(int fd);

private:
    int fd_;
};

// Opens for writing with creation and truncation, permissions 0666 less the umask.
int CreateForWrite(const char* path, bool read_too);
// Writes all bytes in pieces of at most kWritePiece; returns the count written (short on
// failure).
int64_t WriteAll(int fd, const void* data, int64_t size);
// Writes both headers in one call; returns the count written.
int64_t WriteHeaders(int fd, const BmpFileHeader& file, const BmpInfoHeader& info);
// Moves the file position forward by `count` bytes; false when the seek fails.
bool SkipForward(int fd, int64_t count);
// Size of the open file, or -1.
int64_t FileSize(int fd);

// ---- Reads ----
//
// A read that fails, or a file that ends before the bytes its headers claim, fails the
// reader that met it: nothing read in part is handed out as a picture. The reader notes why
// (below) and leaves errno the read's cause, EIO for an early end.

// Why the last failed read on this thread failed; kept until the next one.
struct ReadFailure {
    std::string path;     // the file as the caller named it; empty: no failure noted
    int error = 0;        // errno of the failed call; 0: the file ended early
    int64_t at = 0;       // the byte the file ended at (error 0)
    int64_t claimed = 0;  // the end of the bytes the headers claim (error 0)
};
const ReadFailure& LastReadFailure();
// How many failures have been noted on this thread: a caller compares it before and after.
uint64_t ReadFailuresNoted();
// Notes a failure and leaves errno its cause (EIO for an early end); returns that cause.
int NoteReadFailure(const char* path, int error, int64_t at = 0, int64_t claimed = 0);
// The cause in words: the system's ("Input/output error") or "cut short at byte N of M".
std::string ReadFailureCause(const ReadFailure& failure);

// Reads `size` bytes of `path` (open as `fd`, its position at byte `at` of the file) in
// pieces of at most kIoPiece, retrying a call that a signal interrupted and going on after a
// part. True when all came; else the failure is noted, with `claimed` the end of the bytes
// the headers claim, and *got (optional) is the count that came.
bool ReadExactly(int fd, void* data, int64_t size, const char* path, int64_t at, int64_t claimed,
                 int64_t* got = nullptr);

// How reading both headers from the start of a file went: read; refused, the file being
// shorter than the headers (nothing noted); or failed, a read failing or coming up short of
// the size the system gives (noted as above).
enum class HeaderRead { kRead, kRefused, kFailed };
// Reads both headers of `path` (open as `fd`, at its start); *size is the file's size and
// *info_read the count of information-header bytes that came (or, for a short file, that it
// holds).
HeaderRead ReadHeaders(int fd, const char* path, BmpFileHeader* file, BmpInfoHeader* info,
                       int64_t* size, int64_t* info_read);

// The call every read above goes through: ::read, or one a test puts in (nullptr restores
// ::read). Returns the call it replaces. Set while no reader runs.
using ReadCall = ssize_t (*)(int fd, void* data, size_t size);
ReadCall SetReadCall(ReadCall call);

}  // namespace vexa_imaging
