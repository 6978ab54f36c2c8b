// MPEG-2 transport-stream packetiser for H.264 video: NAL units in, 188-byte TS packets out.
//
// One producer thread calls ConvertToTS::WriteVideoData; finished packets wait in the fill
// queue until a consumer takes them (TakeFillPacket) and hands the spent buffers back
// (ReturnEmptyPacket). Only the two queues are shared, and only under the object's mutex.
// No PAT or PMT is written: whoever stores or sends the packets adds the tables it needs.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <mutex>

// The Windows wall-clock record: 100-nanosecond units since 1 January 1601.
struct FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};
void GetSystemTimeAsFileTime(FILETIME* ft);

// Any nal_unit_type (0 to 31) may come in; the fixed underlying type makes each of them a
// value of the enum, named or not.
struct H264NalType {
    enum Enum : int {
        Unspecified = 0,
        Slice = 1,
        SliceDataA = 2,
        SliceDataB = 3,
        SliceDataC = 4,
        IdrSlice = 5,
        Sei = 6,
        Sps = 7,
        Pps = 8,
        AccessUnitDelimiter = 9,
        EndOfSequence = 10,
        EndOfStream = 11,
        FillerData = 12,
    };
};

// FIFO of byte pointers; it never owns the buffers pointed to.
class RuvQueue {
public:
    void push(unsigned char* p) { m_list.push_front(p); }
    unsigned char* front() const { return m_list.empty() ? nullptr : m_list.back(); }
    void pop() {
        if (!m_list.empty()) m_list.pop_back();
    }
    int size() const { return static_cast<int>(m_list.size()); }

private:
    std::list<unsigned char*> m_list;  // head (newest) at the front, tail (oldest) at the back
};

class RuvStreamOutTS {
public:
    RuvStreamOutTS() {}
    ~RuvStreamOutTS() {}
};

// MPEG-2 CRC-32 (polynomial 0x04C11DB7, not reflected, no final inversion).
class CRC32 {
public:
    static const std::array<uint32_t, 256>& CRC32Table;
    // Over data[pos] .. data[len - 1].
    static uint32_t calc_crc32(const unsigned char* data, int pos, int len);
};

class CEdian {
public:
    static int m_bCheckEdian;  // 0 unknown, 1 big-endian output, 2 little-endian output
    static void CheckEdian();
    static void ToBigEdian(unsigned char* buf, int pos, uint32_t value);
};

class TsPacket {
public:
    static constexpr int kSize = 188;

    static void Set_SyncByte(unsigned char* packet);
    static void Set_PayloadStartIndicator(unsigned char* packet, bool start);
    static void Set_PID(unsigned char* packet, int pid);
    static void Set_AdaptationField(unsigned char* packet, bool adaptation, bool payload);
    static void Set_ContinuityCounter(unsigned char* packet, int cc);
    // Zeroes the 188 bytes and writes the 4-byte header.
    static void Set_Init(unsigned char* packet, bool start, int pid, bool adaptation, bool payload,
                         int cc);
    // Stuffing-only field of `length` bytes after its length byte, at buf + pos.
    static void Set_AdaptationField(unsigned char* buf, int pos, int length);
    // PCR field (and on key pictures the wall-clock private data), without stuffing.
    // Advances pos by 8, or 20 on a key picture.
    static void Set_AdaptationFieldForPCR(unsigned char* buf, int& pos, long long pcr_ms,
                                          bool discontinuity, bool key);
};

class PES_Packet {
public:
    static constexpr int kHeaderSize = 19;  // with PTS and DTS
    // A negative pts or dts is left out; others are written modulo 2^33 (64-bit arguments,
    // so a 33-bit stamp stays whole where long is 32 bits). Advances pos.
    static void SetPESHeader(unsigned char* buf, int& pos, int stream_id, int payload_len,
                             long long pts, long long dts, bool no_alignment);
};

class ConvertToTS {
public:
    static constexpr int kMaxPesPayload = 32777;

    explicit ConvertToTS(int pid = 0x100, int stream_id = 0xE0, int cc = 0);
    ~ConvertToTS();
    ConvertToTS(const ConvertToTS&) = delete;
    ConvertToTS& operator=(const ConvertToTS&) = delete;

    // One NAL unit of len bytes at buf + offset, starting with a 4-byte start code;
    // pts in units of 1/timescale seconds. Producer thread only.
    void WriteVideoData(H264NalType::Enum type, unsigned char* buf, int offset, int len,
                        long long pts, long long timescale);
    void MakePayload32780(unsigned char* data, int offset, int len, int pid, int stream_id, int& cc,
                          unsigned long long pts90, bool pcr, bool key);
    void UpdateCurrentPCR(long long pts, long long timescale);

    unsigned char* GetEmptyPacket();
    void EnqueueFillPackt(unsigned char* packet);
    void Lock() { m_mutex.lock(); }
    void UnLock() { m_mutex.unlock(); }

    // Consumer side: the oldest finished packet (NULL when none), now the caller's until
    // it goes back through ReturnEmptyPacket.
    unsigned char* TakeFillPacket();
    void ReturnEmptyPacket(unsigned char* packet);

    bool InsertFlag() const { return m_insert; }
    long long FirstPts() const { return m_first_pts; }
    long long MinTime() const { return m_min_time; }
    long long MaxTime() const { return m_max_time; }
    long long CurrentPcr() const { return m_pcr_time; }

private:
    void CacheParameterSet(unsigned char*& copy, int& copy_len, const unsigned char* unit, int len);

    int m_pid;
    int m_stream_id;
    long long m_first_pts = -2;
    int m_cc;
    unsigned char* m_sps = nullptr;
    int m_sps_len = 0;
    unsigned char* m_pps = nullptr;
    int m_pps_len = 0;
    unsigned char* m_work = nullptr;
    int m_work_cap = 0;
    bool m_insert = false;
    long long m_min_time = -1;  // -1: no picture yet
    long long m_max_time = -1;
    long long m_pcr_time = 0;
    RuvQueue m_fill;
    RuvQueue m_pool;
    std::mutex m_mutex;
};
