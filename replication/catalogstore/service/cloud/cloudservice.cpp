/*
 * Turns version events into batches of files, one series per cloud location, and hands them to the
 * pool. eventKey maps an event's store to location indexes, and processEvent appends the event to
 * the file of a location's record. Either the event count or the batch timer then leads to
 * queueVersionBatch, which swaps the event file and queues the closed one through addBatch. The
 * record's timer flag and event count link these paths. A batch the queue refuses lives on as a
 * renamed file, which later batches of the location and loadEventFiles pick up.
 */
#include "replication/catalogstore/service/cloud/cloudservice.h"

#include "replication/catalogstore/webservice/cloudreceiver.h"

#include "monitor/common/sendercheck.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/timer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>

using Quarn::Msg;
using Quarn::MsgResult;

namespace {

unsigned int const FIRST_RETRY_MS = 30000;
QString const UNQUEUED = QStringLiteral(".unqueued");

bool versionEvent(int type) { return type == 1 || type == 128 || type == 256 || type == 512 || type == 1024; }

} // namespace

CloudService::CloudService()
    : QueuedService(1, Quarn::FixedPath::catalogStoreCloudEvents(), 0), muiBatchSize(1000),
      moCloudLocations(CLOUD_LOCATION_MAP)
{
    Quarn::ConfigLocal const config(QStringLiteral("cloud.cfg"));
    unsigned int size = 0;
    // The default of 1000 stays unless the file gives a value. A BatchSize of 0 or 1 closes a
    // batch at every event, since the count is raised before it is compared.
    if (config.get(size, QStringLiteral("BatchSize")))
        muiBatchSize = size;
}

// The handlers capture this, so they have to be removed before the object goes; a late timer
// message would otherwise call into a destroyed service.
CloudService::~CloudService()
{
    for (auto it = mtTimerHandlers.constBegin(); it != mtTimerHandlers.constEnd(); ++it)
        Quarn::Msg::removeHandler(it.key(), it.value());
}

unsigned int CloudService::batchIntervalMs()
{
    Quarn::ConfigLocal const config(QStringLiteral("cloud.cfg"));
    // Seconds, when given, take the place of the minutes (short intervals
    // for trials and tests).
    unsigned int seconds = 0;
    // Zero is raised to one, so an interval is never 0 ms for a configured 0: BatchIntervalSecs 0
    // gives 1000 ms, and BatchIntervalMins 0 gives 60000 ms.
    if (config.get(seconds, QStringLiteral("BatchIntervalSecs")))
        return std::max(1u, seconds) * 1000u;
    unsigned int minutes = 0;
    if (!config.get(minutes, QStringLiteral("BatchIntervalMins")))
        return 300000;
    return std::max(1u, minutes) * 60000u;
}

void CloudService::configurePool(CloudPool& pool)
{
    // A failed batch waits 30 s, doubled per failure in a row, up to the
    // suspension time.
    unsigned int const longest = CloudPool::suspendMs();
    // Without SuspendMins the longest pause is 300000 ms, so the waits run 30, 60, 120, 240 and
    // then 300 s. The minimum keeps the first pause from exceeding the longest: with SuspendMins 0
    // both are 0.
    pool.setPauses(std::min(FIRST_RETRY_MS, longest), longest);
}

bool CloudService::setup()
{
    return QueuedService::setup();
}

// Returns 0 for a location the map does not give an index for, and logs the failure. Callers must
// treat 0 as no location and not as a key.
unsigned int CloudService::cloudIndex(CloudLocation const& location)
{
    unsigned int index = 0;
    if (moCloudLocations.index(index, location, true))
        return index;
    SERVICEREC_TRACE(TraceAlways, << "Cloud" << location.cloud() << "application" << location.application()
                                  << "can not be found in cloud target list");
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging != nullptr) {
        logging->initialiseMessage(CloudWriter::LOG_CATEGORY, eLogLevelFailure, Quarn::Log::Attributes())
            << QStringLiteral("Cloud: %1s, application: %2s can not be found in known cloud target list")
            << location.cloud() << location.application();
        logging->sendMessage();
    }
    return 0;
}

bool CloudService::eventKey(QList<unsigned int>& rqtKeys, MdEvent const& roEvent)
{
    // A store without a cloud copy has no key: its events are not this
    // service's, and every version of every such store comes here.
    QList<CloudLocation> const locations = moRules.cloudLocations(roEvent.storeId());
    if (locations.isEmpty())
        return false;
    for (CloudLocation const& location : locations) {
        unsigned int const index = cloudIndex(location);
        // Two rules may lead to the same location; the event is filed there once. An unknown
        // location is skipped without holding back the others, so the event fails only when no
        // index is left.
        if (index != 0 && !rqtKeys.contains(index))
            rqtKeys.append(index);
    }
    if (rqtKeys.isEmpty())
        SERVICEREC_TRACE(TraceAlways, << "Error: `" << "!rqtKeys.isEmpty()" << "' failed.");
    return !rqtKeys.isEmpty();
}

bool CloudService::processEvent(MdEvent& roEvent, boost::shared_ptr<CloudRec>& rec, Quarn::Buffer& extraData)
{
    int const type = roEvent.eventType();
    if (!versionEvent(type)) {
        SERVICEREC_TRACE(TraceAlways, << "Unsupported event type in cloud" << type);
        return false;
    }
    SERVICEREC_TRACE(TraceDebug, << "Version event received, queueing to cloud record");
    // The first 8 bytes of the extra data are the family id, little-endian. Without them no record
    // can be built, and the event is turned down before the count or the file changes.
    if (extraData.size() < 8) {
        SERVICEREC_TRACE(TraceAlways, << "Failed to get family id from cloud event");
        return false;
    }
    unsigned long long const familyId = qFromLittleEndian<quint64>(extraData.data());
    QByteArray const record = CloudReceiver::eventRecord(roEvent.record(), static_cast<unsigned>(type), familyId, 0);
    ++rec->miEventCount;
    if (!rec->eventList() || !rec->eventList()->write(record)) {
        SERVICEREC_TRACE(TraceAlways, << "Failed to write cloud event file record");
        return false;
    }
    // A full batch is closed at once, without waiting for the timer. Clearing the flag does not
    // stop a timer already running: if it ends before another event has set the flag again,
    // handleTimer finds the flag false and queues nothing.
    if (static_cast<unsigned int>(rec->miEventCount) >= muiBatchSize) {
        SERVICEREC_TRACE(TraceNormal, << rec->miEventCount << "events, starting batch");
        if (!queueVersionBatch(rec)) {
            SERVICEREC_TRACE(TraceAlways, << "Failed to queue a version batch, key" << rec->keyString());
            return false;
        }
        rec->timer(false);
        return true;
    }
    // Only the first event after a cleared flag starts the timer. Later events do not push it
    // back, so a slow trickle of events cannot keep a batch open for ever.
    if (!rec->timerSet() && rec->miEventCount > 0) {
        SERVICEREC_TRACE(TraceDebug, << "Starting event timer");
        setBatchTimer(rec);
    }
    return true;
}

void CloudService::setBatchTimer(boost::shared_ptr<CloudRec>& rec)
{
    // One timer per location: a timer set again under its name replaces it.
    QString const name = BATCH_TIMER + QLatin1Char('_') + rec->keyString();
    // The handler is kept in the map because the destructor needs the same pointer to remove it.
    // It is registered once per name, however often the timer is set.
    if (!mtTimerHandlers.contains(name)) {
        Quarn::MsgHandlerPointer const handler(
            new Quarn::MsgHandlerFunction([this](Msg const& msg) { return handleTimer(msg); }));
        mtTimerHandlers.insert(name, handler);
        Quarn::Msg::addHandler(name, handler);
    }
    // The flag takes the result of setting the timer. If that fails it stays false, and the next
    // event for the location tries again.
    rec->timer(Quarn::Timer::set(name, batchIntervalMs(), rec->keyString()));
}

bool CloudService::queueVersionBatch(boost::shared_ptr<CloudRec>& rec)
{
    // The location first: when it is unknown the events stay where they are.
    CloudLocation location;
    if (!moCloudLocations.location(location, rec->key())) {
        SERVICEREC_TRACE(TraceAlways, << "Failed to get cloud location, key" << rec->keyString());
        return false;
    }
    // Batches refused earlier go first, so that they are offered to the queue ahead of the newer
    // one about to be closed.
    queueRefusedBatches(rec);
    QString name;
    if (!rec->churnEventFile(name, Quarn::FixedPath::catalogStoreCloudEvents(), 0, QStringLiteral("cloudtmp"))) {
        SERVICEREC_TRACE(TraceAlways, << "Failed to swap event files");
        return false;
    }
    return addBatch(rec, name, location);
}

// Takes a file that is already closed. It returns true once the queue holds the batch; on a
// refusal the file gets the ".unqueued" ending and stays in the directory, so its events are not
// tied to this process.
bool CloudService::addBatch(boost::shared_ptr<CloudRec>& rec, QString const& name, CloudLocation const& location)
{
    AlignedPackBuffer pack;
    Quarn::Extent const item = CloudWriter::batchRecord(pack, name, location.cloud(), location.application());
    bool wasEmpty = false;
    if (!rec->addEvent(wasEmpty, item)) {
        SERVICEREC_TRACE(TraceAlways, << "Failed to queue batch" << name);
        // Marked by its name, so that a restart finds it too.
        QString const directory = Quarn::FixedPath::catalogStoreCloudEvents() + QLatin1Char('/');
        QFile::rename(directory + name, directory + name + UNQUEUED);
        Quarn::Log* const logging = Quarn::Context::logging();
        if (logging != nullptr) {
            logging->initialiseMessage(CloudWriter::LOG_CATEGORY, eLogLevelFailure, Quarn::Log::Attributes())
                << QStringLiteral("Failed to queue cloud batch %1s, it will be queued again later") << name;
            logging->sendMessage();
        }
        return false;
    }
    SERVICEREC_TRACE(TraceDebug, << "Event queue was empty, sending notification" << wasEmpty);
    // The pool is told of each batch, also when others were waiting already; wasEmpty only goes
    // into the trace.
    notifyPool();
    return true;
}

void CloudService::queueRefusedBatches(boost::shared_ptr<CloudRec>& rec)
{
    QDir const directory(Quarn::FixedPath::catalogStoreCloudEvents());
    // The underscore after the key separates locations: the pattern for key 1 begins "cloudtmp_1_"
    // and so does not match a file of key 12.
    QStringList const refused = directory.entryList(
        {QStringLiteral("cloudtmp_") + rec->fileKeyString() + QStringLiteral("_*") + UNQUEUED}, QDir::Files,
        QDir::Name);
    if (refused.isEmpty())
        return;
    CloudLocation location;
    if (!moCloudLocations.location(location, rec->key()))
        return;
    // The list was read before the loop, so a batch that addBatch refuses and marks again is not
    // met twice in this pass. The plain name must be restored before queueing, because the queued
    // record carries that name and the writer looks for the file under it.
    for (QString const& marked : refused) {
        QString const name = marked.left(marked.size() - UNQUEUED.size());
        if (!QFile::rename(directory.filePath(marked), directory.filePath(name)))
            continue;
        if (addBatch(rec, name, location))
            SERVICEREC_TRACE(TraceNormal, << "Queued batch" << name << "that the queue had refused");
    }
}

bool CloudService::queueVersionBatch()
{
    Quarn::Timer::shutdown();
    for (boost::shared_ptr<CloudRec> rec : mpoServiceRecs->records())
        if (rec->miEventCount != 0)
            queueVersionBatch(rec);
    return true;
}

MsgResult CloudService::handleTimer(Msg const& msg)
{
    if (!SenderCheck::fromOwnProcess(msg))
        return Quarn::eMsgResultHandled;
    // The timer thread is the process's: a stopping pool or service leaves
    // it running for the others.
    if (state() == CMStopping)
        return Quarn::eMsgResultHandled;
    bool ok = false;
    unsigned int const key = msg.getCookie().toUInt(&ok);
    if (!ok || key == 0)
        return Quarn::eMsgResultHandled;
    boost::shared_ptr<CloudRec> rec = mpoServiceRecs->record(key, false);
    if (!rec) {
        SERVICEREC_TRACE(TraceAlways, << "Unable to find cloud key" << key);
        return Quarn::eMsgResultHandled;
    }
    // With the flag false the batch this timer was set for has already been closed by its size,
    // and the events now in the file are left to their own timer.
    if (rec->timerSet() && rec->miEventCount > 0) {
        // A batch that cannot be queued now is tried again at the next
        // timer or start.
        if (!queueVersionBatch(rec))
            SERVICEREC_TRACE(TraceAlways, << "Failed to queue a version batch, key" << rec->keyString());
    }
    // Cleared even when queueing failed. Otherwise processEvent would believe a timer was still
    // running and would not start the next one.
    rec->timer(false);
    return Quarn::eMsgResultHandled;
}

bool CloudService::loadEventFiles()
{
    QDir const directory(Quarn::FixedPath::catalogStoreCloudEvents());
    if (!directory.exists())
        return true;
    for (QString const& name :
         directory.entryList({QStringLiteral("queued_cloud_events_*.state")}, QDir::Files, QDir::Name)) {
        // "queued_cloud_events_7.state" without its ending splits into "queued", "cloud", "events"
        // and "7", so the key is the fourth field. Names without a number there, or with 0, are
        // passed over.
        QStringList const fields = QFileInfo(name).completeBaseName().split(QLatin1Char('_'));
        bool ok = false;
        unsigned int const index = fields.size() >= 4 ? fields.at(3).toUInt(&ok) : 0;
        if (!ok || index == 0)
            continue;
        SERVICEREC_TRACE(TraceNormal, << "Found existing cloud event file" << name);
        mpoServiceRecs->add(index);
    }
    // Batches the queue refused are queued now.
    for (QString const& name : directory.entryList({QStringLiteral("cloudtmp_*") + UNQUEUED}, QDir::Files)) {
        // In "cloudtmp_7_..." the key is the second field. When a location has several marked
        // files, the first of them already makes queueRefusedBatches go through them all; for the
        // rest it finds only what was refused again.
        QStringList const fields = name.split(QLatin1Char('_'));
        bool ok = false;
        unsigned int const index = fields.size() >= 2 ? fields.at(1).toUInt(&ok) : 0;
        if (!ok || index == 0)
            continue;
        boost::shared_ptr<CloudRec> rec = mpoServiceRecs->record(index, true);
        if (rec && rec->valid())
            queueRefusedBatches(rec);
    }
    return true;
}
