// Dumps as a user runs them: the program on a home where a real hub has run,
// with a configuration holding each kind of entry, the archive read back with
// zipinfo and unzip and its bytes checked.

#include "cli/common/tests/toolrun.h"
#include "cli/diagbundle/tests/dumpconfig.h"
#include "platform/registry.h"
#include "test/support/hubnode.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace DumpConfig;

namespace {

QString const PROGRAM = QStringLiteral(QUARN_DIAGBUNDLE);
QByteArray const ZONE = "Asia/Tokyo";

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(7);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

bool makeFile(QString const& path, QByteArray const& bytes)
{
    return QDir().mkpath(QFileInfo(path).absolutePath()) && write(path, bytes);
}

// Sets a file's modification time to seconds after 2020-01-01.
void setTime(QString const& path, int seconds)
{
    struct timeval times[2] = {{1577836800 + seconds, 0}, {1577836800 + seconds, 0}};
    ::utimes(QFile::encodeName(path).constData(), times);
}

// Every stored name's general-purpose flag in the central directory.
QList<unsigned> centralFlags(QString const& archive)
{
    QFile file(archive);
    QList<unsigned> flags;
    if (!file.open(QIODevice::ReadOnly))
        return flags;
    QByteArray const bytes = file.readAll();
    QByteArray const signature("PK\x01\x02", 4);
    for (qsizetype at = bytes.indexOf(signature); at >= 0 && at + 10 <= bytes.size();
         at = bytes.indexOf(signature, at + 4))
        flags.append(unsigned((unsigned char)bytes[at + 8]) | unsigned((unsigned char)bytes[at + 9]) << 8);
    return flags;
}

// A home where a hub ran (so that it holds traces), with files planted for
// each kind of entry, a configuration naming them, and an output folder.
class DumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moDirectory.isValid());
        mpoNode = std::make_unique<HubNode>(QStringLiteral("diagtest@1"), moDirectory.path(), QByteArray(32, 'k'));
        ASSERT_TRUE(mpoNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        ASSERT_TRUE(mpoNode->stop());
        msHome = mpoNode->home();
        moEnvironment = mpoNode->environment();
        moEnvironment.insert(QStringLiteral("TZ"), QString::fromLatin1(ZONE));
        msOutput = moDirectory.filePath(QStringLiteral("out"));
        ASSERT_TRUE(QDir().mkpath(msOutput));

        QString const h = msHome;
        mqBig = randomBytes(5 * 1048576 + 123);
        ASSERT_TRUE(makeFile(h + QStringLiteral("/runtime/trace/big.log"), mqBig));
        for (char const* name : {"/logs/a.log", "/logs/b.txt", "/logs/sub/c.log", "/logs/sub/deeper/d.log",
                                 "/latest/keep.txt", "/latest/x1.dmp", "/latest/x2.dmp", "/latest/x3.dmp",
                                 "/plain/notes.txt", "/logs/\xc3\xa9t\xc3\xa9.log"})
            ASSERT_TRUE(makeFile(h + QString::fromUtf8(name), QByteArray("content of ") + name));
        setTime(h + QStringLiteral("/latest/x1.dmp"), 100);
        setTime(h + QStringLiteral("/latest/x2.dmp"), 300);
        setTime(h + QStringLiteral("/latest/x3.dmp"), 200);
        // Neither a FIFO nor a link is packed (a FIFO would hold the dump).
        ASSERT_EQ(::mkfifo(QFile::encodeName(h + QStringLiteral("/logs/pipe.log")).constData(), 0600), 0);
        ASSERT_TRUE(QFile::link(QStringLiteral("/etc/hosts"), h + QStringLiteral("/logs/link.log")));
        ASSERT_TRUE(QFile::link(h + QStringLiteral("/latest"), h + QStringLiteral("/logs/sub/linkdir")));
        // The suite's secrets, planted where the suite keeps them.
        for (char const* name : {"/runtime/hubsecret", "/runtime/searchserver-30305.token",
                                 "/db/config/credentials/cloud.cfg", "/db/rules/1/filterrules.cfg"})
            ASSERT_TRUE(makeFile(h + QLatin1String(name), "secret"));
        Quarn::Platform::Registry registry(moDirectory.filePath(QStringLiteral("registry.cfg")));
        ASSERT_EQ(registry.writeString(QStringLiteral("SOFTWARE\\Quarn Software"), QStringLiteral("Note"),
                                       QStringLiteral("kept")),
                  Quarn::Platform::Registry::eRegistryOk);

        QByteArray const config = document({
            list("WMI",
                 {list("Entry", {string("Name", QStringLiteral("Echo")),
                                 string("Command", QStringLiteral("echo \"two  words\" $(TODAY-1)")),
                                 string("MiniCommand", QStringLiteral("echo mini <&>"))}),
                  list("Entry", {string("Name", QStringLiteral("Raw")), string("Format", QStringLiteral("RAWXML")),
                                 string("Command", QStringLiteral("printf a<b&c"))}),
                  list("Entry", {string("Name", QStringLiteral("Forever")),
                                 string("Command", QStringLiteral("sleep 600")), number("TimeLimit", 1)}),
                  list("Entry", {string("Name", QStringLiteral("Nothing"))})}),
            list("Registry", {string("Key", QStringLiteral("SOFTWARE\\Quarn Software")),
                              string("Value", QStringLiteral("SOFTWARE\\Quarn Software\\Missing")),
                              string("Key", QStringLiteral("SOFTWARE\\None"))}),
            list("Quarn Files",
                 {list("Entry", {string("Path", QStringLiteral("$(TRACE)")),
                                 list("Dump", {string("NameMask", QStringLiteral("big.log")),
                                               string("MatchAction", QStringLiteral("Last 2MB")),
                                               string("NonMatchAction", QStringLiteral("CopyFile"))})}),
                  list("Entry", {string("Path", QStringLiteral("logs")), number("Depth", 1),
                                 list("Dump", {string("NameMask", QStringLiteral("*.log"))})}),
                  list("Entry", {string("Path", QStringLiteral("latest")),
                                 list("Dump", {string("NameMask", QStringLiteral("x*.dmp")),
                                               string("MatchAction", QStringLiteral("Latest")),
                                               string("NonMatchAction", QStringLiteral("CopyFile"))}),
                                 list("MiniDump", {string("NameMask", QStringLiteral("x*.dmp")),
                                                   string("MatchAction", QStringLiteral("ignore")),
                                                   string("NonMatchAction", QStringLiteral("copyfile"))})}),
                  list("Entry", {string("Path", QStringLiteral("db/rules"))}),
                  list("Entry", {string("Path", QStringLiteral("db/config/credentials"))}),
                  list("Entry", {string("Path", QStringLiteral("runtime/hubsecret"))}),
                  list("Entry", {string("Path", QStringLiteral("runtime/searchserver-30305.token"))}),
                  list("Entry", {string("Path", QStringLiteral("runtime/none"))}),
                  list("Entry", {string("Path", QStringLiteral("logs/pipe.log"))})}),
            list("Windows Files",
                 {list("Entry", {string("Path", QStringLiteral("$(WINDOWS)etc/hosts"))}),
                  list("Entry", {string("Path", h + QStringLiteral("/plain/notes.txt"))}),
                  list("Entry", {string("Path", h + QStringLiteral("/db/config/suitekey"))})}),
        });
        msConfig = moDirectory.filePath(QStringLiteral("diag.cfg"));
        ASSERT_TRUE(write(msConfig, config));
    }

    // The one archive of the output folder, and that nothing else is there.
    QString onlyArchive() const
    {
        QStringList const names = QDir(msOutput).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        if (names.size() != 1)
            return names.join(QLatin1Char(' '));
        return msOutput + QLatin1Char('/') + names.first();
    }

    void clearOutput()
    {
        QDir(msOutput).removeRecursively();
        QDir().mkpath(msOutput);
    }

    // The trace folder's regular files as entry names.
    QStringList traceNames() const
    {
        QStringList names;
        for (QFileInfo const& info : QDir(msHome + QStringLiteral("/runtime/trace")).entryInfoList(QDir::Files))
            if (!info.isSymLink())
                names.append(QStringLiteral("runtime/trace/") + info.fileName());
        return names;
    }

    QTemporaryDir moDirectory;
    std::unique_ptr<HubNode> mpoNode;
    QString msHome;
    QString msOutput;
    QString msConfig;
    QProcessEnvironment moEnvironment;
    QByteArray mqBig;
};

} // namespace

TEST_F(DumpTest, AFullDumpPacksExactlyTheChosenFilesAndLeavesOutSecretsLinksAndFifos)
{
    QDateTime const before = QDateTime::currentDateTime().toTimeZone(QTimeZone(ZONE));
    ToolRunS const result = runTool(PROGRAM, {QStringLiteral("--full"), QStringLiteral("-c"), msConfig,
                                              QStringLiteral("-o"), msOutput},
                                    moEnvironment);
    QDateTime const after = QDateTime::currentDateTime().toTimeZone(QTimeZone(ZONE));
    ASSERT_EQ(result.miCode, 0) << result.mqError.constData();
    QString const archive = onlyArchive();
    // The name carries the local time of the dump; the work folder is gone.
    QString const name = QFileInfo(archive).fileName();
    EXPECT_TRUE(name == QStringLiteral("diag_") + before.toString(QStringLiteral("yyyyMMddHHmm")) + QStringLiteral(".zip") ||
                name == QStringLiteral("diag_") + after.toString(QStringLiteral("yyyyMMddHHmm")) + QStringLiteral(".zip"))
        << name.toStdString();
    struct stat status;
    ASSERT_EQ(::stat(QFile::encodeName(archive).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    QStringList expected = traceNames();
    expected << QStringLiteral("system details/Echo.html") << QStringLiteral("system details/Raw.xml")
             << QStringLiteral("system details/Forever.html") << QStringLiteral("system details/registryvalues.txt")
             << QStringLiteral("logs/a.log") << QStringLiteral("logs/sub/c.log")
             << QString::fromUtf8("logs/\xc3\xa9t\xc3\xa9.log") << QStringLiteral("latest/keep.txt")
             << QStringLiteral("latest/x2.dmp") << QStringLiteral("etc/hosts")
             << msHome.mid(1) + QStringLiteral("/plain/notes.txt");
    expected.sort();
    EXPECT_EQ(entryNames(archive), expected);
    EXPECT_TRUE(expected.contains(QStringLiteral("runtime/trace/big.log")));
    EXPECT_GT(expected.size(), 12) << "the hub left no trace";
    EXPECT_TRUE(testsClean(archive));

    // Names are stored as UTF-8 (flag 0x800) in every entry.
    QList<unsigned> const flags = centralFlags(archive);
    EXPECT_EQ(flags.size(), expected.size());
    for (unsigned const flag : flags)
        EXPECT_EQ(flag & 0x800u, 0x800u);

    EXPECT_EQ(member(archive, QStringLiteral("runtime/trace/big.log")), mqBig.right(2097152));
    EXPECT_EQ(member(archive, QStringLiteral("latest/x2.dmp")), QByteArray("content of /latest/x2.dmp"));
    EXPECT_EQ(member(archive, QStringLiteral("etc/hosts")), [] {
        QFile hosts(QStringLiteral("/etc/hosts"));
        return hosts.open(QIODevice::ReadOnly) ? hosts.readAll() : QByteArray();
    }());

    // The commands ran without a shell, the quotes grouping, the date macro
    // replaced, the output escaped in its page; the endless one was cut.
    QByteArray const echo = member(archive, QStringLiteral("system details/Echo.html"));
    QByteArray const yesterday = before.addDays(-1).toString(QStringLiteral("yyyyMMdd")).toUtf8();
    EXPECT_TRUE(echo.contains("<pre>two  words " + yesterday + "\n</pre>") ||
                echo.contains("<pre>two  words " + after.addDays(-1).toString(QStringLiteral("yyyyMMdd")).toUtf8()))
        << echo.constData();
    EXPECT_TRUE(echo.startsWith("<!DOCTYPE html>")) << echo.constData();
    EXPECT_TRUE(echo.contains("Exit code 0")) << echo.constData();
    QByteArray const raw = member(archive, QStringLiteral("system details/Raw.xml"));
    EXPECT_TRUE(raw.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) << raw.constData();
    EXPECT_TRUE(raw.contains("<OUTPUT>a&lt;b&amp;c</OUTPUT>")) << raw.constData();
    EXPECT_TRUE(member(archive, QStringLiteral("system details/Forever.html"))
                    .contains("Stopped at its time limit of 1 seconds"));
    EXPECT_EQ(member(archive, QStringLiteral("system details/registryvalues.txt")),
              QByteArray("\nSOFTWARE\\Quarn Software\n    Note    REG_SZ    kept\n"
                         "\nSOFTWARE\\Quarn Software\nERROR: The value Missing was not found.\n"
                         "\nSOFTWARE\\None\nERROR: The key was not found.\n"));

    // Progress on standard output; each secret named where it was left out.
    EXPECT_TRUE(result.mqOut.startsWith("Collect system data\nCollecting Echo data\nCollecting Raw data\n"
                                        "Collecting Forever data\nCreating zip file\n"))
        << result.mqOut.constData();
    EXPECT_TRUE(result.mqOut.endsWith(QByteArray("Created: ") + QFile::encodeName(archive) + "\n"));
    for (char const* secret : {"/db/rules", "/db/config/credentials", "/runtime/hubsecret",
                               "/runtime/searchserver-30305.token", "/db/config/suitekey"})
        EXPECT_TRUE(result.mqError.contains("Leaving out secret " + QFile::encodeName(msHome) + secret + "\n"))
            << secret << " " << result.mqError.constData();
}

TEST_F(DumpTest, AMiniDumpPrefersTheMiniCommandAndBlockAndANamedConfigurationDoesNotWinOverFull)
{
    struct CaseS {
        QStringList mtArguments;
        bool mbMini;
    } const cases[] = {
        {{QStringLiteral("--mini"), QStringLiteral("-c"), msConfig}, true},
        // A named configuration alone makes a mini dump.
        {{QStringLiteral("--config"), msConfig}, true},
        {{QStringLiteral("--full"), QStringLiteral("--config"), msConfig}, false},
        {{QStringLiteral("--config"), msConfig, QStringLiteral("--full")}, false},
    };
    for (CaseS const& c : cases) {
        clearOutput();
        ToolRunS const result = runTool(PROGRAM, c.mtArguments + QStringList{QStringLiteral("-o"), msOutput}, moEnvironment);
        ASSERT_EQ(result.miCode, 0) << result.mqError.constData();
        QString const archive = onlyArchive();
        QByteArray const echo = member(archive, QStringLiteral("system details/Echo.html"));
        QStringList const names = entryNames(archive);
        if (c.mbMini) {
            EXPECT_TRUE(echo.contains("<pre>mini &lt;&amp;&gt;\n</pre>")) << echo.constData();
            EXPECT_FALSE(names.contains(QStringLiteral("latest/x2.dmp")));
        } else {
            EXPECT_TRUE(echo.contains("two  words")) << echo.constData();
            EXPECT_TRUE(names.contains(QStringLiteral("latest/x2.dmp")));
        }
        EXPECT_TRUE(names.contains(QStringLiteral("latest/keep.txt")));
        // Entries without a mini block take their full block.
        EXPECT_EQ(member(archive, QStringLiteral("runtime/trace/big.log")), mqBig.right(2097152));
    }
}

TEST_F(DumpTest, AConfigurationOthersMayWriteOrThatIsMissingMakesNoArchive)
{
    ASSERT_TRUE(QFile::setPermissions(msConfig, QFile::permissions(msConfig) | QFileDevice::WriteOther));
    ToolRunS const open = runTool(PROGRAM, {QStringLiteral("-f"), QStringLiteral("-c"), msConfig, QStringLiteral("-o"), msOutput},
                                  moEnvironment);
    EXPECT_EQ(open.miCode, 1);
    EXPECT_EQ(open.mqError, "Config file '" + QFile::encodeName(msConfig) +
                                "' may be written by others than its owner: refused\n");
    EXPECT_TRUE(QDir(msOutput).isEmpty());

    QString const missing = moDirectory.filePath(QStringLiteral("missing.cfg"));
    ToolRunS const none = runTool(PROGRAM, {QStringLiteral("-f"), QStringLiteral("-c"), missing, QStringLiteral("-o"), msOutput},
                                  moEnvironment);
    EXPECT_EQ(none.miCode, 1);
    EXPECT_EQ(none.mqError, "Config file '" + QFile::encodeName(missing) + "' not found or invalid\n");
    // The work folder went again.
    EXPECT_TRUE(QDir(msOutput).isEmpty());
}

TEST_F(DumpTest, FullAloneDumpsWithTheShippedConfigurationIntoTheRuntimeFolder)
{
    QString const shipped = QStringLiteral(QUARN_SOURCE_DIR "/config/diagbundle.cfg");
    ASSERT_TRUE(QFile::copy(shipped, msHome + QStringLiteral("/db/config/diagbundle.cfg")));
    // As an installed file is: written by its owner only.
    ASSERT_TRUE(QFile::setPermissions(msHome + QStringLiteral("/db/config/diagbundle.cfg"),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                          QFileDevice::ReadOther));
    ToolRunS const result = runTool(PROGRAM, {QStringLiteral("--full")}, moEnvironment);
    ASSERT_EQ(result.miCode, 0) << result.mqError.constData();
    QStringList const archives = QDir(msHome + QStringLiteral("/runtime")).entryList({QStringLiteral("diag_*")});
    ASSERT_EQ(archives.size(), 1) << archives.join(' ').toStdString();
    QString const archive = msHome + QStringLiteral("/runtime/") + archives.first();
    EXPECT_TRUE(testsClean(archive));
    QStringList const names = entryNames(archive);
    for (char const* name : {"system details/OS release.html", "system details/Kernel.html", "system details/Mounts.html",
                             "system details/Free space.html", "system details/Processes.html",
                             "system details/Journal.html", "system details/registryvalues.txt", "etc/hosts",
                             "db/config/profile.cfg", "db/config/hub.cfg", "db/config/diagbundle.cfg",
                             "runtime/trace/big.log"})
        EXPECT_TRUE(names.contains(QLatin1String(name))) << name << "\n" << names.join('\n').toStdString();
    // The configuration folder holds the suite key and the credentials: never packed.
    for (QString const& name : names) {
        EXPECT_FALSE(name.startsWith(QLatin1String("db/config/credentials"))) << name.toStdString();
        EXPECT_NE(name, QStringLiteral("db/config/suitekey"));
    }
    EXPECT_TRUE(result.mqError.contains("Leaving out secret " + QFile::encodeName(msHome) + "/db/config/suitekey\n"))
        << result.mqError.constData();
    EXPECT_TRUE(member(archive, QStringLiteral("system details/Kernel.html")).contains("Linux"));
}

TEST_F(DumpTest, AConfigurationOwnedByNeitherRootNorTheCallerIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    ASSERT_EQ(::chown(QFile::encodeName(msConfig).constData(), 65534, 65534), 0);
    ToolRunS const result = runTool(PROGRAM, {QStringLiteral("-f"), QStringLiteral("-c"), msConfig, QStringLiteral("-o"), msOutput},
                                    moEnvironment);
    EXPECT_EQ(result.miCode, 1);
    EXPECT_EQ(result.mqError, "Config file '" + QFile::encodeName(msConfig) + "' is owned by neither root nor you: refused\n");
    EXPECT_TRUE(QDir(msOutput).isEmpty());
}

TEST(DumpSplitTest, AnArchiveIsCutIntoPartsOfTheSizeAndStalePartsAreReplacedWhole)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QProcessEnvironment environment = HubNode::environmentWithoutHub(directory.path());
    environment.insert(QStringLiteral("TZ"), QString::fromLatin1(ZONE));
    QString const home = directory.filePath(QStringLiteral("home"));
    QByteArray const blob = randomBytes(2621440);
    ASSERT_TRUE(makeFile(home + QStringLiteral("/blob/rand.bin"), blob));
    QString const config = directory.filePath(QStringLiteral("split.cfg"));
    ASSERT_TRUE(write(config, document({list("Quarn Files", {list("Entry", {string("Path", QStringLiteral("blob"))})})})));
    QString const output = directory.filePath(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(output));

    // A longer part of an earlier dump of the same minute waits in the part
    // folder (of this minute or the next, whichever the dump takes).
    QDateTime const now = QDateTime::currentDateTime().toTimeZone(QTimeZone(ZONE));
    QByteArray const stale(3 * 1048576, 'S');
    for (QDateTime const& minute : {now, now.addSecs(60)})
        ASSERT_TRUE(makeFile(output + QStringLiteral("/diag_") + minute.toString(QStringLiteral("yyyyMMddHHmm")) +
                                 QStringLiteral("_zipdir/part_1"),
                             stale));

    ToolRunS const result = runTool(PROGRAM, {QStringLiteral("--full"), QStringLiteral("-c"), config, QStringLiteral("-s"),
                                              QStringLiteral("1024"), QStringLiteral("-o"), output},
                                    environment);
    ASSERT_EQ(result.miCode, 0) << result.mqError.constData();
    QRegularExpression const line(QStringLiteral("Created: (.*_zipdir) containg 3 files\n$"));
    QRegularExpressionMatch const match = line.match(QString::fromUtf8(result.mqOut));
    ASSERT_TRUE(match.hasMatch()) << result.mqOut.constData();
    QString const parts = match.captured(1);
    EXPECT_TRUE(parts.startsWith(output + QStringLiteral("/diag_")));
    // No archive is left beside the parts.
    EXPECT_TRUE(QDir(output).entryList({QStringLiteral("*.zip")}, QDir::Files).isEmpty());
    QByteArray joined;
    for (int part = 1; part <= 3; ++part) {
        QFile file(parts + QStringLiteral("/part_") + QString::number(part));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray const bytes = file.readAll();
        if (part < 3)
            EXPECT_EQ(bytes.size(), 1048576);
        else
            EXPECT_GT(bytes.size(), 2621440 - 2 * 1048576);
        struct stat status;
        ASSERT_EQ(::stat(QFile::encodeName(file.fileName()).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        joined += bytes;
    }
    EXPECT_FALSE(QFileInfo::exists(parts + QStringLiteral("/part_4")));
    QString const whole = directory.filePath(QStringLiteral("joined.zip"));
    ASSERT_TRUE(write(whole, joined));
    EXPECT_TRUE(testsClean(whole));
    EXPECT_EQ(entryNames(whole), QStringList{QStringLiteral("blob/rand.bin")});
    EXPECT_EQ(member(whole, QStringLiteral("blob/rand.bin")), blob);

    // A split size not below the archive's leaves it whole.
    QString const second = directory.filePath(QStringLiteral("second"));
    ASSERT_TRUE(QDir().mkpath(second));
    ToolRunS const whole2 = runTool(PROGRAM, {QStringLiteral("--full"), QStringLiteral("-c"), config, QStringLiteral("-s"),
                                              QStringLiteral("10240"), QStringLiteral("-o"), second},
                                    environment);
    ASSERT_EQ(whole2.miCode, 0) << whole2.mqError.constData();
    QStringList const left = QDir(second).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    ASSERT_EQ(left.size(), 1) << left.join(' ').toStdString();
    EXPECT_TRUE(whole2.mqOut.endsWith("Created: " + QFile::encodeName(second + QLatin1Char('/') + left.first()) + "\n"))
        << whole2.mqOut.constData();
    // Without "Quarn Files" the line says so and the archive is still made.
    ASSERT_TRUE(write(config, document({list("Registry", {string("Key", QStringLiteral("SOFTWARE\\None"))})})));
    QString const third = directory.filePath(QStringLiteral("third"));
    ASSERT_TRUE(QDir().mkpath(third));
    ToolRunS const bare = runTool(PROGRAM, {QStringLiteral("-f"), QStringLiteral("-c"), config, QStringLiteral("-o"), third},
                                  environment);
    EXPECT_EQ(bare.miCode, 0);
    EXPECT_EQ(bare.mqError, "No WMI requests in diagbundle.cfg\nNo Quarn file list in diagbundle.cfg\n");
}

TEST(ServiceFailureTest, AServiceThatIsNotInstalledIsNamedWithTheCause)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QProcessEnvironment environment = HubNode::environmentWithoutHub(directory.path());
    environment.insert(QStringLiteral("QUARN_SERVICE_MODE"), QStringLiteral("pidfile"));
    environment.insert(QStringLiteral("QUARN_SERVICE_UNIT_DIR"), directory.filePath(QStringLiteral("units")));
    ToolRunS const start = runTool(PROGRAM, {QStringLiteral("--start"), QStringLiteral("all")}, environment);
    EXPECT_EQ(start.miCode, 1);
    EXPECT_EQ(start.mqError, "Failed to start QuarnCapture: the service is not installed\n"
                             "Failed to start QuarnHub: the service is not installed\n");
    ToolRunS const stop = runTool(PROGRAM, {QStringLiteral("--stop"), QStringLiteral("all")}, environment);
    EXPECT_EQ(stop.miCode, 0);
    EXPECT_EQ(stop.mqError, "Hub service already stopped\nFilter already stopped\n");
}

// Minutes of deflating: run by hand with --gtest_also_run_disabled_tests.
TEST(DumpLargeTest, DISABLED_AnEntryOfMoreThanFourGibibytesIsWrittenAsZip64)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QProcessEnvironment const environment = HubNode::environmentWithoutHub(directory.path());
    QString const home = directory.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/big")));
    {
        QFile sparse(home + QStringLiteral("/big/sparse.bin"));
        ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
        ASSERT_TRUE(sparse.resize(4300000000LL));
    }
    QString const config = directory.filePath(QStringLiteral("big.cfg"));
    ASSERT_TRUE(write(config, document({list("Quarn Files", {list("Entry", {string("Path", QStringLiteral("big"))})})})));
    QString const output = directory.filePath(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(output));
    ToolRunS const result = runTool(PROGRAM, {QStringLiteral("-f"), QStringLiteral("-c"), config, QStringLiteral("-o"), output},
                                    environment, std::function<void()>(), 600000);
    ASSERT_EQ(result.miCode, 0) << result.mqError.constData();
    QStringList const names = QDir(output).entryList(QDir::Files);
    ASSERT_EQ(names.size(), 1);
    QString const archive = output + QLatin1Char('/') + names.first();
    EXPECT_TRUE(testsClean(archive));
    int code = 0;
    QByteArray const details = run(QStringLiteral("zipinfo"), {QStringLiteral("-v"), archive}, code);
    EXPECT_TRUE(details.contains("uncompressed size:                              4300000000 bytes")) << details.constData();
    EXPECT_TRUE(details.contains("PKWARE 64-bit sizes")) << details.constData();
}
