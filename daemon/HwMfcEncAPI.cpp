// The codec API over the MFC driver's requests (see HwMfcEncAPI.h and drivers/mfc.h).
#include "HwMfcEncAPI.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "devcall.h"
#include "drivers/mfc.h"

namespace {

// The handle stores this value on creation.
constexpr uint32_t kMagic = 0x92241001;
constexpr uint32_t kInBufObtained = 0x01;
// Set once HwMfcEncInit has accepted the driver's answer; HwMfcEncClose reads it to decide whether
// there are an output buffer and a second buffer to give back.
constexpr uint32_t kInitialised = 0x10;

// The device path, shared by every instance in the process. The string is allocated once and never
// destroyed, so it stays usable even while other static objects are being torn down at exit. The
// reference is writable because HwMfcEncSetMFCName assigns through it.
std::string& node_name() {
    static std::string* name = new std::string(MFC_DEVICE_NODE);
    return *name;
}

// The encoder instance behind the opaque handle.
struct MfcHandle {
    uint32_t magic = kMagic;
    int fd = -1;
    int32_t width = 0, height = 0;
    int32_t out_size = 0;
    // Plane sizes in bytes without alignment padding; the padding shows only in the distance
    // between the two plane addresses.
    int32_t luma_size = 0, chroma_size = 0;
    uint32_t flags = 0;
    // The output buffer seen two ways: out_phys is the address given to the driver, out_offset the
    // distance from the start of the mapping from which the caller's pointer is built. Both must
    // describe the same buffer.
    uint32_t out_phys = 0;
    uint32_t out_offset = 0;
    // Came back from ENC_INIT together with the output buffer; it is kept only so the close can
    // free it.
    uint32_t second_buffer = 0;
    uint32_t in_luma_phys = 0, in_chroma_phys = 0;
    uint8_t* in_luma_virt = nullptr;
    uint8_t* in_chroma_virt = nullptr;
    // One mapping per instance. The input and output pointers handed to callers are computed from
    // it, so they die with HwMfcEncClose.
    uint8_t* mapping = nullptr;
    size_t map_len = 0;
    int32_t codec = 0;
    // next_tag goes out with each encode until HwMfcEncSetConfig changes it; last_tag is the one
    // the driver returned with the latest successful encode.
    int32_t next_tag = 0;
    int32_t last_tag = 0;
    int32_t result_words[2] = {0, 0};
    int32_t header_size = 0;
    int32_t encoded_size = 0;
    int32_t frame_type = 0;
    // 0 or 1: the half of the output buffer the next encode writes to. HwMfcEncGetOutBuf flips it,
    // not HwMfcEncExe.
    int out_half = 0;
    // Every input buffer the driver handed out, so the close gives each one back (the
    // record above names only the last).
    std::vector<uint8_t*> in_buffers;
};

// Turns the opaque pointer back into the instance. A null one is reported under the calling
// function's name and comes back as null, which callers turn into HW_MFC_ERR_ARG.
MfcHandle* handle_of(void* openHandle, const char* fn) {
    if (openHandle == nullptr) std::printf("%s] openHandle is NULL", fn);
    return static_cast<MfcHandle*>(openHandle);
}

// Sends one block to the driver, which writes its answer into the same block. Callers read failure
// from different places: the input buffer and address requests from the return value, ENC_INIT,
// ENC_EXE and SET_CONFIG from the block's result word, and the two requests of the open from both.
int request(MfcHandle* h, unsigned long number, mfc_block* block) {
    return vexa::dev::dev_ioctl(h->fd, number, block);
}

// Rounds up to the next multiple of MFC_IN_ALIGN; an exact multiple stays as it is and 0 stays 0.
// The mask works only while MFC_IN_ALIGN is a power of two.
uint32_t align_up(uint32_t size) {
    return (size + MFC_IN_ALIGN - 1) & ~(MFC_IN_ALIGN - 1);
}

// Shared body of both opens: checks the node, opens it, allocates the handle, sends the cache
// setting if ext is set, then asks for the mapping's size and maps it. Each step needs the one
// before, and a failure at any of them releases what was acquired and returns null.
void* open_instance(const char* fn, bool ext, int* cache) {
    std::printf("[%s] MFC Library Ver %d.%02d", fn, 1, 0);
    const char* path = node_name().c_str();
    struct stat st {};
    // Looked up before opening so that a missing node gets a message of its own, distinct from a
    // node that refuses to open.
    if (vexa::dev::dev_stat(path, &st) != 0) {
        std::printf("%s] MFC device node not exists", fn);
        return nullptr;
    }
    int fd = vexa::dev::dev_open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        std::printf("%s] MFC Open failure", fn);
        return nullptr;
    }
    // The non-throwing form keeps an allocation failure inside the C-style interface: the caller
    // gets null and no exception.
    MfcHandle* h = new (std::nothrow) MfcHandle;
    if (h == nullptr) {
        std::printf("%s] malloc failed.", fn);
        vexa::dev::dev_close(fd);
        return nullptr;
    }
    h->fd = fd;
    // Undoes the open and the allocation only. It serves steps up to the mapping; a failing step
    // added after the mapping succeeded would also have to unmap it. The descriptor is captured
    // separately, so deleting h first does no harm.
    auto fail = [&](const char* text) -> void* {
        std::printf("%s] %s", fn, text);
        delete h;
        vexa::dev::dev_close(fd);
        return nullptr;
    };
    if (ext) {
        mfc_block block{};
        block.buf_cache.cache = cache ? *cache : 0;
        // A null cache pointer sends no request and is treated as a failed one, so
        // HwMfcEncOpenExt(nullptr) returns null and the device is closed again.
        int rc = cache ? request(h, IOCTL_MFC_SET_BUF_CACHE, &block) : -1;
        if (rc < 0 || block.buf_cache.result != MFC_RESULT_OK)
            return fail("IOCTL_MFC_SET_BUF_CACHE failed");
    }
    mfc_block block{};
    // The size to map is the return value of the request itself, while word 0 of the block carries
    // the driver's result code; both have to be good.
    int size = request(h, IOCTL_MFC_GET_MMAP_SIZE, &block);
    if (size < 0 || block.word[0] != MFC_RESULT_OK) return fail("IOCTL_MFC_GET_MMAP_SIZE failed");
    void* map = vexa::dev::dev_mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                                    MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return fail("MFC 5.x driver address mapping failed");
    h->mapping = static_cast<uint8_t*>(map);
    h->map_len = static_cast<size_t>(size);
    return h;
}

// Word ranges of the three codecs' checks. Each returns the failure text or nullptr.
const char* check_h264(const HW_MFC_ENC_H264_PARAM& p) {
    const int32_t mode = p.slice_mode;
    // Mode 3 lies inside the span but is refused, which is why the values are listed instead of
    // compared with a range.
    if (mode != 0 && mode != 1 && mode != 2 && mode != 4)
        return "HwMfcEncInit] No such slice mode is supported";
    if (p.pad_luma > 255 || p.pad_cb > 255 || p.pad_cr > 255)
        return "HwMfcEncInit] No such Pad value is supported";
    if (p.frame_qp > 51 || p.frame_qp_p > 51) return "HwMfcEncInit] No such FrameQp is supported";
    if (p.min_qp > 51 || p.max_qp > 51) return "HwMfcEncInit] No such Min/Max QP is supported";
    if (p.frame_qp_b > 51) return "HwMfcEncInit] No such FrameQp is supported";
    if (p.b_frames > 2) return "HwMfcEncInit] No such BframeNum is supported";
    if (p.ref_frames > 2 || p.ref_frames_p > 2) return "HwMfcEncInit] No such ref Num is supported";
    // Magnitudes in 64 bits: the negation of INT32_MIN does not fit 32.
    auto magnitude = [](int32_t v) { return v < 0 ? -int64_t{v} : int64_t{v}; };
    // Offsets from -6 to 6 pass, so -6 is accepted and -7 refused.
    if (magnitude(p.loop_alpha) > 6 || magnitude(p.loop_beta) > 6)
        return "HwMfcEncInit] No such AlphaC0Offset or BetaOffset is supported";
    return nullptr;
}

// Words 0-17 of every codec's block in the H.264 block's names.
const HW_MFC_ENC_H264_PARAM& head(const void* param) {
    // Valid only because the three parameter blocks begin with the same 18 words. Anything past
    // word 17 has to be read through the codec's own type, since the layouts part there.
    return *static_cast<const HW_MFC_ENC_H264_PARAM*>(param);
}

// Checks for MPEG-4 and H.263, whose quantiser ends at 31 where H.264 goes to 51. The B-frame
// fields lie past the shared words, so they are read only when mpeg4 says the block has them.
const char* check_mpeg_family(const void* param, bool mpeg4) {
    const HW_MFC_ENC_H264_PARAM& p = head(param);
    if (p.min_qp > 31 || p.max_qp > 31) return "HwMfcEncInit] No such Min/Max QP is supported";
    if (p.pad_luma > 255 || p.pad_cb > 255 || p.pad_cr > 255)
        return "HwMfcEncInit] No such Pad value is supported";
    if (p.frame_qp > 31 || p.frame_qp_p > 31) return "HwMfcEncInit] No such FrameQp is supported";
    if (mpeg4) {
        const auto& m = *static_cast<const HW_MFC_ENC_MPEG4_PARAM*>(param);
        if (m.frame_qp_b > 31) return "HwMfcEncInit] No such FrameQp is supported";
        if (m.b_frames > 2) return "HwMfcEncInit] No such BframeNum is supported";
    }
    return nullptr;
}

// ENC_INIT words 1-19, which every codec fills from words 0-17 of its block.
void fill_common(mfc_enc_init& b, const HW_MFC_ENC_H264_PARAM& p) {
    b.codec = p.codec_type;
    b.width = p.width;
    b.height = p.height;
    b.gop = p.gop_length;
    b.frame_qp = p.frame_qp;
    b.frame_qp_p = p.frame_qp_p;
    b.frame_rc = p.frame_rc;
    b.bitrate = p.bitrate;
    b.min_qp = p.min_qp;
    b.max_qp = p.max_qp;
    b.rc_reaction = p.rc_reaction;
    b.slice_mode = p.slice_mode;
    b.intra_refresh = p.intra_refresh;
    b.pad_control = p.pad_control;
    b.pad_value[0] = p.pad_luma;
    b.pad_value[1] = p.pad_cb;
    b.pad_value[2] = p.pad_cr;
    b.frame_map = p.frame_map;
}

// Takes the shared words first, then those only the H.264 block supplies. Call it after check_h264
// has accepted the block, as nothing is checked here.
void fill_h264(mfc_enc_init& b, const HW_MFC_ENC_H264_PARAM& p) {
    fill_common(b, p);
    b.slice_arg = p.slice_arg;
    b.profile_level[0] = p.profile_level[0];
    b.profile_level[1] = p.profile_level[1];
    b.frame_qp_b = p.frame_qp_b;
    b.b_frames = p.b_frames;
    b.interlace = p.interlace;
    b.ref_frames = p.ref_frames;
    b.ref_frames_p = p.ref_frames_p;
    b.frame_rate = p.frame_rate;
    b.rc_switch[0] = p.mb_rc;
    // The request has five switches in a row: mb_rc takes slot 0, and the block's rc_switch[0] to
    // [3] move up to slots 1 to 4.
    for (int i = 0; i < 4; ++i) b.rc_switch[i + 1] = p.rc_switch[i];
    b.loop_filter = p.loop_filter;
    b.loop_alpha = p.loop_alpha;
    b.loop_beta = p.loop_beta;
    b.entropy = p.entropy;
    b.transform_8x8 = p.transform_8x8;
    // These two words are fixed and do not come from the caller's block; the other two codecs
    // leave them unset.
    b.init_word47 = 300;
    b.init_word48 = 170;
}

// Fields of the MPEG-4 block named by position feed the named request words: word 25 gives
// interlace, words 21 and 22 the two reference counts. Words not assigned here stay as they were
// in the caller's fresh block.
void fill_mpeg4(mfc_enc_init& b, const HW_MFC_ENC_MPEG4_PARAM& m) {
    fill_common(b, head(&m));
    b.slice_arg = m.slice_arg;
    b.profile_level[0] = m.profile_level[0];
    b.profile_level[1] = m.profile_level[1];
    b.frame_qp_b = m.frame_qp_b;
    b.b_frames = m.b_frames;
    b.interlace = m.word25;
    b.ref_frames = m.word21;
    b.ref_frames_p = m.word22;
}

// H.263 adds just one word of its own, word 18, as the first profile_level entry.
void fill_h263(mfc_enc_init& b, const HW_MFC_ENC_H263_PARAM& m) {
    fill_common(b, head(&m));
    b.slice_arg = 0;
    b.profile_level[0] = m.word18;
}

}  // namespace

void* HwMfcEncOpen() {
    return open_instance("HwMfcEncOpen", false, nullptr);
}

void* HwMfcEncOpenExt(int* cache) {
    return open_instance("HwMfcEncOpenExt", true, cache);
}

// Checks the caller's block, translates it into an ENC_INIT request and records the output buffer
// the driver answers with. It has to succeed before the first encode, and HwMfcEncGetInBuf depends
// on the width and height stored here.
int HwMfcEncInit(void* openHandle, void* param) {
    MfcHandle* h = handle_of(openHandle, "HwMfcEncInit");
    if (h == nullptr) return HW_MFC_ERR_ARG;
    if (param == nullptr) {
        std::printf("HwMfcEncInit] param is NULL");
        return HW_MFC_ERR_ARG;
    }
    // A new stream starts in the first half of the output buffer.
    h->out_half = 0;
    const int32_t codec = head(param).codec_type;
    if (codec != MFC_CODEC_H264 && codec != MFC_CODEC_MPEG4 && codec != MFC_CODEC_H263) {
        std::printf("HwMfcEncInit] Undefined codec type");
        return HW_MFC_ERR_ARG;
    }
    // Kept because every ENC_EXE request names the codec again.
    h->codec = codec;
    std::printf("HwMfcEncInit] Encode Init start");
    std::printf(codec == MFC_CODEC_MPEG4  ? "HwMfcEncInit] MPEG4 Encode"
                : codec == MFC_CODEC_H263 ? "HwMfcEncInit] H263 Encode"
                                          : "HwMfcEncInit] H264 Encode");
    h->width = head(param).width;
    h->height = head(param).height;

    mfc_block block{};
    const char* refused = nullptr;
    switch (h->codec) {
        case MFC_CODEC_H264:
            refused = check_h264(head(param));
            if (!refused) fill_h264(block.enc_init, head(param));
            break;
        case MFC_CODEC_MPEG4:
            refused = check_mpeg_family(param, true);
            if (!refused) fill_mpeg4(block.enc_init, *static_cast<HW_MFC_ENC_MPEG4_PARAM*>(param));
            break;
        case MFC_CODEC_H263:
            refused = check_mpeg_family(param, false);
            if (!refused) fill_h263(block.enc_init, *static_cast<HW_MFC_ENC_H263_PARAM*>(param));
            break;
        default:
            refused = "HwMfcEncInit] No such codec type is supported";
    }
    if (refused != nullptr) {
        std::printf("%s", refused);
        return HW_MFC_ERR_ARG;
    }

    block.enc_init.mapping = mfc_proc_word(h->mapping, h->mapping);
    request(h, IOCTL_MFC_ENC_INIT, &block);
    if (block.enc_init.result != MFC_RESULT_OK) {
        std::printf("HwMfcEncInit] IOCTL_MFC_ENC_INIT failed");
        return HW_MFC_ERR_INIT;
    }
    const mfc_enc_init& r = block.enc_init;
    // The output buffer and the header in it must lie inside the mapping: every output
    // record points there.
    if (uint64_t{r.out_offset} + MFC_OUT_BUF_SIZE > h->map_len || r.header_size < 0 ||
        static_cast<uint32_t>(r.header_size) > MFC_OUT_HALF) {
        std::printf("HwMfcEncInit] IOCTL_MFC_ENC_INIT gave an output buffer outside the mapping");
        return HW_MFC_ERR_INIT;
    }
    // The output record and the flag are written only after the answer has passed the checks, so a
    // refused answer leaves the previous ones in place.
    h->out_offset = r.out_offset;
    h->second_buffer = r.second_buffer;
    h->out_phys = r.out_phys;
    h->header_size = r.header_size;
    // Until the first encode, HwMfcEncGetOutBuf therefore reports the header size with an encoded
    // size of 0.
    h->encoded_size = 0;
    h->out_size = static_cast<int32_t>(MFC_OUT_BUF_SIZE);
    h->flags |= kInitialised;
    return HW_MFC_OK;
}

// Asks the driver for one buffer holding both planes, finds its physical address and makes it the
// current input. Call it after HwMfcEncInit. Each call obtains another buffer, and all of them
// stay allocated until the close.
int HwMfcEncGetInBuf(void* openHandle, HW_MFC_ENC_INBUF* input) {
    MfcHandle* h = handle_of(openHandle, "HwMfcEncGetInBuf");
    if (h == nullptr) return HW_MFC_ERR_ARG;
    if (input == nullptr) {
        std::printf("HwMfcEncGetInBuf] input is NULL");
        return HW_MFC_ERR_ARG;
    }
    // Sizes in 64 bits: the width and height have no lower bound and no product limit.
    const int64_t luma = int64_t{h->width} * h->height;
    // Chroma is half the luma size, as in 4:2:0: 1920 x 1080 gives 2073600 bytes of luma and
    // 1036800 of chroma.
    const int64_t chroma = luma >> 1;
    // A single negative dimension makes the product negative. The upper limit keeps the request's
    // signed 32-bit size valid: 0x40000000 of luma and 0x20000000 of chroma make 0x60000000, which
    // leaves room for the padding.
    if (luma < 0 || luma > 0x40000000) {
        std::printf("HwMfcEncGetInBuf] IOCTL_MFC_GET_IN_BUF failed");
        return HW_MFC_ERR_INBUF;
    }
    const uint32_t aligned_y = align_up(static_cast<uint32_t>(luma));
    const uint32_t aligned_c = align_up(static_cast<uint32_t>(chroma));
    std::printf("%s => aligned_y_size:%08x, aligned_c_size:%08x\n", "HwMfcEncGetInBuf", aligned_y,
                aligned_c);

    mfc_block block{};
    block.in_buf.kind = 2;
    block.in_buf.size = static_cast<int32_t>(aligned_y + aligned_c);
    block.in_buf.mapping = mfc_proc_word(h->mapping, h->mapping);
    // The driver's offset is checked against the mapping before any pointer is made from it; the
    // sum is taken in 64 bits so that a large offset cannot wrap round to a small one.
    if (request(h, IOCTL_MFC_GET_IN_BUF, &block) < 0 ||
        uint64_t{block.in_buf.offset} + aligned_y + aligned_c > h->map_len) {
        std::printf("HwMfcEncGetInBuf] IOCTL_MFC_GET_IN_BUF failed");
        return HW_MFC_ERR_INBUF;
    }
    uint8_t* luma_virt = h->mapping + block.in_buf.offset;
    try {
        // Noted before the address is requested, so if that request fails the close still returns
        // the buffer and the error path needs no release of its own.
        h->in_buffers.push_back(luma_virt);
    } catch (const std::bad_alloc&) {
        // Without a note of it the close could not give the buffer back: give it back now.
        mfc_block back{};
        back.free_buf.buffer = mfc_proc_word(luma_virt, h->mapping);
        request(h, IOCTL_MFC_FREE_BUF, &back);
        std::printf("HwMfcEncGetInBuf] IOCTL_MFC_GET_IN_BUF failed");
        return HW_MFC_ERR_INBUF;
    }

    mfc_block addr{};
    addr.real_addr.offset = block.in_buf.offset;
    if (request(h, IOCTL_MFC_GET_REAL_ADDR, &addr) < 0) {
        std::printf("HwMfcEncGetInBuf] IOCTL_MFC_GET_REAL_ADDR failed");
        return HW_MFC_ERR_INBUF;
    }
    // The current input changes only once both requests have succeeded. Chroma starts after the
    // padded luma, in the virtual and the physical addresses alike, so the two views stay in step.
    h->in_luma_virt = luma_virt;
    h->in_chroma_virt = luma_virt + aligned_y;
    h->in_luma_phys = addr.real_addr.phys;
    h->in_chroma_phys = addr.real_addr.phys + aligned_y;
    h->luma_size = static_cast<int32_t>(luma);
    h->chroma_size = static_cast<int32_t>(chroma);
    h->flags |= kInBufObtained;
    *input = HW_MFC_ENC_INBUF{h->in_luma_phys,   h->in_chroma_phys, h->in_luma_virt,
                              h->in_chroma_virt, h->luma_size,      h->chroma_size};
    return HW_MFC_OK;
}

// Makes a buffer of the caller's the current input, typically to switch between several obtained
// earlier. Encoding uses only the two physical addresses. The list of buffers to free is not
// touched, so the driver's own buffers are still returned at the close.
int HwMfcEncSetInBuf(void* openHandle, HW_MFC_ENC_INBUF* input) {
    MfcHandle* h = handle_of(openHandle, "HwMfcEncSetInBuf");
    if (h == nullptr) return HW_MFC_ERR_ARG;
    if (input == nullptr) {
        std::printf("HwMfcEncSetInBuf] input is NULL");
        return HW_MFC_ERR_ARG;
    }
    h->in_luma_phys = input->luma_phys;
    h->in_chroma_phys = input->chroma_phys;
    h->in_luma_virt = input->luma_virt;
    h->in_chroma_virt = input->chroma_virt;
    h->luma_size = input->luma_size;
    h->chroma_size = input->chroma_size;
    return HW_MFC_OK;
}

// Encodes the current input picture into the current half of the output buffer and keeps the
// results for HwMfcEncGetOutBuf. A second call without fetching the output in between writes over
// the same half. On failure the results of the previous encode remain.
int HwMfcEncExe(void* openHandle) {
    MfcHandle* h = handle_of(openHandle, "HwMfcEncExe");
    if (h == nullptr) return HW_MFC_ERR_ARG;
    mfc_block block{};
    // A reference into the block, so after the request b shows the driver's answer.
    mfc_enc_exe& b = block.enc_exe;
    b.codec = h->codec;
    b.in_luma = h->in_luma_phys;
    b.in_chroma = h->in_chroma_phys;
    b.out_start = h->out_phys + (h->out_half ? MFC_OUT_HALF : 0);
    // Each encode stays in its own half: the other half holds the output handed out last,
    // which its user may still read.
    b.out_end = b.out_start + MFC_OUT_HALF;
    b.frame_tag = h->next_tag;
    request(h, IOCTL_MFC_ENC_EXE, &block);
    if (b.result != MFC_RESULT_OK) {
        std::printf("HwMfcEncExe] IOCTL_MFC_ENC_EXE failed(ret : %d)", b.result);
        return HW_MFC_ERR_ENCODE;
    }
    // The bytes must lie in the half and inside the mapping, where the record will point.
    const uint64_t start = uint64_t{h->out_offset} + (h->out_half ? MFC_OUT_HALF : 0);
    // HwMfcEncSetOutBuf may have moved the offset since the initialisation checked it, so the end
    // is compared with the mapping again. The negative test comes first because the casts to
    // unsigned rely on it.
    if (b.encoded_size < 0 || static_cast<uint32_t>(b.encoded_size) > MFC_OUT_HALF ||
        start + static_cast<uint32_t>(b.encoded_size) > h->map_len) {
        std::printf("HwMfcEncExe] IOCTL_MFC_ENC_EXE gave a size outside the output half(%d)",
                    b.encoded_size);
        return HW_MFC_ERR_ENCODE;
    }
    h->frame_type = b.frame_type;
    h->encoded_size = b.encoded_size;
    h->last_tag = b.out_tag;
    h->result_words[0] = b.result_words[0];
    h->result_words[1] = b.result_words[1];
    return HW_MFC_OK;
}

// Describes the half last written and then moves on to the other. Fetch once per encode: a second
// fetch would pair the same sizes with the other half's address.
int HwMfcEncGetOutBuf(void* openHandle, HW_MFC_ENC_OUTBUF* output) {
    MfcHandle* h = handle_of(openHandle, "HwMfcEncGetOutBuf");
    if (h == nullptr) return HW_MFC_ERR_ARG;
    if (output == nullptr) {
        std::printf("HwMfcEncGetOutBuf] output is NULL");
        return HW_MFC_ERR_ARG;
    }
    const uint32_t half = h->out_half ? MFC_OUT_HALF : 0;
    output->encoded_size = h->encoded_size;
    output->header_size = h->header_size;
    output->frame_type = h->frame_type;
    output->phys = h->out_phys + half;
    output->virt = h->mapping + h->out_offset + half;
    output->result_words[0] = h->result_words[0];
    output->result_words[1] = h->result_words[1];
    // Fetching right after initialisation returns the first half with the header and sets this to
    // 1; the first encode then fills the second half, its fetch sets this back to 0, and the next
    // encode uses the first half again.
    h->out_half ^= 1;
    return HW_MFC_OK;
}

// The frame tag is only stored here and travels with later encodes; any other id goes to the
// driver at once. values must hold three ints for HW_MFC_CONF_THREE and one for the rest.
int HwMfcEncSetConfig(void* openHandle, int id, int* values) {
    MfcHandle* h = handle_of(openHandle, "HwMfcEncSetConfig");
    if (h == nullptr) return HW_MFC_ERR_ARG;
    if (values == nullptr) {
        std::printf("HwMfcEncSetConfig] value is NULL");
        return HW_MFC_ERR_ARG;
    }
    if (id == HW_MFC_CONF_FRAME_TAG) {
        h->next_tag = values[0];
        return HW_MFC_OK;
    }
    mfc_block block{};
    block.config.id = id;
    block.config.value[0] = values[0];
    if (id == HW_MFC_CONF_THREE) {
        block.config.value[1] = values[1];
        block.config.value[2] = values[2];
    }
    request(h, IOCTL_MFC_SET_CONFIG, &block);
    if (block.config.result != MFC_RESULT_OK) {
        std::printf("HwMfcEncSetConfig] IOCTL_MFC_SET_CONFIG failed(ret : %d)",
                    block.config.result);
        return HW_MFC_ERR_CONFIG;
    }
    return HW_MFC_OK;
}

// Answers from the handle without asking the driver. The output tag is the only id it knows, and
// it is 0 before the first successful encode.
int HwMfcEncGetConfig(void* openHandle, int id, int* value) {
    MfcHandle* h = handle_of(openHandle, "HwMfcEncGetConfig");
    if (h == nullptr) return HW_MFC_ERR_ARG;
    if (value == nullptr) {
        std::printf("HwMfcEncGetConfig] value is NULL");
        return HW_MFC_ERR_ARG;
    }
    if (id != HW_MFC_CONF_OUT_TAG) {
        std::printf("HwMfcEncGetConfig] No such conf_type is supported.");
        return HW_MFC_ERR_ARG;
    }
    *value = h->last_tag;
    return HW_MFC_OK;
}

// Redirects later encodes and output records to another place. phys and offset must name the same
// memory: the driver writes through the first, the caller reads through the second.
int HwMfcEncSetOutBuf(void* openHandle, uint32_t phys, uint32_t offset, int size) {
    MfcHandle* h = handle_of(openHandle, "HwMfcEncSetOutBuf");
    if (h == nullptr) return HW_MFC_ERR_ARG;
    h->out_phys = phys;
    h->out_offset = offset;
    h->out_size = size;
    return HW_MFC_OK;
}

// Gives the buffers back, then unmaps, closes and frees the handle. The order matters: the free
// requests need the open descriptor and the mapping's address. The handle and every pointer
// obtained through it are invalid afterwards.
int HwMfcEncClose(void* openHandle) {
    MfcHandle* h = handle_of(openHandle, "HwMfcEncClose");
    if (h == nullptr) return HW_MFC_ERR_ARG;
    auto give_back = [h](uint32_t buffer) {
        mfc_block block{};
        block.free_buf.buffer = buffer;
        request(h, IOCTL_MFC_FREE_BUF, &block);
    };
    // Every input buffer, not only the last one the flag speaks for.
    for (uint8_t* luma : h->in_buffers) give_back(mfc_proc_word(luma, h->mapping));
    // Without a successful initialisation these two fields were never filled by the driver, so
    // there is nothing to return. They go back in the form ENC_INIT gave them, unlike the input
    // buffers, which are converted from pointers.
    if (h->flags & kInitialised) {
        give_back(h->out_offset);
        give_back(h->second_buffer);
    }
    h->flags = 0;
    vexa::dev::dev_munmap(h->mapping, h->map_len);
    vexa::dev::dev_close(h->fd);
    delete h;
    return HW_MFC_OK;
}

// Takes a copy of the path for later opens; instances already open keep their device. A null path
// leaves the current name in place.
void HwMfcEncSetMFCName(const char* path) {
    if (path != nullptr) node_name() = path;
}
