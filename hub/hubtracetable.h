#ifndef HUB_HUBTRACETABLE_H
#define HUB_HUBTRACETABLE_H

#include "baselibrary/sharedmemory.h"
#include "baselibrary/trace.h"

#include <deque>

// The hub's shared-memory trace table: one segment of processCount windows of
// traceSize bytes, window i at offset i * traceSize, each the trace buffer of
// one process entry. Free windows are handed out first in, first out (in
// ascending offset order at first). The hub writes only a window's active
// marker and its level bytes; the processes write their records without any
// hub lock. Not locked itself: the manager context guards it with its lock,
// apart from construction, which runs before the other hub threads exist.
class HubTraceTable {
public:
    // Allocates the segment and cuts it into windows; the table converts to
    // false when the segment could not be allocated.
    HubTraceTable(unsigned processCount, unsigned traceSize);

    explicit operator bool() const { return mbValid; }
    Quarn::SharedMemoryId const& tableId() const { return moTableId; }
    std::size_t freeCount() const { return mtFree.size(); }
    Quarn::SharedMemoryId const& lastFree() const { return mtFree.back(); }

    // The first free window; an empty id when none is left.
    Quarn::SharedMemoryId takeTraceWindow();
    // Appends a window to the end of the free list (an empty id is ignored).
    void giveBack(Quarn::SharedMemoryId const& window);

    // Writes or clears the window's active marker; nothing for an empty or
    // unmappable window.
    static void setTraceActive(Quarn::SharedMemoryId const& window, bool active);
    // Whether the window can be mapped and carries the active marker; false
    // with mapped = false when it cannot be mapped.
    static bool isTraceActive(Quarn::SharedMemoryId const& window, bool& mapped);
    // Sets every module's level in the window; nothing for an unmappable one.
    static void setTraceLevel(Quarn::SharedMemoryId const& window, TraceLevelE level);

private:
    bool mbValid;
    Quarn::SharedMemoryProvider moProvider;
    Quarn::SharedMemoryId moTableId;
    std::deque<Quarn::SharedMemoryId> mtFree;
};

#endif
