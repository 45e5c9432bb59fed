#include "filterdriver/fuse/qfdescriptorcache.h"

#include "filterdriver/fuse/qfnames.h"
#include "filterdriver/fuse/qfvolume.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A volume over a temporary directory holding "dir/file", with the nodes
// the kernel would have looked up: the directory and the file, each with
// one lookup, the file named in the directory.
class DescriptorCacheVolume {
public:
    explicit DescriptorCacheVolume(std::size_t idleLimit)
    {
        std::string const root = moDirectory.path().toStdString();
        EXPECT_EQ(mkdir((root + "/dir").c_str(), 0755), 0);
        int const file = open((root + "/dir/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        EXPECT_GE(file, 0);
        close(file);
        moVolume.miBackingFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(moVolume.miBackingFd, 0);
        moVolume.moRoot.miFd = moVolume.miBackingFd;
        moVolume.moDescriptors.setRoot(&moVolume.moRoot, idleLimit);
        mpoDirectory = adopt(&moVolume.moRoot, "dir");
        mpoFile = adopt(mpoDirectory, "file");
    }

    QfNode* adopt(QfNode* parent, char const* name)
    {
        int const fd = openat(parent->miFd >= 0 ? parent->miFd : moVolume.miBackingFd, name,
                              O_PATH | O_NOFOLLOW | O_CLOEXEC);
        EXPECT_GE(fd, 0) << name;
        struct stat status {};
        EXPECT_EQ(fstat(fd, &status), 0);
        auto* node = new QfNode;
        node->muiDevice = status.st_dev;
        node->muiInode = status.st_ino;
        node->muiType = status.st_mode & S_IFMT;
        node->muiLookups = 1;
        moVolume.moDescriptors.adopt(node, fd);
        std::lock_guard<std::mutex> lock(moVolume.moNodeLock);
        moVolume.mtNodes.emplace(std::make_pair(status.st_dev, status.st_ino), node);
        QfNodeSetName(node, parent, name);
        return node;
    }

    bool known(QfNode const* node) { return QfFindNode(moVolume, node->muiDevice, node->muiInode) == node; }

    QTemporaryDir moDirectory;
    QfVolumeContext moVolume;
    QfNode* mpoDirectory = nullptr;
    QfNode* mpoFile = nullptr;
};

} // namespace

// A request answers the kernel before it lets go of a node's descriptor, and
// the kernel may forget the node as soon as it has the answer: the node
// then leaves the volume's tables at once but lives, its descriptor open,
// until that use ends; the last release frees it (AddressSanitizer sees any
// use of it after the free).
TEST(QfDescriptorCache, ANodeForgottenWhileAUseHoldsItsDescriptorIsFreedByTheLastRelease)
{
    struct Case {
        char const* mpszName;
        std::size_t muiIdleLimit;  // 1: the directory's descriptor is closed and reopened by handle
        bool mbHoldDirectory;      // the use is of the directory the file's forget frees too
        bool mbNested;             // two uses of the same node, released in turn
    };
    for (Case const& test : {Case{"file in use", 256, false, false}, Case{"directory in use", 256, true, false},
                             Case{"file used twice", 256, false, true}, Case{"directory reopened", 1, true, true}}) {
        SCOPED_TRACE(test.mpszName);
        DescriptorCacheVolume volume(test.muiIdleLimit);
        QfNode* const held = test.mbHoldDirectory ? volume.mpoDirectory : volume.mpoFile;
        ino_t const inode = held->muiInode;
        // The directory was looked up only to reach the file: its lookup
        // goes first, and the file's name alone keeps it.
        QfNodeForget(volume.moVolume, volume.mpoDirectory, 1);
        ASSERT_TRUE(volume.known(volume.mpoDirectory));
        {
            std::optional<QfNodeFd> outer;
            outer.emplace(volume.moVolume.moDescriptors, held);
            ASSERT_GE(outer->get(), 0);
            std::size_t const open = volume.moVolume.moDescriptors.openCount();
            std::optional<QfNodeFd> inner;
            if (test.mbNested)
                inner.emplace(volume.moVolume.moDescriptors, held);

            QfNodeForget(volume.moVolume, volume.mpoFile, 1);
            EXPECT_TRUE(volume.moVolume.mtNodes.empty());
            struct stat status {};
            EXPECT_EQ(fstatat(outer->get(), "", &status, AT_EMPTY_PATH), 0);
            EXPECT_EQ(status.st_ino, inode);
            EXPECT_EQ(volume.moVolume.moDescriptors.openCount(), 1u) << "was " << open;

            inner.reset();
            EXPECT_EQ(volume.moVolume.moDescriptors.openCount(), 1u);
            outer.reset();
        }
        EXPECT_EQ(volume.moVolume.moDescriptors.openCount(), 0u);
    }
}

// A forget of a node nobody uses frees it at once, as before; a node the
// kernel looks up again meanwhile is a new one.
TEST(QfDescriptorCache, ANodeNobodyUsesIsFreedByItsForget)
{
    DescriptorCacheVolume volume(256);
    EXPECT_EQ(volume.moVolume.moDescriptors.openCount(), 2u);
    QfNodeForget(volume.moVolume, volume.mpoFile, 1);
    EXPECT_TRUE(volume.known(volume.mpoDirectory));
    EXPECT_EQ(volume.moVolume.moDescriptors.openCount(), 1u);
    QfNode* const again = volume.adopt(volume.mpoDirectory, "file");
    EXPECT_TRUE(volume.known(again));
    EXPECT_EQ(volume.moVolume.moDescriptors.openCount(), 2u);
    QfNodeForget(volume.moVolume, volume.mpoDirectory, 1);
    QfNodeForget(volume.moVolume, again, 1);
    EXPECT_TRUE(volume.moVolume.mtNodes.empty());
    EXPECT_EQ(volume.moVolume.moDescriptors.openCount(), 0u);
}
