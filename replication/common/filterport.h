#ifndef REPLICATION_COMMON_FILTERPORT_H
#define REPLICATION_COMMON_FILTERPORT_H

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// Results of the port calls, in the form callers report them in.
constexpr std::uint32_t FILTER_S_OK = 0;
constexpr std::uint32_t FILTER_E_HANDLE = 0x80070006;       // not connected, or the daemon went away
constexpr std::uint32_t FILTER_E_TIMEOUT = 0x800705B4;      // no reply in time
constexpr std::uint32_t FILTER_E_TOO_LARGE = 0x8007006F;    // longer than one send carries
constexpr std::uint32_t FILTER_E_NO_BUFFER = 0x8007000E;    // no room for the message at the moment
constexpr std::uint32_t FILTER_E_FAIL = 0x80004005;         // any other failure

// The directory of the capture daemon's ports (<runtime>/capturefilter).
QString filterPortDirectory();

// A client's connection to one of the capture daemon's ports. A request
// that wants a reply is one send and one read of its reply; a request that
// wants none is one send. moSendLock lets one send go at a time (so an
// acknowledgement may go while another thread waits for the reply to a
// read); moReplyLock lets one request at a time wait for a reply, so that
// replies never cross. The descriptor changes under both locks. Connects go
// one at a time under moConnectLock, and a connect closes the descriptor it
// replaces: a capture daemon serves a port to a set number of clients, and a
// connection left open here would hold a place no later connect gets.
class FilterPort {
public:
    FilterPort() = default;
    ~FilterPort();
    FilterPort(FilterPort const&) = delete;
    FilterPort& operator=(FilterPort const&) = delete;

    // Connects to the port of that name in directory; with largestMessage
    // the connection is made to carry messages of that many bytes where the
    // system lets it (messageLimit says how far it does).
    std::uint32_t connect(QString const& directory, QString const& name, std::size_t largestMessage = 0);
    bool isOpen() const { return miPort.load() >= 0; }
    // The longest request one send carries; 0 when not connected.
    std::size_t messageLimit() const { return muiMessageLimit.load(); }
    void close();

    // Sends request; without a reply buffer (replyCapacity 0) nothing is
    // read back. With one, the reply (at most replyCapacity bytes) is read
    // into reply, waiting at most replyTimeoutMs.
    std::uint32_t send(QByteArray const& request, QByteArray* reply, std::uint32_t replyCapacity,
                       long long replyTimeoutMs);

private:
    std::uint32_t sendLocked(QByteArray const& request);

    std::mutex moConnectLock;
    std::mutex moSendLock;
    std::mutex moReplyLock;
    std::atomic<int> miPort{-1};
    std::atomic<std::size_t> muiMessageLimit{0};
};

#endif
