// The row converter's vector kernel in AVX2: built for that instruction set (see
// CMakeLists.txt), called only where the processor has it.
#include "colour_rows.h"

#if defined(__x86_64__) && defined(__AVX2__)
#include <immintrin.h>

#include "colour_kernel.h"

namespace vexa_imaging {
namespace {

// 32-byte registers; the interleaving works within each 16-byte lane, so a register of
// pixels holds 4 of the chunk's first half and 4 of its second.
struct Avx2 {
    using R = __m256i;
    // One register holds 32 samples of a byte or 8 four-byte pixels.
    static constexpr int kBytes = 32;
    static constexpr bool kCompacts24 = true;

    static R Zero() { return _mm256_setzero_si256(); }
    static R Bytes(int v) { return _mm256_set1_epi8(static_cast<char>(v)); }
    static R Words(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
    static R Dwords(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
    static R Load(const void* p) { return _mm256_loadu_si256(static_cast<const R*>(p)); }
    static void Store(void* p, R v) { _mm256_storeu_si256(static_cast<R*>(p), v); }
    static R LoadWords(const void* p) {
        // Widens 16 bytes in order across both lanes, so byte 8 starts the upper lane; an unpack
        // would work on each lane separately.
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(static_cast<const __m128i*>(p)));
    }
    static R And(R a, R b) { return _mm256_and_si256(a, b); }
    // Inverts a, not b, as in the SSE2 set.
    static R AndNot(R a, R b) { return _mm256_andnot_si256(a, b); }
    static R Or(R a, R b) { return _mm256_or_si256(a, b); }
    static R SubSatU8(R a, R b) { return _mm256_subs_epu8(a, b); }
    static R MinU8(R a, R b) { return _mm256_min_epu8(a, b); }
    static R Add16(R a, R b) { return _mm256_add_epi16(a, b); }
    static R Sub16(R a, R b) { return _mm256_sub_epi16(a, b); }
    static R Mul16(R a, R b) { return _mm256_mullo_epi16(a, b); }
    static R Min16(R a, R b) { return _mm256_min_epi16(a, b); }
    static R Max16(R a, R b) { return _mm256_max_epi16(a, b); }
    static R Gt16(R a, R b) { return _mm256_cmpgt_epi16(a, b); }
    template <int n>
    static R Shr16(R a) {
        return _mm256_srli_epi16(a, n);
    }
    template <int n>
    static R Sar16(R a) {
        return _mm256_srai_epi16(a, n);
    }
    // Packs lane by lane: the result is words 0-7 of a, 0-7 of b, then 8-15 of a and 8-15 of b,
    // not all of a first.
    static R PackUS16(R a, R b) { return _mm256_packus_epi16(a, b); }
    // Takes bytes 0-7 and 16-23 of each operand, the low half of each lane; Hi8 takes the other
    // halves.
    static R Lo8(R a, R b) { return _mm256_unpacklo_epi8(a, b); }
    static R Hi8(R a, R b) { return _mm256_unpackhi_epi8(a, b); }
    static R Lo16(R a, R b) { return _mm256_unpacklo_epi16(a, b); }
    static R Hi16(R a, R b) { return _mm256_unpackhi_epi16(a, b); }
    static R Lo32(R a, R b) { return _mm256_unpacklo_epi32(a, b); }
    static R Hi32(R a, R b) { return _mm256_unpackhi_epi32(a, b); }
    // Lane order (pixels 0-3 | 16-19, 4-7 | 20-23, 8-11 | 24-27, 12-15 | 28-31) to memory
    // order (0-7, 8-15, 16-23, 24-31).
    static void Arrange(R& q0, R& q1, R& q2, R& q3) {
        // 0x20 joins the lower lanes of its two operands and 0x31 the upper ones, so a gets pixels
        // 0-3 and 4-7, and c gets 16-19 and 20-23.
        const R a = _mm256_permute2x128_si256(q0, q1, 0x20);
        const R b = _mm256_permute2x128_si256(q2, q3, 0x20);
        const R c = _mm256_permute2x128_si256(q0, q1, 0x31);
        const R d = _mm256_permute2x128_si256(q2, q3, 0x31);
        // Assigned only once all four are computed, since c and d still read the old q0 to q3.
        q0 = a, q1 = b, q2 = c, q3 = d;
    }
    // 8 four-byte pixels to their 24 bytes of three, exactly.
    static void Compact24(unsigned char* out, R v) {
        // The shuffle can't cross lanes, so each lane packs its own 4 pixels into 12 bytes; an
        // index of -1 writes a zero.
        const R three = _mm256_shuffle_epi8(
            v, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4,
                                5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
        const __m128i lo = _mm256_castsi256_si128(three), hi = _mm256_extracti128_si256(three, 1);
        // Covers bytes 0-15, of which 12-15 are zeros, so the store at out + 12 has to follow it.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);  // its last 4 bytes: below
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), hi);
        // The upper lane's last 4 bytes go out separately to end exactly at byte 24; a full
        // 16-byte store at out + 12 would run to 28.
        const int tail = _mm_cvtsi128_si32(_mm_srli_si128(hi, 8));
        std::memcpy(out + 20, &tail, 4);
    }
};

}  // namespace

// Checks neither the processor nor the table; ConvertRows and ConvertRowsWith test both before
// calling.
void ConvertRowsAvx2(const YuvSource& src, const long* table, long count, const RowTarget& to) {
    VectorRows<Avx2>::Convert(src, table, count, to);
}

}  // namespace vexa_imaging
#endif
