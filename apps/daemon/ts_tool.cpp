// Packs an Annex B H.264 file into a transport stream with the daemon's packetiser, one
// picture per 1/25 s from time 0: ts_tool in.264 out.ts
// The input is read and packed whole before the output is written (whole or not at all); the
// count of pictures and packets follows on standard output, unless the packets went there.
// Status 0 done, 1 an input that holds nothing to pack, the input named as the output or a
// file that failed (standard output too), 2 usage.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "mini_ts.h"
#include "tool_io.h"
#include "ts_feed.h"

namespace {

constexpr char kProg[] = "ts_tool";
constexpr char kUsage[] =
    "usage: ts_tool IN.264 OUT.ts\n"
    "Packs an Annex B H.264 stream into 188-byte transport-stream packets, 25 pictures a "
    "second.\n";

int Run(int argc, char** argv) {
    if (argc == 2 && vexa::tool::IsHelp(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::vector<uint8_t> data;
    if (!vexa::tool::ReadInput(kProg, argv[1], data) ||
        !vexa::tool::DistinctFiles(kProg, argv[1], argv[2]))
        return 1;
    ConvertToTS ts;
    std::vector<uint8_t> out;
    long long units = 0;
    const long long pictures =
        ts_test::FeedAnnexB(ts, data.data(), data.size(), 0, 25, out, &units);
    if (pictures == 0) {
        static const uint8_t kStart[] = {0, 0, 1};
        const bool start = std::search(data.begin(), data.end(), kStart, kStart + 3) != data.end();
        vexa::tool::Refuse(kProg, argv[1],
                           !start       ? "no H.264 start code"
                           : units == 0 ? "no NAL units"
                                        : "no picture (no slice that starts one)");
        return 1;
    }
    if (!vexa::tool::WriteOutput(kProg, argv[2], out.data(), out.size())) return 1;
    // Packets written to standard output (/dev/stdout into a pipe) are all it gets.
    struct stat packets {
    }, std_out{};
    if (::stat(argv[2], &packets) == 0 && ::fstat(STDOUT_FILENO, &std_out) == 0 &&
        packets.st_dev == std_out.st_dev && packets.st_ino == std_out.st_ino)
        return 0;
    std::printf("%lld pictures, %zu packets\n", pictures, out.size() / TsPacket::kSize);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return vexa::RunCheckingStdout(kProg, Run, argc, argv);
}
