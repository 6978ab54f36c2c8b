// Test tool: the image library's functions on the command line, so that scripts can hold
// them against independent models, Pillow and ImageMagick. Every file argument is checked
// before the library sees it (a buffer holds what the sizes say, a BMP file is one the
// function takes whole), and outputs appear whole or not at all.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bmp_form.h"
#include "fio.h"
#include "pan-tilt.h"
#include "tool_io.h"

namespace {

using vexa::tool::Refuse;
using vexa_imaging::Magnitude;
using vexa_imaging::RowStride;
using vexa_imaging::SizeProduct;
using Bytes = std::vector<uint8_t>;

constexpr const char kProg[] = "imaging_tool";
constexpr int kFailed = 1, kWrongUsage = 2;
constexpr long long kSide = INT32_MAX;  // the sides of a BMP header are 32-bit

const char kUsage[] =
    "usage: imaging_tool load IN.bmp OUT.raw\n"
    "       imaging_tool save IN.raw WIDTH HEIGHT OUT.bmp\n"
    "       imaging_tool snapshot IN.nv12 WIDTH HEIGHT OUT.bmp\n"
    "       imaging_tool create OUT.bmp WIDTH HEIGHT BPP\n"
    "       imaging_tool merge DST DX DY SRC SX SY W H\n"
    "       imaging_tool find TMPL TX TY BW BH IMAGE COLS ROWS RANGE STEP SKIP\n"
    "       imaging_tool to-rgb IN.yuv WIDTH HEIGHT BPP TYPE OUT.raw\n"
    "       imaging_tool to-yuv IN.raw WIDTH HEIGHT BPP TYPE OUT.yuv\n"
    "       imaging_tool yuy2 IN WIDTH HEIGHT ORDER EXTRA TYPE OUT.yuv\n"
    "       imaging_tool tables\n";

// Ends the run with `status`, its refusal already printed.
struct Exit {
    int status;
};

void Check(bool ok) {
    if (!ok) throw Exit{kFailed};
}

// A whole number from lo to hi (and not 0 where `nonzero`), else a usage error.
long Number(const char* name, const char* text, long long lo, long long hi, bool nonzero = false) {
    long long v = 0;
    std::string why;
    if (!vexa::WholeNumber(text, lo, hi, &v, &why, nonzero)) {
        Refuse(kProg, name, why);
        throw Exit{kWrongUsage};
    }
    return long(v);
}

// One of `values` (listed in words by `said`), else a usage error.
long OneOf(const char* name, const char* text, std::initializer_list<long> values,
           const char* said) {
    const long v = Number(name, text, INT32_MIN, INT32_MAX);
    if (std::find(values.begin(), values.end(), v) == values.end()) {
        Refuse(kProg, name, std::to_string(v) + " is not " + said);
        throw Exit{kWrongUsage};
    }
    return v;
}

std::string Sides(long width, long height) {
    return std::to_string(width) + "x" + std::to_string(Magnitude(height));
}

// A byte count of a picture of the given sides; one past 64 bits is a usage error.
int64_t Sized(int64_t bytes, long width, long height) {
    if (bytes < 0) {
        Refuse(kProg, Sides(width, height), "too large a picture");
        throw Exit{kWrongUsage};
    }
    return bytes;
}

int64_t Sum(int64_t a, int64_t b) {
    int64_t s;
    return a < 0 || b < 0 || __builtin_add_overflow(a, b, &s) ? -1 : s;
}

// Bytes of a 4:2:0 picture: a Y plane of W x H (W = width rounded up to even) and chroma
// of W x ((H + 1) / 2), in every layout.
int64_t PlanarSize(long width, long height) {
    const int64_t W = (int64_t(width) + 1) & ~int64_t{1}, H = Magnitude(height);
    return Sized(Sum(SizeProduct(W, H), SizeProduct(W, (H + 1) / 2)), width, height);
}

// Bytes of |height| packed rows of `bytes` per pixel, each rounded up to 4.
int64_t RgbSize(long width, long height, long bytes) {
    return Sized(SizeProduct(RowStride(width, bytes), Magnitude(height)), width, height);
}

Bytes Input(const char* path) {
    Bytes bytes;
    Check(vexa::tool::ReadInput(kProg, path, bytes));
    return bytes;
}

// An input read whole, then refused when `output` names the same file.
Bytes Input(const char* path, const char* output) {
    Bytes bytes = Input(path);
    Check(vexa::tool::DistinctFiles(kProg, path, output));
    return bytes;
}

// A byte count as a size of memory (a 32-bit size_t holds less than a picture may need).
size_t InMemory(int64_t bytes) {
    if (uint64_t(bytes) > SIZE_MAX) throw std::bad_alloc();
    return size_t(bytes);
}

// An input that must hold `needed` bytes for the picture `what`, apart from `output`.
Bytes Input(const char* path, int64_t needed, const std::string& what, const char* output) {
    Bytes bytes = Input(path, output);
    if (uint64_t(needed) > SIZE_MAX) {
        Refuse(kProg, path,
               "is " + std::to_string(bytes.size()) + " bytes, " + what + " needs " +
                   std::to_string(needed));
        throw Exit{kFailed};
    }
    Check(vexa::tool::NeedSize(kProg, path, bytes.size(), size_t(needed), what));
    return bytes;
}

// ---- BMP inputs ----

// LoadBMP's rules (kStill: planes 1, pixels at the data offset, a still's size) or those
// of merging and searching (kEdit: ReadPictureForm's).
enum class Reader { kStill, kEdit };

// A BMP file as one of the library's readers takes it.
struct Bmp {
    vexa_imaging::PictureForm form;
    std::string cause;  // empty: the reader takes the file whole
};

Bmp Inspect(const Bytes& b, Reader reader) {
    using namespace vexa_imaging;
    Bmp bmp;
    const int64_t size = int64_t(b.size());
    auto cut = [&](int64_t needed) {
        return "cut short at byte " + std::to_string(size) + " of " + std::to_string(needed);
    };
    if (size < 2 || b[0] != 'B' || b[1] != 'M') {
        bmp.cause = "not a BMP";
        return bmp;
    }
    if (size < int64_t(kBmpHeaderBytes)) {
        bmp.cause = cut(kBmpHeaderBytes) + " (the headers)";
        return bmp;
    }
    BmpFileHeader file;
    BmpInfoHeader info;
    std::memcpy(&file, b.data(), sizeof(file));
    std::memcpy(&info, b.data() + sizeof(file), sizeof(info));
    PictureForm& form = bmp.form;
    if (reader == Reader::kEdit && ReadPictureForm(file, info, size, &form)) return bmp;
    // For kEdit the library has refused the file and these checks only word why; LoadBMP's
    // checks are private to it, so for kStill they also decide.
    const bool still = reader == Reader::kStill;
    const bool depth = info.bits_per_pixel == 24 || info.bits_per_pixel == 32;
    if (!depth || info.compression != 0 ||
        !(still ? info.planes == 1 : info.header_size >= sizeof(BmpInfoHeader))) {
        bmp.cause = "unknown BMP format";
        return bmp;
    }
    form.width = info.width;
    form.rows = Magnitude(info.height);
    form.bytes = info.bits_per_pixel / 8;
    form.stride = RowStride(form.width, form.bytes);
    form.pixel_start = still ? std::max(int64_t(file.data_offset), int64_t(kBmpHeaderBytes))
                             : int64_t(sizeof(file)) + info.header_size;
    const int64_t pixels = SizeProduct(form.rows, form.stride);
    const int64_t loaded = SizeProduct(SizeProduct(form.width, form.rows), 4);
    const int64_t needed = Sum(form.pixel_start, pixels);  // < 0: past 64 bits
    if (form.width <= 0 || form.rows <= 0 ||
        (still ? loaded < 0 || loaded > kStillPixelBytes : needed < 0)) {
        bmp.cause = "BMP size " + std::to_string(info.width) + "x" + std::to_string(info.height);
        return bmp;
    }
    if (size < needed) bmp.cause = cut(needed);
    return bmp;
}

// A BMP input taken whole by the reader, else refused with the reason.
Bmp BmpInput(const char* path, Reader reader) {
    const Bmp bmp = Inspect(Input(path), reader);
    if (!bmp.cause.empty()) {
        Refuse(kProg, path, bmp.cause);
        throw Exit{kFailed};
    }
    return bmp;
}

// ---- Library reads ----

// A read the library noted as failed since `before` (ReadFailuresNoted), worded for the
// file it names: true, with the refusal printed.
bool ReadRefused(uint64_t before) {
    if (vexa_imaging::ReadFailuresNoted() == before) return false;
    const vexa_imaging::ReadFailure& f = vexa_imaging::LastReadFailure();
    Refuse(kProg, f.path, vexa_imaging::ReadFailureCause(f));
    return true;
}

// ---- Outputs ----

// The cause of a failed library write: the system's, when it left one.
std::string WriteCause(int err) {
    return err != 0 ? std::strerror(err) : "not written";
}

// Runs `write`, which writes the file at the path it is given and returns true when it did,
// against a temporary file that becomes `path` only once the write has succeeded.
template <typename Write>
void WriteByPath(const char* path, Write write) {
    vexa::tool::Output out(kProg, path);
    Check(out.Open());
    errno = 0;
    if (!write(out.TempPath())) {
        out.Fail(WriteCause(errno));
        throw Exit{kFailed};
    }
    Check(out.Commit());
}

void WriteBytes(const char* path, const void* data, int64_t size) {
    Check(vexa::tool::WriteOutput(kProg, path, data, size_t(size)));
}

// ---- Commands (argument vectors without the program and command names) ----

int Load(char** a) {
    const char* in = a[0];
    const Bmp bmp = Inspect(Input(in, a[1]), Reader::kStill);
    // The library's own refusal is printed too.
    unsigned char* buf = nullptr;
    const uint64_t noted = vexa_imaging::ReadFailuresNoted();
    const int loaded = LoadBMP(in, &buf, 0);
    if (!bmp.cause.empty() || loaded != 0) {
        std::free(buf);
        if (!bmp.cause.empty()) {
            Refuse(kProg, in, bmp.cause);
        } else if (!ReadRefused(noted)) {
            Refuse(kProg, in, "not loaded");
        }
        return kFailed;
    }
    struct Free {
        unsigned char* p;
        ~Free() { std::free(p); }
    } hold{buf};
    WriteBytes(a[1], buf, bmp.form.width * bmp.form.rows * 4);
    return 0;
}

int Save(char** a) {
    const long width = Number("WIDTH", a[1], 1, kSide);
    const long height = Number("HEIGHT", a[2], -kSide, kSide, true);
    const int64_t needed =
        Sized(SizeProduct(SizeProduct(width, Magnitude(height)), 4), width, height);
    Bytes px = Input(a[0], needed, Sides(width, height), a[3]);
    WriteByPath(a[3], [&](const char* path) {
        return SaveBMPFile(path, unsigned(width), unsigned(int32_t(height)), px.data()) == 0;
    });
    return 0;
}

int Snapshot(char** a) {
    const long width = Number("WIDTH", a[1], 1, kSide);
    const long height = Number("HEIGHT", a[2], 1, kSide);
    // The Y plane (rows of the width rounded up to even), and the interleaved chroma at the
    // Y size rounded up to 64 KiB.
    const int64_t W = (int64_t(width) + 1) & ~int64_t{1};
    const int64_t luma = SizeProduct(W, height);
    const int64_t at = Sum(SizeProduct(width, height), 0xFFFF);
    const int64_t chroma =
        Sum(at < 0 ? -1 : at & ~int64_t{0xFFFF}, SizeProduct(W, (height + 1) / 2));
    const int64_t needed =
        Sized(luma < 0 || chroma < 0 ? -1 : std::max(luma, chroma), width, height);
    Bytes nv12 = Input(a[0], needed, Sides(width, height), a[3]);
    WriteByPath(a[3], [&](const char* path) {
        return SaveNV12toBMPFile(path, unsigned(width), unsigned(height), nv12.data()) == 0;
    });
    return 0;
}

int Create(char** a) {
    const long width = Number("WIDTH", a[1], 0, kSide);
    const long height = Number("HEIGHT", a[2], -kSide, kSide);
    // CreateBMP writes no colour table and whole bytes a pixel: only these are pictures a
    // reader opens.
    const long bpp = OneOf("BPP", a[3], {24, 32}, "24 or 32");
    // The one limit CreateBMP puts on these: the file size field's 32 bits.
    const int64_t bytes = vexa_imaging::CreatedPixelBytes(width, height, bpp);
    if (bytes < 0 || bytes > vexa_imaging::kMaxFilePixelBytes) {
        const std::string picture = Sides(width, height) + " at " + std::to_string(bpp) + " bits";
        const std::string limit = std::to_string(vexa_imaging::kMaxFilePixelBytes);
        Refuse(kProg, a[0],
               bytes < 0
                   ? picture + " needs more pixel bytes than the " + limit + " a BMP file can hold"
                   : picture + " needs " + std::to_string(bytes) + " pixel bytes, more than the " +
                         limit + " a BMP file can hold");
        return kFailed;
    }
    WriteByPath(a[0], [&](const char* path) {
        return CreateBMP(const_cast<char*>(path), width, height, bpp, nullptr);
    });
    return 0;
}

int Merge(char** a) {
    const char* dst = a[0];
    const char* src = a[3];
    const long dx = Number("DX", a[1], INT32_MIN, INT32_MAX);
    const long dy = Number("DY", a[2], INT32_MIN, INT32_MAX);
    const long sx = Number("SX", a[4], INT32_MIN, INT32_MAX);
    const long sy = Number("SY", a[5], INT32_MIN, INT32_MAX);
    const long w = Number("W", a[6], INT32_MIN, INT32_MAX);
    const long h = Number("H", a[7], INT32_MIN, INT32_MAX);
    const Bytes was = Input(dst);
    const Bmp into = Inspect(was, Reader::kEdit);
    if (!into.cause.empty()) {
        Refuse(kProg, dst, into.cause);
        return kFailed;
    }
    const Bmp from = BmpInput(src, Reader::kEdit);
    if (from.form.bytes != into.form.bytes) {
        Refuse(kProg, src,
               std::to_string(from.form.bytes * 8) + " bits per pixel, " + dst + " has " +
                   std::to_string(into.form.bytes * 8));
        return kFailed;
    }
    // The file is changed in place: refused as the library would refuse it, and otherwise
    // merged into a copy that replaces it only once the merge has succeeded.
    const int probe = ::open(dst, O_WRONLY | O_CLOEXEC);
    if (probe < 0) {
        Refuse(kProg, dst, std::strerror(errno));
        return kFailed;
    }
    ::close(probe);
    vexa::tool::Output out(kProg, dst);
    Check(out.Open());
    if (!out.Write(was.data(), was.size())) {
        (void)out.Commit();  // reports the failed write; the copy is removed
        return kFailed;
    }
    if (std::fflush(out.Stream()) != 0) {
        out.Fail(std::strerror(errno));
        return kFailed;
    }
    std::string target = out.TempPath();
    // A picture merged into itself reads the rows it has already changed, as it would in place.
    struct stat a_st {
    }, b_st{};
    const bool itself = ::stat(dst, &a_st) == 0 && ::stat(src, &b_st) == 0 &&
                        a_st.st_dev == b_st.st_dev && a_st.st_ino == b_st.st_ino;
    std::string source = itself ? target : std::string(src);
    const uint64_t noted = vexa_imaging::ReadFailuresNoted();
    if (!MergeBMP(&target[0], dx, dy, reinterpret_cast<unsigned char*>(&source[0]), 0, 0, sx, sy, w,
                  h)) {
        const int cause = errno;
        // A failed read names the file it was of (the copy stands for DST); a failed call of
        // the copy (a copy-on-write file system out of room) has its cause.
        if (vexa_imaging::ReadFailuresNoted() != noted) {
            const vexa_imaging::ReadFailure& f = vexa_imaging::LastReadFailure();
            const std::string why = vexa_imaging::ReadFailureCause(f);
            if (f.path == target) {
                out.Fail(why + "; the file is as it was");
            } else {
                Refuse(kProg, src, why + "; " + dst + " is as it was");
            }
        } else {
            out.Fail(cause != 0 ? std::string(std::strerror(cause)) + "; the file is as it was"
                                : "nothing merged, the file is as it was");
        }
        return kFailed;
    }
    Check(out.Commit());
    return 0;
}

int Find(char** a) {
    long n[9];
    const char* names[9] = {"TX", "TY", "BW", "BH", "COLS", "ROWS", "RANGE", "STEP", "SKIP"};
    const int at[9] = {1, 2, 3, 4, 6, 7, 8, 9, 10};
    for (int i = 0; i < 9; ++i) n[i] = Number(names[i], a[at[i]], INT32_MIN, INT32_MAX);
    BmpInput(a[0], Reader::kEdit);
    BmpInput(a[5], Reader::kEdit);
    const uint64_t noted = vexa_imaging::ReadFailuresNoted();
    const long r = FindSimilarImagePosition(a[0], n[0], n[1], n[2], n[3], a[5], n[4], n[5], n[6],
                                            n[7], n[8], nullptr);
    if (ReadRefused(noted)) return kFailed;
    std::printf("\nfound %ld\n", r);
    return 0;
}

int ToRgb(char** a) {
    const long width = Number("WIDTH", a[1], 1, kSide);
    const long height = Number("HEIGHT", a[2], -kSide, kSide, true);
    const long bpp = OneOf("BPP", a[3], {24, 32}, "24 or 32");
    const auto type = static_cast<unsigned char>(Number("TYPE", a[4], 0, 255));
    Bytes yuv = Input(a[0], PlanarSize(width, height), Sides(width, height), a[5]);
    Bytes rgb(InMemory(RgbSize(width, height, bpp / 8)), 0);
    YV12toRGB(rgb.data(), width, height, bpp, yuv.data(), nullptr, type);
    WriteBytes(a[5], rgb.data(), int64_t(rgb.size()));
    return 0;
}

int ToYuv(char** a) {
    const long width = Number("WIDTH", a[1], 1, kSide);
    const long height = Number("HEIGHT", a[2], -kSide, kSide, true);
    const long bpp = OneOf("BPP", a[3], {24, 32, -24, -32}, "24, 32, -24 or -32");
    const auto type = static_cast<unsigned char>(Number("TYPE", a[4], 0, 255));
    Bytes rgb =
        Input(a[0], RgbSize(width, height, Magnitude(bpp) / 8),
              Sides(width, height) + " at " + std::to_string(Magnitude(bpp)) + " bits", a[5]);
    Bytes yuv(InMemory(PlanarSize(width, height)), 0);
    if (RGBtoYV12(rgb.data(), width, height, bpp, yuv.data(), nullptr, type) != 0) {
        Refuse(kProg, a[0], std::strerror(ENOMEM));
        return kFailed;
    }
    WriteBytes(a[5], yuv.data(), int64_t(yuv.size()));
    return 0;
}

int Yuy2(char** a) {
    const long width = Number("WIDTH", a[1], 1, kSide);
    const long height = Number("HEIGHT", a[2], -kSide, kSide, true);
    const auto order = static_cast<unsigned char>(Number("ORDER", a[3], 0, 255));
    const long extra = Number("EXTRA", a[4], 0, INT32_MAX);
    const auto type = static_cast<unsigned char>(Number("TYPE", a[5], 0, 255));
    // Whole rows of (2 x width rounded up to 4) + extra bytes.
    const int64_t stride = RowStride(width, 2) + extra;
    const int64_t needed = Sized(SizeProduct(stride, Magnitude(height)), width, height);
    std::string what = Sides(width, height);
    if (extra != 0) what += " with " + std::to_string(extra) + " extra bytes a row";
    Bytes src = Input(a[0], needed, what, a[6]);
    Bytes yuv(InMemory(PlanarSize(width, height)), 0);
    YUY2toYV12(src.data(), width, height, order, extra, yuv.data(), nullptr, type);
    WriteBytes(a[6], yuv.data(), int64_t(yuv.size()));
    return 0;
}

int Tables(char**) {
    const long* t = Init_RGBtoYUV(nullptr);
    for (int i = 0; i < 2048; ++i) std::printf("%ld%c", t[i], i % 256 == 255 ? '\n' : ' ');
    const long* u = Init_YUVtoRGB(nullptr);
    for (int i = 0; i < 1280; ++i) std::printf("%ld%c", u[i], i % 256 == 255 ? '\n' : ' ');
    return 0;
}

struct Command {
    const char* name;
    int args;
    int (*run)(char**);
    int output;  // the argument that names the file written, -1 none
};
constexpr Command kCommands[] = {
    {"load", 2, Load, 1},      {"save", 4, Save, 3},    {"snapshot", 4, Snapshot, 3},
    {"create", 4, Create, 0},  {"merge", 8, Merge, 0},  {"find", 11, Find, -1},
    {"to-rgb", 6, ToRgb, 5},   {"to-yuv", 6, ToYuv, 5}, {"yuy2", 7, Yuy2, 6},
    {"tables", 0, Tables, -1},
};

// The library prints its console lines on standard output: when the output is standard
// output they go to standard error, so that it holds the output's bytes alone.
void KeepConsoleOff(const Command& command, char** a) {
    if (command.output < 0 || !vexa::tool::NamesStdout(a[command.output])) return;
    std::fflush(stdout);
    stdout = stderr;
}

int Run(int argc, char** argv) {
    if (argc >= 2 && vexa::tool::IsHelp(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const Command* command = nullptr;
    for (const Command& c : kCommands) {
        if (argc >= 2 && std::strcmp(argv[1], c.name) == 0 && argc - 2 == c.args) command = &c;
    }
    if (command == nullptr) {
        std::fputs(kUsage, stderr);
        return kWrongUsage;
    }
    KeepConsoleOff(*command, argv + 2);
    try {
        return command->run(argv + 2);
    } catch (const Exit& e) {
        return e.status;
    } catch (const std::bad_alloc&) {
        Refuse(kProg, argv[1], std::strerror(ENOMEM));
        return kFailed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    return vexa::RunCheckingStdout(kProg, Run, argc, argv);
}
