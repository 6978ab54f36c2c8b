// The simulated TV output "/dev/video16" and video layer "/dev/video20" (see tv.h).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/tvstack.h"

namespace vexa::sim {
namespace {

using namespace tvstack;

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
    return buf;
}

struct Output {
    const char* name;
    uint32_t type;
};
// The position in this table is the output number used by VIDIOC_ENUMOUTPUT and VIDIOC_S_OUTPUT.
// Append new entries at the end, because reordering changes what a number already used by callers
// selects.
constexpr Output kOutputs[] = {{"Analog composite", V4L2_OUTPUT_TYPE_ANALOG},
                               {"Digital", V4L2_OUTPUT_TYPE_DIGITAL},
                               {"HDMI", V4L2_OUTPUT_TYPE_HDMI},
                               {"HDMI RGB", V4L2_OUTPUT_TYPE_HDMI_RGB},
                               {"DVI", V4L2_OUTPUT_TYPE_DVI}};
// Signed, because VIDIOC_S_OUTPUT compares it with a signed index that may be negative.
// VIDIOC_ENUMOUTPUT has an unsigned index and casts it.
constexpr int kOutputCount = sizeof kOutputs / sizeof kOutputs[0];

// Fills the answer to VIDIOC_QUERYCAP for both devices. The memset clears the reserved fields, and
// snprintf cuts a name that is too long and still terminates it.
void fill_caps(v4l2_capability* cap, const char* card, uint32_t caps) {
    std::memset(cap, 0, sizeof *cap);
    std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "vexa-tvout");
    std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "%s", card);
    std::snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info, "platform:tvout");
    cap->version = 0x030000;
    // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in. It belongs in
    // capabilities only, so device_caps gets the plain set.
    cap->capabilities = caps | V4L2_CAP_DEVICE_CAPS;
    cap->device_caps = caps;
}

// One open of the TV output. The standard, output number, audio, HDCP and streaming state sit in
// the shared s.out, so a setting made through one open is visible through the others and lasts
// until the last of them closes.
class TvOutDevice : public StackDevice {
public:
    TvOutDevice() : StackDevice(kTvOut) {
        Stack& s = stack();
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.out.open;
    }
    ~TvOutDevice() override { TvOutDevice::release(); }
    // gone_ makes a second call harmless to the count, which matters because the destructor calls
    // this again after an explicit release. Every first call bumps s.changes, also when other
    // opens remain and the output stays up.
    void release() override {
        if (!gone_) {
            gone_ = true;
            Stack& s = stack();
            std::lock_guard<std::mutex> lock(s.mutex);
            // The last close takes the TV output down.
            if (--s.out.open == 0) s.out = TvOutput{};
            ++s.changes;
        }
        StackDevice::release();
    }

    int ioctl(unsigned long request, void* arg) override {
        // Every request handled below passes a pointer, so one check covers them all. Note that
        // even an unknown request with a null argument gets -EFAULT and not -ENOTTY.
        if (arg == nullptr) return done("NULL", hex(request), -EFAULT);
        Stack& s = stack();
        switch (request) {
            case VIDIOC_HDCP_ENABLE: {
                if (int e = fault("VIDIOC_HDCP_ENABLE")) return done("VIDIOC_HDCP_ENABLE", "", -e);
                // The flag is stored as given, unlike the audio value in the next case, which is
                // reduced to on or off.
                uint32_t flag = *static_cast<uint32_t*>(arg);
                return change("VIDIOC_HDCP_ENABLE", std::to_string(flag),
                              [&](TvOutput& o) { o.hdcp = flag; });
            }
            case VIDIOC_INIT_AUDIO: {
                if (int e = fault("VIDIOC_INIT_AUDIO")) return done("VIDIOC_INIT_AUDIO", "", -e);
                uint32_t v = *static_cast<uint32_t*>(arg);
                return change("VIDIOC_INIT_AUDIO", std::to_string(v),
                              [&](TvOutput& o) { o.audio = v != 0; });
            }
            case VIDIOC_QUERYCAP:
                if (int e = fault("VIDIOC_QUERYCAP")) return done("VIDIOC_QUERYCAP", "", -e);
                fill_caps(static_cast<v4l2_capability*>(arg), "HDMI TV output",
                          V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING);
                return done("VIDIOC_QUERYCAP", "", 0);
            case VIDIOC_S_STD: {
                if (int e = fault("VIDIOC_S_STD")) return done("VIDIOC_S_STD", "", -e);
                v4l2_std_id std = *static_cast<v4l2_std_id*>(arg);
                // A width of 0 from standard_size marks a standard that is not supported. Refusing
                // it here keeps such a value out of s.out.std, which rows_read later uses to look
                // up the TV's height.
                if (standard_size(std).width == 0) return done("VIDIOC_S_STD", hex(std), -EINVAL);
                return change("VIDIOC_S_STD", hex(std), [&](TvOutput& o) {
                    o.std = std;
                    o.std_set = true;
                });
            }
            case VIDIOC_G_STD: {
                if (int e = fault("VIDIOC_G_STD")) return done("VIDIOC_G_STD", "", -e);
                // The flag and the standard are read under one lock, so they belong together even
                // if another thread is setting the standard. std_set decides whether there is an
                // answer; without it the caller's memory is left untouched.
                std::unique_lock<std::mutex> lock(s.mutex);
                const bool set = s.out.std_set;
                const v4l2_std_id std = s.out.std;
                lock.unlock();
                if (!set) return done("VIDIOC_G_STD", "", -EINVAL);
                *static_cast<v4l2_std_id*>(arg) = std;
                return done("VIDIOC_G_STD", hex(std), 0);
            }
            case VIDIOC_ENUMOUTPUT: {
                auto* out = static_cast<v4l2_output*>(arg);
                // The structure is both question and answer: the index has to be saved before the
                // memset wipes it, and is then written back. Callers list the outputs by counting
                // up from 0 until -EINVAL, which comes at index 5.
                uint32_t index = out->index;
                if (int e = fault("VIDIOC_ENUMOUTPUT"))
                    return done("VIDIOC_ENUMOUTPUT", std::to_string(index), -e);
                if (index >= static_cast<uint32_t>(kOutputCount))
                    return done("VIDIOC_ENUMOUTPUT", std::to_string(index), -EINVAL);
                std::memset(out, 0, sizeof *out);
                out->index = index;
                std::snprintf(reinterpret_cast<char*>(out->name), sizeof out->name, "%s",
                              kOutputs[index].name);
                out->type = kOutputs[index].type;
                // A set of standards with one bit each. The same four are reported for each
                // output, whatever its type.
                out->std = V4L2_STD_480P_60_16_9 | V4L2_STD_576P_50_16_9 | V4L2_STD_720P_60 |
                           V4L2_STD_1080P_60;
                return done("VIDIOC_ENUMOUTPUT", std::to_string(index), 0);
            }
            case VIDIOC_S_OUTPUT: {
                int index = *static_cast<int*>(arg);
                if (int e = fault("VIDIOC_S_OUTPUT"))
                    return done("VIDIOC_S_OUTPUT", std::to_string(index), -e);
                // Refusing negative numbers keeps them free to mean "no output chosen", which is
                // how VIDIOC_G_OUTPUT reads them.
                if (index < 0 || index >= kOutputCount)
                    return done("VIDIOC_S_OUTPUT", std::to_string(index), -EINVAL);
                return change("VIDIOC_S_OUTPUT", std::to_string(index),
                              [&](TvOutput& o) { o.output = index; });
            }
            case VIDIOC_G_OUTPUT: {
                if (int e = fault("VIDIOC_G_OUTPUT")) return done("VIDIOC_G_OUTPUT", "", -e);
                std::unique_lock<std::mutex> lock(s.mutex);
                const int output = s.out.output;
                lock.unlock();
                // A negative number cannot have come from VIDIOC_S_OUTPUT, so it means that none
                // was selected. The caller gets -EINVAL and its variable is not written.
                if (output < 0) return done("VIDIOC_G_OUTPUT", "", -EINVAL);
                *static_cast<int*>(arg) = output;
                return done("VIDIOC_G_OUTPUT", std::to_string(output), 0);
            }
            case VIDIOC_STREAMON:
            case VIDIOC_STREAMOFF: {
                // Both requests share the checks and differ only in the flag stored and the name
                // reported. Repeating one is accepted: the flag keeps its value, but s.changes
                // still moves.
                const bool on = request == VIDIOC_STREAMON;
                const char* name = on ? "VIDIOC_STREAMON" : "VIDIOC_STREAMOFF";
                if (int e = fault(name)) return done(name, "", -e);
                if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_OUTPUT)
                    return done(name, std::to_string(*static_cast<int*>(arg)), -EINVAL);
                return change(name, "", [&](TvOutput& o) { o.streaming = on; });
            }
            default:
                return done("ENOTTY", hex(request), -ENOTTY);
        }
    }

private:
    // Runs apply on the shared output record with the stack mutex held, then reports success. The
    // mutex is not recursive, so neither apply nor a caller may take it around this call. Checks
    // belong before it, since nothing is undone afterwards.
    template <typename F>
    int change(const char* request, const std::string& args, F&& apply) {
        {
            Stack& s = stack();
            std::lock_guard<std::mutex> lock(s.mutex);
            apply(s.out);
            ++s.changes;
        }
        return done(request, args, 0);
    }

    bool gone_ = false;
};

// One open of the video layer, which shows an NV12 source in a window on the TV. Its requests fill
// separate parts of the shared s.layer: source, crop, window, priority and overlay switch. It also
// reads the standard in s.out to know how many rows matter.
class VideoLayerDevice : public StackDevice {
public:
    VideoLayerDevice() : StackDevice(kVideoLayer) {
        Stack& s = stack();
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.layer.open;
    }
    ~VideoLayerDevice() override { VideoLayerDevice::release(); }
    void release() override {
        if (!gone_) {
            gone_ = true;
            Stack& s = stack();
            std::lock_guard<std::mutex> lock(s.mutex);
            // Closing the last open forgets the source, crop and window together, so a later user
            // has to set them up again. The TV output record is separate and is not touched.
            if (--s.layer.open == 0) s.layer = VideoLayer{};
            ++s.changes;
        }
        StackDevice::release();
    }

    int ioctl(unsigned long request, void* arg) override {
        if (arg == nullptr) return done("NULL", hex(request), -EFAULT);
        switch (request) {
            case VIDIOC_QUERYCAP:
                if (int e = fault("VIDIOC_QUERYCAP")) return done("VIDIOC_QUERYCAP", "", -e);
                fill_caps(static_cast<v4l2_capability*>(arg), "TV video layer",
                          V4L2_CAP_VIDEO_OVERLAY);
                return done("VIDIOC_QUERYCAP", "", 0);
            case VIDIOC_S_FMT:
                return set_format(static_cast<v4l2_format*>(arg));
            case VIDIOC_S_CROP:
                return set_crop(static_cast<v4l2_crop*>(arg));
            case VIDIOC_S_FBUF: {
                auto* fbuf = static_cast<v4l2_framebuffer*>(arg);
                // The priority comes in the priv field of the framebuffer format; the rest of the
                // structure is ignored. Only the two named levels are accepted.
                const uint32_t prio = fbuf->fmt.priv;
                if (int e = fault("VIDIOC_S_FBUF"))
                    return done("VIDIOC_S_FBUF", "priority " + std::to_string(prio), -e);
                if (prio != TVOUT_LAYER_PRIORITY_LOW && prio != TVOUT_LAYER_PRIORITY_HIGH)
                    return done("VIDIOC_S_FBUF", "priority " + std::to_string(prio), -EINVAL);
                return change("VIDIOC_S_FBUF", "priority " + std::to_string(prio),
                              [&](VideoLayer& l) { l.priority = prio; });
            }
            case VIDIOC_OVERLAY: {
                const int on = *static_cast<int*>(arg);
                if (int e = fault("VIDIOC_OVERLAY"))
                    return done("VIDIOC_OVERLAY", std::to_string(on), -e);
                return change("VIDIOC_OVERLAY", std::to_string(on),
                              [&](VideoLayer& l) { l.overlay = on != 0; });
            }
            default:
                return done("ENOTTY", hex(request), -ENOTTY);
        }
    }

private:
    // The layer's counterpart of the helper in TvOutDevice, with the same rule: come here without
    // the mutex, as it is taken here and held while apply runs.
    template <typename F>
    int change(const char* request, const std::string& args, F&& apply) {
        {
            Stack& s = stack();
            std::lock_guard<std::mutex> lock(s.mutex);
            apply(s.layer);
            ++s.changes;
        }
        return done(request, args, 0);
    }

    // How many rows of the source the layer reads: the crop's, else as many as the TV has.
    static uint32_t rows_read(const VideoLayer& l, const tvout_src_fmt& src) {
        // The caller must hold the stack mutex, since both the layer and the TV standard are read.
        // For a source of 1088 rows, a crop with top 0 and height 1080 gives 1080; without a crop,
        // a TV height of 1080 gives the same. With neither, all 1088 count.
        uint32_t rows = src.pix.height;
        if (l.crop_set)
            rows = std::min<uint32_t>(rows, uint32_t(l.crop.top) + l.crop.height);
        else if (uint32_t tv = standard_size(stack().out.std).height; tv != 0)
            rows = std::min(rows, tv);
        return rows;
    }

    // Handles two different settings, told apart by the type field: an overlay type sets where the
    // picture appears and its alpha, a private type sets the memory it is read from. Any other
    // type gives -EINVAL.
    int set_format(v4l2_format* fmt) {
        if (fmt->type == V4L2_BUF_TYPE_VIDEO_OVERLAY) {
            const v4l2_window win = fmt->fmt.win;
            char args[96];
            std::snprintf(args, sizeof args, "overlay %d,%d %ux%u alpha %u", win.w.left, win.w.top,
                          win.w.width, win.w.height, win.global_alpha);
            if (int e = fault("VIDIOC_S_FMT")) return done("VIDIOC_S_FMT", args, -e);
            if (win.w.width == 0 || win.w.height == 0 || win.w.width > 4096 || win.w.height > 4096)
                return done("VIDIOC_S_FMT", args, -EINVAL);
            return change("VIDIOC_S_FMT", args, [&](VideoLayer& l) {
                l.win = win.w;
                // Set together with the rectangle under one lock, so whoever sees the flag also
                // sees a window that passed the size check.
                l.win_set = true;
                l.global_alpha = win.global_alpha;
            });
        }
        if (fmt->type != V4L2_BUF_TYPE_PRIVATE)
            return done("VIDIOC_S_FMT", "type " + std::to_string(fmt->type), -EINVAL);
        tvout_src_fmt src;
        // The source description travels inside the format's raw byte area. Copying it out gives a
        // properly aligned object, and the later checks and the stored value use this same copy.
        std::memcpy(&src, fmt->fmt.raw_data, sizeof src);
        char args[128];
        std::snprintf(args, sizeof args, "private Y %#x CbCr %#x %ux%u", src.phys_y, src.phys_cbcr,
                      src.pix.width, src.pix.height);
        if (int e = fault("VIDIOC_S_FMT")) return done("VIDIOC_S_FMT", args, -e);
        // Zero sizes are refused, and so is a width that is not a multiple of 16: 1920 passes,
        // 1366 leaves a remainder of 6 and fails. The limit of 4096 is itself allowed.
        if (src.pix.pixelformat != V4L2_PIX_FMT_NV12 || src.pix.width == 0 || src.pix.height == 0 ||
            src.pix.width > 4096 || src.pix.height > 4096 || src.pix.width % 16 != 0)
            return done("VIDIOC_S_FMT", args, -EINVAL);
        uint32_t rows;
        {
            // The lock covers only the calculation, because change takes the mutex again further
            // down. The crop and standard in force at this moment decide the row count, so a crop
            // set earlier affects which memory is checked.
            std::lock_guard<std::mutex> lock(stack().mutex);
            rows = rows_read(stack().layer, src);
        }
        // The planes this source names must be board memory before the layer reads them.
        const uint64_t y_bytes = uint64_t(src.pix.width) * rows;
        // NV12 has one Y byte per pixel and a CbCr plane half that size. A width of 1920 with 1080
        // rows needs 2073600 bytes at phys_y and 1036800 at phys_cbcr. If either plane fails, the
        // previous source stays in place.
        if (checked(dev_, src.phys_y, y_bytes) == nullptr ||
            checked(dev_, src.phys_cbcr, y_bytes / 2) == nullptr)
            return done("VIDIOC_S_FMT", args, -EFAULT);
        return change("VIDIOC_S_FMT", args, [&](VideoLayer& l) {
            l.src = src;
            l.src_set = true;
        });
    }

    int set_crop(v4l2_crop* crop) {
        char args[64];
        std::snprintf(args, sizeof args, "%d,%d %ux%u", crop->c.left, crop->c.top, crop->c.width,
                      crop->c.height);
        if (int e = fault("VIDIOC_S_CROP")) return done("VIDIOC_S_CROP", args, -e);
        // A negative top must be refused here because rows_read converts it to unsigned. With top
        // at most 2147483647 and height at most 4096, the sum formed there cannot wrap around.
        if (crop->type != V4L2_BUF_TYPE_PRIVATE || crop->c.left < 0 || crop->c.top < 0 ||
            crop->c.width == 0 || crop->c.height == 0 || crop->c.width > 4096 ||
            crop->c.height > 4096)
            return done("VIDIOC_S_CROP", args, -EINVAL);
        return change("VIDIOC_S_CROP", args, [&](VideoLayer& l) {
            l.crop = crop->c;
            l.crop_set = true;
        });
    }

    bool gone_ = false;
};

// The device number and the class it opens are fixed at compile time, so one template serves both
// nodes. D needs a default constructor and must derive from dev::Device and offer ok().
template <Dev kDev, typename D>
class Node : public dev::DeviceNode {
public:
    int stat(struct stat* st) override { return stat_node(kDev, st); }
    std::unique_ptr<dev::Device> open(int, int* err) override {
        if ((*err = open_fault(kDev)) != 0) return nullptr;
        auto d = std::make_unique<D>();
        // The constructor has already counted this open. Returning destroys d, and its release
        // lowers the count again, which as the last close also resets the shared record.
        if (!d->ok()) {
            *err = EMFILE;
            return nullptr;
        }
        return d;
    }
};

// Evaluated during static initialization for its side effect of making both paths known; the value
// itself is not read.
[[maybe_unused]] const bool registered = [] {
    dev::register_node(kDevPath[kTvOut], std::make_shared<Node<kTvOut, TvOutDevice> >());
    dev::register_node(kDevPath[kVideoLayer],
                       std::make_shared<Node<kVideoLayer, VideoLayerDevice> >());
    return true;
}();

}  // namespace
}  // namespace vexa::sim
