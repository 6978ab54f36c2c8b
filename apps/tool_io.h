// File arguments of the command-line tools: inputs read whole and checked before any output
// exists, outputs that appear whole or not at all, and one-line refusals that name the file
// and the cause ("prog: FILE: cause").
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

namespace vexa::tool {

// Prints "prog: what: cause" as one line on standard error.
void Refuse(const char* prog, const std::string& what, const std::string& cause);

// Reads a regular file whole (EINTR retried). On failure prints the refusal ("No such file or
// directory", "Is a directory", "Permission denied", "not a regular file" for a FIFO or a
// device, "Input/output error", "cut short at byte N" for a file that ended before the size it
// had when it was opened, ...) and returns false.
bool ReadInput(const char* prog, const char* path, std::vector<uint8_t>& bytes);

// For an input too large to read whole, that a library opens itself: true when it is a
// regular file that opens for reading; else prints the refusal as ReadInput does.
bool CheckInput(const char* prog, const char* path);

// True when both names exist and stand for one file (device and inode compared).
bool SameFile(const char* a, const char* b);

// True when both names exist and lead to one path once symlinks and "." and ".." are
// resolved ("x", "./x" and a symlink to x do; a hard link of x does not).
bool SamePath(const char* a, const char* b);

// False when `input` and `output` name one file (through a link or another path: device and
// inode are compared), or, where neither exists yet, one place (the same name in the same
// folder, its path resolved), with the refusal as cp words it: "prog: 'IN' and 'OUT' are the
// same file" (the arguments as given). True when they differ, or when only one exists.
bool DistinctFiles(const char* prog, const char* input, const char* output);

// What a writer does with its output: writes it front to back (a pipe, a FIFO, a terminal
// will do), or seeks in it, as an MP4 writer finishing its boxes does.
enum class Writes { kInOrder, kWithSeeks };

// For a writer that opens `path` itself and seeks in it: true when it is a regular file, a
// device that seeks, or does not exist yet; else refuses with "Illegal seek (...)" for a pipe,
// a FIFO, a socket or a terminal.
bool CheckSeekable(const char* prog, const char* path);

// True when an input of `size` bytes holds at least `needed`; else refuses with
// "is SIZE bytes, WHAT needs NEEDED" (WHAT such as "64x48").
bool NeedSize(const char* prog, const char* path, size_t size, uint64_t needed,
              const std::string& what);

// True when `path` names what standard output is (/dev/stdout, /proc/self/fd/1, the pipe or
// file it is through another name).
bool NamesStdout(const char* path);

// An output file that appears whole or not at all: written to a temporary file beside the
// target and renamed over it by Commit; a destructor without Commit removes the temporary
// file. A symlink stays: the file it names is the target. An existing target that is no
// regular file (a FIFO, a device such as /dev/null) is written into directly, with no
// temporary file; so is a pipe named through /dev/stdout or /proc/self/fd. Open refuses a
// target in a missing folder, that is a directory or a dangling symlink, and (kWithSeeks) a
// target that cannot seek, before anything is made. Commit syncs the temporary file before
// the rename, so that after a power loss the target is the old file or the whole new one.
// Used from one thread.
class Output {
public:
    Output(const char* prog, const char* path) : prog_(prog), path_(path) {}
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    [[nodiscard]] bool Open(Writes writes = Writes::kInOrder);
    // The temporary file's path (when written directly, one that names the open descriptor),
    // for writers that take a path (valid until Commit or the destructor), and its stream.
    const char* TempPath() const { return direct_ ? target_.c_str() : temp_.c_str(); }
    FILE* Stream() const { return file_; }
    [[nodiscard]] bool Write(const void* data, size_t size);
    // Flushes, syncs, closes and renames into place; false (with the refusal printed, the cause of
    // the first failed write) when any write failed, the temporary file then removed.
    [[nodiscard]] bool Commit();
    // A refusal about the target, for writers that report their own failure.
    void Fail(const std::string& cause) const { Refuse(prog_, path_, cause); }

private:
    const char* prog_;
    std::string path_;
    std::string target_;  // path_, or the file it links to
    std::string temp_;
    FILE* file_ = nullptr;
    int error_ = 0;  // errno of the first failed write
    bool committed_ = false;
    bool direct_ = false;  // written into the target, no temporary file
};

// Writes bytes whole to path through an Output; false with the refusal printed.
[[nodiscard]] bool WriteOutput(const char* prog, const char* path, const void* data, size_t size);

using vexa::IsHelp;

}  // namespace vexa::tool
