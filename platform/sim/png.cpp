// PNG reading and writing through libpng (see png.h).
#include "sim/png.h"

#include <png.h>
#include <zlib.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "sim/settings.h"

namespace vexa::sim {
namespace {

constexpr uint32_t kMaxSide = 8192;

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

void on_error(png_structp png, png_const_charp message) {
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    if (error) *error = message;
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// The file as libpng reads it: a short or failed read keeps its cause and the byte where it
// happened, which libpng's own reader calls "Read Error" alike.
struct Source {
    FILE* file;
    uint64_t at = 0;    // bytes read so far
    std::string cause;  // of the read that failed; empty while none has
};

// Reads `length` bytes whole; false with src->cause set.
bool read_bytes(Source* src, uint8_t* data, size_t length) {
    const size_t got = std::fread(data, 1, length, src->file);
    src->at += got;
    if (got == length) return true;
    src->cause = std::ferror(src->file) ? std::strerror(errno)
                                        : "cut short at byte " + std::to_string(src->at);
    return false;
}

void read_for_png(png_structp png, png_bytep data, png_size_t length) {
    auto* src = static_cast<Source*>(png_get_io_ptr(png));
    if (!read_bytes(src, data, length)) png_error(png, src->cause.c_str());
}

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

}  // namespace

bool write_png(const std::string& path, const Picture& pic, std::vector<uint8_t>* scratch,
               std::string* error) {
    // Encoded in memory first, so the file is open only for one write.
    std::vector<uint8_t>& bytes = *scratch;
    bytes.clear();
    // Room for the worst case (stored blocks: the rows with their filter bytes, plus zlib's
    // and the chunks' overhead) before the first byte, so the buffer reaches its size for a
    // picture size at once and never grows later with what a picture happens to hold: a
    // long-running program keeps the same mappings.
    const size_t raw = (size_t(pic.width) * pic.channels + 1) * pic.height;
    bytes.reserve(raw + raw / 8 + 65536);
    std::string why;
    volatile bool ok = false;  // set between setjmp and a possible longjmp
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &why, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png && info && setjmp(png_jmpbuf(png)) == 0) {
        png_set_write_fn(png, &bytes, append_bytes, nullptr);
        // Pictures are written often and looked at rarely: speed over size.
        png_set_compression_level(png, 1);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        png_set_compression_strategy(png, Z_RLE);
        png_set_IHDR(png, info, pic.width, pic.height, 8,
                     pic.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
        png_write_info(png, info);
        const size_t stride = size_t(pic.width) * pic.channels;
        for (uint32_t y = 0; y < pic.height; ++y)
            png_write_row(png, pic.pixels.data() + y * stride);
        png_write_end(png, info);
        ok = true;
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    if (!ok) {
        *error = path + ": " + why;
        return false;
    }
    const std::string tmp = path + ".tmp";
    {
        File file(std::fopen(tmp.c_str(), "wb"));
        if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
            std::fflush(file.get()) != 0) {
            *error = "cannot write " + tmp;
            file.reset();
            std::remove(tmp.c_str());
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + tmp;
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

bool read_png(const std::string& path, Picture* pic, std::string* error) {
    uint64_t size = 0;
    const int fd = open_input(path, &size, error);
    if (fd < 0) return false;
    File file(::fdopen(fd, "rb"));
    if (!file) {
        *error = path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    Source src{file.get(), 0, {}};
    uint8_t sig[8];
    const bool whole = read_bytes(&src, sig, sizeof sig);
    // A start that is no PNG's is "not a PNG file", however short; one that is, cut short.
    std::string problem;
    if (!whole && std::ferror(file.get()))
        problem = src.cause;
    else if (src.at == 0)
        problem = "is empty";
    else if (png_sig_cmp(sig, 0, static_cast<size_t>(src.at)) != 0)
        problem = "not a PNG file";
    else if (!whole)
        problem = src.cause;
    if (!problem.empty()) {
        *error = path + ": " + problem;
        return false;
    }
    std::string why;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &why, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    volatile bool ok = false;  // set between setjmp and a possible longjmp
    Picture out;
    std::vector<png_bytep> rows;
    if (png && info && setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &src, read_for_png);
        png_set_sig_bytes(png, 8);
        png_set_user_limits(png, kMaxSide, kMaxSide);
        png_read_info(png, info);
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        out.width = png_get_image_width(png, info);
        out.height = png_get_image_height(png, info);
        out.channels = 4;
        if (png_get_rowbytes(png, info) != size_t(out.width) * 4) {
            why = "unexpected row size";
        } else {
            out.pixels.resize(size_t(out.width) * out.height * 4);
            rows.resize(out.height);
            for (uint32_t y = 0; y < out.height; ++y)
                rows[y] = out.pixels.data() + size_t(y) * out.width * 4;
            png_read_image(png, rows.data());
            png_read_end(png, nullptr);
            ok = true;
        }
    }
    png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr);
    if (!ok) {
        *error = path + ": " + (why.empty() ? "cannot be read" : why);
        return false;
    }
    *pic = std::move(out);
    return true;
}

}  // namespace vexa::sim
