#ifndef FILTERDRIVER_FUSE_QFGLOBALS_H
#define FILTERDRIVER_FUSE_QFGLOBALS_H

#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfevent.h"
#include "filterdriver/fuse/qflist.h"
#include "filterdriver/fuse/qfrules.h"
#include "filterdriver/fuse/qfvolume.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QfServerPort;
class QfClientPort;

// Driver states.
enum QfDriverStateE : unsigned {
    eQfDriverLoading = 0,
    eQfDriverStarting = 1,      // the start-up resources exist
    eQfDriverRunning = 2,       // start-up succeeded
    eQfDriverMemoryFailed = 3,  // an allocation failed: capture has stopped for good
    eQfDriverClosing = 4        // unloading
};

using QfDebugEntryList = QfList<std::unique_ptr<QfDebugEntry>>;

// The trace machinery: the entries waiting for the trace file and for the
// debug-port reader, the debug thread and the debug port. moLock guards both
// lists and mpoClient; the trace file is touched by the debug thread alone.
struct QfDebugGlobals {
    std::mutex moLock;
    QfDebugEntryList moFileList;
    std::unique_ptr<QfDebugEntryList> mpoPortList;  // exists while a reader is connected
    QfClientPort* mpoClient = nullptr;
    QfEvent moEvent;      // wakes the debug thread
    QfEvent moPortEvent;  // wakes a debug-port read
    std::atomic<bool> mbToFile{false};
    std::atomic<bool> mbEnd{false};          // asks the debug thread to end
    std::atomic<bool> mbThreadEnded{false};  // nothing goes to the file list any more
    std::atomic<bool> mbThreadStarted{false};
    std::thread moThread;
    QfServerPort* mpoPort = nullptr;
    int miTraceFile = -1;
    std::string msTraceFileName;
};

// The daemon's single global state record, reset as a whole when the daemon
// starts. The start-up and unload routines run alone; afterwards each group
// of fields is guarded as its comment says.
struct QfDriverGlobals {
    std::atomic<unsigned> muiDriverState{eQfDriverLoading};

    QfDebugGlobals moDebug;

    // Settings. The paths and the configuration entries are guarded by
    // moSettingsLock (read them through the accessors of qfconfig.h); the
    // flags are read without a lock.
    std::mutex moSettingsLock;
    std::string msDbgDirectory;
    std::string msLogDirectory;
    std::string msRulesFile;
    std::string msControlDirectory;   // the registry's "ControlDir"
    std::string msConfigPath;         // "ControlDir" + "/" + "ControlFile"
    std::string msCurrentLogFilePath; // the journal file in use
    std::vector<QfRuleListEntry> mtConfigEntries;
    std::atomic<bool> mbForcedDataCopy{false};
    std::atomic<bool> mbFileTimeFromModifyOnly{false};
    std::atomic<std::uint64_t> muiStatsLoggingInterval{0};  // 100-ns units
    std::string msServiceKey;

    // Journal ids and sequence numbers: the run id is the first log id and
    // the upper half of every sequence number. moSequenceLock guards the
    // three numbers.
    std::uint32_t muiFirstLogId = 0;
    std::uint32_t muiCurrentLogId = 0;
    std::mutex moSequenceLock;
    std::uint64_t muiLastSequence = 0;
    std::uint64_t muiFirstSequence = 0;
    std::uint64_t muiNextExpectedSequence = 0;

    // The current rule set; moRuleSetLock guards the pointer, the version
    // and the loaded flag change with it.
    std::mutex moRuleSetLock;
    std::shared_ptr<QfRuleSet> mpoRuleSet;
    std::atomic<std::uint32_t> muiRulesVersion{0};
    std::atomic<std::uint32_t> muiRulesLoaded{0};

    // Ports. moClientLock guards the three client references.
    QfServerPort* mpoCommandPort = nullptr;
    QfServerPort* mpoSyncPort = nullptr;
    QfServerPort* mpoAsyncPort = nullptr;
    QfServerPort* mpoMirrorPort = nullptr;
    std::mutex moClientLock;
    QfClientPort* mpoCommandClient = nullptr;
    QfClientPort* mpoSyncClient = nullptr;
    QfClientPort* mpoAsyncClient = nullptr;

    // Mirror-port clients, guarded by moMirrorConnectionsLock; the list
    // exists from start-up to unload.
    std::mutex moMirrorConnectionsLock;
    std::unique_ptr<QfList<QfClientPort*>> mpoMirrorConnections;

    // Every full context attached to an open, and every full context a node
    // keeps for requests without an open, guarded by moContextsLock;
    // contexts of opens that delete their file, guarded by moDeleteLock
    // (which also guards each context's waiters). A context's list nodes
    // change under these locks only; no routine holds both.
    std::mutex moContextsLock;
    QfContextList mtOpenContexts;
    QfContextList mtKeptContexts;
    std::mutex moDeleteLock;
    QfContextList mtDeleteList;

    // The attached volumes, guarded by moVolumesLock.
    std::mutex moVolumesLock;
    std::vector<std::unique_ptr<QfVolumeContext>> mtVolumes;
    // Wakes the daemon's main thread: a volume's file system was unmounted
    // from outside, or the daemon is asked to stop.
    QfEvent moWake;
    std::atomic<bool> mbStopRequested{false};

    bool mbRegistered = false;

    // Back to the state of a daemon that has not started. Only while no
    // thread of the daemon runs.
    void reset();
};

extern QfDriverGlobals gQfDriverGlobals;

// Kept beside the record, never cleared.
extern std::atomic<std::uint32_t> gQfBypassMask;
extern std::atomic<bool> gQfMemoryFailure;
extern std::atomic<std::uint64_t> gQfMemoryFailureTime;
extern std::atomic<std::uint64_t> gQfMaximumLogSize;

// Called after every failed allocation: capture stops for good.
void QfAllocationFailed();

// Whether the daemon is failing or closing down (states 3 and 4).
bool QfDriverClosingOrFailed();

#endif
