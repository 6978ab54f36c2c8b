// Checks, memory helpers, path parsing, text encoders, time and track type helpers.
#include "mp4util.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/time.h>

namespace {

// Supplies the low-level helpers that the track and file code builds on: allocation wrappers,
// matching of dotted property paths, hex and base64 text, and time scale conversion. Most
// functions stand alone and keep no state; the exception is a process-wide counter of bad indexes.
// Functions that return new text or bytes allocate through the wrappers here, so the caller owns
// the result and releases it with MP4Free. Failure is mostly reported as null or false, while the
// assert path ends the process.
constexpr const char* kMp4SourceUnit = "Boxlet/src/mp4util";

// A character's position is its 6-bit value, and encoder and decoder both rely on this order.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Seconds from 1904-01-01 to 1970-01-01.
constexpr u64 kMacEpochOffset = 2082844800ULL;

// One canonical type and up to seven names that stand for it. Unused places are null and the
// look-up skips them, so a full row needs no terminator.
struct TrackTypeAlias {
    const char* canonical;
    const char* names[7];
};

constexpr TrackTypeAlias kTrackTypes[] = {
    {"vide", {"vide", "video", "mp4v", "avc1", "s263", "encv", nullptr}},
    {"soun", {"soun", "sound", "audio", "enca", "samr", "sawb", "mp4a"}},
    {"sdsm", {"sdsm", "scene", "bifs", nullptr}},
    {"odsm", {"odsm", "od", nullptr}},
    {"cntl", {"cntl", nullptr}},
};

// The base-2 logarithm rounded up: 5 gives 3, while 0 and 1 both give 0. Values above 2^63 give
// 64.
u8 Ilog2(u64 value) {
    for (u8 i = 0; i < 64; i++) {
        if (((u64)1 << i) >= value) return i;
    }
    return 64;
}

int Base64Value(char c) {
    // strchr also finds the terminating zero, which would give the value 64, so a zero character
    // is ruled out first.
    const char* p = c ? std::strchr(kBase64Alphabet, c) : nullptr;
    return p ? static_cast<int>(p - kBase64Alphabet) : -1;
}

char* Base16(const u8* data, u32 size) {
    size_t bytes;
    if (!MP4MulSize(size, 2, &bytes)) return nullptr;
    char* text = static_cast<char*>(MP4Calloc(bytes + 1));
    if (!text) return nullptr;
    // Each call writes two digits and a terminator that the next call overwrites, which is why the
    // buffer has one byte more than the digits. The bytes 0A FF give "0aff", and empty input gives
    // an empty string, not null.
    for (u32 i = 0; i < size; i++) std::snprintf(text + 2 * i, 3, "%02x", data[i]);
    return text;
}

char* Base64(const u8* data, u32 size) {
    // Rounded up, so there is room for whole groups of four and the terminator: 1 byte of input
    // gives 5 and 3 bytes give 7. The zero-filled block supplies the terminator.
    size_t bytes = ((static_cast<size_t>(size) + 2) * 4) / 3 + 1;
    char* text = static_cast<char*>(MP4Calloc(bytes));
    if (!text) return nullptr;
    char* out = text;
    // Three bytes become four characters, and missing bytes count as zero bits and show as "=".
    // The single byte 4D makes the group 4D0000, written as "TQ==".
    for (u32 i = 0; i < size; i += 3) {
        u32 left = size - i;
        u32 group = (u32)data[i] << 16;
        if (left > 1) group |= (u32)data[i + 1] << 8;
        if (left > 2) group |= data[i + 2];
        *out++ = kBase64Alphabet[(group >> 18) & 0x3F];
        *out++ = kBase64Alphabet[(group >> 12) & 0x3F];
        *out++ = left > 1 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
        *out++ = left > 2 ? kBase64Alphabet[group & 0x3F] : '=';
    }
    return text;
}

}  // namespace

void Mp4AssertFail(const char* unit, unsigned line, const char* function, const char* expression) {
    // Flushing standard output first keeps earlier messages ahead of this one, and abort would
    // otherwise lose what is still buffered.
    std::fflush(stdout);
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", unit, line, function, expression);
    std::fflush(stderr);
    std::abort();
}

void Mp4Warn(const char* condition, const char* unit, unsigned line) {
    std::fflush(stdout);
    std::fprintf(stderr, "Warning (%s) in %s at line %u\n", condition, unit, line);
}

// A size of 0 gives null, so a null result means failure only when the size was not 0.
void* MP4Malloc(size_t size) {
    return size ? std::malloc(size) : nullptr;
}

void* MP4Calloc(size_t size) {
    return size ? std::calloc(1, size) : nullptr;
}

// Size 0 frees the block and returns null. When growing fails the result is null too, but the old
// block is still valid and still the caller's, so keep the old pointer until the result is
// checked.
void* MP4Realloc(void* block, size_t size) {
    if (!block && size == 0) return nullptr;
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}

void MP4Free(void* block) {
    if (block) std::free(block);
}

// Dividing the largest size detects overflow before the multiplication happens. On false the
// product is left unset.
bool MP4MulSize(size_t count, size_t size, size_t* product) {
    if (size != 0 && count > SIZE_MAX / size) return false;
    *product = count * size;
    return true;
}

char* MP4Stralloc(const char* text) {
    if (!text) return nullptr;
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(MP4Malloc(length + 1));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

wchar_t* MP4WStralloc(const wchar_t* text) {
    if (!text) return nullptr;
    size_t bytes;
    if (!MP4MulSize(std::wcslen(text) + 1, sizeof(wchar_t), &bytes)) return nullptr;
    wchar_t* copy = static_cast<wchar_t*>(MP4Malloc(bytes));
    if (copy) std::memcpy(copy, text, bytes);
    return copy;
}

namespace {

// The C locale's tolower, without a call per character (path look-ups compare millions).
inline char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Compares a name with the first component of a path, ignoring ASCII case, and stops where either
// one ends. Name "entries" matches "entries[3].size", and a shared beginning is enough to match.
bool MP4NameFirstMatches(const char* name, const char* path) {
    if (!name || !*name || !path || !*path) return false;
    if (*path == '*') return true;
    for (; *name; name++, path++) {
        char p = *path;
        if (p == '\0' || p == '[' || p == '.') return true;
        if (*name != p && AsciiLower(*name) != AsciiLower(p)) return false;
    }
    return true;
}

// Stricter than the name match: case counts, and type and path component must end together, so
// "trak" matches "trak[1].mdia" but not "trakx".
bool MP4TypeFirstMatches(const char* type, const char* path) {
    if (!type || !*type || !path || !*path) return false;
    if (*path == '*') return true;
    for (; *type; type++, path++) {
        if (*type != *path) return false;
    }
    return *path == '\0' || *path == '[' || *path == '.';
}

// Reads the index of the first component only: "trak[2].mdia" gives 2, while "moov.trak[2]" gives
// false because the scan stops at the dot. On false the index is not written.
bool MP4NameFirstIndex(const char* path, u32* pIndex) {
    if (!path) return false;
    while (*path && *path != '.') {
        if (*path == '[') {
            MP4_ASSERT(pIndex);
            // Decimal digits only, range-checked: "%u" would take signs and wrap.
            const char* p = path + 1;
            u64 value = 0;
            if (*p < '0' || *p > '9') return false;
            while (*p >= '0' && *p <= '9') {
                value = value * 10 + static_cast<u64>(*p - '0');
                // Checked after each digit, so the 64-bit value stays far from wrapping however
                // many digits follow.
                if (value > UINT32_MAX) return false;
                p++;
            }
            *pIndex = static_cast<u32>(value);
            return true;
        }
        path++;
    }
    return false;
}

// Copies the first component with its index, so "trak[2].mdia" gives "trak[2]". The caller frees
// the copy.
char* MP4NameFirst(const char* path) {
    if (!path) return nullptr;
    const char* end = path;
    while (*end && *end != '.') end++;
    size_t length = static_cast<size_t>(end - path);
    char* first = static_cast<char*>(MP4Calloc(length + 1));
    if (first) std::memcpy(first, path, length);
    return first;
}

// Points into the path itself, so the result must not be freed and lives no longer than the path.
// A last component, or a dot with nothing after it, gives null.
const char* MP4NameAfterFirst(const char* path) {
    if (!path) return nullptr;
    const char* dot = std::strchr(path, '.');
    if (!dot || dot[1] == '\0') return nullptr;
    return dot + 1;
}

// The two forms of each encoder differ only in how they take null data with a nonzero size: this
// one asserts, the Binary one returns null.
char* MP4ToBase16(const u8* data, u32 size) {
    if (size) MP4_ASSERT(data);
    return Base16(data, size);
}

char* MP4BinaryToBase16(const u8* data, u32 size) {
    if (size && !data) return nullptr;
    return Base16(data, size);
}

char* MP4ToBase64(const u8* data, u32 size) {
    if (size) MP4_ASSERT(data);
    return Base64(data, size);
}

char* MP4BinaryToBase64(const u8* data, u32 size) {
    if (size && !data) return nullptr;
    return Base64(data, size);
}

u8* Base64ToBinary(const char* text, u32 length, u32* pSize) {
    if (!text || length == 0 || !pSize || length % 4 != 0) return nullptr;
    u8* out = static_cast<u8*>(MP4Calloc((length / 4) * 3));
    if (!out) return nullptr;
    u32 size = 0;
    for (u32 group = 0; group < length; group += 4) {
        bool last = group + 4 == length;
        u32 bits = 0;
        u32 padding = 0;
        for (u32 k = 0; k < 4; k++) {
            char c = text[group + k];
            int value;
            if (c == '=') {
                // Padding only closes the last group: "xx==" or "xxx=".
                if (!last || k < 2)
                    value = -1;
                else
                    value = 0;
                padding++;
            } else {
                // Once padding has begun, an ordinary character is an error, so "xx=x" is refused.
                value = padding ? -1 : Base64Value(c);
            }
            if (value < 0) {
                MP4Free(out);
                return nullptr;
            }
            bits = (bits << 6) | static_cast<u32>(value);
        }
        // Three bytes are written for every group and the padded ones are then taken off the size:
        // "TQ==" writes 4D 00 00 and keeps 1 byte. The buffer has room for three bytes per group.
        out[size++] = static_cast<u8>(bits >> 16);
        out[size++] = static_cast<u8>(bits >> 8);
        out[size++] = static_cast<u8>(bits);
        size -= padding;
    }
    *pSize = size;
    return out;
}

u64 MP4GetAbsTimestamp() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<u64>(now.tv_sec) + kMacEpochOffset;
}

u64 MP4ConvertTime(u64 time, u32 oldTimeScale, u32 newTimeScale) {
    if (oldTimeScale == 0) return 0;
    if (Ilog2(time) + Ilog2(newTimeScale) <= 64) return (time * newTimeScale) / oldTimeScale;
    // Large values go through floating point, which cannot wrap but keeps only about 53 bits.
    // Adding 0.5 rounds to the nearest unit, whereas the integer branch drops the fraction.
    double converted = static_cast<double>(time) * newTimeScale / oldTimeScale + 0.5;
    // Converting a double of 2^64 or more to u64 is undefined in C++, so such results become the
    // largest value.
    if (!(converted < 18446744073709551616.0)) return UINT64_MAX;
    return static_cast<u64>(converted);
}

// Ignores case, so "AUDIO" gives "soun". An unknown type comes back as the caller's own pointer,
// so the result must not be freed and may live only as long as the argument.
const char* MP4NormalizeTrackType(const char* type, u32 verbosity) {
    if (!type) return type;
    for (const TrackTypeAlias& row : kTrackTypes) {
        for (const char* name : row.names) {
            if (name && strcasecmp(type, name) == 0) return row.canonical;
        }
    }
    if (verbosity & MP4_DETAILS_WARNING)
        std::printf("Attempt to normalize %s did not match\n", type);
    return type;
}

void Indent(FILE* file, u8 n) {
    // Pads a single space to width n, so an indent of 0 still writes one space.
    std::fprintf(file, "%*c", n, ' ');
}

void MP4HexDump(const u8* bytes, u32 size, FILE* file, u8 indent) {
    if (!file) file = stdout;
    Indent(file, indent);
    MP4HexBytes(bytes, size, file, indent);
}

void MP4HexBytes(const u8* bytes, u32 size, FILE* file, u8 indent) {
    std::fprintf(file, "<%u bytes> ", size);
    for (u32 i = 0; i < size; i++) {
        // Up to 16 bytes stay on the line of the byte count; longer data starts a new indented
        // line before every 16 bytes.
        if (i % 16 == 0 && size > 16) {
            std::fprintf(file, "\n");
            Indent(file, indent);
        }
        std::fprintf(file, "%02x ", bytes[i]);
    }
    std::fprintf(file, "\n");
}

void MP4Error::Print(FILE* file) const {
    if (!file) file = stderr;
    std::fprintf(file, "MP4ERROR: ");
    // Tracks whether a part has been printed, so that ": " stands only between parts; an error
    // number of 0 adds no text.
    bool any = false;
    if (m_where) {
        std::fprintf(file, "%s", m_where);
        any = true;
    }
    if (m_errstring) {
        std::fprintf(file, "%s%s", any ? ": " : "", m_errstring);
        any = true;
    }
    if (m_errno) std::fprintf(file, "%s%s", any ? ": " : "", std::strerror(m_errno));
    std::fprintf(file, "\n");
}

namespace {
// Shared by every file and thread of the process, hence atomic; a reset clears it for all of them.
std::atomic<u64> g_badIndexCount{0};
}  // namespace

u64 MP4GetBadIndexCount() {
    return g_badIndexCount.load();
}

void MP4ResetBadIndexCount() {
    g_badIndexCount.store(0);
}

void MP4CountBadIndex() {
    // Relaxed order is enough because the counter guards no other data; no increment is lost.
    g_badIndexCount.fetch_add(1, std::memory_order_relaxed);
}
