#include "baselibrary/spawn.h"

#include "baselibrary/trace.h"
#include "platform/errortext.h"
#include "platform/processapi.h"

#include <QFileInfo>

namespace Quarn {

namespace {

// The buffer asked for each pipe.
constexpr unsigned PIPE_BUFFER_SIZE = 1048576;

// The descriptors one spawn() opens for the child; whatever is still held
// when the attempt ends is closed.
struct ChildEnds {
    int miStdinFile = -1;
    int miInputRead = -1;
    int miOutputWrite = -1;
    int miInputWrite = -1;
    int miOutputRead = -1;

    ~ChildEnds()
    {
        Platform::closeDescriptor(miStdinFile);
        Platform::closeDescriptor(miInputRead);
        Platform::closeDescriptor(miOutputWrite);
        Platform::closeDescriptor(miInputWrite);
        Platform::closeDescriptor(miOutputRead);
    }
};

} // namespace

Spawn::Spawn() : meError(eSpawnOk), mbPipeInput(false), mbPipeOutput(false), muiProcessId(0) {}

Spawn::~Spawn() = default;

bool Spawn::setProgram(QString const& path)
{
    QTRACE_IN(eTraceSpawn, << "setProgram" << path);
    bool result = false;
    QFileInfo const info(path);
    if (path.isEmpty()) {
        meError = eSpawnEmptyString;
        QTRACE(eTraceSpawn, TraceAlways, << "Empty string");
    } else if (!info.isAbsolute()) {
        meError = eSpawnBadPath;
        QTRACE(eTraceSpawn, TraceAlways, << "Program path is not absolute" << path);
    } else if (!info.isFile()) {
        meError = eSpawnBadPath;
        QTRACE(eTraceSpawn, TraceAlways, << "Program path is not a path" << path);
    } else if (!Platform::isExecutableFile(path)) {
        meError = eSpawnBadPath;
        QTRACE(eTraceSpawn, TraceAlways, << "Program path is not executable" << path);
    } else {
        msProgram = path;
        result = true;
    }
    QTRACE_OUT(eTraceSpawn, << "setProgram" << result);
    return result;
}

bool Spawn::setAccount(QString const& account)
{
    QTRACE_IN(eTraceSpawn, << "setAccount" << account);
    bool const result = !account.isEmpty();
    if (result) {
        msAccount = account;
    } else {
        meError = eSpawnEmptyString;
        QTRACE(eTraceSpawn, TraceAlways, << "Empty string");
    }
    QTRACE_OUT(eTraceSpawn, << "setAccount" << result);
    return result;
}

bool Spawn::setQualifier(QString const& password)
{
    QTRACE_IN(eTraceSpawn, << "setQualifier");
    bool const result = !password.isEmpty();
    if (result) {
        msQualifier = password;
    } else {
        meError = eSpawnEmptyString;
        QTRACE(eTraceSpawn, TraceAlways, << "Enpty string");
    }
    QTRACE_OUT(eTraceSpawn, << "setQualifier" << result);
    return result;
}

bool Spawn::setWorkingDirectory(QString const& path)
{
    QTRACE_IN(eTraceSpawn, << "setWorkingDirectory" << path);
    bool const result = !path.isEmpty();
    if (result) {
        msWorkingDirectory = path;
    } else {
        meError = eSpawnEmptyString;
        QTRACE(eTraceSpawn, TraceAlways, << "Empty  string");
    }
    QTRACE_OUT(eTraceSpawn, << "setWorkingDirectory" << result);
    return result;
}

bool Spawn::setStdin(QString const& path)
{
    QTRACE_IN(eTraceSpawn, << "setStdin" << path);
    mbPipeInput = false;
    bool result = false;
    QFileInfo const info(path);
    if (path.isEmpty()) {
        meError = eSpawnEmptyString;
        QTRACE(eTraceSpawn, TraceDebug, << "Empty string");
    } else if (!info.isAbsolute()) {
        meError = eSpawnBadPath;
        QTRACE(eTraceSpawn, TraceAlways, << "Path is not absolute" << path);
    } else if (!info.isFile()) {
        meError = eSpawnBadPath;
        QTRACE(eTraceSpawn, TraceAlways, << "Path is not a file" << path);
    } else if (!Platform::isReadableFile(path)) {
        meError = eSpawnNotReadable;
        QTRACE(eTraceSpawn, TraceAlways, << "Path is not readable" << path);
    } else {
        msStdin = path;
        mpoStdinDescriptor.reset();
        result = true;
    }
    QTRACE_OUT(eTraceSpawn, << "setStdin" << result);
    return result;
}

void Spawn::setPipeInput()
{
    mbPipeInput = true;
    msStdin.clear();
    mpoStdinDescriptor.reset();
}

void Spawn::setStdinDescriptor(boost::shared_ptr<Handle> const& descriptor)
{
    mbPipeInput = false;
    msStdin.clear();
    mpoStdinDescriptor = descriptor;
}

void Spawn::setPipeOutput()
{
    mbPipeOutput = true;
}

bool Spawn::addArgument(QString const& argument)
{
    if (argument.isNull()) {
        meError = eSpawnNullString;
        QTRACE(eTraceSpawn, TraceAlways, << "NULL string");
        return false;
    }
    mtArguments.append(argument);
    return true;
}

bool Spawn::addArgument(bool argument)
{
    return addArgument(argument ? QStringLiteral("true") : QStringLiteral("false"));
}

bool Spawn::addArgument(unsigned int argument)
{
    return addArgument(QString::number(argument));
}

bool Spawn::addArgument(int argument)
{
    return addArgument(QString::number(argument));
}

bool Spawn::addArgument(unsigned long long argument)
{
    return addArgument(QString::number(argument));
}

bool Spawn::addArgument(long long argument)
{
    return addArgument(QString::number(argument));
}

bool Spawn::addEnvironment(QString const& name, QString const& value)
{
    if (name.isEmpty()) {
        meError = eSpawnEmptyString;
        QTRACE(eTraceSpawn, TraceAlways, << "Empty name string");
        return false;
    }
    mtEnvironment.append(boost::shared_ptr<Entry>(new Entry(name, value)));
    return true;
}

bool Spawn::addEnvironment(QString const& name, bool value)
{
    return addEnvironment(name, value ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
}

bool Spawn::addEnvironment(QString const& name, unsigned int value)
{
    return addEnvironment(name, QString::number(value));
}

bool Spawn::addEnvironment(QString const& name, int value)
{
    return addEnvironment(name, QString::number(value));
}

bool Spawn::addEnvironment(QString const& name, unsigned long long value)
{
    return addEnvironment(name, QString::number(value));
}

bool Spawn::addEnvironment(QString const& name, long long value)
{
    return addEnvironment(name, QString::number(value));
}

bool Spawn::spawn()
{
    QTRACE_IN(eTraceSpawn, << "spawn" << msProgram);
    if (msProgram.isEmpty()) {
        meError = eSpawnBadPath;
        QTRACE(eTraceSpawn, TraceAlways, << "No  program name supplied");
        QTRACE_OUT(eTraceSpawn, << "spawn" << false);
        return false;
    }

    bool success = true;
    unsigned error = 0;
    ChildEnds ends;

    if (!msStdin.isEmpty()) {
        ends.miStdinFile = Platform::openForReading(msStdin, error);
        if (ends.miStdinFile < 0) {
            success = false;
            meError = eSpawnOpenStdin;
            QTRACE(eTraceSpawn, TraceAlways, << "Failed to open stdin" << msStdin << TraceErrorCode(error));
        }
    }
    if (success && mbPipeInput &&
        !Platform::createPipe(ends.miInputRead, ends.miInputWrite, PIPE_BUFFER_SIZE, error)) {
        success = false;
        meError = eSpawnPipe;
        QTRACE(eTraceSpawn, TraceAlways, << "Failed to create input pipe" << TraceErrorCode(error));
    }
    if (success && mbPipeOutput &&
        !Platform::createPipe(ends.miOutputRead, ends.miOutputWrite, PIPE_BUFFER_SIZE, error)) {
        success = false;
        meError = eSpawnPipe;
        QTRACE(eTraceSpawn, TraceAlways, << "Failed to create output pipe" << TraceErrorCode(error));
    }

    Platform::ProcessStartS start;
    start.msProgram = msProgram;
    start.mtArguments = mtArguments;
    for (boost::shared_ptr<Entry> const& entry : mtEnvironment)
        start.mtEnvironment.append(qMakePair(entry->msName, entry->msValue));
    start.msWorkingDirectory = msWorkingDirectory;
    start.mbNewProcessGroup = mbOwnProcessGroup;
    start.miStdin = ends.miStdinFile >= 0 ? ends.miStdinFile : ends.miInputRead;
    if (mpoStdinDescriptor && mpoStdinDescriptor->isValid())
        start.miStdin = mpoStdinDescriptor->descriptor();
    start.miStdout = ends.miOutputWrite;

    Platform::AccountS account;
    if (success && !msAccount.isEmpty()) {
        Platform::LogonResultE const logon = Platform::logonUser(msAccount, msQualifier, account, error);
        if (logon == Platform::eLogonOk) {
            start.mpoAccount = &account;
        } else {
            success = false;
            meError = eSpawnAccount;
            QTRACE(eTraceSpawn, TraceAlways,
                   << "Failed to logon user" << msAccount << Platform::logonFailureText(logon, error));
        }
    }

    unsigned processId = 0;
    int processDescriptor = -1;
    if (success) {
        switch (Platform::startProcess(start, processId, processDescriptor, error)) {
        case Platform::eStartOk:
            break;
        case Platform::eStartAccountFailed:
            success = false;
            meError = eSpawnAccount;
            QTRACE(eTraceSpawn, TraceAlways, << "Failed to impersonate user" << msAccount << TraceErrorCode(error));
            break;
        case Platform::eStartFailed:
            success = false;
            QTRACE(eTraceSpawn, TraceAlways, << "Failed to create process" << msProgram << TraceErrorCode(error));
            break;
        }
    }

    mpoStdinDescriptor.reset();
    if (success) {
        muiProcessId = processId;
        mpoProcess.reset(new Handle(processDescriptor, Handle::eProcess));
        mpoPipeInput.reset();
        mpoPipeOutput.reset();
        if (ends.miInputWrite >= 0) {
            mpoPipeInput.reset(new Handle(ends.miInputWrite));
            ends.miInputWrite = -1;
        }
        if (ends.miOutputRead >= 0) {
            mpoPipeOutput.reset(new Handle(ends.miOutputRead));
            ends.miOutputRead = -1;
        }
    } else {
        mpoPipeInput.reset();
        mpoPipeOutput.reset();
    }
    QTRACE_OUT(eTraceSpawn, << "spawn" << success << muiProcessId);
    return success;
}

bool Spawn::alive() const
{
    unsigned code = 0;
    return exitCode(code) && code == Handle::STILL_ACTIVE;
}

bool Spawn::exitCode(unsigned& code) const
{
    return mpoProcess && mpoProcess->exitCode(code);
}

FILE* Spawn::takeStream(boost::shared_ptr<Handle>& pipe, bool forWriting)
{
    if (!pipe)
        return nullptr;
    int const descriptor = pipe->release();
    if (descriptor < 0)
        return nullptr;
    FILE* const stream = Platform::openStream(descriptor, forWriting);
    if (stream == nullptr) {
        QTRACE(eTraceSpawn, TraceAlways, << "Failed to open pipe stream" << TraceErrorCode(Platform::lastError()));
        Platform::closeDescriptor(descriptor);
    }
    return stream;
}

FILE* Spawn::getPipeInputHandle()
{
    return takeStream(mpoPipeInput, true);
}

FILE* Spawn::getPipeOutputHandle()
{
    return takeStream(mpoPipeOutput, false);
}

} // namespace Quarn
