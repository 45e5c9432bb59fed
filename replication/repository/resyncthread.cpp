#include "replication/repository/resyncthread.h"

#include "replication/repository/repositorytrace.h"

ResyncThread::ResyncThread(boost::shared_ptr<Manager> const& manager, QString const& name,
                           Quarn::Msg const& message, boost::shared_ptr<FileIO> const& fileIO)
    : Manager::Thread(manager, name, Quarn::Context::eContextAttached, CONTEXT_FLAGS, QString(), QString()),
      moMessage(message), mpoFileIO(fileIO)
{
}

void ResyncThread::threadMain()
{
    // This repository has no resynchronisation receiver built in: the
    // request ends at once, and its sink sees the thread's end.
    REPOSITORY_TRACE(TraceAlways, << "No resynchronisation receiver for" << moMessage.name());
}
