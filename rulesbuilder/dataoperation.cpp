#include "rulesbuilder/dataoperation.h"

#include "rulesbuilder/dataclassification.h"

#include "baselibrary/trace.h"

#include <initializer_list>

using Quarn::eTraceApplication;

namespace {

QString const CHECKED = QStringLiteral("Checked");
QString const LOG_NOTHING = QStringLiteral("log_nothing");
QString const LOG_ACCESS = QStringLiteral("log_access");
QString const LOG_CHANGED_AND_DATA = QStringLiteral("log_changed_and_data");
QString const BLOCK = QStringLiteral("block_operation");

// The access levels below blocking, weakest first.
QStringList const LEVELS = {QStringLiteral("log_nothing"),          QStringLiteral("log_access"),
                            QStringLiteral("log_stats"),            QStringLiteral("log_changed"),
                            QStringLiteral("log_changed_and_location"), LOG_CHANGED_AND_DATA};

struct KindName {
    OperationKind meKind;
    char const* mpcDefaultName;
    char const* mpcDisplay;
};

KindName const KINDS[] = {{eOperationVersion, "Version", "version"},
                          {eOperationCdp, "Cdp", "CDP"},
                          {eOperationMirror, "Mirror", "replicate"},
                          {eOperationBackup, "Backup", "backup"},
                          {eOperationBlock, "Block", "block"},
                          {eOperationIndex, "Index", "index"},
                          {eOperationLog, "Log", "track"},
                          {eOperationShred, "Shred", "shred"},
                          {eOperationClassificationTag, "Classification Tag", "classify"},
                          {eOperationLocalSnapshot, "Local Snapshot", "local snapshot"}};

// What a replicating box logs on file-system data.
char const* const REPLICATED_OPERATIONS[] = {"open",     "close",  "write",   "writepath",   "rename",
                                             "create",   "symlink", "link",   "unlink",      "mkdir",
                                             "rmdir",    "mknod",  "truncate", "setattr",    "setea",
                                             "removeea", "setquota", "setsecurity", "setvolumeinfo", "setfsctl"};

char const* const EXCHANGE_ITEMS[] = {"mail", "calendar", "contacts", "tasks", "notes"};

struct Level {
    char const* mpcOperation;
    bool mbBlock; // blocked, else only seen (log_access) so that the filter can follow the file
};

using Levels = std::initializer_list<Level>;

Levels const BLOCK_CREATE = {{"create", true}, {"close", false}, {"mkdir", true}, {"mknod", true},
                             {"link", true},   {"symlink", true}, {"rename", true}};
Levels const BLOCK_READ = {{"open", false},   {"close", false},    {"read", true},
                           {"getattr", true}, {"getea", true},     {"getquota", true},
                           {"getsecurity", true}, {"getvolumeinfo", true}, {"getfsctl", true}};
Levels const BLOCK_WRITE = {{"open", false},        {"close", false},    {"create", false},  {"setattr", true},
                            {"setfsctl", true},     {"setsecurity", true}, {"write", true},  {"writepath", true},
                            {"rename", true},       {"truncate", true},  {"symlink", true},  {"link", true},
                            {"unlink", true},       {"rmdir", true},     {"setea", true},    {"removeea", true},
                            {"setquota", true},     {"setvolumeinfo", true}};
Levels const BLOCK_DELETE = {{"open", false}, {"close", false}, {"create", false}, {"unlink", true}, {"rmdir", true}};
Levels const BLOCK_MOVE = {{"open", false}, {"close", false}, {"create", false}, {"rename", true}};

using Names = std::initializer_list<char const*>;

Names const TRACK_CREATE = {"create", "close", "mkdir", "mknod", "link", "symlink", "rename"};
Names const TRACK_READ = {"open", "create", "close", "read", "getattr", "getea", "getquota", "getsecurity",
                          "getvolumeinfo", "getfsctl"};
Names const TRACK_WRITE = {"open", "close", "create", "setattr", "setfsctl", "setsecurity", "write",
                           "writepath", "truncate", "symlink", "setea", "removeea", "setquota", "setvolumeinfo"};
Names const TRACK_DELETE = {"open", "close", "create", "unlink", "rmdir"};
Names const TRACK_MOVE = {"open", "close", "create", "rename"};

bool isSet(QDomElement const& attributes, char const* widget)
{
    return attributes.firstChildElement(QString::fromLatin1(widget)).attribute(QStringLiteral("value")) == CHECKED;
}

QString valueOf(QDomElement const& attributes, char const* widget)
{
    return attributes.firstChildElement(QString::fromLatin1(widget)).attribute(QStringLiteral("value"));
}

unsigned countOf(QDomElement const& attributes, char const* widget)
{
    bool ok = false;
    unsigned const count = valueOf(attributes, widget).toUInt(&ok);
    return ok ? count : 0u;
}

// The first set radio button of a list gives its value; none set: empty.
struct Choice {
    char const* mpcWidget;
    char const* mpcValue;
};

QString firstChosen(QDomElement const& attributes, std::initializer_list<Choice> choices)
{
    for (Choice const& choice : choices) {
        if (isSet(attributes, choice.mpcWidget))
            return QString::fromLatin1(choice.mpcValue);
    }
    return QString();
}

} // namespace

DataOperation::DataOperation(QString const& path, int filterType, Compiler* compiler)
    : UiWorkFile(path, compiler), mbLogBlocked(false), mbLogCreate(false), mbLogWrite(false), mbLogAppend(false),
      mbLogRead(false), mbLogDelete(false), mbLogMove(false), mbReplicates(false), mbBlocksWrite(false),
      mbBlocksAll(false), meCommsMode(eCommsNotChosen), miFilterType(filterType)
{
}

DataOperation::~DataOperation() = default;

QString DataOperation::quotedName() const
{
    return QLatin1Char('\'') + baseName() + QLatin1Char('\'');
}

QString DataOperation::operationKindName(int kind)
{
    for (KindName const& entry : KINDS) {
        if (entry.meKind == kind)
            return QString::fromLatin1(entry.mpcDisplay);
    }
    return QStringLiteral("unknown");
}

QString DataOperation::operationDefaultName(int kind)
{
    for (KindName const& entry : KINDS) {
        if (entry.meKind == kind)
            return QString::fromLatin1(entry.mpcDefaultName);
    }
    return QStringLiteral("unknown");
}

int DataOperation::operationKindFromName(QString const& defaultName)
{
    for (KindName const& entry : KINDS) {
        if (defaultName == QLatin1String(entry.mpcDefaultName))
            return entry.meKind;
    }
    return eOperationUnknown;
}

QString DataOperation::combineAction(QString const& current, QString const& added)
{
    if (current == BLOCK)
        return current;
    qsizetype const currentLevel = LEVELS.indexOf(current);
    if (currentLevel < 0)
        return added;
    qsizetype const addedLevel = LEVELS.indexOf(added);
    if (addedLevel >= 0 && addedLevel <= currentLevel)
        return current;
    return added;
}

void DataOperation::setAction(QString const& operation, QString const& action)
{
    for (FsAction& entry : mtFsActions) {
        if (entry.msOperation == operation) {
            entry.msAction = combineAction(entry.msAction, action);
            return;
        }
    }
    mtFsActions.append(FsAction{operation, action, meCommsMode});
}

bool DataOperation::loggingFlags(bool& logBlocked, bool& create, bool& write, bool& append, bool& read, bool& del,
                                 bool& move) const
{
    logBlocked = mbLogBlocked;
    create = mbLogCreate;
    write = mbLogWrite;
    append = mbLogAppend;
    read = mbLogRead;
    del = mbLogDelete;
    move = mbLogMove;
    return logBlocked || create || write || append || read || del || move;
}

// --------------------------------------------------------------- reading

int DataOperation::read()
{
    if (!UiWorkFile::read()) {
        warning(QStringLiteral("Warning 10039: Failed to read data operations ") + quotedName());
        return 0;
    }
    QTRACE(eTraceApplication, TraceTesting, << "Read data operation file: " << fileName());

    int count = 0;
    QDomElement const head = firstHeadNode();
    QList<QDomElement> const chain = andChain(head);
    for (QDomElement const& node : chain) {
        ++count;
        QDomElement const attributes = uiValues(node).firstChildElement(QStringLiteral("Attributes"));
        OperationKind const kind = static_cast<OperationKind>(operationKindFromName(defaultNameOf(node)));
        QTRACE(eTraceApplication, TraceTesting,
               << "Operation Id" << elementId(node) << defaultNameOf(node) << nameOf(node));
        switch (kind) {
        case eOperationVersion:
        case eOperationCdp:
        case eOperationMirror:
        case eOperationBackup: {
            CommsMode mode = eCommsAsync;
            if (isSet(attributes, "syncRadio"))
                mode = eCommsSync;
            else if (isSet(attributes, "journaledRadio"))
                mode = eCommsJournaled;
            if (meCommsMode != eCommsNotChosen && meCommsMode != mode) {
                error(QStringLiteral("Error 10033: Data operations in policy ") + quotedName() +
                      QStringLiteral(" have incompatible 'Type' (comms mode) selections"));
                break;
            }
            readReplication(node, attributes, kind);
            mbReplicates = true;
            meCommsMode = mode;
            break;
        }
        case eOperationLocalSnapshot:
            readReplication(node, attributes, kind);
            break;
        case eOperationBlock:
            if (!readBlock(node, attributes))
                error(QStringLiteral("Error 10032: Blocking data operation in policy ") + quotedName() +
                      QStringLiteral(" contains no blocked operations"));
            break;
        case eOperationIndex:
            readIndex(node, attributes);
            break;
        case eOperationShred:
            readShred(node, attributes);
            break;
        case eOperationClassificationTag:
            readClassificationTag(node, attributes);
            break;
        case eOperationLog:
            if (!readTrack(node, attributes))
                error(QStringLiteral("Error 10034: Tracking data operation in policy ") + quotedName() +
                      QStringLiteral(" contains no logged operations"));
            break;
        default:
            QTRACE(eTraceApplication, TraceAlways,
                   << "File" << fileName() << "has an unknown operation" << defaultNameOf(node));
            error(QStringLiteral("Error 10035: Policy ") + quotedName() +
                  QStringLiteral(" contains an unsupported data operation"));
            break;
        }
    }
    if (!head.isNull() && !nextHeadNode(head).isNull()) {
        QTRACE(eTraceApplication, TraceAlways, << "ERROR: data op file contains > 1 operation line");
        warning(QStringLiteral("Warning 10038: Data operations ") + quotedName() +
                QStringLiteral(" contains alternate operations"));
    }
    for (QDomElement node = document().documentElement().firstChildElement(QStringLiteral("Node")); !node.isNull();
         node = node.nextSiblingElement(QStringLiteral("Node"))) {
        if (!chain.contains(node))
            mtUnlinked.append(
                startEntry(node, uiValues(node).firstChildElement(QStringLiteral("Attributes"))));
    }
    if (meCommsMode == eCommsNotChosen)
        meCommsMode = eCommsAsync;
    for (FsAction& action : mtFsActions)
        action.meMode = meCommsMode;
    return count;
}

OperationEntry DataOperation::startEntry(QDomElement const& node, QDomElement const& attributes) const
{
    OperationEntry entry;
    entry.meKind = static_cast<OperationKind>(operationKindFromName(defaultNameOf(node)));
    entry.miId = elementId(node);
    entry.msTitle = valueOf(attributes, "titleLineEdit");
    return entry;
}

void DataOperation::readReplication(QDomElement const& node, QDomElement const& attributes, OperationKind kind)
{
    if (attributes.isNull())
        return;
    OperationEntry entry = startEntry(node, attributes);
    ReplicationParamsT params;
    params.mbSnapshot = isSet(attributes, "snapshotCheckBox");
    QDomElement const schedule = attributes.firstChildElement(QStringLiteral("scheduleComboBox"));
    QString const scheduleValue = schedule.attribute(QStringLiteral("value"));
    if (!schedule.isNull() && !scheduleValue.isEmpty() && scheduleValue != QStringLiteral("Anytime"))
        params.msSchedule = scheduleValue;

    params.msRetentionType = QStringLiteral("Latest");
    params.muiRetentionCount = countOf(attributes, "retSpinBox");
    struct Retention {
        char const* mpcWidget;
        char const* mpcType;
        char const* mpcUnits;
    };
    static Retention const RETENTIONS[] = {{"retVersionsRadio", "Version", "Versions"},
                                           {"retLatestRadio", "Latest", ""},
                                           {"retMinsRadio", "Time", "Minutes"},
                                           {"retHoursRadio", "Time", "Hours"},
                                           {"retDaysRadio", "Time", "Days"},
                                           {"retWeeksRadio", "Time", "Weeks"},
                                           {"retMonthsRadio", "Time", "Months"},
                                           {"retYearsRadio", "Time", "Years"}};
    for (Retention const& retention : RETENTIONS) {
        if (isSet(attributes, retention.mpcWidget)) {
            params.msRetentionType = QString::fromLatin1(retention.mpcType);
            params.msRetentionUnits = QString::fromLatin1(retention.mpcUnits);
            break;
        }
    }

    params.msRpoType = QStringLiteral("Realtime");
    params.muiRpoCount = countOf(attributes, "RPOSpinBox");
    struct Rpo {
        char const* mpcWidget;
        char const* mpcType;
        char const* mpcUnits; // null: units unchanged
    };
    static Rpo const RPOS[] = {{"RPOVersionRadio", "Version", "Versions"}, {"RPORealTimeRadio", "Realtime", nullptr},
                               {"RPOSecsRadio", "Time", "Seconds"},      {"RPOMinsRadio", "Time", "Minutes"},
                               {"RPOHoursRadio", "Time", "Hours"},       {"RPODaysRadio", "Time", "Days"},
                               {"RPOWeeksRadio", "Time", "Weeks"},       {"RPOMonthsRadio", "Time", "Months"}};
    for (Rpo const& rpo : RPOS) {
        if (isSet(attributes, rpo.mpcWidget)) {
            params.msRpoType = QString::fromLatin1(rpo.mpcType);
            if (rpo.mpcUnits != nullptr)
                params.msRpoUnits = QString::fromLatin1(rpo.mpcUnits);
            break;
        }
    }

    params.msRto = QStringLiteral("Disk");
    QString const rto = firstChosen(attributes, {{"RTOFailoverRadio", "Failover"},
                                                 {"RTODiskRadio", "Disk"},
                                                 {"RTOOnTapeRadio", "OnlineTape"},
                                                 {"RTOOffTapeRadio", "OfflineTape"}});
    if (!rto.isEmpty())
        params.msRto = rto;

    entry.moParams = params;
    mtOperations.append(entry);

    if (miFilterType == DataClassification::eFilterFileSystem) {
        QString const level = kind == eOperationLocalSnapshot ? LOG_NOTHING : LOG_CHANGED_AND_DATA;
        for (char const* operation : REPLICATED_OPERATIONS)
            setAction(QString::fromLatin1(operation), level);
    } else if (miFilterType == DataClassification::eFilterExchange) {
        for (char const* item : EXCHANGE_ITEMS)
            setAction(QString::fromLatin1(item), LOG_CHANGED_AND_DATA);
    }
}

bool DataOperation::readBlock(QDomElement const& node, QDomElement const& attributes)
{
    if (attributes.isNull())
        return false;
    OperationEntry entry = startEntry(node, attributes);
    BlockParamsT params;
    params.mbCreate = isSet(attributes, "createCheckBox");
    params.mbRead = isSet(attributes, "readCheckBox");
    params.mbWrite = isSet(attributes, "writeCheckBox");
    params.mbDel = isSet(attributes, "deleteCheckBox");
    params.mbMove = isSet(attributes, "moveCheckBox");
    params.mbLog = isSet(attributes, "logCheckBox");
    entry.moParams = params;
    mtOperations.append(entry);

    bool added = false;
    if (miFilterType == DataClassification::eFilterFileSystem) {
        struct Box {
            bool mbSet;
            Levels const* mpoLevels;
        };
        Box const boxes[] = {{params.mbCreate, &BLOCK_CREATE},
                             {params.mbRead, &BLOCK_READ},
                             {params.mbWrite, &BLOCK_WRITE},
                             {params.mbDel, &BLOCK_DELETE},
                             {params.mbMove, &BLOCK_MOVE}};
        for (Box const& box : boxes) {
            if (!box.mbSet)
                continue;
            added = true;
            for (Level const& level : *box.mpoLevels)
                setAction(QString::fromLatin1(level.mpcOperation), level.mbBlock ? BLOCK : LOG_ACCESS);
        }
    } else if (miFilterType == DataClassification::eFilterNone ||
               miFilterType == DataClassification::eFilterExchange) {
        error(QStringLiteral("Error 10162: Block operation not supported with Exchange data"));
    }
    if (params.mbLog)
        mbLogBlocked = true;
    if (params.mbWrite)
        mbBlocksWrite = true;
    if (params.mbCreate && params.mbWrite && params.mbRead && params.mbDel && params.mbMove)
        mbBlocksAll = true;
    return added;
}

bool DataOperation::readTrack(QDomElement const& node, QDomElement const& attributes)
{
    if (attributes.isNull())
        return false;
    OperationEntry entry = startEntry(node, attributes);
    TrackParamsT params;
    params.mbCreate = isSet(attributes, "createCheckBox");
    params.mbRead = isSet(attributes, "readCheckBox");
    params.mbWrite = isSet(attributes, "writeCheckBox");
    params.mbDel = isSet(attributes, "deleteCheckBox");
    params.mbMove = isSet(attributes, "moveCheckBox");
    entry.moParams = params;
    mtOperations.append(entry);

    bool added = false;
    if (miFilterType == DataClassification::eFilterFileSystem) {
        struct Box {
            bool mbSet;
            Names const* mpoNames;
            bool* mpbFlag;
        };
        Box const boxes[] = {{params.mbCreate, &TRACK_CREATE, &mbLogCreate},
                             {params.mbRead, &TRACK_READ, &mbLogRead},
                             {params.mbWrite, &TRACK_WRITE, &mbLogWrite},
                             {params.mbDel, &TRACK_DELETE, &mbLogDelete},
                             {params.mbMove, &TRACK_MOVE, &mbLogMove}};
        for (Box const& box : boxes) {
            if (!box.mbSet)
                continue;
            added = true;
            *box.mpbFlag = true;
            for (char const* operation : *box.mpoNames)
                setAction(QString::fromLatin1(operation), LOG_ACCESS);
        }
    } else if (miFilterType == DataClassification::eFilterNone ||
               miFilterType == DataClassification::eFilterExchange) {
        error(QStringLiteral("Error 10163: Track operation not supported with Exchange data"));
    }
    return added;
}

void DataOperation::readIndex(QDomElement const& node, QDomElement const& attributes)
{
    if (attributes.isNull())
        return;
    OperationEntry entry = startEntry(node, attributes);
    IndexParamsT params;
    params.mbFileName = isSet(attributes, "FileNamCheckBox");
    params.mbMetaData = isSet(attributes, "metaDataCheckBox");
    params.mbFullContent = isSet(attributes, "fullContentCheckBox");
    entry.moParams = params;
    mtOperations.append(entry);
}

void DataOperation::readShred(QDomElement const& node, QDomElement const& attributes)
{
    if (attributes.isNull())
        return;
    warning(QStringLiteral("Warning 10037: Policy ") + quotedName() +
            QStringLiteral(" contains unsupported 'Shred' data operation"));
    OperationEntry entry = startEntry(node, attributes);
    entry.moParams = ShredParamsT();
    mtOperations.append(entry);
}

void DataOperation::readClassificationTag(QDomElement const& node, QDomElement const& attributes)
{
    if (attributes.isNull())
        return;
    OperationEntry entry = startEntry(node, attributes);
    ClassificationParamsT params;
    params.msConfidentiality = firstChosen(attributes, {{"confidentialityNoneButton", "None"},
                                                        {"confidentialitySensitiveButton", "Sensitive"},
                                                        {"confidentialityConfidentialButton", "Confidential"},
                                                        {"confidentialityHightlyConfidentialButton",
                                                         "Highly Confidential"}});
    if (params.msConfidentiality.isEmpty() && isSet(attributes, "confidentialityOtherButton"))
        params.msConfidentiality = valueOf(attributes, "confidentialityOtherValueLineEdit");
    params.msGroup = firstChosen(attributes, {{"groupNoneButton", "None"},
                                              {"groupAccountButton", "Account"},
                                              {"groupExecButton", "Exec"},
                                              {"groupMarkettingButton", "Marketing"},
                                              {"groupSalesButton", "Sales"},
                                              {"groupEngineerButton", "Engineer"},
                                              {"groupItButton", "IT"}});
    if (params.msGroup.isEmpty() && isSet(attributes, "groupOtherButton"))
        params.msGroup = valueOf(attributes, "groupOtherValueLineEdit");
    params.msCustomType = valueOf(attributes, "customTypeLineEdit");
    params.msCustomValue = valueOf(attributes, "customValueLineEdit");
    if (params.msCustomType.isEmpty() && !params.msCustomValue.isEmpty())
        error(QStringLiteral("Error 10040: Data classification operation in policy ") + quotedName() +
              QStringLiteral(" cannot have a Custom Value unless a Custom Type is given"));
    entry.moParams = params;
    mtOperations.append(entry);
}

void DataOperation::trace() const
{
    bool const logs = mbLogCreate || mbLogWrite || mbLogAppend || mbLogRead || mbLogDelete || mbLogMove;
    QTRACE(eTraceApplication, TraceTesting,
           << "Logs:" << logs << "Log blocked:" << mbLogBlocked << "Replicate:" << mbReplicates
           << "Comms mode:" << static_cast<int>(meCommsMode));
    for (FsAction const& action : mtFsActions)
        QTRACE(eTraceApplication, TraceTesting,
               << "  operation=" << action.msOperation << "action=" << action.msAction);
}
