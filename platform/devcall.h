// The device-call seam: the only way the system's code reaches device nodes.
//
// The system's classes call these exactly as they would call stat/open/ioctl/mmap/munmap/
// read/write/close on the board. On the board (VEXA_BOARD) they are libc. On a host, a path
// that a simulated device has registered (platform/sim/) is served by that device; every
// other path falls through to libc, so an absent device fails as it would on the board.
//
// Descriptors handed out for simulated devices are real descriptors (an eventfd or a
// socket owned by the device), so select/poll on them work unchanged. All functions are
// thread-safe; a descriptor is used by one thread at a time, as with real devices.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vexa::dev {

int dev_stat(const char* path, struct stat* st);
int dev_open(const char* path, int flags);
int dev_close(int fd);
int dev_ioctl(int fd, unsigned long request, void* arg);
void* dev_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int dev_munmap(void* addr, size_t length);
ssize_t dev_read(int fd, void* buf, size_t count);
ssize_t dev_write(int fd, const void* buf, size_t count);

// ---- Host side: what a simulated device implements -------------------------------------

// One open instance of a simulated device. Errors are returned as -errno (or MAP_FAILED
// with *err set for map); the seam turns them into errno and -1 for the caller.
class Device {
public:
    virtual ~Device() = default;
    // The real descriptor that the caller sees and may select/poll on. The device owns it
    // and closes it in its destructor.
    virtual int fd() const = 0;
    virtual int ioctl(unsigned long request, void* arg) = 0;
    virtual void* mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err) {
        *err = ENODEV;
        return reinterpret_cast<void*>(-1);
    }
    // Called for an unmap of a range this device mapped; returns 0 or -errno.
    virtual int munmap(void* addr, size_t length) { return -EINVAL; }
    virtual ssize_t read(void* buf, size_t count) { return -EINVAL; }
    virtual ssize_t write(const void* buf, size_t count) { return -EINVAL; }
    // Called once when the caller closes the descriptor. The instance lives on while
    // mappings of it remain (as a driver keeps mapped buffers), but should stop its work
    // and close its descriptor here, so that the number is free again as after a real close.
    virtual void release() {}
};

// What stat and open see for a registered path.
class DeviceNode {
public:
    virtual ~DeviceNode() = default;
    // Fills *st as stat would (a character device, normally); returns 0 or -errno
    // (-ENOENT for a device switched off).
    virtual int stat(struct stat* st) = 0;
    // Opens a new instance; returns nullptr and sets *err (an errno value) on failure.
    virtual std::unique_ptr<Device> open(int flags, int* err) = 0;
};

// Registers (or replaces, with nullptr removes) the node served at the fixed device path
// `path` ("/dev/video0"). The seam keeps a shared reference.
void register_node(const std::string& path, std::shared_ptr<DeviceNode> node);

// The node registered at `path`, or nullptr.
std::shared_ptr<DeviceNode> find_node(const std::string& path);

}  // namespace vexa::dev
