// Thread frame pieces: qxAtomic, the run state that keeps a requested exit, its waits.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "clock.h"
#include "vthr.h"

namespace {

// Checks the rules of the run state, a global that several threads write, and of the camera
// command queue that drives it. An exit, once stored, survives SetRunState, ChangeRunState and the
// draining of the queue; only a direct Set on g_OnSIGNAL clears it. The tests that touch the state
// share that one global, so each sets it on entry and puts kRunState back at its end, or a
// left-over exit would decide the next test.
TEST(FrameTest, ExitStateIsNeverOverwritten) {
    g_OnSIGNAL.Set(kRunState);
    EXPECT_EQ(SetRunState(kCamMsgState), kCamMsgState);
    EXPECT_EQ(SetRunState(kRunState), kRunState);
    g_OnSIGNAL.Set(kExitState);
    for (int s : {kRunState, kReopenState, kCamMsgState}) EXPECT_EQ(SetRunState(s), kExitState);
    EXPECT_EQ(g_OnSIGNAL.Get(), kExitState);
    g_OnSIGNAL.Set(kRunState);
}

// The exit lands while two writers store kRunState and two kReopenState. SetRunState has to test
// and store in one step: with a separate read and write, a writer that read before the exit could
// store over it. The result is read only after the joins, when no late write can follow.
TEST(FrameTest, ExitWinsAgainstConcurrentWriters) {
    g_OnSIGNAL.Set(kRunState);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 20000; ++i) SetRunState(t % 2 ? kReopenState : kRunState);
        });
    }
    g_OnSIGNAL.Set(kExitState);
    for (auto& w : writers) w.join();
    EXPECT_EQ(g_OnSIGNAL.Get(), kExitState);
    g_OnSIGNAL.Set(kRunState);
}

// Only the attribute is inspected and no thread is started, so the test needs no real-time
// privilege. The explicit inherit flag matters because without it pthread_create ignores the
// policy and priority set here and copies the creator's.
TEST(FrameTest, CameraThreadIsFifoAtTheLowestPriority) {
    pthread_attr_t attr;
    PrepareCamInThreadAttr(&attr);
    int policy = -1, inherit = -1;
    sched_param param{};
    pthread_attr_getschedpolicy(&attr, &policy);
    pthread_attr_getinheritsched(&attr, &inherit);
    pthread_attr_getschedparam(&attr, &param);
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(inherit, PTHREAD_EXPLICIT_SCHED);
    EXPECT_EQ(param.sched_priority, sched_get_priority_min(SCHED_FIFO));
    pthread_attr_destroy(&attr);
}

TEST(FrameTest, CameraReturnsToRunOnlyFromItsOwnState) {
    g_OnSIGNAL.Set(kCamMsgState);
    EXPECT_FALSE(ChangeRunState(kReopenState, kRunState));
    EXPECT_EQ(g_OnSIGNAL.Get(), kCamMsgState);
    EXPECT_TRUE(ChangeRunState(kCamMsgState, kRunState));
    EXPECT_EQ(g_OnSIGNAL.Get(), kRunState);
    RequestExit();
    // An exit is refused even when the expected state matches it, so this is more than a compare
    // and swap.
    EXPECT_FALSE(ChangeRunState(kExitState, kRunState));
    EXPECT_EQ(g_OnSIGNAL.Get(), kExitState);
    g_OnSIGNAL.Set(kRunState);
}

// The camera commands leave the queue in the order given, each with its values; the run
// state always names the one at the front (2 a reopen, 3 a message, 0 none) and never
// replaces an exit. A full queue refuses messages, never a reopen.
TEST(FrameTest, CameraCommandsKeepTheirOrderAndTheRunStateNamesTheFront) {
    g_OnSIGNAL.Set(kRunState);
    // A command copies the globals when it is built. They are changed after each post, so a queue
    // that read them late would hand out 60 instead of 30 and 15.
    g_cam_fps = 30;
    ASSERT_TRUE(PostCameraCommand(FrameRateCommand()));
    EXPECT_EQ(g_OnSIGNAL.Get(), kCamMsgState);
    ASSERT_TRUE(PostCameraCommand(ReopenCommand()));
    // Accepted but merged with the reopen at the back of the queue: five posts leave four entries.
    ASSERT_TRUE(PostCameraCommand(ReopenCommand()));  // the same reopen as the one before
    g_cam_tilt_on = 2;
    g_cam_tilt_x = 5;
    g_cam_tilt_y = 6;
    g_cam_tilt_x0 = 7;
    g_cam_tilt_y0 = 8;
    g_cam_tilt_rvs = 1;
    ASSERT_TRUE(PostCameraCommand(TiltCommand()));
    g_cam_fps = 15;
    ASSERT_TRUE(PostCameraCommand(FrameRateCommand()));
    g_cam_tilt_on = g_cam_tilt_x = g_cam_tilt_y = g_cam_tilt_x0 = g_cam_tilt_y0 = 0;
    g_cam_tilt_rvs = 0;
    g_cam_fps = 60;
    EXPECT_EQ(g_OnSIGNAL.Get(), kCamMsgState);
    EXPECT_TRUE(CameraReopenPending());
    struct Front {
        int kind, fps, tilt[5];
        int state_after;
        bool reopen_after;
    };
    // Each row holds the front command and what is left once it is done. After the first, the
    // reopen is at the front, so the state is kReopenState; after the last, the queue is empty and
    // the state is kRunState.
    const Front fronts[] = {
        {kCamFrameRate, 30, {0, 0, 0, 0, 0}, kReopenState, true},
        {kCamReopen, 0, {0, 0, 0, 0, 0}, kCamMsgState, false},
        {kCamTilt, 0, {2, 5, 6, 7, 8}, kCamMsgState, false},
        {kCamFrameRate, 15, {0, 0, 0, 0, 0}, kRunState, false},
    };
    for (const Front& f : fronts) {
        SCOPED_TRACE(f.kind);
        CameraCommand c{};
        ASSERT_TRUE(PeekCameraCommand(&c));
        EXPECT_EQ(c.kind, f.kind);
        EXPECT_EQ(c.fps, f.fps);
        EXPECT_EQ((std::vector<int>{c.tilt_on, c.tilt_x, c.tilt_y, c.tilt_x0, c.tilt_y0}),
                  std::vector<int>(f.tilt, f.tilt + 5));
        EXPECT_EQ(c.tilt_rvs, f.kind == kCamTilt ? 1 : 0);
        CameraCommandDone();
        EXPECT_EQ(g_OnSIGNAL.Get(), f.state_after);
        EXPECT_EQ(CameraReopenPending(), f.reopen_after);
    }
    CameraCommand c{};
    EXPECT_FALSE(PeekCameraCommand(&c));

    for (int i = 0; i < kCameraCommandsMax; ++i) ASSERT_TRUE(PostCameraCommand(FrameRateCommand()));
    EXPECT_FALSE(CameraCommandRoom());
    EXPECT_FALSE(PostCameraCommand(TiltCommand()));
    // The reopen goes in beyond the limit and the second one merges with it, so the queue holds
    // kCameraCommandsMax + 1 entries.
    EXPECT_TRUE(PostCameraCommand(ReopenCommand()));
    EXPECT_TRUE(PostCameraCommand(ReopenCommand()));
    // Queued commands can still be drained after an exit, but finishing one no longer moves the
    // state.
    RequestExit();
    int left = 0;
    for (; PeekCameraCommand(&c); ++left) {
        EXPECT_EQ(c.kind, left < kCameraCommandsMax ? kCamFrameRate : kCamReopen);
        CameraCommandDone();
        EXPECT_EQ(g_OnSIGNAL.Get(), kExitState);
    }
    EXPECT_EQ(left, kCameraCommandsMax + 1);
    EXPECT_TRUE(CameraCommandRoom());
    g_OnSIGNAL.Set(kRunState);
}

TEST(FrameTest, WaitRunStateWakesAtTheChangeAndOtherwiseWaitsItsTime) {
    g_OnSIGNAL.Set(kRunState);
    const int64_t start = vexa::monotonic_ms();
    EXPECT_EQ(WaitRunState(50, [](int s) { return s == kExitState; }), kRunState);
    EXPECT_GE(vexa::monotonic_ms() - start, 50);

    int seen = -1;
    std::thread waiter([&] { seen = WaitRunState(60000, [](int s) { return s == kExitState; }); });
    // This may run before the waiter has begun to wait. The wait must therefore test the state
    // before it sleeps, or the wake-up would be lost and the full 60000 ms would pass.
    RequestExit();
    waiter.join();
    EXPECT_EQ(seen, kExitState);
    EXPECT_LT(vexa::monotonic_ms() - start, 30000);  // woken, not timed out
    g_OnSIGNAL.Set(kRunState);
}

}  // namespace
