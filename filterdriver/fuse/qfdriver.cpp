/*
 * Brings the capture daemon up and takes it down again, both working on the shared record
 * gQfDriverGlobals. The start resets that record, derives the run's journal id from the registry
 * and the clock, then reads settings, opens ports, attaches volumes, begins filtering and logging,
 * and loads the rules. From the settings step on, a reported failure runs the complete unload over
 * whatever exists so far. The driver state moves from loading through starting to running, and to
 * closing on the way out. Unloading ends the journal and the worker threads first, and closes the
 * ports only after the volumes are detached.
 */
#include "filterdriver/fuse/qfdriver.h"

#include "filterdriver/fuse/qfchannel.h"
#include "filterdriver/fuse/qfcomms.h"
#include "filterdriver/fuse/qfconfig.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qflogthread.h"
#include "filterdriver/fuse/qfmirror.h"
#include "filterdriver/fuse/qfport.h"
#include "filterdriver/fuse/qfprocesscache.h"
#include "filterdriver/fuse/qfquiesce.h"
#include "filterdriver/fuse/qfrules.h"
#include "filterdriver/fuse/qfvolume.h"

#include "baselibrary/fixedpath.h"
#include "platform/registry.h"

#include <QString>

#include <ctime>

namespace {

using Quarn::Platform::Registry;

// Registry value types of the system the registry's layout comes from.
constexpr unsigned REG_SZ = 1;
constexpr unsigned REG_MULTI_SZ = 7;
constexpr unsigned REG_QWORD = 11;

// The daemon's version and what it is built for, as its start-up trace
// gives them.
constexpr int VERSION_MAJOR = 2;
constexpr int VERSION_MINOR = 2;
constexpr int VERSION_BUILD = 11698;
char const BUILD_TIME[] = __DATE__ " " __TIME__;
char const BUILD_TARGET[] = "Linux (FUSE)";

// Lets a start-up step give up in one statement. The failing step's status is handed back, because
// the unload's own result is STATUS_SUCCESS and would hide the failure.
QfStatus fail(QfStatus status)
{
    QfFilterUnload();
    return status;
}

} // namespace

// Every way of failing yields 0, which QfFirstLogId treats as "no earlier run", so an unreadable
// registry never stops the start: the clock alone then chooses the id.
std::uint32_t QfgGetLastLogFileId()
{
    Registry const registry;
    QString const key = QString::fromLatin1(QF_SERVICE_KEY);
    if (!registry.isValid() || !registry.hasKey(key)) {
        QF_TRACE(QF_NORMAL, "Failed to open registry to get log file id - 0x%x", STATUS_OBJECT_NAME_NOT_FOUND);
        return 0;
    }
    unsigned long long value = 0;
    switch (registry.readNumber(key, QStringLiteral("LogFile"), value)) {
    case Registry::eRegistryOk:
        break;
    case Registry::eRegistryWrongType: {
        // The value exists but is not a number. The values are listed again only to find its type
        // for the trace; the name is compared without regard to case, and anything but a
        // multi-string is reported as REG_SZ.
        QList<Registry::ValueS> values;
        unsigned type = REG_SZ;
        registry.enumerateValues(key, values);
        for (Registry::ValueS const& each : values) {
            if (each.msName.compare(QStringLiteral("LogFile"), Qt::CaseInsensitive) == 0)
                type = each.meType == Registry::eRegistryMultiString ? REG_MULTI_SZ : REG_SZ;
        }
        QF_TRACE(QF_NORMAL, "Log file id in registry is wrong type, 0x%x", type);
        return 0;
    }
    default:
        QF_TRACE(QF_NORMAL, "Failed to obtain log file id from registry, 0x%x", STATUS_OBJECT_NAME_NOT_FOUND);
        return 0;
    }
    // Journal ids are 32 bits wide. Without this test a stored 0x100000005 would be cut down to 5
    // and pass for a real id.
    if (value > 0xFFFFFFFFull) {
        QF_TRACE(QF_NORMAL, "Log file id in registry is wrong type, 0x%x", REG_QWORD);
        return 0;
    }
    QF_TRACE(QF_NORMAL, "Last log file id: , %d", static_cast<int>(value));
    return static_cast<std::uint32_t>(value);
}

// Keeps run ids rising even when the clock stands still or goes back. With a last id of 1000, a
// start at 1000 gets 1001 and a start at 900 also gets 1001, while a start at 1500 gets 1500.
std::uint32_t QfFirstLogId(std::uint32_t lastLogId, std::uint32_t now)
{
    return lastLogId >= now ? lastLogId + 1 : now;
}

QfStatus QfDriverEntry()
{
    QfDriverGlobals& globals = gQfDriverGlobals;
    // The reset must come before anything is stored in the record, since it would wipe the ids,
    // paths and ports set below.
    globals.reset();
    globals.muiDriverState = eQfDriverLoading;

    std::uint32_t const lastLogId = QfgGetLastLogFileId();
    globals.muiFirstLogId = QfFirstLogId(lastLogId, static_cast<std::uint32_t>(std::time(nullptr)));
    globals.muiCurrentLogId = globals.muiFirstLogId;
    {
        std::lock_guard<std::mutex> lock(globals.moSequenceLock);
        // The run id fills the upper 32 bits and the lower half counts within the run. Run id 5
        // gives a last sequence of 0x500000000 and a first and next expected one of 0x500000001,
        // so numbers of a later run sort after those of an earlier one.
        globals.muiLastSequence = std::uint64_t(globals.muiFirstLogId) << 32;
        globals.muiFirstSequence = globals.muiLastSequence + 1;
        globals.muiNextExpectedSequence = globals.muiLastSequence + 1;
    }
    globals.msServiceKey = QF_SERVICE_KEY;
    gQfTraceThreshold = QF_NORMAL;
    globals.moDebug.mbToFile = true;
    {
        std::lock_guard<std::mutex> lock(globals.moMirrorConnectionsLock);
        // The non-throwing new makes a failed allocation show up as a null pointer, which the next
        // test turns into a status instead of an exception leaving the start.
        globals.mpoMirrorConnections.reset(new (std::nothrow) QfList<QfClientPort*>);
        if (globals.mpoMirrorConnections == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    globals.muiDriverState = eQfDriverStarting;

    QF_TRACE(QF_NORMAL, "QFilter %d.%d.%d (%s) for %s starting", VERSION_MAJOR, VERSION_MINOR, VERSION_BUILD, BUILD_TIME,
             BUILD_TARGET);
    QF_TRACE(QF_NORMAL, "***NOT using MemoryPool events");
    globals.mbRegistered = true;
    QF_TRACE(QF_VERBOSE, "Registered");

    QfStatus status = QFilterReadDriverParameters();
    if (!QfSuccess(status)) {
        QF_TRACE(QF_NORMAL, "Failed to collate configuration items");
        return fail(status);
    }
    // The settings step's own status is dropped: whatever went wrong there, the caller sees
    // STATUS_INSUFFICIENT_RESOURCES.
    if (!QfSuccess(QfApplySettings())) {
        QF_TRACE(QF_NORMAL, "Failed to parse configuration items");
        return fail(STATUS_INSUFFICIENT_RESOURCES);
    }
    QFilterDebugStart();
    // The suite's own programs are those installed in the home; a caller
    // is one of them only when it runs that very file as root.
    QfProcessCache::instance().setProgramDirectory(Quarn::FixedPath::home().toStdString() + "/bin");
    // The ports are created before any volume is attached, and the command, sync and async ports
    // before the mirror port. Each step returns at once on failure, so later steps can count on
    // the earlier ones.
    status = QfCreateCommsPorts();
    if (!QfSuccess(status))
        return fail(status);
    status = QfCreateMirrorPort();
    if (!QfSuccess(status))
        return fail(status);
    status = QfScanAllVolumes();
    if (!QfSuccess(status)) {
        QF_TRACE(QF_NORMAL, "Attach volumes Failed!");
        return fail(status);
    }
    status = QfStartFiltering();
    if (!QfSuccess(status)) {
        QF_TRACE(QF_NORMAL, "StartFiltering Failed!");
        return fail(status);
    }
    QF_TRACE(QF_VERBOSE, "Filtering");
    if (!QfLoggingStart()) {
        QF_TRACE(QF_NORMAL, "Failed to start logging thread");
        return fail(STATUS_INSUFFICIENT_RESOURCES);
    }
    QFilterRulesSetup(QfRulesFile(), false);
    QF_TRACE(QF_VERBOSE, "QFilter rules initialized");
    QfLogHoldsFromBeforeMount();

    // Catches an allocation that failed in a step without being returned as a status. Without it
    // the next assignment would overwrite eQfDriverMemoryFailed with eQfDriverRunning. The flag
    // lies outside the record and outlives a reset, so a later start in the same process fails
    // here too.
    if (gQfMemoryFailure)
        return fail(STATUS_INSUFFICIENT_RESOURCES);
    globals.muiDriverState = eQfDriverRunning;
    return STATUS_SUCCESS;
}

QfStatus QfFilterUnload()
{
    QfDriverGlobals& globals = gQfDriverGlobals;
    // Set before anything is taken down, so that QfDriverClosingOrFailed answers true for the rest
    // of the unload.
    globals.muiDriverState = eQfDriverClosing;
    QF_TRACE(QF_NORMAL, "QfFilterUnload");
    QfReleaseAllVolumes();
    // Records the port readers still hold go to the journal before it
    // closes; readers waiting for a record give up.
    QfQueueChannelMarker(eQfChannelSync, false, false);
    QfQueueChannelMarker(eQfChannelAsync, false, false);
    // Waking both channels after their markers are queued lets blocked readers run before logging
    // is shut down.
    QfWakeChannel(eQfChannelSync);
    QfWakeChannel(eQfChannelAsync);
    QF_TRACE(QF_NORMAL, "Stop logging");
    QfLoggingShutdown();
    QF_TRACE(QF_NORMAL, "Stop debug thread");
    QfDebugStop();
    QF_TRACE(QF_NORMAL, "Stop mirror queue");
    QfMirrorStop();
    QF_TRACE(QF_NORMAL, "Drop mirroring to filter");
    {
        // The list is dropped under the same lock that guarded its creation, so code holding that
        // lock sees either the whole list or a null pointer.
        std::lock_guard<std::mutex> lock(globals.moMirrorConnectionsLock);
        globals.mpoMirrorConnections.reset();
    }
    QF_TRACE(QF_NORMAL, "Free stream handle contexts");
    QF_TRACE(QF_NORMAL, "Free 'Delete in progress' queue");
    QF_TRACE(QF_NORMAL, "Free volume contexts");
    QfDetachAllVolumes();
    QF_TRACE(QF_NORMAL, "Close all comms ports");
    QfCloseCommsPort(globals.mpoCommandPort);
    QfCloseCommsPort(globals.mpoAsyncPort);
    QfCloseCommsPort(globals.mpoSyncPort);
    QfCloseCommsPort(globals.mpoMirrorPort);
    QfFreeChannels();
    QF_TRACE(QF_NORMAL, "Freeing filter memory allocation");
    {
        // The settings are cleared in two short locked sections, and the lock is not held while
        // the rule set is replaced between them.
        std::lock_guard<std::mutex> lock(globals.moSettingsLock);
        globals.msCurrentLogFilePath.clear();
        globals.mtConfigEntries.clear();
    }
    // A null rule set takes the place of the current one, after volumes and ports are gone.
    QfRulesSetInstall(nullptr);
    if (globals.mbRegistered) {
        QF_TRACE(QF_NORMAL, "Unregister capturefilter");
        globals.mbRegistered = false;
    }
    QF_TRACE(QF_NORMAL, "Final memory cleanup");
    {
        std::lock_guard<std::mutex> lock(globals.moSettingsLock);
        globals.msLogDirectory.clear();
        globals.msRulesFile.clear();
        globals.msControlDirectory.clear();
    }
    QF_TRACE(QF_NORMAL, "Filter quiting");
    return STATUS_SUCCESS;
}
