// Test tool for the Windows build: reads the window tree of a running Airloader, as a
// person would read the screen, for the wine tests. One command a line on standard input,
// one JSON line as the answer on standard output:
//   dump     the program's visible top-level windows with their controls: class, id, text,
//            screen rectangle, styles; progress range and position; list columns, rows
//            (cells, selection, focus, screen rectangle); tooltip tools and colours; and
//            which common controls library the program loaded
//   show ID  makes the main dialog's control ID visible (the hidden "Upload TTS" button)
// The list's and tooltip's texts live in the other process: they are read through memory
// allocated there, as the controls answer only with pointers.
#include <windows.h>
#include <commctrl.h>
#include <psapi.h>

#include <cctype>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", ch);
            out += hex;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

std::string Rect(const RECT& r) {
    std::ostringstream o;
    o << "[" << r.left << "," << r.top << "," << r.right << "," << r.bottom << "]";
    return o.str();
}

std::string ClassOf(HWND h) {
    char name[256] = {};
    GetClassNameA(h, name, sizeof name);
    return name;
}

std::string TextOf(HWND h) {
    // WM_GETTEXT is carried between processes by the system.
    char text[4096] = {};
    // The time limit keeps a hung program from hanging this tool too. On a time-out the zeroed
    // buffer gives an empty text, which looks the same as a control without text.
    SendMessageTimeoutA(h, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                        SMTO_ABORTIFHUNG, 2000, nullptr);
    return text;
}

// Sends a message and returns its answer, or 0 when the window does not reply within two seconds,
// so callers cannot tell a failure from a true 0. The system does not translate pointers inside
// control messages such as LVM_ and TTM_ ones: a pointer passed here must be an address in the
// window's own process, from Remote::at.
LRESULT Ask(HWND h, UINT message, WPARAM w, LPARAM l) {
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(h, message, w, l, SMTO_ABORTIFHUNG, 2000, &result)) return 0;
    return static_cast<LRESULT>(result);
}

// A block of memory in the window's process, for requests whose answers go through pointers.
class Remote {
public:
    explicit Remote(HWND h) {
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        process_ =
            OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
        // If either step fails, base_ stays null and ok() is false; the destructor then releases
        // only what was obtained.
        if (process_) {
            base_ = static_cast<char*>(
                VirtualAllocEx(process_, nullptr, kSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        }
    }
    ~Remote() {
        // The block goes first, since freeing it needs the process handle. MEM_RELEASE requires a
        // size of 0 and gives back the whole allocation.
        if (base_) VirtualFreeEx(process_, base_, 0, MEM_RELEASE);
        if (process_) CloseHandle(process_);
    }
    // A copy would free the same block and close the same handle a second time.
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;

    bool ok() const { return base_ != nullptr; }
    // The address is meaningful only inside the other process. Here it may be put into a record or
    // a message, but never dereferenced; Put and Get do the reading and writing.
    char* at(size_t offset) const { return base_ + offset; }
    bool Put(size_t offset, const void* data, size_t size) const {
        return WriteProcessMemory(process_, base_ + offset, data, size, nullptr);
    }
    bool Get(size_t offset, void* data, size_t size) const {
        return ReadProcessMemory(process_, base_ + offset, data, size, nullptr);
    }
    // The block is split in two: bytes 0 to 4095 hold the request record, bytes 4096 to 8191 the
    // text the control writes. A text limit above kSize - kText would let a control write past the
    // end.
    static constexpr size_t kSize = 8192;
    static constexpr size_t kText = 4096;  // where texts go; records sit below

private:
    HANDLE process_ = nullptr;
    char* base_ = nullptr;
};

std::string RemoteText(const Remote& mem) {
    char text[Remote::kSize - Remote::kText] = {};
    // Reads one byte less than the zeroed buffer holds, so the result is terminated even if the
    // remote text fills its half.
    mem.Get(Remote::kText, text, sizeof text - 1);
    return text;
}

// Records are copied byte for byte into the other process, so this tool and the program must be
// built with the same pointer size, or the fields would sit at different offsets. Each call reuses
// the same block, so the text has to be fetched before the next request.
std::string ListCell(HWND list, const Remote& mem, int row, int column) {
    LVITEMA cell{};
    cell.iSubItem = column;
    cell.pszText = mem.at(Remote::kText);
    cell.cchTextMax = static_cast<int>(Remote::kSize - Remote::kText);
    mem.Put(0, &cell, sizeof cell);
    Ask(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(mem.at(0)));
    return RemoteText(mem);
}

void DumpList(std::ostream& o, HWND list) {
    Remote mem(list);
    if (!mem.ok()) return;
    o << ",\"columns\":[";
    // There is no count to go by here: the columns are asked for in turn until the control answers
    // 0 for an index it does not have.
    for (int c = 0;; ++c) {
        LVCOLUMNA col{};
        col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
        col.pszText = mem.at(Remote::kText);
        col.cchTextMax = static_cast<int>(Remote::kSize - Remote::kText);
        mem.Put(0, &col, sizeof col);
        if (!Ask(list, LVM_GETCOLUMNA, static_cast<WPARAM>(c),
                 reinterpret_cast<LPARAM>(mem.at(0)))) {
            break;
        }
        // The control fills in format and width in the record at offset 0, while the title goes to
        // the text half, so two reads are needed.
        mem.Get(0, &col, sizeof col);
        o << (c ? "," : "") << "[" << Json(RemoteText(mem)) << "," << (col.fmt & LVCFMT_JUSTIFYMASK)
          << "," << col.cx << "]";
    }
    // The number of cells in a row comes from the list's header control, which has one item per
    // column.
    const int columns = static_cast<int>(
        Ask(reinterpret_cast<HWND>(Ask(list, LVM_GETHEADER, 0, 0)), HDM_GETITEMCOUNT, 0, 0));
    o << "],\"rows\":[";
    const int rows = static_cast<int>(Ask(list, LVM_GETITEMCOUNT, 0, 0));
    for (int r = 0; r < rows; ++r) {
        o << (r ? "," : "") << "{\"cells\":[";
        for (int c = 0; c < columns; ++c) o << (c ? "," : "") << Json(ListCell(list, mem, r, c));
        const UINT state = static_cast<UINT>(
            Ask(list, LVM_GETITEMSTATE, static_cast<WPARAM>(r), LVIS_SELECTED | LVIS_FOCUSED));
        // On the way in, the left field says which rectangle is wanted, here that of the label;
        // the control then overwrites all four fields with the answer.
        RECT box{LVIR_LABEL, 0, 0, 0};
        mem.Put(0, &box, sizeof box);
        Ask(list, LVM_GETITEMRECT, static_cast<WPARAM>(r), reinterpret_cast<LPARAM>(mem.at(0)));
        mem.Get(0, &box, sizeof box);
        // The list answers in its own client coordinates. Treating the rectangle as two points
        // moves both corners to screen coordinates, to match the window rectangles.
        MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&box), 2);
        o << "],\"selected\":" << ((state & LVIS_SELECTED) != 0)
          << ",\"focused\":" << ((state & LVIS_FOCUSED) != 0) << ",\"rect\":" << Rect(box) << "}";
    }
    o << "]";
}

void DumpToolTip(std::ostream& o, HWND tip) {
    Remote mem(tip);
    if (!mem.ok()) return;
    o << ",\"background\":" << Ask(tip, TTM_GETTIPBKCOLOR, 0, 0)
      << ",\"textColor\":" << Ask(tip, TTM_GETTIPTEXTCOLOR, 0, 0) << ",\"tools\":[";
    const int count = static_cast<int>(Ask(tip, TTM_GETTOOLCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        TTTOOLINFOA info{};
        // The tooltip uses this size to recognise the layout of the record, so it must be set
        // before the copy.
        info.cbSize = sizeof info;
        info.lpszText = mem.at(Remote::kText);
        mem.Put(0, &info, sizeof info);
        // Empties the text area first, so that a tool for which nothing is written does not show
        // the previous tool's text.
        char none = 0;
        mem.Put(Remote::kText, &none, 1);
        Ask(tip, TTM_ENUMTOOLSA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(mem.at(0)));
        mem.Get(0, &info, sizeof info);
        // A tool tied to a window carries the window's handle in uId. It is turned into the
        // control's ID, which stays the same from run to run, unlike the handle.
        const int id = (info.uFlags & TTF_IDISHWND) ? GetDlgCtrlID(reinterpret_cast<HWND>(info.uId))
                                                    : static_cast<int>(info.uId);
        o << (i ? "," : "") << "[" << id << "," << Json(RemoteText(mem)) << "]";
    }
    o << "]";
}

// Goes one level deep: a top-level window lists its direct children, and these are written with
// top false, so their own children, such as a list's header, do not appear.
void DumpWindow(std::ostream& o, HWND h, bool top) {
    RECT r{};
    GetWindowRect(h, &r);
    const std::string kind = ClassOf(h);
    o << "{\"class\":" << Json(kind) << ",\"text\":" << Json(TextOf(h)) << ",\"rect\":" << Rect(r)
      << ",\"style\":" << static_cast<DWORD>(GetWindowLongA(h, GWL_STYLE))
      << ",\"exStyle\":" << static_cast<DWORD>(GetWindowLongA(h, GWL_EXSTYLE))
      << ",\"visible\":" << ((GetWindowLongA(h, GWL_STYLE) & WS_VISIBLE) != 0)
      << ",\"enabled\":" << (IsWindowEnabled(h) != FALSE);
    if (!top) o << ",\"id\":" << GetDlgCtrlID(h);
    if (kind == PROGRESS_CLASSA) {
        // With TRUE the control answers its lower limit, with FALSE its upper one, giving for
        // example [0,100].
        o << ",\"range\":[" << Ask(h, PBM_GETRANGE, TRUE, 0) << ","
          << Ask(h, PBM_GETRANGE, FALSE, 0) << "],\"pos\":" << Ask(h, PBM_GETPOS, 0, 0);
    } else if (kind == WC_LISTVIEWA) {
        DumpList(o, h);
    } else if (kind == TOOLTIPS_CLASSA) {
        DumpToolTip(o, h);
    }
    if (top) {
        // A client rectangle starts at 0,0, so right and bottom are its width and height.
        RECT client{};
        GetClientRect(h, &client);
        o << ",\"client\":[" << client.right << "," << client.bottom << "],\"controls\":[";
        bool first = true;
        for (HWND c = GetWindow(h, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            o << (first ? "" : ",");
            first = false;
            DumpWindow(o, c, false);
        }
        o << "]";
    }
    o << "}";
}

// The main dialog: the top-level dialog called Airloader that holds the "Upload file" button.
HWND MainDialog() {
    for (HWND h = FindWindowExA(nullptr, nullptr, "#32770", "Airloader"); h;
         h = FindWindowExA(nullptr, h, "#32770", "Airloader")) {
        // Message boxes share the class #32770 and can have the same caption, so the button's ID
        // decides.
        if (GetDlgItem(h, 1000)) return h;
    }
    return nullptr;
}

struct Search {
    DWORD pid;
    HWND main;
    std::vector<HWND> found;
};

BOOL CALLBACK Collect(HWND h, LPARAM param) {
    auto* s = reinterpret_cast<Search*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    const bool tip = ClassOf(h) == TOOLTIPS_CLASSA;
    // Tooltips are taken even while hidden, as they appear only when the mouse rests on a tool.
    // The main dialog is skipped because Dump has already put it first in the list.
    if (pid == s->pid && h != s->main && (IsWindowVisible(h) || tip)) s->found.push_back(h);
    return TRUE;
}

// The files of the common controls the process has loaded.
std::string CommonControls(DWORD pid) {
    std::string out = "[";
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    HMODULE modules[512];
    DWORD bytes = 0;
    if (process && EnumProcessModules(process, modules, sizeof modules, &bytes)) {
        bool first = true;
        // The byte count is what all modules would need and can exceed the array, hence the second
        // bound.
        for (DWORD i = 0; i < bytes / sizeof modules[0] && i < 512; ++i) {
            char path[MAX_PATH] = {};
            GetModuleFileNameExA(process, modules[i], path, sizeof path);
            std::string lower(path);
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The search uses the lower-case copy, but the path is reported as the system spells
            // it.
            if (lower.find("comctl32") == std::string::npos) continue;
            out += (first ? "" : ",") + Json(path);
            first = false;
        }
    }
    if (process) CloseHandle(process);
    return out + "]";
}

std::string Dump() {
    HWND main = MainDialog();
    // No main dialog is an ordinary answer, an empty window list, so a caller can repeat the
    // command until the program is up.
    if (!main) return "{\"windows\":[]}";
    Search s{0, main, {main}};
    // The process ID must be known before the enumeration, because Collect compares each window's
    // with it.
    GetWindowThreadProcessId(main, &s.pid);
    EnumWindows(Collect, reinterpret_cast<LPARAM>(&s));
    std::ostringstream o;
    o << "{\"commonControls\":" << CommonControls(s.pid) << ",\"windows\":[";
    for (size_t i = 0; i < s.found.size(); ++i) {
        o << (i ? "," : "");
        DumpWindow(o, s.found[i], true);
    }
    o << "]}";
    return o.str();
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        std::string answer = "{\"error\":\"unknown command\"}";
        if (command == "dump") {
            answer = Dump();
        } else if (command == "show") {
            int id = 0;
            in >> id;
            HWND main = MainDialog();
            HWND control = main ? GetDlgItem(main, id) : nullptr;
            // ShowWindow returns whether the control was visible before, not whether it worked, so
            // its result is dropped and finding the control counts as success.
            answer = control && (ShowWindow(control, SW_SHOW), true) ? "{\"ok\":true}"
                                                                     : "{\"error\":\"no control\"}";
        }
        // The flush matters: a caller on a pipe waits for this line before it sends the next
        // command.
        std::cout << answer << std::endl;
    }
    return 0;
}
