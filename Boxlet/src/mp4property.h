// Properties: the named, typed fields of every atom and descriptor. Each one reads, writes,
// dumps itself and answers a path look-up; an atom's or descriptor's property list is its
// payload format. Sample tables are table properties with one value per entry per column.
#ifndef BOXLET_MP4PROPERTY_H
#define BOXLET_MP4PROPERTY_H

#include <cstdio>

#include "mp4array.h"
#include "mp4util.h"

class Cfile_mp4;
class Catom;

// The file object an atom belongs to, and the atom's depth, for traces (defined by the atom
// unit, which every user of the library links).
Cfile_mp4* MP4GetAtomFile(Catom* atom);
u8 MP4GetAtomDepth(Catom* atom);

enum Catom_property_type {
    I8 = 8,
    I16 = 16,
    I24 = 24,
    I32 = 32,
    I64 = 64,
    Float = 100,
    String = 101,
    Bytes = 102,
    Table = 103,
    Desc = 104,
};

class Catom_property {
public:
    explicit Catom_property(const char* name = nullptr);
    virtual ~Catom_property();
    Catom_property(const Catom_property&) = delete;
    Catom_property& operator=(const Catom_property&) = delete;

    // A property is made on its own (new) or in its owner's arena (new (arena)); delete ends
    // either, and frees only the first: a word before each one tells which.
    static void* operator new(size_t size);
    static void* operator new(size_t size, MP4Arena& arena);
    static void operator delete(void* pProperty);
    static void operator delete(void* pProperty, MP4Arena& arena);
    // The bytes of that word.
    static constexpr size_t kRoomHead = 16;

    Catom* GetParentAtom() const { return m_pParentAtom; }
    virtual void SetParentAtom(Catom* pParentAtom) { m_pParentAtom = pParentAtom; }
    const char* GetName() const { return m_name; }
    virtual Catom_property_type GetType() = 0;
    bool IsReadOnly() const { return m_readOnly; }
    void SetReadOnly(bool value = true) { m_readOnly = value; }
    bool IsImplicit() const { return m_implicit; }
    void SetImplicit(bool value = true) { m_implicit = value; }
    virtual u32 GetCount() = 0;
    virtual void SetCount(u32 count) = 0;
    virtual void Generate() {}
    virtual void Read(Cfile_mp4* pFile, u32 index = 0) = 0;
    virtual void Write(Cfile_mp4* pFile, u32 index = 0) = 0;
    virtual void Dump(FILE* pFile, u8 indent, bool dumpImplicits, u32 index = 0) = 0;
    virtual bool FindProperty(const char* name, Catom_property** ppProperty, u32* pIndex = nullptr);

protected:
    Catom* m_pParentAtom;
    const char* m_name;
    bool m_readOnly;
    bool m_implicit;
};

// Width-independent access to the integer properties.
class Catom_property_integer : public Catom_property {
public:
    explicit Catom_property_integer(const char* name)
        : Catom_property(name), m_generation(NextGeneration()) {}
    u64 GetValue(u32 index = 0);
    void SetValue(u64 value, u32 index = 0);
    void InsertValue(u64 value, u32 index = 0);
    void DeleteValue(u32 index = 0);
    void IncrementValue(int increment = 1, u32 index = 0);
    // Changes whenever a value or the count changes, and no two properties (nor two states
    // of one) ever share it: a look-up that keeps its place in a table between calls
    // compares it to know that the table is still the one it walked.
    u64 GetGeneration() const { return m_generation; }

protected:
    static u64 NextGeneration();
    void Changed() { m_generation = NextGeneration(); }

private:
    u64 m_generation;
};

// One class per width; the widths differ only in the row of this table.
struct Mp4IntegerWidth {
    Catom_property_type type;
    u8 bytes;      // on the wire
    u8 hexDigits;  // in the dump
};

template <typename T, Catom_property_type kType>
class MP4IntegerProperty : public Catom_property_integer {
public:
    explicit MP4IntegerProperty(const char* name) : Catom_property_integer(name) {
        m_values.Add(0);
    }
    Catom_property_type GetType() override { return kType; }
    u32 GetCount() override { return m_values.Size(); }
    void SetCount(u32 count) override {
        m_values.Resize(count);
        Changed();
    }
    T GetValue(u32 index = 0) { return m_values[index]; }
    void SetValue(T value, u32 index = 0) {
        if (m_readOnly) return;
        m_values[index] = value;
        Changed();
    }
    void AddValue(T value) {
        m_values.Add(value);
        Changed();
    }
    void InsertValue(T value, u32 index) {
        m_values.Insert(value, index);
        Changed();
    }
    void DeleteValue(u32 index) {
        m_values.Delete(index);
        Changed();
    }
    // Adds directly to the stored value, read-only or not.
    void IncrementValue(int increment = 1, u32 index = 0) {
        m_values[index] = static_cast<T>(m_values[index] + static_cast<T>(increment));
        Changed();
    }
    void Read(Cfile_mp4* pFile, u32 index = 0) override;
    void Write(Cfile_mp4* pFile, u32 index = 0) override;
    void Dump(FILE* pFile, u8 indent, bool dumpImplicits, u32 index = 0) override;

protected:
    MP4TypedArray<T> m_values;
};

extern template class MP4IntegerProperty<u8, I8>;
extern template class MP4IntegerProperty<u16, I16>;
extern template class MP4IntegerProperty<u32, I24>;
extern template class MP4IntegerProperty<u32, I32>;
extern template class MP4IntegerProperty<u64, I64>;

class MP4I8Property : public MP4IntegerProperty<u8, I8> {
public:
    explicit MP4I8Property(const char* name) : MP4IntegerProperty(name) {}
};
class MP4I16Property : public MP4IntegerProperty<u16, I16> {
public:
    explicit MP4I16Property(const char* name) : MP4IntegerProperty(name) {}
};
// 24-bit values are kept in 32 bits; the low 24 are written.
class MP4I24Property : public MP4IntegerProperty<u32, I24> {
public:
    explicit MP4I24Property(const char* name) : MP4IntegerProperty(name) {}
};
class MP4I32Property : public MP4IntegerProperty<u32, I32> {
public:
    explicit MP4I32Property(const char* name) : MP4IntegerProperty(name) {}
};
class MP4I64Property : public MP4IntegerProperty<u64, I64> {
public:
    explicit MP4I64Property(const char* name) : MP4IntegerProperty(name) {}
};

// A bit field of 1 to 64 bits; values live in the 64-bit array.
class Catom_property_bit : public MP4I64Property {
public:
    Catom_property_bit(const char* name, u8 numBits);
    u8 GetNumBits() const { return m_numBits; }
    void SetNumBits(u8 numBits) { m_numBits = numBits; }
    void Read(Cfile_mp4* pFile, u32 index = 0) override;
    void Write(Cfile_mp4* pFile, u32 index = 0) override;
    void Dump(FILE* pFile, u8 indent, bool dumpImplicits, u32 index = 0) override;

protected:
    u8 m_numBits;
};

class Catom_property_float : public Catom_property {
public:
    explicit Catom_property_float(const char* name);
    Catom_property_type GetType() override { return Float; }
    u32 GetCount() override { return m_values.Size(); }
    void SetCount(u32 count) override { m_values.Resize(count); }
    float GetValue(u32 index = 0) { return m_values[index]; }
    void SetValue(float value, u32 index = 0) {
        if (m_readOnly) return;
        m_values[index] = value;
    }
    void AddValue(float value) { m_values.Add(value); }
    bool IsFixed16Format() const { return m_useFixed16Format; }
    void SetFixed16Format(bool value = true) { m_useFixed16Format = value; }
    bool IsFixed32Format() const { return m_useFixed32Format; }
    void SetFixed32Format(bool value = true) { m_useFixed32Format = value; }
    void Read(Cfile_mp4* pFile, u32 index = 0) override;
    void Write(Cfile_mp4* pFile, u32 index = 0) override;
    void Dump(FILE* pFile, u8 indent, bool dumpImplicits, u32 index = 0) override;

protected:
    bool m_useFixed16Format;
    bool m_useFixed32Format;
    MP4Float32Array m_values;
};

class Catom_property_string : public Catom_property {
public:
    explicit Catom_property_string(const char* name, bool useCountedFormat = false,
                                   bool useUnicode = false);
    ~Catom_property_string() override;
    Catom_property_type GetType() override { return String; }
    u32 GetCount() override { return m_values.Size(); }
    void SetCount(u32 count) override;
    // The stored text (not a copy), or none.
    const char* GetValue(u32 index = 0) { return m_values[index]; }
    void SetValue(const char* value, u32 index = 0);
    void AddValue(const char* value);
    bool IsCountedFormat() const { return m_useCountedFormat; }
    void SetCountedFormat(bool value) { m_useCountedFormat = value; }
    bool IsExpandedCountedFormat() const { return m_useExpandedCount; }
    void SetExpandedCountedFormat(bool value) { m_useExpandedCount = value; }
    u32 GetFixedLength() const { return m_fixedLength; }
    void SetFixedLength(u32 fixedLength) { m_fixedLength = fixedLength; }
    void Read(Cfile_mp4* pFile, u32 index = 0) override;
    void Write(Cfile_mp4* pFile, u32 index = 0) override;
    void Dump(FILE* pFile, u8 indent, bool dumpImplicits, u32 index = 0) override;

protected:
    bool m_useCountedFormat;
    bool m_useExpandedCount;
    bool m_useUnicode;
    u32 m_fixedLength;
    MP4StringArray m_values;
};

class Catom_property_bytes : public Catom_property {
public:
    explicit Catom_property_bytes(const char* name, u32 valueSize = 0, u32 defaultValueSize = 0);
    ~Catom_property_bytes() override;
    Catom_property_type GetType() override { return Bytes; }
    u32 GetCount() override { return m_values.Size(); }
    void SetCount(u32 count) override;
    // A new copy (freed with MP4Free) and its size; none and 0 for an empty entry.
    void GetValue(u8** ppValue, u32* pValueSize, u32 index = 0);
    // Copies the entry's bytes into the caller's buffer of at least GetValueSize bytes.
    void CopyValue(u8* pValue, u32 index = 0);
    // The stored bytes (not a copy), or none.
    const u8* PeekValue(u32 index = 0) { return m_values[index]; }
    void SetValue(const u8* pValue, u32 valueSize, u32 index = 0);
    void AddValue(const u8* pValue, u32 valueSize);
    u32 GetValueSize(u32 index = 0) { return m_valueSizes[index]; }
    void SetValueSize(u32 valueSize, u32 index = 0);
    u32 GetFixedSize() const { return m_fixedValueSize; }
    void SetFixedSize(u32 fixedSize);
    void Read(Cfile_mp4* pFile, u32 index = 0) override;
    void Write(Cfile_mp4* pFile, u32 index = 0) override;
    void Dump(FILE* pFile, u8 indent, bool dumpImplicits, u32 index = 0) override;

protected:
    // Zeroed room for an entry's bytes: entry 0 of up to 16 bytes in m_small (most byte fields
    // are a few reserved bytes), others from MP4Calloc; none for 0 bytes or no memory.
    u8* MakeValue(u32 index, u32 size);
    void FreeValue(u32 index);

    u32 m_fixedValueSize;
    u32 m_defaultValueSize;
    MP4Integer32Array m_valueSizes;
    MP4BytesArray m_values;
    alignas(8) u8 m_small[16];
};

class Catom_property_table : public Catom_property {
public:
    // The count property is not owned: its atom or descriptor lists it just ahead of the
    // table. The table makes it read-only.
    Catom_property_table(const char* name, Catom_property_integer* pCountProperty);
    ~Catom_property_table() override;
    void SetParentAtom(Catom* pParentAtom) override;
    void AddProperty(Catom_property* pProperty);
    Catom_property* GetProperty(u32 index) { return m_pProperties[index]; }
    u32 GetNumProperties() const { return m_pProperties.Size(); }
    Catom_property_integer* GetCountProperty() const { return m_pCountProperty; }
    Catom_property_type GetType() override { return Table; }
    u32 GetCount() override;
    void SetCount(u32 count) override;
    void Read(Cfile_mp4* pFile, u32 index = 0) override;
    void Write(Cfile_mp4* pFile, u32 index = 0) override;
    void Dump(FILE* pFile, u8 indent, bool dumpImplicits, u32 index = 0) override;
    bool FindProperty(const char* name, Catom_property** ppProperty,
                      u32* pIndex = nullptr) override;
    virtual void ReadEntry(Cfile_mp4* pFile, u32 index);
    virtual void WriteEntry(Cfile_mp4* pFile, u32 index);

protected:
    // The fewest bytes one entry can take on the wire, at least 1: bounds a count read
    // from a file by the bytes that are really there.
    u64 MinEntrySize();

    Catom_property_integer* m_pCountProperty;
    Catom_propertyArray m_pProperties;
};

// Column 0 holds lengths, column 1 bytes of those lengths (the avcC parameter sets).
class SizeTableProperty : public Catom_property_table {
public:
    SizeTableProperty(const char* name, Catom_property_integer* pCountProperty)
        : Catom_property_table(name, pCountProperty) {}
    void ReadEntry(Cfile_mp4* pFile, u32 index) override;
};

// An arena's room for one property of a field row: the largest class (bytes) with its word.
constexpr size_t kMP4FieldRoom = Catom_property::kRoomHead + sizeof(Catom_property_bytes);

#endif  // BOXLET_MP4PROPERTY_H
