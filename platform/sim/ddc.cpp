// The simulated DDC bus and TV (see ddc.h).
#include "sim/ddc.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "devcall.h"
#include "drivers/i2c.h"
#include "sim/device.h"
#include "sim/settings.h"
#include "sim/state.h"

namespace vexa::sim {

namespace {

constexpr const char kDDCNode[] = "/dev/i2c-2";
constexpr uint16_t kSegmentPointer = DDC_SEGMENT_BUS;
constexpr uint16_t kEDIDAddress = DDC_EDID_BUS;
constexpr size_t kSegmentSize = 256;
constexpr size_t kMaxEDID = 128 * kSegmentSize;
constexpr uint32_t kMaxMessages = DDC_MAX_MESSAGES;

std::mutex g_override_mutex;
std::optional<std::vector<uint8_t> > g_override;

bool node_absent() {
    std::string v = env_text("VEXA_SIM_I2C2_NODE");
    if (v == "absent") return true;
    if (!v.empty() && v != "chr")
        std::fprintf(stderr, "[sim] VEXA_SIM_I2C2_NODE=\"%s\" is not chr or absent\n", v.c_str());
    return false;
}

// The TV's EDID; nullopt when no TV answers.
std::optional<std::vector<uint8_t> > read_edid() {
    {
        std::lock_guard<std::mutex> lock(g_override_mutex);
        if (g_override) return g_override;
    }
    std::string path = env_text("VEXA_SIM_EDID");
    if (path.empty()) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "[sim] VEXA_SIM_EDID: cannot read \"%s\"\n", path.c_str());
        return std::nullopt;
    }
    if (bytes.empty()) {
        std::fprintf(stderr, "[sim] VEXA_SIM_EDID: \"%s\" is empty or unreadable\n", path.c_str());
        return std::nullopt;
    }
    if (bytes.size() > kMaxEDID) bytes.resize(kMaxEDID);
    return bytes;
}

class DDCBus : public dev::Device {
public:
    DDCBus(std::optional<std::vector<uint8_t> > edid, bool has_segment)
        : edid_(std::move(edid)), has_segment_(has_segment) {
        if (ok()) state().add("open");
    }
    ~DDCBus() override { release(); }
    bool ok() const { return fd_.ok(); }
    int fd() const override { return fd_.fd(); }

    int ioctl(unsigned long request, void* arg) override {
        if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE) {
            unsigned long addr = reinterpret_cast<unsigned long>(arg);
            if (addr > 0x7F) return -EINVAL;
            slave_ = static_cast<uint16_t>(addr);
            return 0;
        }
        if (request == I2C_RDWR) {
            int rc = transfer(static_cast<i2c_rdwr_ioctl_data*>(arg));
            state().add(rc >= 0 ? "transfers" : "transfers_failed");
            return rc;
        }
        return -ENOTTY;
    }

    ssize_t write(const void*, size_t count) override {
        if (!edid_ || slave_ != kEDIDAddress) return -ENXIO;
        return static_cast<ssize_t>(count);
    }

    void release() override {
        if (!fd_.ok()) return;
        fd_.close();
        state().add("open", -1);
    }

private:
    static DeviceState& state() { return DeviceState::of(kDDCNode); }

    int transfer(i2c_rdwr_ioctl_data* data) {
        if (data == nullptr || data->msgs == nullptr) return -EFAULT;
        if (data->nmsgs == 0 || data->nmsgs > kMaxMessages) return -EINVAL;
        size_t segment = 0;
        size_t offset = 0;
        for (uint32_t m = 0; m < data->nmsgs; ++m) {
            const i2c_msg& msg = data->msgs[m];
            if (msg.len > 0 && msg.buf == nullptr) return -EFAULT;
            bool read = (msg.flags & I2C_M_RD) != 0;
            bool ignore_nak = (msg.flags & I2C_M_IGNORE_NAK) != 0;
            if (msg.addr == kSegmentPointer) {
                if (!edid_ || !has_segment_ || read || msg.len != 1) {
                    if (ignore_nak) continue;
                    return -ENXIO;
                }
                segment = msg.buf[0];
                if (segment * kSegmentSize >= edid_->size() && !ignore_nak) return -ENXIO;
                continue;
            }
            if (msg.addr != kEDIDAddress || !edid_) {
                if (ignore_nak) continue;
                return -ENXIO;
            }
            if (!read) {
                if (msg.len >= 1) offset = msg.buf[0];
                continue;
            }
            size_t start = segment * kSegmentSize + offset;
            if (start + msg.len > edid_->size()) return -EIO;
            std::memcpy(msg.buf, edid_->data() + start, msg.len);
            offset = (offset + msg.len) % kSegmentSize;
        }
        return static_cast<int>(data->nmsgs);
    }

    ReadyFd fd_;
    std::optional<std::vector<uint8_t> > edid_;
    bool has_segment_;
    uint16_t slave_ = 0;
};

class DDCNode : public dev::DeviceNode {
public:
    int stat(struct stat* st) override {
        if (node_absent()) return -ENOENT;
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFCHR | 0660;
        st->st_nlink = 1;
        st->st_ino = 0x5102;
        st->st_blksize = 4096;
        st->st_rdev = makedev(89, 2);
        return 0;
    }
    std::unique_ptr<dev::Device> open(int, int* err) override {
        if (node_absent()) {
            *err = ENOENT;
            return nullptr;
        }
        bool has_segment = env_text("VEXA_SIM_EDID_SEGMENT") != "0";
        auto bus = std::make_unique<DDCBus>(read_edid(), has_segment);
        if (!bus->ok()) {
            *err = EMFILE;
            return nullptr;
        }
        return bus;
    }
};

// The bus is there from the start, as the board's node is.
[[maybe_unused]] const bool registered = [] {
    dev::register_node(kDDCNode, std::make_shared<DDCNode>());
    return true;
}();

}  // namespace

void set_sim_edid(std::optional<std::vector<uint8_t> > bytes) {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    g_override = std::move(bytes);
}

}  // namespace vexa::sim
