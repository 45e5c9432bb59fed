#include "baselibrary/crashdump.h"
#include "platform/crashhandler.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <cstring>

using Quarn::CrashDump;

TEST(CrashDumpTest, FileTitleIsCrunchedAndCutOnACharacterBoundary)
{
    char out[16];
    CrashDump::fileTitle(QStringLiteral("../etc/x"), out, sizeof out);
    EXPECT_STREQ(out, ".._2f_etc_2f_x");

    CrashDump::fileTitle(QStringLiteral("Keep blanks"), out, sizeof out);
    EXPECT_STREQ(out, "Keep blanks");

    // "abcdefghijklmn" is 14 bytes; the two-byte character would need 16 with the zero.
    CrashDump::fileTitle(QStringLiteral("abcdefghijklmn\u00e9"), out, sizeof out);
    EXPECT_STREQ(out, "abcdefghijklmn");

    char tiny[1] = {'x'};
    CrashDump::fileTitle(QStringLiteral("anything"), tiny, sizeof tiny);
    EXPECT_EQ(tiny[0], '\0');
}

TEST(CrashDumpTest, VersionTextMatchesTheBuild)
{
    EXPECT_STREQ(CrashDump::versionText(), "2.2.11698");
}

TEST(CrashHandlerTest, LocalTimeAgreesWithTheClock)
{
    CrashDump::prepare();
    for (int attempt = 0; attempt < 3; ++attempt) {
        QDateTime const before = QDateTime::currentDateTime();
        Quarn::Platform::CrashTimeS const now = Quarn::Platform::crashLocalTime();
        QDateTime const after = QDateTime::currentDateTime();
        if (before.time().second() != after.time().second())
            continue; // a second boundary passed in between; try again
        EXPECT_EQ(now.miYear, before.date().year());
        EXPECT_EQ(now.miMonth, before.date().month());
        EXPECT_EQ(now.miDay, before.date().day());
        EXPECT_EQ(now.miHour, before.time().hour());
        EXPECT_EQ(now.miMinute, before.time().minute());
        EXPECT_EQ(now.miSecond, before.time().second());
        return;
    }
}
