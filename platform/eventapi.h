#ifndef QUARN_PLATFORM_EVENTAPI_H
#define QUARN_PLATFORM_EVENTAPI_H

namespace Quarn::Platform {

// Events and the sets of descriptors a thread waits on together. An event is
// an eventfd: it stays set from setEvent until resetEvent, so a waiter that
// comes late still sees it. A wait set is an epoll set; each descriptor in it
// carries a key, and a wait answers the smallest key among the ready ones.
// Every descriptor made here is closed on exec.

// A new event, not set; -1 on failure with error = errno.
int createEvent(unsigned& error);
// Sets the event. Async-signal-safe.
bool setEvent(int event);
// Clears the event.
void resetEvent(int event);
bool isEventSet(int event);

// A new, empty wait set; -1 on failure with error = errno.
int createWaitSet(unsigned& error);
// Adds a descriptor that is ready when it can be read (an event that is set,
// a process descriptor whose process has ended).
bool addToWaitSet(int waitSet, int descriptor, unsigned key, unsigned& error);
// Adds a socket that is ready when it can be read, or, with writable, also
// when it can be written.
bool addSocketToWaitSet(int waitSet, int descriptor, unsigned key, bool writable, unsigned& error);
// Removes a descriptor; one that is not in the set (or was closed) is ignored.
void removeFromWaitSet(int waitSet, int descriptor);

enum WaitResultE { eWaitReady = 0, eWaitTimeout = 1, eWaitFailed = 2 };

// Waits up to timeoutMilliseconds (negative: without limit) for any member to
// be ready; on eWaitReady key is the smallest ready key, on eWaitFailed error
// is errno.
WaitResultE waitForAny(int waitSet, int timeoutMilliseconds, unsigned& key, unsigned& error);

// Closes an event or a wait set.
void closeEventDescriptor(int descriptor);

} // namespace Quarn::Platform

#endif
