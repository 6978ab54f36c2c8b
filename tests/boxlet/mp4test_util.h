// Helpers of the Boxlet tests: run field I/O against a memory buffer and collect the bytes.
#ifndef BOXLET_TESTS_MP4TEST_UTIL_H
#define BOXLET_TESTS_MP4TEST_UTIL_H

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mp4file.h"

using ByteVec = std::vector<u8>;

// The bytes that a writer produces on a file object's memory buffer.
inline ByteVec Written(const std::function<void(Cfile_mp4&)>& write) {
    Cfile_mp4 file;
    file.EnableMemoryBuffer();
    write(file);
    u8* data = nullptr;
    u64 size = 0;
    file.DisableMemoryBuffer(&data, &size);
    ByteVec out(data, data + size);
    MP4Free(data);
    return out;
}

// Runs a reader over the bytes; returns how many of them it consumed.
inline u64 ReadFrom(const ByteVec& bytes, const std::function<void(Cfile_mp4&)>& read,
                    u32 verbosity = 0) {
    Cfile_mp4 file(verbosity);
    u8* copy = static_cast<u8*>(std::malloc(bytes.size() + 1));
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    file.EnableMemoryBuffer(copy, bytes.size());
    read(file);
    u64 used = file.GetPosition();
    u8* data = nullptr;
    file.DisableMemoryBuffer(&data, nullptr);
    std::free(data);
    return used;
}

inline std::string Hex(const ByteVec& bytes) {
    std::string out;
    char two[4];
    for (u8 b : bytes) {
        std::snprintf(two, sizeof two, "%02X ", b);
        out += two;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// A test name from a case description: letters and digits only.
inline std::string CaseName(const std::string& text) {
    std::string name;
    for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Captures what a dump writes to a FILE.
inline std::string Captured(const std::function<void(FILE*)>& dump) {
    char* text = nullptr;
    size_t size = 0;
    FILE* memory = open_memstream(&text, &size);
    dump(memory);
    std::fclose(memory);
    std::string out(text, size);
    std::free(text);
    return out;
}

#endif  // BOXLET_TESTS_MP4TEST_UTIL_H
