// The upload protocol's fixed layouts and the voice list's reading.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "UploadProtocol.h"

namespace {

// Checks the upload protocol's helpers against literal bytes and tables of cases. The trailer
// tests start from a well-formed trailer built here and then change the edition, the codes or a
// single byte. Parsed fields go on into the header builder, whose output is compared byte by byte.
// Many inputs hold zero bytes, so lengths are passed explicitly wherever a C string would end too
// soon.
UpgradeTrailer Trailer(const char* edition, const char* codes = "C1C2C3",
                       const char* code4 = "K44") {
    UpgradeTrailer t;
    std::memset(&t, 0, sizeof t);
    std::memcpy(t.maker, "VURM", 4);
    std::memcpy(t.product, "QUIB", 4);
    t.underscore = '_';
    std::memcpy(t.edition, edition, 3);
    std::memcpy(t.code1, codes, 2);
    std::memcpy(t.code2, codes + 2, 2);
    std::memcpy(t.code3, codes + 4, 2);
    std::memcpy(t.code4, code4, 3);
    return t;
}

std::string Bytes(const void* p, size_t n) {
    return std::string(static_cast<const char*>(p), n);
}

TEST(UpgradeTrailer, ValidTrailerKeepsEveryField) {
    TrailerFields f;
    ASSERT_TRUE(ParseUpgradeTrailer(Trailer("adv"), &f));
    EXPECT_EQ(f.edition, "adv");
    EXPECT_EQ(f.code1, "C1");
    EXPECT_EQ(f.code2, "C2");
    EXPECT_EQ(f.code3, "C3");
    EXPECT_EQ(f.code4, "K44");
}

TEST(UpgradeTrailer, EachFixedByteIsChecked) {
    // Offsets of the bytes the trailer fixes, and a wrong value for each.
    const int fixed[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14, 15, 22, 26, 27, 28, 29};
    for (int offset : fixed) {
        UpgradeTrailer t = Trailer("pro");
        // XOR with a nonzero value changes any byte, so each round breaks exactly one: 'V' (0x56)
        // becomes 0x17 and a zero becomes 0x41.
        reinterpret_cast<uint8_t*>(&t)[offset] ^= 0x41;
        TrailerFields f;
        EXPECT_FALSE(ParseUpgradeTrailer(t, &f)) << "offset " << offset;
        // The fields are filled even when the trailer is refused.
        EXPECT_EQ(f.edition.GetLength(), 3);
    }
}

TEST(UpgradeTrailer, ZeroBytesStayInTheFields) {
    TrailerFields f;
    // The temporary string lives until the whole expression ends, long enough for Trailer to copy
    // its three bytes, zero included.
    ASSERT_TRUE(ParseUpgradeTrailer(Trailer(std::string("ad\0", 3).c_str(), "C\0C2C3"), &f));
    EXPECT_EQ(f.edition.GetLength(), 3);
    EXPECT_EQ(f.edition.str(), std::string("ad\0", 3));
    EXPECT_EQ(f.code1.str(), std::string("C\0", 2));
    // "ad" with a zero is not "adv", nor "ad".
    EXPECT_EQ(EditionCode(f.edition), 0xFF);
}

TEST(UpgradeHeader, GoldenBytes) {
    TrailerFields f;
    ParseUpgradeTrailer(Trailer("ADV"), &f);
    // Eight different bytes make the order visible: the size is stored lowest byte first, so 08
    // leads.
    const UpgradeHeader h = BuildUpgradeHeader(0x0102030405060708ULL, f);
    const std::string want = std::string("VURMQUIB\0\0", 10) +
                             std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) +
                             std::string("\0\x01\0\x02\0\x02", 6) + "C1C2C3" + "\xff\xff";
    // Comparing sizeof h bytes also fixes the header's size at 10 + 8 + 6 + 6 + 2 = 32, with no
    // padding.
    EXPECT_EQ(Bytes(&h, sizeof h), want);
}

TEST(UpgradeHeader, EditionCodes) {
    // Case is ignored but the whole text must match, so "ad" and "advx" get 0xFF like any unknown
    // edition.
    const struct {
        const char* edition;
        int code;
    } cases[] = {{"adv", 2},    {"ADV", 2},   {"aDv", 2},     {"pro", 1}, {"Pro", 1},
                 {"std", 0xFF}, {"ad", 0xFF}, {"advx", 0xFF}, {"", 0xFF}};
    for (const auto& c : cases) EXPECT_EQ(EditionCode(c.edition), c.code) << c.edition;
}

TEST(StartReply, OnlyTheFirstFiveBytesCount) {
    const struct {
        const char* reply;
        // Given separately because some replies contain zeros, which strlen would stop at.
        size_t length;
        bool ok;
    } cases[] = {{"START", 5, true},   {"STARTING", 8, true},  {"start", 5, false},
                 {"STAR\0", 5, false}, {"ST\0\0\0", 5, false}, {" START", 6, false},
                 {"STAR", 4, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(IsStartReply(reinterpret_cast<const uint8_t*>(c.reply), c.length), c.ok)
            << c.reply;
    }
}

TEST(UpgradeFileNumber, BetweenFirstUnderscoreAndLastPoint) {
    // Digits are read from the first underscore until something else comes: "12a" gives 12 and
    // "1_2" gives 1. No digits give 0, and 2147483648, one more than an int holds, gives -1.
    const struct {
        const char* name;
        int number;
    } cases[] = {{"TR260K_10.bin", 10},
                 {"TR260K_9.bin", 9},
                 {"TR260K_007.bin", 7},
                 {"TR260K_.bin", 0},
                 {"TR260K_x1.bin", 0},
                 {"TR260K_12a.bin", 12},
                 {"TR260K_1_2.bin", 1},
                 {"TR260K_3.x.bin", 3},
                 {"TR260K", 0},
                 {"TR260K_2147483647.bin", 2147483647},
                 {"TR260K_2147483648.bin", -1},
                 {"TR260K_99999999999999999999.bin", -1}};
    for (const auto& c : cases) EXPECT_EQ(UpgradeFileNumber(c.name), c.number) << c.name;
}

TEST(Percent, TruncatedAsThePeerSeesIt) {
    // 26214400 / 600000 is 43.69, cut to 43 and not rounded to 44.
    EXPECT_EQ(PercentOf(262144, 600000), 43);
    EXPECT_EQ(PercentOf(524288, 600000), 87);
    EXPECT_EQ(PercentOf(600000, 600000), 100);
    EXPECT_EQ(PercentOf(1024, 2500), 40);
    EXPECT_EQ(PercentOf(2048, 2500), 81);
}

TEST(Elapsed, MinutesAndLeftOverSeconds) {
    const struct {
        DWORD ms;
        int minutes, seconds;
    } cases[] = {{125000, 2, 5}, {0, 0, 0},         {59999, 0, 59},
                 {60000, 1, 0},  {3599999, 59, 59}, {4294967295u, 71582, 47}};
    // The largest DWORD is 4294967 whole seconds: 71582 minutes make 4294920 and leave 47.
    for (const auto& c : cases) {
        // Neither -1 is a possible result, so an output left unwritten would show.
        int m = -1, s = -1;
        SplitElapsed(c.ms, &m, &s);
        EXPECT_EQ(m, c.minutes) << c.ms;
        EXPECT_EQ(s, c.seconds) << c.ms;
    }
}

TEST(VoiceList, RowsNeedEveryVoiceAfterPositionZero) {
    const struct {
        const char* list;
        int row;
        bool installed;
    } cases[] = {
        {" Nizar Leila", 0, true},       {"Nizar Leila", 0, false},   {"Leila Nizar", 0, false},
        {"Nizar Leila Nizar", 0, false}, {" Nizar", 0, false},        {"xJulia", 11, false},
        {"xJulia Klaus", 11, true},      {" Marcia", 3, true},        {"Marcia", 3, false},
        {" marcia", 3, false},           {" Rosa Rodrigo", 24, true}, {" Heather Ryan", 23, true},
    };
    for (const auto& c : cases) {
        // A voice counts only if its first occurrence lies after position 0. In " Nizar Leila"
        // they stand at 1 and 7. In "Nizar Leila Nizar" the first Nizar is at 0, and the later one
        // does not help. The character before a name need not be a space, as "xJulia Klaus" shows.
        EXPECT_EQ(IsRowInstalled(CString(c.list), c.row), c.installed) << c.list << " " << c.row;
    }
    // This list satisfies row 0, yet row numbers outside the table are answered with false.
    EXPECT_FALSE(IsRowInstalled(CString(" Nizar Leila"), 25));
    EXPECT_FALSE(IsRowInstalled(CString(" Nizar Leila"), -1));
}

TEST(VoiceList, TextEndsAtTheFirstZero) {
    const uint8_t bytes[] = {' ', 'I', 'p', 'e', 'k', 0, ' ', 'L', 'a', 'i', 'a'};
    const CString text = VoiceListText(bytes, sizeof bytes);
    EXPECT_EQ(text, " Ipek");
    EXPECT_TRUE(IsRowInstalled(text, 22));
    // Laia stands behind the zero at index 5 and is not part of the text.
    EXPECT_FALSE(IsRowInstalled(text, 6));
    // These five bytes hold no zero, so the given size ends the text.
    EXPECT_EQ(VoiceListText(bytes + 6, 5), " Laia");
}

}  // namespace
