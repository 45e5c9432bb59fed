// The sender reads a volume with a snapshot backend inside its snapshot: a
// file changed after the snapshot set was made is read as it was.

#if defined(QUARN_VOLSNAPSHOT)

#include "replication/resync/fileiowindows.h"
#include "replication/resync/searchtree.h"

#include "shadowcopylibrary/tests/shadowcopytesthome.h"

#include "baselibrary/extent.h"

#include <gtest/gtest.h>

using namespace shadowcopytest;
using Quarn::Platform::VolumeTable;

namespace {

// The bytes of a volume-relative file as the sender reads its Data stream.
QByteArray readData(FileIOWindows& fileIO, QString const& relative)
{
    // Volume numbers count from one here: 1 is D, the first entry the test writes, while
    // volumes().at(1) further down is E. The marker text keeps a failed open distinct from a file
    // with no data, which gives an empty array.
    if (!fileIO.openFileRead(1, relative, 2))
        return QByteArray("(not opened)");
    QByteArray data;
    StreamHeader header;
    while (fileIO.readStreamHeader(header) && header.muiId != 0) {
        QByteArray bytes(static_cast<qsizetype>(header.muiSize), '\0');
        Quarn::Extent in(bytes.data(), static_cast<unsigned>(bytes.size()));
        // Any value other than a fresh extent's offset of 0 lets the first read happen. After
        // that, a read that leaves the offset where it was ends the loop, so a short stream can't
        // hang the test. For the six bytes of "before", one full read moves the offset from 0 to 6
        // and nothing is left available.
        unsigned before = 1;
        while (in.available() > 0 && in.offset() != before) {
            before = in.offset();
            fileIO.readFile(in);
        }
        // Other streams are read through as well, but only id 1 is kept. Cutting at the offset
        // drops the zero fill that a short read would leave.
        if (header.muiId == 1)
            data = bytes.left(in.offset());
    }
    fileIO.closeFileRead();
    return data;
}

} // namespace

TEST(FileIOWindowsSnapshot, AFileChangedAfterTheSnapshotIsReadAsItWas)
{
    TestHome home;
    LoopFileSystem fileSystem(home.path(QStringLiteral("btrfs")));
    QString why;
    if (!fileSystem.makeBtrfs(why))
        GTEST_SKIP() << "No btrfs on a loop device here: " << why.toStdString();
    QString const data = fileSystem.mountPoint() + QStringLiteral("/data");
    // Btrfs can snapshot only a subvolume, so a plain directory would not do for D.
    ASSERT_EQ(run(QStringLiteral("btrfs"), {QStringLiteral("subvolume"), QStringLiteral("create"), data}), 0);
    writeFile(data + QStringLiteral("/file"), "before");
    QString const live = home.path(QStringLiteral("live"));
    QDir().mkpath(live);
    writeFile(live + QStringLiteral("/other"), "live");
    home.writeVolumes({volume(QStringLiteral("D"), data, VolumeTable::eSnapshotBtrfs),
                       volume(QStringLiteral("E"), live, VolumeTable::eSnapshotNone)});
    QString const rules = home.path(QStringLiteral("filterrules.cfg"));
    writeFile(rules, "# test\n[1]\noperation=write\naction=log_changed_and_data\n");

    boost::shared_ptr<FileIOWindows> sender(new FileIOWindows);
    sender->setRole(FileIO::eRoleSender);
    SearchTree tree;
    ASSERT_TRUE(tree.build({}, rules, sender));
    ASSERT_TRUE(tree.findVolumes());
    EXPECT_TRUE(sender->wantsSnapshot(false));
    ASSERT_TRUE(sender->createSnapshotSet(QStringLiteral("Resynchronization"), nullptr));
    // This write must follow createSnapshotSet, or the snapshot would hold the new text. Both
    // texts are six bytes long, so only the content tells a live read from a snapshot read.
    writeFile(data + QStringLiteral("/file"), "after!");
    EXPECT_EQ(readData(*sender, QStringLiteral("file")), QByteArray("before"));
    // The volume without a backend is read live.
    EXPECT_EQ(sender->volumes().at(1).moEntry.msSnapshotRoot, live + QLatin1Char('/'));
    sender->releaseSnapshot(nullptr);
    // The sender is still alive here, so the set must have gone through releaseSnapshot and not
    // through its destructor.
    EXPECT_TRUE(home.sets().isEmpty());
}

#endif
