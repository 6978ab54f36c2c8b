// The LCD framebuffer's memory and picture (see tv.h): VEXA_SIM_LCD_SIZE, VEXA_SIM_LCD_IMAGE,
// "vexa-sim lcd IMAGE" and the built-in user-interface picture.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/control.h"
#include "sim/png.h"
#include "sim/settings.h"
#include "sim/tvstack.h"

namespace vexa::sim {
namespace {

using namespace tvstack;

// Keeps the LCD's pixel memory and paints it: the first use allocates it from the board arena and
// draws either the configured PNG or a built-in screen, and later calls can put another PNG on it.
// lcd_mutex() guards choosing the size, allocating and drawing, while the stack's own mutex covers
// the short accesses to its lcd record. Where both are held, lcd_mutex() is taken first; the
// opposite order could deadlock. The mutex is allocated and not deleted, so it stays usable while
// static objects are being destroyed.
std::mutex& lcd_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// A width of 0 means that no test size is set; otherwise it takes precedence over the environment.
// Guarded by lcd_mutex().
Size g_size_for_test{0, 0};

// "WxH" with sides 16..4096; the default 1280x720 otherwise.
Size lcd_size_setting() {
    if (g_size_for_test.width != 0) return g_size_for_test;
    std::string v = env_text("VEXA_SIM_LCD_SIZE");
    if (!v.empty()) {
        size_t x = v.find('x');
        auto w = x == std::string::npos ? std::nullopt : parse_u32(v.substr(0, x));
        auto h = x == std::string::npos ? std::nullopt : parse_u32(v.substr(x + 1));
        if (w && h && *w >= 16 && *h >= 16 && *w <= 4096 && *h <= 4096) return {*w, *h};
        std::fprintf(stderr, "[sim] VEXA_SIM_LCD_SIZE=\"%s\" is not WxH (16..4096), 1280x720\n",
                     v.c_str());
    }
    return {1280, 720};
}

// Fills the half-open area x0..x1, y0..y1, so an empty or reversed range draws nothing. There is
// no clipping: the caller must keep the area inside the memory.
void fill(uint8_t* mem, uint32_t stride_px, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
          uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x) {
            // The bytes run blue, green, red, alpha, which is an ARGB8888 word on a little-endian
            // machine.
            uint8_t* p = mem + (size_t(y) * stride_px + x) * 4;
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = a;
        }
}

// A user interface as the board's LCD shows it over the camera: an opaque status bar on
// top, an opaque bar of four buttons at the bottom, and a see-through middle (alpha 0) with
// a thin white frame, so that in "mix" mode the camera shows between the bars.
void draw_default_ui(uint8_t* mem, uint32_t w, uint32_t h) {
    std::memset(mem, 0, size_t(w) * h * 4);
    // On 1280x720 the top bar ends at row 60 and the bottom bar starts at row 600. Each button
    // slot is 320 wide with 40 of padding, so the first button covers columns 40 to 280 and rows
    // 624 to 696.
    const uint32_t top = h / 12, bottom = h - h / 6;
    fill(mem, w, 0, 0, w, top, 0x1E, 0x2A, 0x3A, 0xFF);
    fill(mem, w, w - w / 8, top / 4, w - w / 32, top - top / 4, 0xE0, 0xE0, 0xE0, 0xFF);
    fill(mem, w, 0, bottom, w, h, 0x1E, 0x2A, 0x3A, 0xFF);
    static constexpr uint8_t kButton[4][3] = {
        {0xD0, 0x40, 0x40}, {0x40, 0xB0, 0x50}, {0x40, 0x60, 0xD0}, {0xE0, 0xC0, 0x30}};
    const uint32_t slot = w / 4, pad = slot / 8, bh = h - bottom;
    for (uint32_t i = 0; i < 4; ++i)
        fill(mem, w, i * slot + pad, bottom + bh / 5, (i + 1) * slot - pad, h - bh / 5,
             kButton[i][0], kButton[i][1], kButton[i][2], 0xFF);
    // The frame is 2 pixels thick at height 720; the minimum of 1 keeps it visible on LCDs lower
    // than 360.
    const uint32_t t = std::max<uint32_t>(1, h / 360);
    fill(mem, w, 0, top, w, top + t, 0xFF, 0xFF, 0xFF, 0xFF);
    fill(mem, w, 0, bottom - t, w, bottom, 0xFF, 0xFF, 0xFF, 0xFF);
    fill(mem, w, 0, top, t, bottom, 0xFF, 0xFF, 0xFF, 0xFF);
    fill(mem, w, w - t, top, w, bottom, 0xFF, 0xFF, 0xFF, 0xFF);
}

// The picture scaled (nearest-neighbour) to the LCD, as ARGB8888 in memory.
void draw_picture(uint8_t* mem, uint32_t w, uint32_t h, const Picture& pic) {
    for (uint32_t y = 0; y < h; ++y) {
        const uint32_t sy = uint32_t(uint64_t(y) * pic.height / h);
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t sx = uint32_t(uint64_t(x) * pic.width / w);
            const uint8_t* s = pic.pixels.data() + (size_t(sy) * pic.width + sx) * 4;
            uint8_t* d = mem + (size_t(y) * w + x) * 4;
            // The picture holds red first and the LCD blue first, so those two bytes change
            // places.
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = s[3];
        }
    }
}

// The LCD memory, allocated on first use; nullptr when the arena has no room.
uint8_t* lcd_memory_locked(Size* size) {
    // The caller must hold lcd_mutex(); without it two first uses could both find phys 0 and
    // allocate twice. The stack's mutex is dropped in between, so it is not held during the
    // allocation.
    Stack& s = stack();
    PhysAddr phys;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        phys = s.lcd.phys;
        *size = {s.lcd.width, s.lcd.height};
    }
    if (phys == 0) {
        *size = lcd_size_setting();
        phys = PhysArena::board().allocate(size->width * size->height * 4, "fb0 LCD");
        if (phys == 0) return nullptr;
        std::lock_guard<std::mutex> lock(s.mutex);
        // The open field is carried over, as the whole record is assigned.
        s.lcd = {s.lcd.open, phys, size->width, size->height};
    }
    return PhysArena::board().translate(phys, size->width * size->height * 4, "fb0 LCD");
}

}  // namespace

namespace tvstack {

bool ensure_lcd() {
    std::lock_guard<std::mutex> guard(lcd_mutex());
    bool fresh;
    {
        std::lock_guard<std::mutex> lock(stack().mutex);
        // Has to be read before lcd_memory_locked, which sets phys. It makes the start picture a
        // one-time step, so later calls do not paint over what the LCD shows by then.
        fresh = stack().lcd.phys == 0;
    }
    Size size{};
    uint8_t* mem = lcd_memory_locked(&size);
    if (mem == nullptr) return false;
    if (!fresh) return true;
    std::string path = env_text("VEXA_SIM_LCD_IMAGE");
    Picture pic;
    std::string error;
    if (!path.empty() && read_png(path, &pic, &error)) {
        draw_picture(mem, size.width, size.height, pic);
    } else {
        if (!path.empty()) std::fprintf(stderr, "[sim] VEXA_SIM_LCD_IMAGE: %s\n", error.c_str());
        draw_default_ui(mem, size.width, size.height);
    }
    return true;
}

}  // namespace tvstack

void set_lcd_size_for_test(uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> guard(lcd_mutex());
    Stack& s = stack();
    std::lock_guard<std::mutex> lock(s.mutex);
    // With phys back at 0 the next use allocates memory of the new size and draws the start
    // picture again. The old memory is gone at once, so pointers into it must no longer be used.
    if (s.lcd.phys != 0) PhysArena::board().release(s.lcd.phys);
    s.lcd.phys = 0;
    g_size_for_test = {width, height};
}

bool lcd_set_image(const std::string& path, std::string* error) {
    Picture pic;
    std::string why;
    // The file is decoded before the LCD is touched, so an unreadable picture leaves the present
    // one on show.
    if (!read_png(path, &pic, &why)) {
        if (error) *error = why;
        return false;
    }
    if (!tvstack::ensure_lcd()) {
        if (error) *error = "no board memory for the LCD";
        return false;
    }
    {
        // ensure_lcd has given the mutex back by now, and it must, since a std::mutex cannot be
        // locked twice by one thread. Memory and size are therefore fetched again instead of being
        // carried over.
        std::lock_guard<std::mutex> guard(lcd_mutex());
        Size size{};
        uint8_t* mem = lcd_memory_locked(&size);
        if (mem == nullptr) {
            if (error) *error = "no board memory for the LCD";
            return false;
        }
        draw_picture(mem, size.width, size.height, pic);
    }
    tvstack::trace(tvstack::kLcd, "PICTURE", path, 0);
    return true;
}

namespace {

// "lcd IMAGE" of the run-time control.
VerbResult lcd_verb(const std::vector<std::string>& w, std::string* reply) {
    if (w.size() != 2) {
        *reply = "usage: lcd IMAGE (a PNG file)";
        return VerbResult::kUsage;
    }
    // A relative path would be resolved against the simulator process's working directory, not
    // that of whoever sends the command.
    if (w[1].empty() || w[1][0] != '/') {
        *reply =
            "lcd: give the picture as an absolute path (it is read by the program that "
            "runs the simulator)";
        return VerbResult::kRefused;
    }
    std::string error;
    if (!lcd_set_image(w[1], &error)) {
        *reply = "lcd: " + error;
        return VerbResult::kRefused;
    }
    *reply = "LCD shows " + w[1] + "\n";
    return VerbResult::kDone;
}

const VerbRegistrar kLcdVerb({"lcd", "lcd IMAGE", lcd_verb});

}  // namespace

}  // namespace vexa::sim
