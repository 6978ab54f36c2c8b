// Field codecs, bit fields, descriptor lengths, memory buffer and data stream of the file object.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "mp4datastream.h"
#include "mp4file.h"
#include "mp4test_util.h"

namespace {

// One call on an empty memory buffer and the bytes it must leave there, as hex pairs with spaces
// between them.
struct WriteCase {
    const char* name;
    std::function<void(Cfile_mp4&)> write;
    std::string bytes;
};

class FieldWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(FieldWrite, ExactBytes) {
    EXPECT_EQ(Hex(Written(GetParam().write)), GetParam().bytes) << GetParam().name;
}

std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

// Lets gtest print the case by name, since the function inside it has no readable form.
void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

// Fixed16 is 8.8, so 0.5 is 128 = 00 80; fixed32 is 16.16. A two-byte counted string counts
// characters: six bytes give 03. In an expanded count each FF means that another count byte
// follows, so 255 needs FF 00. An mpeg length has seven bits per byte: 200 = 1 * 128 + 72 gives 81
// 48, and 0x10000000 no longer fits in 28 bits.
INSTANTIATE_TEST_SUITE_P(
    Codecs, FieldWrite,
    ::testing::Values(
        WriteCase{"uint8", [](Cfile_mp4& f) { f.WriteUInt8(0xAB); }, "AB"},
        WriteCase{"uint16", [](Cfile_mp4& f) { f.WriteUInt16(0x1234); }, "12 34"},
        WriteCase{"uint24 takes low 24 bits", [](Cfile_mp4& f) { f.WriteUInt24(0x12345678); },
                  "34 56 78"},
        WriteCase{"uint32", [](Cfile_mp4& f) { f.WriteUInt32(0xDEADBEEF); }, "DE AD BE EF"},
        WriteCase{"uint64", [](Cfile_mp4& f) { f.WriteUInt64(0x0102030405060708ULL); },
                  "01 02 03 04 05 06 07 08"},
        WriteCase{"uint by size 3", [](Cfile_mp4& f) { f.WriteUInt(0xABCDEF, 3); }, "AB CD EF"},
        WriteCase{"fixed16 1.0", [](Cfile_mp4& f) { f.WriteFixed16(1.0f); }, "01 00"},
        WriteCase{"fixed16 0.5", [](Cfile_mp4& f) { f.WriteFixed16(0.5f); }, "00 80"},
        WriteCase{"fixed16 negative gives 0", [](Cfile_mp4& f) { f.WriteFixed16(-3.5f); }, "00 00"},
        WriteCase{"fixed16 300 saturates", [](Cfile_mp4& f) { f.WriteFixed16(300.0f); }, "FF FF"},
        WriteCase{"fixed32 1.0", [](Cfile_mp4& f) { f.WriteFixed32(1.0f); }, "00 01 00 00"},
        WriteCase{"fixed32 1.5", [](Cfile_mp4& f) { f.WriteFixed32(1.5f); }, "00 01 80 00"},
        WriteCase{"fixed32 720", [](Cfile_mp4& f) { f.WriteFixed32(720.0f); }, "02 D0 00 00"},
        WriteCase{"fixed32 70000 saturates", [](Cfile_mp4& f) { f.WriteFixed32(70000.0f); },
                  "FF FF FF FF"},
        WriteCase{"float", [](Cfile_mp4& f) { f.WriteFloat(1.0f); }, "3F 80 00 00"},
        WriteCase{"string", [](Cfile_mp4& f) { f.WriteString("ab"); }, "61 62 00"},
        WriteCase{"missing string", [](Cfile_mp4& f) { f.WriteString(nullptr); }, "00"},
        WriteCase{"counted", [](Cfile_mp4& f) { f.WriteCountedString("abc"); }, "03 61 62 63"},
        WriteCase{"counted unicode", [](Cfile_mp4& f) { f.WriteCountedString("abcdef", 2); },
                  "03 61 62 63 64 65 66"},
        WriteCase{"counted missing", [](Cfile_mp4& f) { f.WriteCountedString(nullptr); }, "00"},
        WriteCase{"counted 255 expanded",
                  [](Cfile_mp4& f) { f.WriteCountedString(Repeat('a', 255).c_str(), 1, true); },
                  "FF 00 " + Hex(ByteVec(255, 'a'))},
        WriteCase{"bits 5/3 then 1/5",
                  [](Cfile_mp4& f) {
                      // The first value takes the top bits of the byte: 101 and then 00001 make
                      // 1010 0001. Eight bits are complete, so the byte goes out without padding.
                      f.WriteBits(5, 3);
                      f.WriteBits(1, 5);
                  },
                  "A1"},
        WriteCase{"bits 1 padded with ones",
                  [](Cfile_mp4& f) {
                      f.WriteBits(1, 1);
                      f.PadWriteBits(1);
                      // The first call fills the byte with ones. This one finds no bits pending
                      // and must not add a byte.
                      f.PadWriteBits(1);
                  },
                  "FF"},
        WriteCase{"bits 0 writes nothing", [](Cfile_mp4& f) { f.WriteBits(7, 0); }, ""},
        WriteCase{"bits flushed keep zero low bits",
                  [](Cfile_mp4& f) {
                      f.WriteBits(3, 2);
                      // Writes the started byte as it is: the two set bits stay at the top and the
                      // six below them are zero.
                      f.FlushWriteBits();
                  },
                  "C0"},
        WriteCase{"bits 64", [](Cfile_mp4& f) { f.WriteBits(0x8000000000000001ULL, 64); },
                  "80 00 00 00 00 00 00 01"},
        WriteCase{"mpeg length 5", [](Cfile_mp4& f) { f.WriteMpegLength(5); }, "80 80 80 05"},
        WriteCase{"mpeg length 5 compact", [](Cfile_mp4& f) { f.WriteMpegLength(5, true); }, "05"},
        WriteCase{"mpeg length 200", [](Cfile_mp4& f) { f.WriteMpegLength(200); }, "80 80 81 48"},
        WriteCase{"mpeg length 200 compact", [](Cfile_mp4& f) { f.WriteMpegLength(200, true); },
                  "81 48"},
        WriteCase{"mpeg length 0x3FFF compact",
                  [](Cfile_mp4& f) { f.WriteMpegLength(0x3FFF, true); }, "FF 7F"},
        WriteCase{"mpeg length 0x4000 compact",
                  [](Cfile_mp4& f) { f.WriteMpegLength(0x4000, true); }, "81 80 00"},
        WriteCase{"mpeg length 0x200000 compact",
                  [](Cfile_mp4& f) { f.WriteMpegLength(0x200000, true); }, "81 80 80 00"},
        WriteCase{"mpeg length too large saturates",
                  [](Cfile_mp4& f) { f.WriteMpegLength(0x10000000); }, "FF FF FF 7F"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return CaseName(info.param.name); });

TEST(CountedString, ExpandedCountOf300) {
    ByteVec out =
        Written([](Cfile_mp4& f) { f.WriteCountedString(Repeat('x', 300).c_str(), 1, true); });
    // The count takes two bytes, 255 and 45, and the 300 characters follow.
    ASSERT_EQ(out.size(), 302u);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], 45);
    EXPECT_EQ(out[2], 'x');
}

TEST(CountedString, Over255WithoutExpansionKeepsItsWidth) {
    // The field keeps one count byte and 255 characters instead of vanishing.
    ByteVec out = Written([](Cfile_mp4& f) { f.WriteCountedString(Repeat('x', 300).c_str()); });
    ASSERT_EQ(out.size(), 256u);
    EXPECT_EQ(out[0], 255);
}

TEST(FieldRead, RoundTrips) {
    ByteVec bytes = Written([](Cfile_mp4& f) {
        f.WriteUInt8(0x12);
        f.WriteUInt16(0x3456);
        f.WriteUInt24(0x789ABC);
        f.WriteUInt32(0xDEF01234);
        f.WriteUInt64(0x1122334455667788ULL);
        // The fractions in this list can be held exactly in their formats, for example 2.25 = 576
        // / 256, so rounding plays no part in the comparison.
        f.WriteFixed16(2.25f);
        f.WriteFixed32(1.5f);
        f.WriteFloat(-0.75f);
        f.WriteString("name");
        f.WriteCountedString("abc");
        // The same length in both forms, two bytes and then four. The reader is not told which
        // form it gets and must find the end of each from the top bits.
        f.WriteMpegLength(200, true);
        f.WriteMpegLength(200);
    });
    // The reads must follow the order and widths of the writes exactly, as nothing in the bytes
    // marks where a field starts. One wrong width would shift every field after it.
    u64 used = ReadFrom(bytes, [](Cfile_mp4& f) {
        EXPECT_EQ(f.ReadUInt8(), 0x12);
        EXPECT_EQ(f.ReadUInt16(), 0x3456);
        EXPECT_EQ(f.ReadUInt24(), 0x789ABCu);
        EXPECT_EQ(f.ReadUInt32(), 0xDEF01234u);
        EXPECT_EQ(f.ReadUInt64(), 0x1122334455667788ULL);
        EXPECT_FLOAT_EQ(f.ReadFixed16(), 2.25f);
        EXPECT_FLOAT_EQ(f.ReadFixed32(), 1.5f);
        EXPECT_FLOAT_EQ(f.ReadFloat(), -0.75f);
        char* name = f.ReadString();
        EXPECT_STREQ(name, "name");
        // The text is a new buffer that belongs to the caller, and it is released with MP4Free.
        MP4Free(name);
        char* counted = f.ReadCountedString();
        EXPECT_STREQ(counted, "abc");
        MP4Free(counted);
        EXPECT_EQ(f.ReadMpegLength(), 200u);
        EXPECT_EQ(f.ReadMpegLength(), 200u);
    });
    // Equal values alone would not show that the last field was used up in full. The position
    // does.
    EXPECT_EQ(used, bytes.size());
}

TEST(FieldRead, Uint24) {
    ReadFrom({0x34, 0x56, 0x78}, [](Cfile_mp4& f) { EXPECT_EQ(f.ReadUInt24(), 0x345678u); });
}

TEST(FieldRead, MpegLengthStopsAfterFourBytes) {
    // The continuation bit of a fourth byte is ignored; the fifth byte stays unread.
    u64 used = ReadFrom({0x80, 0x80, 0x80, 0x85, 0x07},
                        [](Cfile_mp4& f) { EXPECT_EQ(f.ReadMpegLength(), 5u); });
    // The three 80 bytes add only zero groups, and the low seven bits of 85 give the 5. Stopping
    // here keeps a damaged length from running on through the data.
    EXPECT_EQ(used, 4u);
}

TEST(FieldRead, ExpandedCountSumsBytes) {
    ByteVec bytes = {255, 255, 3};
    // The count goes on as long as its bytes are 255 and ends with the first smaller one: 255 +
    // 255 + 3 = 513.
    bytes.insert(bytes.end(), 513, 'q');
    ReadFrom(bytes, [](Cfile_mp4& f) {
        char* text = f.ReadCountedString(1, true);
        EXPECT_EQ(std::strlen(text), 513u);
        MP4Free(text);
    });
}

TEST(FieldRead, UnicodeCountedStringReadsTwoBytesPerCharacter) {
    ReadFrom({3, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}, [](Cfile_mp4& f) {
        char* text = f.ReadCountedString(2, false);
        EXPECT_STREQ(text, "abcdef");
        MP4Free(text);
        // A count of 3 at two bytes each takes six bytes. The next field starts at 'g', which
        // shows that the count was not taken as bytes.
        EXPECT_EQ(f.ReadUInt8(), 'g');
    });
}

// A text that ends with a zero does not announce its length, so the buffer has to grow while the
// characters come in.
TEST(FieldRead, LongStringGrowsItsBuffer) {
    ByteVec bytes(200, 'n');
    bytes.push_back(0);
    ReadFrom(bytes, [](Cfile_mp4& f) {
        char* text = f.ReadString();
        EXPECT_EQ(std::strlen(text), 200u);
        MP4Free(text);
    });
}

TEST(FieldRead, BitsMostSignificantFirst) {
    ReadFrom({0xA1, 0xF0}, [](Cfile_mp4& f) {
        EXPECT_EQ(f.ReadBits(3), 5u);
        EXPECT_EQ(f.ReadBits(5), 1u);
        EXPECT_EQ(f.ReadBits(2), 3u);
        // Six bits of the second byte are still pending and are dropped here. The position was
        // already 2, since a byte is fetched whole when its first bit is needed.
        f.FlushReadBits();
        EXPECT_EQ(f.GetPosition(), 2u);
    });
}

TEST(FieldRead, ShortReadsGiveZeros) {
    ReadFrom({0x12}, [](Cfile_mp4& f) {
        EXPECT_EQ(f.ReadUInt32(), 0u);  // three bytes are missing: nothing is taken
        EXPECT_EQ(f.ReadUInt8(), 0x12);
        // Nothing is left at this point, and the read gives 0 again without failing.
        EXPECT_EQ(f.ReadUInt16(), 0u);
        char* text = f.ReadString();
        // Even with no data the result is an allocated empty string, not null, so it is compared
        // and freed like any other.
        EXPECT_STREQ(text, "");
        MP4Free(text);
    });
}

TEST(FieldRead, ReadLimitEndsReads) {
    ReadFrom({1, 2, 3, 4}, [](Cfile_mp4& f) {
        f.SetReadLimit(2);
        EXPECT_EQ(f.GetRemainingReadBytes(), 2u);
        EXPECT_EQ(f.ReadUInt16(), 0x0102);
        // The data has a third byte, but it lies beyond the limit. The read gives 0 and does not
        // move the position.
        EXPECT_EQ(f.ReadUInt8(), 0);
        // A limit of 0 means no limit. The next read then gets the byte that was held back, 3.
        f.SetReadLimit(0);
        EXPECT_EQ(f.ReadUInt8(), 3);
    });
}

TEST(MemoryBuffer, GrowsToTwiceSizePlusCount) {
    Cfile_mp4 file;
    file.EnableMemoryBuffer();
    ByteVec block(5000, 0x5A);
    file.WriteBytes(block.data(), 5000);
    // In a memory buffer the remaining bytes are its whole size less the position. The size is 2 *
    // (4096 + 5000) = 18192: the buffer had 4096 bytes when the block of 5000 did not fit.
    EXPECT_EQ(file.GetRemainingReadBytes(), 18192u - 5000u);
    u8* data = nullptr;
    u64 used = 0;
    // Hands the buffer to the caller, who frees it. The size returned is what was written, not the
    // larger size allocated.
    file.DisableMemoryBuffer(&data, &used);
    EXPECT_EQ(used, 5000u);
    EXPECT_EQ(data[4999], 0x5A);
    MP4Free(data);
    EXPECT_FALSE(file.HasIOError());
}

TEST(MemoryBuffer, SetPositionAtOrPastSizeIsIgnored) {
    Cfile_mp4 file;
    // With 16 bytes the valid positions are 0 to 15. A seek to 16 or beyond leaves the position
    // where it was, without an assertion.
    file.EnableMemoryBuffer(nullptr, 16);
    file.SetPosition(10);
    EXPECT_EQ(file.GetPosition(), 10u);
    file.SetPosition(16);
    EXPECT_EQ(file.GetPosition(), 10u);
    file.SetPosition(1000);
    EXPECT_EQ(file.GetPosition(), 10u);
    file.DisableMemoryBuffer();
}

// Looks at bytes without using them up. A list needs this kind of look at the next tag to leave a
// foreign one unread.
TEST(MemoryBuffer, PeekLeavesThePosition) {
    ReadFrom({7, 8}, [](Cfile_mp4& f) {
        u8 b = 0;
        EXPECT_EQ(f.PeekBytes(&b, 1), 1u);
        EXPECT_EQ(b, 7);
        EXPECT_EQ(f.GetPosition(), 0u);
    });
}

class TempFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkstemp replaces the X characters in place, so the name has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/boxlet-stream-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        // Only the name is needed, as each test opens the path itself. The file stays behind,
        // empty, which lets a test open it read-only.
        close(fd);
        m_path = name;
    }
    // Runs after a failed assertion in the test body as well, so no file is left in the directory.
    void TearDown() override { std::remove(m_path.c_str()); }
    std::string m_path;
};

TEST_F(TempFile, StreamWritesReadsAndSeeks) {
    Cfile_mp4 file;
    file.m_dataStream = new Mp4DataStream();
    // The last argument picks a real file on disk. With false the stream keeps no bytes, as a
    // later test shows.
    ASSERT_TRUE(file.m_dataStream->_fopen(m_path.c_str(), "wb+", true));
    file.WriteUInt32(0x00000018);
    file.WriteBytes(reinterpret_cast<const u8*>("ftyp"), 4);
    EXPECT_EQ(file.GetPosition(), 8u);
    EXPECT_EQ(file.m_dataStream->_getfilelength(), 8u);  // flushed at once
    file.SetPosition(4);
    u8 type[4];
    EXPECT_EQ(file.ReadBytes(type, 4), 4u);
    EXPECT_EQ(std::memcmp(type, "ftyp", 4), 0);
    file.m_mode = 'w';
    // Moving to the very end is allowed and sets neither an error nor a fault. Both appear only
    // when a read there finds no byte.
    file.SetPosition(8);
    EXPECT_EQ(file.GetSize(), 8u);
    EXPECT_FALSE(file.HasIOError());
    EXPECT_EQ(file.GetReadFault(), nullptr);
    // Bytes asked past the end of the file are a read that ended early.
    EXPECT_EQ(file.ReadBytes(type, 1), 0u);
    EXPECT_STREQ(file.GetReadFault(), "cut short at byte 8");
    EXPECT_TRUE(file.HasIOError());
}

TEST_F(TempFile, PositionsBeyond4GiBAreKept) {
    Mp4DataStream stream;
    ASSERT_TRUE(stream._fopen(m_path.c_str(), "wb+", true));
    // The offset is 0x140000003, which needs more than 32 bits. Kept in 32 bits it would become
    // 0x40000003, about 1 GiB, and the comparison would fail.
    const u64 far = (5ULL << 30) + 3;  // a sparse file: no disk space is used
    ASSERT_TRUE(stream._setposition(far));
    EXPECT_EQ(stream._getposition(), far);
    EXPECT_EQ(stream._fwrite("x", 1), 1u);
    // A seek alone does not make a file longer. The one byte written at the offset does, so the
    // length is one more than the offset.
    EXPECT_EQ(stream._getfilelength(), far + 1);
}

TEST_F(TempFile, FailedWriteSetsTheStickyError) {
    Cfile_mp4 file;
    file.m_dataStream = new Mp4DataStream();
    ASSERT_TRUE(file.m_dataStream->_fopen(m_path.c_str(), "rb", true));  // read-only
    file.WriteUInt32(1);
    // The write functions used here return nothing, so a caller learns of the failure from this
    // flag. It stays set until ClearIOError, and one test after a series of writes is enough.
    EXPECT_TRUE(file.HasIOError());
    file.WriteUInt8(1);
    EXPECT_TRUE(file.HasIOError());
    file.ClearIOError();
    EXPECT_FALSE(file.HasIOError());
}

TEST(DataStream, OnMemoryModeKeepsNoBytes) {
    Cfile_mp4 file;
    file.m_dataStream = new Mp4DataStream();
    ASSERT_TRUE(file.m_dataStream->_fopen("memory.mp4", "wb", false));
    file.WriteUInt32(0x12345678);
    // The write leaves no trace, not even in the position, while the seek below is remembered.
    EXPECT_EQ(file.GetPosition(), 0u);
    file.SetPosition(77);
    EXPECT_EQ(file.GetPosition(), 77u);
    u8 b;
    EXPECT_EQ(file.ReadBytes(&b, 1), 0u);
    EXPECT_EQ(file.m_dataStream->_fwrite("x", 1), 0u);
    EXPECT_EQ(file.m_dataStream->_getfilelength(), 0u);
    // Preset to a value other than 0, so the check below proves that the call really set it.
    u32 size = 99;
    u8* moov = file.m_dataStream->_GetMoovData(&size);
    EXPECT_NE(moov, nullptr);
    EXPECT_EQ(size, 0u);
    MP4Free(moov);
    // The empty read above is not an error in this mode, unlike a read past the end of a file on
    // disk.
    EXPECT_FALSE(file.HasIOError());
}

TEST(DataStream, OverlongPathIsRefused) {
    Mp4DataStream stream;
    // The path buffer needs room for the closing zero, so a path as long as the buffer is refused
    // and one character less is the longest that fits.
    std::string path(Mp4DataStream::kPathSize, 'p');
    EXPECT_FALSE(stream._fopen(path.c_str(), "rb", false));
    path.resize(Mp4DataStream::kPathSize - 1);
    // Without the disk mode, opening only records the path, so this succeeds although no such file
    // was made.
    EXPECT_TRUE(stream._fopen(path.c_str(), "rb", false));
    EXPECT_EQ(std::string(stream.GetPath()), path);
}

// The two flag bits cover different atoms: 1 switches mdat and stbl, 2 switches tkhd. Neither bit
// stands for 64 bits everywhere, so each is also tried with an atom it must leave alone.
TEST(FileObject, Use64BitsFollowsTheCreateFlags) {
    Cfile_mp4 file;
    file.m_createFlags = 1;
    EXPECT_TRUE(file.Use64Bits("mdat"));
    EXPECT_TRUE(file.Use64Bits("stbl"));
    EXPECT_FALSE(file.Use64Bits("mvhd"));
    file.m_createFlags = 2;
    EXPECT_FALSE(file.Use64Bits("mdat"));
    EXPECT_TRUE(file.Use64Bits("tkhd"));
    EXPECT_FALSE(file.Use64Bits("trak"));
}

// --- assertions ---

TEST(FieldDeath, BitFieldWidths) {
    Cfile_mp4 file;
    file.EnableMemoryBuffer();
    // Reading no bits is a mistake of the caller, while writing none is allowed and does nothing,
    // as the table above shows.
    EXPECT_DEATH(file.ReadBits(0), "Boxlet/src/mp4file:[0-9]+: .*ReadBits.*\\(numBits > 0\\)");
    EXPECT_DEATH(file.ReadBits(65), "\\(numBits <= 64\\)");
    EXPECT_DEATH(file.WriteBits(0, 65), "\\(numBits <= 64\\)");
    file.DisableMemoryBuffer();
}

TEST(FieldDeath, BytesWhileBitsPending) {
    Cfile_mp4 file;
    file.EnableMemoryBuffer();
    file.WriteBits(1, 3);
    // Whole bytes may not be written in the middle of a started one, since the pending bits would
    // end up out of order. The caller has to pad or flush first.
    EXPECT_DEATH(file.WriteUInt8(1), "\\(m_numWriteBits == 0 \\|\\| m_numWriteBits >= 8\\)");
    // The write above died in a child process, so the three bits are still pending here and the
    // byte is completed before the buffer goes.
    file.PadWriteBits();
    file.DisableMemoryBuffer();
}

TEST(FieldDeath, MemoryBufferPairs) {
    Cfile_mp4 file;
    // The message holds NULL as __null, which is how GCC and Clang define it, so the pattern
    // depends on that spelling.
    EXPECT_DEATH(file.DisableMemoryBuffer(), "\\(m_memoryBuffer != __null\\)");
    file.EnableMemoryBuffer();
    EXPECT_DEATH(file.EnableMemoryBuffer(), "\\(m_memoryBuffer == __null\\)");
    file.DisableMemoryBuffer();
}

TEST(FieldDeath, UnknownIntegerSize) {
    Cfile_mp4 file;
    file.EnableMemoryBuffer();
    // The size is chosen at run time, so a width with no codec ends in an assertion instead of
    // writing nothing and leaving the fields after it out of step.
    EXPECT_DEATH(file.WriteUInt(1, 5), "\\(false\\)");
    EXPECT_DEATH(file.ReadUInt(7), "\\(false\\)");
    file.DisableMemoryBuffer();
}

TEST(FieldDeath, ReadWithoutBufferOrStream) {
    Cfile_mp4 file;
    u8 b;
    // The pointer is checked before the stream. This file has neither a buffer nor a stream, so
    // the order of the checks decides which message appears.
    EXPECT_DEATH(file.ReadBytes(nullptr, 1), "\\(pBytes\\)");
    EXPECT_DEATH(file.ReadBytes(&b, 1), "\\(pFile\\)");
    EXPECT_DEATH(file.WriteBytes(&b, 1), "\\(m_dataStream \\|\\| pStream\\)");
}

TEST(FieldWarning, PendingReadBitsWarn) {
    ::testing::internal::CaptureStderr();
    ReadFrom({0xFF, 0x01}, [](Cfile_mp4& f) {
        f.ReadBits(4);
        // The four bits still pending are dropped and the read starts at the next whole byte,
        // giving 01 and not a mix of both. Unlike pending bits on a write, this only warns.
        EXPECT_EQ(f.ReadUInt8(), 0x01);
    });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning (m_numReadBits > 0) in Boxlet/src/mp4file at line "),
              std::string::npos)
        << err;
}

}  // namespace
