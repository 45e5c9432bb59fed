#include "replication/repository/repositorycollector.h"

#include "replication/repository/manager.h"
#include "replication/repository/repositorytrace.h"

using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

QString const USER_SNAPSHOT_REQUEST = QStringLiteral("RepositoryUserSnapshotRequest");
QString const USER_SNAPSHOT_REPLY = QStringLiteral("RepositoryUserSnapshotReply");
QString const PRIVATE_INSTANCE = QStringLiteral("PrivateInstanceNumber");

} // namespace

RepositoryCollector::RepositoryCollector(boost::weak_ptr<Manager> const& manager, Msg const& message)
    : mpoManager(manager.lock()), moMessage(message), msSource(message.get(QStringLiteral("Source"), QString()))
{
}

RepositoryCollector::~RepositoryCollector() = default;

void RepositoryCollector::run()
{
    REPOSITORY_TRACE_IN(<< "run" << msSource.size());
    Manager::lowerTrace();
    initialize(CMStarting, eHonorHubShutdown);
    addMsgHandler(USER_SNAPSHOT_REQUEST, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                             [this](Msg const& msg) { return handleUserSnapshotRequest(msg); })));
    state(CMRunning);
    REPOSITORY_TRACE(TraceNormal, << "Collector runs");
    ConditionDone done(*this);
    Msg::wait(done, -1);
    release();
    REPOSITORY_TRACE_OUT(<< "run");
}

void RepositoryCollector::checkState(bool& changed, MsgResult& result, Msg const& msg)
{
    ChildManager::checkState(changed, result, msg);
    simpleFreezeCheckState(changed, result, msg);
}

MsgResult RepositoryCollector::handleUserSnapshotRequest(Msg const& msg)
{
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    XmlList body;
    body.set(PRIVATE_INSTANCE, msg.get(PRIVATE_INSTANCE, 0u), XmlList::eSetModify);
    msg.reply(USER_SNAPSHOT_REPLY, body);
    return Quarn::eMsgResultHandled;
}
