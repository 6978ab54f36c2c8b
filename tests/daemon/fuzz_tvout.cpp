// Fuzz target: the TV output (qxHdmi) against TV-out drivers whose answers come from the
// input: every record the daemon reads back from a driver (capabilities, standard, output
// list and index, composition buffer records, LCD address and size, cable state) and every
// request's success, then a run of connects, flushes ("PLAY[" addresses from the input too),
// mixer-mode changes and disconnects. Composition buffers are real mappings with a guard page
// behind them, so a write past one faults.
//
// An input that ends early leaves the drivers answering as a sane board does, so short
// inputs reach the whole connect path.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "devcall.h"
#include "drivers/g2d.h"
#include "drivers/hpd.h"
#include "drivers/tvfb.h"
#include "drivers/tvout.h"
#include "qxHdmi.h"

namespace {

struct Input {
    const uint8_t* p = nullptr;
    size_t n = 0;
    bool take(void* out, size_t k) {
        if (n < k) return false;
        std::memcpy(out, p, k);
        p += k;
        n -= k;
        return true;
    }
    uint8_t byte(uint8_t fallback) {
        uint8_t b;
        return take(&b, 1) ? b : fallback;
    }
    template <typename T>
    T value(T fallback) {
        T v;
        return take(&v, sizeof v) ? v : fallback;
    }
};
Input g_in;

long PageSize() {
    static const long page = ::sysconf(_SC_PAGESIZE);
    return page;
}

class FuzzDevice : public vexa::dev::Device {
public:
    FuzzDevice() : fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
    ~FuzzDevice() override { release(); }
    int fd() const override { return fd_; }
    void release() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int ioctl(unsigned long request, void* arg) override {
        const uint8_t ctl = g_in.byte(0xFE);
        if (ctl < 0x20) return -EIO;
        const bool random = ctl & 1;
        switch (request) {
            case VIDIOC_QUERYCAP: {
                auto* cap = static_cast<v4l2_capability*>(arg);
                cap->capabilities = random ? g_in.value<uint32_t>(0) : V4L2_CAP_VIDEO_OUTPUT;
                return 0;
            }
            case VIDIOC_G_STD:
                if (random) *static_cast<v4l2_std_id*>(arg) = g_in.value<v4l2_std_id>(0);
                return 0;
            case VIDIOC_ENUMOUTPUT: {
                auto* out = static_cast<v4l2_output*>(arg);
                if (out->index >= 5 && !random) return -EINVAL;
                out->type = random ? g_in.value<uint32_t>(0) : out->index == 3 ? 12 : 2;
                if (random) out->index = g_in.value<uint32_t>(out->index);
                return 0;
            }
            case VIDIOC_G_OUTPUT:
                *static_cast<int*>(arg) = random ? g_in.value<int>(3) : 3;
                return 0;
            case TVFB_CM_ALLOC: {
                auto* rec = static_cast<tvfb_cm_buf*>(arg);
                rec->phys =
                    random ? g_in.value<uint32_t>(0) : 0x40000000u + rec->index * 0x1000000u;
                rec->virt = random ? g_in.value<uint32_t>(0) : 0;
                rec->offset = random ? g_in.value<uint32_t>(0) : rec->phys;
                if (random) rec->length = g_in.value<uint32_t>(rec->length);
                return 0;
            }
            case LCDFB_GET_FB_PHY_ADDR:
                *static_cast<uint32_t*>(arg) = random ? g_in.value<uint32_t>(0) : 0x50000000u;
                return 0;
            case FBIOGET_VSCREENINFO: {
                auto* var = static_cast<fb_var_screeninfo*>(arg);
                // A small LCD by default keeps the still copies cheap; the input may say
                // any size.
                var->xres = random ? g_in.value<uint32_t>(64) : 64;
                var->yres = random ? g_in.value<uint32_t>(36) : 36;
                return 0;
            }
            case HPD_GET_STATE:
                *static_cast<int*>(arg) = random ? g_in.value<int>(1) : 1;
                return 0;
            default:
                return 0;
        }
    }

    void* mmap(void*, size_t length, int prot, int flags, off_t, int* err) override {
        if (g_in.byte(0xFF) < 0x10 || length == 0 || length > (64u << 20) ||
            !(flags & MAP_SHARED)) {
            *err = ENOMEM;
            return MAP_FAILED;
        }
        // The mapping ends on a page boundary and a guard page follows it.
        const size_t page = static_cast<size_t>(PageSize());
        const size_t body = (length + page - 1) / page * page;
        auto* base = static_cast<uint8_t*>(
            ::mmap(nullptr, body + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base == MAP_FAILED) {
            *err = ENOMEM;
            return MAP_FAILED;
        }
        ::mprotect(base, body, prot);
        uint8_t* start = base + body - length;  // ends right at the guard page
        maps_[start] = {base, body + page};
        return start;
    }

    int munmap(void* addr, size_t) override {
        auto it = maps_.find(static_cast<uint8_t*>(addr));
        if (it == maps_.end()) return -EINVAL;
        ::munmap(it->second.first, it->second.second);
        maps_.erase(it);
        return 0;
    }

private:
    int fd_;
    std::map<uint8_t*, std::pair<uint8_t*, size_t> > maps_;
};

class FuzzNode : public vexa::dev::DeviceNode {
public:
    explicit FuzzNode(bool present) : present_(present) {}
    int stat(struct stat* st) override {
        if (!present_) return -ENOENT;
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFCHR | 0660;
        return 0;
    }
    std::unique_ptr<vexa::dev::Device> open(int, int* err) override {
        if (!present_ || g_in.byte(0xFF) < 0x08) {
            *err = present_ ? EIO : ENOENT;
            return nullptr;
        }
        return std::make_unique<FuzzDevice>();
    }

private:
    bool present_;
};

qxHdmi* g_hdmi;

}  // namespace

namespace {

void Setup() {
    ::setenv("VEXA_SLEEP_SCALE", "0", 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    for (const char* path : {"/dev/video16", "/dev/video20", "/dev/graphics/fb0",
                             "/dev/graphics/fb10", "/dev/graphics/fb11", "/dev/g2d", "/dev/HPD"})
        vexa::dev::register_node(path, std::make_shared<FuzzNode>(true));
    // No TV on the DDC bus (and never a real bus of this machine).
    vexa::dev::register_node("/dev/i2c-2", std::make_shared<FuzzNode>(false));
    g_hdmi = new qxHdmi;  // kept: its destructor would free the still buffers
    for (auto& still : g_still_buf) {
        still = static_cast<unsigned char*>(std::malloc(g_still_bsize));
        std::memset(still, 0x7F, g_still_bsize);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (Setup(), true);
    (void)ready;
    g_in = {data, size};
    qxHdmi& tv = *g_hdmi;
    g_still_cnt = 0;
    g_still_old = nullptr;
    tv.Connect(g_in.byte(1) % 7);
    static v4lcap_buffer frame{nullptr, 0, 0, 0x60000000u, 0x600F0000u};
    for (int op = 0; op < 48 && g_in.n > 0; ++op) {
        switch (g_in.byte(0) % 8) {
            case 0:
                tv.FrameFlush(0, nullptr, 0, 0);
                break;
            case 1:
                tv.FrameFlush(g_in.byte(0) & 1, nullptr, 0, 1);
                break;
            case 2:
                tv.OverlayFlush(&frame, 1);
                break;
            case 3: {
                v4lcap_buffer play{};
                play.phys_y = g_in.value<uint32_t>(0);
                play.phys_cbcr = g_in.value<uint32_t>(0);
                tv.OverlayFlush(&play, 0);
                break;
            }
            case 4:
                tv.SetMixMode(int(g_in.byte(0) % 6) - 1);
                break;
            case 5:
                tv.Disconnect();
                tv.Connect(g_in.byte(1) % 7);
                break;
            case 6:
                g_still_cnt = g_in.byte(0) % 9;
                break;
            default:
                if (g_in.byte(0) & 1)
                    tv.FrameOn(0);
                else
                    tv.FrameOff(0);
                break;
        }
    }
    tv.Disconnect();
    tv.SetMixMode(MIX_MODE);
    return 0;
}
