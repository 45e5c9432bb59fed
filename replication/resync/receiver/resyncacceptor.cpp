/*
 * Runs the receiving half of a resynchronization: it has a sender process started on the source
 * machine, agrees with it on rules, channels and snapshots, and then lets the sender's records
 * drive the work until the end-of-data record. run() calls prepare(), handshake() and endSession()
 * in that order, and the record loop sits at the end of handshake(). Directories and files go
 * through a summary, a reply and a requested pass, numbered 1 to 3 in muiEntryForm: the first two
 * compare entries with a sorted scan of the destination, the last writes content. The passes share
 * moEntry, the directory hash, the link groups and the scan cursor, so ids and link data must
 * arrive before the entries that refer to them. Errors travel as ResyncAbort or FileIOError up to
 * run(), and muiStatus carries the outcome into the reply to the parent.
 */
#include "replication/resync/receiver/resyncacceptor.h"

#include "replication/resync/dirscan.h"
#include "replication/resync/resynctrace.h"

#include "replication/common/disrules.h"
#include "replication/common/disstream.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/datasize.h"
#include "baselibrary/extent.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/pagedlist.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/timer.h"

#include <cstring>

using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

// One name serves both as the timer's name and as the message name of its handler, so setting,
// cancelling and handling the tick must all use this constant.
QString const TICK = QStringLiteral("ResyncInternalTickPost");
QString const NODE_WARDEN = QStringLiteral("NodeWarden");
QString const DISTRIBUTOR = QStringLiteral("Distributor");
QString const INVALID_NAME = QStringLiteral("Invalid name from sender");
QString const UNKNOWN_MACHINE = QStringLiteral("Unknown");
// The backup-stream id of one sparse block of a file's data.
unsigned const SPARSE_BLOCK_STREAM = 9;

// A wait for one message of a name from the party allowed to send it. The
// messages of that name are kept as they come and judged only when the wait
// looks at them, so a wait armed before its sender is known (the sender's
// first post may come while it is being started) still takes the right one.
// Messages from anyone else are traced and dropped. Ends without a message
// when the session is stopping.
class FromCondition : public Quarn::MsgCondition {
public:
    // The handler is registered in the constructor, not when the wait begins. Callers build the
    // condition first and send their request afterwards, so a quick answer lands in the queue
    // instead of being missed.
    FromCondition(Quarn::ChildManager& manager, QString const& name)
        : moManager(manager), msName(name),
          moHandler(new Quarn::MsgHandlerFunction([this](Msg const& msg) { return handler(msg); }))
    {
        Msg::addHandler(msName, moHandler);
    }
    // The registered handler holds a pointer to this object, so it has to be removed before the
    // members go. The conditions live on the stack, so leaving a wait by an exception removes the
    // handler too.
    ~FromCondition() override { Msg::removeHandler(msName, moHandler); }

    // Without a test done() takes no message and drops what is queued, so the test must be set
    // before the first wait. It may depend on things that become known later, since it is called
    // only from done().
    void accept(std::function<bool(Msg const&)> const& test) { moAccept = test; }

    // Judges the queued messages in order of arrival and stops at the first accepted one. With a
    // foreign post, then two good ones in the queue, the first call drops the foreign post and
    // takes the next; the last stays queued for the wait after reset().
    bool done() override
    {
        if (mbDone)
            return true;
        while (!moMessage.isValid() && !mtQueued.isEmpty()) {
            Msg const next = mtQueued.takeFirst();
            if (moAccept && moAccept(next))
                moMessage = next;
            else
                RESYNC_TRACE(TraceAlways, << "Ignored" << next.name() << "from" << next.source());
        }
        // A stopping session ends the wait with an invalid message. That is why callers test
        // isValid() on the message as well as the result of the wait.
        if (moMessage.isValid() || moManager.state() == Quarn::ChildManager::CMStopping)
            mbDone = true;
        return mbDone;
    }

    // Forgets the message taken but keeps mtQueued, so posts that came while the caller was
    // working on the previous one are still judged by the next wait.
    void reset() override
    {
        MsgCondition::reset();
        moMessage = Msg();
    }

    Msg const& message() const { return moMessage; }

private:
    MsgResult handler(Msg const& msg)
    {
        // Bounded, so that a flood from elsewhere cannot grow it.
        if (mtQueued.size() < 64)
            mtQueued.append(msg);
        // Reported as handled even for a message the full queue did not take, since the decision
        // who may send it is made later in done(). With 64 waiting, the 65th is the one lost, not
        // the oldest.
        return Quarn::eMsgResultHandled;
    }

    Quarn::ChildManager& moManager;
    QString msName;
    std::function<bool(Msg const&)> moAccept;
    QList<Msg> mtQueued;
    Msg moMessage;
    Quarn::MsgHandlerPointer moHandler;
};

// Falls back to the bare number for a decision without a name, so a value the sender made up or a
// newly added one still shows in the trace.
QString decisionText(unsigned decision)
{
    QString const name = resyncDecisionName(decision);
    return name.isEmpty() ? QString::number(decision) : name;
}

} // namespace

// ------------------------------------------------------------------ helpers

bool ResyncAcceptor::plainName(QString const& name)
{
    // A name becomes a single path component below the current directory, so it may hold no
    // separator and may not be a step to the same or the parent directory. "a.b" and "..x" pass;
    // "a/b", ".." and an empty name do not.
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// Paths may have several components, so the test is made for each part between separators.
// "/data//x/" splits into "", "data", "", "x" and "" and passes, as does an empty path;
// "/data/../x" is refused for its middle part.
bool ResyncAcceptor::plainPath(QString const& path)
{
    if (path.contains(QChar(0)))
        return false;
    for (QString const& part : path.split(QLatin1Char('/'))) {
        if (part == QStringLiteral(".") || part == QStringLiteral(".."))
            return false;
    }
    return true;
}

// Builds the sender's instance name from the store, without the store's kind in front.
// "resyncemitter" with "mirror-data" gives "resyncemitter-data". Only one prefix is cut, so
// "repository-mirror-x" becomes "resyncemitter-mirror-x". With no store name the result is a null
// string.
QString ResyncAcceptor::instanceName(QString const& program, QString const& storeName)
{
    if (storeName.isEmpty())
        return QString();
    QString rest = storeName;
    // The counts removed are the lengths of the two prefixes, 11 and 7 characters; a changed
    // prefix needs its count changed with it.
    if (rest.startsWith(QStringLiteral("repository-")))
        rest.remove(0, 11);
    else if (rest.startsWith(QStringLiteral("mirror-")))
        rest.remove(0, 7);
    return program + QLatin1Char('-') + rest;
}

// Collects names for the final log up to a limit counted in lines, with the indented details
// included. The limit is looked at before an entry is added, so the details of the last entry may
// reach beyond it.
int ResyncAcceptor::addToFileList(QStringList& list, QString const& name, QStringList const& details)
{
    // At exactly the limit a closing notice is appended instead of the name. That takes the size
    // past both tests, so later names are left out while addDifference() still counts them.
    if (list.size() == FILE_LIST_MAX) {
        list.append(QStringLiteral("File list has reached maximum size"));
    } else if (list.size() < FILE_LIST_MAX) {
        list.append(name);
        for (QString const& line : details)
            list.append(QStringLiteral("    ") + line);
    }
    return static_cast<int>(list.size());
}

// Puts a line break after each line, the last one included; an empty list gives an empty text.
QString ResyncAcceptor::fileListText(QStringList const& list)
{
    QString text;
    for (QString const& line : list)
        text += line + QLatin1Char('\n');
    return text;
}

// ------------------------------------------------------------------ session

ResyncAcceptor::ResyncAcceptor(Msg const& request, FileIOPtr const& fileIO)
    : moRequest(request), mpoFileIO(fileIO), moDistributor(DISTRIBUTOR, DISTRIBUTOR), muiRequestCount(0),
      mbInitial(false), mbSyncKeepDestFiles(false), mbSyncToLatest(false), mbValidate(false), mbBatchMode(false),
      muiRecordType(0), muiBytesTransferred(0), mbValidationEqual(true),
      msLogTag(QStringLiteral("Resynchronization")), msOperation(QStringLiteral("invalid operation")),
      msOperationArticle(QStringLiteral("an invalid operation")), muiChannelBytes(0), mbDiscardStreams(false),
      moLinkData(fileIO->caseSensitivity()), moUpdateRequest(fileIO->caseSensitivity()),
      mbTargetDirectoryExists(false), mbKeepExisting(false), mbTargetScanComplete(true),
      muiStatus(eResyncResultError), mbCheckStateArmed(false), mbOptimizeNetXfer(false), mbFastResync(false),
      muiReplayId(0), muiRuleSetId(0), muiUiNodeId(0), muiEntryForm(0), mbReportNetworkIn(false),
      mbSnapshotTaken(false), mbRequestedInFlux(false), mbLinkFailed(false)
{
    // The counters are only ever incremented by addDifference(), and endSession() skips a kind
    // whose count is 0, so they must start from zero.
    for (quint64& count : matDifferenceCounts)
        count = 0;
    mtSecurityOverride.clear();
    mtRuleRangeList.clear();
    moThisMachine = Quarn::Context::address().machine();
    mpoFileIO->setRole(FileIO::eRoleReceiver);
}

// Covers a session that left run() by an exception it does not catch and so never reached
// endSession(). On the ordinary way both channels have been closed there already.
ResyncAcceptor::~ResyncAcceptor()
{
    moSendChannel.close();
    moReceiveChannel.close();
}

// Ties a message name to a member function. The wrapping lambda holds the session's pointer, so
// the registration must not outlive the object.
void ResyncAcceptor::addHandler(QString const& name, MsgResult (ResyncAcceptor::*handler)(Msg const&))
{
    addMsgHandler(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                            [this, handler](Msg const& msg) { return (this->*handler)(msg); })));
}

// The parent is whoever sent the request the session was built from; the complete address is
// compared, so another process on the same machine does not pass.
bool ResyncAcceptor::fromParent(Msg const& message) const
{
    return message.source() == moRequest.source();
}

// False until startSender() has set mpoSender. A condition armed before the sender exists relies
// on this being evaluated at the wait, not when the message comes in.
bool ResyncAcceptor::fromSender(Msg const& message) const
{
    return mpoSender && mpoSender->address().isValid() && message.source() == mpoSender->address();
}

// The router may appear without a machine or with this machine's name; both forms are taken. A
// router address that names another machine is not.
bool ResyncAcceptor::fromRouter(Msg const& message) const
{
    Quarn::MsgAddress const& source = message.source();
    return source == Quarn::MsgAddress(Quarn::MsgAddress::Router) ||
           source == Quarn::MsgAddress(moThisMachine, Quarn::MsgAddress::Router);
}

// Arms and waits in one call, so it fits a message that follows only once the caller is here.
// Where the answer may overtake the caller, a FromCondition is built before the request is sent.
// An invalid message is returned when the wait fails or the session is stopping.
Msg ResyncAcceptor::waitFor(QString const& name, Accept const& accept)
{
    FromCondition condition(*this, name);
    condition.accept(accept);
    MsgResult const result = Msg::wait(condition, -1);
    if (result != Quarn::eMsgResultOk)
        return Msg();
    return condition.message();
}

// Opens a log entry and leaves it open: the caller streams the arguments in the order of the
// numbered placeholders and finishes with sendMessage(). An empty tag means the session's own tag,
// which becomes "Validate" for a validation.
Quarn::Log* ResyncAcceptor::startLog(LogLevelE level, QString const& text, QString const& tag)
{
    QString const used = tag.isEmpty() ? msLogTag : tag;
    // Every entry is traced too, so that what the session said can be read
    // where no log keeper runs.
    RESYNC_TRACE(TraceAlways, << "Log" << static_cast<unsigned>(level) << used << text);
    Quarn::Log* const log = Quarn::Context::logging();
    // No log is an ordinary case, so callers test the pointer before streaming; the text has been
    // traced by then.
    if (log == nullptr)
        return nullptr;
    log->initialiseMessage(used, level, Quarn::Log::Attributes()) << text;
    return log;
}

// For texts without placeholders, as no argument is streamed.
void ResyncAcceptor::logPlain(LogLevelE level, QString const& text)
{
    if (Quarn::Log* const log = startLog(level, text))
        log->sendMessage();
}

// For texts with exactly the three placeholders operation, source machine and target, in that
// order. The operation comes without an article, as in "Failed to create destination for
// validation of ...".
void ResyncAcceptor::logOperation(LogLevelE level, QString const& text)
{
    if (Quarn::Log* const log = startLog(level, text)) {
        *log << msOperation << moSourceMachine << msTargetDisplay;
        log->sendMessage();
    }
}

// Like logOperation(), but with the article in the operation and this machine as fourth argument,
// so "Completed %1s of %2m to '%3s' on %4m" reads "Completed a validation of ... to '...' on ...".
void ResyncAcceptor::logSummary(LogLevelE level, QString const& text)
{
    if (Quarn::Log* const log = startLog(level, text)) {
        *log << msOperationArticle << moSourceMachine << msTargetDisplay << moThisMachine;
        log->sendMessage();
    }
}

// Does not return, so code after a call may rely on the tested condition. The text goes to the
// trace and into the exception; a log entry for the user must be written by the caller beforehand.
void ResyncAcceptor::fail(QString const& text)
{
    RESYNC_TRACE(TraceAlways, << text);
    throw ResyncAbort(text);
}

// The try block covers handshake() with its record loop. After success and after either caught
// exception control reaches endSession(), which is what gives the parent its reply in those cases.
// Handlers called from waits inside the block may therefore throw.
void ResyncAcceptor::run()
{
    // Preparation.
    initialize(CMRunning, eDoNotHonorHubShutdown);
    // The datachannels and the snapshot calls are given this condition, so it is created before
    // them and dropped as the last thing in endSession().
    mpoDone.reset(new ConditionDone(*this));
    mpoParent.reset(new Child(QStringLiteral("Parent"), moRequest.source(), Child::eDoNotWaitForExit,
                              Child::eDoNotFreeze, Child::eShutdownOnExit));
    addPeer(mpoParent, true);
    addHandler(TICK, &ResyncAcceptor::handleInternalTickPost);
    addHandler(QStringLiteral("ResyncStatusPost"), &ResyncAcceptor::handleResyncStatusPost);
    prepare();

    try {
        // An abort during set-up is reported as "unable". handshake() moves the status to "error"
        // just before the first record is read, and to a final result at the end of data.
        muiStatus = eResyncResultUnable;
        // Tells checkState() and the undeliverable handlers that they may throw, because a catch
        // is now in place. endSession() takes it back.
        mbCheckStateArmed = true;
        handshake();
    } catch (ResyncAbort const& error) {
        RESYNC_TRACE(TraceAlways, << "Got ResyncAbort" << error.message());
        // The abort may come before startSender() has created a sender, for example for a bad
        // request type, so the pointer is tested.
        if (mpoSender)
            mpoSender->shutdown();
        shutdown();
    } catch (FileIOError const& error) {
        RESYNC_TRACE(TraceAlways, << "Got FileIOError" << error.message() << "at" << moEntry.msPath << "record"
                                  << muiRecordType << "in" << msCurrentDirectory);
        // The status is left as it stands: "unable" if file access failed during set-up, "error"
        // if it failed while records were processed. This entry adds that the cause was file I/O.
        logSummary(eLogLevelFailure, QStringLiteral("IO error performing  %1s of %2m to '%3s' on %4m"));
        if (mpoSender)
            mpoSender->shutdown();
        shutdown();
    }
    endSession();
}

// Copies the request into members with a default for each value and judges nothing. The checks are
// made in handshake(), inside the try block of run(), so that a bad request is answered with a
// reply.
void ResyncAcceptor::prepare()
{
    msSourcePath = moRequest.get(QStringLiteral("SourcePath"), QString());
    msTargetPath = moRequest.get(QStringLiteral("TargetPath"), QString());
    msTargetDisplay = moRequest.get(QStringLiteral("TargetDisplay"), QString());
    msType = moRequest.get(QStringLiteral("Type"), QString());
    msCookie = moRequest.get(QStringLiteral("Cookie"), QString());
    msStoreName = moRequest.get(QStringLiteral("StoreName"), QString());
    muiReplayId = moRequest.get(QStringLiteral("ReplayId"), 0u);
    moSourceRoute = Quarn::MsgRoute(moRequest.get(QStringLiteral("SourceRoute"), XmlList()));
    // The far end of the route is the source machine. A request without a route leaves its name
    // empty, and handshake() refuses that.
    moSourceMachine = moSourceRoute.destination();
    if (msType == QStringLiteral("Validate")) {
        Quarn::MsgAddress const validator(moRequest.get(QStringLiteral("ValidatorAddress"), XmlList()));
        if (validator.isValid())
            mpoValidator.reset(new Child(QStringLiteral("Validator"), validator, Child::eDoNotWaitForExit,
                                         Child::eDoNotFreeze, Child::eShutdownOnExit));
        mbValidate = true;
    }
    // Network input is reported only for data that really crosses machines and is to be written: a
    // source on this machine or a validation starts no tick.
    mbReportNetworkIn = !mbValidate && moSourceMachine != moThisMachine;
    // The reply carries the snapshot times and sequences from moEnd even after a failure, so it is
    // put back to its defaults until the end-of-data record fills it.
    moEnd = ResyncEndOfData();
    mbSnapshotTaken = false;
}

// Works through set-up in a fixed order: request checks, peer machine, sender, rules, destination,
// channels, snapshots, and then the record loop. It returns only after the end-of-data record has
// been decoded; other ends leave it by an exception.
void ResyncAcceptor::handshake()
{
    // Later code compares msType with these four words and has no branch for another, so an
    // unknown type ends the session before anything is started.
    if (msType != QStringLiteral("Initial") && msType != QStringLiteral("Full") &&
        msType != QStringLiteral("Partial") && msType != QStringLiteral("Validate")) {
        logPlain(eLogLevelNotice, QStringLiteral("Failed to get valid resynchronize type"));
        fail(QStringLiteral("Failed to get valid resynchronize type from message"));
    }
    if (moSourceMachine.fullName().isEmpty()) {
        logPlain(eLogLevelNotice, QStringLiteral("Failed to get valid sender route"));
        fail(QStringLiteral("Failed to get valid sender route from message"));
    }
    if (msCookie.isEmpty()) {
        logPlain(eLogLevelNotice, QStringLiteral("Failed to get valid resynchronization cookie from message"));
        fail(QStringLiteral("Failed to get valid resynchronization cookie from message"));
    }
    if (msType == QStringLiteral("Partial")) {
        msOperation = QStringLiteral("partial synchronization");
        msOperationArticle = QStringLiteral("a partial synchronization");
    } else if (msType == QStringLiteral("Validate")) {
        msOperation = QStringLiteral("validation");
        msOperationArticle = QStringLiteral("a validation");
        // Set before the first "Performing" entry, so the entries from here on carry the tag of a
        // validation.
        msLogTag = QStringLiteral("Validate");
    } else {
        msOperation = QStringLiteral("synchronization");
        msOperationArticle = QStringLiteral("a synchronization");
    }
    if (mpoValidator)
        addPeer(mpoValidator, true);
    if (Quarn::Log* const log = startLog(eLogLevelInformation, QStringLiteral("Performing %1s of %2m to '%3s' on %4m"))) {
        *log << msOperationArticle << moSourceMachine << msTargetDisplay << moThisMachine;
        log->sendMessage();
    }
    RESYNC_TRACE(TraceVerbose, << "Resync called with Source Machine" << moSourceMachine.fullName() << "Source Path"
                               << msSourcePath << "Target Path" << msTargetPath);
    // Registered before the first message leaves for another process, so that one which cannot be
    // delivered ends the session rather than leaving it waiting for an answer.
    addHandler(QStringLiteral("HubRtrUndeliverableDataPost"), &ResyncAcceptor::handleUndeliverableDataPost);
    addHandler(QStringLiteral("HubRtrUndeliverableMessagePost"), &ResyncAcceptor::handleUndeliverableMessagePost);
    // The records allowed while an entry's streams are being read. The reading loops handle the
    // three stream kinds and stop at anything else, which leaves the entry's end record as the
    // only way out.
    mtDirectoryRecordTypes = {ResyncRecord::eStreamHeader, ResyncRecord::eStreamData, ResyncRecord::eStreamEnd,
                              ResyncRecord::eEntryDataEnd};

    // Each step needs the one before: the sender can be started only on a machine that is up, and
    // its rule set id decides which rules are loaded here.
    waitForPeerMachine();
    unsigned const ruleSetId = startSender();
    syncRules(ruleSetId);

    // An initial synchronization insists on an empty destination. When existing files are to be
    // kept that test has no point, so the session runs as a full one and skips it.
    if (mbSyncKeepDestFiles && msType == QStringLiteral("Initial"))
        msType = QStringLiteral("Full");
    if (msType == QStringLiteral("Initial"))
        mbInitial = true;

    // The rule set and both paths must be known to the file I/O before the first question about
    // the destination, since the tests below pass a source path and expect the answer for its
    // destination. moNotToBackup is handed over by address and gets its details later, from the
    // sender's snapshot post.
    mpoFileIO->setRuleSet(muiRuleSetId);
    mpoFileIO->setSourcePath(msSourcePath);
    mpoFileIO->setTargetPath(msTargetPath);
    mpoFileIO->setOwnerNotToBackup(&moNotToBackup);

    if (mbInitial) {
        // The destination of the source root, not the source's own path.
        if (mpoFileIO->targetExists(msSourcePath)) {
            // A missing destination and an existing empty directory are both accepted. A file in
            // its place or a directory with an entry ends the session, since a full
            // synchronization removes what the source does not have.
            if (!mpoFileIO->isDirectory(msSourcePath)) {
                RESYNC_TRACE(TraceAlways, << "### File in the way for initial sync");
                logOperation(eLogLevelFailure,
                             QStringLiteral("File is in the way of destination for %1s of %2m to '%3s'"));
                throw ResyncAbort(QStringLiteral("File is in the way for initial sync"));
            }
            if (!destinationIsEmpty(msSourcePath)) {
                logOperation(eLogLevelFailure, QStringLiteral("Destination is not empty for %1s of %2m to '%3s'"));
                logPlain(eLogLevelWarning, QStringLiteral("Use the monitor screen to resynchronize. Note, all data on "
                                                          "the destination will be lost"));
                RESYNC_TRACE(TraceAlways, << "#### Destination is not empty for an intial sync");
                throw ResyncAbort(QStringLiteral("Destination is not empty for an initial sync"));
            }
        }
        // Once the destination is known to be empty, an initial run is handled as a full one. The
        // change is made before the request is built, so the sender is never told "Initial".
        mbInitial = false;
        msType = QStringLiteral("Full");
    }
    // A partial run does not create the root of the destination; it works on paths below one that
    // an earlier run made.
    if (msType != QStringLiteral("Partial") && !mpoFileIO->createPath(msSourcePath)) {
        RESYNC_TRACE(TraceAlways, << "Failed to create destination path for source" << msSourcePath);
        logOperation(eLogLevelFailure, QStringLiteral("Failed to create destination for %1s of %2m to '%3s'"));
        throw ResyncAbort(QStringLiteral("Failed to create destination path for source"));
    }
    mpoFileIO->setSecurityOverride(mtSecurityOverride);

    XmlList request;
    request.set(QStringLiteral("Version"), VERSION, XmlList::eSetModify);
    request.set(QStringLiteral("Type"), msType, XmlList::eSetModify);
    request.set(QStringLiteral("Cookie"), msCookie, XmlList::eSetModify);
    request.set(QStringLiteral("RuleRangeList"), mtRuleRangeList, XmlList::eSetModify);
    request.set(QStringLiteral("UiNodeId"), muiUiNodeId, XmlList::eSetModify);
    request.set(QStringLiteral("MungeSecurity"), mpoFileIO->mungeSecurity(), XmlList::eSetModify);
    request.set(QStringLiteral("BatchMode"), mbBatchMode, XmlList::eSetModify);
    request.set(QStringLiteral("SendChannelDetails"),
                Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportBest, mpoSender->address(),
                                                Quarn::Datachannel::eSynchronizationDefault, 0, 0,
                                                Quarn::Datachannel::eCompressionDefault),
                XmlList::eSetModify);
    // Chunks matter only when data is written, so a validation leaves the key out of the request
    // altogether.
    if (!mbValidate)
        request.set(QStringLiteral("SendChunks"), mpoFileIO->sendChunks(), XmlList::eSetModify);
    request.set(QStringLiteral("ChecksumSparse"), mpoFileIO->checksumSparse(), XmlList::eSetModify);
    {
        // Armed before the request is sent. The enclosing block also ends the registration, so
        // this name is no longer listened for once the channels have been made.
        FromCondition replyCondition(*this, QStringLiteral("ResyncPrivateReply"));
        replyCondition.accept([this](Msg const& m) { return fromSender(m); });
        mpoSender->send(QStringLiteral("ResyncPrivateRequest"), request, QString());
        MsgResult const result = Msg::wait(replyCondition, -1);
        Msg const reply = result == Quarn::eMsgResultOk ? replyCondition.message() : Msg();
        if (!reply.isValid()) {
            RESYNC_TRACE(TraceAlways, << "Failed to get response from resync sender");
            if (Quarn::Log* const log = startLog(
                    eLogLevelNotice,
                    QStringLiteral("Failed to comunicate with sender process performing %1s of %2m to '%3s'"))) {
                *log << msOperationArticle << moSourceMachine << msTargetDisplay;
                log->sendMessage();
            }
            throw ResyncAbort(QStringLiteral("Failed to get response from resync sender"));
        }
        RESYNC_TRACE(TraceVerbose, << "Setup receive channel");
        // The keys are named from the sender's side: what it calls its send channel is the one
        // received from here, and its receive channel is the one written to below.
        moReceiveChannel = Quarn::Datachannel(mpoDone, reply.get(QStringLiteral("SendChannelDetails"), XmlList()),
                                              Quarn::Authorization());
        RESYNC_TRACE(TraceVerbose, << "Setup send channel");
        moSendChannel = Quarn::Datachannel(mpoDone, reply.get(QStringLiteral("ReceiveChannelDetails"), XmlList()),
                                           Quarn::Authorization());
    }
    if (!moReceiveChannel.isValid()) {
        logOperation(eLogLevelNotice, QStringLiteral("Failed to create receive datachannel for %1s of %2m to '%3s'"));
        fail(QStringLiteral("Failed to create receive datachannel"));
    }
    if (!moSendChannel.isValid()) {
        logOperation(eLogLevelNotice, QStringLiteral("Failed to create send datachannel for %1s of %2m to '%3s'"));
        fail(QStringLiteral("Failed to create send datachannel"));
    }
    // The wrappers are laid over the two channels and the reader keeps a reference to the input
    // wrapper. endSession() therefore takes them down in the order reader, wrappers, channels.
    mpoIn.reset(new ResyncChannel(moReceiveChannel));
    mpoOut.reset(new ResyncChannel(moSendChannel));
    mpoOut->setFailureText(ResyncChannel::eFlush, QStringLiteral("Failed to flusn data"));
    mpoReader.reset(new ResyncRecordReader(*mpoIn, ResyncRecordReader::configuredLengthCap()));

    {
        // The last leg of the channel set-up: the sender gets the details of this side's receive
        // channel and answers when its end is ready. The condition comes before the post for the
        // same reason as above.
        FromCondition completeCondition(*this, QStringLiteral("ResyncSnapshotCompletePost"));
        completeCondition.accept([this](Msg const& m) { return fromSender(m); });
        XmlList post;
        post.set(QStringLiteral("Details"), moReceiveChannel.receiveDetails(), XmlList::eSetModify);
        mpoSender->send(QStringLiteral("ResyncPrivateReceiveChannelPost"), post, QString());
        MsgResult const result = Msg::wait(completeCondition, -1);
        Msg const complete = result == Quarn::eMsgResultOk ? completeCondition.message() : Msg();
        if (!complete.isValid()) {
            logOperation(eLogLevelNotice, QStringLiteral("Failed to setup datachannels for %1s of %2m to '%3s'"));
            fail(QStringLiteral("Did not get datachannel setup completion message"));
        }
        // An answer without the flag counts as a failure, because the default is false.
        if (!complete.get(QStringLiteral("Success"), false)) {
            logOperation(eLogLevelNotice, QStringLiteral("Failed to setup datachannels for %1s of %2m to '%3s'"));
            fail(QStringLiteral("Did not setup datachannels"));
        }
        // The parent gets the sender's post under the same name and with the same body, so it
        // learns that the source is ready and can go on to its own snapshot step.
        Msg(moRequest.source(), QStringLiteral("ResyncSnapshotCompletePost"), complete.body()).send(true);
        moNotToBackup.details(complete.get(QStringLiteral("NotToBackupDetails"), XmlList()));
    }

    // Filled with the parent's body for a synchronization and left empty for a validation; either
    // way it goes to the sender below as the signal to begin.
    XmlList atBody;
    atBody.clear();
    if (!mbValidate) {
        Msg const at =
            waitFor(QStringLiteral("ResyncAtSnapshotPost"), [this](Msg const& m) { return fromParent(m); });
        if (!at.isValid()) {
            logOperation(eLogLevelNotice, QStringLiteral("Failed to syncronize on snapshot for %1s of %2m to '%3s'"));
            fail(QStringLiteral("Did not a at snapshot message"));
        }
        // The parent may turn a partial run into a full one at this late point. The sender was
        // told "Partial" in the request; it can see the change because the same body, with its
        // flag, is forwarded to it.
        if (msType == QStringLiteral("Partial") && at.get(QStringLiteral("Full"), false)) {
            msType = QStringLiteral("Full");
            msOperation = QStringLiteral("synchronization");
            msOperationArticle = QStringLiteral("a synchronization");
        }
        RESYNC_TRACE(TraceVerbose, << "FastResync" << mbFastResync << "Type" << msType);
        // Tested after the possible change from partial to full, so such a run uses the time of
        // the last resync as well. A request without that value passes 0.
        if (mbFastResync && msType == QStringLiteral("Full")) {
            unsigned const last = moRequest.get(QStringLiteral("LastResync"), 0u);
            RESYNC_TRACE(TraceVerbose, << "LastResync" << last);
            mpoFileIO->setLastResync(last);
        }
        atBody = at.body();
    } else {
        // In batch mode nobody asks for the destination snapshot, so it is taken at once and
        // mirrorRequest stays invalid, which also suppresses the reply below. Otherwise the parent
        // chooses the moment and hears when the snapshot is done.
        Msg mirrorRequest;
        if (!mbBatchMode) {
            FromCondition condition(*this, QStringLiteral("ResyncSnapshotMirrorRequest"));
            condition.accept([this](Msg const& m) { return fromParent(m); });
            Msg::wait(condition, -1);
            mirrorRequest = condition.message();
            if (!mirrorRequest.isValid()) {
                logOperation(eLogLevelFailure,
                             QStringLiteral("Failed to get snapshot destination request for %1s of %2m to '%3s'"));
                fail(QStringLiteral("Failed to get snapshot destination request"));
            }
        }
        RESYNC_TRACE(TraceVerbose, << "Create the snapshot set");
        logOperation(eLogLevelInformation, QStringLiteral("Create a snapshot destination for %1s of %2m to '%3s'"));
        Msg::flush();
        if (!mpoFileIO->doSnapshot(msLogTag, mpoDone.get())) {
            logOperation(eLogLevelFailure, QStringLiteral("Failed to snapshot destination for %1s of %2m to '%3s'"));
            fail(QStringLiteral("Failed to snapshot destination"));
        }
        RESYNC_TRACE(TraceVerbose, << "Created snapshot");
        if (mirrorRequest.isValid()) {
            XmlList empty;
            empty.clear();
            Msg(moRequest.source(), QStringLiteral("ResyncSnapshotMirrorReply"), empty).send(true);
        }
        // Set only after the snapshot has succeeded, so endSession() releases nothing that was
        // never taken.
        mbSnapshotTaken = true;
        logOperation(eLogLevelInformation, QStringLiteral("Created snapshot destination for %1s of %2m to '%3s'"));
    }
    // This post lets the sender start its records. It comes after both snapshots are settled, so
    // the two sides are compared or copied from a known moment.
    mpoSender->send(QStringLiteral("ResyncAtSnapshotPost"), atBody, QString());
    Msg::flush();
    RESYNC_TRACE(TraceVerbose, << "Start to process records");
    // The direct call with an empty message sends a first report and, as the session is armed,
    // sets the timer for the following ones.
    if (mbReportNetworkIn)
        handleInternalTickPost(Msg());

    // From here the destination may already have been changed, so an early end is reported as an
    // error and no longer as "unable".
    muiStatus = eResyncResultError;
    QList<int> const accepted = {ResyncRecord::eInFluxFiles,        ResyncRecord::ePartialPathList,
                                 ResyncRecord::eDirectoryHashList,  ResyncRecord::eDirectorySummaries,
                                 ResyncRecord::eDirectoryReplies,   ResyncRecord::eRequestedDirectories,
                                 ResyncRecord::eLinkDataList,       ResyncRecord::eFileSummaries,
                                 ResyncRecord::eFileReplies,        ResyncRecord::eRequestedFiles,
                                 ResyncRecord::eEndOfData};
    // Takes one segment per turn, in whatever order the sender chooses. Each method called reads
    // on to its own end record, so the next record read here is again the start of a segment or
    // the end of data.
    for (;;) {
        switch (readRecord(accepted)) {
        case ResyncRecord::ePartialPathList:
            processPartialPathList();
            break;
        case ResyncRecord::eDirectorySummaries:
            processDirectoryData();
            break;
        case ResyncRecord::eDirectoryReplies:
            processDirectories();
            break;
        case ResyncRecord::eRequestedDirectories:
            processRequestedDirectories();
            break;
        case ResyncRecord::eFileSummaries:
            processFileData();
            break;
        case ResyncRecord::eFileReplies:
            processFiles();
            break;
        case ResyncRecord::eRequestedFiles:
            processRequestedFiles();
            break;
        case ResyncRecord::eInFluxFiles:
            processInFluxFiles();
            break;
        case ResyncRecord::eDirectoryHashList:
            processDirectoryHash();
            break;
        case ResyncRecord::eLinkDataList:
            processLinkData();
            break;
        case ResyncRecord::eEndOfData:
        default:
            RESYNC_TRACE(TraceVerbose, << "All data received");
            if (!moEnd.unpack(mpoReader->record()))
                fail(QStringLiteral("Failed to decode end of data"));
            // The result is settled only here, at the end of the records. A hard link that could
            // not be made outranks files in flux: with both, the parent is told "error".
            muiStatus = eResyncResultCompleted;
            if (mbLinkFailed)
                muiStatus = eResyncResultError;
            else if (mbRequestedInFlux)
                muiStatus = eResyncResultInFlux;
            return;
        }
    }
}

// Winds the session up and answers the parent, after success as well as after a caught failure.
// The reply is built last because the status may still change here, when a completed validation
// has found differences.
void ResyncAcceptor::endSession()
{
    if (mpoSender)
        removeChild(mpoSender);
    // A file the session was still writing goes before the reply: whoever
    // hears of the end may look at the destination at once.
    mpoFileIO->abandonFileWrite();
    // run() has left its try block, so a late shutdown or undeliverable message must no longer
    // throw. It also keeps the tick called next from setting its timer again.
    mbCheckStateArmed = false;
    try {
        if (mbReportNetworkIn) {
            // Sends the bytes counted since the last report, which would otherwise be lost, and
            // then cancels the timer that may still be pending from an earlier tick.
            handleInternalTickPost(Msg());
            Quarn::Timer::cancel(TICK);
        }
        if (mbSnapshotTaken)
            mpoFileIO->releaseSnapshot(mpoDone.get());
    } catch (std::exception const& error) {
        RESYNC_TRACE(TraceAlways, << "Error at the end of the session" << error.what());
    }
    // The status may be a number the sender supplied in a status post, so it need not be one of
    // the known results. Such a value gets no summary text but still goes into the reply.
    switch (muiStatus) {
    case eResyncResultCompleted:
        logSummary(eLogLevelInformation, QStringLiteral("Completed %1s of %2m to '%3s' on %4m"));
        break;
    case eResyncResultInFlux:
        logSummary(eLogLevelWarning,
                   QStringLiteral("Files/directories in flux performing %1s of %2m to '%3s' on %4m"));
        break;
    case eResyncResultUnable:
        logSummary(eLogLevelWarning, QStringLiteral("Unable to perform %1s of %2m to '%3s' on %4m"));
        break;
    case eResyncResultError:
        logSummary(eLogLevelFailure, QStringLiteral("Error performing %1s of %2m to '%3s' on %4m"));
        break;
    case eResyncResultAborted:
        logSummary(eLogLevelInformation, QStringLiteral("Aborted %1s of %2m to '%3s' on %4m"));
        break;
    case eResyncResultSourceShutdown:
        logSummary(eLogLevelInformation, QStringLiteral("Source shutdown performing %1s of %2m to '%3s' on %4m"));
        break;
    default:
        break;
    }
    if (msType == QStringLiteral("Full") || msType == QStringLiteral("Partial")) {
        // Writes nothing for 0, the singular text for 1, and the plural text with the number for
        // more. The singular texts have no placeholder, hence the two ways of logging.
        auto const count = [this](quint64 n, QString const& one, QString const& many) {
            if (n == 1) {
                logPlain(eLogLevelInformation, one);
            } else if (n > 1) {
                if (Quarn::Log* const log = startLog(eLogLevelInformation, many)) {
                    *log << static_cast<unsigned long long>(n);
                    log->sendMessage();
                }
            }
        };
        count(mpoFileIO->directoriesCreated(), QStringLiteral("Created one directory"),
              QStringLiteral("Created %1l directories"));
        count(mpoFileIO->directoriesModified(), QStringLiteral("Modified one directory"),
              QStringLiteral("Modified %1l directories"));
        count(mpoFileIO->filesCreated(), QStringLiteral("Created/modified one file"),
              QStringLiteral("Created/modified %1l files"));
    } else if (msType == QStringLiteral("Validate") && muiStatus == eResyncResultCompleted) {
        // A validation can run to its end and still find the copy different. The summary above
        // then says "Completed", while the reply to the parent carries an error.
        if (!mbValidationEqual) {
            if (Quarn::Log* const log = startLog(eLogLevelFailure,
                                                 QStringLiteral("Validation found differences between %1m to '%2s' on %3m"))) {
                *log << moSourceMachine << msTargetDisplay << moThisMachine;
                log->sendMessage();
            }
            muiStatus = eResyncResultError;
        }
        // One row describes a kind of difference for both receivers, the validator and the log.
        // Rows are tied to the counters by meKind, so their order decides only the order of the
        // output.
        struct LineS {
            DifferenceE meKind;
            char const* mpcOne;
            char const* mpcMany;
            LogLevelE meLevel;
            // How the validator names an entry of the kind.
            char const* mpcEntry;
            // Whether the kind makes the copy unequal.
            bool mbDiffers;
        };
        // The last column must agree with the code that counts: the kinds marked true are those
        // for which that code also clears mbValidationEqual. Changed directories, files missing on
        // the source and anything in flux are reported without making the copy unequal.
        static LineS const lines[] = {
            {eDirectoriesNotOnSource, "One directory not on source %1p", "%1l directories not on source %2p",
             eLogLevelWarning, "Directory not on source", true},
            {eDirectoriesNotOnDestination, "One directory not on destination %1p",
             "%1l directories not on destination %2p", eLogLevelWarning, "Directory not on destination", true},
            {eDirectoriesChanged, "One directory changed %1p", "%1l directories changed %2p", eLogLevelInformation,
             "Directory changed", false},
            {eDirectoriesBlocked, "One directory blocked by a file on the destination %1p",
             "%1l directories blocked by a file on the destination %2p", eLogLevelWarning,
             "Directory blocked by a file on the destination", true},
            {eDirectoriesInFlux, "One directory in flux %1p", "%1l directories in flux %2p", eLogLevelInformation,
             "Directory in flux", false},
            {eFilesNotOnSource, "One files not on source %1p", "%1l files not on source %2p", eLogLevelInformation,
             "File not on source", false},
            {eFilesNotOnDestination, "One file not on destination %1p", "%1l files not on destination %2p",
             eLogLevelWarning, "File not on destination", true},
            {eFilesChanged, "One file changed %1p", "%1l files changed %2p", eLogLevelWarning, "File changed", true},
            {eFilesBlocked, "One file blocked by a file on the destination %1p",
             "%1l files blocked by a file on the destination %2p", eLogLevelWarning,
             "File blocked by a file on the destination", true},
            {eFilesInFlux, "One file in flux %1p", "%1l files in flux %2p", eLogLevelInformation, "File in flux",
             false},
        };
        if (mpoValidator) {
            // The validator is told what differs as well: each kind found,
            // with its count and the names the session kept.
            XmlList result;
            result.set(QStringLiteral("Success"), mbValidationEqual, XmlList::eSetModify);
            for (LineS const& line : lines) {
                quint64 const n = matDifferenceCounts[line.meKind];
                if (n == 0)
                    continue;
                XmlList difference;
                difference.set(QStringLiteral("Entry"), QString::fromLatin1(line.mpcEntry), XmlList::eSetModify);
                difference.set(QStringLiteral("Count"), static_cast<unsigned long long>(n), XmlList::eSetModify);
                difference.set(QStringLiteral("Differs"), line.mbDiffers, XmlList::eSetModify);
                // The names are added one after the other under the same key, so three kept names
                // give three "Line" values. There may be fewer of them than the count says, since
                // the lists are limited and the counters are not.
                for (QString const& name : matDifferenceLists[line.meKind])
                    difference.set(QStringLiteral("Line"), name, XmlList::eSetCreate);
                result.set(QStringLiteral("Difference"), difference, XmlList::eSetCreate);
            }
            mpoValidator->send(QStringLiteral("ResyncValidateResultPost"), result, QString());
        }
        for (LineS const& line : lines) {
            quint64 const n = matDifferenceCounts[line.meKind];
            if (n == 0)
                continue;
            // The count and the names go to the trace as well, where the
            // system log cannot be read.
            RESYNC_TRACE(TraceAlways, << "Log values" << (n == 1 ? line.mpcOne : line.mpcMany) << "count" << n
                                      << "names" << matDifferenceLists[line.meKind].join(QLatin1Char('|')));
            Quarn::PlainText const text(fileListText(matDifferenceLists[line.meKind]));
            // The two texts number their placeholders differently: the singular one has the names
            // as %1, the plural one has the count as %1 and the names as %2. The arguments
            // streamed must follow that.
            if (n == 1) {
                if (Quarn::Log* const log =
                        startLog(line.meLevel, QString::fromLatin1(line.mpcOne), QStringLiteral("Validate"))) {
                    *log << text;
                    log->sendMessage();
                }
            } else if (Quarn::Log* const log =
                           startLog(line.meLevel, QString::fromLatin1(line.mpcMany), QStringLiteral("Validate"))) {
                *log << static_cast<unsigned long long>(n) << text;
                log->sendMessage();
            }
        }
    }
    if (muiBytesTransferred != 0) {
        RESYNC_TRACE(TraceAlways, << "Log values" << "Transferred %1c of file/directory data" << "bytes"
                                  << muiBytesTransferred);
        if (Quarn::Log* const log =
                startLog(eLogLevelInformation, QStringLiteral("Transferred %1c of file/directory data"))) {
            *log << Quarn::DataSize(muiBytesTransferred);
            log->sendMessage();
        }
        // The total is booked under the first rule of the first rule range; it goes under 0 when
        // the stream had no range.
        unsigned policy = 0;
        XmlList range;
        if (mtRuleRangeList.get(range, QStringLiteral("RuleRange")))
            range.get(policy, QStringLiteral("FirstRule"));
        XmlList total;
        total.set(QStringLiteral("Policy"), policy, XmlList::eSetModify);
        total.set(QStringLiteral("Value"), static_cast<unsigned long long>(muiBytesTransferred), XmlList::eSetModify);
        Msg(moDistributor, QStringLiteral("TotalReceive"), total).send();
    }
    // The snapshot times are those of the end-of-data record, or the defaults set in prepare()
    // when the session ended before it.
    XmlList reply;
    reply.set(QStringLiteral("Result"), muiStatus, XmlList::eSetModify);
    reply.set(QStringLiteral("StartSnapshotTimeStamp"), moEnd.muiStartTime, XmlList::eSetModify);
    reply.set(QStringLiteral("StartSnapshotSequence"), static_cast<unsigned long long>(moEnd.muiStartSequence),
              XmlList::eSetModify);
    reply.set(QStringLiteral("EndSnapshotTimeStamp"), moEnd.muiEndTime, XmlList::eSetModify);
    reply.set(QStringLiteral("EndSnapshotSequence"), static_cast<unsigned long long>(moEnd.muiEndSequence),
              XmlList::eSetModify);
    RESYNC_TRACE(TraceVerbose, << "Reply" << muiStatus);
    Msg(moRequest.source(), QStringLiteral("ResyncReply"), reply).send(true);
    // Taken down in the reverse order of construction: the reader refers to the input wrapper, the
    // wrappers to the channels, and the channels were created with mpoDone, which therefore goes
    // last.
    mpoReader.reset();
    mpoIn.reset();
    mpoOut.reset();
    moSendChannel.close();
    moReceiveChannel.close();
    release();
    mpoDone.reset();
}

// ------------------------------------------------------------------ set-up

bool ResyncAcceptor::firstHopKnown()
{
    // Asks the multiplexer about the first hop alone, since that is answered at once. Only a valid
    // answer with the state "Unknown" gives false; a failed wait or missing answer gives true and
    // leaves the decision to the wait in waitForPeerMachine().
    Quarn::MsgRoute const firstHop(moSourceRoute.hopName(1));
    FromCondition condition(*this, QStringLiteral("HubMpxMachineStatePost"));
    // The route is compared too, because posts about other machines carry the same message name.
    condition.accept([this, &firstHop](Msg const& m) {
        return fromMultiplexer(m) && Quarn::MsgRoute(m.get(QStringLiteral("Route"), XmlList())) == firstHop;
    });
    XmlList body;
    body.set(QStringLiteral("Route"), firstHop.toXml(), XmlList::eSetModify);
    Msg(Quarn::MsgAddress(Quarn::MsgAddress::Multiplexer), QStringLiteral("HubMpxRegisterNotifyMachineStatePost"),
        body)
        .send(true);
    // The multiplexer answers a one-hop registration at once, from what it
    // knows of the machine.
    MsgResult const result = Msg::wait(condition, -1);
    Msg const post = condition.message();
    // Taken back whatever the answer was, and before the caller registers for the whole route, so
    // that posts about the first hop do not mix with those the next wait looks at.
    Msg(Quarn::MsgAddress(Quarn::MsgAddress::Multiplexer), QStringLiteral("HubMpxUnregisterNotifyMachineStatePost"),
        body)
        .send(true);
    return result != Quarn::eMsgResultOk || !post.isValid() ||
           post.get(QStringLiteral("State"), QString()) != UNKNOWN_MACHINE;
}

// Takes the multiplexer's address without a machine or with this machine's name, in the same way
// as fromRouter().
bool ResyncAcceptor::fromMultiplexer(Msg const& message) const
{
    Quarn::MsgAddress const& source = message.source();
    return source == Quarn::MsgAddress(Quarn::MsgAddress::Multiplexer) ||
           source == Quarn::MsgAddress(moThisMachine, Quarn::MsgAddress::Multiplexer);
}

// Logs that the source machine cannot be reached and ends the session; like fail(), it does not
// return.
void ResyncAcceptor::failUnknownPeer()
{
    if (Quarn::Log* const log =
            startLog(eLogLevelNotice, QStringLiteral("Error waiting for peer machine %1m to come up"))) {
        *log << moSourceMachine;
        log->sendMessage();
    }
    RESYNC_TRACE(TraceAlways, << "No way to peer machine" << moSourceMachine.fullName());
    fail(QStringLiteral("Peer machine failed to come up"));
}

// Returns once the source machine is connected or authorized. The registration for state posts is
// kept on that way out, because handleMachineStatePost() goes on watching the machine for the rest
// of the session.
void ResyncAcceptor::waitForPeerMachine()
{
    RESYNC_TRACE(TraceVerbose, << "Ensure peer process machine is up before stating sync");
    // A machine this hub does not know (a one-hop route answers "Unknown";
    // a longer one is never answered while its first hop is unknown) cannot
    // start the sender: the session fails now instead of holding its store
    // until the machine is added, and its parent asks again later.
    if (moSourceRoute.length() > 1 && !firstHopKnown())
        failUnknownPeer();
    FromCondition condition(*this, QStringLiteral("HubMpxMachineStatePost"));
    condition.accept([this](Msg const& m) { return fromMultiplexer(m); });
    XmlList body;
    body.set(QStringLiteral("Route"), moSourceRoute.toXml(), XmlList::eSetModify);
    Msg(Quarn::MsgAddress(Quarn::MsgAddress::Multiplexer), QStringLiteral("HubMpxRegisterNotifyMachineStatePost"),
        body)
        .send(true);
    RESYNC_TRACE(TraceVerbose, << "Wait for Machine state message");
    bool first = true;
    for (;;) {
        // "Unknown" ends the session, "Authorized" and "Connected" return, and any other state
        // waits for the next post. The notice about waiting is written only if the very first post
        // shows a state other than "Connecting", so a machine that stays down does not fill the
        // log.
        MsgResult const result = Msg::wait(condition, -1);
        Msg const post = condition.message();
        if (result != Quarn::eMsgResultOk || !post.isValid()) {
            if (Quarn::Log* const log =
                    startLog(eLogLevelNotice, QStringLiteral("Error waiting for peer machine %1m to come up"))) {
                *log << moSourceMachine;
                log->sendMessage();
            }
            RESYNC_TRACE(TraceAlways, << "Error waiting for peer machine" << moSourceMachine.fullName() << "to come up");
            fail(QStringLiteral("Peer machine failed to come up"));
        }
        QString const state = post.get(QStringLiteral("State"), QString());
        RESYNC_TRACE(TraceVerbose, << "Peer machine is" << state);
        if (state == UNKNOWN_MACHINE) {
            Msg(Quarn::MsgAddress(Quarn::MsgAddress::Multiplexer),
                QStringLiteral("HubMpxUnregisterNotifyMachineStatePost"), body)
                .send(true);
            failUnknownPeer();
        }
        if (state == QStringLiteral("Authorized") || state == QStringLiteral("Connected")) {
            // Installed only now: during the wait a machine that is down is normal, whereas from
            // here on it means that the session has lost its source.
            addHandler(QStringLiteral("HubMpxMachineStatePost"), &ResyncAcceptor::handleMachineStatePost);
            return;
        }
        if (state == QStringLiteral("Connecting")) {
            RESYNC_TRACE(TraceDebug, << "Ignore connecting");
        } else if (first) {
            if (Quarn::Log* const log =
                    startLog(eLogLevelInformation, QStringLiteral("Waiting for peer machine %1m to come up"))) {
                *log << moSourceMachine;
                log->sendMessage();
            }
        }
        first = false;
        condition.reset();
    }
}

// Starts the sender and returns the id of the rule set it is running, or 0 if it names none;
// syncRules() refuses 0. The program name is tested against a fixed pair before anything is
// created on the other machine.
unsigned ResyncAcceptor::startSender()
{
    QString const program = moRequest.get(QStringLiteral("Sender"), QString());
    // The parent names the sender, but only the two senders of this system
    // may be started on the source machine in its name.
    if (program != QStringLiteral("resyncemitter") && program != QStringLiteral("exchangeresyncemitter")) {
        RESYNC_TRACE(TraceAlways, << "Refused sender" << program);
        if (Quarn::Log* const log =
                startLog(eLogLevelFailure, QStringLiteral("Invalid sender '%1s' for %2s of %3m to '%4s'"))) {
            *log << program << msOperation << moSourceMachine << msTargetDisplay;
            log->sendMessage();
        }
        throw ResyncAbort(QStringLiteral("Invalid sender"));
    }
    QString const instance = instanceName(program, msStoreName);
    // The sender may post its rule set while waitForReady() is still running, so the condition
    // exists before the process. Its test works at the later wait, when mpoSender has been set.
    FromCondition active(*this, QStringLiteral("ResyncPrivateActiveRuleSetPost"));
    active.accept([this](Msg const& m) { return fromSender(m); });
    Quarn::ProcessCreate const create(moSourceRoute, program, program, instance, QString());
    if (!create.address().isValid()) {
        RESYNC_TRACE(TraceAlways, << "Failed to create sender process" << static_cast<int>(create.error()));
        throw ResyncAbort(QStringLiteral("Failed to create sender process"));
    }
    // Stored before the wait for readiness, so that run() can shut the process down if it never
    // becomes ready.
    mpoSender.reset(new Child(program, create.address(), Child::eDoNotWaitForExit, Child::eDoNotFreeze,
                              Child::eShutdownOnExit));
    addChild(mpoSender);
    if (!waitForReady(mpoSender)) {
        RESYNC_TRACE(TraceAlways, << "Sender process did not go ready");
        throw ResyncAbort(QStringLiteral("Sender process did not go ready"));
    }
    MsgResult const result = Msg::wait(active, -1);
    Msg const post = result == Quarn::eMsgResultOk ? active.message() : Msg();
    if (!post.isValid()) {
        RESYNC_TRACE(TraceAlways, << "Failed to syncronize rules with source" << msSourcePath);
        logOperation(eLogLevelFailure, QStringLiteral("Failed to syncronize rules for %1s of %2m to '%3s'"));
        throw ResyncAbort(QStringLiteral("Failed to get rule set id from sender"));
    }
    // Only a sender older than this side is refused; a newer one passes and finds this side's
    // version in the request that follows.
    if (post.get(QStringLiteral("Version"), 0u) < VERSION) {
        RESYNC_TRACE(TraceAlways, << "Obsolete sender");
        logOperation(eLogLevelFailure, QStringLiteral("Obsolete resync sender for %1s of %2m to '%3s'"));
        throw ResyncAbort(QStringLiteral("Obsolete sender"));
    }
    return post.get(QStringLiteral("RuleSetId"), 0u);
}

// Brings this machine to the sender's rule set and takes from it what the session needs: the
// stream's options, an optional security override and the rule ranges. Both sides must decide by
// the same rules, or they would disagree about which files belong to the stream.
void ResyncAcceptor::syncRules(unsigned ruleSetId)
{
    if (ruleSetId == 0) {
        RESYNC_TRACE(TraceAlways, << "Sender is not running any rules");
        logOperation(eLogLevelFailure,
                     QStringLiteral("Source machine is not running any rules when performing %1s of %2m to '%3s'"));
        throw ResyncAbort(QStringLiteral("Failed to load rule set"));
    }
    Quarn::MsgAddress const nodeManager(NODE_WARDEN, NODE_WARDEN);
    {
        FromCondition condition(*this, QStringLiteral("NodeMgrNotifyRulesIdPost"));
        // Name and group must both be the node manager's and the machine must be this one or
        // unnamed, since the answer of another machine would say nothing about the rules present
        // here.
        condition.accept([this](Msg const& m) {
            Quarn::MsgAddress const& source = m.source();
            return source.name() == NODE_WARDEN && source.group() == NODE_WARDEN &&
                   (source.machine().fullName().isEmpty() || source.machine() == moThisMachine);
        });
        XmlList empty;
        empty.clear();
        Msg(nodeManager, QStringLiteral("NodeMgrRegisterNotifyRulesIdPost"), empty).send(true);
        for (;;) {
            MsgResult const result = Msg::wait(condition, -1);
            Msg const post = condition.message();
            if (result != Quarn::eMsgResultOk || !post.isValid()) {
                RESYNC_TRACE(TraceAlways, << "Failed to syncronize rules with source" << msSourcePath);
                logOperation(eLogLevelFailure, QStringLiteral("Failed to syncronize rules for %1s of %2m to '%3s'"));
                throw ResyncAbort(QStringLiteral("Failed to get active rule set from Node Manger"));
            }
            // The node manager may lag behind the sender. With a sender on set 12, posts of 10 and
            // 11 wait on, and 12 or a later 13 ends the loop.
            if (post.get(QStringLiteral("RulesId"), 0u) >= ruleSetId)
                break;
            condition.reset();
        }
        Msg(nodeManager, QStringLiteral("NodeMgrUnregisterNotifyRulesIdPost"), empty).send(true);
    }
    // Loads the set the sender named, not the newest one, so both sides still use the same rules
    // when this machine has already moved on.
    DisRules const rules(ruleSetId);
    if (!rules.isValid()) {
        RESYNC_TRACE(TraceAlways, << "Failed to load rule set" << ruleSetId);
        logOperation(eLogLevelFailure, QStringLiteral("Failed to load rule set needed for %1s of %2m to '%3s'"));
        throw ResyncAbort(QStringLiteral("Failed to load rule set"));
    }
    muiRuleSetId = ruleSetId;
    ReplayStreamPtr const stream = rules.replayStream(muiReplayId);
    // The stream may have left the rules since the request was made. That is logged as a warning,
    // not a failure, and the session ends as "unable".
    if (!stream) {
        RESYNC_TRACE(TraceAlways, << "Resync no longer required");
        logOperation(eLogLevelWarning, QStringLiteral("No need for %1s of %2m to '%3s'"));
        throw ResyncAbort(QStringLiteral("Stream no longer available"));
    }
    mbBatchMode = stream->batchMode();
    muiUiNodeId = stream->nodeId();
    RESYNC_TRACE(TraceDebug, << "BatchMode" << mbBatchMode << "UiNodeId" << muiUiNodeId);
    if (stream->type() == DisStream::eMirror) {
        // The cast relies on the type tested just before. For other kinds of stream the two
        // options keep the false they were constructed with.
        MirrorStream const& mirror = static_cast<MirrorStream const&>(*stream);
        mbSyncKeepDestFiles = mirror.syncKeepDestFiles();
        mbSyncToLatest = mirror.syncToLatest();
        if (mirror.securityOverride()) {
            // The user, group and mask come from the rules, but the parent works out the override
            // from them. The answer is kept here and given to the file I/O by handshake().
            FromCondition condition(*this, QStringLiteral("ResyncSecurityReply"));
            condition.accept([this](Msg const& m) { return fromParent(m); });
            XmlList body;
            body.set(QStringLiteral("User"), mirror.securityUser(), XmlList::eSetModify);
            body.set(QStringLiteral("Group"), mirror.securityGroup(), XmlList::eSetModify);
            body.set(QStringLiteral("Mask"), mirror.securityUMask(), XmlList::eSetModify);
            Msg(moRequest.source(), QStringLiteral("ResyncSecurityRequest"), body).send(true);
            MsgResult const result = Msg::wait(condition, -1);
            Msg const reply = result == Quarn::eMsgResultOk ? condition.message() : Msg();
            if (!reply.isValid()) {
                RESYNC_TRACE(TraceAlways, << "Failed to get security override");
                logOperation(eLogLevelFailure,
                             QStringLiteral("Failed to get security override for %1s of %2m to '%3s'"));
                throw ResyncAbort(QStringLiteral("Failed to get security override from Mirror"));
            }
            mtSecurityOverride = reply.get(QStringLiteral("Xml"), XmlList());
        }
    }
    mbOptimizeNetXfer = stream->optimizeNetXfer();
    mbFastResync = stream->fastResync();
    RESYNC_TRACE(TraceDebug, << "OptimizeNetXfer" << mbOptimizeNetXfer << "FastResync" << mbFastResync
                             << "LastResync" << moRequest.get(QStringLiteral("LastResync"), 0u));
    RESYNC_TRACE(TraceVerbose, << "Request a sync:" << stream->name() << msSourcePath << msTargetPath
                               << mbSyncKeepDestFiles << mbSyncToLatest);
    // The ranges go to the sender in the request, which tells it which rules the session covers;
    // endSession() uses the first one to book the bytes transferred.
    for (DisStream::RuleRange const& range : stream->ruleRanges()) {
        RESYNC_TRACE(TraceVerbose, << "Rule Range:" << range.first << "-" << range.second);
        XmlList item;
        item.set(QStringLiteral("FirstRule"), range.first, XmlList::eSetModify);
        item.set(QStringLiteral("LastRule"), range.second, XmlList::eSetModify);
        mtRuleRangeList.set(QStringLiteral("RuleRange"), item, XmlList::eSetCreate);
    }
}

// One entry is enough to answer, so the scan is not read further. A scan that cannot be opened
// counts as empty too; the caller has already made sure that the path is a directory.
bool ResyncAcceptor::destinationIsEmpty(QString const& path)
{
    DirscanPtr const scan = mpoFileIO->dirscan(path);
    return !scan || !scan->valid() || !scan->next();
}

// ------------------------------------------------------------------ control

void ResyncAcceptor::checkState(bool& stateChanged, MsgResult& result, Msg const& message)
{
    RESYNC_TRACE(TraceDebug, << "IN:checkState" << stateChanged << static_cast<int>(result) << message.name()
                             << static_cast<int>(state()));
    // Throwing is possible only while run() has its catch in place, so the whole test is skipped
    // before and after that.
    if (mbCheckStateArmed && message.isValid()) {
        QString const& name = message.name();
        // A shutdown asked for by the parent or the sender is an abort, not an error, so the
        // status is set before the exception leaves. A shutdown post from anyone else goes on to
        // the ordinary handling below.
        if (stateChanged && name == QStringLiteral("ChildMgrShutdownPost")) {
            if (fromParent(message)) {
                muiStatus = eResyncResultAborted;
                throw ResyncAbort(QStringLiteral("Parent requested abort"));
            }
            if (fromSender(message)) {
                muiStatus = eResyncResultAborted;
                throw ResyncAbort(QStringLiteral("Sender requested abort"));
            }
        } else if (!stateChanged && state() != CMStopping && name == QStringLiteral("HubRtrProcessExitedPost")) {
            // An exit of the sender or the validator ends the session, as nothing more would
            // arrive. Once the session is stopping this branch is not entered, because exits are
            // then expected. The status is not touched, so the reply says how far the session had
            // come.
            if (!fromRouter(message)) {
                RESYNC_TRACE(TraceAlways, << "ProcessExited message from invalid source" << message.source());
            } else {
                Quarn::MsgAddress const exited(message.get(QStringLiteral("Address"), XmlList()));
                RESYNC_TRACE(TraceVerbose, << "Process" << exited << "has exited");
                if (mpoSender && mpoSender->address() == exited) {
                    RESYNC_TRACE(TraceAlways, << "Sender process has exited");
                    throw ResyncAbort(QStringLiteral("Sender process has exited"));
                }
                if (msType == QStringLiteral("Validate") && mpoValidator && mpoValidator->address() == exited) {
                    RESYNC_TRACE(TraceAlways, << "Validator process has exited");
                    throw ResyncAbort(QStringLiteral("Validator process has exited"));
                }
            }
        }
    }
    // Reached when nothing was thrown above; the base handling of freeze and shutdown then works
    // as for any other message.
    simpleFreezeCheckState(stateChanged, result, message);
    RESYNC_TRACE(TraceDebug, << "OUT:checkState" << stateChanged << static_cast<int>(result) << message.name()
                             << static_cast<int>(state()));
}

// A status other than 0 from the sender becomes the session's result exactly as received and is
// passed to the parent in the reply. A post without a status counts as 0 and changes nothing.
MsgResult ResyncAcceptor::handleResyncStatusPost(Msg const& message)
{
    if (deferred(message) || !fromSender(message))
        return Quarn::eMsgResultHandled;
    unsigned const status = message.get(QStringLiteral("Status"), 0u);
    if (status != 0) {
        RESYNC_TRACE(TraceAlways, << "Sender sent a status of" << status);
        muiStatus = status;
        throw ResyncAbort(QStringLiteral("Sender return error status"));
    }
    return Quarn::eMsgResultHandled;
}

// Watches the source machine after waitForPeerMachine() has seen it up. "Connecting" is still
// tolerated here, so a connection being made again does not end the session; any other state
// outside the three does, by the exit result instead of an exception.
MsgResult ResyncAcceptor::handleMachineStatePost(Msg const& message)
{
    Quarn::MsgAddress const& source = message.source();
    if (!(source == Quarn::MsgAddress(Quarn::MsgAddress::Multiplexer) ||
          source == Quarn::MsgAddress(moThisMachine, Quarn::MsgAddress::Multiplexer))) {
        RESYNC_TRACE(TraceAlways, << "Ignored" << message.name() << "from" << source);
        return Quarn::eMsgResultHandled;
    }
    QString const state = message.get(QStringLiteral("State"), QString());
    if (state == QStringLiteral("Authorized") || state == QStringLiteral("Connecting") ||
        state == QStringLiteral("Connected"))
        return Quarn::eMsgResultHandled;
    if (Quarn::Log* const log = startLog(eLogLevelFailure, QStringLiteral("Peer machine has gone down, %1s failed"))) {
        *log << msOperation;
        log->sendMessage();
    }
    RESYNC_TRACE(TraceAlways, << "Peer machine gone down during sync, fail");
    return Quarn::eMsgResultExit;
}

// The session never sends a message twice, so one that did not arrive would leave a wait without
// its answer. While run() can catch it this is an exception; afterwards only the exit result is
// returned.
MsgResult ResyncAcceptor::handleUndeliverableMessagePost(Msg const& message)
{
    if (deferred(message) || !fromRouter(message))
        return Quarn::eMsgResultHandled;
    QString const name = message.get(QStringLiteral("Name"), QString());
    Quarn::MsgAddress const destination(message.get(QStringLiteral("Destination"), XmlList()));
    RESYNC_TRACE(TraceVerbose, << "Failed to deliver message" << name << "to" << destination);
    if (Quarn::Log* const log = startLog(eLogLevelNotice, QStringLiteral("Failed to deliver message %1s to %2m"))) {
        *log << name << destination.machine();
        log->sendMessage();
    }
    if (mbCheckStateArmed)
        throw ResyncAbort(QStringLiteral("Failed to deliver message"));
    return Quarn::eMsgResultExit;
}

// The same rule for channel data: a lost piece cannot be made up for, so the session ends.
MsgResult ResyncAcceptor::handleUndeliverableDataPost(Msg const& message)
{
    if (deferred(message) || !fromRouter(message))
        return Quarn::eMsgResultHandled;
    Quarn::MsgAddress const destination(message.get(QStringLiteral("Destination"), XmlList()));
    RESYNC_TRACE(TraceVerbose, << "Failed to deliver data to" << destination);
    logPlain(eLogLevelNotice, QStringLiteral("Failed to deliver data to"));
    if (mbCheckStateArmed)
        throw ResyncAbort(QStringLiteral("Failed to deliver data"));
    return Quarn::eMsgResultExit;
}

// Reports the bytes received since the last call. It is run by the timer and also called directly
// with an empty message at the start and the end of the session; an empty message skips the test
// for deferral.
MsgResult ResyncAcceptor::handleInternalTickPost(Msg const& message)
{
    if (message.isValid() && deferred(message))
        return Quarn::eMsgResultHandled;
    // Two sources are added up: what the input wrapper read, and what restoreChunk() counted when
    // it took large buffers straight from the channel. With 4096 bytes from the first and 60000
    // from the second, 64096 are reported and the sum starts again from 0.
    if (mpoIn)
        muiChannelBytes += mpoIn->takeBytesRead();
    XmlList body;
    body.set(QStringLiteral("ResncNwValue"), static_cast<unsigned long long>(muiChannelBytes), XmlList::eSetModify);
    Msg(moDistributor, QStringLiteral("ResncNwInPost"), body).send();
    RESYNC_TRACE(TraceDebug, << "STATS: transferred" << muiChannelBytes);
    muiChannelBytes = 0;
    // The tick keeps itself going one step at a time, so clearing mbCheckStateArmed is enough to
    // make a call the last one.
    if (mbCheckStateArmed)
        Quarn::Timer::set(TICK, 1000, QString());
    return Quarn::eMsgResultHandled;
}

// ------------------------------------------------------------------ channel and records

void ResyncAcceptor::readChannel(void* data, unsigned length)
{
    mpoIn->read(data, length);
}

void ResyncAcceptor::sendData(void const* data, unsigned length, bool flush)
{
    mpoOut->send(data, length);
    if (flush)
        mpoOut->flush();
}

// Remembers the type because callers look at it after the call: the stream loops, the checks of an
// entry's end and the error trace in run(). The record's content belongs to the latest read, so it
// must be decoded before the next one.
unsigned ResyncAcceptor::readRecord(QList<int> const& expected)
{
    muiRecordType = mpoReader->read(expected);
    RESYNC_TRACE(TraceVerbose, << "Type" << muiRecordType << "Length" << mpoReader->length());
    return muiRecordType;
}

// A bad name ends the whole session instead of skipping the entry. The name itself goes to the
// trace only; the exception carries a general text.
void ResyncAcceptor::checkName(QString const& name)
{
    if (!plainName(name)) {
        RESYNC_TRACE(TraceAlways, << "Invalid name from sender" << name);
        throw ResyncAbort(INVALID_NAME);
    }
}

// The counterpart of checkName() for values with several components, such as directory paths.
void ResyncAcceptor::checkPath(QString const& path)
{
    if (!plainPath(path)) {
        RESYNC_TRACE(TraceAlways, << "Invalid path from sender" << path);
        throw ResyncAbort(INVALID_NAME);
    }
}

// Writes the current entry to the trace after decoding. Summary entries end early because they are
// decoded without their detail part. Of a digest the first 20 bytes are shown, which makes 40
// hexadecimal digits.
void ResyncAcceptor::traceEntry()
{
    DirEntry const& e = moEntry;
    RESYNC_TRACE(TraceVerbose, << "Type" << e.muiType << "Parent" << e.muiParentId << "Id" << e.muiId << e.msPath);
    RESYNC_TRACE(TraceVerbose, << e.meState << decisionText(e.muiDecision) << e.muiObjectType);
    RESYNC_TRACE(TraceVerbose, << "  Attribues" << QString::number(e.muiAttributes, 16) << "CTime"
                               << e.moLink.muiCreationTime << "MTime" << e.moLink.muiWriteTime << "DataSize"
                               << e.moLink.muiDataSize);
    RESYNC_TRACE(TraceVerbose, << "Volume" << QString::number(e.moLink.muiVolumeSerial, 16) << "FileIndex"
                               << QString::number(e.moLink.muiFileIndex, 16) << "LinkCount" << e.moLink.muiLinkCount);
    RESYNC_TRACE(TraceVerbose, << "Unavailable" << e.mbUnavailable << "InFlux" << e.mbInFlux);
    RESYNC_TRACE(TraceVerbose, << "  " << e.mtStreams.size() << "streams");
    if (muiEntryForm == 1)
        return;
    for (unsigned rule : e.mtRules)
        RESYNC_TRACE(TraceVerbose, << "  Rule" << rule);
    int n = 0;
    for (StreamDetails const& stream : e.mtStreams) {
        RESYNC_TRACE(TraceVerbose, << "  Stream" << ++n << "Name" << stream.msName << "Attributes"
                                   << stream.muiAttributes << "Size" << stream.moChecksum.moWhole.muiLength
                                   << stream.moChecksum.moWhole.moDigest.left(20).toHex());
        for (ChecksumList const& sparse : stream.mtSparse)
            RESYNC_TRACE(TraceVerbose, << "    Sparse Segment Offset" << sparse.moWhole.muiOffset << "Size"
                                       << sparse.moWhole.muiLength << sparse.moWhole.moDigest.left(20).toHex()
                                       << "Chunks" << sparse.mtChunks.size());
    }
}

// ------------------------------------------------------------------ segments

void ResyncAcceptor::processInFluxFiles()
{
    RESYNC_TRACE(TraceVerbose, << "IN:processInFluxFiles");
    // The pattern of the segment methods: entries are read until the end record, and the reader is
    // told to expect just these two kinds.
    while (readRecord({ResyncRecord::eInFluxPath, ResyncRecord::eEnd}) == ResyncRecord::eInFluxPath) {
        QString path;
        if (!mpoReader->record().take(path))
            fail(QStringLiteral("Failed to decode in flux path"));
        RESYNC_TRACE(TraceVerbose, << path << "is in flux on the source");
        // Only a validation uses the path again: isRecordedPath() later turns a difference at that
        // path into one "in flux". A synchronization merely traces it.
        if (mbValidate)
            mpoFileIO->recordPath(path);
    }
    RESYNC_TRACE(TraceVerbose, << "OUT:processInFluxFiles");
}

// Turns the sender's paths into the tree that decides what belongs to the session. Without a tree
// changeDirectory() leaves its directory out, so this segment must come before the directories and
// files it governs.
void ResyncAcceptor::processPartialPathList()
{
    RESYNC_TRACE(TraceVerbose, << "IN:processPartialPathList");
    QStringList paths;
    while (readRecord({ResyncRecord::ePartialPath, ResyncRecord::eEnd}) == ResyncRecord::ePartialPath) {
        QString path;
        if (!mpoReader->record().take(path))
            fail(QStringLiteral("Failed to decode partial path"));
        checkPath(path);
        RESYNC_TRACE(TraceVerbose, << "PartialPath" << path);
        paths << path;
    }
    mpoResyncTree = mpoFileIO->partialPathList(paths);
    RESYNC_TRACE(TraceVerbose, << "OUT:processPartialPathList");
}

// Receives the table that gives directory ids their paths. File and link records name their
// directory by id only, so an entry whose id has not come by then ends the session in
// directoryPath().
void ResyncAcceptor::processDirectoryHash()
{
    RESYNC_TRACE(TraceVerbose, << "IN:processDirectoryHash");
    while (readRecord({ResyncRecord::eDirectoryHashEntry, ResyncRecord::eEnd}) == ResyncRecord::eDirectoryHashEntry) {
        quint64 id = 0;
        QString path;
        if (!mpoReader->record().take(id) || !mpoReader->record().take(path))
            fail(QStringLiteral("Failed to decode directory hash entry"));
        checkPath(path);
        // Paths are kept with their separator at the end, because processLinkRecord() simply puts
        // a file name behind them: "/data/a/" and "x" give "/data/a/x".
        path = mpoFileIO->withSeparator(path, true);
        RESYNC_TRACE(TraceVerbose, << "Add" << id << path);
        DirectoryHashEntryS entry;
        entry.msPath = path;
        mtDirectoryHash.insert(id, entry);
    }
    RESYNC_TRACE(TraceVerbose, << "Got to the end of directory hash entries");
    RESYNC_TRACE(TraceVerbose, << "OUT:processDirectoryHash");
}

// Gives the path for an id and, through the first argument, whether the directory exists at the
// destination. An unknown id means that the two sides no longer agree, so it aborts the session.
QString ResyncAcceptor::directoryPath(FileStateE& state, quint64 id)
{
    auto const it = mtDirectoryHash.find(id);
    if (it == mtDirectoryHash.end()) {
        RESYNC_TRACE(TraceAlways, << "Failed to find" << id << "in directory path hash");
        throw ResyncAbort(QStringLiteral("Failed to find id in directory path hash"));
    }
    // The disk is asked once per entry, on first use. After that the answer is kept, so many files
    // in one directory cost a single look, and updateDirectoryHash() must correct it when the
    // directory is created or found missing.
    if (it->meState == eCheck)
        it->meState = mpoFileIO->isDirectory(it->msPath) ? eFound : eNotFound;
    state = it->meState;
    RESYNC_TRACE(TraceVerbose, << "OUT:directoryPath" << state << id << it->msPath);
    return it->msPath;
}

// Carries the outcome for the current directory into the table, so later segments see a directory
// created meanwhile as present. An id not in the table is passed over here, unlike in
// directoryPath().
void ResyncAcceptor::updateDirectoryHash()
{
    auto const it = mtDirectoryHash.find(moEntry.muiId);
    if (it == mtDirectoryHash.end())
        return;
    RESYNC_TRACE(TraceVerbose, << "IN:updateDirectoryHash" << moEntry.muiId << moEntry.meState << it->msPath);
    it->meState = moEntry.meState;
}

// Moves the cursor of the destination scan and sets the complete flag at its end or when there is
// no scan. The merging loops test that flag before they touch mpoTargetScan.
void ResyncAcceptor::nextTargetEntry()
{
    if (mpoTargetScan && mpoTargetScan->next()) {
        RESYNC_TRACE(TraceVerbose, << "Next" << msCurrentDirectory << mpoTargetScan->name());
        return;
    }
    RESYNC_TRACE(TraceVerbose, << "Scan of directory complete");
    mbTargetScanComplete = true;
}

// Makes the directory of a header record the current one for the entries after it. It decides
// whether the directory belongs to the session, whether its extra entries may be removed, and
// whether a scan is needed to compare with. The header itself asks for nothing, hence the decision
// to ignore.
void ResyncAcceptor::changeDirectory()
{
    moEntry.muiDecision = eResyncIgnore;
    checkPath(moEntry.msPath);
    msCurrentDirectory = moEntry.msPath;
    FileStateE state = eCheck;
    // Called for the state; the path returned is not used, as the record brings its own. The id
    // must be in the table nevertheless.
    directoryPath(state, moEntry.muiParentId);
    moEntry.meState = state;
    mbTargetDirectoryExists = state == eFound || state == eChanged;
    // A directory outside the target is treated as one whose files are kept: it is not scanned,
    // and so nothing in it can be taken for an extra entry and deleted.
    if (!mpoFileIO->isTargetPath(msCurrentDirectory)) {
        RESYNC_TRACE(TraceVerbose, << "Directory is not in target, treat as keep existing");
        mbKeepExisting = true;
    } else if (muiEntryForm == 2) {
        mbKeepExisting = mbSyncKeepDestFiles;
    }
    // The old scan and subtree go before the decision, so that leaving early below leaves nothing
    // of the previous directory. A null mpoDirectoryTree is what tells the callers to ignore the
    // entries that follow.
    mbTargetScanComplete = true;
    mpoTargetScan.reset();
    mpoDirectoryTree.reset();
    ResyncTreePtr subtree;
    if (!mpoResyncTree || !mpoResyncTree->directoryPathIncluded(subtree, msCurrentDirectory)) {
        RESYNC_TRACE(TraceVerbose, << "Directory" << msCurrentDirectory << "is not to be syncronized");
        return;
    }
    mpoDirectoryTree = subtree;
    if (mbKeepExisting) {
        RESYNC_TRACE(TraceVerbose, << "mbKeep true, do not scan");
    } else if (mbTargetDirectoryExists) {
        RESYNC_TRACE(TraceVerbose, << "scan directory" << msCurrentDirectory);
        mpoTargetScan = mpoFileIO->dirscan(msCurrentDirectory);
        if (mpoTargetScan && mpoTargetScan->valid()) {
            // Must come before the first step: nextTargetEntry() sets the flag back to true when
            // the directory turns out to be empty. After the call the cursor stands on the first
            // entry, as the merge expects.
            mbTargetScanComplete = false;
            nextTargetEntry();
        } else if (moEntry.muiType == ResyncRecord::eNewDirectory) {
            // Only a header of this type requires the directory to be readable. For the other one
            // the scan counts as complete, so the entries are handled without comparison and
            // nothing is removed.
            RESYNC_TRACE(TraceAlways, << "Failed to scan" << msCurrentDirectory);
            throw ResyncAbort(QStringLiteral("Failed to scan directory"));
        }
    } else {
        RESYNC_TRACE(TraceVerbose, << "mbAvailable false, say scan has been completed");
    }
}

// Clears what the previous segment left behind. Until the first directory header has been read
// there is no subtree, so an entry that came before one would be ignored.
void ResyncAcceptor::startDirectorySegment()
{
    mpoDirectoryTree.reset();
    mpoTargetScan.reset();
    muiRequestCount = 0;
    mbTargetDirectoryExists = false;
    mbKeepExisting = false;
    mbTargetScanComplete = true;
    msCurrentDirectory.clear();
}

void ResyncAcceptor::decodeEntry(unsigned type)
{
    // The flag tells the decoder whether the entry has its detail part, which the summary form
    // does not.
    ResyncRecordReader::decodeEntry(mpoReader->record(), type, muiEntryForm != 1, *mpoFileIO, moEntry);
    // File entries carry a bare name and get their directory from the header before them; the
    // other types carry a complete path. Each is tested by the rule that fits it.
    if (type == ResyncRecord::eFile)
        checkName(moEntry.msPath);
    else
        checkPath(moEntry.msPath);
    traceEntry();
}

// Starts a new request for each entry, so nothing collected for the previous one is sent with it.
void ResyncAcceptor::prepareRequest()
{
    moUpdateRequest = UpdateRequest(mpoFileIO->caseSensitivity());
    moUpdateRequest.setDataSize(moEntry);
}

// Counts and stores together, because the number sent with the list must be the number of requests
// in it. The decision is copied last, since processing the entry may have changed it.
void ResyncAcceptor::saveRequest(Quarn::PagedList& list)
{
    ++muiRequestCount;
    moUpdateRequest.setAction(moEntry.muiDecision);
    if (!moUpdateRequest.save(list))
        fail(QStringLiteral("Failed to save update request"));
}

void ResyncAcceptor::sendUpdateRequestList(Quarn::PagedList& list)
{
    RESYNC_TRACE(TraceVerbose, << "IN:sendUpdateRequestList");
    RESYNC_TRACE(TraceVerbose, << "Need to send" << muiRequestCount << "request ids");
    UpdateRequestList::send(*mpoOut, list, muiRequestCount, mpoFileIO->caseSensitivity());
    RESYNC_TRACE(TraceVerbose, << "OUT:sendUpdateRequestList");
}

// With the network option set, a complete transfer also asks for checksums. Other decisions stay
// as they are; the callers are the two summary passes.
void ResyncAcceptor::optimize()
{
    if (mbOptimizeNetXfer && moEntry.muiDecision == eResyncSendAll)
        moEntry.muiDecision = eResyncSendAllAndChecksum;
}

// Walks the destination scan and the sender's entries side by side, which needs both in the same
// order. With b, c and d at the destination and c arriving, b is passed as an extra and c matches;
// if e comes next, d is an extra. handleExtra decides whether extras are dealt with or just
// skipped.
bool ResyncAcceptor::mergeDirectory(bool handleExtra)
{
    while (!mbTargetScanComplete) {
        QString const name = mpoFileIO->appendName(msCurrentDirectory, mpoTargetScan->name(), true);
        int const compare = mpoFileIO->pathCompare(name, moEntry.msPath);
        RESYNC_TRACE(TraceVerbose, << "Check directory" << name << moEntry.msPath << compare);
        // The destination is already past the entry, so it has no counterpart there. The cursor
        // stays, as its name may belong to the next entry.
        if (compare > 0)
            return false;
        if (compare == 0) {
            // Must precede the step, because the scan's entry belongs to the cursor's present
            // place.
            mpoFileIO->matchTargetEntry(mpoTargetScan->entry());
            nextTargetEntry();
            moEntry.meState = eFound;
            return true;
        }
        if (handleExtra)
            processScanDirectoryEntry(name);
        nextTargetEntry();
    }
    return false;
}

// The same walk as mergeDirectory(), but over bare names, since file entries come without their
// directory. Subdirectories in the scan take part in it too and are passed over by
// processScanFileEntry().
bool ResyncAcceptor::mergeFile(bool handleExtra)
{
    while (!mbTargetScanComplete) {
        int const compare = mpoFileIO->nameCompare(mpoTargetScan->name(), moEntry.msPath);
        RESYNC_TRACE(TraceVerbose, << "Check file" << mpoTargetScan->name() << moEntry.msPath << compare);
        if (compare > 0)
            return false;
        if (compare == 0) {
            mpoFileIO->matchTargetEntry(mpoTargetScan->entry());
            nextTargetEntry();
            moEntry.meState = eFound;
            return true;
        }
        if (handleExtra)
            processScanFileEntry();
        nextTargetEntry();
    }
    return false;
}

// Counts a difference and keeps its name. The details come from the file I/O's latest validation,
// so withDetails is of use only directly after validateDirEntry(). A synchronization uses this as
// well, for entries in flux.
void ResyncAcceptor::addDifference(DifferenceE kind, QString const& name, bool withDetails)
{
    ++matDifferenceCounts[kind];
    addToFileList(matDifferenceLists[kind], name, withDetails ? mpoFileIO->validationDetails() : QStringList());
}

void ResyncAcceptor::processScanDirectoryEntry(QString const& path)
{
    RESYNC_TRACE(TraceVerbose, << "IN:processScanDirectoryEntry" << path);
    // Files met among the directories are left alone here; the file segments scan the directory
    // again and deal with them.
    if (!mpoTargetScan->isDirectory()) {
        RESYNC_TRACE(TraceVerbose, << "OUT:processScanDirectoryEntry");
        return;
    }
    // The order of the cases is the rule: keeping files goes before everything else, a validation
    // only counts, and deletion is what remains.
    if (mbSyncKeepDestFiles) {
        RESYNC_TRACE(TraceVerbose, << "Directory" << path << "does not exist on source, keep it anyway");
    } else if (mbValidate) {
        if (mpoFileIO->isPlaceHolder(*mpoTargetScan)) {
            RESYNC_TRACE(TraceVerbose, << path << "is a place holder");
        } else {
            RESYNC_TRACE(TraceVerbose, << "Check if" << path << "is in flux");
            Quarn::NotToBackup::OpType type = moNotToBackup.directoryOpType(path);
            if (type == Quarn::NotToBackup::eExclude) {
                RESYNC_TRACE(TraceVerbose, << "NotToBackup");
            } else {
                if (type == Quarn::NotToBackup::eIgnore)
                    RESYNC_TRACE(TraceVerbose, << "Ignore, should not get here, treat a Nothing");
                // A directory the sender named as in flux is counted as such and leaves the result
                // equal. Any other one missing on the source makes the copy unequal.
                if (mpoFileIO->isRecordedPath(path)) {
                    addDifference(eDirectoriesInFlux, path, false);
                } else {
                    addDifference(eDirectoriesNotOnSource, path, false);
                    mbValidationEqual = false;
                    RESYNC_TRACE(TraceVerbose, << path << "does not exist on source");
                }
            }
        }
    } else if (mpoDirectoryTree && mpoDirectoryTree->directoryIncluded(mpoTargetScan->name())) {
        // Only names inside the current part of the tree are deleted, so a partial run leaves
        // directories it was not asked about.
        RESYNC_TRACE(TraceVerbose, << "Directory" << path << "does not exist on source, delete it");
        // A directory that cannot be deleted is logged and the session goes on; the result is not
        // changed by it.
        if (!mpoFileIO->deleteDirectory(path, *mpoTargetScan)) {
            if (Quarn::Log* const log =
                    startLog(eLogLevelWarning, QStringLiteral("Failed to delete directory '%1s' on %2m in '%3s'"))) {
                *log << path << moSourceMachine << msTargetDisplay;
                log->sendMessage();
            }
        }
    }
    RESYNC_TRACE(TraceVerbose, << "OUT:processScanDirectoryEntry");
}

// Deals with a destination file that the source does not have, in the same order of cases as for
// directories. Deletion depends here on wholeDirectoryIncluded() instead of directoryIncluded().
void ResyncAcceptor::processScanFileEntry()
{
    if (mpoTargetScan->isDirectory())
        return;
    QString const path = mpoFileIO->appendName(msCurrentDirectory, mpoTargetScan->name(), false);
    if (mbSyncKeepDestFiles) {
        RESYNC_TRACE(TraceVerbose, << "File" << path << "does not exist on source, " << "keep it anyways");
    } else if (mbValidate) {
        RESYNC_TRACE(TraceVerbose, << "Check if" << path << "is in flux");
        Quarn::NotToBackup::OpType type = moNotToBackup.fileOpType(path);
        if (type == Quarn::NotToBackup::eExclude) {
            RESYNC_TRACE(TraceVerbose, << "NotToBackup");
            return;
        }
        if (type == Quarn::NotToBackup::eIgnore)
            RESYNC_TRACE(TraceVerbose, << "Ignore, should not get here, treat a Nothing");
        RESYNC_TRACE(TraceVerbose, << "Missing Source");
        if (mpoFileIO->isRecordedPath(path)) {
            addDifference(eFilesInFlux, path, false);
        } else {
            RESYNC_TRACE(TraceVerbose, << "File" << path << "does not exist on source");
            // Counted but without clearing mbValidationEqual: an extra file, unlike an extra
            // directory, does not make the copy unequal.
            addDifference(eFilesNotOnSource, path, false);
        }
    } else if (mpoDirectoryTree && mpoDirectoryTree->wholeDirectoryIncluded(mpoTargetScan->name())) {
        RESYNC_TRACE(TraceVerbose, << "File" << path << "does not exist on source, delete it");
        mpoFileIO->deleteFile(path);
    }
}

// Handles what sorts behind the last entry the sender named. With a, b and z at the destination
// and a and b from the sender, the merge never reaches z; it is found here. It has to run before
// the next directory replaces the scan.
void ResyncAcceptor::processRemainingScanDirectories()
{
    if (!mpoDirectoryTree || !mpoTargetScan || !mpoTargetScan->valid())
        return;
    while (!mbTargetScanComplete) {
        processScanDirectoryEntry(mpoFileIO->appendName(msCurrentDirectory, mpoTargetScan->name(), true));
        nextTargetEntry();
    }
}

// The counterpart for files, called at each change of directory and at the end of the segment.
void ResyncAcceptor::processRemainingScanFiles()
{
    if (!mpoDirectoryTree || !mpoTargetScan || !mpoTargetScan->valid())
        return;
    while (!mbTargetScanComplete) {
        processScanFileEntry();
        nextTargetEntry();
    }
}

void ResyncAcceptor::validateDirectoryEntry()
{
    FileStateE const before = moEntry.meState;
    // The comparison changes the state in moEntry, which is then what countDirectoryState() goes
    // by.
    mpoFileIO->validateDirEntry(moEntry, moEntry.msPath, mbKeepExisting);
    RESYNC_TRACE(TraceVerbose, << "Validate" << moEntry.msPath << "State" << before << moEntry.meState);
    countDirectoryState();
}

// Counts the current directory entry by the state its validation left.
void ResyncAcceptor::countDirectoryState()
{
    QString const& path = moEntry.msPath;
    switch (moEntry.meState) {
    // A state still unchecked is treated like a missing directory; the three cases share the tests
    // that may excuse the difference.
    case eCheck:
    case eNotFound:
    case eChanged: {
        RESYNC_TRACE(TraceVerbose, << "Check if" << path << "is in flux");
        Quarn::NotToBackup::OpType const type = moNotToBackup.directoryOpType(path);
        if (type == Quarn::NotToBackup::eExclude) {
            RESYNC_TRACE(TraceVerbose, << "NotToBackup");
            return;
        }
        if (type == Quarn::NotToBackup::eLiveOnly) {
            RESYNC_TRACE(TraceVerbose, << "LiveOnly");
            return;
        }
        // The in-flux test comes before the kinds of difference, so a path the sender reported as
        // changing never makes the copy unequal.
        if (mpoFileIO->isRecordedPath(path)) {
            addDifference(eDirectoriesInFlux, path, false);
        } else if (moEntry.meState == eChanged) {
            // A changed directory is reported with its details but leaves the result equal; a
            // missing one does not.
            addDifference(eDirectoriesChanged, path, true);
        } else {
            addDifference(eDirectoriesNotOnDestination, path, false);
            mbValidationEqual = false;
        }
        break;
    }
    case eBlocked:
        addDifference(eDirectoriesBlocked, path, false);
        mbValidationEqual = false;
        break;
    case eFound:
        break;
    }
}

// Compares one file and counts the outcome much as countDirectoryState() does. The complete path
// is passed in, because the entry itself holds only the file's name.
void ResyncAcceptor::validateFileEntry(QString const& path)
{
    mpoFileIO->validateDirEntry(moEntry, path, mbKeepExisting);
    switch (moEntry.meState) {
    case eCheck:
    case eNotFound:
    case eChanged: {
        RESYNC_TRACE(TraceVerbose, << "Check if" << path << "is in flux");
        Quarn::NotToBackup::OpType const type = moNotToBackup.fileOpType(path);
        if (type == Quarn::NotToBackup::eExclude) {
            RESYNC_TRACE(TraceVerbose, << "NotToBackup");
            return;
        }
        if (type == Quarn::NotToBackup::eLiveOnly) {
            RESYNC_TRACE(TraceVerbose, << "LiveOnly");
            return;
        }
        bool const changed = moEntry.meState == eChanged;
        RESYNC_TRACE(TraceVerbose, << (changed ? "Changed" : "Missing Destination") << path);
        if (mpoFileIO->isRecordedPath(path)) {
            addDifference(eFilesInFlux, path, false);
        } else if (changed) {
            addDifference(eFilesChanged, path, true);
            // Here the two kinds of entry part: a changed file makes the copy unequal, a changed
            // directory does not.
            mbValidationEqual = false;
        } else {
            addDifference(eFilesNotOnDestination, path, false);
            mbValidationEqual = false;
        }
        break;
    }
    case eBlocked:
        addDifference(eFilesBlocked, path, false);
        mbValidationEqual = false;
        break;
    case eFound:
        break;
    }
}

// The first pass over directories. It compares summaries with the destination, decides for each
// entry what the sender should supply next, and answers with one list at the end of the segment.
void ResyncAcceptor::processDirectoryData()
{
    RESYNC_TRACE(TraceVerbose, << "IN:processDirectoryData");
    startDirectorySegment();
    muiEntryForm = 1;
    Quarn::PagedList list{Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction()};
    QList<int> const types = {ResyncRecord::eNewDirectory, ResyncRecord::eRoot, ResyncRecord::eVolume,
                              ResyncRecord::eDirectory, ResyncRecord::eEnd};
    unsigned type = 0;
    while ((type = readRecord(types)) != ResyncRecord::eEnd) {
        decodeEntry(type);
        prepareRequest();
        if (type == ResyncRecord::eNewDirectory) {
            RESYNC_TRACE(TraceVerbose, << "Changing directory");
            changeDirectory();
        } else if (type == ResyncRecord::eRoot) {
            // The root needs no comparison: it is taken as present, which the table must know for
            // the entries beneath it, and nothing is requested for it.
            moEntry.meState = eFound;
            moEntry.muiDecision = eResyncIgnore;
            updateDirectoryHash();
        } else if (type == ResyncRecord::eVolume) {
            if (mbValidate)
                mpoFileIO->validateDirDataEntry(moEntry, moEntry.msPath, true);
            else
                mpoFileIO->processDirDataEntry(moEntry, moEntry.msPath);
            updateDirectoryHash();
            optimize();
        } else if (!mpoDirectoryTree) {
            moEntry.muiDecision = eResyncIgnore;
        } else {
            // Extras are only skipped in this pass; processDirectories() scans again and removes
            // or counts them. The result shows in the entry's state, so the return value is not
            // needed.
            mergeDirectory(false);
            if (mbValidate)
                mpoFileIO->validateDirDataEntry(moEntry, moEntry.msPath, false);
            else
                mpoFileIO->processDirDataEntry(moEntry, moEntry.msPath);
            updateDirectoryHash();
            optimize();
        }
        // Unlike the second pass, this one saves a request for ignored entries too, so the answer
        // has one for each record of the segment.
        saveRequest(list);
    }
    sendUpdateRequestList(list);
    mpoTargetScan.reset();
    RESYNC_TRACE(TraceVerbose, << "OUT:processDirectoryData");
}

// The second pass: entries come with their details and a decision, are merged with a new scan, and
// extras at the destination are handled on the way. For a synchronization the requests left at the
// end name what the third pass will bring.
void ResyncAcceptor::processDirectories()
{
    RESYNC_TRACE(TraceVerbose, << "IN:processDirectories");
    startDirectorySegment();
    muiEntryForm = 2;
    Quarn::PagedList list{Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction()};
    QList<int> const types = {ResyncRecord::eNewDirectory, ResyncRecord::eRoot, ResyncRecord::eVolume,
                              ResyncRecord::eDirectory, ResyncRecord::eEnd};
    unsigned type = 0;
    while ((type = readRecord(types)) != ResyncRecord::eEnd) {
        decodeEntry(type);
        prepareRequest();
        if (type == ResyncRecord::eNewDirectory) {
            RESYNC_TRACE(TraceVerbose, << "Changing directory");
            // Has to come first, since changeDirectory() drops the scan whose remaining entries
            // are handled here.
            processRemainingScanDirectories();
            changeDirectory();
        } else if (type == ResyncRecord::eRoot) {
            moEntry.meState = eFound;
        } else if (!mpoDirectoryTree) {
            moEntry.muiDecision = eResyncIgnore;
        } else if (moEntry.mbUnavailable) {
            moEntry.muiDecision = eResyncUnavailable;
        } else if (!mbTargetDirectoryExists) {
            // Received decision stands: the directory is new, and so is
            // everything beneath it, which a validation counts as well.
            if (mbValidate && moEntry.muiDecision != eResyncIgnore) {
                moEntry.meState = eNotFound;
                countDirectoryState();
            }
        } else if (!mbTargetScanComplete && !mbKeepExisting) {
            mergeDirectory(true);
            if (mbValidate) {
                validateDirectoryEntry();
            } else {
                mpoFileIO->processDirEntry(moUpdateRequest, moEntry, moEntry.msPath, false, mbSyncToLatest);
                if (type == ResyncRecord::eVolume && moEntry.meState == eNotFound) {
                    // A missing mount point of a volume is made at once instead of being
                    // requested, so the entries below it find it. The root path is only marked as
                    // found, not created.
                    moEntry.meState = eFound;
                    if (moEntry.msPath != QStringLiteral("/")) {
                        mpoFileIO->createDirectory(moEntry.msPath, moEntry);
                        mpoFileIO->closeFileWrite();
                    }
                }
            }
        } else if (mbValidate) {
            validateDirectoryEntry();
        } else {
            mpoFileIO->processDirEntry(moUpdateRequest, moEntry, moEntry.msPath, mbKeepExisting, mbSyncToLatest);
        }
        // Ignored entries leave no request in this pass, so the number sent may be smaller than
        // the number of records read.
        if (moEntry.muiDecision != eResyncIgnore)
            saveRequest(list);
    }
    processRemainingScanDirectories();
    // A validation counts its differences here and writes nothing, so it requests nothing and the
    // sender gets no list.
    if (!mbValidate)
        sendUpdateRequestList(list);
    mpoTargetScan.reset();
    RESYNC_TRACE(TraceVerbose, << "OUT:processDirectories");
}

// The third pass: the directories asked for arrive with their details and streams and are created
// one by one.
void ResyncAcceptor::processRequestedDirectories()
{
    RESYNC_TRACE(TraceVerbose, << "IN:processRequestedDirectories");
    muiEntryForm = 3;
    while (readRecord({ResyncRecord::eDirectoryDetails, ResyncRecord::eEnd}) == ResyncRecord::eDirectoryDetails)
        processDirectoryRecord();
    RESYNC_TRACE(TraceVerbose, << "OUT:processRequestedDirectories");
}

// Creates one directory and reads its streams. The details are decoded before the next record is
// read, because reading replaces the record. Closing comes before the end check, and the table is
// updated last, after that check may have changed the state.
void ResyncAcceptor::processDirectoryRecord()
{
    RESYNC_TRACE(TraceVerbose, << "Directory record");
    moEntry = DirEntry();
    moEntry.mtRules.clear();
    ResyncRecordReader::decodeDirectoryDetails(mpoReader->record(), moEntry);
    checkPath(moEntry.msPath);
    moEntry.msPath = mpoFileIO->withSeparator(moEntry.msPath, true);
    RESYNC_TRACE(TraceVerbose, << "Directory name" << moEntry.msPath << "Id" << moEntry.muiId << "Owner"
                               << moEntry.msOwner << "Group" << moEntry.msGroup);
    readRecord(mtDirectoryRecordTypes);
    mbDiscardStreams = false;
    try {
        mpoFileIO->createDirectory(moEntry.msPath, moEntry);
    } catch (FileIOError const& error) {
        RESYNC_TRACE(TraceVerbose, << "Caught" << error.message());
        // Outside the target a failure is tolerated. The directory's streams are then discarded
        // but still read, since unread bytes would be taken for the next record.
        if (mpoFileIO->isTargetPath(moEntry.msPath))
            throw;
        RESYNC_TRACE(TraceVerbose, << "Failed to create directoy" << moEntry.msPath);
        mbDiscardStreams = true;
    }
    consumeEntryData();
    RESYNC_TRACE(TraceVerbose, << "End of file data");
    mpoFileIO->closeFileWrite();
    checkDirectoryEnd();
    updateDirectoryHash();
}

// Handles the stream records of the current entry until its end record.
void ResyncAcceptor::consumeEntryData()
{
    QString const path = moEntry.msPath;
    // Works on the record already read and fetches the next one at the end of each turn. The end
    // record therefore stays current when this returns, and the caller can still read its flags.
    for (;;) {
        if (muiRecordType == ResyncRecord::eStreamHeader)
            restoreStreamHeader();
        else if (muiRecordType == ResyncRecord::eStreamData)
            restoreChunk(path);
        else if (muiRecordType == ResyncRecord::eStreamEnd)
            processStreamEnd();
        else
            return;
        readRecord(mtDirectoryRecordTypes);
    }
}

// The first pass over files, built like processDirectoryData(): each record gets a request in the
// answer, whether it is a file or a directory header.
void ResyncAcceptor::processFileData()
{
    RESYNC_TRACE(TraceVerbose, << "IN:processFileData");
    mpoDirectoryTree.reset();
    muiRequestCount = 0;
    mbTargetDirectoryExists = false;
    msCurrentDirectory.clear();
    muiEntryForm = 1;
    Quarn::PagedList list{Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction()};
    QList<int> const types = {ResyncRecord::eFile, ResyncRecord::eNewDirectory, ResyncRecord::eNewDirectoryFileList,
                              ResyncRecord::eEnd};
    unsigned type = 0;
    while ((type = readRecord(types)) != ResyncRecord::eEnd) {
        decodeEntry(type);
        prepareRequest();
        if (type == ResyncRecord::eFile) {
            if (!mpoDirectoryTree) {
                moEntry.muiDecision = eResyncIgnore;
            } else {
                mergeFile(false);
                QString const path = mpoFileIO->appendName(msCurrentDirectory, moEntry.msPath, false);
                // Called for what it does to the entry and its link group, not for its result: it
                // may set the decision to link the file, or to leave it as already linked, before
                // the file I/O looks at the entry.
                isLink();
                if (mbValidate)
                    mpoFileIO->validateDirDataEntry(moEntry, path, false);
                else
                    mpoFileIO->processDirDataEntry(moEntry, path);
                optimize();
            }
        } else {
            changeDirectory();
        }
        saveRequest(list);
    }
    RESYNC_TRACE(TraceVerbose, << "Got to the end of file segment");
    sendUpdateRequestList(list);
    RESYNC_TRACE(TraceVerbose, << "OUT:processFileData");
}

// The second pass over files: entries arrive with details and a decision, are merged with a new
// scan, and extras are deleted or counted. Much of its care goes to hard links, whose groups must
// follow what happens to their first member.
void ResyncAcceptor::processFiles()
{
    RESYNC_TRACE(TraceVerbose, << "IN:processFiles");
    startDirectorySegment();
    muiEntryForm = 2;
    Quarn::PagedList list{Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction()};
    QList<int> const types = {ResyncRecord::eFile, ResyncRecord::eNewDirectory, ResyncRecord::eNewDirectoryFileList,
                              ResyncRecord::eEnd};
    unsigned type = 0;
    while ((type = readRecord(types)) != ResyncRecord::eEnd) {
        decodeEntry(type);
        prepareRequest();
        if (type == ResyncRecord::eFile) {
            if (!mpoDirectoryTree) {
                moEntry.muiDecision = eResyncIgnore;
            } else if (moEntry.mbUnavailable) {
                // The received decision stands.
            } else {
                QString const path = mpoFileIO->appendName(msCurrentDirectory, moEntry.msPath, false);
                if (!mbTargetScanComplete && !mbKeepExisting) {
                    mergeFile(true);
                    if (mbValidate) {
                        validateFileEntry(path);
                    } else {
                        // A file is rewritten under a new name and renamed
                        // into place, which parts it from its other links:
                        // when a group's first link is rewritten, the
                        // others are linked to it again.
                        bool const first = moEntry.muiDecision != eResyncIgnore && isLink();
                        mpoFileIO->processDirEntry(moUpdateRequest, moEntry, path, false, mbSyncToLatest);
                        // The decision is looked at again because processDirEntry() may have
                        // changed it. If the first link a of a, b and c is still to be rewritten,
                        // b and c are marked absent, and isLink() then asks for them to be linked
                        // to a.
                        if (first && moEntry.muiDecision != eResyncIgnore && moEntry.muiDecision != eResyncLinked &&
                            moEntry.muiDecision != eResyncLink)
                            linkRemoved();
                    }
                } else if (moEntry.muiDecision == eResyncIgnore) {
                } else if (mbValidate) {
                    validateFileEntry(path);
                } else {
                    bool const first = isLink();
                    mpoFileIO->processDirEntry(moUpdateRequest, moEntry, path, mbKeepExisting, mbSyncToLatest);
                    // Without a scan to compare with, only the two decisions that send the
                    // complete file count as rewriting it.
                    if (first && (moEntry.muiDecision == eResyncSendAll ||
                                  moEntry.muiDecision == eResyncSendAllAndChecksum))
                        linkRemoved();
                }
            }
        } else {
            // As with directories, the files left in the old scan are handled before the new
            // directory replaces it.
            processRemainingScanFiles();
            changeDirectory();
        }
        if (moEntry.muiDecision != eResyncIgnore) {
            RESYNC_TRACE(TraceVerbose, << "Add update request for" << moUpdateRequest.dataSize() << "byte(s) of data");
            saveRequest(list);
        }
    }
    RESYNC_TRACE(TraceVerbose, << "Got to the end of file segment");
    processRemainingScanFiles();
    if (!mbValidate)
        sendUpdateRequestList(list);
    mpoTargetScan.reset();
    RESYNC_TRACE(TraceVerbose, << "OUT:processFiles");
}

// The third pass for files: each record starts one file, whose streams processFileRecord() reads
// up to the file's end record.
void ResyncAcceptor::processRequestedFiles()
{
    RESYNC_TRACE(TraceVerbose, << "IN:processRequestedFiles");
    muiEntryForm = 3;
    while (readRecord({ResyncRecord::eFileDetails, ResyncRecord::eEnd}) == ResyncRecord::eFileDetails)
        processFileRecord();
    RESYNC_TRACE(TraceVerbose, << "OUT:processRequestedFiles");
}

// Writes one requested file. Reparse points reported by the file I/O and the two link decisions
// write no data of their own, but their streams are read to the end all the same, to keep the
// channel at a record boundary.
void ResyncAcceptor::processFileRecord()
{
    moEntry = DirEntry();
    ResyncRecordReader::decodeFileDetails(mpoReader->record(), moEntry);
    checkName(moEntry.msPath);
    RESYNC_TRACE(TraceVerbose, << "Got file" << moEntry.muiParentId << moEntry.msPath << moEntry.msOwner
                               << moEntry.msGroup << "Attribues" << QString::number(moEntry.muiAttributes, 16)
                               << "CTime" << moEntry.moLink.muiCreationTime << "MTime" << moEntry.moLink.muiWriteTime
                               << "Rule Count" << moEntry.mtRules.size());
    // A stream's data before its header would leave its bytes unread.
    readRecord({ResyncRecord::eStreamHeader, ResyncRecord::eEntryDataEnd});
    FileStateE state = eCheck;
    QString const path = mpoFileIO->appendName(directoryPath(state, moEntry.muiParentId), moEntry.msPath, false);
    // Asked before anything is opened, so a discarded entry leaves no file behind.
    if (mpoFileIO->isReparsePoint(moEntry)) {
        RESYNC_TRACE(TraceVerbose, << "FileIO said to discard" << path);
        mbDiscardStreams = true;
        consumeEntryData();
        RESYNC_TRACE(TraceVerbose, << "End of file data");
        return;
    }
    if (moEntry.muiDecision == eResyncLink) {
        processLinkRecord();
        // The link shares its first link's data; nothing more is written.
        mbDiscardStreams = true;
        consumeEntryData();
        RESYNC_TRACE(TraceVerbose, << "End of file data");
        return;
    }
    if (moEntry.muiDecision == eResyncLinked) {
        RESYNC_TRACE(TraceVerbose, << path << "is linked to another file");
        mbDiscardStreams = true;
        consumeEntryData();
        return;
    }
    // Opens the file only after the cases without data have been dealt with. From here the stream
    // records write to it until the end record closes it.
    mpoFileIO->openFileWrite(path, moEntry, false);
    mbDiscardStreams = false;
    QString const name = moEntry.msPath;
    // The same loop as in consumeEntryData(), but with the file's complete path, which
    // restoreChunk() needs for its log entry.
    for (;;) {
        if (muiRecordType == ResyncRecord::eStreamHeader)
            restoreStreamHeader();
        else if (muiRecordType == ResyncRecord::eStreamData)
            restoreChunk(path);
        else if (muiRecordType == ResyncRecord::eStreamEnd)
            processStreamEnd();
        else
            break;
        readRecord(mtDirectoryRecordTypes);
    }
    RESYNC_TRACE(TraceVerbose, << "End of file data");
    mpoFileIO->closeFileWrite();
    // The end record tells whether the source file was still there. It can be judged only after
    // all data has come, so a file already written may have to be deleted again; that happens
    // after closing it. A reparse point that could not be made leads to the same deletion.
    checkFileEnd(path);
    if (mbDiscardStreams) {
        RESYNC_TRACE(TraceVerbose, << "delete" << path << "discarding file");
        mpoFileIO->deleteFile(path);
    }
}

// Reads the two flags in the order the record holds them, unavailable before in flux. A flag that
// cannot be read counts as not set. A file that is being discarded is not counted as in flux.
void ResyncAcceptor::checkFileEnd(QString const& path)
{
    if (muiRecordType != ResyncRecord::eEntryDataEnd)
        return;
    bool unavailable = false;
    if (mpoReader->record().take(unavailable) && unavailable) {
        RESYNC_TRACE(TraceVerbose, << "Source file" << path << "is no longer available");
        mbDiscardStreams = true;
        return;
    }
    bool inFlux = false;
    if (mpoReader->record().take(inFlux) && inFlux && !mbDiscardStreams) {
        addDifference(eFilesInFlux, path, false);
        if (!mbValidate) {
            RESYNC_TRACE(TraceAlways, << path << "was in flux on the source");
            // Remembered until the end of data, where it turns a completed session into one that
            // ended with files in flux.
            mbRequestedInFlux = true;
        }
    }
}

// Like checkFileEnd(), but a directory gone from the source gets the state "not found", which
// processDirectoryRecord() then writes into the table.
void ResyncAcceptor::checkDirectoryEnd()
{
    if (muiRecordType != ResyncRecord::eEntryDataEnd)
        return;
    bool unavailable = false;
    if (mpoReader->record().take(unavailable) && unavailable) {
        moEntry.meState = eNotFound;
        return;
    }
    bool inFlux = false;
    if (mpoReader->record().take(inFlux) && inFlux) {
        addDifference(eDirectoriesInFlux, moEntry.msPath, false);
        if (!mbValidate) {
            RESYNC_TRACE(TraceAlways, << moEntry.msPath << "was in flux on the source");
            mbRequestedInFlux = true;
        }
    }
}

// ------------------------------------------------------------------ data

void ResyncAcceptor::restoreStreamHeader()
{
    StreamHeader header;
    if (!header.unpack(mpoReader->record()))
        fail(QStringLiteral("Failed to decode stream header"));
    // Kept even while streams are being discarded, because restoreChunk() needs the id and offset
    // of the stream its data belongs to.
    moStreamHeader = header;
    RESYNC_TRACE(TraceVerbose, << "Restore stream" << header.msLogicalName << "id" << header.muiId << "attributes"
                               << QString::number(header.muiAttributes, 16) << "size" << header.muiSize << "offset"
                               << header.muiOffset);
    if (!mbDiscardStreams)
        mpoFileIO->writeStreamHeader(header);
}

// Reads one piece of stream data and writes it unless the entry is discarded. The position depends
// on the stream: for a sparse block starting at 1048576 a chunk offset of 4096 means 1052672 in
// the file, for other streams it stays 4096. The announced bytes must be read in either case.
void ResyncAcceptor::restoreChunk(QString const& path)
{
    quint64 offset = 0;
    quint64 length = 0;
    if (!mpoReader->record().take(offset) || !mpoReader->record().take(length))
        fail(QStringLiteral("Failed to decode stream data"));
    RESYNC_TRACE(TraceDebug, << "Restore chunk from" << offset << "Length" << length);
    // Counts what was sent, discarded data included, since the total stands for the transfer and
    // not for what reached the disk.
    muiBytesTransferred += length;
    if (length == 0)
        return;
    // Chunk offsets count from the start of their stream; the file I/O
    // places a sparse block's bytes by their offset in the file.
    if (!mbDiscardStreams)
        mpoFileIO->seekFileWrite(moStreamHeader.muiId == SPARSE_BLOCK_STREAM ? moStreamHeader.muiOffset + offset
                                                                               : offset);
    // Small pieces are copied through a buffer and the input wrapper; larger ones are written
    // straight from the channel's own buffers below.
    if (length <= SMALL_CHUNK) {
        moDataBuffer.resize(static_cast<qsizetype>(length));
        readChannel(moDataBuffer.data(), static_cast<unsigned>(length));
        if (!mbDiscardStreams) {
            Quarn::Extent extent(moDataBuffer.constData(), static_cast<unsigned>(length));
            // A write may take only part of the bytes, so it is repeated until the extent is used
            // up. Writing nothing at all is an error, which also keeps the loop from running
            // forever.
            while (extent.available() > 0) {
                if (mpoFileIO->writeFile(extent) == 0)
                    throw FileIOError(QStringLiteral("Errpr writing to backup stream"));
            }
        }
        return;
    }
    // Each channel buffer starts with 16 bytes that do not belong to the file. For 100000 bytes a
    // first buffer of 65552 brings 65536 and leaves 34464; a second of 34480 then brings the rest.
    quint64 remaining = length;
    while (remaining > 0) {
        void const* data = nullptr;
        unsigned size = 0;
        if (moReceiveChannel.getReceiveBufferPolled(data, size) != Quarn::Datachannel::eOk) {
            RESYNC_TRACE(TraceAlways, << "Failed to get receive buffer");
            throw ResyncAbort(QStringLiteral("Failed to get receive buffer"));
        }
        // These buffers do not pass through the input wrapper, so their bytes are added to the
        // network count by hand, headers included.
        muiChannelBytes += size;
        // A buffer must hold its header and no more data than the chunk has
        // left; anything else would write beyond the stream.
        if (size <= 16 || size - 16u > remaining) {
            RESYNC_TRACE(TraceAlways, << "Invalid data buffer from sender" << size << "for" << remaining);
            throw ResyncAbort(QStringLiteral("Invalid data buffer from sender"));
        }
        char const* const bytes = static_cast<char const*>(data);
        quint64 bufferOffset = 0;
        quint32 logical = 0;
        quint32 sparse = 0;
        // Copied field by field because the buffer need not be aligned for wider reads. The three
        // values are only traced; the position was set from the chunk's own offset.
        std::memcpy(&bufferOffset, bytes, 8);
        std::memcpy(&logical, bytes + 8, 4);
        std::memcpy(&sparse, bytes + 12, 4);
        unsigned const available = size - 16;
        RESYNC_TRACE(TraceDebug, << "Offset" << bufferOffset << "LogicalSize" << logical << "SparseMap"
                                 << QString::number(sparse, 16) << "Available" << available);
        // Reduced before writing and also for discarded data, so the loop always moves towards its
        // end.
        remaining -= available;
        if (!mbDiscardStreams) {
            try {
                Quarn::Extent extent(bytes + 16, available);
                while (extent.available() > 0) {
                    if (mpoFileIO->writeFile(extent) == 0)
                        throw FileIOError(QStringLiteral("Errpr writing to backup stream"));
                }
            } catch (FileIOError const& error) {
                // A reparse point that cannot be created costs just that entry: it is logged and
                // the rest of its data is read and dropped. For any other stream the error goes up
                // and ends the session, and the buffer is given back first.
                if (moStreamHeader.muiId != 8) {
                    moReceiveChannel.releaseBufferPolled();
                    throw FileIOError(error.message());
                }
                if (Quarn::Log* const log = startLog(
                        eLogLevelWarning, QStringLiteral("Failed to create reparse point '%1s' on %2m in '%3s'"))) {
                    *log << path << moSourceMachine << msTargetDisplay;
                    log->sendMessage();
                }
                mbDiscardStreams = true;
            }
        }
        // Only after the write, since the extent points into this buffer.
        if (moReceiveChannel.releaseBufferPolled() != Quarn::Datachannel::eOk) {
            RESYNC_TRACE(TraceAlways, << "Failed to release receive buffer");
            throw ResyncAbort(QStringLiteral("Failed to release receive buffer"));
        }
    }
}

// Hands a stream's checksum to the file I/O if the source did not change while it was read. A
// stream in flux has no checksum that could describe what was written, so it is only remembered
// for the result of a synchronization.
void ResyncAcceptor::processStreamEnd()
{
    if (mbDiscardStreams)
        return;
    bool inFlux = false;
    if (!mpoReader->record().take(inFlux) || inFlux) {
        if (inFlux && !mbValidate) {
            RESYNC_TRACE(TraceAlways, << "Stream in flux on the source" << moEntry.msPath);
            mbRequestedInFlux = true;
        }
        return;
    }
    ChecksumList checksum;
    // A record without a checksum that can be read is accepted; the file then simply gets none.
    if (checksum.unpack(mpoReader->record()))
        mpoFileIO->setFileChecksum(checksum);
}

// ------------------------------------------------------------------ hard links

void ResyncAcceptor::processLinkData()
{
    RESYNC_TRACE(TraceVerbose, << "IN:processLinkData");
    // The old scan belongs to a segment that has ended, and the groups below are looked up file by
    // file.
    mpoTargetScan.reset();
    while (readRecord({ResyncRecord::eLinkData, ResyncRecord::eEnd}) == ResyncRecord::eLinkData) {
        if (!moLinkData.read(mpoReader->record()))
            fail(QStringLiteral("Failed to decode link data"));
    }
    RESYNC_TRACE(TraceVerbose, << "Got to the end of link data segment");
    // Matches each group of linked source files with the links already present at the destination.
    // The outcome is the mbPresent flag of each member and the order of the group, on which
    // isLink() and processLinkRecord() rely.
    for (auto it = moLinkData.groups().begin(); it != moLinkData.groups().end(); ++it) {
        LinkData::Group& group = it.value();
        for (LinkData::LinkPathPtr const& path : group.mtPaths)
            checkName(path->msName);
        RESYNC_TRACE(TraceVerbose, << "Link" << QString::number(group.moInfo.muiVolumeSerial, 16)
                                   << QString::number(group.moInfo.muiFileIndex, 16) << "has" << group.mtPaths.size()
                                   << "links");
        // Groups the destination's files by their own link information. For source links a, b and
        // c, where a and b share one file at the destination and c is separate, it holds one group
        // of two and one of one; files that are missing are left out.
        LinkData destination(moLinkData.caseSensitivity());
        for (LinkData::LinkPathPtr const& path : group.mtPaths) {
            FileStateE state = eCheck;
            QString const directory = directoryPath(state, path->muiParentId);
            LinkInfo info;
            if (mpoFileIO->linkInformation(info, directory, path->msName))
                destination.add(info, *path);
        }
        QList<LinkData::Group const*> candidates;
        // Keeps the groups with the most members: a bigger one starts the list anew, an equal one
        // joins it. The pointers lead into destination, which is not changed any more from here
        // on.
        for (LinkData::Group const& found : destination.groups()) {
            if (candidates.isEmpty()) {
                RESYNC_TRACE(TraceVerbose, << "Found a match");
                candidates << &found;
            } else if (found.mtPaths.size() > candidates.first()->mtPaths.size()) {
                candidates.clear();
                candidates << &found;
            } else if (found.mtPaths.size() == candidates.first()->mtPaths.size()) {
                candidates << &found;
            }
        }
        if (destination.count() > 1)
            RESYNC_TRACE(TraceVerbose, << "Found" << destination.count() << "matches");
        // Applies a further test to candidates that tie, but only if at least one passes;
        // otherwise the list stays as it was, so a match found by its size is never lost.
        auto const narrow = [&candidates](std::function<bool(LinkData::Group const*)> const& keep) {
            if (candidates.size() < 2)
                return;
            QList<LinkData::Group const*> kept;
            for (LinkData::Group const* candidate : candidates)
                if (keep(candidate))
                    kept << candidate;
            if (!kept.isEmpty())
                candidates = kept;
        };
        // Data size is tried first and the write time after it. If several candidates remain even
        // then, the first one is taken.
        narrow([&group](LinkData::Group const* c) { return c->moInfo.muiDataSize == group.moInfo.muiDataSize; });
        narrow([&group](LinkData::Group const* c) { return c->moInfo.muiWriteTime == group.moInfo.muiWriteTime; });
        RESYNC_TRACE(TraceVerbose, << "Match list size" << candidates.size());
        if (!candidates.isEmpty()) {
            RESYNC_TRACE(TraceVerbose, << "Mark the existing linked files as linked");
            LinkData::Group const& best = *candidates.first();
            // match() gives the size of the group when a path is not in it, so a smaller number
            // means that this link is already part of the chosen file.
            for (LinkData::LinkPathPtr const& path : group.mtPaths)
                path->mbPresent = destination.match(best, *path) < best.mtPaths.size();
            RESYNC_TRACE(TraceVerbose, << "Move an existing file to the front of the list");
            // The first member is the one others are linked to, so it must be a file that exists.
            // One move is enough; the other members keep their order.
            for (qsizetype i = 0; i < group.mtPaths.size(); ++i) {
                if (group.mtPaths[i]->mbPresent) {
                    group.mtPaths.move(i, 0);
                    break;
                }
            }
        }
        RESYNC_TRACE(TraceVerbose, << "Link" << QString::number(group.moInfo.muiVolumeSerial, 16)
                                   << QString::number(group.moInfo.muiFileIndex, 16) << "with"
                                   << group.moInfo.muiLinkCount << "links on source" << "now has"
                                   << group.mtPaths.size() << "links");
        for (LinkData::LinkPathPtr const& path : group.mtPaths)
            RESYNC_TRACE(TraceVerbose, << "  " << path->muiParentId << path->msName << "linked" << path->mbPresent);
    }
    RESYNC_TRACE(TraceVerbose, << "OUT:processLinkData");
}

// Decides the part the current file plays in its link group and returns true for the member that
// stands for the group's data. For a and b with neither present, a returns true and b gets the
// decision to be linked. Files outside any known group return false with their decision unchanged.
bool ResyncAcceptor::isLink()
{
    LinkInfo const& info = moEntry.moLink;
    bool result = false;
    RESYNC_TRACE(TraceVerbose, << "IN:isLink Volume" << QString::number(info.muiVolumeSerial, 16) << "FileIndex"
                               << QString::number(info.muiFileIndex, 16) << "LinkCount" << info.muiLinkCount
                               << "Name" << moEntry.msPath);
    if (info.muiLinkCount > 1) {
        LinkData::Group* const group = moLinkData.find(info);
        if (group == nullptr || group->mtPaths.isEmpty()) {
            RESYNC_TRACE(TraceVerbose, << "Not in the link hash");
        } else {
            LinkPath self;
            self.muiParentId = moEntry.muiParentId;
            self.msName = moEntry.msPath;
            qsizetype const at = moLinkData.match(*group, self);
            // A copy of the pointer, so it still means the same member after the group has been
            // reordered.
            LinkData::LinkPathPtr const first = group->mtPaths.first();
            if (at == 0) {
                RESYNC_TRACE(TraceVerbose, << "Is first link" << first->mbPresent);
                first->mbPresent = true;
                result = true;
            } else if (at >= group->mtPaths.size()) {
                RESYNC_TRACE(TraceVerbose, << "Link not found");
            } else if (!first->mbPresent) {
                // The group's first member has not turned up at the destination, so the current
                // file takes its place at the front and carries the data. The former first one
                // will be linked to it when its own entry comes.
                RESYNC_TRACE(TraceVerbose, << "Make the first link");
                group->mtPaths[at]->mbPresent = true;
                group->mtPaths.move(at, 0);
                result = true;
            } else if (group->mtPaths[at]->mbPresent) {
                RESYNC_TRACE(TraceVerbose, << self.muiParentId << self.msName << "linked to" << first->muiParentId
                                           << first->msName);
                // Already joined to the first link, so there is nothing to send or to do.
                moEntry.muiDecision = eResyncLinked;
                moEntry.meState = eFound;
            } else {
                RESYNC_TRACE(TraceVerbose, << self.muiParentId << self.msName << "needs to be linked to"
                                           << first->muiParentId << first->msName);
                moEntry.muiDecision = eResyncLink;
            }
        }
    }
    RESYNC_TRACE(TraceVerbose, << "OUT:isLink ," << result);
    return result;
}

// Marks the members behind the first as no longer linked, after the first has been chosen to be
// rewritten. Callers use it only when isLink() returned true, which guarantees that the current
// file stands at the front.
void ResyncAcceptor::linkRemoved()
{
    RESYNC_TRACE(TraceVerbose, << "IN:linkRemoved Volume" << QString::number(moEntry.moLink.muiVolumeSerial, 16));
    LinkData::Group* const group = moLinkData.find(moEntry.moLink);
    if (group == nullptr) {
        RESYNC_TRACE(TraceVerbose, << "Not in the link hash");
    } else {
        for (qsizetype i = 0; i < group->mtPaths.size(); ++i)
            group->mtPaths[i]->mbPresent = i == 0;
    }
    RESYNC_TRACE(TraceVerbose, << "OUT:linkRemoved");
}

// Makes the current file a hard link to the first member of its group, so that one must have been
// written by now. A missing group ends the session, because there is nothing to link to; a failed
// link only spoils the result.
void ResyncAcceptor::processLinkRecord()
{
    LinkData::Group* const group = moLinkData.find(moEntry.moLink);
    if (group == nullptr || group->mtPaths.isEmpty()) {
        RESYNC_TRACE(TraceAlways, << "Failed to find file to link to");
        throw ResyncAbort(QStringLiteral("Failed to find file to link to"));
    }
    LinkData::LinkPathPtr const first = group->mtPaths.first();
    FileStateE state = eCheck;
    // The front of the group gives the existing file, the current entry the new name. The
    // directory paths end with a separator, so they are joined with the names directly; the state
    // is fetched only because the call demands it.
    QString const existing = directoryPath(state, first->muiParentId) + first->msName;
    QString const fresh = directoryPath(state, moEntry.muiParentId) + moEntry.msPath;
    bool linked = false;
    try {
        linked = mpoFileIO->link(existing, fresh, moEntry.mtRules);
    } catch (FileIOError const& error) {
        // An exception is treated like a refused link, so both end in the same warning and in an
        // "error" result once all data has been received.
        RESYNC_TRACE(TraceAlways, << "Link failed" << error.message());
        linked = false;
    }
    if (!linked) {
        // The destination file at that path may already be gone; the
        // session goes on but does not end as completed.
        mbLinkFailed = true;
        if (Quarn::Log* const log =
                startLog(eLogLevelWarning, QStringLiteral("Failed to link '%1s' on %2m in '%3s'"))) {
            *log << fresh << moSourceMachine << msTargetDisplay;
            log->sendMessage();
        }
    }
}
