/*
 * Runs the catalogue searches that the proxy forwards to this node. The manager installs its
 * message handlers, waits for the node warden and then starts one thread with its own SearchAgent
 * for each accepted request. The agent works in a context of its own, queries the index and
 * replies page by page to the original message, so results do not pass through the manager. A stop
 * request goes to the manager, which shuts down the agent with the same request id and answers for
 * it. A search whose requestor is not on the master's machine is limited to the requestor's own
 * machine.
 */
#include "replication/catalogstore/search/searchmanager.h"

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mddbindexconfig.h"

#include "baselibrary/context.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/log.h"
#include "baselibrary/packbuffer.h"
#include "baselibrary/results.h"
#include "baselibrary/trace.h"

#include <boost/make_shared.hpp>
#include <boost/thread.hpp>

#define SEARCH_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

QString const SearchManager::CONTEXT_NAME = QStringLiteral("MetadataSearchName");
QString const SearchManager::GROUP = QStringLiteral("CatalogStore");
QString const SearchManager::TITLE = QStringLiteral("Metadata Store Search");

namespace {

QString const SEARCH = QStringLiteral("CatalogProxySearch");
QString const STOP = QStringLiteral("CatalogProxyStopSearch");
QString const RESULT = QStringLiteral("CatalogProxyResult");
QString const CATEGORY = QStringLiteral("Catalogstore");
QString const PROCESS_NAME = QStringLiteral("Metadata Store search");

// Writes a change of the process state to the system log, and does nothing when the context has no
// log.
void stateLog(LogProcessStateE state)
{
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging == nullptr)
        return;
    logging->initialiseStateLogging(CATEGORY, PROCESS_NAME, state);
    logging->sendMessage();
}

// The common head of every reply: the request id the answer belongs to, and a status. The agent
// later overwrites the status in the same list through eSetModify.
XmlList resultList(std::uint32_t requestId, int status)
{
    XmlList list;
    list.clear();
    list.set(QStringLiteral("RequestorId"), static_cast<unsigned>(requestId), XmlList::eSetModify);
    list.set(QStringLiteral("status"), status, XmlList::eSetModify);
    return list;
}

// An address without a machine name is taken to mean this machine. The comparison with the master
// and the machine clause both go through here, so the two agree on whose search it is.
Quarn::MachineName machineOf(MsgAddress const& address)
{
    Quarn::MachineName machine = address.machine();
    if (machine.fullName().isEmpty())
        machine = Quarn::Context::machineName();
    return machine;
}

} // namespace

// ---- SearchManager -------------------------------------------------------------

SearchManager::SearchManager() = default;

SearchManager::~SearchManager() = default;

// False while there is no proxy object, so a handler that has passed this test may use mpoProxy
// without checking it again.
bool SearchManager::fromProxy(Msg const& msg) const
{
    return mpoProxy && mpoProxy->isProxy(msg.source());
}

// The proxy object is made before the handlers that use it, and at the end the handlers are
// removed before it is released. If the wait for the warden fails, the main wait is skipped and
// the same teardown runs.
void SearchManager::run()
{
    stateLog(eLogProcessStarting);
    initialize(CMStarting, eDoNotHonorHubShutdown);
    addPeer(boost::make_shared<Child>(QStringLiteral("Parent"), Quarn::Context::parentAddress(), Child::eDoNotWaitForExit,
                                      Child::eDoNotFreeze, Child::eShutdownOnExit),
            false);
    mpoProxy = boost::make_shared<Proxy>(*this);
    addMsgHandler(SEARCH, boost::make_shared<Quarn::MsgHandlerFunction>(
                              [this](Msg const& msg) { return handleSearchRequest(msg); }));
    addMsgHandler(STOP, boost::make_shared<Quarn::MsgHandlerFunction>(
                            [this](Msg const& msg) { return handleCancelSearch(msg); }));
    SEARCH_TRACE(TraceNormal, << "Wait for the node manager to become ready");
    auto const warden = boost::make_shared<Child>(QStringLiteral("NodeWarden"),
                                                  MsgAddress(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                                                  Child::eDoNotWaitForExit, Child::eDoNotFreeze,
                                                  Child::eDoNotShutdownOnExit);
    addPeer(warden, false);
    if (waitForReady(warden)) {
        // The warden is a peer only for the wait. It is removed before the process reports itself
        // started and ready.
        removePeer(warden);
        stateLog(eLogProcessStarted);
        contextReady();
        ConditionDone done(*this);
        Msg::wait(done, -1);
    }
    SEARCH_TRACE(TraceNormal, << "Search manager exiting");
    removeMsgHandler(SEARCH);
    removeMsgHandler(STOP);
    mpoProxy.reset();
    release();
    stateLog(eLogProcessShutdown);
}

// Checks the sender, then hands the search to a new thread and returns without waiting for it, so
// a long search does not hold up later requests or a stop.
MsgResult SearchManager::handleSearchRequest(Msg const& msg)
{
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    // Only the proxy forwards searches; a requestor's address in a message
    // from anyone else would lift the machine restriction.
    if (!fromProxy(msg)) {
        SEARCH_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    unsigned requestId = 0;
    msg.body().get(requestId, QStringLiteral("RequestorId"));
    // The proxy is not registered before its start has finished or once the manager is stopping.
    // The request is answered as failed, so the requestor is not left waiting for results.
    if (!mpoProxy->registered()) {
        msg.reply(RESULT, resultList(requestId, eStatusFailed));
        SEARCH_TRACE(TraceAlways, << (state() == CMStopping ? "Metadata search, shutting down"
                                                            : "Metadata search, waiting for proxy to start"));
        return Quarn::eMsgResultHandled;
    }
    QString const name = QStringLiteral("mds-searchagent-") + nextId();
    XmlList address;
    msg.body().get(address, QStringLiteral("RequestorAddr"));
    MsgAddress const requestor(address);
    // A requestor without a valid address does not count as the master's, so its search gets the
    // machine restriction.
    bool const fromMaster = requestor.isValid() && machineOf(requestor) == mpoProxy->master();
    auto const agent = boost::make_shared<SearchAgent>(msg, name, fromMaster);
    // The lambda holds its own shared pointer, which keeps the agent alive for as long as the
    // thread runs. AgentInfo receives the thread, the request id and the name, but not the agent
    // itself.
    auto const thread = boost::make_shared<boost::thread>([agent] { (*agent)(); });
    addChild(boost::make_shared<AgentInfo>(requestId, thread, name));
    return Quarn::eMsgResultHandled;
}

// Answers with the stopped status whether or not an agent was found, since the search may already
// have ended. Request id 0 names no search and is dropped without an answer.
MsgResult SearchManager::handleCancelSearch(Msg const& msg)
{
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    if (!fromProxy(msg)) {
        SEARCH_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    unsigned requestId = 0;
    msg.body().get(requestId, QStringLiteral("RequestorId"));
    if (requestId == 0)
        return Quarn::eMsgResultHandled;
    // Once the manager itself is stopping, the agents are not looked up here, but the stop is
    // still answered.
    if (state() != CMStopping) {
        for (ChildPointer const& child : childList()) {
            auto const agent = boost::dynamic_pointer_cast<AgentInfo>(child);
            if (!agent || agent->muiRequestId != requestId)
                continue;
            SEARCH_TRACE(TraceDebug, << "Found search agent id" << requestId);
            if (!agent->address().isValid())
                continue;
            SEARCH_TRACE(TraceNormal, << "Sending shutdown to search agent, id" << requestId);
            agent->shutdown();
            break;
        }
    }
    msg.reply(RESULT, resultList(requestId, eStatusStopped));
    return Quarn::eMsgResultHandled;
}

// ---- SearchAgent ---------------------------------------------------------------

SearchAgent::SearchAgent(Msg const& request, QString const& name, bool fromMaster)
    : moRequest(request), moComms(name), mbFromMaster(fromMaster), mbStop(false)
{
}

SearchAgent::~SearchAgent() = default;

// The thread's entry point. The body runs in a context of its own under the agent's name; if that
// context cannot be run, the link object is told so.
void SearchAgent::operator()()
{
    bool const ran = Quarn::Context::run([this] { body(); }, Quarn::Context::eContextAttached,
                                         Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eWaitForDisconnect,
                                         moComms.name(), QString(), QString());
    if (!ran)
        moComms.failed();
}

// Tells whether each group opened in a clause list is closed again. After a comma, "Expr("
// followed by E closes a group and any other letter opens one. "a,Expr(M),b,Expr(E)" goes to depth
// 1 and back to 0, so the result is true; without its last part it stays at 1 and is false.
bool SearchAgent::groupsClosed(QString const& clauseList)
{
    int depth = 0;
    bool quoted = false;
    for (qsizetype i = 0; i < clauseList.size(); ++i) {
        QChar const c = clauseList[i];
        if (quoted) {
            // Inside quotes a backslash takes the next character with it, so an escaped quote does
            // not end the text. Commas and "Expr(" within quotes are plain data and do not change
            // the depth.
            if (c == u'\\')
                ++i;
            else if (c == u'"')
                quoted = false;
            continue;
        }
        if (c == u'"') {
            quoted = true;
            continue;
        }
        if (c != u',' || !clauseList.mid(i + 1, 5).startsWith(QLatin1String("Expr(")))
            continue;
        // The comma is at i and "Expr(" fills the next five places, so the letter is at i + 6. If
        // the text ends before it, the null character counts as an opening and the list is refused
        // as unclosed.
        QChar const kind = i + 6 < clauseList.size() ? clauseList[i + 6] : QChar();
        if (kind == u'E') {
            // A close with nothing open fails at once. ",Expr(E),Expr(M)" has one of each, but the
            // depth drops to -1 first; comparing totals at the end would let it through.
            if (--depth < 0)
                return false;
        } else {
            ++depth;
        }
    }
    return depth == 0 && !quoted;
}

// Adds the machine as a mandatory group of its own after the clauses already present. It has to
// follow fromXml, which fills the command, and the groupsClosed test, which makes sure the new
// group stands at the outermost level.
void SearchAgent::restrictToMachine(Quarn::LuceneComm::Command& command, QString const& machine)
{
    command.mustContainClauseList();
    command.addField(QStringLiteral("Machine"), machine, QString());
    command.endClauseList();
}

// Links the agent, runs the search and sends the closing reply. Without a link it returns at once,
// as there is nothing to reply on or to disconnect.
void SearchAgent::body()
{
    SEARCH_TRACE(TraceNormal, << "Starting search agent");
    if (!moComms.connect(Quarn::Log::eProxyThroughParent))
        return;
    XmlList const& request = moRequest.body();
    XmlList address;
    request.get(address, QStringLiteral("RequestorAddr"));
    MsgAddress const requestor(address);
    unsigned requestId = 0;
    request.get(requestId, QStringLiteral("RequestorId"));
    // From here a stop for this request reaches the agent.
    SEARCH_TRACE(TraceNormal, << "Search agent linked, request id" << requestId);
    initialize(CMRunning, eDoNotHonorHubShutdown);
    // The requestor is added as a peer with eShutdownOnExit, so that the agent does not go on
    // searching for a requestor that has gone.
    if (requestor.isValid())
        addPeer(boost::make_shared<Child>(QStringLiteral("Requestor"), requestor, Child::eDoNotWaitForExit,
                                          Child::eDoNotFreeze, Child::eShutdownOnExit),
                false);
    // The status starts as failed and is changed only when pages are sent or the search completes,
    // so an early return from the block below reports a failure without setting anything.
    XmlList results = resultList(requestId, SearchManager::eStatusFailed);
    Quarn::PackBuffer page;
    bool havePage = false;
    XmlList commandList;
    // The search runs in a lambda called on the spot. A return inside it leaves only the search,
    // and the closing reply, release and disconnect below still run. The index is also destroyed
    // before the context is released.
    [&] {
        if (!request.get(commandList, QStringLiteral("command")) || !commandList.isValid()) {
            SEARCH_TRACE(TraceAlways, << "Invalid search command");
            return;
        }
        MdDbIndexConfig const config;
        MdDb index(boost::make_shared<ConditionDone>(*this), config, eMultiDb);
        if (!index.isValid()) {
            SEARCH_TRACE(TraceAlways, << "Failed to connect to db");
            results.set(QStringLiteral("dbstatus"), SearchManager::DB_STATUS_RESTARTING, XmlList::eSetModify);
            if (Quarn::Log* const logging = Quarn::Context::logging()) {
                logging->initialiseMessage(CATEGORY, eLogLevelFailure, Quarn::Log::Attributes())
                    << QStringLiteral("Search agent failed to connect to database %1s") << index.indexes().join(u',');
                logging->sendMessage();
            }
            return;
        }
        index.watchReplies(true);
        // A reference to the index's own command, so the clauses and page size set below change
        // that object directly.
        Quarn::LuceneComm::Command& command = index.command();
        if (!command.fromXml(commandList)) {
            SEARCH_TRACE(TraceAlways, << "Invalid search command");
            index.disconnect();
            return;
        }
        // A search from the master's machine runs without the machine clause and is recorded in
        // the system log. Every other search goes through the group test and the restriction.
        if (mbFromMaster) {
            if (Quarn::Log* const logging = Quarn::Context::logging()) {
                Quarn::Log::Attributes attributes;
                attributes.append(qMakePair(QStringLiteral("Immutable"), QString()));
                logging->initialiseMessage(CATEGORY, eLogLevelNotice, attributes)
                    << QStringLiteral("Search request received from main ui %1p") << Quarn::PlainText(command.toString());
                logging->sendMessage();
            }
        } else {
            // A group the requestor left open would take the machine clause
            // in, and the restriction with it.
            if (!groupsClosed(command.clauseList())) {
                SEARCH_TRACE(TraceAlways, << "Refused search with unclosed clause groups" << command.clauseList());
                index.disconnect();
                return;
            }
            restrictToMachine(command, machineOf(requestor).fullName());
        }
        // Set after fromXml, so that a page size in the request does not replace this one.
        command.resultsPerPage(PAGE_SIZE);
        Quarn::LuceneComm::Reply reply;
        if (!index.searchCommand(reply, command, true)) {
            SEARCH_TRACE(TraceAlways, << "Failed to send index search command");
            if (!index.isValid())
                results.set(QStringLiteral("dbstatus"), SearchManager::DB_STATUS_RESTARTING, XmlList::eSetModify);
        } else if (reply.status() != Quarn::LuceneComm::eStatusSuccess) {
            results.set(QStringLiteral("dbstatus"), static_cast<int>(reply.status()), XmlList::eSetModify);
        } else {
            // The hit count is set before the first page goes out, and it stays in the list for
            // all later replies.
            results.set(QStringLiteral("MetadataSearchHits"), reply.matches(), XmlList::eSetModify);
            // Pages are sent from here only while more follow. With three pages, the first two go
            // out with the status for more, and the third stays in page for the closing reply,
            // which carries the last status. With no hits the loop is not entered, and the closing
            // reply has a count of 0 and an empty page.
            while (index.searchResultsLeft(reply) > 0) {
                QList<Quarn::LuceneComm::Reply> records;
                if (!index.searchResultList(records, reply, true)) {
                    SEARCH_TRACE(TraceAlways, << "Failed to send index search command");
                    mbStop = true;
                    break;
                }
                page.reset();
                Quarn::Results::pack(page, records);
                havePage = true;
                if (index.searchResultsLeft(reply) > 0) {
                    results.set(QStringLiteral("status"), static_cast<int>(SearchManager::eStatusMore),
                                XmlList::eSetModify);
                    moRequest.reply(RESULT, page.messageBuffer(), results);
                    page.reset();
                    havePage = false;
                }
                if (mbStop)
                    break;
            }
            // A walk that was cut short must not be reported as complete, so the last status is
            // set only when mbStop is clear.
            if (!mbStop)
                results.set(QStringLiteral("status"), static_cast<int>(SearchManager::eStatusLast),
                            XmlList::eSetModify);
        }
        index.closeIndex();
        index.disconnect();
    }();
    if (!havePage)
        page.reset();
    // An agent told to stop sends nothing more: the manager answers the stop
    // for it. Its own last reply travels on this thread's link, not the
    // manager's, so it could reach the proxy before that answer and be passed
    // on as a failure of the search the requestor had stopped.
    if (state() != CMStopping)
        moRequest.reply(RESULT, page.messageBuffer(), results, Quarn::eMsgDoNotCompress, true);
    // Runs for a stopped agent as well. The context gives up its peers and handlers while the link
    // still exists, and the link is closed last.
    release();
    moComms.disconnect();
}
