#ifndef REPLICATION_CATALOGSTORE_SEARCH_SEARCHMANAGER_H
#define REPLICATION_CATALOGSTORE_SEARCH_SEARCHMANAGER_H

#include "replication/catalogstore/store/mdbrowser.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/lucenecomm.h"
#include "baselibrary/msg.h"
#include "baselibrary/threadcomms.h"
#include "baselibrary/xmllist.h"

#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>

// The search program's process object: it registers with the catalogue
// proxy of the master as this node's search handler and gives every search
// the proxy forwards a worker thread of its own (SearchAgent), which runs
// the query on the multi-index server and replies page by page.
//
// Searches and stops are taken only from the proxy this program registered
// with; a search refused while unregistered gets status 5. Everything here
// runs on the main thread; agents share nothing with it but their child
// entries.
class SearchManager : public Quarn::ChildManager {
public:
    static QString const CONTEXT_NAME;
    static QString const GROUP;
    static QString const TITLE;

    enum StatusE : int { eStatusMore = 2, eStatusFailed = 5, eStatusLast = 6, eStatusStopped = 68 };
    // The "dbstatus" of a failed search that could not reach the catalogue's
    // search server: the catalogue store watches its servers and is starting
    // it again.
    static constexpr int DB_STATUS_RESTARTING = 100;

    // One running agent: its thread and the proxy's request id it serves.
    class AgentInfo : public Quarn::ChildManager::Child {
    public:
        AgentInfo(std::uint32_t requestId, boost::shared_ptr<boost::thread> const& thread, QString const& name)
            : Child(thread, name, eDoNotFreeze, eDoNotShutdownOnExit), muiRequestId(requestId)
        {
        }
        std::uint32_t muiRequestId;
    };

    SearchManager();
    ~SearchManager() override;

    void run();
    Quarn::MsgResult handleSearchRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleCancelSearch(Quarn::Msg const& msg);

private:
    bool fromProxy(Quarn::Msg const& msg) const;

    boost::shared_ptr<Proxy> mpoProxy;
};

// One search: on its own thread and context, with its own connection to the
// multi-index server (kind 5). A requestor that is not on the master gets
// only its own machine's records; a clause list that does not close its own
// groups is refused before that restriction is added. Replies go to the
// forwarded request, at most 100 records a page; the last reply carries
// status 6 (or 5 on failure); an agent that is stopped sends no last reply,
// since the manager answers the stop. The "Requestor" peer ends the agent
// when the requestor goes. One thread.
class SearchAgent : public Quarn::ChildManager {
public:
    static unsigned const PAGE_SIZE = 100;

    SearchAgent(Quarn::Msg const& request, QString const& name, bool fromMaster);
    ~SearchAgent() override;

    // The thread's entry: a context of its own, then the body.
    void operator()();
    void body();

    Quarn::ThreadComms const& comms() const { return moComms; }

    // True when every group the clause list opens ("Expr(M|S|N)") is closed
    // ("Expr(E)") by the list itself, and none is closed before it opens.
    static bool groupsClosed(QString const& clauseList);
    // Limits the query to one machine's records.
    static void restrictToMachine(Quarn::LuceneComm::Command& command, QString const& machine);

private:
    Quarn::Msg moRequest;
    Quarn::ThreadComms moComms;
    bool mbFromMaster;
    bool mbStop;
};

#endif
