// The daemon's encoder session on the simulated codec, frame by frame: which camera frames
// are encoded for each skip setting, back-pressure from a queue nobody drains, a stop that no
// frame comes to carry out, and a restart whose encoder cannot be opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <tinyalsa/asoundlib.h>

#include "approot.h"
#include "audio.h"
#include "codec_fixture.h"
#include "pcmseam.h"
#include "mfc.h"
#include "sender.h"
#include "streamsock.h"
#include "v4lio.h"
#include "vthr.h"

namespace {

constexpr uint32_t kW = 640, kH = 480;  // row 4 of the resolution table

struct Recorded {
    std::mutex m;
    std::vector<std::vector<unsigned char>> video;
    std::vector<unsigned char> audio;  // every audio sample handed in, in order
    int closes = 0;
};
Recorded* g_rec = nullptr;

qxRecorderOps CountingRecorder() {
    return qxRecorderOps{
        [](const char*, int, int, int, double, int, int, int) -> void* { return g_rec; },
        [](void*, unsigned char* d, int l, int) {
            std::lock_guard<std::mutex> lock(g_rec->m);
            g_rec->video.emplace_back(d, d + l);
        },
        [](void*, unsigned char* d, int l, int) {
            std::lock_guard<std::mutex> lock(g_rec->m);
            g_rec->audio.insert(g_rec->audio.end(), d, d + l);
        },
        [](void*) {
            std::lock_guard<std::mutex> lock(g_rec->m);
            ++g_rec->closes;
            return 0;
        }};
}

std::string ReadLog() {
    std::ifstream in(vexa::appliance_path("/data/misc/vexa.log"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class Session : public codectest::CodecTest {
protected:
    void SetUp() override {
        codectest::CodecTest::SetUp();
        for (const char* dir : {"/data", "/data/misc", "/dev", "/dev/socket"})
            ::mkdir(vexa::appliance_path(dir).c_str(), 0755);
        // Each case counts the log lines it caused, whatever ran before it in this process.
        ::unlink(vexa::appliance_path("/data/misc/vexa.log").c_str());
        g_rec = &rec_;
        SetRecorderOps(CountingRecorder());
        // The camera at 640x480 and 30 fps.
        saved_res_ = g_resolution_idx;
        g_resolution_idx = 4;
        g_cam_fps = 30;
        for (uint32_t n = 0; n < 4; ++n) {
            Frame f = frame(kW, kH, n);
            buffers_.push_back(
                v4lcap_buffer{f.y, f.phys_y, nv12_picture_size(kW, kH), f.phys_y, f.phys_cbcr});
        }
    }
    void TearDown() override {
        if (g_enc_on.load() != 0 || hmp4.load() != nullptr) CloseMFC();
        if (thread_) {
            StopRecodingThread();
            pthread_join(thread_, nullptr);
        }
        skip_fps = 1;
        UDP_mode = 0;
        g_capture_res_idx = -1;
        g_resolution_idx = saved_res_;
        SetRecorderOps(qxRecorderDefaultOps());
        g_rec = nullptr;
        codectest::CodecTest::TearDown();
    }
    void StartSendThread() { ASSERT_EQ(StartRecodingThread(&thread_), 0); }
    // A session recording into the counting recorder (no stream socket is opened).
    void StartRecording() {
        std::snprintf(MFC_Record_Filename, sizeof MFC_Record_Filename, "rec.mp4");
        ASSERT_EQ(OpenMFC(false), 0);
        ASSERT_EQ(hmp4.load(), g_rec);
    }
    void Frames(int n) { FramesFrom(buffers_, n); }
    void FramesFrom(std::vector<v4lcap_buffer>& from, int n) {
        for (int i = 0; i < n; ++i) EncodeMFC(&from[static_cast<size_t>(i) % from.size()]);
    }
    size_t VideoSamples() {
        std::lock_guard<std::mutex> lock(rec_.m);
        return rec_.video.size();
    }

    Recorded rec_;
    std::vector<v4lcap_buffer> buffers_;
    pthread_t thread_{};
    int saved_res_ = 1;
};

// With skip N one camera frame of every N + 1 is encoded. The first encode after the
// start yields the stream header, the last frame taken is held (its duration is unknown),
// so 21 camera frames give (21 + N) / (N + 1) - 2 recorded frames.
class SkipCycle : public Session, public ::testing::WithParamInterface<int> {};

TEST_P(SkipCycle, RecordsOneFrameOfEverySkipPlusOne) {
    int skip = GetParam();
    skip_fps = skip;
    StartSendThread();
    StartRecording();
    Frames(21);
    CloseMFC();  // the daemon's end: stops the running session
    EXPECT_EQ(VideoSamples(), static_cast<size_t>((21 + skip) / (skip + 1) - 2)) << "skip " << skip;
    ASSERT_GE(VideoSamples(), 1u);
    // The first sample starts with the parameter sets: SPS (type 7), then PPS (8).
    const std::vector<unsigned char>& first = rec_.video[0];
    ASSERT_GT(first.size(), 5u);
    EXPECT_EQ(first[4] & 0x1F, 7);
    EXPECT_EQ(rec_.closes, 1);
    EXPECT_FALSE(g_mfc.is_open());
}
INSTANTIATE_TEST_SUITE_P(Skip, SkipCycle, ::testing::Values(0, 1, 2));

TEST_F(Session, BackPressureSkipsFramesOnceSixEntriesWait) {
    skip_fps = 0;
    UDP_mode = 7;  // stream only over UDP: the send thread would pace the queue
    MFC_Record_Filename[0] = '\0';
    ASSERT_EQ(OpenMFC(false), 0);
    ASSERT_EQ(bSaveThreadMode.load(), 2);
    // No send thread drains the queue: the header, then six frames go on it.
    Frames(9);
    EXPECT_EQ(SendQueueCount(), 6);
    std::string log = ReadLog();
    EXPECT_EQ(Count(log, "-> Skip, nSendQueue(0/6), nSendQueueSpace:6, nSendThreadStatus:0"), 2);
    CloseMFC();
}

TEST_F(Session, StopThatNoFrameCarriesOutIsDoneByCloseMFC) {
    StartSendThread();
    StartRecording();
    Frames(4);
    g_enc_on = -1;
    EXPECT_FALSE(WaitEncoderStopped(50));  // no frame came
    CloseMFC();
    EXPECT_EQ(g_enc_on.load(), 0);
    EXPECT_FALSE(g_mfc.is_open());
    EXPECT_EQ(hmp4.load(), nullptr);
    EXPECT_EQ(rec_.closes, 1);
    std::string log = ReadLog();
    EXPECT_EQ(Count(log, "====>> Encoding Stop : nSendQueueRear:"), 1);
    Frames(2);  // the camera thread afterwards: nothing to do
    EXPECT_EQ(Count(ReadLog(), "====>> Encoding Stop : nSendQueueRear:"), 1);
}

TEST_F(Session, RestartThatCannotOpenIsTriedAtEveryFrame) {
    StartSendThread();
    StartRecording();
    Frames(3);
    // The restart's open fails. The rule names no open by its number: the codec node counts
    // its opens over the process, so earlier cases in it would shift the number.
    ::setenv("VEXA_SIM_MFC_FAIL", "OPEN", 1);
    g_enc_on = 2;  // "ENC=RESET"
    Frames(1);
    EXPECT_EQ(g_enc_on.load(), 2);
    ::unsetenv("VEXA_SIM_MFC_FAIL");  // the rules are read again at each open
    Frames(1);
    EXPECT_EQ(g_enc_on.load(), 1);
    std::string log = ReadLog();
    EXPECT_EQ(Count(log, "==== Encoding Finish ===="), 2);
    EXPECT_EQ(Count(log, "====> It is failed to run open_device() for H264 encoding"), 1);
    EXPECT_EQ(Count(log, "==== Encoding Start ===="), 2);
}

// The camera thread hands on frames of another size than the session's (a resolution change
// it has carried out): a recording never encodes them, keeps its size and logs it once; a
// stream-only session restarts its encoder at the size asked for, and until the camera is
// there too its frames are not encoded either. No frame ever reaches the codec at a size
// other than the one it was set up for (it would read past a smaller frame).
TEST_F(Session, FramesOfAnotherSizeNeverReachTheEncoder) {
    constexpr uint32_t kW3 = 720, kH3 = 480;  // row 3
    std::vector<v4lcap_buffer> row3;
    for (uint32_t n = 0; n < 4; ++n) {
        Frame f = frame(kW3, kH3, n);
        row3.push_back(
            v4lcap_buffer{f.y, f.phys_y, nv12_picture_size(kW3, kH3), f.phys_y, f.phys_cbcr});
    }
    const char* kNotEncoded = "-> Frames of 720x480 not encoded: the encoder is at 640x480";
    skip_fps = 0;
    StartSendThread();
    StartRecording();
    g_capture_res_idx = 4;
    Frames(4);  // the header, then three pictures
    const uint64_t in = vexa::sim::mfc_record().frames_in;
    EXPECT_EQ(in, 3u);
    g_capture_res_idx = 3;  // a camera at 720x480 while the recording is at 640x480
    FramesFrom(row3, 6);
    EXPECT_EQ(vexa::sim::mfc_record().frames_in, in);
    EXPECT_EQ(g_enc_on.load(), 1);
    g_capture_res_idx = 4;
    Frames(2);
    EXPECT_EQ(vexa::sim::mfc_record().frames_in, in + 2);
    CloseMFC();
    std::string log = ReadLog();
    EXPECT_EQ(Count(log, kNotEncoded), 1);
    EXPECT_EQ(Count(log, "==== Encoding Finish ===="), 0);
    EXPECT_EQ(rec_.video.size(), 4u);  // five pictures, the last held

    // Stream only: the change to row 3 restarts the encoder at 720x480 at the first frame
    // of that size; a frame of the old size after it is not encoded.
    ::unlink(vexa::appliance_path("/data/misc/vexa.log").c_str());
    MFC_Record_Filename[0] = '\0';
    g_capture_res_idx = 4;
    ASSERT_EQ(OpenMFC(false), 0);
    Frames(3);
    g_resolution_idx = 3;
    g_capture_res_idx = 3;
    FramesFrom(row3, 1);  // not encoded; the restart
    EXPECT_EQ(g_mfc.width(), 720);
    EXPECT_EQ(vexa::sim::mfc_record().encoder.width, 720);
    const uint64_t restarted = vexa::sim::mfc_record().frames_in;
    FramesFrom(row3, 3);  // the header, then two pictures
    EXPECT_EQ(vexa::sim::mfc_record().frames_in, restarted + 2);
    g_capture_res_idx = 4;
    Frames(2);
    EXPECT_EQ(vexa::sim::mfc_record().frames_in, restarted + 2);
    EXPECT_EQ(vexa::sim::mfc_record().refused, 0);
    CloseMFC();
    log = ReadLog();
    EXPECT_EQ(Count(log, "==>> The camera is at 720x480: the encoder restarts at that size"), 1);
    EXPECT_EQ(Count(log, "==== Encoding Finish ===="), 1);
    EXPECT_EQ(Count(log, "-> Frames of 640x480 not encoded: the encoder is at 720x480"), 1);
}

// A microphone whose reads return at once: the test decides how much is captured between
// two camera frames. Each read is one block of 1024 frames, as the simulated one's.
class InstantMic : public vexa::pcm::CaptureSource {
public:
    std::unique_ptr<vexa::pcm::CaptureStream> open(const pcm_config&, std::string*) override {
        return std::make_unique<Stream>();
    }

private:
    struct Stream : vexa::pcm::CaptureStream {
        unsigned int buffer_frames() const override { return 4096; }
        int read(void* data, unsigned int frames) override {
            auto* out = static_cast<int16_t*>(data);
            for (unsigned int i = 0; i < 2 * frames; ++i, ++n) out[i] = (n % 97) * 200 - 9600;
            return 0;
        }
        int start() override { return 0; }
        int stop() override { return 0; }
        int htimestamp(unsigned int*, timespec*) override { return -ENODATA; }
        unsigned n = 0;
    };
};

// ADTS frames in `bytes`, which must be whole frames back to back.
int AdtsFrames(const std::vector<unsigned char>& bytes) {
    int frames = 0;
    size_t at = 0;
    while (at + 7 <= bytes.size()) {
        const unsigned char* h = bytes.data() + at;
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return -1;
        at += ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
        ++frames;
    }
    return at == bytes.size() ? frames : -1;
}

// At 15 frames a second a frame finds more than one run of the ring waiting (11760 bytes
// against runs of at most 11025); here it finds nearly a second, twice, the second time
// across the ring's end. Each frame takes all of it: one AAC frame per 1024 captured.
TEST_F(Session, AFrameEncodesAllTheAudioTheRingHolds) {
    const auto microphone = vexa::pcm::find_capture(0, 0);
    vexa::pcm::register_capture(0, 0, std::make_shared<InstantMic>());
    skip_fps = 0;
    StartSendThread();
    std::snprintf(MFC_Record_Filename, sizeof MFC_Record_Filename, "rec.mp4");
    ASSERT_EQ(OpenMFC(true), 0);
    ASSERT_EQ(g_talsa.queue_size(), qxTinyAlsa::kRingSize);
    Frames(3);  // the stream header, the I-frame, a P-frame: audio is recorded from here on
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 43; ++i) g_talsa.record();  // 43 blocks of 4096 bytes
        Frames(1);
        int n = -1;
        EXPECT_EQ(g_talsa.read(&n), nullptr) << "round " << round << ": audio left in the ring";
        EXPECT_EQ(n, 0);
    }
    Frames(1);  // a second's AAC frames may not all fit one unit: the rest goes with the next
    CloseMFC();
    vexa::pcm::register_capture(0, 0, microphone);
    std::lock_guard<std::mutex> lock(rec_.m);
    EXPECT_EQ(AdtsFrames(rec_.audio), 86);
    EXPECT_EQ(g_aac.staged(), 0);
    EXPECT_EQ(g_aac.pending(), 0);
}

}  // namespace
