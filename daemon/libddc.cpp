// DDC access (see libddc.h) over the Linux I2C device interface, through the device seam.
#include "libddc.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "devcall.h"
#include "drivers/i2c.h"

namespace {

// Shares one bus descriptor among its users by counting references, and moves bytes over it for
// the EDID code. DDCOpen must have succeeded before a transfer; the transfers refuse to run on a
// negative descriptor. Reads go out as one combined I2C_RDWR request, writes as a slave address
// followed by a single write. Addresses arrive in 8-bit form and are shifted right once, because
// the kernel takes 7-bit ones: 0xA0 becomes 0x50.
int g_ddc_fd = -1;
int g_ddc_refs = 0;

bool size_ok(int size, const unsigned char* buffer) {
    return size > 0 && size <= DDC_MAX_LENGTH && buffer != nullptr;
}

}  // namespace

int DDCOpen() {
    // Counted before the open is tried, so a failed open also needs its DDCClose; a later DDCOpen
    // tries the device again.
    ++g_ddc_refs;
    if (g_ddc_fd >= 0) return 1;
    g_ddc_fd = vexa::dev::dev_open(kDDCDevice, O_RDWR);
    if (g_ddc_fd < 0) {
        std::printf("%s: Cannot open I2C_DDC : %s", "DDCOpen", kDDCDevice);
        return 0;
    }
    return 1;
}

int DDCClose() {
    if (g_ddc_refs <= 0) {
        std::printf("%s: I2C_DDC is not available!!!!", "DDCClose");
        return 1;
    }
    if (g_ddc_refs > 1) {
        --g_ddc_refs;
        return 1;
    }
    // The state is reset before the close, so even a failing close leaves the module ready for a
    // fresh open.
    int fd = g_ddc_fd;
    g_ddc_fd = -1;
    g_ddc_refs = 0;
    if (fd < 0 || vexa::dev::dev_close(fd) < 0) {
        std::printf("%s: Cannot close I2C_DDC : %s", "DDCClose", kDDCDevice);
        return 0;
    }
    return 1;
}

int EDDCRead(unsigned char segaddr, unsigned char segnum, unsigned char addr, unsigned char offset,
             int size, unsigned char* buffer) {
    if (g_ddc_fd < 0) {
        std::printf("%s: I2C_DDC is not available!!!!", "EDDCRead");
        return 0;
    }
    if (!size_ok(size, buffer)) return 0;
    i2c_msg msgs[3] = {};
    msgs[0].addr = static_cast<__u16>(segaddr >> 1);
    // Sinks without a segment pointer do not acknowledge it; segment 0 works without one.
    msgs[0].flags = segnum == 0 ? I2C_M_IGNORE_NAK : 0;
    msgs[0].len = 1;
    msgs[0].buf = &segnum;
    msgs[1].addr = static_cast<__u16>(addr >> 1);
    msgs[1].len = 1;
    msgs[1].buf = &offset;
    // The read belongs to the same transfer as the two writes: a stop condition in between would
    // reset the sink's segment pointer to 0.
    msgs[2].addr = static_cast<__u16>(addr >> 1);
    msgs[2].flags = I2C_M_RD;
    msgs[2].len = static_cast<__u16>(size);
    msgs[2].buf = buffer;
    i2c_rdwr_ioctl_data data = {msgs, 3};
    if (vexa::dev::dev_ioctl(g_ddc_fd, I2C_RDWR, &data) < 0) {
        std::printf("%s: ioctl(I2C_RDWR) failed!!!", "EDDCRead");
        return 0;
    }
    return 1;
}

int DDCRead(unsigned char addr, unsigned char offset, int size, unsigned char* buffer) {
    if (g_ddc_fd < 0) {
        std::printf("%s: I2C_DDC is not available!!!!", "DDCRead");
        return 0;
    }
    if (!size_ok(size, buffer)) return 0;
    // Without a segment message the one-byte offset reaches just the first 256 bytes.
    i2c_msg msgs[2] = {};
    msgs[0].addr = static_cast<__u16>(addr >> 1);
    msgs[0].len = 1;
    msgs[0].buf = &offset;
    msgs[1].addr = static_cast<__u16>(addr >> 1);
    msgs[1].flags = I2C_M_RD;
    msgs[1].len = static_cast<__u16>(size);
    msgs[1].buf = buffer;
    i2c_rdwr_ioctl_data data = {msgs, 2};
    if (vexa::dev::dev_ioctl(g_ddc_fd, I2C_RDWR, &data) < 0) {
        std::perror("ddc error:");
        return 0;
    }
    return 1;
}

int DDCWrite(unsigned char addr, unsigned char offset, int size, const unsigned char* data) {
    if (g_ddc_fd < 0) {
        std::printf("%s: I2C_DDC is not available!!!!", "DDCWrite");
        return 0;
    }
    // The limit is one tighter than for reads because the offset byte travels in the same write.
    // Size 0 is allowed and sends the offset alone.
    if (size < 0 || size >= DDC_MAX_LENGTH || (size > 0 && data == nullptr)) return 0;
    unsigned long slave = (addr >> 1) & 0x7F;
    if (vexa::dev::dev_ioctl(g_ddc_fd, I2C_SLAVE, reinterpret_cast<void*>(slave)) < 0) {
        std::printf("%s: cannot set slave address 0x%02x", "DDCWrite", static_cast<int>(slave));
        return 0;
    }
    std::vector<unsigned char> bytes;
    try {
        // Reserving the full length here keeps the later appends from allocating, so this is the
        // one place where memory can run out.
        bytes.reserve(static_cast<size_t>(size) + 1);
    } catch (const std::bad_alloc&) {
        std::printf("%s: not enough resources at %s", "DDCWrite", kDDCDevice);
        return 0;
    }
    bytes.push_back(offset);
    bytes.insert(bytes.end(), data, data + size);
    ssize_t written = vexa::dev::dev_write(g_ddc_fd, bytes.data(), bytes.size());
    if (written != static_cast<ssize_t>(bytes.size())) {
        std::printf("%s: fail to write %d bytes, only write %d bytes", "DDCWrite", size + 1,
                    static_cast<int>(written));
        return 0;
    }
    return 1;
}
