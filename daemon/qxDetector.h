// Control server and uevent listener of the daemon (the global g_hpd, unit hdmi).
//
// Monitor() runs on the TV thread only, once per pass: it handles at most one hot-plug
// event or one command, changes the shared daemon state (vthr.h), answers the picture
// commands and returns what the TV thread must do.
//
// A connection that has sent nothing yet is kept aside and watched in later passes, so a
// silent client (the "monitor" client, for one) never stalls the TV thread; such
// connections are closed when their client closes or after kIdleLimitSec seconds.
#pragma once

#include <poll.h>

#include <cstdint>

// The record of a "PLAY[" command. Values 4 and 5 are the physical Y and CbCr addresses
// of an NV12 picture; valid when values 1, 2, 4 and 5 are non-zero.
struct PlayData {
    int valid;
    uint32_t value[8];
};

// What the command parser calls outside the daemon state. The defaults are the image
// library, the encoder session, the stream sockets, raise(SIGINT) and the clock seam's sleep; tests
// and fuzz targets put their own in.
struct qxDetectorOps {
    int (*LoadBMP)(const char* path, unsigned char** buf, int capacity);
    bool (*CreateBMP)(char* path, long width, long height, long bpp, unsigned char* pixels);
    bool (*MergeBMP)(char* dst, long dx, long dy, unsigned char* src, long sw, long sh, long sx,
                     long sy, long w, long h);
    // errno, cleared by the caller: the cause of a failed read of a picture, else left alone.
    long (*FindSimilarImagePosition)(char* tmpl, long tx, long ty, long bw, long bh, char* image,
                                     long cols, long rows, long range, long step, long skip,
                                     char* debug_prefix);
    int (*OpenMFC)(bool audio);
    int (*RecordingCreateError)();  // after an OpenMFC of 0: why its file was not made
    void (*CloseMFC)();
    int (*OpenClientSocket)();
    int (*OpenClientSocket2)();
    void (*CloseClientSocket)();
    void (*Close)();  // the "close" command: stops the daemon
    // Waits up to `ms` for the camera thread to carry out a stop (g_enc_on back to 0).
    void (*WaitStopped)(int ms);
};
qxDetectorOps qxDetectorDefaultOps();

class qxDetector {
public:
    static constexpr int kMsgMax = 1024;  // message buffer; one read takes at most 1023
    static constexpr int kMaxPending = 8;
    static constexpr int kIdleLimitSec = 60;

    qxDetector();
    virtual ~qxDetector();
    qxDetector(const qxDetector&) = delete;
    qxDetector& operator=(const qxDetector&) = delete;

    // Opens the uevent socket and the control server "vexa"; 0, or -1 when the uevent
    // socket could not be set up (the control server's failure is only reported). Either
    // failure is printed and logged with the socket and the cause.
    int Open();
    // Closes both sockets and every connection still held; 0.
    int Close();
    // One pass: 0 an HDMI state event was read, -5 a command set g_msg_type, -2 nothing.
    int Monitor();
    int OnOff() const { return m_hdmi_state; }
    // The PlayData record when valid, else nullptr.
    const PlayData* GetPlayData() const { return m_play.valid ? &m_play : nullptr; }
    // Parses the bytes after "PLAY[" (count includes the client's NUL when sent); 0 or -1.
    int ParsePlayData(char* text, int length);

    // Parses and carries out one command of `length` bytes in `msg` (NUL-terminated at
    // msg[length]; the list parses cut it at commas) received on connection `fd`. Sets
    // g_msg_type. Returns true when the connection now belongs to the snapshot answer.
    bool HandleCommand(int fd, char* msg, int length);

    // The value of "HDMI_STATE=" in a uevent of `length` bytes (buf[length] is NUL), or
    // nullptr when the event has none.
    static const char* ParseUevent(const char* buf, int length);

    void SetOps(const qxDetectorOps& ops) { m_ops = ops; }

private:
    struct Pending {
        int fd;
        int64_t since;  // monotonic milliseconds
    };
    int HandleUevent();
    void HandleEncCommand(int fd, const char* whole, const char* rest);
    int ServeConnection(int fd);
    void Hold(int fd);
    void DropPending(int index);
    void ExpirePending();

    int m_netlink = -1;
    int m_listen = -1;
    pollfd m_fds[2 + kMaxPending];
    char m_msg[kMsgMax];
    int m_hdmi_state = 0;
    PlayData m_play{};
    Pending m_pending[kMaxPending];
    int m_npending = 0;
    qxDetectorOps m_ops;
};

// Sends `text` and its terminating NUL in one write (never raises SIGPIPE).
void SendReply(int fd, const char* text);
