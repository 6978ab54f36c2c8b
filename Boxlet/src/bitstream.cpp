// The bit reader of the H.264 parsers.
#include "bitstream.h"

// Reads bits by moving whole bytes from the buffer into a one-byte cache and cutting each value
// out of it. The position is the next byte, the cache, the bits not yet loaded and the bits unused
// in the cache. GetBits advances these together, and bookmark saves and restores them as a set,
// which PeekBits relies on. A null buffer counts as zero bits, so no read follows the pointer.
void CBitstream::init(const u8* data, u32 numBits) {
    m_pNext = data;
    m_bitsRemaining = data != nullptr ? numBits : 0;
    m_bitsInByte = 0;
    m_curByte = 0;
    m_bookmarkOn = 0;
}

void CBitstream::init(const u8* data, int numBits) {
    init(data, numBits > 0 ? static_cast<u32>(numBits) : 0u);
}

u32 CBitstream::GetBits(u32 numBits) {
    static const u32 msk[33] = {
        0x00000000, 0x00000001, 0x00000003, 0x00000007, 0x0000000F, 0x0000001F, 0x0000003F,
        0x0000007F, 0x000000FF, 0x000001FF, 0x000003FF, 0x000007FF, 0x00000FFF, 0x00001FFF,
        0x00003FFF, 0x00007FFF, 0x0000FFFF, 0x0001FFFF, 0x0003FFFF, 0x0007FFFF, 0x000FFFFF,
        0x001FFFFF, 0x003FFFFF, 0x007FFFFF, 0x00FFFFFF, 0x01FFFFFF, 0x03FFFFFF, 0x07FFFFFF,
        0x0FFFFFFF, 0x1FFFFFFF, 0x3FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
    if (numBits == 0 || numBits > 32) return 0;
    // Summed in 64 bits because a count near 2^32 plus the cached bits would wrap.
    if (static_cast<u64>(m_bitsRemaining) + m_bitsInByte < numBits) {
        // Drain, so that every later read of a damaged stream sees zero bits too.
        m_pNext += m_bitsRemaining / 8 + (m_bitsRemaining % 8 != 0 ? 1 : 0);
        m_bitsRemaining = 0;
        m_bitsInByte = 0;
        m_curByte = 0;
        return 0;
    }
    u64 value = 0;
    while (numBits > 0) {
        if (m_bitsInByte == 0) {
            // With 3 bits left a byte 0xA0 is shifted right by 5 and cached as 5.
            const u32 load = m_bitsRemaining < 8 ? m_bitsRemaining : 8;
            // Keep the valid bits of a partial last byte at the bottom.
            m_curByte = static_cast<u8>(*m_pNext++ >> (8 - load));
            m_bitsRemaining -= load;
            m_bitsInByte = load;
        }
        const u32 take = numBits < m_bitsInByte ? numBits : m_bitsInByte;
        // After loading 0xA5, a request for 3 bits shifts by 5 and gives 5. A following request
        // for 7 takes the 5 cached bits first, then 2 from the next byte.
        const u32 bits = (static_cast<u32>(m_curByte) >> (m_bitsInByte - take)) & msk[take];
        value = (value << take) | bits;
        m_bitsInByte -= take;
        numBits -= take;
    }
    return static_cast<u32>(value);
}

u32 CBitstream::PeekBits(u32 numBits) {
    bookmark(1);
    const u32 value = GetBits(numBits);
    bookmark(0);
    return value;
}

// There is one slot, so a PeekBits between a caller's save and return replaces the saved position.
void CBitstream::bookmark(int on) {
    if (on != 0) {
        m_bookmarkBitsInByte = m_bitsInByte;
        m_pBookmarkNext = m_pNext;
        m_bookmarkBitsRemaining = m_bitsRemaining;
        m_bookmarkCurByte = m_curByte;
        m_bookmarkOn = 1;
    } else {
        m_bitsInByte = m_bookmarkBitsInByte;
        m_pNext = m_pBookmarkNext;
        m_bitsRemaining = m_bookmarkBitsRemaining;
        m_curByte = m_bookmarkCurByte;
        m_bookmarkOn = 0;
    }
}

u32 CBitstream::bits_remain() const {
    const u64 total = static_cast<u64>(m_bitsRemaining) + m_bitsInByte;
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(total);
}
