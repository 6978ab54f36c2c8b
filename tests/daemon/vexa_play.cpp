// vexa-play W H Y CB CR: plays the part of a player that hands the daemon a picture. It puts
// a W x H NV12 picture of one colour (Y, Cb, Cr in 0..255) into the simulated board memory
// of VEXA_ROOT, prints the "PLAY[" command that names it, one line, and keeps the memory
// until its standard input ends (then releases it and exits 0). Status 1: no memory;
// 2: usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/camera.h"
#include "sim/physmem.h"
#include "tool_io.h"

namespace {

constexpr char kUsage[] =
    "usage: vexa-play W H Y CB CR\n"
    "Puts a W x H NV12 picture of one colour into the board memory of $VEXA_ROOT, prints the\n"
    "PLAY[ command that names it and keeps it until standard input ends.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && vexa::tool::IsHelp(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 6) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const auto w = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const auto h = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const int y = std::atoi(argv[3]), cb = std::atoi(argv[4]), cr = std::atoi(argv[5]);
    if (w == 0 || h == 0 || w > 4096 || h > 4096 || w % 2 || h % 2) {
        std::fprintf(stderr, "vexa-play: bad size %ux%u\n", w, h);
        return 2;
    }
    vexa::sim::PhysArena& arena = vexa::sim::PhysArena::board();
    const uint32_t size = nv12_picture_size(w, h);
    const vexa::sim::PhysAddr phys = arena.allocate(size, "vexa-play picture");
    uint8_t* mem = phys ? arena.translate(phys, size, "vexa-play") : nullptr;
    if (mem == nullptr) {
        std::fprintf(stderr, "vexa-play: no board memory\n");
        return 1;
    }
    const uint32_t cbcr = nv12_cbcr_offset(w, h);
    std::memset(mem, y, size_t(w) * h);
    for (uint32_t i = 0; i < w * h / 2; i += 2) {
        mem[cbcr + i] = static_cast<uint8_t>(cb);
        mem[cbcr + i + 1] = static_cast<uint8_t>(cr);
    }
    std::printf("PLAY[1,1,0,%x,%x,0,0,0]\n", phys, phys + cbcr);
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    arena.release(phys);
    return 0;
}
