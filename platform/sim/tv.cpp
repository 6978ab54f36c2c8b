// The simulated TV-out stack's shared part (see tv.h): the TV on the cable with its EDID and
// hot-plug events, the hot-plug detector, the trace, the fault switches, the published state.
#include "sim/tv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "approot.h"
#include "drivers/hpd.h"
#include "sim/control.h"
#include "sim/ddc.h"
#include "sim/faults.h"
#include "sim/settings.h"
#include "sim/tvstack.h"
#include "uevent.h"

namespace vexa::sim {
namespace tvstack {

// Indexed by Dev, as are kDevPath, the minor numbers in stat_node and the counter pointers in
// tv_record, so a new device needs an entry at the same position in each. These short names begin
// every trace line and are what set_tv_faults matches.
const char* const kDevName[kDevCount] = {"video16", "video20", "fb0", "fb10", "fb11", "g2d", "HPD"};
const char* const kDevPath[kDevCount] = {
    "/dev/video16",       "/dev/video20", "/dev/graphics/fb0", "/dev/graphics/fb10",
    "/dev/graphics/fb11", "/dev/g2d",     "/dev/HPD"};

Stack& stack() {
    static Stack* s = new Stack;  // never destroyed: devices and the composer outlive statics
    return *s;
}

// The caller holds s.mutex. The environment counts once, at whichever use comes first; cable_read
// then keeps it from overriding what tv_plug or tv_unplug set later. A value that is neither word
// is reported and leaves the cable as it was.
void read_cable_setting_locked(Stack& s) {
    if (s.cable_read) return;
    s.cable_read = true;
    std::string v = env_text("VEXA_SIM_HDMI");
    if (v == "unplugged")
        s.cable = false;
    else if (!v.empty() && v != "plugged")
        std::fprintf(stderr, "[sim] VEXA_SIM_HDMI=\"%s\" is not plugged or unplugged\n", v.c_str());
    DeviceState::of("tv").set_flag("cable", s.cable);
}

// An id outside these four gives 0x0, which tv_record passes on as the width and height.
Size standard_size(uint64_t std) {
    switch (std) {
        case V4L2_STD_480P_60_16_9:
            return {720, 480};
        case V4L2_STD_576P_50_16_9:
            return {720, 576};
        case V4L2_STD_720P_60:
            return {1280, 720};
        case V4L2_STD_1080P_60:
            return {1920, 1080};
        default:
            return {0, 0};
    }
}

// ---- trace -----------------------------------------------------------------------------

namespace {

// How many different recent lines a new one is compared with. A client polling in a loop of up to
// eight distinct requests therefore writes the loop once, and its later rounds are only counted.
constexpr size_t kTraceWindow = 8;
// 8 * 1048576 = 8388608 bytes. The size is tested before a line is written, so the file can end
// slightly above it.
constexpr long kTraceLimit = 8L << 20;

// The mutex guards every other field. tried allows a single first attempt at opening the file:
// after a failure, or after close_trace has set it, file stays null and later lines are dropped.
struct Trace {
    std::mutex mutex;
    FILE* file = nullptr;
    bool tried = false;
    std::deque<std::string> recent;
    uint64_t suppressed = 0;
};

Trace* g_trace = nullptr;  // for close_trace, which may run while trace_state makes it

// Once the root is let go the trace is closed and not opened again.
void close_trace() {
    // Uses g_trace and not trace_state(), because a call back into trace_state() while its static
    // is still being initialised would be undefined behaviour.
    std::lock_guard<std::mutex> lock(g_trace->mutex);
    if (g_trace->file != nullptr) std::fclose(g_trace->file);
    g_trace->file = nullptr;
    g_trace->tried = true;
}

Trace& trace_state() {
    static Trace* t = [] {
        // Must be set before the registration below, which may already call close_trace.
        g_trace = new Trace;
        on_stop_root_writers(close_trace);
        return g_trace;
    }();
    return *t;
}

}  // namespace

// A negative result is an errno and ends the line with its text; zero or more ends it with "ok".
// For example kHpd, "HPD_GET_STATE", "1", 0 gives "HPD HPD_GET_STATE 1 -> ok". The result is part
// of the line, so the same request with another outcome is a new line and is not suppressed.
void trace(Dev dev, std::string_view request, std::string_view args, int result) {
    char head[128];
    // A string_view need not end in a null byte, hence the explicit length. Only this head is cut
    // at 127 characters; the arguments are appended to the string and keep their full length.
    std::snprintf(head, sizeof head, "%s %.*s ", kDevName[dev], static_cast<int>(request.size()),
                  request.data());
    std::string line = head;
    line.append(args);
    line += result < 0 ? " -> " + std::string(std::strerror(-result)) : " -> ok";
    Trace& t = trace_state();
    std::lock_guard<std::mutex> lock(t.mutex);
    // A match returns without moving the line to the back, so the window holds distinct lines in
    // the order they were first seen. A line is written again once eight newer ones have pushed it
    // out.
    for (const std::string& seen : t.recent)
        if (seen == line) {
            ++t.suppressed;
            return;
        }
    t.recent.push_back(line);
    if (t.recent.size() > kTraceWindow) t.recent.pop_front();
    // Opened at the first line and for appending, so the trace of an earlier run is kept.
    if (!t.tried) {
        t.tried = true;
        make_parent_dirs("/sim/tv-trace.txt");
        t.file = std::fopen(appliance_path("/sim/tv-trace.txt").c_str(), "a");
    }
    if (t.file == nullptr) return;
    // Over the limit the file becomes ".1", replacing any older one, and a new file is begun, so
    // at most two files exist. The path is worked out again because the stream does not hold it.
    if (std::ftell(t.file) > kTraceLimit) {
        std::fclose(t.file);
        std::string path = appliance_path("/sim/tv-trace.txt");
        std::rename(path.c_str(), (path + ".1").c_str());
        t.file = std::fopen(path.c_str(), "a");
        if (t.file == nullptr) return;
    }
    // The count covers repeats of any recent line since the last write, not only of the line just
    // before it, and is written ahead of the line that ends the run.
    if (t.suppressed != 0)
        std::fprintf(t.file, "  (%llu repeated lines not written)\n",
                     static_cast<unsigned long long>(t.suppressed));
    t.suppressed = 0;
    std::fprintf(t.file, "%s\n", line.c_str());
    // Each line leaves the process at once, so the trace is complete up to the last request even
    // if the program crashes.
    std::fflush(t.file);
}

// ---- faults ----------------------------------------------------------------------------

namespace {

// Every request name of the stack; each device takes the rules meant for its own.
constexpr FaultName kRequestNames[] = {
    {"OPEN", 0},
    {"MMAP", 1},
    {"MUNMAP", 2},
    {"VIDIOC_HDCP_ENABLE", 3},
    {"VIDIOC_INIT_AUDIO", 4},
    {"VIDIOC_QUERYCAP", 5},
    {"VIDIOC_S_STD", 6},
    {"VIDIOC_G_STD", 7},
    {"VIDIOC_ENUMOUTPUT", 8},
    {"VIDIOC_S_OUTPUT", 9},
    {"VIDIOC_G_OUTPUT", 10},
    {"VIDIOC_STREAMON", 11},
    {"VIDIOC_STREAMOFF", 12},
    {"VIDIOC_S_FMT", 13},
    {"VIDIOC_S_CROP", 14},
    {"VIDIOC_S_FBUF", 15},
    {"VIDIOC_OVERLAY", 16},
    {"LCDFB_GET_FB_PHY_ADDR", 17},
    {"FBIOGET_VSCREENINFO", 18},
    {"FBIOPUT_VSCREENINFO", 19},
    {"FBIOBLANK", 20},
    {"TVFB_CM_ALLOC", 21},
    {"TVFB_CM_CLEAR", 22},
    {"TVFB_WIN_SET_ADDR", 23},
    {"TVFB_WIN_POSITION", 24},
    {"G2D_BITBLT_BLIT", 25},
    {"HPD_GET_STATE", 26},
};

// Gives -1 for a name that is not in the table, which take_fault treats as a request that cannot
// be made to fail.
int request_id(std::string_view name) {
    for (const FaultName& n : kRequestNames)
        if (n.text == name) return n.request;
    return -1;
}

// For example "fb10" gives VEXA_SIM_FB10_FAIL. The cast to unsigned char is needed because toupper
// is undefined for negative values other than EOF.
std::string fail_setting(Dev dev) {
    std::string name = kDevName[dev];
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "VEXA_SIM_" + name + "_FAIL";
}

// Serves both the environment and set_tv_faults, so a complaint names the environment setting even
// when the text came from a test.
std::vector<Fault> parse_rules(Dev dev, const std::string& text) {
    std::string bad;
    std::vector<Fault> rules = parse_fault_rules(text, kRequestNames, &bad);
    if (!bad.empty())
        std::fprintf(stderr, "[sim] %s: \"%s\" not understood\n", fail_setting(dev).c_str(),
                     bad.c_str());
    return rules;
}

// The rules of every device, read from the environment at first use.
FaultTable& fault_table(Dev dev) {
    // All tables are filled together at the first use of any device. Later changes to the
    // environment have no effect; after that only set_tv_faults and clear_tv_faults replace rules.
    static FaultTable* tables = [] {
        auto* t = new FaultTable[kDevCount];
        for (int d = 0; d < kDevCount; ++d)
            t[d].replace(parse_rules(Dev(d), env_text(fail_setting(Dev(d)).c_str())));
        return t;
    }();
    return tables[dev];
}

}  // namespace

// Returns a positive errno, or 0 for no fault, so callers negate it before passing it on as a
// result. Asking goes through take(), so call it once for each request and not merely to look.
int take_fault(Dev dev, std::string_view request) {
    const int id = request_id(request);
    const int err = id < 0 ? 0 : fault_table(dev).take(id);
    if (err != 0) published(dev).add("faults_fired");
    return err;
}

DeviceState& published(Dev dev) {
    return DeviceState::of(kDevPath[dev]);
}

// Turns a physical range handed in by a client into a pointer, or returns null and counts the
// refusal in three places: the stack, the device's entry and the "tv" entry. It locks the stack's
// mutex itself, so the caller must not hold it.
uint8_t* checked(Dev dev, PhysAddr phys, uint64_t length) {
    uint8_t* p = nullptr;
    // The length is tested at 64 bits before it is narrowed. Otherwise 4294967296 + 16 would
    // become 16 and a far too long range could pass. A length of zero is refused as well.
    if (length > 0 && length <= UINT32_MAX)
        p = PhysArena::board().translate(phys, static_cast<uint32_t>(length), kDevName[dev]);
    if (p == nullptr) {
        {
            Stack& s = stack();
            std::lock_guard<std::mutex> lock(s.mutex);
            ++s.refused_addresses;
        }
        published(dev).add("arena_violations");
        DeviceState::of("tv").add("refused_addresses");
    }
    return p;
}

// The caller holds s.mutex, so the values published belong to one moment. Devices without a case
// have only the common counts. Texts stay empty until the client has set the value, which tells
// "never set" from a value of zero.
void publish_locked(const Stack& s, Dev dev) {
    DeviceState& st = published(dev);
    char text[64];
    switch (dev) {
        case kTvOut:
            std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(s.out.std));
            st.set_text("standard", s.out.std_set ? text : "");
            st.set("output", s.out.output);
            st.set("hdcp", s.out.hdcp);
            st.set_flag("audio", s.out.audio);
            break;
        case kVideoLayer:
            st.set_flag("overlay", s.layer.overlay);
            st.set("priority", s.layer.priority);
            // The longest result is two 10-character addresses, two 10-digit sizes and three
            // separators, 43 characters, which fits in text.
            std::snprintf(text, sizeof text, "%#x %#x %ux%u", s.layer.src.phys_y,
                          s.layer.src.phys_cbcr, s.layer.src.pix.width, s.layer.src.pix.height);
            st.set_text("source", s.layer.src_set ? text : "");
            break;
        case kWindow0:
        case kWindow1: {
            const Window& w = s.window[dev == kWindow0 ? 0 : 1];
            st.set("buffers", static_cast<int64_t>(w.buffers.size()));
            st.set_flag("blank", w.blank);
            std::snprintf(text, sizeof text, "%#x", w.shown);
            st.set_text("shown", text);
            break;
        }
        default:
            break;
    }
}

// ---- device instances ------------------------------------------------------------------

StackDevice::StackDevice(Dev dev) : dev_(dev) {
    // A device without a descriptor is not counted, and release() skips it by the same test, so
    // open_now stays balanced.
    if (!fd_.ok()) return;
    {
        Stack& s = stack();
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.counts[dev].opens;
        ++s.counts[dev].open_now;
    }
    published(dev).add("open");
    published(dev).add("opens");
}

StackDevice::~StackDevice() {
    StackDevice::release();
}

// May run twice, once when closed and again from the destructor; released_ makes the second call
// do nothing, so open_now drops once for each open.
void StackDevice::release() {
    if (released_ || !fd_.ok()) return;
    released_ = true;
    fd_.close();
    {
        Stack& s = stack();
        std::lock_guard<std::mutex> lock(s.mutex);
        --s.counts[dev_].open_now;
    }
    published(dev_).add("open", -1);
}

// The common end of a request: counts it, publishes the device's state, traces it and hands the
// result back for the ioctl to return. It locks the stack's mutex, so callers must have let go of
// it.
int StackDevice::done(std::string_view request, std::string_view args, int result) {
    {
        Stack& s = stack();
        std::lock_guard<std::mutex> lock(s.mutex);
        // This count includes failures, while the published "requests" holds successes only. Ten
        // calls with three failures give 10 and 3 here, but 7 and 3 in the published state.
        ++s.counts[dev_].requests;
        if (result < 0) ++s.counts[dev_].failed;
        publish_locked(s, dev_);
    }
    published(dev_).add(result < 0 ? "failed" : "requests");
    trace(dev_, request, args, result);
    return result;
}

// Fills in what a caller sees of a character device without any real node: a distinct inode for
// each device and a device number. For example fb10 reports major 29, minor 10.
int stat_node(Dev dev, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0660;
    st->st_nlink = 1;
    st->st_ino = 0x5200 + static_cast<unsigned>(dev);
    st->st_blksize = 4096;
    unsigned major = dev == kTvOut || dev == kVideoLayer ? 81
                     : dev == kHpd || dev == kBlitter    ? 10
                                                         : 29;
    static constexpr unsigned kMinor[kDevCount] = {16, 20, 0, 10, 11, 240, 241};
    st->st_rdev = makedev(major, kMinor[dev]);
    return 0;
}

// Run at the start of an open. The composer is started even when the open is then made to fail.
// The errno is returned positive, as the nodes store it in *err, and is negated only for the
// trace.
int open_fault(Dev dev) {
    start_composer();
    int err = take_fault(dev, "OPEN");
    if (err != 0) trace(dev, "OPEN", "", -err);
    return err;
}

}  // namespace tvstack

// ---- the TV on the cable and the hot-plug detector --------------------------------------

namespace {

using namespace tvstack;

// Tells the daemon's uevent listener, as the kernel's HDMI switch would.
void send_hotplug(bool online) {
    // A header and then KEY=value fields, each ended by a null byte. The nulls are part of the
    // message, so its length must come from size() and not from strlen.
    std::string event("change@/devices/virtual/switch/hdmi");
    event.push_back('\0');
    for (const char* field :
         {"ACTION=change", "DEVPATH=/devices/virtual/switch/hdmi", "SUBSYSTEM=switch"}) {
        event += field;
        event.push_back('\0');
    }
    event += online ? "HDMI_STATE=online" : "HDMI_STATE=offline";
    event.push_back('\0');
    // Without a daemon listening (no socket, or nobody bound to it) the event is lost, as
    // the kernel's would be.
    if (uevent::uevent_send(event.data(), event.size()) != 0 && errno != ENOENT &&
        errno != ECONNREFUSED)
        std::fprintf(stderr, "[sim] tv: hot-plug event not delivered (%s)\n", std::strerror(errno));
}

class HpdDevice : public StackDevice {
public:
    HpdDevice() : StackDevice(kHpd) {}
    int ioctl(unsigned long request, void* arg) override {
        if (request != HPD_GET_STATE) return done("ENOTTY", "", -ENOTTY);
        // The injected fault comes before the argument check, so a rule also fires on a call with
        // a null pointer.
        if (int err = fault("HPD_GET_STATE")) return done("HPD_GET_STATE", "", -err);
        if (arg == nullptr) return done("HPD_GET_STATE", "", -EFAULT);
        Stack& s = stack();
        int state;
        {
            // The lock ends with this block because done() takes the same mutex. The setting is
            // read here too, since the detector may be the first to ask about the cable.
            std::lock_guard<std::mutex> lock(s.mutex);
            read_cable_setting_locked(s);
            state = s.cable ? 1 : 0;
        }
        *static_cast<int*>(arg) = state;
        // The state is traced as the argument, so polling an unchanged cable is suppressed as a
        // repeat while a change shows up as another line.
        return done("HPD_GET_STATE", state ? "1" : "0", 0);
    }
};

class HpdNode : public dev::DeviceNode {
public:
    int stat(struct stat* st) override { return stat_node(kHpd, st); }
    std::unique_ptr<dev::Device> open(int, int* err) override {
        if ((*err = open_fault(kHpd)) != 0) return nullptr;
        auto d = std::make_unique<HpdDevice>();
        if (!d->ok()) *err = EMFILE;
        return d->ok() ? std::move(d) : nullptr;
    }
};

// The variable exists so that its initialiser registers the node during static initialisation.
[[maybe_unused]] const bool registered = [] {
    dev::register_node(kDevPath[kHpd], std::make_shared<HpdNode>());
    return true;
}();

}  // namespace

// The sources in order: no cable means no answer, then the EDID given by tv_plug or set_sim_edid,
// then the file named in VEXA_SIM_EDID. The file is read with the mutex released, so disk access
// does not hold up the devices.
std::optional<std::vector<uint8_t> > tv_edid() {
    Stack& s = stack();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        read_cable_setting_locked(s);
        if (!s.cable) return std::nullopt;
        if (s.plugged_edid) return s.plugged_edid;
    }
    std::string path = env_text("VEXA_SIM_EDID");
    if (path.empty()) return std::nullopt;
    std::string why;
    auto bytes = read_edid_file(path, &why);
    // The setting is read at every open of the bus; a bad file is told once, not at each.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (bytes) {
        // Forgetting the last complaint on success means that a file which breaks again in the
        // same way is reported again.
        s.edid_refusal.clear();
    } else if (why != s.edid_refusal) {
        std::fprintf(stderr, "[sim] VEXA_SIM_EDID: %s; no TV answers\n", why.c_str());
        s.edid_refusal = why;
    }
    return bytes;
}

void tv_unplug() {
    Stack& s = stack();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        read_cable_setting_locked(s);
        // plugged_edid is left alone, so a later tv_plug with an empty path brings back the same
        // TV.
        s.cable = false;
        ++s.changes;
    }
    DeviceState::of("tv").set_flag("cable", false);
    trace(kHpd, "CABLE", "unplugged", 0);
    // Sent last and without the mutex: a listener that reacts by reading the detector or the EDID
    // already finds the new state.
    send_hotplug(false);
}

bool tv_plug(const std::string& edid_path, std::string* error) {
    std::optional<std::vector<uint8_t> > edid;
    if (!edid_path.empty()) {
        std::string why;
        // Read before anything is changed, so a bad file leaves cable, EDID and trace as they were
        // and sends no event.
        edid = read_edid_file(edid_path, &why);
        if (!edid) {
            if (error) *error = why;
            return false;
        }
    }
    Stack& s = stack();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Needed before the change: with VEXA_SIM_HDMI set to "unplugged", a first read after this
        // point would pull the cable out again.
        read_cable_setting_locked(s);
        s.cable = true;
        if (edid) s.plugged_edid = std::move(edid);
        ++s.changes;
    }
    DeviceState::of("tv").set_flag("cable", true);
    // Both branches become one temporary string, which lives until trace returns, so the view of
    // it stays valid.
    trace(kHpd, "CABLE", edid_path.empty() ? "plugged" : "plugged " + edid_path, 0);
    send_hotplug(true);
    return true;
}

// With nullopt, tv_edid falls back to VEXA_SIM_EDID. The cable is not touched and no hot-plug
// event is sent.
void set_sim_edid(std::optional<std::vector<uint8_t> > bytes) {
    Stack& s = stack();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.plugged_edid = std::move(bytes);
}

// Copied under a single lock, so the fields agree with each other.
TvRecord tv_record() {
    Stack& s = stack();
    std::lock_guard<std::mutex> lock(s.mutex);
    read_cable_setting_locked(s);
    TvRecord r;
    r.cable = s.cable;
    Size size = standard_size(s.out.std);
    // The same condition as in the composer's scene(); change both together, or the record and the
    // picture will disagree.
    r.showing = s.cable && s.out.open > 0 && s.out.std_set && s.out.output >= 0;
    r.width = size.width;
    r.height = size.height;
    DevCounts* out[kDevCount] = {&r.video16, &r.video20, &r.fb0, &r.fb10, &r.fb11, &r.g2d, &r.hpd};
    for (int d = 0; d < kDevCount; ++d) *out[d] = s.counts[d];
    r.buffers[0] = static_cast<int>(s.window[0].buffers.size());
    r.buffers[1] = static_cast<int>(s.window[1].buffers.size());
    r.std = s.out.std;
    r.output = s.out.output;
    r.hdcp = s.out.hdcp;
    r.audio = s.out.audio;
    r.window0_blank = s.window[0].blank;
    r.window0_shown = s.window[0].shown;
    // Zero until the client has set the screen info. The layer, crop and window sizes below
    // likewise keep their zeros until set.
    r.window0_width = s.window[0].var_set ? s.window[0].var.xres : 0;
    r.window0_height = s.window[0].var_set ? s.window[0].var.yres : 0;
    r.overlay = s.layer.overlay;
    r.priority = s.layer.priority;
    if (s.layer.src_set) {
        r.layer_y = s.layer.src.phys_y;
        r.layer_cbcr = s.layer.src.phys_cbcr;
        r.layer_width = s.layer.src.pix.width;
        r.layer_height = s.layer.src.pix.height;
    }
    if (s.layer.crop_set) {
        r.crop_width = s.layer.crop.width;
        r.crop_height = s.layer.crop.height;
    }
    if (s.layer.win_set) {
        r.layer_window_width = s.layer.win.width;
        r.layer_window_height = s.layer.win.height;
    }
    r.refused_addresses = s.refused_addresses;
    r.cleared_while_mapped = s.cleared_while_mapped;
    r.blits = s.blits;
    r.pictures = s.pictures;
    return r;
}

// The name must match kDevName exactly, including case: "HPD" but "video16". The new rules replace
// the device's old ones and are not added to them.
bool set_tv_faults(const std::string& device, const std::string& rules) {
    for (int d = 0; d < kDevCount; ++d)
        if (device == kDevName[d]) {
            fault_table(Dev(d)).replace(parse_rules(Dev(d), rules));
            return true;
        }
    return false;
}

// Also drops the rules that came from the environment, which are not read again.
void clear_tv_faults() {
    for (int d = 0; d < kDevCount; ++d) fault_table(Dev(d)).replace({});
}

std::string tv_picture_path() {
    return appliance_path("/sim/tv.png");
}

namespace {

// "tv unplug" / "tv plug [EDID-FILE]" of the run-time control.
VerbResult tv_verb(const std::vector<std::string>& w, std::string* reply) {
    // w[0] is the verb itself, so "tv unplug" has two words and "tv plug FILE" three.
    if (w.size() == 2 && w[1] == "unplug") {
        tv_unplug();
        *reply = "TV unplugged\n";
        return VerbResult::kDone;
    }
    if ((w.size() == 2 || w.size() == 3) && w[1] == "plug") {
        const std::string file = w.size() == 3 ? w[2] : "";
        if (!file.empty() && file[0] != '/') {
            *reply =
                "tv plug: give the EDID file as an absolute path (it is read by the "
                "program that runs the simulator)";
            return VerbResult::kRefused;
        }
        std::string error;
        if (!tv_plug(file, &error)) {
            *reply = "tv plug: " + error;
            return VerbResult::kRefused;
        }
        *reply = file.empty() ? "TV plugged in\n" : "TV with " + file + " plugged in\n";
        return VerbResult::kDone;
    }
    *reply = "usage: tv unplug | tv plug [EDID-FILE]";
    return VerbResult::kUsage;
}

const VerbRegistrar kTvVerb({"tv", "tv unplug | plug [EDID-FILE]", tv_verb});

}  // namespace

}  // namespace vexa::sim
