// The fixture of the tests that protect the demo tree of a one-node suite
// started with the run script: the suite up with the services the protection
// needs, files written so that the store keeps their times, the store's count
// of names waited for, the node's badges, and the store's export held against
// the tree.

#ifndef NODEWARDEN_TESTS_PROTECTEDDEMO_H
#define NODEWARDEN_TESTS_PROTECTEDDEMO_H

#include "nodewarden/tests/runscript.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMap>
#include <QPair>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

int const STORE_WAIT_MS = 120000;
// How long the script itself waits for the suite, in seconds, and how long
// the test waits for the script to say whether the suite came up: the
// script's own wait starts only once it has set the home up and started the
// capture daemon, so the test's wait covers that too.
int const SUITE_WAIT_SECONDS = 240;
int const SUITE_VERDICT_WAIT_MS = (SUITE_WAIT_SECONDS + 180) * 1000;

// The records of the suite's log keeper that hold every one of `texts`.
inline int countRecords(QList<IndexRecord> const& records, QStringList const& texts)
{
    QList<IndexRecord> found = records;
    for (QString const& text : texts)
        found = LogKeeperNode::holding(found, text);
    return static_cast<int>(found.size());
}

class ProtectedDemoTest : public RunScriptTest {
protected:
    // Starts the suite on the test's home and waits until it is up with the
    // services the protection needs.
    void startSuite()
    {
        if (!QFileInfo::exists(home() + QStringLiteral("/db/config/log.cfg")))
            ASSERT_NO_FATAL_FAILURE(writeSearchServerConfig());
        QMap<QString, QString> extra{{QStringLiteral("QUARN_RUN_WAIT"), QString::number(SUITE_WAIT_SECONDS)}};
        if (!mbCatalogue)
            extra.insert(QStringLiteral("QUARN_RUN_STANDINS"),
                         QStringLiteral("catalogstore=" QUARN_CATALOGSTORE_HELPER));
        ASSERT_NO_FATAL_FAILURE(startScript(extra));
        // A start after an unclean stop replays what the services had not
        // taken yet before they report ready; the script's own verdict, up
        // or not, is what the test waits for.
        QDeadlineTimer const verdict(SUITE_VERDICT_WAIT_MS);
        QString up;
        do
            up = waitForUp();
        while (up.isEmpty() && mScript.state() != QProcess::NotRunning && !verdict.hasExpired());
        ASSERT_TRUE(up.startsWith(QStringLiteral("Quarn is up; running: ")))
            << mtOutput.join(u'\n').toStdString()
            << (mScript.state() == QProcess::NotRunning
                    ? "\nthe script ended with status " + std::to_string(mScript.exitCode()) +
                          (mScript.exitStatus() == QProcess::CrashExit ? " (by a signal)" : "")
                    : std::string("\nthe script still runs"));
        for (char const* service : {"NodeWarden", "Repository", "CatalogStore", "NodeMetrics", "Distributor"})
            ASSERT_TRUE(up.contains(QRegularExpression(QLatin1String(service) + QStringLiteral(" \\(pid \\d+\\)"))))
                << service << " does not run: " << up.toStdString();
    }

    // Stops the suite as the system does and waits for the script's end.
    void stopSuite()
    {
        ::kill(static_cast<pid_t>(mScript.processId()), SIGTERM);
        ASSERT_TRUE(waitForEnd()) << mtOutput.join(u'|').toStdString() << "\n" << stillRunning().toStdString();
        EXPECT_EQ(mScript.exitCode(), 0) << mtOutput.join(u'\n').toStdString();
        mtPids.clear();
    }

    // The store keeps a file's time in whole seconds, taken from the time of
    // the change it applies: a change is begun early enough in a second that
    // the file's own time falls in the same second. `milliseconds` is how
    // long the change may take.
    static void earlyInSecond(int milliseconds = 100)
    {
        qint64 const into = QDateTime::currentMSecsSinceEpoch() % 1000;
        if (into > 1000 - milliseconds)
            QThread::msleep(static_cast<unsigned long>(1000 - into + 5));
    }

    static void writeFile(QString const& path, QByteArray const& content)
    {
        earlyInSecond();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        ASSERT_EQ(file.write(content), content.size());
    }

    // The first tree: every kind of object and change the capture has to
    // carry. The delete and the renames come first, so that the store's count
    // of names reaches the tree's only once the last file is in.
    void writeFirstTree()
    {
        ASSERT_TRUE(QDir().mkpath(tree() + QStringLiteral("/docs/old")));
        ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/gone.txt"), "deleted before it is read\n"));
        ASSERT_TRUE(QFile::remove(tree() + QStringLiteral("/gone.txt")));
        ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/draft.txt"), "renamed\n"));
        ASSERT_EQ(::rename(QFile::encodeName(tree() + QStringLiteral("/draft.txt")).constData(),
                           QFile::encodeName(tree() + QStringLiteral("/final.txt")).constData()),
                  0);
        ASSERT_EQ(::rename(QFile::encodeName(tree() + QStringLiteral("/docs/old")).constData(),
                           QFile::encodeName(tree() + QStringLiteral("/docs/archive")).constData()),
                  0);
        ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/empty"), QByteArray()));
        // The small file, its attribute and its links are one change to it.
        // The attribute and the hard link move the file's change time on, so
        // the four steps together must end in the second the write began in.
        earlyInSecond(600);
        ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/small.txt"), "a small file\n"));
        ASSERT_EQ(::setxattr(QFile::encodeName(tree() + QStringLiteral("/small.txt")).constData(), "user.quarn.demo",
                             "kept", 4, 0),
                  0);
        ASSERT_EQ(::symlink("small.txt", QFile::encodeName(tree() + QStringLiteral("/link")).constData()), 0);
        ASSERT_EQ(::link(QFile::encodeName(tree() + QStringLiteral("/small.txt")).constData(),
                         QFile::encodeName(tree() + QStringLiteral("/docs/hard.txt")).constData()),
                  0);
        // 20 MiB that do not deduplicate, and a sparse file with data in its
        // middle.
        QByteArray big(20 * 1024 * 1024, Qt::Uninitialized);
        std::mt19937 random(84);
        for (char& byte : big)
            byte = static_cast<char>(random());
        earlyInSecond(600);
        ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/big.bin"), big));
        {
            earlyInSecond();
            int const fd = ::open(QFile::encodeName(tree() + QStringLiteral("/sparse")).constData(),
                                  O_WRONLY | O_CREAT | O_TRUNC, 0640);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, "middle", 6, 8 * 1024 * 1024), 6);
            ASSERT_EQ(::ftruncate(fd, 16 * 1024 * 1024), 0);
            ::close(fd);
        }
        // More names than one page of a directory scan holds.
        for (int i = 0; i < 800; ++i)
            ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/docs/archive/note%1.txt").arg(i),
                                              QByteArray("note ") + QByteArray::number(i) + '\n'));
        ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/last"), "written last\n"));
    }

    // The names of the demo tree that are not directories. The README the
    // script put there before the policy was active is one of them: the
    // store's first synchronisation copies what the tree already held.
    int namesInDemo() const
    {
        int names = 0;
        QDirIterator it(demo(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            if (!it.fileInfo().isDir() || it.fileInfo().isSymLink())
                ++names;
        }
        return names;
    }

    // Waits until the repository's store holds as many names as the tree
    // (the last one written last); the store's id as the repository's
    // statistics give it, empty when it did not come in time. The wait
    // follows the store: each rise of its count of names gives it
    // STORE_WAIT_MS more, so a loaded machine that replays a backlog slowly
    // is waited for, and a store that stops taking names is not.
    QString waitForStore(int names)
    {
        QRegularExpression const storeLine(QStringLiteral("^\\s*Store repository-\\S+-([0-9A-Fa-f]+)$"),
                                           QRegularExpression::MultilineOption);
        QRegularExpression const countLine(QStringLiteral("^\\s*File Count\\s+(\\d+)$"),
                                           QRegularExpression::MultilineOption);
        QDeadlineTimer deadline(STORE_WAIT_MS);
        QString last;
        int highest = -1;
        do {
            QString failure;
            last = QString::fromUtf8(run(QStringLiteral(QUARN_REPOSITORYMETRICS),
                                         {QStringLiteral("-d")}, failure));
            QRegularExpressionMatch const store = storeLine.match(last);
            QRegularExpressionMatch const count = countLine.match(last);
            if (store.hasMatch() && count.hasMatch() && count.captured(1).toInt() == names)
                return store.captured(1);
            if (count.hasMatch() && count.captured(1).toInt() > highest) {
                highest = count.captured(1).toInt();
                deadline.setRemainingTime(STORE_WAIT_MS);
            }
            QThread::msleep(TOOL_POLL_MS);
        } while (!deadline.hasExpired());
        ADD_FAILURE() << "the store did not reach " << names << " names; last statistics:\n" << last.toStdString();
        return QString();
    }

    // The records of the suite's log that hold every text of one of
    // `alternatives`, -1 when the log keeper's index could not be read. A
    // read that fails (its context or its search refused on a busy machine)
    // finds no record at all, where the index always holds the suite's
    // start: such a read is made again.
    int loggedRecords(QList<QStringList> const& alternatives)
    {
        Quarn::XmlList config;
        unsigned port = 0;
        if (!config.fromBinary(readAll(home() + QStringLiteral("/db/config/log.cfg"))) ||
            !config.get(port, QStringLiteral("Port")))
            return -1;
        for (int attempt = 0; attempt < 20; ++attempt) {
            QList<IndexRecord> const records = logRecords(port);
            if (records.isEmpty()) {
                QThread::msleep(250);
                continue;
            }
            int count = 0;
            for (QStringList const& texts : alternatives)
                count += countRecords(records, texts);
            return count;
        }
        return -1;
    }

    // The node's name, as its profile gives it.
    QString nodeName() const
    {
        QRegularExpressionMatch const node =
            QRegularExpression(QStringLiteral("name=\"Name\" argtype=\"single\">\\s*<value type=\"string\">([^<]+)<"))
                .match(QString::fromUtf8(readAll(home() + QStringLiteral("/db/config/profile.cfg"))));
        return node.hasMatch() ? node.captured(1) : QString();
    }

    // The node's badges as `adminnode -q` prints them ("Resync Required",
    // "Resyncing", "Node State", ...); empty when it printed none.
    QMap<QString, int> nodeBadges() const
    {
        QString failure;
        QString const printed = QString::fromUtf8(
            run(home() + QStringLiteral("/bin/adminnode"), {QStringLiteral("-q"), nodeName()}, failure));
        QMap<QString, int> badges;
        for (QString const& line : printed.split(u'\n')) {
            int const colon = line.lastIndexOf(QStringLiteral(": "));
            if (colon > 0)
                badges.insert(line.left(colon).trimmed(), line.mid(colon + 2).trimmed().toInt());
        }
        return badges;
    }

    // Waits until the node's badges say that no store needs a
    // resynchronisation or runs one, twice in a row a badge period apart:
    // the store asks for what it needs on its own, and is in step once that
    // has run.
    void waitUntilInStep()
    {
        QDeadlineTimer const deadline(STORE_WAIT_MS * 3);
        int clear = 0;
        QMap<QString, int> badges;
        while (clear < 2 && !deadline.hasExpired()) {
            badges = nodeBadges();
            bool const quiet = badges.contains(QStringLiteral("Resync Required")) &&
                               badges.value(QStringLiteral("Resync Required")) == 0 &&
                               badges.value(QStringLiteral("Resyncing")) == 0;
            clear = quiet ? clear + 1 : 0;
            if (clear < 2)
                QThread::msleep(6000);
        }
        QStringList shown;
        for (auto it = badges.cbegin(); it != badges.cend(); ++it)
            shown << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
        ASSERT_EQ(clear, 2) << "the node's badges: " << shown.join(QStringLiteral(", ")).toStdString();
    }

    // Exports the store's live tree (the suite stopped) and compares the
    // test's tree with it: rsync finds nothing to change.
    void expectStoreEqualsTree(QString const& store)
    {
        QString const exported = mDir.filePath(QStringLiteral("export-%1").arg(++miExports));
        QString failure;
        run(QStringLiteral(QUARN_STOREEXPORT), {store, exported}, failure);
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        QByteArray const changes =
            run(QStringLiteral("rsync"),
                {QStringLiteral("-aHAXcO"), QStringLiteral("--dry-run"), QStringLiteral("--itemize-changes"),
                 tree() + QLatin1Char('/'), exported + tree() + QLatin1Char('/')},
                failure);
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        EXPECT_EQ(changes.toStdString(), std::string())
            << "the store differs from the tree (modification times, tree against store):\n"
            << modificationTimes(changes, exported).toStdString();
        QString const readme = QStringLiteral("/README");
        EXPECT_EQ(readAll(exported + demo() + readme), readAll(demo() + readme)) << "the README is not in the store";
    }

    // The work files and the rules the first start made, by name.
    QMap<QString, QByteArray> keptFiles() const
    {
        QMap<QString, QByteArray> files;
        for (QString const& folder : {saves(), home() + QStringLiteral("/db/rules")}) {
            QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QString const path = it.next();
                files.insert(path, readAll(path));
            }
        }
        return files;
    }

    // The repository's figure of that label, the last line that names it: a
    // count, or an amount of data in bytes (the tool prints "512 B" or
    // "80.0 MB (83886080 bytes)"); -1 when the statistics could not be had.
    qint64 repositoryFigure(QString const& label) const
    {
        QString failure;
        QString const text = QString::fromUtf8(run(QStringLiteral(QUARN_REPOSITORYMETRICS), {QStringLiteral("-d")}, failure));
        QRegularExpressionMatchIterator lines =
            QRegularExpression(QStringLiteral("^\\s*") + QRegularExpression::escape(label) +
                                   QStringLiteral("\\s+(?:(\\d+)(?: B)?|\\S+ [KMGT]B \\((\\d+) bytes\\))$"),
                               QRegularExpression::MultilineOption)
                .globalMatch(text);
        qint64 figure = -1;
        while (lines.hasNext()) {
            QRegularExpressionMatch const line = lines.next();
            figure = (line.hasCaptured(1) ? line.captured(1) : line.captured(2)).toLongLong();
        }
        return figure;
    }

    // The bytes the files under path take on the disk.
    static qint64 allocatedBytes(QString const& path)
    {
        qint64 bytes = 0;
        QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            struct stat status = {};
            if (::lstat(QFile::encodeName(it.next()).constData(), &status) == 0)
                bytes += static_cast<qint64>(status.st_blocks) * 512;
        }
        return bytes;
    }

    // For a failure report: each name of rsync's itemised changes with its
    // modification time in the tree and in the export of the store, in
    // seconds and nanoseconds.
    QString modificationTimes(QByteArray const& changes, QString const& exported) const
    {
        auto const time = [](QString const& path) {
            struct stat status = {};
            if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
                return QStringLiteral("missing");
            return QStringLiteral("%1.%2").arg(status.st_mtim.tv_sec).arg(status.st_mtim.tv_nsec, 9, 10, QLatin1Char('0'));
        };
        QString report;
        for (QByteArray const& line : changes.split('\n')) {
            int const space = line.indexOf(' ');
            if (space < 0)
                continue;
            QString const name = QString::fromUtf8(line.mid(space + 1));
            report += QStringLiteral("%1 %2 %3 %4\n")
                          .arg(QString::fromUtf8(line.left(space)), name, time(tree() + u'/' + name),
                               time(exported + tree() + u'/' + name));
        }
        return report;
    }

    // For a failure report: the count of the files under path that take
    // the most room on the disk, with their bytes, largest first.
    static QString largestFiles(QString const& path, int count)
    {
        QList<QPair<qint64, QString>> files;
        QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QString const name = it.next();
            struct stat status = {};
            if (::lstat(QFile::encodeName(name).constData(), &status) == 0)
                files.append(qMakePair(static_cast<qint64>(status.st_blocks) * 512, name.mid(path.size() + 1)));
        }
        std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
        QString report;
        for (auto const& file : files.mid(0, count))
            report += QStringLiteral("%1 %2\n").arg(file.first).arg(file.second);
        return report;
    }

    int miExports = 0;
    // Whether the suite runs the real catalogue store. A test that searches
    // nothing has the stand-in (test/support/catalogstore_helper) take its
    // place: it takes the repository's events, and neither the catalogue's
    // five search servers nor its services, about two fifths of a suite's
    // memory, start for nothing.
    bool mbCatalogue = true;
};

} // namespace

#endif
