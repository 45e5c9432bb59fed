#include "baselibrary/guid.h"

#include <gtest/gtest.h>

using Quarn::Guid;

namespace {

unsigned char const gatCountingBytes[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

} // namespace

TEST(Guid, BytesFollowTheLittleEndianFieldLayout)
{
    Guid fromBytes(gatCountingBytes, 16);
    EXPECT_EQ(fromBytes.cleanString(), QStringLiteral("33221100554477668899AABBCCDDEEFF"));
    EXPECT_EQ(fromBytes.formattedString(), QStringLiteral("{33221100-5544-7766-8899-AABBCCDDEEFF}"));

    // uuid.UUID('12345678-9abc-def0-0fed-cba987654321').bytes_le
    unsigned char const bytesLe[] = {120, 86, 52, 18, 188, 154, 240, 222, 15, 237, 203, 169, 135, 101, 67, 33};
    Guid known(bytesLe, 16);
    EXPECT_EQ(known.formattedString(), QStringLiteral("{12345678-9ABC-DEF0-0FED-CBA987654321}"));
    EXPECT_TRUE(known.match(QStringLiteral("12345678-9ABC-DEF0-0FED-CBA987654321")));
}

TEST(Guid, TextKeepsItsCaseAndMatchesExactly)
{
    Guid fromText(QStringLiteral("{33221100-5544-7766-8899-aabbccddeeff}"));
    EXPECT_EQ(fromText.cleanString(), QStringLiteral("33221100554477668899aabbccddeeff"));
    EXPECT_EQ(fromText.formattedString(), QStringLiteral("{33221100-5544-7766-8899-aabbccddeeff}"));
    EXPECT_FALSE(fromText.match(Guid(gatCountingBytes, 16)));
    EXPECT_TRUE(fromText.match(QStringLiteral("33221100 5544 7766 8899 aabbccddeeff")));
    EXPECT_FALSE(fromText.match(QStringLiteral("33221100 5544 7766 8899 aabbccddeeff00")));
    EXPECT_TRUE(fromText.match(Guid(QStringLiteral("33221100554477668899aabbccddeeff"))));

    // Digits beyond the 32nd are ignored.
    Guid longer(QStringLiteral("33221100554477668899aabbccddeeff0123"));
    EXPECT_EQ(longer.cleanString(), fromText.cleanString());
}

TEST(Guid, ShortInputsGiveShortBlocks)
{
    Guid twenty(QStringLiteral("0123456789abcdef0123"));
    EXPECT_EQ(twenty.formattedString(), QStringLiteral("{01234567-89ab-cdef-0123-}"));

    Guid fourBytes(gatCountingBytes, 4);
    EXPECT_EQ(fourBytes.cleanString(), QStringLiteral("33221100"));
    EXPECT_EQ(fourBytes.formattedString(), QStringLiteral("{33221100----}"));

    Guid noBytes(gatCountingBytes, 0);
    EXPECT_EQ(noBytes.cleanString(), QString());
    EXPECT_EQ(noBytes.formattedString(), QStringLiteral("{----}"));

    Guid nullBytes(nullptr, 16);
    EXPECT_EQ(nullBytes.formattedString(), QStringLiteral("{----}"));
}

TEST(Guid, DefaultIsEmptyAndCopiesAreWhole)
{
    Guid empty;
    EXPECT_EQ(empty.cleanString(), QString());
    EXPECT_EQ(empty.formattedString(), QStringLiteral("{}"));
    EXPECT_TRUE(empty.match(QStringLiteral("-{}-")));

    Guid value(gatCountingBytes, 16);
    Guid copy(value);
    empty = value;
    EXPECT_EQ(copy.formattedString(), value.formattedString());
    EXPECT_TRUE(empty.match(value));
}
