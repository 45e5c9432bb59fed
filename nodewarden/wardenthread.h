#ifndef NODEWARDEN_WARDENTHREAD_H
#define NODEWARDEN_WARDENTHREAD_H

#include "baselibrary/childmanager.h"
#include "baselibrary/context.h"
#include "baselibrary/threadcomms.h"

#include <QString>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

// The kind of context the node manager's worker threads get: attached to the
// hub like their creator, or standalone when the creator runs without a hub
// (tests drive the node manager that way). Worker contexts never wait for the
// start of day: the node manager starts them before its hub goes ready.
Quarn::Context::Type workerContextType(Quarn::Context::Type creator);
// Tests that drive the node manager in-process over a scripted hub, which
// serves one link only, keep its worker threads standalone.
void setWorkerContextsStandalone(bool standalone);
unsigned workerContextFlags(Quarn::Context::Type type);

// Runs body on the calling thread inside a context of its own of that type,
// titled title, under the crash guard. False, body not run, when the context
// could not be built.
bool runInThreadContext(Quarn::Context::Type type, QString const& title, boost::function<void()> const& body,
                        QString const& name = QString(), QString const& group = QString());

// A long-running worker thread of the node manager: a child manager of its
// own on its own thread and context, linked to its creator by a ThreadComms
// named after the thread. It becomes ready once its own set-up is done, serves
// its handlers until it is told to stop and then ends. Subclasses add their
// handlers in setUp (which runs on the worker thread) and take them back in
// tearDown.
//
// Built on the creating thread; from start on everything but the thread
// handle belongs to the worker thread.
class WardenThread : public Quarn::ChildManager {
public:
    explicit WardenThread(QString const& name);
    // A worker whose context others address by name and group.
    WardenThread(QString const& name, QString const& contextName, QString const& contextGroup);
    ~WardenThread() override;

    QString const& threadName() const { return msName; }

    // Starts worker on a thread of its own and makes it a child of owner
    // with the given settings; the child record (null when the thread could
    // not be started).
    static ChildPointer start(Quarn::ChildManager& owner, boost::shared_ptr<WardenThread> const& worker,
                              Child::Freeze freeze, Child::ShutdownOnExit shutdownOnExit);
    // Starts worker on a thread of its own; the caller makes the child
    // record. Null when the thread could not be started.
    static boost::shared_ptr<boost::thread> launch(boost::shared_ptr<WardenThread> const& worker);

protected:
    // On the worker thread, before it reports ready; false fails the thread.
    virtual bool setUp() { return true; }
    virtual void tearDown() {}
    // The worker's work once it is ready; by default it serves its handlers
    // until it is told to stop.
    virtual void serve();

    Quarn::ThreadComms& comms() { return moComms; }

private:
    void body();

    QString const msName;
    Quarn::ThreadComms moComms;
    Quarn::Context::Type const meType;
    QString const msContextName;
    QString const msContextGroup;
};

#endif
