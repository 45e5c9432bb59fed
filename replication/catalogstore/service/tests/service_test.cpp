// The metadata service base without a hub: the deleted-store list file, the
// service configuration reader and the deleted-store filter of events.
#include "replication/catalogstore/permlist/permlist.h"
#include "replication/catalogstore/service/service.h"

#include "replication/common/alignedpackbuffer.h"
#include "replication/common/repmetadata.h"

#include "platform/atomicfile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

QByteArray fileBytes(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The expected content of a list file, independent of the host's byte order: {3, 9} gives 03 00 00
// 00 09 00 00 00.
QByteArray words(QList<quint32> const& values)
{
    QByteArray bytes;
    for (quint32 const value : values) {
        char word[4];
        qToLittleEndian<quint32>(value, word);
        bytes.append(word, 4);
    }
    return bytes;
}

// The lists built for these tests start from an explicit clear(). A default-constructed XmlList
// passed without it serves the reader test as input that must be refused.
Quarn::XmlList emptyList()
{
    Quarn::XmlList list;
    list.clear();
    return list;
}

// Builds a configuration holding all seven keys the reader requires. The scalar keys are set with
// eSetModify, while the operation names all go under the same key "type" with eSetCreate, so that
// several of them stand side by side in the order given.
Quarn::XmlList serviceConfig(QStringList const& types)
{
    Quarn::XmlList config = emptyList();
    config.set(QStringLiteral("Version"), 1u, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("ServiceType"), 2u, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("ServiceName"), QStringLiteral("Versions"), Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("ServiceExe"), QStringLiteral("catversionsvc"), Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("ReposConnection"), false, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("RawData"), true, Quarn::XmlList::eSetModify);
    Quarn::XmlList list = emptyList();
    for (QString const& type : types)
        list.set(QStringLiteral("type"), type, Quarn::XmlList::eSetCreate);
    config.set(QStringLiteral("EventTypes"), list, Quarn::XmlList::eSetModify);
    return config;
}

// Returning false makes the save give up at the point where the temporary file would replace the
// real one.
bool crashBeforeRename(QString const&)
{
    return false;
}

// A service whose concrete part records what reached it.
class RecordingService : public Service {
public:
    RecordingService() : Service(1, 0) {}
    bool commitAll() override { return true; }
    void checkFreeze() override {}
    // Reads the sequence from offset 8, where eventRecord() puts it. An event the base class
    // filters out leaves no trace in mtSeen, which is how the tests tell a dropped event from a
    // delivered one.
    bool processEvent(MdEvent& event, Quarn::Buffer&) override
    {
        mtSeen.append(qFromLittleEndian<quint64>(event.record().constData() + 8));
        return true;
    }
    void openList(QString const& path) { moDeletedStores.open(path); }
    // As the event loop hands an event on.
    bool give(QByteArray const& record)
    {
        MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
        Quarn::Buffer extra;
        return event && event->isValid() && Service::processEvent(*event, extra);
    }

    // Sequences of the delivered events, in order of arrival.
    QList<std::uint64_t> mtSeen;
};

// A version event (a store deletion when asked) of one store, as the
// repository writes it.
QByteArray eventRecord(int type, unsigned store, std::uint64_t sequence)
{
    QByteArray header(96, '\0');
    qToLittleEndian<qint32>(type, header.data());
    qToLittleEndian<quint32>(store, header.data() + 4);
    qToLittleEndian<quint64>(sequence, header.data() + 8);
    header[16] = 1;
    if (type == MdEvent::eDeleteStore)
        return header;
    AlignedPackBuffer buffer;
    buffer.append(header.constData(), static_cast<unsigned>(header.size()));
    buffer.append(QStringLiteral("data/a b.txt"));
    buffer.append(QStringLiteral("alice"));
    buffer.append(QStringLiteral("editor"));
    RepMetadata().serialize(buffer);
    // Copies the bytes out, as the extent points into the local buffer, which ends with this
    // function.
    return QByteArray(buffer.extent().data(), static_cast<qsizetype>(buffer.extent().size()));
}

} // namespace

TEST(PermList, KeepsItsValuesInAFileOfLittleEndianWords)
{
    QTemporaryDir directory;
    QString const path = directory.filePath(QStringLiteral("Versions_deleted_stores"));
    {
        PermList<unsigned int> list;
        list.open(path);
        EXPECT_TRUE(QFile::exists(path));
        list.list() = {7u, 0x01020304u, 0xFFFFFFFFu};
        ASSERT_TRUE(list.save());
        // The middle value shows the byte order: 0x01020304 is stored as 04 03 02 01. There is no
        // count or header, so three values make exactly 12 bytes.
        EXPECT_EQ(fileBytes(path), QByteArray::fromHex("07000000" "04030201" "ffffffff"));
    }
    // Loaded again whole; a list emptied before its end leaves no file.
    {
        PermList<unsigned int> list;
        list.open(path);
        EXPECT_EQ(list.list(), (QList<unsigned int>{7u, 0x01020304u, 0xFFFFFFFFu}));
        list.list().clear();
        ASSERT_TRUE(list.save());
        EXPECT_EQ(fileBytes(path), QByteArray());
    }
    // Must come after the inner scope has closed, since the file's removal is tied to the end of
    // the list object. The empty read before it would pass with or without a file.
    EXPECT_FALSE(QFile::exists(path));
}

TEST(PermList, ACrashInTheMiddleOfASaveKeepsThePreviousList)
{
    QTemporaryDir directory;
    QString const path = directory.filePath(QStringLiteral("Versions_deleted_stores"));
    PermList<unsigned int> list;
    list.open(path);
    list.list() = {3u, 9u};
    ASSERT_TRUE(list.save());

    // The save stops after the new bytes are written and synced, before they
    // replace the file, as a kill there would.
    Quarn::Platform::setBeforeRenameHook(&crashBeforeRename);
    list.list().append(11u);
    EXPECT_FALSE(list.save());
    Quarn::Platform::setBeforeRenameHook(nullptr);
    // Memory and disk differ now: the list object holds 3, 9, 11 and the file still 3, 9. A failed
    // save does not roll the object back, which is why the later save can write all three.
    EXPECT_EQ(fileBytes(path), words({3u, 9u}));
    PermList<unsigned int> restarted;
    restarted.open(path);
    EXPECT_EQ(restarted.list(), (QList<unsigned int>{3u, 9u}));

    // The next save goes through, over the left-over temporary file.
    ASSERT_TRUE(list.save());
    EXPECT_EQ(fileBytes(path), words({3u, 9u, 11u}));
    PermList<unsigned int> again;
    again.open(path);
    EXPECT_EQ(again.list(), (QList<unsigned int>{3u, 9u, 11u}));
}

TEST(ServiceConfig, ReadsEveryKeyAndTheDataOperations)
{
    // The two flags start as the opposite of the configured values, so a reader that left them
    // alone would be noticed.
    unsigned version = 0, type = 0;
    QString name, exe;
    bool repos = true, raw = false;
    QList<int> types;
    ASSERT_TRUE(readServiceConfig(version, type, name, exe, repos, raw, types,
                                  serviceConfig({QStringLiteral("DataOpVersion"), QStringLiteral("dataopsnapshot"),
                                                 QStringLiteral("DATAOPBACKUP")})));
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(type, 2u);
    EXPECT_EQ(name, QStringLiteral("Versions"));
    EXPECT_EQ(exe, QStringLiteral("catversionsvc"));
    EXPECT_FALSE(repos);
    EXPECT_TRUE(raw);
    // The codes keep the order of the names, and case does not matter: "DataOpVersion",
    // "dataopsnapshot" and "DATAOPBACKUP" become 2, 123 and 4.
    EXPECT_EQ(types, (QList<int>{2, 123, 4}));

    // Every key is required; an unknown operation fails the whole file.
    for (char const* key : {"Version", "ServiceType", "ServiceName", "ServiceExe", "ReposConnection", "RawData",
                            "EventTypes"}) {
        Quarn::XmlList config = serviceConfig({QStringLiteral("dataopversion")});
        config.remove(QLatin1String(key));
        QList<int> some;
        EXPECT_FALSE(readServiceConfig(version, type, name, exe, repos, raw, some, config)) << key;
    }
    QList<int> partial;
    EXPECT_FALSE(readServiceConfig(version, type, name, exe, repos, raw, partial,
                                   serviceConfig({QStringLiteral("dataopversion"), QStringLiteral("dataopcopy")})));
    // Codes are appended as they are read, so the 2 is already in the list when "dataopcopy"
    // fails. A caller must not use the output after a false result.
    EXPECT_EQ(partial, QList<int>{2});
    EXPECT_FALSE(readServiceConfig(version, type, name, exe, repos, raw, partial, Quarn::XmlList()));
}

// Code 0 is a known name, "dataopinvalid", whereas an unknown name gives -1, so callers must test
// for -1 and not for zero. A number after the prefix ("dataop10") or a name without the prefix
// ("version") is not accepted.
TEST(ServiceConfig, DataOperationTable)
{
    struct {
        char const* name;
        int code;
    } const rows[] = {{"dataopinvalid", 0}, {"dataopreplicate", 1}, {"DataOpVersion", 2}, {"dataopcdp", 3},
                      {"dataopbackup", 4},  {"dataopblock", 5},     {"dataopindex", 6},   {"dataoptrack", 7},
                      {"dataopshred", 8},   {"dataopclassify", 9},  {"DataOpSnapshot", 123},
                      {"dataop10", -1},     {"", -1},               {"version", -1}};
    for (auto const& row : rows)
        EXPECT_EQ(dataOpCode(QLatin1String(row.name)), row.code) << row.name;
}

TEST(Service, DropsTheEventsOfAStoreFromItsDeletionUntilItsDeleteStoreEvent)
{
    QTemporaryDir directory;
    QString const path = directory.filePath(QStringLiteral("Versions_deleted_stores"));
    {
        RecordingService service;
        service.openList(path);
        ASSERT_TRUE(service.updateDeletedStoreList(7)); // the store's deletion post
        EXPECT_TRUE(service.isDeletedStore(7));
        // Dropping counts as success: give() returns true for both events, but just sequence 2,
        // from store 8, reaches the override.
        EXPECT_TRUE(service.give(eventRecord(MdEvent::eVersion, 7, 1)));
        EXPECT_TRUE(service.give(eventRecord(MdEvent::eVersion, 8, 2)));
        EXPECT_EQ(fileBytes(path), words({7u}));
        EXPECT_EQ(service.mtSeen, QList<std::uint64_t>{2});
    }
    // The list survives the service's restart.
    RecordingService service;
    service.openList(path);
    EXPECT_TRUE(service.isDeletedStore(7));
    EXPECT_TRUE(service.give(eventRecord(MdEvent::eVersionResync, 7, 3)));
    // The deletion event is the end mark of the filter. It is used up by the base class, taking
    // store 7 off the list without reaching the override, so sequences 3 and 4 are both absent
    // below and 5 is the first to get through.
    EXPECT_TRUE(service.give(eventRecord(MdEvent::eDeleteStore, 7, 4)));
    EXPECT_FALSE(service.isDeletedStore(7));
    EXPECT_TRUE(service.give(eventRecord(MdEvent::eVersion, 7, 5)));
    EXPECT_EQ(service.mtSeen, QList<std::uint64_t>{5});
    // A second post for a store in the list takes it out again.
    ASSERT_TRUE(service.updateDeletedStoreList(9));
    ASSERT_TRUE(service.updateDeletedStoreList(9));
    EXPECT_FALSE(service.isDeletedStore(9));
    EXPECT_EQ(fileBytes(path), QByteArray());
}
