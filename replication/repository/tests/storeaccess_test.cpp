// What the housekeeping threads reach of a real store through its access:
// the nodes and directory pages of a snapshot as the analyser walks them,
// and the metadata store's release of a version.

#include "storereadingtest.h"

#include "replication/repository/directorypages.h"
#include "replication/repository/storeaccess.h"

#include <gtest/gtest.h>

#include <QtEndian>

namespace {

class StoreAccessOfAStore : public StoreReadingTest {
protected:
    // The figures the analyser takes from a snapshot: directories below the
    // root, files and the sum of their sizes, walked breadth first through
    // the access alone.
    StoreAccess::FiguresS walk(StoreAccess& access, std::uint32_t instance)
    {
        StoreAccess::FiguresS figures;
        QList<std::uint64_t> directories{mpoStore->rootId()};
        while (!directories.isEmpty()) {
            std::uint64_t const directory = directories.takeFirst();
            StoreAccess::NodeS node;
            EXPECT_TRUE(access.node(directory, instance, node));
            EXPECT_EQ(node.muiKind, DirKey::DIRECTORY);
            EXPECT_GT(node.mlDataSize, 0);
            EXPECT_EQ(node.mlDataSize % DirectoryPages::PAGE_SIZE, 0);
            for (std::int64_t at = 0; at < node.mlDataSize; at += DirectoryPages::PAGE_SIZE) {
                QByteArray const page = access.readData(directory, instance, std::uint64_t(at), DirectoryPages::PAGE_SIZE);
                EXPECT_EQ(page.size(), qsizetype(DirectoryPages::PAGE_SIZE));
                if (page.size() != qsizetype(DirectoryPages::PAGE_SIZE))
                    break;
                for (unsigned offset = 0; offset < DirectoryPages::PAGE_SIZE;
                     offset += qFromLittleEndian<quint32>(page.constData() + offset + DirectoryPages::ENTRY_LENGTH)) {
                    if (!DirectoryPages::validEntry(page.constData(), offset)) {
                        ADD_FAILURE() << "invalid entry at " << offset;
                        return figures;
                    }
                    char const* entry = page.constData() + offset;
                    std::uint64_t const fileId = qFromLittleEndian<quint64>(entry + DirectoryPages::ENTRY_FILE_ID);
                    std::uint32_t const type = qFromLittleEndian<quint32>(entry + DirectoryPages::ENTRY_TYPE);
                    if (fileId == 0 || qFromLittleEndian<quint32>(entry + DirectoryPages::ENTRY_NAME_LENGTH) == 0 ||
                        (type & DirKey::LIVE_ONLY) != 0)
                        continue;
                    if ((type & DirKey::TYPE_MASK) == DirKey::DIRECTORY) {
                        directories.append(fileId);
                        ++figures.mulDirectoryCount;
                    } else if (StoreAccess::NodeS file; access.node(fileId, instance, file)) {
                        figures.mulLogicalSize += file.mulSize;
                        ++figures.mulFileCount;
                    }
                }
            }
        }
        return figures;
    }
};

TEST_F(StoreAccessOfAStore, ASnapshotIsWalkedThroughNodesAndPages)
{
    makeStore(0x91);
    makeTree();
    make(QStringLiteral("alpha/beta/big.bin"), FILE_TYPE, QByteArray(10000, 'b'));
    std::uint32_t const first = mpoStore->currentInstance() + 1;
    ASSERT_TRUE(mpoStore->snapshot(0, true, 1, 1, 1, {}, QString()));
    ASSERT_EQ(mpoStore->currentInstance(), first);
    // Later changes are not in the snapshot.
    make(QStringLiteral("later.txt"), FILE_TYPE, QByteArray(500, 'l'));
    erase(QStringLiteral("Top.txt"));

    StoreAccess::Pointer const access = StoreAccess::open(0x91, Store::NotForDeletion);
    ASSERT_TRUE(access);
    StoreAccess::FiguresS const figures = walk(*access, first);
    EXPECT_EQ(figures.mulDirectoryCount, 3u);
    EXPECT_EQ(figures.mulFileCount, 4u);
    EXPECT_EQ(figures.mulLogicalSize, 3u + 3u + 3u + 10000u);

    // A file's node and its data, and what lies past its end.
    StoreAccess::NodeS file;
    std::uint64_t const big = mtModel.value(QStringLiteral("alpha/beta/big.bin")).mulId;
    ASSERT_TRUE(access->node(big, first, file));
    EXPECT_EQ(file.muiKind, FILE_TYPE);
    EXPECT_EQ(file.mulSize, 10000u);
    EXPECT_EQ(file.mlDataSize, 10000);
    EXPECT_EQ(access->readData(big, first, 9990, 4096), QByteArray(10, 'b'));
    EXPECT_TRUE(access->readData(big, first, 10000, 4096).isEmpty());
    // No node: an id the store never gave, the live tree, an instance to come.
    StoreAccess::NodeS none;
    EXPECT_FALSE(access->node(0x777777, first, none));
    EXPECT_FALSE(access->node(big, 0, none));
    EXPECT_FALSE(access->node(big, first + 1, none));
    EXPECT_TRUE(access->readData(0x777777, first, 0, 4096).isEmpty());
    // A directory without a Data stream would be skipped; a file has one.
    std::uint64_t const later = mtModel.value(QStringLiteral("later.txt")).mulId;
    EXPECT_FALSE(access->node(later, first, none)) << "made after the snapshot";
}

TEST_F(StoreAccessOfAStore, AReleaseOfAVersionReachesTheNode)
{
    makeStore(0x92);
    std::uint64_t const id = make(QStringLiteral("kept"), FILE_TYPE, "v");
    std::uint64_t const node = mpoStore->fileNode(id, 0);
    ASSERT_NE(node, 0u);
    std::shared_ptr<FileNode> const held = mpoStore->passiveHandle(node, Store::MustExist);
    ASSERT_TRUE(held);
    held->addVersion();
    std::uint32_t const versions = held->versionCount();
    StoreAccess::Pointer const access = StoreAccess::open(0x92, Store::NotForDeletion);
    ASSERT_TRUE(access);
    EXPECT_TRUE(access->releaseFileNode(node, 1));
    EXPECT_EQ(held->versionCount(), versions - 1);
    // A node that is gone is logged and done.
    EXPECT_TRUE(access->releaseFileNode(0x7777777, 1));
}

} // namespace
