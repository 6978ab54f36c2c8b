// What the simulated TV shows: the composer that writes "$VEXA_ROOT/sim/tv.png" (rules in
// tv.h).
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "approot.h"
#include "clock.h"
#include "sim/png.h"
#include "sim/tvstack.h"

namespace vexa::sim {
namespace {

using namespace tvstack;

constexpr int64_t kLookIntervalUs = 250 * 1000;  // at most 4 pictures a second

// What the composer needs, copied under the stack's mutex.
struct Scene {
    bool showing = false;
    Size tv{1280, 720};
    Window window;
    VideoLayer layer;
};

// The composer reads the window's and the video layer's memory as scan-out hardware does:
// while the daemon (directly, or through the simulated blitter and camera) writes it, so a
// picture may tear as a real TV's would. Those reads are kept out of ThreadSanitizer's
// view: a suppression would still have it find, and then drop, a race at every pixel the
// writer touches (seconds per blit). Nothing else of the composer is excluded.
#define VEXA_SCANOUT_READ __attribute__((no_sanitize("thread")))

// A hash of what a picture is made of, so an unchanged TV is not written again.
struct Hash {
    uint64_t h = 0xcbf29ce484222325ull;
    VEXA_SCANOUT_READ void add(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            h = (h ^ w) * 0x100000001b3ull;
            h ^= h >> 29;
        }
        for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    }
    template <typename T>
    void add_value(const T& v) {
        add(&v, sizeof v);
    }
};

uint8_t clip8(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Bytes of board memory a layer reads, when the whole range is one live allocation (read
// without counting: memory freed under a layer shows black, it is no fault of a request).
const uint8_t* live_memory(PhysAddr phys, uint64_t length) {
    if (length == 0 || length > UINT32_MAX) return nullptr;
    return PhysArena::board().translate_if_live(phys, static_cast<uint32_t>(length));
}

struct VideoSource {
    const uint8_t* y = nullptr;
    const uint8_t* cbcr = nullptr;
    uint32_t stride = 0;
    v4l2_rect crop{};
};

bool video_source(const Scene& sc, VideoSource* v) {
    const VideoLayer& l = sc.layer;
    if (!l.overlay || !l.src_set || !l.win_set) return false;
    v->stride = l.src.pix.width;
    v->crop = l.crop_set
                  ? l.crop
                  : v4l2_rect{0, 0, l.src.pix.width, std::min(l.src.pix.height, sc.tv.height)};
    const uint64_t rows =
        std::min<uint64_t>(l.src.pix.height, uint64_t(v->crop.top) + v->crop.height);
    if (v->crop.left < 0 || v->crop.top < 0 || uint64_t(v->crop.left) + v->crop.width > v->stride ||
        rows < uint64_t(v->crop.top) + v->crop.height)
        return false;
    v->y = live_memory(l.src.phys_y, v->stride * rows);
    v->cbcr = live_memory(l.src.phys_cbcr, v->stride * ((rows + 1) / 2));
    return v->y != nullptr && v->cbcr != nullptr;
}

const uint8_t* window_source(const Scene& sc) {
    const Window& w = sc.window;
    if (w.blank || !w.var_set || w.shown == 0) return nullptr;
    return live_memory(w.shown, uint64_t(w.var.xres) * w.var.yres * 4);
}

// Source column of each destination column of a scaled layer (nearest-neighbour).
std::vector<uint32_t> column_map(int64_t x0, int64_t x1, int64_t dst_left, uint32_t dst_w,
                                 uint32_t src_left, uint32_t src_w) {
    std::vector<uint32_t> map(size_t(std::max<int64_t>(0, x1 - x0)));
    for (int64_t x = x0; x < x1; ++x)
        map[size_t(x - x0)] = src_left + uint32_t((x - dst_left) * src_w / dst_w);
    return map;
}

uint8_t blend(int src, int dst, int a) {
    return uint8_t((src * a + dst * (255 - a) + 127) / 255);
}

VEXA_SCANOUT_READ void draw_video(Picture& pic, const Scene& sc, const VideoSource& v) {
    const v4l2_rect& win = sc.layer.win;
    const int a = sc.layer.global_alpha;
    const int64_t x0 = std::max<int64_t>(0, win.left), y0 = std::max<int64_t>(0, win.top);
    const int64_t x1 = std::min<int64_t>(pic.width, int64_t(win.left) + win.width);
    const int64_t y1 = std::min<int64_t>(pic.height, int64_t(win.top) + win.height);
    const std::vector<uint32_t> cols =
        column_map(x0, x1, win.left, win.width, uint32_t(v.crop.left), v.crop.width);
    for (int64_t y = y0; y < y1; ++y) {
        const uint32_t sy =
            uint32_t(v.crop.top) + uint32_t((y - win.top) * v.crop.height / win.height);
        const uint8_t* yrow = v.y + size_t(sy) * v.stride;
        const uint8_t* crow = v.cbcr + size_t(sy / 2) * v.stride;
        uint8_t* out = pic.pixels.data() + (size_t(y) * pic.width + x0) * 3;
        for (uint32_t sx : cols) {
            const int c = 298 * (yrow[sx] - 16) + 128;
            const int d = crow[sx & ~1u] - 128;
            const int e = crow[sx | 1u] - 128;
            const uint8_t r = clip8((c + 409 * e) >> 8);
            const uint8_t g = clip8((c - 100 * d - 208 * e) >> 8);
            const uint8_t b = clip8((c + 516 * d) >> 8);
            if (a == 255) {
                out[0] = r;
                out[1] = g;
                out[2] = b;
            } else {
                out[0] = blend(r, out[0], a);
                out[1] = blend(g, out[1], a);
                out[2] = blend(b, out[2], a);
            }
            out += 3;
        }
    }
}

VEXA_SCANOUT_READ void draw_window(Picture& pic, const Scene& sc, const uint8_t* mem) {
    const Window& w = sc.window;
    const int64_t x0 = std::max<int64_t>(0, w.x), y0 = std::max<int64_t>(0, w.y);
    const int64_t x1 = std::min<int64_t>(pic.width, int64_t(w.x) + w.var.xres);
    const int64_t y1 = std::min<int64_t>(pic.height, int64_t(w.y) + w.var.yres);
    for (int64_t y = y0; y < y1; ++y) {
        const uint8_t* row = mem + (size_t(y - w.y) * w.var.xres + size_t(x0 - w.x)) * 4;
        uint8_t* out = pic.pixels.data() + (size_t(y) * pic.width + x0) * 3;
        for (int64_t x = x0; x < x1; ++x, out += 3, row += 4) {
            const int a = row[3];
            if (a == 255) {
                out[0] = row[2];
                out[1] = row[1];
                out[2] = row[0];
            } else if (a != 0) {
                out[0] = blend(row[2], out[0], a);
                out[1] = blend(row[1], out[1], a);
                out[2] = blend(row[0], out[2], a);
            }
        }
    }
}

class Composer;
Composer* g_composer = nullptr;  // the one composer, for stop_root_writers

class Composer {
public:
    Composer() {
        // Without a thread of its own (a program at its thread limit) the picture is written
        // only when asked for and at the end.
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "[sim] tv: no composer thread (%s)\n", e.what());
        }
        g_composer = this;
        on_stop_root_writers([] {
            if (g_composer != nullptr) g_composer->release();
        });
    }
    ~Composer() {
        stop();
        look();  // the end state: whatever the program left open, or a dark TV
        flush_state();
        g_composer = nullptr;
    }

    // The root let go: the thread ends, and no picture is written again.
    void release() {
        stop();
        std::lock_guard<std::mutex> lock(look_mutex_);  // after a look under way
        released_ = true;
    }

    // Writes the picture when it changed and the state when it changed; true when a
    // picture was written.
    bool look() {
        std::lock_guard<std::mutex> lock(look_mutex_);
        if (released_) return false;
        Scene sc = scene();
        DeviceState& tv = DeviceState::of("tv");
        tv.set_flag("showing", sc.showing);
        VideoSource video;
        const bool has_video = sc.showing && video_source(sc, &video);
        const uint8_t* window = sc.showing ? window_source(sc) : nullptr;

        Hash hash;
        hash.add_value(sc.showing);
        hash.add_value(sc.tv);
        if (has_video) {
            hash.add_value(sc.layer.win);
            hash.add_value(sc.layer.priority);
            hash.add_value(sc.layer.global_alpha);
            hash.add_value(video.crop);
            hash.add(video.y, size_t(video.stride) * (video.crop.top + video.crop.height));
            hash.add(video.cbcr,
                     size_t(video.stride) * ((video.crop.top + video.crop.height + 1) / 2));
        }
        if (window != nullptr) {
            hash.add_value(sc.window.x);
            hash.add_value(sc.window.y);
            hash.add_value(sc.window.var.xres);
            hash.add_value(sc.window.var.yres);
            hash.add(window, size_t(sc.window.var.xres) * sc.window.var.yres * 4);
        }
        if (written_ && hash.h == last_) return false;

        // One picture buffer for the program's life: no memory comes and goes per picture.
        Picture& pic = picture_;
        pic.width = sc.tv.width;
        pic.height = sc.tv.height;
        pic.channels = 3;
        pic.pixels.assign(size_t(pic.width) * pic.height * 3, 0);
        const bool video_first = !has_video || sc.layer.priority < TVOUT_WINDOW_PRIORITY;
        if (has_video && video_first) draw_video(pic, sc, video);
        if (window != nullptr) draw_window(pic, sc, window);
        if (has_video && !video_first) draw_video(pic, sc, video);

        std::string error;
        make_parent_dirs("/sim/tv.png");
        if (!write_png(tv_picture_path(), pic, &png_bytes_, &error)) {
            std::fprintf(stderr, "[sim] tv: %s\n", error.c_str());
            return false;
        }
        written_ = true;
        last_ = hash.h;
        {
            std::lock_guard<std::mutex> s_lock(stack().mutex);
            ++stack().pictures;
        }
        tv.add("frames_delivered");
        tv.set_text("picture", std::to_string(pic.width) + "x" + std::to_string(pic.height));
        return true;
    }

private:
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        std::lock_guard<std::mutex> joining(join_mutex_);
        if (thread_.joinable()) thread_.join();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            wait_until_us(cv_, lock, monotonic_us() + kLookIntervalUs, [this] { return stop_; });
            if (stop_) break;
            lock.unlock();
            look();
            lock.lock();
        }
    }

    Scene scene() {
        Stack& s = stack();
        std::lock_guard<std::mutex> lock(s.mutex);
        read_cable_setting_locked(s);
        Scene sc;
        Size size = standard_size(s.out.std);
        sc.showing = s.cable && s.out.open > 0 && s.out.std_set && s.out.output >= 0;
        if (sc.showing) last_size_ = size;
        sc.tv = last_size_;
        sc.window = s.window[0];
        sc.layer = s.layer;
        return sc;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::mutex join_mutex_;
    std::mutex look_mutex_;
    bool released_ = false;  // the root let go: nothing is written (look_mutex_)
    bool written_ = false;
    uint64_t last_ = 0;
    Size last_size_{1280, 720};
    Picture picture_;
    std::vector<uint8_t> png_bytes_;
    std::thread thread_;
};

Composer& composer() {
    static Composer c;  // stopped, after a last look, when the program ends
    return c;
}

}  // namespace

namespace tvstack {

void start_composer() {
    composer();
}

}  // namespace tvstack

bool tv_write_picture_now() {
    return composer().look();
}

}  // namespace vexa::sim
