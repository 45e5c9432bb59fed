#ifndef REPLICATION_COMMON_DISPOLICYINFO_H
#define REPLICATION_COMMON_DISPOLICYINFO_H

#include "replication/common/dispolicy.h"

#include <QList>

#include <boost/shared_ptr.hpp>

class DisStream;
using DisStreamPtr = boost::shared_ptr<DisStream>;

// What a rule set keeps of one policy: the policy itself and the streams
// that carry it, with flags for the kinds among them. Filled while the rule
// set is read, read-only after.
class DisPolicyInfo : public DisPolicy {
public:
    explicit DisPolicyInfo(DisPolicy const& policy);

    // Records a stream by its kind; false (nothing recorded) for the kinds
    // a policy does not keep.
    bool addStream(DisStreamPtr const& stream);

    bool replicated() const { return mbReplicated; }
    bool forwarded() const { return mbForwarded; }
    bool mirrored() const { return mbMirrored; }
    bool replayed() const { return mbReplayed; }
    QList<DisStreamPtr> const& streams() const { return mtStreams; }

private:
    bool mbReplicated;
    bool mbForwarded;
    bool mbMirrored;
    bool mbReplayed;
    QList<DisStreamPtr> mtStreams;
};

using DisPolicyInfoPtr = boost::shared_ptr<DisPolicyInfo>;

#endif
