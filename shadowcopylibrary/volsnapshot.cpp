// volsnapshot: takes a snapshot set of whole volumes for the shadow-copy
// library. Linked (first argument the link name), it reads the drive letters
// on standard input, answers on standard output in UTF-16LE, holds the
// snapshots until one more byte (or the end of its input, or a stop signal)
// arrives, then releases them and answers a second time. Run by hand it reads
// the letters from the terminal and prints its answers as text.

#include "baselibrary/commandline.h"
#include "baselibrary/fixedpath.h"
#include "platform/eventapi.h"
#include "platform/fileapi.h"
#include "platform/helperapi.h"
#include "platform/messageportapi.h"
#include "platform/stopsignal.h"
#include "platform/volumesnapshot.h"
#include "platform/volumetable.h"
#include "shadowcopylibrary/xmllistprinter.h"

#include <QList>
#include <QString>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "usage: volsnapshot [link] [--persistent] [--writers]\n";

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

// The capture daemon's hold on new writes to a volume for the instant of
// its snapshot, through the daemon's command port: quiesce (27) before,
// release (28) after. Without a daemon (or while another client has its
// command port) snapshots are taken without the hold.
class CaptureQuiesce {
public:
    // The longest hold the daemon keeps should a release never come.
    static constexpr std::uint32_t HOLD_MILLISECONDS = 10000;
    static constexpr long long REPLY_TIMEOUT_MILLISECONDS = 10000;

    CaptureQuiesce() : miPort(-1), mbTried(false) {}
    ~CaptureQuiesce() { Quarn::Platform::closeMessagePort(miPort); }
    CaptureQuiesce(CaptureQuiesce const&) = delete;
    CaptureQuiesce& operator=(CaptureQuiesce const&) = delete;

    // True when the daemon holds the volume's writes now.
    bool hold(QChar letter)
    {
        QByteArray data;
        appendU32(data, HOLD_MILLISECONDS);
        data.append(letter.toLatin1());
        return command(27, data);
    }

    bool release(QChar letter) { return command(28, QByteArray(1, letter.toLatin1())); }

private:
    static void appendU32(QByteArray& bytes, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
    }

    static std::uint32_t readU32(char const* p)
    {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | static_cast<unsigned char>(p[i]);
        return value;
    }

    // One request and its reply; false (and the port given up) on any
    // failure of the link, or when the daemon refuses.
    bool command(std::uint32_t code, QByteArray const& data)
    {
        if (!mbTried) {
            mbTried = true;
            unsigned error = 0;
            miPort = Quarn::Platform::connectMessagePort(
                Quarn::FixedPath::runtime() + QStringLiteral("/capturefilter/QFilterUserCommand"), error);
        }
        if (miPort < 0)
            return false;
        QByteArray request;
        appendU32(request, 0);
        appendU32(request, 0);
        appendU32(request, code);
        appendU32(request, 0);
        appendU32(request, static_cast<std::uint32_t>(data.size()));
        appendU32(request, REPLY_SIZE);
        request.append(data);
        char reply[REPLY_SIZE];
        std::size_t length = 0;
        bool truncated = false;
        unsigned error = 0;
        if (!Quarn::Platform::sendPortMessage(miPort, request.constData(), static_cast<std::size_t>(request.size()),
                                              error) ||
            Quarn::Platform::receivePortMessage(miPort, reply, sizeof reply, REPLY_TIMEOUT_MILLISECONDS, length,
                                                truncated, error) != Quarn::Platform::ePortReceived ||
            length < REPLY_SIZE) {
            Quarn::Platform::closeMessagePort(miPort);
            miPort = -1;
            return false;
        }
        return readU32(reply + 8) == code && readU32(reply + 12) == REPLY_SUCCESS;
    }

    static constexpr std::uint32_t REPLY_SIZE = 24;
    static constexpr std::uint32_t REPLY_SUCCESS = 3;

    int miPort;
    bool mbTried;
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
    CaptureQuiesce quiesce;
    for (Quarn::Platform::VolumeTable::VolumeS const& volume : volumes) {
        QString device;
        QChar const letter = volume.msLetter.isEmpty() ? QChar() : volume.msLetter.at(0).toUpper();
        bool const held = quiesce.hold(letter);
        bool const added = set.add(volume, device, failure);
        if (held)
            quiesce.release(letter);
        if (!added) {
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
        if (Quarn::CommandLine::isHelp(argument)) {
            Quarn::CommandLine::printUsage(USAGE);
            return 0;
        }
        if (std::strcmp(argument, "--persistent") == 0) {
            persistent = true;
        } else if (std::strcmp(argument, "--writers") == 0) {
            // The suite's writer hooks take no part in these snapshots yet.
        } else if (i == 1 && argument[0] != '-') {
            linked = true;
        } else {
            return Quarn::CommandLine::refuse(argument, USAGE);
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
