// The mirror's own formats and rules without a daemon: the serialised open
// file byte for byte, the open-file section of the state file, the mapping
// of source paths and the cap on error logs.

#include "replication/mirror/tests/testmirror.h"

#include "replication/mirror/fileops.h"
#include "replication/mirror/mirrorcollector.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/tests/testhub.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

QByteArray hex(char const* text)
{
    return QByteArray::fromHex(text);
}

// The 46-byte example: name "D:\a", no stream text.
QByteArray const SERIALISED = hex("08070605" "04030201" "11000000" "22000000" "33000001" "44000000" "00000000"
                                  "08000000" "44003a005c006100" "00000000" "01" "00");

FileOps exampleOps()
{
    FileOps ops;
    ops.setName(QStringLiteral("D:\\a"));
    ops.setOpenId(0x0102030405060708ull);
    ops.setCreateWords(0x11, 0x22, 0x01000033, 0x44);
    ops.setDeleted(true);
    return ops;
}

class MirrorFormatTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(moEnvironment.isValid()); }

    // A state file holding the data sink's block and then `section`.
    void writeSection(QString const& name, QByteArray const& section)
    {
        {
            TestMirror mirror(name, &moPort, QStringLiteral("/src"), QStringLiteral("/m"));
            mirror.setSequence(7);
            mirror.saveState();
            mirror.closeStateFile();
        }
        QFile file(Quarn::FixedPath::runtime() + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        // Header (40), target "/m", the sink's block (4 + its length).
        qsizetype const owner = 40 + 2;
        quint32 const block = qFromLittleEndian<quint32>(bytes.constData() + owner);
        bytes.truncate(owner + 4 + static_cast<qsizetype>(block));
        bytes.append(section);
        file.seek(0);
        file.write(bytes);
        file.resize(bytes.size());
    }

    QuarnTest::HubEnvironment moEnvironment;
    MirrorPort moPort;  // never connected
};

} // namespace

TEST_F(MirrorFormatTest, AnOpenFileSerialisesByteForByteAndBack)
{
    QByteArray bytes;
    ASSERT_TRUE(exampleOps().serialize(bytes));
    EXPECT_EQ(bytes.size(), 46);
    EXPECT_EQ(bytes.toHex(), SERIALISED.toHex());

    bool ok = false;
    FileOps const back(nullptr, bytes, false, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(back.name(), QStringLiteral("D:\\a"));
    EXPECT_EQ(back.openId(), 0x0102030405060708ull);
    EXPECT_EQ(back.createWord(2), 0x01000033u);
    EXPECT_TRUE(back.deleted());
    EXPECT_FALSE(back.securityOverridden());
    QByteArray again;
    ASSERT_TRUE(back.serialize(again));
    EXPECT_EQ(again, bytes);

    // Without a handle nothing is written.
    FileOps none;
    QByteArray empty;
    EXPECT_FALSE(none.serialize(empty));
    EXPECT_TRUE(empty.isEmpty());
}

TEST_F(MirrorFormatTest, AnOpenFileWhoseLengthsDoNotAddUpIsRefused)
{
    struct Case {
        char const* name;
        QByteArray bytes;
    };
    QByteArray oddName = SERIALISED;
    oddName[28] = 7;
    QByteArray longName = SERIALISED;
    longName[28] = 40;
    QByteArray longStream = SERIALISED;
    longStream[40] = 2;
    Case const cases[] = {
        {"short", SERIALISED.left(45)},
        {"a byte too many", SERIALISED + QByteArray(1, '\0')},
        {"an odd name length", oddName},
        {"a name past the end", longName},
        {"a stream past the end", longStream},
        {"empty", QByteArray()},
    };
    for (Case const& c : cases) {
        bool ok = true;
        FileOps const ops(nullptr, c.bytes, false, ok);
        EXPECT_FALSE(ok) << c.name;
    }
}

TEST_F(MirrorFormatTest, TheSectionCountsOnlyTheFilesWritten)
{
    QString const name = QStringLiteral("mirror-count");
    {
        TestMirror mirror(name, &moPort, QStringLiteral("/src"), QStringLiteral("/m"));
        auto withHandle = boost::make_shared<Mirror::Handle>(Mirror::eHandleMirrored, &moPort);
        withHandle->ops() = exampleOps();
        mirror.handles().insert(5, withHandle);
        // No daemon handle: left out.
        mirror.handles().insert(6, boost::make_shared<Mirror::Handle>(Mirror::eHandleMirrored, &moPort));
        mirror.setSequence(3);
        mirror.saveState();
        mirror.closeStateFile();
    }
    QFile file(Quarn::FixedPath::runtime() + QLatin1Char('/') + name);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray const bytes = file.readAll();
    qsizetype const owner = 40 + 2;
    quint32 const block = qFromLittleEndian<quint32>(bytes.constData() + owner);
    QByteArray const section = bytes.mid(owner + 4 + static_cast<qsizetype>(block));
    // Instance 0 (no port), one entry: file 5, length 46, the record.
    EXPECT_EQ(section.toHex(), (hex("0000000000000000" "01000000" "05000000" "2e000000") + SERIALISED).toHex());
}

TEST_F(MirrorFormatTest, ABadEntryFailsTheLoadAndAsksForAResynchronisation)
{
    struct Case {
        char const* name;
        QByteArray section;
        bool loads;
    };
    QByteArray const head = hex("0100000000000000" "01000000");
    QByteArray shortL = SERIALISED;
    Case const cases[] = {
        {"no open files", hex("0100000000000000" "00000000"), true},
        {"an entry of length 0", head + hex("05000000" "00000000"), false},
        {"N1 + N2 + 38 is not L", head + hex("05000000" "30000000") + SERIALISED + hex("0000"), false},
        {"L past the end", head + hex("05000000" "ff000000") + SERIALISED, false},
        {"a short count", hex("0100000000000000" "0100"), false},
        {"a count with no entry", head, false},
        // A sound entry whose file cannot be opened again (no daemon) is
        // reported and skipped; the load stands.
        {"a sound entry", head + hex("05000000" "2e000000") + SERIALISED, true},
    };
    int index = 0;
    for (Case const& c : cases) {
        QString const name = QStringLiteral("mirror-load-") + QString::number(index++);
        writeSection(name, c.section);
        ASSERT_FALSE(HasFatalFailure()) << c.name;
        TestMirror mirror(name, &moPort, QStringLiteral("/src"), QStringLiteral("/m"));
        EXPECT_FALSE(mirror.resyncRequired()) << c.name;
        mirror.loadState();
        EXPECT_EQ(mirror.resyncRequired(), !c.loads) << c.name;
        EXPECT_TRUE(mirror.handles().isEmpty()) << c.name;
    }
}

TEST_F(MirrorFormatTest, SourcePathsMapBelowTheMirrorPointOnly)
{
    struct Case {
        char const* prefix;
        QChar separator;
        char const* source;
        char const* target;  // null: does not map
    };
    QChar const slash = QLatin1Char('/');
    QChar const backslash = QLatin1Char('\\');
    Case const cases[] = {
        {"/srv/Data", slash, "/srv/Data/x", "/m/t/x"},
        {"/srv/Data", slash, "/srv/Data/sub/y z", "/m/t/sub/y z"},
        {"/srv/Data", slash, "/srv/Data", "/m/t"},
        {"/srv/Data", slash, "/srv/data/x", nullptr},
        {"/srv/Data", slash, "/srv/Database/x", nullptr},
        {"/srv/Data", slash, "/srv/Data/../x", nullptr},
        {"/srv/Data", slash, "/srv/Data/a/../../x", nullptr},
        {"/srv/Data", slash, "/srv/Data/./x", nullptr},
        {"/srv/Data", slash, "/srv/Data//x", nullptr},
        {"/srv/Data", slash, "/srv/Data/x/", nullptr},
        // A backslash is an ordinary character of a Linux name, in a file's
        // name and in a directory's.
        {"/srv/Data", slash, "/srv/Data/back\\slash", "/m/t/back\\slash"},
        {"/srv/Data", slash, "/srv/Data/dir\\x/f\\y", "/m/t/dir\\x/f\\y"},
        {"/srv/Data", slash, "/srv/Data/\\", "/m/t/\\"},
        {"/srv/Data", slash, "/srv/Data/..\\x", "/m/t/..\\x"},
        {"/srv/Data", slash, "/srv/Data/\\/../x", nullptr},
        {"/srv/Data/", slash, "/srv/Data/x", "/m/t/x"},
        {"/srv/Data/", slash, "/srv/Data", "/m/t"},
        {"/srv/Data/", slash, "/srv/Dat", nullptr},
        {"/srv/Data/", slash, "/srv/Datb", nullptr},
        {"c:\\data\\", backslash, "c:\\data", "/m/t"},
        {"", slash, "/x", "/m/t/x"},
        {"c:\\data\\", backslash, "C:\\data\\x", nullptr},
        {"c:\\data\\", backslash, "c:\\data\\x", "/m/t/x"},
        {"c:\\data\\", backslash, "c:\\data\\..\\x", nullptr},
        {"c:\\data\\", backslash, "c:\\data\\a\\b", "/m/t/a/b"},
        {"", backslash, "c:\\x", "/m/t/c%/x"},
    };
    int index = 0;
    for (Case const& c : cases) {
        TestMirror mirror(QStringLiteral("mirror-map-") + QString::number(index++), &moPort,
                          QString::fromUtf8(c.prefix), QStringLiteral("/m/t"), c.separator);
        QString target;
        bool const mapped = mirror.mapPath(target, QString::fromUtf8(c.source));
        EXPECT_EQ(mapped, c.target != nullptr) << c.prefix << " " << c.source;
        if (mapped && c.target != nullptr)
            EXPECT_EQ(target.toStdString(), c.target) << c.source;
    }
}

TEST_F(MirrorFormatTest, TheFiftiethErrorLogsTheSuppressionAndTheFiftyFirstNothing)
{
    TestMirror mirror(QStringLiteral("mirror-errors"), &moPort, QStringLiteral("/src"), QStringLiteral("/m"));
    for (int i = 1; i < 50; ++i)
        ASSERT_EQ(mirror.logError(QStringLiteral("Failed to write to file %1s"), QStringLiteral("/m/x")),
                  Mirror::eErrorLogged)
            << i;
    EXPECT_EQ(mirror.logError(QStringLiteral("Failed to write to file %1s"), QStringLiteral("/m/x")),
              Mirror::eErrorSuppressionNotice);
    EXPECT_EQ(mirror.logError(QStringLiteral("Failed to write to file %1s"), QStringLiteral("/m/x")),
              Mirror::eErrorSuppressed);
}

TEST_F(MirrorFormatTest, WithoutAPortEveryOperationFailsEvenForANullFileops)
{
    TestMirror mirror(QStringLiteral("mirror-noport"), &moPort, QStringLiteral("/src"), QStringLiteral("/m"));
    EXPECT_FALSE(mirror.sinkValid());
    FileOps ops(&moPort);
    ops.setNotMirrored(true);
    LogRecord record = testRecord(ePacketClose, 1);
    LogEntry entry;
    ASSERT_TRUE(entry.repack(record));
    EXPECT_FALSE(ops.doOperation(entry));
    // The acceptor's name follows the sink's.
    EXPECT_EQ(mirror.acceptorName(), QStringLiteral("resyncacceptor-noport"));
}

TEST_F(MirrorFormatTest, ARunThatDidNotEndCleanlyIsFoundAtTheNextStart)
{
    QString const name = QStringLiteral("mirror-unclean");
    {
        TestMirror mirror(name, &moPort, QStringLiteral("/src"), QStringLiteral("/m"));
        EXPECT_FALSE(mirror.uncleanEnd());
        // A run marks itself; a clean end takes the mark away.
        QFile marker(mirror.runningMarker());
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    }
    {
        TestMirror mirror(name, &moPort, QStringLiteral("/src"), QStringLiteral("/m"));
        EXPECT_TRUE(mirror.uncleanEnd());
        mirror.retire();
        EXPECT_FALSE(QFile::exists(mirror.runningMarker()));
    }
    TestMirror mirror(name, &moPort, QStringLiteral("/src"), QStringLiteral("/m"));
    EXPECT_FALSE(mirror.uncleanEnd());
}

TEST_F(MirrorFormatTest, OnlyTheSinksOwnReceiverLearnsTheOverride)
{
    TestMirror mirror(QStringLiteral("mirror-security"), &moPort, QStringLiteral("/src"), QStringLiteral("/m"));
    Quarn::MachineName const machine(QStringLiteral("hostb@0002"));
    Quarn::MsgAddress const receiver(machine, QStringLiteral("resyncacceptor-x"), QStringLiteral("resyncacceptor-x"));
    Quarn::MsgAddress const other(machine, QStringLiteral("Intruder"), QStringLiteral("Intruder"));
    ASSERT_TRUE(receiver.isValid());
    EXPECT_FALSE(mirror.answersSecurityRequestFrom(receiver));
    mirror.setReceiver(receiver);
    EXPECT_TRUE(mirror.answersSecurityRequestFrom(receiver));
    EXPECT_FALSE(mirror.answersSecurityRequestFrom(other));
    EXPECT_FALSE(mirror.answersSecurityRequestFrom(Quarn::MsgAddress()));
}

TEST_F(MirrorFormatTest, OnlyWindowsAndLinuxSourcesGetASink)
{
    EXPECT_TRUE(MirrorCollector::resyncTreeFor(1, QStringLiteral("c:\\data\\")));
    EXPECT_FALSE(MirrorCollector::resyncTreeFor(2, QStringLiteral("/Users/data")));
    EXPECT_FALSE(MirrorCollector::resyncTreeFor(0, QStringLiteral("/data")));
    ResyncTreePtr const linux = MirrorCollector::resyncTreeFor(3, QStringLiteral("/srv/Data"));
    ASSERT_TRUE(linux);
}

TEST_F(MirrorFormatTest, AMirrorPointMustLieOnAVolumeOfThisMachine)
{
    QTemporaryDir directory;
    QString const table = directory.filePath(QStringLiteral("volumes.cfg"));
    QFile file(table);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<quarnxmllist>\n <item name=\"Volume\" argtype=\"list\">\n"
               "  <item name=\"Letter\" argtype=\"single\"><value type=\"string\">D</value></item>\n"
               "  <item name=\"MountPoint\" argtype=\"single\"><value type=\"string\">/srv/data</value></item>\n"
               "  <item name=\"BackingDirectory\" argtype=\"single\"><value type=\"string\">/srv/data</value></item>\n"
               "  <item name=\"Snapshot\" argtype=\"single\"><value type=\"string\">none</value></item>\n"
               " </item>\n</quarnxmllist>\n");
    file.close();
    Mirror::setVolumeTablePath(table);
    EXPECT_TRUE(Mirror::onMirrorVolume(QStringLiteral("/srv/data/mirror")));
    EXPECT_TRUE(Mirror::onMirrorVolume(QStringLiteral("/srv/data")));
    EXPECT_FALSE(Mirror::onMirrorVolume(QStringLiteral("/srv/database/mirror")));
    EXPECT_FALSE(Mirror::onMirrorVolume(QStringLiteral("/srv/data/../etc")));
    EXPECT_FALSE(Mirror::onMirrorVolume(QStringLiteral("relative/path")));
    EXPECT_EQ(Mirror::volumeMountPoint(QStringLiteral("/srv/data/m/x")), QStringLiteral("/srv/data"));
    Mirror::setVolumeTablePath(QString());
}

TEST_F(MirrorFormatTest, TheSourceNodeAppendedIsOnePlainName)
{
    struct Case {
        char const* target;
        char const* machine;
        char const* result;  // null: refused
    };
    Case const cases[] = {
        {"/m", "host@example.org", "/m/host"},
        {"/m/", "host", "/m/host"},
        {"/m", "..@x", nullptr},
        {"/m", "a/b@x", nullptr},
        {"/m", "@x", nullptr},
        {"/m", ".", nullptr},
    };
    for (Case const& c : cases) {
        QString target = QString::fromUtf8(c.target);
        bool const appended = Mirror::appendSourceNode(target, QString::fromUtf8(c.machine));
        EXPECT_EQ(appended, c.result != nullptr) << c.machine;
        if (appended && c.result != nullptr)
            EXPECT_EQ(target.toStdString(), c.result) << c.machine;
    }
}

TEST_F(MirrorFormatTest, ATargetWithOnlyAHiddenEntryIsNotEmpty)
{
    QTemporaryDir directory;
    QString const target = directory.filePath(QStringLiteral("target"));
    TestMirror mirror(QStringLiteral("mirror-empty"), &moPort, QStringLiteral("/src"), target);
    EXPECT_TRUE(mirror.targetIsEmpty());
    ASSERT_TRUE(QDir().mkpath(target));
    EXPECT_TRUE(mirror.targetIsEmpty());
    QFile hidden(target + QStringLiteral("/.hidden"));
    ASSERT_TRUE(hidden.open(QIODevice::WriteOnly));
    hidden.close();
    EXPECT_FALSE(mirror.targetIsEmpty());
}
