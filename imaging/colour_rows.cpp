// The 4:2:0 layouts and the row converter to packed BGR(A): table look-ups on every target,
// and on x86-64 the vector kernel in SSE2 (the architecture's baseline) or, where the
// processor has it, AVX2.
#include "colour_rows.h"

#include <cstring>

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>
#define VEXA_ROWS_SSE2 1
#include "colour_kernel.h"
#endif

namespace vexa_imaging {

// W must be even and H non-negative, as SourceOf makes them; an odd H rounds the chroma rows up.
// With W 6 and H 5 the luma takes 30 bytes and each planar plane 3 x 3 = 9, so type 2 puts Cb at
// offset 30 and Cr at 39, and the default layout swaps the two.
ChromaLayout ChromaOf(unsigned char* luma, unsigned char* chroma, long W, long H,
                      unsigned char type) {
    unsigned char* base = chroma ? chroma : luma + W * H;
    const long plane = ((H + 1) / 2) * (W / 2);
    switch (type) {
        case 0:
            return {true, 0, 1, base, base, W};
        case 1:
            return {true, 1, 0, base, base, W};
        case 2:
            return {false, 0, 0, base, base + plane, W / 2};
        default:
            return {false, 0, 0, base + plane, base, W / 2};
    }
}

YuvSource SourceOf(unsigned char* y, unsigned char* chroma, long width, long height,
                   unsigned char type) {
    // The sign of the height is dropped here; whether the output runs upwards is decided by
    // RowTarget's step alone.
    const long H = height < 0 ? -height : height;
    // A width of 5 gives rows 6 bytes apart, while the source keeps width 5, so the padding column
    // is skipped over but not converted.
    const long W = (width + 1) & ~1L;
    const ChromaLayout c = ChromaOf(y, chroma, W, H, type);
    if (c.interleaved) {
        // Both pointers go into the one plane, a byte apart, and a step of 2 keeps each on its own
        // component.
        return {y, c.cb_plane + c.cb_offset, c.cb_plane + c.cr_offset, width, H, W, c.stride, 2};
    }
    return {y, c.cb_plane, c.cr_plane, width, H, W, c.stride, 1};
}

namespace {

// ---- Table look-ups (every target) -------------------------------------------------------

// s / 256 for 0 <= s < 65536, 0 below, 255 above.
inline unsigned char ToByte(long s) {
    // The shift keeps the sign, so a negative sum stays negative for the clamp: -112 * 517 =
    // -57904 becomes -227 and then 0. At the other end 224 * 298 = 66752 becomes 260 and then 255.
    long v = s >> 8;
    v = v < 0 ? 0 : v;
    return static_cast<unsigned char>(v > 255 ? 255 : v);
}

// One block's chroma entries, looked up once for its four pixels.
struct BlockSums {
    long blue, green, red;
};

template <int kBytes, FourthByte kFourth>
inline void PutPixel(unsigned char* p, long luma, const BlockSums& c) {
    const unsigned char b = ToByte(luma + c.blue), g = ToByte(luma + c.green);
    const unsigned char r = ToByte(luma + c.red);
    // Only this case writes the fourth byte; a kept one is left alone by the three single stores
    // below.
    if constexpr (kBytes == 4 && kFourth == FourthByte::kOpaque) {
        // One store for the pixel (a little-endian word: blue first).
        const uint32_t word = b | uint32_t(g) << 8 | uint32_t(r) << 16 | 0xFF000000u;
        // memcpy lets the pixel stand at any alignment.
        std::memcpy(p, &word, 4);
    } else {
        p[0] = b, p[1] = g, p[2] = r;
    }
}

// Rows r and, with kRows 2, r + 1 (the two rows of the blocks of chroma row r / 2).
template <int kBytes, FourthByte kFourth, int kRows>
void LookUpBlockRows(const YuvSource& s, const long* t, long r, unsigned char* o0,
                     unsigned char* o1) {
    const long* luma = t + kLuma * 256;
    const long* cr_r = t + kCrToRed * 256;
    const long* cr_g = t + kCrToGreen * 256;
    const long* cb_g = t + kCbToGreen * 256;
    const long* cb_b = t + kCbToBlue * 256;
    // The division rounds down, so rows 6 and 7 both read chroma row 3, and an odd row converted
    // alone still finds its own block.
    const unsigned char* cb = s.cb + (r / 2) * s.chroma_stride;
    const unsigned char* cr = s.cr + (r / 2) * s.chroma_stride;
    const unsigned char* y0 = s.y + r * s.luma_stride;
    const unsigned char* y1 = y0 + s.luma_stride;
    auto sums = [&](long j) {
        const unsigned char b = cb[j], rr = cr[j];
        // Green depends on both chroma samples; its factors are negative, so the entries are added
        // here, not subtracted.
        return BlockSums{cb_b[b], cr_g[rr] + cb_g[b], cr_r[rr]};
    };
    long x = 0;
    // Width 5 handles columns 0 to 3 here and leaves x at 4, with cb and cr already on the third
    // sample for the step after the loop.
    for (; x + 1 < s.width; x += 2, cb += s.step, cr += s.step) {
        const BlockSums c = sums(0);
        PutPixel<kBytes, kFourth>(o0 + x * kBytes, luma[y0[x]], c);
        PutPixel<kBytes, kFourth>(o0 + (x + 1) * kBytes, luma[y0[x + 1]], c);
        if constexpr (kRows == 2) {
            PutPixel<kBytes, kFourth>(o1 + x * kBytes, luma[y1[x]], c);
            PutPixel<kBytes, kFourth>(o1 + (x + 1) * kBytes, luma[y1[x + 1]], c);
        }
    }
    if (x < s.width) {  // an odd width's last column
        const BlockSums c = sums(0);
        PutPixel<kBytes, kFourth>(o0 + x * kBytes, luma[y0[x]], c);
        if constexpr (kRows == 2) PutPixel<kBytes, kFourth>(o1 + x * kBytes, luma[y1[x]], c);
    }
}

template <int kBytes, FourthByte kFourth>
void LookUpRows(const YuvSource& s, const long* t, long count, const RowTarget& to) {
    const long end = to.first + count;
    for (long r = to.first; r < end;) {
        unsigned char* o0 = to.out + (r - to.first) * to.step;
        // Only an even row may open a pair, because an odd one shares its chroma with the row
        // above. From first 3 with count 4, row 3 goes alone, 4 and 5 together, and 6 alone.
        if (r % 2 == 0 && r + 1 < end) {
            LookUpBlockRows<kBytes, kFourth, 2>(s, t, r, o0, o0 + to.step);
            r += 2;
        } else {
            // The null second row is not touched, since its stores are compiled in only when kRows
            // is 2.
            LookUpBlockRows<kBytes, kFourth, 1>(s, t, r, o0, nullptr);
            r += 1;
        }
    }
}

// Turns the run-time pixel format into template arguments, so the pixel loops carry no format
// test. The fourth byte has no meaning for 3-byte pixels, hence one instance for them.
void LookUp(const YuvSource& src, const long* table, long count, const RowTarget& to) {
    if (to.bytes == 3) {
        LookUpRows<3, FourthByte::kKeep>(src, table, count, to);
    } else if (to.fourth == FourthByte::kKeep) {
        LookUpRows<4, FourthByte::kKeep>(src, table, count, to);
    } else {
        LookUpRows<4, FourthByte::kOpaque>(src, table, count, to);
    }
}

#if VEXA_ROWS_SSE2
// ---- SSE2 --------------------------------------------------------------------------------

// The vector kernels take their factors from the table and serve only the one
// Init_YUVtoRGB builds.
bool IsBuiltTable(const long* table) {
    // Compares up to 1280 entries and stops at the first difference, so a single altered entry
    // sends ConvertRows to the look-ups.
    for (int sub = 0; sub < 5; ++sub) {
        for (int i = 0; i < 256; ++i) {
            if (table[sub * 256 + i] != YuvToRgbEntry(sub, i)) return false;
        }
    }
    return true;
}

// The operations handed to VectorRows as its template argument. The AVX2 struct has the same
// member names, so a change to one set must be matched in the other.
struct Sse2 {
    using R = __m128i;
    static constexpr int kBytes = 16;
    static constexpr bool kCompacts24 = false;  // no byte shuffle before SSSE3

    static R Zero() { return _mm_setzero_si128(); }
    static R Bytes(int v) { return _mm_set1_epi8(static_cast<char>(v)); }
    static R Words(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
    static R Dwords(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
    static R Load(const void* p) { return _mm_loadu_si128(static_cast<const R*>(p)); }
    static void Store(void* p, R v) { _mm_storeu_si128(static_cast<R*>(p), v); }
    // Reads just 8 bytes and widens them with zeros to eight words of 0 to 255.
    static R LoadWords(const void* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(static_cast<const R*>(p)), Zero());
    }
    static R And(R a, R b) { return _mm_and_si128(a, b); }
    // The first operand is the one inverted: (not a) and b, so the arguments can't be swapped.
    static R AndNot(R a, R b) { return _mm_andnot_si128(a, b); }
    static R Or(R a, R b) { return _mm_or_si128(a, b); }
    // Stops at zero instead of wrapping: 10 - 16 gives 0, not 250.
    static R SubSatU8(R a, R b) { return _mm_subs_epu8(a, b); }
    static R MinU8(R a, R b) { return _mm_min_epu8(a, b); }
    static R Add16(R a, R b) { return _mm_add_epi16(a, b); }
    static R Sub16(R a, R b) { return _mm_sub_epi16(a, b); }
    // Keeps the low 16 bits of the product: 100 * 298 = 29800 fits, but 224 * 298 = 66752 leaves
    // 1216.
    static R Mul16(R a, R b) { return _mm_mullo_epi16(a, b); }
    static R Min16(R a, R b) { return _mm_min_epi16(a, b); }
    static R Max16(R a, R b) { return _mm_max_epi16(a, b); }
    static R Gt16(R a, R b) { return _mm_cmpgt_epi16(a, b); }
    template <int n>
    static R Shr16(R a) {
        // Fills with zeros, where Sar16 copies the sign: 0xFF00 shifted by 8 gives 0x00FF here and
        // 0xFFFF there.
        return _mm_srli_epi16(a, n);
    }
    template <int n>
    static R Sar16(R a) {
        return _mm_srai_epi16(a, n);
    }
    // Reads signed words and clamps them to bytes, -5 to 0 and 300 to 255, with those of a in the
    // low half.
    static R PackUS16(R a, R b) { return _mm_packus_epi16(a, b); }
    static R Lo8(R a, R b) { return _mm_unpacklo_epi8(a, b); }
    static R Hi8(R a, R b) { return _mm_unpackhi_epi8(a, b); }
    static R Lo16(R a, R b) { return _mm_unpacklo_epi16(a, b); }
    static R Hi16(R a, R b) { return _mm_unpackhi_epi16(a, b); }
    static R Lo32(R a, R b) { return _mm_unpacklo_epi32(a, b); }
    static R Hi32(R a, R b) { return _mm_unpackhi_epi32(a, b); }
    static void Arrange(R&, R&, R&, R&) {}  // one lane: already in memory order
    static void Compact24(unsigned char*, R) {}
};

bool HasAvx2() {
    // The processor is asked once, on the first call; initialising a local static is thread-safe.
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif  // VEXA_ROWS_SSE2

}  // namespace

bool ConvertRowsWith(RowKernel kernel, const YuvSource& src, const long* table, long count,
                     const RowTarget& to) {
    if (kernel == RowKernel::kLookUp) {
        LookUp(src, table, count, to);
        return true;
    }
#if VEXA_ROWS_SSE2
    // Another table would get colours that differ from its entries, so it is refused before a byte
    // is written.
    if (!IsBuiltTable(table)) return false;
    if (kernel == RowKernel::kSse2) {
        VectorRows<Sse2>::Convert(src, table, count, to);
        return true;
    }
    // The processor test must come before the call, as AVX2 instructions fault on a machine
    // without them.
    if (kernel == RowKernel::kAvx2 && HasAvx2()) {
        ConvertRowsAvx2(src, table, count, to);
        return true;
    }
#endif
    return false;
}

void ConvertRows(const YuvSource& src, const long* table, long count, const RowTarget& to) {
    // An empty request returns before the table is compared and leaves the target untouched.
    if (count <= 0 || src.width <= 0) return;
#if VEXA_ROWS_SSE2
    // The comparison is paid once per call, not per row, so converting many rows in a call spreads
    // its cost.
    if (IsBuiltTable(table)) {
        if (HasAvx2()) {
            ConvertRowsAvx2(src, table, count, to);
        } else {
            VectorRows<Sse2>::Convert(src, table, count, to);
        }
        return;
    }
#endif
    LookUp(src, table, count, to);
}

}  // namespace vexa_imaging
