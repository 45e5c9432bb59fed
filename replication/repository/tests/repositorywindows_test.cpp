// The Windows-form sink against a real store, fed with generated capture
// records as the Linux capture daemon writes them (and a few as a Windows
// source would).

#include "repositorysinktest.h"

#include "replication/repository/activehandle.h"
#include "replication/repository/filenode.h"
#include "replication/repository/repositorywindows.h"

#include <QList>
#include <QPair>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

using Probe = SinkProbe<RepositoryWindows>;
using R = CaptureRecord;

// The create dispositions the tests hand to createWin. Where a record is built by hand the value
// goes into the top byte of its options: CREATE << 24 is 0x02000000.
constexpr std::uint32_t SUPERSEDE = 0;
constexpr std::uint32_t OPEN = 1;
constexpr std::uint32_t CREATE = 2;
constexpr std::uint32_t OVERWRITE = 4;
constexpr std::uint32_t OVERWRITE_IF = 5;

// Compared with the log text as it was passed in, so the machine's place stays unfilled here.
QString const INVALID_WRITE = QStringLiteral("Filter on source node '%1m' logged an invalid write operation");

// GoogleTest makes a new fixture for each test, so each one starts with an empty store, no known
// opens and an empty list of paths to resynchronise. Handle numbers can therefore repeat between
// tests.
class RepositoryWindowsTest : public RepositorySinkTest {
protected:
    void SetUp() override
    {
        RepositorySinkTest::SetUp();
        mpoLinuxStore = makeStore(true);
        // A fatal failure here skips the test body, but TearDown still runs. It then finds mpoSink
        // empty, and resetting an empty pointer does nothing.
        ASSERT_TRUE(mpoLinuxStore);
        // The source folder is /data, so what a record calls /data/docs/f is looked up in the
        // store as docs/f.
        mpoSink = makeSink<RepositoryWindows>(mpoLinuxStore, QStringLiteral("/data"), true,
                                              RepositoryWindows::eLinuxSource);
    }

    // Takes things down in the reverse order of SetUp: the sink was built on the store, so it goes
    // first, and the base class comes last.
    void TearDown() override
    {
        mpoSink.reset();
        mpoLinuxStore.reset();
        RepositorySinkTest::TearDown();
    }

    // Creates, writes and closes a file through the sink.
    void put(QByteArray const& path, QByteArray const& data, std::uint32_t handle = 50)
    {
        // A failed ASSERT in this helper leaves only the helper. The calling test goes on, with
        // the failure recorded.
        ASSERT_TRUE(mpoSink->apply(R::createWin(handle, path, false, CREATE)));
        if (!data.isEmpty())
            ASSERT_TRUE(mpoSink->apply(R::write(handle, 0, data)));
        // The close frees the number, so a test may open the file again under the handle it gave
        // here.
        ASSERT_TRUE(mpoSink->apply(R::close(handle)));
    }

    // Takes a path relative to the source folder, not the path of the records.
    QByteArray stored(QString const& path, QString const& stream = NodeInfo::DATA)
    {
        return contents(*mpoLinuxStore, path, stream);
    }
    // File id 0 means that the store has no such path.
    bool exists(QString const& path) { return mpoLinuxStore->pathFileId(StorePathsTest::path(path), 0) != 0; }

    Store::Pointer mpoLinuxStore;
    std::unique_ptr<Probe> mpoSink;
};

TEST_F(RepositoryWindowsTest, CreateWriteCloseStoresTheFileWithItsSecurityDescriptor)
{
    // These bytes are compared whole with the Security stream below, so the sink has to store the
    // descriptor unchanged.
    QByteArray const descriptor = QByteArray::fromHex("0100048014000000240000000000000030000000"
                                                      "010200000000001602000000e8030000"
                                                      "010200000000001602000000e8030000"
                                                      "02001c000100000000001400ff011f00"
                                                      "010100000000000100000000");
    // Handle 0 is an ordinary open; a record without an open carries R::NO_HANDLE instead. The
    // last argument makes this a directory.
    ASSERT_TRUE(mpoSink->apply(R::createWin(0, "/data/docs", false, CREATE, true)));
    ASSERT_TRUE(mpoSink->apply(R::close(0)));
    ASSERT_TRUE(mpoSink->apply(R::createWin(7, "/data/docs/Report.TXT", false, CREATE, false, descriptor)));
    EXPECT_EQ(mpoSink->kind(7), unsigned(SinkHandle::eActive));
    EXPECT_EQ(mpoSink->currentPath(), QStringLiteral("/data/docs/Report.TXT"));
    ASSERT_TRUE(mpoSink->apply(R::write(7, 0, "hello ")));
    // Offset 6 is just past "hello ", so the two writes join into 11 bytes without a gap.
    ASSERT_TRUE(mpoSink->apply(R::write(7, 6, "world")));
    ASSERT_TRUE(mpoSink->apply(R::close(7)));
    // Kind 0 means that the sink holds nothing under this number, neither an active handle nor a
    // marker.
    EXPECT_EQ(mpoSink->kind(7), 0u);

    EXPECT_EQ(stored(QStringLiteral("docs/Report.TXT")), QByteArray("hello world"));
    EXPECT_EQ(stored(QStringLiteral("docs/Report.TXT"), QStringLiteral("Security")), descriptor);
    // The store is case-sensitive for a Linux source.
    EXPECT_FALSE(exists(QStringLiteral("docs/report.txt")));
    EXPECT_EQ(mpoLinuxStore->pathType(path(QStringLiteral("docs")), 0), 2u);
}

TEST_F(RepositoryWindowsTest, WritesWhoseLengthsDisagreeAreRefusedAndLogged)
{
    put("/data/f", "x", 3);
    ASSERT_TRUE(mpoSink->apply(R::createWin(3, "/data/f", true, OPEN)));
    // The last argument is the length the record declares: 5, while it carries 4 bytes.
    EXPECT_FALSE(mpoSink->apply(R::write(3, 0, "abcd", 5)));
    EXPECT_EQ(lastLog(), INVALID_WRITE);
    // The low word agrees, the high word does not.
    EXPECT_FALSE(mpoSink->apply(R::write(3, 0, "abcd", (std::uint64_t(1) << 32) | 4)));
    // The same check holds for a write by path, here with 3 declared for 4 bytes.
    EXPECT_FALSE(mpoSink->apply(R::writePathWin("/data/f", 0, "abcd", 3)));
    // The file still holds its first byte, so none of the three refused writes stored even a part
    // of its data.
    EXPECT_EQ(stored(QStringLiteral("f")), QByteArray("x"));
    // A refused write leaves the open usable: the same handle takes the next well-formed write.
    EXPECT_TRUE(mpoSink->apply(R::write(3, 0, "abcd")));
    EXPECT_EQ(stored(QStringLiteral("f")), QByteArray("abcd"));
}

TEST_F(RepositoryWindowsTest, ALogTextWithAMachinePlaceKeepsTheArgumentsAfterIt)
{
    // The machine's place takes the source machine whatever the caller put
    // there, so the texts after it keep their own places.
    mpoSink->log(QStringLiteral("%1s process of %2m to %3s failed to start"),
                 {QStringLiteral("Validate"), QString(), QStringLiteral("store 5")});
    // Here the caller gives no argument for the machine's place at all, where the text above had
    // an empty one. Both forms must work.
    mpoSink->log(QStringLiteral("Store %1s for source machine %2m retired"), {QStringLiteral("store 6")});
    // entry() gives the latest entry, which is the "retired" one. That is why the first text is
    // logged once more below before its places are looked at.
    Quarn::XmlList const entry = Quarn::Context::logging()->entry();
    QString text;
    ASSERT_TRUE(entry.get(text, QStringLiteral("%1s")));
    EXPECT_EQ(text, QStringLiteral("store 6"));
    // Only the presence of the machine's value is checked, not what it is.
    EXPECT_TRUE(entry.get(text, QStringLiteral("%2m")));
    mpoSink->log(QStringLiteral("%1s process of %2m to %3s failed to start"),
                 {QStringLiteral("Validate"), QString(), QStringLiteral("store 5")});
    Quarn::XmlList const first = Quarn::Context::logging()->entry();
    ASSERT_TRUE(first.get(text, QStringLiteral("%1s")));
    EXPECT_EQ(text, QStringLiteral("Validate"));
    EXPECT_TRUE(first.get(text, QStringLiteral("%2m")));
    ASSERT_TRUE(first.get(text, QStringLiteral("%3s")));
    // The empty string given in second place is used up by %2m, so "store 5" stays at %3s and does
    // not move up.
    EXPECT_EQ(text, QStringLiteral("store 5"));
}

TEST_F(RepositoryWindowsTest, AWriteThroughAnUnknownOpenStoresNothingAndLeavesAMarker)
{
    // No create came for open 99. True says that the record has been dealt with, not that its data
    // was stored.
    EXPECT_TRUE(mpoSink->apply(R::write(99, 0, "lost")));
    // The marker stands in for the missing handle, so that records which follow on this open find
    // something and do not fail.
    EXPECT_EQ(mpoSink->kind(99), unsigned(SinkHandle::eNeedsResync));
    // Later records on that open are absorbed.
    EXPECT_TRUE(mpoSink->apply(R::setSecurityWin(99, "sd")));
    EXPECT_TRUE(mpoSink->apply(R::truncateWin(99, "/data/x", 0)));
}

TEST_F(RepositoryWindowsTest, DispositionsOfAnExistingFile)
{
    put("/data/f", "0123456789");
    // A named stream and the security descriptor beside the data.
    ASSERT_TRUE(mpoSink->apply(R::createWin(1, "/data/f", true, OPEN)));
    ASSERT_TRUE(mpoSink->apply(R::setSecurityWin(1, "SD")));
    ASSERT_TRUE(mpoSink->apply(R::bufferWin(ePacketSetEaWin, 1, 0, R::eaEntry("user.a", "1"))));
    ASSERT_TRUE(mpoSink->apply(R::close(1)));
    // Makes sure the Ea stream exists beforehand; without this the check that supersede removes it
    // would prove nothing.
    ASSERT_FALSE(stored(QStringLiteral("f"), QStringLiteral("Ea")).isEmpty());

    // Supersede of the data stream keeps the security and nothing else.
    ASSERT_TRUE(mpoSink->apply(R::createWin(2, "/data/f", true, SUPERSEDE)));
    ASSERT_TRUE(mpoSink->apply(R::close(2)));
    EXPECT_EQ(stored(QStringLiteral("f")), QByteArray(""));
    EXPECT_EQ(stored(QStringLiteral("f"), QStringLiteral("Security")), QByteArray("SD"));
    // Qt holds an empty byte array equal to a null one, so it is this list that proves the Data
    // stream is still there, emptied, and that Ea is gone.
    EXPECT_EQ(streamNames(*mpoLinuxStore, QStringLiteral("f")),
              (QStringList{QStringLiteral("Data"), QStringLiteral("Security")}));

    // A new object outside the source folder fails: the data sink asks
    // for a full resynchronisation, and the open is marked.
    EXPECT_FALSE(mpoSink->apply(R::createWin(3, "/outside/missing", false, OPEN)));
    EXPECT_EQ(mpoSink->kind(3), unsigned(SinkHandle::eNeedsResync));
    // Overwrite of a file the store lacks: a partial resynchronisation,
    // reported as success.
    EXPECT_TRUE(mpoSink->apply(R::createWin(4, "/data/gone", true, OVERWRITE)));
    EXPECT_EQ(mpoSink->kind(4), unsigned(SinkHandle::eNeedsResync));
    // Only the file inside the source folder is listed. The failed create of /outside/missing left
    // a marker but no path.
    EXPECT_EQ(mpoSink->resyncPaths(), QStringList{QStringLiteral("/data/gone")});
    // Overwrite-if creates it instead.
    EXPECT_TRUE(mpoSink->apply(R::createWin(5, "/data/gone", true, OVERWRITE_IF)));
    EXPECT_EQ(mpoSink->kind(5), unsigned(SinkHandle::eActive));
    EXPECT_TRUE(mpoSink->apply(R::close(5)));
    EXPECT_TRUE(exists(QStringLiteral("gone")));
    // A new object the store cannot make (its parent is a file) is had
    // again rather than lost.
    EXPECT_TRUE(mpoSink->apply(R::createWin(6, "/data/f/child", false, CREATE)));
    EXPECT_EQ(mpoSink->kind(6), unsigned(SinkHandle::eNeedsResync));
    // The list only grows here: creating /data/gone through overwrite-if did not take its earlier
    // request off, and the new path is added after it.
    EXPECT_EQ(mpoSink->resyncPaths(), (QStringList{QStringLiteral("/data/gone"), QStringLiteral("/data/f/child")}));
}

TEST_F(RepositoryWindowsTest, PathsOutsideTheSourceFolderOrWithDotNamesAreRefused)
{
    // "/database/f" begins with the letters of "/data" but lies in another folder, so the
    // comparison has to end at a whole name. "/data//b" has an empty name in the middle.
    QByteArray const paths[] = {"/database/f", "/data/../etc/passwd", "/data/a/./b", "/data//b", "/other"};
    std::uint32_t handle = 10;
    for (QByteArray const& path : paths) {
        EXPECT_FALSE(mpoSink->apply(R::createWin(handle, path, false, CREATE))) << path.constData();
        // Each path has a handle of its own, so the marker found here was left by this path's
        // create and not by an earlier one.
        EXPECT_EQ(mpoSink->kind(handle), unsigned(SinkHandle::eNeedsResync)) << path.constData();
        EXPECT_FALSE(mpoSink->apply(R::writePathWin(path, 0, "x"))) << path.constData();
        ++handle;
    }
    EXPECT_FALSE(exists(QStringLiteral("etc")));
    // The empty path is the root. It must exist for the next check to mean something: an empty
    // listing then shows that no refused path left even a directory behind.
    EXPECT_EQ(mpoLinuxStore->pathFileId({}, 0) != 0, true);
    EXPECT_TRUE(listDirectory(*mpoLinuxStore, mpoLinuxStore->pathFileId({}, 0)).isEmpty());
}

TEST_F(RepositoryWindowsTest, RenamesLinksAndUnlinks)
{
    put("/data/a", "A", 1);
    put("/data/b", "B", 2);
    // Rename onto an existing name replaces it.
    ASSERT_TRUE(mpoSink->apply(R::createWin(3, "/data/a", true, OPEN)));
    // The last argument gives the rules the new name falls under. With 1 the file stays
    // replicated; with 0, as in the test of a rename out of every rule, it is deleted.
    ASSERT_TRUE(mpoSink->apply(R::renameWin(3, "/data/b", 1)));
    ASSERT_TRUE(mpoSink->apply(R::close(3)));
    EXPECT_FALSE(exists(QStringLiteral("a")));
    EXPECT_EQ(stored(QStringLiteral("b")), QByteArray("A"));
    // A hard link shares the data.
    ASSERT_TRUE(mpoSink->apply(R::createWin(4, "/data/b", true, OPEN)));
    // No record created the directory "sub", so the sink has to make the missing parent itself
    // before it can add the name.
    ASSERT_TRUE(mpoSink->apply(R::linkWin(4, "/data/sub/c")));
    ASSERT_TRUE(mpoSink->apply(R::close(4)));
    // Equal file ids show one file with two names rather than a copy. Two missing paths would be
    // equal as well, as both give 0; the read of sub/c at the end rules that out.
    EXPECT_EQ(mpoLinuxStore->pathFileId(path(QStringLiteral("sub/c")), 0),
              mpoLinuxStore->pathFileId(path(QStringLiteral("b")), 0));
    // Unlink through an open; the handle stays until the close.
    ASSERT_TRUE(mpoSink->apply(R::createWin(5, "/data/b", true, OPEN)));
    ASSERT_TRUE(mpoSink->apply(R::unlinkWin(5)));
    EXPECT_EQ(mpoSink->kind(5), unsigned(SinkHandle::eActive));
    ASSERT_TRUE(mpoSink->apply(R::close(5)));
    EXPECT_FALSE(exists(QStringLiteral("b")));
    // Unlinking b took away one name only; the data lives on under the other.
    EXPECT_EQ(stored(QStringLiteral("sub/c")), QByteArray("A"));
}

TEST_F(RepositoryWindowsTest, NamedStreamsAreOpenedWrittenAndRenamed)
{
    put("/data/f", "data", 1);
    // "f:Zone" as typed: the named stream ":Zone" of f.
    CaptureRecord create(ePacketCreateWin);
    create.rules({1});
    create.item().createWin.fileId = 2;
    // The last number is where the colon stands in the typed name: 1 in "f:Zone", and 0 in
    // ":Other:$DATA" of the rename below.
    create.item().createWin.path = create.path("/data/f:Zone", true, "f:Zone", 1);
    create.item().createWin.options = CREATE << 24;
    ASSERT_TRUE(mpoSink->apply(create.entry()));
    ASSERT_TRUE(mpoSink->apply(R::write(2, 0, "zone")));
    // A rename to another stream name of the same file.
    CaptureRecord rename(ePacketRenameWin);
    rename.rules({1});
    rename.item().renameWin.fileId = 2;
    // The target names only a stream, so the file stays the one that open 2 belongs to. The
    // "$DATA" ending does not become part of the stored name, which is ":Other".
    rename.item().renameWin.path = rename.path(":Other", true, ":Other:$DATA", 0);
    // Without a rule the rename would count as one out of replication, so the target is given rule
    // 1.
    rename.item().renameWin.targetRules = 1;
    ASSERT_TRUE(mpoSink->apply(rename.entry()));
    ASSERT_TRUE(mpoSink->apply(R::close(2)));
    EXPECT_EQ(streamNames(*mpoLinuxStore, QStringLiteral("f")), (QStringList{QStringLiteral(":Other"), QStringLiteral("Data")}));
    EXPECT_EQ(stored(QStringLiteral("f"), QStringLiteral(":Other")), QByteArray("zone"));
    // The write through open 2 went to the named stream alone; the main data is as put() left it.
    EXPECT_EQ(stored(QStringLiteral("f")), QByteArray("data"));
}

TEST_F(RepositoryWindowsTest, ARenameOutOfEveryRuleDeletesTheFileAndForgetsItsOpen)
{
    put("/data/a", "A", 1);
    ASSERT_TRUE(mpoSink->apply(R::createWin(2, "/data/a", true, OPEN)));
    ASSERT_TRUE(mpoSink->apply(R::renameWin(2, "/elsewhere/a", 0)));
    EXPECT_FALSE(exists(QStringLiteral("a")));
    // The open is forgotten outright, not turned into a marker, because no file is left to bring
    // up to date.
    EXPECT_EQ(mpoSink->kind(2), 0u);
    // The source still sends its close for the open. An unknown number is only traced here and
    // counts as success.
    EXPECT_TRUE(mpoSink->apply(R::close(2)));
    EXPECT_TRUE(traceText().contains(QStringLiteral("Failed to close OpenSeqNo, but ignore")));
}

TEST_F(RepositoryWindowsTest, ARenameIntoTheSourceFolderAsksForTheNewPath)
{
    // The file was outside the source folder until now, so the store holds no data to rename. Its
    // contents can only come by a resynchronisation of the new path.
    EXPECT_TRUE(mpoSink->apply(R::renameWin(R::NO_HANDLE, "/data/in/new", 1)));
    EXPECT_EQ(mpoSink->resyncPaths(), QStringList{QStringLiteral("/data/in/new")});
    EXPECT_TRUE(mpoSink->apply(R::renameWin(R::NO_HANDLE, "/data/in/other", 1)));
    EXPECT_EQ(mpoSink->resyncPaths().size(), 2);
    // A rename of an open the sink never saw asks for the new name too.
    EXPECT_TRUE(mpoSink->apply(R::renameWin(44, "/data/in/third", 1)));
    EXPECT_EQ(mpoSink->resyncPaths().size(), 3);
    EXPECT_EQ(mpoSink->kind(44), unsigned(SinkHandle::eNeedsResync));
}

TEST_F(RepositoryWindowsTest, AReOpenInstallsAHandleOnceAndAMissingFileIsResynchronised)
{
    put("/data/f", "data", 1);
    // A re-open tells of a file that is already open at the source, so the sink installs a handle
    // without having seen a create.
    ASSERT_TRUE(mpoSink->apply(R::reOpenWin(8, "/data/f")));
    EXPECT_EQ(mpoSink->kind(8), unsigned(SinkHandle::eActive));
    // Known already: nothing changes, even for another path.
    ASSERT_TRUE(mpoSink->apply(R::reOpenWin(8, "/data/missing")));
    // An empty list shows that the second path was not acted on: had it been, the missing file
    // would have been asked for, as handle 9 shows below.
    EXPECT_TRUE(mpoSink->resyncPaths().isEmpty());
    ASSERT_TRUE(mpoSink->apply(R::write(8, 4, "+")));
    // The byte written at offset 4 landed after "data", so handle 8 still leads to /data/f.
    EXPECT_EQ(stored(QStringLiteral("f")), QByteArray("data+"));
    EXPECT_TRUE(mpoSink->apply(R::reOpenWin(9, "/data/missing")));
    EXPECT_EQ(mpoSink->kind(9), unsigned(SinkHandle::eNeedsResync));
    EXPECT_EQ(mpoSink->resyncPaths(), QStringList{QStringLiteral("/data/missing")});
    // A path outside the source folder is an error, whereas a missing file inside it is success
    // with a request.
    EXPECT_FALSE(mpoSink->apply(R::reOpenWin(10, "/outside/f")));
}

TEST_F(RepositoryWindowsTest, WritesAndTruncationsByPath)
{
    put("/data/f", "0123456789", 1);
    EXPECT_TRUE(mpoSink->apply(R::writePathWin("/data/f", 8, "AB")));
    EXPECT_EQ(stored(QStringLiteral("f")), QByteArray("01234567AB"));
    // With no open to go by, the sink finds the file by its path.
    EXPECT_TRUE(mpoSink->apply(R::truncateWin(R::NO_HANDLE, "/data/f", 4)));
    EXPECT_EQ(stored(QStringLiteral("f")), QByteArray("0123"));
    ASSERT_TRUE(mpoSink->apply(R::createWin(2, "/data/f", true, OPEN)));
    // Truncating to 6 lengthens the 4-byte file, and the two added bytes read as zeros.
    EXPECT_TRUE(mpoSink->apply(R::truncateWin(2, "/data/f", 6)));
    // The length is given because the text would otherwise end at its first zero byte and compare
    // as "0123".
    EXPECT_EQ(stored(QStringLiteral("f")), QByteArray("0123\0\0", 6));
    EXPECT_TRUE(mpoSink->resyncPaths().isEmpty());

    // A write or truncation by path of a file the store lacks is still
    // success, and the path is had again.
    EXPECT_TRUE(mpoSink->apply(R::writePathWin("/data/none", 0, "x")));
    EXPECT_TRUE(mpoSink->apply(R::truncateWin(R::NO_HANDLE, "/data/none2", 0)));
    EXPECT_EQ(mpoSink->resyncPaths(), (QStringList{QStringLiteral("/data/none"), QStringLiteral("/data/none2")}));
    // The write by path does not create the file; an empty or partial one would pass for the real
    // contents until the resynchronisation came.
    EXPECT_FALSE(exists(QStringLiteral("none")));
}

TEST_F(RepositoryWindowsTest, ExtendedAttributesKeepTheirCaseAndMergeIntoTheEaStream)
{
    put("/data/f", "x", 1);
    ASSERT_TRUE(mpoSink->apply(R::createWin(2, "/data/f", true, OPEN)));
    // The third entry is sent in order to be left out: the stored chain checked below holds the
    // other two alone.
    ASSERT_TRUE(mpoSink->apply(R::bufferWin(
        ePacketSetEaWin, 2, 0,
        R::eaChain({R::eaEntry("user.Colour", "red"), R::eaEntry("user.size", "9"),
                    R::eaEntry("$RXCSCFLAGS$", "z")}))));
    QByteArray chain = stored(QStringLiteral("f"), QStringLiteral("Ea"));
    // The whole chain is compared byte for byte, so the order of the entries and their layout
    // count too.
    EXPECT_EQ(chain, R::eaChain({R::eaEntry("user.Colour", "red"), R::eaEntry("user.size", "9")}));
    // A changed attribute moves to the end; an empty value removes one.
    ASSERT_TRUE(mpoSink->apply(R::bufferWin(ePacketSetEaWin, 2, 0, R::eaEntry("user.Colour", "blue"))));
    EXPECT_EQ(stored(QStringLiteral("f"), QStringLiteral("Ea")),
              R::eaChain({R::eaEntry("user.size", "9"), R::eaEntry("user.Colour", "blue")}));
    ASSERT_TRUE(mpoSink->apply(R::bufferWin(ePacketSetEaWin, 2, 0,
                                            R::eaChain({R::eaEntry("user.size", ""), R::eaEntry("user.Colour", "")}))));
    // When the last attribute goes, the Ea stream goes with it and is not kept empty.
    EXPECT_EQ(streamNames(*mpoLinuxStore, QStringLiteral("f")), QStringList{QStringLiteral("Data")});
    // Through a marker nothing happens, and that is success.
    EXPECT_TRUE(mpoSink->apply(R::bufferWin(ePacketSetEaWin, 77, 0, R::eaEntry("a", "b"))));
    ASSERT_TRUE(mpoSink->apply(R::close(2)));
    // Values are traced only at debug level.
    EXPECT_FALSE(traceText().contains(QStringLiteral("726564")));
}

TEST_F(RepositoryWindowsTest, ASymbolicLinkKeepsItsTargetInTheReparseStream)
{
    ASSERT_TRUE(mpoSink->apply(R::createWin(1, "/data/link", false, CREATE)));
    // The target is kept as plain text. Its ".." is allowed, though the same name in the path of a
    // record would be refused.
    ASSERT_TRUE(mpoSink->apply(R::symlinkWin(1, "/data/link", "../target dir/f")));
    ASSERT_TRUE(mpoSink->apply(R::close(1)));
    EXPECT_EQ(stored(QStringLiteral("link"), QStringLiteral("Reparse")), QByteArray("../target dir/f"));
}

TEST_F(RepositoryWindowsTest, SettingAnExtendedAttributeKeepsTheModificationTime)
{
    // cp -a sets the times, setfattr comes later: the attribute's record
    // carries a later clock than the time the file keeps.
    NumberedRecords at(1);
    put("/data/f", "contents", 1);
    ASSERT_TRUE(mpoSink->apply(R::createWin(2, "/data/f", true, OPEN)));
    // The flag 0x10 marks the first of the three times as present; it becomes the modification
    // time that the steps below must not disturb.
    ASSERT_TRUE(mpoSink->apply(R::setAttrWin(2, 0x10, 5000, 0, 0)));
    ASSERT_TRUE(mpoSink->apply(R::close(2)));
    // Looks the file up anew on each call, so it reads what the store holds now. A missing file
    // gives 0, which fails the comparison.
    auto modified = [&] {
        std::uint32_t values[5] = {};
        std::shared_ptr<FileNode> const node =
            mpoLinuxStore->readerNode(mpoLinuxStore->pathFileId(path(QStringLiteral("f")), 0), 0);
        if (node)
            node->times(values);
        return values[4];
    };
    ASSERT_EQ(modified(), 5000u);
    ASSERT_TRUE(mpoSink->apply(at(R::createWin(3, "/data/f", true, OPEN), 9000)));
    // Open, attribute and close all carry 9000. If setting an attribute counted as a change of the
    // data, the time read below would be 9000 and not 5000.
    ASSERT_TRUE(mpoSink->apply(at(R::bufferWin(ePacketSetEaWin, 3, 0, R::eaEntry("user.note", "kept")), 9000)));
    ASSERT_TRUE(mpoSink->apply(at(R::close(3), 9000)));
    EXPECT_FALSE(stored(QStringLiteral("f"), QStringLiteral("Ea")).isEmpty());
    EXPECT_EQ(modified(), 5000u);
    // Removing it keeps the time too; a write still moves it.
    ASSERT_TRUE(mpoSink->apply(at(R::createWin(4, "/data/f", true, OPEN), 9100)));
    ASSERT_TRUE(mpoSink->apply(at(R::bufferWin(ePacketSetEaWin, 4, 0, R::eaEntry("user.note", "")), 9100)));
    EXPECT_EQ(modified(), 5000u);
    ASSERT_TRUE(mpoSink->apply(at(R::write(4, 0, "C"), 9200)));
    ASSERT_TRUE(mpoSink->apply(at(R::close(4), 9200)));
    // The open came at 9100, the write and the close at 9200, so the result also shows that merely
    // opening the file does not set the time.
    EXPECT_EQ(modified(), 9200u);
}

// A late delivery: the source's answer to a ping moved the store's clock to
// the source's present time, and the entries captured before it come after.
// What each of them makes or changes keeps the time its own record carries,
// as the source had it; the clock, by which versions retire and snapshots are
// dated, stays where the ping put it, and a later record still moves it on.
TEST_F(RepositoryWindowsTest, EntriesAppliedAfterAPingMovedTheClockKeepTheirOwnTimes)
{
    NumberedRecords at(1);
    std::uint32_t handle = 0;
    for (QByteArray const name : {"old", "kept", "zeroed", "cut"}) {
        ++handle;
        ASSERT_TRUE(mpoSink->apply(at(R::createWin(handle, "/data/" + name, false, CREATE), 1000)));
        // 64 bytes give the later cases room to write at offset 2, zero bytes 16 to 31 and cut
        // down to 8.
        ASSERT_TRUE(mpoSink->apply(at(R::write(handle, 0, QByteArray(64, 'd')), 1000)));
        ASSERT_TRUE(mpoSink->apply(at(R::close(handle), 1000)));
    }
    ASSERT_EQ(mpoLinuxStore->timeStamp(), 1000u);
    mpoSink->setState(DataSink::eRunning);
    mpoSink->sourceUp(5000);
    ASSERT_EQ(mpoLinuxStore->timeStamp(), 5000u) << "the source's answer moves the clock";

    // Two 8-byte numbers, lowest byte first: the range starts at 0x10 and ends before 0x20.
    QByteArray zero(16, '\0');
    zero[0] = 0x10;
    zero[8] = 0x20;
    // One late delivery: the records with the time each carries, then the file to look at,
    // relative to the source folder, and the created and modified times expected of it.
    struct CaseS {
        char const* mpcWhat;
        QList<QPair<LogEntryPtr, std::uint32_t>> mtRecords;
        char const* mpcPath;
        std::uint32_t muiCreated;
        std::uint32_t muiModified;
    };
    // Every case has times of its own between 1010 and 1019, all below the clock's 5000, so a time
    // taken from the clock or from another case shows up. Files that existed before keep 1000 as
    // their created time. In the first case the create at 1010 and the write at 1011 give 1010 and
    // 1011.
    QList<CaseS> const cases{
        {"a new file written",
         {{R::createWin(10, "/data/new", false, CREATE), 1010}, {R::write(10, 0, "x"), 1011}, {R::close(10), 1011}},
         "new", 1010, 1011},
        {"an empty new file", {{R::createWin(11, "/data/empty", false, CREATE), 1012}, {R::close(11), 1012}}, "empty",
         1012, 1012},
        {"a new directory", {{R::createWin(12, "/data/dir", false, CREATE, true), 1013}, {R::close(12), 1013}}, "dir",
         1013, 1013},
        {"a file made in a directory the store lacked",
         {{R::createWin(13, "/data/made/f", false, CREATE), 1014}, {R::close(13), 1014}}, "made/f", 1014, 1014},
        {"a write by path", {{R::writePathWin("/data/old", 2, "AB"), 1015}}, "old", 1000, 1015},
        {"an overwrite",
         {{R::createWin(14, "/data/kept", true, OVERWRITE), 1016}, {R::close(14), 1016}}, "kept", 1000, 1016},
        {"zeroed data",
         {{R::createWin(15, "/data/zeroed", true, OPEN), 1017},
          {R::bufferWin(ePacketSetFsctlWin, 15, 0x980C8, zero), 1017},
          {R::close(15), 1017}},
         "zeroed", 1000, 1017},
        {"a truncation", {{R::truncateWin(R::NO_HANDLE, "/data/cut", 8), 1018}}, "cut", 1000, 1018},
        {"a symbolic link",
         {{R::createWin(16, "/data/link", false, CREATE), 1019},
          {R::symlinkWin(16, "/data/link", "old"), 1019},
          {R::close(16), 1019}},
         "link", 1019, 1019},
    };
    for (CaseS const& c : cases) {
        for (auto const& [record, time] : c.mtRecords)
            ASSERT_TRUE(mpoSink->apply(at(record, time))) << c.mpcWhat;
        std::uint32_t times[5] = {};
        std::shared_ptr<FileNode> const node =
            mpoLinuxStore->readerNode(mpoLinuxStore->pathFileId(path(QString::fromLatin1(c.mpcPath)), 0), 0);
        // A path the store lacks would give no node, so this stops the test before the node is
        // used.
        ASSERT_TRUE(node) << c.mpcWhat;
        node->times(times);
        EXPECT_EQ(times[3], c.muiCreated) << c.mpcWhat << ": created source time";
        EXPECT_EQ(times[4], c.muiModified) << c.mpcWhat << ": modified source time";
    }
    // The write by path put 2 bytes at offset 2: 2 + 2 + 60 makes the 64 bytes the file had
    // before.
    EXPECT_EQ(stored(QStringLiteral("old")), QByteArray(2, 'd') + "AB" + QByteArray(60, 'd'));
    EXPECT_EQ(stored(QStringLiteral("link"), QStringLiteral("Reparse")), QByteArray("old"));
    EXPECT_EQ(mpoLinuxStore->timeStamp(), 5000u) << "the late entries do not set the clock back";
    EXPECT_EQ(mpoLinuxStore->changeTime(), 5000u) << "outside an entry, changes take the clock";
    // 6000 is later than the clock's 5000, so this record moves it, which none of the late ones
    // did.
    ASSERT_TRUE(mpoSink->apply(at(R::writePathWin("/data/old", 0, "N"), 6000)));
    EXPECT_EQ(mpoLinuxStore->timeStamp(), 6000u);
}

TEST_F(RepositoryWindowsTest, TimesAttributesAndNotices)
{
    put("/data/f", QByteArray(20000, 'z'), 1);
    ASSERT_TRUE(mpoSink->apply(R::createWin(2, "/data/f", true, OPEN)));
    // Opens a sink handle of its own for each look, beside open 2, which stays in use. If that
    // fails the five values stay 0 and the searches below find nothing.
    auto times = [&] {
        std::uint32_t values[5] = {};
        Store::SinkHandlePointer handle = mpoLinuxStore->openSinkHandle(-1, path(QStringLiteral("f")), NodeInfo::DATA,
                                                                        {}, Store::Dedup);
        if (handle)
            handle->activeHandle()->times(values);
        return std::vector<std::uint32_t>(values, values + 5);
    };
    ASSERT_TRUE(mpoSink->apply(R::setAttrWin(2, 0x10 | 0x20, 5000, 4000, 0)));
    std::vector<std::uint32_t> const set = times();
    // Searches all five values, so the check does not depend on the position at which each time is
    // kept.
    EXPECT_NE(std::find(set.begin(), set.end(), 5000u), set.end());
    EXPECT_NE(std::find(set.begin(), set.end(), 4000u), set.end());
    // An unset time does not change the modify time.
    ASSERT_TRUE(mpoSink->apply(R::setAttrWin(2, 0x10, 0xFFFFFFFFu, 0, 0)));
    // Comparing all five values shows that no other time was changed by the record either.
    EXPECT_EQ(times(), set);
    // Nothing present: nothing done.
    EXPECT_TRUE(mpoSink->apply(R::setAttrWin(2, 0x40, 7, 7, 7)));
    EXPECT_EQ(times(), set);

    // Zero data clears the range; other codes and short buffers do nothing.
    QByteArray range(16, '\0');
    range[0] = 0x10;
    range[8] = 0x20;
    EXPECT_TRUE(mpoSink->apply(R::bufferWin(ePacketSetFsctlWin, 2, 0x900A8, range)));
    // The right code, but 15 bytes are one short of the two 8-byte numbers, so the range cannot be
    // read and is left alone.
    EXPECT_TRUE(mpoSink->apply(R::bufferWin(ePacketSetFsctlWin, 2, 0x980C8, range.left(15))));
    EXPECT_EQ(stored(QStringLiteral("f")), QByteArray(20000, 'z'));
    EXPECT_TRUE(mpoSink->apply(R::bufferWin(ePacketSetFsctlWin, 2, 0x980C8, range)));
    QByteArray expected(20000, 'z');
    // Replaces 16 bytes at position 16 by as many zeros, so the expected length stays 20000:
    // zeroing a range must not shorten the file.
    expected.replace(0x10, 0x10, QByteArray(0x10, '\0'));
    EXPECT_EQ(stored(QStringLiteral("f")), expected);
    // This kind and the two after it are accepted as success; the test asks nothing more of them.
    EXPECT_TRUE(mpoSink->apply(R::setValidLengthWin(2)));
    EXPECT_TRUE(mpoSink->apply(R::bufferWin(ePacketSetQuotaWin, 2, 0, "q")));
    EXPECT_TRUE(mpoSink->apply(R::bufferWin(ePacketSetVolumeInfoWin, 2, 0, "v")));
    ASSERT_TRUE(mpoSink->apply(R::close(2)));
}

TEST_F(RepositoryWindowsTest, TheSourcesResynchronisationRequestIsLoggedAndQueued)
{
    // The record names a path and no open. Applying it counts as success; what it leaves is the
    // log entry and the queued path.
    EXPECT_TRUE(mpoSink->apply(R::resyncWin("/data/x/y", 0xC000009A)));
    EXPECT_EQ(lastLog(), QStringLiteral("Filter on source node '%1m' has requested a resynchronization for file %2s"));
    EXPECT_EQ(mpoSink->resyncPaths(), QStringList{QStringLiteral("/data/x/y")});
}

TEST_F(RepositoryWindowsTest, DispatchAcceptsIgnoresAndRefusesKinds)
{
    // Pairs a record type with the answer expected from apply(): true for kinds that are handled
    // or passed over, false for those refused.
    struct {
        std::uint32_t type;
        bool result;
    } const cases[] = {{0, false},   {1, false},   {2, false},   {3, true},    {4, true},   {6, false},
                       {101, true},  {103, false}, {200, false}, {210, false}, {217, false}, {218, false},
                       {304, true},  {306, true},  {310, true},  {312, true},  {314, true},  {316, true},
                       {322, false}, {400, false}, {405, false}, {406, false}, {999, true}, {1000, false}};
    for (auto const& test : cases) {
        // Only the type is set, so the answer depends on how the kind is dispatched and not on any
        // contents.
        CaptureRecord record(test.type);
        LogEntryPtr entry = record.entry();
        if (!entry) {
            // Kinds the record library does not hold cannot be packed.
            EXPECT_FALSE(logRecordKind(test.type)) << test.type;
            // There is no entry to apply, so the expected result of this row is not used.
            continue;
        }
        EXPECT_EQ(mpoSink->apply(entry), test.result) << test.type;
    }
    EXPECT_TRUE(traceText().contains(QStringLiteral("Do not handle Posix logs")));
    EXPECT_TRUE(traceText().contains(QStringLiteral("Do not handle Exchange logs")));
}

// A Windows source: "\"-separated names compared without case, kept as the
// user typed them.
TEST_F(RepositoryWindowsTest, AWindowsSourceFoldsNamesAndKeepsTheTypedCase)
{
    // A store and a sink of the test's own, beside the fixture's. This store has to find names in
    // any case, as the last lookups require.
    Store::Pointer const store = makeStore(false, 0x52);
    auto sink = makeSink<RepositoryWindows>(store, QStringLiteral("C:\\Data"), false,
                                            RepositoryWindows::eWindowsSource);
    CaptureRecord record(ePacketCreateWin);
    record.rules({1}).process("word");
    LogItemCreateWin& fields = record.item().createWin;
    fields.fileId = 1;
    // The numbers fit the text: "c:\data\docs\" is 13 characters, so the last name starts at 13,
    // the whole path is 23 long and the typed name 10. Wrong counts would cut the names in the
    // wrong place.
    fields.path = LogPath{0, record.text("c:\\data\\docs\\report.doc"), 13, 23, record.text("Report.DOC"), 10};
    fields.options = CREATE << 24;
    ASSERT_TRUE(sink->apply(record.entry()));
    ASSERT_TRUE(sink->apply(R::write(1, 0, "w")));
    ASSERT_TRUE(sink->apply(R::close(1)));
    QMap<QString, EntryS> const root = listDirectory(*store, store->pathFileId({}, 0));
    // No record created docs; the sink made it as the missing parent. Its name comes from the full
    // path, as only the last name has a typed form.
    ASSERT_TRUE(root.contains(QStringLiteral("docs")));
    QMap<QString, EntryS> const docs = listDirectory(*store, root.value(QStringLiteral("docs")).mulFileId);
    // The full path says "report.doc", so the key shows that the typed name was stored. Being the
    // only key, it also shows that no second entry was made.
    EXPECT_EQ(docs.keys(), QStringList{QStringLiteral("Report.DOC")});
    EXPECT_EQ(contents(*store, QStringLiteral("DOCS/REPORT.doc")), QByteArray("w"));
    // EA names are folded to upper case.
    ASSERT_TRUE(sink->apply(R::createWin(2, "c:\\data\\docs\\report.doc", true, OPEN)));
    ASSERT_TRUE(sink->apply(R::bufferWin(ePacketSetEaWin, 2, 0, R::eaEntry("Mixed", "1"))));
    ASSERT_TRUE(sink->apply(R::close(2)));
    // Open 2 gave the name in lower case and still reached Report.DOC. Attribute names of a Linux
    // source keep their case instead, as "user.Colour" does above.
    EXPECT_EQ(contents(*store, QStringLiteral("docs/report.doc"), QStringLiteral("Ea")), R::eaEntry("MIXED", "1"));
}

} // namespace
