/*
 * Lets tests look at a tree from both sides: they feed it keys whose hashes they choose, then
 * check the bytes of its file without asking the tree. Record saves itself in a fixed
 * little-endian form and can restore from it or compare against it. TreeImage::read takes the
 * block size and the root from the first two blocks and walks the nodes recursively, so a broken
 * rule shows as a gtest failure in the calling test. The free list lies in a second file and is
 * read apart, which lets a caller account for blocks the walk does not reach.
 */
#ifndef QUARN_BPLUSTREETESTHELPERS_H
#define QUARN_BPLUSTREETESTHELPERS_H

// What the tests of block files and trees share: a record class, the tree
// file read back through its layout, and a scratch directory in memory.

#include "baselibrary/bplustree.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace QuarnTest {

using Quarn::BPlusTree;
using KeyHash = Quarn::BPlusTree::KeyHash;
using KeyData = Quarn::BPlusTree::KeyData;

// Files that are synced often stay quick on a memory file system, where
// there is one.
inline QString scratchTemplate(char const* name)
{
    QString const memory = QStringLiteral("/dev/shm");
    QString const leaf = QString::fromLatin1(name) + QStringLiteral("-XXXXXX");
    QString const directory = QFileInfo(memory).isWritable() ? memory : QDir::tempPath();
    return directory + QLatin1Char('/') + leaf;
}

// A record of the tests: KeyHash (8 bytes), identity (4 bytes), then a payload.
// The hash is chosen by the test, so that records can be made to collide.
class Record : public BPlusTree::Key {
public:
    Record(std::uint32_t id, std::uint32_t hash, QByteArray value = QByteArray(), std::uint32_t sequence = 0)
        : mtHash{hash, sequence}, muiId(id), mqValue(std::move(value))
    {
    }

    void setHash(KeyHash const& hash) override { mtHash = hash; }
    KeyHash const& hash() const override { return mtHash; }
    unsigned size() const override { return 12 + static_cast<unsigned>(mqValue.size()); }

    // Writes size() bytes without looking at data.size, so the buffer must hold at least that
    // many; a 40-byte value makes 52.
    bool save(KeyData const& data) override
    {
        qToLittleEndian<quint32>(mtHash.hash, data.data);
        qToLittleEndian<quint32>(mtHash.sequence, data.data + 4);
        qToLittleEndian<quint32>(muiId, data.data + 8);
        std::memcpy(data.data + 12, mqValue.constData(), static_cast<std::size_t>(mqValue.size()));
        return true;
    }

    // A buffer shorter than the 12 fixed bytes is refused before any member changes.
    bool restore(KeyData const& data) override
    {
        if (data.size < 12)
            return false;
        mtHash = KeyHash{qFromLittleEndian<quint32>(data.data), qFromLittleEndian<quint32>(data.data + 4)};
        muiId = qFromLittleEndian<quint32>(data.data + 8);
        mqValue = QByteArray(data.data + 12, static_cast<qsizetype>(data.size - 12));
        return true;
    }

    // Compares the identity alone, so records with one hash are told apart and a record still
    // matches after its value has changed.
    bool equal(KeyData const& data) const override
    {
        return data.size >= 12 && qFromLittleEndian<quint32>(data.data + 8) == muiId;
    }

    void display(KeyData const& data) const override { mtShown.push_back(qFromLittleEndian<quint32>(data.data + 8)); }

    std::uint32_t id() const { return muiId; }
    QByteArray const& value() const { return mqValue; }
    void setValue(QByteArray value) { mqValue = std::move(value); }

    // Ids in the order display was called; mutable because display is const.
    mutable std::vector<std::uint32_t> mtShown;

private:
    KeyHash mtHash;
    std::uint32_t muiId;
    QByteArray mqValue;
};

// The exact lookup takes a const key; the lookup by identity a non-const one.
inline bool findExact(BPlusTree& tree, Record const& record)
{
    // The const parameter picks the const lookup even when the caller's own record is not const.
    return tree.find(record);
}

inline std::uint32_t le32(QByteArray const& bytes, qsizetype at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

inline std::uint64_t le64(QByteArray const& bytes, qsizetype at)
{
    return qFromLittleEndian<quint64>(bytes.constData() + at);
}

// The tree file read back through its documented layout.
struct TreeImage {
    struct Leaf {
        std::uint64_t number;
        std::vector<KeyHash> keys;
        std::vector<QByteArray> records;
        std::uint64_t next;
        unsigned freeSpace;
    };

    // Shared because a QFile cannot be copied, while an image is returned by value.
    std::shared_ptr<QFile> file; // blocks are read as the walk needs them
    std::uint64_t total = 0;     // the control record's block count
    unsigned blockSize = 0;
    std::uint64_t root = 0;
    std::set<std::uint64_t> nodes;
    std::vector<Leaf> leavesInTreeOrder;
    unsigned depth = 0;

    // Needs blockSize to be set. Past the end of the file the result is short or empty, which walk
    // catches by its size.
    QByteArray block(std::uint64_t n) const
    {
        if (!file->seek(static_cast<qint64>(n * blockSize)))
            return QByteArray();
        return file->read(blockSize);
    }

    // Walks every node from the root; records the leaves in key order and
    // checks what the walk alone can check.
    void walk(std::uint64_t number, unsigned level, KeyHash const* low, KeyHash const* high)
    {
        // Noting the number before going deeper also ends the recursion on a file whose nodes
        // point in a circle.
        ASSERT_TRUE(nodes.insert(number).second) << "node " << number << " reached twice";
        QByteArray const b = block(number);
        ASSERT_EQ(b.size(), static_cast<qsizetype>(blockSize));
        // Bit value 1 marks the root, 2 a leaf.
        std::uint32_t flags = le32(b, 0);
        unsigned count = le32(b, 4);
        EXPECT_EQ((flags & 1) != 0, number == root) << number;
        if (flags & 2) {
            if (depth == 0)
                depth = level;
            EXPECT_EQ(level, depth) << "all leaves lie on one level";
            Leaf leaf{number, {}, {}, le64(b, 8), 0};
            // The 32 bytes are a 16-byte head and entry 0, which has no record and gives the end
            // of the data area as its offset.
            unsigned dataSize = blockSize - 32;
            EXPECT_EQ(le32(b, 16 + 8), dataSize);
            unsigned previous = dataSize;
            for (unsigned e = 1; e <= count; ++e) {
                qsizetype at = 16 + 16 * e;
                KeyHash key{le32(b, at), le32(b, at + 4)};
                unsigned offset = le32(b, at + 8);
                unsigned size = le32(b, at + 12);
                // Records fill the area from its end downwards in multiples of 8. With 256-byte
                // blocks and 52-byte records the offsets are 224 - 56 = 168, then 112, then 56.
                EXPECT_EQ(offset, previous - ((size + 7) & ~7u)) << "packed in entry order";
                previous = offset;
                EXPECT_GE(key.sequence, 1u);
                if (low != nullptr) {
                    EXPECT_FALSE(key < *low) << "below its separator";
                }
                if (high != nullptr) {
                    EXPECT_TRUE(key < *high) << "not below the next separator";
                }
                leaf.keys.push_back(key);
                leaf.records.push_back(b.mid(32 + offset, size));
            }
            // The entry table grows up towards the records, 16 bytes an entry: three records of 56
            // bytes leave 56 - 48 = 8.
            leaf.freeSpace = previous - 16 * count;
            leavesInTreeOrder.push_back(leaf);
            return;
        }
        EXPECT_GE(count, 1u);
        // A node with count separators has count + 1 children. The key slot of child 0 is not
        // used; its lower bound is the one handed down.
        for (unsigned e = 0; e <= count; ++e) {
            qsizetype at = 8 + 16 * e;
            KeyHash childLow{le32(b, at), le32(b, at + 4)};
            KeyHash const* lowBound = e == 0 ? low : &childLow;
            // Declared outside the if because highBound may point at it during the recursive call.
            KeyHash childHigh{};
            KeyHash const* highBound = high;
            if (e < count) {
                childHigh = KeyHash{le32(b, at + 16), le32(b, at + 20)};
                highBound = &childHigh;
                if (e > 0) {
                    EXPECT_TRUE(childLow < childHigh) << "separators ascend in node " << number;
                }
            }
            walk(le64(b, at + 8), level + 1, lowBound, highBound);
            // An ASSERT in the nested walk returns from that call alone, so its failure is looked
            // for here.
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }

    // A file that cannot be opened, or is too short for the control record, gives an image with no
    // leaves and reports no test failure.
    static TreeImage read(QString const& path)
    {
        TreeImage image;
        image.file = std::make_shared<QFile>(path);
        if (!image.file->open(QIODevice::ReadOnly))
            return image;
        QByteArray const control = image.file->read(24);
        if (control.size() != 24)
            return image;
        image.total = le64(control, 0);
        image.blockSize = le32(control, 8);
        image.root = le64(image.block(1), 0);
        image.walk(image.root, 0, nullptr, nullptr);
        return image;
    }
};

// The numbers on a block file's free list, read from its ".free" file.
inline std::vector<std::uint64_t> freeListOf(QString const& path)
{
    QFile f(path + QStringLiteral(".free"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray const bytes = f.readAll();
    if (bytes.size() < 8)
        return {};
    std::uint64_t const count = le64(bytes, 0);
    // Bounds the count by the file's length before reserve relies on it.
    if (count > static_cast<std::uint64_t>(bytes.size()) / 8)
        return {};
    std::vector<std::uint64_t> numbers;
    numbers.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
        // The numbers start after the first 4096 bytes, 512 to a page: number 0 lies at 4096,
        // number 511 at 8184 and number 512 at 8192.
        qsizetype const at = static_cast<qsizetype>(4096 * (k / 512 + 1) + 8 * (k % 512));
        if (at + 8 > bytes.size())
            return {};
        numbers.push_back(le64(bytes, at));
    }
    return numbers;
}

} // namespace QuarnTest

#endif
