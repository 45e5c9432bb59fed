#include "filterdriver/fuse/qftext.h"

#include <gtest/gtest.h>

TEST(QfText, ConvertsBothWays)
{
    std::string const text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a, é, €, 😀
    std::u16string wide;
    ASSERT_EQ(QfUtf8ToUnicodeString(text, wide), STATUS_SUCCESS);
    EXPECT_EQ(wide, (std::u16string{u'a', 0x00e9, 0x20ac, 0xd83d, 0xde00}));
    std::string back;
    ASSERT_EQ(QfUnicodeToUtf8String(wide, back), STATUS_SUCCESS);
    EXPECT_EQ(back, text);
    std::size_t length = 0;
    EXPECT_EQ(QfUtf8Length(wide, length), STATUS_SUCCESS);
    EXPECT_EQ(length, text.size());
    EXPECT_EQ(QfUnicodeLength(text, length), STATUS_SUCCESS);
    EXPECT_EQ(length, 5u);
}

TEST(QfText, RefusesIllFormedText)
{
    struct {
        char const* name;
        std::u16string wide;
    } const badWide[] = {
        {"unpaired low surrogate", std::u16string{u'a', char16_t(0xdc00), u'b'}},
        {"high surrogate at the end", std::u16string{u'a', char16_t(0xd800)}},
        {"high surrogate before a letter", std::u16string{char16_t(0xd800), u'a'}},
    };
    for (auto const& c : badWide) {
        std::string out = "untouched";
        EXPECT_EQ(QfUnicodeToUtf8String(c.wide, out), STATUS_ILLEGAL_TEXT) << c.name;
        EXPECT_EQ(out, "untouched") << c.name;
        std::size_t length = 0;
        EXPECT_EQ(QfUtf8Length(c.wide, length), STATUS_ILLEGAL_TEXT) << c.name;
    }
    struct {
        char const* name;
        std::string narrow;
    } const badNarrow[] = {
        {"overlong slash", "\xc0\xaf"},
        {"overlong three bytes", "\xe0\x80\xaf"},
        {"surrogate code point", "\xed\xa0\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80"},
        {"truncated", "a\xe2\x82"},
        {"stray continuation", "\x80"},
        {"bad continuation", "\xc3\x28"},
    };
    for (auto const& c : badNarrow) {
        std::u16string out = u"untouched";
        EXPECT_EQ(QfUtf8ToUnicodeString(c.narrow, out), STATUS_ILLEGAL_TEXT) << c.name;
        EXPECT_EQ(out, u"untouched") << c.name;
        EXPECT_FALSE(QfUtf8IsValid(c.narrow)) << c.name;
        std::string lower;
        EXPECT_EQ(QfLowerUtf8(c.narrow, lower), STATUS_ILLEGAL_TEXT) << c.name;
    }
}

TEST(QfText, LowersByTheUnicodeTables)
{
    std::string lower;
    ASSERT_EQ(QfLowerUtf8("C:/Data/\xc3\x89T\xc3\x89.TXT", lower), STATUS_SUCCESS);
    EXPECT_EQ(lower, "c:/data/\xc3\xa9t\xc3\xa9.txt");
}

TEST(QfText, CountedStringsRefuseWhatDoesNotFit)
{
    QfNarrowString text(5);
    EXPECT_TRUE(text.append("abc"));
    EXPECT_TRUE(text.append("de"));
    EXPECT_FALSE(text.append("f"));
    EXPECT_EQ(text.text(), "abcde");
    QfUnicodeString wide(3);
    EXPECT_EQ(QfAppendUtf8AsUnicode(wide, "ab"), STATUS_SUCCESS);
    EXPECT_EQ(QfAppendUtf8AsUnicode(wide, "\xf0\x9f\x98\x80"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(QfAppendUtf8AsUnicode(wide, "\xc0\xaf"), STATUS_ILLEGAL_TEXT);
    EXPECT_EQ(wide.text(), u"ab");
}

TEST(QfText, RangeComparisons)
{
    EXPECT_TRUE(StringUnicodeEqualRange(u"/data/x", u"/data/y", 6));
    EXPECT_FALSE(StringUnicodeEqualRange(u"/data/x", u"/Data/x", 6));
    EXPECT_TRUE(StringUnicodeEqualRangeNoCase(u"/data/x", u"/DATA/y", 6));
    // Shorter than the range: the whole strings are compared.
    EXPECT_FALSE(StringUnicodeEqualRange(u"/da", u"/data", 6));
    EXPECT_TRUE(StringUnicodeEqualRange(u"/da", u"/da", 6));
    EXPECT_TRUE(QfNarrowEqualRange("abcdef", "abcxyz", 3));
    EXPECT_FALSE(QfNarrowEqualRange("ab", "abc", 3));
    EXPECT_TRUE(QfNarrowEqualRange("ab", "ab", 3));
}
