// DDC access: the TV's display data channel, the HDMI port's I2C bus "/dev/i2c-2".
//
// C-style free functions returning 1 for success and 0 otherwise; diagnostics go to standard
// output (mostly without a line end). The module holds one descriptor shared by reference
// count: every DDCOpen is balanced by one DDCClose, whether the open succeeded or not.
// Called from the TV thread only (connect and disconnect paths); not thread-safe.
// Addresses are 8-bit I2C addresses (0xA0 for EDID, 0x60 for the E-DDC segment pointer).
#pragma once

// The bus the TV's DDC lines are wired to.
constexpr const char kDDCDevice[] = "/dev/i2c-2";

// Opens the bus on the first reference (or when an earlier open failed); counts one
// reference in every case. 0 when the bus is not open afterwards.
[[nodiscard]] int DDCOpen();

// Drops one reference; the last one closes the bus. 1 also when nothing was open.
int DDCClose();

// Enhanced-DDC read: sets segment pointer `segaddr` to `segnum`, then reads `size` bytes
// from `addr` starting at `offset`, in one combined transfer. The bytes are valid in
// `buffer` only when 1 is returned.
[[nodiscard]] int EDDCRead(unsigned char segaddr, unsigned char segnum, unsigned char addr,
                           unsigned char offset, int size, unsigned char* buffer);

// Plain DDC read of `size` bytes at `offset` of `addr` (no segment pointer).
[[nodiscard]] int DDCRead(unsigned char addr, unsigned char offset, int size,
                          unsigned char* buffer);

// Writes `offset` followed by `size` bytes of `data` to `addr`.
[[nodiscard]] int DDCWrite(unsigned char addr, unsigned char offset, int size,
                           const unsigned char* data);
