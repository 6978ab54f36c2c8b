// V4L2 capture (see v4lio.h), through the device-call seam.
#include "v4lio.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "devcall.h"
#include "devopen.h"
#include "log.h"
#include "vthr.h"

using vexa::dev::dev_close;
using vexa::dev::dev_mmap;
using vexa::dev::dev_munmap;

// Drives a V4L2 capture device from open to frame exchange. A caller opens the device, lets
// init_device choose input and format and map the buffers through init_mmap, then calls
// start_stream. After that it repeats a cycle: wait_event or wait_poll, get_que for an index,
// get_buffer for its record, put_que to hand the frame back. The descriptor, the buffer table and
// m_nbuf are the state these steps share, and m_nbuf decides which indices count as valid.
// Failures are printed and returned as negative codes.
V4LCapture g_CamIn;
V4LCapture g_WriteBack;
V4LCapture g_CamTest;

namespace {

void say(const char* text) {
    std::printf("%s\n", text);
}

// True when `idx` names a row of g_resolution (the table ends with a row of -1, -1).
bool valid_resolution_idx(int idx) {
    // The bound is a literal, so a table that gains rows needs it raised here too, or the new
    // indices are refused.
    return idx >= 0 && idx < 6;
}

double now_ms() {
    return static_cast<double>(vexa::monotonic_us()) / 1000.0;
}

// The record naming buffer `index` of a streaming queue of mapped buffers.
v4l2_buffer mmap_buffer(v4l2_buf_type type, uint32_t index = 0) {
    // Zeroed first, so the fields a request does not use reach the driver as 0.
    v4l2_buffer buf{};
    buf.type = type;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = index;
    return buf;
}

// Bytes a buffer must hold for one picture of this format.
uint32_t picture_size(uint32_t pixfmt, const qxResolution& r) {
    const uint32_t w = static_cast<uint32_t>(r.width), h = static_cast<uint32_t>(r.height);
    if (pixfmt == V4L2_PIX_FMT_NV12) return nv12_picture_size(w, h);
    // Four bytes per pixel: 640x480 needs 1,228,800 bytes.
    if (pixfmt == V4L2_PIX_FMT_RGB32) return w * h * 4;
    // For other formats 0 turns off the length check in init_mmap, as no buffer is shorter than 0
    // bytes.
    return 0;
}

}  // namespace

int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do {
        // Only EINTR is repeated. Other failures leave errno for the caller, and several callers
        // choose their result by it.
        r = vexa::dev::dev_ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

// ---- V4LBase -------------------------------------------------------------------------

V4LBase::V4LBase(v4l2_buf_type type) : m_res_idx(g_resolution_idx.load()), m_type(type) {
    m_devname[0] = '\0';
    FD_ZERO(&m_rset);
}

// Works on an object that was never opened: with m_nbuf 0 nothing is unmapped, and with m_fd -1
// nothing is closed. The calls reach V4LBase's own versions, because the derived part is already
// destroyed here.
V4LBase::~V4LBase() {
    uninit_device();
    close_device();
}

void V4LBase::SetDevName(const char* name) {
    // A null name becomes "", and a name over 4095 characters is cut to fit with its terminator.
    std::snprintf(m_devname, sizeof m_devname, "%s", name ? name : "");
}

int V4LBase::open_device(const char* path) {
    if (m_fd >= 0) {  // a second open would leak the first descriptor and its mappings
        uninit_device();
        close_device();
    }
    // O_NONBLOCK makes a dequeue with no filled buffer fail with EAGAIN instead of sleeping;
    // get_que turns that into V4L_ERR_NOBUF.
    int fd = OpenCharDevice(path, O_RDWR | O_NONBLOCK);
    if (fd == -1) return -1;
    m_fd = fd;
    SetDevName(path);
    return 0;
}

int V4LBase::init_device(int, int, uint32_t) {
    return -1;
}

// Needs the buffers of init_mmap. All of them are queued before streaming starts, so the driver
// has memory to fill from the first frame. A failure returns at once and leaves the buffers queued
// so far with the driver.
int V4LBase::start_stream() {
    for (int i = 0; i < m_nbuf; ++i) {
        v4l2_buffer buf = mmap_buffer(m_type, static_cast<uint32_t>(i));
        if (xioctl(m_fd, VIDIOC_QBUF, &buf) == -1) {
            say("VIDIOC_QBUF");
            return -1;
        }
    }
    // The request takes a pointer to int, so the enum is copied into one.
    int type = m_type;
    if (xioctl(m_fd, VIDIOC_STREAMON, &type) == -1) {
        say("VIDIOC_STREAMON");
        return -1;
    }
    return 0;
}

// Under V4L2, STREAMOFF also takes every buffer off the driver's queues, which is why start_stream
// queues them all again.
int V4LBase::stop_stream() {
    int type = m_type;
    if (xioctl(m_fd, VIDIOC_STREAMOFF, &type) == -1) {
        say("VIDIOC_STREAMOFF");
        return -1;
    }
    return 0;
}

int V4LBase::uninit_device() {
    m_queued = 0;
    int rc = 0;
    // Every buffer is given back even when one refuses, so none stays mapped for good.
    for (int i = 0; i < m_nbuf; ++i) {
        if (dev_munmap(m_buffers[i].start, m_buffers[i].length) == -1) {
            say("munmap");
            rc = -1;
        }
    }
    // Table and count are cleared together: get_buffer and get_que then refuse every index, and a
    // second call finds nothing to unmap.
    m_buffers.reset();
    m_nbuf = 0;
    return rc;
}

int V4LBase::close_device() {
    int rc = 0;
    if (m_fd >= 0 && dev_close(m_fd) == -1) {
        say("close");
        rc = -1;
    }
    // Forgotten even when close fails: Linux frees the number anyway, and closing it again could
    // hit a descriptor opened since.
    m_fd = -1;
    m_devname[0] = '\0';
    return rc;
}

// Returns 0 once the device is readable, and -1 for a timeout as well as an error; wait_poll is
// the one that tells the two apart.
int V4LBase::wait_event(int milliseconds) {
    if (m_fd < 0 || m_fd >= FD_SETSIZE) {  // outside what an fd_set can name
        std::printf("select: %fms\n", 0.0);
        return -1;
    }
    // 2500 ms becomes 2 s and 500000 us. This is set once, outside the loop: Linux select writes
    // the time left back into m_tv, so a wait resumed after a signal lasts only for the remainder.
    m_tv.tv_sec = milliseconds / 1000;
    m_tv.tv_usec = (milliseconds % 1000) * 1000;
    const double start = now_ms();
    for (;;) {
        // select overwrites the set, so it is rebuilt for every pass.
        FD_ZERO(&m_rset);
        FD_SET(m_fd, &m_rset);
        int r = select(m_fd + 1, &m_rset, nullptr, nullptr, &m_tv);
        if (r > 0) return 0;
        if (r == 0) {
            std::printf("select timeout : %fms\n", now_ms() - start);
            return -1;
        }
        if (errno != EINTR) {
            std::printf("select: %fms\n", now_ms() - start);
            return -1;
        }
        std::printf("select-Interrupt: %fms\n", now_ms() - start);
    }
}

int V4LBase::wait_poll(int seconds) {
    // The descriptor may have changed since the last wait (close and reopen).
    m_pfd.fd = m_fd;
    m_pfd.events = POLLIN | POLLERR;
    m_pfd.revents = 0;
    // poll ignores a negative descriptor, so on a closed object this sleeps the full time and ends
    // as V4L_ERR_TIMEOUT. A result of 0 covers POLLERR too, so a device error shows up only at the
    // dequeue.
    int r = poll(&m_pfd, 1, seconds * 1000);
    if (r < 0) {
        std::printf("ERR(%s):poll error\n", m_devname);
        return -1;
    }
    if (r == 0) {
        std::printf("ERR(%s):No data in 10 secs..\n", m_devname);
        return V4L_ERR_TIMEOUT;
    }
    return 0;
}

// Each buffer is queried, checked, mapped and asked for its physical addresses, and only then
// counted. On failure the buffers counted so far stay mapped until uninit_device, which the next
// init_mmap, open_device or the destructor also runs.
int V4LBase::init_mmap(int count) {
    if (m_buffers) uninit_device();  // a table already mapped would be lost otherwise
    m_req_count = count;
    v4l2_requestbuffers req{};
    req.count = static_cast<uint32_t>(count);
    req.type = m_type;
    req.memory = V4L2_MEMORY_MMAP;
    // The board's driver reads the word after the memory type as its first reserved word;
    // the host header calls that word capabilities (its flags byte comes after it).
    req.capabilities = V4L2_REQBUFS_RESERVED0;
    if (xioctl(m_fd, VIDIOC_REQBUFS, &req) == -1) {
        if (errno == EINVAL)
            std::printf("%s does not support memory mapping\n", m_devname);
        else
            say("VIDIOC_REQBUFS");
        return -1;
    }
    // The driver may grant another number than asked, and the granted one sizes the table and the
    // loop. With a single buffer the driver would have nothing to fill while the caller holds a
    // frame.
    if (req.count < 2) {
        std::printf("Insufficient buffer memory on %s\n", m_devname);
        return -1;
    }
    // Must stay a calloc, since FreeDeleter releases the table with free.
    m_buffers.reset(static_cast<v4lcap_buffer*>(std::calloc(req.count, sizeof(v4lcap_buffer))));
    if (!m_buffers) {
        say("Out of memory");
        return -1;
    }
    const uint32_t need =
        valid_resolution_idx(m_res_idx) ? picture_size(m_pixfmt, g_resolution[m_res_idx]) : 0;
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer buf = mmap_buffer(m_type, i);
        if (xioctl(m_fd, VIDIOC_QUERYBUF, &buf) == -1) {
            say("VIDIOC_QUERYBUF");
            return -1;
        }
        if (buf.length < need) {  // consumers read a whole picture from every buffer
            std::printf("Init_mmap idx:%u len:%x is shorter than the picture (%x)\n", i, buf.length,
                        need);
            return -1;
        }
        v4lcap_buffer& b = m_buffers[i];
        b.length = buf.length;
        void* p = dev_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd,
                           static_cast<off_t>(buf.m.offset));
        if (p == MAP_FAILED) {
            say("mmap");
            return -1;
        }
        b.start = p;
        b.offset = buf.m.offset;
        v4l2_control ctrl{};
        ctrl.id = V4L2_CID_PADDR_Y;
        // The control works both ways: the buffer index goes in and the physical address comes
        // back in the same word. The index is therefore set again before the second request.
        ctrl.value = static_cast<int32_t>(i);
        const char* failed = nullptr;
        if (xioctl(m_fd, VIDIOC_S_CTRL, &ctrl) == -1) {
            failed = "VIDIOC_S_CTRL PADDR_Y-ERROR";
        } else {
            // The control's value is a signed word; addresses above 2 GiB must not widen
            // with a sign.
            b.phys_y = static_cast<uint32_t>(ctrl.value);
            ctrl.id = V4L2_CID_PADDR_CBCR;
            ctrl.value = static_cast<int32_t>(i);
            if (xioctl(m_fd, VIDIOC_S_CTRL, &ctrl) == -1)
                failed = "VIDIOC_S_CTRL PADDR_CB-ERROR";
            else
                b.phys_cbcr = static_cast<uint32_t>(ctrl.value);
        }
        if (failed) {
            say(failed);
            // Not counted as mapped, so release it here rather than leave it mapped.
            dev_munmap(b.start, b.length);
            b = v4lcap_buffer{};
            return -1;
        }
        std::printf("Init_mmap idx:%u len:%x addr:%p (%p,%p)\n", i, b.length, b.start,
                    reinterpret_cast<void*>(static_cast<uintptr_t>(b.phys_y)),
                    reinterpret_cast<void*>(static_cast<uintptr_t>(b.phys_cbcr)));
        // Counted last, so m_nbuf covers complete records only. If index 2 fails, it is 2 and
        // uninit_device unmaps just buffers 0 and 1.
        ++m_nbuf;
    }
    return 0;
}

// ---- V4LCapture ----------------------------------------------------------------------

V4LCapture::V4LCapture() : V4LBase(V4L2_BUF_TYPE_VIDEO_CAPTURE) {}

int V4LCapture::init_device(int input, int resolution_idx, uint32_t pixel_format) {
    // Stored before any check, because init_mmap reads the resolution and format from the members;
    // after a failure the getters still report the requested values.
    m_input = input;
    m_res_idx = resolution_idx;
    m_pixfmt = pixel_format;

    v4l2_capability cap{};
    if (xioctl(m_fd, VIDIOC_QUERYCAP, &cap) == -1) {
        if (errno == EINVAL)
            std::printf("%s is no V4L2 device\n", m_devname);
        else
            say("VIDIOC_QUERYCAP");
        return -1;
    }
    PrintLog("VIDEO_QUERYCAP name:%s bus:%s cap:%x", reinterpret_cast<const char*>(cap.card),
             reinterpret_cast<const char*>(cap.bus_info), cap.capabilities);
    if (!(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE)) {
        std::printf("%s is no video capture device\n", m_devname);
        return -1;
    }
    std::string caps = "==> V4L2_CAP_VIDEO_CAPTURE";
    if (cap.capabilities & V4L2_CAP_READWRITE) caps += ", V4L2_CAP_READWRITE";
    if (cap.capabilities & V4L2_CAP_STREAMING) caps += ", V4L2_CAP_STREAMING";
    // Mapped buffers are exchanged through the streaming requests, so a device without them is of
    // no use here.
    if (!(cap.capabilities & V4L2_CAP_STREAMING)) return -1;
    PrintLog("%s", caps.c_str());

    int in = m_input;
    int ret = xioctl(m_fd, VIDIOC_S_INPUT, &in);
    PrintLog("VIDIOC_S_INPUT => ret:%d, m_cap_id:%d", ret, m_input);
    if (ret != 0) return -1;

    if (!valid_resolution_idx(m_res_idx)) {  // the format would read past the table
        std::printf("Bad resolution index %d\n", m_res_idx);
        return -1;
    }
    v4l2_format fmt{};
    fmt.type = m_type;
    fmt.fmt.pix.width = static_cast<uint32_t>(g_resolution[m_res_idx].width);
    fmt.fmt.pix.height = static_cast<uint32_t>(g_resolution[m_res_idx].height);
    fmt.fmt.pix.pixelformat = m_pixfmt;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // A refused format is only logged. For NV12 and RGB32, init_mmap still rejects buffers too
    // short for the requested picture.
    if (xioctl(m_fd, VIDIOC_S_FMT, &fmt) == -1) {
        std::printf("ERROR VIDIOC_S_FMT-CAPTURE:%d\n", errno);
    } else {
        PrintLog("VIDIOC_S_FMT => type:%d, w:%d, h:%d, pf:%x, field:%d, img_size:%d", fmt.type,
                 fmt.fmt.pix.width, fmt.fmt.pix.height, fmt.fmt.pix.pixelformat, fmt.fmt.pix.field,
                 fmt.fmt.pix.sizeimage);
    }
    // For RGB32 the request equals the minimum init_mmap accepts, so a driver granting one buffer
    // less makes the setup fail.
    return init_mmap(m_pixfmt == V4L2_PIX_FMT_RGB32 ? 2 : 4);
}

int V4LCapture::get_que() {
    v4l2_buffer buf = mmap_buffer(m_type);
    if (xioctl(m_fd, VIDIOC_DQBUF, &buf) == -1) {
        if (errno == EAGAIN) return V4L_ERR_NOBUF;
        say("VIDIOC_DQBUF");
        return -1;
    }
    // Keeps an index beyond the mapped buffers from reaching the table; the caller sees it as no
    // frame ready.
    if (buf.index >= static_cast<uint32_t>(m_nbuf)) return V4L_ERR_NOBUF;
    m_buffers[buf.index].offset = buf.m.offset;
    return static_cast<int>(buf.index);
}

// After this the driver may overwrite the frame, so the caller must be done reading it. The index
// goes to the driver unchecked, and EAGAIN counts as success.
int V4LCapture::put_que(int index) {
    v4l2_buffer buf = mmap_buffer(m_type, static_cast<uint32_t>(index));
    if (xioctl(m_fd, VIDIOC_QBUF, &buf) == -1 && errno != EAGAIN) {
        say("VIDIOC_QBUF");
        return -1;
    }
    m_queued = 1;
    return 0;
}

v4lcap_buffer* V4LCapture::get_buffer(int index) {
    // Negative codes from get_que, such as V4L_ERR_NOBUF (-4), also end here, so its result can be
    // passed in directly.
    if (index < 0 || index >= m_nbuf) return nullptr;
    return &m_buffers[index];
}

int V4LCapture::set_parm(v4l2_streamparm* parm) {
    if (xioctl(m_fd, VIDIOC_S_PARM, parm) == -1 && errno != EAGAIN) {
        say("VIDIOC_S_PARM");
        return -1;
    }
    return 0;
}

int V4LCapture::set_fps(int fps) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The rate travels in extendedmode, the field that carries the mode codes of set_tilt and
    // set_testsave, so the value must not coincide with one of those.
    parm.parm.capture.extendedmode = static_cast<uint32_t>(fps);
    return set_parm(&parm);
}

// Mode 0 switches tilt off and ignores the other arguments, mode 1 sends only x and y, and mode 2
// adds the second point and reverse. Negative coordinates travel as two's complement, so -1 is
// sent as 0xFFFFFFFF.
int V4LCapture::set_tilt(int mode, int x, int y, int x0, int y0, uint8_t reverse) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2_captureparm& c = parm.parm.capture;
    if (mode == 0) {
        c.extendedmode = V4L2_MODE_TILT_OFF;
    } else if (mode == 1) {
        c.extendedmode = V4L2_MODE_TILT;
        c.reserved[V4L2_TILT_X] = static_cast<uint32_t>(x);
        c.reserved[V4L2_TILT_Y] = static_cast<uint32_t>(y);
    } else if (mode == 2) {
        c.extendedmode = V4L2_MODE_TILT2;
        c.reserved[V4L2_TILT_X] = static_cast<uint32_t>(x);
        c.reserved[V4L2_TILT_Y] = static_cast<uint32_t>(y);
        c.reserved[V4L2_TILT_X0] = static_cast<uint32_t>(x0);
        c.reserved[V4L2_TILT_Y0] = static_cast<uint32_t>(y0);
        // The reverse flag goes in the capability field, apart from the coordinates in the
        // reserved words.
        c.capability = reverse;
    }
    return set_parm(&parm);
}

int V4LCapture::set_testsave() {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.extendedmode = V4L2_MODE_TESTSAVE;
    return set_parm(&parm);
}
