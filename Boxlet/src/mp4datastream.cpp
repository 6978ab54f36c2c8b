// The stdio stream under a file object, with 64-bit positions and a flush after each write.
#include "mp4datastream.h"

#include <unistd.h>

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
      m_deferFlush(false),
      m_deferBase(0),
      m_deferPosition(0),
      m_deferBuffer(nullptr),
      m_deferSize(0),
      m_deferCapacity(0),
      m_filePosition(0),
      m_filePositionKnown(false),
      m_headData(nullptr),
      m_headSize(0) {}

Mp4DataStream::~Mp4DataStream() {
    _fclose();
    MP4Free(m_headData);
    MP4Free(m_deferBuffer);
}

bool Mp4DataStream::_fopen(const char* path, const char* mode, bool openFile) {
    if (!path) return false;
    size_t length = std::strlen(path);
    if (length >= kPathSize) return false;
    std::memcpy(m_path, path, length + 1);
    if (!openFile) return true;
    _fclose();
    m_file = std::fopen(path, mode);
    if (!m_file) return false;
    // A stream that writes keeps no bytes of its own: each write reaches the file at once,
    // and a failed one leaves nothing behind that a later write could drag along. Reading
    // streams take a buffer for their small fields.
    bool writes = std::strchr(mode, 'w') || std::strchr(mode, 'a') || std::strchr(mode, '+');
    if (writes)
        setvbuf(m_file, nullptr, _IONBF, 0);
    else
        setvbuf(m_file, nullptr, _IOFBF, 64 * 1024);
    // The position is kept here, so that asking for it costs no system call; appending
    // streams start wherever the file ends and ask the first time.
    m_filePosition = 0;
    m_filePositionKnown = std::strchr(mode, 'a') == nullptr;
    m_readsOnly = !writes;
    m_fileLengthKnown = false;
    return true;
}

bool Mp4DataStream::_fdopen(int fd, const char* path) {
    size_t length = path ? std::strlen(path) : 0;
    if (!path || length >= kPathSize) {
        close(fd);
        return false;
    }
    std::memcpy(m_path, path, length + 1);
    _fclose();
    m_file = fdopen(fd, "w+b");
    if (!m_file) {
        close(fd);
        return false;
    }
    setvbuf(m_file, nullptr, _IONBF, 0);
    m_readsOnly = false;
    // A new file, at its start.
    m_filePosition = 0;
    m_filePositionKnown = true;
    return true;
}

bool Mp4DataStream::_fclose() {
    if (!m_file) return true;
    bool ok = SetDeferredFlush(false);
    ok = std::fclose(m_file) == 0 && ok;
    m_file = nullptr;
    return ok;
}

u32 Mp4DataStream::_fwrite(const void* bytes, u32 count) {
    if (!m_file) return 0;
    if (m_deferFlush) {
        u64 offset = m_deferPosition - m_deferBase;
        u64 end = offset + count;
        if (end > m_deferCapacity) {
            u64 capacity = m_deferCapacity ? m_deferCapacity : 64 * 1024;
            while (capacity < end) capacity *= 2;
            void* grown = capacity <= SIZE_MAX ? MP4Realloc(m_deferBuffer, capacity) : nullptr;
            if (!grown) return 0;
            m_deferBuffer = static_cast<u8*>(grown);
            m_deferCapacity = capacity;
        }
        if (offset > m_deferSize) std::memset(m_deferBuffer + m_deferSize, 0, offset - m_deferSize);
        std::memcpy(m_deferBuffer + offset, bytes, count);
        if (end > m_deferSize) m_deferSize = end;
        m_deferPosition += count;
        return count;
    }
    size_t written = std::fwrite(bytes, 1, count, m_file);
    bool flushed = std::fflush(m_file) == 0;
    if (written == count && flushed)
        m_filePosition += written;
    else
        m_filePositionKnown = false;
    if (!flushed) return 0;
    return static_cast<u32>(written);
}

bool Mp4DataStream::FlushDeferred() {
    if (m_deferSize == 0) return true;
    bool ok = fseeko(m_file, static_cast<off_t>(m_deferBase), SEEK_SET) == 0 &&
              std::fwrite(m_deferBuffer, 1, m_deferSize, m_file) == m_deferSize &&
              std::fflush(m_file) == 0;
    m_filePosition = m_deferBase + m_deferSize;
    m_filePositionKnown = ok;
    m_deferBase += m_deferSize;
    m_deferSize = 0;
    return ok;
}

bool Mp4DataStream::SetDeferredFlush(bool deferred) {
    if (!m_file) return true;
    if (deferred) {
        if (m_deferFlush) return true;
        off_t position = ftello(m_file);
        if (position < 0) return false;
        m_deferBase = m_deferPosition = static_cast<u64>(position);
        m_deferSize = 0;
        m_deferFlush = true;
        return true;
    }
    if (!m_deferFlush) return true;
    m_deferFlush = false;
    u64 position = m_deferPosition;
    bool ok = FlushDeferred();
    bool sought = fseeko(m_file, static_cast<off_t>(position), SEEK_SET) == 0;
    m_filePosition = position;
    m_filePositionKnown = sought;
    ok = sought && ok;
    MP4Free(m_deferBuffer);
    m_deferBuffer = nullptr;
    m_deferCapacity = 0;
    return ok;
}

bool Mp4DataStream::_truncate(u64 length) {
    if (!m_file || m_deferFlush) return false;
    std::clearerr(m_file);
    if (length > static_cast<u64>(INT64_MAX)) return false;
    bool ok = ftruncate(fileno(m_file), static_cast<off_t>(length)) == 0 &&
              fseeko(m_file, static_cast<off_t>(length), SEEK_SET) == 0;
    m_filePosition = length;
    m_filePositionKnown = ok;
    return ok;
}

u32 Mp4DataStream::_fread(void* buffer, u32 count) {
    if (!m_file) return 0;
    if (m_deferFlush) {
        u64 position = m_deferPosition;
        m_filePositionKnown = false;
        if (!FlushDeferred() || fseeko(m_file, static_cast<off_t>(position), SEEK_SET) != 0)
            return 0;
        m_deferBase = position;
        size_t read = std::fread(buffer, 1, count, m_file);
        m_deferBase = m_deferPosition = position + read;
        m_filePositionKnown = false;
        return static_cast<u32>(read);
    }
    size_t read = std::fread(buffer, 1, count, m_file);
    if (read < count && std::ferror(m_file)) m_filePositionKnown = false;
    m_filePosition += read;
    return static_cast<u32>(read);
}

u64 Mp4DataStream::_getposition() {
    if (!m_file) return m_position;
    if (m_deferFlush) return m_deferPosition;
    if (m_filePositionKnown) return m_filePosition;
    off_t position = ftello(m_file);
    if (position < 0) return ~(u64)0;
    m_filePosition = static_cast<u64>(position);
    m_filePositionKnown = true;
    return m_filePosition;
}

bool Mp4DataStream::_setposition(u64 position) {
    if (!m_file) {
        m_position = position;
        return true;
    }
    if (position > static_cast<u64>(INT64_MAX)) return false;
    if (m_deferFlush) {
        if (position >= m_deferBase && position <= m_deferBase + m_deferSize) {
            m_deferPosition = position;
            return true;
        }
        // Outside the gathered bytes: they go out, and gathering starts again there.
        bool ok = FlushDeferred();
        m_deferBase = m_deferPosition = position;
        return ok;
    }
    bool ok = fseeko(m_file, static_cast<off_t>(position), SEEK_SET) == 0;
    m_filePosition = position;
    m_filePositionKnown = ok;
    return ok;
}

u64 Mp4DataStream::_getfilelength() {
    if (!m_file) return m_length;
    if (m_readsOnly && m_fileLengthKnown) return m_fileLength;
    struct stat info;
    if (fstat(fileno(m_file), &info) != 0) return 0;
    u64 length = static_cast<u64>(info.st_size);
    m_fileLength = length;
    m_fileLengthKnown = m_readsOnly;
    if (m_deferFlush && m_deferBase + m_deferSize > length) length = m_deferBase + m_deferSize;
    return length;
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
