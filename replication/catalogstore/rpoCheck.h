#ifndef REPLICATION_CATALOGSTORE_RPOCHECK_H
#define REPLICATION_CATALOGSTORE_RPOCHECK_H

#include "replication/catalogstore/mdrules.h"
#include "replication/catalogstore/retention.h"

#include "replication/common/disdataop.h"

#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

class MdDb;
class MdEvent;

namespace Quarn {
class ChildManager;
}

// Decides for one store whether every policy protecting it has a snapshot
// recent enough for its recovery point objective: the newest policy snapshot
// record that needs no resync, plus the objective of one of the policy's Cdp
// or Backup operations, must not yet be past. A realtime objective asks for
// every change as a recovery point, which no earlier snapshot is: the
// snapshot the check is made for is kept for it. When some policy misses its
// objective the check selects the missing policy whose operation keeps its
// data longest.
//
// reset() prepares one store and clears the previous result; check() may
// only follow a successful reset. The index connection exists only during
// check(). Used on one thread (the snapshot service's).
class RpoCheck {
public:
    // One policy's state during a check.
    struct PolicyDetails {
        unsigned muiPolicyId = 0;
        bool mbMet = false;
        boost::shared_ptr<DisDataOp> mpoDataOp;
        QString msPolicyName;
        unsigned muiRetention = 0;
        // Retention::RetentionTypeE of muiRetention: a time or a count.
        unsigned muiRetentionType = 0;
        bool mbNoSnapshots = true;
    };

    // The retention of a policy's chosen operation as the system log gives
    // it: the expiry date of a time-based one, the policy's own words (such
    // as "Latest" or "7 Versions") for one counted in versions, which no
    // date ends.
    static QString retentionText(PolicyDetails const& details);

    RpoCheck();
    RpoCheck(unsigned replayId, unsigned ruleSet);
    explicit RpoCheck(MdEvent const& event);
    virtual ~RpoCheck();

    virtual bool checkOp(unsigned policyId, boost::shared_ptr<DisDataOp> const& op);

    bool reset(unsigned replayId, unsigned ruleSet);
    bool reset(MdEvent const& event);
    bool check(Quarn::ChildManager& service);
    void policyInfo(unsigned& policyId, QString& policyName, unsigned& opId) const;
    bool nextOp(unsigned& policyId, boost::shared_ptr<DisDataOp>& op);
    bool nextOp(unsigned& policyId, boost::shared_ptr<DisDataOp>& op, RetentionRec& values);
    bool loadRules();
    bool loadPolicies();

    bool isValid() const { return mbValid; }
    // The last reset found the rules and the store's policies, but none of
    // them has a Cdp or Backup operation: there is no objective to keep a
    // resync snapshot for.
    bool noSnapshotOperations() const { return mbNoSnapshotOps; }
    // The last check's walk ended at an operation whose retention could not
    // be read: it could not decide.
    bool walkFailed() const { return mbWalkFailed; }
    PolicyDetails const& selected() const { return moSelected; }

protected:
    // Seconds since 1970; tests fix it.
    virtual unsigned currentTime() const;

private:
    using OperationTable = QHash<unsigned, DisDataOpPtr>;

    void buildQuery(Quarn::LuceneComm::Command& command, DisDataOpPtr const& op, unsigned policyId);
    void startPolicy();

    unsigned muiReplayId;
    unsigned muiRuleSet;
    MdRules moRules;
    MdSnapshotTable mtSnapshotOps;
    MdSnapshotTable::const_iterator moPolicy;
    OperationTable::const_iterator moOperation;
    QList<unsigned> mqReplayPolicies;
    PolicyDetails moSelected;
    QList<PolicyDetails> mqNotMet;
    bool mbValid;
    bool mbNoSnapshotOps;
    bool mbWalkFailed;
};

#endif
