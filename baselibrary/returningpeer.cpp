#include "baselibrary/returningpeer.h"

#include "baselibrary/msgcondition.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"

#include <boost/make_shared.hpp>

namespace Quarn {

// Met once the peer runs, or its manager stops.
class ReturningPeer::ConditionRunning : public MsgCondition {
public:
    explicit ConditionRunning(ReturningPeer const& peer) : moPeer(peer) {}
    bool done() override
    {
        if (!mbDone && (moPeer.running() || moPeer.managerStopping()))
            mbDone = true;
        return mbDone;
    }

private:
    ReturningPeer const& moPeer;
};

ReturningPeer::ReturningPeer(ChildManager& manager, QString const& name, MsgAddress const& address)
    : Child(name, address, eDoNotWaitForExit, eDoNotFreeze, eDoNotShutdownOnExit), moManager(manager),
      msRetryTimer(QStringLiteral("ReturningPeerRetry ") + name + QLatin1Char(' ') + ChildManager::nextId())
{
}

ReturningPeer::~ReturningPeer() = default;

bool ReturningPeer::watch(boost::shared_ptr<ReturningPeer> const& peer)
{
    if (!peer)
        return false;
    peer->moSelf = peer;
    peer->mbWatched = peer->moManager.addMsgHandler(
        peer->msRetryTimer, boost::make_shared<MsgHandlerFunction>([raw = peer.get()](Msg const& msg) {
            return raw->handleRetry(msg);
        }));
    return peer->mbWatched && peer->moManager.addPeer(peer, false);
}

void ReturningPeer::forget()
{
    if (!mbWatched)
        return;
    mbWatched = false;
    Timer::cancel(msRetryTimer);
    moManager.removeMsgHandler(msRetryTimer);
    if (boost::shared_ptr<ReturningPeer> const self = moSelf.lock())
        moManager.removePeer(self);
}

bool ReturningPeer::running() const
{
    ChildManager::State const now = Child::state();
    return now >= ChildManager::CMRunning && now <= ChildManager::CMThawing;
}

bool ReturningPeer::managerStopping() const
{
    return moManager.state() == ChildManager::CMStopping || moManager.state() == ChildManager::CMStopped;
}

void ReturningPeer::state(ChildManager::State state)
{
    bool const ended = state == ChildManager::CMStopped && Child::state() != ChildManager::CMStopped;
    if (state == ChildManager::CMRunning && Child::state() == ChildManager::CMStarting)
        QTRACE(eTraceChildManager, TraceNormal, << name() << "is ready");
    Child::state(state);
    // The manager has let the peer go (it ended, or the hub says it is not
    // there): it is asked for again shortly, unless the component stops.
    if (ended && mbWatched && !managerStopping()) {
        QTRACE(eTraceChildManager, TraceNormal, << name() << "is not there: waiting for it to be ready again");
        Timer::set(msRetryTimer, RETRY_MILLISECONDS, QString());
    }
}

MsgResult ReturningPeer::handleRetry(Msg const&)
{
    // Whoever sent it, the peer is only added again while it is not on the
    // manager's list and the manager goes on.
    boost::shared_ptr<ReturningPeer> const self = moSelf.lock();
    if (self && mbWatched && Child::state() == ChildManager::CMStopped && !managerStopping())
        moManager.addPeer(self, false);
    return eMsgResultHandled;
}

bool ReturningPeer::waitUntilRunning()
{
    ConditionRunning condition(*this);
    if (condition.done())
        return running();
    Msg::wait(condition, -1);
    return running();
}

} // namespace Quarn
