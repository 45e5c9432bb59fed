#ifndef HUB_HUBMANAGER_H
#define HUB_HUBMANAGER_H

#include "hub/hubthread.h"

#include <boost/thread/thread.hpp>

#include <list>

// The hub's first thread, run on the main thread by hubMain: it starts the
// other hub threads in order, waits for the loopback listener, serves the
// messages for the hub manager (attach, link enable, trace windows, shut-down)
// and stops the threads in order. Its handler table, the deferred enable
// requests and the thread group belong to this thread alone.
class HubManager : public HubThread {
public:
    HubManager(boost::shared_ptr<HubManagerProcess> const& process, QString const& name);
    ~HubManager() override;

protected:
    void loop() override;

private:
    void registerHandlers();
    bool startThreads();
    void dispatchLoop();
    void shutdownLoop();
    void stopThreads();
    void makeWorkingDirectories();

    HubResultE exitPost(Quarn::Msg const& message, unsigned connectionId);
    HubResultE routerDone(Quarn::Msg const& message, unsigned connectionId);
    HubResultE shutdownPost(Quarn::Msg const& message, unsigned connectionId);
    HubResultE stateChange(Quarn::Msg const& message, unsigned connectionId);
    HubResultE connectionGone(Quarn::Msg const& message, unsigned connectionId, bool detached);
    HubResultE attach(Quarn::Msg const& message, unsigned connectionId);
    HubResultE connectionEnable(Quarn::Msg const& message, unsigned connectionId);
    HubResultE traceBuffer(Quarn::Msg const& message, unsigned connectionId);

    HubHandlerTable mtHandlers;
    boost::thread_group moThreads;
};

// Stops a running hub: the manager is told to shut down as the service
// shell's stop does.
void hubRequestShutdown();

#endif
