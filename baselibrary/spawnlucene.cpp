/*
 * Starts a Java search server as a child process through a fixed order of steps, where a failed
 * step ends the start. The alive-monitor file is locked first, then the loopback port is bound, a
 * fresh token is written, the command line is built up in moSpawn and the child is created. The
 * child's process id then goes into the alive-monitor file, where the next start reads it to find
 * a server that still runs and to wait for its end. The lock stays with mpoAliveMonitor after
 * spawn() returns, while the bound socket passes through moSpawn to the child.
 */
#include "baselibrary/spawnlucene.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "platform/atomicfile.h"
#include "platform/localsocketapi.h"
#include "platform/processapi.h"
#include "platform/socketapi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <openssl/rand.h>

namespace Quarn {

namespace {

QString const JAVA_EXECUTABLE_KEY = QStringLiteral("JavaExecutable");
QString const CLASSPATH_KEY = QStringLiteral("Classpath");
QString const SERVER_CLASS = QStringLiteral("indexsock.SocketServer");
// Written as hex, two digits a byte, so the token file holds 64 characters.
constexpr int TOKEN_RANDOM_BYTES = 32;
constexpr unsigned SERVER_BACKLOG = 50;

// How long a start waits for the server of an earlier start, whose holder
// died, to notice and end.
constexpr int PREDECESSOR_WAIT_MS = 60000;
// Tries of the alive-monitor lock after the first, and the pause between.
constexpr int LOCK_ATTEMPTS = 10;
// Ten pauses of 50 ms make the half second after which a held lock counts as another starter's.
constexpr unsigned long LOCK_PAUSE_MS = 50;

} // namespace

// A file that is missing, empty, not a plain number or too large for an unsigned gives 0, as does
// the id of a process that is gone. At most 32 bytes are read, and white space around the number
// is dropped, so "4711" with a line end gives 4711 while that process exists.
unsigned SpawnLucene::recordedPid(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool number = false;
    unsigned const pid = file.read(32).trimmed().toUInt(&number);
    return number && pid != 0 && Platform::processExists(pid) ? pid : 0;
}

// The system may have given the recorded id to another program since, so the process must also run
// a program whose file name starts with "java": /opt/jre/bin/java passes, /usr/bin/vim does not. A
// process whose program cannot be named gives an empty name and so 0.
unsigned SpawnLucene::recordedServer(QString const& path)
{
    unsigned const pid = recordedPid(path);
    if (pid == 0)
        return 0;
    return QFileInfo(Platform::processProgram(pid)).fileName().startsWith(QStringLiteral("java")) ? pid : 0;
}

unsigned SpawnLucene::recordedServer(QString const& path, unsigned int port)
{
    unsigned const server = recordedServer(path);
    if (server != 0)
        return server;
    // A server that is ending has no program left to name while its
    // sockets still close: the port it listens on names it.
    unsigned const pid = recordedPid(path);
    // Filled by loopbackListener, so the condition below looks at it only after that call has
    // succeeded.
    Platform::LoopbackListenerS listener;
    return pid != 0 && Platform::loopbackListener(port, listener) && isRecordedListener(pid, listener) ? pid : 0;
}

bool SpawnLucene::isRecordedListener(unsigned recorded, Platform::LoopbackListenerS const& listener)
{
    // Without this test a recorded id of 0 would equal the 0 of a listener that names no process,
    // and a file without an id would seem to name a server.
    if (recorded == 0)
        return false;
    // With 4711 recorded, a listener of process 4711 matches, and so does one of process 0 while
    // 4711 still exists; a listener of process 5000 does not.
    return listener.muiPid == recorded || (listener.muiPid == 0 && Platform::processExists(recorded));
}

namespace {

// Notes the server's process id in the alive-monitor file (which the caller
// holds), for the next start to find should the caller die.
void recordServer(QString const& path, unsigned pid)
{
    QFile file(path);
    // A failure here is traced and no more: the server already runs, and the next start then finds
    // no id to wait for.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(QByteArray::number(pid)) < 0 ||
        !file.flush())
        QTRACE(eTraceSpawn, TraceAlways, << "Failed to note the server in the alive monitor" << path);
}

// Unlocks the alive-monitor file before its handle closes it.
void releaseAliveMonitor(Handle* handle)
{
    // Runs as the deleter of mpoAliveMonitor, once the last copy has dropped the pointer. The
    // unlock needs the descriptor still open, so it comes before the delete.
    if (handle->isValid())
        Platform::unlockFirstByte(handle->descriptor());
    delete handle;
}

} // namespace

SpawnLucene::SpawnLucene() = default;

SpawnLucene::~SpawnLucene() = default;

QString SpawnLucene::traceLevelWord(TraceLevelE level)
{
    // The switch has no default label, and a value outside the listed levels also ends at NORMAL
    // below.
    switch (level) {
    case TraceAlways:
    case TraceTesting:
        return QStringLiteral("NONE");
    case TraceVerbose:
    case TraceDebug:
        return QStringLiteral("VERBOSE");
    case TraceNormal:
        break;
    }
    return QStringLiteral("NORMAL");
}

// Works in up to two rounds: lock the file, look for a recorded server, and if there is one, let
// the file go, wait and lock again. On success mpoAliveMonitor owns the locked descriptor; on
// failure no descriptor is left open and the member is untouched.
bool SpawnLucene::lockAliveMonitor(QString const& path, unsigned int port)
{
    unsigned error = 0;
    int descriptor = -1;
    // Shares descriptor and error with the function around it, since it may run twice. It leaves
    // either an open, locked descriptor or -1.
    auto const lock = [&path, &error, &descriptor]() {
        descriptor = Platform::openMonitorFile(path, error);
        if (descriptor < 0) {
            QTRACE(eTraceSpawn, TraceAlways, << "Failed to open alive monitor" << path << TraceErrorCode(error));
            return false;
        }
        // A server's look at the file holds it locked for an instant: a
        // holder that is not given it within a short while is another
        // starter.
        bool locked = Platform::lockFirstByte(descriptor, error);
        // Counts the tries after the first, so the lock is tried up to eleven times; a success
        // ends the loop at once.
        for (int attempt = 0; !locked && attempt < LOCK_ATTEMPTS; ++attempt) {
            QThread::msleep(LOCK_PAUSE_MS);
            locked = Platform::lockFirstByte(descriptor, error);
        }
        if (!locked) {
            QTRACE(eTraceSpawn, TraceAlways, << "Failed to lock alive monitor" << path << TraceErrorCode(error));
            Platform::closeDescriptor(descriptor);
            descriptor = -1;
            return false;
        }
        return true;
    };
    if (!lock())
        return false;
    // The server of a holder that died stops once it finds the file free,
    // which it never does while a new holder keeps it locked: it would go
    // on holding the port and the indexes. So the file is let go again
    // until that server has ended.
    unsigned const earlier = recordedServer(path, port);
    if (earlier != 0) {
        QTRACE(eTraceSpawn, TraceNormal, << "Wait for the server of an earlier start to end" << earlier);
        // The id was read while the file was locked here, so no other starter using this lock was
        // changing it meanwhile. From this unlock to the second lock() another starter may take
        // the file, and this start then fails.
        Platform::unlockFirstByte(descriptor);
        Platform::closeDescriptor(descriptor);
        // A negative result means there is no process to wait on, and the second lock follows at
        // once.
        int const process = Platform::openProcess(earlier, error);
        if (process >= 0) {
            // Running out of time does not end the start: if the earlier server still holds the
            // port, the bind in spawn() finds it taken and fails there.
            if (!Platform::waitForProcessEnd(process, PREDECESSOR_WAIT_MS))
                QTRACE(eTraceSpawn, TraceAlways, << "The server of an earlier start still runs" << earlier);
            Platform::closeDescriptor(process);
        }
        if (!lock())
            return false;
    }
    // From here the shared pointer owns the descriptor, so the code below uses it but must not
    // close it.
    mpoAliveMonitor.reset(new Handle(descriptor), releaseAliveMonitor);
    // Emptied only once it is ours: a file that another starter holds is
    // left as it is.
    if (!Platform::truncateFile(descriptor, error))
        QTRACE(eTraceSpawn, TraceAlways, << "Failed to truncate alive monitor" << path << TraceErrorCode(error));
    QTRACE(eTraceSpawn, TraceDebug, << "Locked the alive monitor" << path);
    return true;
}

// The port is part of the name, so servers on different ports keep separate tokens: port 8100
// gives searchserver-8100.token in the run-time directory.
QString SpawnLucene::tokenPath(unsigned int port)
{
    if (FixedPath::runtime().isEmpty())
        return QString();
    return FixedPath::runtime() + QStringLiteral("/searchserver-") + QString::number(port) +
           QStringLiteral(".token");
}

bool SpawnLucene::writeToken(QString const& path)
{
    // The raw bytes are turned into hex so that the token is plain text in the file.
    unsigned char random[TOKEN_RANDOM_BYTES];
    if (RAND_bytes(random, sizeof random) != 1)
        return false;
    QByteArray const token =
        QByteArray(reinterpret_cast<char const*>(random), static_cast<qsizetype>(sizeof random)).toHex();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A file left by an earlier start goes first, so the new one gets the
    // mode below whatever the old one had.
    QFile::remove(path);
    unsigned error = 0;
    bool written = false;
    {
        Platform::FileLock lock(path);
        written = lock.isLocked() && Platform::replaceFile(path, token, 0600, error);
    }
    // The block above has ended, so the lock object is already destroyed when its file is removed.
    QFile::remove(path + QStringLiteral(".lock"));
    // The error code stays 0 when the lock was not obtained, as replaceFile is not called then.
    if (!written)
        QTRACE(eTraceSpawn, TraceAlways, << "Failed to write the token file" << path << TraceErrorCode(error));
    return written;
}

// The do-while(false) block runs once and gives each failure one way out: break leads to the
// clean-up at the end with result still false. A start that fails after locking the alive monitor
// keeps it locked until the next start or until the last copy of this object goes.
bool SpawnLucene::spawn(QString const& configFile, unsigned int port, TraceLevelE level, QString const& aliveMonitor,
                        QStringList const& serverArguments, QStringList const& javaArguments)
{
    QTRACE_IN(eTraceSpawn, << "SpawnLucene::spawn" << configFile << port);
    // A second start begins afresh: the earlier file goes first.
    mpoAliveMonitor.reset();
    // Arguments, entries and the recorded error would otherwise carry over from the earlier start.
    // The index roots are kept, because the caller sets them ahead of this call.
    moSpawn = Spawn();
    msPortHolder.clear();

    bool result = false;
    do {
        ConfigLocal const config(configFile);
        if (!config.isValid()) {
            QTRACE(eTraceSpawn, TraceAlways, << "Invalid config file" << configFile);
            break;
        }

        if (!aliveMonitor.isEmpty() && !lockAliveMonitor(aliveMonitor, port))
            break;

        // The port is bound here and handed down: no other program can take
        // it between a look at it and the server's own start.
        bool taken = false;
        unsigned error = 0;
        // A negative result is a failure, and taken tells a port in use from other errors;
        // msPortHolder is set in the first case alone.
        int const listening = Platform::listenLoopbackForChild(port, SERVER_BACKLOG, taken, error);
        if (listening < 0) {
            Platform::LoopbackListenerS holder;
            if (taken) {
                // The holder may be gone or hidden by the time of this look, hence the fixed text
                // in its place.
                msPortHolder = Platform::loopbackListener(port, holder)
                                   ? holder.describe()
                                   : QStringLiteral("a process the system does not name");
                QTRACE(eTraceSpawn, TraceAlways,
                       << "Error starting SocketServer. Port" << port << "is held by" << msPortHolder);
            } else {
                QTRACE(eTraceSpawn, TraceAlways,
                       << "Error starting SocketServer. Cannot listen on port" << port << TraceErrorCode(error));
            }
            break;
        }
        // Handed over right after the bind, so that a later break finds the descriptor in moSpawn,
        // where the end of this method lets it go.
        moSpawn.setStdinDescriptor(boost::shared_ptr<Handle>(new Handle(listening)));

        // Works on a copy, so the fallback does not become a set root for later starts. An alive
        // monitor /srv/index/alive gives the root /srv/index; with neither roots nor a monitor the
        // start fails.
        QStringList roots = mtIndexRoots;
        if (roots.isEmpty() && !aliveMonitor.isEmpty())
            roots.append(QFileInfo(aliveMonitor).absolutePath());
        if (roots.isEmpty()) {
            QTRACE(eTraceSpawn, TraceAlways, << "Error starting SocketServer. No index root");
            break;
        }
        // The token is written after the bind on purpose: a start that finds the port taken leaves
        // the token file of the server running there untouched. It must also come before the child
        // starts, which is given this file.
        QString const tokenFile = tokenPath(port);
        if (tokenFile.isEmpty() || !writeToken(tokenFile)) {
            QTRACE(eTraceSpawn, TraceAlways, << "Error starting SocketServer. Cannot make the token file" << tokenFile);
            break;
        }

        QString javaExecutable;
        QString classpath;
        config.get(javaExecutable, JAVA_EXECUTABLE_KEY);
        config.get(classpath, CLASSPATH_KEY);

        QString javaPath;
        QString javaHome;
        if (!javaExecutable.isEmpty()) {
            // The home is the parent of the directory that holds the executable: /opt/jre/bin/java
            // gives the path /opt/jre/bin and the home /opt/jre.
            QDir binDirectory = QFileInfo(javaExecutable).absoluteDir();
            javaPath = QDir::fromNativeSeparators(binDirectory.absolutePath());
            // An executable directly in the root directory has no parent to go up to, and the home
            // then stays empty.
            if (binDirectory.cdUp() && binDirectory.absolutePath() != javaPath)
                javaHome = QDir::fromNativeSeparators(binDirectory.absolutePath());
            else
                QTRACE(eTraceSpawn, TraceAlways, << "Java bin directory has no parent");
        }
        QTRACE(eTraceSpawn, TraceNormal, << "Java home: " << javaHome);
        QTRACE(eTraceSpawn, TraceNormal, << "Java path: " << javaPath);
        QTRACE(eTraceSpawn, TraceNormal, << "Classpath: " << classpath);
        QTRACE(eTraceSpawn, TraceNormal, << "Port     : " << port);
        QTRACE(eTraceSpawn, TraceNormal, << "Index roots:" << roots.join(QLatin1Char(' ')));

        moSpawn.addEnvironment(QStringLiteral("JAVA_HOME"), javaHome);
        // Replaces the inherited PATH in the child rather than extending it, so the child's search
        // path is the Java directory alone.
        moSpawn.addEnvironment(QStringLiteral("PATH"), javaPath);
        moSpawn.addEnvironment(QStringLiteral("CLASSPATH"), classpath);
        // The java launcher takes options before the main class as its own and passes what follows
        // the class to the program. The order of the addArgument calls from here on therefore
        // matters.
        moSpawn.addArgument(QStringLiteral("-Dfile.encoding=UTF-8"));

        QTRACE(eTraceSpawn, TraceNormal, << "Java absolute path:" << javaExecutable);
        if (!moSpawn.setProgram(javaExecutable)) {
            QTRACE(eTraceSpawn, TraceAlways, << "Error starting Lucene SocketServer. Java not found");
            break;
        }

        // Tells the Java runtime to make less use of operating system signals.
        if (!moSpawn.addArgument(QStringLiteral("-Xrs"))) {
            QTRACE(eTraceSpawn, TraceAlways, << "Error starting SocketServer. Cannot add -Xrs flag");
            break;
        }
        // A break inside the loops below leaves just the loop, so this flag carries the failure to
        // the test after it, which leaves the outer block.
        bool added = true;
        for (QString const& argument : javaArguments) {
            if (!moSpawn.addArgument(argument)) {
                QTRACE(eTraceSpawn, TraceAlways, << "Error starting SocketServer. Cannot add Java argument" << argument);
                added = false;
                break;
            }
        }
        if (!added)
            break;
        // Ends the options for the Java runtime; the arguments added after this go to the server.
        if (!moSpawn.addArgument(SERVER_CLASS)) {
            QTRACE(eTraceSpawn, TraceAlways, << "Error starting SocketServer. Cannot add java package");
            break;
        }
        if (!moSpawn.addArgument(QStringLiteral("-p"))) {
            QTRACE(eTraceSpawn, TraceAlways, << "Error starting SocketServer. Cannot port switch");
            break;
        }
        // Picks the unsigned overload, which adds the number as text. The server is told the port
        // although its listening socket comes as standard input.
        if (!moSpawn.addArgument(port)) {
            QTRACE(eTraceSpawn, TraceAlways, << "Error starting SocketServer. Cannot add port number");
            break;
        }
        if (!moSpawn.addArgument(QStringLiteral("-t"))) {
            QTRACE(eTraceSpawn, TraceAlways, << "Error starting SocketServer. Cannot trace switch");
            break;
        }
        // An unset trace directory is passed as an empty argument.
        QString const traceDirectory = FixedPath::trace().isNull() ? QStringLiteral("") : FixedPath::trace();
        // An empty directory still takes its place after -t; left out, -l would follow -t
        // directly.
        if (!moSpawn.addArgument(traceDirectory)) {
            QTRACE(eTraceSpawn, TraceAlways, << "Error starting SocketServer. Cannot add trace directory");
            break;
        }
        if (!moSpawn.addArgument(QStringLiteral("-l")) || !moSpawn.addArgument(traceLevelWord(level))) {
            QTRACE(eTraceSpawn, TraceAlways, << "Error starting SocketServer. Cannot add trace level");
            break;
        }
        if (!aliveMonitor.isEmpty() &&
            (!moSpawn.addArgument(QStringLiteral("-a")) || !moSpawn.addArgument(aliveMonitor))) {
            QTRACE(eTraceSpawn, TraceAlways, << "Error starting SocketServer. Cannot add alive monitor option");
            break;
        }
        // The command line carries the path of the token file and not the token, since other users
        // of the system may be able to list command lines.
        if (!moSpawn.addArgument(QStringLiteral("-k")) || !moSpawn.addArgument(tokenFile)) {
            QTRACE(eTraceSpawn, TraceAlways, << "Error starting SocketServer. Cannot add token file option");
            break;
        }
        // Each root gets a switch of its own: /a and /b become -r /a -r /b.
        for (QString const& root : roots) {
            if (!moSpawn.addArgument(QStringLiteral("-r")) || !moSpawn.addArgument(root)) {
                QTRACE(eTraceSpawn, TraceAlways, << "Error starting SocketServer. Cannot add index root" << root);
                added = false;
                break;
            }
        }
        if (!added)
            break;
        // The caller's own arguments come last, after the switches set here.
        for (QString const& argument : serverArguments) {
            if (!moSpawn.addArgument(argument)) {
                QTRACE(eTraceSpawn, TraceAlways,
                       << "Error starting SocketServer. Cannot add application argument" << argument);
                added = false;
                break;
            }
        }
        if (!added)
            break;

        if (!moSpawn.spawn()) {
            QTRACE(eTraceSpawn, TraceAlways, << "Cannot start SocketServer");
            break;
        }
        QTRACE(eTraceSpawn, TraceNormal, << "SocketServer started");
        // The id is known only after the start. Until now the file was empty, as lockAliveMonitor
        // truncated it.
        if (!aliveMonitor.isEmpty())
            recordServer(aliveMonitor, moSpawn.getOSPid());
        result = true;
    } while (false);
    // A start that failed after the bind lets the port go.
    if (!result)
        moSpawn.setStdinDescriptor(boost::shared_ptr<Handle>());
    QTRACE_OUT(eTraceSpawn, << "SpawnLucene::spawn" << result);
    return result;
}

} // namespace Quarn
