/*
 * Turns the repository streams of a source into data sinks and relays user snapshot messages to
 * and from them. run installs the two message handlers and then gives control to the base
 * collector. streams selects the repository streams, and createDataSink opens a store for one of
 * them and picks the sink class by source system and filter type. A snapshot request goes to the
 * sink with the requested replay id and waits in mtForwarded until a reply with the same private
 * instance number comes back.
 */
#include "replication/repository/repositorycollector.h"

#include "replication/repository/manager.h"
#include "replication/repository/repositoryexchange.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/repositorywindows.h"

#include "baselibrary/xmllisttrace.h"

#include <boost/make_shared.hpp>

using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

QString const USER_SNAPSHOT_REQUEST = QStringLiteral("RepositoryUserSnapshotRequest");
QString const USER_SNAPSHOT_REPLY = QStringLiteral("RepositoryUserSnapshotReply");
QString const PRIVATE_INSTANCE = QStringLiteral("PrivateInstanceNumber");
QString const WRONG_STATE = QStringLiteral("The store is in the wrong state to create a user snapshot");

// The two values of sourceOsType for which createDataSink makes a sink; a stream with any other
// value gets none.
unsigned const OS_WINDOWS = 1;
unsigned const OS_LINUX = 3;

} // namespace

// lock() gives an empty pointer when the manager is already gone, which createDataSink tests for.
// A message without "Source" leaves the name empty.
RepositoryCollector::RepositoryCollector(boost::weak_ptr<Manager> const& manager, Msg const& message)
    : Collector(message), mpoManager(manager.lock()), msSource(message.get(QStringLiteral("Source"), QString()))
{
}

RepositoryCollector::~RepositoryCollector() = default;

void RepositoryCollector::run()
{
    REPOSITORY_TRACE_IN(<< "run" << msSource.size());
    Manager::lowerTrace();
    // Both handlers must be in place before Collector::run takes control, as nothing after that
    // call runs until it returns. They capture this and so must not outlive the object.
    addMsgHandler(USER_SNAPSHOT_REQUEST, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                             [this](Msg const& msg) { return handleUserSnapshotRequest(msg); })));
    addMsgHandler(USER_SNAPSHOT_REPLY, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                           [this](Msg const& msg) { return handleUserSnapshotReply(msg); })));
    REPOSITORY_TRACE(TraceNormal, << "Collector runs");
    Collector::run();
    REPOSITORY_TRACE_OUT(<< "run");
}

QList<DisStreamPtr> RepositoryCollector::streams()
{
    QList<DisStreamPtr> out;
    for (DisStreamPtr const& stream : rules().streamList(source())) {
        if (stream->type() == DisStream::eRepository)
            out.append(stream);
    }
    return out;
}

DataSinkPtr RepositoryCollector::createDataSink(QString const& name, DisStreamPtr const& stream,
                                                LogListPtr const& logList)
{
    // The cast gives an empty pointer for a stream of another class, so that case, a wrong type
    // and a missing manager all end in an empty sink.
    ReplayStreamPtr const replay = boost::dynamic_pointer_cast<ReplayStream>(stream);
    if (!replay || replay->type() != DisStream::eRepository || !mpoManager)
        return DataSinkPtr();
    QString const& target = replay->target();
    unsigned const osType = replay->sourceOsType();
    // A Linux source writes Windows-form records with Linux paths: it is
    // replayed by the Windows sink on a case-sensitive store whose
    // separator is "/". Exchange streams come from Windows sources alone.
    if (osType != OS_WINDOWS && osType != OS_LINUX)
        return DataSinkPtr();
    bool const linuxSource = osType == OS_LINUX;
    REPOSITORY_TRACE(TraceVerbose, << "Create a Windows data sink thread for" << replay->sourceMachine().fullName()
                                   << target << static_cast<int>(replay->policyIds().size()) << name);
    // Opened only after the type and system checks, so a stream refused by them does not cause a
    // store to be opened or created.
    Store::Pointer const store = mpoManager->openStore(*replay, linuxSource);
    if (!store) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to create a Windows store for" << source().fullName() << target);
        return DataSinkPtr();
    }
    // Tested before the filter type, so a Linux stream gets the Windows sink whatever its filter
    // type says.
    if (linuxSource)
        return boost::make_shared<RepositoryWindows>(RepositoryWindows::eLinuxSource, mpoManager, dispatcher(), name,
                                                     replay, logList, store);
    if (replay->filterType() == eFilterExchange)
        return boost::make_shared<RepositoryExchange>(mpoManager, dispatcher(), name, replay, logList, store);
    return boost::make_shared<RepositoryWindows>(RepositoryWindows::eWindowsSource, mpoManager, dispatcher(), name,
                                                 replay, logList, store);
}

MsgResult RepositoryCollector::handleUserSnapshotRequest(Msg const& msg)
{
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    unsigned const replayId = msg.get(QStringLiteral("ReplayId"), 0u);
    for (SinkInfoPtr const& info : sinks()) {
        ReplayStreamPtr const& stream = info->sink()->stream();
        if (!stream || stream->replayId() != replayId)
            continue;
        // Only a running sink is sent the request. The message itself is kept, because the later
        // answer has to go out as a reply to it.
        if (info->state() == CMRunning) {
            info->send(USER_SNAPSHOT_REQUEST, msg.body(), QString());
            mtForwarded.append(msg);
        } else {
            // A sink in another state is answered for at once, with the reason. The instance
            // number is echoed so that the requester can match the reply to its request.
            XmlList body;
            body.set(PRIVATE_INSTANCE, msg.get(PRIVATE_INSTANCE, 0u), XmlList::eSetModify);
            body.set(QStringLiteral("Reason"), WRONG_STATE, XmlList::eSetModify);
            msg.reply(USER_SNAPSHOT_REPLY, body);
        }
        return Quarn::eMsgResultHandled;
    }
    // Reached when no sink serves the replay id: the reply carries the instance number and no
    // "Reason".
    XmlList body;
    body.set(PRIVATE_INSTANCE, msg.get(PRIVATE_INSTANCE, 0u), XmlList::eSetModify);
    msg.reply(USER_SNAPSHOT_REPLY, body);
    return Quarn::eMsgResultHandled;
}

MsgResult RepositoryCollector::handleUserSnapshotReply(Msg const& msg)
{
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    unsigned const instance = msg.get(PRIVATE_INSTANCE, 0u);
    // With requests 7 and 9 waiting, a reply for 9 answers the second and leaves 7 in the list.
    // The loop stops at the first match, as removeAt shifts the later entries. A reply that
    // matches nothing is dropped and still counts as handled.
    for (int i = 0; i < mtForwarded.size(); ++i) {
        if (mtForwarded[i].get(PRIVATE_INSTANCE, 0u) != instance)
            continue;
        REPOSITORY_TRACE(TraceDebug, << "Body" << msg.body());
        mtForwarded[i].reply(USER_SNAPSHOT_REPLY, msg.body());
        mtForwarded.removeAt(i);
        break;
    }
    return Quarn::eMsgResultHandled;
}
