// The daemon's H.264 hardware encoder: one codec API instance fed by camera frames.
//
// The TV thread (control server) opens and initialises the encoder while the encoder state
// g_enc_on is 0; the camera thread encodes, restarts and closes it while the state is not
// 0. The two never use the object at the same time (the session control in unit mfc orders
// them). Frames are never copied: the codec reads the capture buffer by its physical
// addresses, so the buffer must stay dequeued until encode() has returned.
#pragma once

#include <cstdint>

#include "HwMfcEncAPI.h"

struct v4lcap_buffer;

// Flag bits of an encoder output record.
constexpr uint32_t ENC_FLAG_CODEC_CONFIG = 0x80;  // the record holds the stream header
constexpr uint32_t ENC_FLAG_END_OF_FRAME = 0x10;
constexpr uint32_t ENC_FLAG_SYNC_FRAME = 0x20;  // an I-frame

// One encoder output. `data` points into the codec's mapped output buffer and begins with
// the start code 00 00 00 01. The bytes stay valid until the second following encode()
// (the next encode into the same half) or close_device(), whichever comes first; callers
// copy what they keep.
struct _ENC_OMX_DATA {
    uint8_t* data;
    uint32_t alloc_len;
    uint32_t data_len;
    uint32_t used_len;
    uint32_t spare[2];
    uint32_t flags;
    int64_t timestamp;  // not used by the daemon
};

class qxMFCEnc {
public:
    qxMFCEnc();
    virtual ~qxMFCEnc();
    qxMFCEnc(const qxMFCEnc&) = delete;
    qxMFCEnc& operator=(const qxMFCEnc&) = delete;

    // Closes an open instance first, then opens the codec. 0, or -1 ("MFC Open Error").
    int open_device();
    // Builds the parameter block, initialises the codec, obtains the five input buffers.
    // 0 or -1; the next encode() returns the stream header.
    int init_device();
    // One output record: the stream header at the first call after init_device(), then
    // the encoded `frame`. 0 or -1 (the state is left as it was).
    int encode(v4lcap_buffer* frame, _ENC_OMX_DATA* out);
    // 0 (also when closed) or -1 ("MFC Close Error", the handle kept).
    int close_device();

    // Fills a parameter block from the built-in values, the camera's resolution and frame
    // rate and the encoder settings (trBitrate and the QP settings, unit mfc).
    void Set_H264Enc_Param(HW_MFC_ENC_H264_PARAM* param);

    // For tests and the session control: whether a handle is open.
    bool is_open() const { return m_handle != nullptr; }
    // The picture size of the last initialisation: the only size of frame it can take.
    int width() const { return m_param.width; }
    int height() const { return m_param.height; }

private:
    void* m_handle = nullptr;
    HW_MFC_ENC_H264_PARAM m_param{};
    HW_MFC_ENC_INBUF m_inbuf[5]{};
    uint8_t m_header_done = 0;
    int32_t m_frame_tag = 0;
};
