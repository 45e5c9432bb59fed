// Reading a store's directories: listing records byte for byte, listings
// by cookie live and in a snapshot, the reader's lookups and names, the
// directory scan, the whole-directory checks and a deep discard.

#include "storelistingtest.h"
#include "storereadingtest.h"

#include "replication/repository/directorypages.h"
#include "replication/repository/filenode.h"

#include "replication/common/alignedpackbuffer.h"
#include "replication/common/repmetadata.h"

#include "baselibrary/pagedlist.h"

#include <gtest/gtest.h>

#include <QtEndian>

namespace {

// Also the end cookie of a directory that takes one page: its last entry reaches to the end of the
// page, so the last record carries this value.
constexpr unsigned PAGE = DirectoryPages::PAGE_SIZE;

using EntryS = ListingEntryS;

// Holds what the store answers against mtModel, the inherited record of what a test made and
// erased. The helpers build three kinds of handle on purpose: snapshotHandle() for the root in an
// instance, passive() for a path of the model in an instance, and byId() for a bare file id. The
// store's calls differ in which kind they accept.
class StoreReading : public StoreReadingTest {
protected:
    struct ListingS {
        std::uint32_t muiResult = 0;
        bool mbEnd = false;
        // Tells a reply without DirEOF from one that says false. Refused requests give no DirEOF,
        // so mbEnd means something only when this is set.
        bool mbHasEnd = false;
        QList<EntryS> mtEntries;
        // Kept beside the parsed entries so that a test can compare the raw bytes and the length
        // actually filled.
        Quarn::Buffer moBuffer;
    };

    // A count of 0 sets no limit on the records, and then only room bounds the listing. The size
    // of the buffer afterwards is the number of bytes filled, not room.
    ListingS list(FileHandle const& directory, std::uint64_t cookie, std::uint32_t count, bool metadata = false,
                  bool handles = true, unsigned room = 65536)
    {
        ListingS listing;
        listing.moBuffer.size(room);
        listing.moBuffer.offset(0);
        Quarn::XmlList reply;
        reply.clear();
        listing.muiResult =
            mpoStore->readDir(reply, listing.moBuffer, directory, cookie, count, metadata, handles);
        listing.mbHasEnd = reply.get(listing.mbEnd, QStringLiteral("DirEOF"));
        bool ok = false;
        // The shape of a record depends on handles and metadata, so the parser has to get the same
        // two flags as the request. It runs for refused requests as well; their buffer is empty
        // and has to parse as no entries.
        listing.mtEntries = parseListing(listing.moBuffer, handles, metadata, &ok);
        EXPECT_TRUE(ok);
        return listing;
    }

    // Every name of a directory, one record per request, following cookies.
    QStringList listByCookies(FileHandle const& directory)
    {
        QStringList names;
        std::uint64_t cookie = 0;
        // Bounds the walk at 100 requests, so a cookie that does not move on shows up as a wrong
        // list of names and not as an endless loop.
        for (int guard = 0; guard < 100; ++guard) {
            ListingS const listing = list(directory, cookie, 1);
            EXPECT_EQ(listing.muiResult, 0u);
            EXPECT_TRUE(listing.mbHasEnd);
            // The end takes a request of its own: a listing stopped by its count has to say "not
            // the end", even when it holds the last record. A directory with two entries therefore
            // takes three requests, the third one empty with the end flag set.
            if (listing.mtEntries.isEmpty()) {
                EXPECT_TRUE(listing.mbEnd);
                break;
            }
            EXPECT_EQ(listing.mtEntries.size(), 1);
            EXPECT_FALSE(listing.mbEnd);
            names << listing.mtEntries[0].msName;
            cookie = listing.mtEntries[0].mulCookie;
        }
        names.sort();
        return names;
    }

    // Besides naming the root, this handle tells objectName() and directoryPath() which instance
    // to look in; the object itself is then given by a file-id handle.
    FileHandle snapshotHandle(std::uint32_t instance) const
    {
        return FileHandle(mpoStore->rootId(), mpoStore->storeId(), FileHandle::eSnapshot, instance);
    }

    // Takes a snapshot: the instance that holds the tree as it stands.
    std::uint32_t freeze()
    {
        EXPECT_TRUE(mpoStore->snapshot(0, true, 1, 1, 1, {}, QString()));
        // Read after the snapshot was taken. Changes made from here on do not show in this
        // instance, which the tests rely on when they go on editing the tree.
        return mpoStore->currentInstance();
    }

    FileHandle passive(QString const& path, std::uint32_t instance) const
    {
        // The path has to be in mtModel at the time of the call, because value() gives a default
        // object for an unknown one. To ask about a path that was erased since, a test first puts
        // an earlier copy of the model back.
        return FileHandle(mtModel.value(path).mulId, mpoStore->storeId(), FileHandle::ePassive, instance);
    }

    FileHandle byId(std::uint64_t id, std::uint32_t link = 0) const
    {
        FileHandle handle(id, mpoStore->storeId(), FileHandle::eFileId, 0);
        // The link number travels in this word. With link 0 objectName() finds "beta" under
        // "alpha"; with link 2, which that object does not have there, it answers 70.
        handle.uiStoreWord1 = link;
        return handle;
    }

    // Checks listings, lookups and names of every directory of the model in
    // the instance (0: the live tree).
    void agreeWithModel(std::uint32_t instance)
    {
        SCOPED_TRACE(instance);
        // The root is not an object of the model, so its empty path is put in by hand and handled
        // apart below.
        QStringList directories{QString()};
        for (auto it = mtModel.constBegin(); it != mtModel.constEnd(); ++it)
            if (it.value().muiType == DirKey::DIRECTORY)
                directories << it.key();
        for (QString const& directory : directories) {
            SCOPED_TRACE(directory.toStdString());
            FileHandle const handle = directory.isEmpty() ? snapshotHandle(instance) : passive(directory, instance);
            EXPECT_EQ(listByCookies(handle), modelNames(directory));
            QString path;
            FileHandle const id = byId(directory.isEmpty() ? mpoStore->rootId() : mtModel.value(directory).mulId);
            // Goes from the id up to the path, the opposite way to the lookups below. For the root
            // the path has to be the empty string.
            EXPECT_EQ(mpoStore->directoryPath(path, snapshotHandle(instance), id), 0u);
            EXPECT_EQ(path, directory);
            std::shared_ptr<FileNode> node = mpoStore->passiveHandle(handle);
            // A failed ASSERT returns from this function only; the test that called it goes on
            // with its next line.
            ASSERT_TRUE(node);
            EXPECT_TRUE(mpoStore->validDirectory(*node, id.ulId, instance));
            for (QString const& name : modelNames(directory)) {
                QString const full = directory.isEmpty() ? name : directory + QLatin1Char('/') + name;
                FileHandle found;
                ASSERT_TRUE(mpoStore->lookup(found, handle, name)) << name.toStdString();
                // Compares the whole handle and not just the id: a lookup in an instance has to
                // answer with a passive handle of that same instance.
                EXPECT_EQ(found, passive(full, instance));
                QString named;
                // The way back from the lookup: the id just found has to give the same name under
                // the same directory.
                EXPECT_EQ(mpoStore->objectName(named, snapshotHandle(instance), id, byId(found.ulId)), 0u);
                EXPECT_EQ(named, name);
                if (mtModel.value(full).muiType == DirKey::DIRECTORY) {
                    FileHandle parent;
                    EXPECT_EQ(mpoStore->lookupParent(parent, found), 0u);
                    EXPECT_EQ(parent.ulId, id.ulId);
                }
            }
            // Left out for the live tree because 0 is no snapshot here: findName() with instance 0
            // finds nothing, as the test of refused lookups shows.
            if (instance != 0)
                EXPECT_EQ(mpoStore->pathFileIdInSnapshot(directory.isEmpty() ? QStringList()
                                                                             : directory.split(QLatin1Char('/')),
                                                         instance),
                          id.ulId);
        }
    }
};

// The record a reader gets, built here by hand: u64 cookie, u32 type, u32
// byte count and UTF-16LE name, then the handle as u32 32 and its bytes at
// the next multiple of 8, then zeros to a multiple of 8.
QByteArray expectedRecord(std::uint64_t cookie, std::uint32_t type, QString const& name, FileHandle const* handle)
{
    QByteArray bytes;
    // Pads by the length of the array, so alignment counts from the start of the record. That also
    // holds inside a listing, since each record ends on a multiple of 8 and the next one starts
    // there.
    auto pad = [&bytes](int to) {
        while (bytes.size() % to != 0)
            bytes.append('\0');
    };
    char word[8];
    qToLittleEndian<quint64>(cookie, word);
    bytes.append(word, 8);
    qToLittleEndian<quint32>(type, word);
    bytes.append(word, 4);
    qToLittleEndian<quint32>(static_cast<quint32>(2 * name.size()), word);
    bytes.append(word, 4);
    for (QChar const c : name) {
        qToLittleEndian<quint16>(c.unicode(), word);
        bytes.append(word, 2);
    }
    // For "a" the fields so far take 8 + 4 + 4 + 2 = 18 bytes; padding gives 20, the length word
    // ends at 24 and the handle at 56. For "Name.txt" they take 32, the length word ends at 36,
    // padding gives 40 and the handle ends at 72. The second pad() therefore matters only for some
    // name lengths.
    if (handle != nullptr) {
        pad(4);
        qToLittleEndian<quint32>(FileHandle::SIZE, word);
        bytes.append(word, 4);
        pad(8);
        bytes.append(handle->toBytes());
    }
    pad(8);
    return bytes;
}

TEST_F(StoreReading, ListingRecordsAreByteExact)
{
    makeStore(0x71);
    std::uint64_t const a = make(QStringLiteral("a"), DirKey::DIRECTORY);
    std::uint64_t const file = make(QStringLiteral("Name.txt"), FILE_TYPE, "x");
    std::uint32_t const instance = freeze();
    // The root's parent entry shrank to 32 bytes; "a" takes 36, the last
    // entry runs to the end of the page.
    FileHandle const first(a, 0x71, FileHandle::ePassive, instance);
    FileHandle const second(file, 0x71, FileHandle::ePassive, instance);
    // A record's cookie is the offset where its entry ends, which is where the next request
    // begins. For "a" that is 32 + 36 = 68; for the last entry it is PAGE, however short its name.
    QByteArray const expected = expectedRecord(32 + DirectoryPages::entryRoom(1), DirKey::DIRECTORY,
                                               QStringLiteral("a"), &first) +
                                expectedRecord(PAGE, FILE_TYPE, QStringLiteral("Name.txt"), &second);
    ListingS const withHandles = list(snapshotHandle(instance), 0, 0);
    EXPECT_EQ(withHandles.muiResult, 0u);
    EXPECT_TRUE(withHandles.mbEnd);
    EXPECT_EQ(withHandles.moBuffer.toQByteArray().toHex().toStdString(), expected.toHex().toStdString());

    // Without handles the length word goes too, so the records shrink to 24 bytes for "a" (18 and
    // padding) and 32 for "Name.txt", which needs none.
    ListingS const plain = list(snapshotHandle(instance), 0, 0, false, false);
    EXPECT_EQ(plain.moBuffer.toQByteArray(),
              expectedRecord(32 + DirectoryPages::entryRoom(1), DirKey::DIRECTORY, QStringLiteral("a"), nullptr) +
                  expectedRecord(PAGE, FILE_TYPE, QStringLiteral("Name.txt"), nullptr));

    // With metadata: the record carries the object's metadata after the
    // handle, as the metadata operation packs it.
    ListingS const full = list(snapshotHandle(instance), 0, 0, true, true);
    ASSERT_EQ(full.mtEntries.size(), 2);
    EXPECT_EQ(full.mtEntries[1].moHandle, second);
    EXPECT_EQ(full.mtEntries[1].moMetadata.objectType(), FILE_TYPE);
    EXPECT_EQ(full.mtEntries[1].moMetadata.modTime(), T0);
    EXPECT_EQ(full.mtEntries[1].moMetadata.dataSize(), 1u);
    AlignedPackBuffer packed;
    EXPECT_EQ(mpoStore->metadata(packed, second, 1, false), 0u);
    // Looks for the packed bytes anywhere in the listing, so this shows that both calls pack the
    // metadata alike but not where it sits in the record.
    EXPECT_TRUE(full.moBuffer.toQByteArray().contains(packed.extent().toQByteArray()));
    AlignedPackBuffer sourced;
    // With the last argument true the metadata also names the source machine. It is unpacked again
    // here, so the check is on the value and not on its place in the bytes.
    EXPECT_EQ(mpoStore->metadata(sourced, second, 1, true), 0u);
    QByteArray const sourcedBytes = sourced.extent().toQByteArray();
    AlignedUnpackBuffer unpack;
    RepMetadata withSource;
    ASSERT_TRUE(withSource.deserialize(unpack.fromRawData(sourcedBytes)));
    EXPECT_EQ(withSource.sourceMachine(), stream().moSourceMachine.fullName());
    AlignedPackBuffer none;
    // An id without an object in the instance gets 70, the code that objectName() also gives for
    // an object that is not there.
    EXPECT_EQ(mpoStore->metadata(none, FileHandle(0x999999, 0x71, FileHandle::ePassive, instance), 1, false), 70u);
}

TEST_F(StoreReading, AnEntryWithoutItsNodeStillListsWhole)
{
    makeStore(0x79);
    make(QStringLiteral("real"), FILE_TYPE, "data");
    std::shared_ptr<ActiveHandle> root = mpoStore->activeHandle(mpoStore->rootId(), Store::MustExist);
    ASSERT_TRUE(root);
    DirKey orphan(mpoStore->rootId(), QStringLiteral("orphan"), FILE_TYPE);
    // insert() only adds the name to the directory; no object is made for this id, so the entry
    // points at nothing.
    orphan.setFileId(0x777777);
    ASSERT_TRUE(mpoStore->insert(0, *root, orphan, QStringLiteral("orphan")));
    ListingS const listing = list(snapshotHandle(freeze()), 0, 0, true, true);
    EXPECT_EQ(listing.muiResult, 0u);
    ASSERT_EQ(listing.mtEntries.size(), 2);
    // The test relies on "real" coming first. The orphan keeps its record and its name, and only
    // its metadata is marked invalid, so one entry without a node does not cut the listing short.
    EXPECT_EQ(listing.mtEntries[0].moMetadata.type(), RepMetadata::eSnapshot);
    EXPECT_EQ(listing.mtEntries[1].msName, QStringLiteral("orphan"));
    EXPECT_EQ(listing.mtEntries[1].moMetadata.type(), RepMetadata::eInvalid);
}

TEST_F(StoreReading, ListingStopsAtTheCountAndAtTheRoom)
{
    makeStore(0x72);
    for (int i = 0; i < 10; ++i)
        make(QStringLiteral("file%1").arg(i), FILE_TYPE);
    FileHandle const root = snapshotHandle(freeze());
    // Stopped by the count with room to spare. The listing that follows it has no count, and 3 + 7
    // accounts for the ten files without a gap or a repeat.
    ListingS const three = list(root, 0, 3);
    EXPECT_EQ(three.muiResult, 0u);
    EXPECT_EQ(three.mtEntries.size(), 3);
    EXPECT_FALSE(three.mbEnd);
    // The next request goes on after the last record.
    ListingS const rest = list(root, three.mtEntries.last().mulCookie, 0);
    EXPECT_EQ(rest.mtEntries.size(), 7);
    EXPECT_TRUE(rest.mbEnd);
    // Room for one record and a half: one record, and not the end.
    FileHandle const any;
    // The names are all five characters long, so each record has the same size whatever its
    // cookie, type or handle: 16 + 10 = 26, padded to 28, 32 with the length word and 64 with the
    // handle. Room for 96 bytes then holds one record, and the next is left out whole and not
    // split.
    unsigned const one = static_cast<unsigned>(expectedRecord(0, 0, QStringLiteral("file0"), &any).size());
    ListingS const tight = list(root, 0, 0, false, true, one + one / 2);
    EXPECT_EQ(tight.mtEntries.size(), 1);
    EXPECT_FALSE(tight.mbEnd);
    EXPECT_EQ(tight.moBuffer.size(), one);
    // The end of the directory: nothing more, and the end.
    ListingS const end = list(root, PAGE, 0);
    // PAGE is a valid cookie here, since it is the one the last record hands out. A reader that
    // follows it gets success and an empty listing, while a cookie beyond it gets 10003.
    EXPECT_EQ(end.muiResult, 0u);
    EXPECT_TRUE(end.mtEntries.isEmpty());
    EXPECT_TRUE(end.mbEnd);
}

TEST_F(StoreReading, CookiesFromAReaderAreChecked)
{
    makeStore(0x73);
    make(QStringLiteral("a"), DirKey::DIRECTORY);
    make(QStringLiteral("b"), FILE_TYPE);
    std::uint32_t const instance = freeze();
    FileHandle const root = snapshotHandle(instance);
    // Off an entry boundary, past the end, far past the end: nothing is read
    // outside the directory and nothing is listed.
    for (std::uint64_t const cookie : {std::uint64_t(4), std::uint64_t(33), std::uint64_t(PAGE + 32),
                                       std::uint64_t(2 * PAGE), ~std::uint64_t(0), ~std::uint64_t(0) - 7}) {
        // 4 falls inside the first entry and 33 just behind the start of the second. The largest
        // value and the one 7 below it would wrap around if a length were added to them, and the
        // latter is a multiple of 8, so a check of alignment alone would let it through.
        SCOPED_TRACE(cookie);
        ListingS const listing = list(root, cookie, 0);
        EXPECT_EQ(listing.muiResult, 10003u);
        // Without DirEOF a reader cannot mistake the refusal for the end of the directory.
        EXPECT_FALSE(listing.mbHasEnd);
        EXPECT_EQ(listing.moBuffer.size(), 0u);
    }
    // Handles a listing refuses, and a file.
    EXPECT_EQ(list(byId(mpoStore->rootId()), 0, 0).muiResult, 10001u);
    EXPECT_EQ(list(FileHandle(), 0, 0).muiResult, 10001u);
    EXPECT_EQ(list(FileHandle(1, 0x73, FileHandle::eRaw, 0), 0, 0).muiResult, 10001u);
    // The codes keep the cases apart: 10001 for a kind of handle that cannot be listed, 20 for an
    // object that is not a directory, and 10014 for an id or an instance that does not exist.
    EXPECT_EQ(list(passive(QStringLiteral("b"), instance), 0, 0).muiResult, 20u);
    EXPECT_EQ(list(FileHandle(0x777777, 0x73, FileHandle::ePassive, instance), 0, 0).muiResult, 10014u);
    EXPECT_EQ(list(FileHandle(mpoStore->rootId(), 0x73, FileHandle::eSnapshot, instance + 1), 0, 0).muiResult,
              10014u);
    FileHandle odd = root;
    // A kind that is none of those refused above is answered with success but without records or
    // DirEOF. lookupParent() differs: it gives 10001 for an unknown kind.
    odd.uiType = 9;
    ListingS const unknown = list(odd, 0, 0);
    EXPECT_EQ(unknown.muiResult, 0u);
    EXPECT_FALSE(unknown.mbHasEnd);
    EXPECT_TRUE(unknown.mtEntries.isEmpty());
}

TEST_F(StoreReading, TheTreeReadsAliveAndInASnapshotTakenHalfway)
{
    makeStore(0x74);
    makeTree();
    std::uint32_t const halfway = freeze();
    // make() and erase() go on changing mtModel, so the state that belongs to the halfway snapshot
    // has to be copied now.
    QMap<QString, ObjectS> const before = mtModel;
    make(QStringLiteral("alpha/beta/later.txt"), FILE_TYPE, "later");
    make(QStringLiteral("gamma"), DirKey::DIRECTORY);
    make(QStringLiteral("gamma/deep"), DirKey::DIRECTORY);
    make(QStringLiteral("gamma/deep/leaf"), FILE_TYPE, "leaf");
    erase(QStringLiteral("alpha/Two.dat"));

    // The live tree: the index and the pages agree, and a live name lookup
    // finds what the index holds.
    QStringList directories{QStringLiteral("alpha"), QStringLiteral("alpha/beta"), QStringLiteral("gamma"),
                            QStringLiteral("gamma/deep"), QStringLiteral("empty")};
    for (QString const& directory : directories) {
        std::shared_ptr<ActiveHandle> handle =
            mpoStore->activeHandle(mtModel.value(directory).mulId, Store::MustExist);
        ASSERT_TRUE(handle);
        EXPECT_TRUE(mpoStore->validDirectory(*handle)) << directory.toStdString();
        Quarn::PagedList scan;
        std::uint64_t counter = 0;
        // The scan returns the id of the directory it found by path and counts its entries.
        // "empty" has to give its id with a count of 0, which differs from a path that is not
        // found, where the id is 0 as well.
        EXPECT_EQ(mpoStore->dirscan(counter, scan, directory.split(QLatin1Char('/')), 0),
                  mtModel.value(directory).mulId);
        EXPECT_EQ(counter, static_cast<std::uint64_t>(modelNames(directory).size())) << directory.toStdString();
    }
    // Index keys hold the folded name, so "ALPHA" and "alpha" have to become the same key in this
    // case-insensitive store. Equal positions and link numbers below show that findName() and
    // findKey() end at the same entry and not just at the same object.
    DirKey key(mpoStore->rootId(), DirKey::fold(QStringLiteral("ALPHA"), false), 0);
    ASSERT_TRUE(mpoStore->findName(key));
    EXPECT_EQ(key.fileId(), mtModel.value(QStringLiteral("alpha")).mulId);
    EXPECT_EQ(key.type(), DirKey::DIRECTORY);
    DirKey indexed(mpoStore->rootId(), DirKey::fold(QStringLiteral("alpha"), false), 0);
    ASSERT_TRUE(mpoStore->findKey(indexed));
    EXPECT_EQ(key.position(), indexed.position());
    EXPECT_EQ(key.linkNumber(), indexed.linkNumber());
    DirKey missing(mpoStore->rootId(), QStringLiteral("nothing"), 0);
    EXPECT_FALSE(mpoStore->findName(missing));

    // The reader's view of the live tree, of the end state and of the
    // snapshot taken halfway; then changes after the last snapshot show live
    // only.
    agreeWithModel(0);
    std::uint32_t const end = freeze();
    agreeWithModel(end);
    agreeWithModel(0);
    // agreeWithModel() compares with mtModel alone, so checking an older instance means swapping
    // in the model of that time and putting the later one back before the tree is changed again.
    QMap<QString, ObjectS> const after = mtModel;
    mtModel = before;
    agreeWithModel(halfway);
    mtModel = after;
    make(QStringLiteral("gamma/deep/newer"), DirKey::DIRECTORY);
    make(QStringLiteral("gamma/deep/newer/last.txt"), FILE_TYPE, "last");
    erase(QStringLiteral("alpha/beta/later.txt"));
    agreeWithModel(0);
    // From here the model stands at the end snapshot and not at the live tree. It has "later.txt"
    // again and lacks "newer", and the ids taken by passive() below come from that state.
    mtModel = after;
    agreeWithModel(end);
    FileHandle found;
    EXPECT_FALSE(mpoStore->lookup(found, passive(QStringLiteral("gamma/deep"), end), QStringLiteral("newer")));
    EXPECT_TRUE(mpoStore->lookup(found, passive(QStringLiteral("alpha/beta"), end), QStringLiteral("later.txt")));
    EXPECT_FALSE(mpoStore->lookup(found, passive(QStringLiteral("alpha/beta"), 0), QStringLiteral("later.txt")));
    // Names in capitals find the entry in a case-insensitive store.
    EXPECT_TRUE(mpoStore->lookup(found, snapshotHandle(end), QStringLiteral("TOP.TXT")));
    EXPECT_EQ(found.ulId, mtModel.value(QStringLiteral("Top.txt")).mulId);
    // "gamma" was made after the halfway snapshot and "Two.dat" erased after it, so the halfway
    // instance lacks the first and still holds the second, while the end instance no longer finds
    // "Two.dat".
    EXPECT_FALSE(mpoStore->lookup(found, snapshotHandle(halfway), QStringLiteral("gamma")));
    EXPECT_TRUE(mpoStore->lookup(found, passive(QStringLiteral("alpha"), halfway), QStringLiteral("two.DAT")));
    EXPECT_FALSE(mpoStore->lookup(found, passive(QStringLiteral("alpha"), end), QStringLiteral("two.DAT")));
}

TEST_F(StoreReading, LookupsRefuseWhatTheyCannotServe)
{
    makeStore(0x75);
    makeTree();
    std::uint32_t const i = freeze();
    FileHandle found;
    std::uint64_t const alpha = mtModel.value(QStringLiteral("alpha")).mulId;
    // A raw handle, a file-id handle and the invalid handle are refused.
    EXPECT_FALSE(mpoStore->lookup(found, mpoStore->fileHandle(alpha, i, FileHandle::eRaw), QStringLiteral("beta")));
    EXPECT_FALSE(mpoStore->lookup(found, byId(alpha), QStringLiteral("beta")));
    EXPECT_FALSE(mpoStore->lookup(found, FileHandle(), QStringLiteral("beta")));
    // The same question asked with a passive handle succeeds, so the refusals above are due to the
    // kind of handle and not to the name.
    EXPECT_TRUE(mpoStore->lookup(found, passive(QStringLiteral("alpha"), i), QStringLiteral("beta")));
    // Instances 0 and above the current one hold nothing.
    EXPECT_EQ(mpoStore->findName(mpoStore->rootId(), 0, QStringLiteral("alpha")), 0u);
    EXPECT_EQ(mpoStore->findName(mpoStore->rootId(), i + 1, QStringLiteral("alpha")), 0u);
    EXPECT_EQ(mpoStore->findName(mpoStore->rootId(), i, QStringLiteral("alpha")), alpha);
    // The first part of the path exists and the second does not. The answer has to be 0 and not
    // the id of the part that was found.
    EXPECT_EQ(mpoStore->pathFileIdInSnapshot({QStringLiteral("alpha"), QStringLiteral("nothing")}, i), 0u);

    FileHandle parent;
    EXPECT_EQ(mpoStore->lookupParent(parent, byId(alpha)), 10001u);
    // The root counts as its own parent, so a reader that climbs by lookupParent() has to stop
    // when the handle no longer changes.
    EXPECT_EQ(mpoStore->lookupParent(parent, snapshotHandle(i)), 0u);
    EXPECT_EQ(parent, snapshotHandle(i));
    EXPECT_EQ(mpoStore->lookupParent(parent, FileHandle(0x777777, 0x75, FileHandle::ePassive, i)), 10006u);
    FileHandle odd = snapshotHandle(i);
    odd.uiType = 7;
    EXPECT_EQ(mpoStore->lookupParent(parent, odd), 10001u);

    // Another store's handles, wrong kinds and instances are bad arguments.
    QString name;
    FileHandle const beta = byId(mtModel.value(QStringLiteral("alpha/beta")).mulId);
    // Only the store id is changed, 0x99 in place of 0x75, so nothing else in the handle can
    // account for the refusal.
    FileHandle other = byId(alpha);
    other.ulStore = 0x99;
    FileHandle otherSnapshot = snapshotHandle(i);
    otherSnapshot.ulStore = 0x99;
    EXPECT_EQ(mpoStore->objectName(name, snapshotHandle(i), other, beta), 10036u);
    EXPECT_EQ(mpoStore->objectName(name, otherSnapshot, byId(alpha), beta), 10036u);
    // The directory has to come as a file-id handle; a passive handle to the very same directory
    // is a bad argument.
    EXPECT_EQ(mpoStore->objectName(name, snapshotHandle(i), passive(QStringLiteral("alpha"), i), beta), 10036u);
    // Instance 0 names the live tree.
    EXPECT_EQ(mpoStore->objectName(name, snapshotHandle(0), byId(alpha), beta), 0u);
    EXPECT_EQ(mpoStore->objectName(name, snapshotHandle(i + 1), byId(alpha), beta), 10036u);
    EXPECT_EQ(mpoStore->directoryPath(name, snapshotHandle(i), other), 10036u);
    EXPECT_EQ(mpoStore->objectName(name, snapshotHandle(i), byId(alpha), beta), 0u);
    EXPECT_EQ(name, QStringLiteral("beta"));
    // Another link of the object, an object not there, a file as directory.
    EXPECT_EQ(mpoStore->objectName(name, snapshotHandle(i), byId(alpha), byId(beta.ulId, 2)), 70u);
    EXPECT_EQ(mpoStore->objectName(name, snapshotHandle(i), byId(alpha), byId(0x777777)), 70u);
    // This object exists but is a file. It gets the same 70 as an id that is not there, so the
    // code does not tell a caller which of the two it was.
    FileHandle const top = byId(mtModel.value(QStringLiteral("Top.txt")).mulId);
    EXPECT_EQ(mpoStore->objectName(name, snapshotHandle(i), top, beta), 70u);
    EXPECT_EQ(mpoStore->directoryPath(name, snapshotHandle(i), top), 70u);
    EXPECT_EQ(mpoStore->directoryPath(name, snapshotHandle(i), byId(0x777777)), 70u);
    // A directory that never had an entry.
    EXPECT_EQ(mpoStore->directoryPath(name, snapshotHandle(i), byId(mtModel.value(QStringLiteral("empty")).mulId)),
              0u);
    EXPECT_EQ(name, QStringLiteral("empty"));
}

TEST_F(StoreReading, TheDirectoryScanListsEveryNamedEntry)
{
    makeStore(0x76);
    makeTree();
    // A live-only entry is scanned, but never listed.
    NodeInfo const info(mpoStore->caseSensitivity(), NodeInfo::eNodeInfoNode);
    std::uint64_t const alpha = mtModel.value(QStringLiteral("alpha")).mulId;
    DirKey hidden(alpha, QStringLiteral("hidden"), FILE_TYPE);
    ASSERT_TRUE(mpoStore->activeHandle(2, hidden, {QStringLiteral("alpha"), QStringLiteral("hidden")}, T0, info));
    std::uint32_t const frozen = freeze();
    ListingS const listing = list(passive(QStringLiteral("alpha"), frozen), 0, 0);
    QStringList listed;
    for (EntryS const& entry : listing.mtEntries)
        listed << entry.msName;
    // Records come in the order of the page, with "beta" before "Two.dat", and the live-only entry
    // is missing even though it was there when the snapshot was taken.
    EXPECT_EQ(listed, (QStringList{QStringLiteral("beta"), QStringLiteral("Two.dat")}));

    for (std::uint32_t const instance : {0u, frozen}) {
        SCOPED_TRACE(instance);
        Quarn::PagedList scan;
        std::uint64_t counter = 0;
        EXPECT_EQ(mpoStore->dirscan(counter, scan, {QStringLiteral("ALPHA")}, instance), alpha);
        // "beta", "Two.dat" and the live-only "hidden": one more than the listing gave, and the
        // same in the snapshot as in the live tree.
        EXPECT_EQ(counter, 3u);
        ASSERT_TRUE(scan.setPositionStart());
        QByteArray record;
        QStringList names;
        while (scan.read(record)) {
            // The shortest record is 18 bytes: a type, a word that is 1 here, an 8-byte id and two
            // closing zero bytes, without a name. "beta" takes 26, and (26 - 18) / 2 gives back
            // its 4 UTF-16 units.
            ASSERT_GE(record.size(), 18);
            std::uint32_t const type = qFromLittleEndian<quint32>(record.constData());
            EXPECT_EQ(qFromLittleEndian<quint32>(record.constData() + 4), 1u);
            std::uint64_t const id = qFromLittleEndian<quint64>(record.constData() + 8);
            QString const name = QString::fromUtf16(reinterpret_cast<char16_t const*>(record.constData() + 16),
                                                    (record.size() - 18) / 2);
            EXPECT_EQ(record.right(2), QByteArray(2, '\0'));
            names << name;
            if (name == QLatin1String("beta")) {
                EXPECT_EQ(type, DirKey::DIRECTORY);
                EXPECT_EQ(id, mtModel.value(QStringLiteral("alpha/beta")).mulId);
            } else if (name == QLatin1String("hidden")) {
                EXPECT_EQ(id, hidden.fileId());
            }
        }
        // This sort goes by character code, so the capital T puts "Two.dat" first, unlike the
        // order of the listing above.
        names.sort();
        EXPECT_EQ(names, (QStringList{QStringLiteral("Two.dat"), QStringLiteral("beta"), QStringLiteral("hidden")}));
        // A file and a name that does not exist both give id 0 and leave the counter alone.
        std::uint64_t none = 0;
        EXPECT_EQ(mpoStore->dirscan(none, scan, {QStringLiteral("Top.txt")}, instance), 0u);
        EXPECT_EQ(mpoStore->dirscan(none, scan, {QStringLiteral("nothing")}, instance), 0u);
        EXPECT_EQ(none, 0u);
    }
    // A live-only entry keeps a directory from being empty.
    DirKey alphaKey(mpoStore->rootId(), QStringLiteral("alpha"), 0);
    ASSERT_TRUE(mpoStore->findKey(alphaKey));
    EXPECT_FALSE(mpoStore->emptyDirectory(alphaKey));
    EXPECT_FALSE(mpoStore->isEmpty());
}

TEST_F(StoreReading, ADeepTreeIsDiscardedWithoutRecursion)
{
    makeStore(0x77);
    EXPECT_TRUE(mpoStore->isEmpty());
    make(QStringLiteral("top"), DirKey::DIRECTORY);
    make(QStringLiteral("top/file"), FILE_TYPE, "data");
    // A chain deeper than a recursive walk would like, each level with a
    // file beside the next directory.
    QString path = QStringLiteral("top");
    constexpr int DEPTH = 400;
    for (int level = 0; level < DEPTH; ++level) {
        path += QStringLiteral("/d");
        make(path, DirKey::DIRECTORY);
        if (level % 50 == 0)
            make(path + QStringLiteral("/f"), FILE_TYPE, "f");
    }
    std::uint64_t const directories = mpoStore->control().matStatistics[0];
    std::uint64_t const files = mpoStore->control().matStatistics[1];
    // The 400 directories of the chain and "top" itself, 401 in all; the root is not counted.
    EXPECT_EQ(directories, DEPTH + 1u);
    std::uint64_t const topId = mtModel.value(QStringLiteral("top")).mulId;
    std::shared_ptr<ActiveHandle> top = mpoStore->activeHandle(topId, Store::MustExist);
    ASSERT_TRUE(top);
    // Empties the directory but keeps the directory itself. The index still holds "top"
    // afterwards, and the count of directories drops from 401 to 1 and not to 0.
    ASSERT_TRUE(mpoStore->discardDirectory(*top));
    EXPECT_TRUE(mpoStore->validDirectory(*top));
    DirKey topKey(mpoStore->rootId(), QStringLiteral("top"), 0);
    ASSERT_TRUE(mpoStore->findKey(topKey));
    EXPECT_TRUE(mpoStore->emptyDirectory(topKey));
    EXPECT_EQ(mpoStore->control().matStatistics[0], 1u);
    // The 1 is "top/file". The division rounds up to count the levels 0, 50 and so on to 350 that
    // were given a file: (400 + 49) / 50 = 8.
    EXPECT_EQ(mpoStore->control().matStatistics[1], files - 1 - (DEPTH + 49) / 50);
    // Nothing below is left in the index; the page is one entry again.
    DirKey gone(topId, QStringLiteral("d"), 0);
    EXPECT_FALSE(mpoStore->findKey(gone));
    ListingS const listing = list(passive(QStringLiteral("top"), freeze()), 0, 0);
    EXPECT_TRUE(listing.mtEntries.isEmpty());
    EXPECT_TRUE(listing.mbEnd);
    QByteArray page(PAGE, '\0');
    std::shared_ptr<ActiveStream> stream = top->openStream(NodeInfo::DATA, Store::DoNotDedup, 1);
    ASSERT_TRUE(stream);
    unsigned got = PAGE;
    ASSERT_TRUE(top->read(*stream, 0, page.data(), got));
    // The first word of a page is the length of its first entry. PAGE there means that this entry
    // has taken over the room of the removed ones.
    EXPECT_EQ(qFromLittleEndian<quint32>(page.constData()), PAGE);
    // The store is empty again once the top goes too.
    ASSERT_TRUE(mpoStore->removeEntry(topKey));
    EXPECT_TRUE(mpoStore->isEmpty());
}

TEST_F(StoreReading, DamagedPagesEndTheReadAndAreNeverRepaired)
{
    makeStore(0x78);
    makeTree();
    std::uint64_t const alpha = mtModel.value(QStringLiteral("alpha")).mulId;
    std::shared_ptr<ActiveHandle> handle = mpoStore->activeHandle(alpha, Store::MustExist);
    ASSERT_TRUE(handle);
    std::shared_ptr<ActiveStream> stream = handle->openStream(NodeInfo::DATA, Store::DoNotDedup, 1);
    ASSERT_TRUE(stream);
    QByteArray page(PAGE, '\0');
    unsigned got = PAGE;
    ASSERT_TRUE(handle->read(*stream, 0, page.data(), got));
    // The second entry's length points past the page.
    unsigned const second = qFromLittleEndian<quint32>(page.constData());
    // PAGE is a valid length only for an entry at offset 0, where it ends exactly at the end of
    // the page. At this offset it runs past the end by the length of the first entry.
    qToLittleEndian<quint32>(PAGE, page.data() + second);
    // Written before the snapshot is taken, so the live page and the frozen one carry the same
    // damage and both forms of the check below have to find it.
    ASSERT_TRUE(handle->write(*stream, T0, 0, page.constData(), PAGE, false, 1));
    std::uint32_t const frozen = freeze();
    EXPECT_FALSE(mpoStore->validDirectory(*handle));
    Quarn::PagedList scan;
    std::uint64_t counter = 0;
    std::shared_ptr<FileNode> node = mpoStore->passiveHandle(passive(QStringLiteral("alpha"), frozen));
    ASSERT_TRUE(node);
    EXPECT_FALSE(mpoStore->dirscan(counter, scan, *node, alpha, frozen));
    EXPECT_FALSE(mpoStore->validDirectory(*node, alpha, frozen));
    // A directory that cannot be read to its end is not discarded as if it were whole; the call
    // reports failure.
    EXPECT_FALSE(mpoStore->discardDirectory(*handle));
    ListingS const listing = list(passive(QStringLiteral("alpha"), frozen), 0, 0);
    // For a reader the damage looks like the end of the directory, with success as the result.
    // Only the trace and the checks above tell it from a complete listing, and the number of
    // records that come before the bad entry is left open here.
    EXPECT_EQ(listing.muiResult, 0u);
    EXPECT_TRUE(listing.mbEnd);
    EXPECT_TRUE(traceText().contains(QStringLiteral("Invalid entry at offset"))) << traceText().toStdString();
}

} // namespace
