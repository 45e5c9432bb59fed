#ifndef REPLICATION_COMMON_DISPOLICY_H
#define REPLICATION_COMMON_DISPOLICY_H

#include "replication/common/disdataop.h"
#include "replication/common/distypes.h"

#include "baselibrary/xmllist.h"

#include <QHash>
#include <QString>

#include <boost/shared_ptr.hpp>

using DisDataOpPtr = boost::shared_ptr<DisDataOp>;

// One "Policy" stanza: a named, contiguous range of capture rules with its
// transfer mode, filter type and data operations. The policy's id is its
// first rule. The constructor parses the stanza; a stanza with a defect
// leaves the name empty, which marks the policy bad. Built on the thread
// that reads the rules, read-only after.
class DisPolicy {
public:
    explicit DisPolicy(Quarn::XmlList const& stanza);

    // "sync", "journaled" or "async", exactly; any other text is refused and
    // leaves the mode as it was.
    bool setCommsMode(QString const& text);
    // Enters a valid operation under its id (replacing one of the same id).
    bool addDataOp(DisDataOpPtr const& operation);
    DisDataOpPtr dataOp(unsigned operationId) const;

    QString const& name() const { return msName; }
    unsigned firstRule() const { return muiFirstRule; }
    unsigned id() const { return muiFirstRule; }
    unsigned lastRule() const { return muiLastRule; }
    CommsModeE commsMode() const { return meCommsMode; }
    FilterTypeE filterType() const { return meFilterType; }
    QHash<unsigned, DisDataOpPtr> const& operations() const { return mtOperations; }

protected:
    QString msName;
    unsigned muiFirstRule;
    unsigned muiLastRule;
    CommsModeE meCommsMode;
    FilterTypeE meFilterType;
    QHash<unsigned, DisDataOpPtr> mtOperations;

private:
    // One item of the stanza; false on a defect.
    bool parseItem(Quarn::XmlList const& stanza, Quarn::XmlListIterator const& item, unsigned& ruleCount,
                   unsigned& firstRule);
};

#endif
