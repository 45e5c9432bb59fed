#include "replication/common/disdataop.h"

#include "baselibrary/trace.h"

using Quarn::XmlList;

namespace {

// A bool key read into a flag; a missing or mistyped key leaves it false.
bool optionalBool(XmlList const& stanza, char const* key)
{
    bool value = false;
    return stanza.get(value, QLatin1String(key)) && value;
}

} // namespace

DisDataOp::DisDataOp(XmlList const& stanza) : muiOperationId(0)
{
    unsigned id = 0;
    if (stanza.get(id, QStringLiteral("OperationId")) && id != 0) {
        muiOperationId = id;
        stanza.get(msName, QStringLiteral("Name"));
    } else {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "No or invalid dataop id");
    }
}

DisDataOp::~DisDataOp() = default;

Quarn::Trace& operator<<(Quarn::Trace& trace, DisDataOp::TypeE type)
{
    static char const* const names[] = {"eInvalid", "eReplicate", "eVersion", "eCdp", "eBackup",
                                        "eBlock",   "eIndex",     "eTrack",   "eShred", "eClassificationTag"};
    unsigned const index = static_cast<unsigned>(type);
    return trace << (index < sizeof names / sizeof names[0] ? names[index] : "");
}

RetentionDataOp::RetentionDataOp(XmlList const& stanza) : DisDataOp(stanza)
{
    bool complete = true;
    if (!stanza.get(msRetention, QStringLiteral("Retention"))) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "No retention");
        complete = false;
    }
    if (!stanza.get(msRecoveryPointObjective, QStringLiteral("RecoveryPointObjective"))) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "No recovery point objective");
        complete = false;
    }
    if (!stanza.get(msRecoveryTimeObjective, QStringLiteral("RecoveryTimeObjective"))) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "No recovery time objective");
        complete = false;
    }
    if (!complete) {
        muiOperationId = 0;
        msName.clear();
        msRetention.clear();
        msRecoveryPointObjective.clear();
        msRecoveryTimeObjective.clear();
    }
}

BlockDataOp::BlockDataOp(XmlList const& stanza)
    : DisDataOp(stanza), mbBlockCreate(false), mbBlockRead(false), mbBlockWrite(false), mbBlockDelete(false),
      mbBlockMove(false), mbLogBlocked(false)
{
    if (muiOperationId == 0)
        return;
    mbBlockCreate = optionalBool(stanza, "BlockCreate");
    mbBlockRead = optionalBool(stanza, "BlockRead");
    mbBlockWrite = optionalBool(stanza, "BlockWrite");
    mbBlockDelete = optionalBool(stanza, "BlockDelete");
    mbBlockMove = optionalBool(stanza, "BlockMove");
    mbLogBlocked = optionalBool(stanza, "LogBlocked");
}

IndexDataOp::IndexDataOp(XmlList const& stanza)
    : DisDataOp(stanza), mbIndexFileNameAndAttribs(false), mbIndexMetaData(false), mbIndexFullContents(false)
{
    if (muiOperationId == 0)
        return;
    mbIndexFileNameAndAttribs = optionalBool(stanza, "IndexFileNameAndAttribs");
    mbIndexMetaData = optionalBool(stanza, "IndexMetaData");
    mbIndexFullContents = optionalBool(stanza, "IndexFullContents");
}

TrackDataOp::TrackDataOp(XmlList const& stanza)
    : DisDataOp(stanza), mbLogCreate(false), mbLogRead(false), mbLogWrite(false), mbLogDelete(false),
      mbLogMove(false)
{
    if (muiOperationId == 0)
        return;
    mbLogCreate = optionalBool(stanza, "LogCreate");
    mbLogRead = optionalBool(stanza, "LogRead");
    mbLogWrite = optionalBool(stanza, "LogWrite");
    mbLogDelete = optionalBool(stanza, "LogDelete");
    mbLogMove = optionalBool(stanza, "LogMove");
}

ClassificationTagDataOp::ClassificationTagDataOp(XmlList const& stanza) : DisDataOp(stanza)
{
    stanza.get(msSensitivity, QStringLiteral("Sensitivity"));
    stanza.get(msGroup, QStringLiteral("Group"));
    bool complete = true;
    if (!stanza.get(msCustomType, QStringLiteral("CustomType"))) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Custom type with no value");
        complete = false;
    }
    if (!stanza.get(msCustomValue, QStringLiteral("CustomValue"))) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Custom value with no value");
        complete = false;
    }
    if (!complete) {
        muiOperationId = 0;
        msName.clear();
        msSensitivity.clear();
        msGroup.clear();
        msCustomType.clear();
        msCustomValue.clear();
    }
}
