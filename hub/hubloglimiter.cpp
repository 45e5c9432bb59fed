/*
 * Builds the shared peer limiter once, on its first use.
 */
#include "hub/hubloglimiter.h"

HubLogLimiter& HubLogLimiter::peers()
{
    static HubLogLimiter limiter;
    return limiter;
}
