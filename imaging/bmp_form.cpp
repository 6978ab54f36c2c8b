// Checked file helpers and the header builder shared by the BMP readers and writers.
#include "bmp_form.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa_imaging {

// Builds, checks, reads and writes the two headers of a BMP file over thin wrappers of the POSIX
// file calls. Reads and writes both run through InPieces, which deals with interrupted and partial
// calls. ReadHeaders builds on ReadExactly, and ReadPictureForm turns headers already read into
// row geometry. NoteReadFailure records a read failure per thread, while the replaceable read call
// is shared by the whole process.
void FillHeaders(BmpFileHeader* file, BmpInfoHeader* info, int32_t width, int32_t height,
                 uint16_t bits_per_pixel, uint32_t pixel_bytes, bool with_image_size) {
    // Fields not set below stay 0, among them compression, which ReadPictureForm requires to be 0.
    std::memset(file, 0, sizeof(*file));
    std::memset(info, 0, sizeof(*info));
    file->signature[0] = 'B';
    file->signature[1] = 'M';
    // The sum fits 32 bits only while pixel_bytes is at most kMaxFilePixelBytes; past that it
    // wraps.
    file->file_size = static_cast<uint32_t>(kBmpHeaderBytes) + pixel_bytes;
    file->data_offset = static_cast<uint32_t>(kBmpHeaderBytes);
    info->header_size = sizeof(BmpInfoHeader);
    info->width = width;
    info->height = height;
    info->planes = 1;
    info->bits_per_pixel = bits_per_pixel;
    info->image_size = with_image_size ? pixel_bytes : 0;
}

bool ReadPictureForm(const BmpFileHeader& file, const BmpInfoHeader& info, int64_t file_size,
                     PictureForm* form) {
    if (file.signature[0] != 'B' || file.signature[1] != 'M' ||
        info.header_size < sizeof(BmpInfoHeader) || info.compression != 0 ||
        (info.bits_per_pixel != 24 && info.bits_per_pixel != 32) || info.width <= 0 ||
        info.height == 0) {
        return false;
    }
    form->width = info.width;
    form->rows = Magnitude(info.height);
    form->bytes = info.bits_per_pixel / 8;
    form->stride = RowStride(form->width, form->bytes);
    // Information headers longer than 40 bytes are accepted, so the start follows header_size: 14
    // + 40 gives 54, 14 + 124 gives 138.
    form->pixel_start = int64_t(sizeof(BmpFileHeader)) + info.header_size;
    // Both factors come from the file, and a product past 64 bits becomes -1, which the test below
    // refuses. A pixel_start beyond the end of the file makes the right side negative and fails as
    // well.
    const int64_t pixel_bytes = SizeProduct(form->rows, form->stride);
    return pixel_bytes >= 0 && pixel_bytes <= file_size - form->pixel_start;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

bool Fd::Close() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    // Cleared even when close fails, so that the destructor does not close a number the system may
    // have given to another file since.
    fd_ = -1;
    return rc == 0;
}

void Fd::Reset(int fd) {
    // The result of closing the old descriptor is dropped here; call Close() first where it
    // matters.
    Close();
    fd_ = fd;
}

int CreateForWrite(const char* path, bool read_too) {
    int flags = (read_too ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC;
    int fd;
    // A signal can interrupt open, which is then repeated; any other failure returns a negative
    // value with errno as open left it.
    do {
        fd = ::open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

namespace {

// Moves `size` bytes in pieces of at most `piece` with `io` (read or write), until done, an
// error or the end of the file; returns the count moved.
template <typename Io>
int64_t InPieces(int64_t size, int64_t piece, Io io) {
    int64_t done = 0;
    while (done < size) {
        // 10000 bytes in pieces of 4096 go as 4096, 4096 and 1808. After a partial transfer, done
        // grows by what moved, so the next call starts at the first missing byte.
        const size_t n = static_cast<size_t>(size - done < piece ? size - done : piece);
        ssize_t got = io(done, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += got;
    }
    return done;
}

}  // namespace

int64_t WriteAll(int fd, const void* data, int64_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    return InPieces(size, kWritePiece,
                    [&](int64_t at, size_t n) { return ::write(fd, p + at, n); });
}

namespace {

std::atomic<ReadCall> g_read_call{nullptr};
thread_local ReadFailure t_failure;
thread_local uint64_t t_noted = 0;

}  // namespace

ReadCall SetReadCall(ReadCall call) {
    return g_read_call.exchange(call);
}

const ReadFailure& LastReadFailure() {
    return t_failure;
}

uint64_t ReadFailuresNoted() {
    return t_noted;
}

int NoteReadFailure(const char* path, int error, int64_t at, int64_t claimed) {
    ++t_noted;
    t_failure.path = path ? path : "";
    t_failure.error = error;
    // Positions have a meaning only for an early end; a failed call stores 0 for both.
    t_failure.at = error == 0 ? at : 0;
    t_failure.claimed = error == 0 ? claimed : 0;
    const int cause = error != 0 ? error : EIO;
    // Set last, since the string assignment above may allocate and change errno.
    errno = cause;
    return cause;
}

std::string ReadFailureCause(const ReadFailure& failure) {
    if (failure.error != 0) return std::strerror(failure.error);
    return "cut short at byte " + std::to_string(failure.at) + " of " +
           std::to_string(failure.claimed);
}

bool ReadExactly(int fd, void* data, int64_t size, const char* path, int64_t at, int64_t claimed,
                 int64_t* got) {
    auto* p = static_cast<unsigned char*>(data);
    // Loaded once, so that the pieces of one read all use the same call.
    const ReadCall call = g_read_call.load();
    int error = 0;
    const int64_t done = InPieces(size, int64_t(kIoPiece), [&](int64_t from, size_t n) {
        const ssize_t r = call ? call(fd, p + from, n) : ::read(fd, p + from, n);
        // Saved at once, before other code can change errno. EINTR is left out because InPieces
        // retries it; a short count with error still 0 means that the file ended early.
        if (r < 0 && errno != EINTR) error = errno;
        return r;
    });
    if (got) *got = done;
    if (done == size) return true;
    // With `at` 14 and 20 of 40 bytes read, the noted end is byte 34.
    NoteReadFailure(path, error, at + done, claimed);
    return false;
}

int64_t WriteHeaders(int fd, const BmpFileHeader& file, const BmpInfoHeader& info) {
    unsigned char header[kBmpHeaderBytes];
    std::memcpy(header, &file, sizeof(file));
    std::memcpy(header + sizeof(file), &info, sizeof(info));
    return WriteAll(fd, header, kBmpHeaderBytes);
}

bool SkipForward(int fd, int64_t count) {
    if (count <= 0) return true;
    // Seeking past the end of a regular file succeeds, so true does not prove that the bytes
    // exist.
    return ::lseek(fd, static_cast<off_t>(count), SEEK_CUR) >= 0;
}

int64_t FileSize(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

HeaderRead ReadHeaders(int fd, const char* path, BmpFileHeader* file, BmpInfoHeader* info,
                       int64_t* size, int64_t* info_read) {
    *size = FileSize(fd);
    *info_read = 0;
    const int64_t headers = int64_t(kBmpHeaderBytes), info_at = int64_t(sizeof(*file));
    if (*size < 0) {
        // errno still holds the error of fstat here.
        NoteReadFailure(path, errno);
        return HeaderRead::kFailed;
    }
    // A short file is refused without a read: 20 bytes hold 6 of the information header, and for
    // 10 bytes the difference of -4 is clamped to 0.
    if (*size < headers) {
        *info_read = std::clamp<int64_t>(*size - info_at, 0, sizeof(*info));
        return HeaderRead::kRefused;
    }
    // When this read fails, *info_read stays 0.
    if (!ReadExactly(fd, file, sizeof(*file), path, 0, headers)) return HeaderRead::kFailed;
    const bool read = ReadExactly(fd, info, sizeof(*info), path, info_at, headers, info_read);
    return read ? HeaderRead::kRead : HeaderRead::kFailed;
}

}  // namespace vexa_imaging
