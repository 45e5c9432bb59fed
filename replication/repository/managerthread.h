#ifndef REPLICATION_REPOSITORY_MANAGERTHREAD_H
#define REPLICATION_REPOSITORY_MANAGERTHREAD_H

#include "replication/repository/manager.h"

#include "baselibrary/context.h"
#include "baselibrary/threadcomms.h"

#include <QString>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

// The base of every worker thread of the repository: it gives the thread a
// context of its own, links that context to the manager's (the manager sees
// "MsgConnectedPost" with the thread's name as cookie), brackets the thread's
// use of the stream store, guards it with a crash dump and calls the
// subclass's threadMain.
//
// The object is built by its starter and run by start() on a new thread,
// which shares it with the starter until both let go. While the thread runs,
// it keeps the manager alive through mpoManager, dropped once threadMain has
// returned. Everything else belongs to the running thread.
class Manager::Thread {
public:
    Thread(boost::shared_ptr<Manager> const& manager, QString const& name, Quarn::Context::Type type,
           unsigned flags, QString const& contextName, QString const& contextGroup);
    Thread(Thread const&) = delete;
    Thread& operator=(Thread const&) = delete;
    virtual ~Thread();

    // The entry the new thread runs: the context, then threadMain, under a
    // crash guard; a context that cannot be built is reported to the
    // starter as a failure.
    void operator()();

    // Starts `thread` on a new operating-system thread.
    static boost::shared_ptr<boost::thread> start(boost::shared_ptr<Thread> const& thread);

    QString const& name() const { return moComms.name(); }

protected:
    virtual void threadMain() = 0;

    boost::shared_ptr<Manager> const& manager() const { return mpoManager; }

private:
    bool runContext();
    void run();

    boost::shared_ptr<Manager> mpoManager;
    Quarn::ThreadComms moComms;
    Quarn::Context::Type meContextType;
    unsigned muiContextFlags;
    QString msContextName;
    QString msContextGroup;
};

#endif
