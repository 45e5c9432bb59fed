#include "filterdriver/fuse/qfconfig.h"

#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/tests/qftesthelpers.h"

#include "baselibrary/fixedpath.h"
#include "platform/registry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using Quarn::Platform::Registry;

namespace {

constexpr std::uint64_t MINUTE = 600000000ull;
constexpr std::uint64_t MEBIBYTE = 1048576ull;

// A home directory, a registry naming the control file, and the control
// file itself.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        msSavedHome = qgetenv("QUARN_HOME");
        msSavedRegistry = qgetenv("QUARN_REGISTRY");
        ASSERT_TRUE(QDir().mkpath(moDirectory.filePath("home/filter")));
        qputenv("QUARN_HOME", moDirectory.filePath("home").toUtf8());
        qputenv("QUARN_REGISTRY", moDirectory.filePath("registry.cfg").toUtf8());
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        msHome = Quarn::FixedPath::home().toStdString();
        msControl = msHome + "/filter/capturefilter.ctl";
        gQfDriverGlobals.reset();
        gQfTraceThreshold = QF_NONE + 1;
    }

    void TearDown() override
    {
        gQfDriverGlobals.reset();
        gQfTraceThreshold = QF_NONE + 1;
        gQfBypassMask = 0;
        Quarn::FixedPath::reset();
        restore("QUARN_HOME", msSavedHome);
        restore("QUARN_REGISTRY", msSavedRegistry);
    }

    static void restore(char const* name, QByteArray const& value)
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    void registerControlFile()
    {
        Registry registry;
        ASSERT_EQ(registry.writeString(QF_SERVICE_KEY, "ControlDir", QString::fromStdString(msHome + "/filter")),
                  Registry::eRegistryOk);
        ASSERT_EQ(registry.writeString(QF_SERVICE_KEY, "ControlFile", "capturefilter.ctl"), Registry::eRegistryOk);
    }

    void writeControl(QByteArray const& text)
    {
        QFile file(QString::fromStdString(msControl));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    // Reads and applies a configuration text.
    void apply(QByteArray const& text)
    {
        writeControl(text);
        ASSERT_EQ(QFilterConfigSetup(msControl), STATUS_SUCCESS);
        ASSERT_EQ(QfApplySettings(), STATUS_SUCCESS);
    }

    QTemporaryDir moDirectory;
    QByteArray msSavedHome;
    QByteArray msSavedRegistry;
    std::string msHome;
    std::string msControl;
};

} // namespace

TEST(QfConfigInterpret, EntriesInFileOrder)
{
    QfRuleList list;
    EXPECT_TRUE(QfConfigInterpret("# comment\n$3\nA=1\n-B=2\n+C=x=y\nA=second\n", list));
    ASSERT_EQ(list.size(), 4u);
    auto const& b = std::get<QfConfigPair>(list[1].moPayload);
    EXPECT_EQ(b.msName, "B");
    EXPECT_EQ(list[1].muiSign, 0u);
    EXPECT_EQ(QfConfigGetString(list, "C", "none"), "x=y");
    EXPECT_EQ(QfConfigGetString(list, "A", "none"), "1");
    EXPECT_EQ(QfConfigGetString(list, "D", "none"), "none");
    EXPECT_EQ(QfConfigGetNumber(list, "A", 9), 1u);
    EXPECT_EQ(QfConfigGetNumber(list, "C", 9), 9u);

    // A rule header makes the parse report failure but goes on.
    EXPECT_FALSE(QfConfigInterpret("A=1\n[1]\nB=2\n", list));
    EXPECT_EQ(list.size(), 2u);
    // A malformed line ends it; what came before stays.
    EXPECT_FALSE(QfConfigInterpret("A=1\njunk\nB=2\n", list));
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(ConfigTest, SettingsAndTheirDefaults)
{
    apply("# only comments\n");
    EXPECT_FALSE(gQfDriverGlobals.moDebug.mbToFile);
    EXPECT_FALSE(gQfDriverGlobals.mbForcedDataCopy);
    EXPECT_FALSE(gQfDriverGlobals.mbFileTimeFromModifyOnly);
    EXPECT_EQ(gQfDriverGlobals.muiStatsLoggingInterval, 0u);
    EXPECT_EQ(gQfBypassMask, 0u);
    EXPECT_EQ(gQfTraceThreshold, QF_NONE);
    EXPECT_EQ(gQfMaximumLogSize, 4096 * MEBIBYTE);
    EXPECT_EQ(QfLogDirectory(), msHome + "/filter/log");
    EXPECT_EQ(QfRulesFile(), msHome + "/filter/rules");
    EXPECT_EQ(QfDbgDirectory(), msHome + "/runtime/trace");

    apply("Other=1\n");
    EXPECT_TRUE(gQfDriverGlobals.mbForcedDataCopy);
    EXPECT_EQ(gQfDriverGlobals.muiStatsLoggingInterval, 60 * MINUTE);

    apply("DebugToFile=true\nStatsLoggingInterval=0x1E\nLogfileMaxMeg=8192\nDebugLevel=normal\n"
          "FileTimeFromModifyOnly=TRUE\nForcedDataCopy=FALSE\nBypassMask=0x44\nLogDirectory=/var/journal\n"
          "LogDirectory=/ignored\nRulesFile=/etc/rules\nDbgDirectory=/var/trace\n");
    EXPECT_FALSE(gQfDriverGlobals.moDebug.mbToFile);
    EXPECT_EQ(gQfDriverGlobals.muiStatsLoggingInterval, 18000000000ull);
    EXPECT_EQ(gQfMaximumLogSize, 8192 * MEBIBYTE);
    EXPECT_EQ(gQfTraceThreshold, QF_NONE);
    EXPECT_TRUE(gQfDriverGlobals.mbFileTimeFromModifyOnly);
    EXPECT_FALSE(gQfDriverGlobals.mbForcedDataCopy);
    EXPECT_EQ(gQfBypassMask, 0x44u);
    EXPECT_EQ(QfLogDirectory(), "/var/journal");
    EXPECT_EQ(QfRulesFile(), "/etc/rules");
    EXPECT_EQ(QfDbgDirectory(), "/var/trace");

    apply("DebugToFile=TRUE\nStatsLoggingInterval=abc\nLogfileMaxMeg=0\nDebugLevel=NORMAL\n");
    EXPECT_TRUE(gQfDriverGlobals.moDebug.mbToFile);
    EXPECT_EQ(gQfDriverGlobals.muiStatsLoggingInterval, 60 * MINUTE);
    EXPECT_EQ(gQfMaximumLogSize, 0u);
    EXPECT_EQ(gQfTraceThreshold, QF_NORMAL);
}

TEST_F(ConfigTest, RuleHeaderIsTracedAndTheEntriesUsed)
{
    writeControl("RulesFile=/r1\n[1]\nLogDirectory=/l1\n");
    TraceCapture trace(QF_NORMAL);
    ASSERT_EQ(QFilterConfigSetup(msControl), STATUS_SUCCESS);
    EXPECT_TRUE(trace.saw("QfConfigInterpret failed"));
    ASSERT_EQ(QfApplySettings(), STATUS_SUCCESS);
    EXPECT_EQ(QfRulesFile(), "/r1");
    EXPECT_EQ(QfLogDirectory(), "/l1");
}

TEST_F(ConfigTest, SizeLimitAndAFailedReload)
{
    registerControlFile();
    QByteArray text = "RulesFile=/first\n#";
    text += QByteArray(int(QF_MAXIMUM_CONFIG_FILE) - text.size() - 1, 'x') + "\n";
    ASSERT_EQ(text.size(), 10240);
    writeControl(text);
    ASSERT_EQ(QFilterReadDriverParameters(), STATUS_SUCCESS);
    ASSERT_EQ(QfApplySettings(), STATUS_SUCCESS);
    EXPECT_EQ(QfRulesFile(), "/first");
    EXPECT_EQ(QfConfigPath(), msControl);

    text.replace("/first", "/other");
    text += "#";
    writeControl(text);
    TraceCapture trace(QF_NORMAL);
    EXPECT_EQ(QfReloadConfig(), STATUS_FILE_TOO_LARGE);
    EXPECT_TRUE(trace.saw("Config file exceeds 10 Kbyte limit"));
    EXPECT_EQ(QfRulesFile(), "/first");
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
    EXPECT_TRUE(gQfDriverGlobals.mtConfigEntries.empty());
}

TEST_F(ConfigTest, RegistryValues)
{
    writeControl("RulesFile=/x\n");
    {
        TraceCapture trace(QF_NORMAL);
        EXPECT_EQ(QFilterReadDriverParameters(), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_TRUE(trace.saw("Failed to open qfilter registry key - 0xc0000034"));
    }
    Registry registry;
    ASSERT_EQ(registry.writeString(QF_SERVICE_KEY, "ControlFile", "capturefilter.ctl"), Registry::eRegistryOk);
    {
        TraceCapture trace(QF_NORMAL);
        EXPECT_EQ(QFilterReadDriverParameters(), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_TRUE(trace.saw("Failed to obtain filter control dir from registry"));
    }
    ASSERT_EQ(registry.writeNumber(QF_SERVICE_KEY, "ControlDir", 5), Registry::eRegistryOk);
    {
        TraceCapture trace(QF_NORMAL);
        EXPECT_EQ(QFilterReadDriverParameters(), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.saw("Registry value for filter control dir/file has wrong type"));
    }
    ASSERT_EQ(registry.writeString(QF_SERVICE_KEY, "ControlDir", QString(QF_CONTROL_DIR_UNITS, QLatin1Char('d'))),
              Registry::eRegistryOk);
    EXPECT_EQ(QFilterReadDriverParameters(), STATUS_BUFFER_OVERFLOW);
    ASSERT_EQ(registry.writeString(QF_SERVICE_KEY, "ControlDir", QString::fromStdString(msHome + "/filter")),
              Registry::eRegistryOk);
    ASSERT_EQ(registry.writeString(QF_SERVICE_KEY, "ControlFile", QString(QF_CONTROL_FILE_UNITS, QLatin1Char('f'))),
              Registry::eRegistryOk);
    EXPECT_EQ(QFilterReadDriverParameters(), STATUS_BUFFER_OVERFLOW);
    ASSERT_EQ(registry.writeString(QF_SERVICE_KEY, "ControlFile", "capturefilter.ctl"), Registry::eRegistryOk);
    // A control directory others may write to is refused.
    std::string const directory = msHome + "/filter";
    ASSERT_EQ(chmod(directory.c_str(), 0777), 0);
    {
        TraceCapture trace(QF_NORMAL);
        EXPECT_EQ(QFilterReadDriverParameters(), STATUS_ACCESS_DENIED);
        EXPECT_TRUE(trace.saw("Directory " + directory + " is refused"));
    }
    ASSERT_EQ(chmod(directory.c_str(), 0750), 0);
    EXPECT_EQ(QFilterReadDriverParameters(), STATUS_SUCCESS);
    ASSERT_EQ(QfApplySettings(), STATUS_SUCCESS);
    EXPECT_EQ(QfRulesFile(), "/x");
}
