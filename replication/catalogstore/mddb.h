#ifndef REPLICATION_CATALOGSTORE_MDDB_H
#define REPLICATION_CATALOGSTORE_MDDB_H

#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/mddbindexconfig.h"

#include "baselibrary/lucenecomm.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/xmllist.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <cstdint>

// The catalogue's client of one search-index database: which index
// directories the database has, which server port it lives on, and whether
// the connection works in fast mode (the server keeps the indexes open;
// adds and deletes may be queued, commits are explicit) or slow mode (every
// command is bracketed by an open and a close of the indexes).
//
// Every wait on the server is made with the caller's condition; while no
// condition is held (never connected, a failed connect, after disconnect)
// every operation fails at once without touching the network. In slow mode
// `mbSelected` is true exactly while this client has the indexes open on the
// server. A fast client selects its indexes for writing once, as it
// connects, and the server keeps that selection for the connection's life:
// what it writes goes where it selected, whatever other clients of the
// server select.
//
// A write the server could not carry out (a refusal of a command that was
// not malformed: no index open for writing, an index it cannot write)
// leaves `mbWriteRefused` set until the next connect, and the client counts
// as lost (isValid() false): its caller reconnects and writes again, as
// after a server that ended. No lock: one thread uses an object.
class MdDb {
public:
    using Reply = Quarn::LuceneComm::Reply;
    using Command = Quarn::LuceneComm::Command;

    MdDb();
    MdDb(boost::shared_ptr<Quarn::MsgCondition> const& condition, MdDbIndexConfig const& config, unsigned int kind);
    ~MdDb();
    MdDb(MdDb const&) = delete;
    MdDb& operator=(MdDb const&) = delete;

    // Connects a client built unconnected; refused while connected.
    bool indexAndPort(boost::shared_ptr<Quarn::MsgCondition> const& condition, MdDbIndexConfig const& config,
                      unsigned int kind);

    bool searchCommand(Reply& reply, Command const& query, bool firstSelect);
    bool searchResultList(QList<Reply>& results, Reply const& searchReply, bool requestOnDemand);
    unsigned int searchResultsLeft(Reply const& searchReply);
    bool reply(Reply& reply);
    bool addCommand(Command const& record);
    bool addCommand(std::uint64_t& sequence, Command const& record);
    bool deleteCommand(Command const& query);
    bool deleteCommand(std::uint64_t& sequence, Command const& query);
    bool noop(std::uint64_t& sequence);
    // The sequence numbers of queued adds and deletes that the server
    // refused, as far as later waits have seen their replies; forgotten once
    // taken. A refusal of one that was not malformed is a refused write.
    QList<std::uint64_t> takeRefused();
    // Queued adds and deletes gather before they go to the server
    // (LuceneComm::holdQueued).
    void holdQueued(bool hold) { moComm.holdQueued(hold); }
    // Waits for replies watch the socket before they sleep
    // (LuceneComm::watchReplies): for searches a person waits for.
    void watchReplies(bool watch) { moComm.watchReplies(watch); }
    // True once the server confirmed the commit and had carried out every
    // queued write before it (malformed ones aside); a server without the
    // index selected refuses it.
    bool commit();
    // The two halves of commit(): the commit sent without a wait, then the
    // wait for its confirmation (true once the server confirmed it), so that
    // the commits of several servers run side by side. Nothing may be sent
    // on this connection between the two.
    bool startCommit();
    bool finishCommit();
    bool releaseIndex();
    void closeIndex();
    bool traceLevel(int processLevel);
    Command& command();
    bool previousObjectInfo(std::uint64_t& familyId, bool& resynced, std::uint64_t& eventSequence, QString& path,
                            std::uint32_t storeId, QString const& objectId);
    static void resultsToXml(Quarn::XmlList& out, QList<Reply>& results, QString const& itemName, bool keep);
    void disconnect();

    bool isConnected() const { return static_cast<bool>(mpoCondition); }
    // Connected, the server's connection still works, and the server has
    // carried out every write it was sent (see the class comment).
    bool isValid() const { return mpoCondition && moComm.validConnection() && !mbWriteRefused; }
    bool isFast() const { return mbFast; }
    unsigned int port() const { return muiPort; }
    QStringList const& indexes() const { return mtIndexes; }
    // The server's level for a process trace level.
    static int serverTraceLevel(int processLevel);

private:
    bool connect(boost::shared_ptr<Quarn::MsgCondition> const& condition);
    bool selectIndex(Command const& select);
    // The status of the last write waited for: true when the server carried
    // it out; otherwise notes a refused write, unless the command was
    // malformed or the connection failed.
    bool writeDone();
    // After a commit: false, noting a refused write, when the server refused
    // a queued write that was not malformed since the refusals were last
    // taken.
    bool queuedWritesDone();
    QString joinedIndexes() const { return mtIndexes.join(QLatin1Char(',')); }

    Quarn::LuceneComm moComm;
    QStringList mtIndexes;
    unsigned int muiPort;
    bool mbFast;
    bool mbSelected;
    bool mbWriteRefused;
    MdDbFields moFields;
    Quarn::LuceneComm::FieldOptions moOptions;
    Command moSearchSelect;
    Command moWriteSelect;
    Command moSearchSelect2;
    Command moLookupQuery;
    Command moWork;
    boost::shared_ptr<Quarn::MsgCondition> mpoCondition;
};

#endif
