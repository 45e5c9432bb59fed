#ifndef FILTERDRIVER_FUSE_TESTS_CAPTUREDAEMON_H
#define FILTERDRIVER_FUSE_TESTS_CAPTUREDAEMON_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// What the daemon tests and the benchmark share: a capture daemon started as
// a child process over a home, registry and volume table of its own, and a
// client of its ports.

// Whether this process may mount (root and /dev/fuse).
bool captureDaemonPossible();

class CaptureDaemon {
public:
    // root: an empty directory that holds everything (home, trees, registry).
    explicit CaptureDaemon(std::string const& root);
    ~CaptureDaemon();
    CaptureDaemon(CaptureDaemon const&) = delete;
    CaptureDaemon& operator=(CaptureDaemon const&) = delete;

    std::string const& root() const { return msRoot; }
    std::string const& home() const { return msHome; }
    // The protected tree: mount point and backing directory in one.
    std::string const& tree() const { return msTree; }
    std::string controlFile() const { return msHome + "/filter/capturefilter.ctl"; }
    std::string portPath(std::string const& port) const { return msHome + "/runtime/capturefilter/" + port; }

    // The control file's text (written before each start).
    void setControl(std::string const& text) { msControl = text; }
    void writeControl(std::string const& text) const;
    // A registry value under "SOFTWARE\Quarn Software".
    void setSuiteValue(std::string const& name, std::string const& value) const;
    // A number under the daemon's service key ("LogFile"); 0 when missing.
    void setServiceNumber(std::string const& name, unsigned long long value) const;
    unsigned long long serviceNumber(std::string const& name) const;

    // Starts the daemon and waits until it is ready; false (with the log in
    // failure) when it ends first or does not become ready in time.
    bool start(std::string& failure);
    // Sends a signal and waits for the end; the exit code (128 + signal for a
    // death by signal), or -1 when it did not end in time.
    int stop(int signal);
    // Waits for an end that comes by itself.
    int waitForEnd(int timeoutMilliseconds);
    bool running() const { return miProcess >= 0; }
    unsigned pid() const { return muiPid; }
    // The open-file limit (soft and hard) the daemon starts under; 0 keeps
    // this process's.
    void setOpenFileLimit(unsigned long limit) { muiOpenFileLimit = limit; }
    // How many descriptors the running daemon holds.
    int openDescriptors() const;
    std::string log() const;

private:
    std::string msRoot;
    std::string msHome;
    std::string msTree;
    std::string msRegistry;
    std::string msControl;
    int miProcess;
    unsigned muiPid = 0;
    unsigned long muiOpenFileLimit = 0;
    int miLog;
    bool mbStarted;
};

// The kernel's mounts of the daemon's type at a mount point.
int captureMountsAt(std::string const& mountPoint);

// One client of a port.
class PortClient {
public:
    enum ReceiveE { eReceived, eTimedOut, eClosed };

    struct Reply {
        ReceiveE meOutcome = eTimedOut;
        std::uint64_t muiSequence = 0;
        std::uint32_t muiCommand = 0;
        std::uint32_t muiStatus = 0;
        std::uint32_t muiLength = 0;
        std::string msData;
    };

    PortClient() = default;
    ~PortClient();
    PortClient(PortClient const&) = delete;
    PortClient& operator=(PortClient const&) = delete;

    // errno on failure, 0 on success.
    int connect(std::string const& path);
    void close();
    bool send(std::string const& bytes);
    ReceiveE receive(std::string& bytes, int timeoutMilliseconds);
    // One request and its reply.
    Reply request(std::uint32_t command, std::string const& data = std::string(), std::uint32_t replyLength = 4096,
                  std::uint32_t wait = 0, std::uint64_t sequence = 0, int timeoutMilliseconds = 30000);

    static std::string header(std::uint64_t sequence, std::uint32_t command, std::uint32_t wait, std::uint32_t length,
                              std::uint32_t replyLength);

private:
    int miSocket = -1;
};

// Reads debug lines through a connected debug-port client until one holds
// piece (true) or the time runs out (false); every line read is appended to
// lines.
bool readDebugUntil(PortClient& debug, std::string const& piece, std::vector<std::string>& lines,
                    int timeoutMilliseconds = 30000);

#endif
