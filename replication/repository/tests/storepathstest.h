/*
 * Builds a store for a test, changes it by path and reads it back by two routes: contents() goes
 * through a sink handle, while listDirectory() walks the raw directory pages itself. SetUp() has
 * to run before makeStore(), since it hands the recording channel to Store::initialize() ahead of
 * Store::create(). The helpers that change the tree share versioning(), so their changes carry the
 * same user and process. A test can thus compare what one change did to a file, to its directory's
 * pages and to the recorded events.
 */
#ifndef REPLICATION_REPOSITORY_TESTS_STOREPATHSTEST_H
#define REPLICATION_REPOSITORY_TESTS_STOREPATHSTEST_H

#include "storefilestest.h"
#include "versionstest.h"

#include "replication/repository/activehandle.h"
#include "replication/repository/directorypages.h"
#include "replication/repository/dirkey.h"
#include "replication/repository/sinkhandle.h"

#include <QMap>
#include <QtEndian>

#include <map>
#include <memory>

// A real store (case-sensitive or not) under the test's own home, whose
// change events are recorded, with helpers that read the live tree back
// through the store's own lookups and its directory pages.
class StorePathsTest : public StoreFilesTest {
protected:
    // One named entry of a directory's pages.
    struct EntryS {
        // Entries with id 0 are left out of listDirectory(), so a 0 here means that QMap::value()
        // did not find the name and made a default entry.
        std::uint64_t mulFileId = 0;
        std::uint32_t muiType = 0;
        bool mbLiveOnly = false;
    };

    void SetUp() override
    {
        StoreFilesTest::SetUp();
        mpoChannel = boost::make_shared<RecordingChannel>();
        Store::initialize(Quarn::XmlList(), mpoShared, mpoChannel);
    }

    // EXPECT_TRUE reports a failed create() but lets the test go on, so the null pointer is
    // returned and has to be checked before use.
    Store::Pointer makeStore(bool caseSensitive, std::uint64_t storeId = 0x51)
    {
        Store::Pointer store = Store::create(storeId, stream(), caseSensitive);
        EXPECT_TRUE(store);
        if (store)
            store->timeStamp(1000);
        return store;
    }

    static QStringList path(QString const& text)
    {
        // split() on an empty string gives a list with one empty part, whereas the root is the
        // empty list, hence the separate case. "a/b" gives {"a", "b"}.
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('/'));
    }

    static Store::VersioningS versioning()
    {
        Store::VersioningS versioning;
        versioning.msUser = QStringLiteral("user");
        versioning.msProcess = QStringLiteral("process");
        return versioning;
    }

    static NodeInfo nodeInfo(Store& store) { return NodeInfo(store.caseSensitivity(), NodeInfo::eNodeInfoNode); }

    // A new file or directory by path, missing directories made.
    static bool create(Store& store, QString const& text, std::uint32_t type = 1)
    {
        return static_cast<bool>(store.createStream(0, path(text), NodeInfo::DATA, nodeInfo(store), type,
                                                    Quarn::Extent(), versioning(), Store::Dedup));
    }

    static bool write(Store& store, QString const& text, QByteArray const& data, std::uint64_t offset = 0)
    {
        return store.writePath(0, path(text), NodeInfo::DATA, offset, data.constData(),
                               static_cast<unsigned>(data.size()), false, versioning(), Store::Dedup);
    }

    // The whole of a stream of the path; a null array when it cannot be read.
    static QByteArray contents(Store& store, QString const& text, QString const& stream = NodeInfo::DATA)
    {
        Store::SinkHandlePointer sink = store.openSinkHandle(-1, path(text), stream, {}, Store::Dedup);
        if (!sink)
            return QByteArray();
        QByteArray bytes(static_cast<qsizetype>(sink->size()), '\0');
        unsigned length = static_cast<unsigned>(bytes.size());
        // length goes in as the room and comes back as the bytes read, which is why the array is
        // resized to it afterwards. An empty stream skips the read.
        if (length != 0 && !sink->activeHandle()->read(*sink->stream(), 0, bytes.data(), length))
            return QByteArray();
        bytes.resize(length);
        // Null is kept for failure, so an empty stream has to come back as an empty array that is
        // not null.
        return bytes.isNull() ? QByteArray("") : bytes;
    }

    // The named entries of a live directory, read from its pages, by name
    // as the entries keep it.
    static QMap<QString, EntryS> listDirectory(Store& store, std::uint64_t directory)
    {
        QMap<QString, EntryS> entries;
        std::shared_ptr<ActiveHandle> handle = store.activeHandle(directory, Store::MustExist);
        if (!handle)
            return entries;
        std::shared_ptr<ActiveStream> data = handle->openStream(NodeInfo::DATA, Store::DoNotDedup, 1);
        if (!data)
            return entries;
        std::uint64_t const size = handle->size(*data);
        char page[DirectoryPages::PAGE_SIZE];
        for (std::uint64_t at = 0; at < size; at += sizeof page) {
            unsigned length = sizeof page;
            if (!handle->read(*data, at, page, length) || length != sizeof page) {
                ADD_FAILURE() << "short directory page";
                break;
            }
            // Entries are chained by their length word. validEntry() runs before that word is used
            // for the step, so a bad length ends the walk instead of steering it.
            for (unsigned offset = 0; offset < sizeof page;
                 offset += qFromLittleEndian<quint32>(page + offset + DirectoryPages::ENTRY_LENGTH)) {
                if (!DirectoryPages::validEntry(page, offset)) {
                    ADD_FAILURE() << "invalid entry at " << offset;
                    return entries;
                }
                unsigned const units = qFromLittleEndian<quint32>(page + offset + DirectoryPages::ENTRY_NAME_LENGTH);
                std::uint64_t const fileId = qFromLittleEndian<quint64>(page + offset + DirectoryPages::ENTRY_FILE_ID);
                // An entry without a name or an id is only stepped over; its length still leads to
                // the next one.
                if (units == 0 || fileId == 0)
                    continue;
                std::uint32_t const type = qFromLittleEndian<quint32>(page + offset + DirectoryPages::ENTRY_TYPE);
                QString const name = QString::fromUtf16(
                    reinterpret_cast<char16_t const*>(page + offset + DirectoryPages::ENTRY_NAME), units);
                entries.insert(name, {fileId, type & DirKey::TYPE_MASK, (type & DirKey::LIVE_ONLY) != 0});
            }
        }
        handle->closeStream(*data);
        return entries;
    }

    QList<std::uint32_t> eventTypes() const
    {
        QList<std::uint32_t> types;
        // The first four bytes of a record are its type; the order is that of recording.
        for (QByteArray const& record : mpoChannel->mtRecords)
            types.append(qFromLittleEndian<quint32>(record.constData()));
        return types;
    }

    boost::shared_ptr<RecordingChannel> mpoChannel;
};

#endif
