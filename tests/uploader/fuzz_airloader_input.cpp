// What Airloader reads from outside: the voice list, the START reply, the upgrade trailer
// and upgrade file names. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "UploadProtocol.h"

// Feeds arbitrary bytes to one of four readers, chosen by the first byte modulo 4, and traps when
// a result breaks a rule that holds for any input. The remaining bytes are the reader's whole
// input and may be empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t kind = data[0] % 4;
    ++data;
    --size;
    switch (kind) {
        case 0: {
            const CString text = VoiceListText(data, size < kVoiceListMax ? size : kVoiceListMax);
            int installed = 0;
            for (int row = 0; row < kCountryCount; ++row) installed += IsRowInstalled(text, row);
            if (installed > kCountryCount) __builtin_trap();
            break;
        }
        case 1: {
            uint8_t reply[kStartReplyMax] = {};
            // Short input leaves zeros behind it, so the reader gets a full buffer each time.
            std::memcpy(reply, data, size < sizeof reply ? size : sizeof reply);
            (void)IsStartReply(reply, sizeof reply);
            break;
        }
        case 2: {
            if (size < sizeof(UpgradeTrailer)) break;
            UpgradeTrailer trailer;
            // The trailer is the last part of the file. It is copied out because data may not be
            // aligned for it.
            std::memcpy(&trailer, data + size - sizeof trailer, sizeof trailer);
            TrailerFields fields;
            const bool valid = ParseUpgradeTrailer(trailer, &fields);
            const UpgradeHeader header = BuildUpgradeHeader(size, fields);
            // The header carries the trailer's code bytes unchanged.
            if (valid && std::memcmp(header.code1, trailer.code1, 6) != 0) __builtin_trap();
            break;
        }
        default: {
            const int n = UpgradeFileNumber(
                CString(reinterpret_cast<const char*>(data), static_cast<int>(size)));
            // -1 stands for a number too large for an int; no other negative result is allowed.
            if (n < -1) __builtin_trap();
            (void)PercentOf(size, size + static_cast<unsigned>(n < 0 ? 0 : n));
            break;
        }
    }
    return 0;
}
