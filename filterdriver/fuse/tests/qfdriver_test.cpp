#include "filterdriver/fuse/qfdriver.h"

#include "filterdriver/fuse/qfconfig.h"
#include "filterdriver/fuse/tests/qftesthelpers.h"

#include "platform/registry.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using Quarn::Platform::Registry;

TEST(QfDriverEntry, FirstLogId)
{
    EXPECT_EQ(QfFirstLogId(0, 1000), 1000u);
    EXPECT_EQ(QfFirstLogId(999, 1000), 1000u);
    EXPECT_EQ(QfFirstLogId(1000, 1000), 1001u);
    EXPECT_EQ(QfFirstLogId(5000, 1000), 5001u);
}

TEST(QfDriverEntry, LastLogIdFromTheRegistry)
{
    QTemporaryDir directory;
    QByteArray const saved = qgetenv("QUARN_REGISTRY");
    qputenv("QUARN_REGISTRY", directory.filePath("registry.cfg").toUtf8());
    Registry registry;
    {
        TraceCapture trace(QF_NORMAL);
        EXPECT_EQ(QfgGetLastLogFileId(), 0u);
        EXPECT_TRUE(trace.saw("Failed to open registry to get log file id - 0xc0000034"));
    }
    ASSERT_EQ(registry.writeString(QF_SERVICE_KEY, "ControlDir", "/x"), Registry::eRegistryOk);
    {
        TraceCapture trace(QF_NORMAL);
        EXPECT_EQ(QfgGetLastLogFileId(), 0u);
        EXPECT_TRUE(trace.saw("Failed to obtain log file id from registry, 0xc0000034"));
    }
    ASSERT_EQ(registry.writeString(QF_SERVICE_KEY, "LogFile", "12"), Registry::eRegistryOk);
    {
        TraceCapture trace(QF_NORMAL);
        EXPECT_EQ(QfgGetLastLogFileId(), 0u);
        EXPECT_TRUE(trace.saw("Log file id in registry is wrong type, 0x1"));
    }
    ASSERT_EQ(registry.writeNumber(QF_SERVICE_KEY, "LogFile", 0x100000000ull), Registry::eRegistryOk);
    EXPECT_EQ(QfgGetLastLogFileId(), 0u);
    ASSERT_EQ(registry.writeNumber(QF_SERVICE_KEY, "LogFile", 1700000000), Registry::eRegistryOk);
    {
        TraceCapture trace(QF_NORMAL);
        EXPECT_EQ(QfgGetLastLogFileId(), 1700000000u);
        EXPECT_TRUE(trace.saw("Last log file id: , 1700000000"));
    }
    if (saved.isNull())
        qunsetenv("QUARN_REGISTRY");
    else
        qputenv("QUARN_REGISTRY", saved);
}
