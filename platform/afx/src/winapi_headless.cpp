// Per-thread message queues, thread timers, thread handles and the window registry of the
// headless backend. One lock guards all of it; window procedures and timer procedures run
// without it. A message sent to another thread's window waits in that thread's sent list
// and is delivered, before any posted message, when that thread looks at its queue.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <algorithm>

#include "afx/afxui.h"
#include "afx/winapi.h"
#include "threads_headless.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Queue;

// One message sent across threads, shared by the sending thread and the target's queue. The sender
// sleeps on its own queue's wake until done is set, and the shared pointers keep this record and
// that queue alive whichever side lets go first.
struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false;
    std::shared_ptr<Queue> sender;
};

// A null hwnd marks a thread timer. The pair of hwnd and id names a timer within its queue.
struct Timer {
    HWND hwnd;
    UINT_PTR id;
    std::chrono::milliseconds period;
    TIMERPROC proc;
    Clock::time_point due;
};

// A thread's queue, made on first need, which may be another thread posting to one of its windows.
// Its fields are touched only with State::lock held, and waits on wake use that same lock.
struct Queue {
    DWORD thread = 0;
    std::condition_variable wake;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<Timer> timers;
    // A flag and not a posted message, so WM_QUIT comes up only when no posted message matches,
    // and a second PostQuitMessage before it is taken just replaces the code.
    bool quit = false;
    int quitCode = 0;
    UINT added = 0;  // QS_* kinds queued since the thread last looked
};

// The thread that registered the window owns it: messages for the window go to that thread's
// queue.
struct Window {
    DWORD thread;
    afxui::WindowProc proc;
};

struct State {
    std::mutex lock;
    std::map<DWORD, std::shared_ptr<Queue>> queues;
    std::map<HWND, Window> windows;
    // Counts up and never goes back, so the handle of a removed window is not found instead of
    // naming a newer window.
    uintptr_t nextWindow = 0x10000;
    UINT_PTR nextThreadTimer = 0x7F00;
};

// Never destroyed: workers may still run while the process exits.
State& S() {
    static State* state = new State;
    return *state;
}

thread_local DWORD t_lastError = 0;
// A depth and not a flag: a procedure run by DeliverSent can send in turn, and deliver further
// messages on this thread while it waits.
thread_local int t_inSend = 0;

// The caller holds the lock. With create false an unknown thread gives null and no queue is made
// for it.
std::shared_ptr<Queue> QueueOf(DWORD thread, bool create) {
    State& s = S();
    auto it = s.queues.find(thread);
    if (it != s.queues.end()) return it->second;
    if (!create) return nullptr;
    auto q = std::make_shared<Queue>();
    q->thread = thread;
    s.queues[thread] = q;
    return q;
}

// Both ends belong to the range, and 0 with 0 means no filter.
bool InRange(UINT message, UINT lo, UINT hi) {
    return (lo == 0 && hi == 0) || (message >= lo && message <= hi);
}

// Delivers every message sent to this thread; called with the lock held, releases it
// around each window procedure.
void DeliverSent(std::unique_lock<std::mutex>& held, const std::shared_ptr<Queue>& q) {
    while (!q->sent.empty()) {
        std::shared_ptr<SentMessage> m = q->sent.front();
        // Taken off before the lock is released, so a nested delivery started by the procedure
        // cannot run the same message again.
        q->sent.pop_front();
        held.unlock();
        ++t_inSend;
        // CallWindowProc leaves this untouched when the window has gone, so the sender then gets
        // 0.
        LRESULT result = 0;
        afxui::CallWindowProc(m->hwnd, m->message, m->wParam, m->lParam, &result);
        --t_inSend;
        held.lock();
        m->result = result;
        // Set under the lock that the sender holds while it tests done, so the wake-up cannot fall
        // between that test and its wait.
        m->done = true;
        m->sender->wake.notify_all();
    }
}

}  // namespace

namespace afxheadless {

// Must run on the ending thread itself, since it finds the queue by the caller's id. Posted
// messages and timers go with the queue.
void OnThreadEnd() {
    State& s = S();
    std::lock_guard<std::mutex> held(s.lock);
    auto it = s.queues.find(GetCurrentThreadId());
    if (it == s.queues.end()) return;
    // A sender still waiting for this thread gets 0, as from a window that went away.
    for (auto& m : it->second->sent) {
        m->done = true;
        m->sender->wake.notify_all();
    }
    s.queues.erase(it);
}

}  // namespace afxheadless

// The cast keeps the low 32 bits, so the count wraps after about 49.7 days. Unsigned subtraction
// still gives the time between two ticks across the wrap: 5 - 0xFFFFFFFB is 10.
DWORD GetTickCount() {
    using namespace std::chrono;
    return static_cast<DWORD>(duration_cast<milliseconds>(Clock::now().time_since_epoch()).count());
}

void Sleep(DWORD ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(::syscall(SYS_gettid));
}
DWORD GetLastError() {
    return t_lastError;
}
void SetLastError(DWORD code) {
    t_lastError = code;
}

// Looks in a fixed order: sent messages, posted ones, quit, then timers. The filters do not hold
// back sent messages, which are run here and never returned. Without PM_REMOVE the found message
// stays and is found again by the next call.
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg) {
    State& s = S();
    std::unique_lock<std::mutex> held(s.lock);
    std::shared_ptr<Queue> q = QueueOf(GetCurrentThreadId(), true);
    q->added = 0;
    DeliverSent(held, q);
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
        if (!InRange(it->message, filterMin, filterMax)) continue;
        if (hwnd && it->hwnd != hwnd) continue;
        *msg = *it;
        if (removeMsg & PM_REMOVE) q->posted.erase(it);
        return TRUE;
    }
    // The window filter is not asked here, so a caller looking for one window's messages still
    // sees the quit request.
    if (q->quit && InRange(WM_QUIT, filterMin, filterMax)) {
        *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0, GetTickCount(), {}};
        if (removeMsg & PM_REMOVE) q->quit = false;
        return TRUE;
    }
    if (InRange(WM_TIMER, filterMin, filterMax)) {
        // Like Win32, a due timer yields one WM_TIMER at a time, the earliest due first.
        const auto now = Clock::now();
        Timer* due = nullptr;
        for (Timer& t : q->timers) {
            if (t.due <= now && (!hwnd || t.hwnd == hwnd) && (!due || t.due < due->due)) {
                due = &t;
            }
        }
        if (due) {
            *msg = MSG{due->hwnd,      WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc),
                       GetTickCount(), {}};
            // Counted from now and not from the old due time, so missed ticks are not made up: a
            // 100 ms timer due at 1000 and taken at 1350 is next due at 1450.
            if (removeMsg & PM_REMOVE) due->due = now + due->period;
            return TRUE;
        }
    }
    return FALSE;
}

// Returns FALSE for WM_QUIT, but msg is filled in then too, so the caller can read the exit code
// from wParam.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    for (;;) {
        if (PeekMessage(msg, hwnd, filterMin, filterMax, PM_REMOVE)) {
            return msg->message == WM_QUIT ? FALSE : TRUE;
        }
        State& s = S();
        std::unique_lock<std::mutex> held(s.lock);
        std::shared_ptr<Queue> q = QueueOf(GetCurrentThreadId(), true);
        // Tested again under the lock that the wait then releases: a message queued after
        // PeekMessage returned would otherwise have given its wake-up before anyone was waiting.
        if (!q->sent.empty() || !q->posted.empty() || q->quit) continue;
        // Sleeps until the earliest timer is due, 200 ms at most: with one timer 50 ms away it
        // wakes after 50. Whatever ends the wait, the loop goes back to PeekMessage, so an early
        // wake-up does no harm.
        auto until = Clock::now() + std::chrono::milliseconds(200);
        for (const Timer& t : q->timers) until = std::min(until, t.due);
        q->wake.wait_until(held, until);
    }
}

LRESULT DispatchMessage(const MSG* msg) {
    // PeekMessage puts the timer's procedure in lParam. With one, the window procedure is passed
    // over; a timer without one goes to its window like other messages.
    if (msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    LRESULT result = 0;
    if (msg->hwnd)
        afxui::CallWindowProc(msg->hwnd, msg->message, msg->wParam, msg->lParam, &result);
    return result;
}

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    State& s = S();
    std::lock_guard<std::mutex> held(s.lock);
    auto w = s.windows.find(hwnd);
    if (w == s.windows.end()) return FALSE;
    // The owner may not have looked at its queue yet, so one is made for it here.
    std::shared_ptr<Queue> q = QueueOf(w->second.thread, true);
    q->posted.push_back(MSG{hwnd, message, wParam, lParam, GetTickCount(), {}});
    q->added |= QS_POSTMESSAGE;
    q->wake.notify_all();
    return TRUE;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    State& s = S();
    std::unique_lock<std::mutex> held(s.lock);
    auto w = s.windows.find(hwnd);
    if (w == s.windows.end()) return 0;
    const DWORD self = GetCurrentThreadId();
    if (w->second.thread == self) {
        // A send within the thread is a plain call, so InSendMessage does not count it. The lock
        // must go first, because CallWindowProc takes it and the mutex is not recursive.
        held.unlock();
        LRESULT result = 0;
        afxui::CallWindowProc(hwnd, message, wParam, lParam, &result);
        return result;
    }
    auto m = std::make_shared<SentMessage>();
    *m = SentMessage{hwnd, message, wParam, lParam, 0, false, QueueOf(self, true)};
    std::shared_ptr<Queue> target = QueueOf(w->second.thread, true);
    target->sent.push_back(m);
    target->added |= QS_SENDMESSAGE;
    target->wake.notify_all();
    // While waiting, take messages sent to this thread, so two threads sending to each
    // other do not lock up.
    while (!m->done) {
        DeliverSent(held, m->sender);
        // This one wake signals both the answer and new messages sent to this thread, so the loop
        // checks for both after each wait.
        if (!m->done) m->sender->wake.wait_for(held, std::chrono::milliseconds(200));
    }
    return m->result;
}

// Fails for a thread that has no queue yet, unlike PostMessage, which makes one.
BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    State& s = S();
    std::lock_guard<std::mutex> held(s.lock);
    std::shared_ptr<Queue> q = QueueOf(threadId, false);
    if (!q) return FALSE;
    q->posted.push_back(MSG{nullptr, message, wParam, lParam, GetTickCount(), {}});
    q->added |= QS_POSTMESSAGE;
    q->wake.notify_all();
    return TRUE;
}

void PostQuitMessage(int exitCode) {
    State& s = S();
    std::lock_guard<std::mutex> held(s.lock);
    std::shared_ptr<Queue> q = QueueOf(GetCurrentThreadId(), true);
    q->quit = true;
    q->quitCode = exitCode;
    q->wake.notify_all();
}

BOOL InSendMessage() {
    return t_inSend > 0 ? TRUE : FALSE;
}

DWORD GetQueueStatus(UINT flags) {
    State& s = S();
    std::lock_guard<std::mutex> held(s.lock);
    std::shared_ptr<Queue> q = QueueOf(GetCurrentThreadId(), true);
    UINT waiting = 0;
    if (!q->posted.empty()) waiting |= QS_POSTMESSAGE;
    if (!q->sent.empty()) waiting |= QS_SENDMESSAGE;
    waiting &= flags;
    // The high half tells what is waiting, the low half what came since the last look. After one
    // post, a first call with QS_POSTMESSAGE sets the bit in both halves and a second call only in
    // the high one. Timers and quit are not counted.
    const UINT added = q->added & waiting;
    q->added &= ~flags;
    return (static_cast<DWORD>(waiting) << 16) | added;
}

BOOL IsWindow(HWND hwnd) {
    State& s = S();
    std::lock_guard<std::mutex> held(s.lock);
    return s.windows.count(hwnd) ? TRUE : FALSE;
}

// A window's timer goes to the thread that owns the window, whichever thread calls. Without a
// window the given id is dropped for a fresh one, so the caller must keep the returned id for
// KillTimer.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
    State& s = S();
    std::lock_guard<std::mutex> held(s.lock);
    DWORD thread = GetCurrentThreadId();
    if (hwnd) {
        auto w = s.windows.find(hwnd);
        if (w == s.windows.end()) return 0;
        thread = w->second.thread;
    } else {
        id = s.nextThreadTimer++;
    }
    std::shared_ptr<Queue> q = QueueOf(thread, true);
    const auto period = std::chrono::milliseconds(elapseMs);
    for (Timer& t : q->timers) {
        if (t.hwnd == hwnd && t.id == id) {
            // The same window and id restart the existing timer with the new period and procedure,
            // so there is no second entry.
            t = Timer{hwnd, id, period, proc, Clock::now() + period};
            return id;
        }
    }
    q->timers.push_back(Timer{hwnd, id, period, proc, Clock::now() + period});
    // The owner may be asleep until a later time; waking it makes GetMessage work out its wait
    // anew.
    q->wake.notify_all();
    return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    State& s = S();
    std::lock_guard<std::mutex> held(s.lock);
    DWORD thread = GetCurrentThreadId();
    if (hwnd) {
        auto w = s.windows.find(hwnd);
        if (w == s.windows.end()) return FALSE;
        thread = w->second.thread;
    }
    std::shared_ptr<Queue> q = QueueOf(thread, false);
    if (!q) return FALSE;
    for (auto it = q->timers.begin(); it != q->timers.end(); ++it) {
        if (it->hwnd == hwnd && it->id == id) {
            // PeekMessage makes WM_TIMER from this list on demand, so there is no queued message
            // to take back.
            q->timers.erase(it);
            return TRUE;
        }
    }
    return FALSE;
}

int GetSystemMetrics(int index) {
    return index == SM_CXICON || index == SM_CYICON ? 32 : 0;
}

BOOL DrawIcon(HDC, int, int, HICON icon) {
    return icon ? TRUE : FALSE;
}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) {
    if (!init || init->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
    afxui::InitCommonControls(init->dwICC);
    return TRUE;
}

namespace afxui {

HWND RegisterWindow(WindowProc proc, HWND parent, int id, afx::ControlKind kind) {
    State& s = S();
    std::lock_guard<std::mutex> held(s.lock);
    HWND hwnd = reinterpret_cast<HWND>(s.nextWindow++);
    s.windows[hwnd] = Window{GetCurrentThreadId(), std::move(proc)};
    return hwnd;
}

// Messages already posted to the window stay queued; when dispatched, CallWindowProc finds no
// window and they have no effect.
void UnregisterWindow(HWND hwnd) {
    State& s = S();
    std::lock_guard<std::mutex> held(s.lock);
    s.windows.erase(hwnd);
}

// Returns false, with *result untouched, when the window is not registered. A registered window
// with an empty procedure answers 0.
bool CallWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    WindowProc proc;
    {
        State& s = S();
        std::lock_guard<std::mutex> held(s.lock);
        auto w = s.windows.find(hwnd);
        if (w == s.windows.end()) return false;
        // Copied so that it can run without the lock: the procedure may send, post or even
        // unregister its own window, and the copy stays valid.
        proc = w->second.proc;
    }
    *result = proc ? proc(hwnd, message, wParam, lParam) : 0;
    return true;
}

DWORD WindowThread(HWND hwnd) {
    State& s = S();
    std::lock_guard<std::mutex> held(s.lock);
    auto w = s.windows.find(hwnd);
    return w == s.windows.end() ? 0 : w->second.thread;
}

}  // namespace afxui
