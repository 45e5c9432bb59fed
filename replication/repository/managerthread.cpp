/*
 * Carries a worker from its start to its end. Control passes from start to operator(), runContext
 * and run, and threadMain is reached only when the context was built and the connection to the
 * manager stands. Whichever stage ends the thread, the reference to the manager is dropped.
 */
#include "replication/repository/managerthread.h"

#include "replication/repository/repositorytrace.h"
#include "replication/repository/streams.h"

#include "baselibrary/crashdump.h"
#include "baselibrary/log.h"

Manager::Thread::Thread(boost::shared_ptr<Manager> const& manager, QString const& name, Quarn::Context::Type type,
                        unsigned flags, QString const& contextName, QString const& contextGroup)
    : mpoManager(manager), moComms(name), meContextType(type), muiContextFlags(flags), msContextName(contextName),
      msContextGroup(contextGroup)
{
}

Manager::Thread::~Thread() = default;

boost::shared_ptr<boost::thread> Manager::Thread::start(boost::shared_ptr<Thread> const& thread)
{
    return boost::shared_ptr<boost::thread>(new boost::thread([thread] { (*thread)(); }));
}

void Manager::Thread::operator()()
{
    Quarn::CrashDump::Guard guard;
    if (!runContext())
        moComms.failed();
    // A thread that never got going still lets go of the manager here.
    mpoManager.reset();
}

bool Manager::Thread::runContext()
{
    Quarn::Context context(meContextType, muiContextFlags, moComms.name(), msContextName, msContextGroup);
    if (!context)
        return false;
    run();
    return true;
}

void Manager::Thread::run()
{
    Manager::lowerTrace();
    if (!moComms.connect(Quarn::Log::eProxyThroughParent)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to connect" << moComms.name() << "to the manager");
        return;
    }
    // The same pointer serves beginThread and endThread, so both calls reach one Streams object;
    // without a manager or streams both are skipped.
    boost::shared_ptr<Streams> const streams = mpoManager ? mpoManager->streams() : boost::shared_ptr<Streams>();
    if (streams)
        streams->beginThread();
    threadMain();
    if (streams)
        streams->endThread();
    // From here on manager() returns null, so a subclass can rely on it only inside threadMain.
    mpoManager.reset();
    moComms.disconnect();
}
