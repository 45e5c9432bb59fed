#ifndef REPLICATION_MIRROR_MIRRORPORT_H
#define REPLICATION_MIRROR_MIRRORPORT_H

#include "replication/common/filterport.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <mutex>

// The process's one connection to the capture daemon's mirror port
// ("QFilterMirror"), shared by every mirror sink of the process. A request
// is one message and its 16-byte reply; moLock lets one request at a time
// go, so that replies never cross between sinks.
//
// The connection's send buffer holds the longest message the daemon's port
// takes (LARGEST_MESSAGE), so that every record the capture daemon makes
// goes in one send; messageLimit says what a connection carries in the end,
// which FileOps keeps a write's pieces within where it is less.
//
// The daemon restarts on its own: once a request has found the daemon gone
// (E_HANDLE) or without a reply in time, the connection is dropped and the
// next request connects again first and reads the daemon's instance anew.
// The request that found it gone still fails. Everything is under moLock.
class MirrorPort {
public:
    static constexpr std::uint32_t REPLY_SIZE = 16;
    static constexpr long long REPLY_TIMEOUT_MS = 300000;
    static inline QString const PORT_NAME = QStringLiteral("QFilterMirror");
    // The longest message the daemon's mirror port takes.
    static constexpr std::size_t LARGEST_MESSAGE = 4 * 1024 * 1024;
    static constexpr unsigned long long RECONNECT_MS = 1000;

    // The process's port.
    static MirrorPort& process();

    MirrorPort() = default;
    MirrorPort(MirrorPort const&) = delete;
    MirrorPort& operator=(MirrorPort const&) = delete;

    // The directory of the daemon's ports; filterPortDirectory() unless set
    // (tests).
    void setDirectory(QString const& directory);

    // Connects (when not connected) and reads the daemon's instance; the
    // port call's result, FILTER_E_FAIL when the daemon refused the query.
    std::uint32_t open(std::uint64_t& instance);
    // Whether the process ever connected: a port that was opened once stays
    // usable, connecting again when the daemon went away.
    bool isUsable() const;
    // Whether an exchange can be made now: a port whose connection was lost
    // (its daemon stopped or ended) connects again first, at most once every
    // RECONNECT_MS; false while that fails.
    bool reachable();
    // One exchange; the reply has at most REPLY_SIZE bytes.
    std::uint32_t exchange(QByteArray const& request, QByteArray& reply);
    // The daemon's instance from the last connection.
    std::uint64_t instance() const;
    // The longest request one exchange carries; 0 when not connected.
    std::size_t messageLimit() const;
    // The longest message a connection is made for; LARGEST_MESSAGE unless
    // set (tests). Takes effect at the next connection.
    void setLargestMessage(std::size_t largest);
    // Drops the connection (tests, and the end of the process).
    void close();

private:
    std::uint32_t connectLocked();

    mutable std::mutex moLock;
    FilterPort moPort;
    QString msDirectory;
    bool mbOpened = false;
    bool mbLost = false;
    // When reachable() last tried to connect again (monotonic ms).
    unsigned long long mulLastReconnect = 0;
    std::uint64_t mulInstance = 0;
    std::size_t muiLargestMessage = LARGEST_MESSAGE;
};

#endif
