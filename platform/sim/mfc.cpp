// The simulated codec driver (see mfc.h): the shared buffer in the arena, libx264 behind it.
#include "sim/mfc.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <optional>
#include <vector>

#include <x264.h>

#include "devcall.h"
#include "sim/physmem.h"
#include "sim/control.h"
#include "sim/faults.h"
#include "sim/settings.h"
#include "sim/state.h"

namespace vexa::sim {

namespace {

// Simulates an H.264 codec device whose input and output buffers share one block of board memory.
// MfcNode reads the settings at open, allocates the block and creates an MfcDevice that owns it;
// ioctl then sends each known request through fault injection to its handler. A client has to map
// the block before asking for buffers or for ENC_INIT, and ENC_EXE needs a successful ENC_INIT.
// Frames are read from the arena by physical address, encoded by x264 and written back as slices.
// The node state and the MfcRecord are shared between instances and have their own locks, while an
// instance's mutex covers its buffers, mappings and encoder.
enum Req {
    kOpen,
    kGetMmapSize,
    kSetBufCache,
    kMmap,
    kEncInit,
    kGetInBuf,
    kGetRealAddr,
    kEncExe,
    kSetConfig,
    kFreeBuf,
    kRequests
};
// Pairs rule names with ids, so the order here does not matter. kRequests has no entry because it
// is the number of kinds and sizes calls_.
const FaultName kRequestNames[] = {{"OPEN", kOpen},
                                   {"GET_MMAP_SIZE", kGetMmapSize},
                                   {"SET_BUF_CACHE", kSetBufCache},
                                   {"MMAP", kMmap},
                                   {"ENC_INIT", kEncInit},
                                   {"GET_IN_BUF", kGetInBuf},
                                   {"GET_REAL_ADDR", kGetRealAddr},
                                   {"ENC_EXE", kEncExe},
                                   {"SET_CONFIG", kSetConfig},
                                   {"FREE_BUF", kFreeBuf}};

constexpr uint32_t kDefaultMmapSize = 0x3000000;
// A configured size below this is replaced by the default, not raised to this minimum.
constexpr uint32_t kMinMmapSize = 0x400000;
constexpr uint32_t kSecondBufferSize = 0x10000;

enum class NodeKind { Chr, Absent, Regular };
// Indexed by the value of NodeKind, so both must keep the same order; read_node_kind and mfc_verb
// cast the index back to the enum.
const char* const kNodeNames[] = {"chr", "absent", "regular"};

struct MfcSettings {
    NodeKind node = NodeKind::Chr;
    uint32_t mmap_size = kDefaultMmapSize;
};

// The node: its published state and what the run-time control set over the environment.
struct MfcNodeState {
    DeviceState& state = DeviceState::of(MFC_DEVICE_NODE);
    FaultTable faults;  // the rules in force, replaced at each open unless overridden
    // Guards the two override fields below. The fault table has a lock of its own, which lets a
    // request check for faults without taking this one.
    std::mutex mutex;
    std::optional<NodeKind> node_override;
    bool faults_override = false;
};

MfcNodeState& node_state() {
    static MfcNodeState* st = new MfcNodeState;  // never destroyed, as the seam's registry
    return *st;
}

// The run-time override wins over the environment, and an unknown value falls back to chr with a
// message. The value is looked up afresh at each call, so a change is seen by the next stat or
// open without touching devices already open.
NodeKind read_node_kind() {
    {
        MfcNodeState& st = node_state();
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.node_override) return *st.node_override;
    }
    std::string v = env_text("VEXA_SIM_MFC_NODE");
    for (int k = 0; k < 3; ++k)
        if (v == kNodeNames[k]) return static_cast<NodeKind>(k);
    if (!v.empty())
        std::fprintf(stderr, "[sim] VEXA_SIM_MFC_NODE=\"%s\" is not chr, absent or regular\n",
                     v.c_str());
    return NodeKind::Chr;
}

// The settings of an open; the fault rules go to the node's table.
MfcSettings read_settings() {
    MfcSettings s;
    s.node = read_node_kind();
    s.mmap_size = env_u32("VEXA_SIM_MFC_MMAP_SIZE", kDefaultMmapSize);
    if (s.mmap_size < kMinMmapSize) {
        std::fprintf(stderr, "[sim] VEXA_SIM_MFC_MMAP_SIZE below %#x; using %#x\n", kMinMmapSize,
                     kDefaultMmapSize);
        s.mmap_size = kDefaultMmapSize;
    }
    MfcNodeState& st = node_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    // Loading the rules at each open also starts their counts afresh: "ENC_EXE*2" has two firings
    // again after the next open. With an override the table is left alone, and its counts run on
    // across opens.
    if (!st.faults_override) {
        std::string bad;
        st.faults.replace(parse_fault_rules(env_text("VEXA_SIM_MFC_FAIL"), kRequestNames, &bad));
        // Items that cannot be read are reported while the others stay in force, unlike the "fail"
        // verb, which refuses the whole list.
        if (!bad.empty())
            std::fprintf(stderr, "[sim] VEXA_SIM_MFC_FAIL: cannot read \"%s\"\n", bad.c_str());
    }
    return s;
}

struct Shared {
    std::mutex mutex;
    MfcRecord record;
};

Shared& shared() {
    static Shared* s = new Shared;  // never destroyed: instances may outlive static dtors
    return *s;
}

// Runs `f` on the shared record with its mutex held. `f` must not call record, mfc_record or
// reset_mfc_record, since locking the mutex again would deadlock.
template <typename F>
void record(F&& f) {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    f(s.record);
}

// Counts the CPU time of the calling thread alone, so waiting and other threads' work are left
// out.
int64_t thread_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void record_fault() {
    record([](MfcRecord& r) { ++r.faults_fired; });
}

// A fault on request `r` (the `index`-th of its kind): its errno, else 0; counted.
int fire_fault(Req r, int index) {
    // Taking the fault uses up one of its firings, so this must be called once per request. A
    // firing is entered both in the published state and in the record.
    int err = node_state().faults.take(r, index);
    if (err) {
        node_state().state.add("faults_fired");
        record_fault();
    }
    return err;
}

void x264_log(void*, int level, const char* format, va_list args) {
    // x264 numbers its levels upwards from the most severe, so a greater value is a less important
    // message.
    if (level > X264_LOG_ERROR) return;
    std::fprintf(stderr, "[sim] mfc: x264: ");
    std::vfprintf(stderr, format, args);
}

// Writes `nal`'s payload behind a 4-byte start code at `out` (room `room`); the bytes
// written, or -1 when they do not fit.
int put_nal(const x264_nal_t& nal, uint8_t* out, int64_t room) {
    const uint8_t* p = nal.p_payload;
    int n = nal.i_payload;
    // NAL units can arrive with a start code of three or four bytes; it is taken off and replaced
    // so that the output has the four-byte form throughout. A 14-byte payload beginning 00 00 01
    // loses 3 bytes and is written as 4 + 11 = 15. The room is checked before the first byte is
    // written.
    int skip = n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1 ? 4
               : n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1            ? 3
                                                                          : 0;
    const int64_t size = 4 + (n - skip);
    if (size > room) return -1;
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    std::memcpy(out, kStart, 4);
    std::memcpy(out + 4, p + skip, n - skip);
    return static_cast<int>(size);
}

// A regular file standing at the node's path: opens, but speaks no request.
class PlainFile : public dev::Device {
public:
    // The eventfd supplies a real descriptor number for the caller to hold; no data passes through
    // it.
    PlainFile() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { node_state().state.add("open"); }
    ~PlainFile() override { release(); }
    int fd() const override { return fd_; }
    int ioctl(unsigned long, void*) override { return -ENOTTY; }
    void release() override {
        if (fd_ >= 0) {
            ::close(fd_);
            node_state().state.add("open", -1);
        }
        // Marks the file as released, so the destructor's call after an explicit release neither
        // closes the descriptor nor lowers the count a second time.
        fd_ = -1;
    }

private:
    int fd_;
};

class MfcDevice : public dev::Device {
public:
    // Takes over the arena block at `phys`, which the destructor gives back. Counts are raised
    // here even if eventfd failed, because the destructor lowers them in that case too.
    MfcDevice(MfcSettings settings, PhysAddr phys)
        : settings_(std::move(settings)), phys_(phys), efd_(::eventfd(0, EFD_CLOEXEC)) {
        record([](MfcRecord& r) { ++r.instances; });
        state_.add("open");
    }
    // Closing and destroying are separate stages: release() gives up the descriptor and notes the
    // buffers still held, while the encoder, the arena block and the buffer counts last until
    // here. release() leaves buffers_ filled, so its size is still right when the counts are
    // lowered.
    ~MfcDevice() override {
        release();
        if (encoder_) x264_encoder_close(encoder_);
        PhysArena::board().release(phys_);
        const int held = static_cast<int>(buffers_.size());
        record([&](MfcRecord& r) {
            --r.instances;
            r.buffers -= held;
        });
        state_.add("buffers", -held);
    }

    bool ok() const { return efd_ >= 0; }
    int fd() const override { return efd_; }
    int ioctl(unsigned long request, void* arg) override;
    void* mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err) override;
    int munmap(void* addr, size_t length) override;
    void release() override;

    // A fault switched on for the next request of kind `r`: its errno, else 0.
    int fault(Req r) { return fire_fault(r, calls_[r]++); }

private:
    int get_mmap_size(mfc_block* b);
    int set_buf_cache(mfc_block* b);
    int get_in_buf(mfc_block* b);
    int get_real_addr(mfc_block* b);
    int free_buf(mfc_block* b);
    int enc_init(mfc_block* b);
    int enc_exe(mfc_block* b);
    int set_config(mfc_block* b);

    // Common way out for a request the driver rejects: the result code goes into the block's first
    // word and the negative errno becomes the return value. Injected faults do not pass through
    // here and so are not counted as refused.
    int refuse(mfc_block* b, int32_t result, int err = EINVAL) {
        b->word[0] = result;
        record([](MfcRecord& r) { ++r.refused; });
        return -err;
    }
    // The word a 32-bit board process would send for the mapping (0 in a 64-bit one).
    uint32_t base_word() const { return mfc_proc_word(map_addr_, map_addr_); }
    // An offset in the mapping for `size` bytes (rounded up to 64 KiB), or -1.
    int64_t allocate(uint32_t size);
    void release_buffer(uint32_t offset);
    const char* configure(const mfc_enc_init& w, x264_param_t* p, MfcEncoderSettings* s);

    DeviceState& state_ = node_state().state;
    MfcSettings settings_;
    const PhysAddr phys_;
    int efd_;
    // Held for the whole of ioctl, mmap, munmap and release. The private handlers run with it
    // already locked and must not lock it again.
    std::mutex mutex_;
    // Requests seen so far by kind, counted from 0 for each instance and whether or not they fail.
    // "ENC_EXE@2" therefore hits the third ENC_EXE of an instance that gets past the null-argument
    // check.
    int calls_[kRequests] = {};
    // Not cleared by munmap, so handlers that depend on a mapping test maps_ first.
    void* map_addr_ = nullptr;  // the last mapping made
    int maps_ = 0;
    // Kept sorted by offset, which allocate needs to find the gaps. Sizes are stored rounded up,
    // and entries do not overlap.
    std::map<uint32_t, uint32_t> buffers_;  // offset -> size
    x264_t* encoder_ = nullptr;
    int width_ = 0, height_ = 0;
    // Offsets of the encoder's own two buffers. Both being 0 means there are none: two live
    // buffers cannot share offset 0.
    uint32_t out_offset_ = 0, second_ = 0;
    int64_t pts_ = 0;
    bool released_ = false;
};

int64_t MfcDevice::allocate(uint32_t size) {
    // First fit: `at` moves past each buffer until the gap before the next one is large enough.
    // With 64 KiB buffers at 0 and 0x30000, a request for 0x18000 bytes rounds up to 0x20000,
    // skips the first buffer and fits exactly at 0x10000.
    const uint64_t need = (uint64_t{size} + MFC_IN_ALIGN - 1) & ~uint64_t{MFC_IN_ALIGN - 1};
    if (need == 0) return -1;
    uint64_t at = 0;
    for (const auto& [offset, length] : buffers_) {
        if (offset >= at + need) break;
        at = (uint64_t{offset} + length + MFC_IN_ALIGN - 1) & ~uint64_t{MFC_IN_ALIGN - 1};
    }
    // Reached after a gap was found or after the last buffer, so this also covers the free tail.
    // The sums are 64-bit and cannot wrap for 32-bit sizes.
    if (at + need > settings_.mmap_size) return -1;
    buffers_[static_cast<uint32_t>(at)] = static_cast<uint32_t>(need);
    record([](MfcRecord& r) { ++r.buffers; });
    state_.add("buffers");
    return static_cast<int64_t>(at);
}

void MfcDevice::release_buffer(uint32_t offset) {
    // An offset that is not allocated is ignored, so the counters go down only when an entry was
    // really removed.
    if (buffers_.erase(offset)) {
        record([](MfcRecord& r) { --r.buffers; });
        state_.add("buffers", -1);
    }
}

int MfcDevice::ioctl(unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    Req r;
    int (MfcDevice::*handler)(mfc_block*);
    switch (request) {
        case IOCTL_MFC_GET_MMAP_SIZE:
            r = kGetMmapSize, handler = &MfcDevice::get_mmap_size;
            break;
        case IOCTL_MFC_SET_BUF_CACHE:
            r = kSetBufCache, handler = &MfcDevice::set_buf_cache;
            break;
        case IOCTL_MFC_GET_IN_BUF:
            r = kGetInBuf, handler = &MfcDevice::get_in_buf;
            break;
        case IOCTL_MFC_GET_REAL_ADDR:
            r = kGetRealAddr, handler = &MfcDevice::get_real_addr;
            break;
        case IOCTL_MFC_FREE_BUF:
            r = kFreeBuf, handler = &MfcDevice::free_buf;
            break;
        case IOCTL_MFC_ENC_INIT:
            r = kEncInit, handler = &MfcDevice::enc_init;
            break;
        case IOCTL_MFC_ENC_EXE:
            r = kEncExe, handler = &MfcDevice::enc_exe;
            break;
        case IOCTL_MFC_SET_CONFIG:
            r = kSetConfig, handler = &MfcDevice::set_config;
            break;
        default:
            // An unknown request leaves before the fault check, so it neither advances a call
            // index nor uses up a firing.
            return -ENOTTY;
    }
    if (arg == nullptr) return -EFAULT;
    auto* block = static_cast<mfc_block*>(arg);
    // What arrived is noted before anything can fail, faults included.
    if (r == kEncInit || r == kEncExe) {
        // Copied first because the handlers write their results into the same block; the record
        // keeps the input as the client sent it.
        const mfc_block arrived = *block;
        record([&](MfcRecord& rec) {
            if (r == kEncInit) {
                ++rec.inits;
                rec.init = arrived;
            } else {
                rec.exe = arrived.enc_exe;
                // The limit keeps a long run from growing the list without end; later tags are
                // dropped.
                if (rec.tags.size() < 100000) rec.tags.push_back(arrived.enc_exe.frame_tag);
            }
        });
    }
    // A faulted request never reaches its handler, so buffers and encoder stay as they were.
    if (int err = fault(r)) {
        block->word[0] = MFC_RESULT_FAULT;
        return -err;
    }
    if (r != kEncExe) return (this->*handler)(block);
    // The time covers the whole handler, including the copying of slices, and is added for failed
    // requests too. enc_exe measures the x264 call separately, so the difference is the cost of
    // what surrounds it.
    const int64_t t0 = thread_cpu_ns();
    const int rc = (this->*handler)(block);
    const int64_t spent = thread_cpu_ns() - t0;
    record([&](MfcRecord& rec) { rec.exe_cpu_ns += static_cast<uint64_t>(spent); });
    return rc;
}

int MfcDevice::get_mmap_size(mfc_block* b) {
    b->word[0] = MFC_RESULT_OK;
    // The size is the return value itself; the other handlers return 0 on success and pass results
    // in the block.
    return static_cast<int>(settings_.mmap_size);
}

int MfcDevice::set_buf_cache(mfc_block* b) {
    const int32_t cache = b->buf_cache.cache;
    record([&](MfcRecord& r) {
        ++r.cache_sets;
        r.cache = cache;
    });
    b->word[0] = MFC_RESULT_OK;
    return 0;
}

int MfcDevice::get_in_buf(mfc_block* b) {
    if (maps_ == 0) return refuse(b, MFC_RESULT_BAD_STATE);
    // The client must send back the word of the latest mapping, so one belonging to an earlier
    // mapping at another address is refused.
    if (b->in_buf.mapping != base_word()) return refuse(b, MFC_RESULT_BAD_ADDR);
    if (b->in_buf.size <= 0) return refuse(b, MFC_RESULT_BAD_VALUE);
    const int64_t at = allocate(static_cast<uint32_t>(b->in_buf.size));
    if (at < 0) return refuse(b, MFC_RESULT_NO_MEMORY, ENOMEM);
    b->in_buf.offset = static_cast<uint32_t>(at);
    b->word[0] = MFC_RESULT_OK;
    return 0;
}

int MfcDevice::get_real_addr(mfc_block* b) {
    // Any offset within the block is translated, whether or not a buffer has been allocated there.
    if (b->real_addr.offset >= settings_.mmap_size) return refuse(b, MFC_RESULT_BAD_ADDR);
    b->real_addr.phys = phys_ + b->real_addr.offset;
    b->word[0] = MFC_RESULT_OK;
    return 0;
}

int MfcDevice::free_buf(mfc_block* b) {
    const uint32_t word = b->free_buf.buffer;
    uint32_t offset = word;
    // The client may name a buffer by offset or by its address in the mapping. With a base word of
    // 0x40000000, 0x40030000 becomes offset 0x30000. If the value lies below the base, the
    // subtraction wraps and the lookup that follows decides.
    if (!buffers_.count(offset)) offset = word - base_word();
    if (!buffers_.count(offset)) return refuse(b, MFC_RESULT_BAD_ADDR);
    release_buffer(offset);
    if (offset == out_offset_ || offset == second_) {
        // The encoder's own buffers are gone: it is no longer initialised.
        if (encoder_) x264_encoder_close(encoder_);
        encoder_ = nullptr;
    }
    b->word[0] = MFC_RESULT_OK;
    return 0;
}

// Checks the request and translates it into x264 parameters, returning nullptr on success or the
// reason for refusal. It changes nothing in the device, so a request refused here leaves a running
// encoder usable. `s` is filled in on success alone.
const char* MfcDevice::configure(const mfc_enc_init& w, x264_param_t* p, MfcEncoderSettings* s) {
    if (w.codec != MFC_CODEC_H264) return "only H.264 is encoded";
    // NV12 stores one chroma sample pair for each 2x2 block of pixels, so both sides must be even.
    if (w.width < 16 || w.height < 16 || w.width > 4096 || w.height > 4096 || (w.width & 1) ||
        (w.height & 1))
        return "size";
    // Each field has half the lines and needs an even number of them for its chroma, hence a
    // multiple of 4.
    if (w.interlace && (w.height & 3)) return "interlaced height";
    if (w.frame_map != 0) return "only the linear frame map";
    if (w.gop < 0 || w.frame_rate <= 0 || w.frame_rate > 240) return "GOP or frame rate";
    if (w.min_qp < 0 || w.max_qp > 51 || w.min_qp > w.max_qp) return "QP bounds";
    if (w.frame_rc && w.bitrate < 1000) return "bit rate";
    if (!w.frame_rc && (w.frame_qp < 0 || w.frame_qp_p < 0 || w.frame_qp_b < 0 || w.frame_qp > 51 ||
                        w.frame_qp_p > 51 || w.frame_qp_b > 51))
        return "fixed QPs";
    if (w.b_frames < 0 || w.b_frames > 2 || w.ref_frames < 0 || w.ref_frames > 2) return "refs";
    if (w.loop_alpha < -6 || w.loop_alpha > 6 || w.loop_beta < -6 || w.loop_beta > 6)
        return "deblocking offsets";
    if (w.entropy != 0 && w.entropy != 1) return "entropy mode";
    const int mode = w.slice_mode;
    if (mode != 0 && mode != 1 && mode != 2 && mode != 4) return "slice mode";
    if (mode != 0 && w.slice_arg <= 0) return "slice argument";
    const int profile = w.profile_level[1];
    static const char* const kProfiles[] = {"baseline", "main", "high"};
    if (profile < 0 || profile > 2) return "profile";
    // H.264 baseline has no CABAC, B-frames, interlacing or 8x8 transform. Refusing the
    // combination here reports it to the client, where applying the profile could quietly switch
    // tools off.
    if (profile == 0 && (w.entropy || w.b_frames || w.interlace || w.transform_8x8))
        return "a tool above baseline";
    if (profile == 1 && w.transform_8x8) return "8x8 transform above main";
    const int level = w.profile_level[0];
    if (level != 0 && (level < 9 || level > 52)) return "level";

    // Must come first, since it fills in the whole structure and would overwrite the settings
    // below.
    x264_param_default_preset(p, "ultrafast", "zerolatency");
    p->pf_log = x264_log;
    p->i_log_level = X264_LOG_ERROR;
    // With a single thread x264 encodes on the calling thread, which is where thread_cpu_ns can
    // measure it.
    p->i_threads = 1;
    p->b_sliced_threads = 0;
    p->i_lookahead_threads = 1;
    p->i_sync_lookahead = 0;
    p->rc.i_lookahead = 0;
    p->rc.b_mb_tree = 0;
    p->i_width = w.width;
    p->i_height = w.height;
    p->i_csp = X264_CSP_NV12;
    p->i_fps_num = static_cast<uint32_t>(w.frame_rate);
    p->i_fps_den = 1;
    p->i_timebase_num = 1;
    // One tick is one frame period, which matches pts_ going up by 1 per frame.
    p->i_timebase_den = static_cast<uint32_t>(w.frame_rate);
    p->b_vfr_input = 0;
    // A GOP of 0 means no periodic key frames. Scene-cut detection is switched off below, so the
    // picture content does not add key frames to the requested interval.
    p->i_keyint_max = w.gop > 0 ? w.gop : X264_KEYINT_MAX_INFINITE;
    p->i_keyint_min = p->i_keyint_max;
    p->i_scenecut_threshold = 0;
    p->b_open_gop = 0;
    p->b_intra_refresh = w.intra_refresh > 0;
    p->i_bframe = w.b_frames;
    p->i_bframe_adaptive = X264_B_ADAPT_NONE;
    p->i_bframe_pyramid = X264_B_PYRAMID_NONE;
    p->i_frame_reference = w.ref_frames > 0 ? w.ref_frames : 1;
    p->b_cabac = w.entropy;
    p->b_interlaced = w.interlace != 0;
    p->analyse.b_transform_8x8 = w.transform_8x8 != 0;
    p->b_deblocking_filter = w.loop_filter != 0;
    p->i_deblocking_filter_alphac0 = w.loop_alpha;
    p->i_deblocking_filter_beta = w.loop_beta;
    // The mode selects which single limit is used: 1 sets macroblocks per slice, 2 bytes per slice
    // and 4 the number of slices. In mode 0 the three stay 0 and x264 gets no slicing limit.
    p->i_slice_max_mbs = mode == 1 ? w.slice_arg : 0;
    p->i_slice_max_size = mode == 2 ? w.slice_arg : 0;
    p->i_slice_count = mode == 4 ? w.slice_arg : 0;
    p->rc.i_aq_mode = w.rc_switch[0] ? X264_AQ_VARIANCE : X264_AQ_NONE;
    if (w.frame_rc) {
        const int kbps = w.bitrate / 1000;
        // The reaction time is a number of frames and sets the VBV size. At 2000000 bit/s and 30
        // frames per second, a reaction of 15 gives 2000 * 15 / 30 = 1000 kbit; without one the
        // buffer holds a full second, 2000 kbit.
        const int frames = w.rc_reaction > 0 ? w.rc_reaction : w.frame_rate;
        p->rc.i_rc_method = X264_RC_ABR;
        p->rc.i_bitrate = kbps;
        p->rc.i_vbv_max_bitrate = kbps;
        // At least 1, because x264 takes a buffer size of 0 as no VBV at all.
        p->rc.i_vbv_buffer_size =
            std::max(1, static_cast<int>(int64_t{kbps} * frames / w.frame_rate));
        p->rc.i_qp_min = w.min_qp;
        p->rc.i_qp_max = w.max_qp;
    } else {
        p->rc.i_rc_method = X264_RC_CQP;
        p->rc.i_qp_constant = w.frame_qp_p;
        // x264 takes the P QP plus ratios, where a factor of 2 stands for 6 QP steps. P 28 and I
        // 25 give 2^(3/6), about 1.41, which x264 turns back into 28 - 3 = 25. The B factor works
        // the other way and is added to the P QP.
        p->rc.f_ip_factor = std::pow(2.0f, (w.frame_qp_p - w.frame_qp) / 6.0f);
        p->rc.f_pb_factor = std::pow(2.0f, (w.frame_qp_b - w.frame_qp_p) / 6.0f);
    }
    if (level != 0) p->i_level_idc = level;
    // The parameter sets are not repeated in the stream; the client gets them once, as the header
    // written by ENC_INIT.
    p->b_repeat_headers = 0;
    p->b_annexb = 1;
    p->b_aud = 0;
    // Applied last, because it restricts the parameters already set to what the profile allows.
    if (x264_param_apply_profile(p, kProfiles[profile]) < 0) return "profile";

    *s = MfcEncoderSettings{};
    s->width = w.width;
    s->height = w.height;
    s->keyint = w.gop;
    s->fps = w.frame_rate;
    s->rate_control = w.frame_rc != 0;
    // Fields read back from `p` show the values handed to x264 after the profile was applied, not
    // the raw request.
    s->bitrate_kbps = p->rc.i_bitrate;
    s->vbv_kbit = p->rc.i_vbv_buffer_size;
    s->qp_min = p->rc.i_qp_min;
    s->qp_max = p->rc.i_qp_max;
    s->qp_i = w.frame_qp;
    s->qp_p = w.frame_qp_p;
    s->qp_b = w.frame_qp_b;
    s->b_frames = p->i_bframe;
    s->refs = p->i_frame_reference;
    s->cabac = p->b_cabac;
    s->deblock = p->b_deblocking_filter;
    s->alpha = p->i_deblocking_filter_alphac0;
    s->beta = p->i_deblocking_filter_beta;
    s->slice_mbs = p->i_slice_max_mbs;
    s->slice_bytes = p->i_slice_max_size;
    s->slice_count = p->i_slice_count;
    s->intra_refresh = p->b_intra_refresh;
    s->interlaced = p->b_interlaced;
    s->transform_8x8 = p->analyse.b_transform_8x8;
    s->aq = p->rc.i_aq_mode != X264_AQ_NONE;
    s->level = level;
    s->profile = kProfiles[profile];
    return nullptr;
}

int MfcDevice::enc_init(mfc_block* b) {
    mfc_enc_init& w = b->enc_init;
    if (maps_ == 0) return refuse(b, MFC_RESULT_BAD_STATE);
    if (w.mapping != base_word()) return refuse(b, MFC_RESULT_BAD_ADDR);
    x264_param_t param;
    MfcEncoderSettings settings;
    // The request is checked before the old encoder is closed. From the close onwards a failure
    // leaves the device without an encoder, and ENC_EXE is refused until an ENC_INIT succeeds.
    if (const char* why = configure(w, &param, &settings)) {
        std::fprintf(stderr, "[sim] mfc: ENC_INIT refused: %s\n", why);
        return refuse(b, MFC_RESULT_BAD_VALUE);
    }
    // A second initialisation starts over with new buffers.
    if (encoder_) x264_encoder_close(encoder_);
    encoder_ = nullptr;
    // Testing both matters, as the output buffer itself may lie at offset 0. They are freed before
    // the new ones are allocated, so the same space can be used again.
    if (out_offset_ || second_) {
        release_buffer(out_offset_);
        release_buffer(second_);
        out_offset_ = second_ = 0;
    }
    // Held in a local until every step has succeeded; the failure paths below close it and free
    // the buffers, so encoder_ never refers to a half-prepared one.
    x264_t* encoder = x264_encoder_open(&param);
    if (encoder == nullptr) return refuse(b, MFC_RESULT_BAD_VALUE);
    const int64_t out = allocate(MFC_OUT_BUF_SIZE);
    const int64_t second = out >= 0 ? allocate(kSecondBufferSize) : -1;
    if (second < 0) {
        if (out >= 0) release_buffer(static_cast<uint32_t>(out));
        x264_encoder_close(encoder);
        return refuse(b, MFC_RESULT_NO_MEMORY, ENOMEM);
    }
    uint8_t* half0 = PhysArena::board().translate(phys_ + static_cast<uint32_t>(out), MFC_OUT_HALF,
                                                  "mfc header");
    x264_nal_t* nals = nullptr;
    int count = 0;
    int64_t size = 0;
    if (half0 != nullptr && x264_encoder_headers(encoder, &nals, &count) >= 0) {
        // The header is the SPS and the PPS only.
        for (int i = 0; i < count && size >= 0; ++i) {
            // x264 also returns an SEI unit with its headers, which is left out.
            if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
            int n = put_nal(nals[i], half0 + size, MFC_OUT_HALF - size);
            // -1 marks a header that did not fit and ends the loop. The check below treats it like
            // an empty header and undoes the initialisation.
            size = n < 0 ? -1 : size + n;
        }
    } else {
        size = -1;
    }
    if (size <= 0) {
        release_buffer(static_cast<uint32_t>(out));
        release_buffer(static_cast<uint32_t>(second));
        x264_encoder_close(encoder);
        return refuse(b, MFC_RESULT_ENCODE);
    }
    // Nothing can fail from here on, so the device state and the client's block are updated
    // together.
    encoder_ = encoder;
    width_ = w.width;
    height_ = w.height;
    out_offset_ = static_cast<uint32_t>(out);
    second_ = static_cast<uint32_t>(second);
    pts_ = 0;
    w.out_offset = out_offset_;
    w.second_buffer = second_;
    w.out_phys = phys_ + out_offset_;
    w.header_size = static_cast<int32_t>(size);
    w.result = MFC_RESULT_OK;
    record([&](MfcRecord& r) { r.encoder = settings; });
    state_.add("inits");
    char summary[160];
    // The temporary string behind c_str() lives until the end of this full expression, long enough
    // for snprintf. Text beyond the array is cut off.
    std::snprintf(summary, sizeof summary, "H.264 %dx%d@%d gop %d %s qp %d-%d %s %s",
                  settings.width, settings.height, settings.fps, settings.keyint,
                  settings.rate_control
                      ? ("abr " + std::to_string(settings.bitrate_kbps) + " kbit/s").c_str()
                      : "fixed",
                  settings.rate_control ? settings.qp_min : settings.qp_i,
                  settings.rate_control ? settings.qp_max : settings.qp_p,
                  settings.cabac ? "cabac" : "cavlc", settings.profile.c_str());
    state_.set_text("encoder", summary);
    return 0;
}

int MfcDevice::enc_exe(mfc_block* b) {
    mfc_enc_exe& w = b->enc_exe;
    if (encoder_ == nullptr) return refuse(b, MFC_RESULT_BAD_STATE);
    if (w.codec != MFC_CODEC_H264) return refuse(b, MFC_RESULT_BAD_VALUE);
    const uint32_t out_phys = phys_ + out_offset_;
    // The client chooses where in the output buffer the frame goes, but the range must be
    // non-empty and stay inside it. The end is compared in 64 bits, so a buffer near the top of
    // the address space does not wrap.
    if (w.out_start < out_phys || w.out_end <= w.out_start ||
        uint64_t{w.out_end} > uint64_t{out_phys} + MFC_OUT_BUF_SIZE)
        return refuse(b, MFC_RESULT_BAD_ADDR);
    PhysArena& arena = PhysArena::board();
    // At 1280x720 the luma takes 921600 bytes and the interleaved chroma half of that, 460800.
    // Chroma is looked up only if luma was valid, so a null `c` covers both failures.
    const uint32_t luma = static_cast<uint32_t>(width_) * static_cast<uint32_t>(height_);
    uint8_t* y = arena.translate(w.in_luma, luma, "mfc input luma");
    uint8_t* c = y ? arena.translate(w.in_chroma, luma / 2, "mfc input chroma") : nullptr;
    if (c == nullptr) {
        state_.add("arena_violations");
        state_.add("frames_dropped");
        return refuse(b, MFC_RESULT_BAD_ADDR);
    }

    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    // x264 gets pointers straight into the arena with rows packed at the picture width, so the
    // driver makes no copy of its own.
    in.img.plane[0] = y;
    in.img.i_stride[0] = width_;
    in.img.plane[1] = c;
    in.img.i_stride[1] = width_;
    in.i_pts = pts_++;
    // x264 hands this pointer back with the matching output picture. With B-frames that may be an
    // earlier input than the one just given, so the tag cannot be taken from the current request.
    in.opaque = reinterpret_cast<void*>(static_cast<intptr_t>(w.frame_tag));
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int64_t t0 = thread_cpu_ns();
    const int encoded = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    const int64_t spent = thread_cpu_ns() - t0;
    record([&](MfcRecord& r) { r.x264_cpu_ns += static_cast<uint64_t>(spent); });
    if (encoded < 0) {
        state_.add("frames_dropped");
        return refuse(b, MFC_RESULT_ENCODE);
    }
    // The encoder has consumed the frame at this point; the output errors below do not take this
    // count back.
    record([](MfcRecord& r) { ++r.frames_in; });

    uint8_t* dst = arena.translate(w.out_start, w.out_end - w.out_start, "mfc output");
    if (dst == nullptr) {
        state_.add("arena_violations");
        return refuse(b, MFC_RESULT_BAD_ADDR);
    }
    const int64_t room = w.out_end - w.out_start;
    int64_t size = 0;
    int slices = 0;
    for (int i = 0; i < count; ++i) {
        // Only coded slices go to the client; other units, such as SEI, are skipped.
        if (nals[i].i_type != NAL_SLICE && nals[i].i_type != NAL_SLICE_IDR) continue;
        int n = put_nal(nals[i], dst + size, room - size);
        // Slices already copied stay in the buffer, but encoded_size is not updated, so the client
        // must go by the result code.
        if (n < 0) {
            state_.add("frames_dropped");
            return refuse(b, MFC_RESULT_OVERFLOW);
        }
        size += n;
        ++slices;
    }
    w.encoded_size = static_cast<int32_t>(size);
    // No slices is a success: x264 may hold a frame back while it reorders B-frames. The client
    // gets size 0, no frame type and tag -1.
    if (slices == 0) {
        w.frame_type = MFC_FRAME_NONE;
        w.out_tag = -1;
    } else {
        const bool idr = out.i_type == X264_TYPE_IDR;
        w.frame_type = IS_X264_TYPE_I(out.i_type)   ? MFC_FRAME_I
                       : IS_X264_TYPE_B(out.i_type) ? MFC_FRAME_B
                                                    : MFC_FRAME_P;
        w.out_tag = static_cast<int32_t>(reinterpret_cast<intptr_t>(out.opaque));
        // x264 stores the QP plus 1, so 27 here means QP 26.
        w.result_words[0] = out.i_qpplus1 - 1;
        w.result_words[1] = slices;
        record([&](MfcRecord& r) {
            ++r.frames_out;
            if (idr) ++r.idr_frames;
        });
        state_.add("frames_delivered");
    }
    w.result = MFC_RESULT_OK;
    return 0;
}

// Notes the request for mfc_record and reports success; a running encoder is not changed by it.
int MfcDevice::set_config(mfc_block* b) {
    const mfc_config arrived = b->config;
    record([&](MfcRecord& r) {
        ++r.configs;
        r.config = arrived;
    });
    b->word[0] = MFC_RESULT_OK;
    return 0;
}

void* MfcDevice::mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int rc = fault(kMmap)) {
        *err = rc;
        return MAP_FAILED;
    }
    // The mapping must be shared and start at offset 0, but may be shorter than the block. The
    // address hint `addr` is not used.
    if (offset != 0 || !(flags & MAP_SHARED) || length == 0 || length > settings_.mmap_size) {
        *err = EINVAL;
        return MAP_FAILED;
    }
    void* p = PhysArena::board().map(phys_, length, prot, err);
    if (p == MAP_FAILED) return p;
    map_addr_ = p;
    ++maps_;
    // Computed after map_addr_ is set, since base_word() reads it.
    const uint32_t word = base_word();
    record([&](MfcRecord& r) {
        ++r.mappings;
        r.mapping_word = word;
    });
    state_.add("mappings");
    return p;
}

int MfcDevice::munmap(void* addr, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (maps_ == 0) return -EINVAL;
    // The count goes down only after the system call succeeded, so a failed unmap leaves the
    // mapping registered.
    if (::munmap(addr, length) != 0) return -errno;
    --maps_;
    record([](MfcRecord& r) { --r.mappings; });
    state_.add("mappings", -1);
    return 0;
}

void MfcDevice::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Called by the client's close and again by the destructor. A flag of its own is needed
    // because efd_ can be -1 from the start, and "open" must still be lowered exactly once.
    if (released_) return;
    released_ = true;
    const int held = static_cast<int>(buffers_.size());
    record([&](MfcRecord& r) { r.left_at_close += held; });
    if (efd_ >= 0) ::close(efd_);
    efd_ = -1;
    state_.add("open", -1);
}

class MfcNode : public dev::DeviceNode {
public:
    int stat(struct stat* st) override {
        // Reads the node kind alone instead of all settings, so a stat does not reload the fault
        // rules and reset their counts.
        NodeKind kind = read_node_kind();
        if (kind == NodeKind::Absent) return -ENOENT;
        std::memset(st, 0, sizeof *st);
        st->st_nlink = 1;
        st->st_ino = 0x5100;
        st->st_blksize = 4096;
        if (kind == NodeKind::Regular) {
            st->st_mode = S_IFREG | 0644;
            return 0;
        }
        st->st_mode = S_IFCHR | 0660;
        st->st_rdev = makedev(252, 0);
        return 0;
    }
    std::unique_ptr<dev::Device> open(int flags, int* err) override {
        MfcSettings settings = read_settings();
        if (settings.node == NodeKind::Absent) {
            *err = ENOENT;
            return nullptr;
        }
        if (settings.node == NodeKind::Regular) return std::make_unique<PlainFile>();
        // Looks at the access mode only, so extra flags such as O_CLOEXEC do not matter. An open
        // refused here does not advance the OPEN index.
        if ((flags & O_ACCMODE) != O_RDWR) {
            *err = EACCES;
            return nullptr;
        }
        // Checked before the arena block is allocated, so an injected failure has nothing to give
        // back.
        if (int rc = fire_fault(kOpen, opens_++)) {
            *err = rc;
            return nullptr;
        }
        PhysAddr phys = PhysArena::board().allocate(settings.mmap_size, "mfc shared", MFC_IN_ALIGN);
        if (phys == 0) {
            *err = ENOMEM;
            return nullptr;
        }
        // The device owns the block from here on. If it turns out unusable, returning destroys it
        // and its destructor releases the block.
        auto device = std::make_unique<MfcDevice>(std::move(settings), phys);
        if (!device->ok()) {
            *err = EMFILE;
            return nullptr;
        }
        record([](MfcRecord& r) { ++r.opens; });
        return device;
    }

private:
    // Atomic because opens may run at the same time, and one index must not be used twice.
    std::atomic<int> opens_{0};  // the N of OPEN@N
};

VerbResult mfc_verb(const std::vector<std::string>& w, std::string* reply) {
    MfcNodeState& st = node_state();
    if (w.size() == 2 && w[1] == "default") {
        std::lock_guard<std::mutex> lock(st.mutex);
        // Drops the overrides without touching the rules in force; the next open loads them from
        // the environment again.
        st.node_override.reset();
        st.faults_override = false;
        return VerbResult::kDone;
    }
    if (w.size() != 3) {
        *reply = "usage: mfc node chr|absent|regular | fail RULES|none | default";
        return VerbResult::kUsage;
    }
    if (w[1] == "node") {
        for (int k = 0; k < 3; ++k) {
            if (w[2] != kNodeNames[k]) continue;
            {
                std::lock_guard<std::mutex> lock(st.mutex);
                st.node_override = static_cast<NodeKind>(k);
            }
            st.state.set_text("node", w[2]);
            return VerbResult::kDone;
        }
    }
    if (w[1] == "fail") {
        auto rules = fail_verb_rules(w[2], kRequestNames, reply);
        if (!rules) return VerbResult::kUsage;
        // The table is shared by the node's instances, so the new rules apply to devices already
        // open from their next request.
        st.faults.replace(std::move(*rules));
        std::lock_guard<std::mutex> lock(st.mutex);
        st.faults_override = true;
        return VerbResult::kDone;
    }
    *reply = "mfc: cannot set " + w[1] + " to \"" + w[2] + "\"";
    return VerbResult::kUsage;
}

// The codec is there from the start, as the board's node is.
[[maybe_unused]] const bool registered = [] {
    dev::register_node(MFC_DEVICE_NODE, std::make_shared<MfcNode>());
    return true;
}();
const VerbRegistrar kMfcVerb({"mfc", "mfc node chr|absent|regular | fail RULES|none | default",
                              mfc_verb});

}  // namespace

MfcRecord mfc_record() {
    Shared& s = shared();
    // The lock covers the copy, so the caller gets a consistent snapshot that later requests do
    // not change.
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.record;
}

void reset_mfc_record() {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    MfcRecord fresh;
    // These three count things that still exist and will be lowered when they go. Reset to 0 with
    // one instance open, the count would reach -1 at its destruction.
    fresh.instances = s.record.instances;
    fresh.mappings = s.record.mappings;
    fresh.buffers = s.record.buffers;
    s.record = fresh;
}

}  // namespace vexa::sim
