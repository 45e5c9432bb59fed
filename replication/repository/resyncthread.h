#ifndef REPLICATION_REPOSITORY_RESYNCTHREAD_H
#define REPLICATION_REPOSITORY_RESYNCTHREAD_H

#include "replication/repository/managerthread.h"

#include "baselibrary/msg.h"

#include <boost/shared_ptr.hpp>

class FileIO;

// The thread of one resynchronisation of a store: an attached context of its
// own that runs the resynchronisation receiver for the request that started
// it, over the store's file I/O. Its sink starts it and is its parent.
class ResyncThread : public Manager::Thread {
public:
    static constexpr unsigned CONTEXT_FLAGS = 4;

    ResyncThread(boost::shared_ptr<Manager> const& manager, QString const& name, Quarn::Msg const& message,
                 boost::shared_ptr<FileIO> const& fileIO);

protected:
    void threadMain() override;

private:
    Quarn::Msg moMessage;
    boost::shared_ptr<FileIO> mpoFileIO;
};

#endif
