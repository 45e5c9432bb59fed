#include "hub/hubos.h"

bool initializeHubOS()
{
    return true;
}

void setHubStopEvent()
{
}

void registerChild(Quarn::Spawn const&)
{
}

void unregisterChild(unsigned)
{
}

bool processRunning(unsigned)
{
    return true;
}
