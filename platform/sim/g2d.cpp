// The simulated 2D blitter "/dev/g2d" (see tv.h): ARGB8888 copies between physical
// addresses, scaled nearest-neighbour from the source to the destination rectangle.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/g2d.h"
#include "sim/tvstack.h"

namespace vexa::sim {
namespace {

using namespace tvstack;

// Copies a rectangle of 32-bit pixels from one physical image to another, stretching or shrinking
// it on the way. BlitterNode opens a BlitterDevice, whose ioctl takes a copy of the request,
// rejects what it cannot do, turns both physical addresses into memory and lets copy_scaled move
// the pixels. Success raises the shared blit count and the published frame count. The geometry has
// to be accepted before the addresses are looked up, since the byte ranges and the row arithmetic
// rely on bounded sides and strides.
constexpr uint32_t kMaxSide = 4096;

bool image_ok(const g2d_image& im) {
    return im.plane.type == G2D_ADDR_PHYSICAL && im.plane.start % 4 == 0 &&
           im.format == G2D_FMT_ARGB8888 && im.width > 0 && im.height > 0 && im.width <= kMaxSide &&
           im.height <= kMaxSide && im.stride >= im.width * 4 && im.stride <= kMaxSide * 16;
}

// Compares by subtraction because x + w could wrap around. With width 100, x 90 and w 20 the test
// is 20 <= 10, which fails; checking x <= width first keeps that subtraction from going below
// zero.
bool rect_inside(const g2d_rect& r, const g2d_image& im) {
    return r.w > 0 && r.h > 0 && r.x <= im.width && r.y <= im.height && r.w <= im.width - r.x &&
           r.h <= im.height - r.y;
}

// The bytes an image occupies: every row's stride but the last, which holds its pixels.
uint64_t image_bytes(const g2d_image& im) {
    // Width 100, height 3 and stride 512 give 512 * 2 + 400 = 1424 bytes, so an image may end
    // right at the end of its memory.
    return uint64_t(im.stride) * (im.height - 1) + uint64_t(im.width) * 4;
}

class BlitterDevice : public StackDevice {
public:
    BlitterDevice() : StackDevice(kBlitter) {}

    int ioctl(unsigned long request, void* arg) override {
        if (request != G2D_BITBLT_BLIT) return done("ENOTTY", std::to_string(request), -ENOTTY);
        if (arg == nullptr) return done("G2D_BITBLT_BLIT", "", -EFAULT);
        const g2d_blit b = *static_cast<g2d_blit*>(arg);
        char args[160];
        std::snprintf(args, sizeof args, "%#x %ux%u -> %#x %ux%u", b.src.plane.start, b.src_rect.w,
                      b.src_rect.h, b.dst.plane.start, b.dst_rect.w, b.dst_rect.h);
        // An injected fault comes before validation, so its errno is returned even for a request
        // that would otherwise be refused with EINVAL.
        if (int e = fault("G2D_BITBLT_BLIT")) return done("G2D_BITBLT_BLIT", args, -e);
        if (b.op != G2D_OP_COPY || !image_ok(b.src) || !image_ok(b.dst) ||
            !rect_inside(b.src_rect, b.src) || !rect_inside(b.dst_rect, b.dst) || b.has_mask ||
            b.has_tmp)
            return done("G2D_BITBLT_BLIT", args, -EINVAL);
        uint8_t* src = checked(dev_, b.src.plane.start, image_bytes(b.src));
        uint8_t* dst = src ? checked(dev_, b.dst.plane.start, image_bytes(b.dst)) : nullptr;
        if (src == nullptr || dst == nullptr) return done("G2D_BITBLT_BLIT", args, -EFAULT);
        copy_scaled(b, src, dst);
        {
            // The stack's mutex is taken after the copy, so a long blit does not hold up other
            // users of the stack.
            Stack& s = stack();
            std::lock_guard<std::mutex> lock(s.mutex);
            ++s.blits;
        }
        published(dev_).add("frames_delivered");
        return done("G2D_BITBLT_BLIT", args, 0);
    }

private:
    void copy_scaled(const g2d_blit& b, const uint8_t* src, uint8_t* dst) {
        const g2d_rect& sr = b.src_rect;
        const g2d_rect& dr = b.dst_rect;
        // Destination pixels outside the clip rectangle (when it names one) stay as they are.
        uint32_t x0 = dr.x, x1 = dr.x + dr.w, y0 = dr.y, y1 = dr.y + dr.h;
        // Clipping narrows the loop bounds but not dr, from which the source positions are
        // computed, so a clipped blit shows the same pixels in the same places as an unclipped
        // one.
        if (b.clip.right > b.clip.left && b.clip.bottom > b.clip.top) {
            x0 = std::max(x0, b.clip.left);
            y0 = std::max(y0, b.clip.top);
            x1 = std::min(x1, b.clip.right);
            y1 = std::min(y1, b.clip.bottom);
        }
        // A clip that misses the destination writes nothing, and the ioctl still succeeds and
        // counts the blit.
        if (x0 >= x1 || y0 >= y1) return;
        columns_.resize(x1 - x0);
        // Source columns are worked out once and reused for the rows below. Stretching 2 pixels to
        // 4 gives offsets 0, 0, 1, 1; as x - dr.x stays below dr.w, the result stays inside the
        // source rectangle.
        for (uint32_t x = x0; x < x1; ++x)
            columns_[x - x0] = sr.x + uint32_t(uint64_t(x - dr.x) * sr.w / dr.w);
        const uint8_t* prev_row = nullptr;
        uint8_t* prev_out = nullptr;
        for (uint32_t y = y0; y < y1; ++y) {
            const uint32_t sy = sr.y + uint32_t(uint64_t(y - dr.y) * sr.h / dr.h);
            const uint8_t* row = src + size_t(sy) * b.src.stride;
            uint8_t* out = dst + size_t(y) * b.dst.stride + size_t(x0) * 4;
            if (row == prev_row) {  // an upscaled row repeats the one above
                std::memcpy(out, prev_out, size_t(x1 - x0) * 4);
                continue;
            }
            auto* o = reinterpret_cast<uint32_t*>(out);
            const auto* r = reinterpret_cast<const uint32_t*>(row);
            for (size_t i = 0; i < columns_.size(); ++i) o[i] = r[columns_[i]];
            prev_row = row;
            prev_out = out;
        }
    }

    std::vector<uint32_t> columns_;
};

class BlitterNode : public dev::DeviceNode {
public:
    int stat(struct stat* st) override { return stat_node(kBlitter, st); }
    std::unique_ptr<dev::Device> open(int, int* err) override {
        if ((*err = open_fault(kBlitter)) != 0) return nullptr;
        auto d = std::make_unique<BlitterDevice>();
        // Returning here destroys the half-opened device through its unique_ptr.
        if (!d->ok()) {
            *err = EMFILE;
            return nullptr;
        }
        return d;
    }
};

[[maybe_unused]] const bool registered = [] {
    dev::register_node(kDevPath[kBlitter], std::make_shared<BlitterNode>());
    return true;
}();

}  // namespace
}  // namespace vexa::sim
