// Helpers of the image library tests: BMP files built byte by byte, a scratch directory
// under the appliance root, console capture, and reads that fail.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "bmp_form.h"

namespace bmptest {

using Bytes = std::vector<unsigned char>;

inline void Put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = (v >> 8) & 0xFF;
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
inline uint32_t Get32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
inline uint32_t Get16(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8);
}

// Header fields of a hand-made BMP file.
struct Form {
    int32_t width = 0;
    int32_t height = 0;
    uint16_t bpp = 24;
    uint16_t planes = 1;
    uint32_t compression = 0;
    uint32_t info_size = 40;
    uint32_t data_offset = 0;  // 0: right behind the information header
    const char* signature = "BM";
};

inline size_t Stride(long width, long bpp) {
    return size_t((width * (bpp / 8) + 3) & ~3L);
}

// A BMP file: the headers of `f`, then `pixels` at the data offset.
inline Bytes MakeBmp(const Form& f, const Bytes& pixels) {
    // An absurd information header size is only written, not laid out.
    const size_t info_room = f.info_size <= 1024 ? f.info_size : 40;
    const size_t start = f.data_offset ? f.data_offset : 14 + info_room;
    Bytes b(std::max(start, 14 + info_room), 0);
    b[0] = f.signature[0];
    b[1] = f.signature[1];
    Put32(b, 2, uint32_t(start + pixels.size()));
    Put32(b, 10, uint32_t(start));
    Put32(b, 14, f.info_size);
    Put32(b, 18, uint32_t(f.width));
    Put32(b, 22, uint32_t(f.height));
    Put16(b, 26, f.planes);
    Put16(b, 28, f.bpp);
    Put32(b, 30, f.compression);
    b.resize(start, 0);
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

// Pixel bytes of |height| rows of the stride of `width` at `bpp`, filled with a pattern.
inline Bytes Pattern(long width, long height, long bpp, unsigned seed = 1) {
    Bytes p(Stride(width, bpp) * size_t(height < 0 ? -height : height));
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>(i * 7 + seed * 13);
    return p;
}

// Bytes from a fixed generator (xorshift32): every byte value occurs in a few hundred bytes.
inline Bytes Noise(size_t size, uint32_t seed) {
    Bytes b(size);
    uint32_t x = seed ? seed : 1;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<unsigned char>(x >> 24);
    }
    return b;
}

// FNV-1a (64 bits): pins a large output in one number.
inline uint64_t Fnv1a(const Bytes& b) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char v : b) h = (h ^ v) * 0x100000001b3ull;
    return h;
}

// A fresh directory inside the test's appliance root (or /tmp).
inline std::string ScratchDir() {
    const char* root = std::getenv("VEXA_ROOT");
    std::string tmpl = std::string(root && *root ? root : "/tmp") + "/imaging.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char* made = mkdtemp(buf.data());
    return made ? std::string(made) : std::string("/tmp");
}

inline void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline char* C(std::string& s) {
    return &s[0];
}

// Console output of `fn`.
template <typename Fn>
std::string Console(Fn fn) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// How the library's reads go while a FaultyReads is in force: call `at` (the first is 1)
// fails with EIO (kError), returns 0 as at an early end (kEnd) or is interrupted once by a
// signal (kInterrupt, EINTR); or every call returns at most `part` bytes (kPart).
struct ReadPlan {
    enum Kind { kNone, kError, kEnd, kInterrupt, kPart };
    Kind kind = kNone;
    int at = 0;
    size_t part = 0;
};

inline ReadPlan g_read_plan;
inline int g_read_calls = 0;

inline ssize_t PlannedRead(int fd, void* data, size_t size) {
    const ReadPlan& plan = g_read_plan;
    if (++g_read_calls == plan.at) {
        switch (plan.kind) {
            case ReadPlan::kError:
                errno = EIO;
                return -1;
            case ReadPlan::kEnd:
                return 0;
            case ReadPlan::kInterrupt:
                errno = EINTR;
                return -1;
            default:
                break;
        }
    }
    if (plan.kind == ReadPlan::kPart) size = std::min(size, plan.part);
    return ::read(fd, data, size);
}

// Puts the plan into the library's read seam for its lifetime; counts the calls made.
class FaultyReads {
public:
    explicit FaultyReads(ReadPlan plan) {
        g_read_plan = plan;
        g_read_calls = 0;
        vexa_imaging::SetReadCall(PlannedRead);
    }
    ~FaultyReads() { vexa_imaging::SetReadCall(nullptr); }
    FaultyReads(const FaultyReads&) = delete;
    FaultyReads& operator=(const FaultyReads&) = delete;
    static int Calls() { return g_read_calls; }
};

// The read calls `fn` makes, counted through the seam without a fault.
template <typename Fn>
int ReadCallsOf(Fn fn) {
    FaultyReads count({});
    fn();
    return FaultyReads::Calls();
}

}  // namespace bmptest
