/*
 * Decides whether the policies protecting one store still meet their recovery point objectives. A
 * reset loads the rules, copies out the table of operations and places a cursor on it. The check
 * then walks that cursor with nextOp, asks the index once per policy for its snapshot record, and
 * gathers the policies that miss their objective in mqNotMet. From those it selects the one with
 * the largest retention, which policyInfo hands out. The walk uses up the cursor, so each check
 * needs its own reset. A database error or an unreadable operation gives the same false result as
 * a missed objective, and walkFailed tells the unreadable operation apart.
 */
#include "replication/catalogstore/rpoCheck.h"

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/mddbindexconfig.h"
#include "replication/catalogstore/mdevent.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"

#include <QDateTime>

#include <boost/make_shared.hpp>

#include <cstring>

// The operands start with their own <<, because the macro passes them on as a piece of a stream
// expression. A comma outside parentheses would split them into a further macro argument.
#define RPO_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

QString const LOG_SOURCE = QStringLiteral("Catalogstore");
QString const NONE;
unsigned const POLICY_SNAPSHOT = 3;
unsigned const RETENTION_KIND = 6;

// Sends one message to the system log, or does nothing when the context has no log. The fold
// streams the values from left to right after the text, so they must be given in the order of the
// placeholders: with a replay id of 7, "%1i" is followed by 7.
template <typename... Values>
void logEntry(LogLevelE level, QString const& text, Values const&... values)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    Quarn::Log& entry = log->initialiseMessage(LOG_SOURCE, level, Quarn::Log::Attributes()) << text;
    (void)(entry << ... << values);
    log->sendMessage();
}

} // namespace

// The cursor starts at the end of the empty table, so nextOp returns false until a reset has
// loaded something. This relies on mtSnapshotOps being declared before moPolicy, since members are
// built in the order of their declaration.
RpoCheck::RpoCheck()
    : muiReplayId(0), muiRuleSet(0), moPolicy(mtSnapshotOps.constEnd()), mbValid(false), mbNoSnapshotOps(false),
      mbWalkFailed(false)
{
}

RpoCheck::RpoCheck(unsigned replayId, unsigned ruleSet) : RpoCheck()
{
    reset(replayId, ruleSet);
}

RpoCheck::RpoCheck(MdEvent const& event) : RpoCheck()
{
    reset(event);
}

RpoCheck::~RpoCheck() = default;

// Traces its arguments and accepts whatever it is given. A null operation is traced as type 0 with
// id 0 and is not dereferenced.
bool RpoCheck::checkOp(unsigned policyId, boost::shared_ptr<DisDataOp> const& op)
{
    RPO_TRACE(TraceDebug, << "IN:" << "RpoCheck::checkOp" << "Policy id:" << policyId << "Data op type:"
                          << (op ? static_cast<int>(op->type()) : 0) << "Data op name:" << (op ? op->name() : NONE)
                          << "Data op id:" << (op ? op->operationId() : 0u));
    return true;
}

// Unsigned seconds last until the year 2106. Virtual, so that a derived class can supply a fixed
// time.
unsigned RpoCheck::currentTime() const
{
    return static_cast<unsigned>(QDateTime::currentSecsSinceEpoch());
}

bool RpoCheck::reset(MdEvent const& event)
{
    return reset(event.storeId(), event.ruleSet());
}

bool RpoCheck::reset(unsigned replayId, unsigned ruleSet)
{
    RPO_TRACE(TraceDebug, << "IN:" << "RpoCheck::reset" << "replay id:" << replayId << "ruleset:" << ruleSet);
    // Zero ids are only traced here. The state is still cleared and the ids stored, and loadRules
    // then refuses them, so reset returns false with an empty table.
    if (replayId == 0 || ruleSet == 0)
        RPO_TRACE(TraceAlways, << "0 < uiReplayId && 0 < uiRuleSet");
    mbValid = false;
    mbNoSnapshotOps = false;
    mbWalkFailed = false;
    muiReplayId = replayId;
    muiRuleSet = ruleSet;
    moSelected = PolicyDetails();
    mqNotMet.clear();
    mtSnapshotOps.clear();
    // Clearing the table invalidates iterators into it, so the cursor must be set again before any
    // path can return. Otherwise a nextOp after a failed load would compare and follow a stale
    // iterator.
    moPolicy = mtSnapshotOps.constEnd();
    if (!loadRules()) {
        RPO_TRACE(TraceAlways, << "Failed to load rules in reset");
        return false;
    }
    mbValid = loadPolicies();
    return mbValid;
}

// The rule set is loaded first because loadMachine is told through newRules what that load
// reported. Both must succeed before replayToPolicies and snapshotTable are asked for anything.
bool RpoCheck::loadRules()
{
    if (muiReplayId == 0 || muiRuleSet == 0) {
        RPO_TRACE(TraceAlways, << "RpoCheck invalid values, replay id:" << muiReplayId << "ruleset:" << muiRuleSet);
        return false;
    }
    bool newRules = false;
    if (!moRules.loadRules(muiRuleSet, newRules)) {
        RPO_TRACE(TraceAlways, << "Failed to load rules, ruleset:" << muiRuleSet);
        return false;
    }
    if (!moRules.loadMachine(muiReplayId, newRules)) {
        RPO_TRACE(TraceAlways, << "Failed to load machine, replay id:" << muiReplayId);
        return false;
    }
    return true;
}

// Keeps the rule nextOp depends on: whenever moPolicy is not at the end, moOperation points at an
// existing operation of that policy. Call it after each move of moPolicy.
void RpoCheck::startPolicy()
{
    // Policies without operations are passed over.
    while (moPolicy != mtSnapshotOps.constEnd() && moPolicy->isEmpty())
        ++moPolicy;
    if (moPolicy != mtSnapshotOps.constEnd())
        moOperation = moPolicy->constBegin();
}

bool RpoCheck::loadPolicies()
{
    mqReplayPolicies.clear();
    moRules.replayToPolicies(mqReplayPolicies, muiReplayId);
    if (mqReplayPolicies.isEmpty()) {
        RPO_TRACE(TraceAlways, << "mqReplayPolicies.size()");
        RPO_TRACE(TraceAlways, << "Unable to find any policy ids for replay" << muiReplayId);
        return false;
    }
    // The iterators must come from the member itself and be taken after this assignment, which
    // invalidates earlier ones. If no policy was found above, the table stays empty and the cursor
    // stays at its end.
    mtSnapshotOps = moRules.snapshotTable();
    moPolicy = mtSnapshotOps.constBegin();
    bool const ready = moPolicy != mtSnapshotOps.constEnd() && !moPolicy->isEmpty();
    startPolicy();
    bool ownOperation = false;
    // The table can hold policies that do not protect this store, so only the store's own ids
    // count here. If the store has policies 4 and 9 and the table has operations for 5 alone,
    // mbNoSnapshotOps becomes true.
    for (unsigned const policy : mqReplayPolicies) {
        auto const found = mtSnapshotOps.constFind(policy);
        ownOperation = ownOperation || (found != mtSnapshotOps.constEnd() && !found->isEmpty());
    }
    mbNoSnapshotOps = !ownOperation;
    return ready;
}

// Steps through the whole table and returns just the operations of policies that protect this
// store. The outputs are also written for entries that are passed over, so after a false return
// they may hold an operation of some other policy and must not be used.
bool RpoCheck::nextOp(unsigned& policyId, boost::shared_ptr<DisDataOp>& op)
{
    RPO_TRACE(TraceDebug, << "IN:" << "RpoCheck::nextOp");
    for (;;) {
        if (moPolicy == mtSnapshotOps.constEnd())
            return false;
        policyId = moPolicy.key();
        RPO_TRACE(TraceDebug, << "nextOp policy id =" << policyId);
        op = moOperation.value();
        // The cursor moves on before the policy is tested, so a skipped operation cannot be read
        // again. The operations of one policy come out one after another, which check() needs in
        // order to notice a change of policy.
        ++moOperation;
        if (moOperation == moPolicy->constEnd()) {
            ++moPolicy;
            startPolicy();
        }
        if (mqReplayPolicies.contains(policyId))
            return true;
    }
}

// Adds the retention of the operation in the form of a record. False means either the end of the
// walk or an operation that could not be read; mbWalkFailed is set in the second case alone, so
// that check() does not take a broken walk for a complete one.
bool RpoCheck::nextOp(unsigned& policyId, boost::shared_ptr<DisDataOp>& op, RetentionRec& values)
{
    if (!nextOp(policyId, op))
        return false;
    if (!op || (op->type() != DisDataOp::eCdp && op->type() != DisDataOp::eBackup))
        RPO_TRACE(TraceAlways, << "rpoDataOp->type() == DisDataOp::eCdp || rpoDataOp->type() == DisDataOp::eBackup");
    QString retention;
    QString timeObjective;
    QString pointObjective;
    if (!Retention::retentionInfo(retention, timeObjective, pointObjective, op)) {
        RPO_TRACE(TraceAlways, << "Failed to get retention values");
        mbWalkFailed = true;
        return false;
    }
    values = RetentionRec();
    if (!Retention::versionValues(values, retention, timeObjective, pointObjective)) {
        RPO_TRACE(TraceAlways, << "Failed to format retention values" << retention << timeObjective << pointObjective);
        mbWalkFailed = true;
        return false;
    }
    values.eRecordType = RETENTION_KIND;
    values.uiStoreId = muiReplayId;
    QString name;
    moRules.policyName(name, policyId);
    QByteArray const ascii = name.toLatin1();
    // Zeroes the field first so that a short name is padded. A name that fills the field is cut
    // and has no terminating zero, so readers must bound the length, as check() does with
    // qstrnlen.
    std::memset(values.acPolicyName, 0, sizeof(values.acPolicyName));
    std::memcpy(values.acPolicyName, ascii.constData(), qMin<qsizetype>(ascii.size(), sizeof(values.acPolicyName)));
    RPO_TRACE(TraceDebug, << "RPO:" << values.uiRecoveryPointValue << values.uiRecoveryPointUnits);
    return true;
}

// Asks for the snapshot records of one policy on this store and its source machine, sorted on the
// client's time. A null operation asks for IsBackup false, as a Cdp one does.
void RpoCheck::buildQuery(Quarn::LuceneComm::Command& command, DisDataOpPtr const& op, unsigned policyId)
{
    command.clear();
    QString policy;
    moRules.policyName(policy, policyId);
    command.addField(QStringLiteral("RecordType"), POLICY_SNAPSHOT, NONE);
    command.addField(QStringLiteral("IsBackup"), op && op->type() != DisDataOp::eCdp, NONE);
    command.addField(QStringLiteral("StoreId"), muiReplayId, NONE);
    command.addField(QStringLiteral("PolicyName"), policy, NONE);
    command.addField(QStringLiteral("StoreName"), moRules.storeName(muiReplayId), NONE);
    command.addField(QStringLiteral("Machine"), moRules.sourceMachine(muiReplayId), NONE);
    command.resultsPerPage(1000);
    command.maximumResults(1);
    command.addSort(QStringLiteral("ClientTime"), Quarn::LuceneComm::SORT_REVERSE);
    command.addReturn();
}

// True means that no policy was found to miss its objective. After a reset that could not load the
// rules there is nothing to walk and the list is empty, which would also give true, so the result
// of reset has to be tested first.
bool RpoCheck::check(Quarn::ChildManager& service)
{
    RPO_TRACE(TraceDebug, << "IN:" << "RpoCheck::check" << "replay id" << muiReplayId);
    mbWalkFailed = false;
    MdDb index;
    if (!index.indexAndPort(boost::make_shared<Quarn::ChildManager::ConditionDone>(service), MdDbIndexConfig(),
                            eMultiSnapshotDb)) {
        RPO_TRACE(TraceAlways, << "Failed to connect to snapshot database");
        logEntry(eLogLevelFailure, QStringLiteral("Rpo check failed to connect to Metadata Store database"));
        return false;
    }
    PolicyDetails current;
    unsigned previous = 0;
    QList<Quarn::LuceneComm::Reply> hits;
    bool dbError = false;
    unsigned policyId = 0;
    DisDataOpPtr op;
    RetentionRec values;
    // Read once, so that all policies are measured against the same moment however long the
    // searches take.
    unsigned const now = currentTime();
    while (nextOp(policyId, op, values)) {
        // A new policy closes the previous one and runs one search, whose hits then serve the
        // other operations of the same policy. Zero in previous stands for no policy yet. After
        // the loop previous is used in place of policyId, which nextOp may have overwritten with a
        // skipped policy.
        if (policyId != previous) {
            if (previous != 0 && !current.mbMet)
                mqNotMet.append(current);
            current = PolicyDetails();
            current.muiPolicyId = policyId;
            RPO_TRACE(TraceDebug, << "Policy id:" << policyId << "requesting snapshot records");
            hits.clear();
            Quarn::LuceneComm::Command command(MdDbFields().fieldOptions(eMultiSnapshotDb));
            buildQuery(command, op, policyId);
            Quarn::LuceneComm::Reply reply;
            if (!index.searchCommand(reply, command, true)) {
                RPO_TRACE(TraceAlways, << "Snapshot search failed for" << "replay id" << muiReplayId << "policy id"
                                       << policyId);
                dbError = true;
            } else {
                // No matches is a valid answer: hits stays empty and the policy counts as not met.
                // Matches that are left to fetch but give no list are a database error, which ends
                // the check without a verdict.
                if (reply.matches() != 0) {
                    RPO_TRACE(TraceDebug, << "Found" << reply.matches() << "snapshots");
                    if (index.searchResultsLeft(reply) != 0) {
                        if (!index.searchResultList(hits, reply, false) || hits.isEmpty()) {
                            RPO_TRACE(TraceAlways, << "Failed to get snapshot list for" << "replay id" << muiReplayId
                                                   << "policy id" << policyId);
                            dbError = true;
                        }
                    } else {
                        RPO_TRACE(TraceDebug, << "No more search results");
                    }
                }
                index.closeIndex();
            }
        }
        if (!op)
            RPO_TRACE(TraceAlways, << "poDataOp");
        // Keeps the operation with the largest retention of the policy. An equal value does not
        // replace the earlier one, and an operation with retention 0 is not recorded, so the
        // policy's name and operation then stay empty.
        if (values.uiRetention > current.muiRetention) {
            current.muiRetention = values.uiRetention;
            current.muiRetentionType = values.uiRetentionType;
            current.mpoDataOp = op;
            current.msPolicyName = QString::fromLatin1(values.acPolicyName, qstrnlen(values.acPolicyName, 64));
            current.mbNoSnapshots = hits.isEmpty();
        }
        RPO_TRACE(TraceDebug, << "RpoCheck op, policy id" << policyId << "Rpo value:" << values.uiRecoveryPointValue
                              << "rpo units:" << values.uiRecoveryPointUnits);
        if (!dbError) {
            // One operation whose objective is met settles the whole policy, since mbMet stays set
            // for its remaining operations.
            for (Quarn::LuceneComm::Reply const& hit : hits) {
                if (current.mbMet)
                    break;
                bool ok = true;
                if (hit.field(&ok, QStringLiteral("ResyncReqd")).toInt() != 0)
                    continue;
                unsigned const stamp = hit.field(&ok, QStringLiteral("DateTime")).toUInt();
                unsigned const clientTime = hit.field(&ok, QStringLiteral("ClientTime")).toUInt();
                RPO_TRACE(TraceDebug, << "Last snapshot, policy" << policyId << "mdstime" << stamp << "client time"
                                      << clientTime);
                if (values.uiRecoveryPointUnits == Retention::eRealtime) {
                    RPO_TRACE(TraceDebug, << "A realtime objective is met by no earlier snapshot, policy" << policyId);
                    // Leaves the hits of this operation only. Another operation of the same policy
                    // with a timed objective can still meet it.
                    break;
                }
                unsigned deadline = 0;
                if (!Retention::retirementTime(deadline, static_cast<int>(values.uiRecoveryPointUnits),
                                               static_cast<int>(values.uiRecoveryPointValue),
                                               QDateTime::fromSecsSinceEpoch(clientTime, Qt::UTC))) {
                    RPO_TRACE(TraceAlways, << "Failed to calculate Rpo time");
                    continue;
                }
                RPO_TRACE(TraceDebug, << "Comparing snapshot time" << deadline << "to time now" << now);
                // The limit itself still counts as met: with a computed time of 4600 the objective
                // holds when now is 4600 and is missed at 4601. A ClientTime that toUInt cannot
                // parse becomes 0, which is the start of 1970.
                if (deadline >= now) {
                    current.mbMet = true;
                    RPO_TRACE(TraceDebug, << "Hurrah, rpo is met for policy id" << policyId);
                }
            }
        }
        if (dbError)
            break;
        previous = policyId;
    }
    index.disconnect();
    if (dbError) {
        logEntry(eLogLevelFailure, QStringLiteral("Rpo checker had database error for replay id %1i"), muiReplayId);
        return false;
    }
    // The loop appends a policy when the next one begins, so the last one has to be added here.
    if (previous != 0 && !current.mbMet)
        mqNotMet.append(current);
    if (mbWalkFailed) {
        // An operation whose retention cannot be read leaves the question
        // open: the resync snapshot is kept.
        RPO_TRACE(TraceAlways, << "Rpo check could not read every operation for replay id" << muiReplayId);
    } else if (mqNotMet.isEmpty()) {
        RPO_TRACE(TraceDebug, << "All policies meet rpo for replay id" << muiReplayId);
        return true;
    }
    RPO_TRACE(TraceDebug, << "Have" << mqNotMet.size() << "entries in policy details list");
    // Selection starts from retention 0 and needs a strictly larger value. Retentions of 500, 900
    // and 900 select the second entry; if all are 0, the selection stays empty.
    moSelected = PolicyDetails();
    for (PolicyDetails const& entry : mqNotMet) {
        if (entry.mbMet) {
            RPO_TRACE(TraceDebug, << "Hurrah, rpo is met for policy id" << entry.muiPolicyId << "policy name"
                                  << entry.msPolicyName);
        } else if (entry.muiRetention > moSelected.muiRetention) {
            if (!entry.mpoDataOp)
                RPO_TRACE(TraceAlways, << "poDataOp");
            moSelected = entry;
        }
    }
    QString const when = retentionText(moSelected);
    RPO_TRACE(TraceAlways, << "Rpo is not met," << "policy id" << moSelected.muiPolicyId << "policy name"
                           << moSelected.msPolicyName << "best retention" << when);
    // Retention 0 means nothing was selected, as when the walk fails on its very first operation.
    // The text in when would then be a date at the start of 1970, so no entry is written.
    if (moSelected.muiRetention != 0 && !moSelected.mbNoSnapshots)
        logEntry(eLogLevelInformation,
                 QStringLiteral("Recovery point objective not met for replay id %1i, writing retention record to expire "
                                "'%2s' for policy %3s"),
                 muiReplayId, when, moSelected.msPolicyName);
    return false;
}

// A count-based retention is read again from the operation, and if that fails the value is shown
// as a date after all. Dates are given in local time: 86400 is midnight on 2 January 1970 in UTC,
// shifted to the machine's zone.
QString RpoCheck::retentionText(PolicyDetails const& details)
{
    QString retention;
    QString timeObjective;
    QString pointObjective;
    if (details.muiRetentionType == Retention::eCountBased &&
        Retention::retentionInfo(retention, timeObjective, pointObjective, details.mpoDataOp))
        return retention;
    return QDateTime::fromSecsSinceEpoch(details.muiRetention).toString();
}

// Gives zeros and an empty name when no policy was selected, which is also the state after a reset
// and after a check that returned true.
void RpoCheck::policyInfo(unsigned& policyId, QString& policyName, unsigned& opId) const
{
    policyId = moSelected.muiPolicyId;
    policyName = moSelected.msPolicyName;
    opId = moSelected.mpoDataOp ? moSelected.mpoDataOp->operationId() : 0;
}
