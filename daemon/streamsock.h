// Stream sockets and the stream output of an encoder session.
//
// One stream socket at a time, g_svsock: the local socket "zorn", a TCP client of
// 127.0.0.1:6565, a UDP socket sending to serv_addr (port 6565), or the client accepted on
// the TCP server g_clsock (port 6567). Its transport is fixed when it opens: stream
// framing for "zorn" and TCP, datagram framing for UDP, whatever the "udp=" setting says
// later.
//
// Threads: the control server (TV thread) opens and closes the sockets; the camera thread
// (SendToSocket) sends units, reconnects to "zorn" and accepts server clients; the send
// thread sends paced datagrams. Every one of them holds the stream lock while it uses the
// socket state, so a socket is never closed under a send and a descriptor number is never
// used after it was freed. Stream sockets are non-blocking: a receiver that stops reading
// costs the camera thread at most kFlushWaitMs per unit (then its units are skipped, and
// after kStallMs without progress the connection is closed); besides that only the accept
// wait of the server (20 ms) blocks. A connect to "zorn" never waits (a receiver that has
// stopped accepting fails it at once, and it is tried again at the next unit); the TCP
// client's waits at most 1 s, on the TV thread and outside the stream lock.
//
// The session control opens a session's stream socket before it starts the encoder, and the
// camera thread connects "zorn" itself only while a session runs without one: the two never
// connect at the same time, and the stop closes the one connection there is.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr int kStreamPort = 6565;
constexpr int kServerPort = 6567;
// Largest payload a frame header can state (19 length bits).
constexpr unsigned kMaxUnitPayload = 0x7FFFF;
// A slow receiver's units are skipped while the connection holds back more than this many
// bytes, or has not been able to send everything for kMaxLagMs: the stream never lags far
// behind the camera.
constexpr size_t kStreamBacklog = 1 << 20;
constexpr int kMaxLagMs = 1000;
// Send buffer of every stream connection (the server socket's, which its clients inherit).
constexpr int kStreamSendBuffer = 65536;
// A receiver that takes nothing for this long while data waits is disconnected.
constexpr int kStallMs = 5000;
// How long a unit's hand-over waits at most for the receiver to take what is left of it.
constexpr int kFlushWaitMs = 2;

// -1 none; -2 none, closed or a failed reconnect already logged; else the socket.
extern std::atomic<int> g_svsock;
// The TCP server socket, or -1.
extern std::atomic<int> g_clsock;
// Destination of UDP datagrams (and the address the TCP client connects to).
extern sockaddr_in serv_addr;
// 0 send the parameter sets next, 1 wait for an I-frame, 2 sending.
extern std::atomic<int> g_send_step;
// Consecutive accept waits without a client.
extern std::atomic<int> nWaitConnectionCount;
// Units skipped because the receiver was slow, since the daemon started.
extern std::atomic<unsigned> g_stream_skipped;

// Control server (TV thread). OpenClientSocket: "zorn", else TCP or UDP by "udp=";
// OpenClientSocket2: the TCP server; both close what was open first. 0, or -1.
int OpenClientSocket();
int OpenClientSocket2();
// Closes the stream socket (-2) and the server socket (-1); resets the statistics.
void CloseClientSocket();

// Camera thread, from SendToSocket: sends one unit (`type` 0 stream header, 1 I-frame,
// 2 P-frame, 3 audio; `buf` a frame buffer of `size` bytes whose first 4 bytes may be
// overwritten) to the stream when one is connected. `paced`: the send thread sends the
// datagrams of a UDP stream from the queue, so this call only moves the step on.
void StreamUnit(int type, unsigned char* buf, unsigned size, bool paced);
// Camera thread: when no stream is connected, tries "zorn" or waits up to 20 ms for a
// server client. The unit being handed on is not sent on a connection made now.
void StreamConnect();

// Send thread: one datagram of `n` bytes to the UDP destination. The send result, or 0
// when no UDP stream is open.
int StreamDatagram(const unsigned char* data, size_t n);
