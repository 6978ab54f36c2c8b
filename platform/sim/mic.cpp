// The simulated microphone (see mic.h): a paced capture source on the audio-capture seam.
#include "sim/mic.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <tinyalsa/asoundlib.h>

#include "clock.h"
#include "pcmseam.h"
#include "sim/control.h"
#include "sim/faults.h"
#include "sim/settings.h"
#include "sim/state.h"

namespace vexa::sim {

namespace {

// Plays the part of a sound card's capture device: a stream hands out a synthetic tone or a looped
// sound file at the pace of the monotonic clock. Opening goes through the registered capture
// source, which settles the mode, refreshes the fault rules, checks the format and builds the
// sound before making a stream. A read computes from the clock when its last frame is due, waits
// until then and fills the caller's buffer, or reports an overrun when the reader fell too far
// behind. Control verbs change the mode and faults at run time through the shared node state,
// while counters go to a process-wide record that can be copied or reset.
enum MicReq { kOpen, kRead };
const FaultName kRequestNames[] = {{"OPEN", kOpen}, {"READ", kRead}};
constexpr const char* kNode = "/dev/snd/pcmC0D0c";  // the board's capture node of card 0
constexpr size_t kMaxFile = 256u << 20;
constexpr double kPi = 3.14159265358979323846;

struct Shared {
    std::mutex mutex;
    MicRecord record;
};

Shared& shared() {
    static Shared* s = new Shared;  // never destroyed: streams may outlive static dtors
    return *s;
}

// Runs f on the shared record with its mutex held. The mutex is not recursive, so f must not call
// record(), mic_record() or reset_mic_record(). Streams call this while holding their own mutex,
// so the order is stream first, record second.
template <typename F>
void record(F&& f) {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    f(s.record);
}

// The microphone: its published state and what the run-time control set over the
// environment.
struct MicNodeState {
    DeviceState& state = DeviceState::of(kNode);
    FaultTable faults;  // the rules in force, replaced at each open unless overridden
    std::mutex mutex;
    // Guarded by mutex, like faults_override. Empty means that VEXA_SIM_MIC decides at the next
    // open.
    std::string mode_override;  // "on", "off", "absent", or empty
    bool faults_override = false;
};

MicNodeState& node_state() {
    static MicNodeState* st = new MicNodeState;  // never destroyed, as the seam's registry
    return *st;
}

// Returns the errno to fail with, or 0 to carry on; a fault that fires is counted in both the
// published state and the record. Callers negate the value or turn it into text themselves.
int fire_fault(MicReq r, int index) {
    int err = node_state().faults.take(r, index);
    if (err) {
        node_state().state.add("faults_fired");
        record([](MicRecord& rec) { ++rec.faults_fired; });
    }
    return err;
}

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// The high half is widened to 32 bits before the shift, since a 16-bit value would be promoted to
// a signed int and could overflow. The bytes 44 AC 00 00 give 0xAC44, which is 44100.
uint32_t le32(const uint8_t* p) {
    return le16(p) | (uint32_t{le16(p + 2)} << 16);
}

// What is heard: interleaved stereo frames as a function of the absolute frame number, so
// the sound keeps going while nobody captures it.
class Source {
public:
    virtual ~Source() = default;
    virtual void fill(int16_t* out, uint64_t frame, unsigned int frames) const = 0;
};

// Wrapping at 44,100,000 frames, or 1000 seconds, is seamless only when hz is a whole number,
// because that span then holds a whole number of periods. make_source() passes whole values only.
// The peak of 16384 is half of full scale, so rounding cannot leave the 16-bit range.
class Tone : public Source {
public:
    explicit Tone(double hz) : hz_(hz) {}
    void fill(int16_t* out, uint64_t frame, unsigned int frames) const override {
        for (unsigned int i = 0; i < frames; ++i) {
            // The phase from the frame number modulo one period's worth keeps it exact.
            const double t = static_cast<double>((frame + i) % (uint64_t{kMicRate} * 1000));
            const double v = 16384.0 * std::sin(2.0 * kPi * hz_ * t / kMicRate);
            out[2 * i] = out[2 * i + 1] = static_cast<int16_t>(std::lround(v));
        }
    }

private:
    double hz_;
};

// Loops the recording by taking the absolute frame number modulo its length. It must hold at least
// one stereo frame, or the modulo would divide by zero; make_source() refuses empty input for that
// reason.
class Samples : public Source {
public:
    explicit Samples(std::vector<int16_t> stereo) : stereo_(std::move(stereo)) {}
    void fill(int16_t* out, uint64_t frame, unsigned int frames) const override {
        const uint64_t count = stereo_.size() / 2;
        for (unsigned int i = 0; i < frames; ++i) {
            const size_t at = static_cast<size_t>((frame + i) % count) * 2;
            out[2 * i] = stereo_[at];
            out[2 * i + 1] = stereo_[at + 1];
        }
    }

private:
    std::vector<int16_t> stereo_;
};

// Turns a source setting into a sound, or returns null with the reason in why. The rfind(prefix,
// 0) == 0 tests match only at the start of the text.
std::shared_ptr<Source> make_source(const std::string& spec, std::string* why) {
    if (spec.empty() || spec == "tone") return std::make_shared<Tone>(1000.0);
    if (spec.rfind("tone:", 0) == 0) {
        auto hz = parse_u32(spec.substr(5));
        if (!hz || *hz < 1 || *hz > 20000) {
            *why = "VEXA_SIM_MIC_SOURCE=\"" + spec + "\": the tone is 1 to 20000 Hz";
            return nullptr;
        }
        return std::make_shared<Tone>(*hz);
    }
    const bool raw = spec.rfind("raw:", 0) == 0;
    const bool wav = spec.rfind("wav:", 0) == 0;
    if (!raw && !wav) {
        *why = "VEXA_SIM_MIC_SOURCE=\"" + spec + "\": not tone, tone:HZ, raw:PATH or wav:PATH";
        return nullptr;
    }
    // Both file prefixes are four characters long, so one substr(4) yields the path for either
    // kind.
    auto read = read_input(spec.substr(4), kMaxFile, why);
    if (!read) return nullptr;
    const std::vector<uint8_t>& bytes = *read;
    WavInfo info;
    if (wav) {
        if (!parse_wav(bytes.data(), bytes.size(), &info, why)) {
            *why = spec.substr(4) + ": " + *why;
            return nullptr;
        }
    } else {
        // Raw input has no header, so it is taken as 16-bit stereo at the microphone's rate. A
        // stereo frame is 4 bytes and a partial one at the end is dropped: 4099 bytes become 4096.
        info = WavInfo{2, kMicRate, 16, 0, bytes.size() / 4 * 4};
        if (info.data_size == 0) {
            *why = spec.substr(4) + ": holds no whole stereo frame";
            return nullptr;
        }
    }
    const uint8_t* p = bytes.data() + info.data_offset;
    const size_t frames = info.data_size / (2u * info.channels);
    std::vector<int16_t> stereo(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        stereo[2 * i] = static_cast<int16_t>(le16(p + i * 2 * info.channels));
        // For mono the extra offset is 0, so the right channel repeats the left; for stereo it is
        // 2 bytes, the second sample of the frame.
        stereo[2 * i + 1] =
            static_cast<int16_t>(le16(p + i * 2 * info.channels + 2 * (info.channels - 1)));
    }
    return std::make_shared<Samples>(std::move(stereo));
}

int64_t frame_ns(uint64_t frame) {
    return static_cast<int64_t>(frame * 1000000000ull / kMicRate);
}

class MicStream : public pcm::CaptureStream {
public:
    MicStream(std::shared_ptr<Source> source, unsigned int buffer)
        : source_(std::move(source)), buffer_(buffer) {
        record([](MicRecord& r) {
            ++r.opens;
            ++r.open_now;
        });
        state_.add("open");
    }
    ~MicStream() override {
        record([](MicRecord& r) { --r.open_now; });
        state_.add("open", -1);
    }

    unsigned int buffer_frames() const override { return buffer_; }

    int read(void* data, unsigned int frames) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // The read number advances even when the fault fires or the read later fails, so fault
        // indexes count attempts on this stream, starting at 0.
        if (int err = fire_fault(kRead, static_cast<int>(reads_++))) return -err;
        const int64_t now = vexa::monotonic_us() * 1000;
        // A read on a stopped stream starts it, so an explicit start() is optional.
        if (!running_) start_locked(now);
        const uint64_t due = frame_at(now);
        // With a buffer of 4096 frames and 4096 already consumed from base 0, frame 8192 is still
        // in time, while 8193 is an overrun. The loss is then 4097 frames: everything unread, not
        // just the excess.
        if (due > base_ + consumed_ + buffer_) {
            // Too late: the buffer ran full and nothing was captured since. Start again now.
            const uint64_t lost = due - (base_ + consumed_);
            record([&](MicRecord& r) {
                ++r.overruns;
                r.frames_lost += lost;
            });
            state_.add("overruns");
            state_.add("frames_dropped", static_cast<int64_t>(lost));
            running_ = false;
            // Restarting moves base_ to the present frame, so the next read continues from now
            // instead of reporting the same overrun again.
            start_locked(now);
            return -EPIPE;
        }
        const uint64_t last = base_ + consumed_ + frames;
        // Rounded up, so frame_at() of the deadline has reached `last`.
        const int64_t last_ns =
            static_cast<int64_t>((last * 1000000000ull + kMicRate - 1) / kMicRate);
        // Microseconds are rounded up too, so the wait cannot end before the last frame is due.
        // Frame 1 falls at 22676 ns after rounding; at 22675 ns frame_at() would still give 0.
        const int64_t deadline_us = (epoch_ns_ + last_ns + 999) / 1000;
        // Comparing the stop count, not running_, lets a waiting read notice a stop even if the
        // stream was started again before it woke.
        const uint64_t generation = stops_;
        vexa::wait_until_us(cv_, lock, deadline_us, [&] { return stops_ != generation; });
        if (stops_ != generation) return -EBADFD;
        // Consumed frames advance only after the wait succeeds, so an interrupted read delivers
        // and counts nothing.
        source_->fill(static_cast<int16_t*>(data), base_ + consumed_, frames);
        consumed_ += frames;
        record([&](MicRecord& r) {
            ++r.reads;
            r.frames_delivered += frames;
        });
        state_.add("frames_delivered", frames);
        return 0;
    }

    int start() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) start_locked(vexa::monotonic_us() * 1000);
        return 0;
    }

    int stop() override {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        ++stops_;
        cv_.notify_all();
        return 0;
    }

    // Reports how many frames are waiting and the monotonic time at which the newest of them was
    // complete. Once the buffer is full, both values stay put: ready is capped at buffer_, so the
    // time is the moment it filled.
    int htimestamp(unsigned int* avail, timespec* stamp) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return -EBADFD;
        const uint64_t due = frame_at(vexa::monotonic_us() * 1000);
        uint64_t ready = due > base_ + consumed_ ? due - (base_ + consumed_) : 0;
        if (ready > buffer_) ready = buffer_;
        const int64_t ns = epoch_ns_ + frame_ns(base_ + consumed_ + ready);
        *avail = static_cast<unsigned int>(ready);
        stamp->tv_sec = static_cast<time_t>(ns / 1000000000);
        stamp->tv_nsec = static_cast<long>(ns % 1000000000);
        return 0;
    }

private:
    // The frame being captured at `ns` (frames count from the first start).
    uint64_t frame_at(int64_t ns) const {
        return static_cast<uint64_t>(ns - epoch_ns_) * kMicRate / 1000000000ull;
    }
    // Call with mutex_ held. The epoch is set once, at the first start, so frame numbers keep
    // following the clock across stops and overruns and the sound resumes where it would have
    // been.
    void start_locked(int64_t now) {
        if (epoch_ns_ < 0) epoch_ns_ = now;
        base_ = frame_at(now);
        consumed_ = 0;
        running_ = true;
    }

    // Safe to use in the destructor because the node state is never destroyed.
    DeviceState& state_ = node_state().state;
    std::shared_ptr<Source> source_;
    const unsigned int buffer_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int64_t epoch_ns_ = -1;
    uint64_t base_ = 0;      // frame at which the running stream started
    uint64_t consumed_ = 0;  // frames read since
    uint64_t reads_ = 0;
    uint64_t stops_ = 0;
    bool running_ = false;
};

class MicSource : public pcm::CaptureSource {
public:
    std::unique_ptr<pcm::CaptureStream> open(const pcm_config& config,
                                             std::string* error) override {
        MicNodeState& st = node_state();
        std::string mode;
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            mode = st.mode_override;
            // Rules set by the control verb survive opens; otherwise the environment is read
            // afresh here, so a changed variable takes effect at the next open.
            if (!st.faults_override) {
                std::string bad;
                st.faults.replace(
                    parse_fault_rules(env_text("VEXA_SIM_MIC_FAIL"), kRequestNames, &bad));
                if (!bad.empty())
                    std::fprintf(stderr, "[sim] VEXA_SIM_MIC_FAIL: cannot read \"%s\"\n",
                                 bad.c_str());
            }
        }
        if (mode.empty()) mode = env_text("VEXA_SIM_MIC");
        // "off" returns null without touching error, whereas "absent" and the later refusals
        // explain themselves there.
        if (mode == "off") return nullptr;
        // An unknown mode is only warned about and then behaves as "on".
        if (!mode.empty() && mode != "on" && mode != "absent")
            std::fprintf(stderr, "[sim] VEXA_SIM_MIC=\"%s\" is not on, off or absent\n",
                         mode.c_str());
        if (mode == "absent") {
            *error = "cannot open device 0 for card 0: No such file or directory";
            return nullptr;
        }
        // Checked after the mode, so an open refused as off or absent never consults the fault
        // rules.
        if (int err = fire_fault(kOpen, -1)) {
            *error = std::string("cannot open device 0 for card 0: ") + std::strerror(err);
            return nullptr;
        }
        if (config.channels != kMicChannels || config.rate != kMicRate ||
            config.format != PCM_FORMAT_S16_LE) {
            *error =
                "cannot set hw params: the microphone captures 2 channels of S16_LE at "
                "44100 Hz";
            return nullptr;
        }
        std::string why;
        std::shared_ptr<Source> source = make_source(env_text("VEXA_SIM_MIC_SOURCE"), &why);
        if (!source) {
            *error = "cannot open device 0 for card 0: " + why;
            return nullptr;
        }
        st.state.set_text("source", env_text("VEXA_SIM_MIC_SOURCE").empty()
                                        ? "tone"
                                        : env_text("VEXA_SIM_MIC_SOURCE"));
        // The buffer size is in frames: 4 periods of 1024 make 4096, about 93 ms of sound before
        // an overrun.
        return std::make_unique<MicStream>(std::move(source),
                                           config.period_size * config.period_count);
    }
};

// Handles the run-time commands. A mode change applies from the next open and leaves running
// streams alone, while new fault rules also reach streams already open, since they consult the
// same table.
VerbResult mic_verb(const std::vector<std::string>& w, std::string* reply) {
    MicNodeState& st = node_state();
    if (w.size() == 2 && w[1] == "default") {
        std::lock_guard<std::mutex> lock(st.mutex);
        // Only the overrides are dropped here; the fault rules in force stay until the next open
        // replaces them from the environment.
        st.mode_override.clear();
        st.faults_override = false;
        return VerbResult::kDone;
    }
    if (w.size() == 3 && w[1] == "node" && (w[2] == "on" || w[2] == "off" || w[2] == "absent")) {
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            st.mode_override = w[2];
        }
        st.state.set_text("node", w[2]);
        return VerbResult::kDone;
    }
    if (w.size() == 3 && w[1] == "fail") {
        auto rules = fail_verb_rules(w[2], kRequestNames, reply);
        if (!rules) return VerbResult::kUsage;
        st.faults.replace(std::move(*rules));
        std::lock_guard<std::mutex> lock(st.mutex);
        st.faults_override = true;
        return VerbResult::kDone;
    }
    *reply = "usage: mic node on|off|absent | fail RULES|none | default";
    return VerbResult::kUsage;
}

// The microphone is there from the start, as the board's sound card is.
[[maybe_unused]] const bool registered = [] {
    // Runs during static initialisation, which is why the shared state sits behind functions that
    // build it on first use.
    pcm::register_capture(0, 0, std::make_shared<MicSource>());
    return true;
}();
const VerbRegistrar kMicVerb({"mic", "mic node on|off|absent | fail RULES|none | default",
                              mic_verb});

}  // namespace

// Walks the RIFF chunks up to the first data chunk that follows a format chunk. info is written
// only on success; on failure why holds the reason.
bool parse_wav(const uint8_t* data, size_t size, WavInfo* info, std::string* why) {
    auto fail = [&](const char* text) {
        *why = text;
        return false;
    };
    if (data == nullptr || size < 12 || std::memcmp(data, "RIFF", 4) != 0 ||
        std::memcmp(data + 8, "WAVE", 4) != 0)
        return fail("not a RIFF WAVE file");
    WavInfo found;
    bool have_format = false;
    size_t at = 12;
    // at never exceeds size, so the subtraction cannot wrap: it starts at 12 after the length
    // check, and a chunk ending past the file breaks the loop.
    while (size - at >= 8) {
        const uint8_t* chunk = data + at;
        const uint64_t length = le32(chunk + 4);
        const size_t body = at + 8;
        const size_t left = size - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // Both the claimed length and the bytes really present must cover the 16 bytes read
            // below.
            if (length < 16 || left < 16) return fail("short fmt chunk");
            const uint16_t tag = le16(data + body);
            found.channels = le16(data + body + 2);
            found.rate = le32(data + body + 4);
            found.bits = le16(data + body + 14);
            if (tag != 1) return fail("not PCM");
            if (found.bits != 16 || found.rate != kMicRate ||
                (found.channels != 1 && found.channels != 2))
                return fail("not 16-bit PCM at 44100 Hz, mono or stereo");
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The frame size used next comes from the format chunk, so the order matters.
            if (!have_format) return fail("data before the fmt chunk");
            const size_t frame = 2u * found.channels;
            // A data chunk may claim more than the file holds (a recording cut short).
            const size_t bytes = length < left ? static_cast<size_t>(length) : left;
            found.data_offset = body;
            // Cut down to whole frames: 10 bytes of stereo data, at 4 bytes a frame, give 8.
            found.data_size = bytes / frame * frame;
            if (found.data_size == 0) return fail("no sample frames");
            *info = found;
            return true;
        }
        // Chunks are padded to an even length.
        const uint64_t next = uint64_t{body} + length + (length & 1);
        if (next > size) break;
        at = static_cast<size_t>(next);
    }
    return fail(have_format ? "no data chunk" : "no fmt chunk");
}

MicRecord mic_record() {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.record;
}

void reset_mic_record() {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Streams still open will decrement this count when destroyed, so zeroing it would drive it
    // negative.
    const int open_now = s.record.open_now;
    s.record = MicRecord{};
    s.record.open_now = open_now;
}

}  // namespace vexa::sim
