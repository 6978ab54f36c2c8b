// The property classes: integer widths, bit fields, floats, strings, bytes and tables.
#include "mp4property.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <strings.h>

#include "mp4file.h"

namespace {

// Holds an atom's properties as arrays of values and moves them between memory, the file and a
// text dump. A property reads or writes one entry per call at a given index; the table drives this
// row by row, so its columns share one entry count, kept in a separate integer property. Implicit
// properties are skipped by Read and Write, since they take no room in the file. Sizes and counts
// that come from the file are cut to the bytes left before memory is taken for them. Each property
// is placed behind a small head that tells delete where its room came from.
constexpr const char* kMp4SourceUnit = "Boxlet/src/mp4property";

// Each row gives a type, its bytes in the file and the hex digits Dump pads to, two per byte: an
// I24 takes 3 bytes and prints 6 digits.
constexpr Mp4IntegerWidth kIntegerWidths[] = {
    {I8, 1, 2}, {I16, 2, 4}, {I24, 3, 6}, {I32, 4, 8}, {I64, 8, 16},
};

// A type outside the five rows ends in the assertion, so callers pass only integer types.
const Mp4IntegerWidth& WidthOf(Catom_property_type type) {
    for (const Mp4IntegerWidth& row : kIntegerWidths) {
        if (row.type == type) return row;
    }
    MP4_ASSERT_TEXT(false, "(0)");
}

// Index 0 is printed without brackets, so a lone value and the first entry of a longer array look
// alike.
void DumpName(FILE* pFile, u8 indent, const char* name, u32 index) {
    Indent(pFile, indent);
    if (index)
        std::fprintf(pFile, "%s[%u] = ", name, index);
    else
        std::fprintf(pFile, "%s = ", name);
}

// An atom that has no file yet counts as verbosity 0, which keeps the find trace quiet.
u32 FindVerbosity(Catom* atom) {
    Cfile_mp4* file = MP4GetAtomFile(atom);
    return file ? file->GetVerbosity() : 0;
}

}  // namespace

// --- base ---

Catom_property::Catom_property(const char* name)
    : m_pParentAtom(nullptr), m_name(name), m_readOnly(false), m_implicit(false) {}

Catom_property::~Catom_property() = default;

namespace {

// The word before a property: where its room came from, and the room's size.
struct PropertyHead {
    // One of the two marks below while the property lives; 0 once a property in an arena has been
    // deleted.
    u64 where;
    // Bytes of the property without this head. Delete gets only a pointer, so this is how it knows
    // how much to poison.
    u64 size;
};
// The property starts right after the head, so the head must be a whole multiple of the arena's
// alignment, and must match the size the class declares.
static_assert(sizeof(PropertyHead) == Catom_property::kRoomHead &&
                  sizeof(PropertyHead) % MP4Arena::kAlign == 0,
              "a property stays aligned");
// Neither mark is 0, the value delete leaves behind, so an ended property matches neither.
constexpr u64 kOwnRoom = 0x6f776e726f6f6d31;    // "ownroom1"
constexpr u64 kArenaRoom = 0x6172656e61726f6f;  // "arenaroo"

// The word is poisoned under AddressSanitizer, as the space around an allocation is, and
// only these two touch it.
__attribute__((no_sanitize_address)) void SetHead(PropertyHead* head, u64 where, u64 size) {
    head->where = where;
    head->size = size;
}
// Returns a copy, so that the caller can look at the fields without touching the poisoned head
// itself.
__attribute__((no_sanitize_address)) PropertyHead GetHead(const PropertyHead* head) {
    return *head;
}

// The room must hold the head plus size bytes. The result is the address past the head: with two
// 8-byte fields, a room at 0x1000 gives a property at 0x1010, and delete steps back by the same
// amount.
void* PlaceProperty(void* room, u64 where, size_t size) {
    PropertyHead* head = static_cast<PropertyHead*>(room);
    SetHead(head, where, size);
#ifdef BOXLET_ASAN
    ASAN_POISON_MEMORY_REGION(head, sizeof(PropertyHead));
#endif
    return head + 1;
}

}  // namespace

// The global new throws when memory runs out, so the head is never written through null here.
void* Catom_property::operator new(size_t size) {
    return PlaceProperty(::operator new(sizeof(PropertyHead) + size), kOwnRoom, size);
}

void* Catom_property::operator new(size_t size, MP4Arena& arena) {
    return PlaceProperty(arena.Take(sizeof(PropertyHead) + size), kArenaRoom, size);
}

// Serves both kinds of room: the head, not the caller, decides whether memory is released or only
// marked as ended.
void Catom_property::operator delete(void* pProperty) {
    if (!pProperty) return;
    PropertyHead* head = static_cast<PropertyHead*>(pProperty) - 1;
    PropertyHead word = GetHead(head);
    // The address to release is the head's, since that is what the global new returned.
    if (word.where == kOwnRoom) {
        ::operator delete(head);
        return;
    }
    // A second delete of a property in an arena finds 0 in the head and ends up here.
    MP4_ASSERT_TEXT(word.where == kArenaRoom, "(a property made by new)");
    // The arena's room stays until the arena goes; a use of the ended property stops there.
    SetHead(head, 0, word.size);
#ifdef BOXLET_ASAN
    ASAN_POISON_MEMORY_REGION(head, sizeof(PropertyHead) + word.size);
#endif
}

// The language calls this form when a constructor throws inside new with an arena. The head is
// already written by then, so the plain form can tell the room.
void Catom_property::operator delete(void* pProperty, MP4Arena&) {
    operator delete(pProperty);
}

// The whole name is compared, ignoring case, and a property without a name never matches. pIndex
// is left as it was: a table that found an index has stored it there before asking its columns.
bool Catom_property::FindProperty(const char* name, Catom_property** ppProperty, u32* pIndex) {
    if (!name || !m_name) return false;
    if (strcasecmp(m_name, name) != 0) return false;
    *ppProperty = this;
    return true;
}

// --- integers ---

#define BOXLET_FOR_WIDTH(call)                                             \
    switch (GetType()) {                                                   \
        case I8:                                                           \
            return static_cast<MP4IntegerProperty<u8, I8>*>(this)->call;   \
        case I16:                                                          \
            return static_cast<MP4IntegerProperty<u16, I16>*>(this)->call; \
        case I24:                                                          \
            return static_cast<MP4IntegerProperty<u32, I24>*>(this)->call; \
        case I32:                                                          \
            return static_cast<MP4IntegerProperty<u32, I32>*>(this)->call; \
        case I64:                                                          \
            return static_cast<MP4IntegerProperty<u64, I64>*>(this)->call; \
        default:                                                           \
            MP4_ASSERT_TEXT(false, "(0)");                                 \
    }

// Counting starts at 1, so 0 is never handed out as a generation. Relaxed order is enough because
// only the uniqueness of the number matters; no other data is published through it.
u64 Catom_property_integer::NextGeneration() {
    // One count for every property of every file: files may live on different threads.
    static std::atomic<u64> generations{0};
    return generations.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The base class has no values of its own: the macro casts to the class for GetType() and calls
// its method. The cast is static, so GetType() must tell the true class, and a new width needs a
// case in the macro.
u64 Catom_property_integer::GetValue(u32 index) {
    BOXLET_FOR_WIDTH(GetValue(index))
}

void Catom_property_integer::SetValue(u64 value, u32 index) {
    BOXLET_FOR_WIDTH(SetValue(value, index))
}

void Catom_property_integer::InsertValue(u64 value, u32 index) {
    BOXLET_FOR_WIDTH(InsertValue(value, index))
}

void Catom_property_integer::DeleteValue(u32 index) {
    BOXLET_FOR_WIDTH(DeleteValue(index))
}

#undef BOXLET_FOR_WIDTH

// The step through i64 extends the sign, so a negative increment subtracts modulo 2^64: 5 plus -1
// becomes 5 + 0xFFFFFFFFFFFFFFFF, which is 4.
void Catom_property_integer::IncrementValue(int increment, u32 index) {
    SetValue(GetValue(index) + static_cast<u64>(static_cast<i64>(increment)), index);
}

template <typename T, Catom_property_type kType>
void MP4IntegerProperty<T, kType>::Read(Cfile_mp4* pFile, u32 index) {
    if (m_implicit) return;
    m_values[index] = static_cast<T>(pFile->ReadUInt(WidthOf(kType).bytes));
    // The value was stored straight into the array and not through SetValue, so the change has to
    // be announced here.
    Changed();
}

template <typename T, Catom_property_type kType>
void MP4IntegerProperty<T, kType>::Write(Cfile_mp4* pFile, u32 index) {
    if (m_implicit) return;
    const Mp4IntegerWidth& width = WidthOf(kType);
    u64 value = m_values[index];
    // A 24-bit value lives in a u32 and may carry higher bits; only the low three bytes go out:
    // 0x01000002 is written as 0x000002.
    if (width.bytes == 3) value &= 0xFFFFFF;
    pFile->WriteUInt(value, width.bytes);
}

template <typename T, Catom_property_type kType>
void MP4IntegerProperty<T, kType>::Dump(FILE* pFile, u8 indent, bool dumpImplicits, u32 index) {
    if (m_implicit && !dumpImplicits) return;
    const Mp4IntegerWidth& width = WidthOf(kType);
    DumpName(pFile, indent, m_name, index);
    // The format must match the argument's size: 64-bit values need %llu, the narrower ones fit an
    // unsigned. The star takes the digit count from the row, so 10 in an I16 prints as "10
    // (0x000a)".
    if (kType == I64) {
        unsigned long long value = m_values[index];
        std::fprintf(pFile, "%llu (0x%0*llx)\n", value, width.hexDigits, value);
    } else {
        unsigned value = static_cast<unsigned>(m_values[index]);
        std::fprintf(pFile, "%u (0x%0*x)\n", value, width.hexDigits, value);
    }
    std::fflush(pFile);
}

// The template bodies are in this source file, so other files can link only against the widths
// instantiated here. I24 and I32 share u32 in memory and differ in their bytes in the file.
template class MP4IntegerProperty<u8, I8>;
template class MP4IntegerProperty<u16, I16>;
template class MP4IntegerProperty<u32, I24>;
template class MP4IntegerProperty<u32, I32>;
template class MP4IntegerProperty<u64, I64>;

// --- bit fields ---

Catom_property_bit::Catom_property_bit(const char* name, u8 numBits)
    : MP4I64Property(name), m_numBits(numBits) {
    // Values are held in 64 bits, so a field is 1 to 64 bits wide.
    MP4_ASSERT(numBits != 0);
    MP4_ASSERT(numBits <= 64);
}

void Catom_property_bit::Read(Cfile_mp4* pFile, u32 index) {
    if (m_implicit) return;
    // Takes exactly m_numBits from the file, so neighbouring fields can share a byte. Write must
    // use the same width, or the fields after this one shift.
    m_values[index] = pFile->ReadBits(m_numBits);
    Changed();
}

void Catom_property_bit::Write(Cfile_mp4* pFile, u32 index) {
    if (m_implicit) return;
    pFile->WriteBits(m_values[index], m_numBits);
}

void Catom_property_bit::Dump(FILE* pFile, u8 indent, bool dumpImplicits, u32 index) {
    if (m_implicit && !dumpImplicits) return;
    // Hex digits rounded up to cover the bits: 5 bits give (5 + 3) / 4 = 2 digits, 12 bits give 3.
    int hexWidth = (m_numBits + 3) / 4;
    unsigned long long value = m_values[index];
    DumpName(pFile, indent, m_name, index);
    std::fprintf(pFile, "%llu (0x%0*llx) <%u bits>\n", value, hexWidth, value, m_numBits);
    std::fflush(pFile);
}

// --- floats ---

Catom_property_float::Catom_property_float(const char* name)
    : Catom_property(name), m_useFixed16Format(false), m_useFixed32Format(false) {
    // Entry 0 exists from the start, so a single value can be used without a call to SetCount.
    m_values.Add(0.0f);
}

void Catom_property_float::Read(Cfile_mp4* pFile, u32 index) {
    if (m_implicit) return;
    // The 16-bit form wins if both flags are set. Write tests in the same order, and MinEntrySize
    // counts 2 bytes for this form and 4 for the others; the three must agree.
    if (m_useFixed16Format)
        m_values[index] = pFile->ReadFixed16();
    else if (m_useFixed32Format)
        m_values[index] = pFile->ReadFixed32();
    else
        m_values[index] = pFile->ReadFloat();
}

void Catom_property_float::Write(Cfile_mp4* pFile, u32 index) {
    if (m_implicit) return;
    if (m_useFixed16Format)
        pFile->WriteFixed16(m_values[index]);
    else if (m_useFixed32Format)
        pFile->WriteFixed32(m_values[index]);
    else
        pFile->WriteFloat(m_values[index]);
}

void Catom_property_float::Dump(FILE* pFile, u8 indent, bool dumpImplicits, u32 index) {
    if (m_implicit && !dumpImplicits) return;
    DumpName(pFile, indent, m_name, index);
    std::fprintf(pFile, "%f\n", static_cast<double>(m_values[index]));
    std::fflush(pFile);
}

// --- strings ---

Catom_property_string::Catom_property_string(const char* name, bool useCountedFormat,
                                             bool useUnicode)
    : Catom_property(name),
      m_useCountedFormat(useCountedFormat),
      m_useExpandedCount(false),
      m_useUnicode(useUnicode),
      m_fixedLength(0) {
    // Entry 0 exists with no text, so SetValue at index 0 works right away.
    m_values.Add(nullptr);
}

Catom_property_string::~Catom_property_string() {
    // The property owns its texts; an entry without text is null and goes through the same call.
    for (u32 i = 0; i < m_values.Size(); i++) MP4Free(m_values[i]);
}

void Catom_property_string::SetCount(u32 count) {
    // Dropped texts are freed before the array shrinks, while their pointers can still be reached:
    // going from 3 entries to 1 frees entries 1 and 2. When the count grows, the loop does
    // nothing.
    for (u32 i = count; i < m_values.Size(); i++) MP4Free(m_values[i]);
    m_values.Resize(count);  // new entries are zeroed: no text
}

void Catom_property_string::SetValue(const char* value, u32 index) {
    // A read-only property or an index out of range is ignored without an error.
    if (m_readOnly || !m_values.ValidIndex(index)) return;
    MP4Free(m_values[index]);
    // Cleared before the new text is allocated, so the entry does not keep a freed pointer.
    m_values[index] = nullptr;
    if (m_fixedLength) {
        // strncpy adds no zero when the value fills the field, so one zeroed byte more is
        // allocated to end the text: with a fixed length of 4, "abcdef" is kept as "abcd".
        char* text = static_cast<char*>(MP4Calloc(static_cast<size_t>(m_fixedLength) + 1));
        if (text && value) std::strncpy(text, value, m_fixedLength);
        m_values[index] = text;
    } else if (m_useUnicode && value) {
        // 16-bit text: even content and a zero unit after it, so the dump stays inside.
        size_t length = std::strlen(value);
        // Length 3 takes 3 + 1 + 2 = 6 bytes and length 4 takes 4 + 0 + 2 = 6: an odd byte is
        // padded to a full unit, then comes the zero unit.
        char* text = static_cast<char*>(MP4Calloc(length + (length & 1) + 2));
        if (text) std::memcpy(text, value, length);
        m_values[index] = text;
    } else {
        m_values[index] = MP4Stralloc(value);
    }
}

void Catom_property_string::AddValue(const char* value) {
    u32 count = GetCount();
    // The entry must exist before SetValue, which ignores an index out of range. If the array
    // could not grow, that same check drops the value.
    SetCount(count + 1);
    SetValue(value, count);
}

void Catom_property_string::Read(Cfile_mp4* pFile, u32 index) {
    if (m_implicit || !m_values.ValidIndex(index)) return;
    MP4Free(m_values[index]);
    m_values[index] = nullptr;
    // The counted form goes before the fixed length, here and in Write, so that what is written
    // reads back the same way. The first argument is the bytes per character unit.
    if (m_useCountedFormat) {
        m_values[index] = pFile->ReadCountedString(m_useUnicode ? 2 : 1, m_useExpandedCount);
    } else if (m_fixedLength) {
        char* text = static_cast<char*>(MP4Calloc(static_cast<size_t>(m_fixedLength) + 1));
        // The field may fill its whole length without a zero; the extra zeroed byte ends the text.
        if (text) pFile->ReadBytes(reinterpret_cast<u8*>(text), m_fixedLength);
        m_values[index] = text;
    } else {
        m_values[index] = pFile->ReadString();
    }
}

void Catom_property_string::Write(Cfile_mp4* pFile, u32 index) {
    if (m_implicit) return;
    const char* text = m_values[index];
    if (m_useCountedFormat) {
        pFile->WriteCountedString(text, m_useUnicode ? 2 : 1, m_useExpandedCount);
    } else if (m_fixedLength) {
        // Always exactly the fixed length, zero-padded, whatever the stored text holds.
        u8* field = static_cast<u8*>(MP4Calloc(m_fixedLength));
        // Nothing is written in this case, so the error is set on the file to keep the missing
        // field from passing unnoticed.
        if (!field) {
            pFile->SetIOError();
            return;
        }
        // strnlen stops at the end of the text or of the field, whichever comes first. With a
        // fixed length of 4, "ab" goes out as a, b, 0, 0.
        if (text) std::memcpy(field, text, strnlen(text, m_fixedLength));
        pFile->WriteBytes(field, m_fixedLength);
        MP4Free(field);
    } else {
        pFile->WriteString(text);
    }
}

void Catom_property_string::Dump(FILE* pFile, u8 indent, bool dumpImplicits, u32 index) {
    if (m_implicit && !dumpImplicits) return;
    char suffix[16] = "";
    // The longest index, "[4294967295]", is 12 characters and fits.
    if (index) std::snprintf(suffix, sizeof suffix, "[%u]", index);
    Indent(pFile, indent);
    // No text is written as an empty one in every form, and so read back: it dumps as one.
    const char* text = m_values[index];
    if (m_useUnicode) {
        // The stored text is 16-bit big-endian units ending in a zero unit.
        wchar_t wide[256] = L"";
        if (text) {
            size_t n = 0;
            // Only a unit with both bytes zero ends the text, as a plain letter such as A is
            // stored as 00 41. The bound keeps the last slot for the terminator, so at most 255
            // units are shown. The casts to u8 stop a signed char from spreading its sign over the
            // other byte.
            for (size_t i = 0; n + 1 < 256 && (text[i] || text[i + 1]); i += 2)
                wide[n++] = static_cast<wchar_t>((static_cast<u8>(text[i]) << 8) |
                                                 static_cast<u8>(text[i + 1]));
            wide[n] = L'\0';
        }
        std::fprintf(pFile, "%s%s = %ls\n", m_name, suffix, wide);
    } else {
        std::fprintf(pFile, "%s%s = %s\n", m_name, suffix, text ? text : "");
    }
    std::fflush(pFile);
}

// --- bytes ---

Catom_property_bytes::Catom_property_bytes(const char* name, u32 valueSize, u32 defaultValueSize)
    : Catom_property(name), m_fixedValueSize(0), m_defaultValueSize(defaultValueSize) {
#ifdef BOXLET_ASAN
    // The inline buffer is poisoned while unused, and MakeValue opens only the bytes in use, so an
    // overrun is reported as it would be on the heap.
    ASAN_POISON_MEMORY_REGION(m_small, sizeof(m_small));
#endif
    m_values.Add(nullptr);
    m_values[0] = MakeValue(0, valueSize);
    // Without a buffer the recorded size is 0, not the size asked for.
    m_valueSizes.Add(m_values[0] ? valueSize : 0);
}

Catom_property_bytes::~Catom_property_bytes() {
    for (u32 i = 0; i < m_values.Size(); i++) FreeValue(i);
#ifdef BOXLET_ASAN
    // The object's memory will be used for something else, and a poisoned part left behind would
    // be reported there.
    ASAN_UNPOISON_MEMORY_REGION(m_small, sizeof(m_small));
#endif
}

// Returns a zeroed buffer for the entry, or null when memory runs out. There is just one inline
// buffer, so only entry 0 may use it, and only for a size that fits; the rest goes to the heap.
// The entry's old buffer must be released first, and the new one must end in FreeValue.
u8* Catom_property_bytes::MakeValue(u32 index, u32 size) {
    if (index != 0 || size == 0 || size > sizeof(m_small)) return static_cast<u8*>(MP4Calloc(size));
#ifdef BOXLET_ASAN
    ASAN_UNPOISON_MEMORY_REGION(m_small, size);
#endif
    std::memset(m_small, 0, size);
    return m_small;
}

// The inline buffer is part of the object and must not reach MP4Free. The recorded size is left
// alone: Read depends on it after freeing, and other callers set it themselves.
void Catom_property_bytes::FreeValue(u32 index) {
    if (m_values[index] == m_small) {
#ifdef BOXLET_ASAN
        ASAN_POISON_MEMORY_REGION(m_small, sizeof(m_small));
#endif
    } else {
        MP4Free(m_values[index]);
    }
    m_values[index] = nullptr;
}

void Catom_property_bytes::SetCount(u32 count) {
    u32 oldCount = m_values.Size();
    for (u32 i = count; i < oldCount; i++) FreeValue(i);
    // If the values grow from 2 to 5 but the sizes cannot, both go back to 2. An index valid in
    // one array is then valid in the other.
    if (!m_values.Resize(count) || !m_valueSizes.Resize(count)) {
        // Keep the two arrays in step when memory runs out.
        u32 kept = m_values.Size() < m_valueSizes.Size() ? m_values.Size() : m_valueSizes.Size();
        m_values.Resize(kept);
        m_valueSizes.Resize(kept);
        return;
    }
    // New entries have a size but no buffer: Read takes that many bytes for them, and Write puts
    // out that many zeros.
    for (u32 i = oldCount; i < count; i++) m_valueSizes[i] = m_defaultValueSize;
}

// The caller gets its own copy and has to free it. An entry without a buffer, or a failed
// allocation, gives null and size 0, even if a size is recorded.
void Catom_property_bytes::GetValue(u8** ppValue, u32* pValueSize, u32 index) {
    u32 size = m_valueSizes[index];
    const u8* bytes = m_values[index];
    u8* copy = bytes ? static_cast<u8*>(MP4Malloc(size)) : nullptr;
    if (copy) std::memcpy(copy, bytes, size);
    *ppValue = copy;
    *pValueSize = copy ? size : 0;
}

// pValue must have room for the entry's recorded size. It is left untouched when the entry has no
// buffer.
void Catom_property_bytes::CopyValue(u8* pValue, u32 index) {
    if (m_values[index] && pValue) std::memcpy(pValue, m_values[index], m_valueSizes[index]);
}

void Catom_property_bytes::SetValue(const u8* pValue, u32 valueSize, u32 index) {
    if (m_readOnly || !m_values.ValidIndex(index)) return;
    // With a fixed size, a longer value is refused and a shorter one replaces only the start: 4
    // bytes into a 16-byte entry leave bytes 4 to 15 as they were.
    if (m_fixedValueSize) {
        if (valueSize > m_fixedValueSize) return;
        if (!m_values[index]) {
            m_values[index] = MakeValue(index, m_fixedValueSize);
            m_valueSizes[index] = m_values[index] ? m_fixedValueSize : 0;
        }
        // The recorded size can be below the fixed one, because Read cuts an entry at the end of
        // the data, so it is checked again before the copy.
        if (pValue && m_values[index] && valueSize <= m_valueSizes[index])
            std::memcpy(m_values[index], pValue, valueSize);
        return;
    }
    // pValue must not point into this entry's own bytes, as they are released before the copy.
    FreeValue(index);
    // Set to 0 first, so that an empty value or a failed allocation leaves an entry with neither
    // bytes nor size.
    m_valueSizes[index] = 0;
    if (pValue && valueSize) {
        m_values[index] = MakeValue(index, valueSize);
        if (m_values[index]) {
            std::memcpy(m_values[index], pValue, valueSize);
            m_valueSizes[index] = valueSize;
        }
    }
}

void Catom_property_bytes::AddValue(const u8* pValue, u32 valueSize) {
    u32 count = GetCount();
    SetCount(count + 1);
    SetValue(pValue, valueSize, count);
}

// Keeps the old bytes up to the new size and zeroes the ones gained. The entry may use the inline
// buffer, the heap or no buffer; a heap buffer stays on the heap even when it shrinks enough to
// fit inline. Does nothing under a fixed size.
void Catom_property_bytes::SetValueSize(u32 valueSize, u32 index) {
    if (m_fixedValueSize || !m_values.ValidIndex(index)) return;
    u32 oldSize = m_values[index] ? m_valueSizes[index] : 0;
    if (m_values[index] == m_small) {
        u8* resized =
            valueSize <= sizeof(m_small) ? m_small : static_cast<u8*>(MP4Malloc(valueSize));
        if (!resized) return;  // keep the old buffer and size
        if (resized != m_small) {
            // The bytes are copied out before FreeValue, which poisons the inline buffer and
            // clears the entry.
            std::memcpy(resized, m_small, oldSize);
            FreeValue(index);
        } else if (valueSize == 0) {
            FreeValue(index);
            resized = nullptr;
        } else {
#ifdef BOXLET_ASAN
            // The whole buffer is closed and then the new length opened, so that after a shrink
            // the bytes past the end are poisoned again.
            ASAN_POISON_MEMORY_REGION(m_small, sizeof(m_small));
            ASAN_UNPOISON_MEMORY_REGION(m_small, valueSize);
#endif
        }
        m_values[index] = resized;
        if (resized && valueSize > oldSize) std::memset(resized + oldSize, 0, valueSize - oldSize);
    } else if (m_values[index]) {
        u8* resized = static_cast<u8*>(MP4Realloc(m_values[index], valueSize));
        // Null is a failure only for a size above 0; for size 0 it means the entry has no buffer
        // any more.
        if (!resized && valueSize) return;  // keep the old buffer and size
        m_values[index] = resized;
        if (resized && valueSize > oldSize) std::memset(resized + oldSize, 0, valueSize - oldSize);
    }
    // An entry without a buffer only gets its size recorded, and Read allocates by it later.
    // SizeTableProperty sets its lengths this way.
    m_valueSizes[index] = valueSize;
}

void Catom_property_bytes::SetFixedSize(u32 fixedSize) {
    // SetValueSize refuses to work under a fixed size, so the old one is lifted while the entries
    // are resized.
    m_fixedValueSize = 0;
    for (u32 i = 0; i < GetCount(); i++) SetValueSize(fixedSize, i);
    m_fixedValueSize = fixedSize;
}

void Catom_property_bytes::Read(Cfile_mp4* pFile, u32 index) {
    if (m_implicit || !m_values.ValidIndex(index)) return;
    FreeValue(index);
    // The recorded size, set before the call, is what says how many bytes to read; freeing the old
    // buffer did not change it.
    u32 size = m_valueSizes[index];
    // A size taken from the file never allocates more than the file still holds.
    u64 remaining = pFile->GetRemainingReadBytes();
    if (size > remaining) {
        MP4_WARNING(size > remaining);
        // The cast loses nothing, as remaining is below a 32-bit size here: 100 bytes wanted with
        // 40 left reads 40 and records 40.
        size = static_cast<u32>(remaining);
        m_valueSizes[index] = size;
    }
    if (size == 0) return;
    m_values[index] = MakeValue(index, size);
    if (!m_values[index]) {
        m_valueSizes[index] = 0;
        return;
    }
    pFile->ReadBytes(m_values[index], size);
}

void Catom_property_bytes::Write(Cfile_mp4* pFile, u32 index) {
    if (m_implicit) return;
    u32 size = m_valueSizes[index];
    if (size == 0) return;
    if (m_values[index]) {
        pFile->WriteBytes(m_values[index], size);
        return;
    }
    // An entry without a buffer still takes its recorded size on the wire.
    u8* zeros = static_cast<u8*>(MP4Calloc(size));
    if (!zeros) {
        pFile->SetIOError();
        return;
    }
    pFile->WriteBytes(zeros, size);
    MP4Free(zeros);
}

void Catom_property_bytes::Dump(FILE* pFile, u8 indent, bool dumpImplicits, u32 index) {
    if (m_implicit && !dumpImplicits) return;
    Indent(pFile, indent);
    if (index)
        std::fprintf(pFile, "%s[%u] = ", m_name, index);
    else
        std::fprintf(pFile, "%s = ", m_name);
    // An entry with a size but no buffer dumps as empty, so the null pointer goes along with a
    // length of 0.
    u32 size = m_values[index] ? m_valueSizes[index] : 0;
    MP4HexBytes(m_values[index], size, pFile, indent);
    std::fflush(pFile);
}

// --- tables ---

Catom_property_table::Catom_property_table(const char* name, Catom_property_integer* pCountProperty)
    : Catom_property(name), m_pCountProperty(pCountProperty) {
    // The count has to match the columns, so it is locked against changes from outside; Read lifts
    // the lock for its own correction.
    if (m_pCountProperty) m_pCountProperty->SetReadOnly(true);
}

Catom_property_table::~Catom_property_table() {
    // The table owns the columns given to AddProperty. The count property is not deleted here: it
    // belongs to someone else.
    for (u32 i = 0; i < m_pProperties.Size(); i++) delete m_pProperties[i];
}

void Catom_property_table::SetParentAtom(Catom* pParentAtom) {
    m_pParentAtom = pParentAtom;
    for (u32 i = 0; i < m_pProperties.Size(); i++) m_pProperties[i]->SetParentAtom(pParentAtom);
}

// Takes ownership of the column. It gets the parent the table has now; a parent set later reaches
// it through SetParentAtom.
void Catom_property_table::AddProperty(Catom_property* pProperty) {
    MP4_ASSERT(pProperty);
    MP4_ASSERT(pProperty->GetType() != Table);
    MP4_ASSERT(pProperty->GetType() != Desc);
    m_pProperties.Add(pProperty);
    pProperty->SetParentAtom(m_pParentAtom);
    // A new column starts with one entry of its own; it is dropped so that the column begins
    // empty.
    pProperty->SetCount(0);
}

// The count property is the only source of the count; the columns are not asked. Without one, the
// table is empty.
u32 Catom_property_table::GetCount() {
    return m_pCountProperty ? static_cast<u32>(m_pCountProperty->GetValue(0)) : 0;
}

// Changes only the count property, not the columns.
void Catom_property_table::SetCount(u32 count) {
    if (m_pCountProperty) m_pCountProperty->SetValue(count, 0);
}

// A lower bound on the bytes one entry takes in the file, which Read divides by to limit the
// count. Sizes are summed in bits because bit fields may share bytes: two 4-bit fields and an I16
// make 24 bits, so 3 bytes.
u64 Catom_property_table::MinEntrySize() {
    u64 bits = 0;
    for (u32 i = 0; i < m_pProperties.Size(); i++) {
        Catom_property* column = m_pProperties[i];
        if (column->IsImplicit()) continue;
        switch (column->GetType()) {
            case I8:
            case I16:
            case I24:
            case I32:
                bits += 8 * WidthOf(column->GetType()).bytes;
                break;
            case I64: {
                // Bit fields also report I64, so the cast is what tells them from a full 8-byte
                // integer.
                Catom_property_bit* field = dynamic_cast<Catom_property_bit*>(column);
                bits += field ? field->GetNumBits() : 64;
                break;
            }
            case Float: {
                Catom_property_float* value = static_cast<Catom_property_float*>(column);
                bits += value->IsFixed16Format() ? 16 : 32;
                break;
            }
            case String: {
                Catom_property_string* text = static_cast<Catom_property_string*>(column);
                // Text of varying length takes at least one byte, its count or its ending zero,
                // even when empty.
                bool fixed = !text->IsCountedFormat() && text->GetFixedLength();
                bits += 8 * (fixed ? text->GetFixedLength() : 1);
                break;
            }
            case Bytes:
                // Without a fixed size this adds 0, because such an entry may be empty.
                bits += 8 * static_cast<u64>(
                                static_cast<Catom_property_bytes*>(column)->GetFixedSize());
                break;
            default:
                break;
        }
    }
    u64 bytes = bits / 8;
    // Rounding down keeps this a lower bound, so a valid count is not cut. The minimum of 1 keeps
    // Read from dividing by 0.
    return bytes ? bytes : 1;
}

void Catom_property_table::Read(Cfile_mp4* pFile, u32 index) {
    MP4_ASSERT(index == 0);
    if (m_implicit) return;
    u32 numProperties = m_pProperties.Size();
    if (numProperties == 0) {
        MP4_WARNING(numProperties == 0);
        return;
    }
    u32 numEntries = GetCount();
    // The count comes from the file: no more entries than the bytes left can hold.
    u64 maxEntries = pFile->GetRemainingReadBytes() / MinEntrySize();
    // With 10 bytes left and entries of at least 4 bytes, a count of 1000 becomes 2, so a false
    // count cannot cause huge allocations.
    if (numEntries > maxEntries) {
        MP4_WARNING(numEntries > maxEntries);
        numEntries = static_cast<u32>(maxEntries);
    }
    for (u32 i = 0; i < numProperties; i++) {
        m_pProperties[i]->SetCount(numEntries);
        // A column may come back shorter when memory runs out, and the lowest count reached is the
        // one used.
        if (m_pProperties[i]->GetCount() < numEntries) numEntries = m_pProperties[i]->GetCount();
    }
    // Columns sized before the short one are still too long; this second pass cuts them. If the
    // third of three columns stops at 3 of 5 entries, all end with 3.
    for (u32 i = 0; i < numProperties; i++) m_pProperties[i]->SetCount(numEntries);
    // The count property follows the entries really held, or Write would later find the two apart.
    if (numEntries != GetCount() && m_pCountProperty) {
        bool readOnly = m_pCountProperty->IsReadOnly();
        m_pCountProperty->SetReadOnly(false);
        m_pCountProperty->SetValue(numEntries, 0);
        m_pCountProperty->SetReadOnly(readOnly);
    }
    for (u32 i = 0; i < numEntries; i++) ReadEntry(pFile, i);
}

void Catom_property_table::ReadEntry(Cfile_mp4* pFile, u32 index) {
    // The fields of an entry lie next to each other in the file, so the order in which columns
    // were added is the file's layout.
    for (u32 j = 0; j < m_pProperties.Size(); j++) m_pProperties[j]->Read(pFile, index);
}

void Catom_property_table::Write(Cfile_mp4* pFile, u32 index) {
    MP4_ASSERT(index == 0);
    if (m_implicit) return;
    u32 numProperties = m_pProperties.Size();
    if (numProperties == 0) {
        MP4_WARNING(numProperties == 0);
        return;
    }
    u32 numEntries = GetCount();
    // Only the first column is compared with the count. The names and both counts are printed
    // before the assertion, to show which table is out of step.
    if (m_pProperties[0]->GetCount() != numEntries) {
        std::fprintf(stderr, "%s \"%s\"%u %u\n", m_name, m_pProperties[0]->GetName(),
                     m_pProperties[0]->GetCount(), numEntries);
        MP4_ASSERT(m_pProperties[0]->GetCount() == numEntries);
    }
    for (u32 i = 0; i < numEntries; i++) WriteEntry(pFile, i);
}

void Catom_property_table::WriteEntry(Cfile_mp4* pFile, u32 index) {
    for (u32 j = 0; j < m_pProperties.Size(); j++) m_pProperties[j]->Write(pFile, index);
}

void Catom_property_table::Dump(FILE* pFile, u8 indent, bool dumpImplicits, u32 index) {
    MP4_ASSERT(index == 0);
    // Unlike a plain property, an implicit table is left out even when dumpImplicits is set.
    if (m_implicit) return;
    u32 numProperties = m_pProperties.Size();
    if (numProperties == 0) {
        MP4_WARNING(numProperties == 0);
        return;
    }
    u32 numEntries = GetCount();
    for (u32 i = 0; i < numEntries; i++) {
        for (u32 j = 0; j < numProperties; j++)
            m_pProperties[j]->Dump(pFile, static_cast<u8>(indent + 1), dumpImplicits, i);
    }
}

// The first part of the name picks the table, with an optional entry index, and the rest is looked
// up among the columns. *pIndex may already be changed when the search fails, so it has meaning
// only on true.
bool Catom_property_table::FindProperty(const char* name, Catom_property** ppProperty,
                                        u32* pIndex) {
    MP4_ASSERT(m_name);
    if (!MP4NameFirstMatches(m_name, name)) return false;
    u32 index = 0;
    bool haveIndex = MP4NameFirstIndex(name, &index);
    if (haveIndex) {
        if (index >= GetCount()) return false;
        if (pIndex) *pIndex = index;
    }
    if (FindVerbosity(m_pParentAtom) & MP4_DETAILS_FIND) std::printf("%s", name);
    const char* rest = MP4NameAfterFirst(name);
    if (!rest) {
        // An index without a column names a whole entry, and there is no property object for that.
        if (haveIndex) return false;
        *ppProperty = this;
        return true;
    }
    for (u32 i = 0; i < m_pProperties.Size(); i++) {
        // The first column that matches wins, and the index stored above stays for the caller to
        // use with it.
        if (m_pProperties[i]->FindProperty(rest, ppProperty, pIndex)) return true;
    }
    return false;
}

void SizeTableProperty::ReadEntry(Cfile_mp4* pFile, u32 index) {
    // The special order needs a length in column 0 and bytes in column 1; any other layout is read
    // as a plain table entry.
    if (m_pProperties.Size() < 2 || m_pProperties[1]->GetType() != Bytes) {
        Catom_property_table::ReadEntry(pFile, index);
        return;
    }
    Catom_property* lengths = m_pProperties[0];
    lengths->Read(pFile, index);
    Catom_property_type type = lengths->GetType();
    u64 length = 0;
    // A length column that is not an integer leaves the length at 0, so no bytes are read for the
    // entry.
    if (type == I8 || type == I16 || type == I24 || type == I32 || type == I64)
        length = static_cast<Catom_property_integer*>(lengths)->GetValue(index);
    Catom_property_bytes* bytes = static_cast<Catom_property_bytes*>(m_pProperties[1]);
    // The size must be set before the read, which takes it as the number of bytes to read. A
    // length beyond 32 bits is held at the maximum instead of wrapping to a small number, and Read
    // then cuts it to what is left.
    bytes->SetValueSize(length > UINT32_MAX ? UINT32_MAX : static_cast<u32>(length), index);
    bytes->Read(pFile, index);
    // Bytes cut short by the end of the data: the length tells what is held, so that the
    // entry is written as one that reads back the same.
    u32 held = bytes->GetValueSize(index);
    // held below length means the length is above 0, which only an integer column can give, so the
    // cast holds.
    if (held < length) static_cast<Catom_property_integer*>(lengths)->SetValue(held, index);
}
