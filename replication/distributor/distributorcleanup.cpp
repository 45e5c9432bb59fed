#include "replication/distributor/distributorcleanup.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"
#include "platform/errortext.h"
#include "platform/treeremoval.h"
#include "platform/volumetable.h"

#include <QDir>
#include <QFileInfo>

#define CLEANUP_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

Cleanup::Cleanup(QString const& name) : moComms(name), mtDrives([] { return volumeDrives(); }) {}

QStringList Cleanup::volumeDrives()
{
    return volumeDrives(Quarn::Platform::VolumeTable::defaultPath());
}

QStringList Cleanup::volumeDrives(QString const& tablePath)
{
    Quarn::Platform::VolumeTable table;
    table.load(tablePath);
    if (!table.isValid()) {
        CLEANUP_TRACE(TraceAlways, << "Failed to read the volume table" << table.errorText());
        return {};
    }
    QStringList drives;
    for (Quarn::Platform::VolumeTable::VolumeS const& volume : table.volumes())
        drives.append(volume.msMountPoint);
    return drives;
}

void Cleanup::operator()()
{
    Quarn::Context context(Quarn::Context::eContextMonitored, 1, moComms.name(), QString(), QString());
    if (!context) {
        moComms.failed();
        return;
    }
    Quarn::MsgHandlerPointer const timer(
        new Quarn::MsgHandlerFunction([this](Quarn::Msg const& msg) { return handleTimer(msg); }));
    Quarn::MsgHandlerPointer const shutdown(
        new Quarn::MsgHandlerFunction([this](Quarn::Msg const& msg) { return handleShutdown(msg); }));
    Quarn::Msg::addHandler(TIMER, timer);
    Quarn::Msg::addHandler(SHUTDOWN, shutdown);
    CLEANUP_TRACE(TraceNormal, << "Connect back to parent now we are up");
    if (moComms.connect(Quarn::Log::eProxyThroughParent)) {
        Quarn::Timer::set(TIMER, PERIOD, QString());
        // A hub that has gone ends the thread as a shut-down does: every
        // further wait would fail at once.
        Quarn::MsgResult result = Quarn::eMsgResultOk;
        while (result != Quarn::eMsgResultExit && result != Quarn::eMsgResultIpcError)
            result = Quarn::Msg::wait(-1);
        Quarn::Timer::cancel(TIMER);
        moComms.disconnect();
    }
    Quarn::Msg::removeHandler(TIMER, timer);
    Quarn::Msg::removeHandler(SHUTDOWN, shutdown);
    CLEANUP_TRACE(TraceNormal, << "Time for dis-cleanup to go");
}

Quarn::MsgResult Cleanup::handleTimer(Quarn::Msg const&)
{
    CLEANUP_TRACE(TraceNormal, << "handle timer");
    cleanDrives();
    Quarn::Timer::set(TIMER, PERIOD, QString());
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Cleanup::handleShutdown(Quarn::Msg const&)
{
    CLEANUP_TRACE(TraceNormal, << "handle shutdown");
    return Quarn::eMsgResultExit;
}

void Cleanup::cleanDrives()
{
    for (QString const& drive : mtDrives()) {
        QString const root = QFileInfo(drive).absoluteFilePath();
        CLEANUP_TRACE(TraceNormal, << "Process drive" << root);
        if (!QFileInfo::exists(root) || Quarn::Platform::isReadOnlyPlace(root)) {
            CLEANUP_TRACE(TraceNormal, << "Ignore drive, it's read ony");
            continue;
        }
        QString const folder = (root == QLatin1String("/") ? QString() : root) + FOLDER;
        if (!QFileInfo(folder).isDir() || QFileInfo(folder).isSymLink()) {
            CLEANUP_TRACE(TraceNormal, << "drive does not contain an Keldram-RecycleBin");
            continue;
        }
        CLEANUP_TRACE(TraceNormal, << "drive contains an Keldram-RecycleBin");
        removeContents(folder);
    }
}

void Cleanup::removeContents(QString const& directory)
{
    CLEANUP_TRACE(TraceNormal, << "remove contents of" << QFileInfo(directory).absoluteFilePath());
    Quarn::Platform::TreeRemovalS removal;
    unsigned error = 0;
    if (!Quarn::Platform::emptyDirectory(directory, removal, error)) {
        CLEANUP_TRACE(TraceNormal, << "Cannot open" << directory << Quarn::Platform::errorText(error));
        return;
    }
    CLEANUP_TRACE(TraceNormal, << "Removed" << removal.muiRemoved << "Left" << removal.muiLeft);
}
