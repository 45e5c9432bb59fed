/*
 * Keeps what the node manager knows about one machine, either a node or an agentless system. The
 * constructors fill it from a machines list entry or from given details, and on request
 * setCapabilities and checkRules add what the machine may do and which rules it has, both read
 * from files. Those flags are snapshots: they change only when the two methods run again or the
 * authorization is withdrawn. Messages that wait for an answer from the hub are parked here and
 * sent or discarded when it arrives.
 */
#include "nodewarden/machinestate.h"

#include "nodewarden/listtext.h"
#include "nodewarden/nodelist.h"
#include "nodewarden/profile.h"
#include "nodewarden/wardenlog.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

using Quarn::MachineName;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const NAME = QStringLiteral("Name");
QString const NET_DETAILS = QStringLiteral("NetDetails");
QString const AGENTLESS_DETAILS = QStringLiteral("AgentlessDetails");
QString const AUTHORIZED_ITEM = QStringLiteral("Authorized");
QString const REPLAY_STREAM = QStringLiteral("ReplayStream");
QString const FORWARD_STREAM = QStringLiteral("ForwardStream");
QString const POLICIES = QStringLiteral("Policies");
QString const FILTER_RULES_FILE = QStringLiteral("filterrules.cfg");
QString const BATCH_RULES_FILE = QStringLiteral("batchrules.cfg");
qint64 const MAXIMUM_LINE = 1024;

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

XmlList listOf(XmlList const& list, QString const& name)
{
    XmlList out = emptyList();
    list.get(out, name);
    return out;
}

XmlList listOf(XmlListIterator const& it, QString const& name)
{
    XmlListIterator const inner = it.listIterator(name);
    if (inner.isNull() || inner.type() != XmlList::eTypeList)
        return emptyList();
    return inner.getXmlList();
}

bool hasList(XmlList const& list, QString const& name)
{
    XmlListIterator const it = list.first(name);
    return !it.isNull() && it.type() == XmlList::eTypeList;
}

// A missing item, or one of another type, leaves out untouched, so the value the caller set
// beforehand stands as the default. readUint works the same way and accepts only the unsigned
// 32-bit type.
bool readBool(XmlList const& list, QString const& name, bool& out)
{
    XmlListIterator const it = list.first(name);
    if (it.isNull() || it.type() != XmlList::eTypeBool)
        return false;
    out = it.getBool();
    return true;
}

bool readUint(XmlList const& list, QString const& name, unsigned& out)
{
    XmlListIterator const it = list.first(name);
    if (it.isNull() || it.type() != XmlList::eTypeUint32)
        return false;
    out = it.getUint32();
    return true;
}

// Works on a clone, so the caller's list keeps its name. The loop is there because a list may hold
// several items with the same name.
XmlList withoutName(XmlList const& details)
{
    XmlList copy = details.clone();
    while (!copy.first(NAME).isNull())
        copy.remove(NAME);
    return copy;
}

// A rules file with one rule per line: some line starts with "operation=".
// Only the first 1024 characters of a line count; the rest of a longer line
// is skipped rather than read as lines of its own.
bool lineFileHasRules(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "No filter rules file:" << path);
        return false;
    }
    bool atLineStart = true;
    while (!file.atEnd()) {
        QByteArray const chunk = file.readLine(MAXIMUM_LINE + 1);
        // An empty chunk before the end of the file means that reading failed; without the break
        // the loop would never finish.
        if (chunk.isEmpty())
            break;
        if (atLineStart && chunk.startsWith("operation="))
            return true;
        // A chunk without a line end is followed by the rest of the same line, which must not be
        // tested. Of a line with 3000 characters, read in three chunks, only the first is
        // compared.
        atLineStart = chunk.endsWith('\n');
    }
    return false;
}

bool nonEmptyString(XmlListIterator const& stream, QString const& name)
{
    XmlListIterator const it = stream.listIterator(name);
    return !it.isNull() && it.type() == XmlList::eTypeString && !it.getString().isEmpty();
}

bool nonEmptyList(XmlListIterator const& stream, QString const& name)
{
    XmlListIterator const it = stream.listIterator(name);
    return !it.isNull() && it.type() == XmlList::eTypeList && !it.getXmlList().isEmpty();
}

} // namespace

QString const MachineState::UNKNOWN = QStringLiteral("Unknown");
QString const MachineState::CONNECTED = QStringLiteral("Connected");
QString const MachineState::AUTHORIZED = QStringLiteral("Authorized");
QString const MachineState::UNAUTHORIZED = QStringLiteral("Unauthorized");

// The other constructors start from these values, and mbValid stays false until they have accepted
// their input. mbFilterAvailable starts as true, so a remote node whose entry lacks the item
// counts as having its filter available.
MachineState::MachineState()
    : mbValid(false), miKind(eKindNode), mbIsLocal(false), msHubState(UNKNOWN), mbFilterAvailable(true),
      moNetDetails(emptyList()), moAgentlessDetails(emptyList()), mbAuthorized(false), mbHasRules(false),
      mbFilterRules(false), mbBatchRules(false), mbMirrorRules(false), mbRepositoryRules(false), mbBackupRules(false),
      mbForwardRules(false), mbCanFilter(false), mbCanMirror(false), mbCanRepository(false), mbCanBackup(false),
      mbCanDisasterRecovery(false), muiActiveRules(0), muiLatestRules(0), muiNetworkRules(0), muiNetworkLatest(0),
      muiReqdByRules(0), msVersion(QCoreApplication::translate("MachineState", "No Information")), mpoOwner(nullptr)
{
}

// An entry without a name, or a remote one with neither kind of address details, is logged and
// leaves the object invalid; the local machine needs no address. If an entry has both kinds of
// details, the net details win and the machine is a node.
MachineState::MachineState(XmlList const& entry, bool refresh, NodeList* owner) : MachineState()
{
    mpoOwner = owner;
    QString name;
    if (!entry.get(name, NAME) || name.isEmpty()) {
        wardenLog(eLogLevelWarning, QCoreApplication::translate("NodeList", "Machines list contains entry with no node name"));
        return;
    }
    moName = MachineName(name);
    if (mpoOwner != nullptr && moName == mpoOwner->localName()) {
        mbIsLocal = true;
        msHubState = CONNECTED;
    }
    bool const hasNet = hasList(entry, NET_DETAILS);
    bool const hasAgentless = !hasNet && hasList(entry, AGENTLESS_DETAILS);
    if (!hasNet && !hasAgentless && !mbIsLocal) {
        wardenLog(eLogLevelWarning,
                  QCoreApplication::translate("NodeList", "Machines list contains entry for %1m with no node address"),
                  moName);
        return;
    }
    if (hasNet)
        moNetDetails = withoutName(listOf(entry, NET_DETAILS));
    if (hasAgentless) {
        miKind = eKindAgentless;
        moAgentlessDetails = listOf(entry, AGENTLESS_DETAILS);
        if (!readBool(entry, AUTHORIZED_ITEM, mbAuthorized))
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to read authorization state for" << name);
    } else {
        if (mbIsLocal) {
            // The local machine's authorization comes from its own profile and not from the list
            // entry. mbIsLocal is only set when there is an owner, so the pointer is valid here.
            mbAuthorized = mpoOwner->profile().authorized();
            mbFilterAvailable = false;
        } else {
            if (!readBool(entry, AUTHORIZED_ITEM, mbAuthorized))
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to read authorization state for" << name);
            if (!readBool(entry, QStringLiteral("FilterAvailable"), mbFilterAvailable))
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to read filter available state for" << name);
        }
        if (!readUint(entry, QStringLiteral("ActiveRules"), muiActiveRules))
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "No active rules for" << name);
        // For the local machine a rules id counts only while its directory exists: with
        // ActiveRules 42 and no directory for 42, the id goes back to 0. The ids of other nodes
        // are taken as listed.
        if (mbIsLocal && muiActiveRules != 0 && !QFileInfo(Quarn::FixedPath::rules(muiActiveRules)).isDir())
            muiActiveRules = 0;
        if (!readUint(entry, QStringLiteral("LatestRules"), muiLatestRules))
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "No latest rules for" << name);
        if (mbIsLocal && muiLatestRules != 0 && !QFileInfo(Quarn::FixedPath::rules(muiLatestRules)).isDir())
            muiLatestRules = 0;
        if (mbIsLocal) {
            readUint(entry, QStringLiteral("NetworkRules"), muiNetworkRules);
            readUint(entry, QStringLiteral("NetworkLatest"), muiNetworkLatest);
        } else {
            readUint(entry, QStringLiteral("ReqdByRules"), muiReqdByRules);
        }
    }
    if (refresh) {
        // Both calls need the name, the kind, the local flag and the agentless details, so they
        // come after all of these are set. Neither looks at mbValid.
        setCapabilities();
        checkRules();
    }
    mbValid = true;
}

// Builds the state from details already at hand. A kind out of range or an empty name leaves the
// object invalid. No authorization or active rules id is passed in, so these keep their defaults,
// and reqdByRules is ignored for the local machine.
MachineState::MachineState(MachineName const& name, XmlList const& details, int kind, unsigned reqdByRules,
                           bool refresh, NodeList* owner)
    : MachineState()
{
    mpoOwner = owner;
    moName = name;
    miKind = kind;
    if (kind < eKindNode || kind > eKindAgentless || name.fullName().isEmpty())
        return;
    if (kind == eKindAgentless)
        moAgentlessDetails = details.clone();
    else
        moNetDetails = withoutName(details);
    if (mpoOwner != nullptr && moName == mpoOwner->localName()) {
        mbIsLocal = true;
        msHubState = CONNECTED;
        mbFilterAvailable = false;
    } else {
        muiReqdByRules = reqdByRules;
    }
    mbValid = true;
    if (refresh) {
        setCapabilities();
        checkRules();
    }
}

void MachineState::clearRules()
{
    mbHasRules = false;
    mbFilterRules = false;
    mbBatchRules = false;
    mbMirrorRules = false;
    mbRepositoryRules = false;
    mbBackupRules = false;
    mbForwardRules = false;
}

// Withdrawing the authorization clears the rule flags and both rules ids, whatever refresh says,
// but leaves the capabilities alone. Authorizing again with refresh reads the flags from the files
// once more; the ids stay 0 until they are set elsewhere. An invalid machine is left unchanged.
void MachineState::setAuthorized(bool authorized, bool refresh)
{
    if (!mbValid) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Attemnpted to (de)authorize invalid machine");
        return;
    }
    if (authorized) {
        mbAuthorized = true;
        if (refresh) {
            setCapabilities();
            checkRules();
        }
        return;
    }
    mbAuthorized = false;
    clearRules();
    muiActiveRules = 0;
    muiLatestRules = 0;
}

void MachineState::setCapabilities()
{
    // An agentless machine has no profile to read, so its type alone decides: a remote file system
    // can only be filtered, a cloud store can only serve as a repository. Any other type leaves
    // the flags as they were.
    if (miKind == eKindAgentless) {
        QString type;
        moAgentlessDetails.get(type, QStringLiteral("Type"));
        if (type == QLatin1String("RemoteFileSystem")) {
            mbCanFilter = true;
            mbCanMirror = mbCanRepository = mbCanBackup = mbCanDisasterRecovery = false;
        } else if (type == QLatin1String("Nirvanix") || type == QLatin1String("AmazonS3")) {
            mbCanRepository = true;
            mbCanFilter = mbCanMirror = mbCanBackup = mbCanDisasterRecovery = false;
        }
        return;
    }
    QString const path = mbIsLocal ? Quarn::FixedPath::config() + QStringLiteral("/profile.cfg")
                                   : Quarn::FixedPath::masterProfile(moName.fullName());
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "setCapabilities in" << path);
    // Read as a plain list: the node's profile is only looked at here.
    Quarn::Config const profile(path, QString());
    XmlList const stanza = listOf(profile, QStringLiteral("Quarn"));
    // The value starts as false, so a capability whose section has no boolean "Allowed" item
    // counts as not allowed.
    auto const allowed = [&stanza](char const* name) {
        bool value = false;
        readBool(listOf(stanza, QString::fromLatin1(name)), QStringLiteral("Allowed"), value);
        return value;
    };
    mbCanFilter = allowed("Filter");
    mbCanMirror = allowed("Mirror");
    mbCanRepository = allowed("Repository");
    mbCanBackup = allowed("Backup");
    mbCanDisasterRecovery = allowed("DisasterRecovery");
    // Reset before the lookup, so that a profile without a version does not leave the text of an
    // earlier read standing.
    msVersion = QCoreApplication::translate("MachineState", "No Information");
    QString version;
    if (profile.get(version, QStringLiteral("Version")))
        msVersion = version;
    else
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get version string" << path);
}

void MachineState::checkRules()
{
    if (miKind == eKindAgentless) {
        mbFilterRules = false;
        mbBatchRules = false;
        XmlList const configuration = listOf(moAgentlessDetails, QStringLiteral("Configuration"));
        QString proxy;
        // Batch rules for an agentless machine lie with its proxy, in a file named after this
        // machine in the proxy's active rules directory. The file only has to exist; its lines are
        // not read. Without an owner, or with a proxy the owner does not know, the flag stays
        // false.
        if (configuration.get(proxy, QStringLiteral("proxyName")) && !proxy.isEmpty() && mpoOwner != nullptr &&
            mpoOwner->containsLocked(MachineName(proxy))) {
            mbBatchRules = QFileInfo::exists(Quarn::FixedPath::masterRulesActive(proxy) + QLatin1Char('/') +
                                             moName.fullName() + QStringLiteral(".cfg"));
        }
        mbMirrorRules = mbBackupRules = mbForwardRules = mbRepositoryRules = false;
        mbFilterAvailable = false;
        QDir const active(Quarn::FixedPath::masterRulesActive());
        QString const store = moName.nodeName();
        // A cloud store is named as a target in the rules of other nodes, so the replay rules in
        // every active directory are searched. One stream whose "CloudStore" equals nodeName() is
        // enough. The flag was cleared above and is only ever set in this loop, so a later
        // directory cannot undo a match.
        for (QFileInfo const& sub : active.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
            QString const file = sub.absoluteFilePath() + QStringLiteral("/replayrules.cfg");
            if (!QFileInfo(file).isFile()) {
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "No replayrules.cfg in:" << sub.absoluteFilePath());
                continue;
            }
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Checkiing replayrules.cfg in:" << sub.absoluteFilePath()
                                                            << "for cloud rules for" << moName.fullName());
            Quarn::Config const rules(file, QString());
            for (XmlListIterator it = rules.first(REPLAY_STREAM); !it.isNull(); it.next(REPLAY_STREAM)) {
                XmlList const cloud = listOf(it, QStringLiteral("Cloud"));
                QString cloudStore;
                if (cloud.get(cloudStore, QStringLiteral("CloudStore")) && cloudStore == store)
                    mbRepositoryRules = true;
            }
        }
        mbHasRules = mbBatchRules || mbRepositoryRules;
        return;
    }
    QString const directory = Quarn::FixedPath::masterRulesActive(moName.fullName());
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Get actualisites for" << moName.fullName() << "from"
                                                    << directory);
    // Cleared before the directory check, so that a node whose active rules directory is gone ends
    // up with no rules rather than the old flags.
    clearRules();
    if (!QFileInfo(directory).isDir())
        return;
    auto const file = [&directory](QString const& name) { return directory + QLatin1Char('/') + name; };
    if (QFileInfo(file(FILTER_RULES_FILE)).isFile())
        mbFilterRules = rulesFileHasRules(file(FILTER_RULES_FILE), QString());
    if (QFileInfo(file(BATCH_RULES_FILE)).isFile())
        mbBatchRules = rulesFileHasRules(file(BATCH_RULES_FILE), QString());
    QString const replay = file(QStringLiteral("replayrules.cfg"));
    if (QFileInfo(replay).isFile()) {
        mbMirrorRules = rulesFileHasRules(replay, QStringLiteral("Mirror"));
        mbRepositoryRules = rulesFileHasRules(replay, QStringLiteral("Repository"));
        mbBackupRules = rulesFileHasRules(replay, QStringLiteral("BackupStream"));
    }
    QString const forward = file(QStringLiteral("forwardrules.cfg"));
    if (QFileInfo(forward).isFile())
        mbForwardRules = rulesFileHasRules(forward, FORWARD_STREAM);
    mbHasRules = mbFilterRules || mbBatchRules || mbMirrorRules || mbRepositoryRules || mbBackupRules || mbForwardRules;
}

// The file name, not the caller, decides how the file is read: the filter and batch files line by
// line, the others as lists. For the line files, stream only appears in the trace. A file that is
// missing or cannot be loaded counts as having no rules.
bool MachineState::rulesFileHasRules(QString const& path, QString const& stream)
{
    QString const fileName = QFileInfo(path).fileName();
    bool result = false;
    if (fileName == FILTER_RULES_FILE || fileName == BATCH_RULES_FILE) {
        result = lineFileHasRules(path);
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Filter rules file" << path << "contains"
                                                        << (result ? "rules" : "no rules") << stream);
        return result;
    }
    Quarn::Config const rules(path, QString());
    if (!rules.isValid() || !QFileInfo(path).isFile()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to load rules file:" << path);
        return false;
    }
    if (stream == FORWARD_STREAM) {
        for (XmlListIterator it = rules.first(FORWARD_STREAM); !it.isNull() && !result; it.next(FORWARD_STREAM)) {
            // A forward stream counts only when its policies, sources and targets are all filled.
            // The type is tested first, because the other tests look inside the item as a list.
            result = it.type() == XmlList::eTypeList && nonEmptyList(it, POLICIES) &&
                     nonEmptyList(it, QStringLiteral("SourceMachines")) &&
                     nonEmptyList(it, QStringLiteral("TargetMachines"));
        }
    } else {
        for (XmlListIterator it = rules.first(REPLAY_STREAM); !it.isNull() && !result; it.next(REPLAY_STREAM)) {
            if (it.type() != XmlList::eTypeList)
                continue;
            // A replay stream is of the wanted kind when it has a non-empty string under that
            // name: for "Mirror" it needs such an item as well as policies and sources. The first
            // complete stream ends the loop.
            bool const named = !stream.isEmpty() && nonEmptyString(it, stream);
            bool const policies = nonEmptyList(it, POLICIES);
            bool const sources = nonEmptyList(it, QStringLiteral("SourceMachine"));
            if (!named || !policies || !sources)
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "????" << listText(it.getXmlList()));
            result = named && policies && sources;
        }
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "XML Rules file" << path << "contains"
                                                    << (result ? "rules" : "no rules") << stream);
    return result;
}

// An id of 0 is ignored, so a value once set can be replaced but not reset this way. The local
// machine keeps 0.
void MachineState::setReqdByRules(unsigned id)
{
    if (id != 0 && !mbIsLocal)
        muiReqdByRules = id;
}

void MachineState::setNetDetails(XmlList const& details)
{
    if (mbValid)
        moNetDetails = withoutName(details);
}

// setCapabilities and checkRules read the type and the proxy from this list, so their flags match
// the new details only after they have run again.
void MachineState::setAgentlessDetails(XmlList const& details)
{
    if (mbValid)
        moAgentlessDetails = details.clone();
}

// A machine that is unauthorized at the hub is visible but not reachable; one in the unknown state
// is neither.
bool MachineState::isReachable() const
{
    return msHubState == AUTHORIZED || msHubState == CONNECTED;
}

bool MachineState::isVisible() const
{
    return msHubState == AUTHORIZED || msHubState == UNAUTHORIZED || msHubState == CONNECTED;
}

void MachineState::addPendingMessage(QString const& awaited, Quarn::Msg const& message, bool onlyOnSuccess)
{
    if (!mbValid || !message.isValid())
        return;
    unsigned const now = static_cast<unsigned>(QDateTime::currentSecsSinceEpoch());
    mtPending.append(PendingMessage{awaited, message, onlyOnSuccess, now});
}

// Settles each message that waits for the named answer: it is sent unless it depends on success
// and the answer was a failure, in which case it is dropped. Either way it leaves the list, so an
// answer settles a message once. Messages waiting for other names stay in their order.
void MachineState::checkMsgsOnHubResponse(QString const& name, bool success)
{
    QList<PendingMessage> kept;
    QList<PendingMessage> due;
    for (PendingMessage const& record : std::as_const(mtPending)) {
        if (record.msAwaited == name)
            due.append(record);
        else
            kept.append(record);
    }
    // The list is replaced before the first message is sent. Whatever a send may do to mtPending
    // then does not disturb the loop, which runs over its own copy, and cannot find the same
    // messages there again.
    mtPending = kept;
    for (PendingMessage const& record : due) {
        if (!record.mbOnlyOnSuccess || success) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "checkMsgsOnHubResponse sending message"
                                                            << record.moMessage.name());
            record.moMessage.send(false);
        } else {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "checkMsgsOnHubResponse deleting message"
                                                            << record.moMessage.name() << "SendIfSuccessful:"
                                                            << record.mbOnlyOnSuccess);
        }
    }
}
