#include "shadowcopylibrary/shadowcopy.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/nottobackup.h"
#include "baselibrary/spawn.h"
#include "baselibrary/threadendpoint.h"
#include "baselibrary/trace.h"
#include "platform/eventapi.h"
#include "platform/fileapi.h"
#include "platform/helperapi.h"
#include "platform/processapi.h"
#include "platform/volumesnapshot.h"
#include "shadowcopylibrary/shadowcopyreply.h"

#include <QDir>

#include <cerrno>
#include <chrono>

namespace Quarn {

namespace {

// Messages are handled at least this often while a helper is awaited.
constexpr int WAIT_SLICE = 1000;
// How long an ended helper is given to go after SIGTERM, before SIGKILL.
constexpr int HELPER_STOP_GRACE = 10000;
// How long the clean-up waits for a helper to end (it has been told to: its
// input is closed) so that it can be collected.
constexpr int HELPER_END_WAIT = 60000;

constexpr unsigned OUTPUT_KEY = 0;
constexpr unsigned PROCESS_KEY = 1;

qint64 now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString resultLine(QString const& kind, QString const& text, unsigned code)
{
    return kind + QLatin1Char(':') + text + QLatin1Char(' ') + TraceErrorCode(code).getErrorText() + QLatin1Char('\n');
}

} // namespace

QString const ShadowCopy::LINK_PREFIX = QStringLiteral("QuarnVolSnapshotPipe-");
QString const ShadowCopy::VOLSNAPSHOT = QStringLiteral("volsnapshot");
QString const ShadowCopy::SHADOWWRITERS = QStringLiteral("shadowwriters");

ShadowCopy::ShadowCopy()
    : mpoInput(nullptr),
      mqReadBuffer(READ_SIZE, '\0'),
      mpoOutput(nullptr),
      miWaitSet(-1),
      mpoCondition(nullptr),
      miFirstReplyLimit(FIRST_REPLY_LIMIT),
      mbTimedOut(false)
{
}

ShadowCopy::~ShadowCopy()
{
    cleanup();
}

QString ShadowCopy::linkName()
{
    return LINK_PREFIX + QString::number(Context::OSPid()) + QLatin1Char('-') + QString::number(Context::id());
}

QString ShadowCopy::helperProgram(QString const& name)
{
    FixedPath::initialize();
    return FixedPath::home() + QStringLiteral("/bin/") + name;
}

unsigned ShadowCopy::sweepAbandonedSnapshots()
{
    if (FixedPath::runtime().isEmpty())
        return 0;
    QString const root = FixedPath::runtime() + QStringLiteral("/snapshots");
    if (!QDir(root).exists())
        return 0;
    unsigned const swept = Platform::VolumeSnapshotSet::sweep(root);
    if (swept != 0)
        QTRACE(eTraceVaz, TraceAlways, << "Released" << swept << "snapshots left by ended helpers");
    return swept;
}

void ShadowCopy::setFirstReplyLimit(int milliseconds)
{
    miFirstReplyLimit = qMax(1, milliseconds);
}

void ShadowCopy::addToSnapshotSet(QString const& volume)
{
    QString const key = volume.toUpper();
    if (!mtSnapshotSet.contains(key))
        mtSnapshotSet.insert(key, QString());
}

QString ShadowCopy::snapshotName(QString const& volume) const
{
    QMap<QString, QString>::const_iterator const found = mtSnapshotSet.constFind(volume.toUpper());
    if (found == mtSnapshotSet.constEnd()) {
        QTRACE(eTraceVaz, TraceAlways, << "Failed to find snapshot for volume" << volume);
        return QString();
    }
    return found.value();
}

bool ShadowCopy::startHelper(QString const& name, QStringList const& options)
{
    if (mpoProcess) {
        QTRACE(eTraceVaz, TraceAlways, << "A helper is already running");
        return false;
    }
    mbTimedOut = false;
    QString const program = helperProgram(name);
    Spawn spawn;
    if (!spawn.setProgram(program)) {
        QTRACE(eTraceVaz, TraceAlways, << "Failed to create process" << program);
        return false;
    }
    QString const link = linkName();
    spawn.addArgument(link);
    for (QString const& option : options)
        spawn.addArgument(option);
    spawn.setPipeInput();
    spawn.setPipeOutput();
    QTRACE(eTraceVaz, TraceNormal, << "Command line" << program << link << options.join(QLatin1Char(' ')));
    if (!spawn.spawn()) {
        QTRACE(eTraceVaz, TraceAlways, << "Failed to create process" << program);
        return false;
    }
    mpoProcess = spawn.getOSHandle();
    mpoInput = spawn.getPipeInputHandle();
    mpoOutput = spawn.getPipeOutputHandle();
    unsigned error = 0;
    miWaitSet = Platform::createWaitSet(error);
    if (mpoInput == nullptr || mpoOutput == nullptr || miWaitSet < 0 ||
        !Platform::addToWaitSet(miWaitSet, Platform::streamDescriptor(mpoOutput), OUTPUT_KEY, error) ||
        !Platform::addToWaitSet(miWaitSet, mpoProcess->descriptor(), PROCESS_KEY, error)) {
        QTRACE(eTraceVaz, TraceAlways, << "Failed to connect to the helper" << TraceErrorCode(error));
        endHelper();
        return false;
    }
    QTRACE(eTraceVaz, TraceNormal, << "Child has connected" << spawn.getOSPid());
    return true;
}

bool ShadowCopy::createSnapshotSet(MsgCondition* condition, bool persistent)
{
    mpoCondition = condition;
    // A set the request cannot carry is refused before anything is taken.
    if (mtSnapshotSet.size() > MAXIMUM_VOLUMES) {
        QTRACE(eTraceVaz, TraceAlways, << "Too many volumes in the snapshot set" << unsigned(mtSnapshotSet.size()));
        msResults = resultLine(QStringLiteral("Error"),
                               QStringLiteral("Too many volumes in the snapshot set (%1, at most %2)")
                                   .arg(mtSnapshotSet.size())
                                   .arg(MAXIMUM_VOLUMES),
                               E2BIG);
        mpoCondition = nullptr;
        return false;
    }
    QByteArray request;
    for (QMap<QString, QString>::const_iterator it = mtSnapshotSet.constBegin(); it != mtSnapshotSet.constEnd(); ++it) {
        ushort const first = it.key().isEmpty() ? 0 : it.key().at(0).unicode();
        if (first < 'A' || first > 'Z') {
            QTRACE(eTraceVaz, TraceAlways, << "Invalid volume name in the snapshot set" << it.key());
            msResults = resultLine(QStringLiteral("Error"), QStringLiteral("Invalid volume name ") + it.key(), EINVAL);
            mpoCondition = nullptr;
            return false;
        }
        request.append(static_cast<char>(first));
    }
    request.append('\n');

    bool result = false;
    if (startHelper(VOLSNAPSHOT, persistent ? QStringList{QStringLiteral("--persistent")} : QStringList())) {
        char const* data = request.constData();
        qsizetype size = request.size();
        bool written = true;
        while (written && size > 0)
            written = write(data, size);
        if (written)
            result = decodeReply(true, miFirstReplyLimit);
    }
    if (!result) {
        if (mbTimedOut)
            endHelper();
        else
            backupComplete(nullptr);
    }
    mpoCondition = nullptr;
    return result;
}

void ShadowCopy::backupComplete(MsgCondition* condition)
{
    mpoCondition = condition;
    char const release = 0;
    char const* data = &release;
    qsizetype size = 1;
    if (write(data, size))
        decodeReply(false, -1);
    cleanup();
}

bool ShadowCopy::queryWriters(MsgCondition* condition, QString const& writer)
{
    mpoCondition = condition;
    QStringList options;
    if (!writer.isEmpty())
        options << QStringLiteral("--writer") << writer;
    bool result = false;
    if (startHelper(SHADOWWRITERS, options))
        result = decodeReply(true, miFirstReplyLimit);
    if (!result) {
        if (mbTimedOut)
            endHelper();
        else
            backupComplete(nullptr);
    }
    mpoCondition = nullptr;
    return result;
}

bool ShadowCopy::write(char const*& data, qsizetype& size)
{
    if (mpoInput == nullptr)
        return false;
    unsigned error = 0;
    if (!Platform::writePipe(Platform::streamDescriptor(mpoInput), data, size, error)) {
        QTRACE(eTraceVaz, TraceAlways, << "Failed to write to child stdin" << TraceErrorCode(error));
        return false;
    }
    QTRACE(eTraceVaz, TraceVerbose, << "Written" << static_cast<long long>(size));
    data += size;
    size = 0;
    return true;
}

bool ShadowCopy::handleMessages()
{
    // A thread without messaging (a plain program) has nothing to handle.
    if (!ThreadEndpoint::isValid())
        return true;
    MsgResult const result = mpoCondition != nullptr ? Msg::wait(*mpoCondition, 0) : Msg::wait(0);
    if (result != eMsgResultOk && result != eMsgResultTimeout) {
        QTRACE(eTraceVaz, TraceAlways, << "MsgWait returned" << result);
        return false;
    }
    return true;
}

ShadowCopy::WaitE ShadowCopy::waitIO(qint64 deadline)
{
    if (miWaitSet < 0 || !mpoProcess)
        return eWaitFailed;
    for (;;) {
        int slice = WAIT_SLICE;
        if (deadline >= 0) {
            qint64 const left = deadline - now();
            if (left <= 0)
                return eWaitTimedOut;
            slice = static_cast<int>(qMin<qint64>(slice, left));
        }
        unsigned key = 0, error = 0;
        switch (Platform::waitForAny(miWaitSet, slice, key, error)) {
        case Platform::eWaitReady:
            if (key == OUTPUT_KEY)
                return eWaitData;
            QTRACE(eTraceVaz, TraceAlways, << "Child process has signalled");
            return eWaitFailed;
        case Platform::eWaitTimeout:
            if (!handleMessages())
                return eWaitFailed;
            break;
        default:
            QTRACE(eTraceVaz, TraceAlways, << "Wait for overlapped io failed" << TraceErrorCode(error));
            return eWaitFailed;
        }
    }
}

bool ShadowCopy::decodeReply(bool collecting, int limit)
{
    bool result = true;
    mbTimedOut = false;
    TraceLevelE const savedLevel = Trace::getLevel(eTraceXmlList);
    Trace::setLevel(TraceAlways, eTraceXmlList);
    if (collecting)
        msResults.clear();

    ShadowCopyReply received;
    bool complete = false;
    qint64 const deadline = limit >= 0 ? now() + limit : -1;
    int const output = Platform::streamDescriptor(mpoOutput);
    while (output >= 0) {
        WaitE const waited = waitIO(deadline);
        if (waited == eWaitTimedOut) {
            mbTimedOut = true;
            QTRACE(eTraceVaz, TraceAlways, << "No reply from the helper within" << limit << "ms");
            break;
        }
        if (waited != eWaitData)
            break;
        unsigned error = 0;
        std::int64_t const done = Platform::readFile(output, mqReadBuffer.data(), READ_SIZE, error);
        if (done < 0) {
            QTRACE(eTraceVaz, TraceAlways, << "Error read pipe" << TraceErrorCode(error));
            break;
        }
        if (done == 0)
            break;
        received.append(mqReadBuffer.constData(), static_cast<qsizetype>(done));
        if (!handleMessages())
            break;
        if (received.complete()) {
            complete = true;
            break;
        }
    }

    if (!complete) {
        QTRACE(eTraceVaz, TraceAlways, << "Failed to read output from volsnapshot");
        result = false;
    } else if (!moReply.fromBinary(received.text().toUtf8())) {
        QTRACE(eTraceVaz, TraceAlways, << "Failed to decode output from volsnapshot");
        result = false;
    } else {
        for (XmlListIterator it = moReply.first(); !it.isNull(); it.next()) {
            QString const name = it.name();
            bool const isList = it.type() == XmlList::eTypeList;
            if (name == QLatin1String("Info")) {
                if (!isList) {
                    QTRACE(eTraceVaz, TraceAlways, << "Failed to decode reply" << name);
                    result = false;
                    continue;
                }
                QString const drive = it.getString(QStringLiteral("Drive"));
                QString const text = it.getString(QStringLiteral("Text"));
                if (text.isEmpty() || !collecting)
                    continue;
                msResults += drive.isEmpty() ? text + QLatin1Char('\n') : drive + QLatin1Char(':') + text + QLatin1Char('\n');
            } else if (name == QLatin1String("Warning")) {
                if (!isList) {
                    QTRACE(eTraceVaz, TraceAlways, << "Failed to decode reply" << name);
                    continue;
                }
                unsigned const code = it.getUint32(QStringLiteral("Code"));
                QString const text = it.getString(QStringLiteral("Text"));
                if (!text.isEmpty() && collecting)
                    msResults += resultLine(QStringLiteral("Warning"), text, code);
            } else if (name == QLatin1String("Error")) {
                result = false;
                if (!isList) {
                    QTRACE(eTraceVaz, TraceAlways, << "Failed to decode reply" << name);
                    continue;
                }
                unsigned const code = it.getUint32(QStringLiteral("Code"));
                QString const text = it.getString(QStringLiteral("Text"));
                if (!text.isEmpty() && collecting)
                    msResults += resultLine(QStringLiteral("Error"), text, code);
            } else if (name == QLatin1String("Drive")) {
                if (!isList) {
                    QTRACE(eTraceVaz, TraceAlways, << "Failed to decode reply" << name);
                    result = false;
                    continue;
                }
                QString const letter = it.getString(QStringLiteral("Letter"));
                QString const device = it.getString(QStringLiteral("Device"));
                if (device.isEmpty()) {
                    QTRACE(eTraceVaz, TraceAlways, << "No snapshot device returned for" << letter);
                    result = false;
                } else if (!mtSnapshotSet.contains(letter)) {
                    QTRACE(eTraceVaz, TraceAlways, << "snapshot device returned for unknown drive" << letter);
                    result = false;
                } else {
                    mtSnapshotSet[letter] = device;
                }
            } else if (name == QLatin1String("WriterNotToSnapshot")) {
                moNotToSnapshot = NotToBackup::otherDetails(it.getXmlList());
                QTRACE(eTraceVaz, TraceNormal, << "VAZ_NOT_TO_SNAPSHOT" << QString::fromUtf8(moNotToSnapshot.toBinary()));
            }
        }
    }
    QTRACE(eTraceVaz, TraceNormal, << "Results" << msResults);
    Trace::setLevel(savedLevel, eTraceXmlList);
    return result;
}

void ShadowCopy::endHelper()
{
    QTRACE(eTraceVaz, TraceAlways, << "Ending the helper");
    if (mpoInput != nullptr) {
        std::fclose(mpoInput);
        mpoInput = nullptr;
    }
    if (mpoProcess) {
        unsigned error = 0;
        Platform::askProcessToStop(mpoProcess->descriptor(), error);
        if (!mpoProcess->waitForExit(HELPER_STOP_GRACE)) {
            Platform::killProcess(mpoProcess->descriptor(), error);
            mpoProcess->waitForExit(HELPER_STOP_GRACE);
        }
    }
    cleanup();
}

void ShadowCopy::cleanup()
{
    // The end of its input tells a helper that holds snapshots to release them.
    if (mpoInput != nullptr) {
        std::fclose(mpoInput);
        mpoInput = nullptr;
    }
    if (mpoOutput != nullptr) {
        std::fclose(mpoOutput);
        mpoOutput = nullptr;
    }
    if (miWaitSet >= 0) {
        Platform::closeEventDescriptor(miWaitSet);
        miWaitSet = -1;
    }
    if (mpoProcess) {
        // The helper is collected once it has ended, so none is left behind.
        unsigned code = 0;
        if (mpoProcess->waitForExit(HELPER_END_WAIT) && mpoProcess->exitCode(code))
            QTRACE(eTraceVaz, TraceNormal, << "Helper ended with" << code);
        else
            QTRACE(eTraceVaz, TraceAlways, << "Helper has not ended");
        mpoProcess.reset();
    }
}

} // namespace Quarn
