#include "nodewarden/wardenthread.h"

#include "baselibrary/crashdump.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/trace.h"

#include <atomic>

using Quarn::ChildManager;
using Quarn::Context;

namespace {

std::atomic<bool> gStandaloneWorkers{false};

} // namespace

void setWorkerContextsStandalone(bool standalone)
{
    gStandaloneWorkers = standalone;
}

Context::Type workerContextType(Context::Type creator)
{
    return creator == Context::eContextAttached && !gStandaloneWorkers.load() ? Context::eContextAttached
                                                                              : Context::eContextStandalone;
}

unsigned workerContextFlags(Context::Type type)
{
    return type == Context::eContextAttached ? Context::eDoNotWaitAtStartOfDay | Context::eAttachOnce : 0u;
}

bool runInThreadContext(Context::Type type, QString const& title, boost::function<void()> const& body,
                        QString const& name, QString const& group)
{
    Quarn::CrashDump::Guard const guard;
    Context context(type, workerContextFlags(type), title, name, group);
    if (!context)
        return false;
    body();
    return true;
}

WardenThread::WardenThread(QString const& name)
    : msName(name), moComms(name), meType(workerContextType(Context::type()))
{
}

WardenThread::WardenThread(QString const& name, QString const& contextName, QString const& contextGroup)
    : msName(name), moComms(name), meType(workerContextType(Context::type())), msContextName(contextName),
      msContextGroup(contextGroup)
{
}

WardenThread::~WardenThread() = default;

ChildManager::ChildPointer WardenThread::start(ChildManager& owner, boost::shared_ptr<WardenThread> const& worker,
                                               Child::Freeze freeze, Child::ShutdownOnExit shutdownOnExit)
{
    boost::shared_ptr<boost::thread> const thread = launch(worker);
    if (!thread)
        return ChildPointer();
    ChildPointer const child(new Child(thread, worker->threadName(), freeze, shutdownOnExit));
    owner.addChild(child);
    return child;
}

boost::shared_ptr<boost::thread> WardenThread::launch(boost::shared_ptr<WardenThread> const& worker)
{
    boost::shared_ptr<boost::thread> thread;
    try {
        thread.reset(new boost::thread([worker] { worker->body(); }));
    } catch (boost::thread_resource_error const&) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to start thread" << worker->threadName());
    }
    return thread;
}

void WardenThread::serve()
{
    ConditionDone done(*this);
    Quarn::Msg::wait(done, -1);
}

void WardenThread::body()
{
    bool const ran = runInThreadContext(meType, msName, [this] {
        if (!moComms.connect(Quarn::Log::eProxyThroughParent)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Thread" << msName << "failed to connect");
            return;
        }
        initialize(CMStarting, eDoNotHonorHubShutdown);
        if (setUp()) {
            contextReady();
            serve();
            tearDown();
        } else {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Thread" << msName << "failed to set up");
        }
        release();
        moComms.disconnect();
    }, msContextName, msContextGroup);
    if (!ran)
        moComms.failed();
}
