// The Linux I2C device interface as the HDMI port's DDC bus ("/dev/i2c-2") is used: the
// combined transfer and the slave address, and the DDC addresses of a TV. Included by the
// DDC unit and by the simulated DDC bus (abi.h: convention).
#pragma once

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstddef>
#include <cstdint>

#include "drivers/abi.h"

// 8-bit DDC addresses as the EDID unit passes them (the bus sees them shifted right by one).
constexpr uint8_t DDC_EDID_ADDR = 0xA0;
constexpr uint8_t DDC_SEGMENT_ADDR = 0x60;
// The 7-bit addresses on the bus.
constexpr uint16_t DDC_EDID_BUS = DDC_EDID_ADDR >> 1;        // 0x50
constexpr uint16_t DDC_SEGMENT_BUS = DDC_SEGMENT_ADDR >> 1;  // 0x30

// A transfer carries at most this many messages (the Linux core's limit), each at most
// 65535 bytes (a 16-bit length).
constexpr uint32_t DDC_MAX_MESSAGES = I2C_RDWR_IOCTL_MAX_MSGS;
constexpr int DDC_MAX_LENGTH = 0xFFFF;

// Requests and flags: plain numbers, not size-encoded, the same on every ABI.
static_assert(I2C_SLAVE == 0x0703 && I2C_SLAVE_FORCE == 0x0706 && I2C_RDWR == 0x0707);
static_assert(I2C_M_RD == 0x0001 && I2C_M_IGNORE_NAK == 0x1000);
static_assert(I2C_RDWR_IOCTL_MAX_MSGS == 42);

// I2C_SLAVE takes the 7-bit address itself as the argument (an unsigned long), not a record.
// The records hold pointers (i2c_msg::buf, i2c_rdwr_ioctl_data::msgs), so they widen on a
// 64-bit host.
static_assert(offsetof(i2c_msg, addr) == 0 && offsetof(i2c_msg, flags) == 2 &&
              offsetof(i2c_msg, len) == 4 && offsetof(i2c_msg, buf) == 8 &&
              sizeof(i2c_msg) == (vexa::abi::kIlp32 ? 12 : 16));
static_assert(offsetof(i2c_rdwr_ioctl_data, msgs) == 0 &&
              offsetof(i2c_rdwr_ioctl_data, nmsgs) == (vexa::abi::kIlp32 ? 4 : 8) &&
              sizeof(i2c_rdwr_ioctl_data) == (vexa::abi::kIlp32 ? 8 : 16));
