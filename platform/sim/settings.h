// Simulator settings: environment variables read by the simulated devices.
//
// One mechanism for tests and for a person running the daemon on a host: environment
// variables named VEXA_SIM_…. The physical-memory settings are read when a process first
// uses the arena; the camera settings each time a camera node is stat'ed or opened, so a
// test may change them between two opens. Values that do not parse are reported on
// standard error and the default is used.
//
// Physical memory (physmem.h):
//   VEXA_SIM_PHYS_BASE   physical address of the arena's first byte (default 0x40000000);
//                        page-aligned, non-zero; base + size must stay within 4 GiB.
//   VEXA_SIM_PHYS_SIZE   bytes of board memory (default 0x10000000, 256 MiB; at least 1 MiB).
//   The first process that creates the arena file fixes base and size for every other one.
//
// Cameras "/dev/video0" and "/dev/video1" (N is 0 or 1; camera.h):
//   VEXA_SIM_VIDEO<N>_NODE         "chr" (default, a character device), "absent" (no node:
//                                  stat and open fail with ENOENT), "regular" (a regular
//                                  file stands at the path).
//   VEXA_SIM_VIDEO<N>_SOURCE       "test" (default: the moving test picture stamped with the
//                                  camera and frame number), "nv12:PATH" or "yuv:PATH" (a
//                                  raw NV12 or planar YUV 4:2:0 file, looped; it must hold
//                                  whole frames of the size that was set, else the test
//                                  picture is shown and a line says why; a read that fails
//                                  or comes up short later, as when the file shrinks, gives
//                                  the file up the same way for the rest of the stream).
//   VEXA_SIM_VIDEO<N>_MAX_BUFFERS  most buffers REQBUFS grants (default 8, 1 to 32).
//   VEXA_SIM_VIDEO<N>_STALL        "1": the camera streams but never delivers a frame.
//   VEXA_SIM_VIDEO<N>_CAPS         capability bits QUERYCAP reports (hex; default capture
//                                  and streaming).
//   VEXA_SIM_VIDEO<N>_FAIL         comma-separated faults "REQUEST[@INDEX][:ERRNO][*COUNT]":
//                                  REQUEST is QUERYCAP, S_INPUT, S_FMT, REQBUFS, QUERYBUF,
//                                  PADDR_Y, PADDR_CB, QBUF, DQBUF, STREAMON, STREAMOFF,
//                                  S_PARM, MMAP or MUNMAP; @INDEX limits it to one buffer;
//                                  ERRNO is a name (EIO, EINVAL, EAGAIN, EBUSY, ENOMEM,
//                                  ENODEV, EINTR, EFAULT) or a number, EIO by default;
//                                  *COUNT fails only that many times (default always).
//                                  Example: "S_PARM:EAGAIN,PADDR_CB@2:EIO,DQBUF:EINTR*3".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/faults.h"

namespace vexa::sim {

// A number in C notation ("0x80000000", "4096"); nullopt unless the whole text is one
// number that fits 32 bits unsigned.
std::optional<uint32_t> parse_u32(std::string_view text);

// The environment variable `name` read as parse_u32, or `fallback` (with a notice on
// standard error when it is set but does not parse).
uint32_t env_u32(const char* name, uint32_t fallback);

// The environment variable `name`, or "" when unset.
std::string env_text(const char* name);

// Files that a setting or a control command names (an EDID, a picture, a camera clip, a
// sound), opened by the program that runs the simulator: a directory, a missing or
// unreadable file is a refusal with the system's words, never an exception or a hang. The
// reasons read "PATH: cause" ("No such file or directory", "Is a directory", "Permission
// denied", "not a regular file", "is empty", "is N bytes, more than MAX").
//
// Opens a regular file for reading (a FIFO does not block the open): the descriptor and its
// size in bytes, or -1 with *why.
int open_input(const std::string& path, uint64_t* size, std::string* why);
// Reads a regular file of 1 to `max` bytes whole; nullopt with *why.
std::optional<std::vector<uint8_t> > read_input(const std::string& path, uint64_t max,
                                                std::string* why);

// Requests a fault can be put on.
enum class Request {
    QUERYCAP,
    S_INPUT,
    S_FMT,
    REQBUFS,
    QUERYBUF,
    PADDR_Y,
    PADDR_CB,
    QBUF,
    DQBUF,
    STREAMON,
    STREAMOFF,
    S_PARM,
    MMAP,
    MUNMAP,
};

// The cameras' rule names ("QUERYCAP" ... "MUNMAP"), for parse_fault_rules.
extern const FaultName kCameraRequestNames[14];

// Parses a VEXA_SIM_VIDEO<N>_FAIL list (faults.h: parse_fault_rules with the camera's names).
std::vector<Fault> parse_faults(std::string_view text, std::string* bad = nullptr);

// take_fault (faults.h) for a camera request.
inline int take_fault(std::vector<Fault>& faults, Request request, int index = -1) {
    return take_fault(faults, static_cast<int>(request), index);
}

}  // namespace vexa::sim
