// The codec API and the encoder class against a codec driver whose every answer comes from
// the input: sizes, offsets and results the daemon then turns into pointers.
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "HwMfcEncAPI.h"
#include "devcall.h"
#include "drivers/mfc.h"

namespace {

constexpr const char* kNode = "/dev/fuzz-mfc";
constexpr size_t kMaxMapping = 8u << 20;

// The input, read from the front as the driver answers.
struct Replies {
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint32_t next(uint32_t fallback = 0) {
        if (size < 4) return fallback;
        uint32_t v;
        std::memcpy(&v, data, 4);
        data += 4;
        size -= 4;
        return v;
    }
};
Replies g_replies;

class HostileCodec : public vexa::dev::Device {
public:
    HostileCodec() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
    ~HostileCodec() override { release(); }
    int fd() const override { return fd_; }
    int ioctl(unsigned long, void* arg) override {
        auto* b = static_cast<mfc_block*>(arg);
        // Which words it answers in, and with what: both from the input.
        const uint32_t mask = g_replies.next(0x7FFF);
        for (int w = 0; w < 16; ++w)
            if (mask & (1u << w))
                b->word[w == 15 ? 28 : w] = static_cast<int32_t>(g_replies.next(1));
        // A failing request returns -errno, as every device does; else any value.
        const int32_t rc = static_cast<int32_t>(g_replies.next(0));
        return rc < 0 ? -1 - static_cast<int>(static_cast<uint32_t>(rc) % 4095) : rc;
    }
    void* mmap(void*, size_t length, int, int, off_t, int* err) override {
        if (length == 0 || length > kMaxMapping) {
            *err = ENOMEM;
            return MAP_FAILED;
        }
        void* p =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) *err = errno;
        return p;
    }
    int munmap(void* addr, size_t length) override { return ::munmap(addr, length) ? -errno : 0; }
    void release() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class HostileNode : public vexa::dev::DeviceNode {
public:
    int stat(struct stat* st) override {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFCHR | 0660;
        return 0;
    }
    std::unique_ptr<vexa::dev::Device> open(int, int*) override {
        return std::make_unique<HostileCodec>();
    }
};

volatile uint8_t g_sink;

// Reads every byte a record says is there, so a record outside the mapping is seen.
void touch(const uint8_t* p, int32_t n) {
    for (int32_t i = 0; p != nullptr && i < n; i += 97) g_sink = g_sink + p[i];
    if (p != nullptr && n > 0) g_sink = g_sink + p[n - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = [] {
        vexa::dev::register_node(kNode, std::make_shared<HostileNode>());
        HwMfcEncSetMFCName(kNode);
        return true;
    }();
    (void)registered;
    g_replies = Replies{data, size};
    std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;

    void* h = HwMfcEncOpen();
    if (h == nullptr) return 0;
    HW_MFC_ENC_H264_PARAM p{};
    p.codec_type = 12;
    p.width = static_cast<int32_t>(g_replies.next(64) % 2000);
    p.height = static_cast<int32_t>(g_replies.next(48) % 2000);
    (void)HwMfcEncInit(h, &p);
    HW_MFC_ENC_INBUF in[5]{};
    for (HW_MFC_ENC_INBUF& b : in) {
        if (HwMfcEncGetInBuf(h, &b) != 1) break;
        touch(b.luma_virt, b.luma_size);
        touch(b.chroma_virt, b.chroma_size);
    }
    HW_MFC_ENC_OUTBUF out{};
    if (HwMfcEncGetOutBuf(h, &out) == 1) touch(out.virt, out.header_size);
    for (int frame = 0; frame < 4 && g_replies.size > 0; ++frame) {
        int tag = frame;
        (void)HwMfcEncSetInBuf(h, &in[0]);
        (void)HwMfcEncSetConfig(h, 103, &tag);
        if (HwMfcEncExe(h) != 1) continue;
        if (HwMfcEncGetOutBuf(h, &out) == 1) touch(out.virt, out.encoded_size);
        (void)HwMfcEncGetConfig(h, 105, &tag);
    }
    (void)HwMfcEncClose(h);
    return 0;
}
