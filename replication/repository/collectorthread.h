#ifndef REPLICATION_REPOSITORY_COLLECTORTHREAD_H
#define REPLICATION_REPOSITORY_COLLECTORTHREAD_H

#include "replication/repository/managerthread.h"

#include "baselibrary/msg.h"

// The thread of one source machine's collector: an attached context of its
// own (so that the dispatcher can watch it) that runs the repository's
// collector for the "DispatcherSourceData" message that started it.
class CollectorThread : public Manager::Thread {
public:
    static inline QString const NAME_PREFIX = QStringLiteral("Repository Collector ");
    static constexpr unsigned CONTEXT_FLAGS = 5;

    CollectorThread(boost::shared_ptr<Manager> const& manager, QString const& name, Quarn::Msg const& message);

    // The thread's name for a source: the text of Source before its first
    // "@" (all of it without one), a blank and a fresh id.
    static QString threadName(QString const& source);

    virtual void handleShutdown();

protected:
    void threadMain() override;

private:
    Quarn::Msg moMessage;
};

#endif
