#ifndef QUARN_RETURNINGPEER_H
#define QUARN_RETURNINGPEER_H

#include "baselibrary/childmanager.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace Quarn {

// A peer a component needs for as long as it runs, and whose end is not the
// component's: when the peer ends (its service stopped, was killed or is
// being started again), the component waits for it to be ready again instead
// of ending with it. While the hub answers that the peer is not there, the
// manager asks again every RETRY_MILLISECONDS.
//
// A subclass that acts on the peer's states (a connect once it runs) does so
// in its own state() override, which calls this one. Used on the thread of
// the manager that watches it, like every child. The watch's retry handler
// is the manager's: forget(), or the manager's release(), comes before the
// peer is destroyed.
class ReturningPeer : public ChildManager::Child {
public:
    static constexpr unsigned RETRY_MILLISECONDS = 1000;

    ReturningPeer(ChildManager& manager, QString const& name, MsgAddress const& address);
    ~ReturningPeer() override;
    ReturningPeer(ReturningPeer const&) = delete;
    ReturningPeer& operator=(ReturningPeer const&) = delete;

    // Adds the peer to its manager, not yet running, and keeps it watched
    // from then on; false when the manager refused it.
    static bool watch(boost::shared_ptr<ReturningPeer> const& peer);
    // Stops watching it: it is taken off the manager's list and not waited
    // for again.
    void forget();

    void state(ChildManager::State state) override;
    ChildManager::State state() const { return Child::state(); }
    bool running() const;

    // Waits until the peer runs or the manager stops; true when it runs.
    bool waitUntilRunning();

private:
    class ConditionRunning;

    MsgResult handleRetry(Msg const& msg);
    bool managerStopping() const;

    ChildManager& moManager;
    boost::weak_ptr<ReturningPeer> moSelf;
    QString msRetryTimer;
    bool mbWatched = false;
};

} // namespace Quarn

#endif
