// The box views of the player-format unit: box contents as text lines.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "filemp4.h"

namespace {

// Whether a further line can add anything to the text.
bool HasRoom(const char* text, size_t capacity) {
    // The capacity is tested first, since Start leaves a zero-length text unterminated. The extra
    // 1 is the terminating zero.
    return capacity && std::strlen(text) + 1 < capacity;
}

// Appends a formatted line while it fits.
void Line(char* text, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Finds the end with strlen, so Start must have run before the first line. A line that does not
// fit is cut: with capacity 16 and 10 used, five characters and the zero go in, and later lines
// are dropped.
void Line(char* text, size_t capacity, const char* format, ...) {
    size_t used = std::strlen(text);
    if (used + 1 >= capacity) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + used, capacity - used, format, args);
    va_end(args);
}

void Start(char* text, size_t capacity) {
    if (capacity) text[0] = '\0';
}

void Put32(u8* at, u32 value) {
    at[0] = static_cast<u8>(value >> 24);
    at[1] = static_cast<u8>(value >> 16);
    at[2] = static_cast<u8>(value >> 8);
    at[3] = static_cast<u8>(value);
}

}  // namespace

// The view keeps the pointer and copies nothing but size and type, so the bytes must outlive it.
// The length becomes the smaller of the buffer and the declared size: a box of 24 in a buffer of
// 100 is viewed as 24 bytes. Under 8 bytes the view is empty.
MP4_HEAD::MP4_HEAD(const u8* box, u32 length) : size(0), type{}, m_box(box), m_length(length) {
    if (box && length >= 8) {
        size = (u32(box[0]) << 24) | (u32(box[1]) << 16) | (u32(box[2]) << 8) | box[3];
        std::memcpy(type, box + 4, 4);
        if (size < m_length) m_length = size;
    } else {
        m_length = 0;
    }
}

// Compares four characters; anything after them in the other string is ignored.
bool MP4_HEAD::isSame(const char* other) const {
    return other && std::strlen(other) >= 4 && !std::memcmp(type, other, 4);
}

u32 MP4_HEAD::Field32(u32 payloadOffset) const {
    // The first test keeps the subtraction from wrapping, and subtracting here avoids an overflow
    // in payloadOffset + 4. Out of range reads as 0, just like a stored zero.
    if (PayloadLength() < 4 || payloadOffset > PayloadLength() - 4) return 0;
    const u8* p = m_box + 8 + payloadOffset;
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3];
}

u8 MP4_HEAD::Field8(u32 payloadOffset) const {
    return payloadOffset < PayloadLength() ? m_box[8 + payloadOffset] : 0;
}

// Limits the declared count to the entries that fit the payload, so loops over it stay inside the
// box. countOffset is for fields ahead of the count, such as the fixed size in MP4_STSZ: a payload
// of 28 with 4-byte entries has room for (28 - 8 - 4) / 4 = 4, even if the box claims 100.
u32 MP4_HEAD::Entries(u32 entrySize, u32 countOffset) const {
    u32 count = Field32(4 + countOffset);
    u32 room =
        PayloadLength() > 8 + countOffset ? (PayloadLength() - 8 - countOffset) / entrySize : 0;
    return count < room ? count : room;
}

void MP4_HDLR::GetInfo(char* text, size_t capacity) const {
    Start(text, capacity);
    // Four bytes of version and flags and four further bytes precede the handler type.
    Line(text, capacity, "Handler Type : %c%c%c%c\r\n", Field8(8), Field8(9), Field8(10),
         Field8(11));
}

void MP4_DREF::GetInfo(char* text, size_t capacity) const {
    Start(text, capacity);
    Line(text, capacity, "Entry Count : %u\r\n", Field32(4));
}

void MP4_URL::GetInfo(char* text, size_t capacity) const {
    Start(text, capacity);
    u32 length = PayloadLength() > 4 ? PayloadLength() - 4 : 0;
    const char* location = length ? reinterpret_cast<const char*>(m_box + 12) : "";
    // The string may lack its terminating zero, so strnlen stops at the payload's end.
    Line(text, capacity, "URL : %.*s\r\n", static_cast<int>(strnlen(location, length)), location);
}

void MP4_STTS::GetInfo(char* text, size_t capacity) const {
    Start(text, capacity);
    u32 entries = Entries(8);
    // This prints the count as declared; the lines below follow the limited one.
    Line(text, capacity, "Entry Count : %u\r\n", Field32(4));
    for (u32 i = 0; i < entries; i++)
        Line(text, capacity, "cout = %08d , delta : %d\r\n", static_cast<int>(Field32(8 + 8 * i)),
             static_cast<int>(Field32(12 + 8 * i)));
}

void MP4_STSZ::GetInfo(char* text, size_t capacity) const {
    Start(text, capacity);
    u32 fixed = Field32(4);
    u32 count = Field32(8);
    Line(text, capacity, "Sample Size : %u\r\n", fixed);
    Line(text, capacity, "Sample Count : %u\r\n", count);
    // A fixed size may claim any count: its total is one multiplication, and its lines end
    // where the text does.
    u32 entries = fixed ? count : Entries(4, 4);
    u64 total = static_cast<u64>(fixed) * count;
    if (!fixed) {
        // The sum has its own loop because the printing loop can stop early when the text is full.
        for (u32 i = 0; i < entries; i++) total += Field32(12 + 4 * i);
    }
    for (u32 i = 0; i < entries && HasRoom(text, capacity); i++)
        Line(text, capacity, "%04d : %u\r\n", static_cast<int>(i + 1),
             fixed ? fixed : Field32(12 + 4 * i));
    Line(text, capacity, "Total : %llu\r\n", static_cast<unsigned long long>(total));
}

u32 MP4_STSZ::GetSize(int i) const {
    return i >= 0 && static_cast<u32>(i) < Entries(4, 4) ? Field32(12 + 4 * i) : 0;
}

// The index is checked against this view but the write goes to the box passed in, so both must
// have the same layout. The table starts at 20: 8 of header and 12 of fields.
void MP4_STSZ::SetSize(u8* box, int i, u32 size) const {
    if (box && i >= 0 && static_cast<u32>(i) < Entries(4, 4)) Put32(box + 20 + 4 * i, size);
}

void MP4_STSC::GetInfo(char* text, size_t capacity) const {
    Start(text, capacity);
    u32 entries = Entries(12);
    Line(text, capacity, "Entry Count : %u\r\n", Field32(4));
    u64 samples = 0;
    for (u32 i = 0; i < entries; i++) {
        u32 first = Field32(8 + 12 * i), perChunk = Field32(12 + 12 * i);
        Line(text, capacity, "%04d - %d , %d , %d\r\n", static_cast<int>(i),
             static_cast<int>(first), static_cast<int>(perChunk),
             static_cast<int>(Field32(16 + 12 * i)));
        // A run lasts up to the next one's first chunk; the last run counts one chunk.
        u32 next = i + 1 < entries ? Field32(8 + 12 * (i + 1)) : first + 1;
        // Runs starting at chunks 1 and 5 with 3 and 2 samples give 4 * 3 + 1 * 2 = 14. A run
        // whose successor does not start later adds nothing, which avoids a wrapped difference.
        samples += static_cast<u64>(next > first ? next - first : 0) * perChunk;
    }
    Line(text, capacity, "Sample Count = %llu\r\n", static_cast<unsigned long long>(samples));
}

// Expands the runs into one record per chunk, for chunks 1 to n; the caller releases the array
// with delete[]. The run index just moves forward, so the table is walked once. Runs starting at 1
// and 5 with 3 and 2 samples give 3 for chunks 1 to 4 and 2 from 5 on; an empty table gives 0.
MP4_CHUNK_SAMPLES* MP4_STSC::GetSampleCountByChunck(u32 n) const {
    MP4_CHUNK_SAMPLES* records = new MP4_CHUNK_SAMPLES[n ? n : 1]();
    u32 entries = Entries(12);
    u32 entry = 0;
    for (u32 chunk = 1; chunk <= n; chunk++) {
        while (entry + 1 < entries && Field32(8 + 12 * (entry + 1)) <= chunk) entry++;
        records[chunk - 1] = {chunk, entries ? Field32(12 + 12 * entry) : 0, 1};
    }
    return records;
}

void MP4_STSS::GetInfo(char* text, size_t capacity) const {
    Start(text, capacity);
    u32 entries = Entries(4);
    Line(text, capacity, "Entry Count : %u\r\n", Field32(4));
    for (u32 i = 0; i < entries; i++)
        Line(text, capacity, "%04d - %d\r\n", static_cast<int>(i),
             static_cast<int>(Field32(8 + 4 * i)));
}

void MP4_STCO::GetInfo(char* text, size_t capacity) const {
    Start(text, capacity);
    u32 entries = Entries(4);
    Line(text, capacity, "Entry Count : %u\r\n", Field32(4));
    for (u32 i = 0; i < entries; i++)
        Line(text, capacity, "%04d - %d\r\n", static_cast<int>(i),
             static_cast<int>(Field32(8 + 4 * i)));
}

// Takes a zero-based chunk index; outside the table the result is 0.
u32 MP4_STCO::GetOffset(int i) const {
    return i >= 0 && static_cast<u32>(i) < Entries(4) ? Field32(8 + 4 * i) : 0;
}

// Same arrangement as MP4_STSZ::SetSize, but this table starts at 16, as it has no fixed-size
// field.
void MP4_STCO::SetOffset(u8* box, int i, u32 offset) const {
    if (box && i >= 0 && static_cast<u32>(i) < Entries(4)) Put32(box + 16 + 4 * i, offset);
}

void MP4_FTYP::GetInfo(char* text, size_t capacity) const {
    Start(text, capacity);
    // This box has no version and flags, so the brand is at the very start of the payload.
    Line(text, capacity, "Major Brand : %c%c%c%c\r\n", Field8(0), Field8(1), Field8(2), Field8(3));
}

void MP4_IODS::GetInfo(char* text, size_t capacity) const {
    Start(text, capacity);
    Line(text, capacity, "Descriptor Length : %u\r\n", Field8(5));
    if (Field8(7) & 0x04) Line(text, capacity, "URL Length : %u\r\n", Field32(8));
}
