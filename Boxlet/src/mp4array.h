// Growable arrays of the MP4 library: count and capacity, capacity 0, then 2, then doubling.
// A bad index on operator[] gives the first element; bad Insert/Delete indexes are ignored.
// Pointer arrays never own what they point to. New elements are zeroed.
// A capacity of up to 16 bytes is held inside the array (most properties hold one value, and
// a tree read makes thousands of them); under AddressSanitizer the part of it beyond the
// capacity is poisoned, as the end of an allocation would be.
#ifndef BOXLET_MP4ARRAY_H
#define BOXLET_MP4ARRAY_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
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
        if (m_elements != m_inline) MP4Free(m_elements);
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
            if (m_elements != m_inline) MP4Free(m_elements);
            m_elements = m_inline;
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
    bool Reallocate(u32 capacity) {
        if (capacity <= kInline) {
            T* heap = m_elements != m_inline ? m_elements : nullptr;
            m_elements = m_inline;
            m_maxNumElements = capacity;
            Poison();
            if (heap) {
                u32 kept = m_numElements < capacity ? m_numElements : capacity;
                std::memcpy(static_cast<void*>(m_inline), heap, kept * sizeof(T));
                MP4Free(heap);
            }
            return true;
        }
        size_t bytes;
        if (!MP4MulSize(capacity, sizeof(T), &bytes)) return false;
        void* grown;
        if (m_elements == m_inline) {
            grown = MP4Malloc(bytes);
            if (grown) std::memcpy(grown, static_cast<void*>(m_inline), m_numElements * sizeof(T));
        } else {
            grown = MP4Realloc(m_elements, bytes);
        }
        if (!grown) return false;
        m_elements = static_cast<T*>(grown);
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
    alignas(8) T m_inline[kInline];
    T m_none{};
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
