// The stdio stream under a file object, with 64-bit positions, a flush after each write and
// reads from a window of the file.
#include "mp4datastream.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

size_t PlainWrite(const void* bytes, size_t size, size_t count, FILE* file) {
    return std::fwrite(bytes, size, count, file);
}

ssize_t PlainRead(int fd, void* buffer, size_t count, off_t offset) {
    return pread(fd, buffer, count, offset);
}

int NoHook(Mp4DataStream::FileCall) {
    return 0;
}

// Read by every write of every stream, whatever thread owns it; set by tests.
std::atomic<Mp4DataStream::WriteCall> g_writeCall{PlainWrite};
std::atomic<Mp4DataStream::ReadCall> g_readCall{PlainRead};
std::atomic<Mp4DataStream::CallHook> g_callHook{NoHook};

// 0 when the call may run, else the error it fails with (errno set).
int Hook(Mp4DataStream::FileCall call) {
    int error = g_callHook.load(std::memory_order_relaxed)(call);
    if (error) errno = error;
    return error;
}

}  // namespace

void Mp4DataStream::SetWriteCall(WriteCall call) {
    g_writeCall.store(call ? call : PlainWrite, std::memory_order_relaxed);
}

void Mp4DataStream::SetReadCall(ReadCall call) {
    g_readCall.store(call ? call : PlainRead, std::memory_order_relaxed);
}

void Mp4DataStream::SetCallHook(CallHook hook) {
    g_callHook.store(hook ? hook : NoHook, std::memory_order_relaxed);
}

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

void Mp4DataStream::Opened(const char* mode) {
    // Writes go out unbuffered, each at once, and a failed one leaves nothing behind that a
    // later write could drag along; reads come from the stream's own window, so stdio keeps
    // no buffer for either.
    setvbuf(m_file, nullptr, _IONBF, 0);
    // The position is kept here, so that asking for it costs no system call; appending
    // streams start wherever the file ends and ask the first time.
    m_appends = mode && std::strchr(mode, 'a');
    m_filePosition = 0;
    m_filePositionKnown = !m_appends;
    m_descriptorPosition = 0;
    m_descriptorPositionKnown = !m_appends;
    m_fileLengthKnown = false;
    m_windowSize = 0;
}

bool Mp4DataStream::_fopen(const char* path, const char* mode, bool openFile) {
    if (!path) return false;
    size_t length = std::strlen(path);
    if (length >= kPathSize) {
        errno = ENAMETOOLONG;
        NoteError(errno);
        return false;
    }
    std::memcpy(m_path, path, length + 1);
    if (!openFile) return true;
    _fclose();
    m_file = std::fopen(path, mode);
    if (!m_file) {
        NoteError(errno);
        return false;
    }
    // A directory opens for reading, and then reads as nothing: it is no file.
    struct stat info;
    if (fstat(fileno(m_file), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fclose(m_file);
        m_file = nullptr;
        errno = EISDIR;
        NoteError(errno);
        return false;
    }
    Opened(mode);
    return true;
}

bool Mp4DataStream::_fdopen(int fd, const char* path) {
    size_t length = path ? std::strlen(path) : 0;
    if (!path || length >= kPathSize) {
        NoteError(ENAMETOOLONG);
        close(fd);
        return false;
    }
    std::memcpy(m_path, path, length + 1);
    _fclose();
    m_file = fdopen(fd, "w+b");
    if (!m_file) {
        NoteError(errno);
        close(fd);
        return false;
    }
    // A new file, at its start.
    Opened("w+b");
    return true;
}

bool Mp4DataStream::_fclose() {
    if (!m_file) return true;
    bool ok = SetDeferredFlush(false);
    int hooked = Hook(FileCall::Close);
    if (std::fclose(m_file) != 0 || hooked) {
        NoteError(hooked ? hooked : errno);
        ok = false;
    }
    m_file = nullptr;
    m_journal.End();
    MP4Free(m_window);
    m_window = nullptr;
    m_windowCapacity = 0;
    m_windowSize = 0;
    return ok;
}

u32 Mp4DataStream::WriteHere(const void* bytes, u32 count) {
    if (!m_filePositionKnown) _getposition();
    if (!m_appends && (!m_descriptorPositionKnown || m_descriptorPosition != m_filePosition)) {
        if (!m_filePositionKnown || Hook(FileCall::Seek) ||
            fseeko(m_file, static_cast<off_t>(m_filePosition), SEEK_SET) != 0) {
            NoteError(m_filePositionKnown ? errno : EIO);
            m_descriptorPositionKnown = false;
            return 0;
        }
        m_descriptorPosition = m_filePosition;
        m_descriptorPositionKnown = true;
    }
    u64 at = m_filePosition;
    // What is overwritten is kept first; a write whose old bytes cannot be kept does not
    // happen.
    if (!m_appends && !m_journal.Save(fileno(m_file), at, count)) {
        NoteError(errno);
        return 0;
    }
    m_wrote = true;
    errno = 0;
    size_t written = Hook(FileCall::Write)
                         ? 0
                         : g_writeCall.load(std::memory_order_relaxed)(bytes, 1, count, m_file);
    if (written != count) NoteError(errno);
    bool flushed = std::fflush(m_file) == 0;
    if (!flushed) NoteError(errno);
    // The window holds the file as it is now.
    u64 windowEnd = m_windowStart + m_windowSize;
    if (written && !m_appends && at < windowEnd && at + written > m_windowStart) {
        u64 from = at > m_windowStart ? at : m_windowStart;
        u64 to = at + written < windowEnd ? at + written : windowEnd;
        std::memcpy(m_window + (from - m_windowStart), static_cast<const u8*>(bytes) + (from - at),
                    static_cast<size_t>(to - from));
    }
    if (written == count && flushed && !m_appends) {
        m_filePosition = at + written;
        m_descriptorPosition = m_filePosition;
        if (m_fileLengthKnown && m_filePosition > m_fileLength) m_fileLength = m_filePosition;
    } else {
        // Where the descriptor stands, and how long the file is, is asked again.
        m_filePositionKnown = false;
        m_descriptorPositionKnown = false;
        m_fileLengthKnown = false;
        m_windowSize = 0;
    }
    if (!flushed) return 0;
    return static_cast<u32>(written);
}

u32 Mp4DataStream::ReadAt(u8* buffer, u32 count, u64 offset) {
    ReadCall read = g_readCall.load(std::memory_order_relaxed);
    u32 done = 0;
    while (done < count) {
        if (offset + done > static_cast<u64>(INT64_MAX)) {
            NoteReadError(EOVERFLOW);
            break;
        }
        ssize_t got =
            read(fileno(m_file), buffer + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            NoteReadError(errno);
            break;
        }
        if (got == 0) break;
        done += static_cast<u32>(got);
    }
    return done;
}

bool Mp4DataStream::FillWindow(u64 offset) {
    constexpr u32 kWindow = 64 * 1024;
    // As large as the file (most box trees are small, and every byte allocated costs under
    // the sanitizers), at most 64 KiB.
    u64 length = _getfilelength();
    u32 capacity = length < kWindow ? static_cast<u32>(length < 64 ? 64 : length) : kWindow;
    if (capacity > m_windowCapacity) {
        MP4Free(m_window);
        m_window = static_cast<u8*>(MP4Malloc(capacity));
        m_windowCapacity = m_window ? capacity : 0;
        m_windowSize = 0;
        if (!m_window) {
            NoteReadError(ENOMEM);
            return false;
        }
    }
    m_windowStart = offset;
    // Up to the end of the file as the stream knows it, with no call to find the end there;
    // past it (the file may have grown) as much as the window holds.
    u32 want = offset < length && length - offset < m_windowCapacity
                   ? static_cast<u32>(length - offset)
                   : m_windowCapacity;
    m_windowSize = ReadAt(m_window, want, offset);
    // A window that holds bytes is kept even when a call failed after them, but the read
    // that asked for them fails: a failed call is never taken for the end of the file.
    return m_windowSize > 0 && m_lastReadError == 0;
}

u32 Mp4DataStream::ReadHere(void* buffer, u32 count) {
    if (!m_filePositionKnown) _getposition();
    if (!m_filePositionKnown) {
        NoteReadError(errno);
        return 0;
    }
    u8* out = static_cast<u8*>(buffer);
    u64 position = m_filePosition;
    u32 done = 0;
    while (done < count && m_lastReadError == 0) {
        if (position >= m_windowStart && position < m_windowStart + m_windowSize) {
            u64 available = m_windowStart + m_windowSize - position;
            u32 n = count - done < available ? count - done : static_cast<u32>(available);
            std::memcpy(out + done, m_window + (position - m_windowStart), n);
            done += n;
            position += n;
            continue;
        }
        // A read larger than the window (a sample) goes straight to the caller's buffer.
        if (m_window && count - done >= m_windowCapacity) {
            u32 got = ReadAt(out + done, count - done, position);
            done += got;
            position += got;
            break;
        }
        if (!FillWindow(position)) break;
    }
    m_filePosition = position;
    return done;
}

u32 Mp4DataStream::_fwrite(const void* bytes, u32 count) {
    if (!m_file) return 0;
    if (m_deferFlush) {
        u64 offset = m_deferPosition - m_deferBase;
        u64 end = offset + count;
        if (end > m_deferCapacity) {
            u64 capacity = m_deferCapacity ? m_deferCapacity : 4096;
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
    return WriteHere(bytes, count);
}

bool Mp4DataStream::FlushDeferred() {
    if (m_deferSize == 0) return true;
    m_filePosition = m_deferBase;
    m_filePositionKnown = true;
    bool ok = true;
    for (u64 done = 0; ok && done < m_deferSize;) {
        u64 left = m_deferSize - done;
        u32 piece = left < (1u << 30) ? static_cast<u32>(left) : (1u << 30);
        ok = WriteHere(m_deferBuffer + done, piece) == piece;
        done += piece;
    }
    m_deferBase += m_deferSize;
    m_deferSize = 0;
    return ok;
}

bool Mp4DataStream::SetDeferredFlush(bool deferred) {
    if (!m_file) return true;
    if (deferred) {
        if (m_deferFlush) return true;
        u64 position = _getposition();
        if (position == ~(u64)0) return false;
        m_deferBase = m_deferPosition = position;
        m_deferSize = 0;
        m_deferFlush = true;
        return true;
    }
    if (!m_deferFlush) return true;
    m_deferFlush = false;
    u64 position = m_deferPosition;
    bool ok = FlushDeferred();
    // The descriptor is moved there by the next write that needs it there.
    m_filePosition = position;
    m_filePositionKnown = true;
    MP4Free(m_deferBuffer);
    m_deferBuffer = nullptr;
    m_deferCapacity = 0;
    return ok;
}

bool Mp4DataStream::_truncate(u64 length) {
    if (!m_file || m_deferFlush) return false;
    std::clearerr(m_file);
    if (length > static_cast<u64>(INT64_MAX)) return false;
    // Everything past the new end that the journal has not kept yet; asking the file its
    // length here could fail and keep nothing.
    if (!m_journal.Save(fileno(m_file), length, UINT64_MAX)) {
        NoteError(errno);
        return false;
    }
    m_wrote = true;
    bool ok =
        !Hook(FileCall::Truncate) && ftruncate(fileno(m_file), static_cast<off_t>(length)) == 0;
    if (!ok) NoteError(errno);
    m_filePosition = length;
    m_filePositionKnown = true;
    m_fileLength = length;
    m_fileLengthKnown = ok;
    if (m_windowStart >= length)
        m_windowSize = 0;
    else if (m_windowStart + m_windowSize > length)
        m_windowSize = static_cast<u32>(length - m_windowStart);
    return ok;
}

bool Mp4DataStream::BeginJournal() {
    if (!m_file) return false;
    struct stat info;
    if (fstat(fileno(m_file), &info) != 0) {
        NoteError(errno);
        return false;
    }
    m_journal.Begin(static_cast<u64>(info.st_size));
    return true;
}

bool Mp4DataStream::Restore() {
    if (!m_file || !m_journal.IsActive()) return false;
    // Gathered bytes never reached the file: they are dropped, not written.
    m_deferFlush = false;
    m_deferSize = 0;
    MP4Free(m_deferBuffer);
    m_deferBuffer = nullptr;
    m_deferCapacity = 0;
    std::clearerr(m_file);
    bool ok = m_journal.Restore(fileno(m_file));
    if (!ok) NoteError(errno);
    // Every cached view of the file is asked again.
    m_filePositionKnown = false;
    m_descriptorPositionKnown = false;
    m_fileLengthKnown = false;
    m_windowSize = 0;
    return ok && Sync();
}

bool Mp4DataStream::Sync() {
    if (!m_file || !m_wrote) return true;
    if (!Hook(FileCall::Sync) && (fdatasync(fileno(m_file)) == 0 || errno == EINVAL)) return true;
    NoteError(errno);
    return false;
}

bool Mp4DataStream::CanSeek() {
    if (!m_file || lseek(fileno(m_file), 0, SEEK_CUR) >= 0) return true;
    NoteError(errno);
    return false;
}

u32 Mp4DataStream::_fread(void* buffer, u32 count) {
    m_lastReadError = 0;
    if (!m_file) return 0;
    if (m_deferFlush) {
        u64 position = m_deferPosition;
        if (!FlushDeferred()) {
            // The bytes to be read did not reach the file.
            m_lastReadError = m_error ? m_error : EIO;
            return 0;
        }
        m_filePosition = position;
        m_filePositionKnown = true;
        u32 read = ReadHere(buffer, count);
        m_deferBase = m_deferPosition = position + read;
        return read;
    }
    return ReadHere(buffer, count);
}

u64 Mp4DataStream::_getposition() {
    if (!m_file) return m_position;
    if (m_deferFlush) return m_deferPosition;
    if (m_filePositionKnown) return m_filePosition;
    off_t position = ftello(m_file);
    if (position < 0) return ~(u64)0;
    m_filePosition = static_cast<u64>(position);
    m_filePositionKnown = true;
    m_descriptorPosition = m_filePosition;
    m_descriptorPositionKnown = true;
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
    // Reads take the position as it is; a write seeks there first.
    m_filePosition = position;
    m_filePositionKnown = true;
    return true;
}

u64 Mp4DataStream::_getfilelength() {
    if (!m_file) return m_length;
    u64 length = m_fileLength;
    if (!m_fileLengthKnown) {
        struct stat info;
        if (fstat(fileno(m_file), &info) != 0) return 0;
        length = m_fileLength = static_cast<u64>(info.st_size);
        // An appending stream's writes land wherever the file ends: asked each time.
        m_fileLengthKnown = !m_appends;
    }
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
