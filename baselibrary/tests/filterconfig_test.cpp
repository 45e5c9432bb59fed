#include "baselibrary/filterconfig.h"

#include "platform/registry.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using Quarn::FilterConfig;
using Quarn::Platform::Registry;

namespace {

QString const gsServiceKey = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\capturefilter");

// A fresh registry file and control directory for one test.
class FilterConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moDirectory.isValid());
        mqPreviousRegistry = qgetenv("QUARN_REGISTRY");
        mbHadRegistry = qEnvironmentVariableIsSet("QUARN_REGISTRY");
        qputenv("QUARN_REGISTRY", QFile::encodeName(moDirectory.filePath(QStringLiteral("registry.cfg"))));
        msControlPath = moDirectory.filePath(QStringLiteral("capturefilter.ctl"));
    }

    void TearDown() override
    {
        if (mbHadRegistry)
            qputenv("QUARN_REGISTRY", mqPreviousRegistry);
        else
            qunsetenv("QUARN_REGISTRY");
    }

    void registerControlFile(QString const& directory, QString const& file)
    {
        Registry registry;
        ASSERT_EQ(registry.writeString(gsServiceKey, QStringLiteral("ControlDir"), directory), Registry::eRegistryOk);
        ASSERT_EQ(registry.writeString(gsServiceKey, QStringLiteral("ControlFile"), file), Registry::eRegistryOk);
    }

    void registerControlFile() { registerControlFile(moDirectory.path(), QStringLiteral("capturefilter.ctl")); }

    void writeControlFile(QByteArray const& content)
    {
        QFile file(msControlPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
    }

    QByteArray controlFile() const
    {
        QFile file(msControlPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir moDirectory;
    QString msControlPath;
    QByteArray mqPreviousRegistry;
    bool mbHadRegistry = false;
};

} // namespace

TEST_F(FilterConfigTest, ReadsThroughTheRegistryAndKeepsTextAfterTheFirstEquals)
{
    registerControlFile();
    writeControlFile("# driver settings\n"
                     "LogDirectory=/var/lib/quarn/capture=logs\n"
                     "RulesFile=/etc/quarn/rules/filterrules.cfg\n");
    FilterConfig config;
    ASSERT_TRUE(config.isValid());
    EXPECT_EQ(config.path(), msControlPath);
    EXPECT_EQ(config.logDirectory(), QStringLiteral("/var/lib/quarn/capture=logs"));
    EXPECT_EQ(config.rulesFile(), QStringLiteral("/etc/quarn/rules/filterrules.cfg"));
}

TEST_F(FilterConfigTest, MissingSwitchLineIsAppendedAndOtherLinesKept)
{
    registerControlFile();
    QByteArray const original = "LogDirectory=/var/lib/quarn/capture\n"
                                "Unknown=1\n"
                                "DebugLevel=NORMAL\n"
                                "RulesFile=/etc/quarn/rules/filterrules.cfg\n"
                                "DbgDirectory=/var/log/old\n";
    writeControlFile(original);
    FilterConfig config;
    ASSERT_TRUE(config);
    ASSERT_TRUE(config.setTraceToFile(QStringLiteral("y")));
    ASSERT_TRUE(config.save());
    EXPECT_EQ(controlFile(), original + "DebugToFile=TRUE\n");
    EXPECT_FALSE(QFile::exists(msControlPath + QStringLiteral(".new")));

    // Loading and saving again changes nothing.
    FilterConfig again;
    ASSERT_TRUE(again.save());
    EXPECT_EQ(controlFile(), original + "DebugToFile=TRUE\n");
}

TEST_F(FilterConfigTest, OnlyTheLevelLineGivesAnEmptyLineForTheDirectory)
{
    registerControlFile();
    writeControlFile("DebugLevel=NORMAL\n");
    FilterConfig config;
    ASSERT_TRUE(config.setTraceToFile(QStringLiteral("No")));
    ASSERT_TRUE(config.save());
    EXPECT_EQ(controlFile(), QByteArray("DebugLevel=NORMAL\nDebugToFile=FALSE\n\n"));
}

TEST_F(FilterConfigTest, SettersReplaceEveryLineOfTheirKeyword)
{
    registerControlFile();
    writeControlFile("DebugLevel=INFORM\n"
                     "LogDirectory=/first\n"
                     "DebugLevel=NORMAL\n"
                     "LogDirectory=/second\n"
                     "DebugToFile=FALSE");
    FilterConfig config;
    EXPECT_EQ(config.logDirectory(), QStringLiteral("/second"));
    ASSERT_TRUE(config.setTraceLevel(QStringLiteral("traceverbose")));
    ASSERT_TRUE(config.setTraceToFile(QStringLiteral("t")));
    ASSERT_TRUE(config.setTraceDirectory(QStringLiteral("/var/log/quarn/driver")));
    ASSERT_TRUE(config.save());
    EXPECT_EQ(controlFile(), QByteArray("DebugLevel=INFORM\n"
                                        "LogDirectory=/first\n"
                                        "DebugLevel=INFORM\n"
                                        "LogDirectory=/second\n"
                                        "DebugToFile=TRUE\n"
                                        "DbgDirectory=/var/log/quarn/driver\n"));
}

TEST_F(FilterConfigTest, WordsMapToTheDriverLines)
{
    registerControlFile();
    writeControlFile("");
    struct Case {
        char const* level;
        bool accepted;
        char const* line;
    } const levels[] = {
        {"TraceAlways", true, "DebugLevel=NORMAL"},  {"TraceTesting", true, "DebugLevel=NORMAL"},
        {"tracenormal", true, "DebugLevel=NORMAL"},  {"traceverbose", true, "DebugLevel=INFORM"},
        {"TRACEDEBUG", true, "DebugLevel=INFORM"},   {"Verbose", false, nullptr},
        {"", false, nullptr},
    };
    for (Case const& c : levels) {
        FilterConfig config;
        ASSERT_TRUE(config);
        ASSERT_TRUE(config.setTraceToFile(QStringLiteral("YES")));
        ASSERT_TRUE(config.setTraceDirectory(QStringLiteral("/d")));
        EXPECT_EQ(config.setTraceLevel(QString::fromUtf8(c.level)), c.accepted) << c.level;
        ASSERT_TRUE(config.save());
        QByteArray const level = c.line != nullptr ? QByteArray(c.line) : QByteArray();
        EXPECT_EQ(controlFile(), level + "\nDebugToFile=TRUE\nDbgDirectory=/d\n") << c.level;
        writeControlFile("");
    }

    FilterConfig config;
    for (char const* word : {"True", "yes", "T", "y", "False", "NO", "f", "n"})
        EXPECT_TRUE(config.setTraceToFile(QString::fromUtf8(word))) << word;
    EXPECT_FALSE(config.setTraceToFile(QStringLiteral("maybe")));
    EXPECT_FALSE(config.setTraceDirectory(QString()));
    // A backslash is an ordinary file-name character.
    EXPECT_TRUE(config.setTraceDirectory(QStringLiteral("/var/log/a\\b")));
    ASSERT_TRUE(config.save());
    EXPECT_EQ(controlFile(), QByteArray("\nDebugToFile=FALSE\nDbgDirectory=/var/log/a\\b\n"));
}

TEST_F(FilterConfigTest, InvalidWithoutRegistryValuesOrFile)
{
    {
        FilterConfig config;
        EXPECT_FALSE(config.isValid());
        EXPECT_TRUE(config.path().isEmpty());
        EXPECT_TRUE(config.logDirectory().isEmpty());
        EXPECT_TRUE(config.setTraceLevel(QStringLiteral("TraceDebug")));
        EXPECT_FALSE(config.save());
    }
    {
        registerControlFile();
        FilterConfig config;
        EXPECT_FALSE(config.isValid());
        EXPECT_FALSE(config.save());
        EXPECT_FALSE(QFile::exists(msControlPath));
        EXPECT_FALSE(QFile::exists(msControlPath + QStringLiteral(".new")));
    }
}

TEST_F(FilterConfigTest, OverlongRegistryValueIsNotRead)
{
    writeControlFile("LogDirectory=/x\n");
    QString const longDirectory = moDirectory.path() + QStringLiteral("/") + QString(1100, QLatin1Char('a'));
    registerControlFile(longDirectory, QStringLiteral("capturefilter.ctl"));
    EXPECT_FALSE(FilterConfig().isValid());

    // 1023 characters fit 2048 bytes of UTF-16 with the terminator.
    registerControlFile(moDirectory.path(), QString(1023, QLatin1Char('c')));
    FilterConfig fits;
    EXPECT_EQ(fits.path(), moDirectory.path() + QStringLiteral("/") + QString(1023, QLatin1Char('c')));
    registerControlFile(moDirectory.path(), QString(1024, QLatin1Char('c')));
    EXPECT_TRUE(FilterConfig().path().isEmpty());
}
