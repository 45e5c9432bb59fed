#ifndef QUARN_SPAWN_H
#define QUARN_SPAWN_H

#include "baselibrary/handle.h"

#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdio>

namespace Quarn {

// Starts one program as a child process of the calling process. The caller
// names the program, adds arguments and environment entries, and may set a
// working directory, a file for standard input, pipes to the child's standard
// input and from its standard output (standard error joins it), and an account
// to run under; spawn() then starts the child. Afterwards the object gives the
// child's process id, a shared handle on the process and the pipe streams.
//
// Every setter checks its value at the call and records an ErrorE on refusal,
// leaving the earlier value in place; the recorded code is never reset by a
// later success. The arguments reach the child exactly as added, and the
// entries are set over a copy of this process's environment for the child
// alone: this process's own environment never changes. The object never waits
// for or ends its child. One thread uses an object at a time; copies share the
// process handle, the pipe ends and the entries.
class Spawn {
public:
    enum ErrorE {
        eSpawnOk = 0,
        eSpawnAccount = 2,
        eSpawnEmptyString = 3,
        eSpawnNullString = 4,
        eSpawnBadPath = 5,
        eSpawnNotReadable = 6,
        eSpawnOpenStdin = 7,
        eSpawnPipe = 8
    };

    // One environment variable for the child.
    struct Entry {
        Entry(QString const& name, QString const& value) : msName(name), msValue(value) {}
        QString msName;
        QString msValue;
    };

    Spawn();
    ~Spawn();
    Spawn(Spawn const& other) = default;
    Spawn& operator=(Spawn const& other) = default;

    bool setProgram(QString const& path);
    // The account the child runs under, and its password. Only root may start a
    // child as another user, and only once the system has accepted the password.
    bool setAccount(QString const& account);
    bool setQualifier(QString const& password);
    bool setWorkingDirectory(QString const& path);
    // The child leads a process group of its own, which what it starts
    // joins: signals sent to this process's group (a terminal's interrupt)
    // do not reach it, and this process stops it in its own time.
    void setOwnProcessGroup() { mbOwnProcessGroup = true; }
    // A readable file as the child's standard input; switches pipe input off.
    bool setStdin(QString const& path);
    // A pipe as the child's standard input; clears the standard-input file.
    void setPipeInput();
    // An open descriptor (a listening socket, say) as the child's standard
    // input, in place of a file or pipe; the object lets go of it once the
    // child is started, so that only the child holds it then.
    void setStdinDescriptor(boost::shared_ptr<Handle> const& descriptor);
    // A pipe as the child's standard output and standard error.
    void setPipeOutput();

    bool addArgument(QString const& argument);
    bool addArgument(char const* argument) = delete;
    bool addArgument(bool argument);
    bool addArgument(unsigned int argument);
    bool addArgument(int argument);
    bool addArgument(unsigned long long argument);
    bool addArgument(long long argument);

    bool addEnvironment(QString const& name, QString const& value);
    bool addEnvironment(QString const& name, char const* value) = delete;
    bool addEnvironment(QString const& name, bool value);
    bool addEnvironment(QString const& name, unsigned int value);
    bool addEnvironment(QString const& name, int value);
    bool addEnvironment(QString const& name, unsigned long long value);
    bool addEnvironment(QString const& name, long long value);

    unsigned argumentCount() const { return static_cast<unsigned>(mtArguments.size()); }
    unsigned environmentCount() const { return static_cast<unsigned>(mtEnvironment.size()); }

    // Starts the child; true on success. A failure of the start itself records
    // no code (error() keeps its earlier value).
    bool spawn();

    ErrorE error() const { return meError; }
    unsigned getOSPid() const { return muiProcessId; }
    boost::shared_ptr<Handle> getOSHandle() { return mpoProcess; }
    // True while the child runs.
    bool alive() const;
    // The child's exit code, or Handle::STILL_ACTIVE while it runs; false
    // before a spawn or when it cannot be read.
    bool exitCode(unsigned& code) const;

    // The pipe streams; the descriptor passes to the stream, which the caller
    // closes, so only the first call gives a stream.
    FILE* getPipeInputHandle();
    FILE* getPipeOutputHandle();

    explicit operator bool() const { return muiProcessId != 0; }

private:
    FILE* takeStream(boost::shared_ptr<Handle>& pipe, bool forWriting);

    boost::shared_ptr<Handle> mpoProcess;
    // This process's ends of the pipes; copies share them, and an end not
    // handed out as a stream is closed when its last holder goes.
    boost::shared_ptr<Handle> mpoPipeInput;
    boost::shared_ptr<Handle> mpoPipeOutput;
    QString msProgram;
    QString msAccount;
    QString msQualifier;
    QString msWorkingDirectory;
    QList<QString> mtArguments;
    QList<boost::shared_ptr<Entry>> mtEnvironment;
    QString msStdin;
    boost::shared_ptr<Handle> mpoStdinDescriptor;
    ErrorE meError;
    bool mbPipeInput;
    bool mbPipeOutput;
    bool mbOwnProcessGroup = false;
    unsigned muiProcessId;
};

} // namespace Quarn

#endif
