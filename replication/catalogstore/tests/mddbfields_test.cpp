// The catalogue's index schema.
#include "replication/catalogstore/mddbfields.h"

#include <gtest/gtest.h>

TEST(MdDbFields, RecordListsFollowTheSchema)
{
    MdDbFields const fields;
    // Lists are compared with their order, here and below, so moving a field within the schema
    // fails this test just as removing one does.
    EXPECT_EQ(fields.fieldList(MdDbFields::eSnapshot), fields.fieldList(MdDbFields::eUserSnapshot));
    EXPECT_EQ(fields.fieldList(MdDbFields::eSnapshot).size(), 18);
    // The record types run from 1 to 7; the values on either side give an empty list rather than
    // an error.
    EXPECT_TRUE(fields.fieldList(0).isEmpty());
    EXPECT_TRUE(fields.fieldList(8).isEmpty());
    // The two file records differ only by EndInstance at the end: 26 fields for the first, 27 for
    // the second.
    QStringList life = fields.fieldList(MdDbFields::eFileBorn);
    EXPECT_EQ(life.size(), 26);
    life.append(QStringLiteral("EndInstance"));
    EXPECT_EQ(fields.fieldList(MdDbFields::eFileLife), life);
    EXPECT_EQ(fields.fieldList(MdDbFields::eVersion).size(), 29);
    EXPECT_EQ(fields.fieldList(MdDbFields::eVersion).first(), QStringLiteral("RecordType"));
    EXPECT_EQ(fields.fieldList(MdDbFields::eVersion).last(), QStringLiteral("FilterType"));
    EXPECT_EQ(fields.fieldList(MdDbFields::eSnapshotRetention).size(), 14);
    // With 14 fields, mid(12) leaves the last two, so this pins down how the list ends.
    EXPECT_EQ(fields.fieldList(MdDbFields::eSnapshotRetention).mid(12),
              (QStringList{QStringLiteral("IsBackup"), QStringLiteral("Instance")}));
    EXPECT_EQ(fields.fieldList(MdDbFields::eVersionRetention).size(), 13);
    EXPECT_EQ(fields.fieldList(MdDbFields::eVersionRetention).last(), QStringLiteral("FamilyId"));
}

TEST(MdDbFields, EveryListedFieldHasItsCode)
{
    MdDbFields const fields;
    // Covers each valid type, so a field added to a list without a code fails here, with its name
    // in the message.
    for (unsigned int type = 1; type <= 7; ++type) {
        for (QString const& field : fields.fieldList(type))
            EXPECT_FALSE(fields.code(field).isEmpty()) << field.toStdString();
    }
    struct {
        char const* field;
        char const* code;
    } const samples[] = {{"RecordType", "A1V4"}, {"ClientTime", "A1V1M"}, {"EventSeqNum", "A1V2N"},
                         {"FileLocationElements", "A6U"}, {"VersionResynced", "V5"}, {"FileType", "A1V4"},
                         {"LockCookie", "A1"}, {"FilterType", "A1V4"}, {"StoreName", "A4"}, {"FileName", "A8"}};
    for (auto const& sample : samples)
        EXPECT_EQ(fields.code(QLatin1String(sample.field)), QLatin1String(sample.code)) << sample.field;
}

TEST(MdDbFields, OptionsOfEachDatabaseKind)
{
    MdDbFields const fields;
    // Looks the field up through the options of a database kind, where code() above knows no kind.
    // The same field can therefore have a code in one kind and none in another: PolicyName is A1
    // in eMultiDb and empty in eVersionDb.
    auto const codeOf = [&](unsigned int kind, char const* field) {
        return fields.fieldOptions(kind).options(QLatin1String(field)).options();
    };
    // Kind 5 spans the version and snapshot lists.
    EXPECT_EQ(codeOf(eMultiDb, "VersionResynced"), QStringLiteral("V5"));
    EXPECT_EQ(codeOf(eMultiDb, "PolicyName"), QStringLiteral("A1"));
    EXPECT_EQ(codeOf(eFastRetentionDb, "FamilyId"), QStringLiteral("A1V2"));
    EXPECT_EQ(codeOf(eSlowRetentionDb, "IsBackup"), QStringLiteral("A1V5"));
    EXPECT_EQ(codeOf(eSlowRetentionDb, "Instance"), QStringLiteral("A1V1N"));
    EXPECT_EQ(codeOf(eSnapshotDb, "EndInstance"), QStringLiteral("A1V1N"));
    EXPECT_EQ(codeOf(eVersionDb, "ObjPrevId"), QStringLiteral("A1"));
    // A field outside the kind's lists takes the (empty) default.
    EXPECT_EQ(codeOf(eVersionDb, "PolicyName"), QString());
    // RecordType has a code in the schema, so the empty result comes from the unknown kind, not
    // from the field.
    EXPECT_EQ(codeOf(0, "RecordType"), QString());
    EXPECT_EQ(codeOf(8, "RecordType"), QString());
    // Not stored: searchable, never returned.
    EXPECT_EQ(codeOf(eVersionDb, "FileLocationElements"), QStringLiteral("A6U"));
}
