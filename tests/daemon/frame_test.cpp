// Thread frame pieces: qxAtomic, the run state that keeps a requested exit.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

TEST(FrameTest, ResolutionTable) {
    const int expect[7][2] = {{1920, 1080}, {1280, 720},  {720, 576}, {720, 480},
                              {640, 480},   {2560, 1920}, {-1, -1}};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(g_resolution[i].width, expect[i][0]);
        EXPECT_EQ(g_resolution[i].height, expect[i][1]);
    }
    EXPECT_EQ(g_resolution_idx.load(), 1);
}

}  // namespace
