/*
 * Holds the daemon's one state record and the few values that must outlive its reset, and handles
 * the move into the memory-failed state. The reset prepares the record for a start, while a failed
 * allocation marks it from whichever thread it happens on. Other code asks QfDriverClosingOrFailed
 * whether to carry on.
 */
#include "filterdriver/fuse/qfglobals.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

QfDriverGlobals gQfDriverGlobals;

std::atomic<std::uint32_t> gQfBypassMask{0};
std::atomic<bool> gQfMemoryFailure{false};
std::atomic<std::uint64_t> gQfMemoryFailureTime{0};
std::atomic<std::uint64_t> gQfMaximumLogSize{0};

// Takes the locks one after another, never nested. It only forgets port pointers, the trace
// descriptor and clients, without closing them, so an earlier run must have been unloaded first.
void QfDriverGlobals::reset()
{
    muiDriverState = eQfDriverLoading;
    {
        std::lock_guard<std::mutex> lock(moDebug.moLock);
        // The callback is empty because each entry is held by a unique_ptr, which frees it.
        moDebug.moFileList.destroy([](std::unique_ptr<QfDebugEntry>&, unsigned) {});
        moDebug.mpoPortList.reset();
        moDebug.mpoClient = nullptr;
    }
    moDebug.moEvent.clear();
    moDebug.moPortEvent.clear();
    moDebug.mbToFile = false;
    moDebug.mbEnd = false;
    moDebug.mbThreadEnded = false;
    moDebug.mbThreadStarted = false;
    moDebug.mpoPort = nullptr;
    moDebug.miTraceFile = -1;
    moDebug.msTraceFileName.clear();
    {
        std::lock_guard<std::mutex> lock(moSettingsLock);
        msDbgDirectory.clear();
        msLogDirectory.clear();
        msRulesFile.clear();
        msControlDirectory.clear();
        msConfigPath.clear();
        msCurrentLogFilePath.clear();
        mtConfigEntries.clear();
    }
    mbForcedDataCopy = false;
    mbFileTimeFromModifyOnly = false;
    muiStatsLoggingInterval = 0;
    msServiceKey.clear();
    muiFirstLogId = 0;
    muiCurrentLogId = 0;
    {
        std::lock_guard<std::mutex> lock(moSequenceLock);
        muiLastSequence = 0;
        muiFirstSequence = 0;
        muiNextExpectedSequence = 0;
    }
    {
        std::lock_guard<std::mutex> lock(moRuleSetLock);
        mpoRuleSet.reset();
    }
    muiRulesVersion = 0;
    muiRulesLoaded = 0;
    mpoCommandPort = mpoSyncPort = mpoAsyncPort = mpoMirrorPort = nullptr;
    {
        std::lock_guard<std::mutex> lock(moClientLock);
        mpoCommandClient = mpoSyncClient = mpoAsyncClient = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(moMirrorConnectionsLock);
        mpoMirrorConnections.reset();
    }
    {
        std::lock_guard<std::mutex> lock(moVolumesLock);
        mtVolumes.clear();
    }
    moWake.clear();
    mbStopRequested = false;
    mbRegistered = false;
}

void QfAllocationFailed()
{
    gQfMemoryFailure = true;
    std::uint64_t const now = QfSystemTime();
    gQfMemoryFailureTime = now;
    // The time counts 100-ns units from 1601, and 11644473600 is the number of seconds from there
    // to 1970. A value of 116444736012345678 gives second 1 and, below, 234 milliseconds, printed
    // as 000001.234.
    std::time_t const seconds = static_cast<std::time_t>(now / 10000000 - 11644473600ull);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    std::fprintf(stderr, "%02d%02d%02d.%03d CAPTUREFILTER:*****:0: ******* MEMORY ALLOCATION FAILURE *******\n",
                 parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>((now / 10000) % 1000));
    unsigned const state = gQfDriverGlobals.muiDriverState;
    // Wakes the debug thread on a failure after loading, but not again once the failed state is
    // recorded.
    if (state != eQfDriverLoading && state != eQfDriverMemoryFailed)
        gQfDriverGlobals.moDebug.moEvent.set();
    gQfDriverGlobals.muiDriverState = eQfDriverMemoryFailed;
}

bool QfDriverClosingOrFailed()
{
    // The state is read once for both tests. With two reads, a change from closing to failed in
    // between could match neither and give false.
    unsigned const state = gQfDriverGlobals.muiDriverState;
    return state == eQfDriverMemoryFailed || state == eQfDriverClosing;
}

