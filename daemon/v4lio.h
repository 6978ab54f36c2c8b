// V4L2 capture: the camera interface's capture devices with mapped streaming buffers.
//
// A capture object belongs to the camera thread; the process-exit path (UnInit) touches
// g_CamIn only after that thread has been joined. Buffer records handed out by get_buffer()
// stay valid until uninit_device(); the frame a dequeued index names is the caller's until
// it is given back with put_que(). Frames are never copied: consumers read the mapped
// memory (start) or pass the physical addresses on.
#pragma once

#include <poll.h>
#include <sys/select.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "drivers/camera.h"

// One mapped capture buffer. On the board these are five 32-bit words; on a 64-bit host
// the mapped address is a full pointer and the rest stay 32-bit.
struct v4lcap_buffer {
    void* start;         // mapped into the daemon, shared read-write
    uint32_t offset;     // mmap offset reported by the last dequeue of this buffer
    uint32_t length;     // bytes, from the query
    uint32_t phys_y;     // physical address of the Y plane
    uint32_t phys_cbcr;  // physical address of the interleaved CbCr plane
};
static_assert(sizeof(v4lcap_buffer) == (vexa::abi::kIlp32 ? 20 : 24) &&
              offsetof(v4lcap_buffer, offset) == sizeof(void*) &&
              offsetof(v4lcap_buffer, phys_cbcr) == sizeof(void*) + 12);

// Return codes of the waits and the dequeue besides 0 and -1.
constexpr int V4L_ERR_TIMEOUT = -3;
constexpr int V4L_ERR_NOBUF = -4;

// ioctl through the device-call seam, repeated while interrupted by a signal.
int xioctl(int fd, unsigned long request, void* arg);

class V4LBase {
public:
    explicit V4LBase(v4l2_buf_type type);
    virtual ~V4LBase();
    V4LBase(const V4LBase&) = delete;
    V4LBase& operator=(const V4LBase&) = delete;

    virtual int open_device(const char* path);
    // Only a capture device configures itself; here it fails.
    virtual int init_device(int input, int resolution_idx, uint32_t pixel_format);
    virtual int start_stream();
    virtual int stop_stream();
    virtual int uninit_device();
    virtual int close_device();
    virtual int wait_event(int milliseconds);
    virtual int wait_poll(int seconds);
    virtual int init_mmap(int count);

    // The descriptor, -1 when closed (0 is a valid descriptor).
    int GetDevHandle() const { return m_fd; }
    void SetDevName(const char* name);
    // The path of the open device, "" when closed.
    const char* GetDevName() const { return m_devname; }
    void SetResolutionId(int idx) { m_res_idx = idx; }
    // The row of g_resolution the buffers were made for.
    int GetResolutionId() const { return m_res_idx; }

protected:
    struct FreeDeleter {
        void operator()(v4lcap_buffer* p) const { std::free(p); }
    };

    char m_devname[4096];
    int m_fd = -1;
    int m_nbuf = 0;  // buffers mapped by init_mmap
    int m_res_idx;
    std::unique_ptr<v4lcap_buffer[], FreeDeleter> m_buffers;
    v4l2_buf_type m_type;
    uint32_t m_pixfmt = V4L2_PIX_FMT_NV12;
    int m_req_count = 0;
    fd_set m_rset;
    timeval m_tv = {2, 0};
    pollfd m_pfd = {-1, POLLIN | POLLERR, 0};
    int m_queued = 0;
};

class V4LCapture : public V4LBase {
public:
    V4LCapture();

    int init_device(int input, int resolution_idx, uint32_t pixel_format) override;
    virtual void set_overlay(V4LBase* overlay) { m_overlay = overlay; }
    // The index of a filled buffer, V4L_ERR_NOBUF when none is ready, -1 on error.
    virtual int get_que();
    virtual int put_que(int index);
    // The record of a mapped buffer, or nullptr for an index that names none.
    virtual v4lcap_buffer* get_buffer(int index);

    int set_fps(int fps);
    int set_tilt(int mode, int x, int y, int x0, int y0, uint8_t reverse);
    int set_testsave();
    int GetInput() const { return m_input; }

private:
    int set_parm(v4l2_streamparm* parm);

    int m_input = 0;
    V4LBase* m_overlay = nullptr;
};

// The primary camera, the second device of dual mode, and the test loop's device.
extern V4LCapture g_CamIn;
extern V4LCapture g_WriteBack;
extern V4LCapture g_CamTest;
