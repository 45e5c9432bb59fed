#include "hub/hubthread.h"

#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

HubThread::HubThread(boost::shared_ptr<HubManagerProcess> const& process, QString const& name)
    : mpoProcess(process), msName(name)
{
}

HubThread::~HubThread() = default;

bool HubThread::run()
{
    // A crash inside the loop is taken by the process's crash handler, which
    // writes the dump files and ends the process.
    Quarn::Context context(mpoProcess->address(), mpoProcess->traceId(), msName);
    if (!context) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to build the context of" << msName);
        return false;
    }
    // The context laid out its trace window with its own levels: a level
    // set for every process before then holds for this thread too.
    if (boost::shared_ptr<HubManagerContext> const manager = hubManagerContext())
        manager->applyTraceLevel(mpoProcess->traceId());
    loop();
    return true;
}

HubQueueThread::HubQueueThread(boost::shared_ptr<HubManagerProcess> const& process, QString const& name,
                               unsigned slot)
    : HubThread(process, name), mpoQueue(hubQueue(slot))
{
}

void HubQueueThread::addHandler(QString const& name, HubHandler const& handler)
{
    mtHandlers.insert(name, handler);
}

void HubQueueThread::loop()
{
    process()->setState(HubManagerProcess::eStateRunning);
    registerHandlers();
    if (mpoQueue == nullptr) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << name() << "has no queue");
        return;
    }
    bool exit = false;
    while (!exit) {
        HubMsgQueue::PacketPointer packet = mpoQueue->receive(nullptr);
        HubResultE const result = HubMsgHandler(mtHandlers, packet);
        if (result == eHubResultExit)
            exit = true;
        else
            handleResult(result, packet);
    }
    traceExit();
}

void HubQueueThread::handleResult(HubResultE result, HubMsgQueue::PacketPointer const& packet)
{
    switch (result) {
    case eHubResultDeferred:
        if (keepsDeferred()) {
            QTRACE(Quarn::eTraceHub, TraceNormal, << name() << "Deferred a packet");
            mtDeferred.push_back(packet);
        } else {
            QTRACE(Quarn::eTraceHub, TraceNormal, << name() << "Dropped a deferred packet");
        }
        break;
    case eHubResultFailed:
    case eHubResultNotHandled:
        QTRACE(Quarn::eTraceHub, TraceAlways, << name() << "Packet result" << hubResultText(result));
        break;
    default:
        QTRACE(Quarn::eTraceHub, TraceDebug, << name() << "Packet result" << hubResultText(result));
        break;
    }
}

void HubQueueThread::traceExit()
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << name() << "exiting");
}

void HubQueueThread::requeueDeferred()
{
    if (mtDeferred.empty() || mpoQueue == nullptr)
        return;
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Requeue" << mtDeferred.size() << "Deferred packets");
    for (HubMsgQueue::PacketPointer const& packet : mtDeferred)
        mpoQueue->send(packet);
    mtDeferred.clear();
}
