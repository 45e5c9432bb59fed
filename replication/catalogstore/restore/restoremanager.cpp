/*
 * Serves restore requests from a message handler that runs while run() blocks in Msg::wait. Each
 * request passes the same gates in order: the repository reader must be running, the sender must
 * be acceptable, a requester must be named and the files must be pinned. Only then does the top
 * byte of the location id choose between a message to the local repository and a new cloud agent
 * thread. Requests that meet an absent reader are parked in a list and go through all the gates
 * again once it returns.
 */
#include "replication/catalogstore/restore/restoremanager.h"

#include "replication/catalogstore/webservice/cloudrestoreagent/cloudrestoreagent.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <boost/function.hpp>
#include <boost/make_shared.hpp>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

QString const RestoreManager::CONTEXT_NAME = QStringLiteral("MetadataRestoreName");
QString const RestoreManager::GROUP = QStringLiteral("CatalogStore");
QString const RestoreManager::TITLE = QStringLiteral("Metadata Store Restore");

namespace {

QString const RESTORE_REQ = QStringLiteral("MetaDataRestoreReq");
QString const RESTORE_REPLY = QStringLiteral("MetaDataRestoreReply");
QString const RETAIN_POST = QStringLiteral("MdsRetainFilesPost");
QString const REPOSITORY_POST = QStringLiteral("RepositoryRestorePost");
QString const PROXY_NAME = QStringLiteral("CatalogProxy");
int const STATUS_REFUSED = 0x100 | 9;
// Compared with the top byte of locationId, not with the whole id.
unsigned const CLOUD_LOCATION_TYPE = 1;

#define RESTORE_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

// An address without a machine name counts as one on this machine, so both spellings of a local
// address compare equal in the origin and master checks.
Quarn::MachineName machineOf(MsgAddress const& address)
{
    Quarn::MachineName machine = address.machine();
    if (machine.fullName().isEmpty())
        machine = Quarn::Context::machineName();
    return machine;
}

} // namespace

RestoreManager::Reader::Reader(RestoreManager& manager)
    : ReturningPeer(manager, QStringLiteral("RepositoryReader"),
                    MsgAddress(QStringLiteral("RepositoryReader"), QStringLiteral("Repository"))),
      moManager(manager)
{
}

void RestoreManager::Reader::state(Quarn::ChildManager::State state)
{
    // Read before the base class handles the new state, so that only a change into running counts
    // and a repeated CMRunning requeues nothing. The requeue comes after the base call because the
    // parked requests test running() again.
    bool const back = !running() && state == Quarn::ChildManager::CMRunning;
    ReturningPeer::state(state);
    if (back)
        moManager.readerBack();
}

RestoreManager::RestoreManager() : mpoReader(boost::make_shared<Reader>(*this)) {}

// The reader holds a reference to this manager, so the manager gives up its share while it is
// still whole.
RestoreManager::~RestoreManager() { mpoReader.reset(); }

void RestoreManager::run()
{
    RESTORE_TRACE(TraceNormal, << "Starting catalogstore restore manager");
    initialize(CMStarting, eDoNotHonorHubShutdown);
    addPeer(boost::make_shared<Child>(QStringLiteral("Parent"), Quarn::Context::parentAddress(),
                                      Child::eDoNotWaitForExit, Child::eDoNotFreeze, Child::eShutdownOnExit),
            false);
    // The repository may start after this program, or be starting again.
    Quarn::ReturningPeer::watch(mpoReader);
    // If the wait fails, no handler is installed and contextReady() is not called; control goes
    // straight to the cleanup at the end.
    if (mpoReader->waitUntilRunning()) {
        moMasterReachable.callback(
            boost::make_shared<boost::function<void()>>([this] { masterState(); }));
        // Installed before contextReady(), so a request sent as soon as the program reports ready
        // finds its handler.
        addMsgHandler(RESTORE_REQ, boost::make_shared<Quarn::MsgHandlerFunction>(
                                       [this](Msg const& msg) { return handleRestoreRequest(msg); }));
        ConditionDone done(*this);
        contextReady();
        RESTORE_TRACE(TraceNormal, << "Waiting for restore messages");
        Msg::wait(done, -1);
        RESTORE_TRACE(TraceNormal, << "Restore manager exiting ..");
        // The handler and the master callback both capture this, so they are taken down before
        // run() returns and its caller can destroy the manager.
        removeMsgHandler(RESTORE_REQ);
        moMasterReachable.callback(Quarn::MasterReachable::Callback());
    }
    mpoReader->forget();
    release();
}

void RestoreManager::readerBack()
{
    if (mtWaiting.isEmpty())
        return;
    RESTORE_TRACE(TraceNormal, << "The repository reader is back:" << mtWaiting.size() << "restore requests go on");
    Msg::requeue(mtWaiting);
    mtWaiting.clear();
}

// Only traces the change. Requests query moMasterReachable themselves at the moment they are
// handled, so nothing is cached here.
void RestoreManager::masterState()
{
    RESTORE_TRACE(TraceVerbose, << "Got master state callback");
    RESTORE_TRACE(TraceVerbose, << (moMasterReachable ? "Master is reachable" : "Master is not reachable"));
}

// The answer goes to the receiver named in the body (rec_address), not to the sender of the
// request. Without a valid receiver the refusal ends here and nobody is told.
void RestoreManager::refuse(Msg const& msg, QString const& text)
{
    RESTORE_TRACE(TraceAlways, << "Sending restore error: " << text);
    XmlList address;
    if (!msg.body().get(address, QStringLiteral("rec_address"))) {
        RESTORE_TRACE(TraceAlways, << "No receiver to tell");
        return;
    }
    MsgAddress const receiver(address);
    if (!receiver.isValid())
        return;
    XmlList reply;
    reply.set(QStringLiteral("status"), STATUS_REFUSED, XmlList::eSetModify);
    reply.set(QStringLiteral("status_msg"), text, XmlList::eSetModify);
    reply.set(QStringLiteral("restore_job_id"), 0u, XmlList::eSetModify);
    reply.set(QStringLiteral("post_type"), 1, XmlList::eSetModify);
    Msg(receiver, RESTORE_REPLY, reply).send(true);
}

MsgResult RestoreManager::handleRestoreRequest(Msg const& msg)
{
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    if (!mpoReader->running()) {
        RESTORE_TRACE(TraceNormal, << "The repository reader is away: the restore request waits for it");
        // Cloned because the request must outlive this call. It is parked before the sender is
        // checked, so that check runs on the later pass, against the master known by then.
        mtWaiting.append(msg.clone());
        return Quarn::eMsgResultHandled;
    }
    RESTORE_TRACE(TraceNormal, << "handleRestoreRequest");
    MsgAddress const& source = msg.source();
    Quarn::MachineName const sourceMachine = machineOf(source);
    // The name and group alone are not enough: the proxy must also sit on the master currently
    // reachable. A CatalogProxy on another remote machine is refused, while one on this machine
    // still passes as local, though not as the proxy.
    bool const fromProxy = source.name() == PROXY_NAME && source.group() == GROUP &&
                           bool(moMasterReachable) && sourceMachine == moMasterReachable.master();
    bool const local = sourceMachine == Quarn::Context::machineName();
    if (!fromProxy && !local) {
        refuse(msg, QStringLiteral("Restore request refused: it did not come through the catalogue proxy"));
        return Quarn::eMsgResultHandled;
    }
    XmlList body = msg.body();
    XmlList requester;
    if (!body.get(requester, QStringLiteral("req_address"))) {
        refuse(msg, QStringLiteral("Address of restore requestor not provided"));
        return Quarn::eMsgResultHandled;
    }
    // Pinning comes before routing, so the files are already asked for when the repository or the
    // cloud agent starts on them.
    if (!retainRestoreFiles(body)) {
        refuse(msg, QStringLiteral("Failed to lock restore files"));
        return Quarn::eMsgResultHandled;
    }
    // The proxy names the requester it heard from; anyone else is the
    // requester itself.
    MsgAddress const requesterAddress = fromProxy ? MsgAddress(requester) : source;
    bool const master = bool(moMasterReachable) && machineOf(requesterAddress) == moMasterReachable.master();
    if (master)
        RESTORE_TRACE(TraceNormal, << "'Master' restore request");
    // A body without locationId keeps 0 and so goes to the repository. For example, 0x01000005 >>
    // 24 gives 1, the cloud; 0x00000005 gives 0, the repository; 0x02000000 gives 2 and is
    // refused.
    unsigned locationId = 0;
    body.get(locationId, QStringLiteral("locationId"));
    unsigned const type = locationId >> 24;
    RESTORE_TRACE(TraceNormal, << "Restore for store type" << type);
    if (type == CLOUD_LOCATION_TYPE) {
        startCloudAgent(msg, body, master);
        return Quarn::eMsgResultHandled;
    }
    if (type != 0) {
        refuse(msg, QStringLiteral("Restores from location type %1 are not served on this node").arg(type));
        return Quarn::eMsgResultHandled;
    }
    RESTORE_TRACE(TraceNormal, << "Restore from repository");
    XmlList post;
    // The repository gets the flag beside the untouched request, which is nested under Data; the
    // cloud agent finds it inside the request itself.
    post.set(QStringLiteral("Master"), master, XmlList::eSetModify);
    post.set(QStringLiteral("Data"), body, XmlList::eSetModify);
    Msg repository(MsgAddress(Quarn::Context::machineName(), QStringLiteral("Repository"), QStringLiteral("Repository")),
                   REPOSITORY_POST, post);
    repository.setCookie(msg.getCookie());
    repository.send(true);
    return Quarn::eMsgResultHandled;
}

void RestoreManager::startCloudAgent(Msg const& msg, XmlList const& body, bool master)
{
    RESTORE_TRACE(TraceNormal, << "Restore from cloud");
    // A clone, so that adding Master does not alter the caller's body.
    XmlList request = body.clone();
    request.set(QStringLiteral("Master"), master, XmlList::eSetModify);
    Msg agentRequest(msg.source(), RESTORE_REQ, request);
    agentRequest.setCookie(msg.getCookie());
    // The id from nextId() keeps the names of agents apart when several cloud restores run at
    // once.
    QString const name = CloudRestoreAgent::THREAD_PREFIX + nextId();
    boost::shared_ptr<CloudRestoreAgent> const agent = boost::make_shared<CloudRestoreAgent>(name, agentRequest);
    addChild(boost::make_shared<Child>(CloudRestoreAgent::start(agent), name, Child::eDoNotFreeze,
                                       Child::eDoNotShutdownOnExit));
}

bool RestoreManager::retainRestoreFiles(XmlList const& body)
{
    XmlList files;
    XmlList receiver;
    // Both fields are required. When rec_address is the missing one, the caller's refusal has no
    // address to go to either and is only traced.
    if (!body.get(files, QStringLiteral("restore_file_list")) || !body.get(receiver, QStringLiteral("rec_address")))
        return false;
    RESTORE_TRACE(TraceVerbose, << "RestoreManager::retainRestoreFiles" << files.size());
    XmlList post;
    post.set(QStringLiteral("restore_file_list"), files, XmlList::eSetModify);
    post.set(QStringLiteral("rec_address"), receiver, XmlList::eSetModify);
    return Msg(MsgAddress(QStringLiteral("Metadata Store Retirement"), GROUP), RETAIN_POST, post).send(true);
}
