// Mp4Journal: the bytes of a file that a change in place overwrites, kept before they are
// overwritten, so that a change that fails part way (a full disk, an I/O error, a short
// write) can put the file back as it was, its length and every byte. Only bytes below the
// length the file had when the change began are kept: what lies beyond is cut off again.
// Used by the data stream of a file opened by Modify, from the thread that owns it.
#ifndef BOXLET_MP4JOURNAL_H
#define BOXLET_MP4JOURNAL_H

#include <map>
#include <vector>

#include "mp4util.h"

class Mp4Journal {
public:
    // Starts keeping the bytes of a file of that length.
    void Begin(u64 length);
    void End();
    bool IsActive() const { return m_active; }
    // Keeps the bytes of [at, at + count) that are still as they were, read from the file
    // behind fd; false (errno set) when they could not be read or held: the write must not
    // happen then.
    bool Save(int fd, u64 at, u64 count);
    // Writes every kept byte back where it was, then cuts the file back to its length; false
    // (errno set) when that failed.
    bool Restore(int fd);
    // Bytes kept, for tests.
    u64 SavedBytes() const;

private:
    bool m_active = false;
    u64 m_length = 0;
    // Disjoint ranges by their start, each as it was before its first overwrite.
    std::map<u64, std::vector<u8>> m_saved;
};

#endif  // BOXLET_MP4JOURNAL_H
