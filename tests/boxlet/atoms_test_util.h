// Helpers of the atom tests: byte strings written as text, scratch files, and a file object
// whose stream writes to or reads from one of them.
#ifndef TESTS_BOXLET_ATOMS_TEST_UTIL_H
#define TESTS_BOXLET_ATOMS_TEST_UTIL_H

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "atoms.h"
#include "mp4.h"
#include "mp4file.h"

namespace atomtest {

using ByteString = std::vector<u8>;

// "0000000c 'url ' 00000001 {8}": hex digit pairs, 'quoted' ASCII, {n} for n zero bytes.
inline ByteString H(const std::string& text) {
    ByteString out;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == ' ' || c == '\n' || c == '|') {
            i++;
        } else if (c == '\'') {
            size_t end = text.find('\'', i + 1);
            out.insert(out.end(), text.begin() + i + 1, text.begin() + end);
            i = end + 1;
        } else if (c == '{') {
            size_t end = text.find('}', i);
            out.insert(out.end(), std::stoul(text.substr(i + 1, end - i - 1)), 0);
            i = end + 1;
        } else {
            out.push_back(static_cast<u8>(std::stoul(text.substr(i, 2), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

inline std::string Hex(const ByteString& bytes) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i && i % 4 == 0) out += ' ';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

inline ByteString Concat(std::initializer_list<ByteString> parts) {
    ByteString out;
    for (const ByteString& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline ByteString U32BE(u32 v) {
    return {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8),
            static_cast<u8>(v)};
}

// The bytes with `with` put at `field` bytes after the first occurrence of a code (a negative
// field: before it, as -4 for the size of the box of that code).
inline ByteString Patched(ByteString bytes, const char* code, long field, const ByteString& with) {
    for (size_t at = field < 0 ? static_cast<size_t>(-field) : 0; at + 4 <= bytes.size(); at++) {
        if (std::memcmp(bytes.data() + at, code, 4)) continue;
        std::copy(with.begin(), with.end(), bytes.begin() + static_cast<long>(at) + field);
        break;
    }
    return bytes;
}

// The names in a directory, sorted.
inline std::vector<std::string> Listing(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A box of that type around a payload.
inline ByteString Box(const char* type, const ByteString& payload) {
    ByteString out;
    out.reserve(payload.size() + 8);
    ByteString size = U32BE(static_cast<u32>(payload.size() + 8));
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Standard output of a shell command; "failed: <command>" first when it exits non-zero.
inline std::string RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    int status = pclose(pipe);
    if (status != 0) output = "failed: " + command + "\n" + output;
    return output;
}

// A scratch directory inside the test's appliance root, so that the root's removal takes
// whatever a test that ended early (a death test's child) left behind.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("VEXA_ROOT");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/boxlet-atoms.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp");
        m_path = buffer.data();
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

inline ByteString ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return ByteString((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const ByteString& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Drops the file object's stream so that it can be opened again on another file.
inline void CloseStream(Cfile_mp4& file) {
    file.CloseStream();
}

// Opens the file object's stream on a path with a stdio mode ("rb" reads, others write).
inline bool OpenStream(Cfile_mp4& file, const std::string& path, const char* mode) {
    MP4Free(file.m_fileName);
    file.m_fileName = MP4Stralloc(path.c_str());
    file.m_mode = mode[0] == 'r' && !std::strchr(mode, '+') ? 'r' : 'w';
    return file.Open(mode, nullptr, false);
}

// A file object writing to a scratch file; Written() gives what reached the file.
class WriteTarget {
public:
    explicit WriteTarget(u32 createFlags = 0, u32 verbosity = 0) : m_file(verbosity) {
        m_file.m_createFlags = createFlags;
        if (!OpenStream(m_file, m_dir.File("out.mp4"), "wb+"))
            throw std::runtime_error("cannot open the scratch file");
    }
    Cfile_mp4& File() { return m_file; }
    ByteString Written() const { return ReadFile(m_dir.File("out.mp4")); }

    // A new generated atom of that type bound to this file; the caller owns it.
    std::unique_ptr<Catom> Generated(const char* type) {
        std::unique_ptr<Catom> atom(Catom::create(type));
        atom->SetFile(&m_file);
        atom->Generate();
        return atom;
    }

private:
    TempDir m_dir;
    Cfile_mp4 m_file;
};

// The whole tree of a file read from bytes or from a path.
class ReadTree {
public:
    explicit ReadTree(const ByteString& bytes, u32 verbosity = 0) : m_file(verbosity) {
        WriteFile(m_dir.File("in.mp4"), bytes);
        Open(m_dir.File("in.mp4"));
    }
    ReadTree(const std::string& path, u32 verbosity) : m_file(verbosity) { Open(path); }
    Catom* Root() { return m_file.GetRootAtom(); }
    Cfile_mp4& File() { return m_file; }
    Catom* Find(const char* path) { return Root()->FindAtom(path); }
    // Writes the atoms again, one after the other, into a scratch file and returns its bytes.
    // The file object's stream then stays on that file.
    ByteString Rewritten(const std::vector<Catom*>& atoms) {
        CloseStream(m_file);
        std::string out = m_dir.File("rewritten.mp4");
        if (!OpenStream(m_file, out, "wb+")) throw std::runtime_error("cannot open " + out);
        for (Catom* atom : atoms) atom->Write();
        return ReadFile(out);
    }

private:
    void Open(const std::string& path) {
        if (!OpenStream(m_file, path, "rb")) throw std::runtime_error("cannot open " + path);
        m_file.ReadFromFile();
    }

    TempDir m_dir;
    Cfile_mp4 m_file;
};

inline u64 IntegerValue(Catom* atom, const char* path, u32* pIndex = nullptr) {
    Catom_property* property = nullptr;
    u32 index = 0;
    if (!atom->FindProperty(path, &property, &index)) throw std::runtime_error(path);
    if (pIndex) *pIndex = index;
    return static_cast<Catom_property_integer*>(property)->GetValue(index);
}

inline Catom_property* PropertyAt(Catom* atom, const char* path, u32* pIndex = nullptr) {
    Catom_property* property = nullptr;
    u32 index = 0;
    if (!atom->FindProperty(path, &property, &index)) return nullptr;
    if (pIndex) *pIndex = index;
    return property;
}

}  // namespace atomtest

#endif  // TESTS_BOXLET_ATOMS_TEST_UTIL_H
