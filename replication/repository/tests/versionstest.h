/*
 * Gives tests of file versions a working store with a directory index, entry counts and an event
 * channel that keeps its records in memory. SetUp creates the index, attach connects these parts
 * to the store, and the root directory is made through the store itself. Tests then build files
 * with create and fileWith, version them with save, and look at the outcome through contents,
 * events and the counts. The channel, the index object and the counts outlive a reopen, so events
 * and counts carry on across it.
 */
#ifndef REPLICATION_REPOSITORY_TESTS_VERSIONSTEST_H
#define REPLICATION_REPOSITORY_TESTS_VERSIONSTEST_H

#include "storetest.h"

#include "replication/repository/activehandle.h"
#include "replication/repository/dirkey.h"
#include "replication/repository/event.h"
#include "replication/repository/eventchannel.h"

#include "baselibrary/bplustree.h"

#include <QtEndian>

// Keeps the event records it is handed instead of sending them.
class RecordingChannel : public EventChannel {
public:
    // The bytes are copied, so a record stays readable after the sender's buffer is gone.
    // Returning true tells the sender that the event was delivered.
    bool send(Quarn::Extent const& record) override
    {
        mtRecords.append(QByteArray(record.data(), static_cast<qsizetype>(record.size())));
        return true;
    }
    QList<QByteArray> mtRecords;
};

// A store over its node files with what versions need of the store's other
// files: a directory index in the store directory, an event sender that
// records, the option flags and entry counts kept here. The root directory
// exists from the start.
class VersionsTest : public StoreTest {
protected:
    // The entry counter in attach counts any type other than DirKey::DIRECTORY as a file, this one
    // included.
    static constexpr std::uint32_t FILE_TYPE = 1;
    static constexpr std::uint32_t RULE_SET = 3;

    // One event as the tests look at it.
    struct EventS {
        std::uint32_t muiType = 0;
        std::uint64_t mulObject = 0;
        std::uint64_t mulPrevious = 0;
        std::uint32_t muiObjectType = 0;
    };

    void SetUp() override
    {
        StoreTest::SetUp();
        mpoChannel = boost::make_shared<RecordingChannel>();
        // The index must exist before attach hands its address to the store, and both must be
        // ready before the root is created, since that goes through the store.
        ASSERT_TRUE(moIndex.create(indexPath(), 4096));
        attach();
        // The root is its own parent and has an empty name, so its key and its file id both carry
        // the root id.
        DirKey root(mpoStore->rootId(), QString(), DirKey::DIRECTORY);
        root.setFileId(mpoStore->rootId());
        NodeInfo const info(NodeInfo::eCaseInsensitive, NodeInfo::eNodeInfoRoot);
        ASSERT_TRUE(mpoStore->activeHandle(0, root, QStringList(), 100, info));
    }

    void TearDown() override
    {
        // The store holds a plain pointer to moIndex, so it goes before the index is closed. It
        // cannot be left to the destructors: members of this class are destroyed before those of
        // the base class.
        mpoStore.reset();
        moIndex.close();
        StoreTest::TearDown();
    }

    QString indexPath() const { return QDir(msStore).filePath(QStringLiteral("files.tree")); }

    // Needed after each opening, because a new store object knows none of these settings. The
    // event sender is new each time but writes to the same channel.
    void attach()
    {
        mpoEvent = std::make_shared<Event>(mpoChannel, STORE_ID, 7, 1, 1);
        mpoStore->setEventSender(mpoEvent);
        mpoStore->setVersionOptions(true, false, true);
        mpoStore->setDirectoryIndex(&moIndex);
        // Changes are signed and added up: a new directory reported as +1 raises miDirectories,
        // and its removal as -1 lowers it again.
        mpoStore->setEntryCounter([this](std::uint32_t type, int change) {
            (type == DirKey::DIRECTORY ? miDirectories : miFiles) += change;
        });
    }

    // Closes the store and its index and opens both again.
    void reopen(std::uint32_t instance)
    {
        // The store lets go of the index before it is closed, and attach comes last because it
        // needs both the new store and the opened index.
        mpoStore.reset();
        ASSERT_TRUE(moIndex.close());
        reopenStore(instance);
        ASSERT_TRUE(moIndex.open(indexPath()));
        attach();
    }

    std::shared_ptr<ActiveHandle> create(std::uint64_t parent, QString const& name, std::uint32_t type,
                                         std::uint32_t time = 100, int mode = 0)
    {
        // The key carries the folded name for lookup, while the name as given is passed
        // separately. Keys for the same entry must be folded the same way, as keyOf does.
        DirKey key(parent, DirKey::fold(name, false), type);
        NodeInfo const info(NodeInfo::eCaseInsensitive, NodeInfo::eNodeInfoNode);
        return mpoStore->activeHandle(mode, key, QStringList{name}, time, info);
    }

    // The key of a name, filled from the index.
    DirKey keyOf(std::uint64_t parent, QString const& name)
    {
        // The type is left at 0 and the lookup completes the key, including the link number that
        // save uses. If the name is missing, the test is marked as failed and the key comes back
        // incomplete.
        DirKey key(parent, DirKey::fold(name, false), 0);
        EXPECT_TRUE(mpoStore->findKey(key)) << name.toStdString();
        return key;
    }

    // A new file holding data; its file id.
    std::uint64_t fileWith(std::uint64_t parent, QString const& name, QByteArray const& data)
    {
        // EXPECT is used because ASSERT cannot return a value; 0 stands for a file that could not
        // be created.
        std::shared_ptr<ActiveHandle> handle = create(parent, name, FILE_TYPE);
        EXPECT_TRUE(handle);
        if (!handle)
            return 0;
        std::shared_ptr<ActiveStream> stream = handle->createStream(NodeInfo::DATA, Store::Dedup, 1);
        EXPECT_TRUE(stream);
        EXPECT_TRUE(handle->write(*stream, 100, 0, data.constData(), static_cast<unsigned>(data.size()), false, 1));
        return handle->fileId();
    }

    // What the sink does for one versioned save of a file: the source's time,
    // open, start a version, write, let go.
    void save(std::uint64_t parent, QString const& name, QByteArray const& data, std::uint32_t time)
    {
        // The store's clock and the write get the same time. The version is started before any new
        // data is written, and the key's link number is used for both opening the stream and
        // writing.
        mpoStore->timeStamp(time);
        DirKey key = keyOf(parent, name);
        std::shared_ptr<ActiveHandle> handle = mpoStore->openActiveHandle(key, Store::MustExist);
        ASSERT_TRUE(handle);
        handle->version(key, QStringList{name}, QStringLiteral("user"), QStringLiteral("process"), RULE_SET, {9});
        std::shared_ptr<ActiveStream> stream = handle->openStream(NodeInfo::DATA, Store::Dedup, key.linkNumber());
        ASSERT_TRUE(stream);
        ASSERT_TRUE(handle->write(*stream, time, 0, data.constData(), static_cast<unsigned>(data.size()), false,
                                  key.linkNumber()));
    }

    // Failures come back as marker text, so a comparison in a test shows which step went wrong. An
    // empty file gives an empty array without a read.
    QByteArray contents(std::uint64_t fileId)
    {
        std::shared_ptr<ActiveHandle> handle = mpoStore->activeHandle(fileId, Store::MustExist);
        if (!handle)
            return "<no handle>";
        std::shared_ptr<ActiveStream> stream = handle->openStream(NodeInfo::DATA, Store::Dedup, 1);
        if (!stream)
            return "<no stream>";
        QByteArray bytes(static_cast<qsizetype>(handle->size(*stream)), '\0');
        unsigned length = static_cast<unsigned>(bytes.size());
        if (length != 0 && !handle->read(*stream, 0, bytes.data(), length))
            return "<no read>";
        return bytes.left(length);
    }

    // Picks the fields out of the raw little-endian records: type at byte 0, object at 16,
    // previous object at 48, object type at 88. Each record must therefore hold at least 92 bytes.
    // An empty list of types selects every event, and the order of sending is kept.
    QList<EventS> events(QList<std::uint32_t> const& types = {})
    {
        QList<EventS> found;
        for (QByteArray const& record : mpoChannel->mtRecords) {
            EventS event;
            event.muiType = qFromLittleEndian<quint32>(record.constData());
            event.mulObject = qFromLittleEndian<quint64>(record.constData() + 16);
            event.mulPrevious = qFromLittleEndian<quint64>(record.constData() + 48);
            event.muiObjectType = qFromLittleEndian<quint32>(record.constData() + 88);
            if (types.isEmpty() || types.contains(event.muiType))
                found.append(event);
        }
        return found;
    }

    QList<EventS> versionEvents()
    {
        return events({Event::eVersion, Event::eVersionResync, Event::eVersionWeak});
    }

    // Looks at the queue without taking anything from it, so a test can compare the count before
    // and after a step.
    std::uint64_t dedupQueued()
    {
        std::uint64_t count = 0;
        mpoShared->dedupQueue().available(count);
        return count;
    }

    std::uint64_t nodeOf(std::uint64_t fileId) { return mpoStore->fileNode(fileId, 0); }

    boost::shared_ptr<RecordingChannel> mpoChannel;
    std::shared_ptr<Event> mpoEvent;
    Quarn::BPlusTree moIndex;
    // Net changes since the fixture was built; reopen does not reset them.
    int miDirectories = 0;
    int miFiles = 0;
};

#endif
