// File arguments of the command-line tools (see tool_io.h).
#include "tool_io.h"

#include "fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::tool {

namespace {

std::string Folder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The path a name leads to, symlinks and "." and ".." resolved; for a name that does not
// exist, its folder's path and the name in it. Empty when the folder cannot be resolved or
// the name is no file's ("", ".", "..", a trailing slash).
std::string Resolved(const char* name) {
    const std::string path = name;
    char* real = ::realpath(name, nullptr);
    if (real == nullptr) {
        const size_t slash = path.find_last_of('/');
        const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
        if (last.empty() || last == "." || last == "..") return "";
        real = ::realpath(Folder(path).c_str(), nullptr);
        if (real == nullptr) return "";
        std::string folder = real;
        std::free(real);
        return (folder == "/" ? "" : folder) + "/" + last;
    }
    std::string resolved = real;
    std::free(real);
    return resolved;
}

bool Exists(const char* name) {
    struct stat st {};
    return ::stat(name, &st) == 0;
}

}  // namespace

void Refuse(const char* prog, const std::string& what, const std::string& cause) {
    std::fprintf(stderr, "%s: %s: %s\n", prog, what.c_str(), cause.c_str());
}

bool ReadInput(const char* prog, const char* path, std::vector<uint8_t>& bytes) {
    bytes.clear();
    uint64_t size = 0;
    std::string cause;
    UniqueFd fd(OpenRegular(path, &size, &cause));
    if (!fd.ok()) {
        Refuse(prog, path, cause);
        return false;
    }
    if (size <= SIZE_MAX) bytes.reserve(size_t(size));
    int err = 0;
    uint8_t block[65536];
    while (err == 0) {
        const ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n == 0) break;
        if (n < 0) {
            if (errno != EINTR) err = errno;
            continue;
        }
        bytes.insert(bytes.end(), block, block + n);
    }
    if (err != 0) {
        Refuse(prog, path, std::strerror(err));
        bytes.clear();
        return false;
    }
    // The file ended before the size it had when it was opened: cut while it was read.
    if (bytes.size() < size) {
        Refuse(prog, path, "cut short at byte " + std::to_string(bytes.size()));
        bytes.clear();
        return false;
    }
    return true;
}

bool CheckInput(const char* prog, const char* path) {
    uint64_t size = 0;
    std::string cause;
    UniqueFd fd(OpenRegular(path, &size, &cause));
    if (!fd.ok()) Refuse(prog, path, cause);
    return fd.ok();
}

bool SameFile(const char* a, const char* b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a, &first) == 0 && ::stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

bool SamePath(const char* a, const char* b) {
    if (!Exists(a) || !Exists(b)) return false;
    const std::string first = Resolved(a);
    return !first.empty() && first == Resolved(b);
}

bool DistinctFiles(const char* prog, const char* input, const char* output) {
    // Two names that do not exist yet are one file once both are made.
    const bool same =
        SameFile(input, output) || (!Exists(input) && !Exists(output) && !Resolved(input).empty() &&
                                    Resolved(input) == Resolved(output));
    if (!same) return true;
    std::fprintf(stderr, "%s: '%s' and '%s' are the same file\n", prog, input, output);
    return false;
}

bool CheckSeekable(const char* prog, const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return true;
    // A device tells by a seek; a FIFO is not opened, which would wait for a reader.
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        UniqueFd fd(::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.ok() || ::lseek(fd.get(), 0, SEEK_CUR) >= 0 || errno != ESPIPE) return true;
    }
    Refuse(prog, path,
           std::string(std::strerror(ESPIPE)) +
               " (the file is written with seeks, which a pipe or a terminal cannot take)");
    return false;
}

bool NeedSize(const char* prog, const char* path, size_t size, uint64_t needed,
              const std::string& what) {
    if (size >= needed) return true;
    Refuse(prog, path,
           "is " + std::to_string(size) + " bytes, " + what + " needs " + std::to_string(needed));
    return false;
}

bool NamesStdout(const char* path) {
    struct stat out {};
    struct stat named {};
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(path, &named) == 0 &&
           out.st_dev == named.st_dev && out.st_ino == named.st_ino;
}

Output::~Output() {
    if (file_) std::fclose(file_);
    if (!temp_.empty() && !committed_) ::unlink(temp_.c_str());
}

bool Output::Open(Writes writes) {
    struct stat st {};
    target_ = path_;
    if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // A FIFO, a device or a pipe (/dev/stdout names one through a link no path resolves
        // to) is written into: a file renamed over it would take its place.
        if (writes == Writes::kWithSeeks && !CheckSeekable(prog_, path_.c_str())) return false;
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || (file_ = ::fdopen(fd, "wb")) == nullptr) {
            Fail(std::strerror(errno));
            if (fd >= 0) ::close(fd);
            return false;
        }
        direct_ = true;
        // A writer that takes a path reaches the same pipe or device through the descriptor:
        // no name it could remove or rename over after a failure (/dev/stdout, /dev/null).
        target_ = "/proc/self/fd/" + std::to_string(fd);
        return true;
    }
    // Through a symlink the file it names is replaced, and the link stays.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = ::realpath(path_.c_str(), nullptr);
        if (real == nullptr) {
            Fail(std::strerror(errno));
            return false;
        }
        target_ = real;
        std::free(real);
    }
    mode_t mode = 0666;
    if (::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            Fail(std::strerror(EISDIR));
            return false;
        }
        mode = st.st_mode & 07777;  // a file written again keeps its mode
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
        struct stat folder {};
        if (::stat(Folder(target_).c_str(), &folder) != 0) {
            Fail(std::strerror(errno));
            return false;
        }
        if (!S_ISDIR(folder.st_mode)) {
            Fail(std::strerror(ENOTDIR));
            return false;
        }
    }
    std::string name = target_ + ".XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        Fail(std::strerror(errno));
        return false;
    }
    temp_ = name;
    if (::fchmod(fd, mode) != 0 || (file_ = ::fdopen(fd, "wb")) == nullptr) {
        Fail(std::strerror(errno));
        ::close(fd);
        return false;
    }
    return true;
}

bool Output::Write(const void* data, size_t size) {
    if (!file_ || error_ != 0) return false;
    errno = 0;
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) error_ = errno ? errno : EIO;
    return error_ == 0;
}

bool Output::Commit() {
    int err = error_;
    if (file_) {
        if (err == 0 && (std::fflush(file_) != 0 || std::ferror(file_))) err = errno ? errno : EIO;
        // Whole on disk before it takes the target's name, also for what a library wrote
        // through TempPath (the sync is of the file, whichever descriptor wrote).
        if (err == 0 && !direct_ && ::fsync(::fileno(file_)) != 0) err = errno;
        if (std::fclose(file_) != 0 && err == 0) err = errno;
        file_ = nullptr;
    }
    if (err == 0 && !direct_ && ::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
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

}  // namespace vexa::tool
