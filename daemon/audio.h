// Audio capture and AAC encoding: the one-second PCM ring, the AAC-LC encoder, the WAV writer.
//
// Threads. The audio thread calls qxTinyAlsa::record() in a loop for the daemon's whole
// life and is the only thread that opens, reads and closes the capture device: the TV thread
// (session control) asks for an open or a close and waits until the audio thread has done
// it, so a read never runs on a closed device. The camera thread drains the ring with
// read(); it is the only writer of the read position, the audio thread of the write
// position and the ring bytes. The run read() hands out stays out of the writer's reach
// until the next read() begins, so it is never written over while it is being encoded.
// vexa_aac belongs to the camera thread (initialised on the TV thread before a session
// starts).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

struct pcm;
struct mixer;

class qxTinyAlsa {
public:
    static constexpr int kRingSize = 176400;  // one second of 44100 Hz, 2 x 16-bit
    static constexpr int kMaxRun = kRingSize / 16;

    qxTinyAlsa();
    virtual ~qxTinyAlsa();
    qxTinyAlsa(const qxTinyAlsa&) = delete;
    qxTinyAlsa& operator=(const qxTinyAlsa&) = delete;

    // Opens (or reopens) the capture: card 0, device 0, 2 channels, 44100 Hz, S16LE, two
    // periods of 2048 frames. 0, or -1 when the device cannot be opened or the audio thread
    // does not answer within two seconds.
    int open_device();
    // Closes the capture; the ring is empty for read() at once. Returns 0.
    int close_device();
    // The audio thread's step: carries out a pending open or close, then one blocking
    // capture read into the ring. While closed it waits (up to 100 ms) for a request.
    void record();
    // The next contiguous run of captured bytes (at most kMaxRun) and its length in *len,
    // or NULL with *len 0. The run is the caller's until its next read(): only then does
    // the read position move past it, so the writer leaves it alone however far behind the
    // caller falls (the ring then fills up and newer blocks are dropped). An open resets the
    // ring, so a run is not kept across a session's end (the camera thread reads only
    // inside a session). After a capture overrun the lost time comes back here as silence
    // first.
    unsigned char* read(int* len);

    // Capture overruns since the daemon started (each one logged).
    int overruns() const { return m_overruns.load(); }
    // Bytes in the ring in use: 0 while closed, kRingSize while open.
    int queue_size() const { return m_Qsize.load(); }
    // Bytes moved by one capture read.
    int buffer_size() const { return m_BufferSize; }

private:
    enum class Want { Closed, Open };
    struct Gap {
        int64_t at;     // ring bytes handed out before it
        int64_t bytes;  // of silence
    };
    // Asks for `want` and waits until it is carried out; false when the audio thread did
    // not answer within two seconds (it is still in a read).
    bool request_locked(std::unique_lock<std::mutex>& lock, Want want);
    void reconcile_locked();  // carries out the last request; m_lock held
    void leave_locked();
    int do_open();
    void do_close();
    void take_block(int rc);  // audio thread, after a capture read
    void append(const unsigned char* data, int n);
    void add_gap(int64_t bytes);
    void account_time();
    void release_run_locked();  // m_reader_lock held

    pcm* m_pcm = nullptr;
    mixer* m_mixer = nullptr;
    int m_BufferSize = 0;
    unsigned char* m_buffer = nullptr;
    int m_wav_fd = -1;
    unsigned char m_ring[kRingSize];
    std::atomic<int> m_Qsize{0};
    std::atomic<int> m_write{0};
    std::atomic<int> m_read{0};

    // Requests to the audio thread: it carries them out inside record(); while no record()
    // runs (before the audio thread's first call, or after its last) the caller does.
    std::mutex m_lock;
    std::condition_variable m_cv;
    Want m_want = Want::Closed;
    uint64_t m_asked = 0;   // generation of the last request
    uint64_t m_served = 0;  // generation carried out
    int m_result = -1;      // of the last open carried out
    bool m_in_record = false;
    bool m_seen_record = false;
    std::thread::id m_record_thread;

    // The reader's state and the silences it owes (camera thread; the audio thread takes the
    // lock only to reset it at open and to note a gap).
    std::mutex m_reader_lock;
    int m_held = 0;  // ring bytes of the run handed out last, from the read position
    int64_t m_consumed = 0;
    std::deque<Gap> m_gaps;
    unsigned char m_silence[kMaxRun] = {};

    // Writer's state (audio thread).
    int64_t m_written = 0;
    int64_t m_next_ns = -1;    // capture time of the next frame, -1 unknown
    bool m_time_lost = false;  // a capture overrun or read error since the last good read
    int64_t m_dropping = 0;    // bytes dropped in the ring overrun going on
    std::atomic<int> m_overruns{0};
};

class vexa_aac {
public:
    vexa_aac();
    ~vexa_aac();
    vexa_aac(const vexa_aac&) = delete;
    vexa_aac& operator=(const vexa_aac&) = delete;

    // Initialises AAC-LC with ADTS headers; returns the PCM bytes per AAC frame, or 0.
    // A capacity of 0 takes bitrate / 8 x 100 bytes.
    int init(int rate, int channels, int bitrate, int capacity);
    // Encodes `n` bytes of `pcm` (whole frames as they complete; the rest waits for the
    // next call) and copies to `dst` as many whole ADTS frames as fit in `dstmax` bytes.
    // Returns the bytes copied (0 when `dst` is NULL, nothing is ready, or init failed).
    int compress(unsigned char* pcm, int n, unsigned char* dst, int dstmax);
    void release();

    // For tests: PCM bytes waiting in the staging area, encoded bytes not yet handed out.
    int staged() const { return m_staged; }
    int pending() const { return m_out_count; }

private:
    void encode_frame(unsigned char* frame);
    int whole_frames(int limit) const;

    VO_HANDLE m_handle = nullptr;
    VO_AUDIO_CODECAPI m_api{};
    VO_MEM_OPERATOR m_mem{};
    unsigned char* m_staging = nullptr;
    int m_frame_bytes = 0;
    int m_staged = 0;
    unsigned char* m_out = nullptr;
    int m_out_capacity = 0;
    int m_out_count = 0;
    int m_aac_fd = -1;
};

// WAV file of PCM: `format` holds the sample rate in bits 0-15, bits per sample in 16-23
// and the channel count in 24-31 (0x0210AC44: 44100 Hz, 16 bits, 2 channels).
constexpr unsigned long kPcmWaveFormat = 0x0210AC44;
// Creates `path` with the 58-byte header; the descriptor, or -1.
int MakePcmWaveFile(const char* path, unsigned long format);
// Patches the header's sizes from the file's length (unless `format` is 0) and closes `fd`.
int CloseMakePcmWaveFile(int fd, unsigned long format);
