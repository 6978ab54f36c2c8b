// Mp4DataStream: the one stdio stream under a file object. Every write reaches the file at
// once (streams that write are unbuffered), except while writes are deferred. Reads come
// from a window of the file that the stream keeps (one system call for a box tree, not
// several per field); its own writes keep the window up to date, and a position is only
// sought when a write needs it there.
// Without a FILE (on-memory mode) it keeps no bytes: writes report 0, reads deliver 0 bytes
// and only the position counter moves. Positions are 64-bit (fseeko/ftello).
// A stream that changes a file in place can keep a journal of the bytes it overwrites, so
// that a change that failed part way is undone (Restore). The errno of the first system call
// that failed is kept (GetError), and why the last read gave fewer bytes than asked
// (LastReadError).
// Used by one thread at a time, the thread that owns the file object.
#ifndef BOXLET_MP4DATASTREAM_H
#define BOXLET_MP4DATASTREAM_H

#include <cerrno>
#include <climits>
#include <cstdio>
#include <sys/types.h>

#include "mp4journal.h"
#include "mp4util.h"

class Mp4DataStream {
public:
    // The system's limit on a path, its NUL included: a longer one is refused as too long.
    static constexpr size_t kPathSize = PATH_MAX;

    Mp4DataStream();
    ~Mp4DataStream();
    Mp4DataStream(const Mp4DataStream&) = delete;
    Mp4DataStream& operator=(const Mp4DataStream&) = delete;

    // Copies the path; with openFile false stays without a FILE and returns true.
    // A path that does not fit the path buffer is refused (false, ENAMETOOLONG).
    bool _fopen(const char* path, const char* mode, bool openFile);
    // Takes over a descriptor already open for reading and writing (a file created
    // exclusively by its owner); the stream closes it. False (descriptor closed) on failure.
    bool _fdopen(int fd, const char* path);
    // False when buffered bytes could not be written out or the close failed.
    bool _fclose();
    // Bytes written, or 0 when the write or its flush failed.
    u32 _fwrite(const void* bytes, u32 count);
    // While deferred, writes (and seeks among them) are gathered in memory and reach the
    // file in one write when the deferral ends (the movie box is thousands of small
    // fields). False when that write failed.
    bool SetDeferredFlush(bool deferred);
    // Cuts the file at that length and moves there (a sample that did not fit is dropped
    // whole); false when it could not be done.
    bool _truncate(u64 length);
    // The bytes read: fewer than count when a read failed (EINTR is retried, a read that
    // gives part of the bytes is continued) or the file ended first; LastReadError tells which.
    u32 _fread(void* buffer, u32 count);
    // All ones when the position cannot be had.
    u64 _getposition();
    // False when the seek failed.
    bool _setposition(u64 position);
    u64 _getfilelength();

    void BeginMDATAppend();
    void EndMDATAppend();
    u64 _GetDequeRemainLength() const { return m_length - m_queueReadOffset; }
    u32 _DequeRead(void* buffer, u32 count) { return _fread(buffer, count); }
    // The first call reads the bytes before the media data into a buffer the stream keeps.
    u8* _GetHeadData(u32* pSize);
    // A new buffer (the caller frees it with MP4Free) with the bytes from the movie box on.
    u8* _GetMoovData(u32* pSize);

    // The errno of the first system call that failed since the stream was made (open, seek,
    // read, write, flush, truncate, sync, close, reading what a journal keeps); 0 when none did.
    int GetError() const { return m_error; }
    // Why the last _fread gave fewer bytes than asked: the errno of the call that failed, or 0
    // when the file ended first (the stream then stands where it ended).
    int LastReadError() const { return m_lastReadError; }

    // Keeps every byte below the file's present length before it is first overwritten or
    // cut off, until the stream closes; false when the length cannot be had.
    bool BeginJournal();
    bool IsJournaling() const { return m_journal.IsActive(); }
    u64 JournalBytes() const { return m_journal.SavedBytes(); }
    // Puts the file back as it was when the journal began (gathered writes are dropped);
    // false when that failed. The journal stays until the stream closes.
    bool Restore();
    // Makes the writes durable (fdatasync); false when the system reports that they failed.
    bool Sync();
    // Whether the file can be positioned (a pipe or a terminal cannot); false, with the
    // cause kept (ESPIPE), when not. Without a FILE: true.
    bool CanSeek();
    // Whether the stream wrote to its file (or cut it) since it was opened.
    bool HasWritten() const { return m_wrote; }

    // Test seam: the call that writes to the file (fwrite unless set; none restores it),
    // so that a test can make a write fail or fall short. Shared by every stream.
    using WriteCall = size_t (*)(const void* bytes, size_t size, size_t count, FILE* file);
    static void SetWriteCall(WriteCall call);
    // Test seam: the call that reads from the file (pread unless set; none restores it), so
    // that a test can make a read fail, give part of the bytes or end early. Shared by every
    // stream.
    using ReadCall = ssize_t (*)(int fd, void* buffer, size_t count, off_t offset);
    static void SetReadCall(ReadCall call);
    // Test seam: told before each system call that changes the file or its place (none
    // restores the default), so that a test can stop the process there, as a kill or a power
    // loss would, or fail the call: an errno makes it fail with that error, 0 lets it run
    // (a close still closes). Shared by every stream.
    enum class FileCall { Write, Seek, Truncate, Sync, Close };
    using CallHook = int (*)(FileCall call);
    static void SetCallHook(CallHook hook);

    bool HasFile() const { return m_file != nullptr; }
    const char* GetPath() const { return m_path; }
    bool IsAppending() const { return m_appending; }

private:
    FILE* m_file;
    char m_path[kPathSize];
    u64 m_length;
    u64 m_position;
    u64 m_queueReadOffset;
    u64 m_mdatStart;
    u64 m_moovStart;
    bool m_appending;
    bool FlushDeferred();
    // Writes at the logical position (seeking there first when the descriptor stands
    // elsewhere), keeps the window and the length; the bytes written, 0 when the flush failed.
    u32 WriteHere(const void* bytes, u32 count);
    // Reads at the logical position through the window and moves it on; the bytes read.
    u32 ReadHere(void* buffer, u32 count);
    // Fills the window from the file at that offset; false at the end or on an error (kept
    // in m_lastReadError).
    bool FillWindow(u64 offset);
    // Reads at that offset until count bytes came, the file ended or a call failed (EINTR is
    // retried); the bytes read, the failure kept in m_lastReadError.
    u32 ReadAt(u8* buffer, u32 count, u64 offset);
    void NoteReadError(int error) {
        m_lastReadError = error ? error : EIO;
        NoteError(m_lastReadError);
    }
    void Opened(const char* mode);
    void NoteError(int error) {
        if (!m_error) m_error = error ? error : EIO;
    }

    bool m_deferFlush;
    u64 m_deferBase;
    u64 m_deferPosition;
    u8* m_deferBuffer;
    u64 m_deferSize;
    u64 m_deferCapacity;
    // The logical position, and where the descriptor itself stands (reads do not move it).
    u64 m_filePosition;
    bool m_filePositionKnown;
    u64 m_descriptorPosition = 0;
    bool m_descriptorPositionKnown = false;
    bool m_appends = false;
    // The length of the file is asked once and then kept with the stream's own writes (the
    // tree read asks for it at every box).
    u64 m_fileLength = 0;
    bool m_fileLengthKnown = false;
    // Bytes of the file from m_windowStart on, as they are now.
    u8* m_window = nullptr;
    u32 m_windowCapacity = 0;
    u64 m_windowStart = 0;
    u32 m_windowSize = 0;
    u8* m_headData;
    u32 m_headSize;
    int m_error = 0;
    int m_lastReadError = 0;
    bool m_wrote = false;
    Mp4Journal m_journal;
};

#endif  // BOXLET_MP4DATASTREAM_H
