// Arbitrary bytes as a BMP file: loaded as a still, merged from and into, and searched as
// the image and as the template.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

void Write(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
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
        // Reloading into the block that came back keeps it when it is large enough.
        LoadBMP(input.c_str(), &still, 64);
    }
    std::free(still);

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
    return 0;
}
