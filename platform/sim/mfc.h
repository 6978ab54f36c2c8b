// The simulated codec driver "/dev/mfc" (drivers/mfc.h), with a real H.264 encoder behind it.
//
// It registers itself with the device-call seam when the program starts and answers the
// eight requests of drivers/mfc.h, matched by whole number (anything else: ENOTTY):
//   GET_MMAP_SIZE   the shared buffer's size (VEXA_SIM_MFC_MMAP_SIZE, default 48 MiB); the
//                   buffer is one allocation in the physical arena (physmem.h), made at open.
//   mmap            offset 0, at most that size, shared: a mapping of the arena's bytes.
//   SET_BUF_CACHE   noted in the record; changes nothing.
//   GET_IN_BUF      a buffer of the asked size (rounded up to 64 KiB) inside the mapping.
//   GET_REAL_ADDR   the physical address of an offset inside the mapping.
//   ENC_INIT        H.264 only: configures the encoder from the block (below), allocates the
//                   3 MiB output buffer and a 64 KiB second buffer, and writes the stream
//                   header (SPS, then PPS, each behind 00 00 00 01) at the start of output
//                   half 0. A block the encoder cannot honour is refused (MFC_RESULT_BAD_VALUE).
//   ENC_EXE         reads the NV12 frame at the given physical addresses straight from the
//                   arena (an address outside a live allocation is MFC_RESULT_BAD_ADDR and an
//                   arena violation), encodes it and writes its slices, each behind
//                   00 00 00 01, from the output start address; a frame that would pass the
//                   end address is MFC_RESULT_OVERFLOW. Word 9: MFC_FRAME_I for IDR pictures,
//                   P or B, or NONE while a B-frame is held back; 11: the frame's QP; 12: its
//                   slice count; 13: the tag sent with the frame that came out.
//   SET_CONFIG      noted in the record (id and values); changes nothing.
//   FREE_BUF        a buffer by its offset or by its first byte (mfc_proc_word).
// Refusals set word 0 and return -EINVAL (-ENOMEM when the shared buffer is full).
//
// The encoder (libx264, used by the simulator only) follows the ENC_INIT words: size; GOP
// length (an IDR every `gop` frames, 0 only the first; no scene-cut I-frames); frame rate;
// frame rate control on: average bit rate with a VBV of `rc_reaction` frames and the QP
// bounds; off: the fixed I, P and B QPs; B-frames 0-2 and reference frames 1-2 (0 means 1);
// CAVLC or CABAC; deblocking on/off with its offsets; slices by macroblocks, bytes or
// count; intra refresh instead of IDRs; interlace; 8x8 transform; macroblock rate control
// as adaptive quantisation; word 29 the level (0: chosen), word 30 the highest profile the
// stream may use (0 baseline, 1 main, 2 high; a tool above it is refused). The input layout
// must be linear NV12 (frame map 0); padding and the further switches are noted only.
//
// Settings (environment, read at each stat and open):
//   VEXA_SIM_MFC_NODE       "chr" (default), "absent" (stat and open fail with ENOENT) or
//                           "regular" (a plain file: every request fails with ENOTTY).
//   VEXA_SIM_MFC_MMAP_SIZE  bytes of the shared buffer (at least 4 MiB).
//   VEXA_SIM_MFC_FAIL       faults in the syntax of settings.h, REQUEST[@N][:ERRNO][*COUNT],
//                           with REQUEST one of OPEN, GET_MMAP_SIZE, SET_BUF_CACHE, MMAP,
//                           ENC_INIT, GET_IN_BUF, GET_REAL_ADDR, ENC_EXE, SET_CONFIG,
//                           FREE_BUF and @N the N-th such request of an instance (from 0; for OPEN
//                           the N-th open). A fault fails the request with MFC_RESULT_FAULT in word
//                           0 and the errno (EIO by default); OPEN and MMAP fail with the errno.
//
// Thread-safety: each instance serialises its requests; instances are independent. The
// record is shared by all instances and read with mfc_record().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/mfc.h"

namespace vexa::sim {

// What the encoder was set to by the last ENC_INIT that succeeded.
struct MfcEncoderSettings {
    int width = 0, height = 0;
    int keyint = 0;  // 0: only the first frame is an IDR
    int fps = 0;
    bool rate_control = false;
    int bitrate_kbps = 0, vbv_kbit = 0;
    int qp_min = 0, qp_max = 0;
    int qp_i = 0, qp_p = 0, qp_b = 0;  // fixed-QP mode
    int b_frames = 0, refs = 0;
    bool cabac = false, deblock = false;
    int alpha = 0, beta = 0;
    int slice_mbs = 0, slice_bytes = 0, slice_count = 0;
    bool intra_refresh = false, interlaced = false, transform_8x8 = false, aq = false;
    int level = 0;
    std::string profile;
};

struct MfcRecord {
    int opens = 0;              // instances opened since the start (or the last reset)
    int instances = 0;          // instances alive now (open, or closed with a mapping left)
    int mappings = 0;           // mappings alive now
    uint32_t mapping_word = 0;  // how a word names the last mapping (mfc_proc_word)
    int buffers = 0;            // driver buffers alive now (input, output, second)
    int left_at_close = 0;      // buffers still held when their instance's descriptor closed
    int inits = 0;
    mfc_block init{};  // the last ENC_INIT block as it arrived
    MfcEncoderSettings encoder;
    uint64_t frames_in = 0, frames_out = 0, idr_frames = 0;
    mfc_enc_exe exe{};          // the last ENC_EXE block as it arrived
    uint64_t exe_cpu_ns = 0;    // thread CPU time spent answering ENC_EXE ...
    uint64_t x264_cpu_ns = 0;   // ... and of it inside the H.264 encoder
    std::vector<int32_t> tags;  // the frame tag of every ENC_EXE, in order
    int configs = 0;
    mfc_config config{};  // the last SET_CONFIG block as it arrived
    int cache_sets = 0;
    int32_t cache = 0;
    int faults_fired = 0;
    int refused = 0;  // requests answered with a failure other than a fault
};

// A copy of the record; thread-safe. The reset clears what happened and keeps the counts of
// what is alive now.
MfcRecord mfc_record();
void reset_mfc_record();

}  // namespace vexa::sim
