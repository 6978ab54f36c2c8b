// The simulated HDMI DDC bus "/dev/i2c-2" with a TV on it.
//
// It registers itself with the device-call seam when the program starts and speaks the
// Linux I2C device interface of linux/i2c-dev.h:
//   I2C_RDWR   combined transfers; messages to 0x30 (the E-DDC segment pointer, one byte
//              written) and 0x50 (the EDID: one byte written sets the offset, a read returns
//              bytes from segment × 256 + offset of the sink's EDID). The segment pointer
//              lasts for one transfer, as on the wire. A message to another address, a read
//              past the end of the EDID or a segment pointer the sink does not have is not
//              acknowledged: the transfer fails with ENXIO (EIO for a bad read), except that
//              a segment-pointer message flagged I2C_M_IGNORE_NAK goes on.
//   I2C_SLAVE  sets the address a plain write() goes to; such writes are taken and ignored
//              (the sink's EDID is read-only).
// Anything else: ENOTTY.
//
// The sink is the TV on the HDMI cable (tv.h): with the cable pulled nothing answers.
// Settings (environment, read at every open, so a test may change them between opens):
//   VEXA_SIM_I2C2_NODE  "chr" (default, the bus is there) or "absent" (no node: stat and
//                       open fail with ENOENT).
//   VEXA_SIM_EDID       path of a binary EDID file (base block and extensions, 128 bytes
//                       each) the TV answers with; unset: no TV answers on the bus. A
//                       file that cannot be read or is no EDID file (read_edid_file) is
//                       reported once on standard error and treated as no TV. At most 128
//                       segments (32 KiB) are served.
//   VEXA_SIM_EDID_SEGMENT  "0": the sink has no segment pointer (does not acknowledge
//                       0x30, as many single-segment TVs); default "1".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexa::sim {

// Test hook: while set, the TV answers with these bytes instead of VEXA_SIM_EDID (reset
// with nullopt), as after "vexa-sim tv plug FILE" but without a hot-plug event.
// Thread-safe; takes effect at the next open.
void set_sim_edid(std::optional<std::vector<uint8_t> > bytes);

// Why the bytes of a file cannot be a TV's EDID, "" when they can: "is empty", "is N bytes,
// not a multiple of 128", "is N bytes, more than 32768", "no EDID header", "is N bytes, its
// base block announces E extension blocks (M bytes)". Checksums and the block map are the
// reader's to judge, so a TV with a broken EDID can still be plugged in.
std::string edid_file_problem(const std::vector<uint8_t>& bytes);

// Reads the EDID file of a TV (VEXA_SIM_EDID, "tv plug FILE"): nullopt with *why
// "PATH: cause" (settings.h read_input, or edid_file_problem). Any thread.
std::optional<std::vector<uint8_t> > read_edid_file(const std::string& path, std::string* why);

}  // namespace vexa::sim
