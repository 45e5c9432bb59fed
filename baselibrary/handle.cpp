#include "baselibrary/handle.h"

#include "baselibrary/trace.h"
#include "platform/processapi.h"

namespace Quarn {

Handle::Handle(int descriptor, KindE kind)
    : meKind(kind), miDescriptor(descriptor), mbExited(false), muiExitCode(STILL_ACTIVE)
{
}

Handle::~Handle()
{
    if (miDescriptor == INVALID)
        return;
    // A child that has ended but was never asked about is collected here, so
    // that it does not stay behind as a zombie.
    if (meKind == eProcess && !mbExited) {
        unsigned code = 0;
        unsigned error = 0;
        Platform::processState(miDescriptor, code, error);
    }
    Platform::closeDescriptor(miDescriptor);
}

bool Handle::isValid() const
{
    std::lock_guard<std::mutex> guard(moMutex);
    return miDescriptor != INVALID;
}

int Handle::descriptor() const
{
    std::lock_guard<std::mutex> guard(moMutex);
    return miDescriptor;
}

int Handle::release()
{
    std::lock_guard<std::mutex> guard(moMutex);
    int const descriptor = miDescriptor;
    miDescriptor = INVALID;
    return descriptor;
}

bool Handle::exitCode(unsigned& code) const
{
    std::lock_guard<std::mutex> guard(moMutex);
    if (meKind != eProcess || miDescriptor == INVALID)
        return false;
    if (mbExited) {
        code = muiExitCode;
        return true;
    }
    unsigned error = 0;
    unsigned found = STILL_ACTIVE;
    switch (Platform::processState(miDescriptor, found, error)) {
    case Platform::eProcessRunning:
        code = STILL_ACTIVE;
        return true;
    case Platform::eProcessExited:
        mbExited = true;
        muiExitCode = found;
        code = found;
        return true;
    case Platform::eProcessUnknown:
        break;
    }
    QTRACE(eTraceSpawn, TraceAlways, << "Failed to read exit code" << TraceErrorCode(error));
    return false;
}

bool Handle::waitForExit(int timeoutMilliseconds) const
{
    int descriptor;
    {
        std::lock_guard<std::mutex> guard(moMutex);
        if (meKind != eProcess || miDescriptor == INVALID)
            return false;
        if (mbExited)
            return true;
        descriptor = miDescriptor;
    }
    // The descriptor stays open while this object lives, so it may be polled
    // outside the lock.
    return Platform::waitForProcessEnd(descriptor, timeoutMilliseconds);
}

} // namespace Quarn
