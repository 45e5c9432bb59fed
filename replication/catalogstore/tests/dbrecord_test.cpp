// Index records composed from events and the compiler's rules of the fixture
// network's master, compared with the command texts of the fields in their
// order.
#include "replication/catalogstore/classificationtags.h"
#include "replication/catalogstore/dbrecord.h"
#include "replication/catalogstore/locationid.h"
#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/mdrules.h"

#include "catalogtest.h"

#include <gtest/gtest.h>

using Command = Quarn::LuceneComm::Command;

namespace {

std::unique_ptr<CatalogTest::MasterContext> gMaster;

// A field of the expected record: a text, or a 32-bit, 64-bit or flag value.
struct FieldS {
    char const* name;
    QString text;
    unsigned long long number = 0;
    enum { eText, e32, e64, eFlag } kind = eText;
};

FieldS text(char const* name, QString const& value)
{
    return FieldS{name, value, 0, FieldS::eText};
}

FieldS u32(char const* name, unsigned value)
{
    return FieldS{name, QString(), value, FieldS::e32};
}

FieldS u64(char const* name, unsigned long long value)
{
    return FieldS{name, QString(), value, FieldS::e64};
}

Quarn::LuceneComm::FieldOptions options()
{
    return MdDbFields().fieldOptions(eMultiDb);
}

QString expected(QList<FieldS> const& fields)
{
    Command command(options());
    for (FieldS const& field : fields) {
        QString const name = QLatin1String(field.name);
        switch (field.kind) {
        case FieldS::eText:
            command.addField(name, field.text, QString());
            break;
        case FieldS::e32:
            command.addField(name, static_cast<unsigned>(field.number), QString());
            break;
        case FieldS::e64:
            command.addField(name, field.number, QString());
            break;
        case FieldS::eFlag:
            command.addField(name, field.number != 0, QString());
            break;
        }
    }
    return command.toString();
}

QString base64(QByteArray const& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

class DbRecordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gMaster = std::make_unique<CatalogTest::MasterContext>(); }
    static void TearDownTestSuite() { gMaster.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(gMaster && gMaster->isValid());
        unsigned const id = ++suiNext;
        ASSERT_TRUE(CatalogTest::writeRuleSet(id));
        bool newRules = false;
        ASSERT_TRUE(moRules.loadRules(id, newRules));
        ASSERT_TRUE(moRules.loadMachine(1, false));
    }

    static MdEventPtr event(QByteArray const& record)
    {
        return makeEvent(record.constData(), static_cast<unsigned>(record.size()));
    }

    static inline unsigned suiNext = 300;
    MdRules moRules;
};

QList<FieldS> metadataFields()
{
    return {text("FileOwner", QStringLiteral("//host/account")), u32("FileStreamCount", 2), u64("FileSize", 5),
            u32("FileModTimeRepos", 1002),  u32("FileCreateTimeRepos", 1001), u32("FileCreateTime", 1003),
            u32("FileModTime", 1004)};
}

} // namespace

TEST_F(DbRecordTest, VersionRecordsCarryTheirFieldsInOrder)
{
    QByteArray const previous = CatalogTest::handleBytes(0x98, 1);
    QByteArray const record = CatalogTest::versionRecord(MdEvent::eVersion, 1, 77, {5},
                                                         QStringLiteral("data/dir/report.tar.gz"), previous,
                                                         CatalogTest::fileMetadata());
    MdEventPtr const version = event(record);
    ASSERT_TRUE(version && version->isValid());
    Command command(options());
    VersionDbRecord composed(command, *version, moRules, 900);
    composed.compose();
    EXPECT_TRUE(composed.metadataOk());
    QList<FieldS> fields = {u32("RecordType", 1),
                            u32("StoreId", 1),
                            text("StoreName", QStringLiteral("Daily")),
                            u32("StoreLocationId", 0),
                            text("ObjId", base64(CatalogTest::handleBytes(0x99, 1))),
                            u64("EventSeqNum", 77),
                            u32("FilterType", 1),
                            text("FileLocation", QStringLiteral("/data/dir")),
                            text("FileLocationElements", QStringLiteral("/data/dir")),
                            text("FileName", QStringLiteral("report.tar.gz")),
                            text("FileExt", QStringLiteral("gz")),
                            text("Machine", QStringLiteral("fin@host-f")),
                            u64("FamilyId", 900),
                            text("ObjPrevId", base64(previous)),
                            text("FileUser", QStringLiteral("alice")),
                            text("FileProcess", QStringLiteral("editor"))};
    fields += metadataFields();
    EXPECT_EQ(command.toString(), expected(fields));

    // A resynced first version: no previous id, the resync flag after the
    // process; in a cloud target its store name and location id.
    QByteArray const resynced = CatalogTest::versionRecord(MdEvent::eVersionResync, 1, 78, {5},
                                                           QStringLiteral("data/notes"), QByteArray(32, '\0'),
                                                           CatalogTest::fileMetadata());
    MdEventPtr const resync = event(resynced);
    ASSERT_TRUE(resync && resync->isValid());
    Command cloud(options());
    VersionCloudDbRecord copy(cloud, *resync, moRules, 901, LocationId(LocationType::eCloud, 5).value(),
                              QStringLiteral("kept"), QStringLiteral("Vault"));
    copy.compose();
    EXPECT_TRUE(copy.metadataOk());
    fields = {u32("RecordType", 1),
              u32("StoreId", 1),
              text("StoreName", QStringLiteral("Vault")),
              u32("StoreLocationId", 16777221),
              text("ObjId", base64(CatalogTest::handleBytes(0x99, 1))),
              u64("EventSeqNum", 78),
              u32("FilterType", 1),
              text("FileLocation", QStringLiteral("/data")),
              text("FileLocationElements", QStringLiteral("/data")),
              text("FileName", QStringLiteral("notes")),
              text("Machine", QStringLiteral("fin@host-f")),
              u64("FamilyId", 901),
              text("FileUser", QStringLiteral("alice")),
              text("FileProcess", QStringLiteral("editor")),
              FieldS{"VersionResynced", QString(), 1, FieldS::eFlag}};
    fields += metadataFields();
    EXPECT_EQ(cloud.toString(), expected(fields));

    // A version without metadata is composed but not to be sent.
    QByteArray const bare = CatalogTest::versionRecord(MdEvent::eVersion, 1, 79, {5}, QStringLiteral("x.y.z"),
                                                       previous, RepMetadata());
    MdEventPtr const empty = event(bare);
    ASSERT_TRUE(empty && empty->isValid());
    Command none(options());
    VersionDbRecord unsent(none, *empty, moRules, 1);
    unsent.compose();
    EXPECT_FALSE(unsent.metadataOk());
    EXPECT_TRUE(none.toString().contains(QStringLiteral("FileExt")));
    EXPECT_FALSE(none.toString().contains(QStringLiteral("FileSize")));
}

TEST_F(DbRecordTest, FileRecordsBornLifeAndDeleted)
{
    QByteArray const created = CatalogTest::fileRecord(MdEvent::eNewFile, 1, 50, QStringLiteral("srv/readme"));
    MdEventPtr const newFile = event(created);
    ASSERT_TRUE(newFile && newFile->isValid());
    RepMetadata const metadata = CatalogTest::fileMetadata();
    QList<FieldS> const head = {u32("RecordType", 4),
                                u32("StoreId", 1),
                                text("StoreName", QStringLiteral("Daily")),
                                u32("StoreLocationId", 0),
                                text("ObjId", base64(CatalogTest::handleBytes(0x99, 1))),
                                u64("EventSeqNum", 50),
                                u32("FilterType", 1),
                                text("FileLocation", QStringLiteral("/srv")),
                                text("FileLocationElements", QStringLiteral("/srv")),
                                text("FileName", QStringLiteral("readme")),
                                text("FileId", base64(CatalogTest::handleBytes(0x81, 4))),
                                u32("BornInstance", 3)};
    Command born(options());
    FileDbRecord bornRecord(born, *newFile, moRules, metadata, 3, 0, QString(), QString(), MdDbFields::eFileBorn);
    bornRecord.compose();
    EXPECT_TRUE(bornRecord.metadataOk());
    EXPECT_EQ(born.toString(), expected(head + QList<FieldS>{text("Machine", QStringLiteral("fin@host-f"))} +
                                        metadataFields()));

    // A life record names its end after its birth; given names win.
    Command life(options());
    FileDbRecord lifeRecord(life, *newFile, moRules, metadata, 3, 9, QStringLiteral("other@host"),
                            QStringLiteral("Elsewhere"), MdDbFields::eFileLife);
    lifeRecord.compose();
    QList<FieldS> lifeFields = head;
    lifeFields[0] = u32("RecordType", 5);
    lifeFields[2] = text("StoreName", QStringLiteral("Elsewhere"));
    lifeFields += {u32("EndInstance", 9), text("Machine", QStringLiteral("other@host"))};
    EXPECT_EQ(life.toString(), expected(lifeFields + metadataFields()));

    // A deleted file: no path, no metadata.
    QByteArray const deleted = CatalogTest::fileRecord(MdEvent::eDeleteFile, 1, 51, QString());
    MdEventPtr const deleteFile = event(deleted);
    ASSERT_TRUE(deleteFile && deleteFile->isValid());
    Command gone(options());
    FileDbRecord goneRecord(gone, *deleteFile, moRules, metadata, 3, 0, QString(), QString(), MdDbFields::eFileBorn);
    goneRecord.compose();
    EXPECT_FALSE(goneRecord.metadataOk());
    EXPECT_FALSE(gone.toString().contains(QStringLiteral("FileOwner")));
    EXPECT_FALSE(gone.toString().contains(QStringLiteral("FileName")));
}

TEST_F(DbRecordTest, ClassificationTagsAndLocationIds)
{
    QByteArray const record = CatalogTest::versionRecord(MdEvent::eVersion, 1, 77, {5, 999}, QStringLiteral("a"),
                                                         QByteArray(32, '\0'), CatalogTest::fileMetadata());
    MdEventPtr const version = event(record);
    ASSERT_TRUE(version && version->isValid());
    ClassificationTags tags(*version, moRules);
    EXPECT_EQ(tags.collect(), 0u) << "no classification operations in these rules";
    tags.addCustomTag(QStringLiteral("Project"), QStringLiteral("Apollo"));
    tags.addCustomTag(QStringLiteral("Owner"), QStringLiteral("Finance"));
    Command command(options());
    tags.addTo(command);
    EXPECT_EQ(command.toString(), expected({text("ClCustomTypeValue", QStringLiteral("Owner,Finance")),
                                            text("ClCustomTypeValue", QStringLiteral("Project,Apollo"))}));

    // Replay 2's rule 5 carries both tags of "recent": the second one has
    // no custom pair.
    ASSERT_TRUE(moRules.loadMachine(2, false));
    QByteArray const tagged = CatalogTest::versionRecord(MdEvent::eVersion, 2, 78, {5}, QStringLiteral("b"),
                                                         QByteArray(32, '\0'), CatalogTest::fileMetadata());
    MdEventPtr const classified = event(tagged);
    ASSERT_TRUE(classified && classified->isValid());
    CatalogTest::TraceFile trace;
    ClassificationTags found(*classified, moRules);
    EXPECT_EQ(found.collect(), 4u);
    EXPECT_EQ(trace.count(QStringLiteral("Custom tags need both type and value")), 1);
    Command both(options());
    found.addTo(both);
    EXPECT_EQ(both.toString(), expected({text("ClCustomTypeValue", QStringLiteral("Project,Apollo")),
                                         text("ClGroup", QStringLiteral("Finance")),
                                         text("ClSensitivity", QStringLiteral("Internal")),
                                         text("ClSensitivity", QStringLiteral("Secret"))}));
    Command withTagsCommand(options());
    VersionDbRecord withTags(withTagsCommand, *classified, moRules, 5);
    withTags.compose();
    EXPECT_TRUE(withTagsCommand.toString().startsWith(
        expected({u32("RecordType", 1), u32("StoreId", 2), text("StoreName", QStringLiteral("History")),
                  u32("StoreLocationId", 0), text("ClCustomTypeValue", QStringLiteral("Project,Apollo")),
                  text("ClGroup", QStringLiteral("Finance")), text("ClSensitivity", QStringLiteral("Internal")),
                  text("ClSensitivity", QStringLiteral("Secret"))})));

    struct {
        std::uint32_t type;
        std::uint32_t index;
        std::uint32_t value;
    } const ids[] = {{0, 0, 0}, {1, 5, 16777221}, {1, 0xFFFFFF, 0x1FFFFFF}, {2, 0, 33554432}};
    for (auto const& id : ids) {
        LocationId const made(id.type, id.index);
        EXPECT_EQ(made.value(), id.value);
        EXPECT_EQ(made.storeType(), id.type);
        EXPECT_EQ(made.index(), id.index);
        EXPECT_EQ(LocationId::storeType(id.value), id.type);
        EXPECT_EQ(LocationId::index(id.value), id.index);
    }
}
