#ifndef HUB_HUBOS_H
#define HUB_HUBOS_H

#include "baselibrary/spawn.h"

// The hub's watch over the child processes it started and over the stop
// request of the service shell. The process-wide objects (the stop and
// wake-up events and the list of watched children) are made once by
// initializeHubOS, before the hub threads run; the OS thread alone waits on
// them and takes children off the list.

// Makes the stop and wake-up events and prepares the child list; false when
// an event could not be made.
bool initializeHubOS();

// Sets the stop event: the OS thread then tells the manager to shut the hub
// down. Safe to call from a signal handler and more than once.
void setHubStopEvent();

// Starts watching a child the manager spawned and has not seen attach; its
// end before attaching reaches the manager as HubChildExitPost.
void registerChild(Quarn::Spawn const& spawn);

// Stops watching the child with this operating-system process id (its first
// context attached: its end is seen through its link from now on).
void unregisterChild(unsigned osPid);

// True while the process with this operating-system process id runs.
bool processRunning(unsigned osPid);

#endif
