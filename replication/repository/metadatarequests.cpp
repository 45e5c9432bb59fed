/*
 * Carries out catalogue requests one at a time as they arrive on a channel. threadMain opens the
 * channel by an exchange of messages with the manager, then hands each record to perform, which
 * checks it, decodes the handle and picks the operation. An operation answers eOutcomeDone when
 * the record is finished with, even if it was skipped, and eOutcomeFailed when it must be tried
 * again. Before it can fail it fills what, from which threadMain words its log entry. The
 * operations share the stores in moStores, except the store deletion, which opens its own.
 */
#include "replication/repository/metadatarequests.h"

#include "replication/repository/repositorytrace.h"
#include "replication/repository/retrypause.h"
#include "replication/repository/streams.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/log.h"
#include "baselibrary/timer.h"

#include <QtEndian>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>

using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

QString const CHANNEL_REQ = QStringLiteral("CatalogStoreRequestChannelReq");
QString const CHANNEL_REPLY = QStringLiteral("CatalogStoreRequestChannelReply");
QString const CHANNEL_COMPLETE = QStringLiteral("CatalogStoreRequestChannelComplete");
QString const NOTIFICATION = QStringLiteral("RepStatsNotificationPost");
QString const DETAILS = QStringLiteral("Details");

void log(QString const& text, QString const& what)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(Manager::NAME, eLogLevelFailure, Quarn::Log::Attributes()) << text << what;
    log->sendMessage();
}

// The caller must have checked that the record has RECORD_SIZE bytes, because the copy tests
// nothing. It brings the fields in as little-endian, so each is then converted in place; on a
// little-endian machine that changes nothing.
FileHandle handleOf(Quarn::Extent const& record)
{
    FileHandle handle;
    std::memcpy(&handle, record.data() + MetadataRequests::HANDLE_OFFSET, FileHandle::SIZE);
    handle.ulId = qFromLittleEndian(handle.ulId);
    handle.ulStore = qFromLittleEndian(handle.ulStore);
    handle.uiType = qFromLittleEndian(handle.uiType);
    handle.uiInstance = qFromLittleEndian(handle.uiInstance);
    handle.uiStoreWord1 = qFromLittleEndian(handle.uiStoreWord1);
    handle.uiStoreWord2 = qFromLittleEndian(handle.uiStoreWord2);
    return handle;
}

// Store and id are written in hexadecimal, type and instance in decimal: store 31, id 160, type 1
// and instance 12 give "1f/a0/1/12".
QString describe(FileHandle const& handle)
{
    return QStringLiteral("%1/%2/%3/%4")
        .arg(handle.ulStore, 0, 16)
        .arg(handle.ulId, 0, 16)
        .arg(handle.uiType)
        .arg(handle.uiInstance);
}

} // namespace

MetadataRequests::MetadataRequests(boost::shared_ptr<Manager> const& manager)
    : Manager::Thread(manager, NAME, Quarn::Context::eContextMonitored, Quarn::Context::eDoNotWaitAtStartOfDay,
                      QString(), QString()),
      moStores("Retired ", "Retire ")
{
}

MetadataRequests::~MetadataRequests() = default;

void MetadataRequests::checkState(bool& changed, MsgResult& result, Msg const& msg)
{
    REPOSITORY_TRACE(TraceDebug, << "IN:checkState" << changed << msg.name());
    ChildManager::checkState(changed, result, msg);
    simpleFreezeCheckState(changed, result, msg);
    REPOSITORY_TRACE(TraceDebug, << "OUT:checkState" << changed << msg.name());
}

// Successful is set to true without a test, so call this only once the deletion has gone through.
// It needs manager(), which is held while threadMain runs.
void MetadataRequests::notify(QString const& type, FileHandle const& handle)
{
    XmlList body;
    body.set(QStringLiteral("Type"), type, XmlList::eSetModify);
    body.set(QStringLiteral("Successful"), true, XmlList::eSetModify);
    body.set(QStringLiteral("Id"), handle.toBytes(), XmlList::eSetModify);
    Msg(manager()->address(), NOTIFICATION, body).send();
}

// Only a raw handle releases a file node; a snapshot handle goes on to deleteSnapshot. The other
// types count as done, since another try would give the same answer.
MetadataRequests::OutcomeE MetadataRequests::releaseHandle(FileHandle const& handle, QString& what)
{
    REPOSITORY_TRACE(TraceTesting, << "Release" << describe(handle));
    switch (handle.uiType) {
    case FileHandle::eRaw: {
        if (handle.ulStore == 0 || handle.ulId == 0)
            return eOutcomeDone;
        StoreAccess::Pointer const store = moStores.store(handle.ulStore);
        // An unavailable store counts as done too: the record is dropped with a log entry instead
        // of holding up the requests behind it.
        if (!store) {
            REPOSITORY_TRACE(TraceTesting, << "Store is not available");
            log(QStringLiteral("The repository dropped a release of %1s: the store is not available"),
                describe(handle));
            return eOutcomeDone;
        }
        // Set before the call, so that after a failure threadMain can complete its "failed to"
        // message with it.
        what = QStringLiteral("release %1").arg(describe(handle));
        bool const done = store->releaseFileNode(handle.ulId, 1);
        moStores.used(handle.ulStore);
        return done ? eOutcomeDone : eOutcomeFailed;
    }
    case FileHandle::eSnapshot:
        return deleteSnapshot(handle, what);
    case FileHandle::eInvalid:
    case FileHandle::ePassive:
    case FileHandle::eFileId:
        REPOSITORY_TRACE(TraceTesting, << "Cannot release a handle of type" << handle.uiType);
        return eOutcomeDone;
    default:
        REPOSITORY_TRACE(TraceTesting, << "Cannot release a unknown handle of type" << handle.uiType);
        return eOutcomeDone;
    }
}

// Erases a store only if it opens for deletion and is marked for it; otherwise the record is
// finished without a change. After a failed erase the retry begins again at the open and repeats
// both checks.
MetadataRequests::OutcomeE MetadataRequests::deleteStore(FileHandle const& handle, QString& what)
{
    REPOSITORY_TRACE(TraceTesting, << "DeleteStore" << describe(handle));
    if (handle.uiType != FileHandle::eRaw)
        return eOutcomeDone;
    StoreAccess::Pointer const store = StoreAccess::open(handle.ulStore, Store::ForDeletion);
    if (!store) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to open store for deletion");
        return eOutcomeDone;
    }
    if (!store->isMarkedForDeletion()) {
        REPOSITORY_TRACE(TraceAlways, << "Store is not marked for deletion");
        return eOutcomeDone;
    }
    // Read before the erase, because Manager::eraseStore needs it afterwards.
    std::uint32_t const replayId = store->replayId();
    what = QStringLiteral("erase store %1").arg(handle.ulStore, 0, 16);
    if (!store->erase())
        return eOutcomeFailed;
    REPOSITORY_TRACE(TraceTesting, << "Deleted the store");
    Manager::eraseStore(replayId, handle.ulStore);
    notify(QStringLiteral("StoreDeleted"), handle);
    return eOutcomeDone;
}

MetadataRequests::OutcomeE MetadataRequests::deleteSnapshot(FileHandle const& handle, QString& what)
{
    REPOSITORY_TRACE(TraceDebug, << "DeleteSnapshot" << describe(handle));
    if (handle.uiType != FileHandle::eSnapshot)
        return eOutcomeDone;
    StoreAccess::Pointer const store = moStores.store(handle.ulStore);
    if (!store) {
        REPOSITORY_TRACE(TraceTesting, << "Store is not available");
        log(QStringLiteral("The repository dropped a snapshot deletion of %1s: the store is not available"),
            describe(handle));
        return eOutcomeDone;
    }
    what = QStringLiteral("delete snapshot %1").arg(describe(handle));
    bool const done = store->deleteSnapshot(handle.uiInstance);
    // A failed attempt sends nothing, so the statistics hear of the snapshot from the attempt that
    // succeeds.
    if (done)
        notify(QStringLiteral("SnapshotDeleted"), handle);
    moStores.used(handle.ulStore);
    return done ? eOutcomeDone : eOutcomeFailed;
}

MetadataRequests::OutcomeE MetadataRequests::updateSnapshot(FileHandle const& handle, Quarn::Extent const& record,
                                                            QString& what)
{
    REPOSITORY_TRACE(TraceTesting, << "UpdateSnapshot" << describe(handle));
    if (handle.uiType != FileHandle::eSnapshot)
        return eOutcomeDone;
    // The offsets below count from the start of the record, not of the handle.
    char const* const bytes = record.data();
    StoreAccess::SnapshotDetailsS details;
    details.muiPolicy = qFromLittleEndian<quint32>(bytes + 36);
    details.muiOperationId = qFromLittleEndian<quint32>(bytes + 40);
    details.muiRuleSet = qFromLittleEndian<quint32>(bytes + 44);
    details.mbIndexed = bytes[48] != 0;
    char const* const label = bytes + UPDATE_FIXED_SIZE;
    // strlen stops inside the record only because perform has already found a zero byte in the
    // label area. Bytes after the first zero are ignored.
    details.msLabel = QString::fromUtf8(label, static_cast<qsizetype>(std::strlen(label)));
    StoreAccess::Pointer const store = moStores.store(handle.ulStore);
    if (!store) {
        REPOSITORY_TRACE(TraceTesting, << "Store is not available");
        log(QStringLiteral("The repository dropped a snapshot update of %1s: the store is not available"),
            describe(handle));
        return eOutcomeDone;
    }
    what = QStringLiteral("update snapshot %1").arg(describe(handle));
    bool const done = store->updateSnapshot(handle.uiInstance, details);
    moStores.used(handle.ulStore);
    return done ? eOutcomeDone : eOutcomeFailed;
}

MetadataRequests::OutcomeE MetadataRequests::perform(Quarn::Extent const& record, QString& what)
{
    unsigned const size = record.size();
    REPOSITORY_TRACE(TraceDebug, << "Got a" << size << "byte request");
    if (size < 4 || record.data() == nullptr) {
        log(QStringLiteral("The repository skipped a catalogue request of %1s bytes"), QString::number(size));
        return eOutcomeDone;
    }
    std::uint32_t const kind = qFromLittleEndian<quint32>(record.data());
    // Tested before the length, so a record of an unknown kind is passed over without a log entry.
    if (kind != KIND_RELEASE && kind != KIND_DELETE_STORE && kind != KIND_UPDATE_SNAPSHOT)
        return eOutcomeDone;
    bool whole = size >= RECORD_SIZE;
    // The minimum is tested first so that the subtraction cannot wrap below zero. A 50-byte record
    // leaves one byte to search, which must be the zero of an empty label; in a 52-byte record one
    // of the bytes 49 to 51 must be zero.
    if (whole && kind == KIND_UPDATE_SNAPSHOT)
        whole = size >= UPDATE_MINIMUM_SIZE &&
                std::memchr(record.data() + UPDATE_FIXED_SIZE, '\0', size - UPDATE_FIXED_SIZE) != nullptr;
    if (!whole) {
        REPOSITORY_TRACE(TraceAlways, << "Skip a request of kind" << kind << "and" << size << "bytes");
        log(QStringLiteral("The repository skipped a catalogue request of %1s bytes"), QString::number(size));
        return eOutcomeDone;
    }
    FileHandle const handle = handleOf(record);
    if (kind == KIND_RELEASE)
        return releaseHandle(handle, what);
    if (kind == KIND_DELETE_STORE)
        return deleteStore(handle, what);
    return updateSnapshot(handle, record, what);
}

bool MetadataRequests::pause(unsigned milliseconds)
{
    return pauseForRetry(*this, RETRY_POST, milliseconds);
}

void MetadataRequests::threadMain()
{
    initialize(CMRunning, eDoNotHonorHubShutdown);
    Quarn::MsgAddress const manager = this->manager()->address();
    Msg reply;
    {
        // The condition is set up before the request goes out, so that even a quick reply finds it
        // waiting.
        ConditionMsg answered(*this, CHANNEL_REPLY);
        Msg(manager, CHANNEL_REQ, XmlList()).send();
        if (Msg::wait(answered, -1) == Quarn::eMsgResultOk)
            reply = answered.message();
    }
    if (!reply.isValid()) {
        release();
        return;
    }
    boost::shared_ptr<ConditionDone> const done = boost::make_shared<ConditionDone>(*this);
    Quarn::Datachannel channel(done, reply.get(DETAILS, XmlList()), Quarn::Authorization());
    XmlList complete;
    complete.set(DETAILS, channel.receiveDetails(), XmlList::eSetModify);
    // Sent before the channel is tested, so the manager gets the completion even when the channel
    // did not open.
    Msg(manager, CHANNEL_COMPLETE, complete).send();
    if (!channel) {
        REPOSITORY_TRACE(TraceAlways, << "The catalogue request channel did not open");
        release();
        return;
    }
    addMsgHandler(StoreCache::TIMER_POST,
                  Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this](Msg const& msg) {
                      if (!deferred(msg))
                          moStores.expire();
                      return Quarn::eMsgResultHandled;
                  })));
    boost::shared_ptr<Streams> const streams = this->manager()->streams();
    for (;;) {
        Quarn::Extent record;
        if (channel.getReceiveBufferPolled(record) != Quarn::Datachannel::eOk)
            break;
        bool logged = false;
        unsigned wait = FIRST_RETRY_MS;
        bool keep = false;
        for (;;) {
            QString what;
            if (perform(record, what) == eOutcomeDone)
                break;
            // Looked at only after a failure: a request that succeeds is finished and its buffer
            // released even during a shutdown.
            if ((streams && streams->isShuttingDown()) || state() != CMRunning) {
                keep = true;
                break;
            }
            REPOSITORY_TRACE(TraceAlways, << "Request failed, retry in" << wait << "ms");
            if (!logged) {
                log(QStringLiteral("The repository failed to %1s; it will be retried"), what);
                logged = true;
            }
            if (!pause(wait)) {
                keep = true;
                break;
            }
            // The pauses run 250, 500, 1000 and so on up to 32000 ms; the next doubling would give
            // 64000 and is cut to 60000, where it stays. A new record starts at 250 again.
            wait = std::min(wait * 2, LAST_RETRY_MS);
        }
        // The buffer is released only once its record is done. With keep set the test stops before
        // the release, which leaves the record in the channel.
        if (keep || channel.releaseBufferPolled() != Quarn::Datachannel::eOk)
            break;
    }
    // Every way out of the receive loop comes here. The cached stores are let go while the thread
    // still counts as a user of Streams, since run calls endThread only after threadMain has
    // returned.
    moStores.clear();
    channel.close();
    release();
}
