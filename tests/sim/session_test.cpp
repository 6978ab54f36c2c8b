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
    void Frames(int n) {
        for (int i = 0; i < n; ++i) EncodeMFC(&buffers_[static_cast<size_t>(i) % buffers_.size()]);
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
