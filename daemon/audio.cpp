// Audio capture into the PCM ring, AAC-LC encoding with ADTS headers, and the WAV writer.
#include "audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <tinyalsa/asoundlib.h>

#include "clock.h"
#include "log.h"

// The codec id and the encoder parameter id the daemon passes, as the library's headers
// number them.
constexpr VO_AUDIO_CODINGTYPE kAacCodec = VO_AUDIO_CodingAAC;
constexpr VO_S32 kAacEncParam = 0x42211040;
static_assert(kAacCodec == 8 && (VO_PID_AAC_ENCPARAM) == kAacEncParam);

namespace {

constexpr const char* kOpenFn = "int qxTinyAlsa::open_device()";
constexpr const char* kRecordFn = "void qxTinyAlsa::record()";
constexpr int kRate = 44100;
constexpr int kFrameBytes = 4;  // 2 channels of 16 bits
constexpr auto kAnswerWait = std::chrono::seconds(2);
constexpr auto kClosedWait = std::chrono::milliseconds(100);
constexpr auto kReturnWait = std::chrono::milliseconds(200);
constexpr auto kErrorPause = std::chrono::milliseconds(20);  // about one period

int64_t frames_ns(int64_t frames) {
    return frames * 1000000000 / kRate;
}

}  // namespace

// ---- qxTinyAlsa ---------------------------------------------------------------------------

qxTinyAlsa::qxTinyAlsa() = default;

qxTinyAlsa::~qxTinyAlsa() {
    // No thread runs record() any more when the object goes.
    std::lock_guard<std::mutex> lock(m_lock);
    do_close();
}

int qxTinyAlsa::open_device() {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!request_locked(lock, Want::Open)) {
        std::printf("%s no answer from the audio thread\n", kOpenFn);
        return -1;
    }
    return m_result;
}

int qxTinyAlsa::close_device() {
    m_Qsize.store(0);  // the reader finds the ring empty from now on
    std::unique_lock<std::mutex> lock(m_lock);
    if (!request_locked(lock, Want::Closed))
        std::printf(
            "int qxTinyAlsa::close_device() the capture read has not returned; it is "
            "closed when it does\n");
    return 0;
}

bool qxTinyAlsa::request_locked(std::unique_lock<std::mutex>& lock, Want want) {
    m_want = want;
    const uint64_t gen = ++m_asked;
    m_cv.notify_all();
    const auto give_up = std::chrono::steady_clock::now() + kAnswerWait;
    while (m_served < gen) {
        if (!m_in_record) {
            // No read can run now. Before any audio thread, or on the thread that calls
            // record() itself, carry the request out here.
            if (!m_seen_record || m_record_thread == std::this_thread::get_id()) break;
            // The audio thread is between two calls, or has stopped calling (the daemon is
            // ending): give it a moment to come back.
            if (!m_cv.wait_for(lock, kReturnWait, [&] { return m_in_record || m_served >= gen; }))
                break;
            continue;
        }
        if (!m_cv.wait_until(lock, give_up, [&] { return m_served >= gen || !m_in_record; }))
            return false;
    }
    if (m_served < gen) reconcile_locked();
    return true;
}

void qxTinyAlsa::reconcile_locked() {
    if (m_served == m_asked) return;
    if (m_want == Want::Open)
        m_result = do_open();
    else
        do_close();
    m_served = m_asked;
}

void qxTinyAlsa::leave_locked() {
    m_in_record = false;
    m_cv.notify_all();
}

int qxTinyAlsa::do_open() {
    do_close();
    pcm_config config{};
    config.channels = 2;
    config.rate = kRate;
    config.period_size = 2048;
    config.period_count = 2;
    config.format = PCM_FORMAT_S16_LE;
    m_pcm = pcm_open(0, 0, PCM_IN, &config);
    if (!pcm_is_ready(m_pcm)) {
        std::printf("openPcmOut_l() cannot open pcm_out driver: %s\n", pcm_get_error(m_pcm));
        pcm_close(m_pcm);
        m_pcm = nullptr;
        return -1;
    }
    // The buffer's size in frames is taken as the bytes of one read (a quarter of the
    // buffer); kept a whole number of frames.
    m_BufferSize = static_cast<int>(pcm_get_buffer_size(m_pcm)) / kFrameBytes * kFrameBytes;
    std::printf("m_BufferSize => %d\n", m_BufferSize);
    m_buffer = m_BufferSize > 0 ? static_cast<unsigned char*>(std::malloc(m_BufferSize)) : nullptr;
    if (m_buffer == nullptr) {
        std::printf("%s Alloc Failed\n", kOpenFn);
        do_close();
        return -1;
    }
    {
        std::lock_guard<std::mutex> reader(m_reader_lock);
        m_read.store(0);
        m_held = 0;
        m_consumed = 0;
        m_gaps.clear();
    }
    m_write.store(0);
    m_written = 0;
    m_next_ns = -1;
    m_time_lost = false;
    m_dropping = 0;
    m_Qsize.store(kRingSize);
    PrintLog("Start the audio recoding => PCM_size:%d, Queue_size:%d", m_BufferSize,
             m_Qsize.load());
    return 0;
}

void qxTinyAlsa::do_close() {
    m_Qsize.store(0);
    if (m_pcm != nullptr) pcm_stop(m_pcm);
    if (m_mixer != nullptr) {
        mixer_close(m_mixer);
        m_mixer = nullptr;
    }
    if (m_pcm != nullptr) {
        pcm_close(m_pcm);
        m_pcm = nullptr;
    }
    std::free(m_buffer);
    m_buffer = nullptr;
    if (m_wav_fd != -1) {
        CloseMakePcmWaveFile(m_wav_fd, kPcmWaveFormat);
        m_wav_fd = -1;
    }
}

void qxTinyAlsa::record() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_in_record = true;
    m_seen_record = true;
    m_record_thread = std::this_thread::get_id();
    m_cv.notify_all();
    reconcile_locked();
    if (m_pcm == nullptr) {
        // Closed: wait for a request instead of spinning; bounded, so the audio thread
        // still notices the daemon's exit between two calls.
        m_cv.wait_for(lock, kClosedWait, [&] { return m_served != m_asked; });
        reconcile_locked();
        leave_locked();
        return;
    }
    pcm* device = m_pcm;
    lock.unlock();
    // Opens and closes wait for this read (m_in_record), so the handle stays valid.
    const int rc = pcm_read(device, m_buffer, static_cast<unsigned int>(m_BufferSize));
    lock.lock();
    take_block(rc);
    const bool failed = rc < 0 && rc != -EPIPE;
    reconcile_locked();
    if (failed && m_pcm != nullptr) {
        // A device that keeps failing would otherwise be asked again at once, forever.
        m_cv.wait_for(lock, kErrorPause, [&] { return m_served != m_asked; });
        reconcile_locked();
    }
    leave_locked();
}

void qxTinyAlsa::take_block(int rc) {
    if (m_Qsize.load() <= 0) return;  // closing: the block is not wanted
    if (rc == -EPIPE) {
        // The device overran and restarted; the time lost is known at the next good read.
        m_overruns.fetch_add(1);
        m_time_lost = true;
        return;
    }
    if (rc < 0) {
        std::printf("%s Read Error:%d\n", kRecordFn, rc);
        m_time_lost = true;
        return;
    }
    account_time();
    append(m_buffer, m_BufferSize);
}

// Turns the time the capture lost (an overrun or a failed read) into silence at this point
// of the stream, from the device's time stamps, so the audio keeps the wall clock's pace.
void qxTinyAlsa::account_time() {
    const int64_t block_frames = m_BufferSize / kFrameBytes;
    unsigned int avail = 0;
    timespec stamp{};
    int64_t end_ns;
    if (pcm_get_htimestamp(m_pcm, &avail, &stamp) == 0) {
        end_ns = int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec;
    } else {
        avail = 0;
        end_ns = vexa::monotonic_us() * 1000;
    }
    const int64_t block_start = end_ns - frames_ns(int64_t{avail} + block_frames);
    if (m_time_lost && m_next_ns >= 0) {
        const int64_t lost = std::llround(double(block_start - m_next_ns) * kRate / 1e9);
        // More than an hour is a clock that jumped, not audio that was lost.
        if (lost > 0 && lost < int64_t{3600} * kRate) {
            add_gap(lost * kFrameBytes);
            PrintLog("%s Capture overrun #%d: %lld ms of audio lost, filled with silence",
                     kRecordFn, m_overruns.load(),
                     static_cast<long long>(frames_ns(lost) / 1000000));
        }
    }
    m_time_lost = false;
    m_next_ns = end_ns - frames_ns(avail);
}

void qxTinyAlsa::append(const unsigned char* data, int n) {
    // close_device() empties the ring size without the lock, so it can be 0 here even when
    // take_block() saw it set: the block is then not wanted.
    const int q = m_Qsize.load();
    if (q <= 0) return;
    const int wr = m_write.load(std::memory_order_relaxed);
    const int rd = m_read.load(std::memory_order_acquire);
    const int room = (rd - wr - 1 + q) % q;
    if (room < n) {
        // The reader has not drained the last second: keep what it has not read, drop
        // this block and owe the reader its length in silence.
        if (m_dropping == 0) m_overruns.fetch_add(1);
        m_dropping += n;
        add_gap(n);
        return;
    }
    if (m_dropping > 0) {
        PrintLog("%s Ring overrun #%d: %lld ms of audio not drained in time, filled with silence",
                 kRecordFn, m_overruns.load(),
                 static_cast<long long>(frames_ns(m_dropping / kFrameBytes) / 1000000));
        m_dropping = 0;
    }
    const int first = std::min(n, q - wr);
    std::memcpy(m_ring + wr, data, first);
    std::memcpy(m_ring, data + first, n - first);
    int next = first < n ? n - first : wr + n;
    if (next >= q) next = 0;
    m_write.store(next, std::memory_order_release);
    m_written += n;
}

void qxTinyAlsa::add_gap(int64_t bytes) {
    std::lock_guard<std::mutex> reader(m_reader_lock);
    if (!m_gaps.empty() && m_gaps.back().at == m_written)
        m_gaps.back().bytes += bytes;
    else
        m_gaps.push_back(Gap{m_written, bytes});
}

// The run handed out last is done with: its bytes go back to the writer.
void qxTinyAlsa::release_run_locked() {
    if (m_held == 0) return;
    // A run never crosses the ring's end.
    int next = m_read.load(std::memory_order_relaxed) + m_held;
    if (next >= kRingSize) next = 0;
    m_held = 0;
    m_read.store(next, std::memory_order_release);
}

unsigned char* qxTinyAlsa::read(int* len) {
    if (len == nullptr) return nullptr;
    *len = 0;
    std::lock_guard<std::mutex> reader(m_reader_lock);
    release_run_locked();
    const int q = m_Qsize.load(std::memory_order_acquire);
    if (q <= 0) return nullptr;
    if (!m_gaps.empty() && m_gaps.front().at <= m_consumed) {
        Gap& gap = m_gaps.front();
        const int n = static_cast<int>(std::min<int64_t>(gap.bytes, q / 16));
        gap.bytes -= n;
        if (gap.bytes == 0) m_gaps.pop_front();
        *len = n;
        return m_silence;
    }
    const int rd = m_read.load(std::memory_order_relaxed);
    const int wr = m_write.load(std::memory_order_acquire);
    if (rd == wr) return nullptr;
    int64_t run = rd < wr ? wr - rd : q - rd;
    run = std::min<int64_t>(run, q / 16);
    if (!m_gaps.empty()) run = std::min(run, m_gaps.front().at - m_consumed);
    // The read position stays at the run's start until the next read: the writer's room
    // ends before it.
    m_held = static_cast<int>(run);
    m_consumed += run;
    *len = static_cast<int>(run);
    return m_ring + rd;
}

// ---- vexa_aac -----------------------------------------------------------------------------

vexa_aac::vexa_aac() = default;

vexa_aac::~vexa_aac() {
    release();
}

int vexa_aac::init(int rate, int channels, int bitrate, int capacity) {
    release();
    m_mem.Alloc = cmnMemAlloc;
    m_mem.Free = cmnMemFree;
    m_mem.Set = cmnMemSet;
    m_mem.Copy = cmnMemCopy;
    m_mem.Check = cmnMemCheck;
    m_mem.Compare = cmnMemCompare;
    m_mem.Move = cmnMemMove;
    voGetAACEncAPI(&m_api);
    VO_CODEC_INIT_USERDATA user{};
    user.memflag = VO_IMF_USERMEMOPERATOR;
    user.memData = &m_mem;
    m_api.Init(&m_handle, kAacCodec, &user);
    if (m_handle == nullptr) return 0;
    AACENC_PARAM param{};
    param.sampleRate = rate;
    param.bitRate = bitrate;
    param.nChannels = static_cast<short>(channels);
    param.adtsUsed = 1;
    if (m_api.SetParam(m_handle, kAacEncParam, &param) != VO_ERR_NONE) return 0;
    if (channels <= 0 || channels > 2) return 0;
    m_staged = 0;
    m_frame_bytes = channels * 2048;
    m_out_capacity = capacity != 0 ? capacity : bitrate / 8 * 100;
    m_out_capacity = std::max(m_out_capacity, 2 * m_frame_bytes);
    m_out_count = 0;
    m_out = static_cast<unsigned char*>(std::malloc(size_t(m_out_capacity) + m_frame_bytes));
    if (m_out == nullptr) {
        m_frame_bytes = 0;
        return 0;
    }
    m_staging = m_out + m_out_capacity;
    return m_frame_bytes;
}

void vexa_aac::encode_frame(unsigned char* frame) {
    VO_CODECBUFFER input{};
    input.Buffer = frame;
    input.Length = static_cast<VO_U32>(m_frame_bytes);
    if (m_api.SetInputData(m_handle, &input) != VO_ERR_NONE) return;
    VO_CODECBUFFER output{};
    output.Buffer = m_out + m_out_count;
    output.Length = static_cast<VO_U32>(m_out_capacity - m_out_count);
    VO_AUDIO_OUTPUTINFO info{};
    if (m_api.GetOutputData(m_handle, &output, &info) != VO_ERR_NONE) return;
    m_out_count += static_cast<int>(output.Length);
    if (m_aac_fd != -1) {
        ssize_t written = ::write(m_aac_fd, output.Buffer, output.Length);
        (void)written;
    }
}

// Bytes of the whole ADTS frames at the front of the output that fit in `limit`.
int vexa_aac::whole_frames(int limit) const {
    int at = 0;
    while (at + 7 <= m_out_count) {
        const unsigned char* h = m_out + at;
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) break;
        const int length = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
        if (length < 7 || at + length > m_out_count || at + length > limit) break;
        at += length;
    }
    return at;
}

int vexa_aac::compress(unsigned char* pcm, int n, unsigned char* dst, int dstmax) {
    // Without a working codec nothing is encoded (and no frame size to walk the input by).
    if (m_handle == nullptr || m_out == nullptr || m_frame_bytes <= 0) return 0;
    if (pcm != nullptr) {
        int p = 0;
        while (p < n) {
            if (m_staged + (n - p) < m_frame_bytes) {
                std::memcpy(m_staging + m_staged, pcm + p, n - p);
                m_staged += n - p;
                break;
            }
            const int chunk = m_frame_bytes - m_staged;
            unsigned char* frame = pcm + p;
            if (m_staged != 0) {
                std::memcpy(m_staging + m_staged, pcm + p, chunk);
                frame = m_staging;
                m_staged = 0;
            }
            encode_frame(frame);
            p += chunk;
        }
    }
    if (dst == nullptr || dstmax <= 0) return 0;
    // Whole frames only; a frame that does not fit waits for a call with more room.
    const int copy = whole_frames(dstmax);
    if (copy > 0) {
        std::memcpy(dst, m_out, copy);
        m_out_count -= copy;
        std::memmove(m_out, m_out + copy, m_out_count);
    }
    return copy;
}

void vexa_aac::release() {
    if (m_aac_fd != -1) {
        ::close(m_aac_fd);
        m_aac_fd = -1;
    }
    std::free(m_out);
    m_out = nullptr;
    m_staging = nullptr;
    m_frame_bytes = 0;
    m_staged = 0;
    m_out_count = 0;
    if (m_handle != nullptr) {
        m_api.Uninit(m_handle);
        m_handle = nullptr;
    }
}

// ---- WAV writer ---------------------------------------------------------------------------

namespace {

void put16(unsigned char* at, uint32_t v) {
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* at, uint32_t v) {
    put16(at, v);
    put16(at + 2, v >> 16);
}

bool write_at(int fd, off_t offset, uint32_t value) {
    unsigned char bytes[4];
    put32(bytes, value);
    return ::pwrite(fd, bytes, 4, offset) == 4;
}

}  // namespace

int MakePcmWaveFile(const char* path, unsigned long format) {
    int fd = path ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
    if (fd < 0) {
        PrintLog("===> Fail : WAVE(PCM) File => %s Open!", path ? path : "");
        return -1;
    }
    const uint32_t rate = format & 0xFFFF;
    const uint32_t bits = (format >> 16) & 0xFF;
    const uint32_t channels = (format >> 24) & 0xFF;
    const uint32_t block = bits / 8 * channels;
    unsigned char h[58] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 18);
    put16(h + 20, 1);
    put16(h + 22, channels);
    put16(h + 24, rate);                       // only the low 16 bits of the rate
    put32(h + 28, (rate * block) & 0xFFFFFF);  // and the low 24 bits of the byte rate
    put16(h + 32, block);
    put16(h + 34, bits);
    std::memcpy(h + 38, "fact", 4);
    put32(h + 42, 4);
    put32(h + 46, 468220);
    std::memcpy(h + 50, "data", 4);
    if (::write(fd, h, sizeof h) != static_cast<ssize_t>(sizeof h)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int CloseMakePcmWaveFile(int fd, unsigned long format) {
    if (format != 0) {
        const uint32_t bits = (format >> 16) & 0xFF ? (format >> 16) & 0xFF : 16;
        const uint32_t channels = (format >> 24) & 0x7F ? (format >> 24) & 0x7F : 2;
        const uint32_t block = bits / 8 * channels;
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end >= 0) {
            const uint32_t data = static_cast<uint32_t>(end) - 58;
            write_at(fd, 54, data);
            // A sample narrower than a byte gives no block size to count frames by.
            write_at(fd, 46, block ? data / block : 0);
            write_at(fd, 4, static_cast<uint32_t>(end) - 8);
        }
    }
    return ::close(fd);
}
