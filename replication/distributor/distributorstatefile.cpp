#include "replication/distributor/distributorstatefile.h"

#include "platform/atomicfile.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/rawfile.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFileInfo>

#define STATE_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

QString const DistributorStateFile::INVALID_STATE_MESSAGE =
    QStringLiteral("Last known state is invalid, replication data may be missing, advise consistency check");

namespace {

QString const CATEGORY = QStringLiteral("Replication");
// Larger files are torn as well; nothing past this is read.
constexpr qint64 READ_LIMIT = 4096;
constexpr unsigned NEW_FILE_MODE = 0640;

bool hasSubdirectory(QString const& directory)
{
    return !directory.isEmpty() &&
           !QDir(directory).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty();
}

} // namespace

DistributorStateFile::DistributorStateFile(QString const& path, KindE kind)
    : msPath(path), meKind(kind), mbRetryPending(false), mbFailureLogged(false), mbLostState(false), muiLoggedMessages(0)
{
}

bool DistributorStateFile::open()
{
    Quarn::RawFile file;
    if (file.open(msPath, Quarn::RawFile::eReadWrite) || file.create(msPath, Quarn::RawFile::eReadWrite)) {
        file.close();
        return true;
    }
    STATE_TRACE(TraceAlways, << (meKind == eExchange ? "Failed to open / create exchange state file"
                                                     : "Failed to open / create state file")
                             << msPath << Quarn::TraceErrorCode(file.lastError()));
    return false;
}

void DistributorStateFile::logFailure(QString const& text, QString const& path)
{
    ++muiLoggedMessages;
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(CATEGORY, eLogLevelFailure, Quarn::Log::Attributes()) << text;
    if (!path.isEmpty())
        *log << path;
    log->sendMessage();
}

FileLogState DistributorStateFile::read(QString const& rulesBase, QString const& journalDirectory)
{
    FileLogState state;
    QByteArray data;
    unsigned error = 0;
    Quarn::Platform::ReadFileResultE const result = Quarn::Platform::readFile(msPath, READ_LIMIT, data, error);
    bool warned = false;
    if (result == Quarn::Platform::eReadFileOk && !data.isEmpty() && !state.decode(data, journalDirectory)) {
        STATE_TRACE(TraceAlways, << "Torn state file" << msPath << static_cast<long long>(data.size()) << "bytes");
        logFailure(INVALID_STATE_MESSAGE);
        warned = true;
    } else if (result == Quarn::Platform::eReadFileTooLarge || result == Quarn::Platform::eReadFileFailed) {
        STATE_TRACE(TraceAlways, << "Unreadable state file" << msPath << Quarn::TraceErrorCode(error));
        logFailure(INVALID_STATE_MESSAGE);
        warned = true;
    }
    STATE_TRACE(TraceNormal, << (meKind == eExchange ? "Create exchange log collector thread"
                                                     : "Create log collector thread")
                             << "Current Ack" << Quarn::hex << state.mulCurrentAck << "Current File"
                             << state.msCurrentFile << "Current Pos" << state.mulCurrentPosition);
    mbLostState = warned || (!state.msCurrentFile.isEmpty() && !QFileInfo::exists(state.msCurrentFile));
    if (state.msCurrentFile.isEmpty() || !QFileInfo::exists(state.msCurrentFile)) {
        if (!warned && hasSubdirectory(rulesBase))
            logFailure(INVALID_STATE_MESSAGE);
        state = FileLogState();
    }
    return state;
}

bool DistributorStateFile::write(FileLogState const& state)
{
    STATE_TRACE(TraceNormal, << (meKind == eExchange ? "Write exchange state file" : "Write filesystem state file"));
    unsigned error = 0;
    bool written = false;
    {
        Quarn::Platform::FileLock lock(msPath);
        if (lock.isLocked())
            written = Quarn::Platform::replaceFile(msPath, state.encode(), NEW_FILE_MODE, error);
        else
            error = lock.error();
    }
    if (written) {
        mbRetryPending = false;
        mbFailureLogged = false;
        return true;
    }
    STATE_TRACE(TraceAlways, << "Failed to write state file" << msPath << Quarn::TraceErrorCode(error));
    mbRetryPending = true;
    if (!mbFailureLogged) {
        mbFailureLogged = true;
        logFailure(QStringLiteral("Failed to write state file %1s, it is written again at the next update"), msPath);
    }
    return false;
}

bool DistributorStateFile::writeFinal(FileLogState const& state)
{
    bool const written = write(state);
    STATE_TRACE(TraceNormal, << (meKind == eExchange ? "Final exchange state file is" : "Final state file is")
                             << "Current Ack" << Quarn::hex << state.mulCurrentAck << "Current File"
                             << state.msCurrentFile << "Current Pos" << state.mulCurrentPosition);
    return written;
}
