// MPEG-4 Visual elementary streams for the writer: a memory bit stream, the start-code
// searches, the header parsers and builders, and a presentation-to-decode time converter.
// Parsers read beyond the data as zero bits and always succeed.
#ifndef BOXLET_MPEG4VISUAL_H
#define BOXLET_MPEG4VISUAL_H

#include "mp4util.h"

class CMemoryBitstream {
public:
    CMemoryBitstream() : m_pBuffer(nullptr), m_bitPos(0), m_numBits(0), m_owned(false) {}
    ~CMemoryBitstream();
    CMemoryBitstream(const CMemoryBitstream&) = delete;
    CMemoryBitstream& operator=(const CMemoryBitstream&) = delete;

    // A zero-filled buffer of n bytes; none on failure (nothing else changes).
    u8* AllocBytes(u32 numBytes);
    void SetBytes(u8* pBytes, u32 numBytes);
    // Hands the allocated buffer to the caller, who frees it with free.
    u8* GetBuffer();
    void PutBits(u32 bits, u32 numBits);
    void PutBytes(const u8* pBytes, u32 numBytes);
    u32 GetBits(u32 numBits);
    void SkipBits(u32 numBits) { SetBitPosition(m_bitPos + numBits); }
    u32 GetBitPosition() const { return m_bitPos; }
    void SetBitPosition(u32 bitPos) {
        if (bitPos <= m_numBits) m_bitPos = bitPos;
    }
    u32 GetNumberOfBytes() const { return (m_numBits + 7) / 8; }
    u32 GetNumberOfBits() const { return m_numBits; }

private:
    u8* m_pBuffer;
    u32 m_bitPos;
    u32 m_numBits;
    bool m_owned;
};

const u8* MP4ES_Mpeg4FindVosh(const u8* pBytes, u32 numBytes);
const u8* MP4ES_Mpeg4FindVol(const u8* pBytes, u32 numBytes);
const u8* MP4ES_Mpeg4FindVop(const u8* pBytes, u32 numBytes);
bool MP4ES_Mpeg4ParseVosh(const u8* pVoshBuf, u32 voshSize, u8* pProfileLevel);
bool MP4ES_Mpeg4ParseVol(const u8* pVolBuf, u32 volSize, u8* pTimeBits, u16* pTimeTicks,
                         u16* pFrameDuration, u16* pFrameWidth, u16* pFrameHeight,
                         u8* aspectRatioDefine = nullptr, u8* Parw = nullptr, u8* Parh = nullptr);
bool MP4ES_Mpeg4ParseGov(const u8* pGovBuf, u32 govSize, u8* pHours, u8* pMinutes, u8* pSeconds);
bool MP4ES_Mpeg4ParseVop(const u8* pVopBuf, u32 vopSize, int* pVopType, u8 timeBits, u16 timeTicks,
                         u32* pVopTimestamp);
bool Mpeg4ParseShortHeaderVop(const u8* pVopBuf, u32 vopSize, int* pVopType);
// 1 (I), 2 (P), 3 (B), 4 (S), or 0.
int MP4ES_Mpeg4GetVopType(const u8* pVopBuf, u32 vopSize);
bool MP4ES_Mpeg4CreateVosh(u8** ppBytes, u32* pNumBytes, u8 profileLevel);
bool MP4ES_Mpeg4CreateVo(u8** ppBytes, u32* pNumBytes, u8 objectId);
bool MP4ES_Mpeg4CreateVol(u8** ppBytes, u32* pNumBytes, u8 profile, double frameRate,
                          bool shortTime, bool variableRate, u16 width, u16 height, u8 quantType,
                          u8* pTimeBits);

struct mp4es_pts_to_dts_t {
    i32 dts_last_type;
    u64 dts_last;
    i32 dts_have_held;
    u64 dts_held_pts;
};

int MP4ES_calculate_dts_from_pts(mp4es_pts_to_dts_t* ptr, u64 pts, int frameType, u64* dts);
void MP4ES_clear_dts_from_pts(mp4es_pts_to_dts_t* ptr);

#endif  // BOXLET_MPEG4VISUAL_H
