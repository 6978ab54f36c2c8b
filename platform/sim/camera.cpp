// The simulated cameras (see camera.h): V4L2 capture devices over the physical arena.
#include "sim/camera.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "clock.h"
#include "devcall.h"
#include "drivers/camera.h"
#include "sim/control.h"
#include "sim/device.h"
#include "sim/faults.h"
#include "sim/physmem.h"
#include "sim/settings.h"
#include "sim/state.h"
#include "sim/testpicture.h"

namespace vexa::sim {

namespace {

// The values index kNodeNames, and camera_verb casts a name's position back to this type, so both
// lists must keep the same order: "absent" sits at 1 and becomes NodeKind::Absent.
enum class NodeKind { Chr, Absent, Regular };
constexpr const char* kNodeNames[] = {"chr", "absent", "regular"};
const char* const kPaths[2] = {"/dev/video0", "/dev/video1"};

// One open's view of the environment. CameraDevice keeps its own copy, so a stream's source,
// buffer limit and capabilities stay fixed until the node is opened again.
struct CameraSettings {
    NodeKind node = NodeKind::Chr;
    std::string source_path;  // empty: the test picture
    RawKind source_kind = RawKind::Nv12;
    uint32_t max_buffers = 8;
    bool stall = false;
    uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::vector<Fault> faults;
};

// Reads `size` bytes at `at` whole: "", or why not (the system's cause, or "cut short at
// byte N", N where the file now ends, as when it shrank after it was opened).
std::string read_whole_at(int fd, uint8_t* out, size_t size, off_t at) {
    size_t got = 0;
    while (got < size) {
        // pread may return fewer bytes than asked, so each round continues at `at + got`. The
        // explicit position means no seek is needed between frames.
        const ssize_t n = ::pread(fd, out + got, size - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::strerror(errno);
        if (n == 0) {
            struct stat st;
            // If fstat fails, the place where reading stopped stands in for the file's end.
            const uint64_t end = ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : uint64_t(at) + got;
            return "cut short at byte " + std::to_string(end);
        }
        got += static_cast<size_t>(n);
    }
    return "";
}

// Builds the name of a per-camera variable: var(1, "NODE") gives "VEXA_SIM_VIDEO1_NODE".
std::string var(int n, const char* what) {
    return "VEXA_SIM_VIDEO" + std::to_string(n) + "_" + what;
}

// An empty value counts as "chr" without a word. Any other unknown value is reported on stderr and
// then also treated as "chr", so a typing error does not remove the camera.
NodeKind env_node_kind(int n) {
    std::string v = env_text(var(n, "NODE").c_str());
    if (v == "absent") return NodeKind::Absent;
    if (v == "regular") return NodeKind::Regular;
    if (!v.empty() && v != "chr")
        std::fprintf(stderr, "[sim] %s=\"%s\" is not chr, absent or regular\n",
                     var(n, "NODE").c_str(), v.c_str());
    return NodeKind::Chr;
}

// Gathers what the environment says about camera `n`. Bad values are replaced by defaults instead
// of failing the open; the run-time overrides are laid over the result in read_settings.
CameraSettings env_settings(int n) {
    CameraSettings s;
    s.node = env_node_kind(n);
    std::string source = env_text(var(n, "SOURCE").c_str());
    // rfind with position 0 matches only at the start, so this is a prefix test. "nv12:/tmp/a.raw"
    // leaves "/tmp/a.raw" after its five prefix characters are cut.
    if (source.rfind("nv12:", 0) == 0) {
        s.source_kind = RawKind::Nv12;
        s.source_path = source.substr(5);
    } else if (source.rfind("yuv:", 0) == 0) {
        s.source_kind = RawKind::Yuv420;
        s.source_path = source.substr(4);
    } else if (!source.empty() && source != "test") {
        std::fprintf(stderr, "[sim] %s=\"%s\": not test, nv12:PATH or yuv:PATH\n",
                     var(n, "SOURCE").c_str(), source.c_str());
    }
    s.max_buffers = env_u32(var(n, "MAX_BUFFERS").c_str(), 8);
    // A count outside 1..32 goes back to 8 and is not clamped to the nearer end: 40 gives 8, not
    // 32.
    if (s.max_buffers < 1 || s.max_buffers > 32) s.max_buffers = 8;
    s.stall = env_text(var(n, "STALL").c_str()) == "1";
    s.caps = env_u32(var(n, "CAPS").c_str(), s.caps);
    std::string bad;
    s.faults = parse_faults(env_text(var(n, "FAIL").c_str()), &bad);
    if (!bad.empty())
        std::fprintf(stderr, "[sim] %s: cannot read \"%s\"\n", var(n, "FAIL").c_str(), bad.c_str());
    return s;
}

class CameraDevice;

// One camera: its node, what it was told, and what the run-time control set over the
// environment's settings.
struct CameraNodeState {
    explicit CameraNodeState(int camera) : n(camera), state(DeviceState::of(kPaths[camera])) {}
    const int n;
    DeviceState& state;
    FaultTable faults;  // the rules in force, replaced at each open unless overridden
    // Atomic because the producer reads it on its ticks without taking the node's mutex.
    std::atomic<int> stall_override{-1};  // -1 none, else 0/1
    // Guards the record, the owner and the two overrides below. Code that also needs a device's
    // mutex_ takes that one first and this one second; the reverse order could deadlock.
    std::mutex mutex;
    CameraRecord record;
    const CameraDevice* owner = nullptr;  // the instance holding buffers
    // Empty means the environment decides. It is looked at by stat and open, so a change does not
    // affect devices already open.
    std::optional<NodeKind> node_override;
    // While true, an open leaves the fault table as the control verb set it.
    bool faults_override = false;
};

// Both states are made on first use and never freed, so references to them stay valid for devices
// and threads still running at exit. The mask keeps the index in 0..1.
CameraNodeState& node_state(int n) {
    static CameraNodeState* states[2] = {new CameraNodeState(0), new CameraNodeState(1)};
    return *states[n & 1];
}

// Used by stat in place of read_settings, which would also reload the node's fault rules as a side
// effect.
NodeKind read_node_kind(int n) {
    CameraNodeState& st = node_state(n);
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.node_override) return *st.node_override;
    }
    return env_node_kind(n);
}

// The settings of an open: the environment's, with the run-time control's over them. The
// fault rules go to the node's table.
CameraSettings read_settings(int n) {
    CameraSettings s = env_settings(n);
    CameraNodeState& st = node_state(n);
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.node_override) s.node = *st.node_override;
    if (!st.faults_override) st.faults.replace(s.faults);
    return s;
}

// A path with a regular file on it: opens, but is no V4L2 device.
class PlainFile : public dev::Device {
public:
    // The "open" count raised here is lowered in release, where the descriptor check keeps the
    // destructor's second call from lowering it again.
    explicit PlainFile(DeviceState& state) : state_(state) { state_.add("open"); }
    ~PlainFile() override { release(); }
    int fd() const override { return fd_.fd(); }
    int ioctl(unsigned long, void*) override { return -ENOTTY; }
    void release() override {
        if (!fd_.ok()) return;
        fd_.close();
        state_.add("open", -1);
    }

private:
    DeviceState& state_;
    ReadyFd fd_;
};

// One open of a camera node. The caller's requests and the producer thread meet in queue_ under
// mutex_: QBUF hands a buffer in, produce fills it, DQBUF hands it out. What must outlive one
// open, such as the record, fault rules and buffer ownership, lives in the shared CameraNodeState.
class CameraDevice : public dev::Device {
public:
    CameraDevice(int n, bool nonblock, CameraSettings settings)
        : n_(n), nonblock_(nonblock), settings_(std::move(settings)), node_(node_state(n)) {}
    // release comes first because it joins the producer, which writes into the buffers without
    // holding the mutex. Only after that may their arena memory be given back.
    ~CameraDevice() override {
        release();
        std::lock_guard<std::mutex> lock(mutex_);
        free_buffers_locked();
    }

    bool ok() const { return ready_.ok(); }
    int fd() const override { return ready_.fd(); }
    int ioctl(unsigned long request, void* arg) override;
    void* mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err) override;
    int munmap(void* addr, size_t length) override;
    void release() override;

private:
    using State = BufferQueue::State;
    struct Buffer {
        PhysAddr phys = 0;
        uint32_t alloc = 0;  // bytes held in the arena
        uint8_t* mem = nullptr;
        uint32_t sequence = 0;
        timeval stamp{};
        int maps = 0;
    };

    // The errno (negated) a fault rule fails request `r` with now, or 0.
    int fault(Request r, int index = -1) {
        int error = node_.faults.take(static_cast<int>(r), index);
        if (error != 0) node_.state.add("faults_fired");
        return -error;
    }
    // An override wins in both directions: 0 lets frames flow even when the environment asks for a
    // stall, and -1 falls back to the environment.
    bool stalled() const {
        int o = node_.stall_override.load();
        return o >= 0 ? o != 0 : settings_.stall;
    }
    int querycap(v4l2_capability* cap);
    int s_input(const int* input);
    int g_fmt(v4l2_format* f);
    int s_fmt(v4l2_format* f);
    int reqbufs(v4l2_requestbuffers* req);
    int querybuf(v4l2_buffer* b);
    int s_ctrl(v4l2_control* c);
    int qbuf(v4l2_buffer* b);
    int dqbuf(v4l2_buffer* b);
    int streamon(const int* type);
    int streamoff(const int* type);
    int g_parm(v4l2_streamparm* p);
    int s_parm(v4l2_streamparm* p);

    void fill_buffer_record_locked(int index, v4l2_buffer* b) const;
    void free_buffers_locked();
    void stop_locked(std::unique_lock<std::mutex>& lock);
    void produce();
    // Draws frame `frame` from the source file, or the test picture; a source that fails
    // a read is told, closed and set to -1 (the test picture from then on).
    void draw(Buffer& b, uint32_t frame, std::vector<uint8_t>& scratch, int& source_fd,
              uint64_t source_frames);
    // Runs `f` on the shared record under the node's mutex. That mutex is not recursive, so
    // callers must not already hold it; holding mutex_ is fine.
    template <typename F>
    void record(F&& f) {
        CameraNodeState& st = node_state(n_);
        std::lock_guard<std::mutex> lock(st.mutex);
        f(st.record);
    }
    // RGB32 has a single plane, so the offset is 0 and both address controls return the same
    // address for such a buffer.
    uint32_t cbcr_offset() const {
        return pixfmt_ == V4L2_PIX_FMT_NV12 ? nv12_cbcr_offset(width_, height_) : 0;
    }

    const int n_;
    const bool nonblock_;
    CameraSettings settings_;
    CameraNodeState& node_;
    ReadyFd ready_;  // readable while a filled buffer waits

    std::mutex mutex_;
    // Shared by two kinds of waiter, the pacing producer and a blocked DQBUF, so it is signalled
    // with notify_all; notify_one could wake the wrong one.
    std::condition_variable cv_;
    int input_ = 0;
    // These defaults let a caller request buffers and stream without ever sending S_FMT.
    uint32_t width_ = 640, height_ = 480, pixfmt_ = V4L2_PIX_FMT_NV12;
    uint32_t sizeimage_ = nv12_picture_size(640, 480);
    uint32_t fps_ = 30;
    std::vector<Buffer> buffers_;
    BufferQueue queue_;
    std::map<uintptr_t, int> maps_;  // mapped address -> buffer
    bool streaming_ = false;
    // Tells the producer to leave its loop. It is separate from streaming_, which stays true until
    // the thread has been joined.
    bool stop_ = false;
    bool released_ = false;
    std::thread producer_;
};

// Returns 0 or a negated errno. Each handler takes mutex_ itself where it needs it, so no lock is
// held here during the dispatch.
int CameraDevice::ioctl(unsigned long request, void* arg) {
    // The handlers read through the pointer without checking it, so null has to be stopped here.
    if (!arg) return -EFAULT;
    switch (request) {
        case VIDIOC_QUERYCAP:
            return querycap(static_cast<v4l2_capability*>(arg));
        case VIDIOC_G_INPUT: {
            std::lock_guard<std::mutex> lock(mutex_);
            *static_cast<int*>(arg) = input_;
            return 0;
        }
        case VIDIOC_S_INPUT:
            return s_input(static_cast<const int*>(arg));
        case VIDIOC_G_FMT:
            return g_fmt(static_cast<v4l2_format*>(arg));
        case VIDIOC_S_FMT:
            return s_fmt(static_cast<v4l2_format*>(arg));
        case VIDIOC_REQBUFS:
            return reqbufs(static_cast<v4l2_requestbuffers*>(arg));
        case VIDIOC_QUERYBUF:
            return querybuf(static_cast<v4l2_buffer*>(arg));
        case VIDIOC_S_CTRL:
            return s_ctrl(static_cast<v4l2_control*>(arg));
        case VIDIOC_QBUF:
            return qbuf(static_cast<v4l2_buffer*>(arg));
        case VIDIOC_DQBUF:
            return dqbuf(static_cast<v4l2_buffer*>(arg));
        case VIDIOC_STREAMON:
            return streamon(static_cast<const int*>(arg));
        case VIDIOC_STREAMOFF:
            return streamoff(static_cast<const int*>(arg));
        case VIDIOC_G_PARM:
            return g_parm(static_cast<v4l2_streamparm*>(arg));
        case VIDIOC_S_PARM:
            return s_parm(static_cast<v4l2_streamparm*>(arg));
        default:
            return -ENOTTY;
    }
}

int CameraDevice::querycap(v4l2_capability* cap) {
    if (int rc = fault(Request::QUERYCAP)) return rc;
    std::memset(cap, 0, sizeof *cap);
    // With its terminating zero this name takes 16 bytes, exactly the size of the driver field; a
    // longer one would be cut by snprintf.
    std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "vexa-sim-camera");
    std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "Simulated camera %d", n_);
    std::snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info,
                  "platform:sim-camera.%d", n_);
    // The field packs a kernel version one byte per part, so this reads as 3.0.8.
    cap->version = 0x030008;
    cap->device_caps = settings_.caps;
    // The added flag tells the caller that device_caps is filled in and may be used.
    cap->capabilities = settings_.caps | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

int CameraDevice::s_input(const int* input) {
    if (int rc = fault(Request::S_INPUT)) return rc;
    if (*input < 0 || *input > 1) return -EINVAL;
    std::lock_guard<std::mutex> lock(mutex_);
    // The input cannot change under a running stream; the caller has to send STREAMOFF first.
    if (streaming_) return -EBUSY;
    input_ = *input;
    record([&](CameraRecord& r) { r.input = *input; });
    return 0;
}

int CameraDevice::g_fmt(v4l2_format* f) {
    if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
    std::lock_guard<std::mutex> lock(mutex_);
    std::memset(&f->fmt, 0, sizeof f->fmt);
    f->fmt.pix.width = width_;
    f->fmt.pix.height = height_;
    f->fmt.pix.pixelformat = pixfmt_;
    f->fmt.pix.field = V4L2_FIELD_NONE;
    // Bytes in one row: NV12 counts its luma plane at one byte per pixel, RGB32 takes four. A
    // width of 640 gives 640 or 2560.
    f->fmt.pix.bytesperline = pixfmt_ == V4L2_PIX_FMT_NV12 ? width_ : width_ * 4;
    f->fmt.pix.sizeimage = sizeimage_;
    f->fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
    return 0;
}

// Sizes are adjusted, not refused, and the closing g_fmt writes the values really set back to the
// caller. An unknown pixel format is an error.
int CameraDevice::s_fmt(v4l2_format* f) {
    if (int rc = fault(Request::S_FMT)) return rc;
    if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
    const uint32_t pf = f->fmt.pix.pixelformat;
    if (pf != V4L2_PIX_FMT_NV12 && pf != V4L2_PIX_FMT_RGB32) return -EINVAL;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Existing buffers were allocated for the old sizeimage_, so they must go first; a REQBUFS
        // with count 0 does that.
        if (!buffers_.empty() || streaming_) return -EBUSY;
        // Limits to 16..4096, then clears the lowest bit, since 4:2:0 chroma covers pixels in
        // pairs. 641 becomes 640, 5 becomes 16 and 5000 becomes 4096. The largest RGB32 image,
        // 4096 x 4096 x 4 = 67108864 bytes, still fits 32 bits.
        auto clamp = [](uint32_t v) { return (v < 16 ? 16 : v > 4096 ? 4096 : v) & ~1u; };
        width_ = clamp(f->fmt.pix.width);
        height_ = clamp(f->fmt.pix.height);
        pixfmt_ = pf;
        sizeimage_ =
            pf == V4L2_PIX_FMT_NV12 ? nv12_picture_size(width_, height_) : width_ * height_ * 4;
        record([&](CameraRecord& r) {
            r.width = width_;
            r.height = height_;
            r.pixelformat = pixfmt_;
            r.sizeimage = sizeimage_;
        });
    }
    // Called after the block above has released mutex_, because g_fmt locks it again.
    return g_fmt(f);
}

// The caller holds mutex_ and the producer must not be running, since it may be drawing into this
// memory. Ownership is dropped only if this instance has it, so another instance's claim is left
// alone.
void CameraDevice::free_buffers_locked() {
    PhysArena& arena = PhysArena::board();
    for (Buffer& b : buffers_)
        if (b.phys) arena.release(b.phys);
    buffers_.clear();
    queue_.reset(0);
    CameraNodeState& st = node_state(n_);
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.owner == this) st.owner = nullptr;
}

// Replaces the whole buffer set: the old one is freed, up to max_buffers new ones are allocated,
// and the number granted goes back in req->count. A count of 0 just frees and gives up ownership.
int CameraDevice::reqbufs(v4l2_requestbuffers* req) {
    if (int rc = fault(Request::REQBUFS)) return rc;
    const uint32_t word3 = req->capabilities, flags = req->flags, asked = req->count;
    // Noted before any check, so the record also shows what a refused request asked for.
    record([&](CameraRecord& r) {
        r.reqbufs_asked = asked;
        r.reqbufs_reserved0 = word3;
        r.reqbufs_flags = flags;
    });
    if (req->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || req->memory != V4L2_MEMORY_MMAP) return -EINVAL;
    std::lock_guard<std::mutex> lock(mutex_);
    if (streaming_) return -EBUSY;
    // A mapped buffer's memory is still in the caller's hands, so every mapping must be undone
    // before the set can be replaced.
    for (const Buffer& b : buffers_)
        if (b.maps > 0) return -EBUSY;
    {
        CameraNodeState& st = node_state(n_);
        // This lock must end before free_buffers_locked is called, which takes the same mutex.
        std::lock_guard<std::mutex> node_lock(st.mutex);
        if (st.owner && st.owner != this) return -EBUSY;
    }
    free_buffers_locked();
    // With the default limit of 8, asking for 10 gives 8 and asking for 4 gives 4.
    uint32_t want = asked < settings_.max_buffers ? asked : settings_.max_buffers;
    PhysArena& arena = PhysArena::board();
    for (uint32_t i = 0; i < want; ++i) {
        char owner[32];
        std::snprintf(owner, sizeof owner, "video%d buf %u", n_, i);
        Buffer b;
        b.phys = arena.allocate(sizeimage_, owner);
        // Running out of arena is not yet an error: if 4 are wanted and only 2 fit, the caller
        // gets 2. ENOMEM is returned only when not even the first fits.
        if (!b.phys) break;
        // Rounds up to whole pages: one byte more than a page takes two pages. mmap accepts
        // lengths up to this figure, so a caller may round its length up too.
        b.alloc = (sizeimage_ + PhysArena::kPage - 1) / PhysArena::kPage * PhysArena::kPage;
        b.mem = arena.translate(b.phys, b.alloc, owner);
        buffers_.push_back(b);
    }
    if (want > 0 && buffers_.empty()) return -ENOMEM;
    if (!buffers_.empty()) {
        CameraNodeState& st = node_state(n_);
        std::lock_guard<std::mutex> node_lock(st.mutex);
        st.owner = this;
    }
    queue_.reset(buffers_.size());
    req->count = static_cast<uint32_t>(buffers_.size());
    record([&](CameraRecord& r) { r.reqbufs_granted = req->count; });
    return 0;
}

// The index comes in by value because the memset wipes the caller's record, including the index it
// carried. The caller holds mutex_ and has checked the range.
void CameraDevice::fill_buffer_record_locked(int index, v4l2_buffer* b) const {
    const Buffer& buf = buffers_[index];
    std::memset(b, 0, sizeof *b);
    b->index = static_cast<uint32_t>(index);
    b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b->memory = V4L2_MEMORY_MMAP;
    // mmap later looks a buffer up by this same value, so the two must stay in step.
    b->m.offset = buf.phys;
    b->length = sizeimage_;
    b->field = V4L2_FIELD_NONE;
    b->flags = buf.maps > 0 ? V4L2_BUF_FLAG_MAPPED : 0;
    const State state = queue_.state(static_cast<size_t>(index));
    // Active is reported as queued too: to the caller, a buffer being drawn is still with the
    // driver.
    if (state == State::Queued || state == State::Active) b->flags |= V4L2_BUF_FLAG_QUEUED;
    if (state == State::Done) {
        b->flags |= V4L2_BUF_FLAG_DONE;
        b->bytesused = sizeimage_;
    }
    b->sequence = buf.sequence;
    b->timestamp = buf.stamp;
}

// The fault rule is asked first, with the index as given, so a rule can act even on an index that
// would be refused below.
int CameraDevice::querybuf(v4l2_buffer* b) {
    if (int rc = fault(Request::QUERYBUF, static_cast<int>(b->index))) return rc;
    std::lock_guard<std::mutex> lock(mutex_);
    if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= buffers_.size()) return -EINVAL;
    fill_buffer_record_locked(static_cast<int>(b->index), b);
    return 0;
}

// One value field serves both ways: the buffer index comes in and the plane's physical address
// goes out, so the index is lost once the call succeeds.
int CameraDevice::s_ctrl(v4l2_control* c) {
    const bool y = c->id == V4L2_CID_PADDR_Y, cbcr = c->id == V4L2_CID_PADDR_CBCR;
    if (!y && !cbcr) return -EINVAL;
    if (int rc = fault(y ? Request::PADDR_Y : Request::PADDR_CB, c->value)) return rc;
    std::lock_guard<std::mutex> lock(mutex_);
    if (c->value < 0 || static_cast<size_t>(c->value) >= buffers_.size()) return -EINVAL;
    // The record's value is a signed 32-bit word; addresses at or above 2 GiB come out
    // negative, as on the board.
    uint32_t phys = buffers_[c->value].phys + (cbcr ? cbcr_offset() : 0);
    // The caller gets the address back by casting to unsigned: 0x90000000 is returned as
    // -1879048192.
    c->value = static_cast<int32_t>(phys);
    return 0;
}

// Allowed before STREAMON, so a caller can queue its buffers first and have the earliest ticks
// filled. A buffer the queue will not accept gets EINVAL.
int CameraDevice::qbuf(v4l2_buffer* b) {
    if (int rc = fault(Request::QBUF, static_cast<int>(b->index))) return rc;
    std::lock_guard<std::mutex> lock(mutex_);
    if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP ||
        b->index >= buffers_.size())
        return -EINVAL;
    if (!queue_.queue(b->index)) return -EINVAL;
    fill_buffer_record_locked(static_cast<int>(b->index), b);
    cv_.notify_all();
    return 0;
}

// Hands over a finished buffer. With none ready, a non-blocking descriptor gets EAGAIN, while a
// blocking one sleeps until a frame is done or the stream stops.
int CameraDevice::dqbuf(v4l2_buffer* b) {
    if (int rc = fault(Request::DQBUF)) return rc;
    std::unique_lock<std::mutex> lock(mutex_);
    if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP) return -EINVAL;
    if (!streaming_) return -EINVAL;
    if (!queue_.has_done()) {
        if (nonblock_) return -EAGAIN;
        // The wait gives up mutex_, which the producer needs in order to finish a frame. The
        // second condition frees a caller when another thread stops the stream.
        cv_.wait(lock, [&] { return queue_.has_done() || !streaming_; });
        if (!queue_.has_done()) return -EINVAL;
    }
    int index = queue_.dequeue();
    // The descriptor stays readable while further filled buffers wait, so a poll loop that takes
    // one frame per wakeup does not miss the rest.
    ready_.set(queue_.has_done());
    fill_buffer_record_locked(index, b);
    b->flags |= V4L2_BUF_FLAG_DONE;  // the record of the buffer as it was handed over
    b->bytesused = sizeimage_;
    return 0;
}

// Needs buffers to exist but not to be queued; ticks before the first QBUF are dropped. Starting a
// stream that already runs succeeds and leaves it as it is.
int CameraDevice::streamon(const int* type) {
    if (int rc = fault(Request::STREAMON)) return rc;
    if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
    std::lock_guard<std::mutex> lock(mutex_);
    if (buffers_.empty()) return -EINVAL;
    if (streaming_) return 0;
    streaming_ = true;
    // The previous stop left this true, and a new producer would leave its loop at once.
    stop_ = false;
    record([&](CameraRecord& r) { r.streaming = true; });
    node_.state.set_flag("streaming", true);
    producer_ = std::thread([this] { produce(); });
    return 0;
}

// Called with mutex_ held and returns with it held, but lets it go in between, so the caller must
// not rely on state it read before the call.
void CameraDevice::stop_locked(std::unique_lock<std::mutex>& lock) {
    if (!streaming_) return;
    stop_ = true;
    cv_.notify_all();
    std::thread t = std::move(producer_);
    // The producer needs mutex_ to see stop_ and leave; joining with it held would hang.
    // streaming_ is still true meanwhile, so S_FMT and REQBUFS keep refusing and the buffer being
    // drawn stays in place.
    lock.unlock();
    if (t.joinable()) t.join();
    lock.lock();
    streaming_ = false;
    queue_.clear();
    ready_.set(false);
    // Wakes a blocked DQBUF only now that streaming_ is false and the queue is cleared; woken any
    // earlier, it would go back to sleep.
    cv_.notify_all();
    record([&](CameraRecord& r) { r.streaming = false; });
    node_.state.set_flag("streaming", false);
}

int CameraDevice::streamoff(const int* type) {
    if (int rc = fault(Request::STREAMOFF)) return rc;
    if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
    std::unique_lock<std::mutex> lock(mutex_);
    stop_locked(lock);
    return 0;
}

int CameraDevice::g_parm(v4l2_streamparm* p) {
    if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
    std::lock_guard<std::mutex> lock(mutex_);
    std::memset(&p->parm, 0, sizeof p->parm);
    p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    // The rate is given as a time per frame, so 30 frames per second reads as 1/30.
    p->parm.capture.timeperframe = {1, fps_};
    p->parm.capture.extendedmode = fps_;
    return 0;
}

// extendedmode is either a command or a frame rate. The rate may change while streaming, and 0
// changes nothing.
int CameraDevice::s_parm(v4l2_streamparm* p) {
    if (int rc = fault(Request::S_PARM)) return rc;
    if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
    const v4l2_captureparm& c = p->parm.capture;
    const uint32_t mode = c.extendedmode;
    // Listed before the mode is judged, so refused values appear as well.
    record([&](CameraRecord& r) { r.parm_modes.push_back(mode); });
    // The command values 97 to 100 also lie within the allowed rates of 1 to 120, so they must be
    // tested first. As a result those four numbers cannot be set as frame rates.
    if (mode == V4L2_MODE_TILT_OFF || mode == V4L2_MODE_TILT || mode == V4L2_MODE_TILT2) {
        record([&](CameraRecord& r) {
            r.tilt_mode = static_cast<int>(mode);
            std::memcpy(r.tilt, c.reserved, sizeof r.tilt);
            // Only this mode reads capability as the reverse setting; the other two store 0.
            r.tilt_reverse = mode == V4L2_MODE_TILT2 ? c.capability : 0;
        });
        return 0;
    }
    if (mode == V4L2_MODE_TESTSAVE) {
        record([&](CameraRecord& r) { ++r.testsave; });
        return 0;
    }
    if (mode == 0) return 0;
    if (mode > kMaxFps) return -EINVAL;
    std::lock_guard<std::mutex> lock(mutex_);
    fps_ = mode;
    // Wakes the producer in the middle of its wait, so the new rate applies at once and not after
    // the old interval has run out.
    cv_.notify_all();
    record([&](CameraRecord& r) { r.fps = mode; });
    node_.state.set("fps", mode);
    return 0;
}

// Maps one buffer, named by its physical address as the offset. The offset must be the exact start
// of a buffer, and `addr` is not used. Failures return MAP_FAILED with a positive errno in *err.
void* CameraDevice::mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    int index = -1;
    for (size_t i = 0; i < buffers_.size(); ++i)
        if (static_cast<uint64_t>(offset) == buffers_[i].phys) index = static_cast<int>(i);
    // Asked after the lookup so that a rule can name a buffer; an unknown offset is passed as -1.
    if (int rc = fault(Request::MMAP, index)) {
        *err = -rc;
        return MAP_FAILED;
    }
    // The index test stands first because the last test reads buffers_[index]. Private mappings
    // are refused: they would not share the arena's pages with the producer.
    if (index < 0 || !(flags & MAP_SHARED) || length == 0 || length > buffers_[index].alloc) {
        *err = EINVAL;
        return MAP_FAILED;
    }
    void* p = PhysArena::board().map(buffers_[index].phys, length, prot, err);
    if (p == MAP_FAILED) return p;
    maps_[reinterpret_cast<uintptr_t>(p)] = index;
    // A count above 0 blocks REQBUFS and sets the MAPPED flag in buffer records.
    ++buffers_[index].maps;
    record([](CameraRecord& r) { ++r.mapped; });
    node_.state.add("mappings");
    return p;
}

// Takes only an address that mmap returned; one inside a mapping is unknown and gets EINVAL. It
// still works after release, which leaves the buffers and this table in place.
int CameraDevice::munmap(void* addr, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = maps_.find(reinterpret_cast<uintptr_t>(addr));
    if (it == maps_.end()) return -EINVAL;
    // A fault returns before anything changes, so the mapping stays and the call can be repeated.
    if (int rc = fault(Request::MUNMAP, it->second)) return rc;
    if (::munmap(addr, length) != 0) return -errno;
    if (static_cast<size_t>(it->second) < buffers_.size()) --buffers_[it->second].maps;
    maps_.erase(it);
    record([](CameraRecord& r) { --r.mapped; });
    node_.state.add("mappings", -1);
    return 0;
}

// Closes the descriptor's side only: the stream stops and ownership ends, but the buffers stay
// until the destructor because the caller may still have them mapped.
void CameraDevice::release() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (released_) return;
    // Set before stop_locked, which lets go of the mutex for a while; a second call arriving then
    // returns at once.
    released_ = true;
    stop_locked(lock);
    CameraNodeState& st = node_state(n_);
    {
        std::lock_guard<std::mutex> node_lock(st.mutex);
        // Lets another open instance request buffers without waiting for this object to be
        // destroyed.
        if (st.owner == this) st.owner = nullptr;
    }
    // Comes after the stream has stopped, as the producer signals through this descriptor.
    ready_.close();
    node_.state.add("open", -1);
}

void CameraDevice::draw(Buffer& b, uint32_t frame, std::vector<uint8_t>& scratch, int& source_fd,
                        uint64_t source_frames) {
    // Runs without mutex_. The size, format and buffer set cannot change here, because S_FMT and
    // REQBUFS are refused while streaming.
    const int w = static_cast<int>(width_), h = static_cast<int>(height_);
    if (pixfmt_ == V4L2_PIX_FMT_RGB32) {
        draw_test_rgb32(b.mem, w, h, n_, frame);
        return;
    }
    if (source_fd >= 0 && source_frames > 0) {
        const size_t size = raw420_size(width_, height_);
        // The file repeats when it ends: with 3 frames in it, frame 7 reads frame 1, which starts
        // one frame size in. The product is 64-bit because source_frames is, so long files do not
        // overflow it.
        const off_t at = static_cast<off_t>((frame % source_frames) * size);
        // The frame goes to scratch first, so a read that fails halfway has not touched the
        // buffer.
        const std::string why = read_whole_at(source_fd, scratch.data(), size, at);
        if (why.empty()) {
            raw_to_nv12(settings_.source_kind, scratch.data(), w, h, b.mem, b.mem + cbcr_offset());
            return;
        }
        // Never part of a frame shown as if whole: the file is given up, once and said why.
        std::fprintf(stderr, "[sim] video%d: %s: %s; showing the test picture\n", n_,
                     settings_.source_path.c_str(), why.c_str());
        ::close(source_fd);
        source_fd = -1;
    }
    draw_test_nv12(b.mem, b.mem + cbcr_offset(), w, h, n_, frame);
}

// The producer thread, from STREAMON to stop. Every tick takes one queued buffer, draws into it
// and marks it done. A source that cannot be used is reported and replaced by the test picture, so
// the stream itself does not fail.
void CameraDevice::produce() {
    int source_fd = -1;
    uint64_t source_frames = 0;
    std::vector<uint8_t> scratch;
    if (!settings_.source_path.empty() && pixfmt_ == V4L2_PIX_FMT_NV12) {
        const size_t size = raw420_size(width_, height_);
        uint64_t length = 0;
        std::string why;
        source_fd = open_input(settings_.source_path, &length, &why);
        // Whole frames only: a file of two and a half frames counts as 2, and the tail is never
        // shown.
        if (source_fd >= 0) source_frames = length / size;
        if (source_fd >= 0 && source_frames == 0)
            why = settings_.source_path + ": holds no whole " + std::to_string(width_) + "x" +
                  std::to_string(height_) + " frame";
        if (source_frames == 0) {
            std::fprintf(stderr, "[sim] video%d: %s; showing the test picture\n", n_, why.c_str());
        } else {
            scratch.resize(size);
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Local to this run, so sequence numbers start from 0 again at each STREAMON.
    uint32_t frame = 0;
    Pacer pacer(fps_);
    while (!stop_) {
        // A false result means the wait was cut short by a stop or a new rate, so no frame is due.
        if (!pacer.wait(cv_, lock, [&] { return stop_ || fps_ != pacer.rate(); })) {
            if (stop_) break;
            pacer.restart(fps_);  // a new frame rate starts counting from now
            continue;
        }
        // Counted before the checks below, so a tick that fills nothing still uses up a number: if
        // tick 5 finds no queued buffer, the caller sees 4 and then 6. Stalled ticks leave a gap
        // too, but are not counted as dropped.
        const uint32_t sequence = frame++;
        if (stalled()) continue;
        int index = queue_.take();
        if (index < 0) {
            record([&](CameraRecord& r) { ++r.frames_dropped; });
            node_.state.add("frames_dropped");
            continue;
        }
        Buffer& b = buffers_[index];
        // Drawing and file reading are slow, and QBUF and DQBUF must be able to go on meanwhile.
        // The reference `b` stays valid because buffers_ is not resized while streaming.
        lock.unlock();
        draw(b, sequence, scratch, source_fd, source_frames);
        lock.lock();
        // Written under the mutex again, since QUERYBUF may read these fields from another thread.
        b.sequence = sequence;
        const WallTime now = wall_now();
        b.stamp.tv_sec = static_cast<time_t>(now.sec);
        b.stamp.tv_usec = static_cast<suseconds_t>(now.usec);
        // The buffer must be done before the descriptor turns readable and waiters wake, or they
        // would find nothing to take.
        queue_.finish(static_cast<size_t>(index));
        ready_.set(true);
        cv_.notify_all();
        record([&](CameraRecord& r) { ++r.frames_filled; });
        node_.state.add("frames_delivered");
    }
    if (source_fd >= 0) ::close(source_fd);
}

// What the device-call seam sees at each path. It holds only the camera number and looks the
// node's kind up at every call, so the control verb can make a camera vanish or return while the
// program runs.
class CameraNode : public dev::DeviceNode {
public:
    explicit CameraNode(int n) : n_(n) {}
    int stat(struct stat* st) override {
        NodeKind kind = read_node_kind(n_);
        if (kind == NodeKind::Absent) return -ENOENT;
        std::memset(st, 0, sizeof *st);
        st->st_nlink = 1;
        st->st_ino = 0x5000 + n_;
        st->st_blksize = 4096;
        if (kind == NodeKind::Regular) {
            st->st_mode = S_IFREG | 0644;
            return 0;
        }
        st->st_mode = S_IFCHR | 0660;
        // 81 is the major number Linux gives to video devices; the minor is the camera's number.
        st->st_rdev = makedev(81, n_);
        return 0;
    }
    std::unique_ptr<dev::Device> open(int flags, int* err) override {
        // This also reloads the node's fault rules, which all instances share, so a second open
        // resets them for the first as well, unless the verb has overridden them.
        CameraSettings settings = read_settings(n_);
        if (settings.node == NodeKind::Absent) {
            *err = ENOENT;
            return nullptr;
        }
        CameraNodeState& st = node_state(n_);
        if (settings.node == NodeKind::Regular) return std::make_unique<PlainFile>(st.state);
        auto device =
            std::make_unique<CameraDevice>(n_, (flags & O_NONBLOCK) != 0, std::move(settings));
        if (!device->ok()) {
            *err = EMFILE;
            return nullptr;
        }
        st.state.add("open");
        std::lock_guard<std::mutex> lock(st.mutex);
        ++st.record.opens;
        return device;
    }

private:
    int n_;
};

// "camera N stall on|off", "camera N node chr|absent|regular", "camera N fail RULES|none",
// "camera N default": run-time changes over the environment's settings.
VerbResult camera_verb(const std::vector<std::string>& w, std::string* reply) {
    // w[0] is the verb itself, so the camera number is w[1], the setting w[2] and its value w[3].
    if (w.size() < 3 || (w[1] != "0" && w[1] != "1")) {
        *reply =
            "usage: camera 0|1 stall on|off | node chr|absent|regular | fail RULES|none | "
            "default";
        return VerbResult::kUsage;
    }
    CameraNodeState& st = node_state(w[1] == "1" ? 1 : 0);
    const std::string& what = w[2];
    // Clears the overrides only. The fault rules in force stay in the table until the next open
    // replaces them with the environment's.
    if (what == "default" && w.size() == 3) {
        st.stall_override = -1;
        std::lock_guard<std::mutex> lock(st.mutex);
        st.node_override.reset();
        st.faults_override = false;
        return VerbResult::kDone;
    }
    if (w.size() != 4) {
        *reply = "camera " + w[1] + " " + what + ": one value expected";
        return VerbResult::kUsage;
    }
    const std::string& value = w[3];
    if (what == "stall" && (value == "on" || value == "off")) {
        // Takes effect at a running stream's next tick, with no need to reopen.
        st.stall_override = value == "on" ? 1 : 0;
        st.state.set_flag("stall", value == "on");
        return VerbResult::kDone;
    }
    if (what == "node") {
        for (int k = 0; k < 3; ++k) {
            if (value != kNodeNames[k]) continue;
            {
                std::lock_guard<std::mutex> lock(st.mutex);
                st.node_override = static_cast<NodeKind>(k);
            }
            st.state.set_text("node", value);
            return VerbResult::kDone;
        }
    }
    if (what == "fail") {
        // On rules it cannot read, nothing has been changed yet and the old ones stay in force.
        auto rules = fail_verb_rules(value, kCameraRequestNames, reply);
        if (!rules) return VerbResult::kUsage;
        // Devices already open use this same table, so the new rules apply from their next
        // request.
        st.faults.replace(std::move(*rules));
        std::lock_guard<std::mutex> lock(st.mutex);
        st.faults_override = true;
        return VerbResult::kDone;
    }
    *reply = "camera " + w[1] + ": cannot set " + what + " to \"" + value + "\"";
    return VerbResult::kUsage;
}

// The cameras are there from the start, as the board's nodes are.
[[maybe_unused]] const bool registered = [] {
    dev::register_node(kPaths[0], std::make_shared<CameraNode>(0));
    dev::register_node(kPaths[1], std::make_shared<CameraNode>(1));
    return true;
}();
const VerbRegistrar kCameraVerb({"camera",
                                 "camera 0|1 stall on|off | node chr|absent|regular | "
                                 "fail RULES|none | default",
                                 camera_verb});

}  // namespace

CameraRecord camera_record(int n) {
    CameraNodeState& st = node_state(n);
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.record;
}

void reset_camera_record(int n) {
    CameraNodeState& st = node_state(n);
    std::lock_guard<std::mutex> lock(st.mutex);
    // Only the record goes back to its defaults. An open device keeps its format, rate and stream,
    // so the record can differ from it until later requests write to it.
    st.record = CameraRecord{};
}

}  // namespace vexa::sim
