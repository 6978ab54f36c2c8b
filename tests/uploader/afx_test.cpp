// The framework layer: strings, files, message queues, timers, threads, dialogs and the
// headless driver.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "afx/afxcmn.h"
#include "afx/afxtest.h"
#include "afx/afxui.h"
#include "file_read_cases.h"

namespace {

// Runs the framework's Windows-style calls on a headless POSIX system and checks their results and
// the error codes they leave. The tables form a small resource set, registered at program start,
// from which the dialog test opens template 500 and shows string 7. File tests share a fixture
// that gives each test a fresh directory. Queue, timer and dialog tests depend on the calling
// thread: messages and timers belong to one thread, so a test either pumps its own queue or blocks
// in DoModal while a second thread drives it.
constexpr afx::ControlTemplate kControls[] = {
    {10, afx::ControlKind::Button, "Go", 0, 0, 10, 10, afx::kStyleVisible},
    {11, afx::ControlKind::Button, "Hidden", 0, 0, 10, 10, 0},
    {12, afx::ControlKind::ListView, "", 0, 0, 10, 10, afx::kStyleVisible},
};
// The trailing 3 is the number of entries in kControls and has to change with it.
constexpr afx::DialogTemplate kDialogs[] = {
    {500, "Test", "MS Shell Dlg", 8, afx::kStyleVisible, 0, 100, 100, kControls, 3}};
constexpr afx::StringResource kStrings[] = {{7, "seven"}};

constexpr afx::ResourceTable kResources = {kDialogs, 1, kStrings, 1, nullptr, 0};
// Nothing refers to this object by name; its constructor makes the tables known to the framework.
const afx::ResourceRegistration kRegistration(&kResources);

TEST(CString, FindMidAndCompare) {
    CString s("TR260K_10.bin");
    EXPECT_EQ(s.Find('_'), 6);
    EXPECT_EQ(s.Find("bin"), 10);
    EXPECT_EQ(s.Find("x"), -1);
    // The search starts at 7, just past the only underscore at 6.
    EXPECT_EQ(s.Find('_', 7), -1);
    EXPECT_EQ(s.ReverseFind('.'), 9);
    EXPECT_EQ(s.Mid(7, 2), "10");
    EXPECT_EQ(s.Mid(10), "bin");
    // A negative start is moved to 0 and the count stays 2, so the result is not shortened.
    EXPECT_EQ(s.Mid(-3, 2), "TR");
    EXPECT_EQ(s.Mid(50), "");
    EXPECT_EQ(s.Left(2), "TR");
    EXPECT_EQ(s.Right(3), "bin");
    EXPECT_EQ(s.Right(99), s);
    EXPECT_EQ(CString("AdV").CompareNoCase("adv"), 0);
    EXPECT_NE(CString("adv").Compare("ADV"), 0);
    EXPECT_LT(CString("ad").CompareNoCase("adv"), 0);
}

TEST(CString, HoldsZeroCharacters) {
    // The length is passed because a plain C string would end at the zero after 'a'.
    CString s("a\0b", 3);
    EXPECT_EQ(s.GetLength(), 3);
    EXPECT_NE(s.CompareNoCase("a"), 0);
    EXPECT_EQ(s.GetAt(2), 'b');
    // Index 3 equals the length and reads as a terminating zero.
    EXPECT_EQ(s.GetAt(3), '\0');
    CString t;
    t.Format("%s \r\n%d Minutes %d seconds", "Arabic", 2, 5);
    EXPECT_EQ(t, "Arabic \r\n2 Minutes 5 seconds");
    CStringArray a;
    EXPECT_EQ(a.Add("x"), 0);
    EXPECT_EQ(a.GetAt(1), "");
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so it needs a buffer it can change.
        // VEXA_ROOT must be set, since a std::string cannot be built from a null pointer.
        std::string tmpl = std::string(std::getenv("VEXA_ROOT")) + "/afx-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // With an error code passed in, remove_all reports a failure there instead of throwing, so
        // a failed cleanup does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void Put(const std::string& name, const std::string& bytes) {
        // The stream is a temporary: it closes at the end of the statement, so the bytes are in
        // the file before a test opens it.
        std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    }
    std::string dir_;
};

TEST_F(TempDir, FileFindMatchesWithoutCaseAndMarksDirectories) {
    Put("TR260K_1.bin", "x");
    Put("tr260k_2.BIN", "x");
    Put("TR260K_3.txt", "x");
    // A directory whose name fits the pattern, to show that matches are not limited to plain
    // files.
    mkdir((dir_ + "/TR260K_4.bin").c_str(), 0755);
    CFileFind finder;
    std::vector<std::string> files, dirs;
    BOOL more = finder.FindFile((dir_ + "/TR260K_*.bin").c_str());
    while (more) {
        // FindNextFile loads an entry and returns whether another follows. The entry must
        // therefore be used before the result is tested, or the last match would be lost.
        more = finder.FindNextFile();
        (finder.IsDirectory() ? dirs : files).push_back(finder.GetFileName().str());
    }
    EXPECT_EQ(files, (std::vector<std::string>{"TR260K_1.bin", "tr260k_2.BIN"}));
    EXPECT_EQ(dirs, std::vector<std::string>{"TR260K_4.bin"});
    EXPECT_FALSE(finder.FindFile((dir_ + "/none*").c_str()));
}

TEST_F(TempDir, FileSeeksFromTheEndAndRefusesDirectories) {
    Put("f.bin", "0123456789");
    CFile f;
    ASSERT_TRUE(f.Open((dir_ + "/f.bin").c_str(), CFile::modeRead | CFile::typeBinary));
    EXPECT_EQ(f.GetLength(), 10u);
    EXPECT_EQ(f.Seek(-3, CFile::end), 7u);
    char buf[8] = {};
    // A planted code: the short read below must reset it to 0, or callers would take the end of
    // the file for a failure.
    SetLastError(EIO);
    EXPECT_EQ(f.Read(buf, sizeof buf), 3u);
    EXPECT_EQ(GetLastError(), 0u);  // the end of the file, no failure
    EXPECT_STREQ(buf, "789");
    EXPECT_EQ(f.Read(buf, sizeof buf), 0u);
    // Thirty back from the end of ten bytes would be position -20, which is refused.
    EXPECT_EQ(f.Seek(-30, CFile::end), CFile::kError);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    CFile d;
    // The system's own open accepts a directory for reading, so Open has to turn it down itself.
    EXPECT_FALSE(d.Open(dir_.c_str(), CFile::modeRead));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EISDIR));
}

}  // namespace

namespace filereadcases {
// GoogleTest finds this by argument-dependent lookup, so it must stand in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}
}  // namespace filereadcases

namespace {

class FileRead : public TempDir, public ::testing::WithParamInterface<filereadcases::Case> {};

TEST_P(FileRead, KeepsTheCauseAndContinuesPieces) {
    Put("f.bin", "unused: the reads are scripted");
    CFile f;
    ASSERT_TRUE(f.Open((dir_ + "/f.bin").c_str(), CFile::modeRead));
    // Run swaps the system's read for the script and returns a list of differences, so a failure
    // message shows what went wrong.
    EXPECT_EQ(filereadcases::Run(GetParam(), f), "");
}

std::vector<filereadcases::Case> PosixCases() {
    std::vector<filereadcases::Case> cases;
    for (const auto& c : filereadcases::Cases()) {
        // Drops the case that expects code 4 to be a failure: on Linux 4 is EINTR, which Read
        // answers by asking again.
        if (c.backend != filereadcases::Backend::Win32) cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Scripted, FileRead, ::testing::ValuesIn(PosixCases()),
                         [](const ::testing::TestParamInfo<filereadcases::Case>& info) {
                             // Test names may hold only letters and digits here, so "pieces, then
                             // the end" becomes "piecesthentheend". Two case names that differ
                             // only in spaces or punctuation would clash.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

TEST(File, AFailedReadOfTheSystemGivesItsCause) {
    // Memory at address 0 is never mapped: its read fails with EIO.
    CFile mem;
    // Open and Seek succeed on this file, so the failure first appears in Read.
    ASSERT_TRUE(mem.Open("/proc/self/mem", CFile::modeRead));
    ASSERT_EQ(mem.Seek(0, CFile::begin), 0u);
    char buf[16];
    EXPECT_EQ(mem.Read(buf, sizeof buf), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EIO));
    EXPECT_EQ(AfxErrorText(GetLastError()), "Input/output error");
}

TEST(File, CallsOnAFileNotOpenFailWithTheirCause) {
    CFile f;
    char buf[4];
    // A count of 0 also means the end of the file; only the error code tells the two apart.
    EXPECT_EQ(f.Read(buf, sizeof buf), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    // A length that cannot be had is no empty file.
    SetLastError(0);
    EXPECT_EQ(f.GetLength(), CFile::kError);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    EXPECT_FALSE(f.Open("/nonexistent/f.bin", CFile::modeRead));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
}

// A window owned by the calling thread that records the messages it gets.
struct Recorder {
    std::vector<UINT> got;
    // The procedure captures this, so a Recorder must stay where it was made. It is declared after
    // got, which therefore exists before a message can arrive.
    HWND hwnd = afxui::RegisterWindow(
        [this](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
            got.push_back(m);
            // An answer derived from the message lets a sender check that this procedure produced
            // it.
            return m + 1;
        },
        nullptr, 0, afx::ControlKind::Static);
    ~Recorder() { afxui::UnregisterWindow(hwnd); }
};

TEST(MessageQueue, SentMessagesComeBeforePostedOnes) {
    Recorder r;
    std::atomic<LRESULT> answer{0};
    std::thread other([&] {
        PostMessage(r.hwnd, WM_USER + 1, 0, 0);
        PostMessage(r.hwnd, WM_USER + 2, 0, 0);
        answer = SendMessage(r.hwnd, WM_USER + 3, 0, 0);  // waits for this thread
    });
    // Let the other thread queue everything (the send comes after both posts), then look
    // once. GetQueueStatus looks without delivering the sent message.
    while (!(HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE)) Sleep(1);
    // The high word shows what is queued now, the low word what arrived since the last look. The
    // loop asked only about sent messages and so cleared only that bit, which leaves the posts as
    // new: 0x00480008.
    EXPECT_EQ(GetQueueStatus(QS_POSTMESSAGE | QS_SENDMESSAGE),
              static_cast<DWORD>(QS_POSTMESSAGE | QS_SENDMESSAGE) << 16 | QS_POSTMESSAGE);
    // A look that delivers only the sent message returns nothing: GetMessage would wait on.
    MSG msg;
    while (r.got.size() < 3) {
        // A sent message reaches the procedure inside PeekMessage itself; a posted one is returned
        // and needs DispatchMessage.
        if (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    }
    // Joining before the loop would deadlock, as the other thread is blocked until this one
    // delivers its send.
    other.join();
    EXPECT_EQ(r.got, (std::vector<UINT>{WM_USER + 3, WM_USER + 1, WM_USER + 2}));
    EXPECT_EQ(answer, WM_USER + 4);
}

TEST(MessageQueue, InSendMessageOnlyForAnotherThreadsSend) {
    // Starts at -1, neither TRUE nor FALSE, so a procedure that never ran is noticed.
    std::atomic<int> seen{-1};
    HWND h = afxui::RegisterWindow(
        [&](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
            seen = InSendMessage();
            return 0;
        },
        nullptr, 0, afx::ControlKind::Static);
    // A send to a window of the same thread calls the procedure directly, so it does not count as
    // being in a send.
    SendMessage(h, WM_USER, 0, 0);
    EXPECT_EQ(seen, FALSE);
    // This send blocks until the loop below pumps, and the loop ends once the procedure has seen
    // TRUE.
    std::thread([&] { SendMessage(h, WM_USER, 0, 0); }).detach();
    MSG msg;
    while (seen != TRUE) PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE);
    afxui::UnregisterWindow(h);
}

TEST(ThreadTimer, FiresWithItsIdAndStopsWhenKilled) {
    const auto t0 = std::chrono::steady_clock::now();
    // Without a window the requested id 0 is ignored and a new id is handed out, which is why the
    // two timers differ.
    const UINT_PTR id = SetTimer(nullptr, 0, 60, nullptr);
    const UINT_PTR other = SetTimer(nullptr, 0, 1000, nullptr);
    EXPECT_NE(id, other);
    MSG msg;
    while (!PeekMessage(&msg, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE)) Sleep(1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
    EXPECT_EQ(msg.wParam, id);
    // Not removed by a peek.
    ASSERT_TRUE(PeekMessage(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_EQ(msg.wParam, id);
    EXPECT_FALSE(PeekMessage(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_TRUE(KillTimer(nullptr, id));
    EXPECT_TRUE(KillTimer(nullptr, other));
    // Longer than the 60 ms period, so a timer still alive would have fired again.
    Sleep(100);
    EXPECT_FALSE(PeekMessage(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_FALSE(KillTimer(nullptr, id));
    // Timers are per thread: another thread sees none of ours.
    const UINT_PTR mine = SetTimer(nullptr, 0, 1, nullptr);
    // Makes a tick due on this thread before the other one looks.
    Sleep(5);
    std::thread([] {
        MSG m;
        EXPECT_FALSE(PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    }).join();
    // Later tests may run on this thread and would otherwise receive its ticks.
    KillTimer(nullptr, mine);
}

UINT ReturnParam(LPVOID p) {
    Sleep(50);
    return static_cast<UINT>(reinterpret_cast<uintptr_t>(p));
}

TEST(Threads, SuspendedThreadKeptForWaiting) {
    // Started suspended so that m_bAutoDelete can be cleared before the thread runs. Otherwise the
    // object could delete itself at the thread's end and leave t dangling.
    CWinThread* t =
        AfxBeginThread(ReturnParam, reinterpret_cast<LPVOID>(42), 0, 0, CREATE_SUSPENDED);
    t->m_bAutoDelete = FALSE;
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t->m_hThread, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    // ReturnParam needs about 50 ms, so a thread that was really running would have ended within
    // these 100 ms.
    EXPECT_EQ(WaitForSingleObject(t->m_hThread, 100), static_cast<DWORD>(WAIT_TIMEOUT));
    t->ResumeThread();
    EXPECT_EQ(WaitForSingleObject(t->m_hThread, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_TRUE(GetExitCodeThread(t->m_hThread, &code));
    EXPECT_EQ(code, 42u);
    // Copied out first because t is gone after the delete, which also closes the handle: the last
    // wait fails instead of reporting a finished thread.
    HANDLE h = t->m_hThread;
    delete t;
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_FAILED));
}

// A modal dialog that records what its handlers receive. The thread inside DoModal fills the
// vectors, and the test reads them after DoModal has returned.
class TestDialog : public CDialog {
public:
    TestDialog() : CDialog(500) {}
    CButton m_go;
    CListCtrl m_list;
    std::vector<int> clicked;
    std::vector<WPARAM> custom;

protected:
    void DoDataExchange(CDataExchange* dx) override {
        DDX_Control(dx, 10, m_go);
        DDX_Control(dx, 12, m_list);
    }
    BOOL OnInitDialog() override {
        // The base call runs DoDataExchange, which attaches m_list to its control; the columns and
        // rows can only be added after it.
        CDialog::OnInitDialog();
        m_list.InsertColumn(0, "a", LVCFMT_CENTER, 50);
        // Rows 0 to 4 exist, so the driver's attempt to select row 7 must fail.
        for (int i = 0; i < 5; ++i) m_list.InsertItem(i, "row");
        return TRUE;
    }

public:
    void OnGo() {
        std::vector<int> rows;
        for (POSITION p = m_list.GetFirstSelectedItemPosition(); p;) {
            // Takes p by reference and moves it on; it becomes null after the last selected row,
            // which ends the loop.
            rows.push_back(m_list.GetNextSelectedItem(p));
        }
        clicked = rows;
        // Set last: the driver waits for this text and then knows the click has been handled.
        m_go.SetWindowText("went");
    }
    LRESULT OnCustom(WPARAM w, LPARAM) {
        custom.push_back(w);
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(TestDialog, CDialog)
ON_BN_CLICKED(10, &TestDialog::OnGo)
ON_MESSAGE(WM_USER + 9, &TestDialog::OnCustom)
END_MESSAGE_MAP()

TEST(Dialog, DriverClicksSelectsReadsAndEscapes) {
    TestDialog dlg;
    std::string why;
    // The driver has to start first, because DoModal blocks this thread until the dialog closes.
    std::thread driver([&] {
        HWND h = afxtest::WaitDialog(5000);
        ASSERT_NE(h, nullptr);
        EXPECT_FALSE(afxtest::Click(11, &why));
        EXPECT_EQ(why, "not visible");
        EXPECT_FALSE(afxtest::SelectRows(12, {7}, &why));
        EXPECT_TRUE(afxtest::SelectRows(12, {3, 1}, &why));
        EXPECT_TRUE(afxtest::Click(10, &why));
        PostMessage(h, WM_USER + 9, 77, 0);
        while (afxui::GetText(afxtest::Control(10)) != "went") Sleep(1);
        const std::string dump = afxtest::Dump();
        EXPECT_NE(dump.find("\"text\":\"went\""), std::string::npos);
        // The 2 is LVCFMT_CENTER and the 50 the width, both from OnInitDialog.
        EXPECT_NE(dump.find("\"columns\":[[\"a\",2,50]]"), std::string::npos);
        // Returns without anyone pressing a button: the headless layer answers OK and keeps the
        // text for MessageBoxes.
        EXPECT_EQ(AfxMessageBox(7), IDOK);
        EXPECT_EQ(afxtest::MessageBoxes().back(), "seven");
        afxtest::PressEscape();
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    driver.join();
    // Selected as 3, 1 but read back in list order.
    EXPECT_EQ(dlg.clicked, (std::vector<int>{1, 3}));
    EXPECT_EQ(dlg.custom, std::vector<WPARAM>{77});
    EXPECT_EQ(dlg.m_hWnd, nullptr);
}

}  // namespace
