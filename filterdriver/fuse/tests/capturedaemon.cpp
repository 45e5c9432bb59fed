/*
 * Runs a capture daemon as a child process over a home, registry file and volume table of its own,
 * and speaks to its ports over local packet sockets. The constructor writes the configuration,
 * start launches the program and waits for its readiness message, and stop or waitForEnd collects
 * the exit code. The process descriptor ties these together: it is -1 while no child is held, and
 * whichever method collects an end closes and resets it. Requests and replies carry 24-byte
 * headers of little-endian 32-bit words, and one message on the socket is one request or reply.
 */
#include "filterdriver/fuse/tests/capturedaemon.h"

#include "platform/notifyapi.h"
#include "platform/processapi.h"
#include "platform/registry.h"
#include "platform/socketpath.h"
#include "test/support/testguard.h"

#include <QString>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Platform = Quarn::Platform;

namespace {

constexpr int READY_TIMEOUT_MS = 60000;
constexpr int STOP_TIMEOUT_MS = 60000;

void makeDirectory(std::string const& path, mode_t mode = 0755)
{
    mkdir(path.c_str(), mode);
}

void writeFile(std::string const& path, std::string const& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

void put32(std::string& bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>(value >> (8 * i));
}

// The reverse of put32. The caller must know that four bytes follow at; the cast to unsigned char
// keeps a byte of 0x80 or more from being sign-extended over the higher bytes.
std::uint32_t get32(std::string const& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= std::uint32_t(static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)])) << (8 * i);
    return value;
}

// The octal escapes of mountinfo fields.
std::string unescape(std::string const& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape needs three characters after the backslash; \040 becomes 0 * 64 + 4 * 8 + 0 =
        // 32, a space, so a mount point with a space still equals the path it is compared with.
        if (field[i] == '\\' && i + 3 < field.size()) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

} // namespace

bool captureDaemonPossible()
{
    return geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0;
}

int captureMountsAt(std::string const& mountPoint)
{
    std::ifstream file("/proc/self/mountinfo");
    std::string line;
    int count = 0;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        std::string part;
        while (fields >> part)
            parts.push_back(part);
        // Index 4 is the mount point; a varying number of optional fields follows the options at
        // index 5, so the separator is searched for and the type read behind it. Mounts stacked on
        // one point have a line each and are counted one by one.
        for (std::size_t i = 5; i + 1 < parts.size(); ++i) {
            if (parts[i] == "-" && parts[i + 1] == "fuse.capturefilter" && unescape(parts[4]) == mountPoint)
                ++count;
        }
    }
    return count;
}

CaptureDaemon::CaptureDaemon(std::string const& root)
    : msRoot(root), msHome(root + "/home"), msTree(root + "/tree"), msRegistry(root + "/registry.cfg"), miProcess(-1),
      miLog(-1), mbStarted(false)
{
    // A killed test leaves neither the daemon nor its mount over the tree.
    testguard::clearAtEnd(msRoot);
    // Parents come before their children, as makeDirectory creates a single level. The mode 0755
    // matters too: the daemon refuses a configuration directory that others may write to.
    for (char const* directory : {"", "/db", "/db/config", "/runtime", "/runtime/trace", "/filter"})
        makeDirectory(msHome + directory);
    makeDirectory(msTree);
    msControl = "DebugLevel=VERBOSE\nDebugToFile=FALSE\n";
    Platform::Registry registry(QString::fromStdString(msRegistry));
    QString const key = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\capturefilter");
    registry.writeString(key, QStringLiteral("ControlDir"), QString::fromStdString(msHome + "/filter"));
    registry.writeString(key, QStringLiteral("ControlFile"), QStringLiteral("capturefilter.ctl"));
    // Mount point and backing directory are the same path, so what a test puts into the tree
    // before the start is seen through the mount, and what is written through the mount is found
    // there after the stop.
    writeFile(msHome + "/db/config/volumes.cfg",
              "<quarnxmllist>\n <item name=\"Volume\" argtype=\"list\">\n"
              "  <item name=\"Letter\" argtype=\"single\"><value type=\"string\">D</value></item>\n"
              "  <item name=\"MountPoint\" argtype=\"single\"><value type=\"string\">" + msTree + "</value></item>\n"
              "  <item name=\"BackingDirectory\" argtype=\"single\"><value type=\"string\">" + msTree + "</value></item>\n"
              "  <item name=\"Snapshot\" argtype=\"single\"><value type=\"string\">none</value></item>\n"
              " </item>\n</quarnxmllist>\n");
    // Opened for appending and handed to each child as its output, so log() returns the text of
    // earlier starts as well as the latest.
    miLog = open((msRoot + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// The kill comes first because a killed daemon cannot unmount; the loop then detaches mounts until
// none is counted or an unmount fails. mbStarted confines this to objects whose start got as far
// as the launch.
CaptureDaemon::~CaptureDaemon()
{
    if (miProcess >= 0)
        stop(SIGKILL);
    // Nothing of a failed test stays mounted over the tree.
    while (mbStarted && captureMountsAt(msTree) > 0 && umount2(msTree.c_str(), MNT_DETACH) == 0) {
    }
    if (miLog >= 0)
        ::close(miLog);
}

// start() writes msControl over this file, so text meant for the first start goes through
// setControl; this call serves a daemon that runs already or is started by other means.
void CaptureDaemon::writeControl(std::string const& text) const
{
    writeFile(controlFile(), text);
}

void CaptureDaemon::setSuiteValue(std::string const& name, std::string const& value) const
{
    Platform::Registry registry(QString::fromStdString(msRegistry));
    registry.writeString(QStringLiteral("SOFTWARE\\Quarn Software"), QString::fromStdString(name),
                         QString::fromStdString(value));
}

void CaptureDaemon::setServiceNumber(std::string const& name, unsigned long long value) const
{
    Platform::Registry registry(QString::fromStdString(msRegistry));
    registry.writeNumber(QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\capturefilter"),
                         QString::fromStdString(name), value);
}

unsigned long long CaptureDaemon::serviceNumber(std::string const& name) const
{
    Platform::Registry const registry(QString::fromStdString(msRegistry));
    unsigned long long value = 0;
    registry.readNumber(QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\capturefilter"),
                        QString::fromStdString(name), value);
    return value;
}

bool CaptureDaemon::start(std::string& failure)
{
    writeControl(msControl);
    // The socket exists before the child does, so a readiness message sent at once has somewhere
    // to arrive; its address travels in NOTIFY_SOCKET.
    Platform::NotifyListener listener;
    if (!listener) {
        failure = "no notification socket";
        return false;
    }
    Platform::ProcessStartS start;
    // A benchmark may measure another build of the daemon beside this one.
    char const* const other = std::getenv("QF_CAPTUREFILTER_PROGRAM");
    start.msProgram = other != nullptr && *other != '\0' ? QString::fromLocal8Bit(other)
                                                          : QStringLiteral(QUARN_CAPTUREFILTER_PROGRAM);
    start.mtEnvironment = {{QStringLiteral("QUARN_HOME"), QString::fromStdString(msHome)},
                           {QStringLiteral("QUARN_REGISTRY"), QString::fromStdString(msRegistry)},
                           {QStringLiteral("NOTIFY_SOCKET"), listener.address()}};
    start.miStdout = miLog;
    unsigned pid = 0;
    unsigned error = 0;
    mbStarted = true;
    rlimit kept{};
    getrlimit(RLIMIT_NOFILE, &kept);
    // The child inherits the limit at its creation, so it is lowered just around the launch and
    // put back for the test process. Raising the hard limit again needs root's privilege.
    if (muiOpenFileLimit != 0) {
        rlimit const limited{muiOpenFileLimit, muiOpenFileLimit};
        setrlimit(RLIMIT_NOFILE, &limited);
    }
    Platform::StartResultE const started = Platform::startProcess(start, pid, miProcess, error);
    if (muiOpenFileLimit != 0)
        setrlimit(RLIMIT_NOFILE, &kept);
    muiPid = pid;
    if (started != Platform::eStartOk) {
        failure = std::string("cannot start the daemon: ") + std::strerror(static_cast<int>(error));
        miProcess = -1;
        return false;
    }
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(READY_TIMEOUT_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        // Both descriptors are watched, so a daemon that dies early is reported at once instead of
        // after the full minute. The one-second limit of the poll brings the loop back to its
        // deadline.
        pollfd entries[2] = {{listener.descriptor(), POLLIN, 0}, {miProcess, POLLIN, 0}};
        if (poll(entries, 2, 1000) < 0 && errno != EINTR)
            break;
        if ((entries[0].revents & POLLIN) != 0) {
            QByteArray text;
            unsigned sender = 0;
            if (listener.receive(0, text, sender) == Platform::NotifyListener::eReceived && text.contains("READY=1"))
                return true;
        } else if (entries[1].revents != 0) {
            unsigned code = 0;
            Platform::processState(miProcess, code, error);
            Platform::closeDescriptor(miProcess);
            miProcess = -1;
            failure = "the daemon ended with " + std::to_string(code) + " before it was ready:\n" + log();
            return false;
        }
    }
    failure = "the daemon did not become ready:\n" + log();
    stop(SIGKILL);
    return false;
}

int CaptureDaemon::stop(int signal)
{
    if (miProcess < 0)
        return -1;
    unsigned error = 0;
    // Only the kill is sent as such; every other signal number becomes the same request to stop.
    if (signal == SIGKILL)
        Platform::killProcess(miProcess, error);
    else
        Platform::askProcessToStop(miProcess, error);
    return waitForEnd(STOP_TIMEOUT_MS);
}

// A time-out also gives -1 but keeps the descriptor, so the caller may wait again or kill the
// daemon.
int CaptureDaemon::waitForEnd(int timeoutMilliseconds)
{
    if (miProcess < 0 || !Platform::waitForProcessEnd(miProcess, timeoutMilliseconds))
        return -1;
    unsigned code = 0;
    unsigned error = 0;
    Platform::processState(miProcess, code, error);
    Platform::closeDescriptor(miProcess);
    miProcess = -1;
    return static_cast<int>(code);
}

int CaptureDaemon::openDescriptors() const
{
    DIR* listing = opendir(("/proc/" + std::to_string(muiPid) + "/fd").c_str());
    if (listing == nullptr)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(listing);
    return count;
}

std::string CaptureDaemon::log() const
{
    std::ifstream file(msRoot + "/daemon.log", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

PortClient::~PortClient()
{
    close();
}

int PortClient::connect(std::string const& path)
{
    close();
    // Sequenced packets keep message boundaries, so a single receive takes in one whole message
    // and no length has to be read first.
    miSocket = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (miSocket < 0)
        return errno;
    // A path too long for an address is reached through its folder, as the
    // suite's own clients reach it.
    Quarn::Platform::SocketPath const address(QByteArray::fromStdString(path));
    if (!address.valid()) {
        close();
        return static_cast<int>(address.error());
    }
    if (::connect(miSocket, address.address(), address.length()) != 0) {
        int const error = errno;
        close();
        return error;
    }
    return 0;
}

void PortClient::close()
{
    if (miSocket >= 0)
        ::close(miSocket);
    miSocket = -1;
}

bool PortClient::send(std::string const& bytes)
{
    // MSG_NOSIGNAL turns a port closed by the daemon into a false result instead of a SIGPIPE that
    // would end the test program.
    return ::send(miSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

PortClient::ReceiveE PortClient::receive(std::string& bytes, int timeoutMilliseconds)
{
    pollfd entry = {miSocket, POLLIN, 0};
    int const ready = poll(&entry, 1, timeoutMilliseconds);
    if (ready == 0)
        return eTimedOut;
    std::vector<char> buffer(1 << 20);
    ssize_t const received = recv(miSocket, buffer.data(), buffer.size(), 0);
    if (received <= 0)
        return eClosed;
    bytes.assign(buffer.data(), static_cast<std::size_t>(received));
    return eReceived;
}

// Six 32-bit words, 24 bytes, with the sequence split low half first: 77 becomes 4D 00 00 00 00 00
// 00 00.
std::string PortClient::header(std::uint64_t sequence, std::uint32_t command, std::uint32_t wait, std::uint32_t length,
                               std::uint32_t replyLength)
{
    std::string bytes;
    put32(bytes, static_cast<std::uint32_t>(sequence));
    put32(bytes, static_cast<std::uint32_t>(sequence >> 32));
    put32(bytes, command);
    put32(bytes, wait);
    put32(bytes, length);
    put32(bytes, replyLength);
    return bytes;
}

// wait goes to the daemon in the header while timeoutMilliseconds bounds the poll here, so the
// second must be the longer. The reply's sequence is handed back unchecked for the caller to
// compare.
PortClient::Reply PortClient::request(std::uint32_t command, std::string const& data, std::uint32_t replyLength,
                                      std::uint32_t wait, std::uint64_t sequence, int timeoutMilliseconds)
{
    Reply reply;
    if (!send(header(sequence, command, wait, static_cast<std::uint32_t>(data.size()), replyLength) + data)) {
        reply.meOutcome = eClosed;
        return reply;
    }
    std::string bytes;
    reply.meOutcome = receive(bytes, timeoutMilliseconds);
    if (reply.meOutcome != eReceived || bytes.size() < 24)
        return reply;
    reply.muiSequence = get32(bytes, 0) | std::uint64_t(get32(bytes, 4)) << 32;
    reply.muiCommand = get32(bytes, 8);
    reply.muiStatus = get32(bytes, 12);
    reply.muiLength = get32(bytes, 16);
    reply.msData = bytes.substr(24);
    return reply;
}

bool readDebugUntil(PortClient& debug, std::string const& piece, std::vector<std::string>& lines,
                    int timeoutMilliseconds)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        PortClient::Reply const reply = debug.request(23, std::string(), 1024, 500);
        if (reply.meOutcome != PortClient::eReceived)
            return false;
        // No line came with this reply, so it is asked again until the deadline. Lines already in
        // the vector are not searched: pieces must be awaited in the order they are traced.
        if (reply.muiStatus != 3)
            continue;
        lines.push_back(reply.msData);
        if (reply.msData.find(piece) != std::string::npos)
            return true;
    }
    return false;
}
