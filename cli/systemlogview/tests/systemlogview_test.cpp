// systemlogview and logship against the real log keeper on a real hub:
// entries written with logship read back with each column choice, the
// levels logship gives, 5,000 entries in batches, no match, and both tools
// with the log keeper stopped; against a stand-in keeper, the reader's
// answers and reasons, and a keeper that never answers. The attachment check
// runs in-process.

#include "cli/common/tests/toolrun.h"
#include "cli/systemlogview/attachmentreader.h"
#include "logkeeper/tests/logkeepernode.h"

#include "baselibrary/buffer.h"
#include "baselibrary/results.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

QString const SYSTEMLOGVIEW = QStringLiteral(QUARN_SYSTEMLOGVIEW);
QString const LOGSHIP = QStringLiteral(QUARN_LOGSHIP);

// False also when fewer bytes were taken than given, so a test does not go on with a cut file.
bool write(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The records of the index in one category.
QList<IndexRecord> inCategory(QList<IndexRecord> const& all, QString const& category)
{
    QList<IndexRecord> found;
    for (IndexRecord const& record : all) {
        if (record.value(LogFields::CATEGORY) == category)
            found.append(record);
    }
    return found;
}

// A wait condition that never holds, for the search server's calls.
class Never : public Quarn::MsgCondition {
public:
    bool done() override { return false; }
};

} // namespace

// Sets up a blob folder with one good file, two files beside the folder, and links that lead out
// by a file, out by a folder, and in from outside. Each case then pairs a path with the result and
// the contents it must leave.
TEST(AttachmentReaderTest, ReadsOnlyRegularFilesInsideTheFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const root = dir.path();
    QString const blob = root + QStringLiteral("/blob");
    ASSERT_TRUE(QDir().mkpath(blob + QStringLiteral("/hosta@0001")));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/elsewhere")));
    ASSERT_TRUE(write(blob + QStringLiteral("/hosta@0001/1.txt"), "inside"));
    ASSERT_TRUE(write(root + QStringLiteral("/secret.txt"), "secret"));
    ASSERT_TRUE(write(root + QStringLiteral("/elsewhere/2.txt"), "elsewhere"));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/secret.txt"), blob + QStringLiteral("/hosta@0001/link.txt")));
    // Here the link is a folder in the middle of the path. Resolving the parent turns /blob/out
    // into /elsewhere, so the prefix check refuses it before anything is opened.
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/elsewhere"), blob + QStringLiteral("/out")));
    // The reverse direction: the target lies inside, but the link's own parent is the root folder,
    // and that parent decides.
    ASSERT_TRUE(QFile::link(blob + QStringLiteral("/hosta@0001/1.txt"), root + QStringLiteral("/in.txt")));

    // Built after the folders exist, since the constructor resolves the folder once and would
    // otherwise keep an empty path.
    AttachmentReader const reader(blob);
    struct CaseS {
        char const* mpcName;
        QString msPath;
        // Outside and unreadable depend on the order of the checks: /blobx does not exist, so its
        // parent fails to resolve and the result is unreadable before any comparison. The folder
        // hosta@0001 has blob itself as parent, passes the comparison and fails later, as it is no
        // regular file.
        AttachmentReader::ResultE meResult;
        QByteArray mqContents;
    } const cases[] = {
        {"a file inside the folder", blob + QStringLiteral("/hosta@0001/1.txt"), AttachmentReader::eResultRead,
         "inside"},
        {"inside through a dot folder", blob + QStringLiteral("/./hosta@0001/1.txt"), AttachmentReader::eResultRead,
         "inside"},
        {"\"..\" leading out", blob + QStringLiteral("/hosta@0001/../../secret.txt"), AttachmentReader::eResultOutside,
         ""},
        {"\"..\" staying inside", blob + QStringLiteral("/hosta@0001/../hosta@0001/1.txt"),
         AttachmentReader::eResultRead, "inside"},
        {"a file link leading out", blob + QStringLiteral("/hosta@0001/link.txt"), AttachmentReader::eResultOutside,
         ""},
        {"a folder link leading out", blob + QStringLiteral("/out/2.txt"), AttachmentReader::eResultOutside, ""},
        {"a link from outside to a file inside", root + QStringLiteral("/in.txt"), AttachmentReader::eResultOutside,
         ""},
        {"a file outside", root + QStringLiteral("/secret.txt"), AttachmentReader::eResultOutside, ""},
        {"the folder's neighbour of a like name", root + QStringLiteral("/blobx/1.txt"),
         AttachmentReader::eResultUnreadable, ""},
        {"a relative path", QStringLiteral("secret.txt"), AttachmentReader::eResultOutside, ""},
        {"a missing file inside", blob + QStringLiteral("/hosta@0001/none.txt"), AttachmentReader::eResultUnreadable,
         ""},
        {"a folder inside", blob + QStringLiteral("/hosta@0001"), AttachmentReader::eResultUnreadable, ""},
        {"the empty path", QString(), AttachmentReader::eResultOutside, ""},
    };
    for (CaseS const& c : cases) {
        // The old contents show that read() clears the array on refusals too; a case that expects
        // empty contents would otherwise see "stale".
        QByteArray contents = "stale";
        EXPECT_EQ(reader.read(c.msPath, contents), c.meResult) << c.mpcName;
        EXPECT_EQ(contents, c.mqContents) << c.mpcName;
    }

    // A folder that does not exist admits nothing.
    QByteArray contents;
    // The path itself is good and readable; the empty resolved folder alone makes read() refuse it
    // at its first check.
    EXPECT_EQ(AttachmentReader(root + QStringLiteral("/none")).read(blob + QStringLiteral("/hosta@0001/1.txt"),
                                                                     contents),
              AttachmentReader::eResultOutside);
}

// Runs the real tools as processes against a real hub and log keeper. The steps build on each
// other: later ones count on the entries written before, and the keeper is stopped last because
// nothing can be read after that.
TEST(SystemLogViewTest, ReadsWhatLogshipWroteThroughTheLogKeeper)
{
    LogKeeperNode node;
    ASSERT_TRUE(node.start());
    // Carries the settings that lead the started tools to this test's hub.
    QProcessEnvironment const environment = node.node().environment();
    auto run = [&environment](QString const& program, QStringList const& arguments) {
        return runTool(program, arguments, environment);
    };

    ToolRunS const shipped = run(LOGSHIP, {QStringLiteral("-m"), QStringLiteral("hello"), QStringLiteral("-c"),
                                           QStringLiteral("Test"), QStringLiteral("-l"), QStringLiteral("3")});
    ASSERT_EQ(shipped.miCode, 0) << shipped.mqError.constData();
    EXPECT_TRUE(shipped.mqOut.isEmpty());
    // logship's levels: 2 to 4 as given, any other number a notice.
    for (QString const& level : {QStringLiteral("0"), QStringLiteral("5"), QStringLiteral("-1"), QStringLiteral("4")}) {
        // The level is joined to its option with "=", so that "-1" is read as a value and not as
        // an option of its own.
        ToolRunS const result =
            run(LOGSHIP, {QStringLiteral("-m"), QStringLiteral("level ") + level, QStringLiteral("-c"),
                          QStringLiteral("Levels"), QStringLiteral("--level=") + level});
        ASSERT_EQ(result.miCode, 0) << result.mqError.constData();
    }
    // Only a category: nothing is sent.
    ToolRunS const noMessage = run(LOGSHIP, {QStringLiteral("-c"), QStringLiteral("Levels")});
    // This run also uses the category Levels; had it sent an entry, the count of four awaited
    // below would be wrong.
    EXPECT_EQ(noMessage.miCode, 1);
    EXPECT_EQ(noMessage.mqError, "A message (-m) must be present to send a log message\n");
    EXPECT_TRUE(noMessage.mqOut.isEmpty());

    IndexRecord hello;
    // The tools end before their entries are sure to be in the index, so the records are polled
    // until one Test entry and the four Levels entries, sent with 0, 5, -1 and 4, are there.
    ASSERT_TRUE(node.waitForRecords([&](QList<IndexRecord> const& all) {
        QList<IndexRecord> const test = inCategory(all, QStringLiteral("Test"));
        if (test.size() != 1 || inCategory(all, QStringLiteral("Levels")).size() != 4)
            return false;
        // Kept from inside the poll, so the record checked below is the one that satisfied the
        // wait.
        hello = test.first();
        return true;
    }));
    QByteArray const sequence = hello.value(LogFields::SEQUENCE_NUMBER).toUtf8();
    EXPECT_EQ(hello.value(LogFields::LEVEL).toUInt(), 3u);
    // The date is asked for by naming its field in a query of its own, and then picked out by
    // category.
    QList<IndexRecord> const dates = inCategory(node.records({LogFields::MASTER_DATE}), QStringLiteral("Test"));
    ASSERT_EQ(dates.size(), 1);
    qint64 const seconds = dates.first().value(LogFields::MASTER_DATE).toLongLong();
    // A missing or unreadable date converts to 0 and would make the comparisons of the date
    // columns meaningless.
    ASSERT_GT(seconds, 0);

    struct CaseS {
        char const* mpcName;
        QStringList mtArguments;
        // The exact output, including the blank after each column. The acknowledgement and
        // attachment case shows it best: two empty values leave two blanks and nothing else.
        QByteArray mqOut;
    } const cases[] = {
        {"sequence number and message", {QStringLiteral("-c"), QStringLiteral("Test"), QStringLiteral("-C"),
                                         QStringLiteral("sm")},
         sequence + " hello \n"},
        {"no column", {QStringLiteral("-c"), QStringLiteral("Test"), QStringLiteral("-C"), QString()}, "\n"},
        {"capitals only", {QStringLiteral("-c"), QStringLiteral("Test"), QStringLiteral("--Columns=SM")}, "\n"},
        {"source, category and level", {QStringLiteral("-c"), QStringLiteral("Test"), QStringLiteral("-C"),
                                        QStringLiteral("ncl")},
         "hostlk Test 3 \n"},
        // Not yet acknowledged: an empty value; no attachment.
        {"acknowledgement and attachment", {QStringLiteral("-c"), QStringLiteral("Test"), QStringLiteral("-C"),
                                            QStringLiteral("ea"), QStringLiteral("-p")},
         "  \n"},
        // The default level bound is 2: the notices stay out; newest first.
        {"level 2 and above", {QStringLiteral("-c"), QStringLiteral("Levels"), QStringLiteral("-C"),
                               QStringLiteral("lm")},
         "4 level 4 \n"},
        {"every level", {QStringLiteral("-c"), QStringLiteral("Levels"), QStringLiteral("-l"), QStringLiteral("1"),
                         QStringLiteral("-C"), QStringLiteral("lm")},
         "4 level 4 \n1 level -1 \n1 level 5 \n1 level 0 \n"},
        {"a sequence bound", {QStringLiteral("-c"), QStringLiteral("Test"), QStringLiteral("-n"),
                              QString::fromUtf8(sequence), QStringLiteral("-N"), QString::fromUtf8(sequence),
                              QStringLiteral("-C"), QStringLiteral("m")},
         "hello \n"},
        {"a source by its node name", {QStringLiteral("-s"), QStringLiteral("hostlk"), QStringLiteral("-c"),
                                       QStringLiteral("Test"), QStringLiteral("-C"), QStringLiteral("m")},
         "hello \n"},
        {"a listed source without such entries", {QStringLiteral("-s"), QStringLiteral("hostlk"), QStringLiteral("-c"),
                                                  QStringLiteral("Nothing")},
         "No match found\n"},
        {"unacknowledged only", {QStringLiteral("-u"), QStringLiteral("-c"), QStringLiteral("Test"),
                                 QStringLiteral("-C"), QStringLiteral("m")},
         "hello \n"},
        {"no match", {QStringLiteral("-c"), QStringLiteral("Nothing")}, "No match found\n"},
    };
    // "No match found" is among these cases, so an empty result for a listed source or for no
    // source counts as success, with code 0 and nothing on the error stream.
    for (CaseS const& c : cases) {
        ToolRunS const result = run(SYSTEMLOGVIEW, c.mtArguments);
        EXPECT_EQ(result.miCode, 0) << c.mpcName << ": " << result.mqError.constData();
        EXPECT_EQ(result.mqOut, c.mqOut) << c.mpcName;
        EXPECT_TRUE(result.mqError.isEmpty()) << c.mpcName << ": " << result.mqError.constData();
    }

    // A source that no entry comes from and no node is named after: a
    // mistyped name, which is said, never taken for an empty log.
    for (QString const& ghost : {QStringLiteral("host"), QStringLiteral("ghost@0001")}) {
        // The name "host" is the beginning of the real node name hostlk, so this also shows that a
        // part of a name does not count as a match; "ghost@0001" has the full form of a machine
        // name.
        ToolRunS const unknown = run(SYSTEMLOGVIEW, {QStringLiteral("-s"), ghost, QStringLiteral("-c"),
                                                     QStringLiteral("Test")});
        EXPECT_EQ(unknown.miCode, 1) << ghost.toStdString();
        EXPECT_TRUE(unknown.mqOut.isEmpty()) << unknown.mqOut.constData();
        EXPECT_EQ(unknown.mqError.toStdString(),
                  "Unknown node " + ghost.toStdString() +
                      ": no entry comes from it, and no node of that name is listed (adminnode -l lists the nodes)\n");
    }

    // The date and time columns split the stamp, the seconds since the epoch
    // the index keeps, in local time.
    QDateTime const stamp = QDateTime::fromSecsSinceEpoch(seconds);
    ToolRunS const dated = run(SYSTEMLOGVIEW, {QStringLiteral("-c"), QStringLiteral("Test"), QStringLiteral("-C"),
                                               QStringLiteral("dt")});
    EXPECT_EQ(dated.miCode, 0);
    // The blank between date and time is the one that ends the date column, and the one before the
    // line end closes the time column.
    EXPECT_EQ(QString::fromUtf8(dated.mqOut), stamp.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss \n")));
    // Every column.
    ToolRunS const whole = run(SYSTEMLOGVIEW, {QStringLiteral("-c"), QStringLiteral("Test")});
    // Three blanks follow the message: one ends its own column, and the empty acknowledgement and
    // the empty attachment list add one each.
    EXPECT_EQ(QString::fromUtf8(whole.mqOut),
              QString::fromUtf8(sequence) + stamp.toString(QStringLiteral(" yyyy-MM-dd HH:mm:ss ")) +
                  QStringLiteral("hostlk Test 3 hello   \n"));

    // Many entries, sent as fast as the client can: the log keeper takes
    // those that arrive together into its queue as one group. They come to
    // the tool in batches of a hundred, each acknowledged; all are printed,
    // newest first.
    int const many = 5000;
    for (int i = 1; i <= many; ++i)
        node.log(QStringLiteral("Many"), eLogLevelWarning, QStringLiteral("entry %1").arg(i));
    // Without this wait the tool could read an index that still lacks the last entries, and the
    // count of lines would vary from run to run.
    ASSERT_TRUE(node.waitForCount(QStringLiteral("Many"), many));
    ToolRunS const batches = run(SYSTEMLOGVIEW, {QStringLiteral("-c"), QStringLiteral("Many"), QStringLiteral("-C"),
                                                 QStringLiteral("sm")});
    EXPECT_EQ(batches.miCode, 0) << batches.mqError.constData();
    // The output ends with a line end, so the split gives one empty piece after the last line.
    // Taking it off checks that end and leaves one piece per entry.
    QList<QByteArray> lines = batches.mqOut.split('\n');
    ASSERT_EQ(lines.takeLast(), QByteArray());
    ASSERT_EQ(lines.size(), many);
    unsigned long long previous = 0;
    for (int i = 0; i < many; ++i) {
        QList<QByteArray> const words = lines[i].split(' ');
        // A line such as "812 entry 5000 " splits into the number, "entry", the index and an empty
        // piece after the closing blank, which makes four.
        ASSERT_EQ(words.size(), 4) << lines[i].constData();
        unsigned long long const number = words[0].toULongLong();
        ASSERT_EQ(words[2], QByteArray::number(many - i)) << lines[i].constData();
        // The sequence numbers fall by exactly one from line to line, which rules out a lost or
        // repeated entry at the border of two batches.
        if (i > 0)
            ASSERT_EQ(number + 1, previous) << lines[i].constData();
        previous = number;
    }

    // Attachments: a text the log keeper saved is printed; names a record
    // could carry that lead out of the attachment folder are skipped, each
    // with a line.
    Quarn::XmlList text;
    text.set(QStringLiteral("Category"), QStringLiteral("Attach"), Quarn::XmlList::eSetCreate);
    text.set(QStringLiteral("Source"), node.machine(), Quarn::XmlList::eSetCreate);
    text.set(QStringLiteral("Level"), 3u, Quarn::XmlList::eSetCreate);
    // The argument names the placeholder %1p, and the field of that name set next carries the text
    // that the log keeper saves as an attachment.
    text.set(QStringLiteral("Arg"), QStringLiteral("with a text %1p"), Quarn::XmlList::eSetCreate);
    text.set(QStringLiteral("%1p"), QStringLiteral("attached text"), Quarn::XmlList::eSetCreate);
    ASSERT_TRUE(Quarn::Msg(node.keeperAddress(), QStringLiteral("LogKeeperWriteLog"), text).send(true));
    IndexRecord attached;
    ASSERT_TRUE(node.waitForRecords([&](QList<IndexRecord> const& all) {
        QList<IndexRecord> const found = inCategory(all, QStringLiteral("Attach"));
        if (found.size() != 1)
            return false;
        attached = found.first();
        return true;
    }));
    QString const files = attached.value(LogFields::CONTEXT_FILE_LIST);
    // The tool drops the piece after the last semicolon, so its splitting relies on a list that
    // ends with one.
    ASSERT_TRUE(files.endsWith(QLatin1Char(';'))) << files.toStdString();
    ToolRunS const printed = run(SYSTEMLOGVIEW, {QStringLiteral("-c"), QStringLiteral("Attach"), QStringLiteral("-C"),
                                                 QStringLiteral("a"), QStringLiteral("-p")});
    EXPECT_EQ(printed.miCode, 0) << printed.mqError.constData();
    // The list prints first as a column, then the contents of the file as a further field, each
    // with its blank.
    EXPECT_EQ(QString::fromUtf8(printed.mqOut), files + QStringLiteral(" attached text \n"));
    EXPECT_TRUE(printed.mqError.isEmpty()) << printed.mqError.constData();
    // Without the attachment column "Print" shows nothing.
    ToolRunS const hidden = run(SYSTEMLOGVIEW, {QStringLiteral("-c"), QStringLiteral("Attach"), QStringLiteral("-C"),
                                                QStringLiteral("l"), QStringLiteral("-p")});
    EXPECT_EQ(hidden.mqOut, "3 \n");

    // The file lies beside the blob folder, two levels above the machine's folder, which is where
    // "../../victim.txt" leads from there.
    QString const victim = node.saves() + QStringLiteral("/victim.txt");
    QString const machineFolder = node.saves() + QStringLiteral("/blob/") + node.machine();
    ASSERT_TRUE(write(victim, "victim"));
    // The link lies inside the attachment folder and passes the folder check; the refusal comes
    // from the open that does not follow links.
    ASSERT_TRUE(QFile::link(victim, machineFolder + QStringLiteral("/link.txt")));
    // Three ways out in one list: a relative name that climbs, an absolute path, and a plain name
    // that is a link.
    QString const forgedFiles = QStringLiteral("../../victim.txt;%1;link.txt;").arg(victim);
    {
        Never never;
        Quarn::LuceneComm index;
        ASSERT_TRUE(index.connect(never, LogFields::options(), node.lucenePort(), false));
        // The record is written straight into the index, so its file list is exactly the forged
        // one and not one that the log keeper made.
        Quarn::LuceneComm::Command select(LogFields::options());
        select.addIndexList(Quarn::LuceneComm::OPEN_CREATE,
                            QStringList{node.saves() + QStringLiteral("/LogMessageIndex/")});
        ASSERT_TRUE(index.indexSelect(never, select, true));
        Quarn::LuceneComm::Command add(LogFields::options());
        add.addField(LogFields::SEQUENCE_NUMBER, 900000ull, QString());
        add.addField(LogFields::MASTER_DATE, 1u, QString());
        add.addField(LogFields::SOURCE, node.machine(), QString());
        add.addField(LogFields::CATEGORY, QStringLiteral("Forged"), QString());
        // Level 3 passes the tool's default bound of 2, so the run below needs no level option.
        add.addField(LogFields::LEVEL, 3u, QString());
        add.addField(LogFields::CONTEXT_FILE_LIST, forgedFiles, QString());
        add.addField(LogFields::LOG, QStringLiteral("forged"), QString());
        ASSERT_TRUE(index.indexAdd(never, add, true));
        // The index is closed and the connection given up before the tool runs and reads the
        // record through the log keeper.
        ASSERT_TRUE(index.indexClose(never, true));
        index.disconnect(false);
    }
    ToolRunS const forged = run(SYSTEMLOGVIEW, {QStringLiteral("-c"), QStringLiteral("Forged"), QStringLiteral("-C"),
                                                QStringLiteral("ma"), QStringLiteral("-p")});
    // A skipped attachment is reported but is no failure: the entry still prints and the exit code
    // stays 0.
    EXPECT_EQ(forged.miCode, 0) << forged.mqError.constData();
    EXPECT_EQ(QString::fromUtf8(forged.mqOut), QStringLiteral("forged ") + forgedFiles + QStringLiteral(" \n"));
    QByteArray const skipped = "Skipped attachment outside the log keeper's attachment folder: ";
    // The lines keep the order of the list and give each name as the record has it, not the path
    // made from it.
    EXPECT_EQ(forged.mqError, skipped + "../../victim.txt\n" + skipped + victim.toUtf8() + "\n" + skipped +
                                  "link.txt\n");

    // With the log keeper stopped: help of both, and no reader.
    node.killKeeper();
    // Asking for help must not depend on a running log keeper.
    for (QString const& program : {SYSTEMLOGVIEW, LOGSHIP}) {
        ToolRunS const help = run(program, {QStringLiteral("--help")});
        EXPECT_EQ(help.miCode, 0) << program.toStdString();
        EXPECT_TRUE(help.mqOut.contains("Display help")) << help.mqOut.constData();
        EXPECT_TRUE(help.mqError.isEmpty()) << help.mqError.constData();
    }
    ToolRunS const stopped = run(SYSTEMLOGVIEW, {QStringLiteral("-c"), QStringLiteral("Test")});
    EXPECT_EQ(stopped.miCode, 1);
    // The exit notice or the returned request ends the handshake without a line of its own, so
    // this one line from view() is all that appears.
    EXPECT_EQ(stopped.mqError, "Unable to communicate with read handler\n");
    EXPECT_TRUE(stopped.mqOut.isEmpty()) << stopped.mqOut.constData();
}

// Holds the tool in the middle of printing by leaving its output unread, stops the log keeper,
// then reads the rest. The tool must finish the batch it holds, say which side ended and give code
// 1.
TEST(SystemLogViewTest, EndsWhenTheLogKeeperEndsBetweenBatches)
{
    LogKeeperNode node;
    ASSERT_TRUE(node.start());
    // Two batches of long entries: the first alone fills the pipe, so the
    // tool is still printing it when the log keeper goes.
    int const count = 150;
    // Each line is a little over 1,000 bytes, so the first hundred come to more than 100,000
    // bytes, while a Linux pipe holds 65,536 by default.
    QString const filler(1000, QLatin1Char('x'));
    for (int i = 1; i <= count; ++i)
        node.log(QStringLiteral("Long"), eLogLevelWarning, QStringLiteral("%1 %2").arg(i).arg(filler));
    ASSERT_TRUE(node.waitForRecords(
        [&](QList<IndexRecord> const& all) { return inCategory(all, QStringLiteral("Long")).size() == count; }));

    // The tool writes into a pipe that this test reads only when told.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The error stream goes to a file, so it can be read after the end and cannot block the tool
    // on a second pipe.
    QByteArray const errorPath = QFile::encodeName(dir.filePath(QStringLiteral("stderr")));
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: the write end is first copied to standard output and then closed under
    // its old number. The child also closes the read end, so this test is the pipe's one reader.
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe[0]);
    posix_spawn_file_actions_addclose(&actions, pipe[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QByteArray const program = QFile::encodeName(SYSTEMLOGVIEW);
    std::vector<QByteArray> const words{program, "-c", "Long", "-C", "m"};
    std::vector<char*> argv;
    // argv holds bare pointers into the byte arrays of words, which therefore has to stay alive
    // and unchanged until the spawn; settings and envp work the same way.
    for (QByteArray const& word : words)
        argv.push_back(const_cast<char*>(word.constData()));
    // posix_spawn finds the end of the list by this null pointer, as it does for envp below.
    argv.push_back(nullptr);
    std::vector<QByteArray> settings;
    for (QString const& setting : node.node().environment().toStringList())
        settings.push_back(setting.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray const& setting : settings)
        envp.push_back(const_cast<char*>(setting.constData()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    int const spawned = ::posix_spawn(&pid, program.constData(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    // The parent's write end was closed just before: as long as it stayed open, the read loop
    // below would see no end of file.
    ASSERT_EQ(spawned, 0);
    // The first byte: the tool holds the first batch and prints it.
    char first = 0;
    ASSERT_EQ(::read(pipe[0], &first, 1), 1);
    node.killKeeper();
    QByteArray out(1, first);
    char buffer[65536];
    // Runs until the tool closes its output. It has to come before waitpid(): a tool blocked on
    // the full pipe could not end, and the two would wait for each other.
    for (ssize_t count; (count = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, count);
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    QFile errorFile(dir.filePath(QStringLiteral("stderr")));
    ASSERT_TRUE(errorFile.open(QIODevice::ReadOnly));
    QByteArray const error = errorFile.readAll();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << error.constData();
    // Reader and keeper go at nearly the same time, and the tool keeps the first notice it gets,
    // so either line is right.
    EXPECT_TRUE(error == "The log reader has ended\n" || error == "The log keeper has ended\n") << error.constData();
    // The first batch, whole (the second too, were the pipe larger than it).
    EXPECT_GE(out.count('\n'), 100);
    EXPECT_LE(out.count('\n'), count);
}

namespace {

// A stand-in log keeper on a thread of its own, attached to the node's hub
// under the keeper's name: it answers a reader request with its reader
// reply, takes the filter, posts the batches it was given (raw data; an
// empty buffer is a batch that does not unpack), each after the last one was
// acknowledged, and ends with the reason it was given. Refusing, it answers
// the request with the finished post at once, as the log keeper does when it
// has no index to read; silent, it takes the request and never answers.
class StandInKeeper {
public:
    // Chooses the answer to the reader request: the reply, a finished post with an error reason,
    // or nothing.
    enum HandshakeE { eHandshakeReply = 0, eHandshakeRefuse = 1, eHandshakeSilent = 2 };

    // Returns once the thread has attached or given up, so a tool started afterwards finds the
    // name in place. The caller has to check attached(), because a failed attach returns as well.
    StandInKeeper(QList<QByteArray> const& batches, QString const& reason, HandshakeE handshake)
        : mtBatches(batches), msReason(reason), meHandshake(handshake)
    {
        moThread = std::thread([this] { serve(); });
        std::unique_lock<std::mutex> lock(moMutex);
        // The predicate covers a thread that was ready before this wait began, as well as a wakeup
        // without cause.
        moReady.wait(lock, [this] { return mbStarted; });
    }

    ~StandInKeeper()
    {
        // The flag goes first: serve() leaves its loop on it, and the join would otherwise not
        // return. The join also keeps the members alive until the thread has stopped using them.
        mbStop = true;
        moThread.join();
    }

    bool attached() const { return mbAttached; }
    // Read on the test's thread while serve() counts on its own, hence the atomic counters.
    int acknowledged() const { return miAcknowledged; }
    int requests() const { return miRequests; }

private:
    class Stopping : public Quarn::MsgCondition {
    public:
        explicit Stopping(std::atomic<bool> const& stop) : moStop(stop) {}
        // Once true it stays true; the flag itself is set from the other thread.
        bool done() override { return mbDone = mbDone || moStop; }

    private:
        std::atomic<bool> const& moStop;
    };

    // With raw data the message carries the batch and an empty body. The reason goes into the body
    // of the finished post alone, and an empty reason is sent as an empty field.
    void send(Quarn::MsgAddress const& to, QString const& name, QString const& cookie, QByteArray const* raw,
              QString const& reason)
    {
        Quarn::XmlList body;
        if (!raw && name == QStringLiteral("LogKeeperFinishedSendingMessages"))
            body.set(QStringLiteral("Reason"), reason, Quarn::XmlList::eSetCreate);
        Quarn::Msg message(to, name, body, Quarn::eMsgDoNotCompress);
        // The viewer's own cookie goes back with each message; the tool ignores messages that
        // carry another.
        message.setCookie(cookie);
        if (raw) {
            message.rawData(boost::make_shared<Quarn::Buffer>(*raw));
        }
        message.send(true);
    }

    // Sends exactly one message per call, and each call is set off by a message of the tool. With
    // two batches the filter brings the first, the first acknowledgement the second, and the
    // second acknowledgement the finished post.
    void next()
    {
        if (miSent < mtBatches.size()) {
            QByteArray const batch = mtBatches[miSent++];
            send(moViewer, QStringLiteral("LogKeeperLogPost"), msCookie, &batch, QString());
        } else {
            send(moViewer, QStringLiteral("LogKeeperFinishedSendingMessages"), msCookie, nullptr, msReason);
        }
    }

    void serve()
    {
        // The hub lets the name go only once it has seen the previous
        // stand-in's link close: the attach is tried again for a while.
        std::unique_ptr<Quarn::Context> context;
        QDeadlineTimer const deadline(30000);
        do {
            context = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached,
                                                       Quarn::Context::eDoNotWaitAtStartOfDay,
                                                       QStringLiteral("Stand-in keeper"), QStringLiteral("LogKeeper"),
                                                       QString());
            if (*context)
                break;
            // The failed context is given up before the pause, so the next attempt starts afresh;
            // after the deadline the pointer stays empty and mbAttached becomes false.
            context.reset();
            QThread::msleep(50);
        } while (!deadline.hasExpired());
        // Set before mbStarted, so the constructor cannot return while attached() still has its
        // starting value.
        mbAttached = static_cast<bool>(context);
        {
            // Done for a failed attach too, as the constructor would otherwise wait for ever.
            std::lock_guard<std::mutex> lock(moMutex);
            mbStarted = true;
        }
        moReady.notify_all();
        if (!mbAttached)
            return;
        auto handler = [this](Quarn::Msg const& msg) {
            if (msg.name() == QStringLiteral("LogKeeperStartReaderRequest")) {
                // Counted even when no answer follows, so the silent case can show that the tool
                // asked once and did not repeat its request.
                ++miRequests;
                // Kept from the request, since the later messages go back to this address with
                // this cookie.
                moViewer = msg.source();
                msCookie = msg.getCookie();
                if (meHandshake == eHandshakeReply)
                    send(moViewer, QStringLiteral("LogKeeperStartReaderReply"), msCookie, nullptr, QString());
                else if (meHandshake == eHandshakeRefuse)
                    send(moViewer, QStringLiteral("LogKeeperFinishedSendingMessages"), msCookie, nullptr,
                         QStringLiteral("LogKeeperErrorGettingLog"));
            } else if (msg.name() == QStringLiteral("LogKeeperChangeFilterPost")) {
                next();
            } else if (msg.name() == QStringLiteral("LogKeeperAcked")) {
                ++miAcknowledged;
                next();
            }
            return Quarn::eMsgResultHandled;
        };
        Quarn::MsgHandlerPointer const pointer(new Quarn::MsgHandlerFunction(handler));
        for (char const* name : {"LogKeeperStartReaderRequest", "LogKeeperChangeFilterPost", "LogKeeperAcked"})
            Quarn::Msg::addHandler(QString::fromLatin1(name), pointer);
        Stopping stopping(mbStop);
        // The wait is limited to a second and repeated, so the stop flag is looked at again even
        // when no message arrives.
        while (!mbStop)
            Quarn::Msg::wait(stopping, 1);
    }

    QList<QByteArray> mtBatches;
    QString msReason;
    HandshakeE meHandshake;
    // The viewer, its cookie and miSent are used on the serving thread alone and need no lock.
    Quarn::MsgAddress moViewer;
    QString msCookie;
    qsizetype miSent = 0;
    std::atomic<int> miAcknowledged{0};
    std::atomic<int> miRequests{0};
    std::atomic<bool> mbStop{false};
    std::atomic<bool> mbAttached{false};
    // Guarded by moMutex, as the condition variable's predicate reads it on the other thread.
    bool mbStarted = false;
    std::mutex moMutex;
    std::condition_variable moReady;
    std::thread moThread;
};

// Makes the raw data of one batch, in the form the tool unpacks in printBatch(). A field left out
// of the list is absent from the entry, which lets a case test missing values.
QByteArray packed(std::initializer_list<std::initializer_list<std::pair<char const*, char const*>>> entries)
{
    Quarn::Results results;
    for (auto const& fields : entries) {
        Quarn::Results::Result entry;
        for (auto const& [name, value] : fields)
            entry.add(QString::fromLatin1(name), QString::fromUtf8(value));
        results.add(entry);
    }
    boost::shared_ptr<Quarn::Buffer> const buffer = results.pack();
    // Copies the bytes, as the packed buffer goes away with this function.
    return QByteArray(reinterpret_cast<char const*>(buffer->data()), static_cast<qsizetype>(buffer->size()));
}

} // namespace

TEST(SystemLogViewTest, PrintsTheReadersEntriesAndReasonsAsTheyCome)
{
    LogKeeperNode node;
    ASSERT_TRUE(node.start());
    node.killKeeper();
    QProcessEnvironment const environment = node.node().environment();

    // The second entry has a text for each number, so both print as 0, and a stamp of 12
    // characters: the date is the first six, 202603, shown as "2026-03-", and the time is 14xx,
    // shown as "14:xx:". Category, message, acknowledgement and attachments are absent and leave
    // their blanks.
    QByteArray const entries =
        packed({{{"SequenceNumber", "17"}, {"MasterDate", "20260319140502"}, {"Source", "web@0002"},
                 {"Category", "Disk"}, {"Level", "4"}, {"Log", "disk full"}, {"ErrorClear", "cleared by admin"},
                 {"ContextFileList", ""}},
                {{"SequenceNumber", "x"}, {"MasterDate", "2026031914xx"}, {"Source", "plain"}, {"Level", "high"}}});
    struct CaseS {
        char const* mpcName;
        QList<QByteArray> mtBatches;
        QString msReason;
        StandInKeeper::HandshakeE meHandshake;
        int miCode;
        QByteArray mqOut;
        QByteArray mqError;
        // Equals the number of batches sent, the one that does not unpack included; ends without a
        // batch expect 0.
        int miAcknowledged;
    } const cases[] = {
        {"a 14-digit stamp, a node name, the acknowledgement as stored; a short stamp and no numbers",
         {entries}, QStringLiteral("LogKeeperSuccess"), StandInKeeper::eHandshakeReply, 0,
         "17 2026-03-19 14:05:02 web Disk 4 disk full cleared by admin  \n"
         "0 2026-03- 14:xx: plain  0    \n",
         "", 1},
        {"a batch that does not unpack is still acknowledged", {QByteArray("\xff\xff\xff\xff", 4), entries},
         QString(), StandInKeeper::eHandshakeReply, 0,
         "17 2026-03-19 14:05:02 web Disk 4 disk full cleared by admin  \n"
         "0 2026-03- 14:xx: plain  0    \n",
         "", 2},
        {"no match", {}, QStringLiteral("LogKeeperNoMatchFound"), StandInKeeper::eHandshakeReply, 0,
         "No match found\n", "", 0},
        // The attachments have their column: the message leaves out the
        // log keeper's marks for them.
        {"an attachment's marks are left out of the message",
         {packed({{{"SequenceNumber", "18"}, {"MasterDate", "20260319140502"}, {"Source", "web@0002"},
                   {"Category", "Restore"}, {"Level", "2"},
                   {"Log", "Restore request received from main ui, (Attachment 1) *** Attachment count: 1 ***"},
                   {"ErrorClear", ""}, {"ContextFileList", "1773929102000.txt;"}}})},
         QStringLiteral("LogKeeperSuccess"), StandInKeeper::eHandshakeReply, 0,
         "18 2026-03-19 14:05:02 web Restore 2 Restore request received from main ui  1773929102000.txt; \n", "", 1},
        {"an error getting the log", {}, QStringLiteral("LogKeeperErrorGettingLog"), StandInKeeper::eHandshakeReply,
         1, "", "Error getting log messages\n", 0},
        {"an error searching", {entries}, QStringLiteral("LogKeeperErrorSearchingDb"),
         StandInKeeper::eHandshakeReply, 1,
         "17 2026-03-19 14:05:02 web Disk 4 disk full cleared by admin  \n"
         "0 2026-03- 14:xx: plain  0    \n",
         "Error querying log messages with given parameters\n", 1},
        {"no index to read", {}, QString(), StandInKeeper::eHandshakeRefuse, 1, "", "Error getting log messages\n",
         0},
        // The tool waits its ten seconds for the reader's answer, then gives
        // up with the line it gives when no log keeper runs.
        {"a log keeper that never answers", {}, QString(), StandInKeeper::eHandshakeSilent, 1, "",
         "Unable to communicate with read handler\n", 0},
    };
    for (CaseS const& c : cases) {
        StandInKeeper keeper(c.mtBatches, c.msReason, c.meHandshake);
        ASSERT_TRUE(keeper.attached()) << c.mpcName;
        QElapsedTimer timer;
        timer.start();
        ToolRunS const result = runTool(SYSTEMLOGVIEW, {QStringLiteral("-l"), QStringLiteral("1")}, environment);
        qint64 const elapsed = timer.elapsed();
        EXPECT_EQ(keeper.requests(), 1) << c.mpcName;
        // Half a second below the ten of the handshake, to allow for differences between the
        // clocks and timers of the two processes.
        if (c.meHandshake == StandInKeeper::eHandshakeSilent)
            EXPECT_GE(elapsed, 9500) << c.mpcName;
        EXPECT_EQ(result.miCode, c.miCode) << c.mpcName;
        EXPECT_EQ(result.mqOut, c.mqOut) << c.mpcName;
        EXPECT_EQ(result.mqError, c.mqError) << c.mpcName;
        // The count is complete by now: the finished post goes out after the last acknowledgement
        // was counted, and the tool ends on that post.
        EXPECT_EQ(keeper.acknowledged(), c.miAcknowledged) << c.mpcName;
    }
}
