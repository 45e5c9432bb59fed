// The snapshot service as the store runs it (see snapshotscene.h): the
// test stands in for the repository and its reader.
#include "replication/catalogstore/service/snapshot/snapshotwriter.h"
#include "replication/catalogstore/service/snapshot/tests/snapshotscene.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <csignal>

using namespace snapshotscene;

namespace {

class SnapshotService : public ::testing::Test, protected SnapshotScene {
protected:
    void SetUp() override
    {
        if (!javaAvailable())
            GTEST_SKIP() << "No Java or no search server in this build";
    }

    void TearDown() override { SnapshotScene::stop(); }

    bool start()
    {
        if (SnapshotScene::start())
            return true;
        ADD_FAILURE() << why().toStdString();
        return false;
    }
};

// The cases of a lost process or server, suites of their own so that the
// shares of the test program run them side by side.
class SnapshotServiceKilled : public SnapshotService {
};

class SnapshotServiceLost : public SnapshotService {
};

} // namespace

TEST_F(SnapshotService, TwoSnapshotsGiveBornAndLifeRecordsOfTheChangedObjects)
{
    ASSERT_TRUE(start());
    // A tree of four files, then the first snapshot.
    ASSERT_TRUE(send({fileEvent(MdEvent::eNewFile, 1, 0xa, 1, QStringLiteral("data/a.txt")),
                      fileEvent(MdEvent::eNewFile, 2, 0xb, 1, QStringLiteral("data/b.txt")),
                      fileEvent(MdEvent::eNewFile, 3, 0xc, 1, QStringLiteral("data/c.txt")),
                      fileEvent(MdEvent::eNewFile, 4, 0xd, 1, QStringLiteral("data/d.txt")), snapshotEvent(5, 1)}));
    ASSERT_TRUE(pump([] { return records(MdDbFields::eFileBorn).size() == 4; }));
    // A create, a modify (the repository's copy of b), a rename, a delete,
    // and a file created and deleted again; the second snapshot.
    ASSERT_TRUE(send({fileEvent(MdEvent::eNewFile, 6, 0xe, 1, QStringLiteral("data/e.txt")),
                      fileEvent(MdEvent::eCopyFile, 7, 0xb, 2),
                      fileEvent(MdEvent::eRenameFile, 8, 0xc, 2, QStringLiteral("data/sub/c2.txt")),
                      fileEvent(MdEvent::eDeleteFile, 9, 0xd, 1),
                      fileEvent(MdEvent::eNewFile, 10, 0xf, 1, QStringLiteral("data/f.txt")),
                      fileEvent(MdEvent::eDeleteFile, 11, 0xf, 1), snapshotEvent(12, 2)}));
    ASSERT_TRUE(pump([] { return records(MdDbFields::eFileLife).size() == 3; }));
    ASSERT_TRUE(pump([] { return records(MdDbFields::eFileBorn).size() == 4; }));
    // Once its records are in, the writer removes the snapshot's event file
    // and logs the snapshot.
    QString const logged = QStringLiteral("%1s: Policy '%2s', operation '%3s' %4s, machine %5s");
    QDir const snap(Quarn::FixedPath::catalogStoreSnap());
    ASSERT_TRUE(pump([&] {
        return snap.entryList({QStringLiteral("snaptmp_*")}, QDir::Files).isEmpty() &&
               moStore.positions(logged).size() >= 2;
    }));

    EXPECT_EQ(records(MdDbFields::eSnapshot).size(), 2);
    QMap<QString, ObjectS> born;
    for (ObjectS const& one : records(MdDbFields::eFileBorn))
        born.insert(one.fileId, one);
    ASSERT_EQ(born.size(), 4);
    EXPECT_EQ(born.value(idText(0xa)).born, 1u);
    EXPECT_EQ(born.value(idText(0xa)).name, QStringLiteral("a.txt"));
    EXPECT_EQ(born.value(idText(0xb)).born, 2u);
    // The copy keeps the name its earlier born record had.
    EXPECT_EQ(born.value(idText(0xb)).name, QStringLiteral("b.txt"));
    EXPECT_EQ(born.value(idText(0xb)).location, QStringLiteral("/data"));
    EXPECT_EQ(born.value(idText(0xc)).born, 2u);
    EXPECT_EQ(born.value(idText(0xc)).name, QStringLiteral("c2.txt"));
    EXPECT_EQ(born.value(idText(0xc)).location, QStringLiteral("/data/sub"));
    EXPECT_EQ(born.value(idText(0xe)).born, 2u);
    EXPECT_FALSE(born.contains(idText(0xd)));
    EXPECT_FALSE(born.contains(idText(0xf)));
    QMap<QString, ObjectS> life;
    for (ObjectS const& one : records(MdDbFields::eFileLife))
        life.insert(one.fileId, one);
    for (std::uint64_t object : {0xbull, 0xcull, 0xdull}) {
        ASSERT_TRUE(life.contains(idText(object))) << object;
        EXPECT_EQ(life.value(idText(object)).born, 1u) << object;
        EXPECT_EQ(life.value(idText(object)).end, 2u) << object;
    }
    EXPECT_EQ(life.value(idText(0xc)).name, QStringLiteral("c.txt"));
    // Both event files were indexed and are gone; the open one is empty.
    EXPECT_EQ(QFileInfo(snap.filePath(QStringLiteral("snapevent_1"))).size(), 0);
    EXPECT_EQ(moStore.positions(logged).size(), 2u);
}

TEST_F(SnapshotServiceKilled, AServiceKilledInTheMiddleOfASnapshotCompletesItOnceRestarted)
{
    // Ten batches of the writer: it is killed after the fifth, in the middle.
    int const objects = 10 * SnapshotWriter::BATCH_SIZE;
    ASSERT_TRUE(start());
    QList<QByteArray> first;
    for (int i = 1; i <= objects; ++i)
        first.append(fileEvent(MdEvent::eNewFile, static_cast<std::uint64_t>(i), 0x1000 + static_cast<unsigned>(i), 1,
                               QStringLiteral("data/f%1.txt").arg(i)));
    first.append(snapshotEvent(objects + 1, 1));
    ASSERT_TRUE(send(first));
    // A count of the born records, not the records themselves, which would
    // all be fetched five times a second.
    auto const indexed = [] { return static_cast<qint64>(countRecords(MdDbFields::eFileBorn)); };
    ASSERT_TRUE(pumpWhileMoving([&] { return indexed() == objects; }, indexed));
    ASSERT_TRUE(pump([] {
        return QDir(Quarn::FixedPath::catalogStoreSnap()).entryList({QStringLiteral("snaptmp_*")}, QDir::Files).isEmpty();
    }));

    // Every file changes; the writer is held at its sixth metadata request
    // and writes its fifth batch.
    QList<QByteArray> second;
    for (int i = 1; i <= objects; ++i)
        second.append(fileEvent(MdEvent::eCopyFile, static_cast<std::uint64_t>(objects + 1 + i),
                                0x1000 + static_cast<unsigned>(i), 2));
    second.append(snapshotEvent(2 * objects + 2, 2));
    miMetadataRequests = 0;
    mtRequested.clear();
    miHoldFrom = 6;
    ASSERT_TRUE(send(second));
    ASSERT_TRUE(pumpWhileMoving([&] { return !mtHeld.isEmpty(); }, [&] { return qint64{miMetadataRequests}; }));
    qint64 const pid = servicePid(moStore.node());
    ASSERT_NE(pid, 0);
    int const written = 5 * SnapshotWriter::BATCH_SIZE;
    ASSERT_TRUE(pumpWhileMoving([&] { return commitIndex() && countRecords(MdDbFields::eFileBorn, 2) == written; },
                                [] { return qint64{countRecords(MdDbFields::eFileBorn, 2)}; }));
    // The service is killed as if between the new born record of the last
    // object written and the delete of the one it replaces: that object
    // keeps its first born record too.
    ASSERT_EQ(mtRequested.size(), 6);
    ASSERT_FALSE(mtRequested[4].isEmpty());
    std::uint64_t const last = qFromLittleEndian<quint64>(mtRequested[4].last().constData()) / 16;
    ASSERT_TRUE(commitIndex(idText(last), 1));
    ASSERT_EQ(countRecords(MdDbFields::eFileBorn, 1), objects - written + 1);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    mtHeld.clear();
    miHoldFrom = 0;

    // The store starts it again; the snapshot completes from where it was.
    ASSERT_TRUE(pump([&] { return servicePid(moStore.node()) != 0 && servicePid(moStore.node()) != pid; }));
    ASSERT_TRUE(pumpWhileMoving(
        [] {
            return QDir(Quarn::FixedPath::catalogStoreSnap()).entryList({QStringLiteral("snaptmp_*")}, QDir::Files).isEmpty();
        },
        [] { return static_cast<qint64>(records(MdDbFields::eFileBorn).size() + records(MdDbFields::eFileLife).size()); }));
    QList<ObjectS> const born = records(MdDbFields::eFileBorn);
    QList<ObjectS> const life = records(MdDbFields::eFileLife);
    QSet<QString> bornIds;
    QSet<QString> lifeIds;
    for (ObjectS const& one : born) {
        EXPECT_EQ(one.born, 2u) << qPrintable(one.fileId);
        bornIds.insert(one.fileId);
    }
    for (ObjectS const& one : life) {
        EXPECT_EQ(one.end, 2u) << qPrintable(one.fileId);
        lifeIds.insert(one.fileId);
    }
    EXPECT_EQ(born.size(), objects);
    EXPECT_EQ(bornIds.size(), objects);
    EXPECT_EQ(life.size(), objects);
    EXPECT_EQ(lifeIds.size(), objects);
    EXPECT_GE(moStore.positions(QStringLiteral("Restarting service %1s")).size(), 1u);
}

namespace {

// The pid, command line, working directory and environment of the search
// server on `port`.
qint64 serverOn(unsigned port, QStringList& commandLine, QString* directory = nullptr,
                QStringList* environment = nullptr)
{
    QDirIterator processes(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (processes.hasNext()) {
        QString const dir = processes.next();
        QFile file(dir + QStringLiteral("/cmdline"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QList<QByteArray> words = file.readAll().split('\0');
        int const at = static_cast<int>(words.indexOf("-p"));
        if (!words.contains("indexsock.SocketServer") || at < 0 || words.value(at + 1).toUInt() != port)
            continue;
        while (!words.isEmpty() && words.last().isEmpty())
            words.removeLast();
        commandLine.clear();
        for (QByteArray const& word : words)
            commandLine.append(QString::fromUtf8(word));
        if (directory != nullptr)
            *directory = QFileInfo(dir + QStringLiteral("/cwd")).symLinkTarget();
        QFile variables(dir + QStringLiteral("/environ"));
        if (environment != nullptr && variables.open(QIODevice::ReadOnly))
            for (QByteArray const& variable : variables.readAll().split('\0'))
                if (!variable.isEmpty())
                    environment->append(QString::fromUtf8(variable));
        return QFileInfo(dir).fileName().toLongLong();
    }
    return 0;
}

// The lines of the writers' trace files that hold `text`.
int writerTrace(HubNode& node, char const* text)
{
    int count = 0;
    QDir const directory(node.home() + QStringLiteral("/runtime/trace"));
    for (QString const& name : directory.entryList({QStringLiteral("mds-snapshot-writer-*.tra")}, QDir::Files)) {
        QFile file(directory.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            count += static_cast<int>(file.readAll().count(text));
    }
    return count;
}

} // namespace

TEST_F(SnapshotServiceLost, ASnapshotWhoseIndexServerWentAwayIsIndexedOnceItIsBack)
{
    int const objects = 300;
    ASSERT_TRUE(start());
    QList<QByteArray> events;
    for (int i = 1; i <= objects; ++i)
        events.append(fileEvent(MdEvent::eNewFile, static_cast<std::uint64_t>(i), 0x2000 + static_cast<unsigned>(i), 1,
                                QStringLiteral("data/g%1.txt").arg(i)));
    events.append(snapshotEvent(objects + 1, 1));
    // Held at the second metadata request, the first batch written.
    miHoldFrom = 2;
    ASSERT_TRUE(send(events));
    ASSERT_TRUE(pump([&] { return !mtHeld.isEmpty(); }));

    // The snapshot index server goes; one is started again on its port and
    // indexes.
    unsigned const port = moStore.ports()[1];
    QStringList commandLine;
    QString directory;
    QStringList environment;
    qint64 const pid = serverOn(port, commandLine, &directory, &environment);
    ASSERT_NE(pid, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(pump([&] {
        QStringList ignored;
        return serverOn(port, ignored) == 0;
    }));
    releaseHeld();
    ASSERT_TRUE(pump([&] {
        return writerTrace(moStore.node(), "Lost index or reader connection, snapshot kept for a retry") > 0;
    }));
    QProcess server;
    std::unique_ptr<QProcess, void (*)(QProcess*)> const guard(&server, [](QProcess* process) {
        process->kill();
        process->waitForFinished(10000);
    });
    server.setWorkingDirectory(directory);
    server.setEnvironment(environment);
    server.setProgram(commandLine.takeFirst());
    server.setArguments(commandLine);
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start();
    ASSERT_TRUE(server.waitForStarted(30000));
    // The writer connects again and selects its index itself, so the new
    // server takes its records whether or not the store has opened the index
    // yet, as it does here when it starts the servers.
    ASSERT_TRUE(pump([port] {
        MdDbIndexConfig const config;
        Quarn::LuceneComm::FieldOptions const options = MdDbFields().fieldOptions(eSnapshotDb);
        Quarn::LuceneComm opener;
        QuarnTest::TestWait wait;
        Quarn::LuceneComm::Command open(options);
        open.addIndexList(Quarn::LuceneComm::OPEN_WRITE + Quarn::LuceneComm::OPEN_UNLOCK,
                          {config.firstIndex(eSnapshotDb)});
        return opener.connect(wait, options, port, false) && opener.indexSelect(wait, open, true) &&
               opener.lastStatus() == Quarn::LuceneComm::eStatusSuccess && opener.indexClose(wait, true);
    }));

    ASSERT_TRUE(pump([] {
        return QDir(Quarn::FixedPath::catalogStoreSnap()).entryList({QStringLiteral("snaptmp_*")}, QDir::Files).isEmpty();
    }));
    QSet<QString> ids;
    QList<ObjectS> const born = records(MdDbFields::eFileBorn);
    for (ObjectS const& one : born)
        ids.insert(one.fileId);
    EXPECT_EQ(born.size(), objects);
    EXPECT_EQ(ids.size(), objects);
    EXPECT_EQ(moStore.positions(QStringLiteral("Snapshot service failed to process snapshot records. Snapshot id %1s "
                                               "will not be fully searchable or restoreable."))
                  .size(),
              0u);
    moStore.stop();
}

TEST_F(SnapshotServiceLost, ASnapshotWhoseReaderWentAwayIsIndexedOnceItIsBack)
{
    int const objects = 300;
    ASSERT_TRUE(start());
    QList<QByteArray> events;
    for (int i = 1; i <= objects; ++i)
        events.append(fileEvent(MdEvent::eNewFile, static_cast<std::uint64_t>(i), 0x3000 + static_cast<unsigned>(i), 1,
                                QStringLiteral("data/h%1.txt").arg(i)));
    events.append(snapshotEvent(objects + 1, 1));
    // Held at the second metadata request, the first batch written.
    miHoldFrom = 2;
    ASSERT_TRUE(send(events));
    ASSERT_TRUE(pump([&] { return !mtHeld.isEmpty(); }));

    // The reader exits without answering; the writer gives the item back.
    mtHeld.clear();
    miHoldFrom = 0;
    dropReader();
    QDeadlineTimer const deadline(WAIT_MS);
    while (writerTrace(moStore.node(), "Lost index or reader connection, snapshot kept for a retry") == 0) {
        ASSERT_FALSE(deadline.hasExpired());
        QThread::msleep(50);
    }

    // Back, the reader is asked to connect again by the same writer, which
    // takes the snapshot up from its position file: the service goes on,
    // never stopped by its error limit.
    ASSERT_TRUE(startReader());
    ASSERT_TRUE(pump([] {
        return QDir(Quarn::FixedPath::catalogStoreSnap()).entryList({QStringLiteral("snaptmp_*")}, QDir::Files).isEmpty();
    }));
    QSet<QString> ids;
    QList<ObjectS> const born = records(MdDbFields::eFileBorn);
    for (ObjectS const& one : born) {
        EXPECT_EQ(one.born, 1u) << qPrintable(one.fileId);
        ids.insert(one.fileId);
    }
    EXPECT_EQ(born.size(), objects);
    EXPECT_EQ(ids.size(), objects);
    EXPECT_TRUE(records(MdDbFields::eFileLife).isEmpty());
    EXPECT_GE(writerTrace(moStore.node(), "Watching for the reader again"), 1);
    EXPECT_TRUE(moStore.positions(QStringLiteral("Restarting service %1s")).empty());
    EXPECT_TRUE(moStore.positions(QStringLiteral("Snapshot service failed to process snapshot records. Snapshot id %1s "
                                                 "will not be fully searchable or restoreable."))
                    .empty());
    EXPECT_EQ(moStore.positions(QStringLiteral("%1s: Policy '%2s', operation '%3s' %4s, machine %5s")).size(), 1u);
}

namespace {

// A policy snapshot of store 1 taken now.
QByteArray snapshotNow(std::uint64_t sequence, unsigned policy, unsigned operation, unsigned instance)
{
    QByteArray const header = CatalogTest::eventHeader(MdEvent::eSnapshot, STORE, sequence,
                                                       CatalogTest::handleBytes(0, 3, instance), QByteArray(32, '\0'),
                                                       RULE_SET, {});
    AlignedPackBuffer buffer;
    buffer.append(header.constData(), static_cast<unsigned>(header.size()));
    buffer.append(policy);
    buffer.append(operation);
    buffer.append(false);
    buffer.append(static_cast<unsigned>(QDateTime::currentSecsSinceEpoch()));
    buffer.append(instance);
    return CatalogTest::packed(buffer);
}

QByteArray resyncEvent(std::uint64_t sequence, unsigned instance)
{
    QByteArray const header = CatalogTest::eventHeader(MdEvent::eSnapshotResync, STORE, sequence,
                                                       CatalogTest::handleBytes(0, 3, instance), QByteArray(32, '\0'),
                                                       RULE_SET, {});
    AlignedPackBuffer buffer;
    buffer.append(header.constData(), static_cast<unsigned>(header.size()));
    buffer.append(static_cast<unsigned>(QDateTime::currentSecsSinceEpoch()));
    buffer.append(instance);
    return CatalogTest::packed(buffer);
}

// The snapshot records of store 1: instance -> (policy name, record type).
QMap<unsigned, QString> snapshotRecords()
{
    QMap<unsigned, QString> found;
    MdDb index;
    if (!index.indexAndPort(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), eMultiSnapshotDb))
        return found;
    Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(eMultiSnapshotDb));
    query.addField(QStringLiteral("RecordType"), 3u, QString());
    query.addField(QStringLiteral("StoreId"), STORE, QString());
    query.resultsPerPage(100);
    query.maximumResults(100);
    query.addReturn();
    Quarn::LuceneComm::Reply reply;
    QList<Quarn::LuceneComm::Reply> results;
    if (index.searchCommand(reply, query, true) && reply.matches() != 0)
        while (index.searchResultsLeft(reply) > 0 && index.searchResultList(results, reply, true))
            continue;
    index.closeIndex();
    index.disconnect();
    for (auto const& result : results) {
        bool ok = true;
        found.insert(result.field(&ok, QStringLiteral("Instance")).toUInt(),
                     result.field(&ok, QStringLiteral("PolicyName")) + QLatin1Char('/') +
                         result.field(&ok, QStringLiteral("ResyncReqd")));
    }
    return found;
}

} // namespace

TEST_F(SnapshotService, AResyncSnapshotIsKeptOnlyWhileAnObjectiveIsMissed)
{
    ASSERT_TRUE(start());
    // "recent" gets a point objective the check can compute (its own,
    // "Realtime", cannot be, and a check that cannot decide keeps the
    // snapshot).
    QString const policies = Quarn::FixedPath::rules(RULE_SET) + QStringLiteral("/policyrules.cfg");
    ASSERT_TRUE(CatalogTest::writeList(
        policies, CatalogTest::editStanzas(CatalogTest::readList(policies), QStringLiteral("Policy"),
                                           QStringLiteral("Policy"), [](QString const& name, Quarn::XmlList& stanza) {
                                               if (name == QLatin1String("recent"))
                                                   CatalogTest::editList(stanza, QStringLiteral("Cdp"),
                                                                         [](Quarn::XmlList& cdp) {
                                                                             cdp.set(QStringLiteral(
                                                                                         "RecoveryPointObjective"),
                                                                                     QStringLiteral("30 Minutes"),
                                                                                     Quarn::XmlList::eSetModify);
                                                                         });
                                           })));
    // The test is the repository's end of the store's request channel.
    Quarn::XmlList const offered = ask(moRepository, QStringLiteral("CatalogStoreRequestChannelReq"),
                                       HubNode::emptyList(), QStringLiteral("CatalogStoreRequestChannelReply"));
    Quarn::XmlList details = HubNode::emptyList();
    ASSERT_TRUE(offered.isValid() && offered.get(details, QStringLiteral("Details")));
    Quarn::Datachannel receiver(boost::make_shared<Quarn::MsgCondition>(), details, Quarn::Authorization());
    ASSERT_TRUE(receiver.isValid());
    Quarn::XmlList complete = HubNode::emptyList();
    complete.set(QStringLiteral("Details"), receiver.receiveDetails(), Quarn::XmlList::eSetModify);
    CatalogStoreTest::send(moRepository, QStringLiteral("CatalogStoreRequestChannelComplete"), complete,
                           QStringLiteral("c1"));
    ASSERT_TRUE(waitForTrace(moStore, QStringLiteral("Repository message channel connected")));
    auto const nextRequest = [&](QByteArray& request) {
        return pump([&] {
            quint64 waiting = 0;
            if (receiver.availableBufferCount(waiting) != Quarn::Datachannel::eOk || waiting == 0)
                return false;
            void const* data = nullptr;
            unsigned size = 0;
            if (receiver.getReceiveBuffer(data, size) != Quarn::Datachannel::eOk)
                return false;
            request = QByteArray(static_cast<char const*>(data), static_cast<qsizetype>(size));
            receiver.releaseBuffer();
            return true;
        });
    };

    // No policy has a snapshot yet: the resync snapshot misses both
    // objectives, the repository is told the policy chosen, and it is
    // catalogued and indexed as that policy's snapshot.
    ASSERT_TRUE(send({fileEvent(MdEvent::eNewFile, 1, 0x31, 1, QStringLiteral("data/r.txt")), resyncEvent(2, 1)}));
    QByteArray update;
    ASSERT_TRUE(nextRequest(update));
    ASSERT_GE(update.size(), 52);
    unsigned const policy = qFromLittleEndian<quint32>(update.constData() + 36);
    unsigned const operation = qFromLittleEndian<quint32>(update.constData() + 40);
    ASSERT_TRUE(policy == 1 || policy == POLICY) << policy;
    QString const name = policy == 1 ? QStringLiteral("recent") : QStringLiteral("nightly");
    QByteArray want = CatalogTest::handleBytes(0, 3, 1);
    want.prepend(QByteArray("\x04\0\0\0", 4));
    want += update.mid(36, 8);
    want += QByteArray("\x07\0\0\0", 4);
    want.append(policy == 1 ? '\0' : '\1');
    want += name.toUtf8();
    want.append('\0');
    EXPECT_EQ(update.size(), 52 + name.toUtf8().size());
    EXPECT_EQ(update.left(want.size()).toHex(), want.toHex());
    EXPECT_NE(operation, 0u);
    ASSERT_TRUE(pump([] { return snapshotRecords().contains(1); }));
    EXPECT_EQ(snapshotRecords().value(1), name + QStringLiteral("/0"));
    if (policy == POLICY)
        ASSERT_TRUE(pump([] { return records(MdDbFields::eFileBorn).size() == 1; }));

    // Both policies snapshot now: the next resync snapshot meets both and is
    // released, never catalogued.
    ASSERT_TRUE(send({snapshotNow(3, 1, 1, 2), snapshotNow(4, POLICY, OPERATION, 3)}));
    ASSERT_TRUE(pump([] { return snapshotRecords().contains(2) && snapshotRecords().contains(3); }));
    ASSERT_TRUE(send({resyncEvent(5, 4)}));
    QByteArray release;
    ASSERT_TRUE(nextRequest(release));
    EXPECT_EQ(release.toHex(), (QByteArray("\x01\0\0\0", 4) + CatalogTest::handleBytes(0, 3, 4)).toHex());
    EXPECT_FALSE(snapshotRecords().contains(4));
    receiver.close();
}

namespace {

// Field values of the snapshot records of store 1 of one type.
QList<QMap<QString, QString>> snapshotFields(unsigned type, QStringList const& names)
{
    QList<QMap<QString, QString>> found;
    MdDb index;
    if (!index.indexAndPort(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), eMultiSnapshotDb))
        return found;
    Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(eMultiSnapshotDb));
    query.addField(QStringLiteral("RecordType"), type, QString());
    query.addField(QStringLiteral("StoreId"), STORE, QString());
    query.resultsPerPage(100);
    query.maximumResults(100);
    query.addReturn();
    Quarn::LuceneComm::Reply reply;
    QList<Quarn::LuceneComm::Reply> results;
    if (index.searchCommand(reply, query, true) && reply.matches() != 0)
        while (index.searchResultsLeft(reply) > 0 && index.searchResultList(results, reply, true))
            continue;
    index.closeIndex();
    index.disconnect();
    for (auto const& result : results) {
        QMap<QString, QString> fields;
        for (QString const& name : names) {
            bool ok = true;
            fields.insert(name, result.field(&ok, name));
        }
        found.append(fields);
    }
    return found;
}

QByteArray userSnapshot(std::uint64_t sequence, unsigned instance, QString const& label)
{
    QByteArray const header = CatalogTest::eventHeader(MdEvent::eSnapshotUser, STORE, sequence,
                                                       CatalogTest::handleBytes(0, 3, instance), QByteArray(32, '\0'),
                                                       RULE_SET, {});
    AlignedPackBuffer buffer;
    buffer.append(header.constData(), static_cast<unsigned>(header.size()));
    buffer.append(false);
    buffer.append(1234u);
    buffer.append(instance);
    buffer.append(label);
    return CatalogTest::packed(buffer);
}

} // namespace

TEST_F(SnapshotService, CdpAndUserSnapshotsWriteTheirRecordsButIndexNoFiles)
{
    ASSERT_TRUE(start());
    QDir const snap(Quarn::FixedPath::catalogStoreSnap());
    // An event the repository marks (state 2) stays out of the event file; a
    // deduplicated snapshot changes nothing.
    QByteArray marked = fileEvent(MdEvent::eNewFile, 1, 0x41, 1, QStringLiteral("data/marked.txt"));
    qToLittleEndian<quint32>(2, marked.data() + 88);
    QByteArray const kept = fileEvent(MdEvent::eNewFile, 2, 0x42, 1, QStringLiteral("data/kept.txt"));
    QByteArray deduped = CatalogTest::snapshotRecord(STORE, 3, POLICY, OPERATION, 9);
    qToLittleEndian<qint32>(MdEvent::eSnapshotDeduped, deduped.data());
    // A continuous-protection snapshot ("recent"): its record says it is no
    // backup, and the event file stays open.
    ASSERT_TRUE(send({marked, kept, deduped, snapshotNow(4, 1, 1, 1)}));
    ASSERT_TRUE(pump([] { return snapshotFields(MdDbFields::eSnapshot, {}).size() == 1; }));
    QList<QMap<QString, QString>> const cdp =
        snapshotFields(MdDbFields::eSnapshot, {QStringLiteral("PolicyName"), QStringLiteral("IsBackup"),
                                               QStringLiteral("Instance")});
    EXPECT_EQ(cdp.value(0).value(QStringLiteral("PolicyName")), QStringLiteral("recent"));
    EXPECT_EQ(cdp.value(0).value(QStringLiteral("IsBackup")), QStringLiteral("0"));
    EXPECT_TRUE(snap.entryList({QStringLiteral("snaptmp_*")}, QDir::Files).isEmpty());
    {
        Quarn::PagedList open(compareEventRecords, equalEventRecords, 32768, 16777216,
                              snap.filePath(QStringLiteral("snapevent_1")), false);
        ASSERT_TRUE(open.setPositionStart());
        QList<QByteArray> held;
        QByteArray one;
        while (open.read(one))
            held.append(one);
        EXPECT_EQ(held, QList<QByteArray>{kept});
    }

    // A user snapshot: its record has type 7 and the label as policy name;
    // it indexes no objects and leaves the events in the open event file.
    QString const label = QStringLiteral("before upgrade");
    ASSERT_TRUE(send({userSnapshot(5, 2, label)}));
    ASSERT_TRUE(pump([] { return snapshotFields(MdDbFields::eUserSnapshot, {}).size() == 1; }));
    QList<QMap<QString, QString>> const user = snapshotFields(
        MdDbFields::eUserSnapshot, {QStringLiteral("PolicyName"), QStringLiteral("Instance"), QStringLiteral("ObjId")});
    EXPECT_EQ(user.value(0).value(QStringLiteral("PolicyName")), label);
    EXPECT_EQ(user.value(0).value(QStringLiteral("Instance")), QStringLiteral("2"));
    EXPECT_EQ(user.value(0).value(QStringLiteral("ObjId")), MdEvent::handleText(CatalogTest::handleBytes(0, 3, 2)));
    ASSERT_TRUE(pump([&] {
        return moStore.positions(QStringLiteral("User Backup event: Label '%1s' %2s, machine %3s")).size() == 1;
    }));
    // No event file is closed for it, so none is left behind unread.
    EXPECT_TRUE(snap.entryList({QStringLiteral("snaptmp_*")}, QDir::Files).isEmpty());
    EXPECT_TRUE(records(MdDbFields::eFileBorn).isEmpty());

    // The next policy snapshot indexes what changed before the user
    // snapshot, and removes its event file.
    ASSERT_TRUE(send({snapshotNow(6, POLICY, OPERATION, 3)}));
    ASSERT_TRUE(pump([] { return records(MdDbFields::eFileBorn).size() == 1; }));
    EXPECT_EQ(records(MdDbFields::eFileBorn).value(0).born, 3u);
    ASSERT_TRUE(pump([&] { return snap.entryList({QStringLiteral("snaptmp_*")}, QDir::Files).isEmpty(); }));
}
