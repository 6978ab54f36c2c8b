// Boxlet's common ground: integer types, the assertion and warning checks, memory helpers,
// the dotted path parser, text encoders, time conversion, track type names and dump helpers.
#ifndef BOXLET_MP4UTIL_H
#define BOXLET_MP4UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int32_t i32;
typedef int64_t i64;
typedef uint64_t _uint64;

// Stops the program the library's way: standard output flushed, then the source unit, line,
// function and expression text on standard error, then abort().
[[noreturn]] void Mp4AssertFail(const char* unit, unsigned line, const char* function,
                                const char* expression);

// Flushes standard output and prints "Warning (%s) in %s at line %u\n" on standard error,
// whatever the verbosity mask; the caller goes on.
void Mp4Warn(const char* condition, const char* unit, unsigned line);

// Every .cpp that uses these checks defines, in an unnamed namespace,
//   constexpr const char* kMp4SourceUnit = "Boxlet/src/<unit>";
// so that the messages name the unit, not the compiler's path.
#define MP4_ASSERT_TEXT(cond, text)                                           \
    do {                                                                      \
        if (!(cond)) Mp4AssertFail(kMp4SourceUnit, __LINE__, __func__, text); \
    } while (0)
#define MP4_ASSERT(cond) MP4_ASSERT_TEXT(cond, "(" #cond ")")
// The warning fires when the condition holds.
#define MP4_WARNING_TEXT(cond, text)                       \
    do {                                                   \
        if (cond) Mp4Warn(text, kMp4SourceUnit, __LINE__); \
    } while (0)
#define MP4_WARNING(cond) MP4_WARNING_TEXT(cond, #cond)

// Verbosity bits of a file object.
constexpr u32 MP4_DETAILS_ERROR = 0x01;
constexpr u32 MP4_DETAILS_WARNING = 0x02;
constexpr u32 MP4_DETAILS_READ = 0x04;
constexpr u32 MP4_DETAILS_WRITE = 0x08;
constexpr u32 MP4_DETAILS_FIND = 0x10;
constexpr u32 MP4_DETAILS_TABLE = 0x20;
constexpr u32 MP4_DETAILS_SAMPLE = 0x40;
constexpr u32 MP4_DETAILS_EDIT = 0x200;

// Allocation policy: objects (atoms, properties, descriptors, tracks, streams, writers) are
// made with plain new, whose failure throws std::bad_alloc; the recording API catches every
// exception at its boundary, so none crosses the C interface. Byte buffers and tables come
// from these helpers, which answer none instead of throwing, and their callers check.
// Memory: none instead of a failure; never throws.
void* MP4Malloc(size_t size);
void* MP4Calloc(size_t size);
void* MP4Realloc(void* block, size_t size);
void MP4Free(void* block);
char* MP4Stralloc(const char* text);
wchar_t* MP4WStralloc(const wchar_t* text);
// count * size, or false when the product does not fit in size_t.
bool MP4MulSize(size_t count, size_t size, size_t* product);

// Dotted paths: "moov.trak[1].tkhd". Property and descriptor names match loosely (in any
// case, up to the shorter of the two).
bool MP4NameFirstMatches(const char* name, const char* path);
// Box types are four exact bytes: the first component of the path ("*" for any type) must
// be the type itself, in its case ("MOOV" and "mOov" are boxes of their own, not "moov").
bool MP4TypeFirstMatches(const char* type, const char* path);
bool MP4NameFirstIndex(const char* path, u32* pIndex);
char* MP4NameFirst(const char* path);
const char* MP4NameAfterFirst(const char* path);

// Text encoders; results are new buffers freed with MP4Free.
char* MP4ToBase16(const u8* data, u32 size);
char* MP4BinaryToBase16(const u8* data, u32 size);
char* MP4ToBase64(const u8* data, u32 size);
char* MP4BinaryToBase64(const u8* data, u32 size);
u8* Base64ToBinary(const char* text, u32 length, u32* pSize);

// Time: seconds since 1904-01-01 and conversion between time scales.
u64 MP4GetAbsTimestamp();
u64 MP4ConvertTime(u64 time, u32 oldTimeScale, u32 newTimeScale);

// The canonical handler type for a track type name or alias, or the name itself.
const char* MP4NormalizeTrackType(const char* type, u32 verbosity);

// Dump helpers.
void Indent(FILE* file, u8 n);
void MP4HexDump(const u8* bytes, u32 size, FILE* file, u8 indent);
// "<%u bytes> " and the bytes as MP4HexDump lays them out, without the leading indent.
void MP4HexBytes(const u8* bytes, u32 size, FILE* file, u8 indent);

// An error record; the library itself raises none.
class MP4Error {
public:
    MP4Error(int err = 0, const char* message = nullptr, const char* function = nullptr)
        : m_errno(err), m_errstring(message), m_where(function) {}
    void Print(FILE* file = stderr) const;

    int m_errno;
    const char* m_errstring;
    const char* m_where;
};

#endif  // BOXLET_MP4UTIL_H
