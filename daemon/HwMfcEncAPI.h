// The codec API: one encoder instance of the MFC driver "/dev/mfc" behind an opaque handle.
//
// Free functions over the driver's requests (platform/mfc_driver.h). Every function but the
// two opens and HwMfcEncSetMFCName returns a status: HW_MFC_OK or one of the negative codes
// below. Texts go to standard output without a trailing newline unless they end in one.
// Not thread-safe: one thread uses a handle at a time (the daemon hands it between the TV
// and camera threads through the encoder state, see qxMFCEnc.h).
//
// Daemon's order: open; init; five GetInBuf; per frame SetInBuf, SetConfig(103), Exe,
// GetOutBuf, GetConfig(105); close. Right after init one GetOutBuf without Exe describes
// the stream header.
#pragma once

#include <cstdint>

constexpr int HW_MFC_OK = 1;
constexpr int HW_MFC_ERR_ARG = -4000;     // null handle or value, unknown codec or id, range
constexpr int HW_MFC_ERR_INIT = -3000;    // the driver's encoder initialisation failed
constexpr int HW_MFC_ERR_ENCODE = -3002;  // the driver's encode of a frame failed
constexpr int HW_MFC_ERR_INBUF = -3003;   // no input buffer or no physical address for it
constexpr int HW_MFC_ERR_CONFIG = -3008;  // the driver refused a configuration value

// Configuration ids.
constexpr int HW_MFC_CONF_FRAME_TAG = 103;  // SetConfig: tag sent with the next encode
constexpr int HW_MFC_CONF_OUT_TAG = 105;    // GetConfig: tag of the last encoded frame
constexpr int HW_MFC_CONF_THREE = 108;      // SetConfig: the one id that sends three values

// Encoder parameters for H.264 (codec type 12): 37 words, filled by the caller.
struct HW_MFC_ENC_H264_PARAM {
    int32_t codec_type;        // 0: 12
    int32_t width;             // 1
    int32_t height;            // 2
    int32_t gop_length;        // 3: frames between I-frames
    int32_t slice_mode;        // 4: 0, 1, 2 or 4
    int32_t intra_refresh;     // 5
    int32_t frame_rc;          // 6: frame-level rate control on
    int32_t bitrate;           // 7: bits per second
    int32_t frame_qp;          // 8
    int32_t frame_qp_p;        // 9
    int32_t max_qp;            // 10
    int32_t min_qp;            // 11
    int32_t rc_reaction;       // 12
    int32_t pad_control;       // 13
    int32_t pad_luma;          // 14
    int32_t pad_cb;            // 15
    int32_t pad_cr;            // 16
    int32_t frame_map;         // 17: 0 linear
    int32_t profile_level[2];  // 18-19
    int32_t frame_qp_b;        // 20
    int32_t frame_rate;        // 21
    int32_t slice_arg;         // 22
    int32_t b_frames;          // 23
    int32_t ref_frames;        // 24
    int32_t ref_frames_p;      // 25
    int32_t loop_filter;       // 26
    int32_t loop_alpha;        // 27: alpha/C0 offset
    int32_t loop_beta;         // 28
    int32_t entropy;           // 29
    int32_t interlace;         // 30
    int32_t transform_8x8;     // 31
    int32_t mb_rc;             // 32: macroblock-level rate control on
    int32_t rc_switch[4];      // 33-36
};
static_assert(sizeof(HW_MFC_ENC_H264_PARAM) == 37 * 4);

// MPEG-4 (13) and H.263 (14) share words 0 to 17 with H.264 and go on with their own.
struct HW_MFC_ENC_MPEG4_PARAM {
    int32_t head[18];          // 0-17 as in HW_MFC_ENC_H264_PARAM
    int32_t profile_level[2];  // 18-19
    int32_t frame_qp_b;        // 20
    int32_t word21;            // 21, 22: to ENC_INIT words 34, 35
    int32_t word22;
    int32_t slice_arg;  // 23
    int32_t b_frames;   // 24
    int32_t word25;     // 25: to ENC_INIT word 33
};
static_assert(sizeof(HW_MFC_ENC_MPEG4_PARAM) == 26 * 4);

struct HW_MFC_ENC_H263_PARAM {
    int32_t head[18];  // 0-17 as in HW_MFC_ENC_H264_PARAM
    int32_t word18;    // 18: to ENC_INIT word 29
};
static_assert(sizeof(HW_MFC_ENC_H263_PARAM) == 19 * 4);

// One input frame buffer. Physical addresses and sizes are 32-bit on every build; the
// process addresses are full pointers (4 bytes on the board, 8 on a 64-bit host).
struct HW_MFC_ENC_INBUF {
    uint32_t luma_phys;
    uint32_t chroma_phys;
    uint8_t* luma_virt;
    uint8_t* chroma_virt;
    int32_t luma_size;
    int32_t chroma_size;
};
static_assert(sizeof(void*) != 4 || sizeof(HW_MFC_ENC_INBUF) == 24);
static_assert(sizeof(void*) != 8 || sizeof(HW_MFC_ENC_INBUF) == 32);

// Where the last output lies. The bytes stay valid until the next encode into the same
// half of the output buffer (the second following HwMfcEncExe) or the close.
struct HW_MFC_ENC_OUTBUF {
    int32_t encoded_size;
    int32_t header_size;
    int32_t frame_type;  // 1: I-frame
    uint32_t phys;       // of the output half
    uint8_t* virt;       // of the output half, in the process
    int32_t result_words[2];
};
static_assert(sizeof(void*) != 4 || sizeof(HW_MFC_ENC_OUTBUF) == 28);
static_assert(sizeof(void*) != 8 || sizeof(HW_MFC_ENC_OUTBUF) == 32);

// Opens the node and maps the shared buffer; NULL on failure (the reason printed).
void* HwMfcEncOpen();
// The same, after telling the driver the cache value.
void* HwMfcEncOpenExt(int* cache);

// Checks `param` (a codec's parameter block; its word 0 selects the codec) and initialises
// the driver's encoder; the stream header then lies in output half 0.
[[nodiscard]] int HwMfcEncInit(void* openHandle, void* param);
// Asks the driver for one input frame buffer sized for the handle's width and height.
[[nodiscard]] int HwMfcEncGetInBuf(void* openHandle, HW_MFC_ENC_INBUF* input);
// Names the frame the next encode reads (by its physical addresses).
int HwMfcEncSetInBuf(void* openHandle, HW_MFC_ENC_INBUF* input);
// Encodes the frame named by the last HwMfcEncSetInBuf into the current output half.
[[nodiscard]] int HwMfcEncExe(void* openHandle);
// Describes the last output (current half), then moves to the other half.
[[nodiscard]] int HwMfcEncGetOutBuf(void* openHandle, HW_MFC_ENC_OUTBUF* output);
// Id 103 keeps values[0] as the next frame tag (no driver call); 108 sends three values,
// any other id the first.
int HwMfcEncSetConfig(void* openHandle, int id, int* values);
// Only id 105: the tag the driver returned with the last encoded frame.
int HwMfcEncGetConfig(void* openHandle, int id, int* value);
// Overwrites the output buffer's physical address, offset and size.
int HwMfcEncSetOutBuf(void* openHandle, uint32_t phys, uint32_t offset, int size);
// Gives every buffer back to the driver, unmaps, closes and frees the handle.
int HwMfcEncClose(void* openHandle);
// The node the next open uses (initially "/dev/mfc"); the text is copied.
void HwMfcEncSetMFCName(const char* path);
