// PNG files of the simulator (libpng): the TV picture it writes, the LCD pictures it reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::sim {

// An 8-bit picture, rows top to bottom, `channels` bytes a pixel (3 RGB, 4 RGBA).
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    int channels = 3;
    std::vector<uint8_t> pixels;
};

// Writes `pic` to `path` whole: into "<path>.tmp", then renamed over `path`, so a reader
// never sees half a file. The file is encoded into `scratch` first (kept by the caller so
// that its memory is reused). False with *error.
bool write_png(const std::string& path, const Picture& pic, std::vector<uint8_t>* scratch,
               std::string* error);

// Reads a PNG of any colour type into 8-bit RGBA. At most 8192 pixels a side. False with
// *error "PATH: cause": the refusals of open_input (settings.h), "is empty", "not a PNG
// file", "cut short at byte N" for a file that ends before its chunks do, the system's cause
// for a read that fails, or libpng's words for a damaged file.
bool read_png(const std::string& path, Picture* pic, std::string* error);

}  // namespace vexa::sim
