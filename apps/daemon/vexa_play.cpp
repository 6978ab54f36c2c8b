// vexa-play W H Y CB CR: plays the part of a player that hands the daemon a picture. It puts
// a W x H NV12 picture of one colour (Y, Cb, Cr in 0..255) into the simulated board memory
// of VEXA_ROOT, prints the "PLAY[" command that names it, one line, and keeps the memory
// until its standard input ends (then releases it and exits 0). Status 1: no memory, the
// line could not be written ("vexa-play: write error: cause", the memory released at once),
// or a read of standard input failed ("vexa-play: standard input: cause", the memory
// released); 2: usage, or an argument out of range ("vexa-play: W: 63 is odd").
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drivers/camera.h"
#include "sim/physmem.h"
#include "tool_io.h"

namespace {

constexpr char kProg[] = "vexa-play";
constexpr char kUsage[] =
    "usage: vexa-play W H Y CB CR\n"
    "Puts a W x H NV12 picture of one colour into the board memory of $VEXA_ROOT, prints the\n"
    "PLAY[ command that names it and keeps it until standard input ends. W and H are even,\n"
    "2 to 4096; Y, CB and CR 0 to 255.\n";

// The argument `name` as a whole number from lo to hi (even where `even`), else the refusal.
bool Argument(const char* name, const char* text, long long lo, long long hi, bool even,
              long long* value) {
    std::string why;
    if (vexa::WholeNumber(text, lo, hi, value, &why) && !(even && *value % 2 != 0)) return true;
    vexa::tool::Refuse(kProg, name, why.empty() ? std::to_string(*value) + " is odd" : why);
    return false;
}

int Run(int argc, char** argv) {
    if (argc == 2 && vexa::tool::IsHelp(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 6) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    long long w = 0, h = 0, y = 0, cb = 0, cr = 0;
    if (!Argument("W", argv[1], 2, 4096, true, &w) || !Argument("H", argv[2], 2, 4096, true, &h) ||
        !Argument("Y", argv[3], 0, 255, false, &y) ||
        !Argument("CB", argv[4], 0, 255, false, &cb) ||
        !Argument("CR", argv[5], 0, 255, false, &cr))
        return 2;
    vexa::sim::PhysArena& arena = vexa::sim::PhysArena::board();
    const uint32_t size = nv12_picture_size(uint32_t(w), uint32_t(h));
    const vexa::sim::PhysAddr phys = arena.allocate(size, "vexa-play picture");
    uint8_t* mem = phys ? arena.translate(phys, size, "vexa-play") : nullptr;
    if (mem == nullptr) {
        std::fprintf(stderr, "vexa-play: no board memory\n");
        return 1;
    }
    const uint32_t cbcr = nv12_cbcr_offset(uint32_t(w), uint32_t(h));
    std::memset(mem, int(y), size_t(w) * size_t(h));
    for (uint32_t i = 0; i < uint32_t(w * h / 2); i += 2) {
        mem[cbcr + i] = static_cast<uint8_t>(cb);
        mem[cbcr + i + 1] = static_cast<uint8_t>(cr);
    }
    std::printf("PLAY[1,1,0,%x,%x,0,0,0]\n", phys, phys + cbcr);
    // A player whose command went nowhere has nothing to wait for.
    int status = vexa::FinishStdout(kProg, 0);
    while (status == 0 && std::fgetc(stdin) != EOF) {
    }
    // An input that fails is no end the player was given: the memory goes all the same.
    if (status == 0 && std::ferror(stdin)) {
        std::fprintf(stderr, "vexa-play: standard input: %s\n", std::strerror(errno));
        status = 1;
    }
    arena.release(phys);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    return vexa::RunCheckingStdout(kProg, Run, argc, argv);
}
