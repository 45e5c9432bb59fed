#ifndef HUB_HUBWRITERLINK_H
#define HUB_HUBWRITERLINK_H

#include "baselibrary/handle.h"
#include "baselibrary/tcpsocketdata.h"

#include <QString>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

// The hub's one link to the suite's writer program (shadowwriter), on a
// machine that holds a repository and a catalogue store. The hub starts the
// writer while it starts up, listens on the loopback address for it alone
// (a connection from any other process is refused and closed) and keeps the
// connection it accepted; after the link goes down it stays down until the
// hub starts again. Texts from the writer reach the manager as HubWriterPost
// {"Text"}; the manager's answers are queued and sent in order. The end of
// the link, while the hub runs, reaches the manager as HubWriterExitPost.
//
// Process-wide state. The writer lock guards the writer socket, the writer's
// process handle and the receive state; the send list has its own lock,
// always taken inside the writer lock; the service-status lock is taken
// inside the writer lock. The OS thread waits on the writer's process and
// its socket and continues the transfers; the manager thread queues texts;
// the set-up runs before the hub threads exist. The socket and the process
// handle are shared: the OS thread holds its copies while they are in its
// wait, so no descriptor closes under it.

// The writer's port: QUARN_WRITER_PORT when set (0: any free port), else
// 30330.
unsigned hubWriterPort();

// Starts the writer and waits up to 30 seconds for its connection; sends it
// "Hello". Does nothing, and answers false, unless both the repository and
// the catalogue store are configured; false too when the link could not be
// made.
bool startHubWriter();

// Queues a text for the writer. With no link, nothing is queued and the
// link's end is reported again.
void hubWriterSend(QString const& text);

// True while the link is up.
bool hubWriterConnected();

// What the OS thread waits on: the writer's process (ready when it ends) and
// the link's socket (readable; writable too while bytes wait to be sent).
struct HubWriterWaitS {
    boost::shared_ptr<Quarn::Handle> mpoProcess;
    boost::shared_ptr<Quarn::TCPSocketData> mpoSocket;
    bool mbWritable = false;
};
HubWriterWaitS hubWriterWait();

// The OS thread's reactions: the writer's process ended; the socket is ready
// (sending and receiving continue as far as they can without blocking).
void hubWriterProcessEnded();
void hubWriterSocketReady();

// Drops the link (reported only while the service runs); the OS thread's
// stop.
void disconnectHubWriter();

// Where the manager's texts go instead of the link, for tests (an empty
// function: the link).
using HubWriterSendFunction = boost::function<void(QString const&)>;
void setHubWriterSend(HubWriterSendFunction const& send);

#endif
