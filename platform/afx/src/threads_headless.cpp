// Thread handles: a registry of thread objects, so that a stale handle fails instead of
// touching freed memory.
#include "threads_headless.h"
#include "threads_os.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// State shared by a thread, its starter and its waiters. Once the object is in the registry, its
// fields are touched only under Registry::lock.
struct ThreadObject {
    bool released = false;
    bool finished = false;
    DWORD exitCode = STILL_ACTIVE;
    DWORD threadId = 0;
};

struct Registry {
    std::mutex lock;
    // One condition serves all threads and all kinds of change, so every waiter checks its own
    // predicate again on waking.
    std::condition_variable changed;
    std::map<HANDLE, std::shared_ptr<ThreadObject>> handles;
    // Only counts up, so the value of a closed handle is not given to a later thread.
    uintptr_t next = 0x4000;
};

Registry& R() {
    // Deliberately never deleted: detached threads may still use the registry while static objects
    // are destroyed at exit.
    static Registry* registry = new Registry;
    return *registry;
}

// The caller must hold the lock. The returned pointer keeps the object alive even if the handle is
// closed afterwards.
std::shared_ptr<ThreadObject> Find(HANDLE h) {
    auto it = R().handles.find(h);
    return it == R().handles.end() ? nullptr : it->second;
}

}  // namespace

namespace afxthreads {

HANDLE StartThread(std::function<DWORD()> body, bool suspended, DWORD* threadId) {
    Registry& r = R();
    auto object = std::make_shared<ThreadObject>();
    object->released = !suspended;
    HANDLE handle;
    {
        std::lock_guard<std::mutex> held(r.lock);
        handle = reinterpret_cast<HANDLE>(r.next++);
        r.handles[handle] = object;
    }
    // The thread holds its own reference to the object, so closing the handle early does not free
    // what it still writes to.
    std::thread([object, body = std::move(body)] {
        Registry& reg = R();
        {
            std::unique_lock<std::mutex> held(reg.lock);
            // The id is published before the wait for release; StartThread would otherwise hang on
            // a suspended thread.
            object->threadId = GetCurrentThreadId();
            reg.changed.notify_all();
            reg.changed.wait(held, [&] { return object->released; });
        }
        const DWORD code = body();
        // Runs before finished is set, so whoever waits for the thread finds its message queue
        // already dropped. The lock is not held here, nor while body runs.
        afxheadless::OnThreadEnd();
        std::lock_guard<std::mutex> held(reg.lock);
        object->exitCode = code;
        object->finished = true;
        reg.changed.notify_all();
    }).detach();
    std::unique_lock<std::mutex> held(r.lock);
    // Waits until the new thread has stored its id, which must not be 0.
    r.changed.wait(held, [&] { return object->threadId != 0; });
    if (threadId) *threadId = object->threadId;
    return handle;
}

DWORD ResumeThreadHandle(HANDLE thread) {
    Registry& r = R();
    std::lock_guard<std::mutex> held(r.lock);
    auto object = Find(thread);
    if (!object) return static_cast<DWORD>(-1);
    // Returns the suspend count before the call: 1 for the first resume of a suspended thread, 0
    // if it was already released.
    const DWORD previous = object->released ? 0 : 1;
    object->released = true;
    r.changed.notify_all();
    return previous;
}

}  // namespace afxthreads

BOOL AfxOleInit() {
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD ms) {
    Registry& r = R();
    std::unique_lock<std::mutex> held(r.lock);
    // Keeps the object through the wait, even if another thread closes the handle meanwhile.
    auto object = Find(handle);
    if (!object) return WAIT_FAILED;
    auto done = [&] { return object->finished; };
    if (ms == INFINITE) {
        r.changed.wait(held, done);
        return WAIT_OBJECT_0;
    }
    // With ms at 0 this only tests whether the thread has finished.
    return r.changed.wait_for(held, std::chrono::milliseconds(ms), done) ? WAIT_OBJECT_0
                                                                         : WAIT_TIMEOUT;
}

// Gives STILL_ACTIVE until the thread's body has returned.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
    Registry& r = R();
    std::lock_guard<std::mutex> held(r.lock);
    auto object = Find(thread);
    if (!object) return FALSE;
    *exitCode = object->exitCode;
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    Registry& r = R();
    std::lock_guard<std::mutex> held(r.lock);
    // Removes only the registry's reference; a running thread goes on. A second close of the same
    // handle gives FALSE.
    return r.handles.erase(handle) ? TRUE : FALSE;
}
