// shadowsnapshot: takes one snapshot set of the volumes that hold the folders
// of the suite's writer (KeldramWriter), with the writer taking part: the
// repository and the catalogue store are frozen for the instant of the
// snapshot. It checks that the writer came through, releases the set before
// it ends and reports in its trace file. Exit code 0 when the set was taken
// with the writer's freeze in force, 1 on any failure (a line on standard
// error then names the trace file), 2 for a bad argument.

#include "baselibrary/commandline.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/xmllist.h"
#include "platform/helperapi.h"
#include "platform/volumetable.h"
#include "shadowcopylibrary/shadowcopy.h"
#include "shadowcopylibrary/tracefile.h"
#include "shadowcopylibrary/writerhook.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "usage: shadowsnapshot\n"
                     "  Takes a snapshot set of the volumes that hold the suite's repository and catalogue\n"
                     "  store, with both frozen for the instant of the snapshot, and releases it again.\n"
                     "  The trace file says what was done. Exit code 0 on success, 1 on failure.\n";

QString const WRITER = QStringLiteral("KeldramWriter");
int const MAXIMUM_VOLUMES = 26;
// The writer's state when it came through, and when it failed.
unsigned const WAITING_FOR_BACKUP_COMPLETE = 5;
unsigned const FAILED_AT_FREEZE = 8;

void silentMessages(QtMsgType, QMessageLogContext const&, QString const&)
{
}

// The volume letters that hold the writer's folders, in the order first met.
QStringList driveList(Quarn::XmlList const& writers, Quarn::Platform::VolumeTable const& volumes)
{
    QStringList letters;
    for (Quarn::XmlListIterator writer = writers.first(); !writer.isNull(); writer.next()) {
        if (writer.type() != Quarn::XmlList::eTypeList)
            continue;
        int include = 0;
        int exclude = 0;
        for (Quarn::XmlListIterator file = writer.listIterator(); !file.isNull(); file.next())
            (file.name() == QLatin1String("Exclude") ? exclude : include) += 1;
        TRACEFILE(4) << "Writer:" << writer.name() << "Include" << include << "Exclude" << exclude << "Components"
                     << (include > 0 ? 1 : 0);
        if (writer.name() != WRITER)
            continue;
        int index = 0;
        for (Quarn::XmlListIterator file = writer.listIterator(); !file.isNull(); file.next(), ++index) {
            if (file.type() != Quarn::XmlList::eTypeList || file.name() == QLatin1String("Exclude"))
                continue;
            QString const path = file.getString(QStringLiteral("path"));
            TRACEFILE(4) << "  Path:" << path << "Filespec" << file.getString(QStringLiteral("filespec")) << "Recursive"
                         << file.getBool(QStringLiteral("recurse"));
            Quarn::Platform::VolumeTable::VolumeS const* const volume = volumes.volumeForPath(path);
            if (volume == nullptr) {
                TRACEFILE(2) << "No volume holds" << path;
                continue;
            }
            if (!letters.contains(volume->msLetter) && letters.size() < MAXIMUM_VOLUMES) {
                letters.append(volume->msLetter);
                TRACEFILE(4) << "DriveList" << letters.join(QString());
            }
        }
    }
    return letters;
}

// The snapshot set with the writer's freeze around it; false on any failure.
bool takeSnapshotSet()
{
    Quarn::ShadowCopy writers;
    TRACEFILE(4) << "GatherWriterMetadata";
    if (!writers.queryWriters(nullptr, QString())) {
        TRACEFILE(0) << "Failed to create snapshot: no writer metadata" << writers.results();
        return false;
    }
    int count = 0;
    for (Quarn::XmlListIterator it = writers.reply().first(); !it.isNull(); it.next())
        count += it.type() == Quarn::XmlList::eTypeList ? 1 : 0;
    TRACEFILE(4) << "Look at" << count << "writers";
    Quarn::Platform::VolumeTable volumes;
    volumes.load();
    if (!volumes.isValid()) {
        TRACEFILE(0) << "Failed to read the volume table" << volumes.errorText();
        return false;
    }
    QStringList const letters = driveList(writers.reply(), volumes);
    if (letters.isEmpty()) {
        TRACEFILE(0) << "No volume holds the folders of" << WRITER << ": no snapshot set";
        return false;
    }

    // The writer takes part only while it runs.
    WriterHook hook;
    QString why;
    if (!hook.connect(why)) {
        TRACEFILE(0) << WRITER << "is not registered:" << why;
        return false;
    }
    Quarn::ShadowCopy copy;
    TRACEFILE(4) << "StartSnapshotSet";
    for (QString const& letter : letters) {
        TRACEFILE(4) << "AddToSnapshotSet" << letter + QStringLiteral(":\\");
        copy.addToSnapshotSet(letter + QStringLiteral(":\\"));
    }
    TRACEFILE(4) << "PrepareForBackup";

    bool ok = true;
    unsigned writerState = WAITING_FOR_BACKUP_COMPLETE;
    TRACEFILE(4) << "DoSnapshotSet";
    if (!hook.freeze(WriterHook::DEFAULT_TIMEOUT_SECONDS, why)) {
        TRACEFILE(2) << WRITER << "did not freeze:" << why;
        writerState = FAILED_AT_FREEZE;
    } else {
        if (!copy.createSnapshotSet(nullptr, false)) {
            TRACEFILE(0) << "Failed to create snapshot" << copy.results();
            ok = false;
        }
        if (!hook.thaw(why)) {
            TRACEFILE(2) << WRITER << "did not thaw:" << why;
            writerState = FAILED_AT_FREEZE;
        }
    }
    hook.close();
    TRACEFILE(4) << "GatherWriterStatus";
    TRACEFILE(4) << "Check status of" << 1 << "writers";
    TRACEFILE(4) << "Writer:" << WRITER << "State" << writerState << "Failure" << TraceFile::Hex()
                 << (writerState == WAITING_FOR_BACKUP_COMPLETE ? 0u : 1u);
    if (writerState != WAITING_FOR_BACKUP_COMPLETE) {
        TRACEFILE(2) << "KeldramWriter failed to create snapshot";
        ok = false;
    }
    if (ok) {
        for (QString const& letter : letters) {
            QString const root = letter + QStringLiteral(":\\");
            TRACEFILE(4) << "GetSnapshotProperties " << root;
            TRACEFILE(2) << "Drive" << root << "->" << copy.snapshotName(root);
        }
        TRACEFILE(2) << "Snapshot Created";
    }
    TRACEFILE(4) << "BackupComplete";
    copy.backupComplete(nullptr);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    Quarn::Platform::ignoreBrokenPipe();
    qInstallMessageHandler(silentMessages);
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
    QString const folder = TraceFile::findTraceFolder();
    if (folder.isEmpty()) {
        std::fputs("shadowsnapshot: unable to locate trace directory\n", stderr);
        return 1;
    }
    TraceFile::global().open(folder, QStringLiteral("/shadowsnapshot"));
    TRACEFILE(2) << "Start";
    if (!Quarn::FixedPath::initialize()) {
        TRACEFILE(0) << "Failed to locate the home directory";
        std::fputs("shadowsnapshot: the suite's home directory is not known\n", stderr);
        return 1;
    }
    if (takeSnapshotSet()) {
        TRACEFILE(2) << "End";
        return 0;
    }
    TRACEFILE(2) << "End with a failure";
    std::fprintf(stderr, "shadowsnapshot: no snapshot set taken with the writer, see %s\n",
                 TraceFile::global().path().toLocal8Bit().constData());
    return 1;
}
