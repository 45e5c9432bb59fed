#ifndef NODEWARDEN_DISKSPACEMONITOR_H
#define NODEWARDEN_DISKSPACEMONITOR_H

#include "nodewarden/wardenthread.h"

#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"

#include <QString>

#include <functional>

// The node manager's disk-space watch, a worker thread of its own for the
// life of the node manager. Every ten seconds it compares the free space
// under the repository and catalogue-store directories (while the repository
// directory exists), the home and the trace directory with their minimums
// from "diskspace.cfg" and with a warning level that falls as the space does.
// Low space is logged; running out under the trace directory lowers the
// suite's trace level to TraceAlways, running out anywhere else tells the
// distributor to stop. Each of the two critical reactions happens at most once
// per run.
//
// A watch's next warning level lies between its minimum and its reset level
// (minimum x multiplier) whenever the free space does; it falls by the
// decrement below the free space at each warning and goes back to the reset
// level once the free space is above it. Everything belongs to the monitor's
// own thread once it runs (tests drive a round on their own thread instead).
class DiskSpaceMonitor : public WardenThread {
public:
    static QString const THREAD_NAME;
    static QString const HEARTBEAT;
    static QString const FILE_NAME;
    static unsigned const HEARTBEAT_MS = 10000;

    enum CheckE { eCheckFine = 0, eCheckWarning = 1, eCheckCritical = 2 };

    struct Space {
        quint64 capacity = 0;
        quint64 free = 0;
        quint64 available = 0;
    };
    // The space of the volume that holds a directory; false when it cannot
    // be read.
    using SpaceSource = std::function<bool(QString const& directory, Space& space)>;

    struct Watch {
        QString label;
        quint64 minimum = 0;
        quint64 nextWarning = 0;
        quint64 reset = 0;
    };

    enum WatchE { eWatchRepository = 0, eWatchCatalogue = 1, eWatchHome = 2, eWatchTrace = 3, eWatchCount = 4 };

    explicit DiskSpaceMonitor(QString const& name, SpaceSource const& space = SpaceSource());

    // Reads "diskspace.cfg" (a missing file or key keeps its default) and
    // sets every watch's warning and reset level.
    void loadConfiguration();
    // One check of one watch against the directory.
    CheckE check(Watch& watch, QString const& directory);
    // One round over every watch, with its logs and critical reactions.
    void round();

    Watch& watch(WatchE which) { return matWatches[which]; }
    quint64 warningMultiplier() const { return muiMultiplier; }
    quint64 warningDecrement() const { return muiDecrement; }

    // Boost.Filesystem's answer for the directory.
    static bool fileSystemSpace(QString const& directory, Space& space);

protected:
    bool setUp() override;
    void tearDown() override;

private:
    Quarn::MsgResult handleHeartbeat(Quarn::Msg const& message);
    void handleWatch(Watch& watch, QString const& directory);
    static void log(LogLevelE level, QString const& text, QString const& label, QString const& directory);

    SpaceSource moSpace;
    Watch matWatches[eWatchCount];
    quint64 muiMultiplier;
    quint64 muiDecrement;
    bool mbTraceCriticalReported;
    bool mbOtherCriticalReported;
    Quarn::ManageMsgHandlers moOwnHandlers;
};

#endif
