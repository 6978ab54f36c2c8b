// Growable arrays of the MP4 library: count and capacity, capacity 0, then 2, then doubling.
// A bad index on operator[] gives the first element; bad Insert/Delete indexes are ignored.
// Pointer arrays never own what they point to. New elements are zeroed.
// A capacity of up to 16 bytes is held inside the array (most properties hold one value, and
// a tree read makes thousands of them); under AddressSanitizer the part of it beyond the
// capacity is poisoned, as the end of an allocation would be.
#ifndef BOXLET_MP4ARRAY_H
#define BOXLET_MP4ARRAY_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "mp4util.h"

#if defined(__SANITIZE_ADDRESS__)
#define BOXLET_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BOXLET_ASAN 1
#endif
#endif
#ifdef BOXLET_ASAN
#include <sanitizer/asan_interface.h>
#endif

class MP4Descriptor;
class Catom_property;
class Catom;
class Catom_info;
class MP4Track;

// Debug builds count the accesses with a bad index (which the arrays answer with their first
// element): code that builds files must never make one, and its tests check the count.
u64 MP4GetBadIndexCount();
void MP4ResetBadIndexCount();
void MP4CountBadIndex();

class MP4Array {
public:
    MP4Array() : m_numElements(0), m_maxNumElements(0) {}
    u32 Size() const { return m_numElements; }
    u32 MaxSize() const { return m_maxNumElements; }
    bool ValidIndex(u32 index) const { return index < m_numElements; }

protected:
    u32 m_numElements;
    u32 m_maxNumElements;
};

template <typename T>
class MP4TypedArray : public MP4Array {
    static_assert(std::is_trivially_copyable<T>::value, "elements are moved as bytes");
    static constexpr u32 kInline = sizeof(T) >= 16 ? 1 : static_cast<u32>(16 / sizeof(T));

public:
    MP4TypedArray() : m_elements(m_inline) { Poison(); }
    ~MP4TypedArray() {
        if (OwnsHeap()) MP4Free(m_elements);
#ifdef BOXLET_ASAN
        ASAN_UNPOISON_MEMORY_REGION(m_inline, sizeof(m_inline));
#endif
    }
    MP4TypedArray(const MP4TypedArray&) = delete;
    MP4TypedArray& operator=(const MP4TypedArray&) = delete;

    void Insert(T element, u32 index) {
        if (index > m_numElements) return;
        if (m_numElements == m_maxNumElements) {
            if (m_maxNumElements > UINT32_MAX / 2) return;
            u32 capacity = m_maxNumElements ? m_maxNumElements * 2 : 2;
            if (!Reallocate(capacity)) return;
        }
        std::memmove(m_elements + index + 1, m_elements + index,
                     (m_numElements - index) * sizeof(T));
        m_elements[index] = element;
        m_numElements++;
    }
    void Add(T element) {
        Insert(element, m_numElements);
    }
    void Delete(u32 index) {
        if (!ValidIndex(index)) return;
        m_numElements--;
        std::memmove(m_elements + index, m_elements + index + 1,
                     (m_numElements - index) * sizeof(T));
    }
    // Exact size; elements below the old count keep their values, new ones are zero.
    // Returns false (and changes nothing) when the storage cannot be had.
    bool Resize(u32 newSize) {
        if (newSize == 0) {
            if (OwnsHeap()) MP4Free(m_elements);
            m_elements = m_inline;
            m_external = false;
            m_numElements = m_maxNumElements = 0;
            Poison();
            return true;
        }
        if (!Reallocate(newSize)) return false;
        if (newSize > m_numElements)
            std::memset(static_cast<void*>(m_elements + m_numElements), 0,
                        (newSize - m_numElements) * sizeof(T));
        m_numElements = newSize;
        return true;
    }
    // Room for at least that many elements, so that adding them one by one does not grow
    // the storage each time; false when it cannot be had.
    bool Reserve(u32 capacity) {
        return capacity <= m_maxNumElements || Reallocate(capacity);
    }
    // Room for the elements that the owner gives and frees (after the array): an empty array
    // with no storage of its own takes it; once full, the array moves to storage of its own.
    void UseStorage(T* storage, u32 capacity) {
        if (m_numElements || m_elements != m_inline || capacity <= kInline) return;
        m_elements = storage;
        m_maxNumElements = capacity;
        m_external = true;
        Poison();
    }
    T& operator[](u32 index) {
        if (ValidIndex(index)) return m_elements[index];
#ifndef NDEBUG
        MP4CountBadIndex();
#endif
        if (m_numElements > 0) return m_elements[0];
        m_none = T();  // no first element: a zeroed spare, never part of the array
        return m_none;
    }
    const T& operator[](u32 index) const {
        return const_cast<MP4TypedArray&>(*this)[index];
    }

private:
    bool OwnsHeap() const {
        return m_elements != m_inline && !m_external;
    }
    bool Reallocate(u32 capacity) {
        if (capacity <= kInline) {
            T* old = m_elements != m_inline ? m_elements : nullptr;
            bool owned = OwnsHeap();
            m_elements = m_inline;
            m_external = false;
            m_maxNumElements = capacity;
            Poison();
            if (old) {
                u32 kept = m_numElements < capacity ? m_numElements : capacity;
                std::memcpy(static_cast<void*>(m_inline), old, kept * sizeof(T));
                if (owned) MP4Free(old);
            }
            return true;
        }
        size_t bytes;
        if (!MP4MulSize(capacity, sizeof(T), &bytes)) return false;
        void* grown;
        if (!OwnsHeap()) {
            grown = MP4Malloc(bytes);
            if (grown)
                std::memcpy(grown, static_cast<void*>(m_elements), m_numElements * sizeof(T));
        } else {
            grown = MP4Realloc(m_elements, bytes);
        }
        if (!grown) return false;
        m_elements = static_cast<T*>(grown);
        m_external = false;
        m_maxNumElements = capacity;
        return true;
    }
    // The inline elements past the capacity are off limits while the inline storage is used.
    void Poison() {
#ifdef BOXLET_ASAN
        ASAN_UNPOISON_MEMORY_REGION(m_inline, sizeof(m_inline));
        u32 usable = m_elements == m_inline ? m_maxNumElements : 0;
        ASAN_POISON_MEMORY_REGION(m_inline + usable, (kInline - usable) * sizeof(T));
#endif
    }

    T* m_elements;
    bool m_external = false;  // m_elements is the owner's room
    alignas(8) T m_inline[kInline];
    T m_none{};
};

// Room for the small records an object makes as it is built (an atom's properties and the
// child types it expects), taken from chunks of one allocation each: a tree read makes
// thousands of records, and one allocation for each cost more than reading them. Nothing is
// given back one by one; every chunk goes with the arena, so whatever lives in it must end
// before the arena does. Under AddressSanitizer the room not handed out is poisoned, so a
// read past a record stops as it would past an allocation.
class MP4Arena {
public:
    // As malloc aligns (16 bytes on 64-bit machines, 8 on the board's ARM).
    static constexpr size_t kAlign = alignof(std::max_align_t);

    MP4Arena() = default;
    // The first chunk in the owner's room (aligned to kAlign), which is not freed here: an
    // object that makes a few records makes no allocation for them.
    MP4Arena(void* room, size_t size) {
        if (size < kHead + kAlign) return;
        m_chunk = static_cast<Chunk*>(room);
        *m_chunk = {nullptr, size - kHead, 0, false};
#ifdef BOXLET_ASAN
        ASAN_POISON_MEMORY_REGION(static_cast<u8*>(room) + kHead, m_chunk->size);
#endif
    }
    ~MP4Arena() {
        while (m_chunk) {
            Chunk* next = m_chunk->next;
#ifdef BOXLET_ASAN
            ASAN_UNPOISON_MEMORY_REGION(m_chunk, kHead + m_chunk->size);
#endif
            if (m_chunk->owned) std::free(m_chunk);
            m_chunk = next;
        }
    }
    MP4Arena(const MP4Arena&) = delete;
    MP4Arena& operator=(const MP4Arena&) = delete;

    // Room for this many more bytes: where the chunk in use has not got it, the next chunk
    // holds them, so that the records made together share one.
    void Reserve(size_t bytes) {
        if (!m_chunk || m_chunk->size - m_chunk->used < bytes) m_reserve += bytes;
    }
    // Room aligned to kAlign; std::bad_alloc when the memory is not there, as new does.
    void* Take(size_t want) {
        if (want > SIZE_MAX - kHead - kAlign) throw std::bad_alloc();
        size_t bytes = (want + kAlign - 1) & ~(kAlign - 1);
        if (!m_chunk || m_chunk->size - m_chunk->used < bytes) {
            size_t size = bytes > m_reserve ? bytes : m_reserve;
            if (size < kMinChunk) size = kMinChunk;
            Chunk* chunk = static_cast<Chunk*>(std::malloc(kHead + size));
            if (!chunk) throw std::bad_alloc();
            *chunk = {m_chunk, size, 0, true};
#ifdef BOXLET_ASAN
            ASAN_POISON_MEMORY_REGION(reinterpret_cast<u8*>(chunk) + kHead, size);
#endif
            m_chunk = chunk;
            m_reserve = 0;
        }
        u8* room = reinterpret_cast<u8*>(m_chunk) + kHead + m_chunk->used;
        m_chunk->used += bytes;
#ifdef BOXLET_ASAN
        ASAN_UNPOISON_MEMORY_REGION(room, want);  // the padding after it stays off limits
#endif
        return room;
    }
    template <typename T>
    T* TakeArray(u32 count) {
        static_assert(alignof(T) <= kAlign, "arena room is aligned to kAlign");
        size_t bytes;
        if (!MP4MulSize(count, sizeof(T), &bytes)) throw std::bad_alloc();
        return static_cast<T*>(Take(bytes));
    }

private:
    struct Chunk {
        Chunk* next;
        size_t size;  // of the room after the header
        size_t used;
        bool owned;
    };
    static constexpr size_t kHead = (sizeof(Chunk) + kAlign - 1) & ~(kAlign - 1);
    static constexpr size_t kMinChunk = 256;
    Chunk* m_chunk = nullptr;
    size_t m_reserve = 0;
};

typedef MP4TypedArray<u8> MP4Integer8Array;
typedef MP4TypedArray<u16> MP4Integer16Array;
typedef MP4TypedArray<u32> MP4Integer32Array;
typedef MP4TypedArray<u64> MP4Integer64Array;
typedef MP4TypedArray<float> MP4Float32Array;
typedef MP4TypedArray<char*> MP4StringArray;
typedef MP4TypedArray<u8*> MP4BytesArray;
typedef MP4TypedArray<MP4Descriptor*> MP4DescriptorArray;
typedef MP4TypedArray<Catom_property*> Catom_propertyArray;
typedef MP4TypedArray<Catom*> CatomArray;
typedef MP4TypedArray<Catom_info*> Catom_infoArray;
typedef MP4TypedArray<MP4Track*> MP4TrackArray;

#endif  // BOXLET_MP4ARRAY_H
