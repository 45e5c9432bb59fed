#include "hub/hubtracetable.h"

#include "hub/hubservice.h"

using Quarn::SharedMemoryId;
using Quarn::SharedMemoryUser;

HubTraceTable::HubTraceTable(unsigned processCount, unsigned traceSize) : mbValid(false)
{
    unsigned long long const total = static_cast<unsigned long long>(processCount) * traceSize;
    if (processCount == 0 || traceSize < Quarn::TRACE_BUFFER_MINIMUM_SIZE || total > 0x7FFFFFFFull ||
        !moProvider.allocate(static_cast<unsigned>(total))) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to allocate shared memory for trace table");
        return;
    }
    moTableId = moProvider.id();
    for (unsigned i = 0; i < processCount; ++i) {
        SharedMemoryId window = moTableId;
        if (!window.setWindow(i * traceSize, traceSize))
            continue;
        setTraceActive(window, false);
        mtFree.push_back(window);
        reportProgress();
    }
    mbValid = true;
}

SharedMemoryId HubTraceTable::takeTraceWindow()
{
    if (mtFree.empty())
        return SharedMemoryId();
    SharedMemoryId window = mtFree.front();
    mtFree.pop_front();
    return window;
}

void HubTraceTable::giveBack(SharedMemoryId const& window)
{
    if (window)
        mtFree.push_back(window);
}

void HubTraceTable::setTraceActive(SharedMemoryId const& window, bool active)
{
    if (!window)
        return;
    SharedMemoryUser user(window);
    if (!user || user.address() == nullptr || user.size() < 8)
        return;
    Quarn::Trace::active(user.address(), active);
    QTRACE(Quarn::eTraceHub, TraceDebug,
           << "Trace window" << window.windowOffset() << "valid"
           << (Quarn::Trace::active(user.address()) ? "Active" : "Inactive"));
}

bool HubTraceTable::isTraceActive(SharedMemoryId const& window, bool& mapped)
{
    mapped = false;
    if (!window)
        return false;
    SharedMemoryUser user(window);
    if (!user || user.address() == nullptr || user.size() < 8)
        return false;
    mapped = true;
    return Quarn::Trace::active(user.address());
}

void HubTraceTable::setTraceLevel(SharedMemoryId const& window, TraceLevelE level)
{
    if (!window)
        return;
    SharedMemoryUser user(window);
    if (!user || user.address() == nullptr || user.size() < Quarn::TRACE_BUFFER_HEADER_SIZE)
        return;
    Quarn::Trace::setLevel(user.address(), level, 0);
}
