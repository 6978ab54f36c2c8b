// The simulated cameras as the daemon's code meets them: the real linux/videodev2.h records
// through the device-call seam.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "devcall.h"
#include "sim/camera.h"
#include "sim/physmem.h"
#include "sim/testpicture.h"
#include "sim_fixture.h"

using namespace vexa::dev;
using namespace vexa::sim;

namespace {

// Drives the simulated cameras with V4L2 calls through the device-call seam. The fixture's setup
// opens a camera at a given size and fills fd_, offsets_ and maps_, the last two indexed by buffer
// number. A streaming test then queues buffers, switches the stream on, takes frames with
// next_frame and compares the stamp in the picture with the camera and sequence number reported. A
// test that closes or unmaps things itself must also reset these members, because they outlive its
// own cleanup.
class Camera : public simtest::CameraFixture {};

// The node switch is changed twice within one test and takes effect on the very next stat or open,
// so the simulation cannot hold on to an earlier answer.
TEST_F(Camera, NodesAreCharacterDevicesUnlessSwitched) {
    struct stat st;
    ASSERT_EQ(dev_stat("/dev/video1", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(minor(st.st_rdev), 1u);
    set("VEXA_SIM_VIDEO1_NODE", "regular");
    ASSERT_EQ(dev_stat("/dev/video1", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A regular file opens without error, so a caller learns that it is no camera only from
    // st_mode or from the ENOTTY of its first ioctl.
    int fd = dev_open("/dev/video1", O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_capability cap{};
    EXPECT_EQ(dev_ioctl(fd, VIDIOC_QUERYCAP, &cap), -1);
    EXPECT_EQ(errno, ENOTTY);
    dev_close(fd);
    set("VEXA_SIM_VIDEO1_NODE", "absent");
    EXPECT_EQ(dev_stat("/dev/video1", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(dev_open("/dev/video1", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Camera, SpeaksTheHostRecordsAndRefusesOtherLayouts) {
    reset_camera_record(0);
    ASSERT_NO_FATAL_FAILURE(setup(0, 1280, 720));
    v4l2_capability cap{};
    ASSERT_EQ(dev_ioctl(fd_, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(cap.card), "Simulated camera 0");
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE);
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_STREAMING);

    // The other ABI's v4l2_buffer (68 bytes on 32-bit ARM, 88 on a 64-bit host): that
    // request number is another request.
    constexpr unsigned kOtherSize = sizeof(v4l2_buffer) == 68 ? 88 : 68;
    // The _IOC macro packs the record size into the request number. Direction, 'V' and 9 are the
    // same as in VIDIOC_QUERYBUF, so on a 64-bit host the size 68 in place of 88 is the only
    // difference.
    constexpr unsigned long kOtherQueryBuf = _IOC(_IOC_READ | _IOC_WRITE, 'V', 9, kOtherSize);
    static_assert(kOtherQueryBuf != VIDIOC_QUERYBUF);
    // 88 is the larger of the two sizes, so the array is big enough for the record whichever ABI
    // the test is built for.
    char other_record[88] = {};
    EXPECT_EQ(dev_ioctl(fd_, kOtherQueryBuf, other_record), -1);
    EXPECT_EQ(errno, ENOTTY);

    // Physical addresses: the mmap offset is Y, the private controls agree, CbCr follows
    // at the Y size rounded up to 64 KiB.
    PhysArena& arena = PhysArena::board();
    // The buffer number goes in through the control's value and the address comes back in the same
    // field, so both controls are built afresh for each buffer. For 1280x720 the Y plane has
    // 921600 bytes, which rounds up to 983040 (15 times 65536), the distance from Y to CbCr.
    for (uint32_t i = 0; i < offsets_.size(); ++i) {
        v4l2_control y{V4L2_CID_PADDR_Y, static_cast<int32_t>(i)};
        v4l2_control c{V4L2_CID_PADDR_CBCR, static_cast<int32_t>(i)};
        ASSERT_EQ(dev_ioctl(fd_, VIDIOC_S_CTRL, &y), 0);
        ASSERT_EQ(dev_ioctl(fd_, VIDIOC_S_CTRL, &c), 0);
        EXPECT_EQ(static_cast<uint32_t>(y.value), offsets_[i]);
        EXPECT_EQ(static_cast<uint32_t>(c.value), offsets_[i] + nv12_cbcr_offset(1280, 720));
        EXPECT_GE(offsets_[i], arena.base());
        EXPECT_LT(offsets_[i], arena.base() + arena.size());
    }
    // Four buffers were granted, numbered 0 to 3, so 4 is the first number out of range.
    v4l2_control bad{V4L2_CID_PADDR_Y, 4};
    EXPECT_EQ(dev_ioctl(fd_, VIDIOC_S_CTRL, &bad), -1);
    EXPECT_EQ(errno, EINVAL);

    // Nothing queued yet: DQBUF says EAGAIN on a non-blocking descriptor.
    ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(dev_ioctl(fd_, VIDIOC_DQBUF, &b), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Only buffer 2 is queued, so the next frame has to arrive in it. A camera that simply filled
    // buffers from 0 upwards would fail the index check below.
    ASSERT_EQ(qbuf(2), 0);
    EXPECT_EQ(qbuf(2), -1);  // already queued
    ASSERT_EQ(next_frame(&b), 0);
    EXPECT_EQ(b.index, 2u);
    EXPECT_EQ(b.m.offset, offsets_[2]);
    EXPECT_EQ(b.bytesused, nv12_picture_size(1280, 720));
    EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_DONE);
    EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_MAPPED);
    FrameStamp st;
    auto* mapped = static_cast<uint8_t*>(maps_[2].first);
    ASSERT_TRUE(read_stamp(mapped, 1280, 720, 1, &st));
    EXPECT_EQ(st.camera, 0);
    EXPECT_EQ(st.frame, b.sequence);
    // The buffer's offset is used here as a physical address. Comparing the whole picture size,
    // with any padding between the planes, shows that the mapping and the physical address reach
    // the same content.
    const uint8_t* phys = arena.translate(b.m.offset, nv12_picture_size(1280, 720), "test");
    ASSERT_NE(phys, nullptr);
    EXPECT_EQ(std::memcmp(phys, mapped, nv12_picture_size(1280, 720)), 0);

    CameraRecord r = camera_record(0);
    EXPECT_EQ(r.width, 1280u);
    EXPECT_EQ(r.height, 720u);
    EXPECT_EQ(r.reqbufs_asked, 4u);
    EXPECT_EQ(r.reqbufs_granted, 4u);
    EXPECT_EQ(r.mapped, 4);
    EXPECT_TRUE(r.streaming);
    // Buffers cannot be freed or the format changed under a running stream.
    v4l2_requestbuffers req{0, V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_MEMORY_MMAP, 0, 0, {}};
    // In V4L2 a REQBUFS count of 0 asks for the buffers to be released, which is why this request
    // tests freeing.
    EXPECT_EQ(dev_ioctl(fd_, VIDIOC_REQBUFS, &req), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(stream(VIDIOC_STREAMOFF), 0);
    EXPECT_FALSE(camera_record(0).streaming);
}

TEST_F(Camera, FramesArrivePacedWithIncreasingNumbers) {
    ASSERT_NO_FATAL_FAILURE(setup(1, 640, 480));
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The frame rate travels in extendedmode, so 50 sets a frame interval of 20 ms.
    parm.parm.capture.extendedmode = 50;
    ASSERT_EQ(dev_ioctl(fd_, VIDIOC_S_PARM, &parm), 0);
    for (uint32_t i = 0; i < offsets_.size(); ++i) ASSERT_EQ(qbuf(i), 0);
    ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
    auto start = std::chrono::steady_clock::now();
    uint32_t last = 0;
    const int frames = 25;
    for (int k = 0; k < frames; ++k) {
        v4l2_buffer b;
        ASSERT_EQ(next_frame(&b), 0);
        // The first frame has no predecessor to compare with. Later numbers need only grow, not
        // grow by one, so a frame dropped on a slow host does not fail the test.
        if (k > 0) {
            EXPECT_GT(b.sequence, last);
        }
        last = b.sequence;
        FrameStamp st;
        ASSERT_TRUE(read_stamp(static_cast<uint8_t*>(maps_[b.index].first), 640, 480, 1, &st));
        EXPECT_EQ(st.camera, 1);
        EXPECT_EQ(st.frame, b.sequence);
        // The buffer goes back only after its stamp has been read, since a queued buffer may be
        // overwritten. Without this the queue would be empty after one pass over the buffers.
        ASSERT_EQ(qbuf(b.index), 0);
    }
    // 25 frames span 24 intervals of 20 ms, and with a tenth allowed for timer slack the lower
    // bound is 432 ms. There is no upper bound, because a loaded host may be slower.
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // 50 frames a second: never faster than the clock allows.
    EXPECT_GE(ms, (frames - 1) * 20.0 * 0.9);
    EXPECT_EQ(PhysArena::board().violations(), 0u);
}

TEST_F(Camera, ParametersAreRecorded) {
    reset_camera_record(0);
    ASSERT_NO_FATAL_FAILURE(setup(0, 640, 480, 2));
    struct Case {
        uint32_t mode;
        uint32_t reserved[4];
        uint32_t capability;
        int rc;
    } cases[] = {
        {97, {10, 20, 30, 40}, 1, 0},
        {100, {}, 0, 0},
        {25, {}, 0, 0},
        {0, {}, 0, 0},
        {121, {}, 0, -1},
    };
    // The cases run in order on one camera and the record is read once at the end, so it shows
    // what later calls leave alone: the rate is still 25 after mode 0 and the refused 121, and the
    // tilt values of mode 97 survive the calls after it.
    for (const Case& c : cases) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.extendedmode = c.mode;
        parm.parm.capture.capability = c.capability;
        std::memcpy(parm.parm.capture.reserved, c.reserved, sizeof c.reserved);
        EXPECT_EQ(dev_ioctl(fd_, VIDIOC_S_PARM, &parm), c.rc) << c.mode;
    }
    CameraRecord r = camera_record(0);
    EXPECT_EQ(r.tilt_mode, 97);
    EXPECT_EQ(std::vector<uint32_t>(r.tilt, r.tilt + 4), (std::vector<uint32_t>{10, 20, 30, 40}));
    EXPECT_EQ(r.tilt_reverse, 1u);
    EXPECT_EQ(r.testsave, 1);
    EXPECT_EQ(r.fps, 25u);
    // The list holds each mode asked for, the refused one included. It matches exactly only
    // because the record was reset first and setup itself sends no S_PARM.
    EXPECT_EQ(r.parm_modes, (std::vector<uint32_t>{97, 100, 25, 0, 121}));
}

TEST_F(Camera, FaultSwitches) {
    set("VEXA_SIM_VIDEO0_FAIL", "S_PARM:EAGAIN,DQBUF:EINTR*2");
    set("VEXA_SIM_VIDEO0_MAX_BUFFERS", "1");
    set("VEXA_SIM_VIDEO0_STALL", "1");
    ASSERT_NO_FATAL_FAILURE(setup(0, 640, 480));
    // setup succeeds with fewer buffers than it asks for, so loops over buffers elsewhere go by
    // offsets_.size().
    EXPECT_EQ(offsets_.size(), 1u);
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(dev_ioctl(fd_, VIDIOC_S_PARM, &parm), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(qbuf(0), 0);
    ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    // The injected EINTR is used up after two calls. The third call reaches the camera itself,
    // which has no frame ready and answers EAGAIN.
    for (int expect : {EINTR, EINTR, EAGAIN}) {
        EXPECT_EQ(dev_ioctl(fd_, VIDIOC_DQBUF, &b), -1);
        EXPECT_EQ(errno, expect);
    }
    EXPECT_EQ(next_frame(&b, 300), -1);  // a stalled camera never becomes readable
}

TEST_F(Camera, RawFilesAreLoopedInOrder) {
    const int w = 64, h = 32;
    const size_t frame = raw420_size(w, h);
    struct Kind {
        const char* prefix;
        RawKind kind;
    } kinds[] = {{"nv12:", RawKind::Nv12}, {"yuv:", RawKind::Yuv420}};
    for (const Kind& k : kinds) {
        std::string file = std::string(::getenv("VEXA_ROOT")) + "/clip.raw";
        std::vector<uint8_t> bytes(frame * 3 + 100);  // three frames and a partial one
        // Bytes of frame 0 lie in 0 to 6, of frame 1 in 50 to 56 and of frame 2 in 100 to 106, so
        // a wrong frame cannot match. The i % 7 part varies the bytes within a frame, which
        // exposes shifted or swapped data.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i / frame * 50 + i % 7);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<char*>(bytes.data()), bytes.size());
        set("VEXA_SIM_VIDEO1_SOURCE", std::string(k.prefix) + file);
        ASSERT_NO_FATAL_FAILURE(setup(1, w, h, 2));
        for (uint32_t i = 0; i < 2; ++i) ASSERT_EQ(qbuf(i), 0);
        ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
        // Five frames from a file of three force a return to its start. The expected one is picked
        // by sequence number, so sequence 4 must show file frame 1; the partial fourth frame must
        // never appear.
        for (int n = 0; n < 5; ++n) {
            v4l2_buffer b;
            ASSERT_EQ(next_frame(&b), 0);
            std::vector<uint8_t> want(nv12_picture_size(w, h));
            raw_to_nv12(k.kind, bytes.data() + (b.sequence % 3) * frame, w, h, want.data(),
                        want.data() + nv12_cbcr_offset(w, h));
            const uint8_t* got = static_cast<uint8_t*>(maps_[b.index].first);
            // The two planes are compared separately because the bytes between them are padding
            // that neither side promises to fill alike.
            EXPECT_EQ(std::memcmp(got, want.data(), size_t(w) * h), 0);
            EXPECT_EQ(std::memcmp(got + nv12_cbcr_offset(w, h),
                                  want.data() + nv12_cbcr_offset(w, h), size_t(w) * h / 2),
                      0);
            ASSERT_EQ(qbuf(b.index), 0);
        }
        // The next kind needs a fresh camera, so the fixture is torn down by hand. Clearing the
        // members afterwards keeps its regular TearDown from releasing the same descriptor and
        // mappings again.
        TearDown();
        maps_.clear();
        offsets_.clear();
        fd_ = -1;
    }
}

TEST_F(Camera, ASourceFileThatCannotServeShowsTheTestPictureAndSaysWhy) {
    const int w = 320, h = 240;
    const std::string root = std::string(::getenv("VEXA_ROOT")) + "/sources";
    ::mkdir(root.c_str(), 0755);
    const std::string folder = root + "/folder", fifo = root + "/fifo", small = root + "/small";
    ::mkdir(folder.c_str(), 0755);
    ::mkfifo(fifo.c_str(), 0644);  // never written: a reader that waited would hang
    // One byte less than a whole frame is the largest file that still has to be refused: 115199
    // bytes where 320x240 needs 115200.
    std::ofstream(small, std::ios::binary) << std::string(raw420_size(w, h) - 1, '\x10');
    const struct {
        std::string source, why;
    } rows[] = {
        {"nv12:" + folder, folder + ": Is a directory"},
        {"yuv:" + root + "/missing", root + "/missing: No such file or directory"},
        {"nv12:" + fifo, fifo + ": not a regular file"},
        {"yuv:" + small, small + ": holds no whole 320x240 frame"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.source);
        set("VEXA_SIM_VIDEO1_SOURCE", row.source);
        ASSERT_NO_FATAL_FAILURE(setup(1, w, h, 2));
        for (uint32_t i = 0; i < 2; ++i) ASSERT_EQ(qbuf(i), 0);
        testing::internal::CaptureStderr();
        ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
        v4l2_buffer b;
        // The result is kept and checked only after the capture has ended, because a failing
        // ASSERT returns at once and would leave stderr captured.
        const int got = next_frame(&b);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(got, 0);
        // The comparison is with everything written to stderr, so a second message or a repeated
        // one fails it too.
        EXPECT_EQ(said, "[sim] video1: " + row.why + "; showing the test picture\n");
        FrameStamp st;
        ASSERT_TRUE(read_stamp(static_cast<uint8_t*>(maps_[b.index].first), w, h, 1, &st));
        EXPECT_EQ(st.camera, 1);
        EXPECT_EQ(st.frame, b.sequence);
        TearDown();
        maps_.clear();
        offsets_.clear();
        fd_ = -1;
    }
}

TEST_F(Camera, ASourceFileThatShrinksWhileStreamingIsToldOnceAndGivenUp) {
    const int w = 64, h = 32;
    const size_t frame = raw420_size(w, h);
    const std::string file = std::string(::getenv("VEXA_ROOT")) + "/shrinks.raw";
    std::vector<uint8_t> bytes(frame * 3);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i / frame * 50 + i % 7);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    set("VEXA_SIM_VIDEO1_SOURCE", "nv12:" + file);
    ASSERT_NO_FATAL_FAILURE(setup(1, w, h, 2));
    for (uint32_t i = 0; i < 2; ++i) ASSERT_EQ(qbuf(i), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
    v4l2_buffer b;
    ASSERT_EQ(next_frame(&b), 0);
    FrameStamp st;
    // A picture from the file carries no stamp, which proves that the file was really being shown
    // before it is cut.
    EXPECT_FALSE(read_stamp(static_cast<uint8_t*>(maps_[b.index].first), w, h, 1, &st));
    // One whole frame and 10 bytes are left: the next read past them comes up short.
    ASSERT_EQ(::truncate(file.c_str(), off_t(frame + 10)), 0);
    bool given_up = false;
    int after = 0;
    // Frames read before the cut may still arrive, so the loop waits for the first test picture
    // and then checks four more. The limit of 200 ends the test if the source is never given up.
    for (int n = 0; n < 200 && after < 4; ++n) {
        ASSERT_EQ(qbuf(b.index), 0);
        ASSERT_EQ(next_frame(&b), 0);
        const bool test_picture =
            read_stamp(static_cast<uint8_t*>(maps_[b.index].first), w, h, 1, &st);
        if (given_up) {
            // Frame 0 is still whole in the file, but a source that failed is not used again.
            EXPECT_TRUE(test_picture) << "frame " << b.sequence;
            ++after;
        }
        // This is updated after the check above, so the first test picture only marks the change
        // and is not counted in after.
        given_up = given_up || test_picture;
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(given_up);
    EXPECT_EQ(after, 4);
    // A frame here has 3072 bytes, so the file now ends at 3082. Reading the second frame starts
    // at 3072 and stops 10 bytes in, and the message names that end.
    EXPECT_EQ(said, "[sim] video1: " + file + ": cut short at byte " + std::to_string(frame + 10) +
                        "; showing the test picture\n");
}

TEST_F(Camera, ClosingFreesTheNumberAndTheMemory) {
    ASSERT_NO_FATAL_FAILURE(setup(0, 640, 480));
    // No STREAMOFF follows, so the close below has to cope with a running stream.
    ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
    const int old = fd_;
    EXPECT_EQ(dev_close(fd_), 0);
    fd_ = -1;
    EXPECT_EQ(::fcntl(old, F_GETFD), -1);  // the number is free at once, as after a real close
    // Mapped buffers stay valid until unmapped; the memory returns to the arena after.
    static_cast<uint8_t*>(maps_[0].first)[0] = 1;
    // Each of the four buffers is an allocation of its own, and its mapping keeps it alive after
    // the descriptor is gone.
    EXPECT_EQ(PhysArena::board().allocations().size(), 4u);
    for (auto& m : maps_) EXPECT_EQ(dev_munmap(m.first, m.second), 0);
    maps_.clear();
    EXPECT_TRUE(PhysArena::board().allocations().empty());
}

}  // namespace
