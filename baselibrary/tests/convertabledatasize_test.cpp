#include "baselibrary/convertabledatasize.h"

#include <QLocale>

#include <gtest/gtest.h>

using Quarn::ConvertableDataSize;

namespace {

// Sets the default locale for one test and puts the previous one back.
class LocaleScope {
public:
    explicit LocaleScope(QLocale const& locale) : moPrevious(QLocale()) { QLocale::setDefault(locale); }
    ~LocaleScope() { QLocale::setDefault(moPrevious); }

private:
    QLocale moPrevious;
};

} // namespace

TEST(ConvertableDataSize, NormalisedTextsWithAPointLocale)
{
    LocaleScope scope(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Case {
        unsigned long long bytes;
        char const* text;
    } const cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1,023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {10 * 1024, "10.0 KB"},
        {150ull * 1024 * 1024, "150 MB"},
        {3ull << 30, "3.00 GB"},
        {5ull << 40, "5.00 TB"},
        {2048ull << 40, "2,048 TB"},
        {~0ull, "16,777,216 TB"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(ConvertableDataSize::normalised(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

TEST(ConvertableDataSize, FollowsTheLocaleDecimalPoint)
{
    LocaleScope scope(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(ConvertableDataSize::normalised(1536), QStringLiteral("1,50 KB"));
    EXPECT_EQ(ConvertableDataSize::normalised(1023), QStringLiteral("1.023 B"));
}

TEST(ConvertableDataSize, NormaliseMovesToTheBestUnit)
{
    ConvertableDataSize half(0.5, ConvertableDataSize::eKiloBytes);
    half.normalise();
    EXPECT_EQ(half.scale(), ConvertableDataSize::eBytes);
    EXPECT_EQ(half.size(), 512.0);

    ConvertableDataSize bytes(1023, ConvertableDataSize::eBytes);
    bytes.normalise();
    EXPECT_EQ(bytes.scale(), ConvertableDataSize::eBytes);
    EXPECT_EQ(bytes.size(), 1023.0);

    ConvertableDataSize zero(0, ConvertableDataSize::eGigaBytes);
    zero.normalise();
    EXPECT_EQ(zero.scale(), ConvertableDataSize::eBytes);
    EXPECT_EQ(zero.size(), 0.0);

    ConvertableDataSize tiny(0.25, ConvertableDataSize::eBytes);
    tiny.normalise();
    EXPECT_EQ(tiny.scale(), ConvertableDataSize::eBytes);
    EXPECT_EQ(tiny.size(), 0.25);

    ConvertableDataSize inRange(1000, ConvertableDataSize::eMegaBytes);
    inRange.normalise();
    EXPECT_EQ(inRange.scale(), ConvertableDataSize::eMegaBytes);
    EXPECT_EQ(inRange.size(), 1000.0);
}

TEST(ConvertableDataSize, ConvertsBetweenUnitsExactly)
{
    ConvertableDataSize size(1, ConvertableDataSize::eGigaBytes);
    size.convertUnits(ConvertableDataSize::eKiloBytes);
    EXPECT_EQ(size.scale(), ConvertableDataSize::eKiloBytes);
    EXPECT_EQ(size.size(), 1048576.0);
    size.convertUnits(ConvertableDataSize::eGigaBytes);
    EXPECT_EQ(size.scale(), ConvertableDataSize::eGigaBytes);
    EXPECT_EQ(size.size(), 1.0);

    // Any power of two converts.
    size.convertUnits(static_cast<ConvertableDataSize::SizeScaleE>(33));
    EXPECT_EQ(size.size(), 0.125);
}

TEST(ConvertableDataSize, UnlistedScalePrintsNoUnit)
{
    LocaleScope scope(QLocale(QLocale::English, QLocale::UnitedStates));
    ConvertableDataSize size(3.5, static_cast<ConvertableDataSize::SizeScaleE>(5));
    EXPECT_EQ(size.toString(), QStringLiteral("3.50"));
    ConvertableDataSize bytes(3.25, ConvertableDataSize::eBytes);
    EXPECT_EQ(bytes.toString(), QStringLiteral("3 B"));
}

TEST(ConvertableDataSize, AddDelimitersAlwaysUsesCommas)
{
    LocaleScope scope(QLocale(QLocale::German, QLocale::Germany));
    struct Case {
        unsigned long long value;
        char const* text;
    } const cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {999999, "999,999"},
        {1048576, "1,048,576"},
        {18446744073709551615ull, "18,446,744,073,709,551,615"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(ConvertableDataSize::addDelimiters(c.value), QString::fromUtf8(c.text)) << c.value;
}
