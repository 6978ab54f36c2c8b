// The simulated cameras (see camera.h): V4L2 capture devices over the physical arena.
#include "sim/camera.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "clock.h"
#include "devcall.h"
#include "drivers/camera.h"
#include "sim/physmem.h"
#include "sim/settings.h"
#include "sim/testpicture.h"

namespace vexa::sim {

namespace {

enum class NodeKind { Chr, Absent, Regular };

struct CameraSettings {
    NodeKind node = NodeKind::Chr;
    std::string source_path;  // empty: the test picture
    RawKind source_kind = RawKind::Nv12;
    uint32_t max_buffers = 8;
    bool stall = false;
    uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::vector<Fault> faults;
};

std::string var(int n, const char* what) {
    return "VEXA_SIM_VIDEO" + std::to_string(n) + "_" + what;
}

NodeKind read_node_kind(int n) {
    std::string v = env_text(var(n, "NODE").c_str());
    if (v == "absent") return NodeKind::Absent;
    if (v == "regular") return NodeKind::Regular;
    if (!v.empty() && v != "chr")
        std::fprintf(stderr, "[sim] %s=\"%s\" is not chr, absent or regular\n",
                     var(n, "NODE").c_str(), v.c_str());
    return NodeKind::Chr;
}

CameraSettings read_settings(int n) {
    CameraSettings s;
    s.node = read_node_kind(n);
    std::string source = env_text(var(n, "SOURCE").c_str());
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

// One camera: its node and what it was told.
struct CameraNodeState {
    int n;
    std::mutex mutex;
    CameraRecord record;
    const CameraDevice* owner = nullptr;  // the instance holding buffers
};

CameraNodeState& node_state(int n) {
    static CameraNodeState* states[2] = {new CameraNodeState{0, {}, {}, nullptr},
                                         new CameraNodeState{1, {}, {}, nullptr}};
    return *states[n & 1];
}

// A path with a regular file on it: opens, but is no V4L2 device.
class PlainFile : public dev::Device {
public:
    PlainFile() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~PlainFile() override { release(); }
    int fd() const override { return fd_; }
    int ioctl(unsigned long, void*) override { return -ENOTTY; }
    void release() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class CameraDevice : public dev::Device {
public:
    CameraDevice(int n, bool nonblock, CameraSettings settings)
        : n_(n), nonblock_(nonblock), settings_(std::move(settings)) {
        efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~CameraDevice() override {
        release();
        std::lock_guard<std::mutex> lock(mutex_);
        free_buffers_locked();
    }

    bool ok() const { return efd_ >= 0; }
    int fd() const override { return efd_; }
    int ioctl(unsigned long request, void* arg) override;
    void* mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err) override;
    int munmap(void* addr, size_t length) override;
    void release() override;

private:
    enum class State { Dequeued, Queued, Filling, Done };
    struct Buffer {
        PhysAddr phys = 0;
        uint32_t alloc = 0;  // bytes held in the arena
        uint8_t* mem = nullptr;
        State state = State::Dequeued;
        uint32_t sequence = 0;
        timeval stamp{};
        int maps = 0;
    };

    int fault(Request r, int index = -1) { return -take_fault(settings_.faults, r, index); }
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
    void set_ready_locked();
    void produce();
    void draw(Buffer& b, uint32_t frame, std::vector<uint8_t>& scratch, int source_fd,
              uint64_t source_frames);
    template <typename F>
    void record(F&& f) {
        CameraNodeState& st = node_state(n_);
        std::lock_guard<std::mutex> lock(st.mutex);
        f(st.record);
    }
    uint32_t cbcr_offset() const {
        return pixfmt_ == V4L2_PIX_FMT_NV12 ? nv12_cbcr_offset(width_, height_) : 0;
    }

    const int n_;
    const bool nonblock_;
    CameraSettings settings_;
    int efd_ = -1;
    bool ready_ = false;  // the eventfd holds a count

    std::mutex mutex_;
    std::condition_variable cv_;
    int input_ = 0;
    uint32_t width_ = 640, height_ = 480, pixfmt_ = V4L2_PIX_FMT_NV12;
    uint32_t sizeimage_ = nv12_picture_size(640, 480);
    uint32_t fps_ = 30;
    std::vector<Buffer> buffers_;
    std::deque<int> queued_, done_;
    std::map<uintptr_t, int> maps_;  // mapped address -> buffer
    bool streaming_ = false;
    bool stop_ = false;
    bool released_ = false;
    std::thread producer_;
};

int CameraDevice::ioctl(unsigned long request, void* arg) {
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
    std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "vexa-sim-camera");
    std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "Simulated camera %d", n_);
    std::snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info,
                  "platform:sim-camera.%d", n_);
    cap->version = 0x030008;
    cap->device_caps = settings_.caps;
    cap->capabilities = settings_.caps | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

int CameraDevice::s_input(const int* input) {
    if (int rc = fault(Request::S_INPUT)) return rc;
    if (*input < 0 || *input > 1) return -EINVAL;
    std::lock_guard<std::mutex> lock(mutex_);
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
    f->fmt.pix.bytesperline = pixfmt_ == V4L2_PIX_FMT_NV12 ? width_ : width_ * 4;
    f->fmt.pix.sizeimage = sizeimage_;
    f->fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
    return 0;
}

int CameraDevice::s_fmt(v4l2_format* f) {
    if (int rc = fault(Request::S_FMT)) return rc;
    if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
    const uint32_t pf = f->fmt.pix.pixelformat;
    if (pf != V4L2_PIX_FMT_NV12 && pf != V4L2_PIX_FMT_RGB32) return -EINVAL;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!buffers_.empty() || streaming_) return -EBUSY;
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
    return g_fmt(f);
}

void CameraDevice::free_buffers_locked() {
    PhysArena& arena = PhysArena::board();
    for (Buffer& b : buffers_)
        if (b.phys) arena.release(b.phys);
    buffers_.clear();
    queued_.clear();
    done_.clear();
    CameraNodeState& st = node_state(n_);
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.owner == this) st.owner = nullptr;
}

int CameraDevice::reqbufs(v4l2_requestbuffers* req) {
    if (int rc = fault(Request::REQBUFS)) return rc;
    const uint32_t word3 = req->capabilities, flags = req->flags, asked = req->count;
    record([&](CameraRecord& r) {
        r.reqbufs_asked = asked;
        r.reqbufs_reserved0 = word3;
        r.reqbufs_flags = flags;
    });
    if (req->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || req->memory != V4L2_MEMORY_MMAP) return -EINVAL;
    std::lock_guard<std::mutex> lock(mutex_);
    if (streaming_) return -EBUSY;
    for (const Buffer& b : buffers_)
        if (b.maps > 0) return -EBUSY;
    {
        CameraNodeState& st = node_state(n_);
        std::lock_guard<std::mutex> node_lock(st.mutex);
        if (st.owner && st.owner != this) return -EBUSY;
    }
    free_buffers_locked();
    uint32_t want = asked < settings_.max_buffers ? asked : settings_.max_buffers;
    PhysArena& arena = PhysArena::board();
    for (uint32_t i = 0; i < want; ++i) {
        char owner[32];
        std::snprintf(owner, sizeof owner, "video%d buf %u", n_, i);
        Buffer b;
        b.phys = arena.allocate(sizeimage_, owner);
        if (!b.phys) break;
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
    req->count = static_cast<uint32_t>(buffers_.size());
    record([&](CameraRecord& r) { r.reqbufs_granted = req->count; });
    return 0;
}

void CameraDevice::fill_buffer_record_locked(int index, v4l2_buffer* b) const {
    const Buffer& buf = buffers_[index];
    std::memset(b, 0, sizeof *b);
    b->index = static_cast<uint32_t>(index);
    b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b->memory = V4L2_MEMORY_MMAP;
    b->m.offset = buf.phys;
    b->length = sizeimage_;
    b->field = V4L2_FIELD_NONE;
    b->flags = buf.maps > 0 ? V4L2_BUF_FLAG_MAPPED : 0;
    if (buf.state == State::Queued || buf.state == State::Filling) b->flags |= V4L2_BUF_FLAG_QUEUED;
    if (buf.state == State::Done) {
        b->flags |= V4L2_BUF_FLAG_DONE;
        b->bytesused = sizeimage_;
    }
    b->sequence = buf.sequence;
    b->timestamp = buf.stamp;
}

int CameraDevice::querybuf(v4l2_buffer* b) {
    if (int rc = fault(Request::QUERYBUF, static_cast<int>(b->index))) return rc;
    std::lock_guard<std::mutex> lock(mutex_);
    if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= buffers_.size()) return -EINVAL;
    fill_buffer_record_locked(static_cast<int>(b->index), b);
    return 0;
}

int CameraDevice::s_ctrl(v4l2_control* c) {
    const bool y = c->id == V4L2_CID_PADDR_Y, cbcr = c->id == V4L2_CID_PADDR_CBCR;
    if (!y && !cbcr) return -EINVAL;
    if (int rc = fault(y ? Request::PADDR_Y : Request::PADDR_CB, c->value)) return rc;
    std::lock_guard<std::mutex> lock(mutex_);
    if (c->value < 0 || static_cast<size_t>(c->value) >= buffers_.size()) return -EINVAL;
    // The record's value is a signed 32-bit word; addresses at or above 2 GiB come out
    // negative, as on the board.
    uint32_t phys = buffers_[c->value].phys + (cbcr ? cbcr_offset() : 0);
    c->value = static_cast<int32_t>(phys);
    return 0;
}

void CameraDevice::set_ready_locked() {
    const bool want = !done_.empty();
    if (want == ready_ || efd_ < 0) return;
    uint64_t v = 1;
    if (want)
        (void)!::write(efd_, &v, sizeof v);
    else
        (void)!::read(efd_, &v, sizeof v);
    ready_ = want;
}

int CameraDevice::qbuf(v4l2_buffer* b) {
    if (int rc = fault(Request::QBUF, static_cast<int>(b->index))) return rc;
    std::lock_guard<std::mutex> lock(mutex_);
    if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP ||
        b->index >= buffers_.size())
        return -EINVAL;
    Buffer& buf = buffers_[b->index];
    if (buf.state != State::Dequeued) return -EINVAL;
    buf.state = State::Queued;
    queued_.push_back(static_cast<int>(b->index));
    fill_buffer_record_locked(static_cast<int>(b->index), b);
    cv_.notify_all();
    return 0;
}

int CameraDevice::dqbuf(v4l2_buffer* b) {
    if (int rc = fault(Request::DQBUF)) return rc;
    std::unique_lock<std::mutex> lock(mutex_);
    if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP) return -EINVAL;
    if (!streaming_) return -EINVAL;
    if (done_.empty()) {
        if (nonblock_) return -EAGAIN;
        cv_.wait(lock, [&] { return !done_.empty() || !streaming_; });
        if (done_.empty()) return -EINVAL;
    }
    int index = done_.front();
    done_.pop_front();
    set_ready_locked();
    fill_buffer_record_locked(index, b);
    buffers_[index].state = State::Dequeued;
    return 0;
}

int CameraDevice::streamon(const int* type) {
    if (int rc = fault(Request::STREAMON)) return rc;
    if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
    std::lock_guard<std::mutex> lock(mutex_);
    if (buffers_.empty()) return -EINVAL;
    if (streaming_) return 0;
    streaming_ = true;
    stop_ = false;
    record([&](CameraRecord& r) { r.streaming = true; });
    producer_ = std::thread([this] { produce(); });
    return 0;
}

void CameraDevice::stop_locked(std::unique_lock<std::mutex>& lock) {
    if (!streaming_) return;
    stop_ = true;
    cv_.notify_all();
    std::thread t = std::move(producer_);
    lock.unlock();
    if (t.joinable()) t.join();
    lock.lock();
    streaming_ = false;
    for (Buffer& b : buffers_) b.state = State::Dequeued;
    queued_.clear();
    done_.clear();
    set_ready_locked();
    cv_.notify_all();
    record([&](CameraRecord& r) { r.streaming = false; });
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
    p->parm.capture.timeperframe = {1, fps_};
    p->parm.capture.extendedmode = fps_;
    return 0;
}

int CameraDevice::s_parm(v4l2_streamparm* p) {
    if (int rc = fault(Request::S_PARM)) return rc;
    if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
    const v4l2_captureparm& c = p->parm.capture;
    const uint32_t mode = c.extendedmode;
    record([&](CameraRecord& r) { r.parm_modes.push_back(mode); });
    if (mode == V4L2_MODE_TILT_OFF || mode == V4L2_MODE_TILT || mode == V4L2_MODE_TILT2) {
        record([&](CameraRecord& r) {
            r.tilt_mode = static_cast<int>(mode);
            std::memcpy(r.tilt, c.reserved, sizeof r.tilt);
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
    cv_.notify_all();
    record([&](CameraRecord& r) { r.fps = mode; });
    return 0;
}

void* CameraDevice::mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    int index = -1;
    for (size_t i = 0; i < buffers_.size(); ++i)
        if (static_cast<uint64_t>(offset) == buffers_[i].phys) index = static_cast<int>(i);
    if (int rc = take_fault(settings_.faults, Request::MMAP, index)) {
        *err = rc;
        return MAP_FAILED;
    }
    if (index < 0 || !(flags & MAP_SHARED) || length == 0 || length > buffers_[index].alloc) {
        *err = EINVAL;
        return MAP_FAILED;
    }
    void* p = PhysArena::board().map(buffers_[index].phys, length, prot, err);
    if (p == MAP_FAILED) return p;
    maps_[reinterpret_cast<uintptr_t>(p)] = index;
    ++buffers_[index].maps;
    record([](CameraRecord& r) { ++r.mapped; });
    return p;
}

int CameraDevice::munmap(void* addr, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = maps_.find(reinterpret_cast<uintptr_t>(addr));
    if (it == maps_.end()) return -EINVAL;
    if (int rc = take_fault(settings_.faults, Request::MUNMAP, it->second)) return -rc;
    if (::munmap(addr, length) != 0) return -errno;
    if (static_cast<size_t>(it->second) < buffers_.size()) --buffers_[it->second].maps;
    maps_.erase(it);
    record([](CameraRecord& r) { --r.mapped; });
    return 0;
}

void CameraDevice::release() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (released_) return;
    released_ = true;
    stop_locked(lock);
    CameraNodeState& st = node_state(n_);
    {
        std::lock_guard<std::mutex> node_lock(st.mutex);
        if (st.owner == this) st.owner = nullptr;
    }
    if (efd_ >= 0) ::close(efd_);
    efd_ = -1;
    ready_ = false;
}

void CameraDevice::draw(Buffer& b, uint32_t frame, std::vector<uint8_t>& scratch, int source_fd,
                        uint64_t source_frames) {
    const int w = static_cast<int>(width_), h = static_cast<int>(height_);
    if (pixfmt_ == V4L2_PIX_FMT_RGB32) {
        draw_test_rgb32(b.mem, w, h, n_, frame);
        return;
    }
    if (source_fd >= 0 && source_frames > 0) {
        const size_t size = raw420_size(width_, height_);
        const off_t at = static_cast<off_t>((frame % source_frames) * size);
        if (::pread(source_fd, scratch.data(), size, at) == static_cast<ssize_t>(size)) {
            raw_to_nv12(settings_.source_kind, scratch.data(), w, h, b.mem, b.mem + cbcr_offset());
            return;
        }
    }
    draw_test_nv12(b.mem, b.mem + cbcr_offset(), w, h, n_, frame);
}

void CameraDevice::produce() {
    int source_fd = -1;
    uint64_t source_frames = 0;
    std::vector<uint8_t> scratch;
    if (!settings_.source_path.empty() && pixfmt_ == V4L2_PIX_FMT_NV12) {
        source_fd = ::open(settings_.source_path.c_str(), O_RDONLY | O_CLOEXEC);
        const size_t size = raw420_size(width_, height_);
        off_t length = source_fd >= 0 ? ::lseek(source_fd, 0, SEEK_END) : -1;
        if (length > 0) source_frames = static_cast<uint64_t>(length) / size;
        if (source_frames == 0) {
            std::fprintf(stderr,
                         "[sim] video%d: %s holds no whole %ux%u frame; showing the test picture\n",
                         n_, settings_.source_path.c_str(), width_, height_);
        } else {
            scratch.resize(size);
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    uint32_t frame = 0;
    uint32_t fps = fps_;
    auto period = [&] { return int64_t{1000000} / fps; };
    int64_t next = monotonic_us() + period();
    while (!stop_) {
        if (wait_until_us(cv_, lock, next, [&] { return stop_ || fps_ != fps; })) {
            if (stop_) break;
            // A new frame rate starts counting from now.
            fps = fps_;
            next = monotonic_us() + period();
            continue;
        }
        const uint32_t sequence = frame++;
        next += period();
        if (monotonic_us() > next + period()) next = monotonic_us() + period();  // fell behind
        if (settings_.stall) continue;
        if (queued_.empty()) {
            record([&](CameraRecord& r) { ++r.frames_dropped; });
            continue;
        }
        int index = queued_.front();
        queued_.pop_front();
        Buffer& b = buffers_[index];
        b.state = State::Filling;
        lock.unlock();
        draw(b, sequence, scratch, source_fd, source_frames);
        lock.lock();
        b.sequence = sequence;
        const WallTime now = wall_now();
        b.stamp.tv_sec = static_cast<time_t>(now.sec);
        b.stamp.tv_usec = static_cast<suseconds_t>(now.usec);
        b.state = State::Done;
        done_.push_back(index);
        set_ready_locked();
        cv_.notify_all();
        record([&](CameraRecord& r) { ++r.frames_filled; });
    }
    if (source_fd >= 0) ::close(source_fd);
}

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
        st->st_rdev = makedev(81, n_);
        return 0;
    }
    std::unique_ptr<dev::Device> open(int flags, int* err) override {
        CameraSettings settings = read_settings(n_);
        if (settings.node == NodeKind::Absent) {
            *err = ENOENT;
            return nullptr;
        }
        if (settings.node == NodeKind::Regular) return std::make_unique<PlainFile>();
        auto device =
            std::make_unique<CameraDevice>(n_, (flags & O_NONBLOCK) != 0, std::move(settings));
        if (!device->ok()) {
            *err = EMFILE;
            return nullptr;
        }
        CameraNodeState& st = node_state(n_);
        std::lock_guard<std::mutex> lock(st.mutex);
        ++st.record.opens;
        return device;
    }

private:
    int n_;
};

// The cameras are there from the start, as the board's nodes are.
[[maybe_unused]] const bool registered = [] {
    dev::register_node("/dev/video0", std::make_shared<CameraNode>(0));
    dev::register_node("/dev/video1", std::make_shared<CameraNode>(1));
    return true;
}();

}  // namespace

CameraRecord camera_record(int n) {
    CameraNodeState& st = node_state(n);
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.record;
}

void reset_camera_record(int n) {
    CameraNodeState& st = node_state(n);
    std::lock_guard<std::mutex> lock(st.mutex);
    st.record = CameraRecord{};
}

}  // namespace vexa::sim
