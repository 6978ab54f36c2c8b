// Device-call seam (see devcall.h): libc on the board, registered simulated devices on a host.
#include "devcall.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdint>
#include <map>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vexa::dev {

#ifdef VEXA_BOARD

// Each dev_ call is either plain libc (VEXA_BOARD) or a lookup among simulated devices that falls
// back to libc when nothing matches. In the host build register_node fills the path table,
// dev_open stores the device a node creates under its descriptor, later calls find it by that
// descriptor, and dev_mmap records the mapping by start address for dev_munmap. One mutex guards
// the three tables; the devices' own methods are called outside it, on a shared reference, so a
// slow device does not block calls on the others.
int dev_stat(const char* path, struct stat* st) {
    return ::stat(path, st);
}
int dev_open(const char* path, int flags) {
    return ::open(path, flags);
}
int dev_close(int fd) {
    return ::close(fd);
}
int dev_ioctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}
void* dev_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(addr, length, prot, flags, fd, offset);
}
int dev_munmap(void* addr, size_t length) {
    return ::munmap(addr, length);
}
ssize_t dev_read(int fd, void* buf, size_t count) {
    return ::read(fd, buf, count);
}
ssize_t dev_write(int fd, const void* buf, size_t count) {
    return ::write(fd, buf, count);
}
// Registration has no effect in the board build, and every lookup reports no node.
void register_node(const std::string&, std::shared_ptr<DeviceNode>) {}
std::shared_ptr<DeviceNode> find_node(const std::string&) {
    return nullptr;
}

#else

namespace {

// The reference held here keeps a device alive after dev_close, until dev_munmap removes the
// entry.
struct Mapping {
    size_t length;
    std::shared_ptr<Device> device;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<DeviceNode> > nodes;
    std::map<int, std::shared_ptr<Device> > open;  // by descriptor
    std::map<uintptr_t, Mapping> mappings;         // by start address
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: devices may outlive static dtors
    return *r;
}

// Returns a copy of the reference, so the device outlives the lock even if its table entry is
// erased during the caller's use of it.
std::shared_ptr<Device> device_of(int fd) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.open.find(fd);
    return it == r.open.end() ? nullptr : it->second;
}

// Turns a device's -errno into the libc convention: -EINVAL sets errno to EINVAL and gives -1.
int fail(int negative_errno) {
    errno = -negative_errno;
    return -1;
}

}  // namespace

void register_node(const std::string& path, std::shared_ptr<DeviceNode> node) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Replacing or removing a node leaves devices already opened from it in place, since `open`
    // holds them separately.
    if (node)
        r.nodes[path] = std::move(node);
    else
        r.nodes.erase(path);
}

std::shared_ptr<DeviceNode> find_node(const std::string& path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.nodes.find(path);
    return it == r.nodes.end() ? nullptr : it->second;
}

int dev_stat(const char* path, struct stat* st) {
    if (auto node = find_node(path)) {
        int rc = node->stat(st);
        return rc < 0 ? fail(rc) : 0;
    }
    return ::stat(path, st);
}

int dev_open(const char* path, int flags) {
    auto node = find_node(path);
    if (!node) return ::open(path, flags);
    int err = 0;
    std::unique_ptr<Device> device = node->open(flags, &err);
    if (!device) {
        // A node that fails without giving a reason still leaves a meaningful errno.
        errno = err ? err : ENODEV;
        return -1;
    }
    // Read before the pointer is moved into the table, as it is the key there.
    int fd = device->fd();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.open[fd] = std::shared_ptr<Device>(std::move(device));
    return fd;
}

int dev_close(int fd) {
    std::shared_ptr<Device> device;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.open.find(fd);
        if (it == r.open.end()) return ::close(fd);
        device = std::move(it->second);
        // Erased before release() can free the descriptor number: a concurrent dev_open could
        // receive the same number, and erasing later would drop its new device.
        r.open.erase(it);
    }
    // Mappings keep their own reference; the device goes when the last one is unmapped.
    device->release();
    return 0;
}

int dev_ioctl(int fd, unsigned long request, void* arg) {
    auto device = device_of(fd);
    if (!device) return ::ioctl(fd, request, arg);
    int rc = device->ioctl(request, arg);
    // Non-negative results reach the caller unchanged, unlike dev_stat and dev_munmap, which
    // reduce them to 0.
    return rc < 0 ? fail(rc) : rc;
}

void* dev_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    auto device = device_of(fd);
    if (!device) return ::mmap(addr, length, prot, flags, fd, offset);
    int err = 0;
    void* p = device->mmap(addr, length, prot, flags, offset, &err);
    if (p == MAP_FAILED) {
        errno = err ? err : ENODEV;
        return MAP_FAILED;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.mappings[reinterpret_cast<uintptr_t>(p)] = Mapping{length, device};
    return p;
}

int dev_munmap(void* addr, size_t length) {
    std::shared_ptr<Device> device;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Only the exact start address dev_mmap returned matches; an address inside a mapping goes
        // to libc.
        auto it = r.mappings.find(reinterpret_cast<uintptr_t>(addr));
        if (it == r.mappings.end()) return ::munmap(addr, length);
        device = it->second.device;
        // Removed before the unmap, because the address may be handed out again as soon as the
        // range is free. The local reference keeps the device alive for the call below.
        r.mappings.erase(it);
    }
    int rc = device->munmap(addr, length);
    return rc < 0 ? fail(rc) : 0;
}

ssize_t dev_read(int fd, void* buf, size_t count) {
    auto device = device_of(fd);
    if (!device) return ::read(fd, buf, count);
    ssize_t rc = device->read(buf, count);
    // Only a negative errno is narrowed to int; byte counts, and 0, are returned at full width.
    return rc < 0 ? fail(static_cast<int>(rc)) : rc;
}

ssize_t dev_write(int fd, const void* buf, size_t count) {
    auto device = device_of(fd);
    if (!device) return ::write(fd, buf, count);
    ssize_t rc = device->write(buf, count);
    return rc < 0 ? fail(static_cast<int>(rc)) : rc;
}

#endif

}  // namespace vexa::dev
