#ifndef REPLICATION_DISTRIBUTOR_CLEANUP_H
#define REPLICATION_DISTRIBUTOR_CLEANUP_H

#include "baselibrary/threadcomms.h"

#include <QString>

// The distributor's clean-up thread ("Distributor Cleanup"). In this build it
// empties no folders yet: it links to the controller and ends on
// "ControllerShutdown".
//
// Runs on its own thread with its own context and shares nothing.
class Cleanup {
public:
    // The comms are made on the controller's thread.
    explicit Cleanup(Quarn::ThreadComms const& comms);

    // The body of the thread.
    void threadMain();

private:
    Quarn::ThreadComms moComms;
};

#endif
