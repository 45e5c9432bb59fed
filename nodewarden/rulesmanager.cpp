/*
 * Distributes compiled rules sets from the master to the nodes and has them activated. A start
 * request copies the new set into a distribution directory with one subdirectory per node and
 * keeps a second copy as the latest set. Sender threads deliver the files, and a node's
 * subdirectory goes once it is served, so the directories left are the work left. checkSenders
 * takes stock of finished senders and retries on a countdown. The latest set is promoted to the
 * active one before nodes are told to run it. Directory changes are guarded by a lock shared with
 * RulesSender.
 */
#include "nodewarden/rulesmanager.h"

#include "nodewarden/nodelist.h"
#include "nodewarden/rulesdir.h"
#include "nodewarden/rulessender.h"
#include "nodewarden/wardenlog.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/trace.h"
#include "platform/atomicfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QXmlStreamReader>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const NODE_UPDATE = QStringLiteral("nodeupdate.cfg");
QString const TAG_FILE = QStringLiteral("filtertags.frt");
QString const COMPILE_INFO = QStringLiteral("compileinfo.txt");
QString const CONTACTS = QStringLiteral("contacts.cfg");
QString const SUMMARY = QStringLiteral("summary.txt");
QString const TIME_FORMAT = QStringLiteral(" hh:mm ddd MMMM d yyyy");
// The longest wait between two sender checks while a distribution is under way. When idle, serve
// passes -1 instead.
int const CHECK_SECONDS = 60;
// Checks that pass without a new round of senders once the last round has ended. With 9 checks let
// through and 60 seconds between them, the tenth starts the next round, so an unreachable node is
// tried again after about ten minutes unless a check is asked for earlier.
int const RETRY_CHECKS = 9;
// Rules files may hold credentials: the master's copies are its own alone.
unsigned const FILE_MODE = 0600;

QString tr(char const* text)
{
    return QCoreApplication::translate("RulesManager", text);
}

XmlList newList()
{
    XmlList list;
    list.clear();
    return list;
}

// Cuts a full node name for log texts: "alpha@site" gives "alpha", and a name without "@" comes
// back unchanged. Directory names and node list lookups use the full name, so the result is for
// display and thread names only.
QString shortName(QString const& node)
{
    qsizetype const at = node.indexOf(QLatin1Char('@'));
    return at < 0 ? node : node.left(at);
}

// Returns bare names, which for the rules directories are full node names. Links to directories
// are listed here and hidden directories are not; a path that does not exist gives an empty list,
// so callers can loop without a check.
QStringList subdirectories(QString const& path)
{
    return QDir(path).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
}

QStringList plainFiles(QString const& path)
{
    return QDir(path).entryList(QDir::Files, QDir::Unsorted);
}

// An empty file and one that cannot be opened both give an empty array; ok tells them apart for
// callers that care, and may be null for the others.
QByteArray readAll(QString const& path, bool* ok = nullptr)
{
    QFile file(path);
    bool const opened = file.open(QIODevice::ReadOnly);
    if (ok != nullptr)
        *ok = opened;
    return opened ? file.readAll() : QByteArray();
}

// Copies one file whole: the target appears complete or not at all.
bool copyFile(QString const& source, QString const& target)
{
    bool ok = false;
    QByteArray const content = readAll(source, &ok);
    unsigned error = 0;
    // The ok test comes first, so an unreadable source leaves an existing target as it was instead
    // of replacing it with nothing. The error code is not passed on; callers learn only that the
    // copy failed.
    return ok && Quarn::Platform::replaceFile(target, content, FILE_MODE, error);
}

QString now()
{
    return QDateTime::currentDateTime().toString(TIME_FORMAT);
}

} // namespace

QString const RulesManager::THREAD_NAME = QStringLiteral("Node Manager Rules Manager");
QString const RulesManager::CONTEXT_NAME = QStringLiteral("RulesManager");
QString const RulesManager::CONTEXT_GROUP = QStringLiteral("NodeWarden");

// Couples a sender's thread with what the manager must remember about it: the set it carries, the
// number of files and whether delivery was confirmed. muiScheduledId holds the id of a set to send
// after this one, with 0 for none, which works because startDistribution refuses the id 0.
RulesManager::SenderThread::SenderThread(RulesManager& manager, boost::shared_ptr<boost::thread> const& thread,
                                         QString const& name, MachineName const& node, unsigned rulesId, bool active,
                                         unsigned fileCount)
    : Child(thread, name, eDoNotFreeze, eDoNotShutdownOnExit), mrManager(manager), moNode(node), muiRulesId(rulesId),
      mbActive(active), muiScheduledId(0), muiFileCount(fileCount), mbSuccess(false)
{
}

// Turns the end of a sender thread into a call of senderExited. The base is told first, so the
// record already reads as stopped when the manager looks at it, and the comparison with the old
// state keeps a repeated CMStopped from running the exit handling twice.
void RulesManager::SenderThread::state(State state)
{
    State const old = Child::state();
    Child::state(state);
    if (state == CMStopped && old != CMStopped)
        mrManager.senderExited(*this);
}

// The four directories stand for the stages of a set: msNewDir holds the fresh compile, msDistDir
// what nodes still have to receive, msLatestDir a full copy of the set last distributed and
// msActiveDir the set promoted for use. The manager begins idle with the countdown at 0, so the
// first check that finds work does not wait.
RulesManager::RulesManager(QString const& name, NodeList& nodeList)
    : WardenThread(name, CONTEXT_NAME, CONTEXT_GROUP), mrNodeList(nodeList),
      msNewDir(Quarn::FixedPath::masterRulesNew()), msActiveDir(Quarn::FixedPath::masterRulesActive()),
      msDistDir(Quarn::FixedPath::masterRulesDist()), msLatestDir(Quarn::FixedPath::masterRulesLatest()),
      muiErrorCount(0), muiWarningCount(0), mbIdle(true), mbSendersDone(false), miCountdown(0),
      meRestartType(eImmediate), muiInaccessibleReported(0), mbCheckPending(false)
{
}

RulesManager::~RulesManager()
{
    closeRulesLog();
}

// Decides when delivered nodes are told to activate. eImmediate does so node by node,
// eAllAccessible once the first round of senders has ended, even with nodes left over, and
// eAllNodes when no node directory remains. Any other text, including "AllAccessible" itself,
// falls through to eAllAccessible.
RulesManager::RestartTypeE RulesManager::restartTypeFromText(QString const& text)
{
    if (text == QLatin1String("AllNodes"))
        return eAllNodes;
    if (text == QLatin1String("Immediate"))
        return eImmediate;
    return eAllAccessible;
}

MsgAddress RulesManager::address(MachineName const& master)
{
    return MsgAddress(master, CONTEXT_NAME, CONTEXT_GROUP);
}

// Returns true as soon as a "compiled" element is found, even if its time is unusable, so callers
// must test the id as well. time="1700000000" gives that number; time="abc", a negative number or
// one too large for unsigned gives true with id 0. Malformed XML before the element ends the loop,
// because the reader reports its end on an error, and gives false.
bool RulesManager::readCompileTime(QString const& path, unsigned& id)
{
    id = 0;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QXmlStreamReader reader(&file);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String("compiled")) {
            bool ok = false;
            id = reader.attributes().value(QLatin1String("time")).toString().toUInt(&ok, 10);
            if (!ok)
                id = 0;
            return true;
        }
    }
    return false;
}

Quarn::MsgHandlerPointer RulesManager::handler(MsgResult (RulesManager::*member)(Msg const&))
{
    // The function object captures this, so a handler must not outlive the manager; tearDown
    // removes them all.
    return Quarn::MsgHandlerPointer(
        new Quarn::MsgHandlerFunction([this, member](Msg const& message) { return (this->*member)(message); }));
}

// ------------------------------------------------------------------ life cycle

bool RulesManager::setUp()
{
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Rules manager thread is up");
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Active (network) rules ref" << mrNodeList.networkRules());
    // Node directories left in msDistDir mean that an earlier run stopped before every node was
    // served. The distribution is resumed only if the tag file of the latest set carries the same
    // id as the node list. On a mismatch the leftovers are cleared and the latest reference is set
    // to 0, so that nothing is sent under a wrong id.
    if (!msDistDir.isEmpty() && !subdirectories(msDistDir).isEmpty()) {
        unsigned latest = 0;
        if (readCompileTime(msLatestDir + QLatin1Char('/') + TAG_FILE, latest) && latest != 0) {
            if (latest == mrNodeList.networkLatest()) {
                QTRACE(Quarn::eTraceApplication, TraceNormal, << "Restart distribution" << latest);
                mbIdle = false;
                // activateUpdatedNodes deletes the update list, so its absence means the delivered
                // nodes have already been activated and later ones can follow at once. A list
                // still present resumes as eAllNodes, which holds activation back until no node is
                // left.
                meRestartType = QFile::exists(msDistDir + QLatin1Char('/') + NODE_UPDATE) ? eAllNodes : eImmediate;
                openRulesLog(latest);
                // mbIdle is already false and the countdown still 0, so the first checkSenders in
                // serve goes straight on to starting senders for the leftover nodes.
                mbSendersDone = true;
            } else {
                RulesDir::deleteDir(msDistDir);
                mrNodeList.setNetworkLatestRef(0);
            }
        }
    }
    // The handlers are registered after the leftovers are dealt with, so a start request finds the
    // directories and flags already settled.
    moOwnHandlers.add(QStringLiteral("StartDistributor"), handler(&RulesManager::handleStartDistributor));
    moOwnHandlers.add(QStringLiteral("LatestDistribution"), handler(&RulesManager::handleLatestDistribution));
    moOwnHandlers.add(QStringLiteral("NodeMgrRulesCheckPost"), handler(&RulesManager::handleRulesCheck));
    moOwnHandlers.add(QStringLiteral("ActivateRulesReply"), handler(&RulesManager::handleActivateRulesReply));
    moOwnHandlers.add(QStringLiteral("NodeMgrSenderSuccess"), handler(&RulesManager::handleSenderSuccess));
    moOwnHandlers.add(QStringLiteral("NodeMgrSendersCheckPost"), handler(&RulesManager::handleSendersCheckPost));
    return true;
}

namespace {

// Met once a sender check is asked for, or once the manager is stopping.
class CheckCondition : public Quarn::MsgCondition {
public:
    // pending is kept by reference because it is mbCheckPending itself: a handler that sets the
    // flag during the wait is noticed at the next call of done.
    CheckCondition(Quarn::ChildManager& manager, bool const& pending) : mrManager(manager), mrPending(pending) {}
    bool done() override
    {
        // Once met, the condition stays met, even if the flag it watches is cleared afterwards.
        if (!mbDone && (mrPending || mrManager.state() == Quarn::ChildManager::CMStopping))
            mbDone = true;
        return mbDone;
    }

private:
    Quarn::ChildManager& mrManager;
    bool const& mrPending;
};

} // namespace

void RulesManager::serve()
{
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Node manager started. Rules manager started");
    // Takes up the distribution that setUp may have found unfinished; with none, mbIdle makes the
    // call return at once.
    checkSenders();
    while (state() != CMStopping && state() != CMStopped) {
        CheckCondition check(*this, mbCheckPending);
        // A check asked for while the previous one ran leaves the flag set, and the wait is then
        // skipped, so the request is served without a delay of up to 60 seconds.
        MsgResult const result = mbCheckPending ? Quarn::eMsgResultOk : Msg::wait(check, mbIdle ? -1 : CHECK_SECONDS);
        if (result == Quarn::eMsgResultTimeout || mbCheckPending) {
            if (state() == CMStopping)
                break;
            // Cleared before the check and not after it, so that a request raised while
            // checkSenders runs is kept for the next turn of the loop.
            mbCheckPending = false;
            checkSenders();
            continue;
        }
        if (state() == CMStopping)
            break;
        // Reached when the wait ended without a timeout, a pending check or a stop request, which
        // leaves messaging itself as the cause. The loop ends, because waiting again would have
        // nothing to rely on.
        logWarning(tr("Rules manager closing down"));
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Rules manager: unexpected messaging confition" << result);
        break;
    }
}

void RulesManager::tearDown()
{
    // All senders are told to stop before the records are let go, since the map is what gives
    // access to them here.
    for (SenderPointer const& sender : std::as_const(mtSenders))
        sender->shutdown();
    mtSenders.clear();
    moOwnHandlers.removeAll();
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Time for the rules manager thread to exit");
}

// ------------------------------------------------------------------ staging

MsgResult RulesManager::handleStartDistributor(Msg const& message)
{
    // The request arrives through the comms process, so the message's own source is not the one
    // who asked. The requester's address travels in the body as "Origin" and receives the reply
    // and the later progress texts.
    MsgAddress const origin(message.get(QStringLiteral("Origin"), XmlList()));
    // Only the comms process may start a distribution; a message from anywhere else is logged and
    // dropped without a reply.
    if (!(message.source() == comms().address())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Refused StartDistributor from" << message.source());
        return Quarn::eMsgResultHandled;
    }
    wardenLog(eLogLevelInformation, tr("Rules distribution initiated"));
    unsigned const id = startDistribution(origin);
    // startDistribution sets moOrigin only past its early exits. Setting it here covers those too,
    // so a requester who restarts a set already distributed also gets the progress and the final
    // "RDFinished".
    moOrigin = origin;
    if (moOrigin.isValid()) {
        XmlList body = newList();
        body.set(QStringLiteral("Result"), id != 0, XmlList::eSetModify);
        body.set(QStringLiteral("String"), msResult, XmlList::eSetModify);
        if (id != 0)
            body.set(QStringLiteral("Log"), msDistDir + QLatin1Char('/') + QString::number(id) + QStringLiteral(".log"),
                     XmlList::eSetModify);
        Msg(moOrigin, QStringLiteral("DistributeRulesReply"), body).send(true);
    }
    if (id == 0)
        return Quarn::eMsgResultHandled;
    // The restart type changes only after a successful start; a refused request leaves the running
    // distribution's way of activating as it was.
    meRestartType = restartTypeFromText(message.get(QStringLiteral("RestartType"), QStringLiteral("AllAccessible")));
    // Senders of an earlier set are told to stop before new ones start. Their records stay in
    // mtSenders until senderExited or checkSenders drops them.
    shutdownSenders();
    startRulesSenders(id, true);
    return Quarn::eMsgResultHandled;
}

MsgResult RulesManager::handleSendersCheckPost(Msg const& message)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Sender check asked for by" << message.source());
    // Only the flag is set here. serve runs the check after its wait has ended, so that starting
    // senders and waiting for them does not happen inside a message handler.
    mbCheckPending = true;
    return Quarn::eMsgResultHandled;
}

MsgResult RulesManager::handleLatestDistribution(Msg const& message)
{
    MsgAddress const origin(message.get(QStringLiteral("Origin"), XmlList()));
    if (!(message.source() == comms().address()) || !origin.isValid())
        return Quarn::eMsgResultHandled;
    // An id of 0 means that no set is on record; the reply then has "Result" false and carries no
    // log path.
    unsigned const latest = mrNodeList.networkLatest();
    XmlList body = newList();
    body.set(QStringLiteral("Result"), latest != 0, XmlList::eSetModify);
    if (latest != 0)
        body.set(QStringLiteral("Log"), msDistDir + QLatin1Char('/') + QString::number(latest) + QStringLiteral(".log"),
                 XmlList::eSetModify);
    Msg(origin, QStringLiteral("LatestDistributionReply"), body).send(true);
    return Quarn::eMsgResultHandled;
}

unsigned RulesManager::startDistribution(MsgAddress const& origin)
{
    // Held for the whole build, so that no other holder of the lock works in the directories while
    // they are emptied and refilled. It is a plain std::mutex: nothing called from here may lock
    // it again.
    std::lock_guard<std::mutex> const lock(RulesSender::distributionLock());
    msResult.clear();
    unsigned id = 0;
    QString const newTags = msNewDir + QLatin1Char('/') + TAG_FILE;
    if (!readCompileTime(newTags, id) || id == 0) {
        msResult = QStringLiteral("Failed to obtain compilation time");
        return 0;
    }
    QString const logPath = msDistDir + QLatin1Char('/') + QString::number(id) + QStringLiteral(".log");
    // The log file is named after the set's id and lies in msDistDir, which prepareDirectories
    // empties for each new set. Its presence therefore marks this id as the one distributed last.
    if (QFile::exists(logPath)) {
        // The same set again restarts its senders; another compile that got
        // the id of a distributed set is refused.
        bool same = false;
        // The tag files are compared byte by byte. A latest tag file that cannot be opened counts
        // as different, since nothing then shows that the two sets are the same.
        QByteArray const latestTags = readAll(msLatestDir + QLatin1Char('/') + TAG_FILE, &same);
        if (!same || latestTags != readAll(newTags)) {
            msResult = QStringLiteral("Rules set %1 has already been distributed with different filter tags; "
                                      "compile the rules again")
                           .arg(id);
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Refused a new compile with the id of set" << id);
            return 0;
        }
        msResult = QStringLiteral("Distribution has already started");
        // The counter still holds the errors logged since that distribution began, later sending
        // and activation errors included. With any of them the answer is 0 and the senders are not
        // started again.
        return muiErrorCount != 0 ? 0 : id;
    }
    // The counters are reset only now, past the refusals, so that a refused request does not wipe
    // the figures of the distribution under way.
    muiErrorCount = 0;
    muiWarningCount = 0;
    // An open log belongs to a distribution that has not finished. The abort is written while
    // moOrigin still names the earlier requester, who thereby hears of it, and the file is closed
    // before prepareDirectories deletes it.
    if (mpoLogFile) {
        wardenLog(eLogLevelInformation, tr("Distribution aborted: New distribution started"));
        logInfo(QStringLiteral("Distribution aborted: New distribution started"));
        closeRulesLog();
    }
    moOrigin = origin;
    // Must come before buildDistribution: the contacts are completed in msNewDir, and the copies
    // for the nodes are taken from there.
    updateContacts();
    // Must come before openRulesLog, because emptying msDistDir would delete the new log. Errors
    // found in this step reach the trace and the requester, but no log file is open to take them.
    if (!prepareDirectories())
        return 0;
    if (!openRulesLog(id)) {
        logError(QStringLiteral("Failed to open log file ") + logPath);
        return 0;
    }
    if (!buildDistribution()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to perform rule walk");
        return 0;
    }
    // The results are not checked, as the compile information is optional: promoteLatestRules
    // leaves that part out of the summary when the file is missing.
    copyFile(msNewDir + QLatin1Char('/') + COMPILE_INFO, msDistDir + QLatin1Char('/') + COMPILE_INFO);
    copyFile(msNewDir + QLatin1Char('/') + COMPILE_INFO, msLatestDir + QLatin1Char('/') + COMPILE_INFO);
    QString const latestTags = msLatestDir + QLatin1Char('/') + TAG_FILE;
    // Unlike the compile information this copy is essential. setUp reads the set's id from it
    // after a restart, and a repeated start request is recognised by its content.
    if (!copyFile(newTags, latestTags)) {
        logError(QStringLiteral("Failed to create ") + latestTags);
        return 0;
    }
    // Subdirectories of msDistDir disappear as nodes are served, so a full copy is kept.
    // resendLatestRules refills from it, and promoteLatestRules makes the active set from it.
    RulesDir::copyDir(msLatestDir, msDistDir);
    // Set last, when all files are in place. startRulesSenders serves an id only if it equals this
    // reference.
    mrNodeList.setNetworkLatestRef(id);
    return muiErrorCount != 0 ? 0 : id;
}

void RulesManager::updateContacts()
{
    for (QString const& node : subdirectories(msNewDir)) {
        QString const path = msNewDir + QLatin1Char('/') + node + QLatin1Char('/') + CONTACTS;
        // Nodes without a contacts file, or with one that is empty or cannot be loaded, are passed
        // over; their other rules files are distributed unchanged.
        if (!QFile::exists(path))
            continue;
        Quarn::Config contacts;
        if (!contacts.load(path, QString()) || contacts.isEmpty())
            continue;
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Update contacts for" << node);
        static QString const MACHINE = QStringLiteral("Machine");
        for (XmlListIterator it = contacts.first(MACHINE); !it.isNull(); it.next(MACHINE)) {
            if (it.type() != XmlList::eTypeList)
                continue;
            XmlList item = it.getXmlList();
            QString name;
            if (!item.get(name, QStringLiteral("Name"))) {
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to read node name from machine entry");
                continue;
            }
            XmlList const details = mrNodeList.netDetails(MachineName(name));
            // A contact unknown to the node list is reported in the system log only. Its entry
            // stays without "NetDetails" and no error is counted, so one missing machine does not
            // stop the whole distribution.
            if (details.isEmpty()) {
                wardenLogWith(eLogLevelFailure,
                              tr("Error creating contacts for %1m:Failed to get node network details for %2m"),
                              MachineName(node), MachineName(name));
                continue;
            }
            item.set(QStringLiteral("NetDetails"), details, XmlList::eSetModify);
            contacts.modify(it, item);
        }
        contacts.save();
        // The save's lock file is no rules file: it must not travel with them.
        QFile::remove(path + QStringLiteral(".lock"));
    }
}

bool RulesManager::prepareDirectories()
{
    // Success is judged by whether logError was called in between, so each failure below needs
    // only to be logged.
    unsigned const errors = muiErrorCount;
    QFileInfo const newDir(msNewDir);
    // Checked before anything is deleted: without a new compile the distribution and latest
    // directories keep their contents.
    if (!newDir.isDir()) {
        wardenLogWith(eLogLevelFailure, tr("New rules not found. '%1s' directory does not exist"), msNewDir);
        logError(QStringLiteral("New rules not found. ") + msNewDir + QStringLiteral(" directory does not exist"));
        return false;
    }
    // An existing directory is emptied and kept, a missing one is made with its parents. What
    // deleteDir could not remove does not count as an error here.
    if (QFileInfo(msDistDir).isDir()) {
        RulesDir::deleteDir(msDistDir);
    } else if (!QDir().mkpath(msDistDir)) {
        wardenLog(eLogLevelFailure, tr("Failed to create distribution directory"));
        logError(QStringLiteral("Failed to create distribution directory ") + msDistDir);
    }
    if (QFileInfo(msLatestDir).isDir()) {
        RulesDir::deleteDir(msLatestDir);
    } else if (!QDir().mkpath(msLatestDir)) {
        wardenLog(eLogLevelFailure, tr("Failed to create latest rules directory"));
        logError(QStringLiteral("Failed to create latest rules directory ") + msLatestDir);
    }
    return muiErrorCount == errors;
}

bool RulesManager::openRulesLog(unsigned id)
{
    QString const path = msDistDir + QLatin1Char('/') + QString::number(id) + QStringLiteral(".log");
    // Looked up before the file is opened, since opening creates it. An existing log means the
    // same set is being resumed, and its earlier lines are kept by appending.
    bool const restarted = QFile::exists(path);
    closeRulesLog();
    // The file is held locally until it is open, so a failure leaves the manager with no log at
    // all rather than with one that cannot be written.
    std::unique_ptr<QFile> file(new QFile(path));
    if (!file->open(restarted ? (QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)
                              : (QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << (restarted ? "Failed to re-open log file:" : "Failed to open log file:") << path);
        return false;
    }
    // The log is readable by its owner alone, like the rules copies made with FILE_MODE.
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    mpoLogFile = std::move(file);
    // The stream keeps a plain pointer to the file, so it is made after the file has reached its
    // member and must be destroyed before it.
    mpoLogStream.reset(new QTextStream(mpoLogFile.get()));
    mpoLogStream->setEncoding(QStringConverter::Utf8);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Log file" << path);
    logInfo(QStringLiteral("Rules distribution ") + (restarted ? QStringLiteral("restarted") : QStringLiteral("started")) +
            now());
    // The log file's lines put the time straight after a word, so its format
    // begins with a blank; the system log's texts have their own.
    if (restarted) {
        wardenLogWith(eLogLevelInformation, tr("Rules distribution restart at %1s"), now().trimmed());
    } else {
        wardenLogWith(eLogLevelInformation, tr("Rules distribution started at %1s"), now().trimmed());
        // The id is the compile time in seconds since 1970. For the id 1700000000, a machine set
        // to UTC writes "Rules compiled 22:13 Tue November 14 2023".
        logInfo(QStringLiteral("Rules compiled") +
                QDateTime::fromSecsSinceEpoch(qint64(id), Qt::UTC).toLocalTime().toString(TIME_FORMAT));
    }
    return true;
}

bool RulesManager::buildDistribution()
{
    // As in prepareDirectories, the result comes from comparing error counts, so one failed file
    // does not keep the other nodes from being prepared.
    unsigned const errors = muiErrorCount;
    XmlList update = newList();
    QString const updatePath = msDistDir + QLatin1Char('/') + NODE_UPDATE;
    update.set(QStringLiteral("RulesId"), mrNodeList.networkLatest(), XmlList::eSetModify);
    for (QString const& node : subdirectories(msNewDir)) {
        QString const source = msNewDir + QLatin1Char('/') + node;
        QString const target = msDistDir + QLatin1Char('/') + node;
        unsigned count = 0;
        bool created = false;
        for (QString const& file : plainFiles(source)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Copy " << file);
            // The node's directory is made when its first file comes up, and only once. If that
            // fails, the node's remaining files are given up and the loop goes on with the next
            // node.
            if (!created) {
                if (!QDir().mkpath(target)) {
                    wardenLog(eLogLevelFailure, tr("Failed to create distribution directory for %1m"), MachineName(node));
                    logError(QStringLiteral("Failed to create distribution directory for") + shortName(node));
                    break;
                }
                created = true;
            }
            QString const targetFile = target + QLatin1Char('/') + file;
            if (copyFile(source + QLatin1Char('/') + file, targetFile)) {
                ++count;
            } else {
                wardenLogWith(eLogLevelFailure, tr("Failed to create rules file %1s for distribution"), targetFile);
                logError(QStringLiteral("Failed to create ") + targetFile);
            }
        }
        // The update list records for each node how many files were copied and whether they were
        // delivered. activateUpdatedNodes later reads it to decide whom to activate and with which
        // file count.
        XmlList entry = newList();
        entry.set(QStringLiteral("NewFiles"), count, XmlList::eSetModify);
        entry.set(QStringLiteral("UpdateComplete"), false, XmlList::eSetModify);
        update.set(node, entry, XmlList::eSetCreate);
    }
    QStringList const fresh = subdirectories(msNewDir);
    // Covers nodes that have active rules but do not appear in the new compile. They get an empty
    // distribution directory, which startRulesSenders reads as "nothing to send" and which ends in
    // an activation without rules, so that the old ones are withdrawn.
    for (QString const& node : subdirectories(msActiveDir)) {
        if (fresh.contains(node) || !RulesDir::hasFiles(msActiveDir + QLatin1Char('/') + node))
            continue;
        if (QDir().mkpath(msDistDir + QLatin1Char('/') + node)) {
            XmlList entry = newList();
            entry.set(QStringLiteral("NewFiles"), 0, XmlList::eSetModify);
            entry.set(QStringLiteral("UpdateComplete"), false, XmlList::eSetModify);
            update.set(node, entry, XmlList::eSetCreate);
        } else {
            wardenLog(eLogLevelFailure, tr("Failed to create distribution directory for: %1m"), MachineName(node));
            logError(QStringLiteral("Failed to create distribution directory for") + shortName(node));
        }
    }
    unsigned error = 0;
    // Written in one step after all nodes are known, so that a reader does not meet a half-filled
    // list.
    if (!Quarn::Platform::replaceFile(updatePath, update.toBinary(), FILE_MODE, error))
        logError(QStringLiteral("Failed to create ") + updatePath);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Node Update List\n" << update.getXmlDoc().toString());
    return muiErrorCount == errors;
}

void RulesManager::logError(QString const& text)
{
    // The count does more than statistics: prepareDirectories and buildDistribution compare it to
    // detect failure, startDistribution returns 0 because of it, and "RDStatus" is false when it
    // is not 0.
    ++muiErrorCount;
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "ERROR:" << text);
    // Only the first error since startDistribution cleared the text is kept, as it is usually the
    // cause of those that follow. It is returned to the requester as "String" of the reply.
    if (msResult.isEmpty())
        msResult = text;
    if (moOrigin.isValid()) {
        XmlList body = newList();
        body.set(QStringLiteral("RulesManagerText"), text, XmlList::eSetModify);
        Msg(moOrigin, QStringLiteral("RulesManagerError"), body).send(false);
    }
    writeLogLine(QStringLiteral("Error: ") + text);
}

void RulesManager::logWarning(QString const& text)
{
    // Warnings are counted for the final report but, unlike errors, neither change msResult nor
    // make a distribution fail.
    ++muiWarningCount;
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "WARNING:" << text);
    if (moOrigin.isValid()) {
        XmlList body = newList();
        body.set(QStringLiteral("RulesManagerText"), text, XmlList::eSetModify);
        Msg(moOrigin, QStringLiteral("RulesManagerWarning"), body).send(false);
    }
    writeLogLine(QStringLiteral("Warning: ") + text);
}

void RulesManager::logInfo(QString const& text)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "INFO:" << text);
    // Progress goes to the requester as it happens; without a valid origin, for example after a
    // resumed distribution, it goes to the trace and the log file only.
    if (moOrigin.isValid()) {
        XmlList body = newList();
        body.set(QStringLiteral("RulesManagerText"), text, XmlList::eSetModify);
        Msg(moOrigin, QStringLiteral("RulesManagerInfo"), body).send(false);
    }
    writeLogLine(text);
}

void RulesManager::writeLogLine(QString const& line)
{
    // No log is open before the first distribution and after the last awaited activation; the line
    // is then dropped without an error.
    if (!mpoLogStream)
        return;
    *mpoLogStream << line << "\n";
    // Flushed line by line because promoteLatestRules reads the log by its path while it is still
    // open here; buffered lines would be missing from the summary.
    mpoLogStream->flush();
}

void RulesManager::closeRulesLog()
{
    // The stream goes first, since it still writes to the file when it is destroyed. With nothing
    // open the call does nothing, so it can be repeated.
    mpoLogStream.reset();
    if (mpoLogFile)
        mpoLogFile->close();
    mpoLogFile.reset();
}

void RulesManager::promoteLatestRules()
{
    unsigned const latest = mrNodeList.networkLatest();
    // Makes repeated calls cheap: with eImmediate this is called for one delivered node after
    // another, and only the first call for a set does the work.
    if (latest == mrNodeList.networkRules())
        return;
    // The old set is removed whole, so that a node without files in the new set is left with none
    // in the active one. The reference follows after the copy, when the files it stands for are in
    // place.
    RulesDir::remove(msActiveDir);
    QDir().mkpath(msActiveDir);
    RulesDir::copyDir(msActiveDir, msLatestDir);
    mrNodeList.setNetworkRulesRef(latest);
    // The summary joins a heading, the compile information and the distribution log as far as it
    // has been written. copyDir takes over node subdirectories only, so this file has to be made
    // separately.
    QByteArray summary = "    Rules Set " + QByteArray::number(latest) + "\n    ====================\n\n";
    bool found = false;
    QByteArray const info = readAll(msLatestDir + QLatin1Char('/') + COMPILE_INFO, &found);
    if (found)
        summary += info + "\n";
    summary += readAll(msDistDir + QLatin1Char('/') + QString::number(latest) + QStringLiteral(".log"));
    unsigned error = 0;
    if (!Quarn::Platform::replaceFile(msActiveDir + QLatin1Char('/') + SUMMARY, summary, FILE_MODE, error))
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to write the rules summary" << error);
}

QString RulesManager::readSummary() const
{
    // A missing summary gives an empty text, which distributionComplete then logs as it is.
    return QString::fromUtf8(readAll(msActiveDir + QLatin1Char('/') + SUMMARY));
}

// ------------------------------------------------------------------ senders

bool RulesManager::hasNodeDirectories() const
{
    // Only subdirectories count; the log, the update list and the compile information lie beside
    // them as plain files. None left means that no node is waiting for files.
    return !subdirectories(msDistDir).isEmpty();
}

void RulesManager::removeNodeDirectories(QString const& node)
{
    // Clearing msDistDir stops the node from holding up the distribution; clearing the other two
    // keeps a later rules check from finding files to send it. A directory that does not exist is
    // no error.
    RulesDir::remove(msDistDir, node);
    RulesDir::remove(msLatestDir, node);
    RulesDir::remove(msActiveDir, node);
}

void RulesManager::markUpdateComplete(QString const& node)
{
    QString const path = msDistDir + QLatin1Char('/') + NODE_UPDATE;
    Quarn::Config update;
    // Without a list there is nothing to mark, which is the case once activateUpdatedNodes has
    // deleted it.
    if (!update.load(path, QString()))
        return;
    XmlListIterator it = update.first(node);
    if (it.isNull() || it.type() != XmlList::eTypeList) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to mark" << node
                                                      << "as completed. Entry not found in update list");
        return;
    }
    XmlList entry = it.getXmlList();
    // Delivery is only noted here. The node is told to activate when activateUpdatedNodes goes
    // through the entries that carry this flag.
    entry.set(QStringLiteral("UpdateComplete"), true, XmlList::eSetModify);
    update.modify(it, entry);
    update.save();
    QFile::remove(path + QStringLiteral(".lock"));
}

void RulesManager::startRulesSenders(unsigned id, bool first)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Start RulesSender threads" << id);
    // A new distribution reports its unreachable nodes afresh; retries compare against the number
    // reported before.
    if (first)
        muiInaccessibleReported = 0;
    QStringList nodes;
    {
        // The lock covers only the look at the directories. It must be free again before
        // distributionComplete or the senders come into play further down.
        std::lock_guard<std::mutex> const lock(RulesSender::distributionLock());
        if (id == mrNodeList.networkLatest()) {
            if (!QFile::exists(msDistDir + QLatin1Char('/') + QString::number(id) + QStringLiteral(".log")))
                QTRACE(Quarn::eTraceApplication, TraceNormal, << "Start rules senders request: Ref file not found");
            nodes = subdirectories(msDistDir);
        } else {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Start rules senders request is out of date");
        }
        mtAwaitingActivation.clear();
    }
    if (nodes.isEmpty()) {
        wardenLog(eLogLevelInformation, tr("All nodes are up to date. No rules files require distribution"));
        logInfo(QStringLiteral("All nodes are up to date. No rules files require distribution"));
        distributionComplete();
        return;
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Nodes requiring rules: " << nodes.size());
    // A first pass sorts out nodes that may not receive rules. The continue lets eligible nodes
    // skip the removal at the end, so that only refused ones lose their directories in all three
    // places.
    for (QString const& node : std::as_const(nodes)) {
        MachineName const machine(node);
        QString reason;
        if (!mrNodeList.contains(machine)) {
            wardenLog(eLogLevelFailure, tr("Not distributing rules to %1m: Node is unknown"), machine);
            logError(QStringLiteral("Not distributing rules to unknown node '") + shortName(node) + QLatin1Char('\''));
        } else if (mrNodeList.isAgentless(machine)) {
            wardenLog(eLogLevelFailure, tr("Not distributing rules to %1m: Node is agentless"), machine);
            logError(QStringLiteral("Not distributing rules to agentless node '") + shortName(node) + QLatin1Char('\''));
        } else if (!mrNodeList.isAuthorized(machine)) {
            wardenLog(eLogLevelFailure, tr("Not distributing rules to %1m: Node is not authorized"), machine);
            logError(QStringLiteral("Not distributing rules to unauthorized node '") + shortName(node) +
                     QLatin1Char('\''));
        } else {
            continue;
        }
        removeNodeDirectories(node);
    }
    if (first) {
        wardenLog(eLogLevelInformation, tr("Rules will be sent to %1i nodes"), unsigned(nodes.size()));
        logInfo(QStringLiteral("There are ") + QString::number(nodes.size()) +
                QStringLiteral(" nodes that require new rules files"));
    }
    // Leaving idle makes serve use the timed wait. mbSendersDone stays false until checkSenders
    // finds no sender left, which holds the retry countdown back while senders work.
    mbIdle = false;
    mbSendersDone = false;
    // Full node names, taken off one by one as activation replies come in; the last one closes the
    // log.
    mtAwaitingActivation = nodes;
    unsigned inaccessible = 0;
    for (QString const& node : std::as_const(nodes)) {
        MachineName const machine(node);
        QString const directory = msDistDir + QLatin1Char('/') + node;
        unsigned const count = unsigned(plainFiles(directory).size());
        // Three cases: files and a reachable node start a sender, files and an unreachable node
        // leave the directory for a later round, and no files means there is nothing to deliver.
        if (count != 0 && mrNodeList.isAuthorizedAndVisible(machine)) {
            wardenLogWith(eLogLevelInformation, tr("Start RulesSender for %1m to send %2s rules files"), machine,
                          QString::number(count));
            logInfo(QStringLiteral("Start RulesSender for '") + shortName(node) + QStringLiteral("' to send ") +
                    QString::number(count) + QStringLiteral(" rules files"));
            startRulesSender(machine, id, count, false);
        } else if (count != 0) {
            ++inaccessible;
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Not starting rulessender for" << node);
            // Named only in the first round; otherwise every retry would repeat the same warning
            // for each unreachable node.
            if (first) {
                wardenLog(eLogLevelWarning, tr("Cannot send rules to %1m. Node is currently inaccessible"), machine);
                logWarning(QStringLiteral("Cannot send rules to '") + shortName(node) +
                           QStringLiteral("'. Node is currently inaccessible"));
            }
        } else {
            // A node without files is served by definition: it is marked first, then its directory
            // goes. Under eImmediate it is activated at once with id 0 and count 0; under the
            // other types the mark does that later.
            markUpdateComplete(node);
            RulesDir::remove(directory);
            if (meRestartType == eImmediate) {
                promoteLatestRules();
                sendActivateRules(node, 0, 0);
            }
        }
    }
    // Retries report only when the number has changed. With 3 unreachable nodes in one retry and 3
    // in the next the second stays silent; with 2 in the one after, a new line is written.
    if (!first && inaccessible != 0 && inaccessible != muiInaccessibleReported) {
        wardenLog(eLogLevelInformation, tr("New rules files are required by %1i inactive/inaccessible nodes"),
                  unsigned(nodes.size()));
        logInfo(QStringLiteral("Waiting to send new rules files to ") + QString::number(nodes.size()) +
                QStringLiteral(" nodes that are currently inactive or inaccessible"));
        muiInaccessibleReported = inaccessible;
    }
    // If no sender is running, no sender's exit will prompt a check, so completion has to be
    // recognised here. The lock is given up again before distributionComplete runs.
    if (mtSenders.isEmpty()) {
        bool complete = false;
        {
            std::lock_guard<std::mutex> const lock(RulesSender::distributionLock());
            complete = !hasNodeDirectories();
        }
        if (complete) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "No RulesSender threads required." << "All nodes up to date");
            wardenLog(eLogLevelInformation, tr("Distribution complete. All nodes are up to date"));
            logInfo(QStringLiteral("Distribution complete. All nodes are up to date"));
            distributionComplete();
        }
    }
}

void RulesManager::startRulesSender(MachineName const& node, unsigned id, unsigned count, bool active)
{
    char const* const request = active ? "resend" : "send";
    // A node has at most one sender at a time. childList is searched and not mtSenders, because
    // dropSender takes a record out of mtSenders while its thread may still be shutting down.
    for (ChildPointer const& child : childList()) {
        SenderThread* const record = dynamic_cast<SenderThread*>(child.get());
        if (record == nullptr || !(record->moNode == node))
            continue;
        // Suppose the node's sender carries set 200. A request for 200 is ignored, one for 150 is
        // ignored as older, and one for 300 is noted as scheduled; a second request for 300 then
        // changes nothing. Ids can be compared this way because they are compile times.
        if (id == record->muiRulesId) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Ignore request to" << request
                                                           << "RulesSender already active for for these rules for"
                                                           << node.fullName());
        } else if (id == record->muiScheduledId) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "RulesSender already scheduled to send these rules");
        } else if (id < record->muiRulesId) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Ignore re-request to" << request
                                                           << "RulesSender already scheduled to send newer rules");
        } else {
            record->muiScheduledId = id;
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Schedule request to" << request << "when sender complete for"
                                                           << node.fullName());
        }
        return;
    }
    QString const name = (active ? QStringLiteral("Node Manager Rules Sender ") : QStringLiteral("Rules Sender ")) +
                         shortName(node.fullName()) + QLatin1Char('-');
    boost::shared_ptr<RulesSender> const sender(new RulesSender(name, node, id, active));
    boost::shared_ptr<boost::thread> const thread = WardenThread::launch(sender);
    SenderPointer record;
    if (thread) {
        // The record is made only if the thread was launched, and is added as a child before
        // waitForReady so that its state changes are tracked.
        record.reset(new SenderThread(*this, thread, name, node, id, active, count));
        addChild(record);
    }
    if (!record || !waitForReady(record)) {
        wardenLog(eLogLevelFailure, tr("Failed to create rule sender for %1m"), node);
        logError(QStringLiteral("Error encountered creating rule sender to") + shortName(node.fullName()));
        // A thread that started but did not become ready is stopped and waited for, so that it
        // does not linger and block later requests for this node. If the launch itself failed
        // there is no record to stop.
        if (record && record->Child::state() != CMStopped) {
            record->shutdown();
            waitForExit(record);
        }
        return;
    }
    // The go-ahead is sent only after the sender has reported ready. The map key is the id of its
    // address, by which handleSenderSuccess finds the record again.
    record->send(QStringLiteral("NodeMgrRulesManagerReadyPost"), XmlList(), QString());
    mtSenders.insert(record->address().id(), record);
}

void RulesManager::shutdownSenders()
{
    for (SenderPointer const& sender : std::as_const(mtSenders))
        sender->shutdown();
}

void RulesManager::dropSender(SenderThread const& record)
{
    // Searches by object, not by key, and leaves right after the erase, which makes the iterator
    // invalid. A record no longer in the map is no error.
    for (auto it = mtSenders.begin(); it != mtSenders.end(); ++it) {
        if (it.value().get() == &record) {
            mtSenders.erase(it);
            return;
        }
    }
}

MsgResult RulesManager::handleSenderSuccess(Msg const& message)
{
    auto const it = mtSenders.constFind(message.source().id());
    if (it == mtSenders.constEnd()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "RulesSender success received for unknown process");
        return Quarn::eMsgResultHandled;
    }
    SenderPointer const record = it.value();
    // The map key is only the id part of the address, so the whole address is compared before the
    // message is believed.
    if (!(record->address() == message.source())) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "RulesSender success received from unexpected process");
        return Quarn::eMsgResultHandled;
    }
    if (record->muiRulesId == mrNodeList.networkLatest()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "RulesSender success received for latest rules");
        // Removing the node's directory is what marks it as served: hasNodeDirectories and the
        // next round of senders look at nothing else. The lock keeps this apart from a rebuild of
        // the directories. A resend of the active set did not come from msDistDir, so nothing is
        // removed for it.
        std::lock_guard<std::mutex> const lock(RulesSender::distributionLock());
        RulesDir::remove(msDistDir, record->moNode.fullName());
    } else if (record->muiRulesId == mrNodeList.networkRules()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "RulesSender success received for active rules");
    } else {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "RulesSender success received for unknown rules");
    }
    // Success is only noted; senderExited and checkSenders act on it when the sender's thread has
    // stopped.
    record->mbSuccess = true;
    return Quarn::eMsgResultHandled;
}

void RulesManager::senderExited(SenderThread& record)
{
    unsigned const active = mrNodeList.networkRules();
    unsigned const latest = mrNodeList.networkLatest();
    // Copied first, because dropSender may be called before these values are used for a follow-up
    // sender.
    unsigned const scheduled = record.muiScheduledId;
    MachineName const node = record.moNode;
    // The node's directory is still in msDistDir, so dropping the record is enough: a later round
    // of senders finds the directory and tries again.
    if (!record.mbSuccess) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Process failed to send rules files" << node.fullName());
        dropSender(record);
        return;
    }
    // A resend of the active set can be activated straight away. If the latest set was scheduled
    // meanwhile it follows now: with set 100 active and 200 latest, the node is told to run 100
    // and a sender for 200 is started.
    if (record.muiRulesId == active) {
        sendActivateRules(node.fullName(), active, record.muiFileCount);
        dropSender(record);
        if (scheduled != 0 && scheduled != record.muiRulesId && scheduled == latest) {
            unsigned const count = unsigned(plainFiles(msDistDir + QLatin1Char('/') + node.fullName()).size());
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Sent active rules. Now send latest rules");
            startRulesSender(node, latest, count, false);
        }
        return;
    }
    if (record.muiRulesId != latest) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Rules sender for unexpected rules");
        return;
    }
    mrNodeList.setLatestRulesRef(node, latest);
    if (scheduled == 0) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Rules sender for latest rules completed.");
        // The record is left in mtSenders on purpose: checkSenders has yet to report the delivery
        // and to activate or mark the node. A message is posted instead of a direct call, since
        // this code runs inside a state change of the record.
        Msg(Quarn::Context::address(), QStringLiteral("NodeMgrSendersCheckPost"), XmlList()).send(false);
        return;
    }
    dropSender(record);
    unsigned const count = unsigned(plainFiles(msActiveDir + QLatin1Char('/') + node.fullName()).size());
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Sent latest rules. Now re-send active rules");
    startRulesSender(node, scheduled, count, true);
}

void RulesManager::checkSenders()
{
    if (mbIdle)
        return;
    {
        // A unique_lock and not a lock_guard, because it has to be released early on the way to
        // distributionComplete.
        std::unique_lock<std::mutex> lock(RulesSender::distributionLock());
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Check" << mtSenders.size() << "rule sender threads");
        // Loops over a copy of the records: dropSender changes the map during the loop, and the
        // copy keeps each record alive until its turn is over.
        for (SenderPointer const& record : QList<SenderPointer>(mtSenders.values())) {
            // Read anew for each record, since promoteLatestRules may change the active id during
            // the loop. With 100 active, 200 latest and two finished senders for 200, the first
            // promotes 200 and the second is then met as a sender of the active set.
            unsigned const active = mrNodeList.networkRules();
            unsigned const latest = mrNodeList.networkLatest();
            QString const node = record->moNode.fullName();
            bool const stopped = record->Child::state() == CMStopped;
            // A running resend of the active set is independent of the distribution and is left to
            // finish by itself.
            if (!stopped && record->muiRulesId == active) {
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Ignore active rules re-sender for" << node);
                continue;
            }
            if (stopped && record->muiRulesId == active) {
                // A delivered set that became active while its record waited
                // for this check: its node runs it now, like any delivered node.
                if (record->mbSuccess)
                    sendActivateRules(node, active, record->muiFileCount);
                dropSender(*record);
                continue;
            }
            if (stopped) {
                // Tested first: a node removed from the list or turned agentless while its sender
                // ran would otherwise keep its directory and be retried without end.
                if (!mrNodeList.contains(record->moNode) || mrNodeList.isAgentless(record->moNode)) {
                    wardenLog(eLogLevelWarning, tr("Rules sender terminated for removed node %1m"), record->moNode);
                    logWarning(QStringLiteral("Sender terminated for removed node '") + shortName(node) +
                               QLatin1Char('\''));
                    removeNodeDirectories(node);
                } else if (QFileInfo(msDistDir + QLatin1Char('/') + node).isDir()) {
                    wardenLog(eLogLevelWarning, tr("Failed to send new rules to %1m"), record->moNode);
                    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Sender completed without sending rules to" << node);
                    logWarning(QStringLiteral("Failed to send new rules files to ") + shortName(node));
                } else if (record->mbSuccess) {
                    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Sender successfully sent rules to" << node);
                    wardenLog(eLogLevelInformation, tr("Successfully sent new rules files to %1m"), record->moNode);
                    logInfo(QStringLiteral("Successfully sent new rules files to '") + shortName(node) +
                            QLatin1Char('\''));
                    // With eImmediate the set is promoted before the node is told, because its
                    // reply is checked against the active id. The other types only mark the node
                    // for activateUpdatedNodes.
                    if (meRestartType == eImmediate) {
                        promoteLatestRules();
                        sendActivateRules(node, latest, record->muiFileCount);
                    } else {
                        markUpdateComplete(node);
                    }
                } else {
                    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Wait to retry failed sender to" << node);
                }
                dropSender(*record);
                continue;
            }
            // Still running, but for a set that is neither active nor latest, so a newer
            // distribution has overtaken it.
            if (record->muiRulesId != latest) {
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Delete out of date sender for" << node);
                record->shutdown();
                dropSender(*record);
            }
        }
        if (!mtSenders.isEmpty()) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "There are " << mtSenders.size()
                                                           << " active rule sender threads");
        } else if (!hasNodeDirectories()) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "All RulesSender threads complete." << "All nodes updated");
            wardenLog(eLogLevelInformation, tr("Distribution complete. All nodes successfully updated"));
            logInfo(QStringLiteral("Distribution complete. All nodes successfully updated"));
            lock.unlock();
            distributionComplete();
        } else {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "All RulesSender threads completed."
                                                           << subdirectories(msDistDir).size()
                                                           << "nodes still need updating !");
            // The senders are through but nodes remain, which lets the countdown below begin. With
            // eAllAccessible this is the moment to activate those served; activateUpdatedNodes
            // switches to eImmediate, so it happens once per distribution.
            mbSendersDone = true;
            if (meRestartType == eAllAccessible)
                activateUpdatedNodes();
        }
    }
    // Outside the locked block, because startRulesSenders takes the same mutex.
    if (!mbIdle && mbSendersDone && mtSenders.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Countdown check: " << miCountdown);
        // From 9, nine checks take the value down to 0 and wait; the tenth finds 0 and starts
        // senders. The decrement leaves -1 then, which the assignment after the call replaces with
        // 9. At 0 from the outset, as after setUp or resendLatestRules, the first check starts
        // them.
        if (miCountdown-- > 0) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Wait some more...");
        } else {
            startRulesSenders(mrNodeList.networkLatest(), false);
            miCountdown = RETRY_CHECKS;
        }
    }
}

void RulesManager::activateUpdatedNodes()
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "activateUpdatedNodes()");
    unsigned const latest = mrNodeList.networkLatest();
    // Nodes served after this point are no longer gathered but activated as soon as their delivery
    // is noticed.
    meRestartType = eImmediate;
    // Must come before the requests go out: handleActivateRulesReply compares the id a node
    // reports with the active one.
    promoteLatestRules();
    QString const path = msDistDir + QLatin1Char('/') + NODE_UPDATE;
    Quarn::Config update;
    update.load(path, QString());
    for (XmlListIterator it = update.first(); !it.isNull(); it.next()) {
        // Skips plain values such as "RulesId", which stands in the same list as the node entries.
        if (it.type() != XmlList::eTypeList)
            continue;
        XmlList const entry = it.getXmlList();
        unsigned files = 0;
        entry.get(files, QStringLiteral("NewFiles"));
        bool complete = false;
        entry.get(complete, QStringLiteral("UpdateComplete"));
        if (complete)
            sendActivateRules(it.name(), latest, files);
        else
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Dont restart" << it.name());
    }
    // With the list gone, a restart of the manager resumes with eImmediate, as setUp takes its
    // absence to mean that activation has been done.
    QFile::remove(path);
}

bool RulesManager::sendActivateRules(QString const& node, unsigned id, unsigned count)
{
    MachineName const machine(node);
    XmlList body = newList();
    // A count of 0 turns any id into 0, which asks the node to run no rules. For example, id 200
    // with 3 files is sent as 200, and id 200 with 0 files as 0.
    body.set(QStringLiteral("RulesId"), count != 0 ? id : 0u, XmlList::eSetModify);
    body.set(QStringLiteral("FileCount"), count, XmlList::eSetModify);
    XmlList const changes = mrNodeList.contactChanges(machine);
    if (!changes.isEmpty())
        body.set(QStringLiteral("ContactsUpdateList"), changes, XmlList::eSetModify);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Send ActivateRules to" << node << id << count);
    // The result tells only that the request was sent. Whether the node really runs the set is
    // known when its "ActivateRulesReply" arrives.
    bool const sent = Msg(MsgAddress(machine, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                          QStringLiteral("ActivateRulesRequest"), body)
                          .send(true);
    if (!sent) {
        wardenLogWith(eLogLevelFailure, tr("Error sending activate rules %1i to %2s"), id, node);
        logError(QStringLiteral("Error sending activate rules to '") + shortName(node) + QLatin1Char('\''));
    }
    return sent;
}

MsgResult RulesManager::handleActivateRulesReply(Msg const& message)
{
    bool const status = message.get(QStringLiteral("Status"), false);
    unsigned const id = message.get(QStringLiteral("RulesId"), 0u);
    // A source without a machine name is this machine, so the local node's name is filled in for
    // the lookups below.
    MachineName const node = message.source().machine().fullName().isEmpty() ? mrNodeList.localName()
                                                                            : message.source().machine();
    unsigned const latest = mrNodeList.networkLatest();
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Node" << node.fullName() << "Activated with rules id" << id);
    // A node that failed stays in mtAwaitingActivation, so completion is not announced and the log
    // stays open.
    if (!status) {
        wardenLogWith(eLogLevelFailure, tr("Node %1m failed to activate rules set id %2i"), node, latest);
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "activate failed");
        logError(QStringLiteral("Node '") + shortName(node.fullName()) + QStringLiteral("' failed to activate rules set ") +
                 QString::number(latest));
        return Quarn::eMsgResultHandled;
    }
    if (id == mrNodeList.networkRules()) {
        wardenLogWith(eLogLevelInformation, tr("Successfully activated rules set %1i on %2m"), id, node);
        logInfo(QStringLiteral("Activated new rules on '") + shortName(node.fullName()) + QLatin1Char('\''));
        mrNodeList.setActiveRulesRef(node, id);
    } else if (id == 0 && !RulesDir::hasFiles(msActiveDir + QLatin1Char('/') + node.fullName())) {
        wardenLog(eLogLevelInformation, tr("Successfully de-activated all rules on %1m"), node);
        logInfo(QStringLiteral("De-activated all rules on '") + shortName(node.fullName()) + QLatin1Char('\''));
        mrNodeList.setActiveRulesRef(node, 0);
    } else {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Activated with incorrect rules id");
        wardenLogWith(eLogLevelFailure, tr("Node %1m activated with incorrect rules set id (%2i != %3i)"), node, id,
                      latest);
        // What the node really runs is recorded even if it is the wrong set, then the latest files
        // are laid out again. The early return keeps the node among those awaited.
        mrNodeList.setActiveRulesRef(node, id);
        resendLatestRules(node);
        return Quarn::eMsgResultHandled;
    }
    // The removal count is tested first, so only a reply that takes the last awaited node off the
    // list announces completion. With two nodes awaited, the first reply leaves one and says
    // nothing, and a later reply from a node not awaited has no effect here.
    if (mtAwaitingActivation.removeAll(node.fullName()) > 0 && mtAwaitingActivation.isEmpty()) {
        wardenLog(eLogLevelInformation, tr("Rules activation completed. All nodes are now running rules set %1i"), id);
        logInfo(QStringLiteral("Rules activation complete. All nodes are now running the latest rules"));
        closeRulesLog();
    }
    return Quarn::eMsgResultHandled;
}

MsgResult RulesManager::handleRulesCheck(Msg const& message)
{
    MachineName const node(message.get(QStringLiteral("Name"), QString()));
    if (node.fullName().isEmpty() || !mrNodeList.contains(node))
        return Quarn::eMsgResultHandled;
    unsigned const running = message.get(QStringLiteral("ActiveRulesId"), 0u);
    unsigned const held = message.get(QStringLiteral("LatestRulesId"), 0u);
    unsigned const thought = mrNodeList.activeRulesRef(node);
    unsigned const active = mrNodeList.networkRules();
    unsigned const latest = mrNodeList.networkLatest();
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Received rules check from" << node.fullName() << "Currently running"
                                                    << running << "Latest copy" << held << "Master thought it had"
                                                    << thought << "Current network active set" << active
                                                    << "Latest distributed" << latest);
    // The node knows best what it runs, so its report replaces the master's record.
    if (running != thought) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Machine" << node.fullName() << ": Rules id mismatch");
        mrNodeList.setActiveRulesRef(node, running);
    }
    bool resendActive = false;
    // A node that runs another set gets the active one again if there are files for it. If there
    // are none but it still runs some set, the resend becomes a request to drop its rules. Running
    // 0 without files is as it should be.
    if (running != active) {
        if (RulesDir::hasFiles(msActiveDir + QLatin1Char('/') + node.fullName())) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << node.fullName() << "is out of date. Newer rules active on network");
            resendActive = true;
        } else if (running != 0) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << node.fullName()
                                                           << "has rules, but newer active on network have none for this node");
            resendActive = true;
        }
    }
    bool resendLatest = false;
    // Applies only between distribution and promotion, while the latest id is greater than the
    // active one. Once the two are equal, the comparison with the active set above is enough.
    if (held != latest && active < latest) {
        if (RulesDir::hasFiles(msLatestDir + QLatin1Char('/') + node.fullName())) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "New unactivated rules available");
            mrNodeList.setLatestRulesRef(node, held);
            resendLatest = true;
        } else if (held != 0 && held != active) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << node.fullName()
                                                           << "has unactivated rules, but latset have none for this node");
        }
    }
    // The active set goes first. If its sender is still at work when the latest set comes up,
    // startRulesSender schedules that set on the same record instead of starting a second thread.
    if (resendActive) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Rules check: Resend active rules to" << node.fullName());
        resendActiveRules(node);
    }
    if (resendLatest) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Rules check: Resend latest rules to" << node.fullName());
        mrNodeList.setLatestRulesRef(node, held);
        resendLatestRules(node);
        // resendLatestRules only lays out the files; this message wakes serve, whose check then
        // starts the sender without waiting for the timeout.
        Msg(Quarn::Context::address(), QStringLiteral("NodeMgrSendersCheckPost"), XmlList()).send(false);
    }
    return Quarn::eMsgResultHandled;
}

void RulesManager::resendActiveRules(MachineName const& node)
{
    unsigned const count = unsigned(plainFiles(msActiveDir + QLatin1Char('/') + node.fullName()).size());
    // No active files for the node means there is nothing to transfer, so it is told directly to
    // run without rules.
    if (count == 0) {
        sendActivateRules(node.fullName(), 0, 0);
        return;
    }
    wardenLogWith(eLogLevelInformation, tr("Start RulesSender for %1m to resend %2s active rules files"), node,
                  QString::number(count));
    logInfo(QStringLiteral("Start RulesSender for '") + shortName(node.fullName()) + QStringLiteral("' to resend ") +
            QString::number(count) + QStringLiteral(" active rules files"));
    startRulesSender(node, mrNodeList.networkRules(), count, true);
}

void RulesManager::resendLatestRules(MachineName const& node)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "resendLatestRules to" << node.fullName());
    QString const target = msDistDir + QLatin1Char('/') + node.fullName();
    QString const source = msLatestDir + QLatin1Char('/') + node.fullName();
    {
        std::lock_guard<std::mutex> const lock(RulesSender::distributionLock());
        QDir().mkpath(target);
        for (QString const& file : plainFiles(source)) {
            // Only missing files are copied, so those still waiting in the distribution directory
            // are left alone.
            if (!QFile::exists(target + QLatin1Char('/') + file))
                copyFile(source + QLatin1Char('/') + file, target + QLatin1Char('/') + file);
        }
    }
    if (!plainFiles(target).isEmpty()) {
        // Puts the manager back to work even after a finished distribution, and the countdown of 0
        // lets the next check without running senders start one at once.
        mbIdle = false;
        miCountdown = 0;
    } else {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "No latest files to be re-distributed");
    }
}

void RulesManager::distributionComplete()
{
    // Must come first: the promotion inside it writes the summary that is logged next. If the set
    // is already active, the promotion returns early and the existing summary is used.
    activateUpdatedNodes();
    wardenLogWith(eLogLevelInformation, tr("Rules distribution complete. %1p"), Quarn::PlainText(readSummary()));
    if (moOrigin.isValid()) {
        XmlList body = newList();
        // One counted error is enough for a false status, even though all nodes may have been
        // served in the end.
        body.set(QStringLiteral("RDStatus"), muiErrorCount == 0, XmlList::eSetModify);
        body.set(QStringLiteral("RDErrorCount"), muiErrorCount, XmlList::eSetModify);
        body.set(QStringLiteral("RCWarningCount"), muiWarningCount, XmlList::eSetModify);
        Msg(moOrigin, QStringLiteral("RDFinished"), body).send(true);
    }
    // From here checkSenders returns at once and serve no longer uses the timed wait. The log file
    // stays open, since activation replies are still to come; the last awaited one closes it.
    mbIdle = true;
}
