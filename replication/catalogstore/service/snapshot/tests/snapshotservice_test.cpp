// The snapshot service as the store runs it: a real catalogue store with its
// search servers starts catsnapshotsvc from "mdservices.cfg" with the
// shipped service file and feeds it the file and snapshot events that the
// test, standing in for the repository, sends on the event channel. The
// test's context is also the repository reader the writers ask for the
// objects' metadata.
#include "replication/catalogstore/service/snapshot/storerecord.h"
#include "replication/catalogstore/store/servicemanager.h"
#include "replication/catalogstore/store/tests/catalogstoretest.h"
#include "replication/catalogstore/tests/catalogtest.h"

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mddbfields.h"
#include "replication/common/filehandle.h"
#include "replication/common/repbrowser.h"

#include "baselibrary/authorization.h"
#include "baselibrary/datachannel.h"

#include <QDirIterator>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

using namespace CatalogStoreTest;
using Quarn::Msg;
using Quarn::XmlList;

namespace {

unsigned const RULE_SET = 7;
unsigned const STORE = 1;
// "nightly": a backup operation.
unsigned const POLICY = 136;
unsigned const OPERATION = 1;

// An object's lasting identity and one version of it.
QByteArray identity(std::uint64_t object)
{
    return CatalogTest::handleBytes(object, 4);
}
QByteArray version(std::uint64_t object, unsigned number)
{
    return CatalogTest::handleBytes(object * 16 + number, 1);
}

// A file event of store 1: a new file or rename with its path, a copy with
// its directory, a delete.
QByteArray fileEvent(int type, std::uint64_t sequence, std::uint64_t object, unsigned number, QString const& path = {})
{
    QByteArray const header =
        CatalogTest::eventHeader(type, STORE, sequence, version(object, number), identity(object), RULE_SET, {5});
    AlignedPackBuffer buffer;
    buffer.append(header.constData(), static_cast<unsigned>(header.size()));
    if (type == MdEvent::eNewFile || type == MdEvent::eRenameFile)
        buffer.append(path);
    if (type == MdEvent::eCopyFile)
        buffer.append(CatalogTest::handleBytes(0x777, 2));
    return CatalogTest::packed(buffer);
}

QByteArray snapshotEvent(std::uint64_t sequence, unsigned instance)
{
    QByteArray record = CatalogTest::snapshotRecord(STORE, sequence, POLICY, OPERATION, instance);
    return record;
}

bool sendEvent(Quarn::Datachannel& channel, QByteArray const& record)
{
    unsigned sent = 0;
    return channel.send(sent, record.constData(), static_cast<unsigned>(record.size()), true) ==
               Quarn::Datachannel::eOk &&
           sent == static_cast<unsigned>(record.size());
}

// One object record of the snapshot index.
struct ObjectS {
    unsigned type = 0;
    QString fileId;
    unsigned born = 0;
    unsigned end = 0;
    QString name;
    QString location;
};

// The records of store 1 of one type, through the multi-index server.
QList<ObjectS> records(unsigned type)
{
    QList<ObjectS> found;
    MdDb index;
    if (!index.indexAndPort(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), eMultiSnapshotDb))
        return found;
    Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(eMultiSnapshotDb));
    query.addField(QStringLiteral("RecordType"), type, QString());
    query.addField(QStringLiteral("StoreId"), STORE, QString());
    query.resultsPerPage(1000);
    query.maximumResults(10000);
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
        ObjectS object;
        object.type = type;
        object.fileId = result.field(&ok, QStringLiteral("FileId"));
        object.born = result.field(&ok, QStringLiteral("BornInstance")).toUInt();
        object.end = result.field(&ok, QStringLiteral("EndInstance")).toUInt();
        object.name = result.field(&ok, QStringLiteral("FileName"));
        object.location = result.field(&ok, QStringLiteral("FileLocation"));
        found.append(object);
    }
    return found;
}

QString idText(std::uint64_t object)
{
    return MdEvent::handleText(identity(object));
}

QByteArray bytesOf(AlignedPackBuffer& packer)
{
    Quarn::Extent const bytes = packer.extent();
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The pid of the store's snapshot service: the program of this test's node
// home, started by this test's hub.
qint64 servicePid(HubNode& node)
{
    QByteArray const program = (node.home() + QStringLiteral("/bin/catsnapshotsvc")).toUtf8();
    qint64 const hub = node.hubPid();
    QDirIterator processes(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (processes.hasNext()) {
        QString const dir = processes.next();
        QFile command(dir + QStringLiteral("/cmdline"));
        QFile status(dir + QStringLiteral("/stat"));
        if (!command.open(QIODevice::ReadOnly) || !status.open(QIODevice::ReadOnly))
            continue;
        if (command.readAll().split('\0').value(0) != program)
            continue;
        QByteArray const stat = status.readAll();
        QList<QByteArray> const fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.value(1).toLongLong() == hub)
            return QFileInfo(dir).fileName().toLongLong();
    }
    return 0;
}

class SnapshotService : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!javaAvailable())
            GTEST_SKIP() << "No Java or no search server in this build";
    }

    void TearDown() override
    {
        if (mpoHandler)
            for (QString const& name :
                 {RepBrowser::CONNECT_REQUEST, RepBrowser::OP_REQUEST, RepBrowser::DISCONNECT_POST})
                Msg::removeHandler(name, mpoHandler);
        moSender.close();
        mpoContext.reset();
        moStore.stop();
    }

    bool start()
    {
        Quarn::XmlList const shipped =
            CatalogTest::readList(QStringLiteral(QUARN_SOURCE_DIR) + QStringLiteral("/config/snapshotservice.cfg"));
        Quarn::XmlList list = HubNode::emptyList();
        list.set(QStringLiteral("service"), QStringLiteral("snapshotservice.cfg"), Quarn::XmlList::eSetCreate);
        moStore.node().addConfig(QStringLiteral("snapshotservice.cfg"), shipped);
        moStore.node().addConfig(ServiceManager::LIST_FILE, list);
        moStore.node().addService(QStringLiteral("catsnapshotsvc"), QStringLiteral(QUARN_CATSNAPSHOTSVC_PROGRAM), 0);
        Quarn::XmlList config = moStore.storeConfig();
        config.set(QStringLiteral("ServiceRestartSeconds"), 1u, Quarn::XmlList::eSetModify);
        if (!shipped.isValid() || !moStore.start(config, true, false))
            return false;
        if (!moStore.waitForEntry(QStringLiteral("%1s has started"))) {
            // What the store did instead, for the failure's report.
            QStringList said;
            for (EntryS const& entry : moStore.entries())
                said << entry.msCategory + QStringLiteral(": ") + entry.msText + QLatin1Char(' ') + entry.msString;
            QStringList const trace = moStore.storeTrace(QString());
            ADD_FAILURE() << "the store did not start; its entries:\n" << said.join(QLatin1Char('\n')).toStdString()
                          << "\nthe end of its trace:\n"
                          << trace.mid(std::max<qsizetype>(0, trace.size() - 60)).join(QLatin1Char('\n')).toStdString();
            return false;
        }
        if (!attachRepository(moStore, moRepository))
            return false;
        mpoContext = std::make_unique<NodeContext>(moStore.node(), RepBrowser::READER_NAME, RepBrowser::READER_GROUP);
        if (!mpoContext->isValid() || !CatalogTest::writeRuleSet(RULE_SET))
            return false;
        // The reader's requests are served by whatever wait the test is in.
        mpoHandler = boost::make_shared<Quarn::MsgHandlerFunction>([this](Msg const& msg) {
            serve(msg);
            return Quarn::eMsgResultHandled;
        });
        for (QString const& name : {RepBrowser::CONNECT_REQUEST, RepBrowser::OP_REQUEST, RepBrowser::DISCONNECT_POST})
            Msg::addHandler(name, mpoHandler);
        // The fixture's repository streams end on its master: here.
        QDir const rules(Quarn::FixedPath::rules(RULE_SET));
        for (QString const& name : rules.entryList(QDir::Files)) {
            QFile file(rules.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                return false;
            QByteArray text = file.readAll();
            file.close();
            text.replace(CatalogTest::MASTER.toUtf8(), moStore.node().machine().toUtf8());
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
                return false;
        }
        QString const path = moStore.repository() + QStringLiteral("/repository-events");
        Quarn::XmlList const details = Quarn::Datachannel::sendDetails(path, 4 * 1024 * 1024, 32768);
        moSender = Quarn::Datachannel(boost::make_shared<Quarn::MsgCondition>(), details, Quarn::Authorization());
        if (!moSender.isValid())
            return false;
        Quarn::XmlList body = HubNode::emptyList();
        body.set(QStringLiteral("Details"), details, Quarn::XmlList::eSetModify);
        Quarn::XmlList const reply =
            ask(moRepository, QStringLiteral("CatalogStoreChannelReq"), body, QStringLiteral("CatalogStoreChannelReply"));
        Quarn::XmlList receive = HubNode::emptyList();
        return reply.isValid() && reply.get(receive, QStringLiteral("Details")) &&
               moSender.connect(receive) == Quarn::Datachannel::eOk;
    }

    bool send(QList<QByteArray> const& events)
    {
        for (QByteArray const& event : events)
            if (!sendEvent(moSender, event))
                return false;
        return true;
    }

    // Serves the reader's requests until `done` holds or the time is up;
    // `done` is asked at most every 200 ms.
    bool pump(std::function<bool()> const& done, int timeoutMs = WAIT_MS)
    {
        QDeadlineTimer const deadline(timeoutMs);
        QDeadlineTimer next(0);
        for (;;) {
            if (next.hasExpired()) {
                if (done())
                    return true;
                next.setRemainingTime(200);
            }
            if (deadline.hasExpired())
                return false;
            Msg::wait(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void serve(Msg const& msg)
    {
        if (msg.name() == RepBrowser::CONNECT_REQUEST) {
            XmlList body = HubNode::emptyList();
            body.set(QStringLiteral("Error"), 0, XmlList::eSetModify);
            msg.reply(RepBrowser::CONNECT_REPLY, body);
            return;
        }
        if (msg.name() != RepBrowser::OP_REQUEST)
            return;
        ++miMetadataRequests;
        if (miHoldFrom > 0 && miMetadataRequests >= miHoldFrom) {
            mtHeld.append(msg);
            return;
        }
        answer(msg);
    }

    void answer(Msg const& msg)
    {
        XmlList const body = msg.body();
        XmlList op;
        int code = 0;
        for (Quarn::XmlListIterator it = body.first(QStringLiteral("Op")); !it.isNull(); it.next(QStringLiteral("Op")))
            it.getXmlList().get(code, QStringLiteral("Opcode"));
        XmlList item = HubNode::emptyList();
        item.set(QStringLiteral("Opcode"), code, XmlList::eSetModify);
        item.set(QStringLiteral("Error"), 0, XmlList::eSetModify);
        AlignedPackBuffer packer;
        if (code == RepBrowser::eOpHandleListMetadata && msg.rawData()) {
            QByteArray const raw(msg.rawData()->data(), static_cast<qsizetype>(msg.rawData()->size()));
            for (qsizetype at = 32; at + 32 <= raw.size(); at += 32) {
                packer.append(raw.constData() + at, 32);
                CatalogTest::fileMetadata().serialize(packer);
                ++miDescribed;
            }
        } else if (code == RepBrowser::eOpObjectName) {
            item.set(QStringLiteral("ObjectName"), QStringLiteral("copied.txt"), XmlList::eSetModify);
        } else if (code == RepBrowser::eOpDirectoryPath) {
            item.set(QStringLiteral("DirectoryPath"), QStringLiteral("data/copies"), XmlList::eSetModify);
        }
        XmlList reply = HubNode::emptyList();
        reply.set(QStringLiteral("Op"), item, XmlList::eSetCreate);
        reply.set(QStringLiteral("ReplyError"), 0, XmlList::eSetModify);
        msg.reply(RepBrowser::OP_REPLY, boost::make_shared<Quarn::Buffer>(bytesOf(packer)), reply);
    }

    void releaseHeld()
    {
        miHoldFrom = 0;
        for (Msg const& held : mtHeld)
            answer(held);
        mtHeld.clear();
    }

    StoreNode moStore;
    HubLineProgram moRepository;
    std::unique_ptr<NodeContext> mpoContext;
    Quarn::Datachannel moSender;
    int miMetadataRequests = 0;
    int miHoldFrom = 0;
    int miDescribed = 0;
    QList<Msg> mtHeld;
    Quarn::MsgHandlerPointer mpoHandler;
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
    QDir const snap(Quarn::FixedPath::catalogStoreSnap());
    EXPECT_TRUE(snap.entryList({QStringLiteral("snaptmp_*")}, QDir::Files).isEmpty());
    EXPECT_EQ(QFileInfo(snap.filePath(QStringLiteral("snapevent_1"))).size(), 0);
    EXPECT_EQ(moStore.positions(QStringLiteral("%1s: Policy '%2s', operation '%3s' %4s, machine %5s")).size(),
              2u);
}

TEST_F(SnapshotService, AServiceKilledInTheMiddleOfASnapshotCompletesItOnceRestarted)
{
    int const objects = 2000;
    ASSERT_TRUE(start());
    QList<QByteArray> first;
    for (int i = 1; i <= objects; ++i)
        first.append(fileEvent(MdEvent::eNewFile, static_cast<std::uint64_t>(i), 0x1000 + static_cast<unsigned>(i), 1,
                               QStringLiteral("data/f%1.txt").arg(i)));
    first.append(snapshotEvent(objects + 1, 1));
    ASSERT_TRUE(send(first));
    ASSERT_TRUE(pump([&] { return records(MdDbFields::eFileBorn).size() == objects; }));
    ASSERT_TRUE(pump([] {
        return QDir(Quarn::FixedPath::catalogStoreSnap()).entryList({QStringLiteral("snaptmp_*")}, QDir::Files).isEmpty();
    }));

    // Every file changes; the writer is held at its sixth metadata request,
    // with four batches written, and the service is killed.
    QList<QByteArray> second;
    for (int i = 1; i <= objects; ++i)
        second.append(fileEvent(MdEvent::eCopyFile, static_cast<std::uint64_t>(objects + 1 + i),
                                0x1000 + static_cast<unsigned>(i), 2));
    second.append(snapshotEvent(2 * objects + 2, 2));
    miMetadataRequests = 0;
    miHoldFrom = 6;
    ASSERT_TRUE(send(second));
    ASSERT_TRUE(pump([&] { return !mtHeld.isEmpty(); }));
    qint64 const pid = servicePid(moStore.node());
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(pump([] { return records(MdDbFields::eFileLife).size() >= 300; }));
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    mtHeld.clear();
    miHoldFrom = 0;

    // The store starts it again; the snapshot completes from where it was.
    ASSERT_TRUE(pump([&] { return servicePid(moStore.node()) != 0 && servicePid(moStore.node()) != pid; }));
    ASSERT_TRUE(pump([] {
        return QDir(Quarn::FixedPath::catalogStoreSnap()).entryList({QStringLiteral("snaptmp_*")}, QDir::Files).isEmpty();
    }));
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

TEST_F(SnapshotService, ASnapshotWhoseIndexServerWentAwayIsIndexedOnceItIsBack)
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
    // Until its index is opened the server refuses commits and records
    // alike; the writer must take that for a lost server and try again, not
    // count the refused records written.
    ASSERT_TRUE(pump([&] { return writerTrace(moStore.node(), "Commit of the snapshot records failed") > 0; }));
    // As the store opens its indexes when it starts the servers.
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
