// Shared by the simulator's tests: settings that a test sets and that are gone again when
// it ends. (Each test process runs under a fresh appliance root made by the CTest wrapper.)
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devcall.h"
#include "sim/physmem.h"
#include "sim/testpicture.h"

namespace simtest {

// Clears every camera setting before and after a test.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    static void clear() {
        for (int n = 0; n < 2; ++n)
            for (const char* what : {"NODE", "SOURCE", "MAX_BUFFERS", "STALL", "CAPS", "FAIL"})
                ::unsetenv(("VEXA_SIM_VIDEO" + std::to_string(n) + "_" + what).c_str());
    }
};

// A camera opened through the device-call seam, with its buffers mapped; released after
// the test, which must leave the arena without a bad address.
class CameraFixture : public SimTest {
protected:
    void TearDown() override {
        for (auto& m : maps_) vexa::dev::dev_munmap(m.first, m.second);
        if (fd_ >= 0) vexa::dev::dev_close(fd_);
        EXPECT_EQ(vexa::sim::PhysArena::board().violations(), 0u);
        SimTest::TearDown();
    }

    // Opens camera n, sets w × h NV12, asks `count` buffers and maps them.
    void setup(int n, uint32_t w, uint32_t h, uint32_t count = 4) {
        path_ = "/dev/video" + std::to_string(n);
        fd_ = vexa::dev::dev_open(path_.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd_, 0) << std::strerror(errno);
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = w;
        fmt.fmt.pix.height = h;
        fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
        fmt.fmt.pix.field = V4L2_FIELD_NONE;
        ASSERT_EQ(vexa::dev::dev_ioctl(fd_, VIDIOC_S_FMT, &fmt), 0);
        ASSERT_EQ(fmt.fmt.pix.sizeimage, nv12_picture_size(w, h));
        v4l2_requestbuffers req{};
        req.count = count;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(vexa::dev::dev_ioctl(fd_, VIDIOC_REQBUFS, &req), 0);
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            ASSERT_EQ(vexa::dev::dev_ioctl(fd_, VIDIOC_QUERYBUF, &b), 0);
            void* p = vexa::dev::dev_mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED,
                                          fd_, b.m.offset);
            ASSERT_NE(p, MAP_FAILED);
            maps_.push_back({p, b.length});
            offsets_.push_back(b.m.offset);
        }
    }
    int qbuf(uint32_t i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        return vexa::dev::dev_ioctl(fd_, VIDIOC_QBUF, &b);
    }
    int stream(unsigned long request) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return vexa::dev::dev_ioctl(fd_, request, &type);
    }
    // Waits up to `ms` for a frame and dequeues it; -1 when none came. By default `ms` is a
    // hang guard only: a frame comes within tens of ms, whatever a loaded machine adds.
    int next_frame(v4l2_buffer* b, int ms = 60000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return -1;
        *b = v4l2_buffer{};
        b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b->memory = V4L2_MEMORY_MMAP;
        return vexa::dev::dev_ioctl(fd_, VIDIOC_DQBUF, b);
    }

    std::string path_;
    int fd_ = -1;
    std::vector<std::pair<void*, size_t>> maps_;
    std::vector<uint32_t> offsets_;
};

// What the code under test printed on standard output while `f` ran.
template <typename F>
std::string printed(F&& f) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace simtest
