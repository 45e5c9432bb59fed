/*
 * Carries a catalogue service through its whole life: a handshake with the parent process, the
 * reading of its config, the opening of a data channel, a loop over the channel's events, and the
 * shutdown. Each event passes the deleted-store filter and then goes to the derived
 * processEvent(). A batched service also appends events to a journal on disk before it gives their
 * buffers back, and the journal is cleared only once commitAll() has confirmed the batch. When the
 * database is lost, the event or batch in hand is held and retried with growing pauses. The flags
 * mbProcessing, mbHoldingBatch, mbReplayingJournal and mbBatchCut keep commits from nesting while
 * messages are delivered during those waits.
 */
#include "replication/catalogstore/service/service.h"

#include "replication/catalogstore/mddbindexconfig.h"
#include "replication/common/alignedpackbuffer.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/log.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <boost/make_shared.hpp>

#include <algorithm>

#define SERVICE_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

// The start handshake uses these names in order: the service asks for its arguments and gets the
// reply, posts that it is ready, receives the channel request and answers it. Both ends match on
// the text, so a name cannot be changed on one side alone.
QString const ARGS_REQUEST = QStringLiteral("MetaDataArgsRequest");
QString const ARGS_REPLY = QStringLiteral("MetaDataArgsReply");
QString const READY_POST = QStringLiteral("MdsServiceReadyPost");
QString const CHANNEL_REQUEST = QStringLiteral("CatalogStoreChannelReq");
QString const CHANNEL_REPLY = QStringLiteral("CatalogStoreServiceChannelReply");
QString const DELETE_STORE = QStringLiteral("MdsDeleteStorePost");
QString const DETAILS = QStringLiteral("Details");
QString const BATCH_TIMER = QStringLiteral("ServiceBatchCommitPost");
// The pauses of a service that waits for its database to come back: the
// first, and the longest once it has doubled.
int const HOLD_FIRST_PAUSE_SECONDS = 1;
int const HOLD_LONGEST_PAUSE_SECONDS = 16;

// Keys are stored in lower case because dataOpCode() lowers the name before the lookup; an entry
// with a capital letter would never be found.
QHash<QString, int> const& dataOpTable()
{
    // Built on the first call rather than at program start, so it does not depend on the order in
    // which static objects are initialised.
    static QHash<QString, int> const table = {
        {QStringLiteral("dataopinvalid"), 0},   {QStringLiteral("dataopreplicate"), 1},
        {QStringLiteral("dataopversion"), 2},   {QStringLiteral("dataopcdp"), 3},
        {QStringLiteral("dataopbackup"), 4},    {QStringLiteral("dataopblock"), 5},
        {QStringLiteral("dataopindex"), 6},     {QStringLiteral("dataoptrack"), 7},
        {QStringLiteral("dataopshred"), 8},     {QStringLiteral("dataopclassify"), 9},
        {QStringLiteral("dataopsnapshot"), 123}};
    return table;
}

// The text goes in first, then the parameter, then the plain text, so the placeholders in the text
// must be numbered in that order. Either pointer may be null, and without a logging object the
// call does nothing.
void sendLog(LogLevelE level, QString const& text, QString const* parameter = nullptr,
             Quarn::PlainText const* plain = nullptr)
{
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging == nullptr)
        return;
    logging->initialiseMessage(Service::LOG_CATEGORY, level, Quarn::Log::Attributes()) << text;
    if (parameter != nullptr)
        *logging << *parameter;
    if (plain != nullptr)
        *logging << *plain;
    logging->sendMessage();
}

void stateLog(QString const& name, LogProcessStateE state)
{
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging != nullptr)
        logging->initialiseStateLogging(Service::LOG_CATEGORY, name, state).sendMessage();
}

} // namespace

// Ignores case and gives -1 for an unknown name. Zero is a real entry of the table, so a caller
// has to test for a negative value: "DataOpBackup" gives 4, "dataopinvalid" gives 0, "backup"
// gives -1.
int dataOpCode(QString const& name)
{
    return dataOpTable().value(name.toLower(), -1);
}

// Fills its output arguments one after the other as it reads, so after a false return the earlier
// ones may already hold new values. Codes are appended to eventTypes without clearing it, which is
// left to the caller.
bool readServiceConfig(unsigned int& version, unsigned int& serviceType, QString& serviceName,
                       QString& serviceExe, bool& reposConnection, bool& rawData, QList<int>& eventTypes,
                       Quarn::XmlList const& config)
{
    if (!config.isValid()) {
        SERVICE_TRACE(TraceAlways, << "Unable to read invalid service config object");
        return false;
    }
    char const* failure = nullptr;
    Quarn::XmlList types;
    // The chain stops at the first entry that cannot be read, so the trace names that entry and
    // the later ones are not looked at.
    if (!config.get(version, QStringLiteral("Version")))
        failure = "Failed to get service version";
    else if (!config.get(serviceType, QStringLiteral("ServiceType")))
        failure = "Failed to get service type";
    else if (!config.get(serviceName, QStringLiteral("ServiceName")))
        failure = "Failed to get service name";
    else if (!config.get(serviceExe, QStringLiteral("ServiceExe")))
        failure = "Failed to get service binary";
    else if (!config.get(reposConnection, QStringLiteral("ReposConnection")))
        failure = "Failed to get repos connection flag";
    else if (!config.get(rawData, QStringLiteral("RawData")))
        failure = "Failed to get RawData flag";
    else if (!config.get(types, QStringLiteral("EventTypes")))
        failure = "Failed to get service event types";
    if (failure != nullptr) {
        SERVICE_TRACE(TraceAlways, << failure);
        return false;
    }
    // One unknown name rejects the whole config, while an empty list passes and leaves the service
    // with no event types.
    for (Quarn::XmlListIterator it = types.first(); !it.isNull(); it.next()) {
        QString name;
        if (!types.get(name, it)) {
            SERVICE_TRACE(TraceAlways, << "Failed to get event type from service config");
            return false;
        }
        int const code = dataOpCode(name);
        if (code < 0) {
            SERVICE_TRACE(TraceAlways, << "Unable to match data op to service event entry " << name);
            return false;
        }
        eventTypes.append(code);
    }
    return true;
}

// Waits for one message, as its base does, and takes it only from the
// service's parent.
class Service::ConditionParentMsg : public Quarn::ChildManager::ConditionMsg {
public:
    ConditionParentMsg(ChildManager& manager, QString const& name) : ConditionMsg(manager, name) {}

protected:
    // A message from another sender is reported as handled but never reaches the base handler, so
    // it cannot stand in for the parent's reply and the wait goes on.
    Quarn::MsgResult handler(Quarn::Msg const& msg) override
    {
        if (!(msg.source() == Quarn::Context::parentAddress())) {
            SERVICE_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
            return Quarn::eMsgResultHandled;
        }
        return ConditionMsg::handler(msg);
    }
};

// A dbKind of 0 means a service without a database: run() does not connect, databaseLost() stays
// false and reconnectDatabase() succeeds at once.
Service::Service(unsigned int version, unsigned int dbKind)
    : muiServiceType(0), mbReposConnection(false), mbRawData(false), muiVersion(version), mbValid(false),
      muiDbKind(dbKind), mbProcessing(false)
{
}

Service::~Service() = default;

// The path is built from the service name, which comes out of the config file, so it can be used
// only after loadConfig() has succeeded.
QString Service::deletedStoresPath(QString const& serviceName)
{
    return Quarn::FixedPath::catalogStoreService() + QLatin1Char('/') + serviceName + QStringLiteral("_deleted_stores");
}

QString Service::journalPath(QString const& serviceName)
{
    return Quarn::FixedPath::catalogStoreService() + QLatin1Char('/') + serviceName + QStringLiteral("_journal");
}

// Asked only for valid events of a batched service. With this default nothing enters the journal,
// and the channel buffer of each event is kept until the event has been processed.
bool Service::journals(MdEvent const&) const
{
    return false;
}

// Called with true before the journal's events are processed again and with false after, so a
// derived service can tell a repeated write from a first one.
void Service::replaying(bool)
{
}

// closeBatch() asks for these after a successful commit and logs each as discarded. An override
// returns the raw bytes of the event records, since makeEvent() is run over them.
QList<QByteArray> Service::takeRefusedEvents()
{
    return {};
}

// The base goes first because it may change the state that is then tested. While mbProcessing is
// set, neither the commit nor the freeze step runs, which also covers calls that arrive while
// commitBatch() is waiting. The flag and state are read anew after the commit, as the service may
// be stopping by then.
void Service::checkState(bool& handled, Quarn::MsgResult& result, Quarn::Msg const& msg)
{
    SERVICE_TRACE(TraceDebug, << "IN:checkState" << handled << result << msg.name() << state() << childCount());
    ChildManager::checkState(handled, result, msg);
    // A freeze finds the batch committed.
    if (state() == CMFreezing && !mbProcessing && batchOpen())
        commitBatch();
    if (state() == CMFreezing && !mbProcessing)
        simpleFreezeCheckState(handled, result, msg);
    SERVICE_TRACE(TraceDebug, << "OUT:checkState" << handled << result << msg.name() << state() << childCount());
}

bool Service::processArgs(Quarn::XmlList const& args)
{
    SERVICE_TRACE(TraceVerbose, << "Processing service parent args");
    if (!args.get(msConfigName, QStringLiteral("configname"))) {
        SERVICE_TRACE(TraceAlways, << "Failed to get config file");
        return false;
    }
    return true;
}

bool Service::loadConfig()
{
    SERVICE_TRACE(TraceVerbose, << "Reading service config...");
    unsigned int version = 0;
    QString exe;
    // readServiceConfig() only appends, so without this a second load would add its codes to the
    // old ones.
    mtEventTypes.clear();
    if (!readServiceConfig(version, muiServiceType, msServiceName, exe, mbReposConnection, mbRawData, mtEventTypes,
                           moConfig)) {
        SERVICE_TRACE(TraceAlways, << "Failed to read service config file");
        return false;
    }
    if (!checkVersion(version)) {
        SERVICE_TRACE(TraceAlways, << QStringLiteral("Failed to start service ") + msServiceName +
                                          QStringLiteral(". Config file version: ") + QString::number(version) +
                                          QStringLiteral(", software version: ") + QString::number(muiVersion));
        SERVICE_TRACE(TraceAlways, << "Service version check failed");
        return false;
    }
    return true;
}

// Runs after the config is loaded and before the parent is told that the service is ready. An
// override that returns false ends the start, and hook() is then not called.
bool Service::setup()
{
    return true;
}

// Called once on the way out, after the event loop or after a start that failed later than
// setup(). It is the place for a derived service to undo what its setup() began.
void Service::hook()
{
}

bool Service::databaseLost() const
{
    return muiDbKind != 0 && !moDb.isValid();
}

// Drops the old connection before it opens a new one, so it may be called again and again by the
// retry loops.
bool Service::reconnectDatabase()
{
    if (muiDbKind == 0)
        return true;
    moDb.disconnect();
    return moDb.indexAndPort(boost::make_shared<ConditionDone>(*this), MdDbIndexConfig(), muiDbKind);
}

// Keeps one event that is not in the journal until the database takes it. True means the event was
// processed; false means that the service is stopping or that the event failed although the
// database was there, and the caller tells the two apart by the state.
bool Service::holdAndRetry(MdEvent& event, Quarn::Buffer& extraData)
{
    SERVICE_TRACE(TraceAlways, << "Service" << msServiceName
                               << "lost its catalogue database; the event is held until it answers again");
    sendLog(eLogLevelWarning, QStringLiteral("Service %1s waits for the catalogue database; its events are held"),
            &msServiceName);
    int pause = HOLD_FIRST_PAUSE_SECONDS;
    ConditionDone done(*this);
    while (state() != CMStopping) {
        // The pauses run 1, 2, 4, 8, 16 and then stay at 16 seconds. The state is tested again
        // after each one because a stop can arrive during the wait.
        Quarn::Msg::wait(done, pause);
        if (state() == CMStopping)
            break;
        pause = std::min(pause * 2, HOLD_LONGEST_PAUSE_SECONDS);
        if (!reconnectDatabase()) {
            SERVICE_TRACE(TraceNormal, << "Service" << msServiceName << "cannot reach its database yet");
            continue;
        }
        // The qualified call repeats the deleted-store check too, so an event whose store was
        // deleted during the wait is dropped instead of written.
        if (Service::processEvent(event, extraData)) {
            SERVICE_TRACE(TraceAlways, << "Service" << msServiceName << "goes on: its database answers again");
            sendLog(eLogLevelInformation, QStringLiteral("Service %1s goes on: the catalogue database answers again"),
                    &msServiceName);
            return true;
        }
        // With the connection valid the fault lies in the event itself, and another try would not
        // help. If the connection was lost again, the loop continues with the longer pause.
        if (!databaseLost())
            return false;
    }
    return false;
}

// The event loop, the retry and the journal replay all call this with the Service:: qualifier. An
// unqualified call goes straight to the derived override and skips the deleted-store filter, as
// the last line here does on purpose.
bool Service::processEvent(MdEvent& event, Quarn::Buffer& extraData)
{
    // The base body: called by run() alone, qualified.
    if (event.eventType() == MdEvent::eDeleteStore) {
        // The delete event is tested before the filter. Its store may already be listed, and the
        // filter would then discard it and leave the id in the list.
        updateDeletedStoreList(event.storeId());
        return true;
    }
    if (isDeletedStore(event.storeId())) {
        SERVICE_TRACE(TraceVerbose, << "Discarding event for deleted store" << event.storeId());
        return true;
    }
    return processEvent(event, extraData);
}

// Works ahead of the data channel: once the id is listed, events of that store still queued in the
// channel are discarded as they are read. A message from another sender or without an id changes
// nothing, yet is reported as handled.
Quarn::MsgResult Service::handleDeleteStoreMsg(Quarn::Msg const& msg)
{
    SERVICE_TRACE(TraceDebug, << "IN:" << "Service::handleDeleteStoreMsg");
    if (!(msg.source() == Quarn::Context::parentAddress())) {
        SERVICE_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    // The reader only ever clears the flag.
    bool found = true;
    unsigned int const id = msg.getUint32(&found, QStringLiteral("replay"));
    if (!found) {
        SERVICE_TRACE(TraceAlways, << "delete store message received but no replay id");
        return Quarn::eMsgResultHandled;
    }
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging != nullptr) {
        logging->initialiseMessage(LOG_CATEGORY, eLogLevelInformation, Quarn::Log::Attributes())
            << QStringLiteral("Service %1s received delete store message for replay id %2i, events will be discarded")
            << msServiceName << id;
        logging->sendMessage();
    }
    updateDeletedStoreList(id);
    return Quarn::eMsgResultHandled;
}

// Switches the id rather than setting it: with an empty list, a first call for store 7 adds it and
// a second call for 7 removes it. The delete message and the delete event of a store both come
// here, so whichever is second takes the entry out again. The list is saved after each change.
bool Service::updateDeletedStoreList(unsigned int storeId)
{
    QList<unsigned int>& list = moDeletedStores.list();
    if (list.contains(storeId)) {
        SERVICE_TRACE(TraceVerbose, << "remove deleted store entry" << storeId);
        list.removeAll(storeId);
    } else {
        list.append(storeId);
    }
    return moDeletedStores.save();
}

// Unlike updateDeletedStoreList() this never adds an id; for one that is not listed only the save
// takes place.
bool Service::removeDeletedStore(unsigned int storeId)
{
    SERVICE_TRACE(TraceVerbose, << "removing store" << storeId << "from deletion list");
    moDeletedStores.list().removeAll(storeId);
    return moDeletedStores.save();
}

bool Service::isDeletedStore(unsigned int storeId) const
{
    return moDeletedStores.list().lastIndexOf(storeId) >= 0;
}

// The parent's details open this side of the channel, and the reply carries back the details for
// receiving on it. The reply is sent only for a valid channel, and a failed reply counts as a
// failed start.
bool Service::createDataChannel(Quarn::Msg const& channelRequest)
{
    SERVICE_TRACE(TraceVerbose, << "Creating service data channel" << channelRequest.body());
    moChannelDetails = channelRequest.getXmlList(nullptr, DETAILS);
    SERVICE_TRACE(TraceVerbose, << "Channel details" << moChannelDetails);
    moChannel = Quarn::Datachannel(boost::make_shared<ConditionDone>(*this), moChannelDetails, Quarn::Authorization());
    if (!moChannel.isValid()) {
        SERVICE_TRACE(TraceAlways, << QStringLiteral("Failed to create data channel, service: ") + msServiceName);
        sendLog(eLogLevelFailure, QStringLiteral("Channel error in service '%1s'"), &msServiceName);
        return false;
    }
    Quarn::XmlList body;
    body.clear();
    body.set(DETAILS, moChannel.receiveDetails(), Quarn::XmlList::eSetModify);
    SERVICE_TRACE(TraceVerbose, << "Sending channel details to service manager ");
    if (!channelRequest.reply(CHANNEL_REPLY, body, Quarn::eMsgDoNotCompress, true)) {
        SERVICE_TRACE(TraceAlways, << QStringLiteral("Failed to send service channel reply ") + msServiceName);
        return false;
    }
    return true;
}

void Service::logError(QString const& text)
{
    SERVICE_TRACE(TraceAlways, << text);
    sendLog(eLogLevelFailure, text);
}

// Writes the text alone first and then, if there is an event, a second entry with the event's
// details, for which the "%1p" is added. Pass null for an event that could not be parsed.
void Service::logEventError(QString const& text, MdEvent const* event)
{
    logError(text);
    if (event != nullptr) {
        Quarn::PlainText const details(event->details());
        sendLog(eLogLevelFailure, text + QStringLiteral("%1p"), nullptr, &details);
    }
}

// The failure text doubles as the flag: each stage of the start runs only while it is empty, and
// the first stage that fails supplies the message logged at the end. end() is reached on both
// paths.
void Service::run()
{
    initialize(CMStarting, eDoNotHonorHubShutdown);
    auto const condition = boost::make_shared<ConditionDone>(*this);
    if (muiDbKind != 0) {
        SERVICE_TRACE(TraceVerbose, << "Connecting service db" << muiDbKind);
        MdDbIndexConfig const configuration;
        // The result does not decide whether the service starts; databaseLost() is asked later,
        // when an event or a commit fails.
        moDb.indexAndPort(condition, configuration, muiDbKind);
    }
    addPeer(boost::make_shared<Child>(QStringLiteral("Parent"), Quarn::Context::parentAddress(),
                                      Child::eDoNotWaitForExit, Child::eDoNotFreeze, Child::eShutdownOnExit),
            false);

    QString failure;
    // Set once setup() has succeeded and the wait for the channel request is over, so that a later
    // failure still calls hook() while an earlier one does not.
    bool hooked = false;
    {
        SERVICE_TRACE(TraceVerbose, << "Request arguments from parent" << Quarn::Context::parentAddress());
        // The condition is created before the request is sent, so that it is in place when the
        // reply comes.
        ConditionParentMsg arguments(*this, ARGS_REPLY);
        Quarn::XmlList empty;
        empty.clear();
        Quarn::Msg(Quarn::Context::parentAddress(), ARGS_REQUEST, empty).send(true);
        SERVICE_TRACE(TraceVerbose, << "Waiting for arguments from catalogstore");
        Quarn::Msg::wait(arguments, -1);
        if (!arguments.message().isValid())
            failure = QStringLiteral("CatalogStore service, failed to get start arguments");
        else if (arguments.message().body().isEmpty())
            failure = QStringLiteral("CatalogStore service, failed to get service arguments");
        else if (!processArgs(arguments.message().body()))
            failure = QStringLiteral("Metadata Store service, failed to process service arguments");
    }
    if (failure.isEmpty()) {
        SERVICE_TRACE(TraceVerbose, << "Service config file name is " << msConfigName);
        QString const path = QDir(Quarn::FixedPath::config()).absoluteFilePath(msConfigName);
        if (!QFileInfo(path).isFile() || !moConfig.load(path, QString()) || !moConfig.isValid())
            failure = QStringLiteral("Failed to load service config file ") + msConfigName;
        else if (!loadConfig())
            failure = QStringLiteral("Failed to process service config file ") + msConfigName;
        else if (!setup())
            failure = QStringLiteral("Service '") + msServiceName + QStringLiteral("' setup failed");
    }
    if (failure.isEmpty()) {
        // Has to wait for the service name from the config, and has to come before the delete
        // message handler is added, since that handler changes and saves the list.
        moDeletedStores.open(deletedStoresPath(msServiceName));
        ConditionParentMsg channel(*this, CHANNEL_REQUEST);
        Quarn::XmlList empty;
        empty.clear();
        Quarn::Msg(Quarn::Context::parentAddress(), READY_POST, empty).send(true);
        SERVICE_TRACE(TraceVerbose, << "Waiting for channel request, service: " << msServiceName);
        Quarn::Msg::wait(channel, -1);
        hooked = true;
        if (!channel.message().isValid())
            failure = QStringLiteral("Service '") + msServiceName + QStringLiteral("' received invalid channel details");
        else if (!createDataChannel(channel.message()))
            failure = QStringLiteral("Service '") + msServiceName + QStringLiteral("' failed to set up data channel");
    }
    if (failure.isEmpty() && mbBatched) {
        QDir().mkpath(Quarn::FixedPath::catalogStoreService());
        if (!moJournal.open(journalPath(msServiceName)))
            failure = QStringLiteral("Service '") + msServiceName + QStringLiteral("' cannot open its event journal");
    }
    if (failure.isEmpty()) {
        // The handlers capture this object, so they are removed again after the loop and before
        // end().
        addMsgHandler(DELETE_STORE, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                        [this](Quarn::Msg const& msg) { return handleDeleteStoreMsg(msg); })));
        if (mbBatched)
            addMsgHandler(BATCH_TIMER, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                           [this](Quarn::Msg const&) { return handleBatchTimer(); })));
        contextReady();
        stateLog(msServiceName, eLogProcessStarted);
        if (batchOpen()) {
            // What an earlier run took and did not see committed.
            SERVICE_TRACE(TraceAlways, << "Service" << msServiceName << "writes" << moJournal.count()
                                       << "events of its journal again");
            // An event is journaled first and its buffer released after. If the earlier run ended
            // between the two, the channel delivers that event once more, and it can only be the
            // journal's last one. Its bytes are kept so the event loop can recognise it.
            mqRedelivered = moJournal.entries().last().record;
            // Both clocks start now, as the times of the earlier run are not kept; age and idle
            // time count from this start.
            moBatchAge.start();
            moSinceEvent.start();
            setProcessing(true);
            // Servers lost meanwhile: the commit holds the batch.
            mbBatchCut = !writeJournalAgain();
            // With mbBatchCut set, commitBatch() skips its first commit and goes to the hold loop,
            // which writes the journal again. If the service is stopped there, the entries stay
            // for the next start.
            commitBatch();
            setProcessing(false);
        }
        eventLoop();
        if (batchOpen() && moJournal.isOpen()) {
            // Stopping: one commit, and what it does not confirm the journal
            // keeps for the next start.
            setProcessing(true);
            // A cut batch is not committed because some of its writes are missing; the journal
            // still has all of it. The loop can also end on a failed channel or journal, and this
            // last commit applies then too.
            if (!mbBatchCut && commitAll())
                closeBatch();
            setProcessing(false);
        }
        if (mbBatched)
            removeMsgHandler(BATCH_TIMER);
        removeMsgHandler(DELETE_STORE);
        hook();
    } else {
        logError(failure);
        if (hooked)
            hook();
    }
    end();
}

// Returns an empty text on success and otherwise the error to log. With rule set 0 a version event
// is an error, while an event of another type passes without loading anything. The rules are
// loaded before those of the event's store.
QString Service::loadEventRules(MdEvent const& event)
{
    unsigned const ruleSet = event.ruleSet();
    SERVICE_TRACE(TraceVerbose, << "Got next event, loading rules, ruleset: " << ruleSet);
    bool newRules = false;
    if (event.eventType() == MdEvent::eVersion && ruleSet == 0)
        return QStringLiteral("service ") + msServiceName + QStringLiteral(" got event with no ruleset id");
    if (ruleSet != 0 && !moRules.loadRules(ruleSet, newRules))
        return QStringLiteral("service ") + msServiceName + QStringLiteral(" failed to load ruleset");
    if (ruleSet != 0 && !moRules.loadMachine(event.storeId(), newRules))
        return QStringLiteral("service ") + msServiceName + QStringLiteral(" failed to load rules");
    return QString();
}

void Service::eventLoop()
{
    while (state() != CMStopping) {
        void const* data = nullptr;
        unsigned size = 0;
        Quarn::Datachannel::Result const received = moChannel.getReceiveBufferPolled(data, size);
        if (received != Quarn::Datachannel::eOk) {
            QString const text = QStringLiteral("Service '") + msServiceName + QStringLiteral("' data channel failed");
            SERVICE_TRACE(TraceAlways, << text << received);
            if (state() != CMStopping)
                sendLog(eLogLevelFailure, text);
            break;
        }
        AlignedPackBuffer frame;
        frame.fromRawData(Quarn::Extent(const_cast<void*>(data), size));
        // A frame holds the event record and, optionally, a second array of extra data. Without
        // the record the frame cannot be used, and the loop ends.
        bool taken = false;
        QByteArray const view = frame.takeQByteArray(&taken);
        if (!taken) {
            QString const text =
                QStringLiteral("Service '") + msServiceName + QStringLiteral("' failed to extract event data");
            SERVICE_TRACE(TraceAlways, << text);
            if (state() != CMStopping)
                sendLog(eLogLevelFailure, text);
            moChannel.releaseBufferPolled();
            break;
        }
        // The event refers to these bytes: a copy of its own. The buffer goes
        // back to the channel once the event is done, or kept in the journal,
        // so that an event the service had not finished comes again after a
        // restart.
        QByteArray const record(view.constData(), view.size());
        QByteArray moreBytes;
        Quarn::Buffer extra;
        if (frame.available() > 0) {
            QByteArray const more = frame.takeQByteArray(&taken);
            if (taken) {
                moreBytes = QByteArray(more.constData(), more.size());
                extra.copy(more);
            }
        } else {
            SERVICE_TRACE(TraceDebug, << "No extra event data");
        }

        MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
        // Fixed once per event because it decides who releases the buffer: a journaled event gives
        // it back right after the append, the others at the end of the pass. Each buffer must be
        // released only once.
        bool const journaled = mbBatched && event && event->isValid() && journals(*event);
        bool const again = !mqRedelivered.isEmpty() && record == mqRedelivered;
        // Cleared after the first event whether it matched or not, because only the first can be a
        // repeat. A later event with the same bytes is a new one.
        mqRedelivered.clear();
        if (journaled && again) {
            // Kept in the journal as the channel gave it back: written again
            // at the start already.
            SERVICE_TRACE(TraceNormal, << "Service" << msServiceName << "had its first event in its journal already");
            moChannel.releaseBufferPolled();
            continue;
        }
        if (journaled) {
            // The append must come before the release, so that at each moment the channel or the
            // journal holds the event.
            if (!moJournal.append(record, moreBytes)) {
                // The channel keeps it, and the next start reads it again.
                logError(QStringLiteral("Service '") + msServiceName +
                         QStringLiteral("' cannot keep an event in its journal, ending"));
                break;
            }
            // The batch's age counts from its first event, while the idle clock starts anew with
            // each journaled one.
            if (moJournal.count() == 1)
                moBatchAge.start();
            moSinceEvent.start();
            moChannel.releaseBufferPolled();
        }
        QString error;
        if (!event || !event->isValid()) {
            error = QStringLiteral("service ") + msServiceName + QStringLiteral(" failed to create service event");
        } else {
            SERVICE_TRACE(TraceVerbose, << "Got event: " << event->typeName());
            event->display();
            error = loadEventRules(*event);
            if (error.isEmpty() && !Service::processEvent(*event, extra)) {
                // A failed event takes one of three ways. Journaled with the database lost, it
                // waits with its batch and is no error; not journaled with the database lost, it
                // is held alone by holdAndRetry(); with the database present, it is at fault
                // itself and is reported as discarded. No error is reported while the service is
                // stopping.
                if (journaled && databaseLost()) {
                    // The commit holds the batch, this event with it, and
                    // writes it again before it commits.
                    mbBatchCut = true;
                    commitBatch();
                } else if (journaled || !databaseLost() || !holdAndRetry(*event, extra)) {
                    if (state() != CMStopping)
                        error = QStringLiteral("service ") + msServiceName +
                                QStringLiteral(" failed to process event, discarding");
                }
            }
            if (journaled && !error.isEmpty())
                moJournal.dropLast();
        }
        if (!error.isEmpty())
            logEventError(error, event && event->isValid() ? event.get() : nullptr);
        if (!journaled)
            moChannel.releaseBufferPolled();
        // An open batch is committed in time after any event.
        afterJournaledEvent();
    }
}

// Commits at once when the batch is full or old enough. Otherwise it leaves the batch open and
// relies on the timer, so that a batch does not wait for a next event that may be long in coming.
void Service::afterJournaledEvent()
{
    if (!batchOpen() || mbHoldingBatch)
        return;
    if (moJournal.count() >= BATCH_EVENTS || moBatchAge.elapsed() >= BATCH_MS) {
        setProcessing(true);
        commitBatch();
        setProcessing(false);
        return;
    }
    if (!mbBatchTimer) {
        mbBatchTimer = Quarn::Timer::set(BATCH_TIMER, static_cast<unsigned>(BATCH_IDLE_MS), QString());
        // The timer's message is seen only between the channel's waits for
        // data: while the batch is open they end that often.
        moChannel.waitPeriod(static_cast<unsigned>(BATCH_IDLE_MS));
    }
}

// Commits a batch that has been idle or open for long enough. When it returns early it sets no new
// timer; afterJournaledEvent() does that after the event in hand if the batch is still open.
Quarn::MsgResult Service::handleBatchTimer()
{
    mbBatchTimer = false;
    // An event in hand commits, or sets the timer, once it is done.
    if (mbProcessing || mbHoldingBatch || !batchOpen() || state() == CMStopping)
        return Quarn::eMsgResultHandled;
    qint64 const idle = moSinceEvent.elapsed();
    if (idle >= BATCH_IDLE_MS || moBatchAge.elapsed() >= BATCH_MS) {
        setProcessing(true);
        commitBatch();
        setProcessing(false);
    } else {
        // Waits only for the rest of the idle time: if BATCH_IDLE_MS were 200 and the last event
        // came 150 ms ago, the next timer would be set to 50. The test above keeps the difference
        // positive.
        mbBatchTimer = Quarn::Timer::set(BATCH_TIMER, static_cast<unsigned>(BATCH_IDLE_MS - idle), QString());
    }
    return Quarn::eMsgResultHandled;
}

// Processes the journal's entries in their old order but does not commit them. True means that
// every entry was tried, including those skipped as unreadable or logged as failed; false means
// that the service is stopping or the database was lost, so the batch is incomplete.
bool Service::writeJournalAgain()
{
    // Makes commitBatch() return at once if it is reached during the replay, for instance through
    // checkState(); it would otherwise commit half a batch and clear the entries being walked.
    mbReplayingJournal = true;
    replaying(true);
    bool written = true;
    for (EventJournal::EntryS const& entry : moJournal.entries()) {
        if (state() == CMStopping) {
            written = false;
            break;
        }
        MdEventPtr const event = makeEvent(entry.record.constData(), static_cast<unsigned>(entry.record.size()));
        if (!event || !event->isValid())
            continue;
        Quarn::Buffer extra;
        if (!entry.extra.isEmpty())
            extra.copy(entry.extra);
        QString error = loadEventRules(*event);
        if (error.isEmpty() && !Service::processEvent(*event, extra)) {
            if (databaseLost()) {
                written = false;
                break;
            }
            error = QStringLiteral("service ") + msServiceName + QStringLiteral(" failed to process event, discarding");
        }
        if (!error.isEmpty())
            logEventError(error, event.get());
    }
    replaying(false);
    mbReplayingJournal = false;
    return written;
}

// Returns true once nothing is left to commit and false when the batch stays open, either because
// the service is stopping or because a commit or replay is already under way. Short of a stop, it
// does not return until the batch is committed.
bool Service::commitBatch()
{
    if (mbHoldingBatch || mbReplayingJournal)
        return false;
    if (!batchOpen())
        return true;
    // The caller may be processing already, so the old value is put back at the end instead of
    // false.
    bool const processing = mbProcessing;
    setProcessing(true);
    SERVICE_TRACE(TraceVerbose, << "Service" << msServiceName << "commits a batch of" << moJournal.count() << "events");
    // A batch whose writes were cut short is written again first.
    bool committed = !mbBatchCut && commitAll();
    // Messages are delivered during the waits below; with this set, the batch timer and nested
    // calls leave the batch alone.
    mbHoldingBatch = true;
    if (!committed && state() != CMStopping) {
        SERVICE_TRACE(TraceAlways, << "Service" << msServiceName << "could not commit its batch of"
                                   << moJournal.count() << "events; it holds them until the catalogue answers");
        sendLog(eLogLevelWarning, QStringLiteral("Service %1s waits for the catalogue database; its events are held"),
                &msServiceName);
        int pause = HOLD_FIRST_PAUSE_SECONDS;
        ConditionDone done(*this);
        while (!committed && state() != CMStopping) {
            Quarn::Msg::wait(done, pause);
            if (state() == CMStopping)
                break;
            pause = std::min(pause * 2, HOLD_LONGEST_PAUSE_SECONDS);
            // Reconnects only if the connection is gone. A commit can also fail with the
            // connection valid, and then the writes are simply repeated.
            if (databaseLost() && !reconnectDatabase()) {
                SERVICE_TRACE(TraceNormal, << "Service" << msServiceName << "cannot reach its database yet");
                continue;
            }
            // The journal is written again from its first entry on every try, and a commit follows
            // only a complete pass. The flag keeps the outcome, so that run() does not commit an
            // incomplete batch when it stops.
            mbBatchCut = !writeJournalAgain();
            committed = !mbBatchCut && commitAll();
        }
        if (committed) {
            SERVICE_TRACE(TraceAlways, << "Service" << msServiceName << "goes on: its database answers again");
            sendLog(eLogLevelInformation, QStringLiteral("Service %1s goes on: the catalogue database answers again"),
                    &msServiceName);
        }
    }
    mbHoldingBatch = false;
    if (committed)
        closeBatch();
    setProcessing(processing);
    return committed;
}

// To be called only after commitAll() has returned true, since clearing the journal gives up the
// last copy of the events. If the process ends between the commit and the clearing, the next start
// writes the same events again, so a derived service has to bear repeated writes.
void Service::closeBatch()
{
    for (QByteArray const& refused : takeRefusedEvents()) {
        MdEventPtr const event = makeEvent(refused.constData(), static_cast<unsigned>(refused.size()));
        logEventError(QStringLiteral("service ") + msServiceName + QStringLiteral(" failed to process event, discarding"),
                      event && event->isValid() ? event.get() : nullptr);
    }
    moJournal.clear();
    mbBatchCut = false;
    moChannel.waitPeriod(0);
}

// Also runs after a failed start, when the channel may never have been opened and the service name
// may still be empty. The shutdown entry is logged last, after the channel and the database have
// been let go.
void Service::end()
{
    moChannel.close();
    moDb.disconnect();
    release();
    SERVICE_TRACE(TraceVerbose, << QStringLiteral("Service ") + msServiceName + QStringLiteral(" exiting"));
    stateLog(msServiceName, eLogProcessShutdown);
}
