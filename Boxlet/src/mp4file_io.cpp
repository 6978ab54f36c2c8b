// The file object's position and byte I/O, field codecs, bit reader and writer and memory
// buffer.
#include "mp4file.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Moves bytes, numbers, strings and bit fields between the file object and either a stream or a
// memory buffer. While a memory buffer is enabled it takes precedence over any stream, so the same
// field code can serve both. The typed methods go through ReadBytes and WriteBytes, which hold the
// limits and error handling: a failed read leaves zeros, and I/O failures set m_ioError. Bit
// access keeps a partly used byte between calls, so it must be flushed before byte access resumes.
// Multi-byte numbers are stored with the highest byte first.
constexpr const char* kMp4SourceUnit = "Boxlet/src/mp4file";

// The largest length that fits in four groups of seven bits, 28 bits in total.
constexpr u32 kMaxMpegLength = 0x0FFFFFFF;

// Fixed-point writers truncate toward zero; negative values give 0.
u32 TruncateNonNegative(double value) {
    // The comparison is also false for NaN, which therefore gives 0; converting NaN or a negative
    // number to u32 directly would be undefined.
    return value > 0 ? static_cast<u32>(value) : 0;
}

}  // namespace

// The end is the source size or m_readLimit, whichever comes first. The limit is an absolute
// position, not a count, and 0 means no limit. With 1000 bytes and a limit of 600, position 550
// leaves 50 and position 700 leaves 0 instead of a wrapped difference.
u64 Cfile_mp4::GetRemainingReadBytes(Mp4DataStream* pStream) {
    u64 position = GetPosition(pStream);
    u64 end;
    if (m_memoryBuffer) {
        end = m_memoryBufferSize;
    } else {
        Mp4DataStream* stream = pStream ? pStream : m_dataStream;
        end = stream ? stream->_getfilelength() : 0;
    }
    if (m_readLimit && m_readLimit < end) end = m_readLimit;
    return end > position ? end - position : 0;
}

u64 Cfile_mp4::GetPosition(Mp4DataStream* pStream) {
    // In buffer mode pStream is ignored, here and in the methods below that take one.
    if (m_memoryBuffer) return m_memoryBufferPosition;
    Mp4DataStream* stream = pStream ? pStream : m_dataStream;
    MP4_ASSERT_TEXT(stream, "(pFile)");
    return stream->_getposition();
}

void Cfile_mp4::SetPosition(u64 pos, Mp4DataStream* pStream) {
    if (m_memoryBuffer) {
        // Positions at or past the buffer's size are ignored and the old position stays, so a seek
        // cannot enlarge the buffer.
        if (pos < m_memoryBufferSize) m_memoryBufferPosition = pos;
        return;
    }
    Mp4DataStream* stream = pStream ? pStream : m_dataStream;
    MP4_ASSERT_TEXT(stream, "(pFile)");
    if (!stream->_setposition(pos)) m_ioError = true;
}

u64 Cfile_mp4::GetSize() {
    // In write mode the size is taken from the current position, so the position must be at the
    // end of the data when this is called.
    if (m_mode == 'w') m_fileSize = GetPosition();
    return m_fileSize;
}

// Reads the full count or nothing: the result is numBytes or 0, and after a failure the
// destination holds zeros. The number readers rely on this, since they do not check the result.
// Going past a limit or the buffer's end returns 0 without setting m_ioError.
u32 Cfile_mp4::ReadBytes(u8* pBytes, u32 numBytes, Mp4DataStream* pStream) {
    if (numBytes == 0) return 0;
    MP4_ASSERT(pBytes);
    // Unread bits here mean that a bit field was not finished with FlushReadBits before byte
    // access.
    MP4_WARNING(m_numReadBits > 0);
    if (m_memoryBuffer) {
        u64 end = m_memoryBufferSize;
        if (m_readLimit && m_readLimit < end) end = m_readLimit;
        // Compares with the space left instead of adding to the position, so the sum cannot
        // overflow. With end 100 and position 96, four bytes pass and five do not; a refused read
        // leaves the position where it was.
        if (m_memoryBufferPosition <= end && numBytes <= end - m_memoryBufferPosition) {
            std::memcpy(pBytes, m_memoryBuffer + m_memoryBufferPosition, numBytes);
            m_memoryBufferPosition += numBytes;
            return numBytes;
        }
        std::memset(pBytes, 0, numBytes);
        return 0;
    }
    Mp4DataStream* stream = pStream ? pStream : m_dataStream;
    MP4_ASSERT_TEXT(stream, "(pFile)");
    if (m_readLimit) {
        u64 position = stream->_getposition();
        if (position > m_readLimit || numBytes > m_readLimit - position) {
            std::memset(pBytes, 0, numBytes);
            return 0;
        }
    }
    // A file opened for no bytes (on-memory mode) reads nothing by design.
    if (!stream->HasFile()) {
        std::memset(pBytes, 0, numBytes);
        return 0;
    }
    if (stream->_fread(pBytes, numBytes) != numBytes) {
        // The bytes are the file's (a box or a table claims them): a read that failed or
        // ended first is kept as the file's fault. The buffer gets zeros, never stale bytes.
        NoteReadFault(stream->LastReadError(), stream->_getposition());
        std::memset(pBytes, 0, numBytes);
        return 0;
    }
    return numBytes;
}

// Keeps the cause of the first failed read; later ones set m_ioError again but do not replace the
// text. An error of 0 means that the data ended early, giving for example "cut short at byte
// 1200".
void Cfile_mp4::NoteReadFault(int error, u64 at) {
    m_ioError = true;
    if (m_readFailed) return;
    m_readFailed = true;
    if (error) {
        NoteSystemError(error);
        m_readCause = std::strerror(error);
    } else {
        m_readCause = "cut short at byte " + std::to_string(at);
    }
}

// Restores the position even when the read fails, since a failed stream read may have moved it.
u32 Cfile_mp4::PeekBytes(u8* pBytes, u32 numBytes, Mp4DataStream* pStream) {
    u64 position = GetPosition(pStream);
    u32 read = ReadBytes(pBytes, numBytes, pStream);
    SetPosition(position, pStream);
    return read;
}

void Cfile_mp4::WriteBytes(const u8* pBytes, u32 numBytes, Mp4DataStream* pStream) {
    // Whole bytes may not land in the middle of a bit field. A count of 8 passes because
    // FlushWriteBits sets it just before it writes the completed byte.
    MP4_ASSERT(m_numWriteBits == 0 || m_numWriteBits >= 8);
    if (!pBytes || numBytes == 0) return;
    if (m_memoryBuffer) {
        u64 end = m_memoryBufferPosition + numBytes;
        // Grow also when the write would fill the buffer exactly: the position then stays
        // below the size, where SetPosition can still return to it.
        if (end >= m_memoryBufferSize) {
            // Doubling the old size plus the new data keeps reallocations rare and leaves room to
            // spare. In a 4096-byte buffer at position 4090, writing 6 bytes reaches 4096 and
            // grows it to 2 * (4096 + 6) = 8204.
            u64 grown = 2 * (m_memoryBufferSize + numBytes);
            // The test against SIZE_MAX keeps a 64-bit size from being cut down where size_t is
            // narrower. If growth fails, the old buffer, its size and the position stay unchanged
            // and nothing is written.
            void* bigger = grown <= SIZE_MAX ? MP4Realloc(m_memoryBuffer, grown) : nullptr;
            if (!bigger) {
                m_ioError = true;
                return;
            }
            m_memoryBuffer = static_cast<u8*>(bigger);
            // Clears the new part so that bytes not yet written read as zero.
            std::memset(m_memoryBuffer + m_memoryBufferSize, 0, grown - m_memoryBufferSize);
            m_memoryBufferSize = grown;
        }
        std::memcpy(m_memoryBuffer + m_memoryBufferPosition, pBytes, numBytes);
        m_memoryBufferPosition = end;
        return;
    }
    Mp4DataStream* stream = pStream ? pStream : m_dataStream;
    MP4_ASSERT(m_dataStream || pStream);
    // A file opened for no bytes (on-memory mode) writes nothing by design.
    if (stream->HasFile() && stream->_fwrite(pBytes, numBytes) != numBytes) m_ioError = true;
}

// Switches reading and writing to memory, starting at position 0; buffers do not nest. Bytes
// passed in are taken over, not copied, and must come from the MP4 allocator, because WriteBytes
// may reallocate them and DisableMemoryBuffer may free them. Without bytes a zeroed buffer is
// made, 4096 bytes if no size is given.
void Cfile_mp4::EnableMemoryBuffer(u8* pBytes, u64 numBytes) {
    MP4_ASSERT_TEXT(m_memoryBuffer == nullptr, "(m_memoryBuffer == __null)");
    if (pBytes) {
        m_memoryBuffer = pBytes;
        m_memoryBufferSize = numBytes;
    } else {
        u64 size = numBytes ? numBytes : 4096;
        m_memoryBuffer = size <= SIZE_MAX ? static_cast<u8*>(MP4Calloc(size)) : nullptr;
        if (!m_memoryBuffer) {
            // Keep the buffer mode so that the pairing with DisableMemoryBuffer holds.
            m_ioError = true;
            size = 1;
            m_memoryBuffer = static_cast<u8*>(std::calloc(1, 1));
        }
        m_memoryBufferSize = size;
    }
    m_memoryBufferPosition = 0;
}

// Returns to the stream. With ppBytes the caller receives the buffer and must free it; otherwise
// it is freed here. The pointer can differ from the one given to EnableMemoryBuffer if writing
// made the buffer grow.
void Cfile_mp4::DisableMemoryBuffer(u8** ppBytes, u64* pNumBytes) {
    MP4_ASSERT_TEXT(m_memoryBuffer != nullptr, "(m_memoryBuffer != __null)");
    if (ppBytes)
        *ppBytes = m_memoryBuffer;
    else
        MP4Free(m_memoryBuffer);
    // Reports the position, not the capacity: ten bytes written to a new 4096-byte buffer give 10.
    if (pNumBytes) *pNumBytes = m_memoryBufferPosition;
    m_memoryBuffer = nullptr;
    m_memoryBufferSize = 0;
    m_memoryBufferPosition = 0;
}

u8 Cfile_mp4::ReadUInt8() {
    u8 data[1];
    ReadBytes(data, 1);
    return data[0];
}

void Cfile_mp4::WriteUInt8(u8 value) {
    WriteBytes(&value, 1);
}

u16 Cfile_mp4::ReadUInt16() {
    return static_cast<u16>(ReadUInt(2));
}

void Cfile_mp4::WriteUInt16(u16 value) {
    WriteUInt(value, 2);
}

u32 Cfile_mp4::ReadUInt24() {
    return static_cast<u32>(ReadUInt(3));
}

void Cfile_mp4::WriteUInt24(u32 value) {
    WriteUInt(value & 0xFFFFFF, 3);
}

u32 Cfile_mp4::ReadUInt32() {
    return static_cast<u32>(ReadUInt(4));
}

void Cfile_mp4::WriteUInt32(u32 value) {
    WriteUInt(value, 4);
}

u64 Cfile_mp4::ReadUInt64() {
    return ReadUInt(8);
}

void Cfile_mp4::WriteUInt64(u64 value) {
    WriteUInt(value, 8);
}

// Builds the value by shifting in one byte at a time: 01 02 03 becomes 0x010203, or 66051. The
// permitted sizes also keep the read within data. A short read gives 0.
u64 Cfile_mp4::ReadUInt(u8 size) {
    MP4_ASSERT_TEXT(size == 1 || size == 2 || size == 3 || size == 4 || size == 8, "(false)");
    u8 data[8];
    ReadBytes(data, size);
    u64 value = 0;
    for (u8 i = 0; i < size; i++) value = (value << 8) | data[i];
    return value;
}

void Cfile_mp4::WriteUInt(u64 value, u8 size) {
    MP4_ASSERT_TEXT(size == 1 || size == 2 || size == 3 || size == 4 || size == 8, "(false)");
    u8 data[8];
    // The shift falls by 8 for each byte. For 0x1234 in two bytes it is 8 and then 0, which stores
    // 12 34; bits above the chosen size are dropped.
    for (u8 i = 0; i < size; i++) data[i] = static_cast<u8>(value >> (8 * (size - 1 - i)));
    WriteBytes(data, size);
}

float Cfile_mp4::ReadFixed16() {
    // Two statements fix the order of the reads; inside one expression the compiler could read the
    // fraction first.
    u8 iPart = ReadUInt8();
    u8 fPart = ReadUInt8();
    return iPart + static_cast<float>(fPart) / 0x100;
}

void Cfile_mp4::WriteFixed16(float value) {
    if (value >= 0x100) {
        // Saturate rather than drop the field: a missing field would shift the whole box.
        MP4_WARNING_TEXT(true, "value >= 0x100");
        WriteUInt16(0xFFFF);
        return;
    }
    u32 iPart = TruncateNonNegative(value);
    // The fraction is below 1, so the product stays below 256 and fits its byte. For 1.5 the bytes
    // are 1 and 128, which ReadFixed16 turns back into 1.5.
    u32 fPart = TruncateNonNegative((value - iPart) * 0x100);
    WriteUInt8(static_cast<u8>(iPart));
    WriteUInt8(static_cast<u8>(fPart));
}

float Cfile_mp4::ReadFixed32() {
    u16 iPart = ReadUInt16();
    u16 fPart = ReadUInt16();
    // A float holds 24 significant bits, so a 32-bit field can be rounded. FF FF FF FF reads as
    // 65536.0, which WriteFixed32 saturates back to the same four bytes.
    return iPart + static_cast<float>(fPart) / 0x10000;
}

void Cfile_mp4::WriteFixed32(float value) {
    if (value >= 0x10000) {
        MP4_WARNING_TEXT(true, "value >= 0x10000");
        WriteUInt32(0xFFFFFFFF);
        return;
    }
    u32 iPart = TruncateNonNegative(value);
    u32 fPart = TruncateNonNegative((static_cast<double>(value) - iPart) * 0x10000);
    WriteUInt16(static_cast<u16>(iPart));
    WriteUInt16(static_cast<u16>(fPart));
}

float Cfile_mp4::ReadFloat() {
    u32 bits = ReadUInt32();
    float value;
    // Copies the bit pattern rather than converting the number, and avoids the undefined behaviour
    // of reading it through a cast pointer.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void Cfile_mp4::WriteFloat(float value) {
    u32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    WriteUInt32(bits);
}

// Reads up to the zero byte or the end of the data and returns a heap string for the caller to
// free, or null if the first allocation fails. At the top of the loop length is below alloced, so
// there is room for the next byte.
char* Cfile_mp4::ReadString() {
    u32 length = 0;
    u32 alloced = 64;
    char* data = static_cast<char*>(MP4Malloc(alloced));
    if (!data) return nullptr;
    for (;;) {
        if (ReadBytes(reinterpret_cast<u8*>(&data[length]), 1) != 1) {
            data[length] = '\0';  // the data ended before the terminator
            break;
        }
        if (data[length] == '\0') break;
        length++;
        // After 64 characters the buffer is full and doubles to 128. If it cannot grow, the last
        // character gives way to the terminator, and the rest of the text stays unread in the
        // source.
        if (length == alloced) {
            if (alloced > UINT32_MAX / 2) {
                data[length - 1] = '\0';
                break;
            }
            char* bigger = static_cast<char*>(MP4Realloc(data, alloced * 2));
            if (!bigger) {
                data[length - 1] = '\0';
                break;
            }
            data = bigger;
            alloced *= 2;
        }
    }
    // Trims the spare room; if that fails, the larger block is still valid and is returned
    // instead.
    char* exact = static_cast<char*>(MP4Realloc(data, std::strlen(data) + 1));
    return exact ? exact : data;
}

void Cfile_mp4::WriteString(const char* string) {
    if (!string) {
        // Null is stored like an empty string, so the field keeps its terminator.
        WriteUInt8(0);
        return;
    }
    WriteBytes(reinterpret_cast<const u8*>(string), static_cast<u32>(std::strlen(string) + 1));
}

// The count is in characters of charSize bytes. In the expanded form a byte of 255 means that
// another count byte follows: 300 is stored as 255, 45 and exactly 255 as 255, 0.
char* Cfile_mp4::ReadCountedString(u8 charSize, bool allowExpandedCount) {
    if (charSize == 0) charSize = 1;
    u64 charLength = 0;
    if (allowExpandedCount) {
        u8 b;
        do {
            b = ReadUInt8();  // a short read gives 0 and ends the count
            charLength += b;
        } while (b == 255);
    } else {
        charLength = ReadUInt8();
    }
    u64 byteLength = charLength * charSize;
    // A count larger than the data left is a damaged file: read what is there.
    u64 remaining = GetRemainingReadBytes();
    if (byteLength > remaining) byteLength = remaining;
    // Leaves space for two terminator bytes within 32 bits and keeps the length valid for
    // ReadBytes, which takes a u32.
    if (byteLength > UINT32_MAX - 2) byteLength = UINT32_MAX - 2;
    // Drops a partial character left by the limits above: with two-byte characters and 15 bytes
    // remaining, 14 are read.
    byteLength -= byteLength % charSize;
    // One zero byte ends the text; 16-bit text gets a whole zero unit.
    char* data = static_cast<char*>(MP4Calloc(byteLength + (charSize > 1 ? 2 : 1)));
    if (!data) return nullptr;
    if (byteLength) ReadBytes(reinterpret_cast<u8*>(data), static_cast<u32>(byteLength));
    data[byteLength] = '\0';
    return data;
}

void Cfile_mp4::WriteCountedString(const char* string, u8 charSize, bool allowExpandedCount) {
    u32 byteLength = string ? static_cast<u32>(std::strlen(string)) : 0;
    if (charSize == 0) charSize = 1;
    u32 charLength = byteLength / charSize;
    if (allowExpandedCount) {
        // Must not end on a 255, which the reader takes as a sign of more to come. A count of 600
        // is written as 255, 255, 90.
        while (charLength > 254) {
            WriteUInt8(255);
            charLength -= 255;
        }
        WriteUInt8(static_cast<u8>(charLength));
    } else {
        if (charLength > 255) {
            // Keep the field: the first 255 characters and their count.
            MP4_WARNING_TEXT(true, "charLength > 255");
            charLength = 255;
            // The data is shortened together with the count; otherwise the surplus bytes would be
            // read as the next field.
            byteLength = charLength * charSize;
        }
        WriteUInt8(static_cast<u8>(charLength));
    }
    if (byteLength > 0) WriteBytes(reinterpret_cast<const u8*>(string), byteLength);
}

// Takes bits from the highest down and fetches a byte when none are left. From 0xB4, binary
// 10110100, three bits give 5 and the next five give 20. m_numReadBits counts the bits not yet
// used.
u64 Cfile_mp4::ReadBits(u8 numBits) {
    MP4_ASSERT(numBits > 0);
    MP4_ASSERT(numBits <= 64);
    u64 bits = 0;
    for (u8 i = numBits; i > 0; i--) {
        if (m_numReadBits == 0) {
            ReadBytes(&m_bufReadBits, 1);
            m_numReadBits = 8;
        }
        m_numReadBits--;
        bits = (bits << 1) | ((m_bufReadBits >> m_numReadBits) & 1);
    }
    return bits;
}

void Cfile_mp4::FlushReadBits() {
    // Discards the unused bits of the current byte, so the next bit read starts on a new one.
    m_numReadBits = 0;
}

void Cfile_mp4::WriteBits(u64 bits, u8 numBits) {
    MP4_ASSERT(numBits <= 64);
    for (u8 i = numBits; i > 0; i--) {
        m_numWriteBits++;
        u8 bit = static_cast<u8>((bits >> (i - 1)) & 1);
        // m_numWriteBits was already raised, so the first bit lands at bit 7. Writing 5 in three
        // bits leaves 0xA0 pending until the byte fills or is flushed.
        m_bufWriteBits = static_cast<u8>(m_bufWriteBits | (bit << (8 - m_numWriteBits)));
        if (m_numWriteBits == 8) FlushWriteBits();
    }
}

void Cfile_mp4::FlushWriteBits() {
    if (m_numWriteBits > 0) {
        // Writes a partial byte with zeros in its unused low bits. With nothing pending there is
        // no write, so calling it on a byte boundary adds no byte.
        u8 byte = m_bufWriteBits;
        m_numWriteBits = 8;  // a completed byte may be written
        WriteBytes(&byte, 1);
        m_numWriteBits = 0;
        m_bufWriteBits = 0;
    }
}

void Cfile_mp4::PadWriteBits(u8 pad) {
    // Fills the open byte, and the eighth bit triggers the flush in WriteBits. With 0xA0 pending
    // from three bits, a nonzero pad adds five ones and writes 0xBF.
    if (m_numWriteBits) WriteBits(pad ? 0xFF : 0x00, static_cast<u8>(8 - m_numWriteBits));
}

// Each byte carries seven bits, and its high bit says that another follows: 81 00 gives 128.
// Reading stops after four bytes even if the high bit is still set; a failed read gives 0 and ends
// it too.
u32 Cfile_mp4::ReadMpegLength() {
    u32 length = 0;
    u8 numBytes = 0;
    u8 b;
    do {
        b = ReadUInt8();
        length = (length << 7) | (b & 0x7F);
        numBytes++;
    } while ((b & 0x80) && numBytes < 4);
    return length;
}

void Cfile_mp4::WriteMpegLength(u32 value, bool compact) {
    if (value > kMaxMpegLength) {
        MP4_WARNING_TEXT(true, "value > 0x0FFFFFFF");
        value = kMaxMpegLength;
    }
    // Without compact the length takes four bytes whatever its value: 128 becomes 80 80 81 00,
    // against 81 00 in compact form. ReadMpegLength reads both as 128.
    u8 numBytes = 4;
    if (compact) {
        if (value <= 0x7F)
            numBytes = 1;
        else if (value <= 0x3FFF)
            numBytes = 2;
        else if (value <= 0x1FFFFF)
            numBytes = 3;
    }
    for (u8 i = numBytes; i > 0; i--) {
        u8 b = static_cast<u8>((value >> (7 * (i - 1))) & 0x7F);
        // The last byte stays without the high bit, which is what ends the loop in ReadMpegLength.
        if (i > 1) b |= 0x80;
        WriteUInt8(b);
    }
}
