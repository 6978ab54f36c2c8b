// Most-significant-bit-first reader over a caller-owned byte buffer, with one bookmark.
// Reads past the end give 0 and leave the reader at the end, so parsers of damaged data
// go on seeing zero bits.
#ifndef BOXLET_BITSTREAM_H
#define BOXLET_BITSTREAM_H

#include "mp4util.h"

class CBitstream {
public:
    CBitstream() = default;
    ~CBitstream() = default;

    // The buffer stays the caller's and must outlive the reads. A count that is not a
    // multiple of 8 leaves the top bits of the last byte readable.
    void init(const u8* data, u32 numBits);
    void init(const u8* data, int numBits);

    // The next n bits, most significant first; 0 for n of 0 or above 32 (nothing read) and
    // 0 when fewer than n bits are left (the rest of the buffer is then consumed).
    u32 GetBits(u32 numBits);
    u32 PeekBits(u32 numBits);
    // 1 saves the read position, 0 returns to it.
    void bookmark(int on);
    u32 bits_remain() const;

private:
    u32 m_bitsInByte = 0;
    const u8* m_pNext = nullptr;
    u8 m_curByte = 0;
    u8 m_bookmarkCurByte = 0;
    u32 m_bitsRemaining = 0;
    u32 m_bookmarkOn = 0;
    u32 m_bookmarkBitsInByte = 0;
    const u8* m_pBookmarkNext = nullptr;
    u32 m_bookmarkBitsRemaining = 0;
};

#endif  // BOXLET_BITSTREAM_H
