#ifndef FILTERDRIVER_FUSE_TESTS_QFTESTHELPERS_H
#define FILTERDRIVER_FUSE_TESTS_QFTESTHELPERS_H

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"

#include <algorithm>
#include <string>
#include <vector>

// Collects the daemon's trace texts while it lives, as a debug-port reader
// would receive them, at the given threshold; the threshold goes back to
// "nothing shown" afterwards.
class TraceCapture {
public:
    explicit TraceCapture(unsigned threshold = QF_VERBOSE)
    {
        gQfDriverGlobals.moDebug.mbToFile = false;
        gQfDriverGlobals.moDebug.mbThreadEnded = false;
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moDebug.moLock);
        gQfDriverGlobals.moDebug.mpoPortList = std::make_unique<QfDebugEntryList>();
        gQfTraceThreshold = threshold;
    }

    ~TraceCapture()
    {
        gQfTraceThreshold = QF_NONE + 1;
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moDebug.moLock);
        gQfDriverGlobals.moDebug.mpoPortList.reset();
    }

    // Every text traced since construction or the last clear().
    std::vector<std::string> const& texts()
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moDebug.moLock);
        std::unique_ptr<QfDebugEntry> entry;
        while (gQfDriverGlobals.moDebug.mpoPortList->removeFirst(entry))
            mtSeen.push_back(entry->msText);
        return mtSeen;
    }

    // Whether a text holding piece was traced.
    bool saw(std::string const& piece)
    {
        auto const& seen = texts();
        return std::any_of(seen.begin(), seen.end(),
                           [&piece](std::string const& text) { return text.find(piece) != std::string::npos; });
    }

    void clear()
    {
        texts();
        mtSeen.clear();
    }

private:
    std::vector<std::string> mtSeen;
};

#endif
