// Test tool: the image library's functions on the command line, so that scripts can hold
// them against independent models, Pillow and ImageMagick.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fio.h"
#include "pan-tilt.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A file that cannot be opened reads as an empty vector, the same as an empty file, so callers
// tell a bad path only by what they do with zero bytes.
Bytes ReadAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A failed open leaves the stream in its failed state and the write then does nothing, so the one
// test of the stream at the end covers both steps.
bool WriteAll(const char* path, const unsigned char* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    return bool(out);
}

// Text without leading digits gives 0 and anything after the digits is dropped: "12x" is 12 and
// "0x10" is 0.
long Num(const char* text) {
    return std::strtol(text, nullptr, 10);
}

// Exit status 2 marks a wrong call; a command that was understood but failed ends with 1.
int Usage() {
    std::fprintf(stderr,
                 "usage: imaging_tool load IN.bmp OUT.raw\n"
                 "       imaging_tool save IN.raw WIDTH HEIGHT OUT.bmp\n"
                 "       imaging_tool snapshot IN.nv12 WIDTH HEIGHT OUT.bmp\n"
                 "       imaging_tool create OUT.bmp WIDTH HEIGHT BPP\n"
                 "       imaging_tool merge DST DX DY SRC SX SY W H\n"
                 "       imaging_tool find TMPL TX TY BW BH IMAGE COLS ROWS RANGE STEP SKIP\n"
                 "       imaging_tool to-rgb IN.yuv WIDTH HEIGHT BPP TYPE OUT.raw\n"
                 "       imaging_tool to-yuv IN.raw WIDTH HEIGHT BPP TYPE OUT.yuv\n"
                 "       imaging_tool yuy2 IN WIDTH HEIGHT ORDER EXTRA TYPE OUT.yuv\n"
                 "       imaging_tool tables\n");
    return 2;
}

// Bytes of a 4:2:0 picture of width x |height| (rows of the width rounded up to even).
size_t PlanarSize(long width, long height) {
    // The sign of the height gives only the row order, so it is dropped here. For 5 x -3, w is 6
    // and h is 3: 18 luma bytes and 6 * 2 chroma bytes, 30 in all.
    const long w = (width + 1) & ~1L, h = height < 0 ? -height : height;
    return size_t(w * h + w * ((h + 1) / 2));
}

size_t RgbSize(long width, long height, long bpp) {
    const long h = height < 0 ? -height : height;
    // Rows are padded to a multiple of four bytes: 5 pixels at 24 bits take 15 bytes and are
    // stored in 16. A negative depth counts by its magnitude.
    return size_t(((std::labs(bpp) / 8 * width + 3) & ~3L) * h);
}

}  // namespace

// Each command is matched by its name and its exact argument count together, so a known command
// with an argument too many or too few falls through to the usage text.
int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string cmd = argv[1];
    if (cmd == "load" && argc == 4) {
        unsigned char* buf = nullptr;
        if (LoadBMP(argv[2], &buf, 0) != 0) return 1;
        const Bytes file = ReadAll(argv[2]);
        int32_t width = 0, height = 0;
        // LoadBMP hands back only the pixels, so the sides are taken again from the header: width
        // at byte 18, height at byte 22. The file has loaded by now, so both fields are there.
        std::memcpy(&width, &file[18], 4);
        std::memcpy(&height, &file[22], 4);
        // Loaded pixels take four bytes each whatever the depth of the file. A negative height is
        // widened to long before its sign is dropped.
        const size_t size = size_t(width) * size_t(std::labs(long(height))) * 4;
        bool ok = WriteAll(argv[3], buf, size);
        std::free(buf);
        return ok ? 0 : 1;
    }
    if (cmd == "save" && argc == 6) {
        Bytes px = ReadAll(argv[2]);
        // IN.raw has to hold the whole picture at four bytes a pixel, as the load command writes
        // it. A negative height keeps its 32-bit pattern through the cast: -2 arrives as
        // 4294967294.
        return SaveBMPFile(argv[5], unsigned(Num(argv[3])), unsigned(int(Num(argv[4]))),
                           px.data()) == 0
                   ? 0
                   : 1;
    }
    if (cmd == "snapshot" && argc == 6) {
        Bytes nv12 = ReadAll(argv[2]);
        return SaveNV12toBMPFile(argv[5], unsigned(Num(argv[3])), unsigned(Num(argv[4])),
                                 nv12.data()) == 0
                   ? 0
                   : 1;
    }
    if (cmd == "create" && argc == 6) {
        // Without pixels the library makes a blank picture. CreateBMP and MergeBMP return true for
        // success, while the save functions return 0, hence the different tests.
        return CreateBMP(argv[2], Num(argv[3]), Num(argv[4]), Num(argv[5]), nullptr) ? 0 : 1;
    }
    if (cmd == "merge" && argc == 10) {
        // The source parameter is typed as pixel bytes but takes a file name here, with the two
        // numbers after it left at zero.
        return MergeBMP(argv[2], Num(argv[3]), Num(argv[4]),
                        reinterpret_cast<unsigned char*>(argv[5]), 0, 0, Num(argv[6]), Num(argv[7]),
                        Num(argv[8]), Num(argv[9]))
                   ? 0
                   : 1;
    }
    if (cmd == "find" && argc == 13) {
        long r = FindSimilarImagePosition(argv[2], Num(argv[3]), Num(argv[4]), Num(argv[5]),
                                          Num(argv[6]), argv[7], Num(argv[8]), Num(argv[9]),
                                          Num(argv[10]), Num(argv[11]), Num(argv[12]), nullptr);
        // The leading newline keeps the result on a line of its own after whatever the library has
        // printed. The result is only reported and does not change the exit status.
        std::printf("\nfound %ld\n", r);
        return 0;
    }
    if (cmd == "to-rgb" && argc == 8) {
        const long w = Num(argv[3]), h = Num(argv[4]), bpp = Num(argv[5]);
        Bytes yuv = ReadAll(argv[2]);
        // A short file is filled up with zeros and a long one cut, so the converter gets exactly
        // one full picture.
        yuv.resize(PlanarSize(w, h));
        // The zeroed buffer gives the same output on each run even for bytes the converter leaves
        // alone, such as row padding.
        Bytes rgb(RgbSize(w, h, bpp), 0);
        YV12toRGB(rgb.data(), w, h, bpp, yuv.data(), nullptr,
                  static_cast<unsigned char>(Num(argv[6])));
        return WriteAll(argv[7], rgb.data(), rgb.size()) ? 0 : 1;
    }
    if (cmd == "to-yuv" && argc == 8) {
        const long w = Num(argv[3]), h = Num(argv[4]), bpp = Num(argv[5]);
        Bytes rgb = ReadAll(argv[2]);
        rgb.resize(RgbSize(w, h, bpp));
        Bytes yuv(PlanarSize(w, h), 0);
        // A refused conversion ends before the output is opened, so no file is written or
        // truncated for it.
        if (RGBtoYV12(rgb.data(), w, h, bpp, yuv.data(), nullptr,
                      static_cast<unsigned char>(Num(argv[6]))) != 0) {
            return 1;
        }
        return WriteAll(argv[7], yuv.data(), yuv.size()) ? 0 : 1;
    }
    if (cmd == "yuy2" && argc == 9) {
        const long w = Num(argv[3]), h = Num(argv[4]);
        Bytes src = ReadAll(argv[2]);
        Bytes yuv(PlanarSize(w, h), 0);
        YUY2toYV12(src.data(), w, h, static_cast<unsigned char>(Num(argv[5])), Num(argv[6]),
                   yuv.data(), nullptr, static_cast<unsigned char>(Num(argv[7])));
        return WriteAll(argv[8], yuv.data(), yuv.size()) ? 0 : 1;
    }
    if (cmd == "tables" && argc == 2) {
        const long* a = Init_RGBtoYUV(nullptr);
        // Eight lines of 256 numbers; the second table below takes five. Entry 255 of each line is
        // followed by the newline.
        for (int i = 0; i < 2048; ++i) std::printf("%ld%c", a[i], i % 256 == 255 ? '\n' : ' ');
        const long* b = Init_YUVtoRGB(nullptr);
        for (int i = 0; i < 1280; ++i) std::printf("%ld%c", b[i], i % 256 == 255 ? '\n' : ' ');
        return 0;
    }
    return Usage();
}
