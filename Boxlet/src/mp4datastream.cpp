// The stdio stream under a file object, with 64-bit positions and a flush after each write.
#include "mp4datastream.h"

#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

Mp4DataStream::Mp4DataStream()
    : m_file(nullptr),
      m_path{},
      m_length(0),
      m_position(0),
      m_queueReadOffset(0),
      m_mdatStart(0),
      m_moovStart(0),
      m_appending(false),
      m_headData(nullptr),
      m_headSize(0) {}

Mp4DataStream::~Mp4DataStream() {
    _fclose();
    MP4Free(m_headData);
}

bool Mp4DataStream::_fopen(const char* path, const char* mode, bool openFile) {
    if (!path) return false;
    size_t length = std::strlen(path);
    if (length >= kPathSize) return false;
    std::memcpy(m_path, path, length + 1);
    if (!openFile) return true;
    _fclose();
    m_file = std::fopen(path, mode);
    return m_file != nullptr;
}

void Mp4DataStream::_fclose() {
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

u32 Mp4DataStream::_fwrite(const void* bytes, u32 count) {
    if (!m_file) return 0;
    size_t written = std::fwrite(bytes, 1, count, m_file);
    if (std::fflush(m_file) != 0) return 0;
    return static_cast<u32>(written);
}

u32 Mp4DataStream::_fread(void* buffer, u32 count) {
    if (!m_file) return 0;
    return static_cast<u32>(std::fread(buffer, 1, count, m_file));
}

u64 Mp4DataStream::_getposition() {
    if (!m_file) return m_position;
    off_t position = ftello(m_file);
    if (position < 0) return ~(u64)0;
    return static_cast<u64>(position);
}

bool Mp4DataStream::_setposition(u64 position) {
    if (!m_file) {
        m_position = position;
        return true;
    }
    if (position > static_cast<u64>(INT64_MAX)) return false;
    return fseeko(m_file, static_cast<off_t>(position), SEEK_SET) == 0;
}

u64 Mp4DataStream::_getfilelength() {
    if (!m_file) return m_length;
    struct stat info;
    if (fstat(fileno(m_file), &info) != 0) return 0;
    return static_cast<u64>(info.st_size);
}

void Mp4DataStream::BeginMDATAppend() {
    m_appending = true;
    m_mdatStart = m_length;
}

void Mp4DataStream::EndMDATAppend() {
    m_appending = false;
    m_moovStart = m_length;
}

u8* Mp4DataStream::_GetHeadData(u32* pSize) {
    if (!m_headData && m_mdatStart > 0) {
        u32 size = static_cast<u32>(m_mdatStart);
        m_headData = static_cast<u8*>(MP4Calloc(size));
        if (m_headData) {
            u64 saved = m_position;
            m_position = 0;
            m_headSize = _fread(m_headData, size);
            m_position = saved;
        }
    } else if (m_headData) {
        m_headSize = static_cast<u32>(m_mdatStart);
    }
    if (pSize) *pSize = m_headSize;
    return m_headData;
}

u8* Mp4DataStream::_GetMoovData(u32* pSize) {
    u64 size = m_length > m_moovStart ? m_length - m_moovStart : 0;
    u8* data = static_cast<u8*>(MP4Calloc(size ? static_cast<size_t>(size) : 1));
    u32 read = 0;
    if (data && size) {
        u64 saved = m_position;
        m_position = m_moovStart;
        read = _fread(data, static_cast<u32>(size));
        m_position = saved;
    }
    if (pSize) *pSize = read;
    return data;
}
