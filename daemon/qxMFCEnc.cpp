// The daemon's H.264 encoder on the codec API (see qxMFCEnc.h).
#include "qxMFCEnc.h"

#include <cstdio>

#include "mfc.h"
#include "v4lio.h"
#include "vthr.h"

namespace {

constexpr const char* kEncodeFn = "int qxMFCEnc::encode(v4lcap_buffer*, _ENC_OMX_DATA*)";

// Built-in values; each setting above 0 replaces its value.
constexpr int32_t kBitrate = 2000000;
constexpr int32_t kMaxQp = 50;
constexpr int32_t kMinQp = 25;
constexpr int32_t kFrameQp = 27;
// Both follow kFrameQp: 27 + 13 = 40 here, and 27 + 23 = 50 for the next one, which just reaches
// kMaxQp.
constexpr int32_t kFrameQpP = kFrameQp + 13;
constexpr int32_t kFrameQpB = kFrameQp + 23;

}  // namespace

qxMFCEnc::qxMFCEnc() = default;

qxMFCEnc::~qxMFCEnc() {
    if (m_handle != nullptr) close_device();
}

void qxMFCEnc::Set_H264Enc_Param(HW_MFC_ENC_H264_PARAM* p) {
    const int idx = g_resolution_idx.load();
    // Row 6 is the -1,-1 end mark. It and any other index outside 0 to 5 give a size of 0x0
    // instead of a negative one or a read past the table.
    const bool row = idx >= 0 && idx < 6;
    const int fps = g_cam_fps.load();
    *p = HW_MFC_ENC_H264_PARAM{};
    p->codec_type = 12;
    p->width = row ? g_resolution[idx].width : 0;
    p->height = row ? g_resolution[idx].height : 0;
    // As long as the frame rate, so a group of pictures spans one second: 30 frames at 30 fps.
    p->gop_length = fps;
    p->slice_mode = 0;
    p->intra_refresh = 0;
    p->frame_rc = 1;
    p->bitrate = kBitrate;
    p->frame_qp = kFrameQp;
    p->frame_qp_p = kFrameQpP;
    p->max_qp = kMaxQp;
    p->min_qp = kMinQp;
    p->rc_reaction = 10;
    p->profile_level[0] = 32;
    p->profile_level[1] = 1;
    p->frame_qp_b = kFrameQpB;
    p->frame_rate = fps;
    p->ref_frames = 1;
    p->ref_frames_p = 1;
    p->loop_filter = 1;
    p->mb_rc = 1;
    for (int32_t& s : p->rc_switch) s = 1;

    // The overrides, in this order; each clamp only where its own setting replaced the value.
    if (int v = trBitrate.load(); v > 0) p->bitrate = v;
    // The limits are replaced before the frame values, because the clamps below compare against
    // the limits finally in force.
    if (int v = trQSCodeMax.load(); v > 0) p->max_qp = v;
    if (int v = trQSCodeMin.load(); v > 0) p->min_qp = v;
    // With a minimum of 25, a setting of 20 becomes 26. Only the lower limit is applied here and
    // only the upper one to the P value, where 55 against a maximum of 50 becomes 49; the B value
    // is taken as set.
    if (int v = trFrameQp.load(); v > 0) {
        p->frame_qp = v;
        if (p->frame_qp <= p->min_qp) p->frame_qp = p->min_qp + 1;
    }
    if (int v = trFrameQp_P.load(); v > 0) {
        p->frame_qp_p = v;
        if (p->frame_qp_p >= p->max_qp) p->frame_qp_p = p->max_qp - 1;
    }
    if (int v = trFrameQp_B.load(); v > 0) p->frame_qp_b = v;
}

int qxMFCEnc::open_device() {
    if (m_handle != nullptr) close_device();
    m_handle = HwMfcEncOpen();
    if (m_handle == nullptr) {
        std::puts("MFC Open Error");
        return -1;
    }
    return 0;
}

int qxMFCEnc::init_device() {
    if (m_handle == nullptr) {
        std::puts("MFC Not Opened!");
        return -1;
    }
    // Cleared first, so the next encode() hands out the new stream's header before any picture.
    m_header_done = 0;
    m_frame_tag = 0;
    Set_H264Enc_Param(&m_param);
    if (HwMfcEncInit(m_handle, &m_param) != HW_MFC_OK) {
        std::puts("MFC Init Error");
        return -1;
    }
    for (HW_MFC_ENC_INBUF& in : m_inbuf) {
        if (HwMfcEncGetInBuf(m_handle, &in) != HW_MFC_OK) {
            std::puts("MFC Init Error2");
            return -1;
        }
    }
    return 0;
}

int qxMFCEnc::encode(v4lcap_buffer* frame, _ENC_OMX_DATA* out) {
    if (out == nullptr) return -1;
    HW_MFC_ENC_OUTBUF result{};
    // A frame passed with this call is not encoded and may be null; the caller must pass it again
    // to get it into the stream.
    if (!m_header_done) {
        // The header lies in output half 0 since the initialisation; nothing is encoded.
        if (HwMfcEncGetOutBuf(m_handle, &result) != HW_MFC_OK) {
            std::printf("%s - HwMfcEncGetOutBuf Failed\n", kEncodeFn);
            return -1;
        }
        *out = _ENC_OMX_DATA{};
        out->data = result.virt;
        out->alloc_len = out->data_len = static_cast<uint32_t>(result.header_size);
        out->timestamp = 0;
        out->flags = ENC_FLAG_CODEC_CONFIG | ENC_FLAG_END_OF_FRAME;
        m_header_done = 1;
        return 0;
    }
    if (frame == nullptr) return -1;
    // Only the two physical addresses are replaced; the rest of the record stays as init_device()
    // obtained it. Of the five input buffers, only this first one is used.
    m_inbuf[0].luma_phys = frame->phys_y;
    m_inbuf[0].chroma_phys = frame->phys_cbcr;
    if (HwMfcEncSetInBuf(m_handle, &m_inbuf[0]) != HW_MFC_OK) {
        std::puts("Error : HwMfcEncSetInBuf() ");
        return -1;
    }
    HwMfcEncSetConfig(m_handle, HW_MFC_CONF_FRAME_TAG, &m_frame_tag);
    if (HwMfcEncExe(m_handle) != HW_MFC_OK) {
        std::printf("In %s : HwMfcEncExe OR HwMfcEncGetOutBuf Failed!!!\n", kEncodeFn);
        return -1;
    }
    // Tags run from 0 to 16 and start over. A failed encode returns earlier, so its tag is used
    // again for the next frame.
    m_frame_tag = (m_frame_tag + 1) % 17;
    if (HwMfcEncGetOutBuf(m_handle, &result) != HW_MFC_OK) return -1;
    *out = _ENC_OMX_DATA{};
    out->data = result.virt;
    out->alloc_len = out->data_len = static_cast<uint32_t>(result.encoded_size);
    out->used_len = 0;
    // Frame type 1 gives 0x10 | 0x20 = 0x30, any other type 0x10.
    out->flags = ENC_FLAG_END_OF_FRAME | (result.frame_type == 1 ? ENC_FLAG_SYNC_FRAME : 0);
    return 0;
}

int qxMFCEnc::close_device() {
    if (m_handle == nullptr) return 0;
    if (HwMfcEncClose(m_handle) != HW_MFC_OK) {
        std::puts("MFC Close Error");
        return -1;
    }
    // Cleared only after a successful close, so after a failure is_open() stays true and the close
    // can be tried again.
    m_handle = nullptr;
    return 0;
}
