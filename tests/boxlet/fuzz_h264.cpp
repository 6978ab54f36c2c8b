// Fuzz target: the H.264 parsers over untrusted Annex-B bytes, unit by unit as the MP4
// writer walks them, plus the raw readers on the whole input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "h264.h"

// Splits the input at start codes and parses it unit by unit, with one decode state and one
// picture buffer carried through, so a slice is read against what earlier units left. The whole
// input then goes to the single parsers, the sequence result seeding the slice read, and last to
// the bit reader.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // At 1 MiB the bit count below is 8388608, so neither it nor the int length can overflow.
    const u32 len = size > 0x100000 ? 0x100000 : static_cast<u32>(size);

    h264_decode_t dec;
    std::memset(&dec, 0, sizeof(dec));
    h264_dpb_t dpb;
    DpbInit(&dpb);
    u32 at = 0;
    u32 units = 0;
    while (at < len && units < 4096) {
        const u32 next = h264_find_next_start_code(data + at, len - at);
        // 0 means no further start code: the rest is the last unit, so the walk still advances.
        const u32 unit = next != 0 ? next : len - at;
        const u8* p = data + at;
        h264_detect_boundary(p, unit, &dec);
        if (h264_nal_unit_type_is_slice(dec.nal_unit_type)) {
            DpbAdd(&dpb, dec.pic_order_cnt, h264_slice_is_idr(dec) ? 1 : 0);
            u8 sliceType = 0;
            h264_find_slice_type(p, unit, &sliceType, false);
            (void)h264_get_slice_name(sliceType);
        }
        // These calls pass no length, so it is checked here.
        if (unit >= 5) {
            (void)h264_is_start_code(p);
            (void)h264_nal_unit_type(p);
            (void)h264_nal_ref_idc(p);
        }
        at += unit;
        ++units;
    }
    DpbFlush(&dpb);
    for (int i = -1; i <= dpb.dpb_frames_added; ++i) (void)DpbFrameOffset(&dpb, i);
    DpbClean(&dpb);

    h264_decode_t sps;
    std::memset(&sps, 0, sizeof(sps));
    h264_read_seq_info(data, len, &sps, true);
    h264_read_seq_info(data, len, &sps, false);
    h264_decode_t slice = sps;
    slice.nal_unit_type = len > 0 ? data[0] & 0x1F : 0;
    h264_read_slice_info(data, len, &slice);
    h264_compute_poc(&slice);
    u8 sliceType = 0;
    h264_find_slice_type(data, len, &sliceType, true);

    u32 count = 0;
    (void)h264_read_sei_value(data, len, &count);
    std::vector<u8> unescaped(len + 1);
    int unescapedLen = 0;
    h264_decode_annexb(unescaped.data(), &unescapedLen, data, static_cast<int>(len));

    CBitstream bs;
    bs.init(data, len * 8);
    // Widths run from 0 to 33, then restart; remaining bits are checked only between rounds.
    for (int i = 0; i < 64 && bs.bits_remain() > 0; ++i) {
        (void)h264_ue(&bs);
        (void)h264_se(&bs);
        (void)bs.GetBits(static_cast<u32>(i % 34));
    }
    return 0;
}
