#ifndef REPLICATION_CATALOGPROXY_CATALOGPROXY_H
#define REPLICATION_CATALOGPROXY_CATALOGPROXY_H

#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QPair>
#include <QString>

#include <cstdint>

// The catalogue proxy on the master: requestors send it catalogue searches,
// snapshot browses and restore starts without knowing which nodes hold
// metadata stores. Store-side search and browse handlers register with it;
// it numbers each request, sends it to the handlers that serve it, relays
// their results to the requestor and finishes the request when no handler
// owes it an answer. A restore start goes to the catalogue restore program
// on the store's node, after a temporary link between store and receiver
// when both are other nodes than this one.
//
// Invariants: a registered handler's address has one store id, however
// often it registers; the two tallies hold the same (request, store) pairs; a
// request is open from its arrival until its last owing handler answered or
// exited, or its requestor exited, and every open request keeps its own
// exit registration; a stop reaches only the requests of its own sender
// with its cookie. A restore start is known by its sender and cookie from
// its arrival until its sender stops it or exits; a temporary link asked
// for it is closed then. One thread; nothing is persisted.
class CatalogProxy {
public:
    static QString const CONTEXT_NAME;
    static QString const GROUP;
    static QString const TITLE;

    CatalogProxy();

    void run();

    // For tests: the counters' next values.
    std::uint32_t nextRequestId() const { return muiNextRequestId + 1; }

private:
    struct RequestData {
        Quarn::MsgAddress moRequestor;
        std::uint32_t muiErrors = 0;
        bool mbSearch = false;
        QString msCookie;
    };
    struct RestoreData {
        Quarn::XmlList moBody;
        bool mbValid = false;
        bool mbLinked = false;
        QString store() const;
        Quarn::MsgAddress receiver() const;
    };
    // A restore start: its sender and its cookie.
    using RestoreKey = QPair<Quarn::MsgAddress, QString>;

    void addHandler(QString const& name, Quarn::MsgResult (CatalogProxy::*handler)(Quarn::Msg const&));
    Quarn::MsgResult handleShutdown(Quarn::Msg const& msg);
    Quarn::MsgResult handleStoreRegister(Quarn::Msg const& msg);
    Quarn::MsgResult handleSearch(Quarn::Msg const& msg);
    Quarn::MsgResult handleBrowse(Quarn::Msg const& msg);
    Quarn::MsgResult handleRequest(Quarn::Msg const& msg, QString const& forwardName);
    Quarn::MsgResult handleSearchResult(Quarn::Msg const& msg);
    Quarn::MsgResult handleBrowseResult(Quarn::Msg const& msg);
    Quarn::MsgResult handleReturn(Quarn::Msg const& msg, QString const& replyName);
    Quarn::MsgResult handleStopSearch(Quarn::Msg const& msg);
    Quarn::MsgResult handleProcessExited(Quarn::Msg const& msg);
    Quarn::MsgResult handleStoreAddressReq(Quarn::Msg const& msg);
    Quarn::MsgResult handleRestoreRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleRestoreInitialised(Quarn::Msg const& msg);
    Quarn::MsgResult handleRestoreStopped(Quarn::Msg const& msg);

    void incrementRequestTally(std::uint32_t store, std::uint32_t request);
    void removeTallyPair(std::uint32_t store, std::uint32_t request);
    void decrementRequestTally(std::uint32_t store, std::uint32_t request);
    void alertIfRequestFinished(std::uint32_t request);
    bool cancelRequests(Quarn::MsgAddress const& requestor);
    void tellRestoreSenderToStart(RestoreKey const& key);
    // Closes the temporary link of a restore start, when it asked for one.
    void closeRestore(RestoreData const& data);
    bool dropRestores(Quarn::MsgAddress const& requester);
    void postToRouter(QString const& name, Quarn::MsgAddress const& address);
    void log(unsigned level, QString const& text, Quarn::MsgAddress const& store, bool tags);

    std::uint32_t muiNextRequestId = 1;
    std::uint32_t muiNextStoreId = 1;
    Quarn::MsgAddress moNodeWardenAddress;
    QHash<std::uint32_t, Quarn::MsgAddress> moStoreIdToAddrHash;
    QHash<Quarn::MsgAddress, std::uint32_t> moStoreAddrToIdHash;
    QHash<std::uint32_t, RequestData> moRequestIdToRequestHash;
    QMultiHash<Quarn::MsgAddress, std::uint32_t> moRequestorAddrToIdHash;
    QHash<std::uint32_t, QString> moIdToCookieHash;
    QMultiHash<std::uint32_t, std::uint32_t> moRequestToStoreTally;
    QMultiHash<std::uint32_t, std::uint32_t> moStoreToRequestTally;
    QHash<RestoreKey, RestoreData> moRestoreCookieToRestoreDataHash;
    QHash<std::uint32_t, RestoreKey> moTempCookieToRestoreHash;
    QList<QPair<QString, Quarn::MsgHandlerPointer>> mtHandlers;
};

#endif
