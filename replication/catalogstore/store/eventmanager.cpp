/*
 * Runs one event channel from set-up to close and passes what it receives to the metadata
 * services. The thread body connects to its parent, starts the services, opens the channel and
 * then loops: receive a buffer, decode it, process the event, release the buffer. Processing loads
 * the rules first, because both the family search for cloud-bound versions and the services work
 * from them. The rules and the index connections are members, so they carry over from one event to
 * the next. The list of running managers is the one piece of state used by other threads, and it
 * has its own lock.
 */
#include "replication/catalogstore/store/eventmanager.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"

#include "replication/catalogstore/mddbindexconfig.h"

#include <QtEndian>

#include <boost/make_shared.hpp>

#include <mutex>

#define EVENTS_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

QString const LOG_SOURCE = QStringLiteral("Catalogstore");
QString const DETAILS = QStringLiteral("Details");
QString const COMMS_ERROR = QStringLiteral("Comms error in Metadata Store event manager, exiting");

// The contexts of the event managers that run, for the retirement thread's
// check of who asks for a store delete.
std::mutex gRunningLock;
// Read and changed only with gRunningLock held, as each manager adds and removes its entry on its
// own thread.
QList<Quarn::MsgAddress> gRunning;

// Keeps the calling event manager's context in the list for its life.
class Running {
public:
    // Takes the address of the current context, so the object must be made on the manager's thread
    // and inside its context.
    Running() : moAddress(Quarn::Context::address())
    {
        std::lock_guard<std::mutex> const held(gRunningLock);
        gRunning.append(moAddress);
    }
    ~Running()
    {
        std::lock_guard<std::mutex> const held(gRunningLock);
        // Takes out one entry, the counterpart of the one append in the constructor.
        gRunning.removeOne(moAddress);
    }
    // A copy would remove an entry on destruction that it had not added, so copying is ruled out.
    Running(Running const&) = delete;
    Running& operator=(Running const&) = delete;

private:
    Quarn::MsgAddress moAddress;
};

} // namespace

// The services get a callback for their log entries. It looks up the log of the context current at
// the time of the call, not at construction, and drops the entry when there is none.
EventManager::EventManager(QString const& name, Quarn::Msg const& request)
    : moComms(name), moRequest(request),
      moServices(ServiceManager::LIST_FILE, false,
                 [](unsigned level, QString const& text, QString const& value) {
                     Quarn::Log* const logging = Quarn::Context::logging();
                     if (logging == nullptr)
                         return;
                     logging->initialiseMessage(LOG_SOURCE, static_cast<LogLevelE>(level), Quarn::Log::Attributes())
                         << text << value;
                     logging->sendMessage();
                 })
{
}

EventManager::~EventManager() = default;

// Both steps get the same changed and result, so the freeze handling starts from what the base
// class has decided; the order matters.
void EventManager::checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg)
{
    EVENTS_TRACE(TraceDebug, << "IN:checkState" << changed << result << msg.name() << state() << childCount());
    ChildManager::checkState(changed, result, msg);
    simpleFreezeCheckState(changed, result, msg);
    EVENTS_TRACE(TraceDebug, << "OUT:checkState" << changed << result << msg.name() << state() << childCount());
}

void EventManager::log(QString const& text, QString const& value)
{
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging == nullptr)
        return;
    logging->initialiseMessage(LOG_SOURCE, eLogLevelFailure, Quarn::Log::Attributes()) << text;
    // Tests for null, not for empty: the default argument adds nothing, while an empty but
    // non-null value is still appended.
    if (!value.isNull())
        *logging << Quarn::PlainText(value);
    logging->sendMessage();
}

// Can be called from any thread because of the lock. An invalid address gives false without a look
// at the list.
bool EventManager::isEventManager(Quarn::MsgAddress const& address)
{
    std::lock_guard<std::mutex> const held(gRunningLock);
    return address.isValid() && gRunning.contains(address);
}

void EventManager::thread()
{
    // A crash inside writes the process's dump and ends it.
    bool const ran = Quarn::Context::run([this] { run(); }, Quarn::Context::eContextAttached,
                                         Quarn::Context::eDoNotWaitAtStartOfDay |
                                             Quarn::Context::eWaitForDisconnect,
                                         moComms.name(), moComms.name(), GROUP);
    // run() connects and disconnects moComms itself; when the context could not be run, failed()
    // reports that instead.
    if (!ran)
        moComms.failed();
}

// After a successful connect every path leads to the clean-up at the end, in fixed order:
// services, index connections, release, and last the link to the parent. A failed connect returns
// at once with nothing to undo.
void EventManager::run()
{
    EVENTS_TRACE(TraceVerbose, << "Starting catalogstore event manager");
    if (!moComms.connect(Quarn::Log::eProxyThroughParent))
        return;
    // Lives to the end of the function, so the manager counts as running from before its services
    // start until after the clean-up.
    Running const running;
    initialize(CMStarting, eDoNotHonorHubShutdown);
    if (!moServices.start(this)) {
        EVENTS_TRACE(TraceAlways, << "Service startup failed");
        log(QStringLiteral("Failed to start Metadata Store services"));
    } else {
        // Reported only once the services have started; after a failed start the context goes
        // straight to the clean-up.
        contextReady();
        if (!setUpEventChannel()) {
            EVENTS_TRACE(TraceAlways, << "Failed to set up event channel");
            log(QStringLiteral("Metadata Store failed to set up event channel, exiting"));
        } else {
            while (state() != CMStopping) {
                EVENTS_TRACE(TraceDebug, << "Wait for event message");
                void const* data = nullptr;
                unsigned size = 0;
                Quarn::Datachannel::Result const received = moChannel.getReceiveBufferPolled(data, size);
                // The state can turn to stopping during the wait. What was received is then left
                // unprocessed, and the channel is closed below.
                if (state() == CMStopping)
                    break;
                if (received != Quarn::Datachannel::eOk) {
                    EVENTS_TRACE(TraceAlways, << "Data channel failed, exiting" << received);
                    log(COMMS_ERROR);
                    shutdown();
                    // Goes back to the loop condition, which ends the loop once the state is
                    // CMStopping; there is no buffer to process or release on this path.
                    continue;
                }
                char const* const bytes = static_cast<char const*>(data);
                // Traces at most the first 96 bytes: an event of 1000 bytes shows as 192 hex
                // digits, one of 40 bytes as 80.
                EVENTS_TRACE(TraceDebug, << "Got event"
                                         << QByteArray(bytes, static_cast<qsizetype>(qMin(size, 96u))).toHex());
                // The result is not needed here, since processEvent logs its own failures and the
                // loop goes on. The buffer may be released only afterwards, as the event is
                // decoded from its bytes.
                processEvent(makeEvent(bytes, size));
                moChannel.releaseBufferPolled();
            }
            EVENTS_TRACE(TraceAlways, << "Event manager exiting");
            moChannel.close();
        }
    }
    // Reached as well when the services did not start or the channel could not be set up.
    moServices.stop();
    moFamilyFastDb.disconnect();
    moFamilySearchDb.disconnect();
    release();
    moComms.disconnect();
}

// Supplies the static overload with this manager's rules and with a search and a commit that work
// on its own index connections. Events that need no family search open no connection.
QByteArray EventManager::cloudExtraData(MdEvent const& event)
{
    auto const search = [this](std::uint64_t& family, VersionEvent const& version) {
        // Connections to a server that ended are made again, to the server
        // the store started in its place.
        if (mbFamilyConnected && (!moFamilyFastDb.isValid() || !moFamilySearchDb.isValid())) {
            moFamilyFastDb.disconnect();
            moFamilySearchDb.disconnect();
            // Without this reset the block below would take the closed connections for usable ones
            // and not connect again.
            mbFamilyConnected = false;
        }
        if (!mbFamilyConnected) {
            mpoFamilyCondition = boost::make_shared<ConditionDone>(*this);
            mbFamilyConnected =
                moFamilyFastDb.indexAndPort(mpoFamilyCondition, MdDbIndexConfig(), eVersionDb) &&
                moFamilySearchDb.indexAndPort(mpoFamilyCondition, MdDbIndexConfig(), eMultiVersionDb);
            // The two connections stand or fall together: if the second fails, the first is
            // dropped too. The caller takes false for a miss and tries once more, so one event
            // makes at most two attempts to connect.
            if (!mbFamilyConnected) {
                EVENTS_TRACE(TraceAlways, << "Failed to connect to the version indexes for the family search");
                moFamilyFastDb.disconnect();
                moFamilySearchDb.disconnect();
                return false;
            }
        }
        // The search also returns these three values; only the family is used.
        std::uint64_t sequence = 0;
        bool resynced = false;
        QString path;
        return moFamilySearchDb.previousObjectInfo(family, resynced, sequence, path, version.storeId(),
                                                   version.prevObjId());
    };
    // The commit goes to the version index, while the search reads the multi-version index. With
    // no connection there is nothing to commit.
    auto const commit = [this] {
        if (mbFamilyConnected)
            moFamilyFastDb.commit();
    };
    return cloudExtraData(event, moRules, search, commit);
}

// Filters by event type, then by whether the store has cloud locations, and only then looks at the
// version itself. An empty result therefore means that no family applies, while a family always
// takes 8 bytes.
QByteArray EventManager::cloudExtraData(MdEvent const& event, MdRules const& rules, FamilySearch const& search,
                                        std::function<void()> const& commit)
{
    int const type = event.eventType();
    if (type != MdEvent::eVersion && type != MdEvent::eVersionResync && type != MdEvent::eVersionWeak)
        return QByteArray();
    if (rules.cloudLocations(event.storeId()).isEmpty())
        return QByteArray();
    auto const* const version = dynamic_cast<VersionEvent const*>(&event);
    if (version == nullptr)
        return QByteArray();
    // The fallback for every case below: a new object, one to be treated as new, and a previous
    // object that the search does not find.
    std::uint64_t family = version->sequence();
    if (!version->prevIsNull() && !version->treatAsNew()) {
        bool found = false;
        // A miss on attempt 1 commits and searches again; a miss on attempt 2 gives up without
        // another commit. If only the second search finds family 41, the result is 41; if both
        // miss, the event's own sequence stays.
        for (int attempt = 1; attempt <= 2 && !found; ++attempt) {
            // Kept apart from family so that a failed search cannot overwrite the fallback.
            std::uint64_t previous = 0;
            found = search(previous, *version);
            if (found)
                family = previous;
            else if (attempt == 1)
                // A version written just before becomes searchable.
                commit();
        }
        if (!found)
            EVENTS_TRACE(TraceAlways, << "No family found for" << version->objId() << "previous"
                                      << version->prevObjId() << ", using the event's sequence");
    }
    QByteArray extra(8, '\0');
    // The byte order is fixed whatever the machine's own: family 258 becomes 02 01 00 00 00 00 00
    // 00.
    qToLittleEndian<quint64>(family, extra.data());
    return extra;
}

// The channel is made from the details in the request, and its own receive details go back in the
// reply.
bool EventManager::setUpEventChannel()
{
    auto const done = boost::make_shared<ConditionDone>(*this);
    moChannel = Quarn::Datachannel(done, moRequest.getXmlList(nullptr, DETAILS), Quarn::Authorization());
    Quarn::XmlList body;
    body.clear();
    if (moChannel.isValid())
        body.set(DETAILS, moChannel.receiveDetails(), Quarn::XmlList::eSetModify);
    EVENTS_TRACE(TraceDebug, << "Send receive details:" << body);
    // An invalid channel sends no reply at all, because the second test is then skipped.
    if (!moChannel.isValid() || !moRequest.reply(REPLY, body, Quarn::eMsgDoNotCompress, true)) {
        EVENTS_TRACE(TraceAlways, << "Failed to send data channel details to catalogstore");
        log(COMMS_ERROR);
        return false;
    }
    return true;
}

// The only way to true is the return after addEvent. Every other path sets its error text, if it
// has one, and falls through to the log entry at the end.
bool EventManager::processEvent(MdEventPtr const& event)
{
    QString error;
    if (!event || !event->isValid()) {
        error = QStringLiteral("Metadata event manager passed invalid event");
        EVENTS_TRACE(TraceAlways, << error);
    } else {
        EVENTS_TRACE(TraceDebug, << "Eventmanager received event: " << event->typeName());
        event->display();
        int const type = event->eventType();
        std::uint32_t const ruleSet = event->ruleSet();
        auto const noSpecial = [type] {
            EVENTS_TRACE(TraceDebug, << "No special handling for event type: " << type << " in eventmanager");
        };
        auto const* const object = dynamic_cast<ObjectEvent const*>(event.get());
        // Stays null for events that are not about an object; it then adds nothing to the error
        // text.
        QString const objId = object ? object->objId() : QString();
        // Only eVersion is refused without a rule set. Other types with rule set 0 skip both loads
        // and go on with the rules already held.
        if (type == MdEvent::eVersion && ruleSet == 0) {
            error = QStringLiteral("Metadata event manager unable to process version event with no ruleset id, "
                                   "skipping event");
            EVENTS_TRACE(TraceAlways, << error);
        } else {
            bool newRules = false;
            if (ruleSet != 0 && !moRules.loadRules(ruleSet, newRules)) {
                error = QStringLiteral("Metadata event manager failed to load rules");
                EVENTS_TRACE(TraceAlways, << error << ruleSet);
            } else if (ruleSet != 0 && !moRules.loadMachine(event->storeId(), newRules)) {
                error = QStringLiteral("Metadata event manager failed to load machine rules");
                EVENTS_TRACE(TraceAlways, << error << event->storeId());
            } else {
                // The cases only trace. The event is handed over after the switch, also for types
                // that have no case of their own.
                switch (type) {
                case MdEvent::eUnknown:
                    EVENTS_TRACE(TraceDebug, << "Unknown repository event in eventmanager");
                    break;
                case MdEvent::eVersion:
                case MdEvent::eVersionResync:
                case MdEvent::eVersionWeak: {
                    auto const* const version = dynamic_cast<VersionEvent const*>(event.get());
                    EVENTS_TRACE(TraceDebug, << "Got version event" << event->typeName() << ", type:" << type
                                             << ", handle: " << objId << " previous: "
                                             << (version ? version->prevObjId() : QString()));
                    break;
                }
                case MdEvent::eSnapshot:
                case MdEvent::eSnapshotDeduped:
                case MdEvent::eSnapshotUser:
                case MdEvent::eSnapshotResync: {
                    auto const* const snapshot = dynamic_cast<SnapshotEvent const*>(event.get());
                    EVENTS_TRACE(TraceDebug, << "Snapshot event" << event->typeName() << ", policy id "
                                             << (snapshot ? snapshot->policyId() : 0u) << "op id"
                                             << (snapshot ? snapshot->opId() : 0u));
                    noSpecial();
                    break;
                }
                case MdEvent::eNewFile:
                case MdEvent::eCopyFile:
                case MdEvent::eDeleteFile:
                case MdEvent::eRenameFile:
                    noSpecial();
                    break;
                case MdEvent::eVersionReleased:
                case MdEvent::eVersionDeduped:
                    EVENTS_TRACE(TraceDebug, << "Need to process these messages");
                    break;
                case MdEvent::eDeleteStore:
                    EVENTS_TRACE(TraceDebug, << "DeleteStore event" << event->typeName() << ", replay id "
                                             << event->storeId());
                    noSpecial();
                    break;
                case MdEvent::eDeleteSnapshot:
                    EVENTS_TRACE(TraceDebug, << "Delete snapshot event" << event->typeName() << ", replay id "
                                             << event->storeId());
                    noSpecial();
                    break;
                default:
                    break;
                }
                if (type != MdEvent::eUnknown) {
                    // The extra data is worked out from the rules loaded above, so this call must
                    // stay behind both loads.
                    if (moServices.addEvent(*event, moRules, cloudExtraData(*event)))
                        return true;
                    error = QStringLiteral("Metadata store failed to pass event to service, discarding event") +
                            objId;
                    EVENTS_TRACE(TraceAlways, << error);
                }
            }
        }
    }
    // Made only for the log entry: they cost an event the texts of its ids.
    log(error + QStringLiteral("%1p"), event && event->isValid() ? event->details() : QString());
    EVENTS_TRACE(TraceAlways, << "Assertion failed: bSuccess");
    return false;
}
