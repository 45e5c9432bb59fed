/*
 * Checks tracing from the choice of folder up to a child program that traces into a folder named
 * in the registry. The layout tests pass the time in as an argument, so they do not depend on the
 * clock. The item test writes a real file, reads it back while the trace is still open, and skips
 * the 45 columns that start a line before comparing the items.
 */
#include "shadowcopylibrary/tracefile.h"
#include "shadowcopytesthome.h"

#include "platform/registry.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace shadowcopytest;

namespace {

TEST(TraceFileTest, FolderComesFromTraceThenHome)
{
    QTemporaryDir dir;
    QString const path = dir.path() + QStringLiteral("/registry.cfg");
    {
        Quarn::Platform::Registry const empty(path);
        EXPECT_EQ(TraceFile::findTraceFolder(empty), QString());
    }
    Quarn::Platform::Registry registry(path);
    registry.writeString(REGISTRY_KEY, QStringLiteral("Home"), QStringLiteral("/opt/quarn"));
    EXPECT_EQ(TraceFile::findTraceFolder(registry), QStringLiteral("/opt/quarn/runtime/trace"));
    // A value of 1024 characters is not taken as a folder, and the result falls back to the one
    // derived from Home instead of being empty.
    registry.writeString(REGISTRY_KEY, QStringLiteral("Trace"), QString(1024, QLatin1Char('t')));
    EXPECT_EQ(TraceFile::findTraceFolder(registry), QStringLiteral("/opt/quarn/runtime/trace"));
    registry.writeString(REGISTRY_KEY, QStringLiteral("Trace"), QStringLiteral("/var/log/quarn"));
    EXPECT_EQ(TraceFile::findTraceFolder(registry), QStringLiteral("/var/log/quarn"));
}

TEST(TraceFileTest, LineStartLayout)
{
    // 13:04:05.007 on some day.
    qint64 const time = 86400000LL * 20000 + (13 * 3600 + 4 * 60 + 5) * 1000LL + 7;
    EXPECT_EQ(TraceFile::lineStart(2, "../src/shadowwriter.cpp", 42, time, 1234),
              QByteArray("130405.007 2  1234         shadowwriter:42   "));
    // A time before the epoch prints as midnight; wrapping -5 ms into the previous day would give
    // 235959.995.
    EXPECT_EQ(TraceFile::lineStart(0, "C:\\build\\writer", 7, -5, 9),
              QByteArray("000000.000 0     9               writer:7    "));
    // Thirteen columns precede the last number, so left(16) compares just its first three digits
    // and leaves the rest of an overlong start open.
    EXPECT_EQ(TraceFile::lineStart(4, "plain", 12345, 0, 123456).left(16), QByteArray("000000.000 4 123"));
}

TEST(TraceFileTest, ItemsAndFileName)
{
    QTemporaryDir dir;
    TraceFile file;
    ASSERT_TRUE(file.open(dir.path(), QStringLiteral("/shadowwriters")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("/shadowwriters\\d+\\.tra$")).match(file.path()).hasMatch())
        << file.path().toStdString();
    // Width counts the 0x prefix (255 in 6 columns is 0x00ff), and base and width last for one
    // item: true is not padded and -12 is decimal again.
    file.line(2, __FILE__, __LINE__) << "Writer count" << 3u << TraceFile::Hex() << TraceFile::Width{6} << 255
                                     << TraceFile::Oct() << TraceFile::Width{4} << 8u << true << QStringLiteral("w x")
                                     << u"wide" << TraceFile::NoBlank() << "glued" << TraceFile::Width{5}
                                     << TraceFile::Left() << "ab" << "|" << -12 << TraceFile::Hex() << -1;
    file.line(5, __FILE__, __LINE__) << "never written";
    QByteArray const text = readFile(file.path());
    ASSERT_TRUE(text.endsWith('\n'));
    QList<QByteArray> const lines = text.split('\n');
    // One written line splits into itself and an empty tail, so a size of 2 also proves that the
    // level 5 line was dropped.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines.first().mid(45), QByteArray("Writer count 3 0x00ff 0010  true   'w x'  'wide'glued ab    | -12 0xffffffff"));
    EXPECT_TRUE(lines.first().mid(19, 26).contains("tracefile_test:"));
}

TEST(TraceFileTest, WriterListerTracesWhereTheRegistrySays)
{
    TestHome home;
    QString const folder = home.path(QStringLiteral("trace"));
    QDir().mkpath(folder);
    home.setRegistry(QStringLiteral("Trace"), folder);
    ASSERT_EQ(run(QStringLiteral(QUARN_SHADOWWRITERS), {QStringLiteral("--writer"), QStringLiteral("x")}), 0);
    QStringList const files = QDir(folder).entryList({QStringLiteral("shadowwriters*.tra")}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QByteArray const text = readFile(folder + QLatin1Char('/') + files.first());
    EXPECT_TRUE(text.contains("Start\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("Requested writer:  'x' \n")) << text.toStdString();
}

} // namespace
