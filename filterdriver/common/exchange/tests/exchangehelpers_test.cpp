#include "filterdriver/common/exchange/exchangehelpers.h"

#include "baselibrary/fixedpath.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <cmath>
#include <limits>

namespace {

TEST(ExchangeHelpers, VersionCompare)
{
    struct Case {
        char const* version;
        int result;
    } const cases[] = {
        {"2.2.11698", 0}, {"2.3.0", 1},      {"1.9.99999", -1}, {"2.2", -1},  {"2.2.11699", 1},
        {"2.2.11697", -1}, {"10.0.0", 1},    {"2.2.x", -1},     {"2.2.", -1}, {"2.2.11698.1", -1},
        {"2.+2.11698", -1}, {"", -1},
    };
    for (Case const& c : cases)
        EXPECT_EQ(keldramVersionCompare(QString::fromLatin1(c.version)), c.result) << c.version;
}

TEST(ExchangeHelpers, ItemTypesAndTraceLevels)
{
    struct Case {
        char const* contentClass;
        int type;
    } const cases[] = {
        {"urn:content-classes:taskfolder", 1}, {"urn:content-classes:folder", 1},
        {"urn:content-classes:calendarmessage", 3}, {"urn:content-classes:person", 4},
        {"urn:content-classes:appointment", 5}, {"urn:content-classes:note", 6},
        {"urn:content-classes:activity", 7},    {"urn:content-classes:task", 8},
        {"urn:content-class:storeeventint", 9}, {"URN:content-classes:task", 0},
        {"", 0},
    };
    for (Case const& c : cases)
        EXPECT_EQ(determineItemType(QString::fromLatin1(c.contentClass)), c.type) << c.contentClass;

    EXPECT_EQ(traceLevelFromName("tracedebug"), 4);
    EXPECT_EQ(traceLevelFromName("TRACEALWAYS"), 0);
    EXPECT_EQ(traceLevelFromName("TraceVerbose"), 3);
    EXPECT_EQ(traceLevelFromName("TraceLoud"), 5);
}

TEST(ExchangeHelpers, UnixAndFileTimes)
{
    EXPECT_EQ(fileTimeFromUnixTime(0), 0u);
    EXPECT_EQ(fileTimeFromUnixTime(1), 116444736010000000ull);
    std::uint32_t seconds = 7;
    EXPECT_TRUE(unixTimeFromFileTime(0, seconds));
    EXPECT_EQ(seconds, 0u);
    EXPECT_TRUE(unixTimeFromFileTime(116444736010000000ull + 9999999, seconds));
    EXPECT_EQ(seconds, 1u);
    EXPECT_TRUE(unixTimeFromFileTime(fileTimeFromUnixTime(0xFFFFFFFFu), seconds));
    EXPECT_EQ(seconds, 0xFFFFFFFFu);
    EXPECT_FALSE(unixTimeFromFileTime(fileTimeFromUnixTime(0xFFFFFFFFu) + 10000000, seconds));
    EXPECT_FALSE(unixTimeFromFileTime(116444736000000000ull - 10000000, seconds));
}

TEST(ExchangeHelpers, ExchangeDates)
{
    // Unix 0 stands for no time: the date of file time 0, 1601-01-01.
    double date = 0;
    ASSERT_TRUE(convert32BitTimeToExchangeTime(0, date));
    EXPECT_EQ(date, -109205.0);
    std::uint64_t fileTime = 1;
    ASSERT_TRUE(exchangeTimeToFileTime(date, fileTime));
    EXPECT_EQ(fileTime, 0u);
    EXPECT_EQ(convertExchangeTimeTo32BitTime(date), 0u);

    ASSERT_TRUE(convert32BitTimeToExchangeTime(1, date));
    ASSERT_TRUE(exchangeTimeToFileTime(date, fileTime));
    EXPECT_EQ(fileTime, 116444736010000000ull);

    struct Case {
        double date;
        std::uint32_t seconds;
    } const cases[] = {
        {25569.0, 0},            // 1970-01-01 00:00
        {25569.5, 43200},        // 1970-01-01 12:00
        {25570.25, 108000},      // 1970-01-02 06:00
        {45658.0, 1735689600},   // 2025-01-01
        {0.0, 0},                // 1899-12-30: before 1970
        {100000.0, 0},           // 2173: beyond 32 bits
    };
    for (Case const& c : cases) {
        EXPECT_EQ(convertExchangeTimeTo32BitTime(c.date), c.seconds) << c.date;
        if (c.seconds != 0) {
            ASSERT_TRUE(convert32BitTimeToExchangeTime(c.seconds, date));
            EXPECT_EQ(date, c.date) << c.seconds;
        }
    }

    // Before 1899-12-30 the fraction is the time of its day: -1.25 is
    // 1899-12-29 06:00.
    ASSERT_TRUE(exchangeTimeToFileTime(-1.25, fileTime));
    EXPECT_EQ(fileTime, static_cast<std::uint64_t>(109205LL * 86400 - 86400 + 21600) * 10000000);
    ASSERT_TRUE(exchangeTimeToFileTime(-109205.25, fileTime));
    EXPECT_EQ(fileTime, 6ull * 3600 * 10000000);

    for (double bad : {-109206.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       3000000.0, -700000.0}) {
        EXPECT_FALSE(exchangeTimeToFileTime(bad, fileTime)) << bad;
        EXPECT_EQ(convertExchangeTimeTo32BitTime(bad), 0u) << bad;
    }
}

// The home comes from the registry while the directory layout knows none.
class ExchangeHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Quarn::FixedPath::home().isEmpty());
        mqSavedRegistry = qgetenv("QUARN_REGISTRY");
        msRegistry = moDirectory.filePath(QStringLiteral("registry.cfg"));
        qputenv("QUARN_REGISTRY", QFile::encodeName(msRegistry));
    }
    void TearDown() override
    {
        if (mqSavedRegistry.isEmpty())
            qunsetenv("QUARN_REGISTRY");
        else
            qputenv("QUARN_REGISTRY", mqSavedRegistry);
    }
    void setLocation(QString const& location)
    {
        Quarn::Platform::Registry registry(msRegistry);
        ASSERT_EQ(registry.writeString(QStringLiteral("SOFTWARE\\Quarn Software\\Quarn Keldram"), QStringLiteral("Location"),
                                       location),
                  Quarn::Platform::Registry::eRegistryOk);
    }

    QTemporaryDir moDirectory;
    QString msRegistry;
    QByteArray mqSavedRegistry;
};

TEST_F(ExchangeHome, FromTheRegistry)
{
    EXPECT_EQ(homeDirectory(), QString());
    setLocation(moDirectory.path());
    EXPECT_EQ(homeDirectory(), moDirectory.path());
    setLocation(moDirectory.filePath(QStringLiteral("missing")));
    EXPECT_EQ(homeDirectory(), QString());
    setLocation(QString());
    EXPECT_EQ(homeDirectory(), QString());
    setLocation(QStringLiteral("/") + QString(300, QLatin1Char('x')));
    EXPECT_EQ(homeDirectory(), QString());
}

} // namespace
