/*
 * Turns one policy stanza into a range of rule ids with a comms mode, a filter type and a table of
 * data operations. The constructor walks the items and hands them to parseItem, which stores the
 * modes and the name directly but returns the rule count and first rule through references, since
 * the two can arrive in either order and are combined after the walk. Data-operation items go
 * through makeDataOp to addDataOp, and a refusal there fails the whole policy.
 */
#include "replication/common/dispolicy.h"

#include "baselibrary/trace.h"

#include <functional>

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

// The data-operation stanzas a policy holds, by name.
DisDataOpPtr makeDataOp(QString const& name, XmlList const& stanza)
{
    // Built once, on the first call, and shared by later calls. Its keys have to match the list in
    // isDataOpName: a name present there but absent here yields a null pointer, which addDataOp
    // refuses, so the policy fails.
    static QHash<QString, std::function<DisDataOp*(XmlList const&)>> const makers = {
        {QStringLiteral("Version"), [](XmlList const& s) -> DisDataOp* { return new VersionDataOp(s); }},
        {QStringLiteral("Cdp"), [](XmlList const& s) -> DisDataOp* { return new CdpDataOp(s); }},
        {QStringLiteral("Replicate"), [](XmlList const& s) -> DisDataOp* { return new ReplicateDataOp(s); }},
        {QStringLiteral("Backup"), [](XmlList const& s) -> DisDataOp* { return new BackupDataOp(s); }},
        {QStringLiteral("Block"), [](XmlList const& s) -> DisDataOp* { return new BlockDataOp(s); }},
        {QStringLiteral("Index"), [](XmlList const& s) -> DisDataOp* { return new IndexDataOp(s); }},
        {QStringLiteral("Track"), [](XmlList const& s) -> DisDataOp* { return new TrackDataOp(s); }},
        {QStringLiteral("Shred"), [](XmlList const& s) -> DisDataOp* { return new ShredDataOp(s); }},
        {QStringLiteral("ClassificationTag"),
         [](XmlList const& s) -> DisDataOp* { return new ClassificationTagDataOp(s); }},
    };
    auto const maker = makers.constFind(name);
    return maker == makers.constEnd() ? DisDataOpPtr() : DisDataOpPtr((*maker)(stanza));
}

// Decides which item names parseItem treats as data operations. A name left out of this list is
// passed over like an unknown item, even if makeDataOp could build it.
bool isDataOpName(QString const& name)
{
    static QStringList const names = {
        QStringLiteral("Version"), QStringLiteral("Cdp"),   QStringLiteral("Replicate"),
        QStringLiteral("Backup"),  QStringLiteral("Block"), QStringLiteral("Index"),
        QStringLiteral("Track"),   QStringLiteral("Shred"), QStringLiteral("ClassificationTag")};
    return names.contains(name);
}

} // namespace

DisPolicy::DisPolicy(XmlList const& stanza)
    : muiFirstRule(0), muiLastRule(0), meCommsMode(eCommsJournaled), meFilterType(eFilterFilesystem)
{
    // Zero means not supplied: parseItem refuses a zero value, so a count or first rule still 0
    // after a good walk was absent from the stanza.
    unsigned ruleCount = 0;
    unsigned firstRule = 0;
    bool good = true;
    for (XmlListIterator item = stanza.first(); good && !item.isNull(); item.next()) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Check" << item.name() << static_cast<int>(item.type()));
        good = parseItem(stanza, item, ruleCount, firstRule);
    }
    if (good && ruleCount == 0) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "No or invalid rule count supplied");
        good = false;
    }
    if (good && firstRule == 0) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "No or invalid first rule supplied");
        good = false;
    }
    // The last rule must stay a rule id: the range is computed in 64 bits.
    quint64 const lastRule = quint64(firstRule) + ruleCount - 1;
    // Both ends are inclusive: first rule 100 with count 5 gives last rule 104. First rule
    // 0xFFFFFFFF with count 1 just fits, while count 2 gives 0x100000000 and is refused. With both
    // values 0 the subtraction wraps, but good is already false then.
    if (good && lastRule > 0xFFFFFFFFull) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "Rules" << firstRule << "+" << ruleCount << "leave the range of rule ids");
        good = false;
    }
    if (!good) {
        // The name may have been read before the defect was met, so it is cleared here. The rule
        // fields are still 0, but operations already entered stay in the table.
        msName.clear();
        return;
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Rules" << firstRule << ruleCount);
    muiFirstRule = firstRule;
    muiLastRule = static_cast<unsigned>(lastRule);
}

bool DisPolicy::parseItem(XmlList const& stanza, XmlListIterator const& item, unsigned& ruleCount,
                          unsigned& firstRule)
{
    QString const name = item.name();
    if (name == QLatin1String("RuleCount")) {
        unsigned value = 0;
        if (!stanza.get(value, item) || value == 0) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "No or invalid rule count supplied");
            return false;
        }
        ruleCount = value;
    } else if (name == QLatin1String("FirstRule")) {
        unsigned value = 0;
        if (!stanza.get(value, item) || value == 0) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "No or invalid first rule supplied");
            return false;
        }
        firstRule = value;
    } else if (name == QLatin1String("Mode")) {
        QString text;
        if (!stanza.get(text, item) || !setCommsMode(text)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "No or invalid comms mode supplied");
            return false;
        }
    } else if (name == QLatin1String("FilterType")) {
        QString text;
        // Only the text "Exchange" changes the filter; an unreadable or different value keeps the
        // current one and does not fail the policy.
        if (stanza.get(text, item) && text == QLatin1String("Exchange")) {
            meFilterType = eFilterExchange;
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "This is an exchange policy");
        }
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Filter Type set to" << static_cast<int>(meFilterType));
    } else if (name == QLatin1String("Policy")) {
        QString text;
        if (!stanza.get(text, item) || text.isEmpty()) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "No or invalid policy name supplied");
            return false;
        }
        msName = text;
    } else if (isDataOpName(name)) {
        XmlList list;
        if (!stanza.get(list, item))
            return false;
        return addDataOp(makeDataOp(name, list));
    }
    // Unknown item names end up here too and are accepted.
    return true;
}

bool DisPolicy::setCommsMode(QString const& text)
{
    if (text == QLatin1String("sync")) {
        meCommsMode = eCommsSync;
    } else if (text == QLatin1String("journaled")) {
        meCommsMode = eCommsJournaled;
    } else if (text == QLatin1String("async")) {
        meCommsMode = eCommsAsync;
    } else {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "invalid comms mode value" << text);
        return false;
    }
    return true;
}

bool DisPolicy::addDataOp(DisDataOpPtr const& operation)
{
    if (!operation)
        return false;
    QTRACE(Quarn::eTraceApplication, TraceDebug,
           << "Add DataOp" << operation->type() << operation->name() << operation->operationId());
    // An operation can be built and still be unusable, which its type tells.
    if (operation->type() == DisDataOp::eInvalid)
        return false;
    mtOperations.insert(operation->operationId(), operation);
    return true;
}

// An unknown id gives a null pointer, so the result needs a test.
DisDataOpPtr DisPolicy::dataOp(unsigned operationId) const { return mtOperations.value(operationId); }
