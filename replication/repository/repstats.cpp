#include "replication/repository/repstats.h"

#include "replication/repository/repositorytrace.h"
#include "replication/repository/streams.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/rawfile.h"

#include <QtEndian>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

QString const REQUEST = QStringLiteral("RepStatsRequest");
QString const REPLY = QStringLiteral("RepStatsReply");
QString const ACK = QStringLiteral("RepStatsAckPost");
QString const REGISTER = QStringLiteral("RepStatsRegisterNotificationPost");
QString const UNREGISTER = QStringLiteral("RepStatsUnregisterNotificationPost");
QString const ANALYZE = QStringLiteral("RepStatsAnalyzeSnapshotPost");
QString const NOTIFICATION = QStringLiteral("RepStatsNotificationPost");
QString const PROCESS_EXITED = QStringLiteral("HubRtrProcessExitedPost");

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

// Copies each number of `from` whose name `to` does not hold yet.
void addMissingNumbers(XmlList& to, XmlList const& from)
{
    for (Quarn::XmlListIterator it = from.first(); !it.isNull(); it.next()) {
        QString const name = it.name();
        if (!to.first(name).isNull())
            continue;
        if (it.type() == XmlList::eTypeUint64) {
            unsigned long long value = 0;
            from.get(value, it);
            to.set(name, value, XmlList::eSetCreate);
        } else if (it.type() == XmlList::eTypeUint32) {
            unsigned value = 0;
            from.get(value, it);
            to.set(name, value, XmlList::eSetCreate);
        }
    }
}

} // namespace

// ---- RepStats

RepStats::Peer::Peer(MsgAddress const& address)
    : Child(QString::number(Quarn::Context::uniqueId()), address, eDoNotWaitForExit, eDoNotFreeze,
            eDoNotShutdownOnExit)
{
}

RepStats::RepStats(boost::shared_ptr<Manager> const& manager)
    : Manager::Thread(manager, TITLE, Quarn::Context::eContextAttached, CONTEXT_FLAGS, CONTEXT_NAME, CONTEXT_GROUP)
{
}

RepStats::~RepStats() = default;

void RepStats::addHandler(QString const& name, MsgResult (RepStats::*handler)(Msg const&))
{
    addMsgHandler(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                            [this, handler](Msg const& msg) { return (this->*handler)(msg); })));
}

void RepStats::buildVolumes()
{
    struct PartS {
        QString const& directory;
        char const* part;
        char const* trace;
    } const parts[] = {{Quarn::FixedPath::repository(), "Repository", "Repository on Volume"},
                       {Quarn::FixedPath::repositoryStores(), "Stores", "Repository Store on Volume"},
                       {Quarn::FixedPath::repositoryStreams(), "Streams", "Repository Streams on Volume"},
                       {Quarn::FixedPath::repositoryStreamData(), "StreamData", "Repository Stream Data on Volume"}};
    for (PartS const& part : parts) {
        QString const volume = Quarn::RawFile::volume(part.directory);
        REPOSITORY_TRACE(TraceTesting, << part.trace << volume);
        bool found = false;
        for (auto& entry : mtVolumes) {
            if (entry.first == volume) {
                entry.second.append(QString::fromLatin1(part.part));
                found = true;
            }
        }
        if (!found)
            mtVolumes.append(qMakePair(volume, QStringList{QString::fromLatin1(part.part)}));
    }
}

void RepStats::threadMain()
{
    initialize(CMStarting, eHonorHubShutdown);
    boost::shared_ptr<Thread> const analyzer(new Analyzer(manager(), Quarn::Context::address()));
    mpoAnalyzer = boost::make_shared<Child>(Thread::start(analyzer), Analyzer::TITLE, Child::eFreeze,
                                            Child::eDoNotShutdownOnExit);
    addChild(mpoAnalyzer);
    mpoStreams = manager()->streams();
    buildVolumes();
    if (waitForReady(mpoAnalyzer)) {
        addHandler(REQUEST, &RepStats::handleRequest);
        addHandler(ACK, &RepStats::handleAckPost);
        addHandler(REGISTER, &RepStats::handleRegisterNotificationPost);
        addHandler(UNREGISTER, &RepStats::handleUnregisterNotificationPost);
        addHandler(ANALYZE, &RepStats::handleAnalyzeSnapshotPost);
        addHandler(NOTIFICATION, &RepStats::handleNotificationPost);
        contextReady();
        ConditionDone done(*this);
        Msg::wait(done, -1);
    } else {
        REPOSITORY_TRACE(TraceAlways, << "The snapshot analyser did not start");
    }
    release();
}

void RepStats::checkState(bool& changed, MsgResult& result, Msg const& msg)
{
    REPOSITORY_TRACE(TraceDebug, << "IN:checkState" << changed << msg.name());
    ChildManager::checkState(changed, result, msg);
    simpleFreezeCheckState(changed, result, msg);
    if (msg.isValid() && msg.name() == PROCESS_EXITED) {
        MsgAddress const gone(msg.getXmlList(nullptr, QStringLiteral("Address")));
        for (auto it = mtRequests.begin(); it != mtRequests.end(); ++it) {
            if (it->moRequest.source() == gone) {
                mtRequests.erase(it);
                break;
            }
        }
        // A client that has ended is told nothing more.
        for (auto it = mtNotifyClients.begin(); it != mtNotifyClients.end();) {
            if (it->first == gone) {
                REPOSITORY_TRACE(TraceNormal, << "The notification client" << gone << "has ended: it is told nothing more");
                removePeer(it->second);
                it = mtNotifyClients.erase(it);
            } else {
                ++it;
            }
        }
    }
    REPOSITORY_TRACE(TraceDebug, << "OUT:checkState" << changed << msg.name());
}

RepStats::PeerPtr RepStats::peer(MsgAddress const& address)
{
    PeerPtr found = boost::dynamic_pointer_cast<Peer>(child(address));
    if (!found)
        found = boost::make_shared<Peer>(address);
    return found;
}

void RepStats::countUp(PeerPtr const& client)
{
    if (client->up() == 1)
        addPeer(client, true);
}

void RepStats::stopWatching(PeerPtr const& client)
{
    // Still watched for its other reasons (a registration, another answer).
    if (client->down() == 0)
        removePeer(client);
}

bool RepStats::sendBatch(XmlList& body, RequestS& request)
{
    int const count = qMin(PAGE_ITEMS, static_cast<int>(request.mtItems.size()));
    for (int i = 0; i < count; ++i) {
        auto const item = request.mtItems.takeFirst();
        body.set(item.first, item.second, XmlList::eSetCreate);
    }
    body.set(QStringLiteral("More"), !request.mtItems.isEmpty(), XmlList::eSetModify);
    return request.mtItems.isEmpty();
}

void RepStats::fillItems(StoreAccess::ItemList& items, std::uint32_t from, std::uint32_t to)
{
    XmlList volumes = emptyList();
    for (auto const& entry : mtVolumes) {
        XmlList volume = emptyList();
        volume.set(QStringLiteral("Name"), entry.first, XmlList::eSetModify);
        try {
            boost::filesystem::space_info const space = boost::filesystem::space(entry.first.toStdString());
            volume.set(QStringLiteral("Free"), static_cast<unsigned long long>(space.free), XmlList::eSetModify);
            volume.set(QStringLiteral("Capacity"), static_cast<unsigned long long>(space.capacity),
                       XmlList::eSetModify);
            volume.set(QStringLiteral("Available"), static_cast<unsigned long long>(space.available),
                       XmlList::eSetModify);
        } catch (boost::filesystem::filesystem_error const&) {
            REPOSITORY_TRACE(TraceAlways, << "Exception, failed to get disk space");
        }
        XmlList types = emptyList();
        for (QString const& type : entry.second)
            types.set(QStringLiteral("Type"), type, XmlList::eSetCreate);
        volume.set(QStringLiteral("TypeList"), types, XmlList::eSetModify);
        volumes.set(QStringLiteral("Volume"), volume, XmlList::eSetCreate);
    }
    items.append(qMakePair(QStringLiteral("VolumeList"), volumes));
    // The repository's figures under its machine name, which the store and
    // snapshot items name as their destination, followed by the stream
    // store's own figures that tools and tests read.
    if (mpoStreams) {
        QList<XmlList> streams;
        mpoStreams->repositoryStatistics(streams);
        XmlList body;
        mpoStreams->statistics(body);
        XmlList figures;
        body.get(figures, QStringLiteral("Streams"));
        for (XmlList& list : streams) {
            addMissingNumbers(list, figures);
            items.append(qMakePair(QStringLiteral("Streams"), list));
        }
    }
    QList<std::uint64_t> ids;
    if (!StoreAccess::hookStoreIds(ids)) {
        for (Manager::MachineEntryS const& machine : Manager::machineStoreList())
            for (Manager::NameEntryS const& name : machine.mtNames)
                for (Manager::TypeEntryS const& type : name.mtTypes)
                    ids.append(type.mtStoreIds);
    }
    for (std::uint64_t const id : ids) {
        StoreAccess::Pointer const store = StoreAccess::open(id, Store::NotForDeletion);
        if (store)
            store->statistics(from, to, items);
    }
}

MsgResult RepStats::handleRequest(Msg const& msg)
{
    PeerPtr const client = peer(msg.source());
    // A new request replaces the client's pending answer, which keeps its
    // count.
    bool const replacing = mtRequests.contains(client->name());
    RequestS& request = mtRequests[client->name()];
    request = RequestS{msg, {}};
    std::uint32_t const from = msg.get(QStringLiteral("ssFrom"), 0u);
    std::uint32_t const to = msg.get(QStringLiteral("ssTo"), 0u);
    if (!replacing)
        countUp(client);
    fillItems(request.mtItems, from, to);
    XmlList body;
    if (sendBatch(body, request)) {
        stopWatching(client);
        mtRequests.remove(client->name());
    }
    msg.reply(REPLY, body);
    return Quarn::eMsgResultHandled;
}

MsgResult RepStats::handleAckPost(Msg const& msg)
{
    // The acknowledgement carries the cookie of the answer it acknowledges:
    // one of an answer the client has since replaced by a new request
    // leaves the new answer alone.
    auto it = mtRequests.begin();
    while (it != mtRequests.end() &&
           (it->moRequest.source() != msg.source() || it->moRequest.getCookie() != msg.getCookie()))
        ++it;
    if (it == mtRequests.end())
        return Quarn::eMsgResultHandled;
    if (msg.get(QStringLiteral("Continue"), false)) {
        XmlList body;
        bool const last = sendBatch(body, *it);
        Msg const request = it->moRequest;
        if (last) {
            stopWatching(peer(msg.source()));
            mtRequests.erase(it);
        }
        request.reply(REPLY, body);
    } else {
        stopWatching(peer(msg.source()));
        mtRequests.erase(it);
    }
    return Quarn::eMsgResultHandled;
}

MsgResult RepStats::handleRegisterNotificationPost(Msg const& msg)
{
    PeerPtr const client = peer(msg.source());
    countUp(client);
    for (auto& entry : mtNotifyClients) {
        if (entry.first == msg.source()) {
            entry.second = client;
            return Quarn::eMsgResultHandled;
        }
    }
    mtNotifyClients.append(qMakePair(msg.source(), client));
    return Quarn::eMsgResultHandled;
}

MsgResult RepStats::handleUnregisterNotificationPost(Msg const& msg)
{
    PeerPtr const client = peer(msg.source());
    for (auto it = mtNotifyClients.begin(); it != mtNotifyClients.end(); ++it) {
        if (it->first == msg.source()) {
            mtNotifyClients.erase(it);
            break;
        }
    }
    stopWatching(client);
    return Quarn::eMsgResultHandled;
}

MsgResult RepStats::handleAnalyzeSnapshotPost(Msg const& msg)
{
    if (mpoAnalyzer)
        mpoAnalyzer->send(msg.name(), msg.body(), QString());
    return Quarn::eMsgResultHandled;
}

MsgResult RepStats::handleNotificationPost(Msg const& msg)
{
    XmlList body = msg.body().clone();
    body.set(QStringLiteral("Machine"), Quarn::Context::machineName().fullName(), XmlList::eSetModify);
    for (auto const& entry : mtNotifyClients)
        entry.second->send(msg.name(), body, QString());
    return Quarn::eMsgResultHandled;
}

// ---- Analyzer

RepStats::Analyzer::Analyzer(boost::shared_ptr<Manager> const& manager, MsgAddress const& parent)
    : Manager::Thread(manager, TITLE, Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                      QString(), QString()),
      moParent(parent)
{
}

RepStats::Analyzer::~Analyzer() = default;

void RepStats::Analyzer::checkState(bool& changed, MsgResult& result, Msg const& msg)
{
    REPOSITORY_TRACE(TraceDebug, << "IN:checkState" << changed << msg.name());
    ChildManager::checkState(changed, result, msg);
    simpleFreezeCheckState(changed, result, msg);
    REPOSITORY_TRACE(TraceDebug, << "OUT:checkState" << changed << msg.name());
}

void RepStats::Analyzer::threadMain()
{
    initialize(CMRunning, eHonorHubShutdown);
    addMsgHandler(ANALYZE, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                               [this](Msg const& msg) { return handleAnalyzeSnapshotPost(msg); })));
    ChildManager& self = *this;
    mpoDone.reset(new ConditionDone(self));
    Msg::wait(*mpoDone, -1);
    release();
}

bool RepStats::Analyzer::ending() { return mpoDone->done(); }

MsgResult RepStats::Analyzer::handleAnalyzeSnapshotPost(Msg const& msg)
{
    // Held while the repository is frozen.
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    QByteArray id;
    if (!msg.body().get(id, QStringLiteral("Id")) || id.size() != static_cast<int>(FileHandle::SIZE))
        return Quarn::eMsgResultHandled;
    mtQueue.append(id);
    // A walk in progress further up this thread's stack takes it next.
    if (mtQueue.size() > 1)
        return Quarn::eMsgResultHandled;
    while (!mtQueue.isEmpty()) {
        analyze(mtQueue.first());
        mtQueue.removeFirst();
    }
    return Quarn::eMsgResultHandled;
}

void RepStats::Analyzer::analyze(QByteArray const& id)
{
    FileHandle const handle = FileHandle::fromBytes(id);
    REPOSITORY_TRACE(TraceDebug, << "Id      " << Quarn::hex << handle.ulId);
    REPOSITORY_TRACE(TraceDebug, << "Store   " << Quarn::hex << handle.ulStore);
    REPOSITORY_TRACE(TraceDebug, << "Type    " << handle.uiType);
    REPOSITORY_TRACE(TraceDebug, << "Instance" << handle.uiInstance);
    REPOSITORY_TRACE(TraceDebug, << "Link    " << handle.uiStoreWord1);
    if (handle.uiType != FileHandle::eSnapshot) {
        REPOSITORY_TRACE(TraceDebug, << "Invalid handle");
    } else {
        mpoStore = StoreAccess::open(handle.ulStore, Store::NotForDeletion);
        if (!mpoStore) {
            REPOSITORY_TRACE(TraceDebug, << "Store is not available");
        } else {
            mtDirectories.clear();
            muiInstance = handle.uiInstance;
            mtDirectories.append(handle.ulId);
            REPOSITORY_TRACE(TraceNormal, << "Analyze" << muiInstance << "of" << Quarn::hex << handle.ulStore);
            walk();
            mpoStore.reset();
        }
    }
    XmlList body;
    body.set(QStringLiteral("Id"), id, XmlList::eSetModify);
    if (mbSuccessful) {
        body.set(QStringLiteral("Successful"), true, XmlList::eSetModify);
        body.set(QStringLiteral("LogicalSize"), static_cast<unsigned long long>(moFigures.mulLogicalSize),
                 XmlList::eSetModify);
        body.set(QStringLiteral("DirectoryCount"), static_cast<unsigned long long>(moFigures.mulDirectoryCount),
                 XmlList::eSetModify);
        body.set(QStringLiteral("FileCount"), static_cast<unsigned long long>(moFigures.mulFileCount),
                 XmlList::eSetModify);
    }
    Msg(moParent, NOTIFICATION, body, Quarn::eMsgDoNotCompress).send();
    mbSuccessful = false;
    moFigures = StoreAccess::FiguresS();
    mtDirectories.clear();
}

void RepStats::Analyzer::walk()
{
    StoreAccess::FiguresS stored;
    if (mpoStore->isSnapshotAnalyzed(muiInstance, stored)) {
        moFigures = stored;
        mtDirectories.clear();
    } else {
        while (!ending() && !mtDirectories.isEmpty() && !mpoStore->snapshotGone(muiInstance)) {
            if (moPending) {
                moPending.handle();
            }
            checkForFreeze();
            if (ending())
                break;
            std::uint64_t const directory = mtDirectories.first();
            readDirectory(directory);
            mtDirectories.removeFirst();
        }
    }
    if (mtDirectories.isEmpty()) {
        mpoStore->snapshotAnalyzed(muiInstance, moFigures);
        mbSuccessful = true;
    }
}

void RepStats::Analyzer::readDirectory(std::uint64_t directory)
{
    StoreAccess::NodeS node;
    if (!mpoStore->node(directory, muiInstance, node) || node.muiKind != 2 || node.mlDataSize < 0)
        return;
    std::uint64_t const pages = (static_cast<std::uint64_t>(node.mlDataSize) + PAGE_SIZE - 1) / PAGE_SIZE;
    for (std::uint64_t p = 0; p < pages; ++p) {
        checkForFreeze();
        QByteArray const page = mpoStore->readData(directory, muiInstance, p * PAGE_SIZE, PAGE_SIZE);
        if (page.size() < static_cast<int>(PAGE_SIZE)) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to read page" << p << "of" << pages << "in directory" << Quarn::hex
                                          << directory << "instance" << muiInstance);
            return;
        }
        unsigned offset = 0;
        while (offset < PAGE_SIZE) {
            checkForFreeze();
            unsigned const left = PAGE_SIZE - offset;
            char const* const entry = page.constData() + offset;
            std::uint32_t const length = left >= 4 ? qFromLittleEndian<quint32>(entry) : 0;
            std::uint32_t const nameLength = left >= 24 ? qFromLittleEndian<quint32>(entry + 4) : 0;
            if (length % 4 != 0 || length < 32 || length > left || length < 24 + nameLength * 2ull) {
                REPOSITORY_TRACE(TraceAlways, << "Analyze Snapshot");
                REPOSITORY_TRACE(TraceAlways, << "Invalid entry at offset" << offset << "in page" << p << "of" << pages
                                              << "in directory" << Quarn::hex << directory << "instance"
                                              << muiInstance);
                REPOSITORY_TRACE(TraceAlways, << "Entry length" << length);
                if (left >= 24) {
                    REPOSITORY_TRACE(TraceAlways, << "Entry name length" << nameLength);
                    REPOSITORY_TRACE(TraceAlways, << "Entry file id" << Quarn::hex
                                                  << qFromLittleEndian<quint64>(entry + 8));
                    REPOSITORY_TRACE(TraceAlways, << "Entry link id" << Quarn::hex
                                                  << qFromLittleEndian<quint32>(entry + 16));
                    REPOSITORY_TRACE(TraceAlways, << "Entry type" << Quarn::hex
                                                  << qFromLittleEndian<quint32>(entry + 20));
                }
                return;
            }
            std::uint64_t const fileId = qFromLittleEndian<quint64>(entry + 8);
            std::uint32_t const type = qFromLittleEndian<quint32>(entry + 20);
            bool const free = nameLength == 0 || fileId == 0 || (type & 0x80000000u) != 0;
            if (!free) {
                if ((type & 0xFFFFu) == 2) {
                    mtDirectories.append(fileId);
                    ++moFigures.mulDirectoryCount;
                } else {
                    StoreAccess::NodeS file;
                    if (mpoStore->node(fileId, muiInstance, file)) {
                        moFigures.mulLogicalSize += file.mulSize;
                        ++moFigures.mulFileCount;
                    }
                }
            }
            offset += length;
        }
    }
}
