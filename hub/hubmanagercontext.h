#ifndef HUB_HUBMANAGERCONTEXT_H
#define HUB_HUBMANAGERCONTEXT_H

#include "hub/hubconfig.h"
#include "hub/hubmanagerprocess.h"
#include "hub/hubtracetable.h"
#include "hub/utf8key.h"

#include "baselibrary/binaryaddress.h"
#include "baselibrary/config.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/sharedmemory.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QString>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

// The hub's one shared record of processes: every hub thread and every
// context attached to (or monitored by) the hub has an entry, found by process
// id, by connection id or by group and name. It hands out process ids (kept
// over restarts in "hub.cfg") and trace windows, keeps the start-of-day and
// persistence bookkeeping and tells monitors of every change.
//
// One non-recursive mutex, the "Manager Context" lock, guards every table, the
// configuration and the trace table. It is a leaf: under it only queue appends
// and hand-overs to the router happen. The members marked "lock held" run
// with the caller holding it. Invariants: an entry is in the process table
// under its id; an attached context's entry is also in the connection table;
// a named entry's name is in the name table, unique within its group; an
// entry holds at most one window, and a window is back in the free list once
// its attached entry left the table. The ready flag changes once, false to
// true, and is read without the lock.
class HubManagerContext {
public:
    using ProcessPointer = boost::shared_ptr<HubManagerProcess>;

    // The numbers attached contexts get run from FIRST_PROCESS_ID to
    // LAST_PROCESS_ID and wrap.
    static unsigned const FIRST_PROCESS_ID = 100;
    static unsigned const LAST_PROCESS_ID = 10000;

    // One named context: its name and its process id.
    struct NameId {
        Utf8Key moName;
        unsigned muiId;
    };
    // The named contexts of one group, by name.
    struct GroupNameIdHash {
        Utf8Key moGroup;
        QHash<Utf8Key, boost::shared_ptr<NameId>> mtNames;
    };

    // Whether a process is still running (the OS thread's test); replaced by
    // tests.
    using ProcessRunningFunction = boost::function<bool(unsigned osPid)>;

    HubManagerContext();
    ~HubManagerContext();

    // The first value from nextId on that is not taken (0 is never given: it
    // moves nextId to FIRST_PROCESS_ID);
    // nextId moves past every value tried, wrapping from above LAST_PROCESS_ID
    // to FIRST_PROCESS_ID. 0 when every value is taken.
    static unsigned nextProcessId(unsigned& nextId, boost::function<bool(unsigned)> const& taken);

    explicit operator bool() const { return mbValid; }
    bool isValid() const { return mbValid; }

    unsigned processCount() const { return muiProcessCount; }
    unsigned traceSize() const { return muiTraceSize; }
    unsigned nextId() const;
    Quarn::SharedMemoryId tableId() const;

    // A copy of the "hub.cfg" list.
    Quarn::XmlList config() const;
    bool programEntry(QString const& name, Quarn::XmlList& entry) const;
    QList<Quarn::XmlList> startOfDayEntries() const;
    // False when the program table did not parse.
    bool programTableValid() const { return moPrograms.isValid(); }

    // Entries.
    bool createHubProcess(unsigned processId, unsigned osPid, unsigned contextId);
    ProcessPointer createProcess(unsigned type, unsigned connectionId, unsigned osPid, unsigned contextId,
                                 QString const& title, QString const& name, QString const& group, unsigned flags,
                                 Quarn::Msg const& createRequest = Quarn::Msg());
    // How a persistent context ended, for its system-log record: it left in
    // order (its link detached), its process asked to be started again, or
    // it went without a word (a crash, a kill).
    enum EndE { eEndInOrder = 0, eEndToStartAgain = 1, eEndUnexpected = 2 };
    // Removes the row of a link that has gone. A persistent context that
    // goes while the hub is not shutting down is marked not running and its
    // end goes to the system log (detached: it left in order), unless
    // reportEnd is false: the manager then reports the end itself once it
    // knows how the process ended.
    void removeProcess(unsigned connectionId, bool reportEnd = true, bool detached = false);
    // The system-log record of a persistent context's end: at level 2 when
    // it ended in order or to be started again, at level 4 otherwise.
    void persistentEnded(QString const& title, EndE how) const;
    // Whether a context of that process is still attached.
    bool hasAttachedProcess(unsigned osPid) const;
    ProcessPointer process(Quarn::BinaryAddress const& address) const;
    ProcessPointer process(unsigned connectionId) const;
    unsigned processId(unsigned connectionId) const;
    unsigned processIdFromAddress(Quarn::BinaryAddress const& address) const;
    bool processReady(bool& ready, Quarn::MsgAddress const& address) const;
    std::size_t processTableSize() const;
    QList<ProcessPointer> processes() const;

    // Start of day.
    void addStartOfDayProcess(unsigned osPid, Quarn::XmlList const& entry);
    void startOfDayStarted(unsigned osPid, unsigned processId, unsigned flags);
    void startOfDayDetached(unsigned connectionId);
    void startOfDayExited(unsigned osPid);
    void contextReady(unsigned connectionId);
    // Lock held (or before the other threads run).
    void goingReady();
    bool ready() const { return mbReady.load(); }

    // Monitors, lists, persistence.
    bool addMonitor(Quarn::MsgAddress const& requester);
    void processStateChanged(ProcessPointer const& process);
    void informMonitors(QString const& name, Quarn::XmlList const& body);
    bool namedProcessList(Quarn::MsgAddress const& requester);
    // The reply holds the persistent table's entries and, as "Service"
    // items, the start-of-day services the manager describes.
    void persistentProcessList(Quarn::Msg const& request, Quarn::XmlList const& services = Quarn::XmlList());
    void removePersistence(Quarn::Msg const& request);

    // Trace table. The level set for every process is kept, and a hub thread
    // whose context starts after it was set (the multiplexer's select thread
    // starts with the network) takes it once its context has laid out its
    // window.
    void setTraceLevel(TraceLevelE level);
    void applyTraceLevel(Quarn::SharedMemoryId const& window);
    void recoverTraceBuffers();
    std::size_t freeTraceWindows() const;
    Quarn::SharedMemoryId lastFreeTraceWindow() const;

    bool shuttingDown() const;
    void setShuttingDown();

    void setProcessRunning(ProcessRunningFunction const& running);

private:
    struct PendingReady {
        bool mbOptional;
        unsigned muiProcessId;
        QString msName;
    };
    struct Persistent {
        bool mbRunning;
        QString msTitle;
    };

    // The lock with its debug banners.
    class Lock {
    public:
        explicit Lock(std::mutex& mutex);
        ~Lock();

    private:
        std::unique_lock<std::mutex> moLock;
    };

    HubManagerContext(HubManagerContext const&) = delete;
    HubManagerContext& operator=(HubManagerContext const&) = delete;

    // Lock held.
    unsigned allocateProcessId();
    bool addName(QString const& name, QString const& group, unsigned id);
    void removeName(Quarn::MsgAddress const& address, unsigned id);
    unsigned processIdFromName(Quarn::BinaryAddress const& address) const;
    void informMonitorsLocked(QString const& name, Quarn::XmlList const& body);
    Quarn::XmlList describe(HubManagerProcess const& process) const;
    ProcessPointer processLocked(unsigned connectionId) const;
    void checkGoingReady();

    bool mbValid;
    unsigned muiProcessCount;
    unsigned muiTraceSize;
    QHash<unsigned, ProcessPointer> mtProcesses;
    QHash<unsigned, ProcessPointer> mtConnections;
    mutable std::mutex moLock;
    HubProgramInformation moPrograms;
    QHash<Utf8Key, boost::shared_ptr<GroupNameIdHash>> mtNames;
    bool mbShuttingDown;
    std::atomic<bool> mbReady;
    HubConfig moHubConfig;
    QHash<unsigned, Quarn::XmlList> mtStartOfDay;
    QMultiHash<unsigned, PendingReady> mtPendingReady;
    std::unique_ptr<HubTraceTable> mpoTraceTable;
    std::optional<TraceLevelE> moTraceLevel;
    QHash<Quarn::MsgAddress, Persistent> mtPersistent;
    ProcessRunningFunction moProcessRunning;
};

#endif
