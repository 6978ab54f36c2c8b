// MPEG-4 Visual start codes, headers and the memory bit stream.
#include "mpeg4visual.h"

#include <cstdlib>
#include <cstring>

namespace {

// The first position whose four bytes match the start code (the last byte under mask);
// only positions with more than 4 bytes to the end are looked at.
const u8* FindStartCode(const u8* pBytes, u32 numBytes, u8 code, u8 mask) {
    // The null test lets a caller pass on an absent buffer and get none back.
    if (!pBytes) return nullptr;
    // The numBytes > 4 test comes first because numBytes - 4 is unsigned: with 3 bytes it would
    // wrap to a huge limit. With 5 bytes only position 0 is tried, so a match has at least one
    // byte after its code.
    for (u32 i = 0; numBytes > 4 && i < numBytes - 4; i++) {
        if (pBytes[i] == 0 && pBytes[i + 1] == 0 && pBytes[i + 2] == 1 &&
            (pBytes[i + 3] & mask) == code)
            return pBytes + i;
    }
    return nullptr;
}

// The header is built into a fresh area: appended at *pNumBytes of the caller's buffer
// (zeroed first) or into a new buffer of the area's size.
bool BeginHeader(CMemoryBitstream& bs, u8** ppBytes, u32* pNumBytes, u32 areaSize) {
    // The caller's buffer must have areaSize bytes free after *pNumBytes. They are zeroed because
    // PutBits only sets bits and cannot clear old ones. The stream borrows this memory and does
    // not free it.
    if (*ppBytes) {
        std::memset(*ppBytes + *pNumBytes, 0, areaSize);
        bs.SetBytes(*ppBytes + *pNumBytes, areaSize);
        return true;
    }
    // With no buffer passed in, the count restarts at 0, whatever it held, since the header is
    // then the first content.
    if (!bs.AllocBytes(areaSize)) return false;
    *pNumBytes = 0;
    return true;
}

// Must follow a successful BeginHeader on the same stream. A new buffer passes to the caller here,
// before the stream's destructor would free it. A 9-byte header appended after 5 bytes leaves the
// count at 14.
void EndHeader(CMemoryBitstream& bs, u8** ppBytes, u32* pNumBytes, u32 written) {
    if (!*ppBytes) *ppBytes = bs.GetBuffer();
    *pNumBytes += written;
}

}  // namespace

CMemoryBitstream::~CMemoryBitstream() {
    if (m_owned) std::free(m_pBuffer);
}

namespace {

// The bit count of a buffer, in the 32 bits that a position takes: a buffer of 512 MiB or
// more is read up to its last whole byte that such a position reaches.
u32 BitsOf(u32 numBytes) {
    // 0x20000000 bytes times 8 is 2^32, which would wrap to 0. The cap 0xFFFFFFF8 is the largest
    // multiple of 8 that fits.
    return numBytes < 0x20000000u ? numBytes * 8 : 0xFFFFFFF8u;
}

}  // namespace

u8* CMemoryBitstream::AllocBytes(u32 numBytes) {
    // A size of 0 still asks for one byte, so that none means failure only. The old buffer is
    // released after the new one exists, which keeps the stream usable when allocation fails.
    u8* buffer = static_cast<u8*>(std::calloc(numBytes ? numBytes : 1, 1));
    if (!buffer) return nullptr;
    if (m_owned) std::free(m_pBuffer);
    m_pBuffer = buffer;
    m_owned = true;
    m_bitPos = 0;
    m_numBits = BitsOf(numBytes);
    return buffer;
}

// The bytes stay the caller's and must outlive their use by the stream; a buffer allocated earlier
// is freed here.
void CMemoryBitstream::SetBytes(u8* pBytes, u32 numBytes) {
    if (m_owned) std::free(m_pBuffer);
    m_pBuffer = pBytes;
    m_owned = false;
    m_bitPos = 0;
    m_numBits = BitsOf(numBytes);
}

u8* CMemoryBitstream::GetBuffer() {
    // Only ownership is given up: the stream still points at the buffer and can go on using it
    // while the caller keeps it alive.
    m_owned = false;
    return m_pBuffer;
}

void CMemoryBitstream::PutBits(u32 bits, u32 numBits) {
    // A write that does not fit is dropped whole. The subtraction cannot wrap, because m_bitPos
    // never passes m_numBits.
    if (numBits > 32 || !m_pBuffer || numBits > m_numBits - m_bitPos) return;
    for (u32 i = numBits; i > 0; i--) {
        // Highest bit first, ORed into place: the value 5 in 3 bits at position 0 gives the byte
        // 0xA0. The target bits must be zero beforehand.
        u32 bit = (bits >> (i - 1)) & 1;
        m_pBuffer[m_bitPos / 8] =
            static_cast<u8>(m_pBuffer[m_bitPos / 8] | (bit << (7 - m_bitPos % 8)));
        m_bitPos++;
    }
}

void CMemoryBitstream::PutBytes(const u8* pBytes, u32 numBytes) {
    if (!m_pBuffer || numBytes > (m_numBits - m_bitPos) / 8) return;
    // On a byte boundary the bytes are copied over what was there; otherwise they go through
    // PutBits, which merges them into zeroed bits.
    if (m_bitPos % 8 == 0) {
        std::memcpy(m_pBuffer + m_bitPos / 8, pBytes, numBytes);
        m_bitPos += numBytes * 8;
        return;
    }
    for (u32 i = 0; i < numBytes; i++) PutBits(pBytes[i], 8);
}

u32 CMemoryBitstream::GetBits(u32 numBits) {
    // A read that does not fit gives 0 and leaves the position where it was, so the bits still
    // left can be read by a smaller request.
    if (numBits > 32 || !m_pBuffer || numBits > m_numBits - m_bitPos) return 0;
    u32 value = 0;
    for (u32 i = 0; i < numBits; i++) {
        value = (value << 1) | ((m_pBuffer[m_bitPos / 8] >> (7 - m_bitPos % 8)) & 1);
        m_bitPos++;
    }
    return value;
}

const u8* MP4ES_Mpeg4FindVosh(const u8* pBytes, u32 numBytes) {
    return FindStartCode(pBytes, numBytes, 0xB0, 0xFF);
}

// The mask drops the low four bits, so any last byte from 0x20 to 0x2F marks a video object layer.
const u8* MP4ES_Mpeg4FindVol(const u8* pBytes, u32 numBytes) {
    return FindStartCode(pBytes, numBytes, 0x20, 0xF0);
}

const u8* MP4ES_Mpeg4FindVop(const u8* pBytes, u32 numBytes) {
    return FindStartCode(pBytes, numBytes, 0xB6, 0xFF);
}

bool MP4ES_Mpeg4ParseVosh(const u8* pVoshBuf, u32 voshSize, u8* pProfileLevel) {
    CMemoryBitstream bs;
    // The cast only satisfies SetBytes; the parsers read the data and never write it.
    bs.SetBytes(const_cast<u8*>(pVoshBuf), voshSize);
    bs.SkipBits(32);
    *pProfileLevel = static_cast<u8>(bs.GetBits(8));
    return true;
}

// Fields are read strictly in order, since each optional group shifts all that follow. A wrong
// skip would spoil the time scale and the frame size.
bool MP4ES_Mpeg4ParseVol(const u8* pVolBuf, u32 volSize, u8* pTimeBits, u16* pTimeTicks,
                         u16* pFrameDuration, u16* pFrameWidth, u16* pFrameHeight,
                         u8* aspectRatioDefine, u8* Parw, u8* Parh) {
    CMemoryBitstream bs;
    bs.SetBytes(const_cast<u8*>(pVolBuf), volSize);
    bs.SkipBits(32);
    bs.SkipBits(1 + 8);
    u8 verid = 1;
    if (bs.GetBits(1)) {
        verid = static_cast<u8>(bs.GetBits(4));
        bs.SkipBits(3);
    }
    u8 aspect = static_cast<u8>(bs.GetBits(4));
    if (aspectRatioDefine) *aspectRatioDefine = aspect;
    // Only the value 15 is followed by an explicit width and height of the pixel; for others Parw
    // and Parh are left untouched.
    if (aspect == 15) {
        u8 w = static_cast<u8>(bs.GetBits(8));
        u8 h = static_cast<u8>(bs.GetBits(8));
        if (Parw) *Parw = w;
        if (Parh) *Parh = h;
    }
    if (bs.GetBits(1)) {
        bs.SkipBits(2 + 1);
        // The 79 bits are the buffer model's fields with their marker bits.
        if (bs.GetBits(1)) bs.SkipBits(79);
    }
    u32 shape = bs.GetBits(2);
    if (shape == 3 && verid != 1) bs.SkipBits(4);
    bs.SkipBits(1);
    u16 ticks = static_cast<u16>(bs.GetBits(16));
    *pTimeTicks = ticks;
    u8 timeBits = 0;
    while (timeBits < 16 && ticks >= (1u << timeBits)) timeBits++;
    *pTimeBits = timeBits;
    bs.SkipBits(1);
    *pFrameDuration = bs.GetBits(1) ? static_cast<u16>(bs.GetBits(timeBits)) : 0;
    // Only a rectangular layer (shape 0) carries its size, with a marker bit before, between and
    // after the two 13-bit numbers.
    if (shape == 0) {
        bs.SkipBits(1);
        *pFrameWidth = static_cast<u16>(bs.GetBits(13));
        bs.SkipBits(1);
        *pFrameHeight = static_cast<u16>(bs.GetBits(13));
        bs.SkipBits(1);
    } else {
        *pFrameWidth = 0;
        *pFrameHeight = 0;
    }
    return true;
}

bool MP4ES_Mpeg4ParseGov(const u8* pGovBuf, u32 govSize, u8* pHours, u8* pMinutes, u8* pSeconds) {
    CMemoryBitstream bs;
    bs.SetBytes(const_cast<u8*>(pGovBuf), govSize);
    bs.SkipBits(32);
    *pHours = static_cast<u8>(bs.GetBits(5));
    *pMinutes = static_cast<u8>(bs.GetBits(6));
    bs.SkipBits(1);
    *pSeconds = static_cast<u8>(bs.GetBits(6));
    return true;
}

bool MP4ES_Mpeg4ParseVop(const u8* pVopBuf, u32 vopSize, int* pVopType, u8 timeBits, u16 timeTicks,
                         u32* pVopTimestamp) {
    CMemoryBitstream bs;
    bs.SetBytes(const_cast<u8*>(pVopBuf), vopSize);
    bs.SkipBits(32);
    *pVopType = static_cast<int>(bs.GetBits(2)) + 1;
    // GetVopType passes no timestamp, so only the type is read and its zero timeBits and timeTicks
    // do not matter.
    if (pVopTimestamp) {
        u32 seconds = 0;
        while (bs.GetBits(1) && seconds < u64{vopSize} * 8) seconds++;
        bs.SkipBits(1);
        // Each 1 bit before the first 0 adds a second. Bits 1 1 0, a marker and an increment of 10
        // at 30 ticks give 2 * 30 + 10 = 70.
        u32 increment = bs.GetBits(timeBits);
        *pVopTimestamp = seconds * timeTicks + increment;
    }
    return true;
}

bool Mpeg4ParseShortHeaderVop(const u8* pVopBuf, u32 vopSize, int* pVopType) {
    CMemoryBitstream bs;
    bs.SetBytes(const_cast<u8*>(pVopBuf), vopSize);
    // A 22-bit start marker, 8 bits of temporal reference and 8 bits of flags and format precede
    // the coding type bit.
    bs.SkipBits(38);
    *pVopType = bs.GetBits(1) ? 2 : 1;
    return true;
}

int MP4ES_Mpeg4GetVopType(const u8* pVopBuf, u32 vopSize) {
    if (!pVopBuf || vopSize <= 4) return 0;
    int type = 0;
    // A short header has 100000 in the top bits of its third byte, where an ordinary start code
    // has 0x01, so the two cannot be confused.
    if (pVopBuf[0] == 0 && pVopBuf[1] == 0 && (pVopBuf[2] & 0xFC) == 0x80 &&
        (pVopBuf[3] & 0x03) == 2)
        Mpeg4ParseShortHeaderVop(pVopBuf, vopSize, &type);
    else
        MP4ES_Mpeg4ParseVop(pVopBuf, vopSize, &type, 0, 0, nullptr);
    return type;
}

bool MP4ES_Mpeg4CreateVosh(u8** ppBytes, u32* pNumBytes, u8 profileLevel) {
    CMemoryBitstream bs;
    if (!BeginHeader(bs, ppBytes, pNumBytes, 5)) return false;
    bs.PutBits(0x000001B0, 32);
    bs.PutBits(profileLevel, 8);
    EndHeader(bs, ppBytes, pNumBytes, 5);
    return true;
}

bool MP4ES_Mpeg4CreateVo(u8** ppBytes, u32* pNumBytes, u8 objectId) {
    CMemoryBitstream bs;
    if (!BeginHeader(bs, ppBytes, pNumBytes, 9)) return false;
    bs.PutBits(0x000001B5, 32);
    bs.PutBits(0x08, 8);
    bs.PutBits(0x000001, 24);
    // Object numbers count from 1 but start codes from 0: object 1 ends in the byte 0x00.
    bs.PutBits(static_cast<u8>(objectId - 1), 8);
    EndHeader(bs, ppBytes, pNumBytes, 9);
    return true;
}

bool MP4ES_Mpeg4CreateVol(u8** ppBytes, u32* pNumBytes, u8 profile, double frameRate,
                          bool shortTime, bool variableRate, u16 width, u16 height, u8 quantType,
                          u8* pTimeBits) {
    CMemoryBitstream bs;
    // At most 132 bits are written, padded to 17 bytes, so 20 are enough; a caller's buffer still
    // needs all 20, as they are zeroed.
    if (!BeginHeader(bs, ppBytes, pNumBytes, 20)) return false;
    bs.PutBits(0x00000120, 32);
    bs.PutBits(0, 1);
    bs.PutBits(profile, 8);
    bs.PutBits(1, 1);
    bs.PutBits(1, 4);
    bs.PutBits(1, 3);
    bs.PutBits(1, 4);
    bs.PutBits(0, 1);
    bs.PutBits(0, 2);
    bs.PutBits(1, 1);
    // With shortTime a rate of 29.97 gives 30 ticks and an increment of 1; without it the scale is
    // fixed at 30, and a rate of 10 gives an increment of 3.
    u16 ticks = shortTime ? static_cast<u16>(frameRate + 0.5) : 30;
    bs.PutBits(ticks, 16);
    bs.PutBits(1, 1);
    u8 timeBits = 1;
    while (timeBits < 16 && (1u << timeBits) < ticks) timeBits++;
    if (pTimeBits) *pTimeBits = timeBits;
    if (variableRate) {
        bs.PutBits(0, 1);
    } else {
        bs.PutBits(1, 1);
        u32 increment = frameRate > 0 ? static_cast<u32>(ticks / frameRate) : 0;
        bs.PutBits(increment, timeBits);
    }
    bs.PutBits(1, 1);
    bs.PutBits(width, 13);
    bs.PutBits(1, 1);
    bs.PutBits(height, 13);
    bs.PutBits(1, 1);
    bs.PutBits(0, 1);  // interlaced
    bs.PutBits(1, 1);  // obmc_disable
    bs.PutBits(0, 1);  // sprite_enable
    bs.PutBits(0, 1);  // not_8_bit
    bs.PutBits(quantType, 1);
    if (quantType) bs.PutBits(0, 2);
    bs.PutBits(1, 1);  // complexity_estimation_disable
    bs.PutBits(1, 1);  // resync_marker_disable
    bs.PutBits(0, 1);  // data_partitioned
    bs.PutBits(0, 1);  // scalability
    // Stuffing is a 0 bit and then 1 bits up to the byte boundary.
    bs.PutBits(0, 1);
    while (bs.GetBitPosition() % 8) bs.PutBits(1, 1);
    EndHeader(bs, ppBytes, pNumBytes, bs.GetBitPosition() / 8);
    return true;
}

// A reference frame gets the presentation time of the one before it; a B frame keeps its own.
// Types 1, 2, 3, 3, 2 with times 0, 100, 33, 66, 200 give -1 (dts unset), then 0, 33, 66, 100.
int MP4ES_calculate_dts_from_pts(mp4es_pts_to_dts_t* ptr, u64 pts, int frameType, u64* dts) {
    if (frameType == 3) {
        *dts = pts;
        ptr->dts_last = pts;
        ptr->dts_last_type = 3;
        return 0;
    }
    if (ptr->dts_have_held && ptr->dts_held_pts >= ptr->dts_last) {
        ptr->dts_last = *dts = ptr->dts_held_pts;
        ptr->dts_held_pts = pts;
        ptr->dts_last_type = frameType;
        return 0;
    }
    // Reached when nothing is held or the held time lies before the last decode time; stepping on
    // from the last one keeps the result rising.
    ptr->dts_held_pts = pts;
    ptr->dts_have_held = 1;
    if (ptr->dts_last_type == 0) {
        ptr->dts_last = pts;
        ptr->dts_last_type = frameType;
        return -1;
    }
    *dts = ptr->dts_last + 33;
    ptr->dts_last = *dts;
    ptr->dts_last_type = frameType;
    return 0;
}

// Needed before the first frame. The two times may stay stale, as neither is read until a frame
// has set it.
void MP4ES_clear_dts_from_pts(mp4es_pts_to_dts_t* ptr) {
    ptr->dts_last_type = 0;
    ptr->dts_have_held = 0;
}
