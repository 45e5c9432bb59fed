/*
 * Checks how the distributor's resume state is encoded, saved and recovered, using real files in a
 * temporary directory. The first tests pin FileLogState's 272-byte record: two 8-byte numbers,
 * then a 256-byte path field. The others drive DistributorStateFile through open, write and read,
 * usually comparing the file's bytes or a second object's result with the state written. State
 * that cannot be resumed from must read as a default FileLogState, with loggedMessages() and
 * lostState() telling the cases apart.
 */
#include "replication/distributor/distributorstatefile.h"

#include "platform/atomicfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A file that cannot be opened gives the same empty array as an empty file. Comparing with a
// 272-byte record still fails in either case.
QByteArray readAll(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Returns void because the ASSERT macros need it. A failure here leaves only this helper: the test
// is marked failed but its body runs on.
void writeAll(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Each test gets a fresh fixture and so its own directory tree, removed with moDir; no state file
// carries over from one test to the next.
struct StateFileTest : ::testing::Test {
    QTemporaryDir moDir;
    QString runtime() const { return moDir.filePath(QStringLiteral("run")); }
    QString journals() const { return moDir.filePath(QStringLiteral("log")); }
    QString rules() const { return moDir.filePath(QStringLiteral("rules")); }
    QString statePath() const { return runtime() + QStringLiteral("/dis-state"); }

    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(runtime()));
        ASSERT_TRUE(QDir().mkpath(journals()));
        ASSERT_TRUE(QDir().mkpath(rules()));
    }
    // Creates the journal on disk, because a record naming a file that does not exist reads back
    // as zero.
    QString journal(QString const& name)
    {
        QString const path = QDir(journals()).filePath(name);
        writeAll(path, "x");
        return path;
    }
};

} // namespace

TEST_F(StateFileTest, TheRecordIsByteExact)
{
    FileLogState state;
    state.mulCurrentAck = 0x0102030405060708ull;
    state.mulCurrentPosition = 0x1122334455667788ull;
    state.msCurrentFile = QStringLiteral("/j/f1");
    QByteArray const record = state.encode();
    ASSERT_EQ(record.size(), 272);
    // The numbers are stored low byte first, so 0x0102030405060708 begins with 08. The 21 bytes
    // are 8 + 8 + 5 for "/j/f1", which leaves 272 - 21 = 251 zero bytes.
    EXPECT_EQ(record.left(21).toHex(), QByteArray("0807060504030201"
                                                  "8877665544332211"
                                                  "2f6a2f6631"));
    EXPECT_EQ(record.mid(21), QByteArray(251, '\0'));
    FileLogState back;
    // The directory passed in must not matter here, since the record holds the full path.
    ASSERT_TRUE(back.decode(record, QStringLiteral("/elsewhere")));
    EXPECT_EQ(back, state);
    // One byte short of a record has to be refused.
    EXPECT_FALSE(back.decode(record.left(271), QString()));
}

TEST_F(StateFileTest, PathsOf255BytesRoundTripAndLongerOnesKeepTheBareName)
{
    // 255 bytes plus the terminator fill the field exactly.
    QString const dir = QStringLiteral("/") + QString(200, QLatin1Char('d'));
    // dir is 201 characters with its slash; another slash and 53 letters make 255. The path then
    // fills bytes 16 to 270 and the terminator is byte 271.
    QString const fits = dir + QStringLiteral("/") + QString(255 - 202, QLatin1Char('f'));
    ASSERT_EQ(fits.toLocal8Bit().size(), 255);
    FileLogState state;
    state.mulCurrentAck = 9;
    state.msCurrentFile = fits;
    QByteArray record = state.encode();
    EXPECT_EQ(record.mid(16, 255), fits.toLocal8Bit());
    EXPECT_EQ(record.at(271), '\0');
    FileLogState back;
    ASSERT_TRUE(back.decode(record, dir));
    EXPECT_EQ(back, state);

    // One letter more gives 201 + 1 + 54 = 256 bytes, leaving no room for the terminator.
    QString const longer = dir + QStringLiteral("/") + QString(54, QLatin1Char('g'));
    ASSERT_EQ(longer.toLocal8Bit().size(), 256);
    state.msCurrentFile = longer;
    record = state.encode();
    ASSERT_EQ(record.size(), 272);
    // Only the 54-letter name and its terminator are stored, so decoding needs the right directory
    // to rebuild the path.
    EXPECT_EQ(record.mid(16, 55), QString(54, QLatin1Char('g')).toLocal8Bit() + QByteArray(1, '\0'));
    ASSERT_TRUE(back.decode(record, dir));
    EXPECT_EQ(back.msCurrentFile, longer) << "resolved against the journal directory";
}

TEST_F(StateFileTest, AFreshNodeStartsFromZeroWithoutWarning)
{
    DistributorStateFile file(statePath(), DistributorStateFile::eFilesystem);
    ASSERT_TRUE(file.open());
    EXPECT_TRUE(QFile::exists(statePath()));
    // open() has just created the file and no rule set is installed, so the lack of a record is
    // normal and must not be logged.
    EXPECT_EQ(file.read(rules(), journals()), FileLogState());
    EXPECT_EQ(file.loggedMessages(), 0u);
    EXPECT_FALSE(file.lostState());
}

TEST_F(StateFileTest, WrittenRecordsAreReadBackAndReplaceTheFileWhole)
{
    DistributorStateFile file(statePath(), DistributorStateFile::eFilesystem);
    ASSERT_TRUE(file.open());
    FileLogState state;
    state.mulCurrentAck = 77;
    state.mulCurrentPosition = 4096;
    state.msCurrentFile = journal(QStringLiteral("00000001.log"));
    ASSERT_TRUE(file.write(state));
    EXPECT_EQ(readAll(statePath()), state.encode());
    EXPECT_FALSE(QFile::exists(Quarn::Platform::replaceFileTemporaryPath(statePath())));
    state.mulCurrentAck = 78;
    ASSERT_TRUE(file.writeFinal(state));
    // A second object has to take the state from disk, so this cannot pass on values the first one
    // remembers. It also shows that open() keeps an existing record.
    DistributorStateFile again(statePath(), DistributorStateFile::eFilesystem);
    ASSERT_TRUE(again.open());
    EXPECT_EQ(again.read(rules(), journals()), state);
    EXPECT_EQ(again.loggedMessages(), 0u);
    EXPECT_FALSE(again.lostState());
}

TEST_F(StateFileTest, AMissingJournalOrATornFileReadsAsZero)
{
    // An installed rule set is what makes an empty state file worth a warning; the fresh node
    // above has none and logs nothing.
    ASSERT_TRUE(QDir().mkpath(rules() + QStringLiteral("/ruleset1")));
    struct {
        char const* name;
        QByteArray bytes;
        unsigned warnings;
        bool lost;  // a record was there that cannot be resumed from
    } const cases[] = {
        {"torn", QByteArray(100, '\x05'), 1, true},
        {"too long", QByteArray(273, '\x05'), 1, true},
        {"empty, rules installed", QByteArray(), 1, false},
        {"journal gone", [] {
             // This record is well formed, so only the missing journal can cause the rejection.
             FileLogState gone;
             gone.mulCurrentAck = 5;
             gone.msCurrentFile = QStringLiteral("/nonexistent/journal.log");
             return gone.encode();
         }(), 1, true},
    };
    for (auto const& c : cases) {
        writeAll(statePath(), c.bytes);
        // A new object per case starts the message count at zero, so each expected count stands
        // alone.
        DistributorStateFile file(statePath(), DistributorStateFile::eFilesystem);
        ASSERT_TRUE(file.open()) << c.name;
        EXPECT_EQ(file.read(rules(), journals()), FileLogState()) << c.name;
        EXPECT_EQ(file.loggedMessages(), c.warnings) << c.name;
        EXPECT_EQ(file.lostState(), c.lost) << c.name;
    }
    // A torn file warns even on a node without rules.
    ASSERT_TRUE(QDir(rules() + QStringLiteral("/ruleset1")).removeRecursively());
    writeAll(statePath(), QByteArray(10, '\x01'));
    DistributorStateFile file(statePath(), DistributorStateFile::eFilesystem);
    EXPECT_EQ(file.read(rules(), journals()), FileLogState());
    EXPECT_EQ(file.loggedMessages(), 1u);
}

TEST_F(StateFileTest, AFailedWriteIsLoggedOnceAndRetried)
{
    DistributorStateFile file(statePath(), DistributorStateFile::eExchange);
    ASSERT_TRUE(file.open());
    FileLogState state;
    state.mulCurrentAck = 1;
    ASSERT_TRUE(file.write(state));
    QByteArray const before = readAll(statePath());
    // The directory goes away: nothing can be written.
    ASSERT_TRUE(QDir(runtime()).removeRecursively());
    // The changed ack makes the new record differ from the saved one, so the later comparison with
    // before proves that the retry reached the disk.
    state.mulCurrentAck = 2;
    EXPECT_FALSE(file.write(state));
    EXPECT_TRUE(file.retryPending());
    // The second failure in a row must leave the count at 1, or a lasting fault would log on every
    // attempt.
    EXPECT_FALSE(file.write(state));
    EXPECT_EQ(file.loggedMessages(), 1u);
    ASSERT_TRUE(QDir().mkpath(runtime()));
    // The same object recovers once the directory is back, without another open().
    EXPECT_TRUE(file.write(state));
    EXPECT_FALSE(file.retryPending());
    EXPECT_EQ(readAll(statePath()), state.encode());
    EXPECT_NE(readAll(statePath()), before);
    // A new failure after a success is logged again.
    ASSERT_TRUE(QDir(runtime()).removeRecursively());
    EXPECT_FALSE(file.write(state));
    EXPECT_EQ(file.loggedMessages(), 2u);
}

TEST_F(StateFileTest, OpenFailsWhereNoFileCanBeCreated)
{
    // Creating a file does not create its parent directories, so open() has to report failure
    // here.
    DistributorStateFile file(moDir.filePath(QStringLiteral("missing/dir/dis-state")), DistributorStateFile::eFilesystem);
    EXPECT_FALSE(file.open());
}
