#ifndef QUARN_CONTEXT_H
#define QUARN_CONTEXT_H

#include "baselibrary/ipcresult.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/sharedmemory.h"
#include "baselibrary/trace.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <memory>
#include <mutex>

namespace Quarn {

class Authorization;
class Log;
class Messaging;
class MsgHandlerListEntry;

// The anchor of one thread that sends or receives messages: its context id,
// identity (title, name, group), addresses, messaging endpoint and trace
// stream. A program runs its main body inside run(); worker threads build a
// context of their own on their stack for as long as their body runs.
//
// Nearly every operation is static and acts on the calling thread's current
// context, found through a thread-local pointer that a context sets while it
// is built and clears when it is destroyed. A context is used only by the
// thread that built it, so it needs no lock of its own. Process-wide state:
// the id counter (guarded by moIdMutex), the one-time initialisation (moOnce)
// and the base name, written only by the context with id 1 before the
// program starts other threads.
class Context {
public:
    enum Type {
        eContextInvalid = 0,
        eContextStandalone = 1,
        eContextHub = 2,
        eContextAttached = 3,
        eContextMonitored = 4
    };

    enum OptionE : unsigned {
        eDoNotWaitAtStartOfDay = 0x01,
        eNotifyReady = 0x02,
        eWaitForDisconnect = 0x04,
        eIdentityFromEnvironment = 0x08,
        eAttachOnce = 0x10,
        eWaitForEndOfDay = 0x20,
        ePersistent = 0x40
    };

    // The exit code by which a persistent service that ended of itself asks
    // the hub to start it again (as after a crash), to begin afresh from
    // what it keeps on disk.
    static constexpr int RESTART_EXIT_CODE = 75;

    // Kernel-object protection of the context's objects: the permission bits
    // given to the shared memory, semaphores and files it creates. All zero
    // until built (objects then get the process's default protection).
    struct SecurityAttributes {
        unsigned muiLength;
        unsigned muiMode;
        bool mbInheritHandle;
    };

    using Body = boost::function<void()>;
    using MainBody = boost::function<void(int&, int, char**)>;

    // Builds the thread's context and calls body inside it. True when the
    // context was valid and the body returned; false (body not called) when
    // the context could not be built (no home directory, a run-time, trace or
    // configuration directory open to other users, no hub, hub type). The
    // first context of a process sets its file-creation mask to 027.
    // The body runs under a CrashDump::Guard: a crash inside it writes the
    // dump files and ends the process, so run does not return.
    static bool run(Body const& body, Type type, unsigned flags, QString const& title,
                    QString const& name = QString(), QString const& group = QString());
    static bool run(MainBody const& body, int& result, int argc, char** argv, Type type,
                    unsigned flags, QString const& title, QString const& name = QString(),
                    QString const& group = QString());

    // The constructors behind run, for the suite's thread wrappers (which
    // build their context the way run does: on the thread's stack, under a
    // CrashDump::Guard, the body called only when it is valid) and the hub's
    // own threads (from their address and the trace window the hub lends).
    Context(Type type, unsigned flags, QString const& title, QString const& name = QString(),
            QString const& group = QString());
    Context(MsgAddress const& address, SharedMemoryId const& traceWindow, QString const& title);
    ~Context();

    explicit operator bool() const { return meType != eContextInvalid; }

    // The calling thread's context, or null.
    static Context* current() { return object(); }

    static bool isValid();
    static Type type();
    static unsigned id();
    static QString title();
    static QString name();
    static QString group();

    static MsgAddress const& address();
    static MsgAddress const& parentAddress();
    static MachineName const& machineName();
    static SecurityAttributes* security();
    static QString const& baseName();
    static unsigned OSPid();
    static unsigned uniqueId();
    static QString temporaryFileName();
    // The context's system-log sender; null on a thread without a context
    // and for the hub's own thread contexts.
    static Log* logging();
    static quint64 systemTime();
    static void sleep(quint64 milliseconds);
    static void traceHandles(TraceLevelE level);

    // The name with the characters that may not appear in a file name
    // ("/?<>\:*|^") replaced by "_<hex code>_".
    static QString crunchName(QString const& name);

    // The calling thread's endpoint; a fresh unconnected one on a thread
    // without a context.
    static boost::shared_ptr<Messaging> messaging();

    // The context's trace window lent by the hub (not attached when none).
    SharedMemoryUser const& traceWindow() const { return moTraceBuffer; }

private:
    friend class Msg;
    friend class Messaging;
    friend class MsgPending;
    friend class ManageMsgHandlers;
    friend class Timer;
    friend class ThreadComms;
    friend class Log;
    friend class CrashDump;

    Context(Context const&) = delete;
    Context& operator=(Context const&) = delete;

    static bool doRun(Body const& body, Type type, unsigned flags, QString const& title,
                      QString const& name, QString const& group);
    static bool doRun(MainBody const& body, int& result, int argc, char** argv, Type type,
                      unsigned flags, QString const& title, QString const& name,
                      QString const& group);

    static Context* object() { return spoThreadContext; }
    static void object(Context* context) { spoThreadContext = context; }

    // Construction steps.
    static void idInitialize();
    // Makes and checks the process's directories; false (said on standard
    // error and in the system log) when one is open to other users.
    static bool trustDirectories();
    void getId();
    void initialize();
    static QString getEnvironment(char const* name);
    void setUpMessaging(unsigned flags);

    // Trace set-up from the node profile.
    void setTrace(QString const& title);
    void setTraceFile(QString const& title, unsigned linesPerFile, unsigned filesToKeep);
    bool getTraceBuffer(boost::shared_ptr<Messaging> const& messaging);

    static MsgAddress const& physicalAddress();

    // Forwarders to the thread's endpoint.
    static bool msgSend(Msg const& message, bool flush);
    static bool msgSendOnce(Msg const& message);
    static void msgFlush();
    static Msg msgReceive(IpcResult& result, qint64 milliseconds);
    static unsigned msgSocket();
    static void msgAddAuthorization(QString const& name, Authorization const& authorization);
    static void msgRemoveAuthorization(QString const& name, Authorization const& authorization);
    static void msgHandlerAdd(QString const& name, MsgHandlerPointer const& handler);
    static void msgHandlerAdd(QString const& name, QByteArray const& authorization,
                              MsgHandlerPointer const& handler);
    static void msgHandlerRemove(QString const& name, MsgHandlerPointer const& handler);
    static void msgSetUI();
    static QList<MsgHandlerListEntry> msgHandlers(Msg const& message);

    unsigned muiId;
    Type meType;
    Trace moTrace;
    SharedMemoryUser moTraceBuffer;
    MsgAddress moAddress;
    MsgAddress moPhysicalAddress;
    MsgAddress moParentAddress;
    boost::shared_ptr<Messaging> mpoMessaging;
    unsigned muiUniqueCount;
    unsigned muiTemporaryCount;
    SecurityAttributes mtSecurity;
    std::unique_ptr<Log> mpoLog;
    MachineName moMachineName;
    QString msTitle;
    QString msName;
    QString msGroup;
    // The title as crash dump file names carry it, ready for the crash handler.
    char matDumpTitle[192];

    static std::once_flag moOnce;
    static unsigned muiNextId;
    static std::mutex moIdMutex;
    static QString msBaseName;

    static thread_local Context* spoThreadContext;
};

} // namespace Quarn

#endif
