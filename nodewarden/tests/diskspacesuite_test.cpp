// A real hub with the real node manager whose home and trace directories have
// less free space than diskspace.cfg asks for: the disk-space monitor stops
// the distributor and lowers the suite's trace level once, and only once.

#include "test/support/hubnode.h"

#include "baselibrary/xmllist.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

int const WAIT_MS = 60000;
QString const MASTER = QStringLiteral("master@0001");

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The bodies of the log records in a msg_helper's "got" lines.
QList<XmlList> logRecords(QStringList const& lines)
{
    QList<XmlList> records;
    for (QString const& line : lines) {
        QStringList const words = line.split(QLatin1Char(' '));
        if (words.size() != 5 || words[0] != QLatin1String("got"))
            continue;
        XmlList body;
        body.fromBinary(QByteArray::fromHex(words[4].toLatin1()));
        if (words[1] == QLatin1String("LogKeeperWriteLog"))
            records.append(body);
        for (XmlListIterator it = body.first(QStringLiteral("buffer")); !it.isNull(); it.next(QStringLiteral("buffer")))
            records.append(it.getXmlList());
    }
    return records;
}

int countOf(QList<XmlList> const& records, QString const& text, QString const& label)
{
    int count = 0;
    for (XmlList const& record : records) {
        QString arg;
        QString first;
        record.get(arg, QStringLiteral("Arg"));
        record.get(first, QStringLiteral("%1s"));
        if (arg == text && first == label)
            ++count;
    }
    return count;
}

// How often the trace files of the home say `text`.
int traced(QString const& home, QByteArray const& text)
{
    int count = 0;
    QDirIterator it(home + QStringLiteral("/runtime/trace"), QDir::Files);
    while (it.hasNext())
        count += readAll(it.next()).count(text);
    return count;
}

} // namespace

TEST(DiskSpaceSuiteTest, CriticalSpaceStopsTheDistributorAndLowersTheTraceLevelOnce)
{
    QTemporaryDir dir;
    HubNode master(MASTER, dir.filePath(QStringLiteral("master")), QByteArray(64, 'f'));
    master.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
    master.addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 2);
    master.profile().set(QStringLiteral("DefaultTraceLevel"), QStringLiteral("TraceVerbose"), XmlList::eSetModify);
    XmlList stanza = emptyList();
    stanza.set(QStringLiteral("Master"), MASTER, XmlList::eSetModify);
    stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
    master.profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
    XmlList limits = emptyList();
    limits.set(QStringLiteral("MinHomeSpace"), 1ull << 60, XmlList::eSetModify);
    limits.set(QStringLiteral("MinTraceSpace"), 1ull << 60, XmlList::eSetModify);
    master.addConfig(QStringLiteral("diskspace.cfg"), limits);
    ASSERT_TRUE(master.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
    ASSERT_TRUE(master.waitForLinkListener(WAIT_MS));

    HubLineProgram logKeeper;
    ASSERT_TRUE(master.attach(logKeeper, QStringLiteral(QUARN_MSG_HELPER),
                              {QStringLiteral("--name"), QStringLiteral("LogKeeper"), QStringLiteral("--ready")}));
    HubLineProgram watcher;
    ASSERT_TRUE(master.attach(watcher, QStringLiteral(QUARN_MSG_HELPER)));
    ASSERT_GE(watcher.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); }), 0);
    watcher.command(QStringLiteral("level"));
    ASSERT_GE(watcher.waitFor(QStringLiteral("level 3")), 0) << watcher.lines().join(QLatin1Char('|')).toStdString();

    QString const home = QStringLiteral("Quarn Home");
    QString const trace = QStringLiteral("Trace");
    QString const critical = QStringLiteral("%1s directory '%2s' disk space is critical");
    QString const turnedOff = QStringLiteral("%1s directory '%2s' disk space is critical, turning off trace");
    int const logged = logKeeper.waitFor(
        [&](QString const&) {
            QList<XmlList> const records = logRecords(logKeeper.lines());
            return countOf(records, critical, home) > 0 && countOf(records, turnedOff, trace) > 0;
        },
        WAIT_MS);
    ASSERT_GE(logged, 0);

    // Every context of the hub now traces at TraceAlways only.
    QDeadlineTimer const deadline(WAIT_MS);
    int at = -1;
    while (at < 0 && !deadline.hasExpired()) {
        int const from = static_cast<int>(watcher.lines().size());
        watcher.command(QStringLiteral("level"));
        int const answer = watcher.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("level ")); },
                                           WAIT_MS, from);
        ASSERT_GE(answer, 0);
        if (watcher.lines()[answer] == QLatin1String("level 0"))
            at = answer;
        else
            QThread::msleep(100);
    }
    EXPECT_GE(at, 0) << watcher.lines().join(QLatin1Char('|')).toStdString();

    // A second round (three tries of each of the two directories in each)
    // repeats none of it.
    QByteArray const round = "Disk space critical for";
    QDeadlineTimer const second(WAIT_MS);
    while (traced(master.home(), round) < 12 && !second.hasExpired())
        QThread::msleep(200);
    EXPECT_GE(traced(master.home(), round), 12);
    logKeeper.drain();
    QList<XmlList> const records = logRecords(logKeeper.lines());
    EXPECT_EQ(countOf(records, critical, home), 1);
    EXPECT_EQ(countOf(records, turnedOff, trace), 1);
    EXPECT_EQ(countOf(records, critical, trace), 0);
    EXPECT_EQ(readAll(master.home() + QStringLiteral("/distributor_helper.log")).count("got DiskSpaceCriticalPost "), 1);

    logKeeper.finish(WAIT_MS);
    watcher.finish(WAIT_MS);
    EXPECT_TRUE(master.stop());
}
