#ifndef QUARN_MASTERREACHABLE_H
#define QUARN_MASTERREACHABLE_H

#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"

#include <QString>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace Quarn {

// Follows the local node manager's view of the master: registers for its
// master-state posts, keeps the last state, the master's machine name and
// whether the master is reachable, calls the owner's callback when that flag
// changes, and lets the owner wait until the master is reachable.
//
// Only posts whose source is the node manager of the local machine count;
// any other sender is ignored. The object is used on the thread whose
// endpoint holds its registration; the callback runs there, inside whatever
// wait dispatches the post. Copies share the handler, which stays bound to
// the object that made it: a copy must not outlive that object.
class MasterReachable {
public:
    using Callback = boost::shared_ptr<boost::function<void()>>;

    MasterReachable();
    explicit MasterReachable(Callback const& callback);
    MasterReachable(MasterReachable const& other) = default;
    MasterReachable& operator=(MasterReachable const& other) = default;
    ~MasterReachable();

    // Replaces the registration; a null callback only unregisters.
    void callback(Callback const& callback);
    // Waits until the master is reachable: seconds positive a limit, 0 no
    // waiting, negative no limit. True when reachable.
    bool wait(int seconds);

    MachineName const& master() const { return moMaster; }
    QString const& state() const { return msState; }
    explicit operator bool() const { return mbReachable; }

    // The local node manager's address, where registrations go.
    static MsgAddress nodeManager();

private:
    bool fromNodeManager(Msg const& msg) const;
    bool processMasterState(Msg const& msg);
    MsgResult handleMasterState(Msg const& msg);
    void traceState() const;
    void cleanup();

    MsgAddress moSenderFilter;
    bool mbReachable;
    MachineName moMaster;
    MsgHandlerPointer mpoHandler;
    Callback mpoCallback;
    QString msState;
};

} // namespace Quarn

#endif
