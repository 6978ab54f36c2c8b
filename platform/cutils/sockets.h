// Local sockets as the Android C utility library provides them.
//
// The reserved namespace is the directory "/dev/socket/" under the appliance root
// (approot.h), so the control socket "vexa" is "$VEXA_ROOT/dev/socket/vexa" on a host.
// Only stream and datagram sockets of the reserved and file-system namespaces, and the
// abstract namespace, are needed by this system.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ANDROID_SOCKET_NAMESPACE_ABSTRACT 0
#define ANDROID_SOCKET_NAMESPACE_RESERVED 1
#define ANDROID_SOCKET_NAMESPACE_FILESYSTEM 2

#define ANDROID_RESERVED_SOCKET_PREFIX "/dev/socket/"

// Binds and listens (stream, backlog 4) on `name` in `namespaceId`, first removing a stale
// socket file at that path. Returns the descriptor, or -1 with errno set.
int socket_local_server(const char* name, int namespaceId, int type);

// As socket_local_server, for a socket file that must never be reachable with a wider mode
// than `perm` (as a socket that init creates with its permissions): it is bound, given
// `perm` and listening in a private directory beside its path, then renamed into place
// (replacing a stale one). Every path that fits a socket address works, though the one in
// the private directory is longer. The abstract namespace has no file: `perm` is not used
// there.
int socket_local_server_perm(const char* name, int namespaceId, int type, mode_t perm);

// Connects a new socket of `type` to `name` in `namespaceId`. Returns the descriptor, or
// -1 with errno set (ENOENT or ECONNREFUSED when no server listens). With SOCK_NONBLOCK
// in `type` the descriptor is non-blocking and the connect never waits: a server whose
// queue of connections is full fails it at once (EAGAIN).
int socket_local_client(const char* name, int namespaceId, int type);

#ifdef __cplusplus
}
#endif
