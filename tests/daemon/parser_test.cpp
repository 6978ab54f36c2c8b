// The command parser of the control server, over every prefix, with fake outside calls.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cam.h"
#include "mfc.h"
#include "sender.h"
#include "qxDetector.h"
#include "vthr.h"

namespace {

// What the fakes saw.
struct Calls {
    // Entries stand in call order; the fixture's Calls() joins them with ";" and empties the list,
    // so a test sees what was added since its last look.
    std::vector<std::string> log;
    // Returned by the LoadBMP fake; the still-image test uses -1 for a failed load, which must
    // leave g_still_cnt as it was.
    int load_result = 0;
    // Shared by the CreateBMP and MergeBMP fakes; false selects the "Fail" replies.
    bool picture_result = true;
    long found = 0;
    int find_errno = 0;  // set by the search's fake: a read of a picture failed
    // With the default -1 a start of the encoder fails and must be undone, so g_enc_on stays 0;
    // tests that need a running session set 0.
    int open_result = -1;
    // A positive value is an errno whose text goes into the answer, -1 gives "MP4_Create failed",
    // and 0 means the recording was created.
    int record_error = 0;
};
// The fakes are lambdas without captures, so they reach the test's script and log through this
// pointer. SetUp aims it at the fixture's own member before a command can run.
Calls* g_calls;

void Note(const std::string& s) {
    g_calls->log.push_back(s);
}
// Building a std::string from a null pointer is undefined, so a missing path is logged as
// "(none)".
std::string S(const char* s) {
    return s ? s : "(none)";
}

// Builds the table of outside calls that replaces the real ones: a fake notes its arguments in the
// log and returns the value scripted in g_calls, so a test can check both the order of the calls
// and how the parser takes their results.
qxDetectorOps FakeOps() {
    qxDetectorOps ops{};
    ops.LoadBMP = [](const char* path, unsigned char**, int capacity) {
        Note("LoadBMP " + S(path) + " " + std::to_string(capacity));
        return g_calls->load_result;
    };
    // The pixel pointer is logged just as "px" or "null", since an address would differ from run
    // to run.
    ops.CreateBMP = [](char* path, long w, long h, long bpp, unsigned char* px) {
        Note("CreateBMP " + S(path) + " " + std::to_string(w) + " " + std::to_string(h) + " " +
             std::to_string(bpp) + (px ? " px" : " null"));
        return g_calls->picture_result;
    };
    // The source parameter has a pixel type but carries a file path as text here, with 0 0 as the
    // source size, so it is cast and printed as a string.
    ops.MergeBMP = [](char* dst, long dx, long dy, unsigned char* src, long sw, long sh, long sx,
                      long sy, long w, long h) {
        char b[512];
        std::snprintf(b, sizeof b, "MergeBMP %s %ld %ld %s %ld %ld %ld %ld %ld %ld", dst, dx, dy,
                      reinterpret_cast<char*>(src), sw, sh, sx, sy, w, h);
        Note(b);
        return g_calls->picture_result;
    };
    ops.FindSimilarImagePosition = [](char* t, long a, long b, long c, long d, char* img, long e,
                                      long f, long g, long h, long i, char* dbg) {
        char s[512];
        std::snprintf(s, sizeof s, "Find %s %ld %ld %ld %ld %s %ld %ld %ld %ld %ld %s", t, a, b, c,
                      d, img, e, f, g, h, i, dbg ? dbg : "(none)");
        Note(s);
        // Set after the logging, so nothing in the fake can overwrite it. With 0 errno is left
        // untouched, and a stale value from before the command is still there when the search
        // returns.
        if (g_calls->find_errno != 0) errno = g_calls->find_errno;
        return g_calls->found;
    };
    // Logs the recording name as it stands at the moment of the call, which proves that the parser
    // stores the name before it opens the encoder.
    ops.OpenMFC = [](bool audio) {
        Note(std::string("OpenMFC ") + (audio ? "audio" : "mute") + " [" + MFC_Record_Filename +
             "]");
        return g_calls->open_result;
    };
    // Leaves no entry in the log, so the expected call lists don't show when the parser asks for
    // the error.
    ops.RecordingCreateError = [] { return g_calls->record_error; };
    ops.CloseMFC = [] { Note("CloseMFC"); };
    ops.OpenClientSocket = [] {
        Note("OpenClientSocket");
        return 0;
    };
    ops.OpenClientSocket2 = [] {
        Note("OpenClientSocket2");
        return 0;
    };
    ops.CloseClientSocket = [] { Note("CloseClientSocket"); };
    ops.Close = [] { Note("close"); };
    // Returns at once; the wait shows up in the log with its limit, as "wait stopped 50", and
    // costs the test no time.
    ops.WaitStopped = [](int ms) { Note("wait stopped " + std::to_string(ms)); };
    return ops;
}

// The parser writes its results to globals that outlive a test, so they are put back to the values
// the tables count from, such as resolution 1 and 60 fps. hmp4, MFC_Record_Filename, the camera
// queue and g_OnSIGNAL are not covered: a test that sets hmp4 or fills the queue must clean up
// itself.
void ResetState() {
    g_msg_type = 0;
    g_mix_mode = 0;
    g_resolution_idx = 1;
    g_cam_fps = 60;
    g_cam_idx = 0;
    g_cam_dual_open_mode = 0;
    g_cam_preset_flag = 0;
    g_cam_tilt_on = g_cam_tilt_x = g_cam_tilt_y = g_cam_tilt_x0 = g_cam_tilt_y0 = 0;
    g_cam_tilt_rvs = 0;
    g_still_cnt = 0;
    g_enc_on = 0;
    GiveUpSnapshotRequest();
    trBitrate = 5000000;
    trFrameQp = 23;
    trFrameQp_P = 48;
    skip_fps = 1;
    UDP_packet_size = 1510;
    UDP_packet_delay = 2000;
    UDP_mode = 0;
}

// Calls the parser directly, without the control socket: one end of a socket pair plays the
// client's connection and the other is read for replies. Run() feeds a command, then Reply() and
// Calls() show what was written and which outside calls were made.
class ParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls = &calls_;
        ResetState();
        detector_.SetOps(FakeOps());
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
    }
    void TearDown() override {
        ResetState();
        ::close(pair_[0]);
        // Once HandleCommand has kept the connection, the descriptor belongs to the snapshot
        // request and is closed on that side. A second close here could hit a descriptor that has
        // since been given the same number.
        if (!kept_) ::close(pair_[1]);
    }
    // Runs one command as received with its NUL; returns g_msg_type.
    int Run(const std::string& command) {
        // The length counts the NUL, so "res=2" is passed as 6 bytes, while the buffer is padded
        // with zeros to kMsgMax. A command with its NUL must fit in kMsgMax, or the resize would
        // cut it and the length would no longer match.
        std::vector<char> msg(command.begin(), command.end());
        msg.push_back('\0');
        int length = static_cast<int>(msg.size());
        msg.resize(qxDetector::kMsgMax, '\0');
        // Cleared first, so that a result of 0 means this command set no message and is not left
        // over from the one before.
        g_msg_type = 0;
        // HandleCommand stands on the left of || so that it runs even when an earlier command was
        // already kept; kept_ stays true from then on.
        kept_ = detector_.HandleCommand(pair_[1], msg.data(), length) || kept_;
        return g_msg_type.load();
    }
    // Every reply byte written so far.
    std::string Reply() {
        char buf[1024];
        // MSG_DONTWAIT turns "no reply" into an empty string instead of a hang; a closed peer
        // gives the same. The bytes are consumed, so a second call returns just what was written
        // later.
        ssize_t n = ::recv(pair_[0], buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // Reading clears the log, so the next check starts from nothing; three closes come back as
    // "close;close;close;".
    std::string Calls() {
        std::string all;
        for (auto& s : calls_.log) all += s + ";";
        calls_.log.clear();
        return all;
    }

    // The word struct is needed because the member function Calls() hides the type of the same
    // name inside this class.
    struct Calls calls_;
    qxDetector detector_;
    // Element 0 is the test's end, where replies are read; element 1 is handed to the parser as
    // the client's connection.
    int pair_[2];
    bool kept_ = false;
};

// One command with the message type and the globals expected after it, counted from the state that
// ResetState() leaves.
struct Case {
    const char* command;
    int type;
    int resolution_idx;
    int fps;
    int mix_mode;
    int preset_flag;
};

// The separator is optional ("res=2", "res2", "res 2"), names are case-sensitive, and a value
// equal to the current one gives no message, as with "res=1" and "fps=60". "reset" begins with
// "res" and has no number, and it is expected to select resolution 0. A number too large for an
// int changes nothing.
TEST_F(ParserTest, NumbersOfResFpsAndMixerCommands) {
    const Case cases[] = {
        {"res=2", 1, 2, 60, 0, 1},  {"res2", 1, 2, 60, 0, 1},
        {"res=4", 0, 1, 60, 0, 0},  {"res=1", 0, 1, 60, 0, 0},
        {"reset", 1, 0, 60, 0, 1},  {"res -3", 0, 1, 60, 0, 0},
        {"res 2", 1, 2, 60, 0, 1},  {"res=99999999999", 0, 1, 60, 0, 0},
        {"fps=30", 5, 1, 30, 0, 0}, {"fps 30", 5, 1, 30, 0, 0},
        {"fps=25", 0, 1, 60, 0, 0}, {"fps=60", 0, 1, 60, 0, 0},
        {"fps15", 5, 1, 15, 0, 0},  {"mix", 3, 1, 60, 0, 0},
        {"ui", 3, 1, 60, 1, 0},     {"cam", 3, 1, 60, 2, 0},
        {"player", 3, 1, 60, 3, 0}, {"hello", 0, 1, 60, 0, 0},
        {"Res=2", 0, 1, 60, 0, 0},  {"\"res=2\"", 0, 1, 60, 0, 0},
        {"", 0, 1, 60, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ResetState();
        EXPECT_EQ(Run(c.command), c.type);
        EXPECT_EQ(g_resolution_idx.load(), c.resolution_idx);
        EXPECT_EQ(g_cam_fps.load(), c.fps);
        EXPECT_EQ(g_mix_mode.load(), c.mix_mode);
        EXPECT_EQ(g_cam_preset_flag.load(), c.preset_flag);
        EXPECT_EQ(Reply(), "");
    }
}

// "CAM=" asks for dual mode, while "CAM-1", "CAM1" and "CAM0" ask for a single camera. Message 2
// appears when the mode changes, or the index in single mode; a new index within dual mode goes to
// the camera queue instead.
TEST_F(ParserTest, CameraChanges) {
    struct Step {
        const char* command;
        int type, dual, idx, preset;
    };
    const Step steps[] = {
        {"CAM-1", 2, 0, 1, 2},  // single, camera 1: reopen
        {"CAM1", 0, 0, 1, 2},   // nothing differs
        {"CAM=1", 2, 1, 1, 2},  // dual with camera 1
        {"CAM=0", 0, 1, 0, 2},  // index alone in dual mode: no reopen
        {"CAM=2", 0, 1, 0, 2},  // out of range
        {"CAM0", 2, 0, 0, 2},   // back to single
    };
    // There is no reset between the steps, so each starts from the state the one before left and
    // their order matters.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command);
        EXPECT_EQ(Run(s.command), s.type);
        EXPECT_EQ(g_cam_dual_open_mode.load(), s.dual);
        EXPECT_EQ(g_cam_idx.load(), s.idx);
        EXPECT_EQ(g_cam_preset_flag.load(), s.preset);
    }
    // The switch between the open cameras went to the camera thread's queue, the only
    // entry the control server queues itself (the TV thread queues the reopens).
    CameraCommand c{};
    // Peeking leaves the entry in the queue and CameraCommandDone() removes it, so the second peek
    // returning false shows that exactly one command was queued.
    ASSERT_TRUE(PeekCameraCommand(&c));
    EXPECT_EQ(c.kind, kCamSelect);
    EXPECT_EQ(c.cam_idx, 0);
    CameraCommandDone();
    EXPECT_FALSE(PeekCameraCommand(&c));
    // ResetState() doesn't touch this signal, so a test that has queued camera commands puts it
    // back for the tests that follow.
    g_OnSIGNAL.Set(kRunState);
}

// While a recording is open the resolution is kept: the change is refused with a line and
// changes nothing (the recording cannot change its size); without one it is taken.
TEST_F(ParserTest, ResolutionIsKeptWhileARecordingIsOpen) {
    // A non-null hmp4 is enough to count as an open recording here, so the address of a local
    // serves as the handle.
    int recorder = 0;
    hmp4 = &recorder;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Run("res=0"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "=> Resolution change to 1920x1080 refused: the recording keeps 1280x720\n");
    EXPECT_EQ(g_resolution_idx.load(), 1);
    EXPECT_EQ(g_cam_preset_flag.load(), 0);
    // Cleared before the local goes out of scope; otherwise later tests would see a recording that
    // is still open.
    hmp4 = nullptr;
    EXPECT_EQ(Run("res=0"), 1);
    EXPECT_EQ(g_resolution_idx.load(), 0);
}

// While the camera thread has not taken the last kCameraCommandsMax commands, frame-rate
// and tilt commands are refused with a line and change nothing; a resolution change (a
// reopen, which the TV follows) is still taken.
TEST_F(ParserTest, CameraCommandsWaitingFillTheQueue) {
    for (int i = 0; i < kCameraCommandsMax; ++i) ASSERT_TRUE(PostCameraCommand(FrameRateCommand()));
    const std::string refused = "=> Camera command refused: " + std::to_string(kCameraCommandsMax) +
                                " commands still wait for the camera\n";
    struct Refused {
        const char* command;
        std::string printed;
    };
    // The rows with an empty text are wrong in themselves: 25 is not an accepted frame rate and
    // "tilt=100" lacks its second number. They are dropped without the refusal line even though
    // the queue is full.
    const Refused cases[] = {
        {"fps=30", refused},    {"tilt=1,2", refused},        {"tilt=off", refused},
        {"tilt2=off", refused}, {"tilt2=1,2,3,4,5", refused}, {"fps=25", ""},
        {"tilt=100", ""},       {"CAM=0", refused},
    };
    g_cam_dual_open_mode = 1;  // dual mode with camera 1: CAM=0 would switch without a reopen
    g_cam_idx = 1;
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.command);
        // 1 and 9 differ from what the tilt commands in the table would store, so a partial change
        // by a refused command would show.
        g_cam_tilt_on = 1;
        g_cam_tilt_x = 9;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Run(c.command), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(g_cam_fps.load(), 60);
        EXPECT_EQ(g_cam_tilt_on.load(), 1);
        EXPECT_EQ(g_cam_tilt_x.load(), 9);
        EXPECT_EQ(g_cam_idx.load(), 1);
    }
    EXPECT_EQ(Run("res=2"), 1);
    EXPECT_EQ(g_resolution_idx.load(), 2);
    // The queue is global and would stay full for later tests, so it is drained by hand: peek,
    // mark as done, until nothing is left.
    for (CameraCommand c; PeekCameraCommand(&c);) CameraCommandDone();
    g_OnSIGNAL.Set(kRunState);
}

TEST_F(ParserTest, StillImagesTurnOverFourBuffers) {
    EXPECT_EQ(Run("still=/data/misc/logo1.bmp"), 0);
    EXPECT_EQ(Calls(), "LoadBMP /data/misc/logo1.bmp 3686400;");
    EXPECT_EQ(g_still_cnt.load(), 1);
    // Twelve loads in all. The count must be a multiple of 4 and lie in 4 to 7, so it has to be 4:
    // after the first round it wraps within that range and doesn't return to 0, the value that
    // "off" sets.
    for (int i = 0; i < 11; ++i) Run("still=x.bmp");
    EXPECT_EQ(g_still_cnt.load() % 4, 12 % 4);
    EXPECT_GE(g_still_cnt.load(), 4);
    EXPECT_LT(g_still_cnt.load(), 8);
    calls_.load_result = -1;
    int before = g_still_cnt.load();
    Run("still=missing.bmp");
    EXPECT_EQ(g_still_cnt.load(), before);
    // The text begins with "off", so it switches the still image off and is not taken as a file
    // name. Loads are still set to fail here, and a failed load would have kept the count.
    Run("still=offline.bmp");
    EXPECT_EQ(g_still_cnt.load(), 0);
    g_still_cnt = 3;
    Run("still=off");
    EXPECT_EQ(g_still_cnt.load(), 0);
    EXPECT_EQ(Reply(), "");
}

TEST_F(ParserTest, PictureCommandsAndTheirReplies) {
    // The reply is a std::string because the NUL after the line end is part of what the client
    // receives, and a plain C string comparison would stop before it.
    struct PictureCase {
        const char* command;
        bool result;
        const char* calls;
        std::string reply;
    };
    using namespace std::string_literals;
    // The last path takes the rest of the text, commas included, as in "a,b.bmp", "s,1.bmp" and
    // "dbg,x". bmp_m gives its numbers as target x and y, then width and height, then source x and
    // y, but MergeBMP takes the source position before the size: its expected call shows the order
    // in which the parser passes them on.
    const PictureCase cases[] = {
        {"bmp_c=64,48,/data/x.bmp", true, "CreateBMP /data/x.bmp 64 48 32 null;",
         "Create BMP OK\n\0"s},
        {"bmp_c=64,48,/data/a,b.bmp", false, "CreateBMP /data/a,b.bmp 64 48 32 null;",
         "Create BMP Fail\n\0"s},
        {"bmp_c=64", true, "", "Create BMP Parese Error\n\0"s},
        {"bmp_c=64,48", true, "", "Create BMP Parese Error\n\0"s},
        {"bmp_m=1,2,3,4,5,6,t.bmp,s,1.bmp", true, "MergeBMP t.bmp 1 2 s,1.bmp 0 0 3 4 5 6;",
         "Merge BMP OK\n\0"s},
        {"bmp_m=1,2,3,4,5,6,t.bmp,s.bmp", false, "MergeBMP t.bmp 1 2 s.bmp 0 0 3 4 5 6;",
         "Merge BMP Fail\n\0"s},
        {"bmp_m=1,2,3,4,5,6,t.bmp", true, "", "Merge BMP Parese Error\n\0"s},
        {"bmp_f=1,2,3,4,5,6,7,8,9,a.bmp,b.bmp", true, "Find a.bmp 1 2 3 4 b.bmp 5 6 7 8 9 (none);",
         "FindImageFunc:196612 OK\n\0"s},
        {"bmp_f=1,2,3,4,5,6,7,8,9,a.bmp,b.bmp,dbg,x", true,
         "Find a.bmp 1 2 3 4 b.bmp 5 6 7 8 9 dbg,x;", "FindImageFunc:196612 OK\n\0"s},
        {"bmp_f=1,2,3,4,5,6,7,8,9,a.bmp", true, "", "FindImageFunc Parameter Error\n\0"s},
    };
    // 3 * 65536 + 4 is 196612, and the reply prints that single number without splitting it.
    calls_.found = (3 << 16) | 4;
    for (const PictureCase& c : cases) {
        SCOPED_TRACE(c.command);
        calls_.picture_result = c.result;
        EXPECT_EQ(Run(c.command), 0);
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_EQ(Reply(), c.reply);
    }
}

// A search whose pictures could not be read (errno set) gives no position: the failure
// answer, not "FindImageFunc:0 OK"; a search that found 0 still answers 0, whatever errno
// held before the command.
TEST_F(ParserTest, SearchWithAFailedReadAnswersTheFailure) {
    using namespace std::string_literals;
    const char* command = "bmp_f=1,2,3,4,5,6,7,8,9,a.bmp,b.bmp";
    const char* call = "Find a.bmp 1 2 3 4 b.bmp 5 6 7 8 9 (none);";
    struct SearchCase {
        int find_errno;
        int errno_before;
        std::string reply;
    };
    const SearchCase cases[] = {
        {EIO, 0, "FindImageFunc Parameter Error\n\0"s},
        {EISDIR, ENOENT, "FindImageFunc Parameter Error\n\0"s},
        {0, ENOENT, "FindImageFunc:0 OK\n\0"s},
        {0, 0, "FindImageFunc:0 OK\n\0"s},
    };
    // The result is 0 in all rows, so errno alone tells a failed read from a match at position 0.
    calls_.found = 0;
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.find_errno);
        calls_.find_errno = c.find_errno;
        // Set just before the command; the third row expects success although ENOENT was there
        // beforehand, so an old errno must not count as a failed read.
        errno = c.errno_before;
        EXPECT_EQ(Run(command), 0);
        EXPECT_EQ(Calls(), call);
        EXPECT_EQ(Reply(), c.reply);
    }
}

// The parser does not answer here: it posts the path and the connection, and g_OnBMP goes to 1.
// Taking the request sets it back to 0 and passes the descriptor to the taker, whose answer writes
// the reply and closes the connection.
TEST_F(ParserTest, SnapshotRequestIsHandedOverOnce) {
    Run("bmp=/data/misc/snap.bmp");
    EXPECT_TRUE(kept_);
    EXPECT_EQ(g_OnBMP.Get(), 1);
    SnapshotRequest request;
    ASSERT_TRUE(TakeSnapshotRequest(&request));
    EXPECT_STREQ(request.BMPFile, "/data/misc/snap.bmp");
    EXPECT_EQ(request.res_sockfd, pair_[1]);
    EXPECT_EQ(g_OnBMP.Get(), 0);
    EXPECT_FALSE(TakeSnapshotRequest(&request));
    AnswerSnapshotRequest(&request, 0);
    // The length is given because the constructor would otherwise stop at the NUL: 12 characters
    // and the NUL make 13.
    EXPECT_EQ(Reply(), std::string("Save BMP OK\n\0", 13));
    AnswerSnapshotRequest(&request, 0);  // answered once: nothing written, nothing closed twice
    EXPECT_EQ(Reply(), "");
}

// 255 characters are the longest path accepted and 256 are refused. A refusal is answered at once
// and leaves the descriptor with the caller, which is why the second command can use the same
// connection.
TEST_F(ParserTest, SnapshotPathThatDoesNotFitIsRefused) {
    std::string path(256, 'p');
    Run("bmp=" + path);
    EXPECT_FALSE(kept_);
    EXPECT_EQ(g_OnBMP.Get(), 0);
    EXPECT_EQ(Reply(), std::string("Save BMP Fail\n\0", 15));
    Run("bmp=" + std::string(255, 'q'));
    EXPECT_TRUE(kept_);
    SnapshotRequest request;
    ASSERT_TRUE(TakeSnapshotRequest(&request));
    EXPECT_EQ(std::strlen(request.BMPFile), 255u);
    AnswerSnapshotRequest(&request, -1);
    EXPECT_EQ(Reply(), std::string("Save BMP Fail\n\0", 15));
}

TEST_F(ParserTest, ReplacedSnapshotRequestIsAnsweredWithFailure) {
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    // Posted directly as the request of an earlier client. The new command takes its place, and
    // the old client must get an answer and an end of file instead of waiting for a picture that
    // will not come.
    ASSERT_TRUE(PostSnapshotRequest("/old.bmp", other[1]));
    Run("bmp=/new.bmp");
    char buf[64];
    ssize_t n = ::recv(other[0], buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)),
              std::string("Save BMP Fail\n\0", 15));
    EXPECT_EQ(::recv(other[0], buf, sizeof buf, 0), 0);  // closed by the server
    SnapshotRequest request;
    ASSERT_TRUE(TakeSnapshotRequest(&request));
    EXPECT_STREQ(request.BMPFile, "/new.bmp");
    EXPECT_EQ(request.res_sockfd, pair_[1]);
    AnswerSnapshotRequest(&request, 0);
    ::close(other[0]);
}

TEST_F(ParserTest, Tilt) {
    EXPECT_EQ(Run("tilt=100"), 0);
    EXPECT_EQ(g_cam_tilt_on.load(), 0);
    EXPECT_EQ(Run("tilt=100,50"), 6);
    EXPECT_EQ(g_cam_tilt_on.load(), 1);
    EXPECT_EQ(g_cam_tilt_x.load(), 100);
    EXPECT_EQ(g_cam_tilt_y.load(), 50);
    // Too few numbers for tilt2, so the command is dropped whole and the mode from the earlier
    // "tilt" remains.
    EXPECT_EQ(Run("tilt2=1,2,3"), 0);
    EXPECT_EQ(g_cam_tilt_on.load(), 1);
    // The first four numbers are X, Y, X0 and Y0. The fifth is cut to its low 8 bits: 261 - 256 =
    // 5.
    EXPECT_EQ(Run("tilt2=1,2,3,4,261"), 6);
    EXPECT_EQ(g_cam_tilt_on.load(), 2);
    EXPECT_EQ(g_cam_tilt_x0.load(), 3);
    EXPECT_EQ(g_cam_tilt_y0.load(), 4);
    EXPECT_EQ(g_cam_tilt_rvs.load(), 5);
    EXPECT_EQ(Run("tilt2=off"), 6);
    EXPECT_EQ(g_cam_tilt_on.load(), 0);
    EXPECT_EQ(g_cam_tilt_x.load(), 0);
    EXPECT_EQ(g_cam_tilt_y.load(), 0);
    EXPECT_EQ(g_cam_tilt_x0.load(), 3);  // "off" clears the mode and X, Y only
    Run("tilt=-7,7");
    EXPECT_EQ(Run("tilt=off"), 6);
    EXPECT_EQ(g_cam_tilt_on.load(), 0);
    EXPECT_EQ(g_cam_tilt_x.load(), 0);
    EXPECT_EQ(g_cam_tilt_y.load(), 0);
}

// The message type is 4 even for data that can't be used; it tells that a PLAY command came, and
// GetPlayData() returns null when its values are not valid. The values are read as hexadecimal, so
// "4a" becomes 0x4a.
TEST_F(ParserTest, PlayData) {
    EXPECT_EQ(Run("PLAY[1,2,3,4a,5b,6,7,8]"), 4);
    const PlayData* p = detector_.GetPlayData();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->value[3], 0x4au);
    EXPECT_EQ(p->value[4], 0x5bu);
    EXPECT_EQ(p->value[7], 8u);
    EXPECT_EQ(Run("PLAY[1,2,3,0,5,6,7,8]"), 4);  // value 4 zero: kept but not valid
    EXPECT_EQ(detector_.GetPlayData(), nullptr);
    EXPECT_EQ(Run("PLAY[1,2,3,4,5,6]"), 4);  // too short
    EXPECT_EQ(detector_.GetPlayData(), nullptr);
    EXPECT_EQ(Run("PLAY[1,2,3,4,5,6,7]"), 4);  // 15 bytes after the prefix
    EXPECT_EQ(detector_.GetPlayData(), nullptr);
    // A writable array, as the parser takes a char pointer. With its NUL it has 21 bytes, more
    // than the 15 refused above, so here it is the number of values that fails.
    char seven[] = "11,22,33,44,55,66,77";  // eight values needed
    EXPECT_EQ(detector_.ParsePlayData(seven, static_cast<int>(sizeof seven)), -1);
}

TEST_F(ParserTest, RecordingNameLeavingTheWorkingDirectoryIsRefused) {
    struct NameCase {
        const char* command;
        const char* calls;
    };
    // The name is judged by its depth along the way: "clips/../clip.mp4" goes to 1 and back to 0
    // and stays inside, while "a/./b/../../../clip.mp4" goes 1, 1, 2, 1, 0, -1 and leaves. "..x"
    // is an ordinary directory name, and an absolute path is refused.
    const NameCase cases[] = {
        {"ENC=on+../clip.mp4", ""},
        {"ENC=on+/data/clip.mp4", ""},
        {"ENC=on+clips/../../clip.mp4", ""},
        {"ENC=on-a/./b/../../../clip.mp4", ""},
        {"ENC=on+clips/../clip.mp4",
         "CloseClientSocket;OpenMFC audio [clips/../clip.mp4];CloseMFC;"},
        {"ENC=on+clips/..x/clip.mp4",
         "CloseClientSocket;OpenMFC audio [clips/..x/clip.mp4];CloseMFC;"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.command);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(Run(c.command), 0);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(Calls(), c.calls);
        // An empty call list marks a refused name: the refusal comes before the first outside
        // call, so not even the client socket is closed.
        if (!*c.calls) {
            // Skips "ENC=on" and the separator, 6 + 1 characters, to get the name as the client
            // sent it.
            std::string name = std::string(c.command).substr(7);
            const std::string note = "VEXA Encoder On refused: recording name " + name +
                                     " leaves the working directory\n";
            EXPECT_NE(out.find(note), std::string::npos) << out;
            EXPECT_EQ(Reply(), note + std::string(1, '\0'));
        } else {
            EXPECT_EQ(Reply(), "");
        }
        EXPECT_EQ(g_enc_on.load(), 0);
    }
}

TEST_F(ParserTest, RecordingNameNotTakenIsSaid) {
    const char kWhy[] =
        " not taken: a name must begin with a byte above 0x40 (a letter), not a digit, \"/\", "
        "\".\" or a blank; streaming without recording\n";
    struct NameCase {
        const char* command;
        const char* encoder;  // "VEXA Encoder" or "VEXA Encoder2"
        const char* calls;
    };
    // "@" is 0x40 itself, just below the first byte accepted. A name not taken still starts a
    // session, but with an empty name and a client socket opened for streaming. "on" uses
    // OpenClientSocket and "ON" uses OpenClientSocket2; "-" mutes the audio, "+" and "=" keep it.
    const NameCase cases[] = {
        {"ENC=on+2026-12-17.mp4", "VEXA Encoder",
         "CloseClientSocket;OpenClientSocket;OpenMFC audio [];CloseMFC;CloseClientSocket;"},
        {"ENC=on-.clip.mp4", "VEXA Encoder",
         "CloseClientSocket;OpenClientSocket;OpenMFC mute [];CloseMFC;CloseClientSocket;"},
        {"ENC=ON= clip.mp4", "VEXA Encoder2",
         "CloseClientSocket;OpenClientSocket2;OpenMFC audio [];CloseMFC;CloseClientSocket;"},
        {"ENC=on+@clip.mp4", "VEXA Encoder",
         "CloseClientSocket;OpenClientSocket;OpenMFC audio [];CloseMFC;CloseClientSocket;"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.command);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(Run(c.command), 0);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(Calls(), c.calls);
        const std::string note = std::string(c.encoder) + " On: recording name " +
                                 std::string(c.command).substr(7) + kWhy;
        EXPECT_EQ(Reply(), note + std::string(1, '\0'));
        EXPECT_NE(out.find(note), std::string::npos) << out;
    }
    // A taken name and no name at all say nothing of the kind.
    for (const char* command : {"ENC=on+clip.mp4", "ENC=on+", "ENC=on"}) {
        SCOPED_TRACE(command);
        Run(command);
        Calls();
        EXPECT_EQ(Reply(), "");
    }
}

TEST_F(ParserTest, RecordingNotCreatedIsAnsweredAndTheSessionStreamsOn) {
    calls_.open_result = 0;
    struct CreateCase {
        const char* command;
        int error;
        const char* note;  // the answer without its line end; none when created
    };
    const CreateCase cases[] = {
        {"ENC=on+nodir/x.mp4", ENOENT,
         "VEXA Encoder On: recording nodir/x.mp4 not created: No such file or directory; "
         "streaming without recording"},
        {"ENC=ON-clips", EISDIR,
         "VEXA Encoder2 On: recording clips not created: Is a directory; streaming without "
         "recording"},
        {"ENC=on=ro/x.mp4", -1,
         "VEXA Encoder On: recording ro/x.mp4 not created: MP4_Create failed; streaming "
         "without recording"},
        {"ENC=on+x.mp4", 0, nullptr},
        {"ENC=on", ENOENT, nullptr},  // no name: nothing to create, whatever was left
    };
    for (const CreateCase& c : cases) {
        SCOPED_TRACE(c.command);
        calls_.record_error = c.error;
        ::testing::internal::CaptureStdout();
        Run(c.command);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_enc_on.load(), 1);
        if (c.note != nullptr) {
            EXPECT_EQ(Reply(), std::string(c.note) + "\n" + std::string(1, '\0'));
            EXPECT_NE(out.find(std::string(c.note) + "\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(Reply(), "");
            EXPECT_EQ(out.find("not created"), std::string::npos) << out;
        }
        // The session counts as running after a successful start, and the next row's start would
        // be refused if this were not set back.
        g_enc_on = 0;
        Calls();
    }
}

TEST_F(ParserTest, EncoderStartAndStop) {
    struct EncCase {
        const char* command;
        const char* calls;
        int enc_on_after;
    };
    // The open fails in these rows, so a start has to be rolled back: CloseMFC in each case, and
    // CloseClientSocket at the end where a socket was opened for streaming. A recording by name
    // opens no socket. "X" is not a known separator, so the text after it is ignored and the
    // session streams.
    const EncCase cases[] = {
        {"ENC=on+clip.mp4", "CloseClientSocket;OpenMFC audio [clip.mp4];CloseMFC;", 0},
        {"ENC=on-clip.mp4", "CloseClientSocket;OpenMFC mute [clip.mp4];CloseMFC;", 0},
        {"ENC=on",
         "CloseClientSocket;OpenClientSocket;OpenMFC audio [];CloseMFC;CloseClientSocket;", 0},
        {"ENC=onXclip.mp4",
         "CloseClientSocket;OpenClientSocket;OpenMFC audio [];CloseMFC;CloseClientSocket;", 0},
        {"ENC=off", "wait stopped 50;CloseMFC;CloseClientSocket;", 0},
    };
    for (const EncCase& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(Run(c.command), 0);
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_EQ(g_enc_on.load(), c.enc_on_after);
    }
    calls_.open_result = 0;
    Run("ENC=on");
    EXPECT_EQ(Calls(), "CloseClientSocket;OpenClientSocket;OpenMFC audio [];");
    EXPECT_EQ(g_enc_on.load(), 1);
    Run("ENC=ON+x.mp4");  // a session runs: refused, the recording is not replaced
    EXPECT_EQ(Calls(), "");
    EXPECT_STREQ(MFC_Record_Filename, "");
    // A reset turns a running session from 1 to 2, and the stop that follows negates it to -2. At
    // 0 there is nothing to reset, and the value stays 0, as the end of this test checks.
    Run("ENC=RESET");
    EXPECT_EQ(g_enc_on.load(), 2);
    Run("ENC=off");
    EXPECT_EQ(g_enc_on.load(), -2);
    // Nothing in the test finishes the pending stop, so the value is set to 0 by hand; a start
    // would be refused otherwise.
    g_enc_on = 0;
    Run("ENC=ON");
    // The log was not read after "ENC=off", so the first three entries belong to that stop and the
    // rest to the new start.
    EXPECT_EQ(Calls(),
              "wait stopped 50;CloseMFC;CloseClientSocket;CloseClientSocket;OpenClientSocket2;"
              "OpenMFC audio [];");
    calls_.open_result = -1;
    g_enc_on = 0;
    Run("ENC=RESET");
    EXPECT_EQ(g_enc_on.load(), 0);
}

TEST_F(ParserTest, StartRefusedWhileBusyIsAnsweredAndKeepsTheName) {
    calls_.open_result = 0;
    Run("ENC=on+a.mp4");
    EXPECT_EQ(Calls(), "CloseClientSocket;OpenMFC audio [a.mp4];");
    struct Busy {
        int enc_on;
        bool recording;
        const char* text;
    } cases[] = {
        {1, false, "VEXA Encoder On refused: a session is running"},
        {2, false, "VEXA Encoder On refused: a session is running"},
        {-1, false, "VEXA Encoder On refused: a stop is pending"},
        {0, true, "VEXA Encoder On refused: the last recording is still being closed"},
    };
    int dummy = 0;
    for (const Busy& b : cases) {
        // The state is forced for each row; a non-zero g_enc_on or a non-null hmp4 is enough to
        // refuse the start. The refusal must come before the name is stored, which is why
        // MFC_Record_Filename is still "a.mp4".
        g_enc_on = b.enc_on;
        hmp4 = b.recording ? &dummy : nullptr;
        testing::internal::CaptureStdout();
        Run("ENC=on+b.mp4");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(Calls(), "") << b.text;
        EXPECT_STREQ(MFC_Record_Filename, "a.mp4") << b.text;
        EXPECT_NE(out.find(std::string(b.text) + "\n"), std::string::npos) << out;
        // Answered with the same line, its NUL after it.
        EXPECT_EQ(Reply(), std::string(b.text) + "\n" + std::string(1, '\0')) << b.text;
    }
    // ResetState() leaves hmp4 alone, so it is cleared here before the local it may point to is
    // gone.
    hmp4 = nullptr;
    g_enc_on = 0;
}

TEST_F(ParserTest, EncoderSettingsAreRangeChecked) {
    struct SettingCase {
        const char* command;
        std::atomic<int>* global;
        int expect;
    };
    // A refused value leaves the default from ResetState(): "usize=1" keeps 1510 and "frameqp=99"
    // keeps 23. Negative values are not refused in general, as "skip=-5" and "udp=-1" are stored,
    // while "udp=256" is not.
    const SettingCase cases[] = {
        {"ENC=,bitrate=3000000,skip=2", &trBitrate, 3000000},
        {"ENC=,skip=2", &skip_fps, 2},
        {"ENC=,skip=-5", &skip_fps, -5},
        {"ENC=,frameqp_p=30", &trFrameQp_P, 30},
        {"ENC=,frameqp=30", &trFrameQp, 30},
        {"ENC=,usize=0", &UDP_packet_size, 1510},
        {"ENC=,usize=1", &UDP_packet_size, 1510},
        {"ENC=,usize=1400", &UDP_packet_size, 1400},
        {"ENC=,usize=99999999999", &UDP_packet_size, 1510},
        {"ENC=,udelay=-1", &UDP_packet_delay, 2000},
        {"ENC=,udelay=500", &UDP_packet_delay, 500},
        {"ENC=,udp=256", &UDP_mode, 0},
        {"ENC=,udp=-1", &UDP_mode, -1},
        {"ENC=,frameqp=99", &trFrameQp, 23},
        {"ENC=,nokey=5", &trBitrate, 5000000},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.command);
        ResetState();
        EXPECT_EQ(Run(c.command), 0);
        EXPECT_EQ(c.global->load(), c.expect);
        EXPECT_EQ(Calls(), "");
    }
    // A command changes one setting: bitrate is taken in the table above, and the skip in the same
    // text must leave skip_fps at 1.
    ResetState();
    Run("ENC=,bitrate=3000000,skip=2");
    EXPECT_EQ(skip_fps.load(), 1);
}

// Four spellings give three closes, so one of them is not taken as a close command.
TEST_F(ParserTest, CloseCommands) {
    Run("close");
    Run("--close");
    Run("closed");
    Run("-close");
    EXPECT_EQ(Calls(), "close;close;close;");
}

TEST(UeventTest, HdmiStateIsFound) {
    using namespace std::string_literals;
    struct UeventCase {
        std::string event;
        const char* state;
    };
    const UeventCase cases[] = {
        {"change@/devices/virtual/switch/hdmi\0ACTION=change\0SUBSYSTEM=switch\0HDMI_STATE=online\0"s,
         "online"},
        {"change@/x\0HDMI_STATE=offline\0"s, "offline"},
        {"change@/x\0ACTION=add\0DEVPATH=/HDMI_STATE=no\0"s, nullptr},  // inside a value
        {"HDMI_STATE=online\0"s, nullptr},                              // only the header
        {"h\0xxHDMI_STATE=online"s, "online"},                          // found at any byte
        {"h\0HDMI_STATE="s, ""},
        {""s, nullptr},
    };
    for (const UeventCase& c : cases) {
        // The event is copied to a writable buffer with one extra NUL that the length leaves out.
        // A last value without its own NUL, as in "h\0xxHDMI_STATE=online", is then still a
        // terminated string.
        std::vector<char> buf(c.event.begin(), c.event.end());
        buf.push_back('\0');
        const char* state = qxDetector::ParseUevent(buf.data(), static_cast<int>(c.event.size()));
        // Null means that no state was found; a state with nothing after the "=" is found and
        // gives an empty string, so the two are checked apart.
        if (c.state == nullptr) {
            EXPECT_EQ(state, nullptr) << c.event;
        } else {
            ASSERT_NE(state, nullptr) << c.event;
            EXPECT_STREQ(state, c.state);
        }
    }
}

}  // namespace
