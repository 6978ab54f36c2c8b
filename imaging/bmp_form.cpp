// Checked file helpers and the header builder shared by the BMP readers and writers.
#include "bmp_form.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa_imaging {

void FillHeaders(BmpFileHeader* file, BmpInfoHeader* info, int32_t width, int32_t height,
                 uint16_t bits_per_pixel, uint32_t pixel_bytes, bool with_image_size) {
    std::memset(file, 0, sizeof(*file));
    std::memset(info, 0, sizeof(*info));
    file->signature[0] = 'B';
    file->signature[1] = 'M';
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
    form->pixel_start = int64_t(sizeof(BmpFileHeader)) + info.header_size;
    const int64_t pixel_bytes = SizeProduct(form->rows, form->stride);
    return pixel_bytes >= 0 && pixel_bytes <= file_size - form->pixel_start;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

bool Fd::Close() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
}

void Fd::Reset(int fd) {
    Close();
    fd_ = fd;
}

int CreateForWrite(const char* path, bool read_too) {
    int flags = (read_too ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC;
    int fd;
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

int64_t ReadUpTo(int fd, void* data, int64_t size) {
    auto* p = static_cast<unsigned char*>(data);
    return InPieces(size, int64_t(kIoPiece),
                    [&](int64_t at, size_t n) { return ::read(fd, p + at, n); });
}

int64_t WriteHeaders(int fd, const BmpFileHeader& file, const BmpInfoHeader& info) {
    unsigned char header[kBmpHeaderBytes];
    std::memcpy(header, &file, sizeof(file));
    std::memcpy(header + sizeof(file), &info, sizeof(info));
    return WriteAll(fd, header, kBmpHeaderBytes);
}

bool SkipForward(int fd, int64_t count) {
    if (count <= 0) return true;
    return ::lseek(fd, static_cast<off_t>(count), SEEK_CUR) >= 0;
}

int64_t FileSize(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

}  // namespace vexa_imaging
