/*
 * Copies the versions named in a batch file of event records to a cloud application.
 * processSettings() logs in, turns the records into restore items and asks for their data; calls
 * from the base class then create targets, write metadata and, as a file completes, write its
 * catalogue records and move the position in the ".pos" file. Failures are kept apart as those of
 * the cloud, of the repository and of single versions. From these finishedBatches() decides
 * whether the batch file is deleted, left whole with its position or rewritten with the failed
 * versions alone. A job is answered with at most one rrStopped, guarded by mbJobOpen.
 */
#include "replication/catalogstore/webservice/cloudreceiver.h"

#include "replication/catalogstore/webservice/cloudcodes.h"
#include "replication/catalogstore/webservice/fileiocloud/fileiocloud.h"
#include "replication/catalogstore/webservice/session.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <boost/make_shared.hpp>

#include <cstring>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

#define CLOUDRECEIVER_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

QString const LOG_CATEGORY = QStringLiteral("Cloud Storage");
QString const STOPPED = QStringLiteral("rrStopped");
// Both sizes are used to open a batch file and to write its ".retry" copy, which takes the batch
// file's place and is opened with them again.
unsigned const EVENT_PAGE_SIZE = 32768;
unsigned const EVENT_SORT_SIZE = 0x1000000;

// The file layer's own texts for a failure on the cloud's side.
bool cloudSideFailure(QString const& text)
{
    // The match is on the wording itself. If the file layer's texts change, these failures are no
    // longer seen as the cloud's, and itemIssue() charges them to the single version instead.
    return text.startsWith(QLatin1String("Could not write")) ||
           text == QLatin1String("The file could not be created.") ||
           text == QLatin1String("The file metadata could not be written.") ||
           text == QLatin1String("The file could not be finished.");
}

// The event types that are copied as versions. createItemList() gives them an object id, and
// preFileClose() writes catalogue records for these types alone.
bool versionType(unsigned type) { return type == 1 || type == 128 || type == 1024; }

// Gives the paged list no order between two records; neverEqual() likewise tells it that no two
// are duplicates, even when their bytes are the same.
Quarn::PagedList::CompareResult sameOrder(Quarn::Extent const&, Quarn::Extent const&)
{
    return Quarn::PagedList::eCompareEqual;
}

bool neverEqual(Quarn::Extent const&, Quarn::Extent const&) { return false; }

} // namespace

// The file I/O passed in is kept as a placeholder as well, so that between jobs mpoFileIO points
// to an object without a session rather than to one whose session has ended.
CloudReceiver::CloudReceiver(MsgAddress const& controller, boost::shared_ptr<FileIOCloud> const& fileIO,
                             QString const& name)
    : Receiver(controller, fileIO), moController(name), mpoPlaceholder(fileIO), moVersionManager(this)
{
}

CloudReceiver::~CloudReceiver()
{
    // The session holds its cloud: the file I/O on it goes first.
    mpoFileIO = mpoPlaceholder;
    mpoSession.reset();
    mpoCloud.reset();
}

// Builds the folder of a version from store number, filter type, kind, sequence and object id.
// Store 5, filter type 2, kind 1, sequence 77 and the text "/ab//cd" give "5/2/version/77/ab/cd".
QString CloudReceiver::cloudVersionPath(QString const& objectId, std::uint64_t sequence, unsigned filterType,
                                        int kind)
{
    QByteArray const id = QByteArray::fromBase64(objectId.toLatin1());
    std::uint64_t store = 0;
    // Bytes 8 to 15 of a 32-byte id are read as the store number, low byte first: 05 followed by
    // seven zero bytes gives 5. An id of another length, such as the empty one of an item that is
    // no version, leaves the store at 0.
    if (id.size() == 32)
        store = qFromLittleEndian<quint64>(id.constData() + 8);
    QString const word = kind == 1 ? QStringLiteral("version") : kind == 2 ? QStringLiteral("snapshot")
                                                                            : QStringLiteral("unknown");
    // Base64 text may hold '/': a text that begins with one would leave an
    // empty component, which no target path may hold, and the version
    // would never be written. The cloud reads a path with its empty
    // components left out, so this is the folder a reader asks for too.
    QString const text = objectId.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
    return QStringLiteral("%1/%2/%3/%4/%5")
        .arg(QString::number(store), QString::number(filterType), word, QString::number(sequence), text);
}

// Packs event, type and family id in the order in which readEventRecord() takes them. The attempt
// count follows only when it is not 0, so a record that has not failed yet has no such field.
QByteArray CloudReceiver::eventRecord(QByteArray const& event, unsigned type, unsigned long long familyId,
                                      unsigned attempts)
{
    AlignedPackBuffer pack;
    pack.append(event);
    pack.append(type);
    pack.append(familyId);
    if (attempts != 0)
        pack.append(attempts);
    // The bytes are copied into an array of their own, because the pack buffer ends with this
    // function.
    Quarn::Extent const extent = pack.extent();
    return QByteArray(extent.data(), static_cast<qsizetype>(extent.size()));
}

// False only when the event itself cannot be taken. A record that lacks its type or family id is
// traced but still counts as read; a type left at 0 is refused later by versionType().
bool CloudReceiver::readEventRecord(QByteArray const& record, QByteArray& event, unsigned& type,
                                    unsigned long long& familyId, unsigned& attempts)
{
    AlignedPackBuffer unpack;
    unpack.fromRawData(record);
    if (!unpack.take(event))
        return false;
    type = 0;
    familyId = 0;
    attempts = 0;
    if (!unpack.take(type) || !unpack.take(familyId)) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Error: `"
                                         << "moEventBuffer.extract(iEventType) && moEventBuffer.extract(ulFamilyId)"
                                         << "' failed.");
        return true;
    }
    // The count is optional, so it is taken only when at least four bytes are left; without it
    // attempts stays 0.
    if (unpack.available() >= 4)
        unpack.take(attempts);
    return true;
}

void CloudReceiver::operator()()
{
    bool const ran = Quarn::Context::run([this] { run(); }, Quarn::Context::eContextAttached,
                                         Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady |
                                             Quarn::Context::eWaitForDisconnect,
                                         moController.name(), QString(), QString());
    if (!ran)
        moController.failed();
}

void CloudReceiver::run()
{
    if (!moController.connect(Quarn::Log::eProxyThroughParent)) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to connect to cloud controller");
        return;
    }
    initialize(CMRunning, eDoNotHonorHubShutdown);
    // The session made in extractSettings() is given this same condition, so it has to exist
    // before the first settings message can be handled.
    mpoCondition = std::make_shared<ConditionDone>(*this);
    addHandlers();
    // The version manager is needed to write the records of each copied file, so the receiver does
    // not report ready without it and goes straight to the clean-up.
    if (!moVersionManager.connect()) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to connect to version manager");
    } else {
        contextReady();
        Msg::wait(*mpoCondition, -1);
        moVersionManager.disconnect();
    }
    // The session goes here, before the condition it was given and while the receiver is still
    // connected to its controller.
    resetMembers();
    removeHandlers();
    mpoCondition.reset();
    release();
    moController.disconnect();
}

// The values fill %1s, %2s and so on in the order of the list. They are all text, which is why the
// messages with a number such as %1i are put together where they are needed.
void CloudReceiver::log(LogLevelE level, QString const& text, QStringList const& values)
{
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging == nullptr)
        return;
    logging->initialiseMessage(LOG_CATEGORY, level, Quarn::Log::Attributes()) << text;
    for (QString const& value : values)
        *logging << value;
    logging->sendMessage();
}

// Null when the current file I/O is of another class. The placeholder passes this cast too, so a
// result that is not null does not prove that there is a session; deleteTarget() tests mpoSession
// as well.
FileIOCloud* CloudReceiver::cloudIO() const { return dynamic_cast<FileIOCloud*>(mpoFileIO.get()); }

bool CloudReceiver::commitAll() { return moVersionManager.commitAll(); }

// Puts back the state between jobs. It runs before each new settings message is read and once more
// as the thread ends, and it leaves the batch file and its position on disk.
void CloudReceiver::resetMembers()
{
    msCloud.clear();
    msCloudApp.clear();
    // A new list is assigned before the clear: copies of a list share their items, and the old one
    // may have gone into the body of an rrStopped.
    moErrors = XmlList();
    moErrors.clear();
    // A batch file still open from a job that ended early is closed as it
    // stands: its records stay for the next attempt.
    mpoEventList.reset();
    msEventFile.clear();
    mtEventMap.clear();
    mpoPosFile.reset();
    muiRestartId = 0;
    mtFailedIds.clear();
    mtNoItem.clear();
    mbCloudFailure = false;
    mbStoreFailure = false;
    mbEmptyBatch = false;
    mbJobOpen = false;
    mbPositionHeld = false;
    resetJob();
    // The same order as in the destructor: the file I/O lets go of the session, then the session
    // goes, then the cloud.
    mpoFileIO = mpoPlaceholder;
    mpoSession.reset();
    mpoCloud.reset();
}

MsgResult CloudReceiver::processSettings(Msg const& msg)
{
    // Comes before mbJobOpen is set, since it clears that flag; with the flag down
    // sendCloudStopped() would send nothing for this job.
    resetMembers();
    mbJobOpen = true;
    if (!extractSettings(msg.body())) {
        // Set by sortRestoreItems() only after the file was read to its end, so a wrong cloud
        // name, a failed login or an unreadable file does not get into this branch, where the
        // batch file may be deleted.
        if (mbEmptyBatch) {
            // Not one record gave an item: there is nothing to copy now.
            // Those whose item could not be made are kept for a later
            // attempt, or given up.
            CLOUDRECEIVER_TRACE(TraceAlways, << "No version to copy in" << msEventFile);
            miStopFlags |= STATUS_COMPLETED;
            mpoEventList.reset();
            mpoPosFile.reset();
            // True means that a batch file is left for another attempt, so the job is answered as
            // not successful. False means that nothing is left to try, and both files go.
            if (keepFailedVersions()) {
                sendCloudStopped(false);
                return Quarn::eMsgResultHandled;
            }
            QFile::remove(msEventFile + QStringLiteral(".pos"));
            QFile::remove(msEventFile);
            sendCloudStopped(true);
            return Quarn::eMsgResultHandled;
        }
        log(eLogLevelFailure, QStringLiteral("Invalid settings received for cloud backup"), {});
        miStopFlags |= STATUS_BROKEN_REQUEST;
        mpoEventList.reset();
        mpoPosFile.reset();
        sendCloudStopped(false);
        return Quarn::eMsgResultHandled;
    }
    if (!prepareDestination()) {
        miStopFlags |= STATUS_BROKEN_REQUEST;
        mpoEventList.reset();
        mpoPosFile.reset();
        sendCloudStopped(false);
        return Quarn::eMsgResultHandled;
    }
    // From here the job goes on through messages; finishedBatches() or endJob() gives its answer.
    requestNextBatch();
    return Quarn::eMsgResultHandled;
}

// Works in a fixed order: names, cloud, session, login, file I/O, event list, and last the base
// class, whose items are read from the event list. A failed session or login also sets
// STATUS_CONNECTION, so that the answer tells it from settings that are wrong in themselves.
bool CloudReceiver::extractSettings(XmlList const& settings)
{
    QString cloud;
    QString app;
    if (!settings.get(cloud, QStringLiteral("rrCloud")))
        CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to get cloud name");
    if (!settings.get(app, QStringLiteral("rrCloudApp")))
        CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to get cloud application");
    if (cloud.isEmpty() || app.isEmpty()) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Invalid cloud" << cloud << "or cloud app" << app);
        return false;
    }
    if (!settings.get(msEventFile, QStringLiteral("rrEventFile")) || msEventFile.isEmpty()) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Invalid cloud event file");
        return false;
    }
    CLOUDRECEIVER_TRACE(TraceNormal, << "Got settings, cloud:" << cloud << "application:" << app);
    msCloud = cloud;
    msCloudApp = app;
    moVersionManager.setLocation(cloud, app);
    mpoCloud = std::make_shared<Cloud>(cloud, app);
    if (!mpoCloud->isValid()) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to create cloud:" << cloud);
        return false;
    }
    log(eLogLevelNotice, QStringLiteral("Attempt to connect to cloud: %1s, application: %2s, "), {cloud, app});
    // The session is built on *mpoCloud, so the cloud has to outlive it; the clean-up drops them
    // in that order.
    mpoSession = std::make_shared<Session>(mpoCondition, *mpoCloud, app);
    if (!mpoSession->isValid()) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to create cloud session");
        log(eLogLevelFailure,
            QStringLiteral("Failed to connect to cloud: %1s, application: %2s, please check your cloud configuration"),
            {cloud, app});
        miStopFlags |= STATUS_CONNECTION;
        return false;
    }
    if (mpoSession->login() != 0) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to login to session, cloud:" << cloud << "application:" << app);
        log(eLogLevelFailure,
            QStringLiteral("Failed login to cloud: %1s, application: %2s, please check your cloud configuration"),
            {cloud, app});
        miStopFlags |= STATUS_CONNECTION;
        return false;
    }
    log(eLogLevelNotice, QStringLiteral("Successful login to cloud: %1s, application: %2s, "), {cloud, app});
    boost::shared_ptr<FileIOCloud> const io = boost::make_shared<FileIOCloud>(mpoSession);
    io->setRole(FileIO::eRoleReceiver);
    mpoFileIO = io;
    // A missing file leaves the list null. The test below catches this together with a list that
    // did not open or cannot be set to its start.
    if (!QFileInfo(msEventFile).isFile())
        mpoEventList.reset();
    else
        mpoEventList = boost::make_shared<Quarn::PagedList>(sameOrder, neverEqual, EVENT_PAGE_SIZE, EVENT_SORT_SIZE,
                                                             msEventFile, false);
    if (!mpoEventList || !*mpoEventList || !mpoEventList->setPositionStart()) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to create paged list for" << cloud << app << msEventFile);
        log(eLogLevelFailure,
            QStringLiteral("Error opening event file %1s, cloud %2s, aplication %3s.Batch has been discarded"),
            {msEventFile, cloud, app});
        mpoEventList.reset();
        return false;
    }
    // Every cloud item lies under the root of the cloud location.
    XmlList holder;
    // Going through a holder gives a list of its own, so the two root paths set below do not show
    // up in the body of the received message.
    holder.set(QStringLiteral("settings"), settings, XmlList::eSetModify);
    XmlList local;
    holder.get(local, QStringLiteral("settings"));
    local.set(QStringLiteral("rrSourceMap"), QStringLiteral("/"), XmlList::eSetModify);
    local.set(QStringLiteral("rrDestination"), QStringLiteral("/"), XmlList::eSetModify);
    if (Receiver::extractSettings(local))
        return true;
    CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to extract restore settings");
    mpoEventList.reset();
    return false;
}

// moRules is shared by the whole batch, so the rules are loaded for the event at hand both when
// its item is made and again before its records are written. An event with ruleset 0 is refused
// without asking for rules.
bool CloudReceiver::loadEventRules(MdEvent const& event)
{
    if (event.ruleSet() == 0) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Cloud event for replay id" << event.storeId()
                                         << "has no ruleset id, discarding");
        Quarn::Log* const logging = Quarn::Context::logging();
        if (logging != nullptr) {
            logging->initialiseMessage(LOG_CATEGORY, eLogLevelFailure, Quarn::Log::Attributes())
                << QStringLiteral("Cloud event for replay id %1i has no ruleset id")
                << static_cast<int>(event.storeId());
            logging->sendMessage();
        }
        return false;
    }
    bool newRules = false;
    if (!moRules.loadRules(event.ruleSet(), newRules)) {
        log(eLogLevelFailure, QStringLiteral("Cloud writer failed to load ruleset"), {});
        return false;
    }
    if (!moRules.loadMachine(event.storeId(), false)) {
        log(eLogLevelFailure, QStringLiteral("Cloud writer failed to load rules"), {});
        return false;
    }
    return true;
}

// On false the item may be empty or half filled and must not be used; the caller then keeps the
// record for a later attempt.
bool CloudReceiver::createItemList(XmlList& item, MdEvent const& event)
{
    if (!loadEventRules(event)) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to load rules when creating restore item list");
        return false;
    }
    unsigned const type = static_cast<unsigned>(event.eventType());
    int kind = 0;
    QString objectId;
    // The repository serves every kind of version as a version.
    if (versionType(type)) {
        // The types 1, 128 and 1024 all become item type 1. The event's own type is not lost: it
        // stays in the record that mtEventMap holds for the item.
        kind = 1;
        objectId = MdEvent::handleText(event.objectHandle());
        item.set(QStringLiteral("rrItemType"), 1u, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemId"), objectId, XmlList::eSetModify);
    } else {
        kind = type == 2 ? 2 : 0;
        item.set(QStringLiteral("rrItemType"), type, XmlList::eSetModify);
    }
    item.set(QStringLiteral("rrItemStoreMachineName"), Quarn::Context::machineName().fullName(), XmlList::eSetModify);
    item.set(QStringLiteral("rrItemLocationId"), 0u, XmlList::eSetModify);
    // The sequence is part of the path, so two versions of one object do not share a folder:
    // sequences 77 and 78 lead to ".../version/77/..." and ".../version/78/...".
    item.set(QStringLiteral("rrItemOrigPath"),
             cloudVersionPath(objectId, event.sequence(), moRules.filterType(event.storeId()), kind),
             XmlList::eSetModify);
    item.set(QStringLiteral("rrSequence"), static_cast<unsigned long long>(event.sequence()), XmlList::eSetModify);
    item.set(QStringLiteral("rrFilter"), moRules.filterType(event.storeId()), XmlList::eSetModify);
    item.set(QStringLiteral("rrIdent"), objectId, XmlList::eSetModify);
    return true;
}

// Reads the batch file to its end and sorts each record into one of three groups: items with their
// record in mtEventMap, records without an item in mtNoItem for a later attempt, and records
// without a valid event, which are logged and dropped.
bool CloudReceiver::sortRestoreItems(XmlList const&)
{
    for (;;) {
        QByteArray record;
        if (!mpoEventList->read(record)) {
            // Reaching the end also shows as a failed read, so the error code decides. Another
            // error fails the settings before mbEmptyBatch is set, and the batch file stays.
            if (mpoEventList->lastError() == Quarn::PagedList::eErrorEnd) {
                CLOUDRECEIVER_TRACE(TraceDebug, << "At end of event file");
                break;
            }
            CLOUDRECEIVER_TRACE(TraceAlways, << "Error reading event records");
            return false;
        }
        QByteArray blob;
        unsigned type = 0;
        unsigned long long familyId = 0;
        unsigned attempts = 0;
        if (!readEventRecord(record, blob, type, familyId, attempts)) {
            CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to extract event from events file");
            return false;
        }
        MdEventPtr const event = makeEvent(blob.constData(), static_cast<unsigned>(blob.size()));
        if (!event || !event->isValid()) {
            // Nothing in it says which version it was: no attempt can copy it.
            CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to create restore item from event");
            log(eLogLevelFailure,
                QStringLiteral("Cloud batch %1s holds a record that is no valid version event, it has been given up"),
                {msEventFile});
            continue;
        }
        XmlList item;
        item.clear();
        if (!createItemList(item, *event)) {
            // Its rules could not be had now: kept for a later attempt.
            CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to create restore item from event");
            mtNoItem.push_back(record);
            continue;
        }
        StoreKey const key(item);
        if (!key.mbValid) {
            CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to create restoreitem key" << "Error: `" << "false"
                                             << "' failed.");
            // A record without a usable key gets no id and so cannot be in mtFailedIds; mtNoItem
            // is what carries it to keepFailedVersions().
            mtNoItem.push_back(record);
            continue;
        }
        std::uint32_t const id = addRestoreItem(key, item);
        // The id ties the item to its record. preFileClose(), itemIssue() and keepFailedVersions()
        // know a version by this id alone.
        mtEventMap[id] = record;
    }
    // Also true when records were kept in mtNoItem; processSettings() leaves it to
    // keepFailedVersions() to find out whether something is worth another attempt.
    mbEmptyBatch = mtEventMap.empty();
    mpoPosFile = std::make_unique<PosFile>(msEventFile + QStringLiteral(".pos"));
    // Position 0 counts as no position, since createBatchFileList() takes a muiRestartId of 0 as a
    // normal start. Another value fits only while reading the file gives out the same ids again,
    // which is why a rewritten batch file loses its ".pos" file.
    if (mpoPosFile->hasPosition() && mpoPosFile->value() != 0) {
        muiRestartId = static_cast<std::uint32_t>(mpoPosFile->value());
        CLOUDRECEIVER_TRACE(TraceAlways, << "Restart id" << muiRestartId);
    }
    return true;
}

// Without a restart the base class makes the list. With position 3 and items 1 to 5, the targets
// of 3, 4 and 5 are deleted and these three are requested, while 1 and 2 are taken out of the
// store and out of mtEventMap.
void CloudReceiver::createBatchFileList(XmlList& list)
{
    if (muiRestartId == 0) {
        CLOUDRECEIVER_TRACE(TraceDebug, << "Not a restart");
        Receiver::createBatchFileList(list);
        return;
    }
    StoreMap::iterator const store = currentStore();
    CLOUDRECEIVER_TRACE(TraceAlways, << "Cloud restart at id" << muiRestartId << "store key"
                                     << store->first.msMachine);
    auto const found = store->second.find(muiRestartId);
    // A position that belongs to no item of the store gives an empty list, so nothing is
    // requested.
    if (found == store->second.end()) {
        list.clear();
        return;
    }
    // The last item completed goes again, after its copy is removed: its
    // position was noted before its folder was known to be whole. So do
    // the items after it, whose folders a broken run may have begun (they
    // would otherwise meet their own remains as a name collision).
    for (auto it = found; it != store->second.end(); ++it) {
        if (it == found)
            CLOUDRECEIVER_TRACE(TraceAlways, << "Restart, deleting" << it->second->objectId());
        if (it->second->target()) {
            // A copy that cannot be deleted is only traced, and its item is requested all the
            // same.
            try {
                deleteTarget(it->second->target()->firstPath());
            } catch (FileIOError const& error) {
                CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to delete the restarted item" << error.message());
            }
        }
        CLOUDRECEIVER_TRACE(TraceDebug, << "Adding object with key" << it->first << "to request.");
        list.set(QStringLiteral("unnamed"), it->second->request(), XmlList::eSetCreate);
    }
    // The items before it reached the cloud in the run that noted the
    // position: they are no part of this job, and never unserved.
    for (auto it = store->second.begin(); it != found;) {
        // The event is erased first, while the item that holds the id still exists. erase() then
        // gives the next item, so the loop stops at found, which stays.
        mtEventMap.erase(it->first);
        it = store->second.erase(it);
    }
    // The restart applies once; later calls in this job take the normal way through the base
    // class.
    muiRestartId = 0;
}

// Removes the folder of one item from the cloud. It does nothing without a session, and its result
// is seen only in the trace and in mbCloudFailure.
void CloudReceiver::deleteTarget(QString const& path)
{
    FileIOCloud* const io = cloudIO();
    if (io == nullptr || !mpoSession)
        return;
    QString const folder = io->normalizedTargetPath(path);
    // An empty path stops here, so that no delete goes out without a folder named.
    if (folder.isEmpty())
        return;
    // Also called while a job that lost its cloud is wound up: a broken
    // connection here leaves the folder for the next attempt's restart.
    try {
        if (mpoSession->deleteDirectory(folder) != 0)
            CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to delete cloud folder" << folder);
    } catch (CloudException const& exception) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to delete cloud folder" << folder << exception.text());
        // Makes finishedBatches() keep the batch whole with its position, so the next attempt can
        // delete the folder before it copies again.
        mbCloudFailure = true;
    }
}

bool CloudReceiver::writeFileMetadata()
{
    FileIOCloud* const io = cloudIO();
    if (io == nullptr) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Invalid cloud io pointer" << "Error: `" << "poCloudFileIO" << "' failed.");
        return false;
    }
    io->writeMetadata(currentMetadata());
    return true;
}

// Runs as a file is closed. For a complete file it finds the event by the restore id, loads its
// rules, has the version manager make the records, writes them to the cloud and only then moves
// the position. A file that is not complete has nothing to record and passes.
bool CloudReceiver::preFileClose(bool complete, std::uint32_t restoreId)
{
    if (!complete)
        return true;
    auto const found = mtEventMap.find(restoreId);
    QString path;
    StoreMap::iterator const store = currentStore();
    if (store != mtStores.end()) {
        auto const item = store->second.find(restoreId);
        if (item != store->second.end() && item->second->target())
            path = item->second->target()->firstPath();
    }
    bool managed = false;
    if (found == mtEventMap.end()) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Receiver item list and CloudReceiver event list" << "is out of sync");
        log(eLogLevelFailure,
            QStringLiteral("Cloud catalogstore recordsare out of sync. Metadata Store may not be fully "
                           "reconstitutablefrom cloud"),
            {});
    } else {
        CLOUDRECEIVER_TRACE(TraceDebug, << "event map key" << restoreId << "Writing cloud event to db");
        QByteArray blob;
        unsigned type = 0;
        unsigned long long familyId = 0;
        unsigned attempts = 0;
        if (!readEventRecord(found->second, blob, type, familyId, attempts)) {
            CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to extract event from events file");
        } else if (!versionType(type)) {
            CLOUDRECEIVER_TRACE(TraceAlways, << "Unsupported cloud event" << type);
        } else {
            // From here on the version should have catalogue records. If they cannot be written,
            // the log also names the path that is left without them.
            managed = true;
            VersionEvent event(blob.constData(), static_cast<unsigned>(blob.size()));
            XmlList records;
            records.clear();
            bool retire = false;
            bool written = false;
            // A chain in which each step needs the one before: a valid event, its rules, the
            // records made from both, and last their entries in the cloud. The position is written
            // only when the whole chain held, so a run that breaks off in between copies this item
            // again.
            if (!event.isValid() || !loadEventRules(event)) {
                CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to load rules");
            } else if (!moVersionManager.writeCloudRecords(records, event, familyId, moRules, retire)) {
                CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to create version" << event.objId() << familyId);
            } else {
                CLOUDRECEIVER_TRACE(TraceVerbose, << "Created cloud lucene records");
                FileIOCloud* const io = cloudIO();
                if (io == nullptr)
                    CLOUDRECEIVER_TRACE(TraceAlways, << "Error: `" << "poCloudIO" << "' failed.");
                else if (!io->writeDbEntries(records))
                    CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to write cloud db entries" << event.objId());
                else
                    written = true;
            }
            if (written) {
                // A resume starts at the position and takes every item
                // before it as done: once one has failed, the position
                // stays where it is.
                if (mpoPosFile && !mbPositionHeld)
                    mpoPosFile->write(restoreId);
                return true;
            }
        }
    }
    // If items 1 and 2 are done, 3 fails here and 4 succeeds, the position stays at 2. A resume
    // then starts again at item 2 and does not pass over 3.
    mbPositionHeld = true;
    if (managed)
        log(eLogLevelFailure,
            QStringLiteral("Cloud transfer failed to write catalogstore records.File %1s will not be under Metadata "
                           "Store management"),
            {path});
    log(eLogLevelFailure, QStringLiteral("Error writing cloud records"), {});
    return false;
}

// Notes an issue for the final answer and, for a failure, decides who bears it. The object id is
// looked up in the current store and stays empty when the item is no longer there.
void CloudReceiver::itemIssue(std::uint32_t restoreId, QString const& text, int kind)
{
    XmlList error;
    QString ident;
    StoreMap::iterator const store = currentStore();
    if (store != mtStores.end()) {
        auto const item = store->second.find(restoreId);
        if (item != store->second.end())
            ident = item->second->objectId();
    }
    if (ident.isEmpty())
        CLOUDRECEIVER_TRACE(TraceAlways, << "Error: `" << "sIdentifier.size()" << "' failed.");
    error.set(QStringLiteral("rrIdent"), ident, XmlList::eSetModify);
    error.set(QStringLiteral("rrReason"), text, XmlList::eSetModify);
    error.set(QStringLiteral("rrType"), kind, XmlList::eSetModify);
    // Issues of other kinds are listed too, and a list that is not empty makes finishedBatches()
    // add STATUS_COMPLETED_ERRORS.
    moErrors.set(QStringLiteral("Error"), error, XmlList::eSetCreate);
    if (kind != eIssueFailed)
        return;
    // Items after this one may still complete, but the position must not
    // pass it: a resume would take it as copied.
    mbPositionHeld = true;
    // Id 0 names no item, so there is no version to charge; the position is held nevertheless.
    if (restoreId == 0)
        return;
    // A failure of the cloud, or of a store that is being abandoned, keeps the whole batch and
    // costs no version an attempt. Only an id put into mtFailedIds has its count raised by
    // keepFailedVersions().
    if (cloudSideFailure(text))
        mbCloudFailure = true;
    else if (abandoning())
        mbStoreFailure = true;
    else
        mtFailedIds.insert(restoreId);
}

void CloudReceiver::logCompletedMessage(std::uint64_t bytes, bool success, int errors, int warnings,
                                        QString const& store)
{
    if (success)
        CLOUDRECEIVER_TRACE(TraceNormal, << "Cloud transfer of" << bytes << "from repository on" << store
                                         << "completed");
    else
        CLOUDRECEIVER_TRACE(TraceAlways, << "Cloud transfer finished prematurely");
    if (errors > 0 || warnings > 0) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Cloud transfer had" << errors << "errors and" << warnings << "warnings");
        log(eLogLevelFailure, QStringLiteral("Cloud transfer had errors or warnings"), {});
    }
}

void CloudReceiver::logError(QString const& text, Quarn::MachineName const& machine)
{
    CLOUDRECEIVER_TRACE(TraceAlways, << text << machine.fullName());
}

MsgAddress CloudReceiver::finishWithCurrentAgent(bool deletePartial)
{
    CLOUDRECEIVER_TRACE(TraceDebug, << "shutdown:" << deletePartial);
    return Receiver::finishWithCurrentAgent(deletePartial);
}

MsgResult CloudReceiver::processRestoreChannelReply(Msg const& msg)
{
    try {
        return Receiver::processRestoreChannelReply(msg);
    } catch (CloudException const& exception) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Got cloud exception in" << "CloudReceiver::processRestoreChannelReply"
                                         << exception.text());
        finishWithCurrentAgent(false);
        finishedBatches();
    }
    return Quarn::eMsgResultHandled;
}

bool CloudReceiver::processRecord()
{
    try {
        return Receiver::processRecord();
    } catch (CloudException const& exception) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Got cloud exception" << exception.text());
        // Set before the exception travels on. checkExitReason() tests this flag first, so the job
        // does not count as successful even though finishedBatches() adds STATUS_COMPLETED.
        miStopFlags |= STATUS_CONNECTION;
        throw;
    }
}

// The order of the tests decides, since several flags can be set at once. finishedBatches() sets
// STATUS_COMPLETED before it asks, so a lost connection or a cancel has to be looked for first:
// connection and completed together give false.
bool CloudReceiver::checkExitReason() const
{
    if ((miStopFlags & STATUS_CONNECTION) != 0) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Status: connection failure");
        return false;
    }
    if ((miStopFlags & 0x02) != 0) {
        CLOUDRECEIVER_TRACE(TraceAlways, << "Status: cancelled");
        return false;
    }
    if ((miStopFlags & STATUS_COMPLETED) != 0) {
        CLOUDRECEIVER_TRACE(TraceNormal, << "Status: completed");
        return true;
    }
    if ((miStopFlags & STATUS_COMPLETED_ERRORS) != 0) {
        CLOUDRECEIVER_TRACE(TraceNormal, << "Status: completed with errors");
        return true;
    }
    CLOUDRECEIVER_TRACE(TraceAlways, << "Unexpected exit status when writing to cloud" << "Error: `" << "false"
                                     << "' failed.");
    return false;
}

// Rewrites the batch file with only the records that deserve another attempt, each with its count
// raised by one. True means that a batch file remains and must not be deleted; false means that
// nothing was kept and the caller may remove it.
bool CloudReceiver::keepFailedVersions()
{
    QString const temporary = msEventFile + QStringLiteral(".retry");
    // A run that broke off may have left this file; its records must not mix with the new ones.
    QFile::remove(temporary);
    std::vector<QByteArray> records = mtNoItem;
    for (std::uint32_t const id : mtFailedIds) {
        auto const found = mtEventMap.find(id);
        if (found != mtEventMap.end())
            records.push_back(found->second);
    }
    if (records.empty())
        return false;
    int kept = 0;
    {
        // The block closes the new file before it is renamed over the old one.
        Quarn::PagedList out(sameOrder, neverEqual, EVENT_PAGE_SIZE, EVENT_SORT_SIZE, temporary, false);
        for (QByteArray const& record : records) {
            QByteArray blob;
            unsigned type = 0;
            unsigned long long familyId = 0;
            unsigned attempts = 0;
            if (!readEventRecord(record, blob, type, familyId, attempts))
                continue;
            ++attempts;
            // The count includes the attempt that has just failed. If MAX_ATTEMPTS were 3, a
            // record without a count would be written back with 1 and one with 1 with 2, while one
            // with 2 would reach 3, be logged and be left out.
            if (attempts >= MAX_ATTEMPTS) {
                VersionEvent const event(blob.constData(), static_cast<unsigned>(blob.size()));
                CLOUDRECEIVER_TRACE(TraceAlways, << "Giving up the cloud copy of" << event.objId());
                Quarn::Log* const logging = Quarn::Context::logging();
                if (logging != nullptr) {
                    logging->initialiseMessage(LOG_CATEGORY, eLogLevelFailure, Quarn::Log::Attributes())
                        << QStringLiteral("Version of store %1i, path %2s, object %3s was not copied to cloud %4s, "
                                          "application %5s after %6i attempts and has been given up")
                        << static_cast<int>(event.storeId()) << event.fullPath() << event.objId() << msCloud
                        << msCloudApp << static_cast<int>(attempts);
                    logging->sendMessage();
                }
                continue;
            }
            // A failed write ends the work with the old batch file untouched, so all its records
            // are still there with their old counts. The half-written file is removed by the next
            // call.
            if (!out.write(eventRecord(blob, type, familyId, attempts)))
                return true;
            ++kept;
        }
    }
    // The records were all given up or unreadable, so the caller may treat the batch as finished.
    if (kept == 0) {
        QFile::remove(temporary);
        return false;
    }
    // The rewritten batch replaces the old one whole; its items are new, so
    // no position applies to them.
    if (!QFile::remove(msEventFile) || !QFile::rename(temporary, msEventFile))
        CLOUDRECEIVER_TRACE(TraceAlways, << "Failed to replace batch file" << msEventFile);
    QFile::remove(msEventFile + QStringLiteral(".pos"));
    return true;
}

// Decides what becomes of the batch file and sends the answer. If version 3 of five fails by
// itself, the file is rewritten with that one record and the answer is not successful; if the
// cloud failed, all five stay with the position; if nothing failed, both files are deleted.
void CloudReceiver::finishedBatches()
{
    meRestoreStatus = eFinished;
    // Set even when something went wrong; checkExitReason() gives a connection failure or a cancel
    // precedence over it.
    miStopFlags |= STATUS_COMPLETED;
    if (!moErrors.isEmpty())
        miStopFlags |= STATUS_COMPLETED_ERRORS;
    bool success = checkExitReason();
    CLOUDRECEIVER_TRACE(TraceNormal, << "exit reason:" << miStopFlags << "success:" << success);
    if (success && mbCloudFailure) {
        // The cloud failed under a version: the batch stays whole, with its
        // position, for the next attempt.
        miStopFlags |= STATUS_CONNECTION;
        success = false;
    }
    if (success && mbStoreFailure) {
        // The repository dropped the store, not one version: the batch
        // stays whole, with its position, and no version is charged.
        success = false;
    }
    // The batch file is closed before it is rewritten or deleted below.
    mpoEventList.reset();
    if (success && (!mtFailedIds.isEmpty() || !mtNoItem.empty())) {
        // Closed first, because keepFailedVersions() removes the ".pos" file when it replaces the
        // batch.
        mpoPosFile.reset();
        success = !keepFailedVersions();
    }
    if (success) {
        CLOUDRECEIVER_TRACE(TraceNormal, << "Deleting event files here");
        if (mpoPosFile)
            mpoPosFile->deleteOnClose();
        mpoPosFile.reset();
        // Removed by name as well, since mpoPosFile is already null when the failed versions were
        // all given up. The position goes before the batch file: if the run breaks off in between,
        // the batch starts afresh, and no position is left behind for a later file of the same
        // name.
        QFile::remove(msEventFile + QStringLiteral(".pos"));
        QFile::remove(msEventFile);
    }
    // Without success the position file is closed without deleteOnClose(), so a resume finds the
    // last position.
    mpoPosFile.reset();
    sendCloudStopped(success);
    CLOUDRECEIVER_TRACE(TraceNormal, << "Waiting for new settings message");
}

// Ends a job without judging its files: both are closed and stay on disk, and the answer is not
// successful. A cloud failure noted on the way is reported as a connection failure.
void CloudReceiver::endJob()
{
    mpoEventList.reset();
    mpoPosFile.reset();
    if (mbCloudFailure)
        miStopFlags |= STATUS_CONNECTION;
    sendCloudStopped(false);
}

void CloudReceiver::sendCloudStopped(bool success)
{
    // The ways out of a job can meet, for instance when winding up fails after an answer was sent.
    // The first one here answers, and later calls do nothing until new settings open a job.
    if (!mbJobOpen)
        return;
    mbJobOpen = false;
    XmlList body;
    body.set(QStringLiteral("rrStoppedSuccess"), success, XmlList::eSetModify);
    body.set(QStringLiteral("rrStoppedStatus"), static_cast<unsigned>(miStopFlags), XmlList::eSetModify);
    // Carries the list that itemIssue() filled; resetMembers() starts a new one for the next job.
    body.set(QStringLiteral("rrStoppedErrors"), moErrors, XmlList::eSetModify);
    Msg(directorAddress(), STOPPED, body).send(true);
    meRestoreStatus = eTalkingToController;
}
