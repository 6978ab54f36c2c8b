// TV output: window 0, its composition buffers, the still image and the blitter.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "devcall.h"
#include "drivers/g2d.h"
#include "qxHdmi.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// The text FrameFlush names itself with in its still-image lines.
constexpr const char kFrameFlush[] = "int qxHdmi::FrameFlush(int, void*, unsigned int, int)";

// Widens through uintptr_t first, so a 32-bit number converts cleanly to a pointer of any size.
// Serves ioctls that take their argument by value, such as a physical address or a blanking level,
// and the %p log lines.
void* AsPointer(uint32_t value) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

// Describes a tightly packed picture of 4 bytes per pixel: 1280x720 gives a stride of 5120 and a
// size of 3,686,400 bytes. The same address record fills both address slots.
g2d_image Image(uint32_t phys, int width, int height) {
    const uint32_t size = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 4;
    g2d_addr addr{G2D_ADDR_PHYSICAL, phys, size, 1, 0};
    return {addr,
            addr,
            static_cast<uint32_t>(width),
            static_cast<uint32_t>(height),
            static_cast<uint32_t>(width) * 4,
            G2D_ORDER_AXRGB,
            G2D_FMT_ARGB8888};
}

}  // namespace

// One unmapped buffer makes the whole window count as not ready: FrameOn then rebuilds the set and
// FrameFlush refuses to draw. Callers check the window's range first, as it indexes m_buf
// directly.
bool qxHdmi::WindowReady(int window) const {
    for (const qxTvBuffer& b : m_buf[window])
        if (b.mapped == nullptr) return false;
    return true;
}

// Each record is reset even when its munmap fails, so the window is not ready afterwards. *failed
// is only ever raised, which keeps an earlier failure of the caller's. The driver's own allocation
// is not released here; that takes TVFB_CM_CLEAR.
void qxHdmi::UnmapWindow(int window, bool* failed) {
    for (qxTvBuffer& b : m_buf[window]) {
        if (b.mapped != nullptr && vexa::dev::dev_munmap(b.mapped, b.rec.length) != 0) {
            std::perror("munmap");
            *failed = true;
        }
        b = {};
    }
}

// Makes the buffers if needed, rereads the LCD's address and size, then sets window 0 or another
// up for the TV size. A failure after the allocation loop returns -1 but leaves the buffers
// mapped, so the next call reuses them.
int qxHdmi::FrameOn(int window) {
    Guard guard(m_lock);
    if (window < 0 || window >= kWindows) return -1;
    const int fd = m_win_fd[window];
    // Bits are turned into bytes last: 1280 * 720 * 32 / 8 = 3,686,400.
    const uint32_t length = static_cast<uint32_t>(m_dst.width) *
                            static_cast<uint32_t>(m_dst.height) *
                            static_cast<uint32_t>(m_bpp[window]) / 8;
    // Buffers that exist are kept, so turning a window on twice neither leaks nor reallocates.
    if (!WindowReady(window)) {
        bool unused = false;
        UnmapWindow(window, &unused);
        for (int i = 0; i < kBuffers; ++i) {
            qxTvBuffer& b = m_buf[window][i];
            b = {};
            b.rec.index = static_cast<uint32_t>(i);
            b.rec.length = length;
            std::printf("TV-F[%d] Alloc Request size:%d\n", window, static_cast<int>(length));
            bool ok = xioctl(fd, TVFB_CM_ALLOC, &b.rec) != -1;
            // The buffer is as long as asked for, whatever the driver wrote back.
            b.rec.length = length;
            if (!ok) {
                std::printf("TV-F[%d] TVFB_CM_ALLOC Failed! %d\n", window, errno);
            } else {
                // The offset to map is the one the driver wrote into the record during the
                // allocation above.
                void* p = vexa::dev::dev_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED,
                                              fd, static_cast<off_t>(b.rec.offset));
                ok = p != MAP_FAILED;
                if (!ok)
                    std::perror("mmap");
                else
                    b.mapped = p;
            }
            if (!ok) {
                // Nothing half-made stays behind: what was allocated is released again.
                UnmapWindow(window, &unused);
                // Sent only after the mappings are gone, the same order as in FrameOff.
                xioctl(fd, TVFB_CM_CLEAR, nullptr);
                return -1;
            }
            std::printf("TV-F[%d] CM BUF(%d) phys:%p, virt:%p, off:%p start:%p len:%d\n", window, i,
                        AsPointer(b.rec.phys), AsPointer(b.rec.virt), AsPointer(b.rec.offset),
                        b.mapped, static_cast<int>(b.rec.length));
        }
    }
    // The ring restarts at buffer 0 while buffer 1 is put on screen below, so the first scaled
    // picture is not drawn into the buffer being shown. Clearing the flush counters, for both
    // windows whichever is turned on, lets the next camera flush draw at once.
    m_ring[window] = 0;
    m_flush_cnt[0] = 0;
    m_flush_cnt[1] = 0;

    if (xioctl(m_lcd_fd, LCDFB_GET_FB_PHY_ADDR, &m_lcd_phys) == -1) {
        std::printf("TV-F[%d] LCDFB_GET_FB_PHY_ADDR Failed(%d)!\n", window, errno);
        return -1;
    }
    fb_var_screeninfo lcd{};
    if (xioctl(m_lcd_fd, FBIOGET_VSCREENINFO, &lcd) == -1) {
        std::printf("TV-F[%d] FBIOGET_VSCREENINFO Failed(%d)!\n", window, errno);
        return -1;
    }
    // FrameFlush relies on this size to choose between direct display and scaling; it rereads only
    // the LCD's address, so a new LCD size is noticed at the next FrameOn.
    m_lcd_w = static_cast<int>(lcd.xres);
    m_lcd_h = static_cast<int>(lcd.yres);
    std::printf("LCD FB phys:%x (%d,%d) \n", m_lcd_phys, m_lcd_w, m_lcd_h);

    if (xioctl(fd, TVFB_WIN_SET_ADDR, AsPointer(m_buf[window][1].rec.phys)) == -1) {
        std::printf("TV-F[%d] FB_WIN_SET_ADDR Failed! %d\n", window, errno);
        return -1;
    }
    fb_var_screeninfo var{};
    var.xres = var.xres_virtual = static_cast<uint32_t>(m_dst.width);
    var.yres = var.yres_virtual = static_cast<uint32_t>(m_dst.height);
    var.bits_per_pixel = static_cast<uint32_t>(m_bpp[window]);
    var.transp.length = 8;
    var.activate = TVFB_ACTIVATE_FORCE;
    var.height = static_cast<uint32_t>(m_dst.height);
    var.width = static_cast<uint32_t>(m_dst.width);
    if (xioctl(fd, FBIOPUT_VSCREENINFO, &var) == -1) {
        std::printf("TV-F[%d] FB_PUT_VSCREENINFO Failed! %d\n", window, errno);
        return -1;
    }
    tvfb_win_pos pos{0, 0};
    if (xioctl(fd, TVFB_WIN_POSITION, &pos) == -1) {
        std::printf("TV-F[%d] FB_WIN_POSITION Failed! %d\n", window, errno);
        return -1;
    }
    // Unblanked last, once address, format and position are set, so the window never appears half
    // configured.
    if (xioctl(fd, FBIOBLANK, AsPointer(FB_BLANK_UNBLANK)) == -1) {
        std::printf("TV-F[%d] FBIOBLANK-UNBLOCK Failed! %d\n", window, errno);
        return -1;
    }
    return 0;
}

int qxHdmi::FrameOff(int window) {
    Guard guard(m_lock);
    if (window < 0 || window >= kWindows || m_win_fd[window] < 0) return -1;
    const int fd = m_win_fd[window];
    bool failed = false;
    // Blanked before the buffers go away, so the window is no longer showing memory that is about
    // to be released.
    if (xioctl(fd, FBIOBLANK, AsPointer(FB_BLANK_POWERDOWN)) == -1) {
        std::printf("TV-F[%d] FBIOBLANK-FB_BLANK_POWERDOWN Failed! %d\n", window, errno);
        failed = true;
    }
    // Every buffer is unmapped and the driver told to clear, whatever failed before.
    UnmapWindow(window, &failed);
    int rc = xioctl(fd, TVFB_CM_CLEAR, nullptr);
    if (rc == -1) {
        std::printf("TV-F[%d] TVFB_CM_CLEAR:%d Failed! %d\n", window, rc, errno);
        failed = true;
    }
    m_ring[window] = 0;
    return failed ? -1 : 0;
}

// Returns the current ring slot and moves on by one, wrapping at kRingBuffers. A window out of
// range yields 0, not an error. FrameFlush calls this with the lock already held, which works
// because the mutex is recursive.
int qxHdmi::GetTVBufIndex(int window) {
    Guard guard(m_lock);
    if (window < 0 || window >= kWindows) return 0;
    const int index = m_ring[window] % kRingBuffers;
    m_ring[window] = (index + 1) % kRingBuffers;
    return index;
}

// `shown` only labels the error line: a ring index, kStillBuffer, or -1 for the LCD's own memory.
int qxHdmi::ShowAddress(int window, uint32_t phys, int shown) {
    if (xioctl(m_win_fd[window], TVFB_WIN_SET_ADDR, AsPointer(phys)) == -1) {
        std::printf("TV-F[%d] TVFB_WIN_SET_ADDR Failed! %d,%d\n", window, shown, errno);
        return -1;
    }
    return 0;
}

// Stretches the whole source over the whole TV picture, without keeping its proportions. The
// target is written at 4 bytes per pixel, so the buffer must have been allocated with an m_bpp of
// at least 32.
int qxHdmi::Blit(uint32_t src_phys, int src_w, int src_h, const qxTvBuffer& dst) {
    g2d_blit blit{};
    blit.op = G2D_OP_COPY;
    blit.param = 1;
    blit.global_alpha = 255;
    const auto tv_w = static_cast<uint32_t>(m_dst.width);
    const auto tv_h = static_cast<uint32_t>(m_dst.height);
    blit.scale = {G2D_SCALE_ON, 1,   static_cast<uint32_t>(src_w), static_cast<uint32_t>(src_h),
                  tv_w,         tv_h};
    blit.clip = {0, 0, tv_w, tv_h};
    blit.src = Image(src_phys, src_w, src_h);
    blit.dst = Image(dst.rec.phys, m_dst.width, m_dst.height);
    blit.src_rect = {0, 0, static_cast<uint32_t>(src_w), static_cast<uint32_t>(src_h)};
    blit.dst_rect = {0, 0, tv_w, tv_h};
    return xioctl(m_g2d_fd, G2D_BITBLT_BLIT, &blit);
}

// Brings the LCD picture or the current still to the TV, directly when the sizes match and through
// the blitter otherwise. Returns -2 without a TV, 0 when shown or when there is nothing to do, and
// -1 on failure. The unnamed arguments are ignored.
int qxHdmi::FrameFlush(int window, void*, unsigned int, int from_camera) {
    if (m_connected.Get() != 1) return -2;
    Guard guard(m_lock);
    // Asked again because the TV may have gone while this call waited for the lock.
    if (m_connected.Get() != 1) return -2;
    const int mode = m_mix_mode.load();
    // The mode changes into these two modes turn window 0 off, so having no buffers here is not an
    // error.
    if (mode == CAM_MODE || mode == PLAYER_MODE) return 0;
    if (window < 0 || window >= kWindows) return -1;
    // Camera calls draw one time in three: the counter runs 0, 1, 2, so calls 1, 4 and 7 draw.
    // Other callers always draw and leave the counter alone.
    if (from_camera) {
        const int count = m_flush_cnt[window];
        m_flush_cnt[window] = (count + 1) % 3;
        if (count != 0) return 0;
    }
    if (!WindowReady(window)) return -1;
    qxTvBuffer& still = m_buf[window][kStillBuffer];

    // The LCD size comes from its driver: bound what is read of it and of a still block.
    const int64_t lcd_bytes =
        int64_t(std::clamp(m_lcd_w, 0, 1 << 16)) * std::clamp(m_lcd_h, 0, 1 << 16) * 4;
    // Read once, so the copy and the choice of source below agree even if the count changes
    // meanwhile.
    const int still_cnt = g_still_cnt.load();
    if (still_cnt != 0) {
        // Counts 1 to 4 pick blocks 0 to 3, and 5 wraps to block 0.
        const int n = (still_cnt - 1) % 4;
        unsigned char* picture = g_still_buf[n];
        const bool changed = picture != g_still_old;
        if (changed) {
            g_still_old = picture;
            std::printf("%s Still on BMP-(%d) : %p\n", kFrameFlush, n, static_cast<void*>(picture));
        }
        // The copy is repeated at each flush; `changed` only limits the log lines. With a null
        // block nothing is copied, and the still buffer is shown with what it held.
        if (g_still_old != nullptr) {
            const int64_t bytes =
                std::min<int64_t>({lcd_bytes, g_still_bsize, int64_t(still.rec.length)});
            std::memcpy(still.mapped, g_still_old, static_cast<size_t>(bytes));
        } else if (changed) {
            std::printf("%s Error, Still BMP(%d)n", kFrameFlush, n);
        }
        if (changed)
            std::printf("%s Still on BMP=(%d) : %p\n", kFrameFlush, n, static_cast<void*>(picture));
    }
    // A failure is only logged: the last known address stays in use.
    if (xioctl(m_lcd_fd, LCDFB_GET_FB_PHY_ADDR, &m_lcd_phys) == -1)
        std::printf("TV-F[%d] Frame Flush LCDFB_GET_FB_PHY_ADDR Failed(%d)!\n", window, errno);

    const bool from_still = still_cnt != 0;
    const uint32_t source = from_still ? still.rec.phys : m_lcd_phys;
    // Equal sizes need no scaling: the window points straight at the source and no ring buffer is
    // used up.
    if (m_lcd_w == m_dst.width && m_lcd_h == m_dst.height)
        return ShowAddress(window, source, from_still ? kStillBuffer : -1);

    // A still is read as a picture of the LCD's size, but never past buffer 3: with an LCD
    // larger than the TV only the rows that fit in it are scaled.
    int src_h = m_lcd_h;
    // With a 1920x1080 LCD and a still buffer of 3,686,400 bytes, 3,686,400 / 7680 leaves 480
    // rows.
    if (from_still && m_lcd_w > 0 && lcd_bytes > int64_t(still.rec.length))
        src_h = static_cast<int>(still.rec.length / (uint64_t(m_lcd_w) * 4));
    const int index = GetTVBufIndex(window);
    const qxTvBuffer& ring = m_buf[window][index];
    // The window's address changes only after the blit succeeded; on failure the previous picture
    // stays up, though the ring has moved on.
    if (Blit(source, m_lcd_w, src_h, ring) == -1) {
        std::printf("TV-G2D[%d] G2D_BITBLT_BLIT Failed! %d,%d\n", window, index, errno);
        return -1;
    }
    return ShowAddress(window, ring.rec.phys, index);
}

// Shows the next ring buffer with whatever it holds and unblanks window 0. It takes a slot from
// the ring that FrameFlush uses.
int qxHdmi::Test() {
    Guard guard(m_lock);
    if (m_connected.Get() != 1) return -2;
    const int index = GetTVBufIndex(0);
    if (xioctl(m_win_fd[0], TVFB_WIN_SET_ADDR, AsPointer(m_buf[0][index].rec.phys)) == -1) {
        std::printf("TEST TV-F[%d] FB_WIN_SET_ADDR Failed! %d\n", 0, errno);
        return -1;
    }
    if (xioctl(m_win_fd[0], FBIOBLANK, AsPointer(FB_BLANK_UNBLANK)) == -1) {
        std::printf("TEST TV-F[%d] FBIOBLANK-UNBLOCK Failed! %d\n", 0, errno);
        return -1;
    }
    return 0;
}

int qxHdmi::PaintGreen(int) {
    return -1;
}
