#ifndef HUB_HUBOS_H
#define HUB_HUBOS_H

#include "hub/hubthread.h"

#include "baselibrary/handle.h"
#include "baselibrary/spawn.h"

#include <boost/shared_ptr.hpp>

// The hub's watch over the child processes it started and over the stop
// request of the service shell. The process-wide objects (the stop and
// wake-up events and the list of watched children) exist from their first
// use; the OS thread alone waits on them and takes children off the list.
// The stop event is set by the service shell and by the manager and stays set
// for the rest of the hub's life; the hub's end makes both events ready for
// another hub in the same process.
//
// The hub is the parent of every child it spawns, so every child it watched
// is collected when it ends, even after it attached and was unregistered: an
// unregistered child stays on the list, inactive, until the OS thread has
// collected it, and its end is not reported.

// One child on the list. active is false once the child has attached; the
// process handle is the spawn's own, shared. Guarded by the child-list lock.
struct HubOSChild {
    bool mbActive = true;
    // Its end after it attached goes to the manager (HubChildEndedPost).
    bool mbReportEnd = false;
    unsigned muiPid = 0;
    boost::shared_ptr<Quarn::Handle> mpoProcess;
};

// The OS thread (slot 7, "hubos"): it waits on the stop event, its wake-up
// event, the writer's process and link (hubwriterlink.h) and the process
// handles of the children that have not attached and of those whose end the
// manager asked for, up to 64 handles in one wait, and polls every child
// after every wait that was not for itself. It tells the manager of each
// child that ended before it attached (HubChildExitPost, with its exit code
// where known), of the exit code of each that ended after it attached when
// the manager asked for it (HubChildEndedPost), and of the stop
// (HubMgrShutdownPost, once, and then it ends), drives the writer link's
// transfers and drops the link at the stop, marks the service running when
// its loop starts and drives the manager context's sweep of trace windows.
class HubOS : public HubThread {
public:
    // Handles in one wait, the fixed ones included.
    static constexpr unsigned MAXIMUM_WAIT_HANDLES = 64;
    // The wait's time-out, and the shorter one while children are left out
    // of the wait and must be polled.
    static constexpr int WAIT_MS = 5000;
    static constexpr int POLL_MS = 1000;

    HubOS(boost::shared_ptr<HubManagerProcess> const& process, QString const& name);

protected:
    void loop() override;

private:
    void pollChildren();
};

// Makes the stop and wake-up events (not set, unless a stop was asked for
// already), moves the process to the "bin" directory under the home
// directory and, on a machine with a repository, starts the writer and
// links to it; false when an event could not be made.
bool initializeHubOS();

// Sets the stop event: the OS thread then tells the manager to shut the hub
// down. Async-signal-safe once the events exist (after initializeHubOS or any
// other use); safe to call more than once.
void setHubStopEvent();

// Starts watching a child the manager spawned and has not seen attach; its
// end before attaching reaches the manager as HubChildExitPost.
void registerChild(Quarn::Spawn const& spawn);

// Stops watching a child without a word to the manager, as the OS thread
// does once it has told the manager that the child ended before attaching;
// a test stands in for that report with it.
void forgetChild(unsigned osPid);

// Wakes the OS thread, so that it builds its wait again (the writer link has
// bytes to send).
void wakeupHubOS();

// Stops reporting the child with this operating-system process id (its first
// context attached: its end is seen through its link from now on); with
// reportEnd its exit code still reaches the manager when it ends.
void unregisterChild(unsigned osPid, bool reportEnd = false);

// True while the process with this operating-system process id runs.
bool processRunning(unsigned osPid);

// The hub's last step, after its threads have joined: waits up to
// timeoutMilliseconds for the children still on the list to end, kills the
// rest and collects them all, and makes the events ready for another hub.
void endHubOS(int timeoutMilliseconds = 10000);

// The number of children on the list, active or not.
unsigned hubChildCount();

#endif
