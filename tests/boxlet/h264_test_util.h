// A bit writer for hand-made H.264 headers in the tests.
#ifndef TESTS_BOXLET_H264_TEST_UTIL_H
#define TESTS_BOXLET_H264_TEST_UTIL_H

#include <cstdint>
#include <vector>

namespace h264test {

class BitWriter {
public:
    void Bits(uint32_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;) Bit((value >> i) & 1);
    }
    void Ue(uint32_t value) {
        uint64_t code = uint64_t{value} + 1;
        unsigned length = 0;
        while ((code >> length) > 1) ++length;
        Bits(0, length);
        for (unsigned i = length + 1; i-- > 0;) Bit((code >> i) & 1);
    }
    void Se(int32_t value) {
        Ue(value > 0 ? 2u * static_cast<uint32_t>(value) - 1 : 2u * static_cast<uint32_t>(-value));
    }
    // Stop bit and zero padding to a whole byte.
    std::vector<uint8_t> Finish() {
        Bit(1);
        while (used_ != 0) Bit(0);
        return bytes_;
    }
    // Payload behind a 4-byte start code and the NAL header byte.
    std::vector<uint8_t> Nal(uint8_t header) {
        std::vector<uint8_t> nal = {0, 0, 0, 1, header};
        std::vector<uint8_t> body = Finish();
        nal.insert(nal.end(), body.begin(), body.end());
        return nal;
    }

private:
    void Bit(uint32_t bit) {
        if (used_ == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
        used_ = (used_ + 1) % 8;
    }
    std::vector<uint8_t> bytes_;
    unsigned used_ = 0;
};

}  // namespace h264test

#endif  // TESTS_BOXLET_H264_TEST_UTIL_H
