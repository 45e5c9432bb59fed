#ifndef REPLICATION_CATALOGSTORE_SERVICE_SNAPSHOT_TESTS_SNAPSHOTSCENE_H
#define REPLICATION_CATALOGSTORE_SERVICE_SNAPSHOT_TESTS_SNAPSHOTSCENE_H

// The snapshot service as the store runs it, for its tests and its
// benchmark: a real catalogue store with its search servers starts
// catsnapshotsvc from "mdservices.cfg" with the shipped service file and
// feeds it the file and snapshot events that the scene, standing in for the
// repository, sends on the event channel. The scene's context is also the
// repository reader the writers ask for the objects' metadata.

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

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

namespace snapshotscene {

using namespace CatalogStoreTest;
using Quarn::Msg;
using Quarn::XmlList;


unsigned const RULE_SET = 7;
unsigned const STORE = 1;
// "nightly": a backup operation.
unsigned const POLICY = 136;
unsigned const OPERATION = 1;

// An object's lasting identity and one version of it.
inline QByteArray identity(std::uint64_t object)
{
    return CatalogTest::handleBytes(object, 4);
}
inline QByteArray version(std::uint64_t object, unsigned number)
{
    return CatalogTest::handleBytes(object * 16 + number, 1);
}

// A file event of store 1: a new file or rename with its path, a copy with
// its directory, a delete.
inline QByteArray fileEvent(int type, std::uint64_t sequence, std::uint64_t object, unsigned number,
                            QString const& path = {})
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

inline QByteArray snapshotEvent(std::uint64_t sequence, unsigned instance)
{
    QByteArray record = CatalogTest::snapshotRecord(STORE, sequence, POLICY, OPERATION, instance);
    return record;
}

inline bool sendEvent(Quarn::Datachannel& channel, QByteArray const& record)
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
inline QList<ObjectS> records(unsigned type)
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

// The number of records of store 1 of one type; with an instance, only
// those born at it.
inline int countRecords(unsigned type, unsigned bornInstance = 0)
{
    MdDb index;
    if (!index.indexAndPort(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), eMultiSnapshotDb))
        return -1;
    Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(eMultiSnapshotDb));
    query.addField(QStringLiteral("RecordType"), type, QString());
    query.addField(QStringLiteral("StoreId"), STORE, QString());
    if (bornInstance != 0)
        query.addField(QStringLiteral("BornInstance"), bornInstance, QString());
    query.resultsPerPage(1);
    query.maximumResults(1);
    Quarn::LuceneComm::Reply reply;
    int const found = index.searchCommand(reply, query, true) ? static_cast<int>(reply.matches()) : -1;
    index.closeIndex();
    index.disconnect();
    return found;
}

// Through the snapshot index's writing server: adds a born record of store
// 1 when given a file id, then commits everything the server holds, the
// writers' records included.
inline bool commitIndex(QString const& bornFileId = {}, unsigned bornInstance = 0)
{
    MdDb index;
    if (!index.indexAndPort(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), eSnapshotDb))
        return false;
    bool done = true;
    if (!bornFileId.isEmpty()) {
        Quarn::LuceneComm::Command record = index.command();
        record.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eFileBorn), QString());
        record.addField(QStringLiteral("FileId"), bornFileId, QString());
        record.addField(QStringLiteral("StoreId"), STORE, QString());
        record.addField(QStringLiteral("BornInstance"), bornInstance, QString());
        record.addField(QStringLiteral("FileName"), QStringLiteral("f.txt"), QString());
        record.addField(QStringLiteral("FileLocation"), QStringLiteral("/data"), QString());
        done = index.addCommand(record);
    }
    done = done && index.commit();
    index.disconnect();
    return done;
}

inline QString idText(std::uint64_t object)
{
    return MdEvent::handleText(identity(object));
}

inline QByteArray bytesOf(AlignedPackBuffer& packer)
{
    Quarn::Extent const bytes = packer.extent();
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The pid of the store's snapshot service: the program of this test's node
// home, started by this test's hub.
inline qint64 servicePid(HubNode& node)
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

class SnapshotScene {
public:
    ~SnapshotScene() { stop(); }

    void stop()
    {
        removeHandlers();
        moSender.close();
        mpoContext.reset();
        moStore.stop();
    }

    // Why start() failed, when it could tell.
    QString const& why() const { return msWhy; }

    // The test's context as the repository reader of the node, serving the
    // reader's requests in whatever wait the test is in.
    bool startReader()
    {
        mpoContext = std::make_unique<NodeContext>(moStore.node(), RepBrowser::READER_NAME, RepBrowser::READER_GROUP);
        if (!mpoContext->isValid())
            return false;
        if (!mpoHandler)
            mpoHandler = boost::make_shared<Quarn::MsgHandlerFunction>([this](Msg const& msg) {
                serve(msg);
                return Quarn::eMsgResultHandled;
            });
        for (QString const& name : {RepBrowser::CONNECT_REQUEST, RepBrowser::OP_REQUEST, RepBrowser::DISCONNECT_POST})
            Msg::addHandler(name, mpoHandler);
        mbServing = true;
        return true;
    }

    // The reader exits.
    void dropReader()
    {
        removeHandlers();
        mpoContext.reset();
    }

    void removeHandlers()
    {
        if (!mbServing)
            return;
        for (QString const& name : {RepBrowser::CONNECT_REQUEST, RepBrowser::OP_REQUEST, RepBrowser::DISCONNECT_POST})
            Msg::removeHandler(name, mpoHandler);
        mbServing = false;
    }

    // With `withSearch` the node, as its own master, also runs the real
    // catalogue proxy and catsearch, registered with it.
    bool start(bool withSearch = false)
    {
        Quarn::XmlList const shipped =
            CatalogTest::readList(QStringLiteral(QUARN_SOURCE_DIR) + QStringLiteral("/config/snapshotservice.cfg"));
        Quarn::XmlList list = HubNode::emptyList();
        list.set(QStringLiteral("service"), QStringLiteral("snapshotservice.cfg"), Quarn::XmlList::eSetCreate);
        moStore.node().addConfig(QStringLiteral("snapshotservice.cfg"), shipped);
        moStore.node().addConfig(ServiceManager::LIST_FILE, list);
        moStore.node().addService(QStringLiteral("catsnapshotsvc"), QStringLiteral(QUARN_CATSNAPSHOTSVC_PROGRAM), 0);
        if (withSearch) {
#if defined(QUARN_CATALOGPROXY_PROGRAM) && defined(QUARN_CATSEARCH_PROGRAM)
            moStore.node().addService(QStringLiteral("CatalogProxy"), QStringLiteral(QUARN_CATALOGPROXY_PROGRAM), 2);
            moStore.node().addService(QStringLiteral("catsearch"), QStringLiteral(QUARN_CATSEARCH_PROGRAM), 0);
#else
            msWhy = QStringLiteral("no catalogue proxy or catsearch in this build");
            return false;
#endif
        }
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
            msWhy = QStringLiteral("the store did not start; its entries:\n") + said.join(QLatin1Char('\n')) +
                    QStringLiteral("\nthe end of its trace:\n") +
                    trace.mid(std::max<qsizetype>(0, trace.size() - 60)).join(QLatin1Char('\n'));
            return false;
        }
        if (withSearch && !moStore.waitForEntry(QStringLiteral("%1m has registered to handle search requests"))) {
            msWhy = QStringLiteral("catsearch did not register with the proxy");
            return false;
        }
        if (!attachRepository(moStore, moRepository))
            return false;
        if (!startReader() || !CatalogTest::writeRuleSet(RULE_SET))
            return false;
        // The fixture's repository streams end on its master: here.
        return CatalogTest::moveMasterTo(RULE_SET, moStore.node().machine()) &&
               openEventChannel(moStore, moRepository, moSender);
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

    // pump() for a long run: the time is up only once `progress` has stayed
    // the same for a whole wait, so that a loaded machine that is slow but
    // moving does not fail it.
    bool pumpWhileMoving(std::function<bool()> const& done, std::function<qint64()> const& progress)
    {
        qint64 last = progress();
        while (!pump(done)) {
            qint64 const now = progress();
            if (now == last)
                return false;
            last = now;
        }
        return true;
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
        QList<QByteArray> handles;
        if (msg.rawData()) {
            QByteArray const raw(msg.rawData()->data(), static_cast<qsizetype>(msg.rawData()->size()));
            for (qsizetype at = 32; at + 32 <= raw.size(); at += 32)
                handles.append(raw.mid(at, 32));
        }
        mtRequested.append(handles);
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
    // The object handles of each request, in the order they came.
    QList<QList<QByteArray>> mtRequested;
    Quarn::MsgHandlerPointer mpoHandler;
    bool mbServing = false;
    QString msWhy;
};

} // namespace snapshotscene

#endif
