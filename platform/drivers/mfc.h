// The codec driver "/dev/mfc": its request numbers, argument blocks and shared buffer.
// Included by the daemon's codec API (daemon/HwMfcEncAPI) and by the simulated codec
// (platform/sim/mfc) (abi.h: convention). The blocks hold the same bytes on the board's
// 32-bit ARM ABI and on a 64-bit host; the asserts below check it on every build.
//
// Requests. The node is opened read-write and non-blocking. Every request takes one block of
// 49 32-bit words (196 bytes, word n at byte 4n), zeroed by the caller; word 0 is the
// driver's result and only MFC_RESULT_OK (1) means success. Some requests also answer
// through the ioctl's own return value (the mapping size; a negative value for a failed
// buffer request). The request numbers are the driver's own plain numbers, not built from
// the block's size, and are the same on every ABI.
//
// Shared buffer. The process maps MFC_GET_MMAP_SIZE bytes of the node, shared, at offset 0.
// The mapping is one physically contiguous block: the byte at offset o has the physical
// address GET_REAL_ADDR(0) + o. Inside it the driver hands out
//   - input frame buffers (GET_IN_BUF): luma, then chroma, each rounded up to 64 KiB;
//   - at ENC_INIT, the output buffer of MFC_OUT_BUF_SIZE bytes (offset in word 22, physical
//     address in word 24), used as two halves MFC_OUT_HALF apart, and a second buffer of its
//     own (word 23) that is given back with FREE_BUF at close.
// The encoder reads an input frame by physical address, so a frame may lie anywhere in the
// board's memory (a camera's capture buffer), not only in the mapping. An encode writes its
// bytes from the output start address of its ENC_EXE block and fails when they would pass
// the end address.
//
// Process addresses in words. The board's words carry the process's own 32-bit addresses
// (the mapping in ENC_INIT word 21 and GET_IN_BUF word 4, a buffer's first byte in FREE_BUF
// word 1). A 64-bit address does not fit a word, and every address the codec API sends lies
// inside the shared mapping, so a word carries
//     mfc_proc_word(address, mapping) = address - mapping  in a 64-bit process,
//                                     = address            in a 32-bit process (the board),
// and the driver finds the offset in the mapping as word - mfc_proc_word(mapping, mapping),
// which is right on both. Physical addresses are 32-bit everywhere and travel unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/abi.h"

// ---- Requests -----------------------------------------------------------------------------
constexpr unsigned long IOCTL_MFC_ENC_INIT = 0x00800002;
constexpr unsigned long IOCTL_MFC_ENC_EXE = 0x00800004;
constexpr unsigned long IOCTL_MFC_GET_IN_BUF = 0x00800010;
constexpr unsigned long IOCTL_MFC_FREE_BUF = 0x00800011;
constexpr unsigned long IOCTL_MFC_GET_REAL_ADDR = 0x00800012;
constexpr unsigned long IOCTL_MFC_GET_MMAP_SIZE = 0x00800014;
constexpr unsigned long IOCTL_MFC_SET_CONFIG = 0x00800101;
constexpr unsigned long IOCTL_MFC_SET_BUF_CACHE = 0x00800201;

constexpr const char* MFC_DEVICE_NODE = "/dev/mfc";

// ---- Results in word 0 --------------------------------------------------------------------
constexpr int32_t MFC_RESULT_OK = 1;
constexpr int32_t MFC_RESULT_BAD_VALUE = -1001;  // a word outside what the codec can do
constexpr int32_t MFC_RESULT_BAD_STATE = -1002;  // not initialised
constexpr int32_t MFC_RESULT_NO_MEMORY = -1003;  // no room left in the shared buffer
constexpr int32_t MFC_RESULT_BAD_ADDR = -1004;   // an address outside the memory it must name
constexpr int32_t MFC_RESULT_ENCODE = -1005;     // the encoder failed on the frame
constexpr int32_t MFC_RESULT_OVERFLOW = -1006;   // the frame does not fit the output range
constexpr int32_t MFC_RESULT_FAULT = -1007;      // a fault switched on for the request (simulator)

// ---- Codecs, frame types, the shared buffer -----------------------------------------------
constexpr int32_t MFC_CODEC_H264 = 12;
constexpr int32_t MFC_CODEC_MPEG4 = 13;
constexpr int32_t MFC_CODEC_H263 = 14;

// ENC_EXE word 9.
constexpr int32_t MFC_FRAME_NONE = 0;  // no picture came out (held back for reordering)
constexpr int32_t MFC_FRAME_I = 1;
constexpr int32_t MFC_FRAME_P = 2;
constexpr int32_t MFC_FRAME_B = 3;

constexpr uint32_t MFC_OUT_BUF_SIZE = 0x300000;
constexpr uint32_t MFC_OUT_HALF = 0x180000;
constexpr uint32_t MFC_IN_ALIGN = 0x10000;  // input planes are rounded up to this

// ---- Argument blocks: each request's view of the 49 words ----------------------------------
// Words without a name are sent as 0 and not read back.

struct mfc_enc_init {
    int32_t result;
    int32_t codec;          // 1: MFC_CODEC_...
    int32_t width;          // 2
    int32_t height;         // 3
    int32_t gop;            // 4: frames from one I-frame to the next
    int32_t frame_qp;       // 5: I-frame QP
    int32_t frame_qp_p;     // 6: P-frame QP
    int32_t frame_rc;       // 7: frame-level rate control on
    int32_t bitrate;        // 8: bits per second
    int32_t min_qp;         // 9
    int32_t max_qp;         // 10
    int32_t rc_reaction;    // 11: rate-control reaction coefficient
    int32_t slice_mode;     // 12: 0 one slice, 1 macroblocks, 2 bytes, 4 slices per picture
    int32_t slice_arg;      // 13: what the slice mode counts
    int32_t intra_refresh;  // 14: intra macroblocks refreshed per frame
    int32_t pad_control;    // 15
    int32_t pad_value[3];   // 16-18: luma, Cb, Cr
    int32_t frame_map;      // 19: input layout, 0 linear NV12
    int32_t unused20;
    uint32_t mapping;        // 21 in: the shared mapping (mfc_proc_word)
    uint32_t out_offset;     // 22 out: output buffer offset in the mapping
    uint32_t second_buffer;  // 23 out: the driver's second buffer, freed at close
    uint32_t out_phys;       // 24 out: output buffer physical address
    int32_t unused25[3];
    int32_t header_size;       // 28 out: stream header bytes at the start of output half 0
    int32_t profile_level[2];  // 29-30
    int32_t frame_qp_b;        // 31: B-frame QP
    int32_t b_frames;          // 32
    int32_t interlace;         // 33
    int32_t ref_frames;        // 34
    int32_t ref_frames_p;      // 35
    int32_t frame_rate;        // 36
    int32_t rc_switch[5];      // 37-41: macroblock rate control on, four further switches
    int32_t loop_filter;       // 42
    int32_t loop_alpha;        // 43: alpha/C0 offset
    int32_t loop_beta;         // 44
    int32_t entropy;           // 45: 0 CAVLC, 1 CABAC
    int32_t transform_8x8;     // 46
    int32_t init_word47;       // 47
    int32_t init_word48;       // 48
};

struct mfc_enc_exe {
    int32_t result;
    int32_t codec;       // 1
    uint32_t in_luma;    // 2: physical address of the frame's luma plane
    uint32_t in_chroma;  // 3: ... and of its interleaved CbCr plane
    int32_t unused4[2];
    uint32_t out_start;       // 6: physical address the encode writes from
    uint32_t out_end;         // 7: one past the last byte it may write
    int32_t frame_tag;        // 8: handed back in word 13 with the frame
    int32_t frame_type;       // 9 out: MFC_FRAME_...
    int32_t encoded_size;     // 10 out: bytes written at out_start
    int32_t result_words[2];  // 11-12 out
    int32_t out_tag;          // 13 out: tag of the frame that came out
    int32_t unused14[35];
};

struct mfc_in_buf {
    int32_t result;
    int32_t kind;  // 1: 2
    int32_t size;  // 2: aligned luma + aligned chroma bytes
    int32_t unused3;
    uint32_t mapping;  // 4 in: the shared mapping (mfc_proc_word)
    uint32_t offset;   // 5 out: the buffer's offset in the mapping
    int32_t unused6[43];
};

struct mfc_real_addr {
    int32_t result;
    uint32_t offset;  // 1: an offset in the mapping
    uint32_t phys;    // 2 out: its physical address
    int32_t unused3[46];
};

struct mfc_config {
    int32_t result;
    int32_t id;        // 1
    int32_t value[3];  // 2-4: the second and third are sent for id 108 only
    int32_t unused5[44];
};

struct mfc_buf_cache {
    int32_t result;
    int32_t unused1[2];
    int32_t cache;  // 3
    int32_t unused4[45];
};

struct mfc_free_buf {
    int32_t result;
    uint32_t buffer;  // 1: a buffer's first byte (mfc_proc_word), or a value from ENC_INIT
    int32_t unused2[47];
};

union mfc_block {
    int32_t word[49];
    mfc_enc_init enc_init;
    mfc_enc_exe enc_exe;
    mfc_in_buf in_buf;
    mfc_real_addr real_addr;
    mfc_config config;
    mfc_buf_cache buf_cache;
    mfc_free_buf free_buf;
};

// Only 32-bit fields, so the layout is the same on every ABI.
static_assert(sizeof(mfc_block) == 196 && alignof(mfc_block) == 4);
static_assert(sizeof(mfc_enc_init) == 196 && sizeof(mfc_enc_exe) == 196 &&
              sizeof(mfc_in_buf) == 196 && sizeof(mfc_real_addr) == 196 &&
              sizeof(mfc_config) == 196 && sizeof(mfc_buf_cache) == 196 &&
              sizeof(mfc_free_buf) == 196);
#define MFC_WORD_AT(record, field, n) \
    static_assert(offsetof(record, field) == 4 * (n), #record "." #field)
MFC_WORD_AT(mfc_enc_init, codec, 1);
MFC_WORD_AT(mfc_enc_init, gop, 4);
MFC_WORD_AT(mfc_enc_init, bitrate, 8);
MFC_WORD_AT(mfc_enc_init, min_qp, 9);
MFC_WORD_AT(mfc_enc_init, slice_mode, 12);
MFC_WORD_AT(mfc_enc_init, pad_value, 16);
MFC_WORD_AT(mfc_enc_init, frame_map, 19);
MFC_WORD_AT(mfc_enc_init, mapping, 21);
MFC_WORD_AT(mfc_enc_init, out_offset, 22);
MFC_WORD_AT(mfc_enc_init, out_phys, 24);
MFC_WORD_AT(mfc_enc_init, header_size, 28);
MFC_WORD_AT(mfc_enc_init, profile_level, 29);
MFC_WORD_AT(mfc_enc_init, frame_qp_b, 31);
MFC_WORD_AT(mfc_enc_init, frame_rate, 36);
MFC_WORD_AT(mfc_enc_init, rc_switch, 37);
MFC_WORD_AT(mfc_enc_init, loop_filter, 42);
MFC_WORD_AT(mfc_enc_init, entropy, 45);
MFC_WORD_AT(mfc_enc_init, init_word48, 48);
MFC_WORD_AT(mfc_enc_exe, in_luma, 2);
MFC_WORD_AT(mfc_enc_exe, out_start, 6);
MFC_WORD_AT(mfc_enc_exe, out_end, 7);
MFC_WORD_AT(mfc_enc_exe, frame_tag, 8);
MFC_WORD_AT(mfc_enc_exe, frame_type, 9);
MFC_WORD_AT(mfc_enc_exe, encoded_size, 10);
MFC_WORD_AT(mfc_enc_exe, result_words, 11);
MFC_WORD_AT(mfc_enc_exe, out_tag, 13);
MFC_WORD_AT(mfc_in_buf, size, 2);
MFC_WORD_AT(mfc_in_buf, mapping, 4);
MFC_WORD_AT(mfc_in_buf, offset, 5);
MFC_WORD_AT(mfc_real_addr, offset, 1);
MFC_WORD_AT(mfc_real_addr, phys, 2);
MFC_WORD_AT(mfc_config, id, 1);
MFC_WORD_AT(mfc_config, value, 2);
MFC_WORD_AT(mfc_buf_cache, cache, 3);
MFC_WORD_AT(mfc_free_buf, buffer, 1);
#undef MFC_WORD_AT

// A process address inside the shared mapping as a word carries it (see the top).
inline uint32_t mfc_proc_word(const void* address, const void* mapping) {
    if constexpr (vexa::abi::kIlp32) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
    } else {
        return static_cast<uint32_t>(static_cast<const char*>(address) -
                                     static_cast<const char*>(mapping));
    }
}
