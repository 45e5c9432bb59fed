#ifndef QUARN_SPAWNLUCENE_H
#define QUARN_SPAWNLUCENE_H

#include "baselibrary/handle.h"
#include "baselibrary/spawn.h"
#include "baselibrary/trace.h"
#include "platform/localsocketapi.h"

#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

namespace Quarn {

// Starts a search server (the Java program whose main class is
// indexsock.SocketServer) as a child of this process, and keeps the server's
// alive-monitor file locked while this object or any copy of it exists. The
// caller's configuration file names the Java runtime and the class path; the
// caller itself gives the port, the trace level, the alive-monitor file and
// any further arguments.
//
// Each start makes a new random token in a file of the run-time directory
// that only its owner may read (tokenPath of the port) and hands the server
// that file: the server takes commands only from connections that present
// the token first, which LuceneComm reads from the same file. The server
// opens indexes only under its index roots: those set with indexRoots, or
// else the directory that holds the alive-monitor file.
//
// The lock is an exclusive lock on the file's first byte held by this object's
// own open of the file, so a second starter with the same file fails (after
// half a second of tries: a server's look at the file holds it for an
// instant), in this process as in any other, until the last copy of the
// holder goes.
// Destroying the object does not end the server. One thread uses an object at a
// time.
//
// The file holds the id of the server last started with it. A start whose
// file names a server that still runs (its starter died and let the file go)
// leaves the file unlocked until that server has seen it free and ended, for
// at most a minute: held at once, the file would keep the earlier server
// running on the port and the indexes for good. A server that is ending
// names no program any more; the named process is taken for it while it
// listens on the port, or while it runs and the port's listener names no
// process.
//
// The starter binds the server's port itself (the loopback address) and
// hands the listening socket to the server as its standard input, which the
// server takes in place of a bind of its own: no other program can take the
// port between the start and the server's listening. A port that something
// else holds when the server is to start (a local user may bind it first) is
// not given a server: the start fails and portHolder() names the holder, for
// the caller to say so. The clients' proof of the token (LuceneComm) covers
// a program that takes the port once the server has ended.
class SpawnLucene {
public:
    SpawnLucene();
    ~SpawnLucene();
    SpawnLucene(SpawnLucene const& other) = default;
    SpawnLucene& operator=(SpawnLucene const& other) = default;

    // Starts the server; true when the process was created. A second call
    // releases the file of the first and starts afresh.
    bool spawn(QString const& configFile, unsigned int port, TraceLevelE level, QString const& aliveMonitor,
               QStringList const& serverArguments, QStringList const& javaArguments);

    // The directories under which the next server started may open and
    // create indexes.
    void indexRoots(QStringList const& roots) { mtIndexRoots = roots; }
    QStringList const& indexRoots() const { return mtIndexRoots; }

    // The file that holds the token of the server on port; empty when the
    // run-time directory is not known.
    static QString tokenPath(unsigned int port);

    // Who listened on the port when the last start found it taken; empty
    // when the last start did not fail for that.
    QString const& portHolder() const { return msPortHolder; }

    // The process whose id the alive-monitor file holds, whatever it runs
    // now; 0 when the file names none or it is gone.
    static unsigned recordedPid(QString const& aliveMonitor);
    // The server process whose id the alive-monitor file holds, when it
    // still runs the Java runtime; 0 otherwise.
    static unsigned recordedServer(QString const& aliveMonitor);
    // The same, or the recorded process when it listens on port: a server
    // that is ending names no program any more while it may still hold its
    // port.
    static unsigned recordedServer(QString const& aliveMonitor, unsigned int port);
    // Whether a listener is the recorded process (from recordedPid): it
    // names that process, or names none while that process still runs (a
    // server that closed its listening socket while a thread of its own
    // waited on it holds it until that thread wakes, where no descriptor
    // names it).
    static bool isRecordedListener(unsigned recorded, Platform::LoopbackListenerS const& listener);

    bool alive() const { return moSpawn.alive(); }
    Spawn::ErrorE error() const { return moSpawn.error(); }
    unsigned getOSPid() const { return moSpawn.getOSPid(); }
    boost::shared_ptr<Handle> getOSHandle() { return moSpawn.getOSHandle(); }
    explicit operator bool() const { return static_cast<bool>(moSpawn); }

    // The word the server is given for a trace level: "NONE", "NORMAL" or
    // "VERBOSE".
    static QString traceLevelWord(TraceLevelE level);

private:
    bool lockAliveMonitor(QString const& path, unsigned int port);
    // Writes a new random token to the file, readable by its owner only.
    static bool writeToken(QString const& path);

    // The alive-monitor file, shared by copies; the last one closes it, which
    // also releases the lock.
    boost::shared_ptr<Handle> mpoAliveMonitor;
    Spawn moSpawn;
    QStringList mtIndexRoots;
    QString msPortHolder;
};

} // namespace Quarn

#endif
