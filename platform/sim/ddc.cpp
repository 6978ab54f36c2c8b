// The simulated DDC bus and TV (see ddc.h).
#include "sim/ddc.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "devcall.h"
#include "drivers/i2c.h"
#include "sim/device.h"
#include "sim/settings.h"
#include "sim/state.h"
#include "sim/tv.h"

namespace vexa::sim {

namespace {

// Puts an in-memory I2C bus behind a device path, answering reads from a copy of the TV's EDID. A
// static initializer registers the node; opening it takes the current EDID from tv_edid and hands
// it to a new DDCBus, which keeps it for life, so a change of TV shows only at the next open. The
// bus's ioctl gives combined messages to transfer, which works through them in order, and counts
// the outcome in the state kept under the node's path. The functions at the end check EDID files
// before their bytes are used.
constexpr const char kDDCNode[] = "/dev/i2c-2";
constexpr uint16_t kSegmentPointer = DDC_SEGMENT_BUS;
constexpr uint16_t kEDIDAddress = DDC_EDID_BUS;
constexpr size_t kSegmentSize = 256;
constexpr size_t kBlockSize = 128;
// 128 segments of 256 bytes make 32768 bytes, or 256 blocks of 128.
constexpr size_t kMaxEDID = 128 * kSegmentSize;
constexpr uint32_t kMaxMessages = DDC_MAX_MESSAGES;

bool node_absent() {
    std::string v = env_text("VEXA_SIM_I2C2_NODE");
    if (v == "absent") return true;
    // Empty text and an unknown value both leave the node present; the unknown one is reported at
    // each stat and open.
    if (!v.empty() && v != "chr")
        std::fprintf(stderr, "[sim] VEXA_SIM_I2C2_NODE=\"%s\" is not chr or absent\n", v.c_str());
    return false;
}

class DDCBus : public dev::Device {
public:
    DDCBus(std::optional<std::vector<uint8_t> > edid, bool has_segment)
        : edid_(std::move(edid)), has_segment_(has_segment) {
        // Cutting the size here bounds the segments a transfer can reach, since transfer compares
        // only with edid_->size().
        if (edid_ && edid_->size() > kMaxEDID) edid_->resize(kMaxEDID);
        // Counted only if the descriptor exists, to match release(), which takes the count back
        // only while fd_ is open.
        if (ok()) state().add("open");
    }
    ~DDCBus() override { release(); }
    bool ok() const { return fd_.ok(); }
    int fd() const override { return fd_.fd(); }

    int ioctl(unsigned long request, void* arg) override {
        if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE) {
            // These requests carry the address itself in the pointer argument. It has seven bits:
            // 0x7F is taken, while 0x80 gives EINVAL and leaves slave_ as it was.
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

    // The bytes are not looked at and do not move the read offset, which belongs to a single
    // transfer.
    ssize_t write(const void*, size_t count) override {
        if (!edid_ || slave_ != kEDIDAddress) return -ENXIO;
        return static_cast<ssize_t>(count);
    }

    // The destructor calls this too; the check on fd_ makes a second call do nothing, so "open"
    // drops once per bus.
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
        // A read with no offset write before it in the same transfer starts at byte 0 of its
        // segment.
        size_t offset = 0;
        for (uint32_t m = 0; m < data->nmsgs; ++m) {
            const i2c_msg& msg = data->msgs[m];
            if (msg.len > 0 && msg.buf == nullptr) return -EFAULT;
            bool read = (msg.flags & I2C_M_RD) != 0;
            bool ignore_nak = (msg.flags & I2C_M_IGNORE_NAK) != 0;
            if (msg.addr == kSegmentPointer) {
                // Testing edid_ here also guards the edid_->size() below. A message skipped under
                // I2C_M_IGNORE_NAK leaves the segment unchanged.
                if (!edid_ || !has_segment_ || read || msg.len != 1) {
                    if (ignore_nak) continue;
                    return -ENXIO;
                }
                segment = msg.buf[0];
                // With a 256-byte EDID, segment 1 would start at byte 256, just past the end, so
                // it gets ENXIO. Under I2C_M_IGNORE_NAK the segment is kept all the same, and a
                // later read of data from it fails with EIO.
                if (segment * kSegmentSize >= edid_->size() && !ignore_nak) return -ENXIO;
                continue;
            }
            if (msg.addr != kEDIDAddress || !edid_) {
                if (ignore_nak) continue;
                return -ENXIO;
            }
            if (!read) {
                // Only the first byte counts; an empty write keeps the offset.
                if (msg.len >= 1) offset = msg.buf[0];
                continue;
            }
            size_t start = segment * kSegmentSize + offset;
            // Segment 1, offset 128 and length 128 give start 384 and end 512, so the EDID needs
            // at least 512 bytes. Reads earlier in a failing transfer have already filled their
            // buffers.
            if (start + msg.len > edid_->size()) return -EIO;
            std::memcpy(msg.buf, edid_->data() + start, msg.len);
            // The next read goes on from here but wraps inside the segment: 128 bytes read at
            // offset 128 bring it back to 0, with the segment unchanged.
            offset = (offset + msg.len) % kSegmentSize;
        }
        return static_cast<int>(data->nmsgs);
    }

    ReadyFd fd_;
    std::optional<std::vector<uint8_t> > edid_;  // nullopt: no TV answers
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
        // 89 is the Linux major number of I2C device nodes, and the minor matches the 2 in the
        // path.
        st->st_rdev = makedev(89, 2);
        return 0;
    }
    std::unique_ptr<dev::Device> open(int, int* err) override {
        if (node_absent()) {
            *err = ENOENT;
            return nullptr;
        }
        bool has_segment = env_text("VEXA_SIM_EDID_SEGMENT") != "0";
        auto bus = std::make_unique<DDCBus>(tv_edid(), has_segment);
        // The descriptor is the one thing that can be missing here; whatever the cause, the caller
        // sees EMFILE.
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

std::string edid_file_problem(const std::vector<uint8_t>& bytes) {
    static constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    const std::string size = "is " + std::to_string(bytes.size()) + " bytes";
    if (bytes.empty()) return "is empty";
    // With empty input already turned away, passing this test means at least 128 bytes, which
    // keeps the header comparison and bytes[126] in range.
    if (bytes.size() % kBlockSize != 0) return size + ", not a multiple of 128";
    if (bytes.size() > kMaxEDID) return size + ", more than " + std::to_string(kMaxEDID);
    if (std::memcmp(bytes.data(), kHeader, sizeof kHeader) != 0) return "no EDID header";
    const size_t extensions = bytes[126];
    // The base block counts too: 3 announced extensions need (3 + 1) * 128 = 512 bytes, so a
    // 256-byte file is refused. Blocks beyond the announced ones are accepted.
    const size_t needed = (extensions + 1) * kBlockSize;
    if (bytes.size() < needed)
        return size + ", its base block announces " + std::to_string(extensions) +
               " extension block" + (extensions == 1 ? "" : "s") + " (" + std::to_string(needed) +
               " bytes)";
    return "";
}

std::optional<std::vector<uint8_t> > read_edid_file(const std::string& path, std::string* why) {
    std::string problem;
    auto bytes = read_input(path, kMaxEDID, &problem);
    if (bytes) problem = edid_file_problem(*bytes);
    // A problem found in the bytes names no file, so the path is put in front; read_input's own
    // text is passed on as it came.
    if (!problem.empty()) {
        *why = bytes ? path + ": " + problem : problem;
        return std::nullopt;
    }
    return bytes;
}

}  // namespace vexa::sim
