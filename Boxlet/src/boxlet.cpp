// The recording API over the writer layer. Every exception (a failed allocation) stops at
// this boundary and becomes the API's failure answer.
#include "boxlet.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>

#include "filemp4.h"

namespace {

// Wraps a CFileMP4 writer as an opaque handle: MP4_Create allocates and opens it, the two sample
// calls cast the handle back and pass data on, and MP4_Close finishes and deletes it. Exceptions
// are printed here; a sample call then just returns, while create and close answer with null or
// -1.
void Report(const char* where, const std::exception& e) {
    std::printf("%s: %s\n", where, e.what());
}

}  // namespace

void* MP4_Create(const char* path, int width, int height, int timeScale, double fps,
                 int audioBitRate, int sampleRate, int channels) {
    // Negative values are refused before the casts below, which would turn them into huge unsigned
    // numbers.
    if (!path || width < 0 || height < 0 || timeScale < 0 || audioBitRate < 0 || sampleRate < 0 ||
        channels < 0)
        return nullptr;
    // Declared outside the try so that the handler can delete it; it is still null when the
    // allocation itself threw, and deleting null does nothing.
    CFileMP4* writer = nullptr;
    try {
        writer = new CFileMP4();
        if (!writer->CreateQMR5Format(path, nullptr, static_cast<unsigned long>(width),
                                      static_cast<unsigned long>(height),
                                      static_cast<unsigned long>(timeScale), 10000, fps,
                                      static_cast<unsigned long>(audioBitRate),
                                      static_cast<unsigned long>(sampleRate),
                                      static_cast<unsigned long>(channels), 10, nullptr)) {
            delete writer;
            return nullptr;
        }
        return writer;
    } catch (const std::exception& e) {
        Report("MP4_Create", e);
        delete writer;
        return nullptr;
    }
}

void MP4_AddVideoSample(void* handle, unsigned char* data, int length, int duration) {
    // The length must be positive before it is cast to u32.
    if (!handle || !data || length <= 0) return;
    try {
        static_cast<CFileMP4*>(handle)->AddVideoFrame(data, static_cast<u32>(length),
                                                      RUV_VIDEO_H264, duration);
    } catch (const std::exception& e) {
        Report("MP4_AddVideoSample", e);
    }
}

void MP4_AddAudioSample(void* handle, unsigned char* data, int length, int duration) {
    if (!handle || !data || length <= 0) return;
    try {
        static_cast<CFileMP4*>(handle)->AddAudioSample(data, static_cast<u32>(length),
                                                       RUV_AUDIO_AAC, duration);
    } catch (const std::exception& e) {
        Report("MP4_AddAudioSample", e);
    }
}

int MP4_Close(void* handle) {
    if (!handle) return -1;
    CFileMP4* writer = static_cast<CFileMP4*>(handle);
    // Starts as failure, so an exception out of Close is reported as -1 as well.
    int result = -1;
    int cause = EIO;
    try {
        writer->Close(nullptr);
        result = writer->WriteSucceeded() ? 0 : -1;
        if (writer->SystemError() != 0) cause = writer->SystemError();
    } catch (const std::exception& e) {
        Report("MP4_Close", e);
        if (dynamic_cast<const std::bad_alloc*>(&e)) cause = ENOMEM;
    }
    delete writer;
    // Set after the delete, because the writer's destructor may itself change errno.
    if (result != 0) errno = cause;
    return result;
}
