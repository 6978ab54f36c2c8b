// The writer layer: creation, H.264 and ADTS input, and ending a recording.
#include "filemp4.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "aac.h"
#include "mpeg4visual.h"
#include "atoms.h"
#include "mp4property.h"
#include "mp4track.h"

namespace {

constexpr const char* kMp4SourceUnit = "Boxlet/src/filemp4";

// The length field of an ADTS frame has 13 bits, written by FillADTSHeader as 2 + 8 + 3, so a
// frame has at most 8191 bytes and fits this buffer.
constexpr u32 kAacFrameCapacity = 8192;
// The samples of one AAC frame: the audio track's own sample duration.
constexpr u32 kAacFrameDuration = 1024;

// 3 or 4 for the start code at data, 0 when there is none.
u32 StartCodeLength(const u8* data, u32 left) {
    // The two patterns exclude each other, since 00 00 00 01 fails the first test on its third
    // byte. Checking left first keeps the reads inside the data when only one or two bytes remain.
    if (left >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) return 3;
    if (left >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) return 4;
    return 0;
}

// The offset of the next start code (its first zero) at or after from, or length. A zero
// just before 00 00 01 belongs to the start code (the 4-byte form).
u32 NextStartCode(const u8* data, u32 length, u32 from) {
    // The search is for the 01 byte, because memchr skips over payload quickly. Starting at from +
    // 2 means both zeros before a hit lie at or after from, so i - 2 cannot reach back past it.
    // With 65 88 00 00 00 01 67 and from 0, the 01 is found at 5, the zeros at 3 and 4 match, and
    // the zero at 2 moves the result to 2.
    u32 i = from + 2;
    while (i < length) {
        const void* hit = std::memchr(data + i, 1, length - i);
        if (!hit) return length;
        i = static_cast<u32>(static_cast<const u8*>(hit) - data);
        if (data[i - 1] == 0 && data[i - 2] == 0) {
            u32 start = i - 2;
            // One extra zero at most is taken, and none before from. Further zeros stay with the
            // unit that precedes the start code.
            if (start > from && data[start - 1] == 0) start--;
            return start;
        }
        i++;
    }
    return length;
}

// Values of a sequence parameter set that no stream may carry, or that the sample entry
// cannot hold.
bool SequenceParametersInRange(const h264_decode_t& dec) {
    // StartVideoTrack narrows the chroma format and bit depths to u8 and the picture size to u16,
    // so these limits must hold before it uses the values. The bit depth limit of 6 stands for 14
    // bits per sample.
    return dec.chroma_format_idc <= 3 && dec.bit_depth_luma_minus8 <= 6 &&
           dec.bit_depth_chroma_minus8 <= 6 && dec.log2_max_frame_num_minus4 <= 12 &&
           dec.pic_order_cnt_type <= 2 && dec.log2_max_pic_order_cnt_lsb_minus4 <= 12 &&
           dec.num_ref_frames_in_pic_order_cnt_cycle <= 255 && dec.pic_width > 0 &&
           dec.pic_width <= 0xFFFF && dec.pic_height > 0 && dec.pic_height <= 0xFFFF;
}

}  // namespace

// One buffer shared by all writer objects: constructing a CFileMP4 empties it and CreateEmpty
// fills it. It holds at most 299 characters and the terminator.
char CFileMP4::m_chLogFile[300] = {};

// --- buffers ---

CAutoResizeBuffer::CAutoResizeBuffer()
    : m_data(nullptr), m_length(0), m_capacity(0), m_initialSize(kInitialSize) {
    // A failed allocation leaves a null block with capacity 0, and the next write of one or more
    // bytes then tries to allocate again.
    m_data = static_cast<u8*>(MP4Malloc(m_initialSize));
    if (m_data) m_capacity = m_initialSize;
}

CAutoResizeBuffer::~CAutoResizeBuffer() {
    MP4Free(m_data);
}

// Replaces the contents, so growing does not copy the old bytes, and a failure leaves them
// untouched. A null data with n above 0 sets the length only and leaves the bytes unset. With n 0
// the buffer is emptied but keeps its memory, which is how the writer clears it between samples.
// data must not point into this buffer, as the old block may be freed before the copy.
bool CAutoResizeBuffer::writebuffer(const void* data, unsigned long n) {
    if (n > UINT32_MAX) return false;
    if (n > m_capacity) {
        u8* block = static_cast<u8*>(MP4Malloc(n));
        if (!block) return false;
        MP4Free(m_data);
        m_data = block;
        m_capacity = static_cast<u32>(n);
    }
    if (n > 0 && data) std::memcpy(m_data, data, n);
    m_length = static_cast<u32>(n);
    return true;
}

// Appends, growing to exactly the size needed: with length 10, capacity 12 and n 4, a block of 14
// is allocated and the 10 old bytes are moved first. The limit is tested by subtraction because
// m_length + n could wrap. On failure the old contents and length remain, so the caller decides
// whether a half-built sample is dropped.
bool CAutoResizeBuffer::writebuffer_end(const void* data, unsigned long n) {
    if (n > UINT32_MAX - m_length) return false;
    u32 needed = m_length + static_cast<u32>(n);
    if (needed > m_capacity) {
        u8* block = static_cast<u8*>(MP4Malloc(needed));
        if (!block) return false;
        if (m_length) std::memcpy(block, m_data, m_length);
        MP4Free(m_data);
        m_data = block;
        m_capacity = needed;
    }
    if (n > 0 && data) std::memcpy(m_data + m_length, data, n);
    m_length = needed;
    return true;
}

// Unlike writebuffer with n 0, this gives the memory back. The object stays usable, as capacity 0
// makes the next write allocate.
void CAutoResizeBuffer::freebuffer() {
    MP4Free(m_data);
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
}

// The old contents go first, so a failed call leaves the object empty. A size of 0 still gets a
// one-byte block, which keeps a null m_data as the sign of failure.
bool CTempVideoBuffer::SetData(const u8* data, unsigned long size, long duration) {
    Dispose();
    if (size > UINT32_MAX) return false;
    m_data = static_cast<u8*>(MP4Malloc(size ? size : 1));
    if (!m_data) return false;
    if (size && data) std::memcpy(m_data, data, size);
    m_size = static_cast<u32>(size);
    m_duration = static_cast<i32>(duration);
    return true;
}

void CTempVideoBuffer::Dispose() {
    MP4Free(m_data);
    m_data = nullptr;
    m_size = 0;
}

// --- the writer ---

CFileMP4::CFileMP4()
    : m_ended(0),
      m_onMemory(0),
      m_format(0),
      m_videoKind(-1),
      m_audioKind(-1),
      m_reserveRequested(0),
      m_videoStarted(0),
      m_h264{},
      m_dpb{},
      m_isSyncPicture(0),
      m_aacFrame(nullptr),
      m_volLength(0),
      m_volBytes(nullptr),
      m_pFile(nullptr),
      m_videoSampleCount(0),
      m_audioSampleCount(0),
      m_frameDuration(0),
      m_pendingDuration(0),
      m_timeScale(0),
      m_esdsVolPos(0),
      m_createFileName(nullptr),
      m_createFileNameW(nullptr),
      m_playerFormat(0),
      m_foundVOP(0),
      m_foundVOSH(0),
      m_foundVisualObjectStart(0),
      m_foundVO(0),
      m_foundVOL(0),
      m_startCode{0, 0, 1},
      m_vopStart(0),
      m_profileLevel(3),
      m_createFlag(0),
      m_pMatrix(nullptr),
      m_tempVideoCount(0),
      m_writeFailed(false),
      m_videoTime(0) {
    m_chLogFile[0] = '\0';
    DpbInit(&m_dpb);
}

CFileMP4::~CFileMP4() {
    // Only memory is released here and EndWrite is not called, so a recording has to be finished
    // with EndWrite or Close beforehand. Both set m_pFile to null after deleting it, which makes
    // this delete harmless afterwards.
    delete m_pFile;
    MP4Free(m_aacFrame);
    MP4Free(m_volBytes);
    MP4Free(m_createFileName);
    MP4Free(m_createFileNameW);
    MP4Free(m_pMatrix);
    DpbClean(&m_dpb);
}

bool CFileMP4::CreateQMR5Format(const char* name, const wchar_t* wideName, unsigned long width,
                                unsigned long height, unsigned long timeScale,
                                unsigned long unused6, double fps, unsigned long audioBitRate,
                                unsigned long sampleRate, unsigned long channels,
                                unsigned long unused11, const char* logPath) {
    // Both fields have to be set before CreateEmpty, which reads them to drop the reserved space.
    // m_playerFormat also makes EndWrite note the ES descriptor position and append the skip and
    // free blocks.
    m_format = 1;
    m_playerFormat = 1;
    return CreateEmpty(name, wideName, width, height, timeScale, unused6, fps, audioBitRate,
                       sampleRate, channels, unused11, logPath, false, 0, 0);
}

bool CFileMP4::CreateDefaultFormat(const char* name, const wchar_t* wideName, unsigned long width,
                                   unsigned long height, unsigned long timeScale,
                                   unsigned long unused6, double fps, unsigned long audioBitRate,
                                   unsigned long sampleRate, unsigned long channels,
                                   unsigned long unused11, const char* logPath, unsigned long flag,
                                   unsigned long videoEntries) {
    m_format = 0;
    return CreateEmpty(name, wideName, width, height, timeScale, unused6, fps, audioBitRate,
                       sampleRate, channels, unused11, logPath, flag != 0, videoEntries, 0);
}

bool CFileMP4::CreateEmpty(const char* name, const wchar_t* wideName, unsigned long width,
                           unsigned long height, unsigned long timeScale, unsigned long, double fps,
                           unsigned long audioBitRate, unsigned long sampleRate,
                           unsigned long channels, unsigned long, const char* logPath, bool,
                           unsigned long videoEntries, unsigned long audioEntries) {
    // The per-recording state is reset before anything can fail. When both names are given, name
    // wins over wideName.
    m_createFlag = 1;
    m_tempVideoCount = 0;
    m_frameDuration = 0;
    m_videoStarted = 0;
    if (name) {
        if (!SetCreateFileName(name)) return false;
    } else if (wideName) {
        if (!SetCreateFileNameW(wideName)) return false;
    }
    // A time scale of 0 would make every duration meaningless, so it becomes 1000 units per
    // second, or milliseconds.
    if (timeScale == 0) timeScale = 1000;
    if (timeScale > UINT32_MAX) return false;
    if (logPath) {
        // A path that does not fit is not used: removing a cut name could hit another file.
        size_t length = std::strlen(logPath);
        if (length < sizeof(m_chLogFile)) {
            std::memcpy(m_chLogFile, logPath, length + 1);
            std::remove(m_chLogFile);
        }
    }
    unsigned long reserve = 0;
    if (videoEntries || audioEntries) {
        m_reserveRequested = 1;
        // The reserve grows with the expected number of samples: 100 video and 50 audio entries
        // give 4000 + 2000 + 1905 = 7905 bytes. Without entry counts nothing is reserved, and the
        // player format drops the reserve in any case.
        reserve = 40 * videoEntries + 40 * audioEntries + 1905;
    }
    if (m_format == 1 || m_playerFormat) reserve = 0;
    m_pFile = Cfile_mp4::CreateEx(m_createFileName, m_createFileNameW, m_onMemory != 0, 1,
                                  m_createFlag, reserve, nullptr, 0, nullptr, 0);
    if (!m_pFile) return false;
    m_video.width = static_cast<u32>(width);
    m_video.height = static_cast<u32>(height);
    m_video.fps = fps;
    m_video.timeScale = static_cast<u32>(timeScale);
    m_audio.bitRate = static_cast<u32>(audioBitRate);
    m_audio.sampleRate = static_cast<u32>(sampleRate);
    m_audio.timeScale = static_cast<u32>(sampleRate);
    m_audio.channels = static_cast<u32>(channels);
    m_timeScale = static_cast<u32>(timeScale);
    m_pFile->SetTimeScale(m_timeScale);
    if (fps > 0) {
        // The length of a frame in time scale units, rounded down: 90000 at 25 fps gives 3600, and
        // 1000 at 30 fps gives 33. A result below 1 or too large for 32 bits becomes 0, which
        // means unknown and makes AddVideoFrame hold frames back until a positive duration
        // arrives.
        double duration = m_timeScale / fps;
        m_frameDuration =
            duration >= 1.0 && duration < 4294967295.0 ? static_cast<u64>(duration) : 0;
    }
    m_videoSampleCount = 0;
    m_audioSampleCount = 0;
    return true;
}

// A null name selects recording to memory, and a real name switches back to a file. The copy is
// made before the old name is freed, so a failed allocation keeps the old name and the current
// name may itself be passed in.
bool CFileMP4::SetCreateFileName(const char* name) {
    m_onMemory = name == nullptr;
    if (!name) return true;
    // Any length the stream can open; a longer one fails the creation.
    char* copy = MP4Stralloc(name);
    if (!copy) return false;
    MP4Free(m_createFileName);
    m_createFileName = copy;
    return true;
}

bool CFileMP4::SetCreateFileNameW(const wchar_t* name) {
    m_onMemory = name == nullptr;
    if (!name) return true;
    wchar_t* copy = MP4WStralloc(name);
    if (!copy) return false;
    MP4Free(m_createFileNameW);
    m_createFileNameW = copy;
    return true;
}

// Only the name is recorded; no file is opened here.
void CFileMP4::CreateForAppend(const char* name, const wchar_t* wideName) {
    if (name)
        SetCreateFileName(name);
    else if (wideName)
        SetCreateFileNameW(wideName);
}

// The first system error is kept and later ones are ignored, since they tend to follow from it.
// The value has to be fetched before m_pFile is deleted, because it is held there.
void CFileMP4::KeepSystemError() {
    if (m_pFile && m_systemError == 0) m_systemError = m_pFile->GetSystemError();
}

// Called after each sample write. The first I/O error sets m_writeFailed for good, which makes the
// later add and write calls refuse their input and keeps the message from being printed again.
void CFileMP4::NoteWriteError() {
    if (m_writeFailed || !m_pFile || !m_pFile->HasIOError()) return;
    m_writeFailed = true;
    KeepSystemError();
    std::printf("MP4 write failed: %s\n", m_createFileName ? m_createFileName : "(no name)");
}

// --- video ---

int CFileMP4::AddVideoFrame(const u8* data, u32 length, enumRuvCodecKind kind, int duration) {
    // While no frame duration is known, frames without a positive duration are copied and parked,
    // and 1 is returned as if they were written. The first positive duration becomes
    // m_frameDuration and releases the parked frames ahead of the current one, so decode order is
    // kept.
    if (m_frameDuration == 0) {
        if (duration <= 0) {
            if (length == 0) return 1;
            std::unique_ptr<CTempVideoBuffer> parked(new CTempVideoBuffer());
            if (!parked->SetData(data, length, duration)) return 0;
            m_tempVideo.push_back(std::move(parked));
            m_tempVideoCount++;
            return 1;
        }
        m_frameDuration = static_cast<u64>(duration);
        // m_frameDuration is already set here, so the recursive calls go on to the codec instead
        // of parking again. Swapping the list out leaves the member empty while the loop runs. A
        // parked duration of -1 becomes m_frameDuration in WriteVideoSampleBuffer, while a parked
        // 0 is written as 0.
        std::vector<std::unique_ptr<CTempVideoBuffer>> parked;
        parked.swap(m_tempVideo);
        m_tempVideoCount = 0;
        for (auto& frame : parked) {
            AddVideoFrame(frame->m_data, frame->m_size, kind, frame->m_duration);
            frame->Dispose();
        }
    }
    m_videoKind = kind;
    m_video.hasData = 1;
    if (kind == RUV_VIDEO_H264) return AddVideo_x264(data, length, duration);
    return 0;
}

// Looks for the first sequence parameter set, creates the track from it and resets the parser
// state. *pScanEnd receives the offset of that set's start code, so the caller's loop reads the
// set again and stores it in the track, while units before it are passed over. If there is no such
// set, it receives length and the caller's loop has nothing to do.
bool CFileMP4::StartVideoTrack(const u8* data, u32 length, u32* pScanEnd) {
    u32 position = 0;
    u8 profile = 0, compatibility = 0, level = 0;
    bool haveSps = false;
    h264_decode_t sps{};
    while (position < length) {
        u32 startCode = StartCodeLength(data + position, length - position);
        if (!startCode) {
            u32 next = NextStartCode(data, length, position);
            // Demanding that next lies beyond position guarantees progress; otherwise the loop
            // could spin on the same byte.
            if (next >= length || next <= position) {
                position = length;
                break;
            }
            position = next;
            continue;
        }
        // The low five bits of the first byte after the start code are the NAL unit type: 0x67 &
        // 0x1F is 7, a sequence parameter set. The next three bytes are profile, compatibility and
        // level, hence the need for four bytes in all.
        if (position + startCode < length && (data[position + startCode] & 0x1F) == 7) {
            if (position + startCode + 4 > length) return false;  // too short to be an SPS
            profile = data[position + startCode + 1];
            compatibility = data[position + startCode + 2];
            level = data[position + startCode + 3];
            if (h264_read_seq_info(data + position, length - position, &sps, true) == -1)
                return false;
            if (!SequenceParametersInRange(sps)) {
                std::printf("H.264 sequence parameter set refused (out of range)\n");
                return false;
            }
            // A size given at creation has priority. If either side is 0, both are taken from the
            // stream, so the two values always belong together.
            if (m_video.width == 0 || m_video.height == 0) {
                m_video.width = sps.pic_width;
                m_video.height = sps.pic_height;
            }
            haveSps = true;
            break;
        }
        // One step is enough to leave a unit of another type. From 00 00 00 01 the next position
        // sees the three-byte form of the same start code, and the one after sees none, so
        // NextStartCode then jumps to the following unit.
        position++;
    }
    // A size given at creation has not been through SequenceParametersInRange, and the casts to
    // u16 below would cut it silently.
    if (m_video.width > 0xFFFF || m_video.height > 0xFFFF) return false;
    if (!m_video.trackId) {
        // The last argument is the NAL length size minus one. Its 3 announces four-byte lengths
        // and has to agree with the prefix[4] that both H.264 input methods write.
        m_video.trackId = m_pFile->AddH264VideoTrack(
            m_video.timeScale, m_frameDuration, static_cast<u16>(m_video.width),
            static_cast<u16>(m_video.height), profile, compatibility, level, 3);
        if (!m_video.trackId) return false;
        // The AVC file format carries chroma and bit depth after the parameter sets for
        // the High profiles.
        if (haveSps && Catom_avcc::HasHighProfileFields(profile))
            m_pFile->SetH264HighProfileFields(m_video.trackId,
                                              static_cast<u8>(sps.chroma_format_idc),
                                              static_cast<u8>(sps.bit_depth_luma_minus8),
                                              static_cast<u8>(sps.bit_depth_chroma_minus8));
        m_pFile->SetVideoProfileLevel(0x7F);
        m_videoStarted = 1;
    }
    // The scan parsed into the local sps, so m_h264 starts from zero here and takes in the stream
    // from the parameter set onward once the caller resumes at *pScanEnd. Old reference pictures
    // are dropped at the same time.
    std::memset(&m_h264, 0, sizeof(m_h264));
    m_isSyncPicture = 0;
    DpbClean(&m_dpb);
    DpbInit(&m_dpb);
    *pScanEnd = haveSps ? position : length;
    return true;
}

// Writes everything gathered in m_sampleBuffer as one sample. The input methods call it once at
// the end of their data, so each call to them has to bring exactly one whole picture.
void CFileMP4::WriteVideoSampleBuffer(int duration) {
    if (m_sampleBuffer.getlen() == 0) return;
    // A negative duration gets the frame duration, never "none": with several durations in
    // the table that would become an all-ones entry.
    u64 sampleDuration = duration >= 0 ? static_cast<u64>(duration) : m_frameDuration;
    m_pFile->WriteSample(m_video.trackId, m_sampleBuffer.getbuffer(), m_sampleBuffer.getlen(),
                         sampleDuration, 0, m_isSyncPicture != 0);
    NoteWriteError();
    // The three lists run parallel to the samples of the track, which ApplyCompositionOffsets
    // depends on, so they grow only after a successful write. m_videoTime is the decode time:
    // durations of 3600 give 0, 3600, 7200.
    if (!m_writeFailed) {
        m_videoSampleCount++;
        m_videoTimes.push_back(m_videoTime);
        m_videoPocs.push_back(m_h264.pic_order_cnt);
        m_videoIdr.push_back(m_h264.nal_unit_type == 5 ? 1 : 0);
        m_videoTime += sampleDuration;
    }
    // DpbAdd needs the sync flag of this picture, so the flag is cleared only afterwards. Emptying
    // the buffer with n 0 keeps its memory for the next picture.
    DpbAdd(&m_dpb, static_cast<int>(m_h264.frame_num), m_isSyncPicture);
    m_isSyncPicture = 0;
    m_sampleBuffer.writebuffer(nullptr, 0);
}

int CFileMP4::AddVideo_x264(const u8* data, u32 length, int duration) {
    // m_ended alone does not refuse the data, because EndWrite sets it first and then sends the
    // parked frames through this method. Input is refused once the file itself has ended writing.
    if (length == 0 || !data || !m_pFile || (m_ended && m_pFile->m_writeEnded)) return 0;
    if (m_writeFailed) return 0;
    u32 position = 0;
    if (!m_videoStarted || !m_video.trackId) {
        if (!StartVideoTrack(data, length, &position)) return 0;
    }
    while (position < length) {
        u32 startCode = StartCodeLength(data + position, length - position);
        if (!startCode) {
            u32 next = NextStartCode(data, length, position);
            // Bytes with no further start code after them belong to no unit and are ignored.
            if (next >= length || next <= position) break;
            position = next;
            continue;
        }
        u32 nalStart = position + startCode;
        u32 nalEnd = NextStartCode(data, length, nalStart);
        if (nalEnd < nalStart) nalEnd = length;
        // This has to come before the switch, because h264_slice_is_idr judges the slice from the
        // state left in m_h264.
        h264_detect_boundary(data + position, length - position, &m_h264);
        // A start code at the very end of the data leaves no header byte to read. The type is then
        // 0 and the length 0, so nothing is stored.
        u8 type = nalStart < length ? data[nalStart] & 0x1F : 0;
        u32 nalLength = nalEnd - nalStart;
        bool keep = true;
        // Slices set the sync flag. Supplemental information (6), access unit delimiters (9) and
        // filler (12) are left out of the sample. Parameter sets (7 and 8) are added to the track
        // and also stay in the sample, since keep remains true. Their length is passed as u16, so
        // a longer one is not added to the track.
        switch (type) {
            case 1:
            case 2:
            case 3:
            case 4:
            case 5:
                m_isSyncPicture = h264_slice_is_idr(m_h264) ? 1 : 0;
                break;
            case 6:
            case 9:
            case 12:
                keep = false;
                break;
            case 7:
                if (nalLength <= 0xFFFF)
                    m_pFile->AddH264SequenceParameterSet(m_video.trackId, data + nalStart,
                                                         static_cast<u16>(nalLength));
                break;
            case 8:
                if (nalLength <= 0xFFFF)
                    m_pFile->AddH264PictureParameterSet(m_video.trackId, data + nalStart,
                                                        static_cast<u16>(nalLength));
                break;
            default:
                break;
        }
        if (keep && nalLength > 0) {
            // The start code is replaced by the unit's length, high byte first: a unit of 300
            // bytes gets 00 00 01 2C.
            u8 prefix[4] = {static_cast<u8>(nalLength >> 24), static_cast<u8>(nalLength >> 16),
                            static_cast<u8>(nalLength >> 8), static_cast<u8>(nalLength)};
            if (!m_sampleBuffer.writebuffer_end(prefix, 4) ||
                !m_sampleBuffer.writebuffer_end(data + nalStart, nalLength)) {
                // No memory for the sample: it is dropped whole, never written in part.
                m_sampleBuffer.writebuffer(nullptr, 0);
                return 0;
            }
            m_videoStarted = 1;
        }
        position = nalEnd;
    }
    WriteVideoSampleBuffer(duration);
    return 1;
}

// Splits the data like AddVideo_x264 but builds a different sample: parameter sets go to the track
// only, types 6 and 9 are kept, and of the remaining types only filler (12) is dropped. It refuses
// input as soon as m_ended is set, so it cannot take over the parked frames in EndWrite.
int CFileMP4::AddVideo_x264_startbysize(const u8* data, u32 length, int duration) {
    if (length == 0 || !data || !m_pFile || m_ended || m_writeFailed) return 0;
    u32 position = 0;
    if (!m_videoStarted || !m_video.trackId) {
        if (!StartVideoTrack(data, length, &position)) return 0;
    }
    while (position < length) {
        u32 startCode = StartCodeLength(data + position, length - position);
        if (!startCode) {
            u32 next = NextStartCode(data, length, position);
            if (next >= length || next <= position) break;
            position = next;
            continue;
        }
        u32 nalStart = position + startCode;
        u32 nalEnd = NextStartCode(data, length, nalStart);
        if (nalEnd < nalStart) nalEnd = length;
        h264_detect_boundary(data + position, length - position, &m_h264);
        u8 type = nalStart < length ? data[nalStart] & 0x1F : 0;
        u32 nalLength = nalEnd - nalStart;
        bool keep = type != 12;
        if (type >= 1 && type <= 5) m_isSyncPicture = h264_slice_is_idr(m_h264) ? 1 : 0;
        if (type == 7 || type == 8) {
            keep = false;
            if (nalLength <= 0xFFFF) {
                if (type == 7)
                    m_pFile->AddH264SequenceParameterSet(m_video.trackId, data + nalStart,
                                                         static_cast<u16>(nalLength));
                else
                    m_pFile->AddH264PictureParameterSet(m_video.trackId, data + nalStart,
                                                        static_cast<u16>(nalLength));
            }
        }
        if (keep && nalLength > 0) {
            u8 prefix[4] = {static_cast<u8>(nalLength >> 24), static_cast<u8>(nalLength >> 16),
                            static_cast<u8>(nalLength >> 8), static_cast<u8>(nalLength)};
            if (!m_sampleBuffer.writebuffer_end(prefix, 4) ||
                !m_sampleBuffer.writebuffer_end(data + nalStart, nalLength)) {
                m_sampleBuffer.writebuffer(nullptr, 0);
                return 0;
            }
        }
        position = nalEnd;
    }
    WriteVideoSampleBuffer(duration);
    return 1;
}

// --- audio ---

int CFileMP4::AddAudioSample(const u8* data, u32 length, enumRuvCodecKind kind, int duration) {
    m_audioKind = kind;
    m_audio.hasData = 1;
    if (kind == RUV_AUDIO_AAC) return AddAudioSample_aac(data, length, duration);
    return 0;
}

// The first call creates the track from the first ADTS header found in the data, not from the
// audio values given at creation. If none is found, 0 is returned and no track exists yet, so a
// later call can try again.
int CFileMP4::AddAudioSample_aac(const u8* data, u32 length, int duration) {
    if (!m_pFile || !data || length == 0 || m_ended || m_writeFailed) return 0;
    // LoadNextAdtsHeader takes the length as an int, and a larger value would turn negative in the
    // cast.
    if (length > 0x7FFFFFFF) return 0;
    if (!m_audio.trackId) {
        u8 header[10];
        if (!Caac::LoadNextAdtsHeader(data, static_cast<int>(length), header)) return 0;
        u32 rate = MP4ES_AdtsGetSamplingRate(header);
        u8 profile = MP4ES_AdtsGetProfile(header);
        u8 channels = MP4ES_AdtsGetChannels(header);
        if (rate == 0) return 0;  // a reserved rate index names no stream
        // Durations on this track count samples, which is why the frame duration is 1024. At 44100
        // Hz that is about 23.2 ms.
        m_audio.trackId = m_pFile->AddAudioTrack(rate, kAacFrameDuration, 0x40);
        if (!m_audio.trackId) return 0;
        m_pFile->SetAudioProfileLevel(0x0F);
        u8* config = nullptr;
        u32 configLength = 0;
        // The configuration block belongs to this method and is released with std::free rather
        // than MP4Free, as soon as the track has received it.
        if (MP4ES_AacGetConfiguration2(&config, &configLength, profile, rate, channels)) {
            m_pFile->SetTrackESConfiguration(m_audio.trackId, config, configLength);
            std::free(config);
        }
    }
    if (!m_aacFrame) {
        m_aacFrame = static_cast<u8*>(MP4Malloc(kAacFrameCapacity));
        if (!m_aacFrame) return 0;
    }
    // A negative duration means the track's own frame duration, also after the durations
    // varied ("none" would take the duration of the sample before).
    u64 sampleDuration = duration >= 0 ? static_cast<u64>(duration) : kAacFrameDuration;
    const u8* position = data;
    const u8* end = data + length;
    // One call may bring several frames, and each becomes a sample of its own with the same
    // duration. Nothing is carried over to the next call, so a frame has to arrive whole. A null
    // next, or one that does not advance, ends the loop instead of repeating the frame.
    while (position < end) {
        u32 frameLength = 0;
        const u8* next = nullptr;
        if (!Caac::LoadNextAacFrame(position, static_cast<u32>(end - position), m_aacFrame,
                                    &frameLength, true, &next))
            break;
        m_pFile->WriteSample(m_audio.trackId, m_aacFrame, frameLength, sampleDuration, 0, true);
        NoteWriteError();
        if (m_writeFailed) break;
        m_audioSampleCount++;
        if (!next || next <= position) break;
        position = next;
    }
    return 1;
}

// --- raw input ---

int CFileMP4::addH264Track(u32 profile, u32 compatibility, u32 level, u32 lengthSizeMinusOne,
                           const u8* sps, u32 spsLength, const u8* pps, u32 ppsLength) {
    // For input that is already split: nothing is parsed, and the size is the one given at
    // creation. Later calls reuse the track but still add their parameter sets. lengthSizeMinusOne
    // has to describe the length prefixes in the samples passed to writeVideoSample, which are
    // written unchanged.
    if (!m_pFile) return 0;
    if (!m_video.trackId) {
        m_video.trackId = m_pFile->AddH264VideoTrack(
            m_video.timeScale, m_frameDuration, static_cast<u16>(m_video.width),
            static_cast<u16>(m_video.height), static_cast<u8>(profile),
            static_cast<u8>(compatibility), static_cast<u8>(level),
            static_cast<u8>(lengthSizeMinusOne));
    }
    if (sps && spsLength && spsLength <= 0xFFFF)
        m_pFile->AddH264SequenceParameterSet(m_video.trackId, sps, static_cast<u16>(spsLength));
    if (pps && ppsLength && ppsLength <= 0xFFFF)
        m_pFile->AddH264PictureParameterSet(m_video.trackId, pps, static_cast<u16>(ppsLength));
    return 1;
}

int CFileMP4::addAACTrack(const u8* config, u32 configLength, u32 sampleRate) {
    if (!m_pFile) return 0;
    if (!m_audio.trackId) {
        // A sample rate of 0 asks for the one encoded in the configuration bytes. Once the track
        // exists, further calls change nothing.
        if (sampleRate == 0) sampleRate = MP4ES_AacConfigGetSamplingRate(config, configLength);
        m_audio.trackId = m_pFile->AddAudioTrack(sampleRate, kAacFrameDuration, 0x40);
        m_pFile->SetTrackESConfiguration(m_audio.trackId, config, configLength);
    }
    return 1;
}

// Samples written here are not entered in the time, picture order and IDR lists.
// ApplyCompositionOffsets then finds fewer than two entries or a count that differs from the
// track's, and leaves the track as it is.
void CFileMP4::writeVideoSample(const u8* data, u32 offset, u32 length, bool isSync) {
    if (!m_pFile || m_writeFailed) return;
    m_pFile->WriteSample(m_video.trackId, data + offset, length, kMP4NoDuration, 0, isSync);
    NoteWriteError();
}

void CFileMP4::writeAudioSample(const u8* data, u32 offset, u32 length) {
    if (!m_pFile || m_writeFailed) return;
    m_pFile->WriteSample(m_audio.trackId, data + offset, length, kMP4NoDuration, 0, true);
    NoteWriteError();
}

// --- ending ---

void CFileMP4::EndWrite(const char* model) {
    // Runs once, so Close can call it again after an explicit EndWrite. The flag is set before the
    // remaining samples are written, which is why AddVideo_x264 also asks whether the file has
    // ended writing.
    if (m_ended) return;
    m_ended = 1;
    if (m_format == 2) return;
    // H.264 input empties the buffer at the end of each picture, so only another kind of video can
    // still have a sample waiting here. For the player format its offset and size are appended to
    // m_videoBlocks as a pair.
    if (m_sampleBuffer.getlen() && m_videoKind != RUV_VIDEO_H264 && m_pFile) {
        u32 offset = 0;
        u32 size = 0;
        bool sync = MP4ES_Mpeg4GetVopType(m_sampleBuffer.getbuffer(), m_sampleBuffer.getlen()) == 1;
        m_pFile->WriteSample(m_video.trackId, m_sampleBuffer.getbuffer(), m_sampleBuffer.getlen(),
                             m_pendingDuration, 0, sync, &offset, &size);
        NoteWriteError();
        if (m_playerFormat && size) {
            m_videoBlocks.push_back(offset);
            m_videoBlocks.push_back(size);
        }
        m_sampleBuffer.freebuffer();
    }
    m_pendingDuration = 0;
    if (!m_pFile) return;
    // Frames still parked because no duration ever came are written with the durations
    // they had (0 for none): nothing handed in is lost.
    if (!m_tempVideo.empty()) {
        std::vector<std::unique_ptr<CTempVideoBuffer>> parked;
        // The frames go straight to AddVideo_x264, as AddVideoFrame would only park them again
        // while m_frameDuration is 0.
        parked.swap(m_tempVideo);
        m_tempVideoCount = 0;
        for (auto& frame : parked)
            AddVideo_x264(frame->m_data, frame->m_size,
                          frame->m_duration > 0 ? frame->m_duration : 0);
    }
    // This needs the complete list of samples, so it follows the parked frames, and it changes the
    // track's tables, so it precedes the EndWrite of the file.
    ApplyCompositionOffsets();
    if (m_pMatrix && m_video.trackId) m_pFile->SetMatrix(m_video.trackId, m_pMatrix);
    m_pFile->EndWrite();
    if (m_playerFormat) {
        // Only the low 32 bits are used. The subtraction of 8 is skipped for positions up to 7,
        // where it would wrap: 100 becomes 92, while 5 stays 5.
        u64 esds = m_pFile->m_esdsPos & 0xFFFFFFFF;
        m_esdsVolPos = static_cast<u32>(esds > 7 ? esds - 8 : esds);
    }
    // The header rewrite and the trailing boxes go through the open file.
    m_pFile->RewriteMdatHeader();
    if (m_playerFormat) {
        Append_SkipBlock(m_createFileName, m_createFileNameW, model);
        Append_FreeBlock(m_createFileName, m_createFileNameW);
    }
    // A file is closed and m_pFile deleted, after which calls that test the pointer return at
    // once. A recording in memory keeps m_pFile, so that its data can still be read until Close.
    if (!m_onMemory) {
        // Closing can itself bring up a write error, so the error state is checked once more and
        // the system error saved before the object that holds it is deleted.
        if (!m_pFile->CloseStream()) NoteWriteError();
        if (m_pFile->HasIOError()) m_writeFailed = true;
        KeepSystemError();
        delete m_pFile;
        m_pFile = nullptr;
    }
}

void CFileMP4::ApplyCompositionOffsets() {
    size_t n = m_videoPocs.size();
    MP4Track* pTrack = m_pFile->GetTrack(m_video.trackId);
    // One picture has nothing to reorder, and the lists can be matched with the track only if
    // their count equals its number of samples.
    if (n < 2 || !pTrack || pTrack->GetNumberOfSamples() != n) return;
    // Within each run from one IDR picture to the next, the k-th picture to be shown takes
    // the k-th decode time; a constant delay keeps every offset non-negative.
    std::vector<u64> shown(n);
    std::vector<size_t> order;
    bool reordered = false;
    // Picture order counts start over at an IDR picture, so they can be compared only within a
    // run. The first run begins at sample 0 whether or not that is an IDR picture.
    for (size_t start = 0; start < n;) {
        size_t end = start + 1;
        while (end < n && !m_videoIdr[end]) end++;
        order.resize(end - start);
        for (size_t i = start; i < end; i++) order[i - start] = i;
        // Stable sorting leaves pictures with equal counts in decode order, so they are not
        // mistaken for reordered ones.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return m_videoPocs[a] < m_videoPocs[b]; });
        for (size_t k = 0; k < order.size(); k++) {
            shown[order[k]] = m_videoTimes[start + k];
            if (order[k] != start + k) reordered = true;
        }
        start = end;
    }
    if (!reordered) return;
    u64 delay = 0;
    // The delay is the largest amount by which a picture would be shown before it is decoded. The
    // comparison comes first because the values are unsigned and a negative difference would wrap.
    for (size_t i = 0; i < n; i++) {
        if (m_videoTimes[i] > shown[i] && m_videoTimes[i] - shown[i] > delay)
            delay = m_videoTimes[i] - shown[i];
    }
    std::vector<u64> offsets(n);
    // With decode times 0, 3600, 7200, 10800 and order counts 0, 6, 2, 4, the shown times are 0,
    // 10800, 3600, 7200. The delay is 3600 and the offsets become 3600, 10800, 0, 0.
    for (size_t i = 0; i < n; i++) offsets[i] = shown[i] + delay - m_videoTimes[i];
    pTrack->SetAllRenderingOffsets(offsets.data(), static_cast<u32>(n));
    // The presentation starts at the first picture shown, not "delay" later.
    MP4EditId edit = pTrack->AddEdit(1);
    if (edit) {
        // In that example the first picture is shown at media time 3600, so the edit starts there
        // and playback begins at once.
        m_pFile->SetTrackEditMediaStart(m_video.trackId, edit, delay);
        m_pFile->SetTrackEditDuration(
            m_video.trackId, edit,
            m_pFile->GetTrackIntegerProperty(m_video.trackId, "tkhd.duration"));
    }
}

// After a recording to a file, EndWrite has normally deleted m_pFile and nothing remains to be
// done. The block below serves the cases where it is still open, such as a recording in memory,
// whose data is gone after this call.
void CFileMP4::Close(const char* model) {
    FreeReadTables();
    EndWrite(model);
    if (m_pFile) {
        m_pFile->Close();
        if (m_pFile->HasIOError()) m_writeFailed = true;
        KeepSystemError();
        delete m_pFile;
        m_pFile = nullptr;
    }
}

void CFileMP4::AppendBlock(const u8* bytes, u32 length) {
    if (m_pFile) m_pFile->AppendBytes(bytes, length);
}

int CFileMP4::ReadOnMemory(u8* buffer, int length) {
    // A negative length is refused before the cast to u32, where -1 would become 4294967295.
    if (!m_pFile || !m_pFile->m_dataStream || length <= 0) return 0;
    return static_cast<int>(m_pFile->m_dataStream->_DequeRead(buffer, static_cast<u32>(length)));
}

int CFileMP4::LengthOnMemory() {
    if (!m_pFile) return 0;
    u64 length = m_pFile->GetLengthOnMemory();
    // The result is an int, so a longer recording is reported as 0x7FFFFFFF rather than as a
    // negative number.
    return length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
}

u8* CFileMP4::GetHeadDataOnMemory(u32* pLength) {
    if (!m_pFile) {
        if (pLength) *pLength = 0;
        return nullptr;
    }
    return m_pFile->GetHeadOnMemory(pLength);
}

u8* CFileMP4::GetTailMoovOnMemory(u32* pLength) {
    if (!m_pFile) {
        if (pLength) *pLength = 0;
        return nullptr;
    }
    return m_pFile->GetTailMoovOnMemory(pLength);
}

void CFileMP4::WriteLogMessage(const char*, int) {}

// --- stream inspection ---

void CFileMP4::FillADTSHeader(u8* out, u32 frameLength, const u8* config, u32 objectType) {
    // Writes exactly seven bytes to out and reads two from config. frameLength counts the header
    // as well as the payload and must stay below 8192, because higher bits are lost. MPEG-4 AAC LC
    // at 44100 Hz with two channels and a frame length of 300 gives FF F1 50 80 25 9F FC.
    u32 rate = MP4ES_AacConfigGetSamplingRate(config, 2);
    u8 channels = MP4ES_AacConfigGetChannels(config, 2);
    bool mpeg2 = objectType >= 0x66 && objectType <= 0x68;
    // ADTS stores the profile as the audio object type minus one, so AAC LC, type 2, becomes 1.
    // For the MPEG-2 types 0x66 to 0x68 the distance from 0x66 gives the same numbering.
    u8 profile = mpeg2 ? static_cast<u8>(objectType - 0x66)
                       : static_cast<u8>(MP4ES_AacConfigGetAudioObjectType(config, 2) - 1);
    u8 index = MP4ES_AdtsFindSamplingRateIndex(rate);
    out[0] = 0xFF;
    out[1] = static_cast<u8>(0xF0 | (mpeg2 ? 0x08 : 0) | 0x01);
    out[2] = static_cast<u8>(((profile & 3) << 6) | ((index & 0x0F) << 2) | ((channels >> 2) & 1));
    out[3] = static_cast<u8>(((channels & 3) << 6) | ((frameLength >> 11) & 3));
    out[4] = static_cast<u8>(frameLength >> 3);
    out[5] = static_cast<u8>(((frameLength & 7) << 5) | 0x1F);
    out[6] = 0xFC;
}

int CFileMP4::GetResolutionFromSEQNalUnit(const u8* data, u32 length, u32* pWidth, u32* pHeight,
                                          bool bare) {
    // With bare set, data is the parameter set itself without a start code; otherwise the first
    // one in the stream is searched for. 0 means that parsing failed. If no set is found the
    // result is 1 and both outputs stay untouched, so the caller has to initialise them.
    h264_decode_t dec{};
    if (bare) {
        if (h264_read_seq_info(data, length, &dec, false) == -1) return 0;
    } else {
        u32 position = 0;
        bool found = false;
        while (position < length) {
            u32 startCode = StartCodeLength(data + position, length - position);
            if (startCode && position + startCode < length &&
                (data[position + startCode] & 0x1F) == 7) {
                found = true;
                break;
            }
            if (startCode) {
                position++;
                continue;
            }
            u32 next = NextStartCode(data, length, position);
            if (next >= length || next <= position) break;
            position = next;
        }
        if (!found) return 1;
        if (h264_read_seq_info(data + position, length - position, &dec, true) == -1) return 0;
    }
    if (pWidth) *pWidth = dec.pic_width;
    if (pHeight) *pHeight = dec.pic_height;
    return 1;
}

int SetEsdsConfig(Cfile_mp4* pFile, MP4TrackId trackId, const u8* pConfig, u32 configSize,
                  u8** ppStored) {
    *ppStored = nullptr;
    if (!pConfig && configSize) return 0;
    // Copies the configuration without its user data sections, which start with 00 00 01 B2. The
    // output never exceeds the input, so one block of configSize is enough. It goes to the caller
    // through ppStored, and the return value is the length used.
    u8* stored = static_cast<u8*>(MP4Malloc(configSize ? configSize : 1));
    if (!stored) return 0;
    u32 head = configSize < 4 ? configSize : 4;
    std::memcpy(stored, pConfig, head);
    u32 length = head;
    u32 window = 0;
    for (u32 i = 0; i < head; i++) window = (window << 8) | pConfig[i];
    bool skipping = false;
    for (u32 i = head; i < configSize; i++) {
        window = (window << 8) | pConfig[i];
        // window holds the last four bytes. B2 is tested first because the second condition would
        // match it too. The 00 00 01 before B2 is already stored and serves the next section,
        // whose own prefix is skipped: 00 00 01 20 AA 00 00 01 B2 55 00 00 01 B6 becomes 00 00 01
        // 20 AA 00 00 01 B6.
        if (window == 0x000001B2)
            skipping = true;
        else if ((window >> 8) == 0x000001)
            skipping = false;
        if (!skipping) stored[length++] = pConfig[i];
    }
    // The 00 00 01 that opened a run the data ends in has nothing left to prefix.
    if (skipping) length = length >= 3 ? length - 3 : 0;
    if (pFile) pFile->SetTrackESConfiguration(trackId, stored, length);
    *ppStored = stored;
    return static_cast<int>(length);
}

void CFileMP4::_ConvertEdian(u8* bytes, u32 n) {
    // Reverses the bytes in place by swapping from both ends: 12 34 56 78 becomes 78 56 34 12.
    // With an odd n the middle byte stays, and n of 0 or 1 changes nothing.
    for (u32 i = 0; i < n / 2; i++) {
        u8 t = bytes[i];
        bytes[i] = bytes[n - 1 - i];
        bytes[n - 1 - i] = t;
    }
}

// --- the file type box of the file object ---

void Cfile_mp4::MakeFtypAtom(char* majorBrand, u32 minorVersion, char** compatibleBrands,
                             u32 compatibleBrandsCount, int index) {
    // An existing box is reused and index ignored; it matters only for a new one, where a negative
    // value means the front. Without a major brand the method stops there and leaves the box's
    // values as they are.
    Catom* pFtyp = FindAtom("ftyp");
    if (!pFtyp)
        pFtyp = InsertChildAtom(m_pRootAtom, "ftyp", index < 0 ? 0 : static_cast<u32>(index));
    if (!majorBrand) return;
    Catom_property* pMajorBrandProperty = nullptr;
    pFtyp->FindProperty("ftyp.majorBrand", &pMajorBrandProperty);
    MP4_ASSERT(pMajorBrandProperty && pMajorBrandProperty->GetType() == String);
    static_cast<Catom_property_string*>(pMajorBrandProperty)->SetValue(majorBrand);
    Catom_property* pMinor = nullptr;
    if (pFtyp->FindProperty("ftyp.minorVersion", &pMinor) && pMinor->GetType() == I32)
        static_cast<Catom_property_integer*>(pMinor)->SetValue(minorVersion);
    Catom_property* pCompatibleBrandsCountProperty = nullptr;
    pFtyp->FindProperty("ftyp.compatibleBrandsCount", &pCompatibleBrandsCountProperty);
    MP4_ASSERT(pCompatibleBrandsCountProperty && pCompatibleBrandsCountProperty->GetType() == I32);
    Catom_property* pBrandProperty = nullptr;
    pFtyp->FindProperty("ftyp.compatibleBrands.brand", &pBrandProperty);
    MP4_ASSERT(pBrandProperty && pBrandProperty->GetType() == String);
    Catom_property_string* pBrands = static_cast<Catom_property_string*>(pBrandProperty);
    // Existing entries are overwritten before new ones are added. With three old brands and two
    // new ones, both are replaced and SetCount(2) drops the third; a null list drops them all.
    u32 old = pBrands->GetCount();
    u32 n = compatibleBrands ? compatibleBrandsCount : 0;
    for (u32 i = 0; i < n; i++) {
        if (i < old)
            pBrands->SetValue(compatibleBrands[i], i);
        else
            pBrands->AddValue(compatibleBrands[i]);
    }
    if (n != old) {
        pBrands->SetCount(n);
        Catom_property_integer* pCount =
            static_cast<Catom_property_integer*>(pCompatibleBrandsCountProperty);
        // The count property has to match the number of brands, but it may be read-only. It is
        // unlocked for this one change and then gets back the state it had.
        bool readOnly = pCount->IsReadOnly();
        pCount->SetReadOnly(false);
        pCount->SetValue(n);
        pCount->SetReadOnly(readOnly);
    }
}
