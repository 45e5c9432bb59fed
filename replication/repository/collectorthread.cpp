/*
 * Runs one collector on a thread of its own: the message given to the constructor is kept until
 * threadMain() hands it to a RepositoryCollector.
 */
#include "replication/repository/collectorthread.h"

#include "replication/repository/repositorycollector.h"
#include "replication/repository/repositorytrace.h"

#include <boost/weak_ptr.hpp>

CollectorThread::CollectorThread(boost::shared_ptr<Manager> const& manager, QString const& name,
                                 Quarn::Msg const& message)
    : Manager::Thread(manager, name, Quarn::Context::eContextAttached, CONTEXT_FLAGS, QString(), QString()),
      moMessage(message)
{
}

QString CollectorThread::threadName(QString const& source)
{
    int const at = source.indexOf(QLatin1Char('@'));
    // The source "HOST@SITE" gives "Repository Collector HOST " followed by the id, which keeps
    // two threads for one source apart.
    return NAME_PREFIX + (at < 0 ? source : source.left(at)) + QLatin1Char(' ') + Quarn::ChildManager::nextId();
}

void CollectorThread::handleShutdown()
{
    REPOSITORY_TRACE(TraceDebug, << "IN/OUT:handleShutdown");
}

void CollectorThread::threadMain()
{
    // The local variable hides the member function of the same name, hence this->.
    boost::weak_ptr<Manager> const manager = this->manager();
    RepositoryCollector collector(manager, moMessage);
    collector.run();
}

Manager::CollectorInfo::CollectorInfo(boost::shared_ptr<boost::thread> const& thread, QString const& name)
    : Quarn::ChildManager::Child(thread, name, eFreeze, eDoNotShutdownOnExit)
{
}
