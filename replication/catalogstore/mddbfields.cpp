/*
 * Builds the catalogue's field schema as a table from name to option code plus ordered name lists
 * for the record types, then answers lookups from them. The constructor fills everything;
 * fieldList() picks one list by record type, while fieldOptions() joins the lists a database kind
 * holds and pairs each name with its code. A name added to a list therefore needs a row in
 * FIELD_CODES as well, or its code comes out empty. Record types and database kinds are separate
 * sets of values, although both arrive as plain unsigned integers.
 */
#include "replication/catalogstore/mddbfields.h"

#include "baselibrary/trace.h"

namespace {

// Both pointers refer to string literals, so a row owns nothing.
struct FieldCodeS {
    char const* name;
    char const* code;
};

// Field names and option codes, in the order the table is built.
FieldCodeS const FIELD_CODES[] = {
    {"RecordType", "A1V4"},       {"Machine", "A1"},
    {"StoreId", "A1V1"},          {"StoreName", "A4"},
    {"Instance", "A1V1N"},        {"DateTime", "A1V1"},
    {"ClientTime", "A1V1M"},      {"ResyncReqd", "A1V5"},
    {"IsBackup", "A1V5"},         {"EventSeqNum", "A1V2N"},
    {"EventSeqNumIndex", "A1V1"}, {"ObjId", "A1"},
    {"ObjPrevId", "A1"},          {"FileId", "A1"},
    {"FamilyId", "A1V2"},         {"FileLocationElements", "A6U"},
    {"FileLocation", "A8"},       {"FileName", "A8"},
    {"FileType", "A1V4"},         {"FileExt", "A8"},
    {"FileStreamCount", "A1V1"},  {"FileOwner", "A4"},
    {"FileSize", "A1V2"},         {"FileModTime", "A1V1"},
    {"FileModTimeRepos", "A1V1"}, {"FileCreateTime", "A1V1"},
    {"FileCreateTimeRepos", "A1V1"}, {"FileUser", "A4"},
    {"FileProcess", "A4"},        {"ClSensitivity", "A1"},
    {"ClGroup", "A1"},            {"ClCustomType", "A1"},
    {"ClCustomValue", "A1"},      {"ClCustomTypeValue", "A1"},
    {"Retention", "A1V1N"},       {"RetentionType", "A1V4"},
    {"RecoveryPointValue", "A1V1"}, {"RecoveryPointUnits", "A1V4"},
    {"RecoveryTime", "A1V4"},     {"PolicyName", "A1"},
    {"LockCookie", "A1"},         {"BornInstance", "A1V1N"},
    {"EndInstance", "A1V1N"},     {"VersionResynced", "V5"},
    // A location id is indexed as a 32-bit number, not as an enumeration: an
    // enumeration keeps only a value's last two decimal digits, and a location
    // id carries its store type in the top byte and its index below it, so
    // the ids of different locations would meet on one value.
    {"StoreLocationId", "A1V1"},  {"FilterType", "A1V4"},
};

// Keeps the order given, which fieldList() passes on to its callers. The names are read as
// Latin-1.
QStringList listOf(std::initializer_list<char const*> names)
{
    QStringList list;
    for (char const* name : names)
        list.append(QLatin1String(name));
    return list;
}

} // namespace

MdDbFields::MdDbFields()
{
    // QHash::insert() replaces an existing key, so of two rows with the same name the later one
    // would win.
    for (FieldCodeS const& field : FIELD_CODES)
        mtCodes.insert(QLatin1String(field.name), QLatin1String(field.code));
    mtSnapshot = listOf({"RecordType", "StoreId", "StoreName", "PolicyName", "ObjId", "Instance", "Machine",
                         "DateTime", "ClientTime", "ResyncReqd", "IsBackup", "ClSensitivity", "ClGroup",
                         "ClCustomType", "ClCustomValue", "ClCustomTypeValue", "StoreLocationId", "FilterType"});
    mtFileBorn = listOf({"RecordType", "StoreId", "StoreName", "EventSeqNum", "ObjId", "Machine", "FileOwner",
                         "FileLocation", "FileLocationElements", "FileName", "FileExt", "FileStreamCount",
                         "FileSize", "FileCreateTime", "FileModTime", "FileCreateTimeRepos", "FileModTimeRepos",
                         "FileId", "BornInstance", "ClSensitivity", "ClGroup", "ClCustomType", "ClCustomValue",
                         "ClCustomTypeValue", "StoreLocationId", "FilterType"});
    // Copied once the born list is complete, so a field added to that list reaches the life
    // records too, ahead of EndInstance.
    mtFileLife = mtFileBorn;
    mtFileLife.append(QStringLiteral("EndInstance"));
    mtVersion = listOf({"RecordType", "StoreId", "StoreName", "EventSeqNum", "ObjId", "Machine", "FileOwner",
                        "FileLocation", "FileLocationElements", "FileName", "FileExt", "FileStreamCount",
                        "FileSize", "FileCreateTime", "FileModTime", "FileCreateTimeRepos", "FileModTimeRepos",
                        "FileUser", "FileProcess", "ObjPrevId", "FamilyId", "VersionResynced", "ClSensitivity",
                        "ClGroup", "ClCustomType", "ClCustomValue", "ClCustomTypeValue", "StoreLocationId",
                        "FilterType"});
    // The twelve fields common to both retention records. Joining with + leaves this list
    // unchanged, so snapshots end up with fourteen names and versions with thirteen.
    QStringList const retention =
        listOf({"RecordType", "EventSeqNum", "EventSeqNumIndex", "ObjId", "StoreId", "Retention", "RetentionType",
                "RecoveryPointValue", "RecoveryPointUnits", "RecoveryTime", "StoreLocationId", "FilterType"});
    mtSnapshotRetention = retention + listOf({"IsBackup", "Instance"});
    mtVersionRetention = retention + listOf({"FamilyId"});
}

QStringList MdDbFields::fieldList(unsigned int recordType) const
{
    switch (recordType) {
    case eVersion:
        return mtVersion;
    case eVersionRetention:
        return mtVersionRetention;
    // Both snapshot types share one list; the value of RecordType, 3 or 7, is what tells such
    // records apart.
    case eSnapshot:
    case eUserSnapshot:
        return mtSnapshot;
    case eFileBorn:
        return mtFileBorn;
    case eFileLife:
        return mtFileLife;
    case eSnapshotRetention:
        return mtSnapshotRetention;
    default:
        return QStringList();
    }
}

Quarn::LuceneComm::FieldOptions MdDbFields::fieldOptions(unsigned int kind) const
{
    QStringList fields;
    switch (kind) {
    case eSnapshotDb:
    case eMultiSnapshotDb:
        // The joined lists overlap and are not reduced: RecordType is in all three, so it reaches
        // options.add() three times, each time with the same code because the code is looked up by
        // name.
        fields = mtSnapshot + mtFileBorn + mtFileLife;
        break;
    case eVersionDb:
    case eMultiVersionDb:
        fields = mtVersion;
        break;
    case eMultiDb:
        fields = mtVersion + mtSnapshot + mtFileBorn + mtFileLife;
        break;
    case eFastRetentionDb:
    case eSlowRetentionDb:
        fields = mtVersionRetention + mtSnapshotRetention;
        break;
    // An unknown kind leaves the name list empty, so the loop below does not run.
    default:
        break;
    }
    Quarn::LuceneComm::FieldOptions options;
    for (QString const& field : fields) {
        // value() returns an empty string for a missing name and does not insert it, which keeps
        // this method const.
        QString const code = mtCodes.value(field);
        if (kind == eVersionDb || kind == eMultiVersionDb)
            QTRACE(Quarn::eTraceCatalogStore, TraceDebug, << "DEBUG: option" << code);
        // The missing code is only traced; the field is still added, with an empty code.
        if (code.isEmpty())
            QTRACE(Quarn::eTraceCatalogStore, TraceAlways, << "Error: `sOptions.size()' failed.");
        options.add(field, code);
    }
    return options;
}
