// Thread frame pieces: qxAtomic, the run state that keeps a requested exit, its waits.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "clock.h"
#include "vthr.h"

namespace {

TEST(FrameTest, ExitStateIsNeverOverwritten) {
    g_OnSIGNAL.Set(kRunState);
    EXPECT_EQ(SetRunState(kCamMsgState), kCamMsgState);
    EXPECT_EQ(SetRunState(kRunState), kRunState);
    g_OnSIGNAL.Set(kExitState);
    for (int s : {kRunState, kReopenState, kCamMsgState}) EXPECT_EQ(SetRunState(s), kExitState);
    EXPECT_EQ(g_OnSIGNAL.Get(), kExitState);
    g_OnSIGNAL.Set(kRunState);
}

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
    EXPECT_FALSE(ChangeRunState(kExitState, kRunState));
    EXPECT_EQ(g_OnSIGNAL.Get(), kExitState);
    g_OnSIGNAL.Set(kRunState);
}

TEST(FrameTest, WaitRunStateWakesAtTheChangeAndOtherwiseWaitsItsTime) {
    g_OnSIGNAL.Set(kRunState);
    const int64_t start = vexa::monotonic_ms();
    EXPECT_EQ(WaitRunState(50, [](int s) { return s == kExitState; }), kRunState);
    EXPECT_GE(vexa::monotonic_ms() - start, 50);

    int seen = -1;
    std::thread waiter([&] { seen = WaitRunState(60000, [](int s) { return s == kExitState; }); });
    RequestExit();
    waiter.join();
    EXPECT_EQ(seen, kExitState);
    EXPECT_LT(vexa::monotonic_ms() - start, 30000);  // woken, not timed out
    g_OnSIGNAL.Set(kRunState);
}

}  // namespace
