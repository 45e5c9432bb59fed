/*
 * Turns catalogue searches, adds and deletes into commands on one LuceneComm connection, using the
 * held condition for the waits. A slow client passes through selectIndex() and releaseIndex()
 * around its commands, while a fast one relies on the write selection made in connect(). A search
 * is a sequence: searchCommand() leaves the index open, the caller reads the results, then calls
 * closeIndex(). Waited writes are judged by writeDone(), queued ones by the refusals that a commit
 * or takeRefused() examines, and both paths can set mbWriteRefused.
 */
#include "replication/catalogstore/mddb.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"

namespace {

QString const LOG_SOURCE = QStringLiteral("Catalogstore");
QString const SEARCH_FIRST_OPEN = QStringLiteral("BS");
QString const WRITE_OPEN = QStringLiteral("BW");
QString const SEARCH_SECOND_OPEN = QStringLiteral("S");

#define MDDB_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

} // namespace

MdDb::MdDb() : muiPort(0), mbFast(false), mbSelected(false), mbWriteRefused(false) {}

// Members are initialised in declaration order, so moFields must stay declared before moOptions,
// and moOptions before the commands built from it. A failed connect() is not reported from here;
// the caller finds out through isConnected().
MdDb::MdDb(boost::shared_ptr<Quarn::MsgCondition> const& condition, MdDbIndexConfig const& config, unsigned int kind)
    : mtIndexes(config.indexes(kind)),
      muiPort(config.port(kind)),
      mbFast(!config.isSlow(kind)),
      mbSelected(false),
      mbWriteRefused(false),
      moOptions(moFields.fieldOptions(kind)),
      moSearchSelect(moOptions),
      moWriteSelect(moOptions),
      moSearchSelect2(moOptions),
      moLookupQuery(moOptions),
      moWork(moOptions)
{
    moSearchSelect.addIndexList(SEARCH_FIRST_OPEN + Quarn::LuceneComm::STANDARD_ANALYZER, mtIndexes);
    moWriteSelect.addIndexList(WRITE_OPEN, mtIndexes);
    moSearchSelect2.addIndexList(SEARCH_SECOND_OPEN + Quarn::LuceneComm::STANDARD_ANALYZER, mtIndexes);
    connect(condition);
}

MdDb::~MdDb()
{
    MDDB_TRACE(TraceDebug, << "+++ MdDb destructor");
    disconnect();
}

bool MdDb::connect(boost::shared_ptr<Quarn::MsgCondition> const& condition)
{
    // Stored before anything is sent, because the calls below wait on it; the failure path drops
    // it again, which is what makes isConnected() false.
    mpoCondition = condition;
    mbSelected = false;
    mbWriteRefused = false;
    // The refusals of writes of an earlier connection, which its caller
    // writes again.
    moComm.takeRefused();
    if (mpoCondition && moComm.connect(*mpoCondition, moOptions, muiPort, mbFast)) {
        // A fast connection's one selection, for writing: the server runs
        // nothing for a connection that has selected nothing.
        if (!mbFast || (moComm.indexSelectOwn(*mpoCondition, moWriteSelect) &&
                        moComm.lastStatus() == Quarn::LuceneComm::eStatusSuccess)) {
            MDDB_TRACE(TraceDebug, << "connected to metadata db");
            return true;
        }
        MDDB_TRACE(TraceAlways, << "IndexSelect command send failed" << joinedIndexes());
        // The socket is open at this point, but without its write selection a fast client cannot
        // work, so the connection is closed before the common failure path runs.
        moComm.disconnect(false);
    }
    MDDB_TRACE(TraceAlways, << "Failed to connect to metadata db" << joinedIndexes());
    if (Quarn::Log* const log = Quarn::Context::logging()) {
        log->initialiseMessage(LOG_SOURCE, eLogLevelFailure, Quarn::Log::Attributes())
            << QStringLiteral("Failed to connect to Metadata Store database %1s") << joinedIndexes();
        log->sendMessage();
    }
    mpoCondition.reset();
    return false;
}

bool MdDb::indexAndPort(boost::shared_ptr<Quarn::MsgCondition> const& condition, MdDbIndexConfig const& config,
                        unsigned int kind)
{
    MDDB_TRACE(TraceDebug, << "IN:" << "MdDb::indexAndPort");
    // Checked before any member changes, so a refused call leaves the working connection's port,
    // indexes and commands as they were.
    if (moComm.validConnection()) {
        MDDB_TRACE(TraceAlways, << "Unable to reset mddb index, already connected");
        return false;
    }
    unsigned int port = 0;
    QStringList indexes;
    // A null condition or an unknown kind also drops a condition left over from a connection that
    // has since broken, so the client then reads as not connected.
    if (!condition || !config.lookup(kind, port, indexes)) {
        mpoCondition.reset();
        return false;
    }
    mtIndexes = indexes;
    muiPort = port;
    moOptions = moFields.fieldOptions(kind);
    mbFast = !config.isSlow(kind);
    // Each command is replaced by one built from the new kind's options, which also drops the
    // earlier index lists and whatever a caller had put in moWork.
    for (Command* select : {&moSearchSelect, &moWriteSelect, &moSearchSelect2, &moLookupQuery, &moWork}) {
        *select = Command(moOptions);
    }
    moSearchSelect.addIndexList(SEARCH_FIRST_OPEN, mtIndexes);
    moWriteSelect.addIndexList(WRITE_OPEN, mtIndexes);
    moSearchSelect2.addIndexList(SEARCH_SECOND_OPEN, mtIndexes);
    return connect(condition);
}

// Opens the given selection on a slow client, closing an earlier one first, since searches and
// writes use different selections. On a fast client the argument is ignored and nothing is sent.
bool MdDb::selectIndex(Command const& select)
{
    if (!mpoCondition)
        return false;
    if (mbFast) {
        // The server keeps the indexes open.
        mbSelected = true;
        return true;
    }
    if (mbSelected)
        releaseIndex();
    if (!moComm.indexSelect(*mpoCondition, select, true) ||
        moComm.lastStatus() != Quarn::LuceneComm::eStatusSuccess) {
        MDDB_TRACE(TraceAlways, << "IndexSelect command send failed" << joinedIndexes());
        mbSelected = false;
        return false;
    }
    MDDB_TRACE(TraceVerbose, << "IndexSelect command succeeded");
    mbSelected = true;
    return true;
}

bool MdDb::releaseIndex()
{
    if (!mpoCondition)
        return false;
    // Having nothing to close counts as success, so callers may release twice or after a failed
    // selection.
    if (mbFast || !mbSelected)
        return true;
    // When the close fails the flag stays true, so the next selectIndex() or releaseIndex() tries
    // the close again.
    if (moComm.indexClose(*mpoCondition, true))
        mbSelected = false;
    return !mbSelected;
}

void MdDb::closeIndex() { releaseIndex(); }

// Reads the refusals without taking them, so after a commit that fails here their sequence numbers
// are still there for takeRefused(). Refusals with eStatusM are passed over.
bool MdDb::queuedWritesDone()
{
    for (Quarn::LuceneComm::Refusal const& refusal : moComm.refusals()) {
        if (refusal.status != Quarn::LuceneComm::eStatusM) {
            // The flag is cleared by connect(), so this trace is not repeated for each later check
            // on the same connection.
            if (!mbWriteRefused)
                MDDB_TRACE(TraceAlways, << "The server refused queued writes to" << joinedIndexes());
            mbWriteRefused = true;
            return false;
        }
    }
    return true;
}

bool MdDb::writeDone()
{
    Quarn::LuceneComm::Status const status = moComm.lastStatus();
    if (status == Quarn::LuceneComm::eStatusSuccess)
        return true;
    // A broken connection is not noted as a refusal: isValid() is already false then through
    // validConnection().
    if (status != Quarn::LuceneComm::eStatusM && moComm.validConnection()) {
        MDDB_TRACE(TraceAlways, << "The server refused a write to" << joinedIndexes());
        mbWriteRefused = true;
    }
    return false;
}

// On a failed send or a missing reply the index is released here. A reply whose status is not
// success also returns false but leaves the index open, so closeIndex() is due after that case
// too.
bool MdDb::searchCommand(Reply& reply, Command const& query, bool firstSelect)
{
    MDDB_TRACE(TraceDebug, << "searchCommand");
    if (!mpoCondition)
        return false;
    if (!selectIndex(firstSelect ? moSearchSelect : moSearchSelect2)) {
        MDDB_TRACE(TraceAlways, << "Failed to select metadata index " << joinedIndexes());
        return false;
    }
    if (!moComm.indexSearch(*mpoCondition, query)) {
        MDDB_TRACE(TraceAlways, << "Search command failed - " << query.toString());
        releaseIndex();
        return false;
    }
    if (!moComm.commandReply(*mpoCondition, reply)) {
        MDDB_TRACE(TraceAlways, << "select metadata index reply failed");
        releaseIndex();
        return false;
    }
    // The index stays open: the caller reads the pages, then closes it.
    return reply.status() == Quarn::LuceneComm::eStatusSuccess;
}

bool MdDb::searchResultList(QList<Reply>& results, Reply const& searchReply, bool requestOnDemand)
{
    if (!mpoCondition)
        return false;
    return moComm.searchResultList(*mpoCondition, results, searchReply, requestOnDemand);
}

unsigned int MdDb::searchResultsLeft(Reply const& searchReply)
{
    // Zero also stands for a client without a condition, so it does not by itself prove that the
    // last result was read.
    if (!mpoCondition)
        return 0;
    return moComm.searchResultsLeft(*mpoCondition, searchReply);
}

bool MdDb::reply(Reply& reply)
{
    if (!mpoCondition)
        return false;
    return moComm.reply(*mpoCondition, reply);
}

bool MdDb::addCommand(Command const& record)
{
    MDDB_TRACE(TraceDebug, << "addCommand");
    if (!mpoCondition)
        return false;
    if (!selectIndex(moWriteSelect)) {
        MDDB_TRACE(TraceAlways, << "Failed to select metadata index " << joinedIndexes());
        // Called for its side effect: if the server refused to open the index for writing, this
        // marks the client as having lost a write.
        writeDone();
        return false;
    }
    // writeDone() must read the status before releaseIndex(), whose close is a command of its own
    // and could replace that status.
    bool const sent = moComm.indexAdd(*mpoCondition, record, true) && writeDone();
    releaseIndex();
    return sent;
}

// Queues the record instead of waiting, which needs the selection a fast client made at connect; a
// slow client gets false. True means queued, not written: a later refusal shows up in
// takeRefused() under this sequence number.
bool MdDb::addCommand(std::uint64_t& sequence, Command const& record)
{
    MDDB_TRACE(TraceDebug, << "addCommand");
    if (!mpoCondition || !mbFast)
        return false;
    if (!moComm.indexAddQueued(*mpoCondition, record)) {
        MDDB_TRACE(TraceAlways, << "'Add record' command failed");
        return false;
    }
    // Read straight after queuing, before another command can move the number on.
    sequence = moComm.sequence();
    return true;
}

bool MdDb::deleteCommand(Command const& query)
{
    MDDB_TRACE(TraceDebug, << "deleteCommand");
    if (!mpoCondition)
        return false;
    if (!selectIndex(moWriteSelect)) {
        MDDB_TRACE(TraceAlways, << "Failed to select metadata index " << joinedIndexes());
        writeDone();
        return false;
    }
    // As in the waited add, the status is judged before the index is closed.
    bool const sent = moComm.indexDeleteQuery(*mpoCondition, query, true) && writeDone();
    releaseIndex();
    return sent;
}

bool MdDb::deleteCommand(std::uint64_t& sequence, Command const& query)
{
    MDDB_TRACE(TraceDebug, << "deleteCommand");
    if (!mpoCondition || !mbFast)
        return false;
    if (!moComm.indexDeleteQueryQueued(*mpoCondition, query)) {
        MDDB_TRACE(TraceAlways, << "'DeleteQuery' command failed");
        return false;
    }
    sequence = moComm.sequence();
    return true;
}

bool MdDb::noop(std::uint64_t& sequence)
{
    if (!mpoCondition)
        return false;
    if (!mbFast) {
        MDDB_TRACE(TraceAlways, << "Error: `false' failed.");
        return true;
    }
    bool const sent = moComm.indexNoop(*mpoCondition);
    sequence = moComm.sequence();
    return sent;
}

QList<std::uint64_t> MdDb::takeRefused()
{
    // Must come before the refusals are taken: taking empties the list, and a refused write would
    // then never reach mbWriteRefused, leaving isValid() true.
    queuedWritesDone();
    QList<std::uint64_t> taken;
    for (Quarn::LuceneComm::Refusal const& refusal : moComm.takeRefused())
        taken.append(refusal.sequence);
    return taken;
}

bool MdDb::commit()
{
    MDDB_TRACE(TraceDebug, << "IN:" << "MdDb::commit");
    bool result = false;
    // The order matters: the commit is sent and waited for, then its own status is read, and only
    // a confirmed commit goes on to the queued writes. A slow client gets false without anything
    // being sent.
    if (mbFast && mpoCondition)
        result = moComm.indexCommit(*mpoCondition, true) && writeDone() && queuedWritesDone();
    MDDB_TRACE(TraceDebug, << "OUT:" << "MdDb::commit" << result);
    return result;
}

bool MdDb::startCommit()
{
    return mbFast && mpoCondition && moComm.indexCommit(*mpoCondition, false);
}

bool MdDb::finishCommit()
{
    // Makes the same two checks as commit(), with commandComplete() supplying the wait that
    // startCommit() left out.
    return mbFast && mpoCondition && moComm.commandComplete(*mpoCondition) && writeDone() && queuedWritesDone();
}

// The mapping does not rise with the process level: 2 gives 6, 3 gives 4, and 5 gives 8, as do 0
// and negative levels.
int MdDb::serverTraceLevel(int processLevel)
{
    switch (processLevel) {
    case 1:
    case 2:
        return 6;
    case 3:
    case 4:
        return 4;
    default:
        return 8;
    }
}

bool MdDb::traceLevel(int processLevel)
{
    int const mapped = serverTraceLevel(processLevel);
    MDDB_TRACE(TraceDebug, << "IN:" << "MdDb::traceLevel" << "Current trace level" << processLevel
                           << "lucene trace will be set to" << mapped);
    bool result = false;
    if (mpoCondition) {
        Command level;
        level.addField(QStringLiteral("TraceLevel"), QString::number(mapped), QString());
        result = moComm.indexTraceLevel(*mpoCondition, level) &&
                 moComm.lastStatus() == Quarn::LuceneComm::eStatusSuccess;
    }
    MDDB_TRACE(TraceDebug, << "OUT:" << "MdDb::traceLevel" << result);
    return result;
}

// Hands out one shared work command and clears it on each call, so a reference kept from an
// earlier call loses its contents. Send one record before asking for the next.
MdDb::Command& MdDb::command()
{
    moWork.clear();
    return moWork;
}

// Finds the newest version record of one object in one store. The output arguments are written
// only after the required fields were found, so on false they keep the caller's values. On a slow
// client the selection made here closes an index that an earlier search left open, so finish
// reading that search first.
bool MdDb::previousObjectInfo(std::uint64_t& familyId, bool& resynced, std::uint64_t& eventSequence, QString& path,
                              std::uint32_t storeId, QString const& objectId)
{
    if (!mpoCondition)
        return false;
    moLookupQuery.clear();
    moLookupQuery.addField(QStringLiteral("RecordType"), static_cast<unsigned int>(MdDbFields::eVersion), QString());
    moLookupQuery.addField(QStringLiteral("StoreId"), static_cast<unsigned int>(storeId), QString());
    moLookupQuery.addField(QStringLiteral("ObjId"), objectId, QString());
    // With records numbered 7, 9 and 12 for the object, the reverse sort puts 12 first, and the
    // limit of one result returns just that record.
    moLookupQuery.addSort(QStringLiteral("EventSeqNum"), Quarn::LuceneComm::SORT_REVERSE);
    moLookupQuery.resultsPerPage(1);
    moLookupQuery.maximumResults(1);
    moLookupQuery.addReturn();
    MDDB_TRACE(TraceVerbose, << "Request to get unique id" << moLookupQuery.toString());
    if (!selectIndex(moSearchSelect)) {
        MDDB_TRACE(TraceAlways, << "Failed to select metadata index " << joinedIndexes());
        return false;
    }
    Reply reply;
    if (!moComm.indexSearch(*mpoCondition, moLookupQuery) || !moComm.commandReply(*mpoCondition, reply) ||
        reply.status() != Quarn::LuceneComm::eStatusSuccess) {
        MDDB_TRACE(TraceAlways, << "metadata unique id search failed");
        releaseIndex();
        return false;
    }
    // No match also returns false, so only the trace tells an object without an earlier version
    // from a failed search.
    if (reply.matches() == 0) {
        MDDB_TRACE(TraceAlways, << "Failed to find previous object info");
        releaseIndex();
        return false;
    }
    MDDB_TRACE(TraceDebug, << "Got" << reply.matches() << "results");
    QList<Reply> results;
    // The empty check protects first() below, which QList does not allow on an empty list.
    if (!moComm.searchResultList(*mpoCondition, results, reply, true) || results.isEmpty()) {
        MDDB_TRACE(TraceAlways, << "Failed to get previous object info");
        releaseIndex();
        return false;
    }
    Reply const& first = results.first();
    bool found = true;
    QString const family = first.field(&found, QStringLiteral("FamilyId"));
    // The same flag is passed to each field() call, so its value is folded into `all` before the
    // next call can overwrite it.
    bool all = found;
    QString const sequence = first.field(&found, QStringLiteral("EventSeqNum"));
    all = all && found;
    QString const location = first.field(&found, QStringLiteral("FileLocation"));
    all = all && found;
    QString const name = first.field(&found, QStringLiteral("FileName"));
    all = all && found;
    if (!all) {
        MDDB_TRACE(TraceAlways, << "Failed to extract previous object");
        releaseIndex();
        return false;
    }
    // Not one of the required fields: a record without it is accepted and counts as not resynced.
    QString const resyncedText = first.field(&found, QStringLiteral("VersionResynced"));
    // Written as the text "T", or as the client's padded boolean.
    resynced = found && (resyncedText == QStringLiteral("T") || resyncedText == Command::padBoolean(true));
    MDDB_TRACE(TraceVerbose, << "got family id" << family);
    // QString::toULongLong() gives 0 for text that is not a number, and the return value stays
    // true in that case.
    familyId = family.toULongLong();
    eventSequence = sequence.toULongLong();
    // The separator is added unconditionally: location "/data/docs" and name "a.txt" give
    // "/data/docs/a.txt".
    path = location + QLatin1Char('/') + name;
    releaseIndex();
    return true;
}

// Adds one item per reply, built from its field clauses; clauses of other types are skipped, and a
// reply without clauses still adds an empty item. Unless `keep` is set, the caller's list is
// emptied afterwards.
void MdDb::resultsToXml(Quarn::XmlList& out, QList<Reply>& results, QString const& itemName, bool keep)
{
    for (Reply const& result : results) {
        Quarn::XmlList item;
        item.clear();
        if (result.firstClause()) {
            // firstClause() already stands on a clause, so the body runs before nextClause();
            // testing nextClause() first would skip that clause.
            do {
                if (result.clauseType() == Quarn::LuceneComm::eClauseField)
                    item.set(result.clauseValue(0), result.clauseValue(1), Quarn::XmlList::eSetCreate);
            } while (result.nextClause());
        }
        out.set(itemName, item, Quarn::XmlList::eSetCreate);
    }
    if (!keep)
        results.clear();
}

void MdDb::disconnect()
{
    if (moComm.validConnection() && mpoCondition) {
        MDDB_TRACE(TraceDebug, << "Disconnecting");
        moComm.disconnect(false);
    }
    // Cleared even when the connection had already broken, so the call can be repeated.
    // mbWriteRefused is left alone until the next connect().
    mpoCondition.reset();
    mbSelected = false;
}
