#ifndef HUB_HUBTHREAD_H
#define HUB_HUBTHREAD_H

#include "hub/hubmanagerprocess.h"
#include "hub/hubmsghandler.h"
#include "hub/hubmsgqueue.h"

#include <QString>

#include <boost/shared_ptr.hpp>

#include <list>

// One of the hub's eight threads: the body builds the thread's own context
// from its process entry (its well-known address and its window of the trace
// table), so that everything the thread traces or sends carries that address,
// and runs the thread's loop inside it. A thread object is used only by the
// thread that runs it; the process entry it holds is shared.
class HubThread {
public:
    HubThread(boost::shared_ptr<HubManagerProcess> const& process, QString const& name);
    virtual ~HubThread();

    // The thread body: false at once when the context could not be built,
    // else runs the loop and returns true.
    bool run();

    boost::shared_ptr<HubManagerProcess> const& process() const { return mpoProcess; }
    QString const& name() const { return msName; }

protected:
    virtual void loop() = 0;

private:
    HubThread(HubThread const&) = delete;
    HubThread& operator=(HubThread const&) = delete;

    boost::shared_ptr<HubManagerProcess> const mpoProcess;
    QString const msName;
};

// A hub thread driven by its inbound queue: it marks its entry Running,
// registers its handlers, then takes its packets one at a time, in order, and
// hands each message to the handler registered for its name, until a handler
// asks it to exit. A thread that keeps deferred packets holds them in arrival
// order outside the queue until requeueDeferred puts them back behind whatever
// arrived meanwhile.
class HubQueueThread : public HubThread {
public:
    // slot: the well-known number of a queue-driven thread, whose queue this
    // thread takes its packets from.
    HubQueueThread(boost::shared_ptr<HubManagerProcess> const& process, QString const& name, unsigned slot);

protected:
    void loop() override;

    // Registers the thread's handlers with addHandler.
    virtual void registerHandlers() = 0;
    // Acts on a result other than exit; the default traces it and keeps a
    // deferred packet when keepsDeferred() is true.
    virtual void handleResult(HubResultE result, HubMsgQueue::PacketPointer const& packet);
    virtual bool keepsDeferred() const { return false; }
    virtual void traceExit();

    void addHandler(QString const& name, HubHandler const& handler);
    // Sends the kept packets, oldest first, to the end of the own queue.
    void requeueDeferred();
    std::size_t deferredCount() const { return mtDeferred.size(); }
    HubHandlerTable const& handlers() const { return mtHandlers; }

private:
    HubMsgQueue* const mpoQueue;
    HubHandlerTable mtHandlers;
    std::list<HubMsgQueue::PacketPointer> mtDeferred;
};

#endif
