// File arguments of the command-line tools (see tool_io.h).
#include "tool_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::tool {

namespace {

// Reads input files and writes output files for command-line tools, and reports a refusal as one
// line on stderr. An Output goes through Open, Write and Commit: the bytes are collected in a
// temporary file beside the target, which Commit renames to the target's name, so a failure before
// that leaves the old content alone. Write keeps its first error in error_, and Commit reports it.
// The destructor removes a temporary file that was not committed.
std::string Folder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void Refuse(const char* prog, const std::string& what, const std::string& cause) {
    std::fprintf(stderr, "%s: %s: %s\n", prog, what.c_str(), cause.c_str());
}

bool ReadInput(const char* prog, const char* path, std::vector<uint8_t>& bytes) {
    bytes.clear();
    // Non-blocking only for the open: a FIFO is refused, not waited on.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        Refuse(prog, path, std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // The cause is saved before close, which may change errno.
        const int err = errno;
        ::close(fd);
        // The struct starts zeroed, so a mode of 0 means that fstat itself failed and err holds
        // the cause.
        Refuse(prog, path,
               S_ISDIR(st.st_mode) ? std::strerror(EISDIR)
               : st.st_mode != 0   ? std::string("not a regular file")
                                   : std::strerror(err));
        return false;
    }
    // Setting the flags to 0 takes O_NONBLOCK off again before the reads.
    int err = ::fcntl(fd, F_SETFL, 0) != 0 ? errno : 0;
    // The size is only a hint for the allocation; the loop reads until the end of the file.
    if (err == 0) bytes.reserve(size_t(st.st_size));
    uint8_t block[65536];
    while (err == 0) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n == 0) break;
        if (n < 0) {
            // After EINTR err stays 0 and the read is repeated; another error ends the loop
            // through its condition.
            if (errno != EINTR) err = errno;
            continue;
        }
        bytes.insert(bytes.end(), block, block + n);
    }
    ::close(fd);
    if (err != 0) {
        Refuse(prog, path, std::strerror(err));
        // A caller gets the whole file or nothing, not the part read before the error.
        bytes.clear();
        return false;
    }
    return true;
}

bool CheckInput(const char* prog, const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Refuse(prog, path, std::strerror(errno));
        return false;
    }
    struct stat st {};
    const int err = ::fstat(fd, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : 0);
    ::close(fd);
    if (err != 0) Refuse(prog, path, std::strerror(err));
    return err == 0;
}

bool NeedSize(const char* prog, const char* path, size_t size, size_t needed,
              const std::string& what) {
    if (size >= needed) return true;
    Refuse(prog, path,
           "is " + std::to_string(size) + " bytes, " + what + " needs " + std::to_string(needed));
    return false;
}

Output::~Output() {
    if (file_) std::fclose(file_);
    if (!temp_.empty() && !committed_) ::unlink(temp_.c_str());
}

bool Output::Open() {
    struct stat st {};
    mode_t mode = 0666;
    if (::stat(path_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            Fail(std::strerror(EISDIR));
            return false;
        }
        mode = st.st_mode & 07777;  // a file written again keeps its mode
    } else {
        // umask can be read only by setting it, so it is put back at once. With a mask of 022 the
        // mode 0666 becomes 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
        struct stat folder {};
        if (::stat(Folder(path_).c_str(), &folder) != 0) {
            Fail(std::strerror(errno));
            return false;
        }
        if (!S_ISDIR(folder.st_mode)) {
            Fail(std::strerror(ENOTDIR));
            return false;
        }
    }
    // The same folder means the same file system, which rename needs.
    std::string name = path_ + ".XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        Fail(std::strerror(errno));
        return false;
    }
    temp_ = name;
    // mkstemp creates the file with mode 0600, so the wanted mode is set here.
    if (::fchmod(fd, mode) != 0 || (file_ = ::fdopen(fd, "wb")) == nullptr) {
        Fail(std::strerror(errno));
        ::close(fd);
        return false;
    }
    return true;
}

bool Output::Write(const void* data, size_t size) {
    if (!file_ || error_ != 0) return false;
    // A short write may leave errno untouched; cleared first, it cannot pass on an old error, and
    // EIO stands in.
    errno = 0;
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) error_ = errno ? errno : EIO;
    return error_ == 0;
}

bool Output::Commit() {
    int err = error_;
    if (file_) {
        if (err == 0 && (std::fflush(file_) != 0 || std::ferror(file_))) err = errno ? errno : EIO;
        // fclose can still fail on the last bytes. The stream is gone either way, so file_ is
        // cleared to keep the destructor from closing it twice.
        if (std::fclose(file_) != 0 && err == 0) err = errno;
        file_ = nullptr;
    }
    if (err == 0 && ::rename(temp_.c_str(), path_.c_str()) != 0) err = errno;
    if (err != 0) {
        Fail(std::strerror(err));
        return false;
    }
    committed_ = true;
    return true;
}

bool WriteOutput(const char* prog, const char* path, const void* data, size_t size) {
    Output out(prog, path);
    if (!out.Open()) return false;
    (void)out.Write(data, size);  // Commit reports a failed write
    return out.Commit();
}

bool IsHelp(const char* arg) {
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

}  // namespace vexa::tool
