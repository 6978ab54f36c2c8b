// The simulated LCD framebuffer "/dev/graphics/fb0" and TV windows "/dev/graphics/fb10" and
// "fb11" (see tv.h).
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "sim/tvstack.h"
#include "drivers/tvfb.h"

namespace vexa::sim {
namespace {

using namespace tvstack;

// alloc answers -ENOMEM once a window's list already holds this many, so with four buffers present
// a fifth request fails until TVFB_CM_CLEAR or the last close empties the list.
constexpr uint32_t kMaxBuffers = 4;
// The byte limit for one buffer is 4096 * 4096 * 4 = 67108864, the size of the largest picture
// FBIOPUT_VSCREENINFO accepts at 4 bytes per pixel. Raise the two limits together, or the largest
// accepted screen will no longer fit in one buffer.
constexpr uint32_t kMaxBufferBytes = 4096u * 4096u * 4u;

// The longest result is "0x", 16 digits and the terminator, 19 bytes, so 24 are enough. Zero comes
// out as plain "0", because %# adds no prefix to it.
std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
    return buf;
}

// The screen record of a 32-bit ARGB picture (blue in the lowest byte).
fb_var_screeninfo argb_var(uint32_t w, uint32_t h) {
    fb_var_screeninfo v{};
    v.xres = v.xres_virtual = w;
    v.yres = v.yres_virtual = h;
    v.bits_per_pixel = 32;
    // Each triple is bit offset, bit length and the msb_right flag. Red at offset 16 with 8 bits
    // occupies bits 16 to 23, so opaque pure red is the 32-bit value 0xffff0000.
    v.blue = {0, 8, 0};
    v.green = {8, 8, 0};
    v.red = {16, 8, 0};
    v.transp = {24, 8, 0};
    return v;
}

// One open of the LCD node. It holds no picture state of its own: both queries read the shared
// s.lcd record under the stack mutex, and opening and closing only move that record's open count.
class LcdDevice : public StackDevice {
public:
    LcdDevice() : StackDevice(kLcd) {
        Stack& s = stack();
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.lcd.open;
    }
    ~LcdDevice() override { LcdDevice::release(); }
    // May run twice, once by an explicit call and again from the destructor. gone_ lets only the
    // first run lower the count. The lock ends with the if block, so the base release runs without
    // the mutex.
    void release() override {
        if (!gone_) {
            gone_ = true;
            Stack& s = stack();
            std::lock_guard<std::mutex> lock(s.mutex);
            --s.lcd.open;
        }
        StackDevice::release();
    }

    int ioctl(unsigned long request, void* arg) override {
        // The blank level travels in the pointer value itself, and level 0 (unblank) looks like a
        // null pointer. This test therefore has to come before the null check. The request is only
        // reported through done; no LCD state changes.
        if (request == FBIOBLANK)
            return done("FBIOBLANK", hex(reinterpret_cast<uintptr_t>(arg)), 0);
        if (arg == nullptr) return done("NULL", hex(request), -EFAULT);
        Stack& s = stack();
        switch (request) {
            case LCDFB_GET_FB_PHY_ADDR: {
                if (int e = fault("LCDFB_GET_FB_PHY_ADDR"))
                    return done("LCDFB_GET_FB_PHY_ADDR", "", -e);
                // The address is copied out under the lock and written to the caller's memory
                // after it is dropped, so the mutex is not held while touching memory the
                // simulation does not own.
                PhysAddr phys;
                {
                    std::lock_guard<std::mutex> lock(s.mutex);
                    phys = s.lcd.phys;
                }
                *static_cast<uint32_t*>(arg) = phys;
                return done("LCDFB_GET_FB_PHY_ADDR", hex(phys), 0);
            }
            case FBIOGET_VSCREENINFO: {
                if (int e = fault("FBIOGET_VSCREENINFO"))
                    return done("FBIOGET_VSCREENINFO", "", -e);
                Size size;
                {
                    std::lock_guard<std::mutex> lock(s.mutex);
                    size = {s.lcd.width, s.lcd.height};
                }
                *static_cast<fb_var_screeninfo*>(arg) = argb_var(size.width, size.height);
                return done("FBIOGET_VSCREENINFO",
                            std::to_string(size.width) + "x" + std::to_string(size.height), 0);
            }
            default:
                return done("ENOTTY", hex(request), -ENOTTY);
        }
    }

private:
    bool gone_ = false;
};

// One open of a TV window. The buffers, position, screen record and blank state live in the shared
// s.window[n_], so several opens of the same window see the same state, while maps_ belongs to
// this open alone.
class WindowDevice : public StackDevice {
public:
    explicit WindowDevice(int n) : StackDevice(n == 0 ? kWindow0 : kWindow1), n_(n) {
        Stack& s = stack();
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.window[n_].open;
    }
    ~WindowDevice() override { WindowDevice::release(); }

    // With two opens, the first close takes the count from 2 to 1 and leaves the window as it is;
    // the second reaches 0 and resets it. gone_ keeps the destructor from lowering the count again
    // after an explicit release.
    void release() override {
        if (!gone_) {
            gone_ = true;
            Stack& s = stack();
            std::lock_guard<std::mutex> lock(s.mutex);
            // The last close frees what the window still holds, as the driver's release does.
            if (--s.window[n_].open == 0) {
                // Must come before the reset below: assigning a fresh Window drops the buffer
                // list, and with it the addresses needed to give the memory back to the arena.
                free_buffers_locked(s);
                s.window[n_] = Window{};
            }
            ++s.changes;
        }
        StackDevice::release();
    }

    // There is no common null check here, because arg is not a pointer for every request:
    // TVFB_WIN_SET_ADDR passes a physical address in it, FBIOBLANK a level, and TVFB_CM_CLEAR
    // ignores it. Cases that do dereference arg check it themselves.
    int ioctl(unsigned long request, void* arg) override {
        switch (request) {
            case TVFB_CM_ALLOC:
                return alloc(static_cast<tvfb_cm_buf*>(arg));
            case TVFB_CM_CLEAR: {
                if (int e = fault("TVFB_CM_CLEAR")) return done("TVFB_CM_CLEAR", "", -e);
                {
                    Stack& s = stack();
                    std::lock_guard<std::mutex> lock(s.mutex);
                    free_buffers_locked(s);
                    ++s.changes;
                }
                return done("TVFB_CM_CLEAR", "", 0);
            }
            case TVFB_WIN_SET_ADDR:
                return set_addr(static_cast<PhysAddr>(reinterpret_cast<uintptr_t>(arg)));
            case TVFB_WIN_POSITION: {
                if (arg == nullptr) return done("TVFB_WIN_POSITION", "", -EFAULT);
                // Working on a copy means that the values checked below are the ones stored. Both
                // limits are inclusive: -4096 and 4096 pass, 4097 gives -EINVAL.
                auto pos = *static_cast<tvfb_win_pos*>(arg);
                std::string args = std::to_string(pos.x) + "," + std::to_string(pos.y);
                if (int e = fault("TVFB_WIN_POSITION")) return done("TVFB_WIN_POSITION", args, -e);
                if (pos.x < -4096 || pos.x > 4096 || pos.y < -4096 || pos.y > 4096)
                    return done("TVFB_WIN_POSITION", args, -EINVAL);
                return change("TVFB_WIN_POSITION", args, [&](Window& w) {
                    w.x = pos.x;
                    w.y = pos.y;
                });
            }
            case FBIOPUT_VSCREENINFO: {
                if (arg == nullptr) return done("FBIOPUT_VSCREENINFO", "", -EFAULT);
                const fb_var_screeninfo var = *static_cast<fb_var_screeninfo*>(arg);
                char args[64];
                std::snprintf(args, sizeof args, "%ux%u %u bpp", var.xres, var.yres,
                              var.bits_per_pixel);
                if (int e = fault("FBIOPUT_VSCREENINFO"))
                    return done("FBIOPUT_VSCREENINFO", args, -e);
                if (var.xres == 0 || var.yres == 0 || var.xres > 4096 || var.yres > 4096 ||
                    var.bits_per_pixel != 32)
                    return done("FBIOPUT_VSCREENINFO", args, -EINVAL);
                return change("FBIOPUT_VSCREENINFO", args, [&](Window& w) {
                    // Only the size, activate, width and height are taken from the caller. The
                    // virtual size and colour layout are rebuilt by argb_var, so whatever the
                    // caller put there is dropped and the stored record stays 32-bit ARGB.
                    w.var = argb_var(var.xres, var.yres);
                    w.var.activate = var.activate;
                    w.var.width = var.width;
                    w.var.height = var.height;
                    w.var_set = true;
                });
            }
            case FBIOGET_VSCREENINFO: {
                if (arg == nullptr) return done("FBIOGET_VSCREENINFO", "", -EFAULT);
                if (int e = fault("FBIOGET_VSCREENINFO"))
                    return done("FBIOGET_VSCREENINFO", "", -e);
                fb_var_screeninfo var;
                {
                    Stack& s = stack();
                    std::lock_guard<std::mutex> lock(s.mutex);
                    var = s.window[n_].var;
                }
                *static_cast<fb_var_screeninfo*>(arg) = var;
                return done("FBIOGET_VSCREENINFO", "", 0);
            }
            case FBIOBLANK: {
                const auto level = reinterpret_cast<uintptr_t>(arg);
                if (int e = fault("FBIOBLANK")) return done("FBIOBLANK", std::to_string(level), -e);
                // The level is unsigned, so a negative number passed by the caller turns into a
                // huge one and is refused by this single test. Level 0 shows the window; 1 to 4
                // all blank it.
                if (level > FB_BLANK_POWERDOWN)
                    return done("FBIOBLANK", std::to_string(level), -EINVAL);
                return change("FBIOBLANK", std::to_string(level),
                              [&](Window& w) { w.blank = level != FB_BLANK_UNBLANK; });
            }
            default:
                return done("ENOTTY", hex(request), -ENOTTY);
        }
    }

    // Maps one composition buffer, chosen by using its physical address as the file offset. Errors
    // go two ways: *err gets the positive errno, while done is given the negative one.
    void* mmap(void*, size_t length, int prot, int flags, off_t offset, int* err) override {
        char args[64];
        std::snprintf(args, sizeof args, "%#llx %zu", static_cast<unsigned long long>(offset),
                      length);
        if (int e = fault("MMAP")) {
            done("MMAP", args, -e);
            *err = e;
            return MAP_FAILED;
        }
        Stack& s = stack();
        std::unique_lock<std::mutex> lock(s.mutex);
        const PhysAllocation* buf = nullptr;
        // The offset must equal the start of a buffer; an address inside one does not match. The
        // comparison is made in 64 bits, so a large offset is not cut down to a value that happens
        // to match.
        for (const PhysAllocation& b : s.window[n_].buffers)
            if (static_cast<uint64_t>(offset) == b.phys) buf = &b;
        if (buf == nullptr || !(flags & MAP_SHARED) || length == 0 || length > buf->size) {
            lock.unlock();
            *err = EINVAL;
            done("MMAP", args, -EINVAL);
            return MAP_FAILED;
        }
        // buf points into the window's vector, which another thread may grow or clear once the
        // lock is released. Copy what is needed first and do not use buf after the unlock.
        const PhysAddr phys = buf->phys;
        lock.unlock();
        void* p = PhysArena::board().map(phys, length, prot, err);
        if (p == MAP_FAILED) {
            done("MMAP", args, -*err);
            return p;
        }
        lock.lock();
        // Remembers which buffer this address belongs to. munmap looks the address up here, and
        // free_buffers_locked searches the values to find buffers that are still mapped.
        maps_[reinterpret_cast<uintptr_t>(p)] = phys;
        ++s.counts[dev_].mappings;
        ++s.changes;
        lock.unlock();
        published(dev_).add("mappings");
        done("MMAP", args, 0);
        return p;
    }

    // Accepts only an address that mmap of this same open returned; others give -EINVAL without
    // reaching the system call.
    int munmap(void* addr, size_t length) override {
        Stack& s = stack();
        std::unique_lock<std::mutex> lock(s.mutex);
        const auto key = reinterpret_cast<uintptr_t>(addr);
        auto it = maps_.find(key);
        if (it == maps_.end()) return -EINVAL;
        const std::string args = hex(it->second);
        lock.unlock();
        if (int e = fault("MUNMAP")) return done("MUNMAP", args, -e);
        if (::munmap(addr, length) != 0) return done("MUNMAP", args, -errno);
        lock.lock();
        // The entry goes only after the system call has succeeded. An injected fault or a failed
        // unmap thus leaves the mapping recorded and the counts unchanged, and the caller can try
        // again.
        maps_.erase(key);
        --s.counts[dev_].mappings;
        ++s.changes;
        lock.unlock();
        published(dev_).add("mappings", -1);
        return done("MUNMAP", args, 0);
    }

private:
    // Common ending of the requests that alter the window: apply runs with the stack mutex held,
    // so it must not lock it again, and callers must have dropped it before coming here. The
    // change counter moves under the same lock as the data.
    template <typename F>
    int change(const char* request, const std::string& args, F&& apply) {
        {
            Stack& s = stack();
            std::lock_guard<std::mutex> lock(s.mutex);
            apply(s.window[n_]);
            ++s.changes;
        }
        return done(request, args, 0);
    }

    // Frees every composition buffer; a buffer still mapped by anyone is a fault of the
    // caller (it keeps memory it no longer owns) and is counted.
    void free_buffers_locked(Stack& s) {
        // The caller holds the stack mutex and also bumps s.changes. The search covers the
        // mappings of this open, and the break makes a buffer count once even if it is mapped
        // several times.
        Window& w = s.window[n_];
        for (const PhysAllocation& b : w.buffers) {
            for (const auto& m : maps_)
                if (m.second == b.phys) {
                    ++s.cleared_while_mapped;
                    break;
                }
            PhysArena::board().release(b.phys);
            // Clears the displayed address when its buffer goes, so the window does not keep
            // pointing at released memory.
            if (w.shown == b.phys) w.shown = 0;
        }
        w.buffers.clear();
    }

    int alloc(tvfb_cm_buf* rec) {
        if (rec == nullptr) return done("TVFB_CM_ALLOC", "", -EFAULT);
        const std::string args =
            "index " + std::to_string(rec->index) + " length " + std::to_string(rec->length);
        if (int e = fault("TVFB_CM_ALLOC")) return done("TVFB_CM_ALLOC", args, -e);
        if (rec->length == 0 || rec->length > kMaxBufferBytes)
            return done("TVFB_CM_ALLOC", args, -EINVAL);
        Stack& s = stack();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.window[n_].buffers.size() >= kMaxBuffers)
                return done("TVFB_CM_ALLOC", args, -ENOMEM);
        }
        std::string owner = std::string(kDevName[dev_]) + " buf " + std::to_string(rec->index);
        PhysArena& arena = PhysArena::board();
        const PhysAddr phys = arena.allocate(rec->length, owner.c_str());
        if (phys == 0) return done("TVFB_CM_ALLOC", args, -ENOMEM);
        // Zeroing happens before the buffer enters the window's list. Since mmap finds buffers
        // through that list, nobody can map one that still shows old contents.
        if (uint8_t* mem = arena.translate(phys, rec->length, owner.c_str()))
            std::memset(mem, 0, rec->length);
        rec->phys = phys;
        rec->virt = 0;
        // The offset handed back is the physical address itself, which is exactly what mmap
        // compares with when the caller passes it on.
        rec->offset = phys;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.window[n_].buffers.push_back({phys, rec->length, 0, owner});
            ++s.changes;
        }
        return done("TVFB_CM_ALLOC", args + " phys " + hex(phys), 0);
    }

    int set_addr(PhysAddr phys) {
        const std::string args = hex(phys);
        if (int e = fault("TVFB_WIN_SET_ADDR")) return done("TVFB_WIN_SET_ADDR", args, -e);
        // Until a screen record is set, only the first byte at the address is checked. Afterwards
        // the whole picture must fit: 1280x720 needs 1280 * 720 * 4 = 3686400 bytes of valid
        // memory from phys on.
        uint64_t bytes = 1;
        {
            Stack& s = stack();
            std::lock_guard<std::mutex> lock(s.mutex);
            const Window& w = s.window[n_];
            if (w.var_set) bytes = uint64_t(w.var.xres) * w.var.yres * 4;
        }
        if (checked(dev_, phys, bytes) == nullptr) return done("TVFB_WIN_SET_ADDR", args, -EFAULT);
        return change("TVFB_WIN_SET_ADDR", args, [&](Window& w) { w.shown = phys; });
    }

    const int n_;
    bool gone_ = false;
    // Mapped virtual address to the physical start of its buffer, guarded by the stack mutex.
    std::map<uintptr_t, PhysAddr> maps_;
};

class LcdNode : public dev::DeviceNode {
public:
    int stat(struct stat* st) override { return stat_node(kLcd, st); }
    std::unique_ptr<dev::Device> open(int, int* err) override {
        if ((*err = open_fault(kLcd)) != 0) return nullptr;
        // Runs before the device object exists, so a failure here returns ENOMEM without an open
        // having been counted.
        if (!ensure_lcd()) {
            *err = ENOMEM;
            return nullptr;
        }
        auto d = std::make_unique<LcdDevice>();
        // Leaving here destroys d, whose destructor calls release and takes back the open counted
        // by the constructor.
        if (!d->ok()) {
            *err = EMFILE;
            return nullptr;
        }
        return d;
    }
};

class WindowNode : public dev::DeviceNode {
public:
    explicit WindowNode(int n) : n_(n) {}
    int stat(struct stat* st) override { return stat_node(n_ == 0 ? kWindow0 : kWindow1, st); }
    std::unique_ptr<dev::Device> open(int, int* err) override {
        if ((*err = open_fault(n_ == 0 ? kWindow0 : kWindow1)) != 0) return nullptr;
        auto d = std::make_unique<WindowDevice>(n_);
        if (!d->ok()) {
            *err = EMFILE;
            return nullptr;
        }
        return d;
    }

private:
    const int n_;
};

// The initializer runs during static initialization and registers the three nodes as a side
// effect; the bool exists only to trigger it.
[[maybe_unused]] const bool registered = [] {
    dev::register_node(kDevPath[kLcd], std::make_shared<LcdNode>());
    dev::register_node(kDevPath[kWindow0], std::make_shared<WindowNode>(0));
    dev::register_node(kDevPath[kWindow1], std::make_shared<WindowNode>(1));
    return true;
}();

}  // namespace
}  // namespace vexa::sim
