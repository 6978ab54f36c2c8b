// Audio capture into the ring, on the simulated microphone and on a counting source, and
// its AAC encoding decoded by ffmpeg.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tinyalsa/asoundlib.h>

#include "approot.h"
#include "audio.h"
#include "codec_fixture.h"
#include "pcmseam.h"
#include "sim/mic.h"
#include "sim_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the whole log under the simulated root. A log that cannot be opened gives an empty string,
// so a search in it fails instead of crashing.
std::string daemon_log() {
    std::ifstream in(vexa::appliance_path("/data/misc/vexa.log"));
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Instant capture of frames that hold their own number (from 1), or a picture of it, so
// every byte shows where it came from; records the threads that open, read and close it.
class CountingSource : public vexa::pcm::CaptureSource {
public:
    using FrameOf = std::function<uint32_t(uint32_t n)>;
    // The frame function runs under the source's mutex on whichever thread reads, so it must not
    // lock that mutex itself.
    CountingSource(unsigned int buffer_frames, FrameOf frame)
        : frame_(std::move(frame)), buffer_(buffer_frames) {}
    // Ignores the requested configuration and cannot fail. Each stream keeps a raw pointer to this
    // source, so the source has to outlive every stream it opens.
    std::unique_ptr<vexa::pcm::CaptureStream> open(const pcm_config&, std::string*) override {
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(std::this_thread::get_id());
        return std::make_unique<Stream>(this);
    }
    std::mutex mutex;
    // Guarded by the mutex, in call order, so its first entry is the thread that made the first
    // open.
    std::vector<std::thread::id> threads;  // of every open, read and close
    // Lives in the source, not the stream, so the numbering runs on across a close and reopen. It
    // starts at 1, which leaves 0 to mean silence when frames hold their own number.
    uint32_t next = 1;

private:
    struct Stream : vexa::pcm::CaptureStream {
        explicit Stream(CountingSource* s) : source(s) {}
        // Destroying the stream is the close, so the closing thread is recorded here.
        ~Stream() override {
            std::lock_guard<std::mutex> lock(source->mutex);
            source->threads.push_back(std::this_thread::get_id());
        }
        unsigned int buffer_frames() const override { return source->buffer_; }
        // One uint32_t is one stereo frame of two 16-bit samples, so 50 frames fill 200 bytes. It
        // never waits, so a test decides how much audio exists by how often it calls record().
        int read(void* data, unsigned int frames) override {
            std::lock_guard<std::mutex> lock(source->mutex);
            source->threads.push_back(std::this_thread::get_id());
            auto* out = static_cast<uint32_t*>(data);
            for (unsigned int i = 0; i < frames; ++i) out[i] = source->frame_(source->next++);
            return 0;
        }
        int start() override { return 0; }
        int stop() override { return 0; }
        // Reports that there is no timestamp, so this source offers no clock from which lost time
        // could be measured.
        int htimestamp(unsigned int*, timespec*) override { return -ENODATA; }
        CountingSource* source;
    };
    const FrameOf frame_;
    const unsigned int buffer_;
};

// Fixture for the capture and WAV tests. Tests either call record() themselves through feed(),
// which makes block counts exact, or run it on a second thread with start_thread(), which shows
// how calls cross threads.
class Audio : public simtest::SimTest {
protected:
    void SetUp() override {
        simtest::SimTest::SetUp();
        // Settings left in the caller's environment would change what the simulated microphone
        // plays or make it fail, so each test begins without them.
        for (const char* v : {"VEXA_SIM_MIC", "VEXA_SIM_MIC_SOURCE", "VEXA_SIM_MIC_FAIL"})
            ::unsetenv(v);
        // Kept so that TearDown can put the microphone back after a test has registered a counting
        // source in its place.
        mic_ = vexa::pcm::find_capture(0, 0);
        vexa::sim::reset_mic_record();
        ASSERT_TRUE(vexa::make_parent_dirs("/data/misc/vexa.log"));
    }
    void TearDown() override {
        // A std::thread destroyed while still joinable ends the process, so the thread is joined
        // here even when a test returned early on a failed ASSERT.
        stop_thread();
        vexa::pcm::register_capture(0, 0, mic_);
        simtest::SimTest::TearDown();
    }
    // Takes the place of the microphone at card 0, device 0, so call it before open_device(). The
    // returned pointer lets a test look at the recorded threads afterwards.
    std::shared_ptr<CountingSource> counting(
        unsigned int buffer_frames, CountingSource::FrameOf frame = [](uint32_t n) { return n; }) {
        auto s = std::make_shared<CountingSource>(buffer_frames, std::move(frame));
        vexa::pcm::register_capture(0, 0, s);
        return s;
    }
    // The audio thread, once it has made its first call.
    void start_thread(qxTinyAlsa& a) {
        // Set before the thread starts; otherwise its loop could see false and end without a
        // single record(), and the wait on rounds_ would never finish.
        running_ = true;
        thread_ = std::thread([this, &a] {
            while (running_) {
                a.record();
                ++rounds_;
            }
        });
        while (rounds_ == 0) std::this_thread::yield();
    }
    // Harmless when no thread was started or it was already joined, so a test may call it and
    // TearDown may call it again. The join returns only once the current record() has returned.
    void stop_thread() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Every byte read() hands out until it has none.
    static std::vector<uint8_t> drain(qxTinyAlsa& a, std::vector<int>* runs = nullptr) {
        // Each run is copied before the next read(), because that read gives the run's memory back
        // to the ring. With `runs` set, the length of each run is kept too, which shows where the
        // ring was cut.
        std::vector<uint8_t> all;
        int n = 0;
        while (unsigned char* p = a.read(&n)) {
            all.insert(all.end(), p, p + n);
            if (runs) runs->push_back(n);
        }
        // The read that returns null must also set the length to 0, not leave the last run's
        // length behind.
        EXPECT_EQ(n, 0);
        return all;
    }
    // Calls record() on the test's own thread, one device read per call while the device is open.
    static void feed(qxTinyAlsa& a, int reads) {
        for (int i = 0; i < reads; ++i) a.record();
    }

    std::shared_ptr<vexa::pcm::CaptureSource> mic_;
    std::atomic<bool> running_{false};
    // Counts finished record() calls, so a value above 0 proves that the thread is up and has been
    // through record() once.
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

// Frame numbers of captured bytes (0 for silence).
std::vector<uint32_t> frames_of(const std::vector<uint8_t>& bytes) {
    // Bytes beyond the last whole frame are dropped. Join the runs before calling this, since a
    // run may end in the middle of a frame. The copy also avoids reading the bytes through a
    // misaligned pointer.
    std::vector<uint32_t> f(bytes.size() / 4);
    std::memcpy(f.data(), bytes.data(), f.size() * 4);
    return f;
}

// Writes `bytes` to `path`.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The stream is a temporary, so the file is flushed and closed when this statement ends and
    // another program can read it straight away.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The left channel of an AAC file, decoded by ffmpeg (empty when it cannot be).
std::vector<int16_t> decoded_left(const std::string& aac) {
    const std::string raw = aac + ".raw";
    // ffmpeg prints nothing but errors at this log level, so any output at all counts as a failed
    // decode.
    if (codectest::run("ffmpeg -nostdin -v error -y -i '" + aac + "' -f s16le -acodec pcm_s16le '" +
                       raw + "'") != "")
        return {};
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The decoded file holds 4 bytes per stereo frame, left sample first, so bytes 0-1 of each
    // group are taken and bytes 2-3 skipped.
    std::vector<int16_t> left(bytes.size() / 4);
    for (size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], &bytes[i * 4], 2);
    return left;
}

// Rising zero crossings of x[from..to), each placed between the two samples around it.
std::vector<double> rising_crossings(const std::vector<int16_t>& x, size_t from, size_t to) {
    std::vector<double> rises;
    // Starts at 1 at the earliest because each step looks at x[i - 1]. The upper end is cut to the
    // length of x, so `to` may lie past it.
    for (size_t i = std::max<size_t>(from, 1); i < std::min(to, x.size()); ++i)
        if (x[i - 1] < 0 && x[i] >= 0)
            rises.push_back(double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]));
    return rises;
}

// The queue of 176400 bytes is one second of audio: 44100 frames of 4 bytes. The same line goes to
// the output, ending in \n, and to the log, ending in \r\n.
TEST_F(Audio, OpensTheMicrophoneAndLogsTheSizes) {
    qxTinyAlsa a;
    std::string out = simtest::printed([&] { EXPECT_EQ(a.open_device(), 0); });
    EXPECT_EQ(
        out,
        "m_BufferSize => 4096\nStart the audio recoding => PCM_size:4096, Queue_size:176400\n");
    EXPECT_NE(
        daemon_log().find(" Start the audio recoding => PCM_size:4096, Queue_size:176400\r\n"),
        std::string::npos);
    EXPECT_EQ(vexa::sim::mic_record().open_now, 1);
    EXPECT_EQ(a.close_device(), 0);
    EXPECT_EQ(vexa::sim::mic_record().open_now, 0);
    // Closing gives the ring up as well, so its size falls back to 0.
    EXPECT_EQ(a.queue_size(), 0);
}

TEST_F(Audio, AMissingMicrophoneFailsTheOpen) {
    set("VEXA_SIM_MIC", "absent");
    qxTinyAlsa a;
    int rc = 0;
    EXPECT_EQ(simtest::printed([&] { rc = a.open_device(); }),
              "openPcmOut_l() cannot open pcm_out driver: cannot open device 0 for card 0: No "
              "such file or directory\n");
    EXPECT_EQ(rc, -1);
    // Starts at a value read() would not give here, so the check below shows that read() writes
    // the length even without an open ring.
    int n = 7;
    EXPECT_EQ(a.read(&n), nullptr);
    EXPECT_EQ(n, 0);
}

TEST_F(Audio, RunsAreLimitedTo11025BytesAndKeepTheirOrder) {
    // 200 bytes are 50 frames, so 60 reads give 12000 bytes, handed out as 11025 + 975.
    counting(200);  // reads of 200 bytes
    qxTinyAlsa a;
    simtest::printed([&] { ASSERT_EQ(a.open_device(), 0); });
    ASSERT_EQ(a.buffer_size(), 200);
    feed(a, 60);
    std::vector<int> runs;
    // 11025 is not a multiple of 4, so the first run ends one byte into frame 2757. The numbers
    // come out right only because drain() joins the runs first.
    std::vector<uint32_t> f = frames_of(drain(a, &runs));
    EXPECT_EQ(runs, (std::vector<int>{11025, 975}));
    ASSERT_EQ(f.size(), 3000u);
    for (uint32_t i = 0; i < f.size(); ++i) ASSERT_EQ(f[i], i + 1);
}

TEST_F(Audio, ARunEndsAtTheRingEndAndTheNextBeginsAtItsStart) {
    counting(200);
    qxTinyAlsa a;
    simtest::printed([&] { ASSERT_EQ(a.open_device(), 0); });
    // Moves the ring's position to 170000 of 176400, leaving 6400 bytes before the end. Draining
    // right away makes room, so the next reads wrap instead of overrunning.
    feed(a, 850);  // 170000 bytes
    EXPECT_EQ(drain(a).size(), 170000u);
    feed(a, 57);  // 11400 more: 6400 up to the end, 5000 from the start
    std::vector<int> runs;
    std::vector<uint32_t> f = frames_of(drain(a, &runs));
    EXPECT_EQ(runs, (std::vector<int>{6400, 5000}));
    ASSERT_EQ(f.size(), 2850u);
    // The first drain took 170000 / 4 = 42500 frames, so this one must go on at 42501, with no
    // frame lost or repeated at the wrap.
    for (uint32_t i = 0; i < f.size(); ++i) ASSERT_EQ(f[i], 42500 + i + 1);
}

TEST_F(Audio, ARingOverrunKeepsTheOldAudioAndOwesTheDroppedTimeAsSilence) {
    counting(200);
    qxTinyAlsa a;
    simtest::printed([&] { ASSERT_EQ(a.open_device(), 0); });
    // 900 reads of 200 bytes without a reader: 881 fit (one byte always stays free).
    feed(a, 900);
    // The 19 blocks dropped in a row count as one overrun. 881 blocks take 176200 bytes; one more
    // would make 176400 and fill the ring completely.
    EXPECT_EQ(a.overruns(), 1);
    std::vector<uint8_t> first = drain(a);
    // The message comes with the first record() after room was made, when the full length of the
    // gap is known: 19 * 50 = 950 frames, 21.5 ms, printed as 21.
    std::string out = simtest::printed([&] { feed(a, 1); });
    EXPECT_EQ(out,
              "void qxTinyAlsa::record() Ring overrun #1: 21 ms of audio not drained in time, "
              "filled with silence\n");
    std::vector<uint8_t> rest = drain(a);
    first.insert(first.end(), rest.begin(), rest.end());
    std::vector<uint32_t> f = frames_of(first);
    // Old audio, silence and new audio add up to 881 + 19 + 1 = 901 blocks, so the timeline keeps
    // its length although 19 blocks were lost.
    ASSERT_EQ(f.size(), 901u * 50);
    for (uint32_t i = 0; i < 881 * 50; ++i) ASSERT_EQ(f[i], i + 1);
    for (uint32_t i = 881 * 50; i < 900 * 50; ++i) ASSERT_EQ(f[i], 0u) << i;
    // The source went on counting while blocks were dropped, so the new block begins at frame
    // 45001 and not at 44051.
    for (uint32_t i = 900 * 50; i < 901 * 50; ++i) ASSERT_EQ(f[i], i + 1);
    EXPECT_NE(daemon_log().find("Ring overrun #1: 21 ms"), std::string::npos);
}

// The run read() hands out is the reader's until its next read. A reader that falls more
// than a second behind while it holds one (the camera thread encoding it) finds it as it
// was: the ring fills up and overruns before the run's start, and the tone encoded from
// it decodes without a splice of the audio captured a second later.
TEST_F(Audio, ARunBeingEncodedIsNeverWrittenOverWhileTheRingFills) {
    // A period of 43 frames: a second later (44100 frames) the tone is at another phase.
    constexpr int kPeriod = 43;
    // 44100 % 43 is 25, so audio written over the run one ring later would be 25 samples out of
    // phase and show up as a splice.
    auto tone_at = [](uint32_t n) {
        return static_cast<int16_t>(
            std::lround(8000 * std::sin(2 * M_PI * (n % kPeriod) / kPeriod)));
    };
    counting(4096, [&](uint32_t n) {  // reads of 4096 bytes, as the microphone's
        const auto v = static_cast<uint16_t>(tone_at(n));
        // The same sample goes into both halves of the frame, so left and right are equal. The
        // cast to uint16_t keeps the sign bits of a negative sample out of the other half.
        return uint32_t{v} | uint32_t{v} << 16;
    });
    qxTinyAlsa a;
    vexa_aac aac;
    ASSERT_EQ(aac.init(44100, 2, 32000, 0), 4096);
    simtest::printed([&] { ASSERT_EQ(a.open_device(), 0); });
    std::vector<uint8_t> handed, adts;
    // Encodes one run and keeps both sides: the PCM as handed out, to check its order, and the AAC
    // made from it, to decode later.
    auto encode = [&](unsigned char* run, int n) {
        handed.insert(handed.end(), run, run + n);
        unsigned char local[4100];
        const int m = aac.compress(run, n, local + 4, 4096);
        adts.insert(adts.end(), local + 4, local + 4 + m);
    };
    int n = 0;
    // Ten blocks are captured and fully read first, so the held run begins inside the ring, at
    // byte 40960, and not at its start.
    feed(a, 10);
    while (unsigned char* run = a.read(&n)) encode(run, n);
    feed(a, 3);
    // Three blocks are 12288 bytes, so this run is the limit of 11025 and 1263 bytes stay unread.
    // From here until the next read() the run belongs to the reader.
    unsigned char* held = a.read(&n);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(n, qxTinyAlsa::kMaxRun);
    const std::vector<uint8_t> given(held, held + n);
    // The reader stalls while the audio thread reads on, 50 blocks: the ring overruns.
    simtest::printed([&] { feed(a, 50); });
    // Beside the 12288 bytes still held or unread there are 164111 usable bytes, enough for 40
    // blocks of 4096. The other 10 are dropped and count as one overrun.
    EXPECT_EQ(a.overruns(), 1);
    ASSERT_EQ(std::memcmp(held, given.data(), given.size()), 0) << "the held run was written over";
    // Encoded only after the stall, and before the next read() gives the run's memory back.
    encode(held, n);
    while (unsigned char* run = a.read(&n)) encode(run, n);

    // 53 blocks of tone in capture order (all that fitted before the run's start), then the
    // dropped blocks' time as silence.
    constexpr uint32_t kToneFrames = 53 * 1024;
    const std::vector<uint32_t> f = frames_of(handed);
    // No record() runs after the stall, so the 10 blocks of silence must come out of read() alone.
    ASSERT_EQ(f.size(), kToneFrames + 10 * 1024);
    for (uint32_t i = 0; i < f.size(); ++i) {
        const auto v = static_cast<uint16_t>(i < kToneFrames ? tone_at(i + 1) : 0);
        ASSERT_EQ(f[i], uint32_t{v} | uint32_t{v} << 16) << "frame " << i;
    }

    const std::string file = codectest::scratch("held.aac");
    write_file(file, adts);
    const std::vector<int16_t> left = decoded_left(file);
    ASSERT_GT(left.size(), size_t{kToneFrames});
    // Every period of the tone, away from the codec's start-up and the silence (the decoder
    // may put up to two frames of delay in front).
    const std::vector<double> rises = rising_crossings(left, 4096, kToneFrames - 2048);
    // The range spans 52224 - 4096 = 48128 samples, about 1119 periods of 43. The lower bound
    // keeps the loop below from passing on a nearly empty list.
    ASSERT_GT(rises.size(), 1000u);
    for (size_t i = 1; i < rises.size(); ++i)
        ASSERT_NEAR(rises[i] - rises[i - 1], kPeriod, 2.0) << "a splice near frame " << rises[i];
}

TEST_F(Audio, ClosedRingReadsNothingAndRecordWaitsWithoutTouchingTheDevice) {
    auto source = counting(200);
    qxTinyAlsa a;
    // Not 0, so that the check after read() proves the length was written.
    int n = 1;
    EXPECT_EQ(a.read(&n), nullptr);
    EXPECT_EQ(n, 0);
    const auto t0 = Clock::now();
    a.record();
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90)) << "it waits, it does not spin";
    std::lock_guard<std::mutex> lock(source->mutex);
    // An empty list means that record() neither opened nor read the device while the ring was
    // closed.
    EXPECT_TRUE(source->threads.empty());
}

TEST_F(Audio, TheAudioThreadOpensReadsAndClosesTheDevice) {
    auto source = counting(4096);
    qxTinyAlsa a;
    // Must run before open_device(), so that the audio thread is already in its record() loop and
    // can do the open asked for by this thread.
    start_thread(a);
    simtest::printed([&] {
        EXPECT_EQ(a.open_device(), 0);
        EXPECT_EQ(a.close_device(), 0);
        EXPECT_EQ(a.open_device(), 0);
    });
    const auto deadline = Clock::now() + std::chrono::seconds(60);  // a hang guard only
    int n = 0;
    while (a.read(&n) == nullptr && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_GT(n, 0);
    // Closed while the audio thread still runs, because that thread has to do the closing.
    // Stopping it first would leave nobody but the caller to do it.
    EXPECT_EQ(a.close_device(), 0);
    stop_thread();
    // Taken after the join. Holding it earlier would block the audio thread inside the source's
    // read and could keep the join from returning.
    std::lock_guard<std::mutex> lock(source->mutex);
    ASSERT_GE(source->threads.size(), 5u);  // open, close, open, reads, close
    const std::thread::id audio = source->threads.front();
    EXPECT_NE(audio, std::this_thread::get_id());
    // Opens and closes were asked for from the test's thread, yet every call must have reached the
    // device on the audio thread.
    for (std::thread::id id : source->threads) EXPECT_EQ(id, audio);
}

TEST_F(Audio, ACaptureOverrunIsCountedLoggedAndFilledToTheMicrophonesClock) {
    qxTinyAlsa a;
    simtest::printed([&] { ASSERT_EQ(a.open_device(), 0); });
    // The audio thread is held up for longer than the device buffers (4096 frames, 93 ms).
    // A loaded machine may hold it up at other reads too; each overrun is told and counted.
    std::string out = simtest::printed([&] {
        feed(a, 3);
        // The simulated device goes on capturing in real time: 150 ms are about 6615 frames, more
        // than the 4096 it can hold.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        feed(a, 3);
    });
    vexa::sim::MicRecord mic = vexa::sim::mic_record();
    EXPECT_GE(mic.overruns, 1);
    EXPECT_EQ(a.overruns(), mic.overruns);
    ASSERT_GT(mic.frames_lost, 4096u);
    // The number and the length are left open, as a loaded machine may cause further overruns at
    // other lengths.
    const std::regex line(
        "void qxTinyAlsa::record\\(\\) Capture overrun #[0-9]+: [0-9]+ ms of audio lost, filled "
        "with silence\n");
    std::smatch m;
    int lines = 0;
    for (std::string rest = out; std::regex_search(rest, m, line); rest = m.suffix()) {
        // Each match must begin where the last one ended, so any other output before or between
        // the overrun lines fails the test.
        EXPECT_EQ(m.position(), 0) << out;
        ++lines;
    }
    EXPECT_EQ(lines, mic.overruns) << out;
    // Only with a single overrun do all the lost frames belong to one message, so only then can
    // its exact text be worked out.
    if (mic.overruns == 1) {
        EXPECT_EQ(out, "void qxTinyAlsa::record() Capture overrun #1: " +
                           std::to_string(mic.frames_lost * 1000 / 44100) +
                           " ms of audio lost, filled with silence\n");
    }
    // Every frame of the microphone's time is there: what it delivered and, for what it
    // lost, silence in its place.
    std::vector<uint8_t> all = drain(a);
    // A read that meets an overrun delivers no block, so with one overrun the six reads give five
    // blocks of 1024 frames.
    EXPECT_EQ(mic.frames_delivered, uint64_t(6 - mic.overruns) * 1024) << "a read that overran";
    EXPECT_EQ(all.size(), (mic.frames_delivered + mic.frames_lost) * 4);
    EXPECT_EQ(a.close_device(), 0);
}

TEST_F(Audio, AReadErrorKeepsTheRing) {
    set("VEXA_SIM_MIC_FAIL", "READ@2:EIO*1");
    qxTinyAlsa a;
    simtest::printed([&] { ASSERT_EQ(a.open_device(), 0); });
    std::string out = simtest::printed([&] { feed(a, 4); });
    // Compares just the first line, 40 characters with its newline, since overrun messages may
    // follow on a loaded machine. The -5 is the negated EIO.
    EXPECT_EQ(out.substr(0, 40), "void qxTinyAlsa::record() Read Error:-5\n");
    vexa::sim::MicRecord mic = vexa::sim::mic_record();
    EXPECT_EQ(mic.faults_fired, 1);
    // Four calls to record() with one failing leave three blocks; the failed read must neither add
    // data nor empty the ring.
    EXPECT_EQ(mic.frames_delivered, 3u * 1024);
    // The three blocks read (and, should a loaded machine hold the thread up past the
    // device's buffer, silence for the time lost).
    EXPECT_EQ(drain(a).size(), (mic.frames_delivered + mic.frames_lost) * 4);
    EXPECT_EQ(a.close_device(), 0);
}

// What the microphone plays, read straight through the PCM layer.
TEST_F(Audio, TheMicrophonePlaysARawOrWaveFileLooped) {
    const std::string raw = codectest::scratch("counter.raw");
    {
        // The inner block closes the file before the microphone opens it; otherwise the samples
        // could still sit in the stream's buffer.
        std::ofstream f(raw, std::ios::binary);
        for (uint16_t i = 0; i < 100; ++i) {
            // Left and right differ by 1000, so swapped channels or a loop that restarts in the
            // middle of a frame would be seen.
            const uint16_t frame[2] = {i, static_cast<uint16_t>(1000 + i)};
            f.write(reinterpret_cast<const char*>(frame), 4);
        }
    }
    const std::string wav = codectest::scratch("mono.wav");
    {
        std::ofstream f(wav, std::ios::binary);
        const uint8_t head[44] = {'R', 'I', 'F',  'F',  136, 0,   0,    0,    'W', 'A', 'V',
                                  'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                  1,   0,   0x44, 0xAC, 0,   0,   0x88, 0x58, 1,   0,   2,
                                  0,   16,  0,    'd',  'a', 't', 'a',  100,  0,   0,   0};
        f.write(reinterpret_cast<const char*>(head), sizeof head);
        // Fifty mono samples of 2 bytes. The test expects each one on both channels.
        for (int16_t i = 0; i < 50; ++i) {
            const int16_t v = static_cast<int16_t>(-i * 100);
            f.write(reinterpret_cast<const char*>(&v), 2);
        }
    }
    struct Row {
        std::string source;
        // Works out the expected frame from its position alone; the modulo is the loop point, 100
        // frames for the raw file and 50 for the wave file.
        std::function<std::pair<int16_t, int16_t>(int)> frame;  // of frame n
    };
    const std::vector<Row> rows = {
        {"raw:" + raw,
         [](int n) { return std::make_pair(int16_t(n % 100), int16_t(1000 + n % 100)); }},
        {"wav:" + wav,
         [](int n) { return std::make_pair(int16_t(-(n % 50) * 100), int16_t(-(n % 50) * 100)); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.source);
        set("VEXA_SIM_MIC_SOURCE", row.source);
        // 64 frames by 2 periods make a buffer of 128 frames, just what is read below. That is
        // longer than either file, so the raw file wraps once and the wave file twice.
        pcm_config c{2, 44100, 64, 2, PCM_FORMAT_S16_LE, 0, 0, 0, 0};
        pcm* p = pcm_open(0, 0, PCM_IN, &c);
        ASSERT_TRUE(pcm_is_ready(p)) << pcm_get_error(p);
        std::vector<int16_t> got(2 * 128);
        ASSERT_EQ(pcm_read(p, got.data(), 128 * 4), 0);
        for (int n = 0; n < 128; ++n) {
            ASSERT_EQ(got[2 * n], row.frame(n).first) << n;
            ASSERT_EQ(got[2 * n + 1], row.frame(n).second) << n;
        }
        pcm_close(p);
    }
}

TEST_F(Audio, AMicrophoneSourceThatCannotPlayFailsTheOpen) {
    // Needs VEXA_ROOT to be set, as a std::string cannot be built from a null pointer.
    const std::string root = std::string(::getenv("VEXA_ROOT")) + "/sources";
    ::mkdir(root.c_str(), 0755);
    const std::string folder = root + "/folder", fifo = root + "/fifo", empty = root + "/empty";
    ::mkdir(folder.c_str(), 0755);
    ::mkfifo(fifo.c_str(), 0644);  // never written: a reader that waited would hang
    // Creates the file with a length of 0, to tell an empty source apart from a missing one.
    std::ofstream(empty, std::ios::binary).close();
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"wav:/nonexistent/a.wav",
         "cannot open device 0 for card 0: /nonexistent/a.wav: No such file or directory"},
        {"wav:" + folder, "cannot open device 0 for card 0: " + folder + ": Is a directory"},
        {"raw:" + fifo, "cannot open device 0 for card 0: " + fifo + ": not a regular file"},
        {"raw:" + empty, "cannot open device 0 for card 0: " + empty + ": is empty"},
        {"tone:0",
         "cannot open device 0 for card 0: VEXA_SIM_MIC_SOURCE=\"tone:0\": the tone is 1 "
         "to 20000 Hz"},
        {"mp3:x",
         "cannot open device 0 for card 0: VEXA_SIM_MIC_SOURCE=\"mp3:x\": not tone, "
         "tone:HZ, raw:PATH or wav:PATH"},
    };
    for (const auto& [source, error] : rows) {
        set("VEXA_SIM_MIC_SOURCE", source);
        pcm_config c{2, 44100, 64, 2, PCM_FORMAT_S16_LE, 0, 0, 0, 0};
        pcm* p = pcm_open(0, 0, PCM_IN, &c);
        // pcm_open() hands back a handle even when it fails, so the outcome is asked of the
        // handle, which also carries the error text.
        EXPECT_FALSE(pcm_is_ready(p));
        EXPECT_EQ(pcm_get_error(p), error);
        pcm_close(p);
    }
}

// ---- AAC ------------------------------------------------------------------------------

// ADTS frame lengths of `bytes`; empty when they are not whole frames back to back.
std::vector<int> adts_frames(const std::vector<uint8_t>& bytes) {
    std::vector<int> lengths;
    size_t at = 0;
    // Seven bytes are the shortest ADTS header. Fewer left over end the loop and make the final
    // check return an empty list.
    while (at + 7 <= bytes.size()) {
        const uint8_t* h = &bytes[at];
        // The mask checks the last four sync bits and the two layer bits, which must be 0. It
        // leaves out the MPEG version bit and the bit that tells whether a checksum follows.
        if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return {};
        // The 13-bit length is spread over three bytes and counts the header too: low bits 0 in
        // h[3], then 0x2E and 0x60, give 46 * 8 + 3 = 371.
        const int length = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
        // A length below 7 is refused because it could not hold its own header, and a length of 0
        // would keep the loop in place forever.
        if (length < 7 || at + length > bytes.size()) return {};
        lengths.push_back(length);
        at += length;
    }
    return at == bytes.size() ? lengths : std::vector<int>{};
}

std::vector<uint8_t> pcm_tone(size_t bytes) {
    std::vector<uint8_t> out(bytes);
    // Writes whole stereo frames only; up to three bytes left at the end stay 0. i / 4 is the
    // frame number, so the tone has the same phase on both channels.
    for (size_t i = 0; i + 4 <= bytes; i += 4) {
        const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * (i / 4) / 44100));
        std::memcpy(&out[i], &v, 2);
        std::memcpy(&out[i + 2], &v, 2);
    }
    return out;
}

TEST(Aac, StagesPartialFramesAndHandsOutWholeOnes) {
    vexa_aac aac;
    ASSERT_EQ(aac.init(44100, 2, 32000, 0), 4096);
    // 11025 bytes are two AAC frames of 4096 and 2833 bytes over. The remaining 1263 complete the
    // third, as 2833 + 1263 = 4096.
    std::vector<uint8_t> pcm = pcm_tone(11025 + 1263);
    std::vector<uint8_t> dst(4096);
    int got = aac.compress(pcm.data(), 11025, dst.data(), 4096);
    EXPECT_EQ(aac.staged(), 2833);
    std::vector<uint8_t> out(dst.begin(), dst.begin() + got);
    EXPECT_EQ(adts_frames(out).size(), 2u);
    got = aac.compress(pcm.data() + 11025, 1263, dst.data(), 4096);
    EXPECT_EQ(aac.staged(), 0) << "the third frame completed";
    out.insert(out.end(), dst.begin(), dst.begin() + got);
    EXPECT_EQ(adts_frames(out).size(), 3u);
}

TEST(Aac, StagedBytesEncodeAsIfTheyCameInOneRun) {
    std::vector<uint8_t> pcm = pcm_tone(4096 * 4);
    auto encode = [&](const std::vector<int>& runs) {
        // A fresh encoder for each split, since one that had already encoded would carry its state
        // into the next comparison.
        vexa_aac aac;
        EXPECT_EQ(aac.init(44100, 2, 32000, 0), 4096);
        std::vector<uint8_t> out, dst(4096);
        int at = 0;
        for (int n : runs) {
            int got = aac.compress(pcm.data() + at, n, dst.data(), 4096);
            out.insert(out.end(), dst.begin(), dst.begin() + got);
            at += n;
            // Reached only by the split that begins 1000, 1000: both runs are below one frame of
            // 4096, so all 2000 bytes must be waiting.
            if (at == 2000) {
                EXPECT_EQ(aac.staged(), 2000);
            }
        }
        return out;
    };
    const std::vector<uint8_t> whole = encode({4096 * 4});
    // The first three runs add up to exactly 4096, then three frames come at once. The output must
    // match byte for byte, not just in length.
    EXPECT_EQ(encode({1000, 1000, 2096, 4096 * 3}), whole);
    EXPECT_FALSE(whole.empty());
}

TEST(Aac, WithoutDestinationItEncodesAndKeepsTheOutput) {
    vexa_aac aac;
    ASSERT_EQ(aac.init(44100, 2, 32000, 0), 4096);
    std::vector<uint8_t> pcm = pcm_tone(4096 * 6);
    // Without a destination the return value is 0 although all six frames were encoded; pending()
    // tells how much output is waiting.
    EXPECT_EQ(aac.compress(pcm.data(), static_cast<int>(pcm.size()), nullptr, 4096), 0);
    const int pending = aac.pending();
    ASSERT_GT(pending, 0);
    std::vector<uint8_t> dst(4096);
    // A call without input only hands out what is waiting, here all of it, as it fits into 4096
    // bytes.
    EXPECT_EQ(aac.compress(nullptr, 0, dst.data(), 4096), pending);
    EXPECT_EQ(aac.pending(), 0);
}

TEST(Aac, OnlyWholeFramesFitTheCallersRoom) {
    std::vector<uint8_t> pcm = pcm_tone(4096 * 8);
    // The encoder is deterministic: a second one tells the frame lengths to expect.
    std::vector<int> lengths;
    {
        vexa_aac probe;
        ASSERT_EQ(probe.init(44100, 2, 32000, 0), 4096);
        probe.compress(pcm.data(), static_cast<int>(pcm.size()), nullptr, 0);
        // Sized to exactly what is pending, so one call must empty the encoder and no unused bytes
        // reach adts_frames().
        std::vector<uint8_t> all(probe.pending());
        ASSERT_EQ(probe.compress(nullptr, 0, all.data(), static_cast<int>(all.size())),
                  static_cast<int>(all.size()));
        lengths = adts_frames(all);
        ASSERT_GE(lengths.size(), 3u);
    }
    vexa_aac aac;
    ASSERT_EQ(aac.init(44100, 2, 32000, 0), 4096);
    aac.compress(pcm.data(), static_cast<int>(pcm.size()), nullptr, 0);
    std::vector<uint8_t> dst(4096);
    // There is room for the first frame and half of the second. Only the first comes out, and the
    // second stays whole for the calls below.
    EXPECT_EQ(aac.compress(nullptr, 0, dst.data(), lengths[0] + lengths[1] / 2), lengths[0]);
    EXPECT_EQ(adts_frames(std::vector<uint8_t>(dst.begin(), dst.begin() + lengths[0])).size(), 1u);
    // One byte short of the frame gives nothing and must not lose it, which the next call proves
    // by getting it with exact room.
    EXPECT_EQ(aac.compress(nullptr, 0, dst.data(), lengths[1] - 1), 0) << "a frame never splits";
    EXPECT_EQ(aac.compress(nullptr, 0, dst.data(), lengths[1]), lengths[1]);
}

TEST(Aac, AFailedInitMakesCompressReturnAtOnce) {
    vexa_aac aac;
    // Three channels are refused with 0. The object stays usable: compress() returns 0, and a
    // later init() with two channels succeeds.
    EXPECT_EQ(aac.init(44100, 3, 32000, 0), 0);
    std::vector<uint8_t> pcm(8192), dst(4096);
    EXPECT_EQ(aac.compress(pcm.data(), 8192, dst.data(), 4096), 0);
    EXPECT_EQ(aac.init(44100, 2, 32000, 0), 4096) << "the next init works again";
}

// The simulated microphone's tone through the ring and the AAC encoder, as a session
// drains it once per camera frame.
TEST_F(Audio, TheToneDecodesAsStereoAacLcAt1kHz) {
    qxTinyAlsa a;
    vexa_aac aac;
    ASSERT_EQ(aac.init(44100, 2, 32000, 0), 4096);
    start_thread(a);
    simtest::printed([&] { ASSERT_EQ(a.open_device(), 0); });
    std::vector<uint8_t> adts;
    size_t pcm_bytes = 0;
    unsigned char local[4100];
    const auto deadline = Clock::now() + std::chrono::seconds(60);  // a hang guard only
    // 105840 bytes are 0.6 seconds of audio, or 25 whole AAC frames, which leaves some margin over
    // the 20 asked for below.
    while (pcm_bytes < 44100 * 4 * 6 / 10 && Clock::now() < deadline) {
        int n = 0;
        // One run per turn, and a sleep only when nothing is waiting, so a reader that fell behind
        // catches up without pauses.
        if (unsigned char* run = a.read(&n)) {
            pcm_bytes += static_cast<size_t>(n);
            int m = aac.compress(run, n, local + 4, 4096);
            adts.insert(adts.end(), local + 4, local + 4 + m);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(16));  // the next frame
        }
    }
    EXPECT_EQ(a.close_device(), 0);
    // Joined before the local recorder goes out of scope, because the thread's loop holds a
    // reference to it.
    stop_thread();
    std::vector<int> frames = adts_frames(adts);
    ASSERT_GE(frames.size(), 20u);

    const std::string file = codectest::scratch("tone.aac");
    write_file(file, adts);
    EXPECT_EQ(codectest::run("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,"
                             "channels -of csv=p=0 '" +
                             file + "'"),
              "aac,LC,44100,2\n");
    const std::vector<int16_t> left = decoded_left(file);
    // Rising zero crossings, interpolated, over the middle of the decoded audio.
    ASSERT_GT(left.size(), 16384u);
    // Leaves 4096 samples out at each end. With more than 16384 decoded samples at least 8192
    // remain, about 186 periods of 44.1 samples, well over the 100 needed.
    const std::vector<double> rises = rising_crossings(left, 4096, left.size() - 4096);
    ASSERT_GE(rises.size(), 100u);
    // The median period: an overrun on a loaded machine (silence in its place) moves a few
    // crossings, not the tone.
    std::vector<double> periods;
    for (size_t i = 1; i < rises.size(); ++i) periods.push_back(rises[i] - rises[i - 1]);
    // Puts the median in the middle without sorting everything. A period of 44.1 samples gives
    // 1000 Hz; the 10 Hz allowed cover about 43.7 to 44.5 samples.
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    const double hz = 44100.0 / periods[periods.size() / 2];
    EXPECT_NEAR(hz, 1000.0, 10.0);
}

// ---- WAV writer -----------------------------------------------------------------------

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string s((std::istreambuf_iterator<char>(in)), {});
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST_F(Audio, WaveHeaderIsWrittenAndPatchedByTheFileLength) {
    const std::string path = codectest::scratch("pcm.wav");
    const int fd = MakePcmWaveFile(path.c_str(), 0x0210AC44);
    ASSERT_GE(fd, 0);
    // The header's 58 bytes as they stand before closing. The file and data lengths are still 0
    // and are filled in by the close.
    const std::vector<uint8_t> header = {
        'R',  'I',  'F',  'F',  0,  0,   0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
        ' ',  18,   0,    0,    0,  1,   0,   2,   0,   0x44, 0xAC, 0,   0,   0x10, 0xB1,
        0x02, 0,    4,    0,    16, 0,   0,   0,   'f', 'a',  'c',  't', 4,   0,    0,
        0,    0xFC, 0x24, 0x07, 0,  'd', 'a', 't', 'a', 0,    0,    0,   0};
    EXPECT_EQ(file_bytes(path), header);
    const std::vector<uint8_t> data(100, 0x11);
    ASSERT_EQ(::write(fd, data.data(), data.size()), 100);
    EXPECT_EQ(CloseMakePcmWaveFile(fd, 0x0210AC44), 0);
    std::vector<uint8_t> patched = header;
    // 58 header bytes and 100 data bytes make 158, less 8 is 150. The higher bytes of this length
    // are 0 already.
    patched[4] = 150;                                               // file length - 8
    // 100 / 4 = 25 frames. All four bytes are set because the header starts out with another value
    // here, not with zeros.
    patched[46] = 25, patched[47] = patched[48] = patched[49] = 0;  // frames of 4 bytes
    patched[54] = 100;                                              // data bytes
    patched.insert(patched.end(), data.begin(), data.end());
    EXPECT_EQ(file_bytes(path), patched);
}

TEST_F(Audio, WaveCloseWithFormat0OnlyCloses) {
    const std::string path = codectest::scratch("plain.wav");
    const int fd = MakePcmWaveFile(path.c_str(), 0x0210AC44);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> before = file_bytes(path);
    ASSERT_EQ(::write(fd, "abcd", 4), 4);
    EXPECT_EQ(CloseMakePcmWaveFile(fd, 0), 0);
    std::vector<uint8_t> after = file_bytes(path);
    // Cuts off the four bytes written after the header, so only the header is compared. Had the
    // close filled in the lengths, it would differ.
    after.resize(58);
    EXPECT_EQ(after, before);
}

TEST_F(Audio, WaveFileThatCannotBeCreated) {
    // Starts as a valid descriptor number, so the -1 checked below must come from the call.
    int fd = 0;
    EXPECT_EQ(simtest::printed([&] { fd = MakePcmWaveFile("/nonexistent/dir/x.wav", 0x0210AC44); }),
              "===> Fail : WAVE(PCM) File => /nonexistent/dir/x.wav Open!\n");
    EXPECT_EQ(fd, -1);
    EXPECT_NE(daemon_log().find(" ===> Fail : WAVE(PCM) File => /nonexistent/dir/x.wav Open!\r\n"),
              std::string::npos);
}

}  // namespace
