// Driver interface headers: what the daemon and the simulated devices agree on.
//
// The convention every header in platform/drivers/ follows:
//   - One header per driver interface (camera.h, i2c.h, and those of the TV-out stack and
//     the codec), included both by the daemon unit that speaks to the driver and by the
//     simulated device that answers it. Neither side keeps its own copy of a number, a
//     layout rule or a record.
//   - Standard Linux records and request numbers come from the kernel's uapi headers
//     (linux/videodev2.h, linux/i2c.h, ...). A header adds what is private to the board's
//     drivers, and asserts the layout of every standard record the daemon relies on.
//   - Records are structs of fixed-width fields, each with static_asserts on its size and
//     on the offset of every field the daemon or the device reads, written for the board's
//     32-bit ARM ABI (ILP32, 64-bit types aligned to 8) and holding on this 64-bit host too.
//     Where a field is a pointer, a long or a timeval, the layout differs between the two:
//     assert both, as `kIlp32 ? board : host`, with a comment naming the field.
//   - Request numbers are built from their record (_IOR/_IOW/_IOWR), so a record of
//     another size gives another number; simulated drivers match whole request numbers
//     and refuse the rest with ENOTTY.
//   - Constants keep the driver's style (upper case with the driver's prefix); records
//     keep their C names.
#pragma once

namespace vexa::abi {

// True on the board's ABI (and any other ILP32 build), false on a 64-bit host.
constexpr bool kIlp32 = sizeof(void*) == 4 && sizeof(long) == 4;
static_assert(kIlp32 || (sizeof(void*) == 8 && sizeof(long) == 8), "ILP32 or LP64 only");

}  // namespace vexa::abi
