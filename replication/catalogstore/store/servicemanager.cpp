/*
 * Starts the configured service processes, restarts those that end, and queues catalogue events
 * for them. start() loads the records and launches the type 2 services; while startService waits
 * for one, its messages drive a handshake of arguments, ready post and channel details that
 * connects its event channel. addEvent then picks the services an event concerns and packs it into
 * their queues. When a started service stops, its record's callback arms a timer, whose handler
 * starts it again. Handlers find services through the owning child manager, so the owner must stay
 * alive until stop().
 */
#include "replication/catalogstore/store/servicemanager.h"

#include "replication/catalogstore/service/service.h"
#include "replication/common/alignedpackbuffer.h"

#include "baselibrary/authorization.h"
#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFileInfo>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>

#define SERVICES_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

QString const ARGS_REQUEST = QStringLiteral("MetaDataArgsRequest");
QString const ARGS_REPLY = QStringLiteral("MetaDataArgsReply");
QString const READY_POST = QStringLiteral("MdsServiceReadyPost");
QString const CHANNEL_REQUEST = QStringLiteral("CatalogStoreChannelReq");
QString const CHANNEL_REPLY = QStringLiteral("CatalogStoreServiceChannelReply");
QString const DELETE_STORE = QStringLiteral("MdsDeleteStorePost");
QString const RESTART_TIMER = QStringLiteral("MdsServiceRestartTimer");
QString const DETAILS = QStringLiteral("Details");
QString const RETIREMENT = QStringLiteral("Metadata Store Retirement");
QString const GROUP = QStringLiteral("CatalogStore");

Quarn::XmlList emptyList()
{
    Quarn::XmlList list;
    list.clear();
    return list;
}

} // namespace

ServiceManager::ServiceRecord::ServiceRecord(QString const& file)
    : msConfigFile(file), muiServiceType(0), mbValid(false), mbEnded(false)
{
}

ServiceManager::ServiceRecord::~ServiceRecord() = default;

void ServiceManager::ServiceRecord::state(Quarn::ChildManager::State state)
{
    // The previous state has to be read before Child::state(state) overwrites it, because only the
    // change into CMStopped counts as an end. A repeated CMStopped is no second end, and a record
    // never started, with moStarted still at the clock's zero point, reports none.
    bool const ended = state == Quarn::ChildManager::CMStopped && Child::state() != Quarn::ChildManager::CMStopped &&
                       moStarted != std::chrono::steady_clock::time_point();
    // The sending end and its files stay: what is queued while the service
    // is away waits there for its next start.
    Child::state(state);
    if (ended) {
        // Set before the callback runs, since scheduleRestart looks only at records that carry
        // this mark.
        mbEnded = true;
        if (moOnEnded)
            moOnEnded();
    }
}

// The name goes into either msSingleFile or msListFile and the other stays empty; loadServices
// chooses its way by that.
ServiceManager::ServiceManager(QString const& name, bool single, LogFunction const& log)
    : msSingleFile(single ? name : QString()), msListFile(single ? QString() : name), mpoOwner(nullptr), moLog(log),
      miSnapshotDataOp(SNAPSHOT_DATA_OP), muiRestartSeconds(DEFAULT_RESTART_SECONDS), mbStarted(false)
{
}

ServiceManager::~ServiceManager()
{
    stop();
}

// Tells a shutdown from a failure: callers leave out error logs and restarts when this is true.
// Before start() there is no owner and the answer is false.
bool ServiceManager::ownerStopping() const
{
    return mpoOwner != nullptr && mpoOwner->state() == Quarn::ChildManager::CMStopping;
}

// Undoes what start() registered. The owner's handlers and the records' callbacks capture this, so
// both must be gone before the manager is. The service processes themselves are not ended here. A
// second call, such as the destructor's after an explicit stop, returns at once because mbStarted
// is already false.
void ServiceManager::stop()
{
    if (!mbStarted || mpoOwner == nullptr)
        return;
    mbStarted = false;
    for (ServicePointer const& service : mtServices)
        service->moOnEnded = nullptr;
    Quarn::Timer::cancel(RESTART_TIMER);
    for (QString const& name : {ARGS_REQUEST, READY_POST, CHANNEL_REPLY, RESTART_TIMER})
        mpoOwner->removeMsgHandler(name);
}

bool ServiceManager::start(Quarn::ChildManager* owner)
{
    SERVICES_TRACE(TraceVerbose, << "Starting catalogstore service manager");
    mpoOwner = owner;
    auto const handler = [](auto function) {
        return Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(function));
    };
    // The handlers go in before any launch, because startService waits for each service and the
    // service's handshake messages need an answer during that wait.
    owner->addMsgHandler(ARGS_REQUEST, handler([this](Quarn::Msg const& msg) { return handleArgsRequest(msg); }));
    owner->addMsgHandler(READY_POST, handler([this](Quarn::Msg const& msg) { return handleServiceReadyPost(msg); }));
    owner->addMsgHandler(CHANNEL_REPLY,
                         handler([this](Quarn::Msg const& msg) { return handleServiceChannelReply(msg); }));
    owner->addMsgHandler(RESTART_TIMER, handler([this](Quarn::Msg const& msg) { return handleRestartTimer(msg); }));
    // Set before any service is launched: while it is false, scheduleRestart ignores ends and
    // stop() would leave the handlers registered. It stays true even when the steps below fail, so
    // stop() still cleans up after a failed start.
    mbStarted = true;
    Quarn::ConfigLocal const store(QStringLiteral("catalogstore.cfg"));
    unsigned seconds = 0;
    // A missing entry leaves the constructor's default in force.
    if (store.get(seconds, QStringLiteral("ServiceRestartSeconds")))
        muiRestartSeconds = seconds;

    bool success = false;
    if (!loadServices()) {
        SERVICES_TRACE(TraceAlways, << "Failed to load services");
    } else if (mtServices.isEmpty()) {
        SERVICES_TRACE(TraceVerbose, << "No services found");
        // Having no services is a valid set-up: start() succeeds and the channel directory is not
        // even looked for.
        success = true;
    } else {
        QString const directory = Quarn::FixedPath::catalogStoreService();
        bool ready = true;
        if (!QFileInfo(directory).isDir()) {
            SERVICES_TRACE(TraceVerbose, << "Create metadata service channel directory" << directory);
            ready = QDir().mkpath(directory);
            SERVICES_TRACE(ready ? TraceVerbose : TraceAlways,
                           << (ready ? "Created metadata service channel directory"
                                     : "Failed to create metadata service channel directory")
                           << directory);
        }
        // Without the directory no service is launched and success takes the false from ready;
        // with it, success depends on the launches alone.
        if (ready && !startPersistentServices())
            SERVICES_TRACE(TraceAlways, << "Failed to start persistent services");
        else
            success = ready;
    }
    if (!success && !ownerStopping())
        SERVICES_TRACE(TraceAlways, << "Error: `bSuccess' failed.");
    return success;
}

// Never returns null: a configuration that cannot be found or read gives a record with mbValid
// still false, which the caller must check. Of the values read, version, reposConnection and
// rawData are not kept.
ServiceManager::ServicePointer ServiceManager::makeRecord(QString const& file)
{
    auto const record = boost::make_shared<ServiceRecord>(file);
    Quarn::Config config;
    QString const path = QDir(Quarn::FixedPath::config()).absoluteFilePath(file);
    unsigned version = 0;
    QString name;
    bool reposConnection = false;
    bool rawData = false;
    if (!QFileInfo(path).isFile() || !config.load(path, QString()) ||
        !readServiceConfig(version, record->muiServiceType, name, record->msProgram, reposConnection, rawData,
                           record->mtDataOps, config)) {
        SERVICES_TRACE(TraceAlways, << "Failed to read service config file " << file);
        return record;
    }
    record->name(name);
    // The service name is also the file name of its channel, so names must differ for each service
    // to have a queue of its own. The details are stored because each new sending end is built
    // from them.
    record->moSendDetails =
        Quarn::Datachannel::sendDetails(Quarn::FixedPath::catalogStoreService() + QLatin1Char('/') + name,
                                        CHANNEL_SIZE, BUFFER_SIZE);
    // The qualified call goes past the record's own override, so setting the first state cannot be
    // taken for an end.
    record->Child::state(Quarn::ChildManager::CMStopped);
    record->mbValid = true;
    return record;
}

bool ServiceManager::loadServices()
{
    SERVICES_TRACE(TraceDebug, << "Loading services");
    // Cleared first so that another load replaces the records instead of adding to them. One
    // unreadable entry fails the whole load; records read before it stay in the list, but start()
    // then launches none of them.
    mtServices.clear();
    if (msListFile.isEmpty() && !msSingleFile.isEmpty()) {
        SERVICES_TRACE(TraceVerbose, << "Load single service cfg file: " << msSingleFile);
        ServicePointer const record = makeRecord(msSingleFile);
        if (!record->mbValid) {
            SERVICES_TRACE(TraceAlways, << "Failed to create service record, service " << "config file "
                                        << msSingleFile);
            return false;
        }
        mtServices.append(record);
        return true;
    }
    Quarn::ConfigLocal const list(msListFile);
    if (!list.isValid()) {
        SERVICES_TRACE(TraceAlways, << "Error in service manager cfg file");
        moLog(eLogLevelFailure, QStringLiteral("Metadata store cannot read its service list %1s"), msListFile);
        return false;
    }
    if (list.isEmpty()) {
        SERVICES_TRACE(TraceVerbose, << "Service manager service list is empty");
        return true;
    }
    // The item names serve only for the log; the values are the file names. Their order becomes
    // the order of launch and of event delivery.
    for (Quarn::XmlListIterator it = list.first(); !it.isNull(); it.next()) {
        if (it.type() != Quarn::XmlList::eTypeString) {
            SERVICES_TRACE(TraceAlways, << "Error in service manager cfg file");
            moLog(eLogLevelFailure, QStringLiteral("Metadata store service list item %1s is not a file name"),
                  it.name());
            return false;
        }
        QString const file = it.getString();
        SERVICES_TRACE(TraceVerbose, << "Load service cfg file: " << file);
        ServicePointer const record = makeRecord(file);
        if (!record->mbValid) {
            SERVICES_TRACE(TraceAlways, << "Failed to create service record, service " << "config file " << file);
            moLog(eLogLevelFailure, QStringLiteral("Metadata store cannot read the service file %1s"), file);
            return false;
        }
        mtServices.append(record);
    }
    return true;
}

bool ServiceManager::startPersistentServices()
{
    SERVICES_TRACE(TraceVerbose, << "Starting persistent catalogstore services");
    for (ServicePointer const& service : mtServices) {
        // scheduleRestart and handleRestartTimer make the same type test, so the three must change
        // together. Services of other types are loaded and considered by addEvent, but not
        // launched here.
        if (service->muiServiceType != 2)
            continue;
        if (!startService(service)) {
            if (!ownerStopping()) {
                SERVICES_TRACE(TraceAlways, << "Failed to start persistent service");
                moLog(eLogLevelFailure, QStringLiteral("Failed to start service %1s"), service->name());
            }
            return false;
        }
    }
    return true;
}

bool ServiceManager::startService(ServicePointer const& service)
{
    SERVICES_TRACE(TraceDebug, << "startService, name:" << service->name() << "exe:" << service->msProgram);
    // Taken before the process is created, so a launch that fails counts as a start too, and the
    // timer's next attempt keeps its distance from this one.
    service->moStarted = std::chrono::steady_clock::now();
    // Cleared before the launch, so that an end during the wait below marks the record anew.
    service->mbEnded = false;
    service->moOnEnded = [this] { scheduleRestart(); };
    Quarn::ProcessCreate const create(Quarn::Context::machineName(), service->msProgram);
    if (!create) {
        SERVICES_TRACE(TraceAlways, << "Failed to start service, " << service->name()
                                    << static_cast<unsigned>(create.error()));
        // With no process there is no child whose stop could report the end, so the record is
        // marked by hand for a later restart pass to find.
        service->mbEnded = true;
        return false;
    }
    // The record needs the new process's address before its messages are handled, because
    // starting() finds a service by the sender's address among the owner's children.
    service->address(create.address());
    if (!mpoOwner->addChild(service))
        return false;
    // The handshake handlers accept a service only in CMStarting, so its argument request, ready
    // post and channel reply belong inside this wait.
    bool const ready = mpoOwner->waitForReady(service);
    if (!ready)
        service->mbEnded = true;
    return ready;
}

void ServiceManager::scheduleRestart()
{
    // Called from the child manager's exit handling: the start itself
    // happens when the timer comes.
    if (!mbStarted || ownerStopping())
        return;
    auto const now = std::chrono::steady_clock::now();
    // One timer serves all services, so the loop looks for the shortest remaining wait; -1 means
    // that none has ended. With 60 seconds configured, ended services started 45 and 20 seconds
    // ago leave 15000 and 40000 ms, and the timer is set to 15000. A service whose time is already
    // past gives 0.
    long long wait = -1;
    for (ServicePointer const& service : mtServices) {
        if (service->muiServiceType != 2 || !service->mbEnded)
            continue;
        auto const due = service->moStarted + std::chrono::seconds(muiRestartSeconds);
        long long const left =
            due <= now ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
        if (wait < 0 || left < wait)
            wait = left;
    }
    if (wait >= 0) {
        SERVICES_TRACE(TraceVerbose, << "Restarting ended services in" << wait << "ms");
        Quarn::Timer::set(RESTART_TIMER, static_cast<unsigned>(wait), QString());
    }
}

Quarn::MsgResult ServiceManager::handleRestartTimer(Quarn::Msg const&)
{
    // Whoever sent it, a start happens only for an ended service whose last
    // start is a minute (as configured) old.
    if (ownerStopping() || !mbStarted)
        return Quarn::eMsgResultHandled;
    auto const now = std::chrono::steady_clock::now();
    for (ServicePointer const& service : mtServices) {
        if (service->muiServiceType != 2 || !service->mbEnded ||
            service->moStarted + std::chrono::seconds(muiRestartSeconds) > now)
            continue;
        SERVICES_TRACE(TraceAlways, << "Restarting service" << service->name());
        moLog(eLogLevelWarning, QStringLiteral("Restarting service %1s"), service->name());
        if (!startService(service) && !ownerStopping()) {
            SERVICES_TRACE(TraceAlways, << "Failed to restart service" << service->name());
            moLog(eLogLevelFailure, QStringLiteral("Failed to start service %1s"), service->name());
        }
    }
    // Arms the timer again for services passed over as not yet due, and for those that ended again
    // meanwhile. It also covers a timer that comes a fraction early, since scheduleRestart cuts
    // the remaining time to whole milliseconds: 250.6 ms becomes 250.
    scheduleRestart();
    return Quarn::eMsgResultHandled;
}

// Matches a message to a service by its source, and only while that service is starting. A
// handshake message from a stranger, or one that comes too late, yields a null pointer, and the
// handlers then trace it and do nothing else. A null child equals no record, so it needs no test
// of its own.
ServiceManager::ServicePointer ServiceManager::starting(Quarn::Msg const& msg) const
{
    if (mpoOwner == nullptr)
        return ServicePointer();
    boost::shared_ptr<Quarn::ChildManager::Child> const child = mpoOwner->child(msg.source());
    for (ServicePointer const& service : mtServices)
        if (service == child && service->state() == Quarn::ChildManager::CMStarting)
            return service;
    return ServicePointer();
}

Quarn::MsgResult ServiceManager::handleArgsRequest(Quarn::Msg const& msg)
{
    SERVICES_TRACE(TraceDebug, << "IN:handleArgsRequest");
    ServicePointer const service = starting(msg);
    if (service) {
        SERVICES_TRACE(TraceDebug, << "Service" << service->name());
        Quarn::XmlList body = emptyList();
        // The process learns here which configuration file is its own; it is the file makeRecord
        // read this record from.
        body.set(QStringLiteral("configname"), service->msConfigFile, Quarn::XmlList::eSetModify);
        service->send(ARGS_REPLY, body, QString());
    } else {
        SERVICES_TRACE(TraceAlways, << "Ignored" << msg.name() << "from" << msg.source());
    }
    SERVICES_TRACE(TraceDebug, << "OUT:handleArgsRequest");
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult ServiceManager::handleServiceReadyPost(Quarn::Msg const& msg)
{
    SERVICES_TRACE(TraceDebug, << "IN:handleServiceReadyPost");
    ServicePointer const service = starting(msg);
    if (service) {
        SERVICES_TRACE(TraceDebug, << "Service" << service->name() << service->state());
        // A new sending end over the service's files: it goes on from what
        // an earlier one queued.
        service->moEventChannel.close();
        service->moEventChannel = Quarn::Datachannel(boost::make_shared<Quarn::ChildManager::ConditionDone>(*mpoOwner),
                                                     service->moSendDetails, Quarn::Authorization());
        Quarn::XmlList body = emptyList();
        // The service receives the same details this end was built from. Its answer comes to
        // handleServiceChannelReply, which connects the two ends.
        body.set(DETAILS, service->moSendDetails, Quarn::XmlList::eSetModify);
        Quarn::Msg(service->address(), CHANNEL_REQUEST, body).send(true);
    } else {
        SERVICES_TRACE(TraceAlways, << "Ignored" << msg.name() << "from" << msg.source());
    }
    SERVICES_TRACE(TraceDebug, << "OUT:handleServiceReadyPost");
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult ServiceManager::handleServiceChannelReply(Quarn::Msg const& msg)
{
    SERVICES_TRACE(TraceDebug, << "IN:handleServiceChannelReply");
    ServicePointer const service = starting(msg);
    if (service) {
        SERVICES_TRACE(TraceDebug, << "Service" << service->name());
        // A reply that arrives with no sending end in place, for instance ahead of the ready post,
        // counts as a failed connect, and connect is not called on an invalid channel.
        Quarn::Datachannel::Result const connected =
            service->moEventChannel.isValid() ? service->moEventChannel.connect(msg.getXmlList(nullptr, DETAILS))
                                              : Quarn::Datachannel::eInternalError;
        if (connected != Quarn::Datachannel::eOk) {
            SERVICES_TRACE(TraceAlways, << "Service " << service->name() << "channel connect failed, try to kill it ...");
            moLog(eLogLevelFailure, QStringLiteral("Service %1s channel connection failed"), service->name());
        } else {
            SERVICES_TRACE(TraceVerbose, << "Service - " << service->name() << " connected");
        }
    } else {
        SERVICES_TRACE(TraceAlways, << "Ignored" << msg.name() << "from" << msg.source());
    }
    SERVICES_TRACE(TraceDebug, << "OUT:handleServiceChannelReply");
    return Quarn::eMsgResultHandled;
}

bool ServiceManager::addEvent(MdEvent const& event, MdRules& rules, QByteArray const& extra)
{
    SERVICES_TRACE(TraceDebug, << "servicemanager::addEvent");
    // The event type decides who receives it: version events go by the rules that triggered them,
    // snapshot and file events by one fixed operation, and a store deletion to every service. A
    // type without a case of its own returns false.
    switch (event.eventType()) {
    case MdEvent::eUnknown:
    case MdEvent::eVersion:
    case MdEvent::eVersionResync:
    case MdEvent::eVersionWeak: {
        // Version events are routed by rules alone, so one without rules has no possible receiver
        // and is refused.
        if (event.rules().isEmpty()) {
            SERVICES_TRACE(TraceAlways, << "Got event with no triggering rules");
            return false;
        }
        bool result = false;
        for (std::uint32_t const rule : event.rules()) {
            SERVICES_TRACE(TraceDebug, << "Mapping rule id " << rule);
            DisDataOpList operations;
            // A rule that does not map to operations is passed over and the others are still
            // tried. If none maps, the result stays false.
            if (!rules.ruleToDataOps(operations, rule)) {
                SERVICES_TRACE(TraceAlways, << "Unable to map rule id " << rule << " to operation");
                continue;
            }
            // Every service that wants the rule's operations gets the event,
            // even when one before it could not take it.
            result = true;
            for (ServicePointer const& service : mtServices) {
                // One shared operation is enough. If a rule maps to types 4 and 9 and the service
                // lists only 9, the second comparison matches; null entries are skipped.
                bool const matches = std::any_of(operations.begin(), operations.end(), [&](DisDataOpPtr const& op) {
                    return op && service->mtDataOps.contains(static_cast<int>(op->type()));
                });
                if (!matches)
                    continue;
                if (addToServiceQueue(event, *service, extra)) {
                    SERVICES_TRACE(TraceDebug, << "Event given to service" << service->name());
                } else {
                    SERVICES_TRACE(TraceAlways, << "Failed to add event to service queue");
                    moLog(eLogLevelFailure, QStringLiteral("Failed to add event to service '%1s'"), service->name());
                    result = false;
                }
            }
        }
        return result;
    }
    case MdEvent::eSnapshot:
    case MdEvent::eNewFile:
    case MdEvent::eCopyFile:
    case MdEvent::eDeleteFile:
    case MdEvent::eRenameFile:
    case MdEvent::eSnapshotDeduped:
    case MdEvent::eSnapshotUser:
    case MdEvent::eSnapshotResync:
    case MdEvent::eDeleteSnapshot: {
        SERVICES_TRACE(TraceDebug, << "snapshot event, " << event.typeName());
        // No interested service is no failure: only a refused queue entry turns the result false.
        // The loop goes on after a refusal, so the remaining services still get the event.
        bool result = true;
        for (ServicePointer const& service : mtServices) {
            if (!service->mtDataOps.contains(miSnapshotDataOp))
                continue;
            if (!addToServiceQueue(event, *service, extra)) {
                moLog(eLogLevelFailure, QStringLiteral("Failed to add event to service '%1s'"), service->name());
                result = false;
            }
        }
        return result;
    }
    case MdEvent::eVersionReleased:
    case MdEvent::eVersionDeduped:
        SERVICES_TRACE(TraceDebug, << "Need to process these events");
        return true;
    case MdEvent::eDeleteStore: {
        SERVICES_TRACE(TraceDebug, << "Delete store event, tell all services");
        bool result = true;
        for (ServicePointer const& service : mtServices) {
            Quarn::XmlList body = emptyList();
            body.set(QStringLiteral("replay"), static_cast<unsigned>(event.storeId()), Quarn::XmlList::eSetModify);
            // The direct post comes on top of the queue entry, which waits behind the events
            // queued before it. Without a valid address only the post is left out; the queue is
            // tried all the same.
            if (service->address().isValid())
                Quarn::Msg(service->address(), DELETE_STORE, body).send(true);
            if (!addToServiceQueue(event, *service, extra)) {
                moLog(eLogLevelFailure, QStringLiteral("Failed to add event to service '%1s'"), service->name());
                result = false;
            }
        }
        // deleteStore stands first so that it runs even when a service's queue refused the event;
        // with the operands swapped, a false result would skip the call and the retirement context
        // would hear nothing.
        return deleteStore(event) && result;
    }
    default:
        return false;
    }
}

bool ServiceManager::addToServiceQueue(MdEvent const& event, ServiceRecord& service, QByteArray const& extra)
{
    SERVICES_TRACE(TraceDebug, << "IN:" << "ServiceManager::addToServiceQueue" << service.name());
    // The event record and any extra data after it are packed into one block, and one send buffer
    // carries it. The size comes from the finished block, so the fit test below covers everything
    // that is copied.
    AlignedPackBuffer entry;
    entry.append(event.record());
    if (!extra.isEmpty()) {
        SERVICES_TRACE(TraceDebug, << "Have extra event data," << extra.size() << "bytes");
        entry.append(extra);
    }
    Quarn::Extent const packed = entry.extent();
    void* data = nullptr;
    unsigned size = 0;
    // A sending end is required, but not a connected one, and so events for a service that has
    // ended can still be queued. A service that has not yet reached its ready post has no sending
    // end, and its event is refused.
    if (!service.moEventChannel.isValid() ||
        service.moEventChannel.getSendBuffer(data, size) != Quarn::Datachannel::eOk) {
        SERVICES_TRACE(TraceAlways, << "Failed to get datachannel send buffer for service" << service.name());
        return false;
    }
    if (packed.size() > size) {
        SERVICES_TRACE(TraceAlways, << "Event does not fit the queue of service" << service.name() << packed.size());
        // getSendBuffer has already given out the buffer at this point, so it is passed back with
        // a length of 0 and nothing of the event is copied. An event is never cut to fit.
        service.moEventChannel.sendBuffer(0);
        return false;
    }
    std::memcpy(data, packed.data(), packed.size());
    if (service.moEventChannel.sendBuffer(packed.size()) != Quarn::Datachannel::eOk) {
        SERVICES_TRACE(TraceAlways, << "Failed to add event to service queue, " << "service: " << service.name());
        return false;
    }
    SERVICES_TRACE(TraceDebug, << "Added event to service queue, service: " << service.name());
    return true;
}

bool ServiceManager::deleteStore(MdEvent const& event)
{
    SERVICES_TRACE(TraceDebug, << "IN:" << "ServiceManager::deleteStore");
    // A delete-store event is no object event, but its header names the
    // store's handle all the same: the repository needs it to erase the
    // store.
    Quarn::XmlList body = emptyList();
    body.set(QStringLiteral("replay"), static_cast<unsigned>(event.storeId()), Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("handle"), MdEvent::handleText(event.objectHandle()), Quarn::XmlList::eSetModify);
    // The result says only whether the post was sent, not that the store has been erased.
    return Quarn::Msg(Quarn::MsgAddress(Quarn::Context::machineName(), RETIREMENT, GROUP), DELETE_STORE, body)
        .send(true);
}
