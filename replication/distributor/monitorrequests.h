#ifndef REPLICATION_DISTRIBUTOR_MONITORREQUESTS_H
#define REPLICATION_DISTRIBUTOR_MONITORREQUESTS_H

#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"

#include <QHash>
#include <QString>

#include <cstdint>

// The statistics feeds that monitors asked the distributor for: four tables
// of request ids by kind ("NetOut", "NetIn", "CacheL", "CacheR"). While a
// table holds requests, the controller's heartbeat computes that kind's
// values and each request gets one "StatFeed" to the node statistics, which
// relays it to the requester. A cancel removes the id from every table.
//
// A plain member of the controller, used on its thread only: no lock.
class MonitorRequests {
public:
    static inline QString const NET_OUT = QStringLiteral("NetOut");
    static inline QString const NET_IN = QStringLiteral("NetIn");
    static inline QString const CACHE_LOCAL = QStringLiteral("CacheL");
    static inline QString const CACHE_REMOTE = QStringLiteral("CacheR");

    MonitorRequests();

    void addRequest(Quarn::Msg const& request);
    void removeRequest(Quarn::Msg const& cancel);

    bool hasNetworkOutRequests() const { return !mqNetworkOut.isEmpty(); }
    bool hasNetworkInRequests() const { return !mqNetworkIn.isEmpty(); }
    bool hasCacheLocalRequests() const { return !mqCacheLocal.isEmpty(); }
    bool hasCacheRemoteRequests() const { return !mqCacheRemote.isEmpty(); }

    // Each returns the result of its last send, false for an empty table.
    bool sendNetworkOutFeed(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value);
    bool sendNetworkInFeed(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value);
    bool sendCacheLocalFeed(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value, QString const& state);
    bool sendCacheRemoteFeed(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value, QString const& state);
    bool sendFeed(QString const& requestId, std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value,
                  QString const& state);

    // The "StatFeedValue" text of one feed; empty when the id or the machine
    // name is empty.
    static QString feedText(QString const& requestId, QString const& machine, std::uint64_t minimum,
                            std::uint64_t maximum, std::uint64_t value, QString const& state);

    void setDestination(Quarn::MsgAddress const& destination) { moDestination = destination; }

private:
    using Table = QHash<QString, QString>;

    bool sendAll(Table const& table, std::uint64_t minimum, std::uint64_t maximum, std::uint64_t value,
                 QString const& state);

    Table mqNetworkOut;
    Table mqNetworkIn;
    Table mqCacheLocal;
    Table mqCacheRemote;
    Quarn::MsgAddress moDestination;
};

#endif
