// The operating system's socket calls, non-blocking, with Winsock error codes.
#pragma once

#include "afx/afxsock.h"

namespace afxsockos {

SOCKET Open(int type, DWORD* error);
bool Bind(SOCKET s, const char* address, UINT port, DWORD* error);
// 0 connected, 1 in progress, -1 failed.
int Connect(SOCKET s, const char* address, UINT port, DWORD* error);
// The outcome of a connect in progress once the socket is writable: 0 or -1.
int ConnectResult(SOCKET s, DWORD* error);
// Bytes moved, or -1 (WSAEWOULDBLOCK when nothing can move now).
long Send(SOCKET s, const void* buffer, int length, int flags, DWORD* error);
long Receive(SOCKET s, void* buffer, int length, int flags, DWORD* error);
// 1 ready (or failed: the next call shows how), 0 not within ms, -1 error.
int Poll(SOCKET s, bool forWrite, int ms, DWORD* error);
void Close(SOCKET s);

}  // namespace afxsockos
