#ifndef HUB_HUBLOGLIMITER_H
#define HUB_HUBLOGLIMITER_H

#include "baselibrary/loglimiter.h"

// The hub's log limiter: records that any outside peer can provoke (failed
// authentication, refused packets) are limited per peer address.
class HubLogLimiter : public Quarn::LogLimiter {
public:
    using Quarn::LogLimiter::LogLimiter;

    // The hub's limiter for records about peers.
    static HubLogLimiter& peers();
};

#endif
