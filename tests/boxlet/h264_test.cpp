// The H.264 parsers on hand-made bytes: bit reader, Exp-Golomb codes, emulation prevention,
// start codes, SPS and slice headers, POC, access-unit boundaries and the reorder model.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "h264.h"
#include "h264_test_util.h"

using h264test::BitWriter;
using Bytes = std::vector<u8>;

namespace {

// Builds short H.264 byte strings, as literals or through BitWriter, and compares what the parsers
// return, and what they leave in h264_decode_t, with values worked out by hand. An SPS sets the
// widths of frame_num and the POC lsb, so a test either parses an SPS before its slices or fills
// those fields itself. h264_decode_t also carries values of the previous slice from one call to
// the next, which makes the order of calls inside a test part of the test. MakeSps and MakeSlice
// must therefore agree on those widths. The last test drives a separate state, h264_dpb_t, that
// turns POC values into output order.
TEST(CBitstream, ReadsMostSignificantFirstAcrossBytes) {
    const u8 data[] = {0xA5, 0x3C, 0xFF, 0x01, 0x80};
    CBitstream bs;
    bs.init(data, 40u);
    EXPECT_EQ(bs.GetBits(3), 5u);
    EXPECT_EQ(bs.PeekBits(9), 0x053u);
    EXPECT_EQ(bs.bits_remain(), 37u);
    EXPECT_EQ(bs.GetBits(9), 0x053u);
    EXPECT_EQ(bs.GetBits(0), 0u);
    EXPECT_EQ(bs.GetBits(33), 0u);
    EXPECT_EQ(bs.bits_remain(), 28u);
    EXPECT_EQ(bs.GetBits(20), 0xCFF01u);
    EXPECT_EQ(bs.GetBits(8), 0x80u);
    EXPECT_EQ(bs.bits_remain(), 0u);
}

TEST(CBitstream, ThirtyTwoBitsAndShortReads) {
    const u8 data[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x12};
    CBitstream bs;
    bs.init(data, 40);
    EXPECT_EQ(bs.GetBits(4), 0xDu);
    // Starting in the middle of a byte, a 32-bit read touches five bytes, one more than a 32-bit
    // word holds.
    EXPECT_EQ(bs.GetBits(32), 0xEADBEEF1u);
    // Only 4 bits left: a longer read gives 0 and every later read sees zero bits.
    EXPECT_EQ(bs.GetBits(5), 0u);
    EXPECT_EQ(bs.bits_remain(), 0u);
    EXPECT_EQ(bs.GetBits(1), 0u);
}

TEST(CBitstream, BookmarkRestoresPosition) {
    const u8 data[] = {0x12, 0x34};
    CBitstream bs;
    bs.init(data, 16);
    bs.GetBits(4);
    // bookmark(1) saves the position and bookmark(0) goes back to it, so the 8 bits read in
    // between are read again as the start of 0x234.
    bs.bookmark(1);
    EXPECT_EQ(bs.GetBits(8), 0x23u);
    bs.bookmark(0);
    EXPECT_EQ(bs.GetBits(12), 0x234u);
}

TEST(CBitstream, PartialLastByteAndNoBuffer) {
    const u8 data[] = {0xFF, 0xA0};
    CBitstream bs;
    // The length is in bits and may end inside a byte: 8 bits of 0xFF and the top 3 of 0xA0 (101)
    // give 0x7FD.
    bs.init(data, 11u);
    EXPECT_EQ(bs.GetBits(11), 0x7FDu);
    EXPECT_EQ(bs.GetBits(1), 0u);
    CBitstream empty;
    EXPECT_EQ(empty.bits_remain(), 0u);
    EXPECT_EQ(empty.GetBits(8), 0u);
    // A null buffer with a negative length has to act as an empty stream, on which ue reports its
    // failure value 0xFFFFFFFF.
    empty.init(nullptr, -5);
    EXPECT_EQ(h264_ue(&empty), 0xFFFFFFFFu);
}

TEST(ExpGolomb, TableCountsLeadingZeros) {
    // A zero byte counts as 8, meaning that no 1 bit was found and the zeros run on into the next
    // byte.
    EXPECT_EQ(exp_golomb_bits[0], 8);
    EXPECT_EQ(exp_golomb_bits[1], 7);
    EXPECT_EQ(exp_golomb_bits[3], 6);
    EXPECT_EQ(exp_golomb_bits[127], 1);
    EXPECT_EQ(exp_golomb_bits[128], 0);
    EXPECT_EQ(exp_golomb_bits[255], 0);
}

struct GolombCase {
    Bytes bytes;
    // Bits handed to the reader, which can be fewer than the bytes hold; bitsLeft is what must
    // remain after one ue, for failed codes too.
    u32 bits;
    u32 ue;
    u32 bitsLeft;
};

TEST(ExpGolomb, UnsignedCodes) {
    // A code is n zeros, a 1 and n suffix bits, worth 2^n - 1 + suffix: 9 zeros with suffix 0 give
    // 511. The row with 32 zeros leaves 40 of 72 bits, so the reader gives up right after the
    // zeros.
    const GolombCase cases[] = {
        {{0x80}, 1, 0, 0},                 // 1
        {{0x40}, 3, 1, 0},                 // 010
        {{0x60}, 3, 2, 0},                 // 011
        {{0x20}, 5, 3, 0},                 // 00100
        {{0x00, 0x40, 0x00}, 19, 511, 0},  // 9 zeros, 1, nine 0 bits
        {{0x00, 0x80, 0x00}, 17, 255, 0},  // 8 zeros through the zero-byte loop
        {{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}, 64, 0xFFFFFFFE, 1},  // 31 zeros
        {{0x00, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}, 72, 0xFFFFFFFF, 40},  // 32 zeros: too long
        {{0x00, 0x00}, 16, 0xFFFFFFFF, 0},                                 // all zeros: truncated
        {{0x02}, 8, 0xFFFFFFFF, 0},  // 000000 1 then 1 bit of 6 missing
        {{}, 0, 0xFFFFFFFF, 0},
    };
    for (const GolombCase& c : cases) {
        CBitstream bs;
        bs.init(c.bytes.data(), c.bits);
        EXPECT_EQ(h264_ue(&bs), c.ue) << c.bits;
        EXPECT_EQ(bs.bits_remain(), c.bitsLeft) << c.bits;
    }
}

TEST(ExpGolomb, SignedCodesAndWriterRoundTrip) {
    // 0xFFFFFFFE is the largest value a code with 31 leading zeros can carry. Odd codes k map to
    // (k + 1) / 2 and even ones to -k / 2, so 3 becomes 2 and 4 becomes -2.
    const u32 codes[] = {0, 1, 2, 3, 4, 0xFFFFFFFEu, 0xFFFFFFFFu - 1, 0xFFFFFFFDu};
    const i32 signedValues[] = {0, 1, -1, 2, -2, -0x7FFFFFFF, -0x7FFFFFFF, 0x7FFFFFFF};
    for (size_t i = 0; i < sizeof(codes) / sizeof(codes[0]); ++i) {
        BitWriter w;
        w.Ue(codes[i]);
        // The code is written twice so that it can be read once as ue and once as se; the second
        // read is right only if the first consumed exactly its own bits.
        w.Ue(codes[i]);
        Bytes bytes = w.Finish();
        CBitstream bs;
        bs.init(bytes.data(), static_cast<u32>(bytes.size() * 8));
        EXPECT_EQ(h264_ue(&bs), codes[i]);
        EXPECT_EQ(h264_se(&bs), signedValues[i]) << codes[i];
    }
    // A code read as 0xFFFFFFFF (damage) maps to 0, not to an overflow.
    CBitstream bs;
    bs.init(static_cast<const u8*>(nullptr), 0u);
    EXPECT_EQ(h264_se(&bs), 0);
}

struct AnnexbCase {
    Bytes in;
    Bytes out;
};

TEST(AnnexB, DropsEmulationPreventionBytes) {
    // A 3 behind two zeros goes away when more bytes follow, but stays as the last byte. The zero
    // count restarts after a dropped byte, so in 0, 0, 3, 3 only the first 3 is removed.
    const AnnexbCase cases[] = {
        {{0, 0, 3, 1}, {0, 0, 1}}, {{0, 0, 3, 3, 0, 0, 3}, {0, 0, 3, 0, 0, 3}},
        {{0, 0, 3}, {0, 0, 3}},    {{0x65, 0, 0, 3, 0, 0, 0, 3, 2}, {0x65, 0, 0, 0, 0, 0, 2}},
        {{0, 3, 0}, {0, 3, 0}},    {{}, {}},
    };
    for (const AnnexbCase& c : cases) {
        // The extra byte keeps out.data() non-null for the empty row, and the 0xEE fill makes a
        // byte the decoder failed to write show up in the comparison.
        Bytes out(c.in.size() + 1, 0xEE);
        int outLen = -1;
        EXPECT_EQ(
            h264_decode_annexb(out.data(), &outLen, c.in.data(), static_cast<int>(c.in.size())),
            out.data());
        out.resize(static_cast<size_t>(outLen));
        EXPECT_EQ(out, c.out);
    }
    u8 dst[1];
    int dstLen = -1;
    // A negative length must count as empty: the buffer is uninitialised, and only the reported
    // length is checked.
    h264_decode_annexb(dst, &dstLen, dst, -3);
    EXPECT_EQ(dstLen, 0);
}

TEST(NalUnits, StartCodesAndHeaders) {
    const u8 three[] = {0, 0, 1, 0x67};
    const u8 four[] = {0, 0, 0, 1, 0x65};
    const u8 notTwo[] = {0, 0, 2, 0};
    const u8 notShort[] = {0, 1, 0, 0};
    EXPECT_TRUE(h264_is_start_code(three));
    EXPECT_TRUE(h264_is_start_code(four));
    EXPECT_FALSE(h264_is_start_code(notTwo));
    EXPECT_FALSE(h264_is_start_code(notShort));
    // The header byte comes right after either start code, at index 3 or 4. 0x67 is 0 11 00111 in
    // binary: reference idc 3, type 7.
    EXPECT_EQ(h264_nal_unit_type(three), 7);
    EXPECT_EQ(h264_nal_ref_idc(three), 3);
    EXPECT_EQ(h264_nal_unit_type(four), 5);
    EXPECT_EQ(h264_nal_ref_idc(four), 3);
    // Covers each value the 5-bit type field can hold.
    for (u8 t = 0; t < 32; ++t) EXPECT_EQ(h264_nal_unit_type_is_slice(t), t >= 1 && t <= 5);
    const char* names[] = {"P", "B", "I", "SP", "SI", "P", "B", "I", "SP", "SI", "UNK"};
    for (u8 t = 0; t <= 10; ++t) EXPECT_STREQ(h264_get_slice_name(t), names[t]);
    EXPECT_STREQ(h264_get_slice_name(255), "UNK");
}

struct SearchCase {
    Bytes data;
    // 0 also means that nothing was found. The two cannot be confused, because a start code at the
    // very front is skipped as the current unit's own.
    u32 offset;
};

TEST(NalUnits, FindsTheNextStartCode) {
    // The rows starting with 0x55 mark the limit: with seven bytes the start code at offset 1 is
    // found, with six its final 1 at index 3 falls among the last three bytes and is missed.
    const SearchCase cases[] = {
        {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80}, 6},
        {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0x38}, 6},
        {{0, 0, 1, 0x67, 0, 0, 1, 0x68, 0xCE, 0x38}, 4},
        {{0x55, 0, 0, 1, 0x41, 0x9A, 0x02}, 1},
        {{0x55, 0, 0, 1, 0x41, 0x9A}, 0},
        {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1}, 0},  // the last three bytes are never examined
        {{0, 0, 1}, 0},
        {{}, 0},
    };
    for (const SearchCase& c : cases)
        EXPECT_EQ(h264_find_next_start_code(c.data.data(), static_cast<u32>(c.data.size())),
                  c.offset);
}

// A baseline SPS (profile 66) with POC type 2 unless another writer is given.
Bytes MakeSps(u8 profile, u32 widthMbs, u32 heightUnits, bool frameMbsOnly, u32 pocType,
              bool scaling = false) {
    // The writer adds no emulation prevention bytes, so arguments that happen to produce 0, 0, 3
    // in the payload can lose the 3 when it is parsed.
    BitWriter w;
    w.Bits(profile, 8);
    w.Bits(0xC0, 8);
    w.Bits(31, 8);
    w.Ue(0);
    // Profile 100 puts chroma format, bit depths and scaling lists before the frame_num width; the
    // other profiles used here go straight to that width.
    if (profile == 100) {
        w.Ue(1);  // 4:2:0
        w.Ue(0);
        w.Ue(0);
        w.Bits(0, 1);
        w.Bits(scaling ? 1 : 0, 1);
        if (scaling) {
            for (int list = 0; list < 8; ++list) {
                // One 4x4 list (16 entries) and one 8x8 list (64 entries) are present, so the
                // parser has to step over both sizes to reach the fields behind them.
                w.Bits(list == 1 || list == 6 ? 1 : 0, 1);
                if (list == 1 || list == 6) {
                    int entries = list < 6 ? 16 : 64;
                    // The deltas 8, 0, 1, -1, 0, 1 and so on move the scale from its start of 8 to
                    // 16, 16, 17, 16. It never reaches 0, which would end the coded deltas early
                    // and leave the rest to be misread as later fields.
                    for (int i = 0; i < entries; ++i) w.Se(i == 0 ? 8 : (i % 3) - 1);
                }
            }
        }
    }
    w.Ue(0);  // log2_max_frame_num_minus4
    w.Ue(pocType);
    // Makes the POC lsb 2 + 4 = 6 bits wide, the pocBits value that slices following this SPS have
    // to use.
    if (pocType == 0) w.Ue(2);
    if (pocType == 1) {
        w.Bits(0, 1);
        w.Se(-2);
        w.Se(1);
        w.Ue(2);
        w.Se(2);
        w.Se(4);
    }
    w.Ue(1);
    w.Bits(0, 1);
    w.Ue(widthMbs - 1);
    // Counts rows of 16 lines when frameMbsOnly is set and of 32 lines otherwise: 45 gives 720,
    // while 34 gives 1088 in the interlaced case.
    w.Ue(heightUnits - 1);
    w.Bits(frameMbsOnly ? 1 : 0, 1);
    return w.Nal(0x67);
}

TEST(SeqInfo, SizesProfilesAndPocTypes) {
    h264_decode_t dec;
    std::memset(&dec, 0, sizeof(dec));
    Bytes sps = MakeSps(66, 80, 45, true, 2);
    EXPECT_EQ(h264_read_seq_info(sps.data(), static_cast<u32>(sps.size()), &dec, true), 0);
    EXPECT_EQ(dec.profile_idc, 66);
    EXPECT_EQ(dec.level_idc, 31);
    EXPECT_EQ(dec.pic_width, 1280u);
    EXPECT_EQ(dec.pic_height, 720u);
    EXPECT_EQ(dec.pic_order_cnt_type, 2u);
    EXPECT_EQ(dec.frame_mbs_only_flag, 1);

    // dec is not cleared between the three parses, so each SPS also has to replace what the
    // previous one left, such as profile 66 by 100.
    sps = MakeSps(100, 120, 34, false, 0, true);
    // Without the start code: the data begins at the NAL header byte.
    EXPECT_EQ(h264_read_seq_info(sps.data() + 4, static_cast<u32>(sps.size() - 4), &dec, false), 0);
    EXPECT_EQ(dec.profile_idc, 100);
    EXPECT_EQ(dec.chroma_format_idc, 1u);
    EXPECT_EQ(dec.seq_scaling_matrix_present_flag, 1);
    EXPECT_EQ(dec.pic_width, 1920u);
    EXPECT_EQ(dec.pic_height, 1088u);
    EXPECT_EQ(dec.pic_order_cnt_type, 0u);
    EXPECT_EQ(dec.log2_max_pic_order_cnt_lsb_minus4, 2u);
    EXPECT_EQ(dec.frame_mbs_only_flag, 0);

    sps = MakeSps(77, 22, 18, true, 1);
    h264_read_seq_info(sps.data(), static_cast<u32>(sps.size()), &dec, true);
    EXPECT_EQ(dec.pic_order_cnt_type, 1u);
    EXPECT_EQ(dec.offset_for_non_ref_pic, -2);
    EXPECT_EQ(dec.offset_for_top_to_bottom_field, 1);
    EXPECT_EQ(dec.num_ref_frames_in_pic_order_cnt_cycle, 2u);
    EXPECT_EQ(dec.offset_for_ref_frame[0], 2);
    EXPECT_EQ(dec.offset_for_ref_frame[1], 4);
    EXPECT_EQ(dec.pic_width, 352u);
    EXPECT_EQ(dec.pic_height, 288u);
}

TEST(SeqInfo, EmulationPreventionInsideTheSps) {
    // level 0 and a zero constraint byte put 00 00 03 into the payload.
    BitWriter w;
    w.Bits(66, 8);
    w.Bits(0, 8);
    w.Bits(0, 8);
    w.Ue(0);
    w.Ue(0);
    w.Ue(2);
    w.Ue(1);
    w.Bits(0, 1);
    w.Ue(10);
    w.Ue(8);
    w.Bits(1, 1);
    Bytes body = w.Finish();
    Bytes sps = {0, 0, 1, 0x67, 66, 0, 0, 3};
    // The first three body bytes are already typed out in sps, so copying starts behind them and
    // the 3 lands in between. Only if that 3 is dropped does the next byte, 0xDA, read as 1, 1,
    // 011, 010: ids 0 and 0, POC type 2, one reference frame.
    sps.insert(sps.end(), body.begin() + 3, body.end());
    h264_decode_t dec;
    std::memset(&dec, 0, sizeof(dec));
    h264_read_seq_info(sps.data(), static_cast<u32>(sps.size()), &dec, true);
    EXPECT_EQ(dec.level_idc, 0);
    EXPECT_EQ(dec.pic_order_cnt_type, 2u);
    EXPECT_EQ(dec.pic_width, 176u);
    EXPECT_EQ(dec.pic_height, 144u);
}

TEST(SeqInfo, HostileCountsAndSizes) {
    // POC type 1 with a cycle of 2^32 - 1 entries in a few bytes, and sizes beyond 32 bits.
    BitWriter w;
    w.Bits(77, 8);
    w.Bits(0, 8);
    w.Bits(30, 8);
    w.Ue(0);
    // A frame_num width far beyond 32 bits; it matters again for the slice parsed further down.
    w.Ue(0xFFFFFFF0u);
    w.Ue(1);
    w.Bits(0, 1);
    w.Se(0);
    w.Se(0);
    w.Ue(0xFFFFFFFEu);
    // The only cycle entry really present. Later ones are read from an exhausted stream, where se
    // gives 0.
    w.Se(7);
    Bytes sps = w.Nal(0x67);
    h264_decode_t dec;
    // A non-zero fill, so that the zeros expected in offset_for_ref_frame prove the parser wrote
    // them.
    std::memset(&dec, 0xAB, sizeof(dec));
    EXPECT_EQ(h264_detect_boundary(sps.data(), static_cast<u32>(sps.size()), &dec), 0);
    EXPECT_EQ(dec.num_ref_frames_in_pic_order_cnt_cycle, 0xFFFFFFFEu);
    EXPECT_EQ(dec.offset_for_ref_frame[0], 7);
    EXPECT_EQ(dec.offset_for_ref_frame[1], 0);
    EXPECT_EQ(dec.offset_for_ref_frame[255], 0);
    // The rest reads as zero bits: ue gives 0xFFFFFFFF, so the sizes do not fit.
    EXPECT_EQ(dec.pic_width, 0u);
    EXPECT_EQ(dec.pic_height, 0u);
    // A slice and its POC with these values stay defined.
    const Bytes slice = {0, 0, 1, 0x21, 0x88, 0x80};
    EXPECT_EQ(h264_detect_boundary(slice.data(), static_cast<u32>(slice.size()), &dec), 0);
    // The second call compares the slice with an identical predecessor, so it still belongs to the
    // same picture.
    EXPECT_EQ(h264_detect_boundary(slice.data(), static_cast<u32>(slice.size()), &dec), 0);
    // The width of this field comes from the oversized value in the SPS, and a read of more than
    // 32 bits yields 0.
    EXPECT_EQ(dec.frame_num, 0u);

    // Header bytes missing: nothing is read beyond the data.
    std::memset(&dec, 0, sizeof(dec));
    const u8 shortData[] = {0, 0};
    h264_read_seq_info(shortData, 2, &dec, true);
    h264_read_seq_info(shortData, 0, &dec, false);
    // With two bytes there is no header to read: on a zeroed state the unit counts as type 0 and
    // as a boundary.
    EXPECT_EQ(h264_detect_boundary(shortData, 2, &dec), 1);
    EXPECT_EQ(dec.nal_unit_type, 0);
}

Bytes MakeSlice(u8 header, u32 sliceType, u32 frameNum, u32 frameNumBits, u32 idrId, u32 pocLsb,
                u32 pocBits) {
    // frameNumBits and pocBits must match the SPS parsed before (4 and 6 for MakeSps with POC type
    // 0), or the parser takes the later fields from the wrong bits.
    BitWriter w;
    w.Ue(0);
    w.Ue(sliceType);
    w.Ue(0);
    w.Bits(frameNum, frameNumBits);
    // idr_pic_id exists only in slices of type 5, the low five bits of the header; writing it for
    // others would shift the POC lsb.
    if ((header & 0x1F) == 5) w.Ue(idrId);
    if (pocBits > 0) w.Bits(pocLsb, pocBits);
    // Keeps payload bits behind the last parsed field, so the header does not end right at the
    // stop bit.
    w.Bits(0x5A, 8);
    return w.Nal(header);
}

TEST(SliceInfo, HeaderFieldsAndSliceType) {
    h264_decode_t dec;
    std::memset(&dec, 0, sizeof(dec));
    Bytes sps = MakeSps(77, 22, 18, true, 0);
    h264_read_seq_info(sps.data(), static_cast<u32>(sps.size()), &dec, true);
    Bytes slice = MakeSlice(0x65, 7, 0, 4, 3, 0, 6);
    // Set by hand before each direct call to h264_read_slice_info; type 5 is what makes idr_pic_id
    // part of the header.
    dec.nal_unit_type = 5;
    h264_read_slice_info(slice.data(), static_cast<u32>(slice.size()), &dec);
    EXPECT_EQ(dec.slice_type, 7u);
    EXPECT_EQ(dec.idr_pic_id, 3u);
    EXPECT_TRUE(h264_slice_is_idr(dec));
    slice = MakeSlice(0x21, 6, 9, 4, 0, 37, 6);
    dec.nal_unit_type = 1;
    h264_read_slice_info(slice.data(), static_cast<u32>(slice.size()), &dec);
    EXPECT_EQ(dec.slice_type, 6u);
    EXPECT_EQ(dec.frame_num, 9u);
    EXPECT_EQ(dec.pic_order_cnt_lsb, 37u);
    EXPECT_FALSE(h264_slice_is_idr(&dec));
    u8 type = 0xEE;
    // The last argument has the opposite sense to that of h264_read_seq_info: here true means that
    // the data has no start code. The raw type is returned, so 6 is not folded to 1.
    EXPECT_EQ(h264_find_slice_type(slice.data(), static_cast<u32>(slice.size()), &type, false), 0);
    EXPECT_EQ(type, 6);
    EXPECT_EQ(
        h264_find_slice_type(slice.data() + 4, static_cast<u32>(slice.size() - 4), &type, true), 0);
    EXPECT_EQ(type, 6);
}

TEST(Poc, TypeTwoCountsFrames) {
    h264_decode_t dec;
    std::memset(&dec, 0, sizeof(dec));
    dec.frame_mbs_only_flag = 1;
    dec.pic_order_cnt_type = 2;
    dec.nal_unit_type = 1;
    dec.frame_num = 3;
    dec.nal_ref_idc = 2;
    // Type 2 gives 2 * (offset + frame_num), here 2 * 3 = 6, one less for a non-reference picture,
    // and 0 for an IDR whatever its frame_num.
    h264_compute_poc(&dec);
    EXPECT_EQ(dec.pic_order_cnt, 6);
    dec.nal_ref_idc = 0;
    h264_compute_poc(&dec);
    EXPECT_EQ(dec.pic_order_cnt, 5);
    dec.nal_unit_type = 5;
    h264_compute_poc(&dec);
    EXPECT_EQ(dec.pic_order_cnt, 0);
    // frame_num wrapping past MaxFrameNum (16) adds to the offset.
    dec.nal_unit_type = 1;
    dec.nal_ref_idc = 1;
    // The previous frame_num 15 is above the current 0, so the offset grows by 16 and the POC is 2
    // * (16 + 0) = 32.
    dec.prev_frame_num = 15;
    dec.prev_frame_num_offset = 0;
    dec.frame_num = 0;
    h264_compute_poc(&dec);
    EXPECT_EQ(dec.frame_num_offset, 16);
    EXPECT_EQ(dec.pic_order_cnt, 32);
}

TEST(Poc, TypeZeroWrapsTheLsb) {
    h264_decode_t dec;
    std::memset(&dec, 0, sizeof(dec));
    dec.frame_mbs_only_flag = 1;
    dec.nal_unit_type = 1;
    dec.log2_max_pic_order_cnt_lsb_minus4 = 0;  // MaxLsb 16
    dec.prev_pic_order_cnt_lsb = 14;
    dec.pic_order_cnt_lsb = 2;
    // The lsb fell from 14 to 2, a drop of 12 and so at least half of 16: it is taken as a wrap
    // forward, giving 16 + 2 = 18.
    h264_compute_poc(&dec);
    EXPECT_EQ(dec.pic_order_cnt_msb, 16);
    EXPECT_EQ(dec.pic_order_cnt, 18);
    dec.prev_pic_order_cnt_lsb = 2;
    dec.prev_pic_order_cnt_msb = 16;
    dec.pic_order_cnt_lsb = 14;
    // The opposite jump, from 2 up to 14, exceeds half the range and counts as a step back over
    // the wrap: the msb falls from 16 to 0 and the POC is 14.
    h264_compute_poc(&dec);
    EXPECT_EQ(dec.pic_order_cnt, 14);
}

TEST(Poc, TypeOneAndFields) {
    h264_decode_t dec;
    std::memset(&dec, 0, sizeof(dec));
    dec.pic_order_cnt_type = 1;
    dec.nal_unit_type = 1;
    dec.nal_ref_idc = 1;
    dec.num_ref_frames_in_pic_order_cnt_cycle = 2;
    dec.offset_for_ref_frame[0] = 2;
    dec.offset_for_ref_frame[1] = 4;
    dec.offset_for_non_ref_pic = -3;
    dec.offset_for_top_to_bottom_field = -1;
    dec.frame_num = 3;  // abs 3: one cycle (6) and entry 0 (2)
    // A frame takes the smaller of its two fields: the top is 6 + 2 = 8 and the bottom is 8 - 1 =
    // 7.
    h264_compute_poc(&dec);
    EXPECT_EQ(dec.pic_order_cnt, 7);  // min(8, 7)
    dec.field_pic_flag = 1;
    h264_compute_poc(&dec);
    EXPECT_EQ(dec.pic_order_cnt, 8);  // top field
    dec.bottom_field_flag = 1;
    dec.nal_ref_idc = 0;  // abs 2: entries 0 and 1 (6) - 3
    // The bottom field also adds the top-to-bottom offset: 6 - 3 - 1 = 2.
    h264_compute_poc(&dec);
    EXPECT_EQ(dec.pic_order_cnt, 2);
    // Hostile values wrap instead of overflowing.
    dec.num_ref_frames_in_pic_order_cnt_cycle = 0xFFFFFFFFu;
    dec.offset_for_ref_frame[255] = 32767;
    dec.frame_num = 0xFFFFFFFFu;
    dec.frame_num_offset = 0x7FFFFFFF;
    dec.prev_frame_num_offset = 0x7FFFFFFF;
    dec.log2_max_frame_num_minus4 = 0xFFFFFFFFu;
    dec.log2_max_pic_order_cnt_lsb_minus4 = 0xFFFFFFFFu;
    // No result is checked for this and the next two calls; they only have to return, and a signed
    // overflow would be reported only by a build that checks for undefined behaviour.
    h264_compute_poc(&dec);
    dec.pic_order_cnt_type = 0;
    dec.pic_order_cnt_lsb = 0xFFFFFFFFu;
    h264_compute_poc(&dec);
    dec.pic_order_cnt_type = 2;
    h264_compute_poc(&dec);
}

TEST(Boundary, SlicesAndOtherUnits) {
    h264_decode_t dec;
    std::memset(&dec, 0, sizeof(dec));
    const Bytes sps = MakeSps(77, 22, 18, true, 0);
    const Bytes pps = {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
    const Bytes sei = {0, 0, 1, 0x06, 0x05, 0x01, 0x00, 0x80};
    const Bytes aud = {0, 0, 0, 1, 0x09, 0x10};
    // All calls share dec, so each expected value depends on the units before it. 1 means that the
    // unit opens a new access unit, 0 that it joins the current one.
    auto detect = [&dec](const Bytes& nal) {
        return h264_detect_boundary(nal.data(), static_cast<u32>(nal.size()), &dec);
    };
    EXPECT_EQ(detect(sps), 1);
    EXPECT_EQ(detect(pps), 0);
    EXPECT_EQ(detect(MakeSlice(0x65, 7, 0, 4, 0, 0, 6)), 0);
    EXPECT_TRUE(h264_slice_is_idr(dec));
    EXPECT_EQ(dec.pic_order_cnt, 0);
    // A second slice of the same IDR picture.
    EXPECT_EQ(detect(MakeSlice(0x65, 7, 0, 4, 0, 0, 6)), 0);
    // After a slice, the first SEI, parameter set or delimiter opens the next unit, and the slice
    // that follows it then returns 0.
    EXPECT_EQ(detect(sei), 1);
    EXPECT_EQ(detect(MakeSlice(0x41, 5, 1, 4, 0, 8, 6)), 0);
    EXPECT_EQ(dec.pic_order_cnt, 8);
    // Non-reference B: reference status changes.
    EXPECT_EQ(detect(MakeSlice(0x01, 6, 2, 4, 0, 4, 6)), 1);
    EXPECT_EQ(dec.pic_order_cnt, 4);
    EXPECT_EQ(detect(MakeSlice(0x01, 6, 2, 4, 0, 4, 6)), 0);
    // Another non-reference B: only the POC lsb differs.
    EXPECT_EQ(detect(MakeSlice(0x01, 6, 2, 4, 0, 6, 6)), 1);
    EXPECT_EQ(detect(aud), 1);
    EXPECT_EQ(detect(sps), 0);
    EXPECT_EQ(detect(MakeSlice(0x41, 5, 2, 4, 0, 16, 6)), 0);
    EXPECT_EQ(dec.pic_order_cnt, 16);
    // The PPS opens the next access unit; the SPS behind it joins that unit.
    EXPECT_EQ(detect(pps), 1);
    EXPECT_EQ(detect(sps), 0);
    // A new IDR with another idr_pic_id right after an IDR slice.
    EXPECT_EQ(detect(MakeSlice(0x65, 7, 0, 4, 0, 0, 6)), 0);
    EXPECT_EQ(detect(sps), 1);
    EXPECT_EQ(detect(MakeSlice(0x65, 7, 0, 4, 0, 0, 6)), 0);
    // frame_num and POC lsb are 0 in both pictures, so idr_pic_id alone separates them.
    EXPECT_EQ(detect(MakeSlice(0x65, 7, 0, 4, 1, 0, 6)), 1);
    EXPECT_EQ(dec.pic_order_cnt, 0);
}

TEST(SeiValue, LeadingFfBytes) {
    const u8 small[] = {0x05, 0xFF};
    const u8 large[] = {0xFF, 0xFF, 0x02, 0x07};
    u32 count = 0;
    // The first byte other than 0xFF ends the value, so the 0xFF behind the 5 is not counted.
    EXPECT_EQ(h264_read_sei_value(small, &count), 5u);
    EXPECT_EQ(count, 1u);
    // 255 + 255 + 2 = 512 from three bytes. With a limit of two bytes, as in the next call, the
    // sum stops at 510.
    EXPECT_EQ(h264_read_sei_value(large, &count), 512u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(h264_read_sei_value(large, 2, &count), 510u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(h264_read_sei_value(large, 0, &count), 0u);
    EXPECT_EQ(count, 0u);
}

TEST(Dpb, OutputsAfterSixteenFramesAndOnIdr) {
    h264_dpb_t dpb;
    DpbInit(&dpb);
    // The last argument marks an IDR. POC rises by 2 per frame, so decode order and output order
    // agree at first.
    for (int i = 0; i < 15; ++i) DpbAdd(&dpb, 2 * i, i == 0);
    EXPECT_EQ(dpb.dpb_frames_output, 0);
    EXPECT_EQ(dpb.dpb_frames_held, 15);
    DpbAdd(&dpb, 30, 0);
    EXPECT_EQ(dpb.dpb_frames_output, 1);
    EXPECT_EQ(dpb.dpb_frames_held, 15);
    ASSERT_NE(dpb.dpb_map, nullptr);
    EXPECT_EQ(dpb.dpb_map[0], 0);
    EXPECT_EQ(dpb.dpb_max_depth, 0);
    EXPECT_EQ(DpbFrameOffset(&dpb, 0), 0);
    // Frame 1 is still held and has no output position yet; like the negative index below, it gets
    // offset 0.
    EXPECT_EQ(DpbFrameOffset(&dpb, 1), 0);
    EXPECT_EQ(DpbFrameOffset(&dpb, -7), 0);
    // Two frames out of order, then an IDR flushes them in POC order.
    DpbAdd(&dpb, 40, 0);
    DpbAdd(&dpb, 35, 0);
    DpbAdd(&dpb, 0, 1);
    EXPECT_EQ(dpb.dpb_frames_held, 1);
    // 1 frame was out already, frames 16 and 17 pushed out one each, and the IDR flushed the 15
    // still held.
    EXPECT_EQ(dpb.dpb_frames_output, 18);
    // Frame 17 (POC 35) goes out before frame 16 (POC 40), so the two entries are swapped. The
    // IDR, number 18, is still held and keeps -1 until DpbFlush.
    EXPECT_EQ(dpb.dpb_map[16], 17);
    EXPECT_EQ(dpb.dpb_map[17], 16);
    EXPECT_EQ(dpb.dpb_map[18], -1);
    EXPECT_EQ(dpb.dpb_map_size, 1000);
    // The offset is the largest depth plus map entry minus index, here 17 - 16 = 1; adding the
    // depth keeps frames that are output early from going negative.
    EXPECT_EQ(DpbFrameOffset(&dpb, 16), dpb.dpb_max_depth + 1);
    DpbFlush(&dpb);
    EXPECT_EQ(dpb.dpb_map[18], 18);
    DpbClean(&dpb);
    EXPECT_EQ(dpb.dpb_map, nullptr);
}

}  // namespace
