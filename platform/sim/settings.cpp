// Simulator settings (see settings.h): parsing of the VEXA_SIM_… environment variables.
#include "sim/settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fd.h"

namespace vexa::sim {

namespace {

// Turns environment text into checked values, and opens and reads the files that settings name.
// env_u32 goes through parse_u32, which trims blanks and then demands that the whole text be one
// number. read_input builds on open_input, so the reasons of both have one form. Nothing here
// keeps state between calls.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// take_fault matches by the enum value cast to int, so a new Request needs a row here and a larger
// bound both here and in settings.h.
const FaultName kCameraRequestNames[14] = {
    {"QUERYCAP", static_cast<int>(Request::QUERYCAP)},
    {"S_INPUT", static_cast<int>(Request::S_INPUT)},
    {"S_FMT", static_cast<int>(Request::S_FMT)},
    {"REQBUFS", static_cast<int>(Request::REQBUFS)},
    {"QUERYBUF", static_cast<int>(Request::QUERYBUF)},
    {"PADDR_Y", static_cast<int>(Request::PADDR_Y)},
    {"PADDR_CB", static_cast<int>(Request::PADDR_CB)},
    {"QBUF", static_cast<int>(Request::QBUF)},
    {"DQBUF", static_cast<int>(Request::DQBUF)},
    {"STREAMON", static_cast<int>(Request::STREAMON)},
    {"STREAMOFF", static_cast<int>(Request::STREAMOFF)},
    {"S_PARM", static_cast<int>(Request::S_PARM)},
    {"MMAP", static_cast<int>(Request::MMAP)},
    {"MUNMAP", static_cast<int>(Request::MUNMAP)},
};

std::optional<uint32_t> parse_u32(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.size() > 32) return std::nullopt;
    std::string s(text);
    // strtoull would take a sign and negate: "-18446744073709551615" would come back as 1 and pass
    // the range check below.
    if (s[0] == '-' || s[0] == '+') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8, "10" is 10.
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // errno catches values past 64 bits, `end` catches trailing text as in "12k", and the last
    // test catches what fits 64 bits but not 32.
    if (errno != 0 || end != s.c_str() + s.size() || v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(v);
}

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

uint32_t env_u32(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    if (!v) return fallback;
    auto parsed = parse_u32(v);
    if (!parsed) {
        std::fprintf(stderr, "[sim] %s=\"%s\" is not a number; using %#x\n", name, v, fallback);
        return fallback;
    }
    return *parsed;
}

int open_input(const std::string& path, uint64_t* size, std::string* why) {
    std::string cause;
    const int fd = OpenRegular(path.c_str(), size, &cause);
    if (fd < 0) *why = path + ": " + cause;
    return fd;
}

std::optional<std::vector<uint8_t> > read_input(const std::string& path, uint64_t max,
                                                std::string* why) {
    uint64_t size = 0;
    UniqueFd fd(open_input(path, &size, why));
    if (!fd.ok()) return std::nullopt;
    if (size == 0) {
        *why = path + ": is empty";
        return std::nullopt;
    }
    // Checked before the buffer is allocated, so the file's size cannot ask for more than `max`
    // bytes of memory.
    if (size > max) {
        *why = path + ": is " + std::to_string(size) + " bytes, more than " + std::to_string(max);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    size_t got = 0;
    // One read may return less than was asked for, so `got` moves the target along until the
    // buffer is full. A file that grew meanwhile is read only up to its size at opening.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != bytes.size()) {
        // The file shrank while it was read.
        *why = path + ": is " + std::to_string(got) + " bytes, not the " + std::to_string(size) +
               " it had when opened";
        return std::nullopt;
    }
    return bytes;
}

std::vector<Fault> parse_faults(std::string_view text, std::string* bad) {
    return parse_fault_rules(text, kCameraRequestNames, bad);
}

}  // namespace vexa::sim
