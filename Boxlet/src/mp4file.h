// Cfile_mp4, the file object of the MP4 library. This unit holds its position and byte I/O,
// the big-endian field codecs, the bit reader and writer and the memory buffer that a
// descriptor is serialised into. The layout, atom tree, path and track members belong to
// the same class and are added beside these.
// One thread at a time uses a file object and its stream.
#ifndef BOXLET_MP4FILE_H
#define BOXLET_MP4FILE_H

#include <cstdio>

#include "mp4array.h"
#include "mp4datastream.h"
#include "mp4util.h"

class Cfile_mp4 {
public:
    explicit Cfile_mp4(u32 verbosity = 0);
    ~Cfile_mp4();
    Cfile_mp4(const Cfile_mp4&) = delete;
    Cfile_mp4& operator=(const Cfile_mp4&) = delete;

    u32 GetVerbosity() const { return m_verbosity; }
    void SetVerbosity(u32 verbosity) { m_verbosity = verbosity; }
    // Whether the create flags ask for the 64-bit form of this atom type: bit 0 for "mdat"
    // and "stbl", bit 1 for "mvhd", "tkhd" and "mdhd".
    bool Use64Bits(const char* atomType) const;

    // Sticky I/O error: set by a failed or short write, a failed seek or a memory buffer
    // that could not grow; cleared only by ClearIOError. The recording API reports it.
    bool HasIOError() const { return m_ioError; }
    void ClearIOError() { m_ioError = false; }
    void SetIOError() { m_ioError = true; }

    // Reading untrusted files: the end of the innermost box being read. Reads that would
    // pass it fail like a short read. 0 means no limit but the end of the data.
    // Returns the previous limit so that callers can restore it.
    u64 SetReadLimit(u64 end) {
        u64 old = m_readLimit;
        m_readLimit = end;
        return old;
    }
    u64 GetReadLimit() const { return m_readLimit; }
    // Bytes that can still be read before the read limit, the end of the memory buffer or
    // the end of the file, whichever comes first. Callers cap counts and sizes with it.
    u64 GetRemainingReadBytes(Mp4DataStream* pStream = nullptr);

    // Position and byte I/O; no stream means m_dataStream.
    u64 GetPosition(Mp4DataStream* pStream = nullptr);
    void SetPosition(u64 pos, Mp4DataStream* pStream = nullptr);
    u64 GetSize();
    // The count, or 0 (the buffer then holds zeros) when not all bytes could be read.
    u32 ReadBytes(u8* pBytes, u32 numBytes, Mp4DataStream* pStream = nullptr);
    u32 PeekBytes(u8* pBytes, u32 numBytes, Mp4DataStream* pStream = nullptr);
    void WriteBytes(const u8* pBytes, u32 numBytes, Mp4DataStream* pStream = nullptr);

    void EnableMemoryBuffer(u8* pBytes = nullptr, u64 numBytes = 0);
    void DisableMemoryBuffer(u8** ppBytes = nullptr, u64* pNumBytes = nullptr);
    bool IsMemoryBufferActive() const { return m_memoryBuffer != nullptr; }

    // Field codecs, big-endian. A short read yields 0 for the missing value.
    u8 ReadUInt8();
    void WriteUInt8(u8 value);
    u16 ReadUInt16();
    void WriteUInt16(u16 value);
    u32 ReadUInt24();
    void WriteUInt24(u32 value);
    u32 ReadUInt32();
    void WriteUInt32(u32 value);
    u64 ReadUInt64();
    void WriteUInt64(u64 value);
    u64 ReadUInt(u8 size);
    void WriteUInt(u64 value, u8 size);

    // 8.8 and 16.16 fixed point. Values from 256.0 (65536.0) are written as the largest
    // value of the field, with a warning, so the field keeps its width.
    float ReadFixed16();
    void WriteFixed16(float value);
    float ReadFixed32();
    void WriteFixed32(float value);
    float ReadFloat();
    void WriteFloat(float value);

    // Strings are new buffers freed with MP4Free; a short read ends them.
    char* ReadString();
    void WriteString(const char* string);
    char* ReadCountedString(u8 charSize = 1, bool allowExpandedCount = false);
    void WriteCountedString(const char* string, u8 charSize = 1, bool allowExpandedCount = false);

    u64 ReadBits(u8 numBits);
    void FlushReadBits();
    void WriteBits(u64 bits, u8 numBits);
    void FlushWriteBits();
    void PadWriteBits(u8 pad = 0);

    u32 ReadMpegLength();
    void WriteMpegLength(u32 value, bool compact = false);

    // File object state shared with the layout and atom code.
    u8 m_writeEnded;
    u8 m_mp4vPending;
    u64 m_esdsPos;
    u8 m_fixMdatHeader;
    char* m_fileName;
    Mp4DataStream* m_dataStream;  // owned
    u64 m_orgFileSize;
    u64 m_fileSize;
    u32 m_verbosity;
    char m_mode;
    u32 m_createFlags;

private:
    u8* m_memoryBuffer;
    u64 m_memoryBufferSize;
    u64 m_memoryBufferPosition;
    u8 m_numReadBits;
    u8 m_bufReadBits;
    u8 m_numWriteBits;
    u8 m_bufWriteBits;
    bool m_ioError;
    u64 m_readLimit;
};

#endif  // BOXLET_MP4FILE_H
