// The board's physical memory, as every simulated device shares it.
//
// On the board, capture buffers, the LCD and TV framebuffers, the blitter's surfaces, the
// codec's buffers and the pictures another program hands over ("PLAY[") all live in one
// physical address space, and devices pass each other 32-bit physical addresses. The arena
// stands for that space:
//
//   - Physical addresses are 32-bit and non-zero: the arena covers [base, base + size) with
//     base page-aligned, at least 0x1000, and base + size <= 4 GiB (VEXA_SIM_PHYS_BASE and
//     VEXA_SIM_PHYS_SIZE, settings.h; try a base at or above 0x80000000 to catch code that
//     sign-extends an address held in an int).
//   - It is backed by the file "/sim/physmem" under the appliance root; physical address P
//     is byte P - base of that file. Any process on the same root (a test, a player that
//     prepares a "PLAY[" picture) opens the same arena and sees the same bytes.
//   - The first 64 KiB (base to base + 0xFFFF) hold the arena's own table of allocations
//     and are never handed out; so is address 0, which lies below base.
//   - Devices hand out memory with allocate(); the mmap offset a device reports for a
//     buffer is its physical address, and the device's mmap handler calls map() with it, so
//     a consumer that reads by physical address (translate()) sees what the daemon wrote
//     through its mapping.
//   - translate() of a range that is not inside one live allocation (of any process) fails
//     with EFAULT, is counted in the arena (violations(), shared by every process) and
//     logged on standard error as "[sim] physmem: EFAULT …". Tests assert a run leaves the
//     count at 0.
//
// How later devices use it:
//   - TV window framebuffers, codec buffers: allocate() at the driver's alloc request,
//     report the physical address, serve mmap with map(), release() at clear/close.
//   - TV video layer, blitter, codec encode: translate() the physical addresses they are
//     given (camera frames, "PLAY[" pictures, the LCD picture) and read or write in place.
//   - A player or test in another process: PhysArena::board() (same VEXA_ROOT), allocate()
//     a picture, write it through translate(), send its addresses, release() it after.
//
// Thread-safety: every member is safe to call from any thread; allocation and look-up are
// also serialised between processes (flock on the file). Pointers from translate() stay
// valid for the arena's life (the whole arena is mapped once per process); the bytes are
// the allocation owner's until it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa::sim {

using PhysAddr = uint32_t;

struct PhysAllocation {
    PhysAddr phys;
    uint32_t size;
    int pid;            // owning process
    std::string owner;  // what the memory is for ("video0 buf 2")
};

class PhysArena {
public:
    static constexpr uint32_t kPage = 4096;
    static constexpr uint32_t kReserved = 0x10000;  // the table at the start of the arena
    static constexpr PhysAddr kDefaultBase = 0x40000000;
    static constexpr uint32_t kDefaultSize = 0x10000000;

    // The board's arena of this process: "/sim/physmem" under the appliance root, with base
    // and size from the settings. Opened at first use; if it cannot be opened, every
    // allocate() fails (the reason is printed once). Never destroyed.
    static PhysArena& board();
    // The board's arena when this process has opened it already, else nullptr.
    static PhysArena* board_if_open();

    // An arena on `file` (created when missing, with `base` and `size`; an existing file
    // keeps its own). Returns nullptr with *error "FILE: cause" when it cannot be opened:
    // the system's cause, "not an arena file", or "cut short at byte N" for a file that
    // ends inside its table or before the arena its table gives.
    static std::unique_ptr<PhysArena> open(const std::string& file, PhysAddr base, uint32_t size,
                                           std::string* error);

    ~PhysArena();
    PhysArena(const PhysArena&) = delete;
    PhysArena& operator=(const PhysArena&) = delete;

    bool ok() const { return view_ != nullptr; }
    PhysAddr base() const { return base_; }
    uint32_t size() const { return size_; }
    const std::string& file() const { return file_; }

    // `size` bytes (rounded up to whole pages) at a physical address aligned to `align`
    // (a power of two, at least a page); 0 when no room is left. `owner` names it in logs.
    [[nodiscard]] PhysAddr allocate(uint32_t size, const char* owner, uint32_t align = kPage);

    // Ends the allocation that starts at `phys`; false when there is none. Its pages leave
    // this process's view of the arena (the file keeps the bytes), so the process's resident
    // size counts the allocations in use, not every page ever handed out.
    bool release(PhysAddr phys);

    // The bytes [phys, phys + length) in this process, when they lie inside one live
    // allocation; else nullptr with errno EFAULT, counted and logged naming `who`.
    [[nodiscard]] uint8_t* translate(PhysAddr phys, uint32_t length, const char* who);
    // The same for a reader that may meet memory freed under it (a display layer scanning
    // out): nullptr when the range is not live, neither counted nor logged. Checked and
    // translated under one lock, so a release in between cannot turn it into a violation.
    [[nodiscard]] uint8_t* translate_if_live(PhysAddr phys, uint32_t length);

    // A mapping of its own of [phys, phys + length) (phys page-aligned), as a device's mmap
    // handler returns it; MAP_FAILED with *err set (EINVAL, or EFAULT as translate) when
    // the range is not inside one live allocation. Undo with ::munmap.
    void* map(PhysAddr phys, size_t length, int prot, int* err);

    // EFAULT translations so far, by every process on this arena.
    uint32_t violations() const;

    // The live allocations, by address (for tests and for looking around).
    std::vector<PhysAllocation> allocations() const;

private:
    PhysArena() = default;
    struct Header;
    Header* header() const;
    int find_locked(PhysAddr phys, uint32_t length) const;  // slot or -1
    void reclaim_dead_locked();

    std::string file_;
    int fd_ = -1;
    PhysAddr base_ = 0;
    uint32_t size_ = 0;
    uint8_t* view_ = nullptr;
    mutable std::mutex mutex_;
};

}  // namespace vexa::sim
