// The store as the destination of a resynchronisation: its file I/O's paths,
// writes, per-entry decisions, stream comparison, validation and listings,
// over a real case-sensitive store of a Linux source.

#include "repositorysinktest.h"

#include "replication/repository/dirscanrepository.h"
#include "replication/repository/activehandle.h"
#include "replication/repository/filenode.h"
#include "replication/repository/fileiorepository.h"
#include "replication/repository/repositorywindows.h"
#include "replication/repository/resyncthread.h"
#include "replication/repository/streamhandle.h"

#include "replication/resync/updaterequest.h"

#include "baselibrary/extent.h"
#include "baselibrary/sha1.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using Probe = SinkProbe<RepositoryWindows>;

// Digests only the slice [offset, offset + length) and records both numbers beside it, so a chunk
// carries its absolute place in the stream. Nothing checks the range: the caller must keep offset
// + length within bytes.size().
Checksum digestOf(QByteArray const& bytes, quint64 offset, quint64 length)
{
    Checksum sum;
    sum.muiOffset = offset;
    sum.muiLength = length;
    Quarn::Sha1 sha;
    sha.addData(bytes.constData() + offset, static_cast<unsigned>(length));
    sum.setDigest(sha.result());
    return sum;
}

// A stream as the sender describes it: whole-stream SHA-1 and chunks.
StreamDetails describeStream(QString const& name, QByteArray const& bytes, quint64 chunk = 0)
{
    StreamDetails stream;
    stream.msName = name;
    // The whole-stream checksum also carries the stream's size as its length. For 18 bytes of Ea
    // that is offset 0, length 18.
    stream.moChecksum.moWhole = digestOf(bytes, 0, static_cast<quint64>(bytes.size()));
    // A chunk size of 0 leaves the chunk list empty, and the test keeps the loop from running with
    // a step that never advances. With 3000 bytes and chunks of 1024 the offsets are 0, 1024 and
    // 2048, and the last chunk is 952 bytes long.
    if (chunk != 0)
        for (quint64 at = 0; at < quint64(bytes.size()); at += chunk)
            stream.moChecksum.mtChunks.append(digestOf(bytes, at, std::min<quint64>(chunk, bytes.size() - at)));
    return stream;
}

// Builds the entry as it stands when the store has the path and its streams are due for comparison
// (eFound, eResyncChecksum). Tests for other situations overwrite single fields afterwards. size
// is the Data size the source claims, and it is not derived from the streams passed in.
DirEntry fileEntry(QString const& path, QList<StreamDetails> const& streams, quint64 size = 0)
{
    DirEntry entry;
    // Type 2 with object type 1 describes a file. The tests turn an entry into a directory by
    // setting the pair to 1 and 2, and both fields have to change together.
    entry.muiType = 2;
    entry.muiObjectType = 1;
    entry.meState = eFound;
    entry.muiDecision = eResyncChecksum;
    entry.msPath = path;
    entry.moLink.muiDataSize = size;
    entry.moLink.muiCreationTime = 500;
    // The write time of 600 is what a store file must carry once it has taken the source's time,
    // and the test of matching data checks for that number.
    entry.moLink.muiWriteTime = 600;
    entry.mtStreams = streams;
    return entry;
}

// Repeatable content that varies with position. The step of 7 modulo 23 runs through 23 values,
// and i / 251 shifts the run by one more every 251 bytes: at i = 251 the sum is 1757 + 1 = 1758,
// which leaves 10 and gives 'k' for seed 'a', where the unshifted run would give 'j'. With seed
// 'a' the bytes stay within 'a' to 'w'.
QByteArray pattern(int size, char seed = 'a')
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + (i * 7 + i / 251) % 23);
    return bytes;
}

} // namespace

// Holds one store, a sink over it and the file I/O under test over the sink. Helpers such as put
// and stored go straight to the store, so a test can prepare or check content without passing
// through the code it tests.
class FileIORepositoryTest : public RepositorySinkTest {
protected:
    void SetUp() override
    {
        RepositorySinkTest::SetUp();
        mpoStore = makeStore(true);
        // The sink is built on the store, so set-up stops here when the store could not be made.
        ASSERT_TRUE(mpoStore);
        mpoSink = makeSink<RepositoryWindows>(mpoStore, QStringLiteral("/data"), true,
                                              RepositoryWindows::eLinuxSource);
        // The file I/O gets a bare pointer to the sink and does not own it, so the sink has to
        // outlive it.
        mpoIo = std::make_unique<FileIORepository>(mpoSink.get());
        // Source paths below /data map to the store's root: /data/a/b becomes the components a and
        // b. The first component of the target path names the store itself and is dropped.
        mpoIo->setSourcePath(QStringLiteral("/data"));
        mpoIo->setTargetPath(QStringLiteral("/store"));
    }

    void TearDown() override
    {
        // Taken down in the reverse of the order of SetUp: the file I/O points at the sink, and
        // the sink works on the store. A test may already have reset mpoIo, in which case this
        // reset does nothing.
        mpoIo.reset();
        mpoSink.reset();
        mpoStore.reset();
        RepositorySinkTest::TearDown();
    }

    // A store file by path with its Data stream, and optionally an Ea stream.
    // The source's modification time the store keeps for a file.
    std::uint32_t storedTime(QString const& file)
    {
        std::uint32_t link = 1;
        std::shared_ptr<ActiveHandle> const handle = mpoStore->openFileWrite(link, 0, path(file), versioning());
        // Stays all zero when no handle could be opened, so a file that cannot be opened reads as
        // time 0.
        std::uint32_t times[5] = {};
        if (handle)
            handle->times(times);
        // The FileNode constants are byte offsets within the node. Their difference divided by 4
        // is the index into the array of 32-bit times.
        return times[(FileNode::TIME_MODIFIED_SOURCE - FileNode::TIMES) / 4];
    }

    // A null ea means no Ea stream at all, while an empty but non-null one, such as
    // QByteArray(""), makes an Ea stream of length 0. The table of streams without a digest
    // depends on that difference. A failing ASSERT here returns from this helper only, and the
    // calling test runs on.
    void put(QString const& file, QByteArray const& data, QByteArray const& ea = QByteArray())
    {
        ASSERT_TRUE(create(*mpoStore, file));
        // Empty data is not written, so the file is left as create made it.
        if (!data.isEmpty())
            ASSERT_TRUE(write(*mpoStore, file, data));
        if (!ea.isNull()) {
            Store::SinkHandlePointer sink =
                mpoStore->createSinkStream(0, path(file), QStringLiteral("Ea"), versioning(), Store::Dedup);
            ASSERT_TRUE(sink);
            // The handle serves only to bring the stream into being. It is let go first, and the
            // content is then written by path.
            sink.reset();
            ASSERT_TRUE(mpoStore->writePath(0, path(file), QStringLiteral("Ea"), 0, ea.constData(),
                                            static_cast<unsigned>(ea.size()), false, versioning(), Store::Dedup));
        }
    }

    // Writes a whole file the way the receiver does.
    void receive(QString const& source, QByteArray const& data, QString const& streamName = NodeInfo::DATA)
    {
        DirEntry entry = fileEntry(source, {});
        // The calls below have a fixed order: the open picks the file, the header picks the stream
        // and position, writeFile puts bytes there, and the close ends the file.
        mpoIo->openFileWrite(source, entry, false);
        StreamHeader header;
        header.msLogicalName = streamName;
        // The id follows from the name: Data gives 1, and a name that is not among the known ones
        // gives 4.
        header.muiId = FileIORepository::streamId(streamName);
        header.muiSize = static_cast<quint64>(data.size());
        mpoIo->writeStreamHeader(header);
        // The extent is built on a mutable pointer, so the bytes are copied and the caller's array
        // stays untouched.
        QByteArray copy = data;
        Quarn::Extent extent(copy.data(), static_cast<unsigned>(copy.size()));
        EXPECT_EQ(mpoIo->writeFile(extent), unsigned(data.size()));
        mpoIo->closeFileWrite();
    }

    // The names of the streams a file or directory holds, sorted.
    QStringList localStreams(QString const& file)
    {
        // The result stays empty when the path has no handle, so a missing file and a file without
        // streams look the same here. Sorting makes the comparison independent of the order in
        // which the store lists streams.
        QStringList names;
        std::shared_ptr<ActiveHandle> handle =
            mpoStore->activeHandle(mpoStore->pathFileId(path(file), 0), Store::MustExist);
        if (handle)
            for (NodeInfo::StreamListEntry const& entry : handle->streamList())
                names.append(entry.msName);
        names.sort();
        return names;
    }

    QByteArray stored(QString const& file, QString const& stream = NodeInfo::DATA)
    {
        return contents(*mpoStore, file, stream);
    }

    // Declared in the order of dependence. Members are destroyed in reverse, so even without
    // TearDown the file I/O would go before the sink and the sink before the store.
    Store::Pointer mpoStore;
    std::unique_ptr<Probe> mpoSink;
    std::unique_ptr<FileIORepository> mpoIo;
};

TEST_F(FileIORepositoryTest, TheRootAboveTheVolumesIsNoTargetPathOfALinuxStore)
{
    // A whole-machine source: every path is a target path but the sender's
    // root above its volumes, whose store folders are the first components
    // of the volumes' mount points.
    mpoIo->setSourcePath(QString());
    struct CaseS {
        char const* path;
        bool target;
        char const* components;
    } const cases[] = {
        {"", false, ""},
        {"/", true, ""},
        {"/tmp/volume/", true, "tmp/volume"},
        {"/tmp/volume/source/a", true, "tmp/volume/source/a"},
    };
    // The empty path is the one case where the two answers differ: isTargetPath says no, yet
    // mapPath succeeds with no components. A caller that takes a successful mapPath as proof of a
    // target path would be wrong here.
    for (CaseS const& c : cases) {
        QString const p = QString::fromLatin1(c.path);
        EXPECT_EQ(mpoIo->isTargetPath(p), c.target) << c.path;
        // The root above the volumes is still the store's root.
        QStringList components;
        EXPECT_TRUE(mpoIo->mapPath(p, components)) << c.path;
        EXPECT_EQ(components.join(QLatin1Char('/')), QString::fromLatin1(c.components)) << c.path;
    }
    // The run's checks of its source path look at the store's root.
    EXPECT_TRUE(mpoIo->createPath(QString()));
    EXPECT_TRUE(mpoIo->targetExists(QString()));
    EXPECT_TRUE(mpoIo->isDirectory(QString()));
    // One call makes the three nested folders tmp, volume and source, and the trailing separator
    // adds no empty component. The listing of /tmp/volume/ therefore has source as its first
    // entry.
    ASSERT_TRUE(mpoIo->createPath(QStringLiteral("/tmp/volume/source/")));
    DirscanPtr const volume = mpoIo->dirscan(QStringLiteral("/tmp/volume/"));
    ASSERT_TRUE(volume->valid());
    ASSERT_TRUE(volume->next());
    EXPECT_EQ(volume->name(), QStringLiteral("source"));
}

TEST_F(FileIORepositoryTest, TargetPathsAreWholeComponentsOfTheSourcePath)
{
    // The match is by whole components and by case: /database begins with the letters of /data but
    // is another folder, /Data differs in case, and /dat is too short.
    struct CaseS {
        char const* path;
        bool target;
        char const* components;
    } const cases[] = {
        {"/data", true, ""},           {"/data/", true, ""},          {"/data/a", true, "a"},
        {"/data/a/b", true, "a/b"},    {"/database", false, ""},      {"/database/a", false, ""},
        {"/Data/a", false, ""},        {"/other", false, ""},         {"/dat", false, ""},
    };
    for (CaseS const& c : cases) {
        QString const p = QString::fromLatin1(c.path);
        EXPECT_EQ(mpoIo->isTargetPath(p), c.target) << c.path;
        QStringList components;
        // With a source path that is not empty, mapPath and isTargetPath agree on every row,
        // unlike for the whole-machine source. The components are compared only where the mapping
        // succeeds.
        EXPECT_EQ(mpoIo->mapPath(p, components), c.target) << c.path;
        if (c.target)
            EXPECT_EQ(components.join(QLatin1Char('/')), QString::fromLatin1(c.components)) << c.path;
    }
    // A trailing separator on the source path changes nothing.
    mpoIo->setSourcePath(QStringLiteral("/data/"));
    EXPECT_TRUE(mpoIo->isTargetPath(QStringLiteral("/data/x")));
    EXPECT_FALSE(mpoIo->isTargetPath(QStringLiteral("/database")));
    // An entry outside the source is left alone.
    DirEntry outside = fileEntry(QStringLiteral("/database/x"), {});
    // Starts from eNotFound so that the change to eFound is visible. Together with eResyncIgnore
    // it settles the entry: nothing is created and nothing is requested for it.
    outside.meState = eNotFound;
    mpoIo->processDirDataEntry(outside, QStringLiteral("/database/x"));
    EXPECT_EQ(outside.meState, eFound);
    EXPECT_EQ(outside.muiDecision, unsigned(eResyncIgnore));
}

TEST_F(FileIORepositoryTest, TargetPathDropsTheStoreName)
{
    // Only the first component is dropped, with or without a leading separator: /store/dir/sub and
    // store/dir keep dir/sub and dir. A target that names just the store, or nothing, leaves an
    // empty store path.
    struct CaseS {
        char const* target;
        char const* storePath;
    } const cases[] = {{"/store/dir/sub", "dir/sub"}, {"/store", ""}, {"store/dir", "dir"}, {"", ""}};
    for (CaseS const& c : cases) {
        mpoIo->setTargetPath(QString::fromLatin1(c.target));
        EXPECT_EQ(mpoIo->storePath(), QString::fromLatin1(c.storePath)) << c.target;
    }
    // The store path is not put in front of a mapped path: the sink keeps a
    // captured path below the store's root.
    mpoIo->setTargetPath(QStringLiteral("/store/dir"));
    QStringList components;
    // With the store path "dir" in force, /data/x/y still maps to x and y, not to dir, x and y.
    ASSERT_TRUE(mpoIo->mapPath(QStringLiteral("/data/x/y"), components));
    EXPECT_EQ(components, QStringList({"x", "y"}));
}

TEST_F(FileIORepositoryTest, WithATargetOfSeveralComponentsTheRunWritesWhereTheSinkDoes)
{
    // The second component r must have no effect on where either side writes. If the run put it in
    // front and the sink did not, the two would keep separate copies of the same source file.
    mpoIo->setTargetPath(QStringLiteral("/store/r"));
    ASSERT_TRUE(mpoIo->createPath(QStringLiteral("/data/t")));
    // The capture side names the file by its source path and ties the later records to it by
    // handle 7. The last argument is the create disposition, which the mixed-run test below calls
    // CREATE.
    ASSERT_TRUE(mpoSink->apply(CaptureRecord::createWin(7, "/data/t/captured", false, 2)));
    ASSERT_TRUE(mpoSink->apply(CaptureRecord::write(7, 0, "by the sink")));
    ASSERT_TRUE(mpoSink->apply(CaptureRecord::close(7)));
    EXPECT_EQ(stored(QStringLiteral("t/captured")), QByteArray("by the sink"));
    EXPECT_TRUE(mpoIo->exists(QStringLiteral("/data/t/captured"))) << "the run finds what the sink wrote";
    receive(QStringLiteral("/data/t/resynced"), "by the run");
    EXPECT_EQ(stored(QStringLiteral("t/resynced")), QByteArray("by the run"));
    // pathType answers 0 for a path that does not exist, 1 for a file and 2 for a directory.
    EXPECT_EQ(mpoStore->pathType({QStringLiteral("r")}, 0), 0u) << "nothing below the store path";
    DirscanPtr const scan = mpoIo->dirscan(QStringLiteral("/data/t"));
    ASSERT_TRUE(scan->valid());
    QStringList names;
    while (scan->next())
        names.append(scan->name());
    EXPECT_EQ(names, QStringList({"captured", "resynced"}));
}

TEST_F(FileIORepositoryTest, PathAndNameComparisons)
{
    // Expected signs of a case-sensitive comparison by character: "/a/B/" sorts before "/a/b/"
    // because 'B' (0x42) is below 'b' (0x62), and a path that merely continues another sorts after
    // it. The trailing separator counts, so "/a/b/" and "/a/b" are not equal.
    struct CaseS {
        char const* first;
        char const* second;
        int sign;
    } const cases[] = {
        {"/a/b/", "/a/b/", 0}, {"/a/b/", "/a/b", 1}, {"/a/b", "/a/b/", -1}, {"/a/B/", "/a/b/", -1},
        {"/a/b/", "/a/c", -1}, {"/a/b", "/a/b", 0},
    };
    for (CaseS const& c : cases) {
        int const result = mpoIo->pathCompare(QString::fromLatin1(c.first), QString::fromLatin1(c.second));
        // Reduces the result to -1, 0 or 1, since only its sign matters. A result of 5 gives 1 - 0
        // = 1.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.first << " " << c.second;
    }
    EXPECT_EQ(mpoIo->appendName(QStringLiteral("/a"), QStringLiteral("b")), QStringLiteral("/a/b"));
    // An existing separator is not doubled, and the third argument asks for one at the end, as for
    // a directory.
    EXPECT_EQ(mpoIo->appendName(QStringLiteral("/a/"), QStringLiteral("b"), true), QStringLiteral("/a/b/"));
    // An empty parent yields the bare name, because a separator in front would turn a relative
    // name into an absolute path.
    EXPECT_EQ(mpoIo->appendName(QString(), QStringLiteral("b")), QStringLiteral("b"));
    EXPECT_EQ(mpoIo->withSeparator(QStringLiteral("/a"), true), QStringLiteral("/a/"));
    EXPECT_EQ(mpoIo->withSeparator(QStringLiteral("/a/"), false), QStringLiteral("/a"));
    // The root keeps its separator even when none is wanted, as removing it would leave an empty
    // path, which means something else here.
    EXPECT_EQ(mpoIo->withSeparator(QStringLiteral("/"), false), QStringLiteral("/"));
    EXPECT_EQ(FileIORepository::streamId(QStringLiteral("Data")), 1u);
    EXPECT_EQ(FileIORepository::streamId(QStringLiteral("Security")), 3u);
    EXPECT_EQ(FileIORepository::streamId(QStringLiteral("Reparse")), 8u);
    // Stream names are matched by case: "data" is not the Data stream and falls to the id of other
    // names.
    EXPECT_EQ(FileIORepository::streamId(QStringLiteral("data")), 4u);
}

TEST_F(FileIORepositoryTest, CreatePathMakesMissingDirectoriesOnce)
{
    // Makes x and y in one call. The repeat below finds both in place and succeeds too, so callers
    // need not check for existence first.
    EXPECT_TRUE(mpoIo->createPath(QStringLiteral("/data/x/y")));
    EXPECT_EQ(mpoStore->pathType(path(QStringLiteral("x/y")), 0), 2u);
    EXPECT_TRUE(mpoIo->createPath(QStringLiteral("/data/x/y")));
    put(QStringLiteral("x/file"), "f");
    // A file in the place of the last directory makes the call fail, and so does a path outside
    // the source. The source path itself maps to the store's root and succeeds.
    EXPECT_FALSE(mpoIo->createPath(QStringLiteral("/data/x/file")));
    EXPECT_FALSE(mpoIo->createPath(QStringLiteral("/database/x")));
    EXPECT_TRUE(mpoIo->createPath(QStringLiteral("/data")));
}

TEST_F(FileIORepositoryTest, WritingStreamsDataSuffixHolesAndEmptyData)
{
    // ":$data" names the stream without the suffix.
    receive(QStringLiteral("/data/f"), "alternate", QStringLiteral("Named:$data"));
    EXPECT_EQ(stored(QStringLiteral("f"), QStringLiteral("Named")), QByteArray("alternate"));
    // No Data header was written: the file still has an empty Data stream.
    EXPECT_EQ(localStreams(QStringLiteral("f")), QStringList({"Data", "Named"}));
    EXPECT_EQ(stored(QStringLiteral("f")), QByteArray(""));

    // A sparse block moves the position within the same stream.
    DirEntry entry = fileEntry(QStringLiteral("/data/s"), {});
    // The stream is first selected by a named header. The block header after it has no name, only
    // id 9 and an offset, and so applies to the stream that is already open.
    mpoIo->openFileWrite(QStringLiteral("/data/s"), entry, false);
    StreamHeader header;
    header.msLogicalName = NodeInfo::DATA;
    header.muiId = 1;
    mpoIo->writeStreamHeader(header);
    StreamHeader block;
    block.muiId = 9;
    // The three bytes land at 8192, which makes the stream 8195 bytes long. The range before them
    // was never written and reads back as zeros.
    block.muiOffset = 8192;
    block.muiSize = 3;
    mpoIo->writeStreamHeader(block);
    QByteArray bytes("xyz");
    Quarn::Extent extent(bytes.data(), 3);
    mpoIo->writeFile(extent);
    mpoIo->closeFileWrite();
    QByteArray expected(8192, '\0');
    expected += "xyz";
    EXPECT_EQ(stored(QStringLiteral("s")), expected);

    // A directory gets no Data stream.
    DirEntry directory = entry;
    directory.muiType = 1;
    directory.muiObjectType = 2;
    mpoIo->createDirectory(QStringLiteral("/data/d"), directory);
    mpoIo->closeFileWrite();
    EXPECT_EQ(mpoStore->pathType(path(QStringLiteral("d")), 0), 2u);
    EXPECT_FALSE(localStreams(QStringLiteral("d")).contains(NodeInfo::DATA));
}

TEST_F(FileIORepositoryTest, DataEntryDecisions)
{
    // The stored size of 5 is what the size column is checked against: a row with 5 matches and
    // the row with 6 does not.
    put(QStringLiteral("same"), "12345");
    // The time the store keeps for "same"; an entry with another one (before
    // the last resync too) is compared, so that the store takes its time.
    unsigned const kept = storedTime(QStringLiteral("same"));
    // Keeps the time of 30 in the table older than, and different from, the stored one. Were they
    // equal, that row would no longer show a differing old time.
    ASSERT_GT(kept, 30u);
    // Places the last resynchronisation between the two times in use: kept lies 1000 before it and
    // after lies 1000 past it. A creation or write time past it forces a comparison even when the
    // size agrees.
    mpoIo->setLastResync(kept + 1000);
    unsigned const after = kept + 2000;
    // An existing file is ignored only when its size and write time both match the store and its
    // creation time is not past the last resynchronisation. A single difference leads to
    // eResyncChecksum. A directory where the store has a file is eBlocked and sent whole, while
    // object type 3 and paths outside the source are ignored.
    struct CaseS {
        char const* path;
        unsigned kind;
        unsigned objectType;
        quint64 size;
        unsigned ctime;
        unsigned mtime;
        FileStateE state;
        ResyncDecisionE decision;
    } const cases[] = {
        {"/data/missing", 2, 1, 5, 1, 1, eNotFound, eResyncSendAll},
        // A volume's root the sender describes with its times is brought
        // like any folder; a record that names the volume alone, nothing.
        {"/data/missing", 7, 2, 0, 1, 1, eNotFound, eResyncSendAll},
        {"/data/missing", 7, 2, 0, 0, 0, eNotFound, eResyncIgnore},
        {"/data/same", 2, 1, 5, 10, kept, eFound, eResyncIgnore},
        {"/data/same", 2, 1, 5, 10, after, eFound, eResyncChecksum},
        {"/data/same", 2, 1, 5, after, kept, eFound, eResyncChecksum},
        {"/data/same", 2, 1, 6, 10, kept, eFound, eResyncChecksum},
        {"/data/same", 2, 1, 5, 10, 30, eFound, eResyncChecksum},
        {"/data/same", 1, 2, 0, 10, kept, eBlocked, eResyncSendAll},
        {"/database/same", 2, 1, 5, 10, kept, eFound, eResyncIgnore},
        {"/data/same", 2, 3, 5, 10, kept, eFound, eResyncIgnore},
    };
    for (CaseS const& c : cases) {
        DirEntry entry = fileEntry(QString::fromLatin1(c.path), {}, c.size);
        entry.muiType = c.kind;
        entry.muiObjectType = c.objectType;
        entry.moLink.muiCreationTime = c.ctime;
        entry.moLink.muiWriteTime = c.mtime;
        // Starts each row from eCheck, a state that no row expects, so the state compared below
        // must have been set by the call.
        entry.meState = eCheck;
        mpoIo->processDirDataEntry(entry, entry.msPath);
        EXPECT_EQ(entry.meState, c.state) << c.path << " kind " << c.kind << " mtime " << c.mtime;
        EXPECT_EQ(entry.muiDecision, unsigned(c.decision)) << c.path << " kind " << c.kind << " mtime " << c.mtime;
    }
}

TEST_F(FileIORepositoryTest, NewFileIsCreatedAndItsDataRequested)
{
    QByteArray const data = pattern(3000);
    DirEntry entry = fileEntry(QStringLiteral("/data/new"), {describeStream(NodeInfo::DATA, data, 1024)}, 3000);
    // States that the store lacks the file, which makes processDirEntry create it before it looks
    // at the streams. The empty file then matches no chunk, so all 3000 bytes are requested. The
    // entry ends as eChanged because its data is still to come.
    entry.meState = eNotFound;
    UpdateRequest request;
    mpoIo->processDirEntry(request, entry, entry.msPath, false, false);
    EXPECT_EQ(entry.meState, eChanged);
    EXPECT_EQ(mpoStore->pathType(path(QStringLiteral("new")), 0), 1u);
    EXPECT_EQ(request.dataSize(), 3000u);
    // The three missing chunks belong to one stream and therefore share one request entry.
    ASSERT_EQ(request.entries().size(), 1);
    EXPECT_EQ(request.entries().at(0).msName, NodeInfo::DATA);
}

TEST_F(FileIORepositoryTest, OneChangedByteRequestsOneChunk)
{
    QByteArray data = pattern(10 * 4096);
    put(QStringLiteral("big"), data);
    // Changed after put, so the store keeps the old byte while data plays the source. The position
    // is 5 * 4096 + 17 = 20497, inside the chunk that starts at 20480. The pattern with seed 'a'
    // has only small letters, so 'Z' is certain to differ.
    data[5 * 4096 + 17] = 'Z';
    DirEntry entry = fileEntry(QStringLiteral("/data/big"), {describeStream(NodeInfo::DATA, data, 4096)},
                               static_cast<quint64>(data.size()));
    UpdateRequest request;
    mpoIo->processDirEntry(request, entry, entry.msPath, false, false);
    EXPECT_EQ(entry.meState, eChanged);
    EXPECT_EQ(request.dataSize(), 4096u);
    ASSERT_EQ(request.entries().size(), 1);
    // Nine of the ten chunks match by digest. What remains is a single extent of 4096 bytes at
    // offset 20480, not the whole file.
    ASSERT_EQ(request.entries().at(0).mtExtents.size(), 1);
    EXPECT_EQ(request.entries().at(0).mtExtents.at(0).muiOffset, 5u * 4096);

    // The same content again: nothing is requested, the entry is settled.
    data[5 * 4096 + 17] = pattern(10 * 4096).at(5 * 4096 + 17);
    DirEntry same = fileEntry(QStringLiteral("/data/big"), {describeStream(NodeInfo::DATA, data, 4096)},
                              static_cast<quint64>(data.size()));
    UpdateRequest none;
    mpoIo->processDirEntry(none, same, same.msPath, false, false);
    EXPECT_EQ(same.meState, eFound);
    EXPECT_EQ(same.muiDecision, unsigned(eResyncIgnore));
    EXPECT_EQ(none.dataSize(), 0u);
    EXPECT_TRUE(none.entries().isEmpty());
}

// The store holds the source's data under another time (a time set after the
// write, whose record was lost): the data is not asked for again, and the
// store takes the source's time.
TEST_F(FileIORepositoryTest, AnEntryWhoseDataMatchesTakesTheSourcesTime)
{
    QByteArray const data = pattern(3 * 4096);
    put(QStringLiteral("timed"), data);
    DirEntry entry = fileEntry(QStringLiteral("/data/timed"), {describeStream(NodeInfo::DATA, data, 4096)},
                               static_cast<quint64>(data.size()));
    // If the store already had the time 600, the check after the call would prove nothing.
    ASSERT_NE(storedTime(QStringLiteral("timed")), entry.moLink.muiWriteTime);
    UpdateRequest request;
    mpoIo->processDirEntry(request, entry, entry.msPath, false, false);
    // Ends the reading side before storedTime opens the same file for writing.
    mpoIo->closeFileRead();
    EXPECT_EQ(entry.muiDecision, unsigned(eResyncIgnore));
    EXPECT_EQ(request.dataSize(), 0u);
    EXPECT_EQ(storedTime(QStringLiteral("timed")), 600u);
    EXPECT_EQ(contents(*mpoStore, QStringLiteral("timed")), data);
}

TEST_F(FileIORepositoryTest, ARangePastTheEndOfAShorterStoreStreamDiffers)
{
    // The first chunk reads the same bytes the second one would need: what
    // the buffer still holds of that read must not make the tail match.
    QByteArray const source = QByteArray(4096, 'A') + QByteArray(4096, 'A');
    // The store has 4196 bytes against 8192 at the source. Chunk 0 matches, and chunk 1 finds only
    // 100 of its 4096 bytes.
    put(QStringLiteral("short"), QByteArray(4096 + 100, 'A'));
    DirEntry entry = fileEntry(QStringLiteral("/data/short"), {describeStream(NodeInfo::DATA, source, 4096)},
                               static_cast<quint64>(source.size()));
    UpdateRequest request;
    mpoIo->processDirEntry(request, entry, entry.msPath, false, false);
    EXPECT_EQ(entry.meState, eChanged);
    ASSERT_EQ(request.entries().size(), 1);
    ASSERT_EQ(request.entries().at(0).mtExtents.size(), 1);
    EXPECT_EQ(request.entries().at(0).mtExtents.at(0).muiOffset, 4096u);
    // The request covers the whole chunk, including the 100 bytes the store already has, because a
    // digest tells only that a chunk differs, not where.
    EXPECT_EQ(request.entries().at(0).mtExtents.at(0).muiLength, 4096u);
}

TEST_F(FileIORepositoryTest, AStoreStreamLongerThanTheSourcesLosesItsTail)
{
    // The Ea stream is longer in the store while Data is long: the Ea
    // stream's own size decides.
    QByteArray const data = pattern(8192);
    // The store's Ea has 28 bytes and the source's has 18, and the first 18 are the same. Cutting
    // the last 10 is enough to make the digests agree.
    put(QStringLiteral("ea"), data, QByteArray("user.a=1;user.b=2;stale-tail"));
    QByteArray const ea("user.a=1;user.b=2;");
    DirEntry entry = fileEntry(QStringLiteral("/data/ea"),
                               {describeStream(NodeInfo::DATA, data, 4096), describeStream(QStringLiteral("Ea"), ea)}, 8192);
    UpdateRequest request;
    mpoIo->processDirEntry(request, entry, entry.msPath, false, false);
    EXPECT_EQ(stored(QStringLiteral("ea"), QStringLiteral("Ea")), ea);
    // The repair was made locally, so the entry ends as found and no data crosses from the sender.
    EXPECT_EQ(entry.meState, eFound);
    EXPECT_EQ(request.dataSize(), 0u);
}

TEST_F(FileIORepositoryTest, StreamsWithoutDigestAndStreamsNotOnTheSource)
{
    // Without a digest nothing can be compared, so the sizes decide: only a stream that is empty
    // on both sides is left alone. In every other row the stream is emptied, or made empty, and
    // then requested, even when the source describes it with length 0.
    struct CaseS {
        char const* name;
        QByteArray storeEa;
        quint64 described;
        bool requested;
        QByteArray after;
    } const cases[] = {
        {"empty on both", QByteArray(""), 0, false, QByteArray("")},
        {"longer in the store", QByteArray("stale"), 0, true, QByteArray("")},
        // Until its data comes the stream is empty, not a run of zeros that
        // no reader could decode should the run stop first.
        {"shorter in the store", QByteArray("ab"), 20, true, QByteArray("")},
        {"not in the store", QByteArray(), 20, true, QByteArray("")},
    };
    int n = 0;
    for (CaseS const& c : cases) {
        QString const file = QStringLiteral("nd%1").arg(++n);
        put(file, "d", c.storeEa);
        StreamDetails ea;
        ea.msName = QStringLiteral("Ea");
        // Only the length is filled in and the digest is left unset, which marks the stream as one
        // the sender did not hash.
        ea.moChecksum.moWhole.muiLength = c.described;
        // The Data stream matches in each row, so a request can only come from Ea. The search
        // below still goes by name, since the request holds entries per stream.
        DirEntry entry = fileEntry(QStringLiteral("/data/") + file, {describeStream(NodeInfo::DATA, "d"), ea}, 1);
        UpdateRequest request;
        mpoIo->processDirEntry(request, entry, entry.msPath, false, false);
        bool requested = false;
        for (UpdateRequest::Entry const& e : request.entries())
            requested = requested || e.msName == QStringLiteral("Ea");
        EXPECT_EQ(requested, c.requested) << c.name;
        EXPECT_EQ(stored(file, QStringLiteral("Ea")), c.after) << c.name;
    }

    // A store stream the source lacks goes; an empty Data stream stays.
    put(QStringLiteral("extra"), QByteArray(), QByteArray("old"));
    // The entry describes no streams at all. Ea is removed for that reason, but Data is kept even
    // though it is not described either.
    DirEntry entry = fileEntry(QStringLiteral("/data/extra"), {}, 0);
    UpdateRequest request;
    mpoIo->processDirEntry(request, entry, entry.msPath, false, false);
    EXPECT_EQ(localStreams(QStringLiteral("extra")), QStringList({"Data"}));
    EXPECT_EQ(entry.meState, eFound);
}

TEST_F(FileIORepositoryTest, SparseStreamIsTruncatedAndItsGapsZeroed)
{
    // The source has data at 0 to 4095, a hole up to 8191 and data again up to 12287. The store
    // copy is 16384 bytes long, agrees in the first block only and holds 'q' in the rest.
    QByteArray source(3 * 4096, '\0');
    source.replace(0, 4096, pattern(4096));
    source.replace(8192, 4096, pattern(4096, 'k'));
    QByteArray storeCopy = QByteArray(4 * 4096, 'q');
    storeCopy.replace(0, 4096, pattern(4096));
    put(QStringLiteral("holes"), storeCopy);
    StreamDetails data = describeStream(NodeInfo::DATA, source);
    // Each data range of a sparse stream has its own checksum list, with offsets counted from the
    // start of the stream: 0 for the first and 8192 for the second. What lies between two ranges
    // is a hole.
    ChecksumList first;
    first.moWhole = digestOf(source, 0, 4096);
    first.mtChunks.append(first.moWhole);
    ChecksumList second;
    second.moWhole = digestOf(source, 8192, 4096);
    second.mtChunks.append(second.moWhole);
    data.mtSparse = {first, second};
    // A whole-stream digest that no store stream has.
    DirEntry entry = fileEntry(QStringLiteral("/data/holes"), {data}, static_cast<quint64>(source.size()));
    UpdateRequest request;
    mpoIo->processDirEntry(request, entry, entry.msPath, false, false);
    EXPECT_EQ(entry.meState, eChanged);
    ASSERT_EQ(request.entries().size(), 1);
    // The first range matches, and the hole is filled with zeros locally, so only the range at
    // 8192 is requested.
    ASSERT_EQ(request.entries().at(0).mtExtents.size(), 1);
    EXPECT_EQ(request.entries().at(0).mtExtents.at(0).muiOffset, 8192u);
    QByteArray const after = stored(QStringLiteral("holes"));
    // Cut from 16384 to 12288 bytes. The range at 8192 is not compared below because its data has
    // only been requested, not written.
    ASSERT_EQ(after.size(), source.size());
    EXPECT_EQ(after.mid(0, 4096), source.mid(0, 4096));
    EXPECT_EQ(after.mid(4096, 4096), QByteArray(4096, '\0'));
}

TEST_F(FileIORepositoryTest, ValidationReportsStreamsMissingOnEitherSideAndReleasesItsInstance)
{
    put(QStringLiteral("v"), "data", QByteArray("ea"));
    put(QStringLiteral("ok"), "fine");
    // Takes the validation instance that the following calls read from. From here until
    // releaseSnapshot the store can be read but createPath is refused.
    ASSERT_TRUE(mpoIo->doSnapshot(QString(), nullptr));
    std::uint32_t const instance = mpoIo->validationInstance();
    EXPECT_NE(instance, 0u);
    EXPECT_NE(mpoStore->control().muiValidateInstance, 0u);
    // Changes are refused while the instance is held.
    EXPECT_FALSE(mpoIo->createPath(QStringLiteral("/data/nothere")));
    EXPECT_TRUE(mpoIo->exists(QStringLiteral("/data/v")));

    // Arranged to be wrong in both directions: the store has an Ea that the source does not
    // describe, and the source has a Security stream that the store lacks.
    DirEntry entry = fileEntry(QStringLiteral("/data/v"),
                               {describeStream(NodeInfo::DATA, "data"), describeStream(QStringLiteral("Security"), "sd")}, 4);
    mpoIo->validateDirEntry(entry, entry.msPath, true);
    EXPECT_EQ(entry.meState, eChanged);
    EXPECT_EQ(mpoIo->validationDetails(),
              QStringList({"Stream Ea missing on source", "Stream Security missing on destination"}));

    // The details belong to the entry validated last: the two messages from the previous file are
    // gone after a file that matches.
    DirEntry good = fileEntry(QStringLiteral("/data/ok"), {describeStream(NodeInfo::DATA, "fine")}, 4);
    mpoIo->validateDirEntry(good, good.msPath, true);
    EXPECT_EQ(good.meState, eFound);
    EXPECT_TRUE(mpoIo->validationDetails().isEmpty());

    // "FINE" has the same length as the stored "fine", so only the digest can tell them apart.
    DirEntry changed = fileEntry(QStringLiteral("/data/ok"), {describeStream(NodeInfo::DATA, "FINE")}, 4);
    mpoIo->validateDirEntry(changed, changed.msPath, true);
    EXPECT_EQ(changed.meState, eChanged);
    EXPECT_EQ(mpoIo->validationDetails(), QStringList({"Stream Data checksum mismatch"}));

    DirEntry missing = fileEntry(QStringLiteral("/data/none"), {}, 0);
    // The data-entry step settles whether the path exists at all, before any stream is looked at.
    mpoIo->validateDirDataEntry(missing, missing.msPath, true);
    EXPECT_EQ(missing.meState, eNotFound);
    EXPECT_EQ(missing.muiDecision, unsigned(eResyncSendAll));

    mpoIo->releaseSnapshot(nullptr);
    EXPECT_EQ(mpoIo->validationInstance(), 0u);
    // The release may clear the instance at once or only mark it for deletion, and both outcomes
    // are accepted.
    Store::ControlS const control = mpoStore->control();
    EXPECT_TRUE(control.muiValidateInstance == 0 || control.muiDeleteValidateInstance == 1);
}

TEST_F(FileIORepositoryTest, ARunThatEndsEarlyStillReleasesItsValidationInstance)
{
    put(QStringLiteral("v"), "data");
    ASSERT_TRUE(mpoIo->doSnapshot(QString(), nullptr));
    DirEntry entry = fileEntry(QStringLiteral("/data/v"), {describeStream(NodeInfo::DATA, "data")}, 4);
    // Puts the validation to use first, so that the object is destroyed in the middle of a run and
    // not straight after the snapshot.
    mpoIo->validateDirDataEntry(entry, entry.msPath, true);
    // The receiver is gone without a release.
    mpoIo.reset();
    Store::ControlS const control = mpoStore->control();
    EXPECT_TRUE(control.muiValidateInstance == 0 || control.muiDeleteValidateInstance == 1);
}

TEST_F(FileIORepositoryTest, AValidationLooksAnUnmatchedEntryUpByPathUnlessAHeldScanOfItsDirectoryLacksIt)
{
    put(QStringLiteral("dir/a"), "data");
    put(QStringLiteral("other/b"), "more");
    ASSERT_TRUE(mpoIo->doSnapshot(QString(), nullptr));
    struct CaseS {
        char const* mpcName;
        char const* mpcScanned; // the directory whose scan the receiver holds; none when null
        bool mbMatched;         // the scan's entry for the file handed back as the hint
        FileStateE meState;
    };
    CaseS const cases[] = {
        // A directory the receiver keeps without a scan (below the root of
        // a store whose separator is "/"): only the path can tell.
        {"no scan", nullptr, false, eFound},
        {"a scan of another directory", "/data/other", false, eFound},
        {"the directory's scan, matched", "/data/dir", true, eFound},
        // The scan listed the directory and did not have the file.
        {"the directory's scan, unmatched", "/data/dir", false, eNotFound},
    };
    for (CaseS const& c : cases) {
        SCOPED_TRACE(c.mpcName);
        // Belongs to one pass of the loop, so a scan is let go before the next case and cannot
        // influence its answer.
        DirscanPtr scan;
        if (c.mpcScanned != nullptr) {
            scan = mpoIo->dirscan(QString::fromLatin1(c.mpcScanned));
            ASSERT_TRUE(scan->valid());
            if (c.mbMatched) {
                ASSERT_TRUE(scan->next());
                ASSERT_EQ(scan->name(), QStringLiteral("a"));
                // The hint is the entry at the scan's current position, so next() has to have
                // succeeded first.
                mpoIo->matchTargetEntry(scan->entry());
            }
        }
        DirEntry entry = fileEntry(QStringLiteral("/data/dir/a"), {describeStream(NodeInfo::DATA, "data")}, 4);
        // The state of an entry that the receiver could not pair with its listing. A lookup that
        // finds the file must turn it into eFound with eResyncChecksum, and otherwise both values
        // stay as they are.
        entry.meState = eNotFound;
        entry.muiDecision = eResyncSendAll;
        mpoIo->validateDirDataEntry(entry, entry.msPath, false);
        EXPECT_EQ(entry.meState, c.meState);
        EXPECT_EQ(entry.muiDecision, unsigned(c.meState == eFound ? eResyncChecksum : eResyncSendAll));
    }
    // Once the receiver lets the scan go, the path is looked up again.
    DirEntry entry = fileEntry(QStringLiteral("/data/dir/a"), {describeStream(NodeInfo::DATA, "data")}, 4);
    mpoIo->validateDirDataEntry(entry, entry.msPath, false);
    EXPECT_EQ(entry.meState, eFound);
    mpoIo->releaseSnapshot(nullptr);
}

TEST_F(FileIORepositoryTest, ListingIsInCodeUnitOrderAndEntriesCarryTheirIds)
{
    // Created out of order so that the listing has to sort. By code unit the order is A (0x41), B
    // (0x42), _ (0x5F), a (0x61), b (0x62), whereas an order that ignores case would put a beside
    // A.
    for (char const* name : {"b", "B", "a", "_x", "A"})
        put(QStringLiteral("dir/") + QLatin1String(name), name);
    DirscanPtr scan = mpoIo->dirscan(QStringLiteral("/data/dir"));
    ASSERT_TRUE(scan->valid());
    QStringList names;
    while (scan->next()) {
        names.append(scan->name());
        // In an ordinary scan the entry points at a directory key, which holds the file id. A
        // validation scan gives something else, so this cast holds only outside a snapshot.
        auto const* key = static_cast<DirKey const*>(scan->entry());
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->fileId(), mpoStore->pathFileId(path(QStringLiteral("dir/") + scan->name()), 0));
        EXPECT_FALSE(scan->isDirectory());
    }
    EXPECT_EQ(names, QStringList({"A", "B", "_x", "a", "b"}));

    // A file is not listed; nor is a path outside the source.
    EXPECT_FALSE(mpoIo->dirscan(QStringLiteral("/data/dir/a"))->next());
    EXPECT_FALSE(mpoIo->dirscan(QStringLiteral("/database"))->next());

    // The order answers -1 or 1, never equal.
    QByteArray record(16 + 4, '\0');
    record[16] = 'x';
    Quarn::Extent const one(record.constData(), static_cast<unsigned>(record.size()));
    EXPECT_EQ(mpoIo->scanOrder()(one, one), Quarn::PagedList::eCompareGreater);

    // In a validation scan the entry is the file id.
    ASSERT_TRUE(mpoIo->doSnapshot(QString(), nullptr));
    DirscanPtr frozen = mpoIo->dirscan(QStringLiteral("/data/dir"));
    ASSERT_TRUE(frozen->next());
    EXPECT_EQ(frozen->name(), QStringLiteral("A"));
    // Here the entry is the file id itself as eight little-endian bytes, read by value instead of
    // through a DirKey.
    EXPECT_EQ(qFromLittleEndian<quint64>(frozen->entry()), mpoStore->pathFileId(path(QStringLiteral("dir/A")), 0));
    mpoIo->releaseSnapshot(nullptr);
}

TEST_F(FileIORepositoryTest, MatchedStoreEntryOpensTheFileByItsKey)
{
    QByteArray const data = pattern(5000);
    put(QStringLiteral("dir/k"), data);
    DirscanPtr scan = mpoIo->dirscan(QStringLiteral("/data/dir"));
    ASSERT_TRUE(scan->next());
    // The match has to be handed over before the entry is processed, as it applies to the entry
    // that follows. The 5000 bytes are then compared as chunks of 4096 and 904.
    mpoIo->matchTargetEntry(scan->entry());
    DirEntry entry = fileEntry(QStringLiteral("/data/dir/k"), {describeStream(NodeInfo::DATA, data, 4096)}, 5000);
    UpdateRequest request;
    mpoIo->processDirEntry(request, entry, entry.msPath, false, false);
    EXPECT_EQ(entry.meState, eFound);
    EXPECT_EQ(entry.muiDecision, unsigned(eResyncIgnore));
    EXPECT_EQ(request.dataSize(), 0u);
}

TEST_F(FileIORepositoryTest, AFileWhoseTwinIsStoredIsTakenFromTheDedupStore)
{
    QByteArray const data = pattern(256 * 1024, 'd');
    put(QStringLiteral("twin"), data);
    {
        std::shared_ptr<ActiveHandle> handle =
            mpoStore->activeHandle(mpoStore->pathFileId(path(QStringLiteral("twin")), 0), Store::MustExist);
        ASSERT_TRUE(handle);
        std::uint64_t stream = 0;
        // The stream's numeric id is needed because dedupStream works on the stream and not on a
        // path.
        for (NodeInfo::StreamListEntry const& entry : handle->streamList())
            if (entry.msName == NodeInfo::DATA)
                stream = entry.muiId;
        ASSERT_NE(stream, 0u);
        // The handle is given up before the stream is deduplicated.
        handle.reset();
        Quarn::ChildManager thread;
        Quarn::Buffer buffer(65536);
        // The twin's blocks can be found by their digests only after this step. Its 262144 bytes
        // make four blocks of 65536, the same size as the chunks described for the copy below.
        ASSERT_TRUE(mpoStore->dedupStream(thread, stream, buffer));
    }
    DirEntry entry = fileEntry(QStringLiteral("/data/copy"), {describeStream(NodeInfo::DATA, data, 65536)},
                               static_cast<quint64>(data.size()));
    entry.meState = eNotFound;
    UpdateRequest request;
    mpoIo->processDirEntry(request, entry, entry.msPath, false, false);
    // A new file normally ends as eChanged with its data requested. Here every chunk was found in
    // the store by its digest, so the file is complete at once and the entry is settled.
    EXPECT_EQ(entry.meState, eFound);
    EXPECT_EQ(entry.muiDecision, unsigned(eResyncIgnore));
    EXPECT_EQ(request.dataSize(), 0u);
    EXPECT_TRUE(request.entries().isEmpty());
    EXPECT_EQ(stored(QStringLiteral("copy")), data);
}

TEST_F(FileIORepositoryTest, ADifferingStreamWithDirtyBlocksIsLoggedNotFailed)
{
    for (char const* name : {"c", "a", "b"}) {
        QString const file = QLatin1String(name);
        put(file, "stale");
        std::shared_ptr<ActiveHandle> handle =
            mpoStore->activeHandle(mpoStore->pathFileId(path(file), 0), Store::MustExist);
        ASSERT_TRUE(handle);
        std::shared_ptr<ActiveStream> stream = handle->openStream(NodeInfo::DATA, Store::Dedup, 1);
        ASSERT_TRUE(stream);
        // Marks the stream as having dirty blocks without changing its content, and the stream is
        // then closed again.
        ASSERT_TRUE(handle->dirty(*stream, 1));
        handle->closeStream(*stream);
    }
    struct CaseS {
        QStringList files;
        char const* format;
    } const cases[] = {
        {{"/data/a"}, "One file with dirty blocks %1p"},
        {{"/data/c", "/data/a", "/data/b"}, "%1i files with dirty blocks %2p"},
    };
    for (CaseS const& c : cases) {
        ASSERT_TRUE(mpoIo->doSnapshot(QString(), nullptr));
        for (QString const& file : c.files) {
            // "fresh" and the stored "stale" are both 5 bytes long, so the digest alone differs.
            // The dirty mark makes validation report eFound and note the path instead of counting
            // a mismatch.
            DirEntry entry = fileEntry(file, {describeStream(NodeInfo::DATA, "fresh")}, 5);
            mpoIo->validateDirEntry(entry, entry.msPath, true);
            EXPECT_EQ(entry.meState, eFound) << file.toStdString();
        }
        // The paths gather during the run and are written to the log in one message on release,
        // which also empties the list. Without that, the second case would start with /data/a
        // already counted.
        EXPECT_EQ(mpoIo->dirtyPaths().size(), c.files.size());
        mpoIo->releaseSnapshot(nullptr);
        EXPECT_TRUE(mpoIo->dirtyPaths().isEmpty());
        // The message is compared as its unexpanded format: one path uses the singular text, and
        // several use the text with a count.
        EXPECT_EQ(lastLog(), QString::fromLatin1(c.format));
        QString category;
        Quarn::Context::logging()->entry().get(category, QStringLiteral("Category"));
        EXPECT_EQ(category, QStringLiteral("Validate"));
    }
}

TEST_F(FileIORepositoryTest, ReceiverThreadNameAndRequest)
{
    // Only a name that begins with exactly "repository-" is rewritten, and the number after it is
    // kept. Another case or a prefix in front returns the name unchanged.
    struct CaseS {
        char const* stream;
        bool exchange;
        char const* name;
    } const cases[] = {
        {"repository-7", false, "resyncacceptor-7"},
        {"repository-42", true, "resyncacceptorexchange-42"},
        {"Repository-1", false, "Repository-1"},
        {"myrepository-1", false, "myrepository-1"},
    };
    for (CaseS const& c : cases)
        EXPECT_EQ(ResyncThread::threadName(QString::fromLatin1(c.stream), c.exchange), QString::fromLatin1(c.name))
            << c.stream;

    Quarn::XmlList body;
    body.set(QStringLiteral("Type"), QStringLiteral("Full"), Quarn::XmlList::eSetCreate);
    // A Sender is present from the start, so the test can tell keeping it (the plain request) from
    // replacing it (the exchange request). Other fields such as Type pass through both.
    body.set(QStringLiteral("Sender"), QStringLiteral("earlier"), Quarn::XmlList::eSetCreate);
    Quarn::Msg const plain = ResyncThread::request(body, false);
    EXPECT_EQ(plain.name(), QStringLiteral("ResyncRequest"));
    QString sender;
    EXPECT_TRUE(plain.body().get(sender, QStringLiteral("Sender")));
    EXPECT_EQ(sender, QStringLiteral("earlier"));
    Quarn::Msg const exchange = ResyncThread::request(body, true);
    EXPECT_TRUE(exchange.body().get(sender, QStringLiteral("Sender")));
    EXPECT_EQ(sender, QStringLiteral("exchangeresyncemitter"));
    QString type;
    EXPECT_TRUE(exchange.body().get(type, QStringLiteral("Type")));
    EXPECT_EQ(type, QStringLiteral("Full"));
}

TEST_F(FileIORepositoryTest, PathsInFluxKeepTheirCaseAndAreQueuedForTheSink)
{
    // Recorded with a trailing separator, which is ignored, so the path is recognised in both
    // spellings. A parent of a recorded path does not count as recorded.
    mpoIo->recordPath(QStringLiteral("/data/Dir/File/"));
    struct CaseS {
        char const* path;
        bool recorded;
    } const cases[] = {
        {"/data/Dir/File", true}, {"/data/Dir/File/", true}, {"/data/dir/file", false}, {"/data/Dir", false}};
    // Asking has a side effect: the path is also queued with the sink. This loop is therefore the
    // preparation for the checks of the queue below.
    for (CaseS const& c : cases)
        EXPECT_EQ(mpoIo->isRecordedPath(QString::fromLatin1(c.path)), c.recorded) << c.path;
    // Outside validation each path asked about is queued for a partial
    // resynchronisation (the sink is not running: it takes them at once);
    // /data/Dir holds /data/Dir/File.
    QStringList const queued = mpoSink->resyncPaths();
    EXPECT_TRUE(queued.contains(QStringLiteral("/data/Dir"))) << queued.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(queued.contains(QStringLiteral("/data/dir/file"))) << queued.join(QLatin1Char(' ')).toStdString();
}

TEST_F(FileIORepositoryTest, AnEntryThoughtFoundButGoneIsMadeAnew)
{
    QByteArray const data = pattern(100);
    DirEntry entry = fileEntry(QStringLiteral("/data/gone"), {describeStream(NodeInfo::DATA, data)}, 100);
    // The entry claims that the store has the file, though nothing was put there. The call has to
    // notice this, create the file and request all 100 bytes.
    entry.meState = eFound;
    UpdateRequest request;
    mpoIo->processDirEntry(request, entry, entry.msPath, false, false);
    EXPECT_EQ(entry.meState, eChanged);
    // A file id of 0 means that the path does not exist.
    EXPECT_NE(mpoStore->pathFileId(path(QStringLiteral("gone")), 0), 0u);
    EXPECT_EQ(request.dataSize(), 100u);

    // A directory where the source has a file is removed and the file made.
    ASSERT_TRUE(mpoIo->createPath(QStringLiteral("/data/wasdir")));
    DirEntry directory = fileEntry(QStringLiteral("/data/wasdir"), {}, 0);
    directory.muiType = 1;
    directory.muiObjectType = 2;
    put(QStringLiteral("wasfile"), "x");
    UpdateRequest none;
    // The path argument, not the entry's own msPath, picks what is worked on. The entry describes
    // a directory, so the file stored at wasfile gives way to one and its type goes from 1 to 2.
    mpoIo->processDirEntry(none, directory, QStringLiteral("/data/wasfile"), false, false);
    EXPECT_EQ(mpoStore->pathType(path(QStringLiteral("wasfile")), 0), 2u);
}

TEST_F(FileIORepositoryTest, AReceiverCallWaitsWhileTheSinksThreadHoldsTheStore)
{
    ASSERT_TRUE(mpoIo->createPath(QStringLiteral("/data/held")));
    std::atomic<bool> done{false};
    // Declared outside the block on purpose: the future of std::async waits for its task when
    // destroyed. Declared after the lock, it would be destroyed before it and wait for a task that
    // itself waits for that lock.
    std::future<void> receiver;
    {
        auto const held = mpoSink->holdTarget();
        ASSERT_TRUE(held.owns_lock());
        receiver = std::async(std::launch::async, [&] {
            // A thread that works on the store announces itself first and signs off with endThread
            // when it is done.
            mpoShared->beginThread();
            receive(QStringLiteral("/data/held/f"), "while held");
            done = true;
            mpoShared->endThread();
        });
        // The call cannot finish while the sink's thread is inside a message.
        EXPECT_EQ(receiver.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        EXPECT_FALSE(done);
    }
    receiver.get();
    EXPECT_TRUE(done);
    EXPECT_EQ(stored(QStringLiteral("held/f")), QByteArray("while held"));
}

TEST_F(FileIORepositoryTest, APartialRunBesideCapturedChangesLeavesBothInTheStore)
{
    // The sink's thread applies captured files one message at a time, as its
    // loop does, while the receiver writes files of its own in the same
    // directory and rewrites some the capture wrote too.
    constexpr int FILES = 40;
    constexpr std::uint32_t CREATE = 2;
    ASSERT_TRUE(mpoIo->createPath(QStringLiteral("/data/mixed")));
    std::atomic<bool> failed{false};
    std::thread sinkThread([&] {
        mpoShared->beginThread();
        for (int i = 0; i < FILES && !failed; ++i) {
            // Held for the create, write and close of one file and released before the next, which
            // lets the receiver's calls come in between files but not within one.
            auto const held = mpoSink->holdTarget();
            QByteArray const name = "/data/mixed/captured" + QByteArray::number(i);
            // Handles run from 100 to 139, one for each file, so no record can reach another file.
            std::uint32_t const handle = 100 + static_cast<std::uint32_t>(i);
            if (!mpoSink->apply(CaptureRecord::createWin(handle, name, false, CREATE)) ||
                !mpoSink->apply(CaptureRecord::write(handle, 0, pattern(5000 + i, 'c'))) ||
                !mpoSink->apply(CaptureRecord::close(handle)))
                failed = true;
        }
        mpoShared->endThread();
    });
    for (int i = 0; i < FILES; ++i)
        receive(QStringLiteral("/data/mixed/resynced%1").arg(i), pattern(7000 + i, 'r'));
    // Joined before the first ASSERT, because leaving the test with a thread still joinable would
    // end the program.
    sinkThread.join();
    ASSERT_FALSE(failed);
    for (int i = 0; i < FILES; ++i) {
        EXPECT_EQ(stored(QStringLiteral("mixed/captured%1").arg(i)), pattern(5000 + i, 'c')) << i;
        EXPECT_EQ(stored(QStringLiteral("mixed/resynced%1").arg(i)), pattern(7000 + i, 'r')) << i;
    }
    DirscanPtr const scan = mpoIo->dirscan(QStringLiteral("/data/mixed"));
    ASSERT_TRUE(scan->valid());
    int entries = 0;
    while (scan->next())
        ++entries;
    // 40 captured and 40 resynced names make 80 entries. The count shows that neither side lost or
    // doubled a directory entry of the other, which reading the files by name would not reveal for
    // a duplicate.
    EXPECT_EQ(entries, 2 * FILES);
}
