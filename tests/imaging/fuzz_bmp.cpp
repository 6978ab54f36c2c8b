// Arbitrary bytes as a BMP file: loaded as a still, merged from and into, and searched as
// the image and as the template. What is read is written back with the library's writers and
// read again, and must come back byte for byte; a blank picture of fuzzed sides must load as
// black.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fio.h"
#include "pan-tilt.h"

namespace {

std::string Scratch() {
    const char* root = std::getenv("VEXA_ROOT");
    std::string dir =
        std::string(root && *root ? root : "/tmp") + "/fuzz_bmp." + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    return dir;
}

// Every file is made anew, never truncated: on ext4 a file truncated and written again is
// flushed to the disk when it is closed, which would slow the run down several times.
void Write(const std::string& path, const void* data, size_t size) {
    ::unlink(path.c_str());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

using Bytes = std::vector<unsigned char>;

Bytes ReadBack(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A round trip that did not give back what was read.
void Expect(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_bmp: %s\n", what);
    std::abort();
}

int32_t Field(const uint8_t* data, size_t at) {
    uint32_t v;
    std::memcpy(&v, data + at, 4);
    return int32_t(v);
}

int64_t Stride(int64_t width, int64_t bpp) {
    return (width * (bpp / 8) + 3) & ~int64_t{3};
}

// Saves what LoadBMP read, with the height's sign of the file, and loads it again. Stills
// far larger than their file (sides claimed by a short file) are left out: they would only
// slow the run down.
void StillRoundTrip(const std::string& path, const uint8_t* data, size_t size,
                    const unsigned char* still) {
    const int32_t width = Field(data, 18), height = Field(data, 22);
    const size_t bytes = size_t(width) * size_t(height < 0 ? -int64_t(height) : height) * 4;
    if (bytes > 4 * size + 65536) return;
    Expect(SaveBMPFile(path.c_str(), unsigned(width), unsigned(height),
                       const_cast<unsigned char*>(still)) == 0,
           "SaveBMPFile refused a loaded still");
    unsigned char* back = nullptr;
    Expect(LoadBMP(path.c_str(), &back, 0) == 0, "a saved still does not load");
    Expect(std::memcmp(back, still, bytes) == 0, "a saved still loads other pixels");
    std::free(back);
}

// The whole picture as the editing functions read it (LoadBMPEx), written with CreateBMP and
// merged into a blank picture of its size with MergeBMP: both read back the same rows. Where
// LoadBMP took the same pixels, its colours are the region's.
void RegionRoundTrip(const std::string& dir, std::string& input, const uint8_t* data, size_t size,
                     const unsigned char* still) {
    if (size < 54) return;  // no headers: nothing reads it
    const int32_t width = Field(data, 18), height = Field(data, 22);
    const int64_t rows = height < 0 ? -int64_t(height) : height;
    long info = 0;
    unsigned char* region = LoadBMPEx(&input[0], 0, 0, width, long(rows), &info);
    if (region == nullptr) return;
    const long bpp = info >> 24;
    const int64_t stride = Stride(width, bpp);
    const size_t bytes = size_t(stride * rows);
    std::string copy = dir + "/copy.bmp", blank = dir + "/blank.bmp";
    Expect(CreateBMP(&copy[0], width, height, bpp, region), "CreateBMP refused a region");
    long again_info = 0;
    unsigned char* again = LoadBMPEx(&copy[0], 0, 0, width, long(rows), &again_info);
    Expect(again != nullptr && again_info == info, "a created picture does not load whole");
    Expect(std::memcmp(again, region, bytes) == 0, "a created picture loads other pixels");
    std::free(again);

    Expect(CreateBMP(&blank[0], width, height, bpp, nullptr), "CreateBMP refused a blank");
    Expect(MergeBMP(&blank[0], 0, 0, reinterpret_cast<unsigned char*>(&input[0]), 0, 0, 0, 0, 0, 0),
           "a picture does not merge into a blank of its size");
    again = LoadBMPEx(&blank[0], 0, 0, width, long(rows), &again_info);
    Expect(again != nullptr && again_info == info, "a merged picture does not load whole");
    Expect(std::memcmp(again, region, bytes) == 0, "a merged picture holds other pixels");
    std::free(again);

    // LoadBMP reads at the data offset (54 at least), the editing functions behind the
    // information header.
    uint32_t offset, info_size;
    std::memcpy(&offset, data + 10, 4);
    std::memcpy(&info_size, data + 14, 4);
    if (still != nullptr && (offset < 54 ? 54 : offset) == 14 + uint64_t(info_size)) {
        const int64_t B = bpp / 8;
        for (int64_t r = 0; r < rows; ++r) {
            for (int64_t c = 0; c < width; ++c) {
                const unsigned char* a = still + (r * width + c) * 4;
                const unsigned char* b = region + r * stride + c * B;
                Expect(a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == 0xFF,
                       "LoadBMP and LoadBMPEx read other colours");
            }
        }
    }
    std::free(region);
}

// A blank picture of fuzzed sides and depth: the headers CreateBMP writes, black rows (an
// opaque fourth byte at 32 bits), and loaded back, black and opaque.
void BlankRoundTrip(const std::string& dir, const uint8_t* data, size_t size) {
    const long width = size > 4 ? data[4] & 63 : 1;
    const long height = size > 5 ? int8_t(data[5]) / 2 : 1;
    const long bpp = size > 6 ? 1 + data[6] % 32 : 24;
    std::string path = dir + "/created.bmp";
    Expect(CreateBMP(&path[0], width, height, bpp, nullptr), "CreateBMP refused a blank");
    const Bytes file = ReadBack(path);
    const int64_t rows = height < 0 ? -height : height;
    const int64_t pixels = rows * Stride(width, bpp);
    Expect(int64_t(file.size()) == 54 + pixels, "a blank picture's file size");
    const uint8_t* f = file.data();
    auto u32 = [&](size_t at) { return uint32_t(Field(f, at)); };
    auto u16 = [&](size_t at) { return uint32_t(f[at] | f[at + 1] << 8); };
    Expect(f[0] == 'B' && f[1] == 'M' && u32(2) == 54 + pixels && u32(6) == 0 && u32(10) == 54 &&
               u32(14) == 40 && Field(f, 18) == width && Field(f, 22) == height && u16(26) == 1 &&
               u16(28) == uint32_t(bpp) && u32(30) == 0 && u32(34) == pixels && u32(38) == 0 &&
               u32(42) == 0 && u32(46) == 0 && u32(50) == 0,
           "a blank picture's headers");
    for (int64_t i = 0; i < pixels; ++i) {
        Expect(f[54 + i] == (bpp == 32 && i % 4 == 3 ? 0xFF : 0), "a blank picture's pixels");
    }
    unsigned char* still = nullptr;
    const bool loads = width > 0 && height != 0 && (bpp == 24 || bpp == 32);
    Expect((LoadBMP(path.c_str(), &still, 0) == 0) == loads, "a blank picture loads or not");
    for (int64_t i = 0; loads && i < width * rows * 4; ++i) {
        Expect(still[i] == (i % 4 == 3 ? 0xFF : 0), "a blank picture loads other pixels");
    }
    std::free(still);
}

// Empties the scratch folder after an input, the other files gone: the search's debug
// pictures go by their prefix ("dbg_" and the block), as their names are not rebuilt here (a
// long folder name cut them short, and they piled up). Anything else left is a finding.
void EmptyScratch(const std::string& dir) {
    DIR* folder = opendir(dir.c_str());
    if (!folder) return;
    std::string left;
    while (const dirent* entry = readdir(folder)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (std::strncmp(name, "dbg_", 4) == 0) {
            ::unlinkat(dirfd(folder), name, 0);
        } else {
            left = name;
        }
    }
    closedir(folder);
    if (!left.empty()) Expect(false, ("a file left in the scratch folder: " + left).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = Scratch();
    static std::string input = dir + "/in.bmp", target = dir + "/target.bmp",
                       good = dir + "/good.bmp";
    static bool once = [] {
        // The library's console lines would only slow the run down.
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)once;
    Write(input, data, size);

    unsigned char* still = nullptr;
    if (LoadBMP(input.c_str(), &still, 0) == 0) {
        StillRoundTrip(dir + "/still.bmp", data, size, still);
    } else {
        std::free(still);
        still = nullptr;
    }
    RegionRoundTrip(dir, input, data, size, still);
    if (still != nullptr) {
        // Reloading into the block that came back keeps it when it is large enough.
        LoadBMP(input.c_str(), &still, 64);
    }
    std::free(still);
    BlankRoundTrip(dir, data, size);

    // Small sound pictures to merge from and into, at either depth.
    const long bpp = size > 0 && (data[0] & 1) ? 32 : 24;
    CreateBMP(&good[0], 24, 20, bpp, nullptr);
    CreateBMP(&target[0], 24, 20, bpp, nullptr);
    const long dx = size > 1 ? long(int8_t(data[1])) : 0;
    const long sy = size > 2 ? long(int8_t(data[2])) : 0;
    MergeBMP(&target[0], dx, 3, reinterpret_cast<unsigned char*>(&input[0]), 0, 0, 2, sy, 0, 0);
    MergeBMP(&input[0], dx, -2, reinterpret_cast<unsigned char*>(&good[0]), 0, 0, sy, 1, 7, 0);
    Write(input, data, size);

    const long skip = size > 3 ? long(int8_t(data[3])) : 0;
    FindSimilarImagePosition(&good[0], 3, 2, 4, 4, &input[0], 3, 2, 12, 1, skip, nullptr);
    FindSimilarImagePosition(&input[0], 1, 1, 3, 5, &good[0], 2, 2, 9, 2, skip, nullptr);
    std::string prefix = dir + "/dbg";
    FindSimilarImagePosition(&input[0], 2, 0, 2, 2, &input[0], 2, 2, 6, 1, skip, &prefix[0]);
    std::fflush(stdout);
    for (const char* name : {"still.bmp", "copy.bmp", "blank.bmp", "created.bmp"}) {
        ::unlink((dir + "/" + name).c_str());
    }
    for (const std::string* file : {&input, &target, &good}) ::unlink(file->c_str());
    EmptyScratch(dir);
    return 0;
}
