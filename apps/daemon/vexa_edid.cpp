// vexa-edid FILE: serves FILE as the TV's EDID on the simulated DDC bus, reads it with the
// daemon's EDID unit and prints what the unit says the sink supports, one answer a line:
//   hdmi 0|1
//   colorspace rgb|ycbcr444|ycbcr422 0|1
//   depth 24|30|36 0|1                     (RGB)
//   colorimetry xvycc601|xvycc709 0|1
//   cec A.B.C.D | cec none
//   vic N 0|1                              (every VIC of the video-format table, 2D, 24-bit)
// The unit's own diagnostics are not shown, except for an EDID it refuses: then its text
// is printed and the exit status is 1. A file that cannot be read or is no EDID file (its
// size not a multiple of 128 or short of the extensions its base block announces, no EDID
// header) is refused before it is served: "vexa-edid: FILE: cause" on standard error,
// status 1. Status 2: usage.
//
// vexa-edid --table prints the unit's video-format table instead, a row a line:
//   row R vic V4x3 V16x9 htotal H hblank B vtotal T vblank K interlaced I clock C (10 kHz)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libedid.h"
#include "sim/ddc.h"
#include "tool_io.h"

namespace {

constexpr char kProg[] = "vexa-edid";
constexpr char kUsage[] =
    "usage: vexa-edid FILE | --table\n"
    "Serves FILE as the TV's EDID on the simulated DDC bus and prints what the daemon's EDID\n"
    "unit answers; --table prints the unit's video-format table.\n";

// Runs `fn` with standard output going to a temporary file; returns what it printed.
template <typename Fn>
std::string Quietly(Fn fn) {
    std::fflush(stdout);
    FILE* tmp = std::tmpfile();
    int saved = ::dup(1);
    if (tmp == nullptr || saved < 0) {
        fn();
        return "";
    }
    ::dup2(::fileno(tmp), 1);
    fn();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string text;
    std::rewind(tmp);
    for (int c; (c = std::fgetc(tmp)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(tmp);
    return text;
}

HDMIVideoParameter Video() {
    return {kHDMIModeHDMI, 0, kColorSpaceRGB, kColorDepth24, 0, kAspect16x9, 0, k3DNone};
}

int Run(int argc, char** argv) {
    if (argc == 2 && vexa::tool::IsHelp(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (std::string(argv[1]) == "--table") {
        for (int row = 0; row < kEDIDVideoFormats; ++row) {
            const EDIDVideoFormat& f = kEDIDVideoFormatTable[row];
            std::printf(
                "row %d vic %u %u htotal %u hblank %u vtotal %u vblank %u interlaced %u "
                "clock %u\n",
                row, f.vic4x3, f.vic16x9, f.htotal, f.hblank, f.vtotal, f.vblank, f.interlaced,
                f.pixelClock);
        }
        return 0;
    }
    std::vector<uint8_t> edid;
    if (!vexa::tool::ReadInput(kProg, argv[1], edid)) return 1;
    const std::string problem = vexa::sim::edid_file_problem(edid);
    if (!problem.empty()) {
        vexa::tool::Refuse(kProg, argv[1], problem);
        return 1;
    }
    vexa::sim::set_sim_edid(std::move(edid));

    int opened = 0, read = 0;
    std::string refusal = Quietly([&] {
        opened = EDIDOpen();
        read = opened ? EDIDRead() : 0;
    });
    if (!read) {
        std::fputs(refusal.c_str(), stdout);
        if (!refusal.empty() && refusal.back() != '\n') std::fputc('\n', stdout);
        return 1;
    }

    std::vector<std::string> lines;
    Quietly([&] {
        HDMIVideoParameter v = Video();
        lines.push_back("hdmi " + std::to_string(EDIDHDMIModeSupport(&v)));
        const char* spaces[] = {"rgb", "ycbcr444", "ycbcr422"};
        for (int cs = kColorSpaceRGB; cs <= kColorSpaceYCbCr422; ++cs) {
            v = Video();
            v.colorSpace = cs;
            lines.push_back(std::string("colorspace ") + spaces[cs] + " " +
                            std::to_string(EDIDColorSpaceSupport(&v)));
        }
        const struct {
            const char* name;
            int depth;
        } depths[] = {{"24", kColorDepth24}, {"30", kColorDepth30}, {"36", kColorDepth36}};
        for (const auto& d : depths) {
            v = Video();
            v.colorDepth = d.depth;
            lines.push_back(std::string("depth ") + d.name + " " +
                            std::to_string(EDIDColorDepthSupport(&v)));
        }
        for (int c : {kColorimetryXvYCC601, kColorimetryXvYCC709}) {
            v = Video();
            v.colorimetry = c;
            lines.push_back(std::string("colorimetry ") +
                            (c == kColorimetryXvYCC601 ? "xvycc601 " : "xvycc709 ") +
                            std::to_string(EDIDColorimetrySupport(&v)));
        }
        int address = 0;
        if (EDIDGetCECPhysicalAddress(&address)) {
            char text[32];
            std::snprintf(text, sizeof text, "cec %d.%d.%d.%d", (address >> 12) & 15,
                          (address >> 8) & 15, (address >> 4) & 15, address & 15);
            lines.push_back(text);
        } else {
            lines.push_back("cec none");
        }
        for (int row = 0; row < kEDIDVideoFormats; ++row) {
            const EDIDVideoFormat& f = kEDIDVideoFormatTable[row];
            for (int aspect : {kAspect4x3, kAspect16x9}) {
                if (aspect == kAspect16x9 && f.vic16x9 == f.vic4x3) continue;
                v = Video();
                v.resolution = row;
                v.aspect = aspect;
                int vic = aspect == kAspect16x9 ? f.vic16x9 : f.vic4x3;
                lines.push_back("vic " + std::to_string(vic) + " " +
                                std::to_string(EDIDVideoResolutionSupport(&v)));
            }
        }
        EDIDClose();
    });
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return vexa::RunCheckingStdout(kProg, Run, argc, argv);
}
