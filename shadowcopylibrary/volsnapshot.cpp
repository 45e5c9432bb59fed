// volsnapshot: takes a snapshot set of whole volumes for the shadow-copy
// library. Linked (first argument the link name), it reads the drive letters
// on standard input, answers on standard output in UTF-16LE, holds the
// snapshots until one more byte (or the end of its input, or a stop signal)
// arrives, then releases them and answers a second time. Run by hand it reads
// the letters from the terminal and prints its answers as text.

#include "baselibrary/fixedpath.h"
#include "platform/eventapi.h"
#include "platform/fileapi.h"
#include "platform/helperapi.h"
#include "platform/stopsignal.h"
#include "platform/volumesnapshot.h"
#include "platform/volumetable.h"
#include "shadowcopylibrary/xmllistprinter.h"

#include <QList>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "Usage: volsnapshot [link] [--persistent] [--writers]\n";

constexpr int MAXIMUM_LETTERS = 26;

enum ReadE { eReadByte, eReadEnd, eReadFailed, eReadStopped };

void silentMessages(QtMsgType, QMessageLogContext const&, QString const&) {}

// Waits for one byte of input or for a stop signal.
class Input {
public:
    Input() : miWaitSet(-1), miStop(-1), mbWaitInput(false) {}

    bool open(unsigned& error)
    {
        miStop = Quarn::Platform::createEvent(error);
        miWaitSet = Quarn::Platform::createWaitSet(error);
        if (miStop < 0 || miWaitSet < 0)
            return false;
        int const stop = miStop;
        // A plain file or /dev/null cannot be waited on; it always reads.
        unsigned ignored = 0;
        mbWaitInput = Quarn::Platform::addToWaitSet(miWaitSet, Quarn::Platform::standardInput(), 0, ignored);
        return Quarn::Platform::addToWaitSet(miWaitSet, stop, 1, error) &&
               Quarn::Platform::watchStopSignals([stop]() { Quarn::Platform::setEvent(stop); });
    }

    ReadE read(char& byte, unsigned& error)
    {
        unsigned key = 0;
        if (mbWaitInput && Quarn::Platform::waitForAny(miWaitSet, -1, key, error) != Quarn::Platform::eWaitReady)
            return eReadFailed;
        if (key == 1 || Quarn::Platform::isEventSet(miStop)) {
            error = EINTR;
            return eReadStopped;
        }
        std::int64_t const done = Quarn::Platform::readFile(Quarn::Platform::standardInput(), &byte, 1, error);
        if (done < 0)
            return eReadFailed;
        return done == 0 ? eReadEnd : eReadByte;
    }

private:
    int miWaitSet;
    int miStop;
    bool mbWaitInput;
};

QString root(QChar letter)
{
    return QString(letter) + QStringLiteral(":\\");
}

// One run: the drive list, the snapshots, the wait for the release and the
// release, each answered by items of the reply.
void run(bool persistent, Input& input)
{
    XmlListPrinter& printer = XmlListPrinter::global();

    // The drive list: upper-case letters up to a line feed or NUL.
    QList<QChar> letters;
    for (;;) {
        char byte = 0;
        unsigned error = 0;
        ReadE const got = input.read(byte, error);
        if (got != eReadByte) {
            printer.error(QStringLiteral("Error reading drive list"), got == eReadEnd ? unsigned(EPIPE) : error);
            return;
        }
        if (byte == '\n' || byte == '\0') {
            if (letters.isEmpty()) {
                printer.error(QStringLiteral("Invalid drive list"), EINVAL);
                return;
            }
            break;
        }
        if (byte == '\r')
            continue;
        QChar const letter = QLatin1Char(byte);
        if (byte < 'A' || byte > 'Z' || letters.contains(letter) || letters.size() == MAXIMUM_LETTERS) {
            printer.error(QStringLiteral("Invalid drive list"), EINVAL);
            return;
        }
        letters.append(letter);
    }

    if (!Quarn::FixedPath::initialize()) {
        printer.error(QStringLiteral("Failed to locate home directory"), ENOENT);
        return;
    }
    Quarn::Platform::VolumeTable table;
    table.load();
    if (!table.isValid()) {
        printer.warning(QStringLiteral("Volume table: ") + table.errorText(), EINVAL);
        printer.error(QStringLiteral("Failed to create snapshot"), EINVAL);
        return;
    }
    // Every volume is checked before anything is taken.
    QList<Quarn::Platform::VolumeTable::VolumeS> volumes;
    for (QChar const letter : letters) {
        Quarn::Platform::VolumeTable::VolumeS const* const volume = table.volumeByLetter(QString(letter));
        unsigned code = 0;
        if (volume == nullptr) {
            code = ENOENT;
            printer.warning(QStringLiteral("Volume %1 is not in the volume table").arg(letter), code);
        } else if (volume->meSnapshot == Quarn::Platform::VolumeTable::eSnapshotNone) {
            code = EOPNOTSUPP;
            printer.warning(QStringLiteral("Volume %1 has no snapshot backend").arg(letter), code);
        }
        if (code != 0) {
            printer.error(QStringLiteral("Failed to create snapshot"), code);
            return;
        }
        volumes.append(*volume);
    }

    Quarn::Platform::VolumeSnapshotSet set(Quarn::FixedPath::runtime() + QStringLiteral("/snapshots"));
    Quarn::Platform::VolumeSnapshotSet::FailureS failure;
    printer.info(QStringLiteral("StartSnapshotSet"));
    if (!set.open(persistent, failure)) {
        printer.warning(failure.msStep, failure.muiError);
        printer.error(QStringLiteral("Failed to create snapshot"), failure.muiError);
        return;
    }
    for (QChar const letter : letters)
        printer.info(QStringLiteral("AddToSnapshotSet"), root(letter));
    printer.info(QStringLiteral("DoSnapshotSet"));
    QStringList devices;
    for (Quarn::Platform::VolumeTable::VolumeS const& volume : volumes) {
        QString device;
        if (!set.add(volume, device, failure)) {
            printer.warning(failure.msStep, failure.muiError);
            Quarn::Platform::VolumeSnapshotSet::FailureS ignored;
            set.release(ignored);
            printer.error(QStringLiteral("Failed to create snapshot"), failure.muiError);
            return;
        }
        devices.append(device);
    }
    for (qsizetype i = 0; i < letters.size(); ++i)
        printer.drive(root(letters.at(i)), devices.at(i));
    printer.info(QStringLiteral("Snapshot Created"));
    printer.end();
    printer.flush();

    // Held until the release byte; the end of the input, a failed read or a
    // stop signal count as the release byte.
    char byte = 0;
    unsigned error = 0;
    input.read(byte, error);
    printer.begin();
    if (persistent) {
        printer.info(QStringLiteral("Persistent snapshots kept"));
        return;
    }
    printer.info(QStringLiteral("BackupComplete"));
    if (!set.release(failure)) {
        printer.warning(failure.msStep, failure.muiError);
        printer.error(QStringLiteral("Failed to set backup complete"), failure.muiError);
    }
}

} // namespace

int main(int argc, char** argv)
{
    Quarn::Platform::ignoreBrokenPipe();
    // Standard error joins the reply on the link: nothing may be written there.
    qInstallMessageHandler(silentMessages);

    bool persistent = false;
    bool linked = false;
    for (int i = 1; i < argc; ++i) {
        char const* const argument = argv[i];
        if (std::strcmp(argument, "--help") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (std::strcmp(argument, "--persistent") == 0) {
            persistent = true;
        } else if (std::strcmp(argument, "--writers") == 0) {
            // The suite's writer hooks take no part in these snapshots yet.
        } else if (i == 1 && argument[0] != '-') {
            linked = true;
        } else {
            std::fprintf(stderr, "Invalid argument: %s\n%s", argument, USAGE);
            return 2;
        }
    }

    XmlListPrinter& printer = XmlListPrinter::global();
    if (linked) {
        printer.setHandle(Quarn::Platform::standardOutput());
        printer.setWide(true);
    }
    printer.begin();
    Input input;
    unsigned error = 0;
    if (!input.open(error))
        printer.error(QStringLiteral("Error reading drive list"), error);
    else
        run(persistent, input);
    printer.end();
    printer.flush();
    return printer.errorWritten() ? 1 : 0;
}
