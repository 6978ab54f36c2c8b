// H.264 NAL units: Exp-Golomb codes, start codes, SPS and slice headers, POC, boundaries.
#include "h264.h"

#include <cstring>

namespace {

// Parses H.264 NAL units and works out where access units begin and in which order pictures are
// shown. The main path is h264_detect_boundary: it copies the caller's state, reads a slice header
// or an SPS into the copy, compares it with the old state, moves the finished picture's values
// into the prev_ fields at a boundary and runs h264_compute_poc for slices. Slice headers use
// field widths taken from the SPS, so the SPS has to pass through the same h264_decode_t first.
// Both header readers strip emulation-prevention bytes into a fixed stack buffer before reading
// bits.
constexpr u32 kSeqInfoMaxBytes = 2048;
constexpr u32 kSliceInfoMaxBytes = 512;
// Longest Exp-Golomb prefix whose code still fits 32 bits.
constexpr u32 kMaxGolombZeros = 31;

// Bytes of start code and NAL header in front of the payload: 4 behind 00 00 01, else 5.
// Never more than the data holds.
u32 header_skip(const u8* data, u32 len) {
    // The third byte tells the two forms apart: it is 1 in 00 00 01 and 0 in 00 00 00 01. With 00
    // 00 01 67 the payload therefore starts at offset 4.
    const u32 skip = (len >= 3 && data[2] == 1) ? 4 : 5;
    return skip < len ? skip : len;
}

// The NAL header byte behind the start code, zero bits when the data ends first.
u8 nal_header_byte(const u8* data, u32 len) {
    const u32 at = (len >= 3 && data[2] == 1) ? 3 : 4;
    return at < len ? data[at] : 0;
}

// A bit count of minus4 + 4; values no stream may carry (above 28) read nothing.
u32 field_bits(u32 minus4) {
    return minus4 <= 28 ? minus4 + 4 : 33;
}

// 2^(minus4 + 4), kept in 64 bits; counts past 32 bits stay at 2^32.
u64 field_range(u32 minus4) {
    // A minus4 of 0 gives 16 and one of 28 gives 2^32, which is why the result needs 64 bits.
    const u32 bits = minus4 <= 28 ? minus4 + 4 : 32;
    return u64{1} << bits;
}

// Two's-complement truncation: POC arithmetic on hostile values wraps instead of overflowing.
i32 wrap32(u64 value) {
    return static_cast<i32>(static_cast<u32>(value));
}

// Removes emulation prevention from at most maxBytes of payload into work.
void load_payload(CBitstream* bs, u8* work, u32 maxBytes, const u8* data, u32 len) {
    // The limit is applied before decoding. Decoding only ever shortens the data, so what is
    // written fits work, which must hold maxBytes.
    const u32 take = len < maxBytes ? len : maxBytes;
    int written = 0;
    h264_decode_annexb(work, &written, data, static_cast<int>(take));
    bs->init(work, static_cast<u32>(written) * 8);
}

// Nothing is stored; the list is walked only so that the following SPS fields are read from the
// right bit.
void skip_scaling_list(CBitstream* bs, int entries) {
    u32 last = 8;
    u32 next = 8;
    for (int i = 0; i < entries; ++i) {
        // Once next becomes 0 the stream carries no more deltas for this list, so reading stops
        // although the loop goes on. A first delta of -8 gives 8 - 8 = 0 and ends the list after
        // one code.
        if (next != 0) next = (last + static_cast<u32>(h264_se(bs))) & 0xFF;
        if (next != 0) last = next;
    }
}

// Sum of the first count entries of the POC cycle, in 32-bit wrapping arithmetic. Entries
// past the table's 256 read as its last entry, where the SPS parser stores them.
u32 ref_frame_offset_sum(const h264_decode_t* dec, u64 count) {
    u32 sum = 0;
    // Only the 256 stored entries are added one by one, so a huge count costs no more than that. A
    // count of 300 adds the whole table and then its last entry 44 more times.
    const u64 direct = count < 256 ? count : 256;
    for (u64 i = 0; i < direct; ++i) sum += static_cast<u32>(dec->offset_for_ref_frame[i]);
    if (count > 256)
        sum += static_cast<u32>(count - 256) * static_cast<u32>(dec->offset_for_ref_frame[255]);
    return sum;
}

}  // namespace

// Indexed by the next eight bits of the stream. Entry 0 is 8, meaning the 1 bit that ends the
// prefix has not been seen yet.
const u8 exp_golomb_bits[256] = {
    8, 7, 6, 6, 5, 5, 5, 5, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Reads an unsigned Exp-Golomb code: n zero bits, then n + 1 bits whose value less 1 is the
// result. For 00101 the table gives two zeros, the next three bits are 101, or 5, and the result
// is 4.
u32 h264_ue(CBitstream* bs) {
    u32 zeros = 0;
    // A prefix longer than any readable code is not scanned further: the code reads as 0.
    while (zeros <= kMaxGolombZeros && bs->bits_remain() >= 8 && bs->PeekBits(8) == 0) {
        bs->GetBits(8);
        zeros += 8;
    }
    const u32 remain = bs->bits_remain();
    u32 byte = 0;
    // With fewer than eight bits left, they are moved to the top of the byte because the table
    // counts from bit 7. Three remaining bits 010 become 0x40, which has one leading zero.
    if (remain >= 8)
        byte = bs->PeekBits(8);
    else if (remain > 0)
        byte = (bs->PeekBits(remain) << (8 - remain)) & 0xFF;
    const u32 lead = exp_golomb_bits[byte];
    bs->GetBits(lead);
    zeros += lead;
    // The 1 bit that ends the prefix is still unread here and forms the top bit of the value,
    // hence zeros + 1 bits.
    return bs->GetBits(zeros + 1) - 1u;
}

// Maps the unsigned code to alternating signs: 1, 2, 3, 4 become 1, -1, 2, -2, and 0 stays 0.
i32 h264_se(CBitstream* bs) {
    const u32 k = h264_ue(bs);
    if ((k & 1) != 0) return static_cast<i32>((k + 1u) / 2u);
    return -static_cast<i32>(k / 2u);
}

bool h264_is_start_code(const u8* p) {
    if (p[0] != 0 || p[1] != 0) return false;
    if (p[2] == 1) return true;
    // The fourth byte is read only after three zero bytes, so three bytes are enough to recognise
    // the short form.
    return p[2] == 0 && p[3] == 1;
}

// Slides a three-byte window over the data. In 00 00 01 65 00 00 00 01, with more data behind it,
// the match comes after the byte at offset 7 and the result is 4.
u32 h264_find_next_start_code(const u8* data, u32 len) {
    if (len < 4) return 0;
    // Starts behind the start code at data, so that the unit's own start code is not found again.
    u32 offset = h264_is_start_code(data) ? 3 : 0;
    // Filled with ones so that a match needs three bytes really read from the data.
    u32 window = 0xFFFFFF;
    // The last three bytes are not scanned, so a start code is found only with at least three
    // bytes behind it.
    while (offset < len - 3) {
        const u32 shiftedOut = (window >> 16) & 0xFF;
        window = ((window << 8) | data[offset]) & 0xFFFFFF;
        ++offset;
        // A zero byte just before the window belongs to the four-byte form, and the result then
        // points at that zero.
        if (window == 0x000001) return shiftedOut == 0 ? offset - 4 : offset - 3;
    }
    return 0;
}

// Takes the low five bits of the header byte: 0x65 gives type 5, and h264_nal_ref_idc gives 3 for
// the same byte. There is no length check, so the header byte must be present.
u8 h264_nal_unit_type(const u8* p) {
    return (p[2] == 1 ? p[3] : p[4]) & 0x1F;
}

u8 h264_nal_ref_idc(const u8* p) {
    return ((p[2] == 1 ? p[3] : p[4]) >> 5) & 0x3;
}

bool h264_nal_unit_type_is_slice(u8 type) {
    return type >= 1 && type <= 5;
}

bool h264_slice_is_idr(const h264_decode_t* dec) {
    if (dec->nal_unit_type != 5) return false;
    switch (dec->slice_type) {
        case 2:
        case 4:
        case 7:
        case 9:
            return true;
        default:
            return false;
    }
}

bool h264_slice_is_idr(const h264_decode_t& dec) {
    return h264_slice_is_idr(&dec);
}

const char* h264_get_slice_name(u8 slice_type) {
    switch (slice_type) {
        case 0:
        case 5:
            return "P";
        case 1:
        case 6:
            return "B";
        case 2:
        case 7:
            return "I";
        case 3:
        case 8:
            return "SP";
        case 4:
        case 9:
            return "SI";
        default:
            return "UNK";
    }
}

u8* h264_decode_annexb(u8* dst, int* dstLen, const u8* src, int srcLen) {
    int from = 0;
    int to = 0;
    while (from < srcLen) {
        // A 03 is dropped only when another byte follows it. Moving past all three bytes stops the
        // zeros from counting twice: 00 00 03 00 00 03 01 becomes 00 00 00 00 01.
        if (from + 3 < srcLen && src[from] == 0 && src[from + 1] == 0 && src[from + 2] == 3) {
            dst[to++] = 0;
            dst[to++] = 0;
            from += 3;
        } else {
            dst[to++] = src[from++];
        }
    }
    *dstLen = to;
    return dst;
}

// Fields are read strictly in stream order, and values that are not stored must still be consumed
// or all later ones shift. The return value is 0 for any input.
int h264_read_seq_info(const u8* data, u32 len, h264_decode_t* dec, bool withStartCode) {
    const u32 skip = withStartCode ? header_skip(data, len) : (len > 0 ? 1 : 0);
    u8 work[kSeqInfoMaxBytes];
    CBitstream bs;
    load_payload(&bs, work, kSeqInfoMaxBytes, data + skip, len - skip);

    dec->profile_idc = static_cast<u8>(bs.GetBits(8));
    bs.GetBits(8);  // constraint flags
    dec->level_idc = static_cast<u8>(bs.GetBits(8));
    h264_ue(&bs);  // seq_parameter_set_id
    const u8 profile = dec->profile_idc;
    // For these profiles the chroma, bit depth and scaling fields come before
    // log2_max_frame_num_minus4. Other profiles go straight to it.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        dec->chroma_format_idc = h264_ue(&bs);
        if (dec->chroma_format_idc == 3)
            dec->residual_colour_transform_flag = static_cast<u8>(bs.GetBits(1));
        dec->bit_depth_luma_minus8 = h264_ue(&bs);
        dec->bit_depth_chroma_minus8 = h264_ue(&bs);
        dec->qpprime_y_zero_transform_bypass_flag = static_cast<u8>(bs.GetBits(1));
        dec->seq_scaling_matrix_present_flag = static_cast<u8>(bs.GetBits(1));
        if (dec->seq_scaling_matrix_present_flag != 0) {
            for (int list = 0; list < 8; ++list) {
                // The first six lists are 4x4 with 16 entries, the others 8x8 with 64. A clear
                // flag means the list is absent and no deltas follow.
                if (bs.GetBits(1) != 0) skip_scaling_list(&bs, list < 6 ? 16 : 64);
            }
        }
    }
    dec->log2_max_frame_num_minus4 = h264_ue(&bs);
    dec->pic_order_cnt_type = h264_ue(&bs);
    if (dec->pic_order_cnt_type == 0) {
        dec->log2_max_pic_order_cnt_lsb_minus4 = h264_ue(&bs);
    } else if (dec->pic_order_cnt_type == 1) {
        dec->delta_pic_order_always_zero_flag = static_cast<u8>(bs.GetBits(1));
        dec->offset_for_non_ref_pic = h264_se(&bs);
        dec->offset_for_top_to_bottom_field = h264_se(&bs);
        const u32 cycle = h264_ue(&bs);
        dec->num_ref_frames_in_pic_order_cnt_cycle = cycle;
        // The count comes from the stream: once the data is used up every further entry
        // reads as 0, so the rest is filled without reading billions of empty codes.
        u32 i = 0;
        // Entries past the table overwrite its last slot, which ends up holding the last one read.
        for (; i < cycle && bs.bits_remain() > 0; ++i)
            dec->offset_for_ref_frame[i < 255 ? i : 255] = static_cast<int16_t>(h264_se(&bs));
        for (; i < cycle && i <= 255; ++i) dec->offset_for_ref_frame[i] = 0;
        // The count goes on after the data ended, so the entries past the table would read as 0.
        // With a count of 1000 and data for 300, the last slot must be 0, not the 300th value.
        if (i < cycle) dec->offset_for_ref_frame[255] = 0;
    }
    h264_ue(&bs);   // num_ref_frames
    bs.GetBits(1);  // gaps_in_frame_num_value_allowed_flag
    // Widened before adding 1, so that a code of 0xFFFFFFFF gives 2^32 and not 0.
    const u64 widthMbs = u64{h264_ue(&bs)} + 1;
    const u64 heightUnits = u64{h264_ue(&bs)} + 1;
    dec->frame_mbs_only_flag = static_cast<u8>(bs.GetBits(1));
    const u64 width = widthMbs * 16;
    // Without frame_mbs_only_flag a height unit covers two macroblock rows. With the flag set, 68
    // units give 1088 lines; with it clear, 34 units do.
    const u64 height = (2u - dec->frame_mbs_only_flag) * heightUnits * 16;
    // A size that does not fit is damage, not a picture: 0 rather than a wrapped value.
    dec->pic_width = width <= 0xFFFFFFFFu ? static_cast<u32>(width) : 0;
    dec->pic_height = height <= 0xFFFFFFFFu ? static_cast<u32>(height) : 0;
    return 0;
}

// Needs the SPS fields and nal_unit_type already in dec, since they decide which fields are
// present and how wide they are.
int h264_read_slice_info(const u8* data, u32 len, h264_decode_t* dec) {
    const u32 skip = header_skip(data, len);
    u8 work[kSliceInfoMaxBytes];
    CBitstream bs;
    load_payload(&bs, work, kSliceInfoMaxBytes, data + skip, len - skip);

    // These fields are absent from many headers, and dec may still hold the preceding slice's
    // values. Without the reset, a frame after a field would look like a field.
    dec->field_pic_flag = 0;
    dec->bottom_field_flag = 0;
    dec->delta_pic_order_cnt = 0;
    h264_ue(&bs);  // first_mb_in_slice
    dec->slice_type = h264_ue(&bs);
    h264_ue(&bs);  // pic_parameter_set_id
    dec->frame_num = bs.GetBits(field_bits(dec->log2_max_frame_num_minus4));
    if (dec->frame_mbs_only_flag == 0) {
        dec->field_pic_flag = static_cast<u8>(bs.GetBits(1));
        if (dec->field_pic_flag != 0) dec->bottom_field_flag = static_cast<u8>(bs.GetBits(1));
    }
    if (dec->nal_unit_type == 5) dec->idr_pic_id = h264_ue(&bs);
    if (dec->pic_order_cnt_type == 0) {
        dec->pic_order_cnt_lsb = bs.GetBits(field_bits(dec->log2_max_pic_order_cnt_lsb_minus4));
    } else if (dec->pic_order_cnt_type == 1 && dec->delta_pic_order_always_zero_flag == 0) {
        dec->delta_pic_order_cnt = h264_se(&bs);
    }
    return 0;
}

int h264_find_slice_type(const u8* data, u32 len, u8* sliceType, bool noStartCode) {
    const u32 skip = noStartCode ? (len > 0 ? 1 : 0) : header_skip(data, len);
    // The limit keeps the bit count within 32 bits: 0x1FFFFFFF * 8 is 0xFFFFFFF8. The two codes
    // are read straight from the caller's bytes, without a work buffer.
    const u32 bytes = len - skip < 0x1FFFFFFFu ? len - skip : 0x1FFFFFFFu;
    CBitstream bs;
    bs.init(data + skip, bytes * 8);
    h264_ue(&bs);  // first_mb_in_slice
    *sliceType = static_cast<u8>(h264_ue(&bs));
    return 0;
}

// Works from the prev_ fields, which h264_detect_boundary moves forward at a boundary. Later
// slices of the same picture therefore start from the same base.
void h264_compute_poc(h264_decode_t* dec) {
    const u64 maxFrameNum = field_range(dec->log2_max_frame_num_minus4);
    enum { kFrame, kTopField, kBottomField } kind = kFrame;
    if (dec->frame_mbs_only_flag == 0 && dec->field_pic_flag != 0)
        kind = dec->bottom_field_flag != 0 ? kBottomField : kTopField;
    u32 top = 0;
    u32 bottom = 0;
    const bool idr = dec->nal_unit_type == 5;

    if (idr) {
        dec->prev_pic_order_cnt_lsb = 0;
        dec->prev_pic_order_cnt_msb = 0;
        dec->frame_num_offset = 0;
    } else if (dec->frame_num < dec->prev_frame_num) {
        dec->frame_num_offset =
            wrap32(static_cast<u64>(static_cast<i64>(dec->prev_frame_num_offset)) + maxFrameNum);
    } else {
        dec->frame_num_offset = dec->prev_frame_num_offset;
    }

    switch (dec->pic_order_cnt_type) {
        case 0: {
            const u64 maxLsb = field_range(dec->log2_max_pic_order_cnt_lsb_minus4);
            const u64 lsb = dec->pic_order_cnt_lsb;
            const u64 prevLsb = dec->prev_pic_order_cnt_lsb;
            const u64 prevMsb = static_cast<u64>(static_cast<i64>(dec->prev_pic_order_cnt_msb));
            // Only the low bits of the count are sent, so a jump of half the range or more is
            // taken as a wrap. With a range of 16 and a previous MSB of 0, going from 14 to 2
            // gives 18, and going from 2 to 14 gives -2.
            if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2)
                dec->pic_order_cnt_msb = wrap32(prevMsb + maxLsb);
            else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2)
                dec->pic_order_cnt_msb = wrap32(prevMsb - maxLsb);
            else
                dec->pic_order_cnt_msb = dec->prev_pic_order_cnt_msb;
            top = bottom = static_cast<u32>(dec->pic_order_cnt_msb) + dec->pic_order_cnt_lsb;
            break;
        }
        case 1: {
            const u32 cycle = dec->num_ref_frames_in_pic_order_cnt_cycle;
            i64 absFrameNum = 0;
            // An empty cycle leaves absFrameNum at 0, which also keeps the division by cycle below
            // from being reached.
            if (cycle != 0) absFrameNum = i64{dec->frame_num_offset} + dec->frame_num;
            if (dec->nal_ref_idc == 0 && absFrameNum > 0) --absFrameNum;
            u32 expected = 0;
            if (absFrameNum >= 1) {
                // Whole cycles are added by multiplication, then the started one up to the current
                // frame. With offsets 2 and 4 and absFrameNum 5 that is 2 * 6 + 2 = 14.
                const u64 cycles = static_cast<u64>(absFrameNum - 1) / cycle;
                const u64 inCycle = static_cast<u64>(absFrameNum - 1) % cycle;
                expected = static_cast<u32>(cycles) * ref_frame_offset_sum(dec, cycle) +
                           ref_frame_offset_sum(dec, inCycle + 1);
            }
            if (dec->nal_ref_idc == 0) expected += static_cast<u32>(dec->offset_for_non_ref_pic);
            top = expected + static_cast<u32>(dec->delta_pic_order_cnt);
            bottom = top + static_cast<u32>(dec->offset_for_top_to_bottom_field);
            break;
        }
        case 2: {
            u32 value = 0;
            if (!idr) {
                // Doubling leaves an odd number free for a non-reference picture just before the
                // even one: with offset 0 and frame_num 3, a reference picture gets 6 and a
                // non-reference picture 5.
                value = 2u * (static_cast<u32>(dec->frame_num_offset) + dec->frame_num);
                if (dec->nal_ref_idc == 0) value -= 1;
            }
            top = bottom = value;
            break;
        }
        default:
            break;
    }

    const i32 topPoc = static_cast<i32>(top);
    const i32 bottomPoc = static_cast<i32>(bottom);
    if (kind == kTopField)
        dec->pic_order_cnt = topPoc;
    else if (kind == kBottomField)
        dec->pic_order_cnt = bottomPoc;
    else
        dec->pic_order_cnt = topPoc < bottomPoc ? topPoc : bottomPoc;
}

int h264_detect_boundary(const u8* data, u32 len, h264_decode_t* dec) {
    // The new unit is parsed into a copy so that its fields can be compared with the old ones. The
    // copy also brings along the SPS fields the slice header needs.
    h264_decode_t next = *dec;
    const u8 header = nal_header_byte(data, len);
    next.nal_unit_type = header & 0x1F;
    next.nal_ref_idc = (header >> 5) & 0x3;
    const bool slice = h264_nal_unit_type_is_slice(next.nal_unit_type);
    int boundary = 0;

    if (slice) {
        h264_read_slice_info(data, len, &next);
        // When the unit before was not a slice, the boundary was left to the units in front of
        // this slice, so it is not reported a second time.
        if (!h264_nal_unit_type_is_slice(dec->nal_unit_type)) {
            boundary = 0;
        } else if (next.frame_num != dec->frame_num || next.field_pic_flag != dec->field_pic_flag) {
            boundary = 1;
        } else if (next.nal_ref_idc != dec->nal_ref_idc &&
                   (next.nal_ref_idc == 0 || dec->nal_ref_idc == 0)) {
            boundary = 1;
        } else if (next.pic_order_cnt_type == dec->pic_order_cnt_type &&
                   ((next.pic_order_cnt_type == 0 &&
                     next.pic_order_cnt_lsb != dec->pic_order_cnt_lsb) ||
                    (next.pic_order_cnt_type == 1 &&
                     next.delta_pic_order_cnt != dec->delta_pic_order_cnt))) {
            boundary = 1;
        } else if (dec->nal_unit_type == 5 && next.nal_unit_type == 5 &&
                   next.idr_pic_id != dec->idr_pic_id) {
            boundary = 1;
        }
    } else if (next.nal_unit_type == 7) {
        // Like the other units in front of a picture, an SPS opens an access unit only after
        // a slice: behind an access unit delimiter it belongs to the delimiter's unit.
        h264_read_seq_info(data, len, &next, true);
        boundary = dec->nal_unit_type <= 5 ? 1 : 0;
    } else if (next.nal_unit_type >= 9 && next.nal_unit_type <= 11) {
        boundary = 1;
    } else {
        boundary = dec->nal_unit_type <= 5 ? 1 : 0;
    }

    if (boundary != 0) {
        next.prev_frame_num_offset = dec->frame_num_offset;
        if (!(dec->pic_order_cnt_type == 2 && dec->nal_ref_idc == 0))
            next.prev_frame_num = dec->frame_num;
        // Only a reference picture becomes the base for the next LSB comparison; after any other,
        // the older base stays.
        if (dec->nal_ref_idc != 0) {
            next.prev_pic_order_cnt_lsb = dec->pic_order_cnt_lsb;
            next.prev_pic_order_cnt_msb = dec->pic_order_cnt_msb;
        }
    }
    // Runs after the prev_ fields have moved, because the new picture's count is derived from
    // them.
    if (slice) h264_compute_poc(&next);
    *dec = next;
    return boundary;
}

u32 h264_read_sei_value(const u8* data, u32* count) {
    return h264_read_sei_value(data, 0xFFFFFFFFu, count);
}

// For FF FF 05 the value is 255 + 255 + 5 = 515 and count is 3. With a len of 0, both are 0.
u32 h264_read_sei_value(const u8* data, u32 len, u32* count) {
    // 255 per leading 0xFF byte, saturating, plus the byte that ends the value.
    u64 value = 0;
    u32 at = 0;
    while (at < len && data[at] == 0xFF) {
        if (value < 0xFFFFFFFFu) value += 255;
        ++at;
    }
    if (at < len) value += data[at++];
    *count = at;
    return value < 0xFFFFFFFFu ? static_cast<u32>(value) : 0xFFFFFFFFu;
}
