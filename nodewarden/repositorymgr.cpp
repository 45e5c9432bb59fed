/*
 * Shares one freeze of the repository among several requestors and thaws it when the last of them
 * lets go. The message handlers queue, count or refuse requests, and checkState compares the child
 * manager's state with the one it saw last and answers the queued requestors when a freeze or thaw
 * has ended. Both sides share the two requestor lists and the holder count. A marker file lies in
 * the repository directory while the freeze is held, so a copy taken then carries it, and setup
 * finds it when started on the restored copy. Until setup has run, and again after stop, freeze
 * and thaw requests are refused.
 */
#include "nodewarden/repositorymgr.h"

#include "replication/common/statefile.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msghandler.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFile>

using Quarn::ChildManager;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

QString const FREEZE_REQUEST = QStringLiteral("NodeMgrRepositoryFreezeRequest");
QString const FREEZE_REPLY = QStringLiteral("NodeMgrRepositoryFreezeReply");
QString const THAW_REQUEST = QStringLiteral("NodeMgrRepositoryThawRequest");
QString const THAW_REPLY = QStringLiteral("NodeMgrRepositoryThawReply");
QString const CHILD_FREEZE_REQUEST = QStringLiteral("ChildMgrFreezeRequest");
QString const CHILD_FREEZE_REPLY = QStringLiteral("ChildMgrFreezeReply");
QString const CHILD_THAW_REQUEST = QStringLiteral("ChildMgrThawRequest");
QString const SUCCESS = QStringLiteral("Success");

// The body of an immediate refusal: it has no "Success" entry, whereas a queued request that fails
// is answered with "Success" false.
XmlList emptyBody()
{
    XmlList list;
    list.clear();
    return list;
}

XmlList successBody(bool success)
{
    XmlList list = emptyBody();
    list.set(SUCCESS, success, XmlList::eSetModify);
    return list;
}

// True from the start of freezing to the end of thawing, so going from freezing to frozen is not
// an end, but going from thawing to running is.
bool freezeUnderWay(ChildManager::State state)
{
    return state == ChildManager::CMFreezing || state == ChildManager::CMFrozen || state == ChildManager::CMThawing;
}

} // namespace

// Lies inside the repository directory so that it travels with a copy of it.
QString const RepositoryMgr::MARKER = QStringLiteral("restore");
QString const RepositoryMgr::STATE_FILES = QStringLiteral("repository-*");

// Keeps the request so that the reply can be sent later from checkState. It is passed
// eDoNotFreeze, unlike the two processes that setup adds.
RepositoryMgr::Requestor::Requestor(Msg const& request)
    : Child(QStringLiteral("Requestor"), request.source(), eDoNotWaitForExit, eDoNotFreeze, eDoNotShutdownOnExit),
      moRequest(request)
{
}

RepositoryMgr::Requestor::~Requestor() = default;

void RepositoryMgr::Requestor::reply(QString const& name, XmlList const& body) const
{
    moRequest.reply(name, body, Quarn::eMsgDoNotCompress, false);
}

// Both paths must be set for there to be a repository. This is decided once, here, and not looked
// at again.
RepositoryMgr::RepositoryMgr()
    : mbHasRepository(!Quarn::FixedPath::repository().isEmpty() && !Quarn::FixedPath::catalogStoreSaves().isEmpty()),
      mpoManager(nullptr), muiHolders(0), mbFreezeAsked(false), meLastState(ChildManager::CMStarting)
{
}

QString RepositoryMgr::markerPath() const
{
    return mbHasRepository ? Quarn::FixedPath::repository() + QLatin1Char('/') + MARKER : QString();
}

// The handlers capture this object, so it must live until stop has removed them.
void RepositoryMgr::setup(ChildManager& manager)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:setup");
    mpoFreezeHandler.reset(
        new Quarn::MsgHandlerFunction([this](Msg const& m) { return handleRepositoryFreezeRequest(m); }));
    mpoThawHandler.reset(
        new Quarn::MsgHandlerFunction([this](Msg const& m) { return handleRepositoryThawRequest(m); }));
    // Without a repository the requests are still answered, so that no
    // requester waits for ever.
    manager.addMsgHandler(FREEZE_REQUEST, mpoFreezeHandler);
    manager.addMsgHandler(THAW_REQUEST, mpoThawHandler);
    mpoManager = &manager;
    if (mbHasRepository) {
        // The marker is removed only after the stores are flagged; if the process ends in between,
        // the next start flags them again.
        if (QFile::exists(markerPath())) {
            markRestoredStores();
            QFile::remove(markerPath());
        }
        auto const process = [](QString const& name) {
            return ChildManager::ChildPointer(
                new ChildManager::Child(name, MsgAddress(name, name), ChildManager::Child::eDoNotWaitForExit,
                                        ChildManager::Child::eFreeze, ChildManager::Child::eDoNotShutdownOnExit));
        };
        manager.addChild(process(QStringLiteral("CatalogStore")));
        manager.addChild(process(QStringLiteral("Repository")));
    }
    // Gives the first checkState a real state to compare with.
    meLastState = manager.state();
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:setup");
}

// The state files are in the runtime directory, not beside the marker. The pattern needs the
// hyphen: "repository-a" matches, "repository" does not.
void RepositoryMgr::markRestoredStores() const
{
    QString const runtime = Quarn::FixedPath::runtime();
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "The repository was restored from a frozen copy, flag its stores");
    for (QString const& name : QDir(runtime).entryList({STATE_FILES}, QDir::Files, QDir::Name)) {
        StateFile file(runtime + QLatin1Char('/') + name);
        if (file.open(Quarn::RawFile::eReadWrite))
            file.flag(StateFile::RESTORED, true);
    }
}

// Removes the marker as well, so that a stop during a freeze is not taken for a restored copy at
// the next start. A second call does nothing.
void RepositoryMgr::stop()
{
    if (!mpoManager)
        return;
    if (mbHasRepository)
        QFile::remove(markerPath());
    mpoManager->removeMsgHandler(FREEZE_REQUEST);
    mpoManager->removeMsgHandler(THAW_REQUEST);
    mpoManager = nullptr;
}

void RepositoryMgr::sendToSelf(QString const& name) const
{
    Msg(Quarn::Context::address(), name, XmlList(), Quarn::eMsgDoNotCompress).send(false);
}

// Depending on the state, a request is refused at once, queued until the freeze ends, or granted
// at once because the repository is already frozen.
MsgResult RepositoryMgr::handleRepositoryFreezeRequest(Msg const& message)
{
    if (!mbHasRepository || !mpoManager) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "No repository here to freeze");
        message.reply(FREEZE_REPLY, emptyBody(), Quarn::eMsgDoNotCompress, false);
        return Quarn::eMsgResultHandled;
    }
    ChildManager::State const state = mpoManager->state();
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "state" << state);
    switch (state) {
    case ChildManager::CMStarting:
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "The Repository/CatalogStore is starting, try later");
        message.reply(FREEZE_REPLY, emptyBody(), Quarn::eMsgDoNotCompress, false);
        break;
    case ChildManager::CMRunning:
    case ChildManager::CMFreezing: {
        // A freeze asked of the child manager and not yet begun is shared.
        if (state == ChildManager::CMRunning && !mbFreezeAsked) {
            sendToSelf(CHILD_FREEZE_REQUEST);
            // Covers the time until the state leaves running, so that a second request in that
            // time joins the queue and sends no second freeze message.
            mbFreezeAsked = true;
            muiHolders = 0;
        }
        RequestorPointer const requestor(new Requestor(message));
        mtFreezeRequestors.append(requestor);
        mpoManager->addPeer(requestor, true);
        QTRACE(Quarn::eTraceApplication, TraceNormal,
               << "Have" << mtFreezeRequestors.size() << "requests to freeze the repository");
        break;
    }
    case ChildManager::CMFrozen:
        // This requestor never enters the queue, so it is counted here and not in
        // replyFreezeRequestors.
        ++muiHolders;
        message.reply(FREEZE_REPLY, successBody(true), Quarn::eMsgDoNotCompress, false);
        break;
    case ChildManager::CMThawing:
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "The Repository/CatalogStore is thawing, try later");
        message.reply(FREEZE_REPLY, emptyBody(), Quarn::eMsgDoNotCompress, false);
        break;
    case ChildManager::CMStopping:
    case ChildManager::CMStopped:
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "The Repository/CatalogStore is stopping");
        message.reply(FREEZE_REPLY, emptyBody(), Quarn::eMsgDoNotCompress, false);
        break;
    }
    return Quarn::eMsgResultHandled;
}

// Gives up one hold. An accepted request is not answered here but when the thaw has ended, so
// early holders wait for the last one.
MsgResult RepositoryMgr::handleRepositoryThawRequest(Msg const& message)
{
    if (!mbHasRepository || !mpoManager) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "No repository here to thaw");
        message.reply(THAW_REPLY, emptyBody(), Quarn::eMsgDoNotCompress, false);
        return Quarn::eMsgResultHandled;
    }
    if (mpoManager->state() != ChildManager::CMFrozen) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Wrong state for thaw message" << mpoManager->state());
        message.reply(THAW_REPLY, emptyBody(), Quarn::eMsgDoNotCompress, false);
        return Quarn::eMsgResultHandled;
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << muiHolders << "thaws required");
    if (muiHolders == 0) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Too many thaw requests");
        message.reply(THAW_REPLY, emptyBody(), Quarn::eMsgDoNotCompress, false);
        return Quarn::eMsgResultHandled;
    }
    // With two queued requestors and one that came while frozen, the count is 3; the thaws take it
    // to 2, 1 and 0, and only the third sends the thaw request.
    --muiHolders;
    RequestorPointer const requestor(new Requestor(message));
    mtThawRequestors.append(requestor);
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Add" << message.source() << "as a peer");
    mpoManager->addPeer(requestor, true);
    if (muiHolders == 0)
        sendToSelf(CHILD_THAW_REQUEST);
    return Quarn::eMsgResultHandled;
}

// On success each requestor answered becomes a holder that owes a thaw request. One that has
// stopped is passed over and not counted, as it could never send its thaw.
void RepositoryMgr::replyFreezeRequestors(bool success)
{
    for (RequestorPointer const& requestor : mtFreezeRequestors) {
        if (requestor->state() == ChildManager::CMStopped)
            continue;
        mpoManager->removePeer(requestor);
        if (success)
            ++muiHolders;
        requestor->reply(FREEZE_REPLY, successBody(success));
    }
    mtFreezeRequestors.clear();
}

void RepositoryMgr::replyThawRequestors(bool success)
{
    for (RequestorPointer const& requestor : mtThawRequestors) {
        if (requestor->state() == ChildManager::CMStopped)
            continue;
        mpoManager->removePeer(requestor);
        requestor->reply(THAW_REPLY, successBody(success));
    }
    mtThawRequestors.clear();
}

// Thaws directly, for a freeze that no requestor holds.
void RepositoryMgr::thawNow()
{
    mpoManager->thaw();
}

// Settles whatever is still queued when a freeze is over, whether it was thawed, failed or was
// ended by the child manager.
void RepositoryMgr::finishFreeze()
{
    // After a successful freeze the freeze requestors already have their answer from checkState,
    // so only the thaw requestors are left.
    if (mpoManager->freezeSuccessful()) {
        QFile::remove(markerPath());
        replyThawRequestors(mpoManager->thawSuccessful());
    } else {
        replyFreezeRequestors(false);
    }
    // A thaw request that came once the thaw had begun was refused; nothing
    // more waits.
    replyThawRequestors(false);
    // Holds do not outlast their freeze; the next one counts from zero.
    muiHolders = 0;
}

// Moves the freeze on after a message. The state is read afresh at each test, so one call can pass
// through several steps.
void RepositoryMgr::checkState(bool& changed, MsgResult& result, Msg const& message)
{
    if (!mpoManager || !mbHasRepository)
        return;
    ChildManager& manager = *mpoManager;
    QTRACE(Quarn::eTraceApplication, TraceDebug,
           << "IN:checkState" << changed << result << message.name() << manager.state() << manager.childCount());
    ChildManager::State const before = meLastState;
    // From here the state itself shows that the freeze has begun.
    if (manager.state() != ChildManager::CMRunning)
        mbFreezeAsked = false;
    if (manager.state() == ChildManager::CMFreezing && manager.childrenFrozen() && manager.frozen())
        changed = true;
    // Acts only on entering the frozen state. The queue is empty once answered, so without the
    // test on the earlier state the next call would thaw a freeze that is still held.
    if (manager.state() == ChildManager::CMFrozen && before != ChildManager::CMFrozen) {
        if (mtFreezeRequestors.isEmpty()) {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "No processes waiting for freeze");
            thawNow();
        } else {
            QFile marker(markerPath());
            if (marker.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                marker.close();
                replyFreezeRequestors(true);
                // All the requestors had stopped, so no thaw request would ever come.
                if (muiHolders == 0)
                    thawNow();
            } else {
                // Without the marker a restored copy could not be recognised, so the freeze is
                // refused and undone.
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to create" << markerPath());
                replyFreezeRequestors(false);
                thawNow();
            }
        }
    }
    if (manager.state() == ChildManager::CMThawing && manager.childrenThawed()) {
        // The result of the thaw is read and sent before thawed() is called.
        finishFreeze();
        manager.thawed();
        changed = true;
    } else if (!freezeUnderWay(manager.state()) && freezeUnderWay(before)) {
        // The child manager ended the freeze itself (its time limit).
        finishFreeze();
    } else if (mbFreezeAsked && manager.state() == ChildManager::CMRunning && message.name() == CHILD_FREEZE_REPLY &&
               message.source() == Quarn::Context::address() && !message.get(SUCCESS, false)) {
        // The freeze could not begin.
        mbFreezeAsked = false;
        replyFreezeRequestors(false);
    }
    // Taken last, so that state changes made by the steps above are not seen as new in the next
    // call.
    meLastState = manager.state();
    QTRACE(Quarn::eTraceApplication, TraceDebug,
           << "OUT:checkState" << changed << result << message.name() << manager.state() << manager.childCount());
}
