// Change events as the catalogue reads them: records written by the
// repository's own event writer over a real store, and hand-made records for
// the edge cases.
#include "replication/catalogstore/mdevent.h"

#include "catalogtest.h"
#include "versionstest.h"

#include <QtEndian>

#include <functional>

namespace {

// The byte order is fixed here, so the records look the same whatever the order of the host.
QByteArray le32(std::uint32_t value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian<quint32>(value, bytes.data());
    return bytes;
}

// A text as the aligned packing writes it (count of bytes, UTF-16).
QByteArray text(QString const& value)
{
    // The count is in bytes, not characters, and no terminator is written: "a/b" becomes the
    // number 6 followed by six bytes.
    QByteArray bytes(reinterpret_cast<char const*>(value.utf16()), value.size() * 2);
    return le32(static_cast<std::uint32_t>(bytes.size())) + bytes;
}

QByteArray handle(std::uint64_t id, std::uint32_t kind)
{
    return CatalogTest::handleBytes(id, kind);
}

// A header announcing `count` rule ids (none follow).
QByteArray header(int type, unsigned count, QByteArray const& second = QByteArray(32, '\0'))
{
    // The header is built with `count` ids and then cut to its fixed 96 bytes, which drops the ids
    // but leaves the count in place. A test appends as many ids as it likes, so it can also make a
    // record whose count is wrong. The sequence number is 77.
    return CatalogTest::eventHeader(type, 9, 77, handle(0x99, 1), second, 3, QList<unsigned>(count, 0u)).left(96);
}

// STORE goes into the object ids, while REPLAY is the number an event reports as its store. They
// differ so that a mix-up of the two would show.
constexpr std::uint64_t STORE = 0x1234;
constexpr std::uint32_t REPLAY = 7;
// The upper 32 bits hold the 5 given to the event writer as its last argument, the lower ones a
// counter that starts at 1 and grows with each record.
constexpr std::uint64_t FIRST = (std::uint64_t(5) << 32) + 1;

// Joins a real store to an event writer whose records land in a channel that keeps them. A test
// raises an event through mpoEvent and reads it back with decodeLast.
class MdEventTest : public StoreTest {
protected:
    void SetUp() override
    {
        // The base class makes the store and has to be set up first. The writer is new for each
        // test, so its sequence starts at FIRST again.
        StoreTest::SetUp();
        mpoChannel = boost::make_shared<RecordingChannel>();
        mpoEvent = std::make_unique<Event>(mpoChannel, STORE, REPLAY, 1, 5);
    }

    // The event made from the last record written.
    MdEventPtr decodeLast()
    {
        // Without a record the result is a null event, which the callers assert on before they use
        // it.
        if (mpoChannel->mtRecords.isEmpty())
            return MdEventPtr();
        // Kept in a member so that the bytes handed to makeEvent are still there while the test
        // works with the event.
        mqLast = mpoChannel->mtRecords.last();
        return makeEvent(mqLast.constData(), static_cast<unsigned>(mqLast.size()));
    }

    boost::shared_ptr<RecordingChannel> mpoChannel;
    std::unique_ptr<Event> mpoEvent;
    QByteArray mqLast;
};

TEST_F(MdEventTest, EveryRecordOfTheWriterDecodesToItsClass)
{
    std::uint64_t const file = newFile();
    FileNode::Pointer node = live(file);
    FileNode::Pointer copy;
    auto stream = node->createActiveStream(copy, NodeInfo::DATA, true);
    // These five bytes and the owner set next are what the metadata in the version record is later
    // checked against.
    ASSERT_TRUE(node->write(copy, stream, 0, 0, "12345", 5, false));
    ASSERT_TRUE(node->owner(copy, QStringLiteral("\\\\host\\account")));

    Event::Version version;
    version.mulFileNode = node->nodeNumber();
    // A node number different from the file's own, so the event has a previous handle and does not
    // count as the same object.
    version.mulPrevFileNode = 0x77;
    version.mtPath = {QStringLiteral("data"), QStringLiteral("dir"), QStringLiteral("a.txt")};
    version.msUser = QStringLiteral("user");
    version.msProcess = QStringLiteral("proc");
    version.muiRuleSet = 3;
    version.mtRules = {7, 8};
    version.muiObjectType = 1;
    ASSERT_TRUE(mpoEvent->version(version, *node, false));
    MdEventPtr event = decodeLast();
    ASSERT_TRUE(event && event->isValid());
    auto const* versionEvent = dynamic_cast<VersionEvent const*>(event.get());
    ASSERT_NE(versionEvent, nullptr);
    EXPECT_EQ(event->eventType(), MdEvent::eVersion);
    EXPECT_EQ(event->storeId(), REPLAY);
    EXPECT_EQ(event->sequence(), FIRST);
    EXPECT_EQ(event->ruleSet(), 3u);
    EXPECT_EQ(event->rules(), (QList<std::uint32_t>{7, 8}));
    // The last argument of objectId is the object type: 1 for the version itself, as set above,
    // and 0 for the previous one.
    EXPECT_EQ(versionEvent->objId(), QString::fromLatin1(Event::objectId(node->nodeNumber(), STORE, 1, 0, 1).toBase64()));
    EXPECT_EQ(versionEvent->prevObjId(), QString::fromLatin1(Event::objectId(0x77, STORE, 1, 0, 0).toBase64()));
    EXPECT_FALSE(versionEvent->prevIsNull());
    EXPECT_FALSE(versionEvent->isSameObject());
    EXPECT_EQ(versionEvent->pathElements(), (QStringList{QStringLiteral("data"), QStringLiteral("dir")}));
    EXPECT_EQ(versionEvent->fileName(), QStringLiteral("a.txt"));
    EXPECT_EQ(versionEvent->location(), QStringLiteral("/data/dir"));
    EXPECT_EQ(versionEvent->fullPath(), QStringLiteral("/data/dir/a.txt"));
    EXPECT_EQ(versionEvent->user(), QStringLiteral("user"));
    EXPECT_EQ(versionEvent->process(), QStringLiteral("proc"));
    EXPECT_EQ(versionEvent->metadata().type(), RepMetadata::eSnapshot);
    EXPECT_EQ(versionEvent->metadata().dataSize(), 5u);
    EXPECT_EQ(versionEvent->metadata().owner(), QStringLiteral("\\\\host\\account"));
    EXPECT_EQ(event->typeName(), QStringLiteral("Version"));
    EXPECT_EQ(event->details(),
              QStringLiteral("Event details:,EventName:Version,StoreId:7,ObjId:%1,EventSeqNum:%2,ObjPrevId:%3")
                  .arg(versionEvent->objId())
                  .arg(FIRST)
                  .arg(versionEvent->prevObjId()));

    // Resync and weak versions; a first version has a null previous handle.
    version.mulPrevFileNode = 0;
    ASSERT_TRUE(mpoEvent->version(version, *node, true));
    // The event is replaced here, so versionEvent, which points into the old one, must not be used
    // from this line on.
    event = decodeLast();
    ASSERT_TRUE(event && event->isValid());
    EXPECT_EQ(event->eventType(), MdEvent::eVersionResync);
    EXPECT_TRUE(dynamic_cast<VersionEvent const&>(*event).prevIsNull());
    // The resync argument is false again, so the weak type comes from this flag alone.
    version.mbWeak = true;
    ASSERT_TRUE(mpoEvent->version(version, *node, false));
    event = decodeLast();
    ASSERT_TRUE(event && event->isValid());
    EXPECT_EQ(event->eventType(), MdEvent::eVersionWeak);

    // The ids that the file events below should carry: 0x99 is the object itself and 0x81 the
    // second one.
    QByteArray const raw = Event::objectId(0x99, STORE, 1, 0, 1);
    QByteArray const id = Event::objectId(0x81, STORE, 4, 0, 1);
    // `raise` writes one record and `check` looks at what is particular to its class; type,
    // validity and sequence are checked in the loop for all of them. The functions run only in the
    // loop, not when the table is made.
    struct Case {
        char const* name;
        std::function<bool()> raise;
        int type;
        std::function<void(MdEvent const&)> check;
    };
    Case const cases[] = {
        {"NewFile", [&] { return mpoEvent->newFile(0x81, 1, 0x99, {QStringLiteral("a"), QStringLiteral("b")}, 1); },
         MdEvent::eNewFile,
         [&](MdEvent const& made) {
             auto const& file = dynamic_cast<FileEvent const&>(made);
             EXPECT_EQ(file.objectHandle(), raw);
             EXPECT_EQ(file.secondId(), QString::fromLatin1(id.toBase64()));
             EXPECT_EQ(file.fullPath(), QStringLiteral("/a/b"));
             // This event has no directory, and the handle is then 32 zero bytes rather than an
             // empty array.
             EXPECT_EQ(file.directoryHandle(), QByteArray(32, '\0'));
         }},
        {"RenameFile", [&] { return mpoEvent->renameFile(0x81, 1, 0x99, {QStringLiteral("c")}, 1); },
         MdEvent::eRenameFile,
         [&](MdEvent const& made) {
             auto const& file = dynamic_cast<FileEvent const&>(made);
             // A path of one element is the file name alone, with no directories before it.
             EXPECT_TRUE(file.pathElements().isEmpty());
             EXPECT_EQ(file.fileName(), QStringLiteral("c"));
         }},
        {"DeleteFile", [&] { return mpoEvent->deleteFile(0x81, 1, 0x99, 1); }, MdEvent::eDeleteFile,
         [&](MdEvent const& made) { EXPECT_EQ(dynamic_cast<FileEvent const&>(made).secondHandle(), id); }},
        {"CopyFile", [&] { return mpoEvent->copyFile(0x81, 1, 0x99, 0x98, 1, 0x82); }, MdEvent::eCopyFile,
         [&](MdEvent const& made) {
             EXPECT_EQ(dynamic_cast<FileEvent const&>(made).directoryHandle(),
                       Event::objectId(0x82, STORE, 4, 0, 0));
         }},
        {"CopyFile without directory", [&] { return mpoEvent->copyFile(0x81, 1, 0x99, 0x98, 1, 0); },
         MdEvent::eCopyFile,
         [&](MdEvent const& made) {
             // Directory 0 means none, so the handle is all zeros and not an object id built from
             // node number 0.
             EXPECT_EQ(dynamic_cast<FileEvent const&>(made).directoryHandle(), QByteArray(32, '\0'));
         }},
        {"Snapshot", [&] { return mpoEvent->snapshot(0x100, 2, true, 9, 10, 0x20, {1, 2}); }, MdEvent::eSnapshot,
         [&](MdEvent const& made) {
             auto const& snapshot = dynamic_cast<SnapshotEvent const&>(made);
             EXPECT_EQ(snapshot.rules(), (QList<std::uint32_t>{1, 2}));
             EXPECT_EQ(snapshot.ruleSet(), 0x20u);
             EXPECT_EQ(snapshot.policyId(), 9u);
             EXPECT_EQ(snapshot.opId(), 10u);
             EXPECT_TRUE(snapshot.resyncRequired());
             EXPECT_EQ(snapshot.clientTime(), 0x100u);
             EXPECT_EQ(snapshot.instance(), 2u);
             EXPECT_TRUE(snapshot.label().isEmpty());
         }},
        {"SnapshotUser", [&] { return mpoEvent->userSnapshot(0x101, 3, false, 0x20, QStringLiteral("Before upgrade")); },
         MdEvent::eSnapshotUser,
         [&](MdEvent const& made) {
             auto const& snapshot = dynamic_cast<SnapshotEvent const&>(made);
             EXPECT_EQ(snapshot.label(), QStringLiteral("Before upgrade"));
             EXPECT_EQ(snapshot.clientTime(), 0x101u);
             EXPECT_EQ(snapshot.instance(), 3u);
             // A user snapshot is raised without a policy, so the id reads as 0.
             EXPECT_EQ(snapshot.policyId(), 0u);
         }},
        {"SnapshotResync", [&] { return mpoEvent->resyncSnapshot(0x102, 4, 0x20); }, MdEvent::eSnapshotResync,
         [&](MdEvent const& made) {
             auto const& snapshot = dynamic_cast<SnapshotEvent const&>(made);
             EXPECT_EQ(snapshot.clientTime(), 0x102u);
             EXPECT_EQ(snapshot.instance(), 4u);
             EXPECT_FALSE(snapshot.resyncRequired());
         }},
        {"SnapshotDeduped", [&] { return mpoEvent->snapshotDeduped(5); }, MdEvent::eSnapshotDeduped,
         [&](MdEvent const& made) {
             // The snapshot's instance, 5, is carried inside the object id, with node number 0.
             EXPECT_EQ(made.objectHandle(), Event::objectId(0, STORE, 3, 5, 0));
             EXPECT_NE(dynamic_cast<SnapshotEvent const*>(&made), nullptr);
         }},
        {"DeleteStore", [&] { return mpoEvent->deleteStore(9, 0x5555); }, MdEvent::eDeleteStore,
         [&](MdEvent const& made) {
             EXPECT_NE(dynamic_cast<DeleteStoreEvent const*>(&made), nullptr);
             // The event reports the store it was raised for, 9, and not the REPLAY number that
             // the other events carry.
             EXPECT_EQ(made.storeId(), 9u);
         }},
        {"DeleteSnapshot", [&] { return mpoEvent->deleteSnapshot(6); }, MdEvent::eDeleteSnapshot,
         [&](MdEvent const& made) {
             EXPECT_NE(dynamic_cast<DeleteSnapshotEvent const*>(&made), nullptr);
             EXPECT_EQ(made.storeId(), REPLAY);
         }},
    };
    // Three version records were written before the loop, so the first case has FIRST + 3. Each
    // case must write exactly one record, or the numbers after it no longer match.
    std::uint64_t sequence = FIRST + 3;
    for (Case const& c : cases) {
        ASSERT_TRUE(c.raise()) << c.name;
        event = decodeLast();
        ASSERT_TRUE(event) << c.name;
        EXPECT_TRUE(event->isValid()) << c.name;
        EXPECT_EQ(event->eventType(), c.type) << c.name;
        EXPECT_EQ(event->sequence(), sequence++) << c.name;
        c.check(*event);
    }
}

TEST(MdEventRecords, EdgeCases)
{
    QByteArray const deleteStore = header(MdEvent::eDeleteStore, 0);
    // The header announces three rule ids but only two follow.
    QByteArray const twoOfThree = header(MdEvent::eDeleteStore, 3) + le32(1) + le32(2);
    QByteArray const newFile = header(MdEvent::eNewFile, 1) + le32(4) + text(QStringLiteral("a/b"));
    // `made` tells whether makeEvent returns an object at all, and `valid` whether that object
    // could read its record. A record shorter than the header or of an unknown type gives no
    // object; one whose contents do not fit gives an object of type 0.
    struct Case {
        char const* name;
        QByteArray record;
        bool made;
        bool valid;
        int type;
    };
    // The types differ in how strict they are about length: one byte too many spoils a new file or
    // a snapshot, while a deleted file accepts 12 extra bytes. For a copy, a directory block of 16
    // bytes is too short for a handle and one of 40 is accepted.
    Case const cases[] = {
        {"95 bytes", deleteStore.left(95), false, false, 0},
        {"96 bytes", deleteStore, true, true, MdEvent::eDeleteStore},
        {"short rule list", twoOfThree, true, false, 0},
        {"new file", newFile, true, true, MdEvent::eNewFile},
        {"new file with a trailing byte", newFile + QByteArray(1, 'x'), true, false, 0},
        {"delete file with extra data", header(MdEvent::eDeleteFile, 0) + QByteArray(12, 'x'), true, true,
         MdEvent::eDeleteFile},
        {"snapshot with a trailing word",
         header(MdEvent::eSnapshotResync, 0) + le32(1) + le32(2) + le32(3), true, false, 0},
        {"released version with data", header(MdEvent::eVersionReleased, 0) + le32(1), true, false, 0},
        {"released version", header(MdEvent::eVersionReleased, 0), true, true, MdEvent::eVersionReleased},
        {"type 0", header(0, 0), false, false, 0},
        {"type 3", header(3, 0), false, false, 0},
        {"copy with a short directory block",
         header(MdEvent::eCopyFile, 0) + le32(16) + le32(0) + QByteArray(16, 'd'), true, false, 0},
        {"copy with a long directory block",
         header(MdEvent::eCopyFile, 0) + le32(40) + le32(0) + QByteArray(40, 'd'), true, true, MdEvent::eCopyFile},
    };
    for (Case const& c : cases) {
        MdEventPtr const event = makeEvent(c.record.constData(), static_cast<unsigned>(c.record.size()));
        EXPECT_EQ(static_cast<bool>(event), c.made) << c.name;
        if (!event)
            continue;
        EXPECT_EQ(event->isValid(), c.valid) << c.name;
        EXPECT_EQ(event->eventType(), c.type) << c.name;
        // An invalid event gives out nothing it may have read before it failed: for the short rule
        // list even the two ids that were present are not returned.
        if (!c.valid) {
            EXPECT_TRUE(event->rules().isEmpty()) << c.name;
            EXPECT_EQ(event->typeName(), QStringLiteral("Invalid")) << c.name;
            EXPECT_EQ(event->storeId(), 0u) << c.name;
            EXPECT_TRUE(event->details().isEmpty()) << c.name;
        }
    }
    // A type without a class has an empty name, which is not the same as the "Invalid" of an event
    // that failed to read.
    EXPECT_EQ(MdEvent::typeName(3), QString());
    EXPECT_EQ(MdEvent::typeName(16384), QStringLiteral("DeleteSnapshot"));

    // The long block gives its first 32 bytes.
    QByteArray const longCopy = header(MdEvent::eCopyFile, 0) + le32(40) + le32(0) + QByteArray(40, 'd');
    MdEventPtr const copyEvent = makeEvent(longCopy.constData(), static_cast<unsigned>(longCopy.size()));
    EXPECT_EQ(dynamic_cast<FileEvent const&>(*copyEvent).directoryHandle(), QByteArray(32, 'd'));

}

TEST(MdEventRecords, WeakVersionTreatedAsNewAndDoubledSlashes)
{
    RepMetadata metadata;
    AlignedPackBuffer packed;
    // The fields have to follow in the order the event reads them: the one rule id the header
    // announces, the path, two empty texts and the metadata.
    ASSERT_TRUE(packed.append(header(MdEvent::eVersionWeak, 1, handle(0x55, 1)).constData(), 96));
    packed.append(12u);
    packed.append(QStringLiteral("/x//y/z"));
    packed.append(QString());
    packed.append(QString());
    ASSERT_TRUE(metadata.serialize(packed));
    QByteArray const record(packed.extent().data(), static_cast<qsizetype>(packed.extent().size()));
    MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
    ASSERT_TRUE(event && event->isValid());
    auto& version = dynamic_cast<VersionEvent&>(*event);
    EXPECT_EQ(version.rules(), QList<std::uint32_t>{12});
    EXPECT_EQ(version.eventType(), MdEvent::eVersionWeak);
    EXPECT_EQ(version.prevHandle(), handle(0x55, 1));
    // Changes how the event presents itself: the weak type now reads as a plain version, and the
    // previous id, 0x55 a moment ago, reads as all zeros.
    version.setTreatAsNew(true);
    EXPECT_EQ(version.eventType(), MdEvent::eVersion);
    EXPECT_EQ(version.prevObjId(), QString::fromLatin1(QByteArray(32, '\0').toBase64()));
    // The path is split at each slash, so the leading one and the doubled one give empty elements:
    // "/x//y/z" becomes "", "x", "", "y" and the name "z". The location joins the elements with
    // slashes and puts one in front, which makes "//x//y".
    EXPECT_EQ(version.pathElements(),
              (QStringList{QString(), QStringLiteral("x"), QString(), QStringLiteral("y")}));
    EXPECT_EQ(version.fileName(), QStringLiteral("z"));
    EXPECT_EQ(version.location(), QStringLiteral("//x//y"));
    EXPECT_EQ(version.fullPath(), QStringLiteral("//x//y/z"));

    // A copy owns its bytes.
    std::unique_ptr<VersionEvent> copy;
    {
        QByteArray scratch = record;
        VersionEvent original(scratch.constData(), static_cast<unsigned>(scratch.size()));
        copy = std::make_unique<VersionEvent>(original);
        scratch.fill('\xff');
    }
    EXPECT_TRUE(copy->isValid());
    EXPECT_EQ(copy->sequence(), 77u);
    EXPECT_EQ(copy->rules(), QList<std::uint32_t>{12});
    EXPECT_EQ(copy->fileName(), QStringLiteral("z"));

    // The wrong class for a type is invalid.
    QByteArray const snapshot = header(MdEvent::eSnapshotDeduped, 0);
    // makeEvent picks the class from the type, so a mismatch can only come from calling a
    // constructor directly. Each class checks the type itself and ends up invalid.
    EXPECT_FALSE(VersionEvent(snapshot.constData(), 96).isValid());
    EXPECT_FALSE(FileEvent(snapshot.constData(), 96).isValid());
    QByteArray const deleted = header(MdEvent::eDeleteFile, 0);
    EXPECT_FALSE(SnapshotEvent(deleted.constData(), 96).isValid());
}

} // namespace
