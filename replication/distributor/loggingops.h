#ifndef REPLICATION_DISTRIBUTOR_LOGGINGOPS_H
#define REPLICATION_DISTRIBUTOR_LOGGINGOPS_H

#include "replication/distributor/memoryloglist.h"

#include "baselibrary/threadcomms.h"

#include <QString>

#include <memory>

// The distributor's logging thread ("Distributor Logops"). In this build it
// writes no audit entries yet: it links to the controller, empties its list
// whenever the controller posts "ControllerGotLogs" (so that nothing piles
// up there) and ends on "ControllerShutdown".
//
// Runs on its own thread with its own context; shares only the list, which
// guards itself.
class LoggingOps {
public:
    // The comms are made on the controller's thread.
    LoggingOps(Quarn::ThreadComms const& comms, std::shared_ptr<MemoryLogList> list);

    // The body of the thread.
    void threadMain();

private:
    void drain();

    Quarn::ThreadComms moComms;
    std::shared_ptr<MemoryLogList> mpLoggingList;
};

#endif
