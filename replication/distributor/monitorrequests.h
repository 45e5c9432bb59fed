#ifndef REPLICATION_DISTRIBUTOR_MONITORREQUESTS_H
#define REPLICATION_DISTRIBUTOR_MONITORREQUESTS_H

#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"

#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>

// The monitors' standing requests for the distributor's running figures
// (network out and in, local and remote cache use), one table per kind, and
// the "StatFeed" messages that carry each figure to the node statistics
// process, which relays it to the requester.
//
// A request id stays in a table until its cancel arrives; one id sits in
// several tables only when it was added under several kinds. Used only on the
// controller's thread: no lock.
class MonitorRequests {
public:
    // Sends one feed message; Quarn::Msg::send by default.
    using Sender = std::function<bool(Quarn::Msg const&)>;

    MonitorRequests();
    explicit MonitorRequests(Sender sender);

    void addRequest(Quarn::Msg const& request);
    void removeRequest(Quarn::Msg const& cancel);

    bool hasNetworkOutRequests() const { return !mtNetworkOut.isEmpty(); }
    bool hasNetworkInRequests() const { return !mtNetworkIn.isEmpty(); }
    bool hasCacheLocalRequests() const { return !mtCacheLocal.isEmpty(); }
    bool hasCacheRemoteRequests() const { return !mtCacheRemote.isEmpty(); }

    // One feed per request of the kind: the result of the last send, false
    // for an empty table.
    bool sendNetworkOutFeed(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value);
    bool sendNetworkInFeed(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value);
    bool sendCacheLocalFeed(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value, QString const& state);
    bool sendCacheRemoteFeed(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value, QString const& state);

    bool sendFeed(QString const& requestId, std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value,
                  QString const& state);

    // The feed text of one request: empty when the id or the machine is.
    static QString feedText(QString const& requestId, QString const& machine, std::uint64_t minimum,
                            std::uint64_t maximum, std::uint64_t value, QString const& state);

private:
    using RequestTable = QHash<QString, QString>;

    bool sendAll(RequestTable const& table, std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value,
                 QString const& state);

    RequestTable mtNetworkOut;
    RequestTable mtNetworkIn;
    RequestTable mtCacheLocal;
    RequestTable mtCacheRemote;
    Sender moSender;
};

#endif
