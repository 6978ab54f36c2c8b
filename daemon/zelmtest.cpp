// Stand-alone recording test: "./sample.dat" records into "./sample.mp4" through the
// recording API. No path of the program calls it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "boxlet.h"
#include "entry.h"

int zelmtest(int with_video, int with_audio) {
    std::puts("This System is LITTLE_ENDIAN");
    FILE* in = std::fopen("./sample.dat", "rb");
    if (in == nullptr) {
        std::puts("Fail : Open File");
        return -1;
    }
    void* handle = MP4_Create("./sample.mp4", with_video ? 720 : 0, with_video ? 406 : 0,
                              with_video ? 1000 : 0, with_video ? 30.0 : 0.0,
                              with_audio ? 96000 : 0, with_audio ? 48000 : 0, with_audio ? 2 : 0);
    if (handle == nullptr) {
        std::puts("Fail : Create MP4 File");
        std::fclose(in);
        return -1;
    }
    int frames_v = 0, frames_a = 0;
    std::vector<unsigned char> payload;
    for (;;) {
        unsigned char head[5];
        if (std::fread(head, 1, sizeof head, in) != sizeof head) break;
        uint32_t length = static_cast<uint32_t>(head[1]) | static_cast<uint32_t>(head[2]) << 8 |
                          static_cast<uint32_t>(head[3]) << 16 |
                          static_cast<uint32_t>(head[4]) << 24;
        if (length > (64u << 20)) break;  // no record of the test data is this large
        payload.resize(length);
        if (std::fread(payload.data(), 1, length, in) != length) break;
        if (head[0] == 1) {
            ++frames_v;
            if (with_video)
                MP4_AddVideoSample(handle, payload.data(), static_cast<int>(length), 33);
        } else {
            ++frames_a;
            if (with_audio)
                MP4_AddAudioSample(handle, payload.data(), static_cast<int>(length), 1024);
        }
        std::printf("Save : Frame_V:%d, Frame_A:%d\r", frames_v, frames_a);
    }
    // A short record ends the input; a failed read is no end, and neither it nor a failed
    // close of the recording passes as a finished test.
    const bool read_failed = std::ferror(in) != 0;
    const int read_errno = errno;
    std::fclose(in);
    const bool closed = MP4_Close(handle) == 0;
    std::printf("Total : Frame_V:%d, Frame_A:%d\r", frames_v, frames_a);
    if (read_failed) {
        std::printf("Fail : Read File (%s)\n", std::strerror(read_errno));
        return -1;
    }
    if (!closed) {
        std::printf("Fail : Close MP4 File (%s)\n", std::strerror(errno));
        return -1;
    }
    return 0;
}
