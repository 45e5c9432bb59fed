/*
 * Turns repository events into catalogue records and into work for the writer pool. File events
 * are appended to the store's open event list; a snapshot event goes through processSnapshotEvent,
 * which settles whether a resync snapshot is kept, commits the snapshot record, then closes the
 * event file where needed and queues the item. The policy chosen for a resync snapshot is held in
 * mpoRpoCheck, so processResyncSnapshot has to run before the record, update and queue steps ask
 * policyInfo() for it.
 */
#include "replication/catalogstore/service/snapshot/snapshot.h"

#include "replication/catalogstore/classificationtags.h"
#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/mddbindexconfig.h"
#include "replication/catalogstore/retirement/retirement.h"
#include "replication/common/alignedpackbuffer.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFileInfo>
#include <QtEndian>

#include <boost/make_shared.hpp>

#define SNAPSHOT_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

QString const STORE_CONTEXT = QStringLiteral("CatalogStore");
QString const REPOSITORY_REQUEST = QStringLiteral("MdsReposMsgMsg");
QString const REPOSITORY_REPLY = QStringLiteral("MdsReposMsgReply");
QString const RESYNC_COOKIE = QStringLiteral("resync-update");
// Byte offsets of two adjacent little-endian 32-bit fields in the raw event header. A record must
// be at least HEADER_SIZE long before either is read.
unsigned const RULE_COUNT_OFFSET = 84;
unsigned const OBJECT_STATE_OFFSET = 88;
// The object state of an event the repository tells the catalogue to leave
// out of the snapshot's event file.
unsigned const STATE_NOT_RECORDED = 2;

// The operands are streamed after the text, value before number, to fill its placeholder: "%1i"
// goes with number, "%1s" with value. Without a logging object the call does nothing, so callers
// need no check.
void logFailure(QString const& text, QString const* value = nullptr, int const* number = nullptr)
{
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging == nullptr)
        return;
    logging->initialiseMessage(Service::LOG_CATEGORY, eLogLevelFailure, Quarn::Log::Attributes()) << text;
    if (value != nullptr)
        *logging << *value;
    if (number != nullptr)
        *logging << *number;
    logging->sendMessage();
}

// The QByteArray constructor copies the bytes, so the result outlives the pack buffer, which is a
// local in each caller.
QByteArray bytesOf(AlignedPackBuffer& buffer)
{
    Quarn::Extent const extent = buffer.extent();
    return QByteArray(extent.data(), static_cast<qsizetype>(extent.size()));
}

} // namespace

// ---- WriterPool ----------------------------------------------------------------

unsigned int WriterPool::key(Quarn::XmlList const& body)
{
    // A body without a readable "Id" gives key 0.
    unsigned int id = 0;
    if (!body.get(id, QStringLiteral("Id")))
        id = 0;
    return id;
}

bool WriterPool::eventRunnable(RecPtr&, bool inProgress)
{
    // A store with a writer at work has to wait, so two writers do not take items from one store's
    // queue at once. The record itself plays no part in the choice.
    return !inProgress;
}

// ---- Snapshot ------------------------------------------------------------------

Snapshot::Snapshot()
    : QueuedService(1, Quarn::FixedPath::catalogStoreSnap(), eSnapshotDb), mpoRpoCheck(boost::make_shared<RpoCheck>())
{
}

Snapshot::~Snapshot()
{
    mpoRpoCheck.reset();
}

// Snapshot records are already committed one by one in writeSnapshotRecord; checkFreeze calls this
// so that nothing is left pending on the connection when the service reports itself frozen.
bool Snapshot::commitAll()
{
    moDb.commit();
    return true;
}

void Snapshot::checkFreeze()
{
    SNAPSHOT_TRACE(TraceDebug, << "IN:" << "Snapshot::checkFreeze");
    // A freeze waits until the children are frozen too. The commit comes before frozen(), because
    // from that report on the data is expected to stand still; the thread then blocks until the
    // thaw.
    if (state() == CMFreezing && childrenFrozen()) {
        commitAll();
        frozen();
        waitForThaw();
    }
    SNAPSHOT_TRACE(TraceDebug, << "OUT:");
}

// A configured 0 counts as not set: MaxSnapWriterThreads of 0, or none at all, gives the 10 of
// DEFAULT_WRITERS, while 4 gives 4.
unsigned Snapshot::configValue(QString const& key, unsigned fallback) const
{
    unsigned value = 0;
    if (!moConfig.get(value, key) || value == 0)
        return fallback;
    return value;
}

unsigned int Snapshot::maxThreads()
{
    return configValue(QStringLiteral("MaxSnapWriterThreads"), DEFAULT_WRITERS);
}

unsigned int Snapshot::maxErrors()
{
    return configValue(QStringLiteral("MaxSnapQueueErrors"), DEFAULT_ERRORS);
}

// Each event belongs to one record, that of its store. The same number is what loadEventFiles
// reads back from the file names, so restored and new events meet in one record.
bool Snapshot::eventKey(QList<unsigned int>& keys, MdEvent const& event)
{
    keys.append(event.storeId());
    return true;
}

// Rebuilds the store records from the queue files left in the directory, so that their waiting
// snapshots are found again. A missing directory means there is nothing to restore and is a
// success.
bool Snapshot::loadEventFiles()
{
    SNAPSHOT_TRACE(TraceDebug, << "loadEventFiles");
    QDir const directory(msQueueDirectory);
    if (!directory.exists())
        return true;
    QStringList const names =
        directory.entryList({QStringLiteral("queued_snaps_*")}, QDir::Files | QDir::NoDotAndDotDot);
    QList<unsigned> added;
    for (QString const& name : names) {
        // State files share the name pattern of the queues but are not data files, so one of them
        // alone does not bring a store record to life.
        if (name.section(QLatin1Char('.'), -1) == QLatin1String("state"))
            continue;
        // The key is the third part between underscores, before the first dot: "queued_snaps_17.5"
        // gives "queued_snaps_17" and then 17. A name whose third part is not a number is skipped.
        QString const base = name.section(QLatin1Char('.'), 0, 0);
        bool ok = false;
        unsigned const key = base.section(QLatin1Char('_'), 2, 2).toUInt(&ok);
        if (!ok)
            continue;
        SNAPSHOT_TRACE(TraceDebug, << "Found existing snapshot event file" << name << "replay id" << key);
        // One record per store, however many data files its queue has.
        if (added.contains(key))
            continue;
        added.append(key);
        mpoServiceRecs->add(key);
    }
    return true;
}

// Sorts an event by type: snapshot events go on to processSnapshotEvent, file events go to the
// store's event list, and types this service does not expect are refused with false, except
// deduped snapshots, which are passed over with true.
bool Snapshot::processEvent(MdEvent& event, boost::shared_ptr<StoreRec>& rec, Quarn::Buffer&)
{
    int const type = event.eventType();
    switch (type) {
    case MdEvent::eUnknown:
        SNAPSHOT_TRACE(TraceAlways, << "Unexpected unknown repository event");
        return false;
    case MdEvent::eVersion:
    case MdEvent::eVersionResync:
    case MdEvent::eVersionReleased:
    case MdEvent::eVersionDeduped:
    case MdEvent::eVersionWeak:
        SNAPSHOT_TRACE(TraceAlways, << "Snapshot service is not expecting version events");
        return false;
    case MdEvent::eSnapshot:
    case MdEvent::eSnapshotUser:
    case MdEvent::eSnapshotResync:
    case MdEvent::eDeleteSnapshot:
        SNAPSHOT_TRACE(TraceTesting, << "Snapshot event received, queueing to store record");
        return processSnapshotEvent(event, rec);
    case MdEvent::eNewFile:
    case MdEvent::eCopyFile:
    case MdEvent::eDeleteFile:
    case MdEvent::eRenameFile: {
        QByteArray const& record = event.record();
        // The size test guards the read at offset 88; a shorter record is not examined and goes on
        // to the write. An event marked as not recorded returns true, as it has been dealt with,
        // and is not counted.
        if (record.size() >= static_cast<qsizetype>(MdEvent::HEADER_SIZE) &&
            qFromLittleEndian<quint32>(record.constData() + OBJECT_STATE_OFFSET) == STATE_NOT_RECORDED)
            return true;
        boost::shared_ptr<Quarn::PagedList> const list = rec->eventList();
        if (!list || !list->write(record)) {
            SNAPSHOT_TRACE(TraceAlways, << "Failed to write event file record");
            return false;
        }
        // Counted only after a successful write, so left-out and failed events do not raise the
        // number.
        ++rec->miEventCount;
        return true;
    }
    case MdEvent::eSnapshotDeduped:
        SNAPSHOT_TRACE(TraceVerbose, << "Snapshot service is not expecting deduped events");
        return true;
    case MdEvent::eDeleteStore:
        SNAPSHOT_TRACE(TraceAlways, << "Snapshot service is not expecting delete store" << "or snapshot events");
        return false;
    default:
        return false;
    }
}

// Handles one snapshot event from check to queue. For a resync snapshot the policy and operation
// are replaced by those the recovery point check chose; other snapshots keep the ones in the
// event.
bool Snapshot::processSnapshotEvent(MdEvent const& event, boost::shared_ptr<StoreRec>& rec)
{
    SNAPSHOT_TRACE(TraceTesting, << "IN:" << "Snapshot::processSnapshotEvent" << "Store id" << rec->key() << "sequence"
                                 << event.sequence() << "event type" << event.eventType());
    // Refused before anything is written, since the sequence is handed to churnEventFile when the
    // event file is closed.
    if (event.sequence() == 0) {
        SNAPSHOT_TRACE(TraceAlways, << "Invalid event sequence number 0");
        return false;
    }
    QByteArray const& data = event.record();
    // A deletion writes no snapshot record and closes no event file here, so it leaves before the
    // steps below and is just queued.
    if (event.eventType() == MdEvent::eDeleteSnapshot)
        return queueDeleteSnapshot(DeleteSnapshotEvent(data.constData(), static_cast<unsigned>(data.size())), rec);
    SnapshotEvent const snapshot(data.constData(), static_cast<unsigned>(data.size()));
    if (!snapshot.isValid()) {
        SNAPSHOT_TRACE(TraceAlways, << "Invalid snapshot event");
        return false;
    }
    unsigned policyId = snapshot.policyId();
    unsigned opId = snapshot.opId();
    // There must be no return between this call and setProcessing(false) below, or the service
    // would go on counting as busy; failures are therefore carried in result.
    setProcessing(true);
    bool result = true;
    bool handled = false;
    if (snapshot.eventType() == MdEvent::eSnapshotResync) {
        if (!processResyncSnapshot(snapshot)) {
            // The repository was asked to release the snapshot: no record is written, nothing is
            // queued, the event file stays open and the event counts as a success.
            handled = true;
        } else {
            QString name;
            mpoRpoCheck->policyInfo(policyId, name, opId);
        }
    }
    if (!handled) {
        // Uses the replaced ids for a resync snapshot. The answer decides two things: the IsBackup
        // field of the record and whether the event file is closed.
        int const type = moRules.snapshotDataOpType(policyId, opId);
        bool const isCdp = type == DisDataOp::eCdp;
        // The record comes first: if it cannot be written, the snapshot is not queued and the
        // event file stays open, still collecting.
        if (!writeSnapshotRecord(snapshot, !isCdp)) {
            SNAPSHOT_TRACE(TraceAlways, << "Failed to write snapshot record for store " << snapshot.storeId()
                                        << "instance:" << snapshot.instance());
            int const store = static_cast<int>(snapshot.storeId());
            logFailure(QStringLiteral("Failed to write snapshot record for store %1i"), nullptr, &store);
            result = false;
        } else {
            result = queueSnapshot(snapshot, isCdp, rec, policyId, opId);
        }
    }
    setProcessing(false);
    // A freeze asked for while the event was in hand is taken up here, after the busy mark is
    // gone.
    checkFreeze();
    return result;
}

// Returns true when the snapshot is kept and false when it is retired. It is kept if the check
// could not start although snapshot operations exist, if check() finds a missed recovery point, or
// if the walk failed. It is retired if the check ran through and found nothing, or if there are no
// snapshot operations at all.
bool Snapshot::processResyncSnapshot(SnapshotEvent const& event)
{
    if (event.eventType() != MdEvent::eSnapshotResync)
        SNAPSHOT_TRACE(TraceAlways, << "Error: `eRepEventSnapshotResync == roSnapEvent.eventType()' failed.");
    bool const reset = mpoRpoCheck->reset(event);
    if (!reset && !mpoRpoCheck->noSnapshotOperations()) {
        // Rules or policies that cannot be read decide nothing: the
        // snapshot is kept rather than its data released.
        SNAPSHOT_TRACE(TraceAlways, << "Rpo check cannot start, resync snapshot kept");
        updateResyncSnapshot(event);
        return true;
    }
    if (reset) {
        // An incomplete walk proves nothing about the recovery points, so it is treated like a
        // discrepancy and the snapshot stays.
        if (!mpoRpoCheck->check(*this) || mpoRpoCheck->walkFailed()) {
            updateResyncSnapshot(event);
            return true;
        }
        SNAPSHOT_TRACE(TraceDebug, << "Rpo check found no discrepancies, retire" << "repository snapshot resync object");
    } else {
        SNAPSHOT_TRACE(TraceDebug, << "Rpo check reset failed, could be version only,"
                                   << "retire repository snapshot resync object");
    }
    // Held in a local so that the raw pointer passed on stays valid throughout the call.
    QByteArray const handle = event.objectHandle();
    Retirement().retireRepositoryObject(*this, reinterpret_cast<unsigned char const*>(handle.constData()));
    return false;
}

// Builds the message at fixed offsets: operation at 0, handle at 4 to 35, then three 32-bit
// numbers at 36, 40 and 44, the flag at 48 and the label from 49.
QByteArray Snapshot::resyncUpdate(QByteArray const& handle, unsigned policyId, unsigned opId, unsigned ruleSet,
                                  bool notCdp, QString const& label)
{
    QByteArray const text = label.toUtf8();
    // Filled with zeros, which also supply the end of the label: "Gold" makes 56 bytes, with the
    // text at 49 to 52 and zeros at 53 to 55.
    QByteArray bytes(52 + text.size(), '\0');
    qToLittleEndian<quint32>(RESYNC_UPDATE, bytes.data());
    // Cut or padded to exactly 32 bytes, because a replacement of another length would shift every
    // field behind it.
    bytes.replace(4, 32, handle.left(32).leftJustified(32, '\0'));
    qToLittleEndian<quint32>(policyId, bytes.data() + 36);
    qToLittleEndian<quint32>(opId, bytes.data() + 40);
    qToLittleEndian<quint32>(ruleSet, bytes.data() + 44);
    bytes[48] = notCdp ? 1 : 0;
    bytes.replace(49, text.size(), text);
    return bytes;
}

// Keeps the event's header, changes its type and builds the rest anew from the chosen policy and
// operation. Whatever followed the header in the original record is dropped.
QByteArray Snapshot::rewrittenResync(SnapshotEvent const& event, unsigned policyId, unsigned opId)
{
    QByteArray header = event.record().left(MdEvent::HEADER_SIZE);
    // The event type is the first 32-bit field of the header, so this alone makes readers see a
    // policy snapshot.
    qToLittleEndian<qint32>(MdEvent::eSnapshot, header.data());
    // A rule count other than 0 is only traced; the block is still built, with no rules in it.
    if (qFromLittleEndian<quint32>(header.constData() + RULE_COUNT_OFFSET) != 0)
        SNAPSHOT_TRACE(TraceAlways, << "Error: `0 == ptEvtBuf->uiRuleCount' failed.");
    AlignedPackBuffer buffer;
    buffer.append(header.constData(), static_cast<unsigned>(header.size()));
    buffer.append(policyId);
    buffer.append(opId);
    buffer.append(false);
    buffer.append(static_cast<unsigned>(event.clientTime()));
    buffer.append(static_cast<unsigned>(event.instance()));
    return bytesOf(buffer);
}

QByteArray Snapshot::queueItem(QByteArray const& event, QString const* eventFile)
{
    AlignedPackBuffer item;
    item.append(Quarn::Extent(event.constData(), static_cast<unsigned>(event.size())));
    // Without a file the name is left out altogether rather than packed as an empty string. Cdp
    // snapshots, user snapshots and deletions are queued that way.
    if (eventFile != nullptr)
        item.append(*eventFile);
    return bytesOf(item);
}

// Tells the repository which policy the kept snapshot now belongs to and waits for its answer.
// Nothing is returned: a failure is logged, and the caller keeps and catalogues the snapshot all
// the same.
void Snapshot::updateResyncSnapshot(SnapshotEvent const& event)
{
    unsigned policyId = 0;
    unsigned opId = 0;
    QString name;
    mpoRpoCheck->policyInfo(policyId, name, opId);
    SNAPSHOT_TRACE(TraceDebug, << "IN:" << "Snapshot::updateResyncSnapshot" << "Policy id:" << policyId << "name:" << name
                               << "op id:" << opId);
    QString label = event.label();
    // The event's own label wins; the name of the chosen policy stands in only when the label is
    // empty.
    if (label.isEmpty())
        moRules.policyName(label, policyId);
    SNAPSHOT_TRACE(TraceDebug, << "Update repository policy details," << "policy name/label" << label);
    bool const notCdp = moRules.snapshotDataOpType(policyId, opId) != DisDataOp::eCdp;
    QByteArray const data =
        resyncUpdate(event.objectHandle(), policyId, opId, event.ruleSet(), notCdp, label);
    SNAPSHOT_TRACE(TraceDebug, << "RuleSet" << event.ruleSet() << "PolicyId" << policyId << "OpId" << opId << "label"
                               << label);
    Quarn::XmlList body;
    body.clear();
    body.set(QStringLiteral("msg_data"), data, Quarn::XmlList::eSetModify);
    // Set up before the request is sent, so that a quick reply finds it waiting. The reply is
    // matched by name and cookie, so the request must carry the same cookie.
    ConditionMsgWithCookie answer(*this, REPOSITORY_REPLY, RESYNC_COOKIE);
    Quarn::Msg request(Quarn::MsgAddress(Quarn::Context::machineName(), STORE_CONTEXT, STORE_CONTEXT),
                       REPOSITORY_REQUEST, body);
    request.setCookie(RESYNC_COOKIE);
    SNAPSHOT_TRACE(TraceDebug, << "Sending repository rpo snapshot update message");
    if (!request.send(true)) {
        SNAPSHOT_TRACE(TraceAlways, << "Failed to send repository rpo snapshot update message");
        logFailure(QStringLiteral("Failed to update repository resync snapshot, policy %1s"), &label);
        return;
    }
    SNAPSHOT_TRACE(TraceDebug, << "Waiting for repository message reply");
    // Bounded: a reply that never comes must not hold the service's events.
    Quarn::Msg::wait(answer, miReplyLimitSeconds);
    Quarn::Msg const& reply = answer.message();
    // Stays false unless a valid reply says otherwise, so a timeout and a refusal are logged
    // alike. Only when no usable reply came and the service is stopping is the log entry left out.
    bool success = false;
    if (reply.isValid() && reply.name() == REPOSITORY_REPLY)
        reply.body().get(success, QStringLiteral("msg_success"));
    else if (state() == CMStopping)
        return;
    if (!success) {
        SNAPSHOT_TRACE(TraceAlways, << "Failed to get repository rpo snapshot update message reply");
        logFailure(QStringLiteral("Repository resync snapshot may not have been updated, policy %1s"), &label);
    }
}

// Writes and commits one catalogue record for the snapshot. Returns false, without a commit, when
// the command cannot be added.
bool Snapshot::writeSnapshotRecord(SnapshotEvent const& event, bool isBackup)
{
    SNAPSHOT_TRACE(TraceDebug, << "IN:" << "Snapshot::writeSnapshotRecord" << "Backup:" << isBackup);
    // A connection lost earlier (a server restarted) is made anew.
    if (!moDb.isValid()) {
        moDb.disconnect();
        moDb.indexAndPort(boost::make_shared<ConditionDone>(*this), MdDbIndexConfig(), muiDbKind);
    }
    unsigned const store = event.storeId();
    int const type = event.eventType();
    // The policy name has three sources: the label for a user snapshot, the check's choice for a
    // resync snapshot, and the rules for the rest. An id the rules do not know gives an empty
    // name, not a failure.
    QString policy;
    if (type == MdEvent::eSnapshotUser) {
        policy = event.label();
    } else if (type == MdEvent::eSnapshotResync) {
        unsigned policyId = 0;
        unsigned opId = 0;
        mpoRpoCheck->policyInfo(policyId, policy, opId);
    } else if (!moRules.policyName(policy, event.policyId())) {
        policy.clear();
    }
    Quarn::LuceneComm::Command& command = moDb.command();
    // The command object belongs to the connection and is used again, so it is replaced by a fresh
    // one; otherwise fields of the previous record would be carried into this one.
    command = Quarn::LuceneComm::Command(MdDbFields().fieldOptions(muiDbKind));
    command.addField(QStringLiteral("PolicyName"), policy, QString());
    command.addField(QStringLiteral("RecordType"),
                     static_cast<unsigned>(type == MdEvent::eSnapshotUser ? MdDbFields::eUserSnapshot
                                                                          : MdDbFields::eSnapshot),
                     QString());
    command.addField(QStringLiteral("StoreId"), store, QString());
    command.addField(QStringLiteral("StoreName"), moRules.storeName(store), QString());
    command.addField(QStringLiteral("Instance"), static_cast<unsigned>(event.instance()), QString());
    command.addField(QStringLiteral("ObjId"), MdEvent::handleText(event.objectHandle()), QString());
    command.addField(QStringLiteral("Machine"), moRules.sourceMachine(store), QString());
    // Taken from this machine's clock as the record is written, unlike ClientTime below, which
    // comes from the event.
    command.addField(QStringLiteral("DateTime"), static_cast<unsigned long long>(Quarn::Context::systemTime() / 1000),
                     QString());
    command.addField(QStringLiteral("ClientTime"), static_cast<unsigned>(event.clientTime()), QString());
    command.addField(QStringLiteral("ResyncReqd"), event.resyncRequired(), QString());
    command.addField(QStringLiteral("IsBackup"), isBackup, QString());
    command.addField(QStringLiteral("FilterType"), moRules.filterType(store), QString());
    command.addField(QStringLiteral("StoreLocationId"), 0u, QString());
    ClassificationTags tags(event, moRules);
    if (type == MdEvent::eSnapshotUser)
        tags.addCustomTag(QStringLiteral("User Snapshot"), event.label());
    // Having no tags is no error. The tags must be collected before addTo() puts them into the
    // command.
    if (tags.collect() == 0 && type != MdEvent::eSnapshotUser)
        SNAPSHOT_TRACE(TraceTesting, << "No classification tags");
    tags.addTo(command);
    SNAPSHOT_TRACE(TraceDebug, << "Adding snapshot record: " << command.toString());
    if (!moDb.addCommand(command)) {
        SNAPSHOT_TRACE(TraceAlways, << "Failed to add snapshot record: " << command.toString());
        return false;
    }
    // Committed before the caller queues the snapshot, so the record is already there when a
    // writer takes up the item.
    moDb.commit();
    SNAPSHOT_TRACE(TraceVerbose, << "Added snapshot, instance: " << event.instance());
    return true;
}

// Closes the event file for a policy snapshot, packs the event with the file's name and hands it
// to the store's queue. For a Cdp or user snapshot the item carries the event alone.
bool Snapshot::queueSnapshot(SnapshotEvent const& event, bool isCdp, boost::shared_ptr<StoreRec>& rec,
                             unsigned policyId, unsigned opId)
{
    QByteArray block;
    if (event.eventType() == MdEvent::eSnapshotResync) {
        SNAPSHOT_TRACE(TraceDebug, << "Resync snapshot," << "Policy id:" << policyId << "Op id:" << opId);
        // The original resync event is not queued: the writers get a policy snapshot with the
        // chosen ids.
        block = rewrittenResync(event, policyId, opId);
    } else {
        block = event.record();
    }
    // A user snapshot indexes no objects: its events stay in the open event
    // file, as a Cdp snapshot's do, and the store's next policy snapshot
    // indexes them. A file closed for it would be read by no one.
    bool const closesEventFile = !isCdp && event.eventType() != MdEvent::eSnapshotUser;
    QString name;
    if (closesEventFile) {
        // Fills in the closed file's name, which the item below needs, so the swap has to come
        // before the packing. If it fails, nothing is queued.
        if (!rec->churnEventFile(name, msQueueDirectory, event.sequence(), QStringLiteral("snaptmp"))) {
            SNAPSHOT_TRACE(TraceAlways, << "Swapping event files failed," << "replay id" << rec->key() << "sequence"
                                        << event.sequence());
            int const store = static_cast<int>(event.storeId());
            logFailure(QStringLiteral("Failed to swap snapshot event files for store %1i"), nullptr, &store);
            return false;
        }
        SNAPSHOT_TRACE(TraceDebug, << "Queued snapshot event file:" << name);
    } else {
        SNAPSHOT_TRACE(TraceDebug, << "CDP or user snapshot, dont close snapshot file event file");
    }
    QByteArray const item = queueItem(block, closesEventFile ? &name : nullptr);
    bool wasEmpty = false;
    if (!rec->addEvent(wasEmpty, Quarn::Extent(item.constData(), static_cast<unsigned>(item.size()))))
        return false;
    // Called after the item is in the queue, so that a writer woken by it finds the work. The
    // wasEmpty answer is not used: the pool is told about every item.
    notifyPool();
    return true;
}

// The deletion goes into the same store queue as the snapshots, as a bare event block with no file
// name.
bool Snapshot::queueDeleteSnapshot(MdEvent const& event, boost::shared_ptr<StoreRec>& rec)
{
    QByteArray const item = queueItem(event.record(), nullptr);
    bool wasEmpty = false;
    if (!rec->addEvent(wasEmpty, Quarn::Extent(item.constData(), static_cast<unsigned>(item.size()))))
        return false;
    notifyPool();
    return true;
}
