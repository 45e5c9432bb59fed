// The suite's writer in a real one-node suite: a hub program whose registry
// names a repository and a catalogue store starts the node manager and the
// stand-ins of both at start of day, and the writer; the hooks freeze and
// thaw them through the writer, the hub and the node manager.

#include "shadowcopytesthome.h"
#include "test/support/hubnode.h"

#include "platform/volumetable.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace {

QByteArray const SUITE_KEY = QByteArray(64, 'w');
// Upper limit for a process or a log line to arrive. The log waits poll and return as soon as
// their condition holds, so a large value costs time only when something fails.
int const WAIT_MS = 60000;

class WriterSuiteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        qputenv("QUARN_WRITER_PORT", "0");
        mpoNode.reset(new HubNode(QStringLiteral("writer@0001"), mDir.filePath(QStringLiteral("node")), SUITE_KEY));
        setFolders(mDir.filePath(QStringLiteral("repository")), mDir.filePath(QStringLiteral("catalog")));
    }

    void TearDown() override
    {
        // A hook from startRunHook() may still be waiting for its command to end, so it is killed
        // before the node goes down.
        if (mpoHook)
            mpoHook->kill();
        mpoNode->stop();
        qunsetenv("QUARN_WRITER_PORT");
    }

    // Has to come before start(), which creates both folders and enters them in the registry.
    void setFolders(QString const& repository, QString const& catalog)
    {
        msRepository = repository;
        msCatalog = catalog;
    }

    // The hub with the node manager and the stand-ins at start of day.
    void start(bool withRepository = true)
    {
        HubNode& node = *mpoNode;
        ASSERT_TRUE(QDir().mkpath(msRepository));
        ASSERT_TRUE(QDir().mkpath(msCatalog));
        node.addRegistryValue(QStringLiteral("Home"), node.home());
        node.addRegistryValue(QStringLiteral("Repository"), msRepository);
        node.addRegistryValue(QStringLiteral("CatalogStore"), msCatalog);
        node.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        // Without the service the Repository value stays in the registry: the writer is told of a
        // repository that nothing serves.
        if (withRepository)
            node.addService(QStringLiteral("Repository"), QStringLiteral(QUARN_REPOSITORY_HELPER), 2);
        node.addService(QStringLiteral("CatalogStore"), QStringLiteral(QUARN_CATALOGSTORE_HELPER), 3);
        QString const bin = node.home() + QStringLiteral("/bin/");
        ASSERT_TRUE(QDir().mkpath(bin));
        ASSERT_TRUE(QDir().mkpath(node.home() + QStringLiteral("/runtime/trace")));
        for (auto const& program :
             {std::make_pair("shadowwriter", QUARN_SHADOWWRITER), std::make_pair("volsnapshot", QUARN_VOLSNAPSHOT),
              std::make_pair("shadowwriters", QUARN_SHADOWWRITERS)}) {
            // QFile::link() fails when the name is already taken, so an earlier entry is removed
            // first.
            QFile::remove(bin + QLatin1String(program.first));
            ASSERT_TRUE(QFile::link(QString::fromLocal8Bit(program.second), bin + QLatin1String(program.first)));
        }
        // The registry, the services and the links must all be in place before the hub starts.
        ASSERT_TRUE(node.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        ASSERT_TRUE(waitForLine(QStringLiteral("catalogstore_helper"), QStringLiteral("ready")));
        if (withRepository) {
            ASSERT_TRUE(waitForLine(QStringLiteral("repository_helper"), QStringLiteral("ready")));
        }
    }

    // Runs a hook to its end: its exit code (-1 when it did not end).
    int hook(QStringList const& arguments, QByteArray* errors = nullptr)
    {
        // Runs in the node's environment, not the test's own. The result -1 stands for a hook that
        // did not start, did not end in time or crashed, so it cannot be confused with an exit
        // code. A hook still running at the limit is killed when the QProcess is destroyed.
        QProcess process;
        process.setProcessEnvironment(mpoNode->environment());
        process.start(QStringLiteral(QUARN_SHADOWWRITER), arguments);
        if (!process.waitForStarted(WAIT_MS) || !process.waitForFinished(WAIT_MS))
            return -1;
        if (errors != nullptr)
            *errors = process.readAllStandardError();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // Starts a hook that runs `cat`, which ends when the test closes its input.
    void startRunHook(int seconds = 60)
    {
        // The QProcess holds the write end of the input open, so `cat`, and with it the freeze,
        // lasts until closeWriteChannel(). On return only the hook process is known to run;
        // callers wait for the "frozen" lines before they go on.
        mpoHook.reset(new QProcess());
        mpoHook->setProcessEnvironment(mpoNode->environment());
        mpoHook->start(QStringLiteral(QUARN_SHADOWWRITER),
                       {QStringLiteral("run"), QStringLiteral("--timeout"), QString::number(seconds),
                        QStringLiteral("--"), QStringLiteral("cat")});
        ASSERT_TRUE(mpoHook->waitForStarted(WAIT_MS));
    }

    // Blank lines are dropped, and a log not written yet gives an empty list, so callers can poll
    // from the start.
    QStringList logOf(QString const& program) const
    {
        return QString::fromUtf8(
                   shadowcopytest::readFile(mpoNode->home() + QLatin1Char('/') + program + QStringLiteral(".log")))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Counts whole equal lines since the log began, not new ones. After firstFreeze() has left one
    // "frozen" and one "thawed", the next freeze has to be awaited with a count of 2.
    bool waitForLine(QString const& program, QString const& line, int count = 1)
    {
        return shadowcopytest::waitFor([&] { return logOf(program).count(line) >= count; }, WAIT_MS);
    }

    // Both stand-ins have been frozen (or thawed) `count` times.
    bool bothAre(QString const& line, int count)
    {
        // The logs are awaited one after the other, each with its own limit, so a failure can take
        // up to twice WAIT_MS.
        return waitForLine(QStringLiteral("repository_helper"), line, count) &&
               waitForLine(QStringLiteral("catalogstore_helper"), line, count);
    }

    // The node manager takes its children up shortly after they are ready:
    // the first freeze may come too early and is tried again.
    bool firstFreeze()
    {
        // A failed freeze is repeated after 100 ms until the deadline. The first one that succeeds
        // is thawed again, and the result of that thaw is final. Waiting for "thawed" in both logs
        // gives the tests a settled state to count from.
        QDeadlineTimer const deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            if (hook({QStringLiteral("freeze"), QStringLiteral("--timeout"), QStringLiteral("30")}) == 0)
                return hook({QStringLiteral("thaw")}) == 0 && bothAre(QStringLiteral("thawed"), 1);
            QThread::msleep(100);
        }
        return false;
    }

    // The tests expect this file while the repository is frozen and expect it gone after the thaw.
    // The path follows setFolders(), so it must be asked for after that call.
    QString marker() const { return msRepository + QStringLiteral("/restore"); }

    // A volume table of one volume "R" at folder.
    static Quarn::XmlList volumeTable(QString const& folder, QString const& backend)
    {
        // Uses the same item names as TestHome::writeVolumes(), but returns the list so that it
        // can be handed to addConfig(). The folder serves as mount point and as backing directory
        // alike.
        Quarn::XmlList volumes;
        Quarn::XmlList volume;
        volume.set(QStringLiteral("Letter"), QStringLiteral("R"), Quarn::XmlList::eSetCreate);
        volume.set(QStringLiteral("MountPoint"), folder, Quarn::XmlList::eSetCreate);
        volume.set(QStringLiteral("BackingDirectory"), folder, Quarn::XmlList::eSetCreate);
        volume.set(QStringLiteral("Snapshot"), backend, Quarn::XmlList::eSetCreate);
        volumes.set(QStringLiteral("Volume"), volume, Quarn::XmlList::eSetCreate);
        return volumes;
    }

    // The snapshot program's trace.
    QByteArray snapshotTrace() const
    {
        QString const folder = mpoNode->home() + QStringLiteral("/runtime/trace");
        QStringList const traces = QDir(folder).entryList({QStringLiteral("shadowsnapshot*.tra")});
        // Exactly one trace is accepted; none or several give an empty array, so that a text is
        // not looked for in the trace of another run.
        return traces.size() == 1 ? shadowcopytest::readFile(folder + QLatin1Char('/') + traces.first()) : QByteArray();
    }

    // The writer the hub started.
    qint64 writerPid() const
    {
        // Hooks run the same program, so the name alone does not tell the writer apart; its parent
        // must be the hub. In a line such as "812 (shadowwriter) S 790 ...", field 0 is the
        // process, field 1 the name and field 3 the parent. The closing bracket keeps
        // "shadowwriters" out. Folders without a readable stat file split into too few fields and
        // are passed over.
        QDirIterator processes(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
        while (processes.hasNext()) {
            QString const folder = processes.next();
            QList<QByteArray> const stat = shadowcopytest::readFile(folder + QStringLiteral("/stat")).split(' ');
            if (stat.size() > 3 && stat[1] == "(shadowwriter)" && stat[3].toLongLong() == mpoNode->hubPid())
                return stat[0].toLongLong();
        }
        return 0;
    }

    // Declared first and so destroyed last, after the node and the hook that use the folders in
    // it.
    QTemporaryDir mDir;
    std::unique_ptr<HubNode> mpoNode;
    QString msRepository;
    QString msCatalog;
    std::unique_ptr<QProcess> mpoHook;
};

} // namespace

TEST_F(WriterSuiteTest, RunHoldsBothFrozenWithTheMarkerAndThawsAfterwards)
{
    start();
    ASSERT_TRUE(firstFreeze());
    QString const evidence = mDir.filePath(QStringLiteral("evidence"));
    QString const script =
        QStringLiteral("{ test -e \"$1\" && echo marker; tail -n 1 \"$2\"; tail -n 1 \"$3\"; } > \"$4\"");
    QString const home = mpoNode->home();
    EXPECT_EQ(hook({QStringLiteral("run"), QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                    QStringLiteral("sh"), marker(), home + QStringLiteral("/repository_helper.log"),
                    home + QStringLiteral("/catalogstore_helper.log"), evidence}),
              0);
    EXPECT_EQ(shadowcopytest::readFile(evidence), QByteArray("marker\nfrozen\nfrozen\n"));
    // One thaw from firstFreeze() and one from this run.
    EXPECT_TRUE(bothAre(QStringLiteral("thawed"), 2));
    // The marker is polled for, as the "thawed" lines do not tell that it has gone already.
    EXPECT_TRUE(shadowcopytest::waitFor([&] { return !QFile::exists(marker()); }));
    // An exact count, unlike the waits: the run froze the repository once and no more.
    EXPECT_EQ(logOf(QStringLiteral("repository_helper")).count(QStringLiteral("frozen")), 2);

    // The command's own exit code comes back; a command that cannot start
    // runs nothing but still thaws.
    EXPECT_EQ(hook({QStringLiteral("run"), QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("exit 7")}),
              7);
    // 127 is the code a shell gives for a command it cannot find.
    EXPECT_EQ(hook({QStringLiteral("run"), QStringLiteral("--"), QStringLiteral("no-such-command-here")}), 127);
    // The thaws of firstFreeze(), the script, "exit 7" and the missing command make four.
    EXPECT_TRUE(bothAre(QStringLiteral("thawed"), 4));
}

TEST_F(WriterSuiteTest, FreezeFailsWithoutTheRepository)
{
    // The volume covers mDir and so the writer's folders. The snapshot program below therefore
    // gets past its search for a volume and fails at the writer.
    mpoNode->addConfig(QStringLiteral("volumes.cfg"), volumeTable(mDir.path(), QStringLiteral("none")));
    start(false);
    QByteArray errors;
    QString const ran = mDir.filePath(QStringLiteral("ran"));
    EXPECT_NE(hook({QStringLiteral("run"), QStringLiteral("--"), QStringLiteral("touch"), ran}, &errors), 0);
    EXPECT_TRUE(errors.contains("freeze failed")) << errors.toStdString();
    // The command must not run when the freeze failed, so `touch` has left no file.
    EXPECT_FALSE(QFile::exists(ran));
    EXPECT_NE(hook({QStringLiteral("freeze")}), 0);
    // The catalogue store is not frozen either: a refused freeze leaves neither a half-frozen
    // suite nor a marker.
    EXPECT_FALSE(logOf(QStringLiteral("catalogstore_helper")).contains(QStringLiteral("frozen")));
    EXPECT_FALSE(QFile::exists(marker()));

    // The snapshot program finds the writer refusing and takes no set.
    QProcess snapshot;
    snapshot.setProcessEnvironment(mpoNode->environment());
    snapshot.start(QStringLiteral(QUARN_SHADOWSNAPSHOT), QStringList());
    ASSERT_TRUE(snapshot.waitForFinished(WAIT_MS));
    EXPECT_EQ(snapshot.exitCode(), 1);
    EXPECT_TRUE(snapshot.readAllStandardError().startsWith("shadowsnapshot: no snapshot set taken"));
    EXPECT_TRUE(snapshotTrace().contains("KeldramWriter failed to create snapshot")) << snapshotTrace().toStdString();
    // An empty trace would pass here too; the check before it has shown that there is one.
    EXPECT_FALSE(snapshotTrace().contains("Snapshot Created"));
}

TEST_F(WriterSuiteTest, KilledHookAndUnthawedFreezeAreThawed)
{
    start();
    ASSERT_TRUE(firstFreeze());

    // A hook killed while its command runs: its set is given up at once.
    startRunHook();
    ASSERT_TRUE(bothAre(QStringLiteral("frozen"), 2));
    ::kill(static_cast<pid_t>(mpoHook->processId()), SIGKILL);
    EXPECT_TRUE(bothAre(QStringLiteral("thawed"), 2));
    // The command can outlive its killed hook; closing its input lets `cat` end.
    mpoHook->closeWriteChannel();
    mpoHook->waitForFinished(WAIT_MS);

    // A freeze never thawed ends after its time-out; a late thaw is told so.
    EXPECT_EQ(hook({QStringLiteral("freeze"), QStringLiteral("--timeout"), QStringLiteral("2")}), 0);
    ASSERT_TRUE(bothAre(QStringLiteral("frozen"), 3));
    // Has to be looked at within the two seconds of the time-out, which is why it comes directly
    // after the "frozen" lines.
    EXPECT_TRUE(QFile::exists(marker()));
    // No thaw was sent: the third "thawed" line comes from the time-out alone.
    EXPECT_TRUE(bothAre(QStringLiteral("thawed"), 3));
    QByteArray errors;
    EXPECT_EQ(hook({QStringLiteral("thaw")}, &errors), 1);
    EXPECT_TRUE(errors.contains("nothing is frozen")) << errors.toStdString();
}

TEST_F(WriterSuiteTest, KilledWriterThawsThroughTheHub)
{
    start();
    ASSERT_TRUE(firstFreeze());
    startRunHook();
    ASSERT_TRUE(bothAre(QStringLiteral("frozen"), 2));
    qint64 const writer = writerPid();
    // Must stop the test when no writer was found: kill() with process 0 would signal the test's
    // own process group.
    ASSERT_GT(writer, 0);
    ::kill(static_cast<pid_t>(writer), SIGKILL);
    EXPECT_TRUE(bothAre(QStringLiteral("thawed"), 2));
    EXPECT_TRUE(shadowcopytest::waitFor([&] { return !QFile::exists(marker()); }));
    // The hook finds its freeze gone when its command ends.
    mpoHook->closeWriteChannel();
    ASSERT_TRUE(mpoHook->waitForFinished(WAIT_MS));
    // `cat` itself ends well, but the hook must report that the freeze did not last until then.
    EXPECT_EQ(mpoHook->exitCode(), 1);
    // No writer: hooks fail.
    EXPECT_EQ(hook({QStringLiteral("freeze")}), 1);
}

TEST_F(WriterSuiteTest, HookArgumentsAreChecked)
{
    QByteArray errors;
    // No hub is started here, so these mistakes must be found without one. Exit code 2 marks them,
    // while a hook that fails at its work gives 1. The time-outs 0 and 3601 are out of range, "run
    // true" lacks the "--", and "run --" lacks a command.
    for (QStringList const& arguments :
         {QStringList{QStringLiteral("unfreeze")}, QStringList{QStringLiteral("freeze"), QStringLiteral("--timeout")},
          QStringList{QStringLiteral("freeze"), QStringLiteral("--timeout"), QStringLiteral("0")},
          QStringList{QStringLiteral("freeze"), QStringLiteral("--timeout"), QStringLiteral("3601")},
          QStringList{QStringLiteral("thaw"), QStringLiteral("now")},
          QStringList{QStringLiteral("run"), QStringLiteral("true")},
          QStringList{QStringLiteral("run"), QStringLiteral("--")}}) {
        EXPECT_EQ(hook(arguments, &errors), 2) << arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(errors.startsWith("error: ")) << errors.toStdString();
    }
    QProcess help;
    help.start(QStringLiteral(QUARN_SHADOWWRITER), {QStringLiteral("--help")});
    ASSERT_TRUE(help.waitForFinished(WAIT_MS));
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_TRUE(help.readAllStandardOutput().startsWith("usage: shadowwriter"));
}

// The snapshot program on a btrfs volume that holds the repository and the
// catalogue store: the set is taken while both are frozen.
TEST_F(WriterSuiteTest, SnapshotProgramTakesTheSetWhileFrozen)
{
    shadowcopytest::LoopFileSystem fileSystem(mDir.filePath(QStringLiteral("btrfs")));
    QString why;
    if (!fileSystem.makeBtrfs(why))
        GTEST_SKIP() << "No btrfs on a loop device here: " << why.toStdString();
    // Btrfs takes snapshots of subvolumes, so the data folder is made as one and not as a plain
    // directory.
    QString const data = fileSystem.mountPoint() + QStringLiteral("/data");
    ASSERT_EQ(
        shadowcopytest::run(QStringLiteral("btrfs"), {QStringLiteral("subvolume"), QStringLiteral("create"), data}), 0);
    // Both folders and the volume table must name the new file system before start() puts them to
    // use.
    setFolders(data + QStringLiteral("/repository"), data + QStringLiteral("/catalog"));
    mpoNode->addConfig(QStringLiteral("volumes.cfg"), volumeTable(data, QStringLiteral("btrfs")));
    start();
    ASSERT_TRUE(firstFreeze());

    // The snapshot helper notes what it found at its start, inside the
    // freeze, and then takes the snapshot.
    QString const evidence = mDir.filePath(QStringLiteral("evidence"));
    QString const wrapper = mpoNode->home() + QStringLiteral("/bin/volsnapshot");
    // The entry is a link to the real helper. Without removing it, writeFile() would follow the
    // link and overwrite that program.
    QFile::remove(wrapper);
    // All five values go into one arg() call, so a percent sign in a path is not taken for a
    // marker. The `exec` hands the arguments on unchanged and puts the real helper in the script's
    // place, so the caller gets its exit code.
    shadowcopytest::writeFile(
        wrapper, QStringLiteral("#!/bin/sh\n{ test -e '%1' && echo marker; tail -n 1 '%2'; tail -n 1 '%3'; } > '%4'\n"
                                "exec '%5' \"$@\"\n")
                     .arg(marker(), mpoNode->home() + QStringLiteral("/repository_helper.log"),
                          mpoNode->home() + QStringLiteral("/catalogstore_helper.log"), evidence,
                          QStringLiteral(QUARN_VOLSNAPSHOT))
                     .toUtf8());
    // The file is created without execute permission, which the snapshot program needs to start
    // it.
    QFile::setPermissions(wrapper, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QProcess snapshot;
    snapshot.setProcessEnvironment(mpoNode->environment());
    snapshot.start(QStringLiteral(QUARN_SHADOWSNAPSHOT), QStringList());
    ASSERT_TRUE(snapshot.waitForFinished(WAIT_MS));
    EXPECT_EQ(snapshot.exitCode(), 0) << snapshot.readAllStandardError().toStdString();
    EXPECT_EQ(shadowcopytest::readFile(evidence), QByteArray("marker\nfrozen\nfrozen\n"));
    EXPECT_TRUE(bothAre(QStringLiteral("thawed"), 2));
    QByteArray const trace = snapshotTrace();
    // The table's letter "R" appears as "R:\" in the trace. The text stops after "set-", as the
    // rest of the folder name differs from run to run.
    QByteArray const drive = "Drive  'R:\\'  ->  '" + mpoNode->home().toUtf8() + "/runtime/snapshots/set-";
    EXPECT_TRUE(trace.contains(drive)) << trace.toStdString();
    EXPECT_TRUE(trace.contains("Snapshot Created")) << trace.toStdString();
    // The set is released before the program ends.
    QByteArray subvolumes;
    shadowcopytest::run(QStringLiteral("btrfs"),
                        {QStringLiteral("subvolume"), QStringLiteral("list"), fileSystem.mountPoint()}, &subvolumes);
    EXPECT_FALSE(subvolumes.contains(".quarnsnapshots/")) << subvolumes.toStdString();
    // Stopped here and not left to TearDown(): fileSystem is destroyed at the end of this body,
    // and the node's programs use folders on it. A second stop() follows in TearDown().
    mpoNode->stop();
}

// The snapshot program alone: its arguments, and no set without the writer
// or without a volume that holds the writer's folders.
TEST(ShadowSnapshotTest, NoSetWithoutTheWriterOrAVolume)
{
    shadowcopytest::TestHome home;
    // Both folders lie below "data", the folder that volume D gets further down.
    home.setRegistry(QStringLiteral("Repository"), home.path(QStringLiteral("data/repository")));
    home.setRegistry(QStringLiteral("CatalogStore"), home.path(QStringLiteral("data/catalog")));
    // TestHome does not make the trace folder, so it is added here.
    QDir().mkpath(home.runtime() + QStringLiteral("/trace"));
    // The program inherits the test's environment, in which TestHome has set QUARN_REGISTRY to its
    // own registry file.
    auto const snapshot = [](QStringList const& arguments, QByteArray& errors) {
        QProcess process;
        process.start(QStringLiteral(QUARN_SHADOWSNAPSHOT), arguments);
        if (!process.waitForFinished(WAIT_MS))
            return -1;
        errors = process.readAllStandardError();
        return process.exitCode();
    };
    // Returns the last trace by name and then deletes them all, so the next call sees only what
    // later runs wrote. The text can be fetched once per run, which is why the last check keeps it
    // in a variable.
    auto const trace = [&home] {
        QString const folder = home.runtime() + QStringLiteral("/trace");
        QStringList const traces = QDir(folder).entryList({QStringLiteral("shadowsnapshot*.tra")});
        QByteArray const text =
            traces.isEmpty() ? QByteArray() : shadowcopytest::readFile(folder + QLatin1Char('/') + traces.last());
        for (QString const& name : traces)
            QFile::remove(folder + QLatin1Char('/') + name);
        return text;
    };
    QByteArray errors;
    EXPECT_EQ(snapshot({QStringLiteral("now")}, errors), 2);
    EXPECT_TRUE(errors.startsWith("error: unexpected argument 'now'\nusage: shadowsnapshot")) << errors.toStdString();

    // There is no volume table yet, so the search for the writer's folders finds nothing.
    EXPECT_EQ(snapshot({}, errors), 1);
    EXPECT_TRUE(trace().contains("No volume holds the folders of")) << errors.toStdString();
    // With volume D over "data" the search succeeds, and the same call now fails one step later,
    // at the writer that is not registered.
    home.writeVolumes({shadowcopytest::volume(QStringLiteral("D"), home.path(QStringLiteral("data")),
                                              Quarn::Platform::VolumeTable::eSnapshotNone)});
    EXPECT_EQ(snapshot({}, errors), 1);
    EXPECT_TRUE(errors.startsWith("shadowsnapshot: no snapshot set taken")) << errors.toStdString();
    QByteArray const text = trace();
    EXPECT_TRUE(text.contains("DriveList  'D'")) << text.toStdString();
    EXPECT_TRUE(text.contains("is not registered")) << text.toStdString();
}
