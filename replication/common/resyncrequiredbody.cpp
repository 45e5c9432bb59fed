/*
 * Converts the body of a resync request between its list form and three parsed fields: policy ids,
 * source and reason. Reading fills the fields from a list. Building by value and merging set the
 * fields first and then regenerate the list from them through build(). The fields therefore decide
 * what a rebuilt list contains.
 */
#include "replication/common/resyncrequiredbody.h"

#include "baselibrary/trace.h"

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

} // namespace

ResyncRequiredBody::ResyncRequiredBody() : moBody(emptyList()) {}

// The clone is kept as received, so entries the loop skips stay in moBody until a merge rebuilds
// it from the fields.
ResyncRequiredBody::ResyncRequiredBody(XmlList const& body) : moBody(body.clone())
{
    XmlList list;
    if (body.get(list, LIST)) {
        for (XmlListIterator item = list.first(); !item.isNull(); item.next()) {
            if (item.name() != POLICY) {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Unexpected entry in policy list" << item.name());
                continue;
            }
            // Policy ids are uint32; int32 items of older senders are read too.
            unsigned id = 0;
            // Starts negative so that an item readable in neither form ends in the trace. An int32
            // item of 7 is appended as 7, while -5 is traced and skipped.
            int signedId = -1;
            if (list.get(id, item)) {
                mtPolicies.append(id);
            } else if (list.get(signedId, item) && signedId >= 0) {
                mtPolicies.append(static_cast<unsigned>(signedId));
            } else {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get policy value");
            }
        }
    }
    body.get(msSource, SOURCE);
    body.get(msReason, REASON);
}

ResyncRequiredBody::ResyncRequiredBody(QList<unsigned> const& policies, QString const& source, QString const& reason)
    : mtPolicies(policies), msSource(source), msReason(reason)
{
    build();
}

void ResyncRequiredBody::build()
{
    moBody = emptyList();
    if (!mtPolicies.isEmpty()) {
        XmlList list = emptyList();
        for (unsigned id : std::as_const(mtPolicies))
            list.set(POLICY, id, XmlList::eSetCreate);
        moBody.set(LIST, list, XmlList::eSetCreate);
    }
    if (!msSource.isEmpty())
        moBody.set(SOURCE, msSource, XmlList::eSetCreate);
    if (!msReason.isEmpty())
        moBody.set(REASON, msReason, XmlList::eSetCreate);
}

void ResyncRequiredBody::merge(ResyncRequiredBody const& other)
{
    // Ids appended here count for the next contains() test, so {1, 2} merged with {2, 3, 3} gives
    // {1, 2, 3}. Merging a body with itself appends nothing, so the list does not change while it
    // is walked.
    for (unsigned id : other.mtPolicies) {
        if (!mtPolicies.contains(id))
            mtPolicies.append(id);
    }
    if (msSource.isEmpty())
        msSource = other.msSource;
    if (msReason.isEmpty())
        msReason = other.msReason;
    build();
}

void ResyncRequiredBody::merge(XmlList const& other) { merge(ResyncRequiredBody(other)); }
