// The device-events seam: where the daemon's kobject uevents come from.
//
// On the board (VEXA_BOARD) these are the steps of a netlink kobject-uevent socket:
// socket(PF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT), SO_RCVBUFFORCE, SO_PASSCRED, a
// bind to {own pid, all groups}, and a receive that keeps only messages sent by the
// kernel (credentials uid 0 and netlink port 0).
//
// On a host the source is the simulator's: a Unix datagram socket bound at
// appliance_path("/dev/socket/uevent") (so "$VEXA_ROOT/dev/socket/uevent"), mode 0660.
// Anything outside the daemon injects an event by sending one datagram there holding the
// event as the kernel lays it out: a header string, then KEY=value strings, each ended by
// a NUL, for example
//   "change@/devices/virtual/switch/hdmi\0ACTION=change\0SUBSYSTEM=switch\0HDMI_STATE=online\0"
// `uevent_send` (and the program vexa-uevent) do this. The receive keeps only datagrams
// from root or from the daemon's own user (credentials checked as on the board).
//
// Each function returns what the system call it stands for returns (-1 with errno set on
// failure). Called from the TV thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vexa::uevent {

// A new datagram socket of the uevent family.
int open_socket();
// Receive buffer size (SO_RCVBUFFORCE on the board; SO_RCVBUF on a host, where forcing
// needs a capability a developer may lack).
int set_receive_buffer(int fd, int bytes);
// Ask for the sender's credentials with each message (SO_PASSCRED).
int set_pass_credentials(int fd);
// Bind to the event source (netlink groups on the board; the simulator path on a host).
int bind_socket(int fd);
// Receives one message of at most `size` bytes. Returns its length, 0 when nothing was
// received, and -1 when the message did not come from the event source (the kernel on the
// board) or the receive failed; the caller then ignores it.
ssize_t receive(int fd, char* buf, size_t size);

// What a message calls the event source: the simulator's socket path on a host, "netlink"
// on the board.
std::string source_name();

// Host only: the simulator's socket path, and one injected event (returns 0 or -1).
std::string sim_socket_path();
int uevent_send(const void* event, size_t length);

}  // namespace vexa::uevent
