// The vector kernel of the row converter, written once over a type of vector operations
// (V below) and compiled by each file that includes it for its own instruction set. Internal
// to the library; everything here has internal linkage, so that no copy built for one
// instruction set can stand in for another's.
//
// A channel's table sum is L y + X: y = clamp(Y) - 16, L the luma factor, X = B b + R r its
// chroma entries, with b = clamp(Cb) - 128, r = clamp(Cr) - 128 (-112..112) and B, R the
// channel's Cb and Cr factors (0 where it has none). Each factor F splits as
// 256 Whole(F) + Rest(F) with 0 <= Rest < 256. Then, per pixel and per block,
//     Y1 = Whole(L) y + ((Rest(L) y) >> 8),  Y0 = (Rest(L) y) & 255,
//     V  = Rest(B) b + Rest(R) r,  hi = Whole(B) b + Whole(R) r + (V >> 8),  lo = V & 255,
// so that L y + X = 256 (Y1 + hi) + (Y0 + lo), and exactly
//     (L y + X) >> 8  ==  Y1 + hi + (Y0 + lo >= 256)  ==  Y1 + hi + (Y0 > 255 - lo),
// with every term in a 16-bit lane. The final clamp is the saturation of the pack to bytes.
//
// V provides, for its register type R of kBytes bytes: Zero, Bytes, Words, Dwords (set
// every lane), Load, Store, LoadWords (kBytes / 2 bytes widened to words), And, AndNot
// (~a & b), Or, SubSatU8, MinU8, Add16, Sub16, Mul16, Gt16, Shr16<n>, Sar16<n>, PackUS16,
// Lo8/Hi8/Lo16/Hi16/Lo32/Hi32 (interleaving within each 16-byte lane), Arrange (four
// registers of pixels from lane order into memory order), and kCompacts24 with Compact24
// (where it can shuffle bytes) or not.
#pragma once

#include <cstring>

#include "colour_rows.h"

namespace vexa_imaging {
namespace {

constexpr int Whole(int f) {
    return f >= 0 ? f / 256 : -((255 - f) / 256);
}
constexpr int Rest(int f) {
    return f - 256 * Whole(f);
}
constexpr int Magnitude(int v) {
    return v < 0 ? -v : v;
}
constexpr int kLumaCentre = kYuvToRgbRows[kLuma].centre;
constexpr int kChromaCentre = kYuvToRgbRows[kCbToBlue].centre;
// Each channel's Cb and Cr sub-table (-1: none), blue, green, red: a pixel's byte order.
struct ChannelSubs {
    int cb, cr;
};
constexpr ChannelSubs kChannelSubs[3] = {{kCbToBlue, -1}, {kCbToGreen, kCrToGreen}, {-1, kCrToRed}};
constexpr int FactorOf(int sub) {
    return sub < 0 ? 0 : kYuvToRgbRows[sub].factor;
}

// Every term fits a signed 16-bit lane, and the multiples Whole(F) are ones the kernel adds.
constexpr bool TermsFit16Bits() {
    const int reach = kSampleMax - kChromaCentre;
    if (kChromaCentre - kSampleMin != reach) return false;
    for (const ChannelSubs& c : kChannelSubs) {
        if ((c.cb >= 0 && kYuvToRgbRows[c.cb].centre != kChromaCentre) ||
            (c.cr >= 0 && kYuvToRgbRows[c.cr].centre != kChromaCentre)) {
            return false;
        }
        const int cb = FactorOf(c.cb), cr = FactorOf(c.cr);
        const int v = (Rest(cb) + Rest(cr)) * reach;
        const int w = (Magnitude(Whole(cb)) + Magnitude(Whole(cr))) * reach;
        if (v > 32767 || w + v / 256 + 1 > 32767 || Whole(cb) < -1 || Whole(cb) > 2 ||
            Whole(cr) < -1 || Whole(cr) > 2) {
            return false;
        }
    }
    const int y = kSampleMax - kLumaCentre, luma = kYuvToRgbRows[kLuma].factor;
    return Rest(luma) * y <= 32767 && Whole(luma) == 1 && y + 256 <= 32767;
}
static_assert(TermsFit16Bits(), "the split table sums fit 16-bit lanes");

template <class V>
struct VectorRows {
    using R = typename V::R;
    static constexpr int kChunk = V::kBytes;  // pixels of a row per step

    // The Rest parts of the factors, from the table itself (which the caller has checked):
    // so they stay multiplications, not shift-and-add chains of constants.
    struct Factors {
        R luma, cb[3], cr[3];
    };
    static Factors FactorsOf(const long* t) {
        auto rest = [t](int sub) {
            if (sub < 0) return V::Zero();
            const long* row = t + sub * 256 + kYuvToRgbRows[sub].centre;
            return V::Words(int(row[1] - row[0]) - 256 * Whole(kYuvToRgbRows[sub].factor));
        };
        Factors f;
        f.luma = rest(kLuma);
        for (int c = 0; c < 3; ++c)
            f.cb[c] = rest(kChannelSubs[c].cb), f.cr[c] = rest(kChannelSubs[c].cr);
        return f;
    }

    template <int kWhole>
    static R TimesWhole(R v) {
        if constexpr (kWhole == 0) {
            return V::Zero();
        } else if constexpr (kWhole == 1) {
            return v;
        } else if constexpr (kWhole == -1) {
            return V::Sub16(V::Zero(), v);
        } else {
            static_assert(kWhole == 2, "a whole part the kernel adds");
            return V::Add16(v, v);
        }
    }

    struct Channel {
        R hi, not_lo;  // not_lo = 255 - lo
    };
    struct Blocks {
        Channel c[3];
    };

    template <int kChannel>
    static Channel ChannelOf(R b, R r, const Factors& f) {
        constexpr int cb = FactorOf(kChannelSubs[kChannel].cb);
        constexpr int cr = FactorOf(kChannelSubs[kChannel].cr);
        R v = V::Zero(), w = V::Zero();
        if constexpr (cb != 0) v = V::Mul16(b, f.cb[kChannel]), w = TimesWhole<Whole(cb)>(b);
        if constexpr (cr != 0) {
            v = V::Add16(v, V::Mul16(r, f.cr[kChannel]));
            w = V::Add16(w, TimesWhole<Whole(cr)>(r));
        }
        return {V::Add16(w, V::template Sar16<8>(v)), V::AndNot(v, V::Words(255))};
    }

    // The terms of kChunk / 2 blocks from their Cb and Cr samples (words 0..255).
    static Blocks BlocksOf(R cb, R cr, const Factors& f) {
        const R lo = V::Words(kSampleMin), hi = V::Words(kSampleMax);
        const R centre = V::Words(kChromaCentre);
        const R b = V::Sub16(V::Min16(V::Max16(cb, lo), hi), centre);
        const R r = V::Sub16(V::Min16(V::Max16(cr, lo), hi), centre);
        return {{ChannelOf<0>(b, r, f), ChannelOf<1>(b, r, f), ChannelOf<2>(b, r, f)}};
    }

    // The blocks' samples of a chunk as words: pairs kStep == 2 (Cb first or not), planes 1.
    template <int kStep, bool kCbFirst>
    static void LoadChroma(const unsigned char* cb, const unsigned char* cr, R* wb, R* wr) {
        if constexpr (kStep == 2) {
            const R pairs = V::Load(kCbFirst ? cb : cr);
            const R first = V::And(pairs, V::Words(255)), second = V::template Shr16<8>(pairs);
            *wb = kCbFirst ? first : second;
            *wr = kCbFirst ? second : first;
        } else {
            *wb = V::LoadWords(cb);
            *wr = V::LoadWords(cr);
        }
    }

    struct Luma {
        R y1, y0;
    };
    static Luma LumaOf(R y, const Factors& f) {
        const R m = V::Mul16(y, f.luma);
        return {V::Add16(y, V::template Shr16<8>(m)), V::And(m, V::Words(255))};
    }
    // Bytes of one channel: the even pixels of each lane, then its odd ones, clamped.
    static R ChannelBytes(const Luma& even, const Luma& odd, const Channel& c) {
        const R e = V::Sub16(V::Add16(even.y1, c.hi), V::Gt16(even.y0, c.not_lo));
        const R o = V::Sub16(V::Add16(odd.y1, c.hi), V::Gt16(odd.y0, c.not_lo));
        return V::PackUS16(e, o);
    }

    // kChunk four-byte pixels in memory order.
    struct Pixels {
        R q0, q1, q2, q3;
    };

    // kChunk pixels of one row (fourth byte 0xFF, or 0 when kept: the store merges it).
    static Pixels PixelsOf(const unsigned char* luma, const Blocks& t, const Factors& f,
                           bool opaque) {
        // clamp(Y, 16, 240) - 16 = min(Y -sat 16, 224)
        const R y = V::MinU8(V::SubSatU8(V::Load(luma), V::Bytes(kSampleMin)),
                             V::Bytes(kSampleMax - kSampleMin));
        // Even pixels in the low byte of each word, odd ones in the high byte.
        const Luma even = LumaOf(V::And(y, V::Words(255)), f);
        const Luma odd = LumaOf(V::template Shr16<8>(y), f);
        const R blue = ChannelBytes(even, odd, t.c[0]);
        const R green = ChannelBytes(even, odd, t.c[1]);
        const R red = ChannelBytes(even, odd, t.c[2]);
        const R alpha = opaque ? V::Bytes(0xFF) : V::Zero();
        const R bg_even = V::Lo8(blue, green), bg_odd = V::Hi8(blue, green);
        const R ra_even = V::Lo8(red, alpha), ra_odd = V::Hi8(red, alpha);
        const R even_lo = V::Lo16(bg_even, ra_even);  // pixels 0, 2, 4, 6 of a lane
        const R even_hi = V::Hi16(bg_even, ra_even);  // 8 .. 14
        const R odd_lo = V::Lo16(bg_odd, ra_odd);     // 1 .. 7
        const R odd_hi = V::Hi16(bg_odd, ra_odd);     // 9 .. 15
        Pixels p = {V::Lo32(even_lo, odd_lo), V::Hi32(even_lo, odd_lo), V::Lo32(even_hi, odd_hi),
                    V::Hi32(even_hi, odd_hi)};
        V::Arrange(p.q0, p.q1, p.q2, p.q3);
        return p;
    }

    template <int kBytes, FourthByte kFourth>
    static void StoreAll(const Pixels& p, unsigned char* out) {
        constexpr int k = V::kBytes;
        if constexpr (kBytes == 4 && kFourth == FourthByte::kKeep) {
            const R fourth = V::Dwords(0xFF000000u);
            auto keep = [&](unsigned char* at, R v) {
                V::Store(at, V::Or(V::And(V::Load(at), fourth), v));
            };
            keep(out, p.q0), keep(out + k, p.q1), keep(out + 2 * k, p.q2), keep(out + 3 * k, p.q3);
        } else if constexpr (kBytes == 4) {
            V::Store(out, p.q0), V::Store(out + k, p.q1);
            V::Store(out + 2 * k, p.q2), V::Store(out + 3 * k, p.q3);
        } else if constexpr (V::kCompacts24) {
            constexpr int k3 = k * 3 / 4;
            V::Compact24(out, p.q0), V::Compact24(out + k3, p.q1);
            V::Compact24(out + 2 * k3, p.q2), V::Compact24(out + 3 * k3, p.q3);
        } else {
            alignas(32) unsigned char local[kChunk * 4];
            StoreAll<4, FourthByte::kOpaque>(p, local);
            Pack24(local, kChunk, out);
        }
    }
    // Three bytes of each four-byte pixel: 4-byte copies that the next one overwrites, and
    // the last one exact.
    static void Pack24(const unsigned char* from, int n, unsigned char* out) {
        for (int i = 0; i + 1 < n; ++i) std::memcpy(out + 3 * i, from + 4 * i, 4);
        std::memcpy(out + 3 * (n - 1), from + 4 * (n - 1), 3);
    }

    // The first n < kChunk pixels (a row's last), through a local copy: nothing beyond is
    // written.
    template <int kBytes, FourthByte kFourth>
    static void StoreSome(const Pixels& p, unsigned char* out, int n) {
        alignas(32) unsigned char local[kChunk * 4];
        if constexpr (kBytes == 4) {
            if (kFourth == FourthByte::kKeep) std::memcpy(local, out, size_t(n) * 4);
            StoreAll<4, kFourth>(p, local);
            std::memcpy(out, local, size_t(n) * 4);
        } else {
            StoreAll<4, FourthByte::kOpaque>(p, local);
            Pack24(local, n, out);
        }
    }

    template <int kBytes, FourthByte kFourth, int kStep, bool kCbFirst>
    static void Rows(const YuvSource& s, const long* table, long count, const RowTarget& to) {
        const Factors f = FactorsOf(table);
        constexpr bool kOpaque = kBytes == 4 && kFourth == FourthByte::kOpaque;
        const long end = to.first + count;
        for (long r = to.first; r < end;) {
            // The two rows of a block share its chroma terms.
            const long rows = r % 2 == 0 && r + 1 < end ? 2 : 1;
            const unsigned char* cb = s.cb + (r / 2) * s.chroma_stride;
            const unsigned char* cr = s.cr + (r / 2) * s.chroma_stride;
            const unsigned char* y0 = s.y + r * s.luma_stride;
            const unsigned char* y1 = y0 + s.luma_stride;
            unsigned char* o0 = to.out + (r - to.first) * to.step;
            unsigned char* o1 = o0 + to.step;
            long x = 0;
            for (; x + kChunk <= s.width; x += kChunk) {
                const long at = (x / 2) * kStep;
                R wb, wr;
                LoadChroma<kStep, kCbFirst>(cb + at, cr + at, &wb, &wr);
                const Blocks t = BlocksOf(wb, wr, f);
                StoreAll<kBytes, kFourth>(PixelsOf(y0 + x, t, f, kOpaque), o0 + x * kBytes);
                if (rows == 2) {
                    StoreAll<kBytes, kFourth>(PixelsOf(y1 + x, t, f, kOpaque), o1 + x * kBytes);
                }
            }
            if (x < s.width) {
                // The row's last blocks and pixels through local copies: nothing beyond
                // them is read.
                const int n = int(s.width - x);
                const long at = (x / 2) * kStep;
                alignas(32) unsigned char lb[kChunk] = {}, lr[kChunk] = {};
                alignas(32) unsigned char l0[kChunk] = {}, l1[kChunk] = {};
                const size_t used = size_t((n + 1) / 2) * kStep;
                R wb, wr;
                if constexpr (kStep == 2) {
                    std::memcpy(lb, (kCbFirst ? cb : cr) + at, used);  // the pairs
                    LoadChroma<kStep, kCbFirst>(lb, lb, &wb, &wr);
                } else {
                    std::memcpy(lb, cb + at, used);
                    std::memcpy(lr, cr + at, used);
                    LoadChroma<kStep, kCbFirst>(lb, lr, &wb, &wr);
                }
                const Blocks t = BlocksOf(wb, wr, f);
                std::memcpy(l0, y0 + x, size_t(n));
                StoreSome<kBytes, kFourth>(PixelsOf(l0, t, f, kOpaque), o0 + x * kBytes, n);
                if (rows == 2) {
                    std::memcpy(l1, y1 + x, size_t(n));
                    StoreSome<kBytes, kFourth>(PixelsOf(l1, t, f, kOpaque), o1 + x * kBytes, n);
                }
            }
            r += rows;
        }
    }

    template <int kBytes, FourthByte kFourth>
    static void Layout(const YuvSource& s, const long* table, long count, const RowTarget& to) {
        if (s.step == 2 && s.cb < s.cr) {
            Rows<kBytes, kFourth, 2, true>(s, table, count, to);
        } else if (s.step == 2) {
            Rows<kBytes, kFourth, 2, false>(s, table, count, to);
        } else {
            Rows<kBytes, kFourth, 1, true>(s, table, count, to);
        }
    }

    // The caller has checked that `table` is the one Init_YUVtoRGB builds.
    static void Convert(const YuvSource& s, const long* table, long count, const RowTarget& to) {
        if (to.bytes == 3) {
            Layout<3, FourthByte::kKeep>(s, table, count, to);
        } else if (to.fourth == FourthByte::kKeep) {
            Layout<4, FourthByte::kKeep>(s, table, count, to);
        } else {
            Layout<4, FourthByte::kOpaque>(s, table, count, to);
        }
    }
};

}  // namespace
}  // namespace vexa_imaging
