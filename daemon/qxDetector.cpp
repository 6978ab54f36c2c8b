// Control server and uevent listener (see qxDetector.h).
#include "qxDetector.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "approot.h"
#include "cam.h"
#include "clock.h"
#include "cutils/sockets.h"
#include "fio.h"
#include "log.h"
#include "mfc.h"
#include "pan-tilt.h"
#include "protocol.h"
#include "sender.h"
#include "streamsock.h"
#include "uevent.h"
#include "vthr.h"

namespace {

constexpr int kUeventBuffer = 65536;

bool StartsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Cuts `s` at its first `cuts` commas (replacing them by NUL). fields[0..n] receive the
// starts of the pieces; returns n, the number of commas cut.
int SplitAtCommas(char* s, int cuts, char** fields) {
    int n = 0;
    fields[0] = s;
    while (n < cuts) {
        char* comma = std::strchr(fields[n], ',');
        if (comma == nullptr) break;
        *comma = '\0';
        fields[++n] = comma + 1;
    }
    return n;
}

// ---- "ENC=," settings -----------------------------------------------------------------
// A value outside its range would hang or break its user (a datagram size of 0, a
// negative delay) and is refused; the old value stays.
struct EncSetting {
    const char* key;
    std::atomic<int>* value;
    int min;
    int max;
};
// Keys in the order they are compared ("frameqp=" before "frameqp_p=").
const EncSetting kEncSettings[] = {
    {"bitrate=", &trBitrate, INT_MIN, 100000000},  // 0 or less: built-in rate
    {"qscodemax=", &trQSCodeMax, INT_MIN, 51},     // H.264 QP; 0 or less: built-in
    {"qscodemin=", &trQSCodeMin, INT_MIN, 51},
    {"frameqp=", &trFrameQp, INT_MIN, 51},
    {"frameqp_p=", &trFrameQp_P, INT_MIN, 51},
    {"frameqp_b=", &trFrameQp_B, INT_MIN, 51},
    {"log=", &send_packet_logo_cnt, INT_MIN, INT_MAX},
    {"skip=", &skip_fps, -1000, 1000},
    {"udp=", &UDP_mode, INT_MIN, 255},       // above 255 names no address
    {"usize=", &UDP_packet_size, 2, 65507},  // a FragmentHead and at least one byte
    {"udelay=", &UDP_packet_delay, 0, 1000000},
};

void HandleEncSetting(const char* whole, const char* setting) {
    std::printf("=> Rcv VEXA-ENC Command : %s\n", whole);
    char line[256 + 32];
    std::snprintf(line, sizeof line, "=> Rcv VEXA-ENC Command : %.255s", whole);
    WriteLog(line);
    for (const EncSetting& s : kEncSettings) {
        if (!StartsWith(setting, s.key)) continue;
        int v = ReadInt(setting + std::strlen(s.key));
        if (v < s.min || v > s.max) {
            std::snprintf(line, sizeof line, "=> VEXA-ENC %s%d refused (kept %d)", s.key, v,
                          s.value->load());
            PrintLog("%s", line);
        } else {
            s.value->store(v);
        }
        return;
    }
}

// A frame-rate or tilt command is taken only while the camera thread's queue has room (it
// has stalled, or is gone, for long); a refused one changes nothing.
bool CameraTakesCommand() {
    if (CameraCommandRoom()) return true;
    PrintLog("=> Camera command refused: %d commands still wait for the camera",
             kCameraCommandsMax);
    return false;
}

// A recording keeps the size it was started at: its encoder and its video track are made
// for that size, and a file cannot change it. A resolution change is refused while one is
// open (also while it is still being closed); a stream-only session follows the change.
bool RecordingTakesResolution(int n) {
    if (hmp4.load() == nullptr) return true;
    const qxResolution& now = g_resolution[g_resolution_idx.load()];
    PrintLog("=> Resolution change to %dx%d refused: the recording keeps %dx%d",
             g_resolution[n].width, g_resolution[n].height, now.width, now.height);
    return false;
}

void DefaultClose() {
    ::raise(SIGINT);
}
void DefaultWaitStopped(int ms) {
    WaitEncoderStopped(ms);
}
int LoadBMPCall(const char* path, unsigned char** buf, int capacity) {
    return LoadBMP(path, buf, capacity);
}

}  // namespace

qxDetectorOps qxDetectorDefaultOps() {
    return qxDetectorOps{LoadBMPCall,       CreateBMP,
                         MergeBMP,          FindSimilarImagePosition,
                         OpenMFC,           RecordingCreateError,
                         CloseMFC,          OpenClientSocket,
                         OpenClientSocket2, CloseClientSocket,
                         DefaultClose,      DefaultWaitStopped};
}

void SendReply(int fd, const char* text) {
    ssize_t rc = ::send(fd, text, std::strlen(text) + 1, MSG_NOSIGNAL);
    (void)rc;
}

qxDetector::qxDetector() : m_ops(qxDetectorDefaultOps()) {
    std::memset(m_msg, 0, sizeof m_msg);
}

qxDetector::~qxDetector() {
    Close();
}

int qxDetector::Open() {
    Close();
    m_netlink = vexa::uevent::open_socket();
    if (m_netlink < 0) {
        std::puts("Cannot Create NetLink Socket!!");
        return -1;
    }
    const char* failed = nullptr;
    if (vexa::uevent::set_receive_buffer(m_netlink, kUeventBuffer) != 0)
        failed = "Unable to set uevent socket SO_RECBUFFORCE option: %s";
    else if (vexa::uevent::set_pass_credentials(m_netlink) != 0)
        failed = "Unable to set uevent socket SO_PASSCRED option: %s";
    else if (vexa::uevent::bind_socket(m_netlink) != 0)
        failed = "Cannot Bind NetLink Socket";
    if (failed != nullptr) {
        const int err = errno;
        char line[160];
        std::snprintf(line, sizeof line, failed, std::strerror(err));
        // The appliance's line has no line end and may name no cause; the next one says
        // which socket and why (on a host, a root that is missing, read-only or a file).
        // Both in one print, so no other thread's line comes between them.
        char note[PATH_MAX + 160];
        std::snprintf(note, sizeof note,
                      "=> Event socket %s not created: %s; the daemon runs without TV output "
                      "and commands",
                      vexa::uevent::source_name().c_str(), std::strerror(err));
        std::printf("%s\n%s\n", line, note);
        std::fflush(stdout);
        WriteLog(note);
        ::close(m_netlink);
        m_netlink = -1;
        return -1;
    }
    // Only the owner and its group may connect to the control socket, from its first moment.
    m_listen = socket_local_server_perm(kControlSocket, ANDROID_SOCKET_NAMESPACE_RESERVED,
                                        SOCK_STREAM, 0660);
    if (m_listen < 0) {
        const int err = errno;
        std::puts("===============> Cannot Create NetLink Socket!!");
        // The line above is the appliance's own; this one says which socket and why (a long
        // VEXA_ROOT, say, that no socket address holds).
        const std::string path =
            vexa::appliance_path(std::string(ANDROID_RESERVED_SOCKET_PREFIX) + kControlSocket);
        PrintLog("=> Control socket %s not created: %s; the daemon runs without commands",
                 path.c_str(), std::strerror(err));
    }
    return 0;
}

int qxDetector::Close() {
    if (m_netlink >= 0) ::close(m_netlink);
    if (m_listen >= 0) ::close(m_listen);
    m_netlink = m_listen = -1;
    while (m_npending > 0) DropPending(0);
    GiveUpSnapshotRequest();
    return 0;
}

void qxDetector::DropPending(int index) {
    ::close(m_pending[index].fd);
    m_pending[index] = m_pending[--m_npending];
}

void qxDetector::Hold(int fd) {
    if (m_npending == kMaxPending) DropPending(0);
    m_pending[m_npending++] = Pending{fd, vexa::monotonic_ms()};
}

void qxDetector::ExpirePending() {
    int64_t now = vexa::monotonic_ms();
    for (int i = m_npending - 1; i >= 0; --i) {
        if (now - m_pending[i].since >= kIdleLimitSec * int64_t{1000}) DropPending(i);
    }
}

const char* qxDetector::ParseUevent(const char* buf, int length) {
    static const char* const kKeys[] = {"ACTION=", "DEVPATH=", "SUBSYSTEM=", "HDMI_STATE="};
    const char* state = nullptr;
    int i = static_cast<int>(::strnlen(buf, static_cast<size_t>(length))) + 1;  // header
    while (i < length) {
        const char* at = buf + i;
        int key = -1;
        for (int k = 0; k < 4 && key < 0; ++k) {
            size_t n = std::strlen(kKeys[k]);
            if (static_cast<size_t>(length - i) >= n && std::memcmp(at, kKeys[k], n) == 0) key = k;
        }
        if (key < 0) {
            ++i;
            continue;
        }
        const char* value = at + std::strlen(kKeys[key]);
        if (key == 3) state = value;
        i = static_cast<int>(value - buf) +
            static_cast<int>(::strnlen(value, static_cast<size_t>(buf + length - value))) + 1;
    }
    return state;
}

int qxDetector::HandleUevent() {
    std::memset(m_msg, 0, sizeof m_msg);
    ssize_t n = vexa::uevent::receive(m_netlink, m_msg, kMsgMax - 1);
    if (n <= 0) return -2;
    m_msg[n] = '\0';
    const char* state = ParseUevent(m_msg, static_cast<int>(n));
    if (state == nullptr) return -2;
    m_hdmi_state = StartsWith(state, "online") ? 1 : 0;
    std::printf("HDMI State Change : %s:%d\n", state, m_hdmi_state);
    return 0;
}

int qxDetector::Monitor() {
    int nfds = 0;
    int netlink_at = -1, listen_at = -1;
    if (m_netlink >= 0) {
        netlink_at = nfds;
        m_fds[nfds++] = pollfd{m_netlink, POLLIN, 0};
    }
    if (m_listen >= 0) {
        listen_at = nfds;
        m_fds[nfds++] = pollfd{m_listen, POLLIN, 0};
    }
    int pending_at = nfds;
    for (int i = 0; i < m_npending; ++i) m_fds[nfds++] = pollfd{m_pending[i].fd, POLLIN, 0};
    int ready = ::poll(m_fds, static_cast<nfds_t>(nfds), 20);
    ExpirePending();
    if (ready <= 0) return -2;

    if (netlink_at >= 0 && (m_fds[netlink_at].revents & (POLLIN | POLLERR))) return HandleUevent();

    // A held connection that has spoken (or closed) comes first: it arrived earlier.
    for (int i = 0; i < nfds - pending_at; ++i) {
        if (m_fds[pending_at + i].revents == 0) continue;
        int fd = m_fds[pending_at + i].fd;
        for (int j = 0; j < m_npending; ++j) {
            if (m_pending[j].fd == fd) {
                m_pending[j] = m_pending[--m_npending];
                break;
            }
        }
        return ServeConnection(fd);
    }

    if (listen_at >= 0 && (m_fds[listen_at].revents & POLLIN)) {
        std::memset(m_msg, 0, sizeof m_msg);
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return -2;
        GiveUpSnapshotRequest();
        // A client that connects and writes at once has its command in within this wait;
        // a silent one is held and watched in later passes.
        pollfd one{fd, POLLIN, 0};
        if (::poll(&one, 1, 20) <= 0) {
            Hold(fd);
            return -2;
        }
        return ServeConnection(fd);
    }
    return -2;
}

int qxDetector::ServeConnection(int fd) {
    std::memset(m_msg, 0, sizeof m_msg);
    ssize_t n = ::recv(fd, m_msg, kMsgMax - 1, MSG_DONTWAIT);
    if (n <= 0) {
        ::close(fd);
        return -2;
    }
    int length = static_cast<int>(n);
    m_msg[length] = '\0';
    std::printf("EVENT Message PreCheck:%d[%s]\n", length, m_msg);
    g_msg_type = 0;
    bool keep = HandleCommand(fd, m_msg, length);
    int type = g_msg_type.load();
    if (type != 4) std::printf("EVENT Message:%d[%s]\n", length, m_msg);
    std::fflush(stdout);
    if (!keep) ::close(fd);
    return type != 0 ? -5 : -2;
}

int qxDetector::ParsePlayData(char* text, int length) {
    m_play.valid = 0;
    if (length <= 15) return -1;
    char* start[8];
    int p = 0;
    for (int i = 0; i < 8; ++i) {
        if (p >= length) return -1;
        start[i] = text + p;
        char stop = i < 7 ? ',' : ']';
        void* cut = std::memchr(text + p, stop, static_cast<size_t>(length - p));
        if (cut == nullptr) {
            p = length;
        } else {
            *static_cast<char*>(cut) = '\0';
            p = static_cast<int>(static_cast<char*>(cut) - text) + 1;
        }
    }
    for (int i = 0; i < 8; ++i)
        m_play.value[i] = static_cast<uint32_t>(std::strtoul(start[i], nullptr, 16));
    m_play.valid = m_play.value[0] && m_play.value[1] && m_play.value[3] && m_play.value[4];
    return 0;
}

bool qxDetector::HandleCommand(int fd, char* msg, int length) {
    char* f[12];
    char text[512];
    if (StartsWith(msg, "PLAY[")) {
        ParsePlayData(msg + 5, length - 5);
        g_msg_type = 4;
    } else if (StartsWith(msg, "res")) {
        const char* p = msg + 3;
        if (*p == '=') ++p;
        int n = ReadInt(p);
        if (n >= 0 && n <= 3 && n != g_resolution_idx.load() && RecordingTakesResolution(n)) {
            g_cam_preset_flag = 1;
            g_resolution_idx = n;
            std::printf("Do Resolution Change %d\n", n);
            g_msg_type = 1;
        }
    } else if (StartsWith(msg, "fps")) {
        const char* p = msg + 3;
        if (*p == '=') ++p;
        int n = ReadInt(p);
        if ((n == 60 || n == 30 || n == 20 || n == 15) && n != g_cam_fps.load() &&
            CameraTakesCommand()) {
            std::printf("Do Change fps %d\n", n);
            g_cam_fps = n;
            g_msg_type = 5;
        }
    } else if (StartsWith(msg, "CAM")) {
        char c = msg[3];
        int dual = c == '=' ? 1 : 0;
        int n = ReadInt(c == '=' || c == '-' ? msg + 4 : msg + 3);
        int mode = g_cam_dual_open_mode.load();
        const bool reopen = dual != mode || !dual;
        // A switch between the two open cameras queues behind the commands waiting, so it
        // is refused like them when too many wait.
        if ((n == 0 || n == 1) && (dual != mode || n != g_cam_idx.load()) &&
            (reopen || CameraTakesCommand())) {
            std::snprintf(text, sizeof text, "Do Camera Change => CamMode:%s, CamNo:%d",
                          mode ? "Dual" : "Single", n);
            PrintLog("%s", text);
            if (reopen) {
                g_cam_dual_open_mode = dual;
                g_msg_type = 2;
            }
            g_cam_idx = n;
            g_cam_preset_flag = 2;
            if (!reopen) PostCameraCommand(SelectCameraCommand());
        }
    } else if (StartsWith(msg, "mix")) {
        g_mix_mode = 0;
        g_msg_type = 3;
    } else if (StartsWith(msg, "ui")) {
        g_mix_mode = 1;
        g_msg_type = 3;
    } else if (StartsWith(msg, "cam")) {
        g_mix_mode = 2;
        g_msg_type = 3;
    } else if (StartsWith(msg, "player")) {
        g_mix_mode = 3;
        g_msg_type = 3;
    } else if (StartsWith(msg, "still=")) {
        char* path = msg + 6;
        if (StartsWith(path, "off")) {
            std::puts("VEXA Off Still");
            g_still_cnt = 0;
        } else {
            int cnt = g_still_cnt.load();
            if (m_ops.LoadBMP(path, &g_still_buf[cnt % 4], g_still_bsize) == 0) {
                // Kept within 4..7 once all buffers are in use: the same turn, no overflow.
                g_still_cnt = cnt + 1 >= 8 ? cnt + 1 - 4 : cnt + 1;
                std::printf("VEXA Load Still BMP:%s\n", path);
            } else {
                std::printf("VEXA Load Failure! Still BMP:%s\n", path);
            }
        }
    } else if (StartsWith(msg, "bmp=")) {
        // The connection now belongs to the request, which the camera thread answers.
        if (PostSnapshotRequest(msg + 4, fd)) return true;
        // A path that does not fit the request is refused and answered now.
        std::printf("Save BMP Fail: path too long\n");
        SendReply(fd, "Save BMP Fail\n");
        return false;
    } else if (StartsWith(msg, "bmp_c=")) {
        if (SplitAtCommas(msg + 6, 2, f) < 2) {
            SendReply(fd, "Create BMP Parese Error\n");
        } else {
            int w = ReadInt(f[0]), h = ReadInt(f[1]);
            std::printf("BMP Create Event [%d,%d][%s]\n", w, h, f[2]);
            bool ok = m_ops.CreateBMP(f[2], w, h, 32, nullptr);
            SendReply(fd, ok ? "Create BMP OK\n" : "Create BMP Fail\n");
        }
    } else if (StartsWith(msg, "bmp_m=")) {
        if (SplitAtCommas(msg + 6, 7, f) < 7) {
            SendReply(fd, "Merge BMP Parese Error\n");
        } else {
            int v[6];
            for (int i = 0; i < 6; ++i) v[i] = ReadInt(f[i]);
            std::printf("BMP Merge Event [%d,%d][%d,%d][%d,%d][%s,%s]\n", v[0], v[1], v[2], v[3],
                        v[4], v[5], f[6], f[7]);
            bool ok = m_ops.MergeBMP(f[6], v[0], v[1], reinterpret_cast<unsigned char*>(f[7]), 0, 0,
                                     v[2], v[3], v[4], v[5]);
            SendReply(fd, ok ? "Merge BMP OK\n" : "Merge BMP Fail\n");
        }
    } else if (StartsWith(msg, "bmp_f=")) {
        int cuts = SplitAtCommas(msg + 6, 11, f);
        if (cuts < 10) {
            SendReply(fd, "FindImageFunc Parameter Error\n");
        } else {
            int v[9];
            for (int i = 0; i < 9; ++i) v[i] = ReadInt(f[i]);
            char* file3 = cuts == 11 ? f[11] : nullptr;
            std::printf("BMP FindImageFunc Event [%d,%d][%d,%d][%d,%d][%d,%d,%d][%s,%s]\n", v[0],
                        v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], f[9], f[10]);
            // A picture that could not be read gives no position: errno tells it from a
            // search whose result is 0, and the one failure answer there is says so.
            errno = 0;
            long found = m_ops.FindSimilarImagePosition(f[9], v[0], v[1], v[2], v[3], f[10], v[4],
                                                        v[5], v[6], v[7], v[8], file3);
            const int cause = errno;
            if (cause != 0) {
                std::printf("BMP FindImageFunc Failed: %s\n", std::strerror(cause));
                SendReply(fd, "FindImageFunc Parameter Error\n");
            } else {
                std::snprintf(text, sizeof text, "FindImageFunc:%d OK\n", static_cast<int>(found));
                SendReply(fd, text);
            }
        }
    } else if (StartsWith(msg, "tilt=")) {
        if (StartsWith(msg + 5, "off")) {
            if (CameraTakesCommand()) {
                g_cam_tilt_on = g_cam_tilt_x = g_cam_tilt_y = 0;
                g_msg_type = 6;
            }
        } else if (SplitAtCommas(msg + 5, 1, f) == 1 && CameraTakesCommand()) {
            g_cam_tilt_x = ReadInt(f[0]);
            g_cam_tilt_y = ReadInt(f[1]);
            g_cam_tilt_on = 1;
            g_msg_type = 6;
        }
    } else if (StartsWith(msg, "tilt2=")) {
        if (StartsWith(msg + 6, "off")) {
            if (CameraTakesCommand()) {
                g_cam_tilt_on = g_cam_tilt_x = g_cam_tilt_y = 0;
                g_msg_type = 6;
            }
        } else if (SplitAtCommas(msg + 6, 4, f) == 4 && CameraTakesCommand()) {
            g_cam_tilt_x = ReadInt(f[0]);
            g_cam_tilt_y = ReadInt(f[1]);
            g_cam_tilt_x0 = ReadInt(f[2]);
            g_cam_tilt_y0 = ReadInt(f[3]);
            g_cam_tilt_rvs = static_cast<uint8_t>(ReadInt(f[4]) & 0xFF);
            g_cam_tilt_on = 2;
            g_msg_type = 6;
        }
    } else if (StartsWith(msg, "ENC=")) {
        HandleEncCommand(fd, msg, msg + 4);
    } else if (StartsWith(msg, "close") || StartsWith(msg, "--close")) {
        m_ops.Close();
    }
    return false;
}

// A recording name climbs out of the daemon's working directory when ".." components take
// it above where it starts, or when it is an absolute path to somewhere else.
static bool LeavesWorkingDirectory(const char* path) {
    std::vector<std::string> parts;
    std::string absolute;
    if (path[0] == '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return true;
        absolute = cwd;
    }
    int depth = 0;
    for (const char* p = path; *p;) {
        const char* end = std::strchr(p, '/');
        size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
        std::string part(p, length);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            else if (path[0] != '/' && --depth < 0)
                return true;
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (!end) break;
        p = end + 1;
    }
    if (path[0] != '/') return false;
    std::string normal;
    for (const std::string& part : parts) normal += "/" + part;
    if (absolute == "/") return false;
    return normal != absolute && normal.compare(0, absolute.size() + 1, absolute + "/") != 0;
}

void qxDetector::HandleEncCommand(int fd, const char* whole, const char* r) {
    bool server = StartsWith(r, "ON");
    if (StartsWith(r, "on") || server) {
        const char* name = server ? "VEXA Encoder2" : "VEXA Encoder";
        char m = r[2];
        bool audio = m != '-';
        const char* given = (m == '-' || m == '+' || m == '=') ? r + 3 : "";
        // A start refused is answered with the line the log gets, as a recording not made
        // is: the client's status alone cannot tell it from a start taken.
        auto refuse = [&](const std::string& why) {
            const std::string note = std::string(name) + " On refused: " + why;
            PrintLog("%s", note.c_str());
            SendReply(fd, (note + "\n").c_str());
        };
        if (*given && LeavesWorkingDirectory(given)) {
            refuse(std::string("recording name ") + given + " leaves the working directory");
            return;
        }
        // A name is taken only when its first byte is above 0x40 (callers rely on the rule);
        // one that is not is said so, as the session then streams without recording.
        const bool taken = static_cast<unsigned char>(*given) > 0x40;
        char file[sizeof MFC_Record_Filename] = "";
        if (taken) std::snprintf(file, sizeof file, "%s", given);
        // A running session, a stop not yet carried out or a recording still being closed
        // is never replaced, and keeps its file name.
        int on = g_enc_on.load();
        const char* busy = on > 0                   ? "a session is running"
                           : on < 0                 ? "a stop is pending"
                           : hmp4.load() != nullptr ? "the last recording is still being closed"
                                                    : nullptr;
        if (busy != nullptr) {
            refuse(busy);
            return;
        }
        if (*given && !taken) {
            char note[qxDetector::kMsgMax + 160];
            std::snprintf(note, sizeof note,
                          "%s On: recording name %s not taken: a name must begin with a byte "
                          "above 0x40 (a letter), not a digit, \"/\", \".\" or a blank; "
                          "streaming without recording",
                          name, given);
            PrintLog("%s", note);
            SendReply(fd, (std::string(note) + "\n").c_str());
        }
        std::memcpy(MFC_Record_Filename, file, sizeof file);
        m_ops.CloseClientSocket();
        // The stream is opened (or has failed to) before the encoder starts: the camera
        // thread connects "zorn" itself while a session has none, so it never makes a
        // second connection beside this one.
        bool stream = MFC_Record_Filename[0] == '\0';
        if (stream) server ? m_ops.OpenClientSocket2() : m_ops.OpenClientSocket();
        if (m_ops.OpenMFC(audio) == 0) {
            std::printf("%s On => bAudio:%c, Filename:%s\n", name, audio ? 'O' : 'X',
                        MFC_Record_Filename);
            g_enc_on = 1;
            // A file that could not be made is answered as a name not taken is: the session
            // streams on without it.
            const int err = stream ? 0 : m_ops.RecordingCreateError();
            if (err != 0) {
                char note[qxDetector::kMsgMax + 160];
                std::snprintf(note, sizeof note,
                              "%s On: recording %s not created: %s; streaming without recording",
                              name, MFC_Record_Filename,
                              err > 0 ? std::strerror(err) : "MP4_Create failed");
                PrintLog("%s", note);
                SendReply(fd, (std::string(note) + "\n").c_str());
            }
        } else {
            m_ops.CloseMFC();
            if (stream) m_ops.CloseClientSocket();
            std::printf("%s Open Failed!\n", name);
            g_enc_on = -g_enc_on.load();
        }
    } else if (StartsWith(r, "RESET")) {
        int on = g_enc_on.load();
        if (on > 0) g_enc_on.compare_exchange_strong(on, 2);
    } else if (r[0] == ',') {
        HandleEncSetting(whole, r + 1);
    } else {
        int on = g_enc_on.load();
        while (on > 0 && !g_enc_on.compare_exchange_weak(on, -on)) {
        }
        m_ops.WaitStopped(50);
        m_ops.CloseMFC();
        m_ops.CloseClientSocket();
        std::puts("VEXA Encoder Off ");
    }
}
