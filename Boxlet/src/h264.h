// H.264 Annex-B parsing for the MP4 writer: Exp-Golomb codes, emulation-prevention removal,
// start codes and NAL headers, the sequence parameter set, slice headers, picture order
// counts, access-unit boundaries and a model of the decoder's reorder buffer.
// Everything works on caller-owned state and takes no locks; one state per thread at a time.
// Damaged input never fails a parse: data beyond the buffer reads as zero bits.
#ifndef BOXLET_H264_H
#define BOXLET_H264_H

#include "bitstream.h"
#include "mp4util.h"

// Parser state; plain data, copied whole. A zero-filled state is the start state.
struct h264_decode_t {
    u8 profile_idc;
    u8 level_idc;
    u32 chroma_format_idc;
    u8 residual_colour_transform_flag;
    u32 bit_depth_luma_minus8;
    u32 bit_depth_chroma_minus8;
    u8 qpprime_y_zero_transform_bypass_flag;
    u8 seq_scaling_matrix_present_flag;
    u32 log2_max_frame_num_minus4;
    u32 log2_max_pic_order_cnt_lsb_minus4;
    u32 pic_order_cnt_type;
    u8 frame_mbs_only_flag;
    u8 delta_pic_order_always_zero_flag;
    i32 offset_for_non_ref_pic;
    i32 offset_for_top_to_bottom_field;
    u32 num_ref_frames_in_pic_order_cnt_cycle;
    int16_t offset_for_ref_frame[256];
    u8 nal_ref_idc;
    u8 nal_unit_type;
    u8 field_pic_flag;
    u8 bottom_field_flag;
    u32 frame_num;
    u32 idr_pic_id;
    u32 pic_order_cnt_lsb;
    i32 delta_pic_order_cnt;
    // The coded size in pixels (cropping is not applied); 0 when it does not fit 32 bits.
    u32 pic_width;
    u32 pic_height;
    u32 slice_type;
    i32 pic_order_cnt;
    i32 pic_order_cnt_msb;
    i32 prev_pic_order_cnt_msb;
    u32 prev_pic_order_cnt_lsb;
    u32 prev_frame_num;
    i32 frame_num_offset;
    i32 prev_frame_num_offset;
};

// Reorder model: which output position each decoded frame takes.
constexpr int H264_DPB_MAX_FRAMES = 16;
struct h264_dpb_t {
    i32 dpb_max_depth;
    i32 dpb_frames_added;
    i32 dpb_frames_held;
    i32 dpb_held_dec_index[H264_DPB_MAX_FRAMES];
    i32 dpb_held_poc[H264_DPB_MAX_FRAMES];
    i32 dpb_frames_output;
    i32 dpb_map_size;
    i32* dpb_map;  // owned, MP4Realloc'ed; freed by DpbClean
};

// Leading zero bits of each byte value, counted from bit 7.
extern const u8 exp_golomb_bits[256];

u32 h264_ue(CBitstream* bs);
i32 h264_se(CBitstream* bs);

// p points at a start code; h264_is_start_code reads up to 4 bytes, the NAL header
// accessors the byte after the start code.
bool h264_is_start_code(const u8* p);
// Offset of the start code after the one at data, 0 when there is none.
u32 h264_find_next_start_code(const u8* data, u32 len);
u8 h264_nal_unit_type(const u8* p);
u8 h264_nal_ref_idc(const u8* p);
bool h264_nal_unit_type_is_slice(u8 type);
// An IDR with an I or SI slice: the sample's sync flag.
bool h264_slice_is_idr(const h264_decode_t* dec);
bool h264_slice_is_idr(const h264_decode_t& dec);
const char* h264_get_slice_name(u8 slice_type);
// Drops emulation-prevention bytes; dst holds at least srcLen bytes. Returns dst.
u8* h264_decode_annexb(u8* dst, int* dstLen, const u8* src, int srcLen);

// SPS NAL unit, behind its start code or not; at most 2048 bytes after the header are read.
int h264_read_seq_info(const u8* data, u32 len, h264_decode_t* dec, bool withStartCode);
// Slice header of a slice NAL unit behind its start code; dec->nal_unit_type holds its
// type. At most 512 bytes after the header are read.
int h264_read_slice_info(const u8* data, u32 len, h264_decode_t* dec);
int h264_find_slice_type(const u8* data, u32 len, u8* sliceType, bool noStartCode);
void h264_compute_poc(h264_decode_t* dec);
// 1 when the NAL unit at data (behind its start code) begins a new access unit, else 0;
// dec always takes the unit's fields.
int h264_detect_boundary(const u8* data, u32 len, h264_decode_t* dec);
// An SEI payload type or size: 255 for each leading 0xFF byte plus the byte that ends the
// value; count receives the bytes it took. The first form needs a byte other than 0xFF
// before the end of data; the second reads at most len bytes (zero bytes beyond).
u32 h264_read_sei_value(const u8* data, u32* count);
u32 h264_read_sei_value(const u8* data, u32 len, u32* count);

void DpbInit(h264_dpb_t* dpb);
void DpbAdd(h264_dpb_t* dpb, int poc, int isIdr);
void DpbUpdate(h264_dpb_t* dpb, int forced);
void DpbFlush(h264_dpb_t* dpb);
// The composition offset of decoded frame decIndex, in frames.
int DpbFrameOffset(h264_dpb_t* dpb, int decIndex);
void DpbClean(h264_dpb_t* dpb);

#endif  // BOXLET_H264_H
