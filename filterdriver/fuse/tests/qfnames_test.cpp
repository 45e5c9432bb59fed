#include "filterdriver/fuse/qfnames.h"

#include "filterdriver/fuse/qfvolume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

TEST(QfNames, ParsesNames)
{
    QfParsedName name;
    ASSERT_EQ(QfParseName("/data/Sub Dir/Report.TXT", true, name), STATUS_SUCCESS);
    EXPECT_EQ(name.msFullName, "/data/Sub Dir/Report.TXT");
    EXPECT_EQ(name.directory(), "/data/Sub Dir/");
    EXPECT_EQ(name.finalComponent(), "Report.TXT");
    EXPECT_EQ(name.part(name.moBaseName), name.msFullName);
    EXPECT_EQ(name.moStream.muiOffset, name.msFullName.size());
    EXPECT_EQ(name.moStream.muiLength, 0u);
    EXPECT_TRUE(name.msOriginalFinal.empty());

    ASSERT_EQ(QfParseName("/data/Report.TXT", false, name), STATUS_SUCCESS);
    EXPECT_EQ(name.msFullName, "/data/report.txt");
    EXPECT_EQ(name.msOriginalFinal, "Report.TXT");
    EXPECT_EQ(name.finalComponent(), "report.txt");

    ASSERT_EQ(QfParseName("/", true, name), STATUS_SUCCESS);
    EXPECT_EQ(name.directory(), "/");
    EXPECT_EQ(name.finalComponent(), "");
    for (char const* bad : {"", "relative/name"}) {
        EXPECT_EQ(QfParseName(bad, true, name), STATUS_OBJECT_NAME_INVALID) << bad;
        EXPECT_TRUE(name.msFullName.empty());
    }
    EXPECT_EQ(QfParseName(std::string_view("/with\0nul", 10), true, name), STATUS_OBJECT_NAME_INVALID);
    // Lowering needs text.
    EXPECT_EQ(QfParseName("/bad\xff", false, name), STATUS_OBJECT_NAME_INVALID);
}

// A name is the file system's bytes: one that is not UTF-8, wherever the
// stray bytes are, is carried as it is.
TEST(QfNames, NamesThatAreNotUtf8AreCarriedAsTheirBytes)
{
    for (char const* bytes : {"/\xe9t\xe9/x", "/d/caf\xe9-au-lait", "/d/caf\xe9", "/\xff\xfe/\x80/a\xc0\xaf"}) {
        QfParsedName name;
        ASSERT_EQ(QfParseName(bytes, true, name), STATUS_SUCCESS) << bytes;
        EXPECT_EQ(name.msFullName, bytes);
        std::string const full = bytes;
        EXPECT_EQ(name.finalComponent(), full.substr(full.rfind('/') + 1));
        EXPECT_EQ(name.directory(), full.substr(0, full.rfind('/') + 1));
    }
}

TEST(QfNames, NamesMovedUnderANewDirectory)
{
    QfParsedName name;
    ASSERT_EQ(QfParseName("/a/b/c/d.txt", true, name), STATUS_SUCCESS);
    QfParsedName moved;
    ASSERT_EQ(QfNameMovedUnder(moved, name, "/a/b", "/x"), STATUS_SUCCESS);
    EXPECT_EQ(moved.msFullName, "/x/c/d.txt");
    EXPECT_EQ(moved.directory(), "/x/c/");
    EXPECT_EQ(moved.finalComponent(), "d.txt");
    EXPECT_EQ(QfNameMovedUnder(moved, name, "/q", "/x"), STATUS_OBJECT_NAME_INVALID);
}

TEST(QfNames, NodesRememberWhereTheKernelReachedThem)
{
    QfVolumeContext volume;
    volume.msMountPoint = "/mnt/tree";
    auto const node = [&volume](ino_t inode) {
        auto* made = new QfNode;
        made->muiInode = inode;
        made->muiLookups = 1;
        volume.mtNodes.emplace(std::make_pair(dev_t(0), inode), made);
        return made;
    };
    QfNode* const directory = node(10);
    QfNode* const file = node(11);
    QfNode* const other = node(12);
    {
        std::lock_guard<std::mutex> lock(volume.moNodeLock);
        QfNodeSetName(directory, &volume.moRoot, "docs");
        QfNodeSetName(file, directory, "a.txt");
        QfNodeSetName(other, &volume.moRoot, "other");
    }
    std::string name;
    ASSERT_EQ(QfNodeName(volume, file, name), STATUS_SUCCESS);
    EXPECT_EQ(name, "/mnt/tree/docs/a.txt");
    ASSERT_EQ(QfNodeName(volume, &volume.moRoot, name), STATUS_SUCCESS);
    EXPECT_EQ(name, "/mnt/tree");
    ASSERT_EQ(QfChildName(volume, directory, "new", name), STATUS_SUCCESS);
    EXPECT_EQ(name, "/mnt/tree/docs/new");
    EXPECT_EQ(QfFindNode(volume, 0, 11), file);
    EXPECT_EQ(QfFindNode(volume, 0, 99), nullptr);

    // A rename of the directory renames what lies below it.
    std::uint64_t const generation = volume.muiNameGeneration;
    QfNodeRenamed(volume, directory, &volume.moRoot, "docs", other, "moved");
    ASSERT_EQ(QfNodeName(volume, file, name), STATUS_SUCCESS);
    EXPECT_EQ(name, "/mnt/tree/other/moved/a.txt");
    EXPECT_GT(volume.muiNameGeneration, generation);

    // A directory the kernel forgot lives on while a child names it.
    QfNodeForget(volume, directory, 1);
    EXPECT_EQ(QfFindNode(volume, 0, 10), directory);
    QfNodeForget(volume, file, 1);
    EXPECT_EQ(QfFindNode(volume, 0, 11), nullptr);
    EXPECT_EQ(QfFindNode(volume, 0, 10), nullptr);
    EXPECT_EQ(QfFindNode(volume, 0, 12), other);
    EXPECT_EQ(other->muiChildren, 0u);

    // A file keeps every name the kernel reached it under until an unlink
    // or a rename takes it away.
    QfNode* const linked = node(13);
    {
        std::lock_guard<std::mutex> lock(volume.moNodeLock);
        QfNodeSetName(linked, other, "first");
        QfNodeSetName(linked, other, "second");
        QfNodeSetName(linked, &volume.moRoot, "third");
    }
    EXPECT_EQ(other->muiChildren, 2u);
    QfNodeUnlinked(volume, linked, &volume.moRoot, "third");
    ASSERT_EQ(QfNodeName(volume, linked, name), STATUS_SUCCESS);
    EXPECT_EQ(name, "/mnt/tree/other/second");
    QfNodeRenamed(volume, linked, other, "first", &volume.moRoot, "renamed");
    ASSERT_EQ(QfNodeName(volume, linked, name), STATUS_SUCCESS);
    EXPECT_EQ(name, "/mnt/tree/renamed");
    QfNodeUnlinked(volume, linked, &volume.moRoot, "renamed");
    ASSERT_EQ(QfNodeName(volume, linked, name), STATUS_SUCCESS);
    EXPECT_EQ(name, "/mnt/tree/other/second");
    EXPECT_EQ(other->muiChildren, 1u);
    QfNodeUnlinked(volume, linked, other, "second");
    EXPECT_NE(QfNodeName(volume, linked, name), STATUS_SUCCESS);
    EXPECT_EQ(other->muiChildren, 0u);
    QfNodeForget(volume, linked, 1);
    EXPECT_EQ(QfFindNode(volume, 0, 13), nullptr);

    QfVolumeContext rootVolume;
    rootVolume.msMountPoint = "/";
    EXPECT_EQ(QfDriveFormName(rootVolume, "a/b"), "/a/b");
    EXPECT_EQ(QfDriveFormName(rootVolume, ""), "/");
}

// A file the kernel reached under two names in one directory: when the
// kernel forgets both, the directory that only they held is freed once
// (AddressSanitizer sees a second free or a look at it after the first).
TEST(QfNames, ADirectoryHoldingTwoNamesOfAFileIsFreedOnce)
{
    QfVolumeContext volume;
    volume.msMountPoint = "/mnt/tree";
    auto const node = [&volume](ino_t inode) {
        auto* made = new QfNode;
        made->muiInode = inode;
        made->muiLookups = 1;
        volume.mtNodes.emplace(std::make_pair(dev_t(0), inode), made);
        return made;
    };
    QfNode* const outer = node(20);
    QfNode* const directory = node(21);
    QfNode* const file = node(22);
    {
        std::lock_guard<std::mutex> lock(volume.moNodeLock);
        QfNodeSetName(outer, &volume.moRoot, "outer");
        QfNodeSetName(directory, outer, "docs");
        QfNodeSetName(file, directory, "a.txt");
        QfNodeSetName(file, directory, "hard");
    }
    EXPECT_EQ(directory->muiChildren, 2u);
    QfNodeForget(volume, outer, 1);
    QfNodeForget(volume, directory, 1);
    EXPECT_EQ(QfFindNode(volume, 0, 21), directory);
    QfNodeForget(volume, file, 1);
    EXPECT_TRUE(volume.mtNodes.empty());
}

// The kernel may forget a node as soon as a request on it is answered, while
// the request's handler still holds the node's descriptor: node and
// descriptor stay until the handler lets go.
TEST(QfNames, ANodeForgottenWhileItsDescriptorIsInUseLastsUntilTheUseEnds)
{
    QfVolumeContext volume;
    volume.msMountPoint = "/mnt/tree";
    auto* const directory = new QfNode;
    directory->muiInode = 20;
    directory->muiLookups = 1;
    volume.mtNodes.emplace(std::make_pair(dev_t(0), ino_t(20)), directory);
    {
        std::lock_guard<std::mutex> lock(volume.moNodeLock);
        QfNodeSetName(directory, &volume.moRoot, "docs");
    }
    int const fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    volume.moDescriptors.adopt(directory, fd);
    ASSERT_EQ(volume.moDescriptors.openCount(), 1u);
    {
        QfNodeFd const use(volume.moDescriptors, directory);
        ASSERT_EQ(use.get(), fd);
        QfNodeForget(volume, directory, 1);
        EXPECT_EQ(QfFindNode(volume, 0, 20), nullptr);
        EXPECT_EQ(volume.moRoot.muiChildren, 0u);
        // Still open, and still this directory's: no other open took the
        // number meanwhile.
        EXPECT_NE(fcntl(use.get(), F_GETFD), -1);
        EXPECT_EQ(volume.moDescriptors.openCount(), 1u);
        EXPECT_EQ(directory->muiFdUses, 1u);
    }
    EXPECT_EQ(volume.moDescriptors.openCount(), 0u);
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    // Unused, a forgotten node goes at once.
    auto* const file = new QfNode;
    file->muiInode = 21;
    file->muiLookups = 1;
    volume.mtNodes.emplace(std::make_pair(dev_t(0), ino_t(21)), file);
    int const other = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    volume.moDescriptors.adopt(file, other);
    { QfNodeFd const use(volume.moDescriptors, file); }
    QfNodeForget(volume, file, 1);
    EXPECT_EQ(QfFindNode(volume, 0, 21), nullptr);
    EXPECT_EQ(volume.moDescriptors.openCount(), 0u);
}
