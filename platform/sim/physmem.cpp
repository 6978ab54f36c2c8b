// The board's physical memory (see physmem.h): a file-backed arena with a shared table.
#include "sim/physmem.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "approot.h"
#include "sim/settings.h"

namespace vexa::sim {

namespace {

// Presents one shared file as a range of 32-bit physical addresses, with a table of allocations at
// its start. open() creates or checks the file and maps it whole, allocate() picks a free range
// and records it in the table, and translate(), translate_if_live() and map() look a range up
// there before giving access to it. Address P sits at view_ + (P - base_). The table is used
// through the shared mapping, so processes see each other's changes; its operations run under
// TableLock, except in open(), which takes just the file lock because no other thread has the
// object yet.
constexpr char kMagic[8] = {'V', 'X', 'P', 'H', 'Y', 'S', '1', 0};
constexpr int kSlots = 1024;

// Stored in the file as is, so fixed-width fields hold it to 16 + 32 = 48 bytes. The other fields
// count only while used is nonzero: ending an allocation clears used and leaves the rest stale.
struct Slot {
    uint32_t phys;
    uint32_t size;
    int32_t pid;
    uint32_t used;
    char owner[32];
};
static_assert(sizeof(Slot) == 48 && offsetof(Slot, size) == 4 && offsetof(Slot, pid) == 8 &&
                  offsetof(Slot, used) == 12 && offsetof(Slot, owner) == 16,
              "arena table slot layout");

}  // namespace

// The table at the start of the file; the same bytes in every process.
struct PhysArena::Header {
    char magic[8];
    uint32_t base;
    uint32_t size;
    uint32_t violations;
    uint32_t slots_used;
    uint32_t spare[2];
    // From offset 32, 1024 slots of 48 bytes end at 49184, inside the 65536 reserved bytes.
    Slot slots[kSlots];
    static_assert(sizeof(Slot) * kSlots + 32 <= kReserved, "arena table fits its pages");
};

namespace {

// The process lock and the file lock, taken together for every table operation.
class TableLock {
public:
    // The mutex keeps this process's threads apart, which flock cannot: they share one open file
    // description, on which a second LOCK_EX succeeds at once.
    TableLock(std::mutex& m, int fd) : lock_(m), fd_(fd) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    // Runs before lock_ is destroyed, so the file lock goes first. In the other order, a thread
    // that had just taken the mutex could lose its file lock to this call.
    ~TableLock() { ::flock(fd_, LOCK_UN); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    std::lock_guard<std::mutex> lock_;
    int fd_;
};

// Sums in 64 bits, so base 0xF0000000 with size 0x10000000 gives exactly 4 GiB and passes instead
// of wrapping to 0. The 1 MiB minimum leaves room beyond the reserved table.
bool valid_layout(uint64_t base, uint64_t size) {
    return base >= PhysArena::kPage && base % PhysArena::kPage == 0 && size >= (1u << 20) &&
           size % PhysArena::kPage == 0 && base + size <= (1ull << 32);
}

// Signal 0 only probes for the process; EPERM means it exists but belongs to another user.
bool alive(int pid) {
    return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

PhysArena::Header* PhysArena::header() const {
    // The file keeps the table: the same layout on the board's ABI and on this host.
    static_assert(offsetof(Header, base) == 8 && offsetof(Header, violations) == 16 &&
                      offsetof(Header, slots) == 32,
                  "arena table layout");
    return reinterpret_cast<Header*>(view_);
}

std::unique_ptr<PhysArena> PhysArena::open(const std::string& file, PhysAddr base, uint32_t size,
                                           std::string* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<PhysArena> {
        if (error) *error = file + ": " + why;
        return nullptr;
    };
    if (!valid_layout(base, size)) return fail("base or size out of range");
    std::unique_ptr<PhysArena> a(new PhysArena);
    a->file_ = file;
    a->fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (a->fd_ < 0) return fail(std::strerror(errno));
    // Locked before the size is read, so of two processes starting together one writes the table
    // and the other finds it complete. A failure return destroys the arena, which closes the
    // descriptor.
    while (::flock(a->fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st;
    if (::fstat(a->fd_, &st) != 0) return fail(std::strerror(errno));
    Header head{};
    if (st.st_size == 0) {
        std::memcpy(head.magic, kMagic, sizeof kMagic);
        head.base = base;
        head.size = size;
        if (::ftruncate(a->fd_, size) != 0) return fail(std::strerror(errno));
        if (::pwrite(a->fd_, &head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
            return fail("cannot write the table");
    } else {
        // A table read short or not at all is said as such, not taken for another file.
        size_t got = 0;
        auto* bytes = reinterpret_cast<uint8_t*>(&head);
        while (got < sizeof head) {
            const ssize_t n = ::pread(a->fd_, bytes + got, sizeof head - got, off_t(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(std::strerror(errno));
            if (n == 0) break;
            got += size_t(n);
        }
        // Compares only the bytes that were read: a 5-byte file holding the first 5 magic bytes
        // passes here and is reported below as cut short.
        if (std::memcmp(head.magic, kMagic, std::min(got, sizeof kMagic)) != 0 ||
            (got >= sizeof head && !valid_layout(head.base, head.size)))
            return fail("not an arena file");
        if (got < sizeof head) return fail("cut short at byte " + std::to_string(got));
        // Touching a mapped page beyond the end of the file would raise SIGBUS, so the file must
        // cover the whole arena.
        if (static_cast<uint64_t>(st.st_size) < head.size)
            return fail("cut short at byte " + std::to_string(st.st_size));
    }
    // Taken from the table, not the arguments, so processes with different settings still agree on
    // addresses.
    a->base_ = head.base;
    a->size_ = head.size;
    void* view = ::mmap(nullptr, a->size_, PROT_READ | PROT_WRITE, MAP_SHARED, a->fd_, 0);
    if (view == MAP_FAILED) return fail(std::strerror(errno));
    a->view_ = static_cast<uint8_t*>(view);
    a->reclaim_dead_locked();
    ::flock(a->fd_, LOCK_UN);
    return a;
}

namespace {
std::atomic<PhysArena*> g_board{nullptr};
}  // namespace

// Never opens anything, and gives nullptr also when board() tried and failed.
PhysArena* PhysArena::board_if_open() {
    PhysArena* arena = g_board.load();
    return arena != nullptr && arena->ok() ? arena : nullptr;
}

PhysArena& PhysArena::board() {
    static PhysArena* arena = [] {
        uint32_t base = env_u32("VEXA_SIM_PHYS_BASE", kDefaultBase);
        uint32_t size = env_u32("VEXA_SIM_PHYS_SIZE", kDefaultSize);
        if (!valid_layout(base, size)) {
            std::fprintf(stderr,
                         "[sim] physmem: base %#x size %#x is not a page-aligned arena below "
                         "4 GiB; using %#x size %#x\n",
                         base, size, kDefaultBase, kDefaultSize);
            base = kDefaultBase;
            size = kDefaultSize;
        }
        std::string error;
        std::unique_ptr<PhysArena> a;
        if (!make_parent_dirs("/sim/physmem"))
            error = appliance_path("/sim") + ": cannot be created";
        else
            a = open(appliance_path("/sim/physmem"), base, size, &error);
        if (!a) {
            std::fprintf(stderr, "[sim] physmem: %s\n", error.c_str());
            // An unopened arena stands in: ok() is false, so allocations return 0 and look-ups
            // nullptr.
            a.reset(new PhysArena);
        }
        g_board = a.get();
        return a.release();  // lives as long as the process: devices may outlive statics
    }();
    return *arena;
}

PhysArena::~PhysArena() {
    if (view_) ::munmap(view_, size_);
    if (fd_ >= 0) ::close(fd_);
}

// Needs the file lock held. Frees the slots of processes that ended without releasing them; this
// happens only when an arena is opened.
void PhysArena::reclaim_dead_locked() {
    Header* h = header();
    for (Slot& s : h->slots) {
        if (s.used && !alive(s.pid)) {
            s.used = 0;
            --h->slots_used;
        }
    }
}

// Needs the table lock held. A zero length is checked as one byte, so the address just past an
// allocation does not match. A range across two adjacent allocations gives -1.
int PhysArena::find_locked(PhysAddr phys, uint32_t length) const {
    const Header* h = header();
    uint64_t end = static_cast<uint64_t>(phys) + (length ? length : 1);
    for (int i = 0; i < kSlots; ++i) {
        const Slot& s = h->slots[i];
        if (s.used && phys >= s.phys && end <= static_cast<uint64_t>(s.phys) + s.size) return i;
    }
    return -1;
}

// First fit by address: 5000 bytes become 8192, placed in the lowest gap that holds them. An
// unusable align falls back to a page, and the memory is not cleared.
PhysAddr PhysArena::allocate(uint32_t size, const char* owner, uint32_t align) {
    if (!ok() || size == 0 || size > size_) return 0;
    if (align < kPage || (align & (align - 1)) != 0) align = kPage;
    uint64_t want = (static_cast<uint64_t>(size) + kPage - 1) / kPage * kPage;
    TableLock lock(mutex_, fd_);
    Header* h = header();
    std::vector<const Slot*> used;
    int free_slot = -1;
    for (int i = 0; i < kSlots; ++i) {
        if (h->slots[i].used)
            used.push_back(&h->slots[i]);
        else if (free_slot < 0)
            free_slot = i;
    }
    if (free_slot < 0) return 0;
    std::sort(used.begin(), used.end(),
              [](const Slot* a, const Slot* b) { return a->phys < b->phys; });
    const uint64_t limit = static_cast<uint64_t>(base_) + size_;
    uint64_t at = static_cast<uint64_t>(base_) + kReserved;
    auto aligned = [align](uint64_t v) {
        return (v + align - 1) & ~static_cast<uint64_t>(align - 1);
    };
    at = aligned(at);
    // With base 0x40000000 and 0x2000 bytes in use at 0x40010000, a one-page request moves on to
    // 0x40012000.
    for (const Slot* s : used) {
        if (at + want <= s->phys) break;
        at = std::max(at, aligned(static_cast<uint64_t>(s->phys) + s->size));
    }
    if (at + want > limit) return 0;
    Slot& s = h->slots[free_slot];
    s.phys = static_cast<uint32_t>(at);
    s.size = static_cast<uint32_t>(want);
    s.pid = ::getpid();
    std::snprintf(s.owner, sizeof s.owner, "%s", owner ? owner : "");
    s.used = 1;
    ++h->slots_used;
    return s.phys;
}

// Matches only the exact start address. Mappings made by map() stay in place.
bool PhysArena::release(PhysAddr phys) {
    if (!ok()) return false;
    TableLock lock(mutex_, fd_);
    Header* h = header();
    for (Slot& s : h->slots) {
        if (s.used && s.phys == phys) {
            s.used = 0;
            --h->slots_used;
            // The board's memory is not the process's: pages of a freed buffer leave this
            // process's view (the file keeps the bytes), so its resident size counts the
            // buffers in use, not every page the allocations have ever moved over.
            ::madvise(view_ + (s.phys - base_), s.size, MADV_DONTNEED);
            return true;
        }
    }
    return false;
}

uint8_t* PhysArena::translate(PhysAddr phys, uint32_t length, const char* who) {
    if (ok()) {
        TableLock lock(mutex_, fd_);
        if (find_locked(phys, length) >= 0) return view_ + (phys - base_);
        ++header()->violations;
    }
    std::fprintf(stderr,
                 "[sim] physmem: EFAULT translating %#x+%#x for %s: not inside one allocation\n",
                 phys, length, who ? who : "?");
    // Set last, since fprintf may change errno.
    errno = EFAULT;
    return nullptr;
}

// Unlike translate(), refuses a zero length.
uint8_t* PhysArena::translate_if_live(PhysAddr phys, uint32_t length) {
    if (!ok() || length == 0) return nullptr;
    TableLock lock(mutex_, fd_);
    return find_locked(phys, length) >= 0 ? view_ + (phys - base_) : nullptr;
}

void* PhysArena::map(PhysAddr phys, size_t length, int prot, int* err) {
    // Bounding length by size_ here keeps the 32-bit cast below from cutting it.
    if (phys % kPage != 0 || length == 0 || length > size_) {
        *err = EINVAL;
        return MAP_FAILED;
    }
    // Called only for its check; a refused range counts as a violation.
    if (!translate(phys, static_cast<uint32_t>(length), "mmap")) {
        *err = EFAULT;
        return MAP_FAILED;
    }
    void* p = ::mmap(nullptr, length, prot, MAP_SHARED, fd_, static_cast<off_t>(phys - base_));
    if (p == MAP_FAILED) *err = errno;
    return p;
}

uint32_t PhysArena::violations() const {
    if (!ok()) return 0;
    TableLock lock(mutex_, fd_);
    return header()->violations;
}

std::vector<PhysAllocation> PhysArena::allocations() const {
    std::vector<PhysAllocation> out;
    if (!ok()) return out;
    TableLock lock(mutex_, fd_);
    for (const Slot& s : header()->slots) {
        if (!s.used) continue;
        // strnlen stops at 32 bytes even if the stored name has no terminator.
        out.push_back(
            {s.phys, s.size, s.pid, std::string(s.owner, strnlen(s.owner, sizeof s.owner))});
    }
    std::sort(out.begin(), out.end(),
              [](const PhysAllocation& a, const PhysAllocation& b) { return a.phys < b.phys; });
    return out;
}

}  // namespace vexa::sim
