// BMP creation and in-place rectangle merging.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bmp_form.h"
#include "pan-tilt.h"

using namespace vexa_imaging;

namespace {

// The signature text every MergeBMP error message carries.
constexpr const char kMergeBMP[] =
    "bool MergeBMP(char*, long int, long int, unsigned char*, long int, long int, long int, "
    "long int, long int, long int)";

// The headers of an open BMP file, read from its start; pixels begin behind the
// information header. `info_read` is the count the information-header read returned.
struct OpenedBmp {
    BmpFileHeader file{};
    BmpInfoHeader info{};
    int64_t info_read = 0;
    PictureForm form;
    int cause = 0;  // errno of a failed read

    // kRead only when the file holds a picture this library can edit; kFailed when a read
    // failed (noted, its errno in `cause`).
    HeaderRead Read(int fd, const char* path) {
        int64_t size = 0;
        HeaderRead got = ReadHeaders(fd, path, &file, &info, &size, &info_read);
        cause = got == HeaderRead::kFailed ? errno : 0;
        if (got == HeaderRead::kRead && !ReadPictureForm(file, info, size, &form)) {
            got = HeaderRead::kRefused;
        }
        return got;
    }
};

// Blank pixels to write from: zeros, or black with an opaque fourth byte at 32 bits (whose
// rows are whole pixels, so the pattern runs on from row to row).
constexpr size_t kBlankBytes = 256 * 1024;
const unsigned char* BlankPixels(long bpp) {
    // Zero-filled storage (no file space), the opaque bytes set on first use.
    static unsigned char zeros[kBlankBytes];
    static unsigned char opaque[kBlankBytes];
    static const bool filled = [] {
        for (size_t i = 3; i < kBlankBytes; i += 4) opaque[i] = 0xFF;
        return true;
    }();
    (void)filled;
    return bpp == 32 ? opaque : zeros;
}

// A failed MergeBMP's result, with errno the system's cause (0: a refusal, no call failed).
bool MergeFailed(int cause) {
    errno = cause;
    return false;
}

}  // namespace

bool CreateBMP(char* path, long width, long height, long bpp, unsigned char* pixels) {
    if (path == nullptr || width < 0 || bpp <= 0 || bpp > 32) return false;
    if (width > INT32_MAX || height > INT32_MAX || height < -INT32_MAX) return false;
    const int64_t pixel_bytes = CreatedPixelBytes(width, height, bpp);
    if (pixel_bytes < 0 || pixel_bytes > kMaxFilePixelBytes) return false;
    Fd fd(CreateForWrite(path, false));
    if (!fd.ok()) return false;
    BmpFileHeader file;
    BmpInfoHeader info;
    FillHeaders(&file, &info, static_cast<int32_t>(width), static_cast<int32_t>(height),
                static_cast<uint16_t>(bpp), static_cast<uint32_t>(pixel_bytes), true);
    bool ok = WriteHeaders(fd.get(), file, info) == int64_t(kBmpHeaderBytes);
    if (pixels != nullptr) {
        ok = ok && WriteAll(fd.get(), pixels, pixel_bytes) == pixel_bytes;
    } else {
        const unsigned char* blank = BlankPixels(bpp);
        for (int64_t done = 0; ok && done < pixel_bytes; done += int64_t(kBlankBytes)) {
            const int64_t n = std::min(pixel_bytes - done, int64_t(kBlankBytes));
            ok = WriteAll(fd.get(), blank, n) == n;
        }
    }
    // A full disk must not pass for a written picture.
    return fd.Close() && ok;
}

bool MergeBMP(char* dst, long dx, long dy, unsigned char* src, long sw, long sh, long sx, long sy,
              long w, long h) {
    Fd dfd(dst ? ::open(dst, O_RDWR | O_CLOEXEC) : -1);
    if (!dfd.ok()) {
        const int cause = dst ? errno : 0;
        std::printf("%s Open 1 Error\n", kMergeBMP);
        return MergeFailed(cause);
    }
    const bool memory_mode = sw != 0 && sh != 0;
    std::printf("Merge Param [%d,%d],[%d,%d],[%d,%d],[%d,%d],[%s,%s]\n", int(dx), int(dy), int(sw),
                int(sh), int(sx), int(sy), int(w), int(h), dst,
                memory_mode ? "Memory Buffer Mode" : reinterpret_cast<char*>(src));

    int64_t SW = sw, SH = sh, SX = sx, SY = sy, W = w, H = h, DX = dx, DY = dy;
    Fd sfd;
    OpenedBmp source;
    if (!memory_mode) {
        sfd.Reset(src ? ::open(reinterpret_cast<char*>(src), O_RDONLY | O_CLOEXEC) : -1);
        if (!sfd.ok()) {
            const int cause = src ? errno : 0;
            std::printf("%s Open 2 Error\n", kMergeBMP);
            return MergeFailed(cause);
        }
        if (source.Read(sfd.get(), reinterpret_cast<char*>(src)) != HeaderRead::kRead) {
            std::printf("Merge condition Error %d,%d,%d \n", int(source.info_read), int(W), int(H));
            return MergeFailed(source.cause);
        }
        SW = source.form.width;
        SH = source.form.rows;
    } else if (SW < 0 || SH < 0) {
        std::printf("Merge condition Error %d,%d,%d \n", 0, int(W), int(H));
        return MergeFailed(0);
    }

    // A source corner left of or above the source: the rectangle's part outside is dropped.
    if (SX < 0) {
        DX -= SX, W = W ? W + SX : 0, SX = 0;
        if (w != 0 && W <= 0) W = -1;
    }
    if (SY < 0) {
        DY -= SY, H = H ? H + SY : 0, SY = 0;
        if (h != 0 && H <= 0) H = -1;
    }
    auto clip_to_source = [&] {
        if (W == 0) W = SW;
        if (SX >= SW) SX = SW - 1;
        if (SX + W > SW) W = SW - SX;
        if (H == 0) H = SH;
        if (SY >= SH) SY = SH - 1;
        if (SY + H > SH) H = SH - SY;
    };
    clip_to_source();

    OpenedBmp dest;
    bool ok = dest.Read(dfd.get(), dst) == HeaderRead::kRead;
    if (ok && !memory_mode && source.form.bytes != dest.form.bytes) ok = false;
    if (ok) {
        if (DX + W > dest.form.width) W = dest.form.width - DX;
        if (DY + H > dest.form.rows) H = dest.form.rows - DY;
        if (DX < 0) SX -= DX, W += DX, DX = 0;
        if (DY < 0) SY -= DY, H += DY, DY = 0;
        if (SX + W > SW) W = SW - SX;
        if (SY + H > SH) H = SH - SY;
        ok = W > 0 && H > 0 && SX >= 0 && SY >= 0;
    }
    if (!ok) {
        std::printf("Merge condition Error %d,%d,%d \n", int(dest.info_read), int(W), int(H));
        return MergeFailed(dest.cause);
    }

    const int64_t B = dest.form.bytes;
    const int64_t dstride = dest.form.stride;
    const int64_t sstride = RowStride(SW, B);
    const int64_t span = W * B;
    std::vector<unsigned char> row;
    try {
        row.assign(static_cast<size_t>(memory_mode ? 0 : sstride), 0);
    } catch (...) {
        std::printf("%s malloc Error\n", kMergeBMP);
        return MergeFailed(ENOMEM);
    }
    // Past the conditions only a failed call ends the copy: the first one's errno is the
    // cause (EIO for a count that fell short without one). A failed read of the source is
    // noted, and its cause told as LastReadFailure words it.
    int cause = 0;
    bool read_failed = false;
    auto call = [&](auto done) {
        if (!ok) return;
        errno = 0;
        ok = done();
        if (!ok) cause = errno != 0 ? errno : EIO;
    };
    const char* src_path = reinterpret_cast<char*>(src);
    const int64_t rows_at = source.form.pixel_start + SY * sstride;
    const int64_t source_end = source.form.pixel_start + SH * sstride;
    if (!memory_mode) {
        call([&] {
            const bool sought = ::lseek(sfd.get(), off_t(rows_at), SEEK_SET) == off_t(rows_at);
            if (!sought) NoteReadFailure(src_path, errno);
            return sought;
        });
        read_failed = !ok;
    }
    const unsigned char* from = memory_mode ? src + SY * sstride + SX * B : nullptr;
    for (int64_t r = 0; ok && r < H; ++r) {
        const unsigned char* piece;
        if (memory_mode) {
            piece = from;
            from += sstride;
        } else {
            call([&] {
                return ReadExactly(sfd.get(), row.data(), sstride, src_path, rows_at + r * sstride,
                                   source_end);
            });
            read_failed = !ok;
            piece = row.data() + SX * B;
        }
        const off_t at = off_t(dest.form.pixel_start + (DY + r) * dstride + DX * B);
        call([&] { return ::lseek(dfd.get(), at, SEEK_SET) == at; });
        call([&] { return WriteAll(dfd.get(), piece, span) == span; });
    }
    errno = 0;
    const bool closed = dfd.Close();
    if (ok && !closed) cause = errno != 0 ? errno : EIO;
    if (!ok || !closed) {
        const std::string why =
            read_failed ? ReadFailureCause(LastReadFailure()) : std::strerror(cause);
        std::printf("%s Copy Error: %s\n", kMergeBMP, why.c_str());
        return MergeFailed(cause);
    }
    return true;
}
