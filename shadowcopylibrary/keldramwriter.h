#ifndef KELDRAMWRITER_H
#define KELDRAMWRITER_H

#include "baselibrary/tcpsocketdata.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

// The suite's writer, "KeldramWriter": the daemon the hub starts on a machine
// that holds a repository and a catalogue store. It keeps one connection to
// its hub, the writer link (each message a 4-byte little-endian count of
// UTF-16 code units and the text in UTF-16LE), and serves the hooks of
// backup software on its control socket (see writerhook.h): each hook
// connection is one snapshot set. For a set it asks the hub to "Freeze" the
// repository and the catalogue store, holds the hook until the hub answers
// "Success" or "Failure", and asks the hub to "Thaw" once the last set that
// holds the freeze has thawed or been given up. A set is given up when its
// hook connection ends before its thaw, and when its time-out passes (60
// seconds unless the hook asks for another), counted from its freeze
// request.
//
// Threads: the main thread reads the link; a control thread accepts hook
// connections and gives up held sets whose time-out passed; one thread per
// hook connection serves it. moPipeMutex guards every member below it and
// every send on the link; no thread waits on a set's event, on a socket or on
// the frozen condition while holding it (the condition wait releases it).
// Invariants, under the lock: a set is in at most one of the waiting,
// pending and held lists; while frozen, mbFrozen is true and muiFreezeCount
// counts the sets the granted freeze covers that have not thawed or been
// given up, muiUndecided those of them whose thread has not yet taken the
// freeze up; a "Freeze" is outstanding at most once.
class KeldramWriter {
public:
    static QString const NAME; // "KeldramWriter"
    static constexpr unsigned DEFAULT_PORT = 30330;
    static constexpr unsigned MAXIMUM_TEXT_UNITS = 4096;
    static constexpr unsigned MAXIMUM_HOOKS = 64;

    KeldramWriter();
    ~KeldramWriter();

    // The daemon: links to the hub, serves hooks until the link ends. The
    // exit code: 0 at a normal end (also when this machine has no
    // repository), 1 when the hub cannot be reached or the writer cannot be
    // set up.
    int run();

    // The hub's port: QUARN_WRITER_PORT when set, else DEFAULT_PORT.
    static unsigned hubPort();

private:
    struct SnapshotSet;
    using SetPointer = std::shared_ptr<SnapshotSet>;
    struct Session {
        std::thread moThread;
        std::shared_ptr<std::atomic<bool>> mpoDone;
    };
    using Clock = std::chrono::steady_clock;

    KeldramWriter(KeldramWriter const&) = delete;
    KeldramWriter& operator=(KeldramWriter const&) = delete;

    bool connectToHub();
    bool readFromHub(char* data, qsizetype size, char const* what);
    void messageLoop();
    void shutdownSequence();
    // Lock held.
    void handleText(QString const& text, bool& wait);
    void sendToHub(QString const& text);
    void enqueue(SetPointer const& set);
    void releaseSet(SetPointer const& set);
    void thawSet(SetPointer const& set);
    void signalWaiters(bool granted);

    bool openControlSocket();
    void controlLoop();
    void expireHeldSets();
    void reapSessions(bool all);
    void serveHook(int socket);
    void serveFreeze(int socket, int waitSet, QByteArray& buffer, int seconds);
    void thawHeldSets(int socket);

    std::unique_ptr<Quarn::TCPSocketData> mpoLink;
    QString msControlPath;
    int miListener;
    int miExitEvent;
    int miWakeEvent;
    long long miAdminGroup;
    std::thread moControl;
    std::list<Session> mtSessions; // the control thread's, then run's at the end
    std::atomic<unsigned> muiSessionCount;

    std::mutex moPipeMutex;
    std::condition_variable moFrozenEvent;
    std::list<SetPointer> mtPendingList;
    std::list<SetPointer> mtWaitingList;
    std::list<SetPointer> mtHeldList;
    bool mbExiting;
    bool mbFrozen;
    bool mbFreezeOutstanding;
    unsigned muiFreezeCount;
    unsigned muiUndecided;
    unsigned muiNextSet;
};

#endif
