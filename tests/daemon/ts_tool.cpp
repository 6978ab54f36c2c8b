// Packs an Annex B H.264 file into a transport stream with the daemon's packetiser, one
// picture per 1/25 s from time 0: ts_tool in.264 out.ts
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "mini_ts.h"
#include "ts_feed.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s in.264 out.ts\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    ConvertToTS ts;
    std::vector<uint8_t> out;
    long long pictures = ts_test::FeedAnnexB(ts, data.data(), data.size(), 0, 25, out);
    std::ofstream file(argv[2], std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("%lld pictures, %zu packets\n", pictures, out.size() / TsPacket::kSize);
    return 0;
}
