/*
 * Checks on a timer how much space is left where the repository, the catalogue store, the home
 * directory and the trace live, and reports when it runs low. Each heartbeat starts one round and
 * then sets the next; a round measures each directory against its watch and turns the result into
 * a log entry or a message. A watch remembers the level of its next warning between rounds, which
 * falls with each warning so that slowly shrinking space is not reported every time. Critical
 * space is tracked apart, by two flags that keep it from being repeated.
 */
#include "nodewarden/diskspacemonitor.h"

#include "nodewarden/nodewarden.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"

#include <QDir>

#include <boost/filesystem.hpp>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

QString const DiskSpaceMonitor::THREAD_NAME = QStringLiteral("Node Manager Monitor");
QString const DiskSpaceMonitor::HEARTBEAT = QStringLiteral("DiskMonHeartBeat");
QString const DiskSpaceMonitor::FILE_NAME = QStringLiteral("diskspace.cfg");

namespace {

QString const LOG_SOURCE = QStringLiteral("Disk Monitor");
quint64 const GIB = 1073741824ull;
// Counts the first measurement, so a bad result is followed by at most two more.
int const CHECK_TRIES = 3;

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

} // namespace

// Takes the file system as the source of space when none is given. The defaults hold until the
// configuration is loaded: a minimum of 1 GiB with a multiplier of 2 starts warning below 2 GiB,
// the trace with its 2 GiB below 4 GiB, and each warning lowers the level by 100 MiB.
DiskSpaceMonitor::DiskSpaceMonitor(QString const& name, SpaceSource const& space)
    : WardenThread(name), moSpace(space ? space : SpaceSource(&DiskSpaceMonitor::fileSystemSpace)), muiMultiplier(2),
      muiDecrement(104857600ull), mbTraceCriticalReported(false), mbOtherCriticalReported(false)
{
    matWatches[eWatchRepository].label = QStringLiteral("Repository");
    matWatches[eWatchCatalogue].label = QStringLiteral("CatalogStore");
    matWatches[eWatchHome].label = QStringLiteral("Quarn Home");
    matWatches[eWatchTrace].label = QStringLiteral("Trace");
    matWatches[eWatchRepository].minimum = GIB;
    matWatches[eWatchCatalogue].minimum = GIB;
    matWatches[eWatchHome].minimum = GIB;
    matWatches[eWatchTrace].minimum = 2 * GIB;
    for (Watch& watch : matWatches)
        watch.nextWarning = watch.reset = watch.minimum * muiMultiplier;
}

// Uses the error code form of the call, so a missing directory gives false, with space untouched,
// instead of an exception.
bool DiskSpaceMonitor::fileSystemSpace(QString const& directory, Space& space)
{
    boost::system::error_code error;
    boost::filesystem::space_info const info =
        boost::filesystem::space(boost::filesystem::path(directory.toStdString()), error);
    if (error)
        return false;
    space.capacity = info.capacity;
    space.free = info.free;
    space.available = info.available;
    return true;
}

// Overrides the defaults with the values in the configuration file and derives the warning levels
// from them. A missing file or key leaves the default in place.
void DiskSpaceMonitor::loadConfiguration()
{
    Quarn::ConfigLocal const file(FILE_NAME);
    struct Key {
        char const* name;
        char const* label;
        quint64* value;
    };
    // Each entry points straight at the member it sets, so a new setting needs only a line here.
    Key const keys[] = {
        {"MinRepSpace", "Min Repository Space", &matWatches[eWatchRepository].minimum},
        {"MinMDSSpace", "Min MDS Space", &matWatches[eWatchCatalogue].minimum},
        {"MinHomeSpace", "Min Home Space", &matWatches[eWatchHome].minimum},
        {"MinTraceSpace", "Min Trace Space", &matWatches[eWatchTrace].minimum},
        {"WarningMultiplier", "Warning multiplier", &muiMultiplier},
        {"WarningDecrement", "Warning decrement", &muiDecrement},
    };
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Disk space configuration");
    for (Key const& key : keys) {
        unsigned long long value = 0;
        if (file.isValid() && file.get(value, QString::fromLatin1(key.name)))
            *key.value = value;
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << key.label << static_cast<unsigned long long>(*key.value));
    }
    // Runs after all keys are read, because a level needs both the minimum and the multiplier. A
    // multiplier of 0 gives level 0: free space is never below it, so there are no warnings and
    // only the critical check remains.
    for (Watch& watch : matWatches) {
        // A multiplier that would wrap keeps the levels at their highest.
        quint64 const level = muiMultiplier != 0 && watch.minimum > ~0ull / muiMultiplier ? ~0ull
                                                                                           : watch.minimum * muiMultiplier;
        watch.nextWarning = watch.reset = level;
    }
}

// Measures once and sorts the result, and moves the warning level as it does so. Calling it twice
// with the same free space can therefore give a warning first and fine afterwards.
DiskSpaceMonitor::CheckE DiskSpaceMonitor::check(Watch& watch, QString const& directory)
{
    Space space;
    // Space that cannot be measured counts as fine: it leaves a trace line but raises no alarm.
    if (!moSpace(directory, space)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Exception, failed to get disk space" << directory);
        return eCheckFine;
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << directory << "has" << static_cast<unsigned long long>(space.free)
                                                  << "space");
    // Tested before the warning level, so critical space does not use up a warning step.
    if (space.free < watch.minimum) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "Disk space critical for" << directory << "capacity" << static_cast<unsigned long long>(space.capacity)
               << "free" << static_cast<unsigned long long>(space.free) << "available"
               << static_cast<unsigned long long>(space.available));
        return eCheckCritical;
    }
    // Space between the lowered level and the reset level is fine but leaves the level where it
    // is. Only more free space than the reset level brings the first warning back, so a value that
    // wavers around a level does not warn again and again.
    if (space.free >= watch.nextWarning) {
        if (space.free > watch.reset)
            watch.nextWarning = watch.reset;
        return eCheckFine;
    }
    QTRACE(Quarn::eTraceApplication, TraceAlways,
           << "Disk space warning for" << directory << "capacity" << static_cast<unsigned long long>(space.capacity)
           << "free" << static_cast<unsigned long long>(space.free) << "available"
           << static_cast<unsigned long long>(space.available));
    // With a level of 2048 MiB and steps of 100, 2000 MiB free warns and sets 1948. A sudden drop
    // to 1500 would leave 1948 above the free space, so the level goes to 1400 instead. The tests
    // against the decrement keep the unsigned values from wrapping below 0.
    watch.nextWarning = watch.nextWarning > muiDecrement ? watch.nextWarning - muiDecrement : 0;
    if (watch.nextWarning > space.free)
        watch.nextWarning = space.free > muiDecrement ? space.free - muiDecrement : 0;
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Next warning" << static_cast<unsigned long long>(watch.nextWarning));
    return eCheckWarning;
}

// Without logging in the context the message is dropped. The label and directory follow the text
// in the order of its placeholders.
void DiskSpaceMonitor::log(LogLevelE level, QString const& text, QString const& label, QString const& directory)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(LOG_SOURCE, level, Quarn::Log::Attributes()) << text << label << directory;
    log->sendMessage();
}

// Measures a directory, repeats a bad result and reports what remains. Critical is reported only
// if the last try still finds it, so a short dip that recovers within the tries raises no failure.
void DiskSpaceMonitor::handleWatch(Watch& watch, QString const& directory)
{
    CheckE result = check(watch, directory);
    // A warning lowers the level below the free space, so the re-check of a
    // warning comes back fine: the first result is the one to report then.
    bool warned = result == eCheckWarning;
    for (int tries = 1; result != eCheckFine && tries < CHECK_TRIES; ++tries) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Retry disk space calculation");
        result = check(watch, directory);
        warned = warned || result == eCheckWarning;
    }
    if (result == eCheckCritical) {
        // The trace gets its own remedy, because turning tracing down is what stops that directory
        // from filling up; for the other directories the distributor is told.
        if (watch.label == matWatches[eWatchTrace].label) {
            // After the first report, later critical rounds of the trace stay quiet and do not
            // send the trace level again.
            if (mbTraceCriticalReported)
                return;
            mbTraceCriticalReported = true;
            log(eLogLevelFailure, QStringLiteral("%1s directory '%2s' disk space is critical, turning off trace"),
                watch.label, directory);
            XmlList body = emptyList();
            body.set(QStringLiteral("Value"), QStringLiteral("TraceAlways"), XmlList::eSetModify);
            Msg(MsgAddress(MsgAddress::Manager), QStringLiteral("HubMgrGlobalTraceLevelPost"), body).send(true);
        } else {
            // One flag serves the repository, the catalogue store and the home directory together:
            // the first of them to become critical is reported, and the distributor gets a single
            // message.
            if (mbOtherCriticalReported)
                return;
            mbOtherCriticalReported = true;
            log(eLogLevelFailure, QStringLiteral("%1s directory '%2s' disk space is critical"), watch.label, directory);
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "disk space critical" << watch.label << directory);
            Msg(NodeWarden::distributorAddress(), QStringLiteral("DiskSpaceCriticalPost"), emptyList()).send(true);
        }
    } else if (warned) {
        log(eLogLevelWarning, QStringLiteral("%1s directory '%2s' is low on disk space"), watch.label, directory);
    }
}

void DiskSpaceMonitor::round()
{
    QString const repository = Quarn::FixedPath::repository();
    // A machine without a repository skips the catalogue store as well; home and trace are checked
    // in every round.
    if (!repository.isEmpty() && QDir(repository).exists()) {
        handleWatch(matWatches[eWatchRepository], repository);
        handleWatch(matWatches[eWatchCatalogue], Quarn::FixedPath::catalogStoreSaves());
    }
    handleWatch(matWatches[eWatchHome], Quarn::FixedPath::home());
    handleWatch(matWatches[eWatchTrace], Quarn::FixedPath::trace());
}

// The order matters: the levels and the handler have to be in place before the timer can deliver
// its first heartbeat.
bool DiskSpaceMonitor::setUp()
{
    loadConfiguration();
    moOwnHandlers.add(HEARTBEAT, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                     [this](Msg const& message) { return handleHeartbeat(message); })));
    Quarn::Timer::set(HEARTBEAT, HEARTBEAT_MS, QString());
    return true;
}

void DiskSpaceMonitor::tearDown()
{
    // The timer goes first, so that no new heartbeat is set off once the handlers are gone.
    Quarn::Timer::cancel(HEARTBEAT);
    moOwnHandlers.removeAll();
}

MsgResult DiskSpaceMonitor::handleHeartbeat(Msg const& message)
{
    // Only this process's timer beats the rounds.
    Quarn::MachineName const& machine = message.source().machine();
    // An empty machine name counts as local. A heartbeat from another machine is swallowed without
    // a round and without touching the timer, so it cannot add a second chain of heartbeats.
    if (!machine.fullName().isEmpty() && machine != Quarn::Context::machineName())
        return Quarn::eMsgResultHandled;
    round();
    // Set again only after the round, so a slow file system stretches the interval instead of
    // piling up heartbeats.
    Quarn::Timer::set(HEARTBEAT, HEARTBEAT_MS, QString());
    return Quarn::eMsgResultHandled;
}
