#include "replication/repository/nodepointer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t GEN = std::uint64_t(1) << 32;

class NodePointerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moDirectory.isValid());
        msPath = QDir(moDirectory.path()).filePath(QStringLiteral("files.ptrs"));
        ASSERT_TRUE(moTable.create(msPath));
    }

    QByteArray fileBytes(qint64 offset, qint64 size) const
    {
        QFile file(msPath + QStringLiteral(".blocks"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        file.seek(offset);
        return file.read(size);
    }

    static qint64 entryOffset(std::uint64_t id)
    {
        std::uint32_t const slot = static_cast<std::uint32_t>(id);
        return qint64(slot / 128) * 4096 + qint64(slot % 128) * 32;
    }

    void patch(std::uint64_t id, unsigned field, std::uint64_t value)
    {
        QFile file(msPath + QStringLiteral(".blocks"));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(entryOffset(id) + field);
        char bytes[8];
        qToLittleEndian<quint64>(value, bytes);
        file.write(bytes, 8);
    }

    QTemporaryDir moDirectory;
    QString msPath;
    NodePointer moTable;
};

TEST_F(NodePointerTest, ControlBlockAndEntriesByteForByte)
{
    EXPECT_EQ(moTable.rootId(), 129u);
    ASSERT_TRUE(moTable.setRoot(0x55, 1));
    std::uint64_t const a = moTable.newId(0x1000, 1);
    std::uint64_t const b = moTable.newId(0x2000, 1);
    EXPECT_EQ(a, 256u);
    EXPECT_EQ(b, 257u);
    EXPECT_EQ(moTable.newInstance(a, 0x3000, 3), 1u);
    ASSERT_TRUE(moTable.flush());

    // Control block: 16 zero bytes, FreeHead (the next free slot, 259: 258
    // took a's older entry), zeros, then the root entry.
    QByteArray const control = fileBytes(4096, 64);
    EXPECT_EQ(control.toHex(), QByteArray("00000000000000000000000000000000"
                                          "0301000000000000"
                                          "0000000000000000"
                                          "00000000" "01000000" "5500000000000000"
                                          "0000000000000000" "0000000000000000"));
    EXPECT_EQ(fileBytes(4096 + 64, 4032), QByteArray(4032, '\0'));
    // The head keeps its slot with the new node; the older entry points back.
    EXPECT_EQ(fileBytes(entryOffset(a), 32).toHex(), QByteArray("00000000" "03000000" "0030000000000000"
                                                                "0201000000000000" "0000000000000000"));
    EXPECT_EQ(fileBytes(entryOffset(258), 32).toHex(), QByteArray("00000000" "01000000" "0010000000000000"
                                                                  "0000000000000000" "0001000000000000"));
    // A free entry names the next free one.
    EXPECT_EQ(fileBytes(entryOffset(259), 32).toHex(), QByteArray("00000000" "00000000" "0000000000000000"
                                                                  "0401000000000000" "0000000000000000"));
}

TEST_F(NodePointerTest, ChainsOverFourInstancesWithFrees)
{
    // File f changes in instances 1, 2 and 4; file g in 1 and 3.
    std::uint64_t const f = moTable.newId(0x10, 1);
    std::uint64_t const g = moTable.newId(0x11, 1);
    EXPECT_EQ(moTable.newInstance(f, 0x20, 2), 1u);
    EXPECT_EQ(moTable.newInstance(f, 0x21, 2), 2u); // same instance: node only
    EXPECT_EQ(moTable.newInstance(g, 0x31, 3), 1u);
    EXPECT_EQ(moTable.newInstance(f, 0x40, 4), 2u);

    struct Step {
        char const* what;
        std::uint64_t id;
        std::uint64_t expected[6]; // getInstance for instances 0 to 5
    };
    auto check = [this](Step const& step) {
        for (std::uint32_t instance = 0; instance <= 5; ++instance)
            EXPECT_EQ(moTable.getInstance(step.id, instance), step.expected[instance])
                << step.what << " instance " << instance;
    };
    check({"f whole", f, {0, 0, 0x10, 0x21, 0x21, 0x40}});
    check({"g whole", g, {0, 0, 0x11, 0x11, 0x31, 0x31}});
    QList<std::uint32_t> list;
    ASSERT_TRUE(moTable.instanceList(list, f));
    EXPECT_EQ(list, (QList<std::uint32_t>{1, 2, 4}));
    EXPECT_EQ(moTable.getNode(f), 0x40u);
    EXPECT_EQ(moTable.currentInstance(f), 4u);

    // Instance 2 goes: snapshot 3 now sees instance 1's node.
    std::uint64_t node = 0;
    ASSERT_TRUE(moTable.freeInstanceNode(node, f, 2));
    EXPECT_EQ(node, 0x21u);
    check({"f without 2", f, {0, 0, 0x10, 0x10, 0x10, 0x40}});
    EXPECT_FALSE(moTable.freeInstanceNode(node, f, 2));
    std::uint32_t last = 0;
    EXPECT_FALSE(moTable.freeInstanceLast(last, f, 3));
    EXPECT_EQ(last, 1u);

    // The head goes: the older entry moves into the head slot.
    ASSERT_TRUE(moTable.freeInstanceNode(node, f, 4));
    EXPECT_EQ(node, 0x40u);
    check({"f without 4", f, {0, 0, 0x10, 0x10, 0x10, 0x10}});
    EXPECT_EQ(moTable.getNode(f), 0x10u);
    EXPECT_EQ(moTable.currentInstance(f), 1u);

    // g keeps two entries: it cannot be freed whole.
    EXPECT_FALSE(moTable.freeId(g));
    check({"g unchanged", g, {0, 0, 0x11, 0x11, 0x31, 0x31}});
    ASSERT_TRUE(moTable.freeInstanceLast(last, g, 1));
    check({"g without 1", g, {0, 0, 0, 0, 0x31, 0x31}});

    // f goes; its slot comes back with the next generation and the old id is
    // stale everywhere.
    ASSERT_TRUE(moTable.freeId(f));
    std::uint64_t const again = moTable.newId(0x50, 5);
    EXPECT_EQ(again, f + GEN);
    check({"stale f", f, {0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(moTable.getNode(f), 0u);
    EXPECT_EQ(moTable.currentInstance(f), 0u);
    EXPECT_EQ(moTable.newInstance(f, 0x60, 6), 0u);
    EXPECT_FALSE(moTable.instanceList(list, f));
    EXPECT_FALSE(moTable.freeId(f));
    EXPECT_EQ(moTable.getNode(again), 0x50u);
}

TEST_F(NodePointerTest, ReopenKeepsChainsAndFreeList)
{
    std::uint64_t const f = moTable.newId(0x10, 1);
    EXPECT_EQ(moTable.newInstance(f, 0x20, 2), 1u);
    std::uint64_t const g = moTable.newId(0x30, 2);
    ASSERT_TRUE(moTable.freeId(g));
    ASSERT_TRUE(moTable.close());
    ASSERT_TRUE(moTable.open(msPath));
    EXPECT_EQ(moTable.getInstance(f, 2), 0x10u);
    EXPECT_EQ(moTable.getNode(f), 0x20u);
    EXPECT_EQ(moTable.newId(0x40, 2), g + GEN);
}

TEST_F(NodePointerTest, WalksStopAtAStaleLinkOrALoop)
{
    std::uint64_t const f = moTable.newId(0x10, 1);
    EXPECT_EQ(moTable.newInstance(f, 0x20, 2), 1u);
    EXPECT_EQ(moTable.newInstance(f, 0x30, 3), 2u);
    ASSERT_TRUE(moTable.flush());
    ASSERT_TRUE(moTable.close());
    // f's head (slot 256) -> 258 (instance 2) -> 257 (instance 1). Make the
    // oldest point back at the head: a loop.
    patch(257, 16, f);
    ASSERT_TRUE(moTable.open(msPath));
    EXPECT_EQ(moTable.getInstance(f, 1), 0u);
    EXPECT_EQ(moTable.getInstance(f, 2), 0x10u);
    QList<std::uint32_t> list;
    EXPECT_TRUE(moTable.instanceList(list, f));
    EXPECT_EQ(list, (QList<std::uint32_t>{1, 2, 3}));
    std::uint64_t node = 0;
    EXPECT_FALSE(moTable.freeInstanceNode(node, f, 0));
    ASSERT_TRUE(moTable.close());

    // A link to a slot of another generation ends the chain there.
    patch(258, 16, 257 + GEN);
    ASSERT_TRUE(moTable.open(msPath));
    EXPECT_EQ(moTable.getInstance(f, 2), 0u);
    EXPECT_EQ(moTable.getInstance(f, 3), 0x20u);
    list.clear();
    EXPECT_TRUE(moTable.instanceList(list, f));
    EXPECT_EQ(list, (QList<std::uint32_t>{2, 3}));
}

TEST_F(NodePointerTest, InstancesOnlyGrowAlongAChain)
{
    std::uint64_t const f = moTable.newId(0x10, 3);
    EXPECT_EQ(moTable.newInstance(f, 0x20, 2), 0u);
    EXPECT_EQ(moTable.getNode(f), 0x10u);
}

TEST(NodePointerFile, OpenFailsWithoutAFile)
{
    QTemporaryDir directory;
    NodePointer table;
    EXPECT_FALSE(table.open(QDir(directory.path()).filePath(QStringLiteral("none"))));
    EXPECT_FALSE(table.isOpen());
    EXPECT_FALSE(table.close());
    EXPECT_EQ(table.newId(1, 1), 0u);
}

} // namespace
