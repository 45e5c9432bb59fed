// Inserts and lookups per second in a B+ tree of 4096-byte blocks.
//
// bplustree_bench [keys] [directory]: keys defaults to 1000000; the tree files
// go to a temporary directory unless one is given. Cold means the tree's block
// cache starts empty (blocks come from the file, or from the system's file
// cache); warm means every block the run needs is already in the block cache.
//
// The journal runs insert the same keys into a tree with its journal (one
// insert per batch, then 1000 per batch) and into one without, and print the
// ratios. Every journal batch waits for the disk, so these runs use at most
// 5000 keys (one per batch) and 200000 (1000 per batch).

#include "baselibrary/blocksjournal.h"
#include "baselibrary/bplustree.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace {

using Quarn::BPlusTree;

// A 24-byte record: KeyHash, an 8-byte identity and an 8-byte value.
class BenchKey : public BPlusTree::Key {
public:
    explicit BenchKey(std::uint64_t id) : mtHash{hashOf(id), 0}, mulId(id), mulValue(~id) {}

    static std::uint32_t hashOf(std::uint64_t id)
    {
        std::uint64_t x = id * 0x9E3779B97F4A7C15ull;
        x ^= x >> 29;
        return static_cast<std::uint32_t>(x >> 32);
    }

    void setHash(BPlusTree::KeyHash const& hash) override { mtHash = hash; }
    BPlusTree::KeyHash const& hash() const override { return mtHash; }
    unsigned size() const override { return 24; }
    bool save(BPlusTree::KeyData const& data) override
    {
        qToLittleEndian<quint32>(mtHash.hash, data.data);
        qToLittleEndian<quint32>(mtHash.sequence, data.data + 4);
        qToLittleEndian<quint64>(mulId, data.data + 8);
        qToLittleEndian<quint64>(mulValue, data.data + 16);
        return true;
    }
    bool restore(BPlusTree::KeyData const& data) override
    {
        if (data.size != 24)
            return false;
        mtHash.sequence = qFromLittleEndian<quint32>(data.data + 4);
        mulValue = qFromLittleEndian<quint64>(data.data + 16);
        return true;
    }
    bool equal(BPlusTree::KeyData const& data) const override
    {
        return data.size == 24 && qFromLittleEndian<quint64>(data.data + 8) == mulId;
    }

    std::uint64_t value() const { return mulValue; }

private:
    BPlusTree::KeyHash mtHash;
    std::uint64_t mulId;
    std::uint64_t mulValue;
};

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void report(char const* what, std::size_t count, double elapsed, BPlusTree const& tree)
{
    std::printf("%-34s %9zu in %7.2f s: %10.0f per second (block cache hits %llu, misses %llu)\n", what, count,
                elapsed, elapsed > 0 ? static_cast<double>(count) / elapsed : 0.0,
                static_cast<unsigned long long>(tree.cacheHits()), static_cast<unsigned long long>(tree.cacheMisses()));
}

bool insertAll(BPlusTree& tree, std::vector<std::uint64_t> const& ids, char const* what)
{
    auto start = std::chrono::steady_clock::now();
    for (std::uint64_t id : ids) {
        BenchKey key(id);
        if (!tree.insert(key)) {
            std::fprintf(stderr, "insert of %llu failed (%d)\n", static_cast<unsigned long long>(id),
                         static_cast<int>(tree.lastError()));
            return false;
        }
    }
    report(what, ids.size(), seconds(start), tree);
    return true;
}

bool lookUpAll(BPlusTree& tree, std::vector<std::uint64_t> const& ids, char const* what)
{
    auto start = std::chrono::steady_clock::now();
    for (std::uint64_t id : ids) {
        BenchKey key(id);
        if (!tree.find(key) || key.value() != ~id) {
            std::fprintf(stderr, "lookup of %llu failed\n", static_cast<unsigned long long>(id));
            return false;
        }
    }
    report(what, ids.size(), seconds(start), tree);
    return true;
}

enum JournalE { eNoJournal, eJournal };

// Inserts ids into a new tree at path, perBatch inserts to a batch of the
// tree's journal (or none); the rate in inserts per second, 0 on failure.
double journalRun(QString const& path, std::vector<std::uint64_t> const& ids, JournalE journal, std::size_t perBatch,
                  char const* what)
{
    BPlusTree tree(1024);
    bool const created = journal == eJournal ? tree.create(path, 4096) : tree.create(path, 4096, nullptr);
    if (!created) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(path));
        return 0;
    }
    auto start = std::chrono::steady_clock::now();
    std::size_t done = 0;
    while (done < ids.size()) {
        Quarn::BlocksJournal::Batch batch(tree.journal());
        std::size_t const end = std::min(ids.size(), done + perBatch);
        for (; done < end; ++done) {
            BenchKey key(ids[done]);
            if (!tree.insert(key)) {
                std::fprintf(stderr, "insert of %llu failed (%d)\n", static_cast<unsigned long long>(ids[done]),
                             static_cast<int>(tree.lastError()));
                return 0;
            }
        }
        if (!batch.end()) {
            std::fprintf(stderr, "batch failed\n");
            return 0;
        }
    }
    double const elapsed = seconds(start);
    report(what, ids.size(), elapsed, tree);
    tree.close();
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".free"));
    QFile::remove(path + QStringLiteral(".journal"));
    return elapsed > 0 ? static_cast<double>(ids.size()) / elapsed : 0.0;
}

// The same keys with and without the journal, perBatch inserts to a batch.
bool compareJournal(QString const& directory, std::vector<std::uint64_t> const& ids, std::size_t perBatch)
{
    QString const path = QDir(directory).filePath(QStringLiteral("bench-journal.tree"));
    char what[64];
    std::snprintf(what, sizeof what, "insert, journal, %zu per batch", perBatch);
    double const without = journalRun(path, ids, eNoJournal, perBatch, "insert, no journal");
    double const with = journalRun(path, ids, eJournal, perBatch, what);
    if (without == 0 || with == 0)
        return false;
    std::printf("%-34s %9.3f (journal / no journal)\n", "ratio", with / without);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t count = argc > 1 ? static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10)) : 1000000;
    QTemporaryDir temporary;
    QString directory = argc > 2 ? QString::fromLocal8Bit(argv[2]) : temporary.path();
    if (count == 0 || directory.isEmpty()) {
        std::fprintf(stderr, "usage: bplustree_bench [keys] [directory]\n");
        return 2;
    }

    std::vector<std::uint64_t> ids(count);
    std::iota(ids.begin(), ids.end(), std::uint64_t(1));
    std::mt19937_64 random(42);
    std::shuffle(ids.begin(), ids.end(), random);
    std::vector<std::uint64_t> lookups = ids;
    std::shuffle(lookups.begin(), lookups.end(), random);

    // Large enough to hold every block of the tree.
    unsigned const wholeTree = static_cast<unsigned>(std::max<std::size_t>(4096, count / 40));
    QString const coldPath = QDir(directory).filePath(QStringLiteral("bench-cold.tree"));
    QString const warmPath = QDir(directory).filePath(QStringLiteral("bench-warm.tree"));

    std::printf("B+ tree, 4096-byte blocks, %zu keys of 24 bytes in random order, no journal\n", count);
    {
        BPlusTree tree(1024);
        if (!tree.create(coldPath, 4096, nullptr) || !insertAll(tree, ids, "insert, cold cache (1024 blocks)"))
            return 1;
        tree.close();
    }
    {
        BPlusTree tree(wholeTree);
        if (!tree.create(warmPath, 4096, nullptr) || !insertAll(tree, ids, "insert, warm cache (whole tree)"))
            return 1;
        tree.close();
    }
    {
        BPlusTree tree(wholeTree);
        if (!tree.open(warmPath, nullptr))
            return 1;
        if (!lookUpAll(tree, lookups, "lookup, cold cache (first pass)"))
            return 1;
        if (!lookUpAll(tree, lookups, "lookup, warm cache (second pass)"))
            return 1;
        tree.close();
    }
    {
        BPlusTree tree(1024);
        if (!tree.open(coldPath, nullptr) || !lookUpAll(tree, lookups, "lookup, small cache (1024 blocks)"))
            return 1;
        tree.close();
    }

    auto prefix = [&ids](std::size_t n) {
        auto const end = ids.begin() + static_cast<std::ptrdiff_t>(std::min(n, ids.size()));
        return std::vector<std::uint64_t>(ids.begin(), end);
    };
    std::vector<std::uint64_t> const few = prefix(5000);
    std::vector<std::uint64_t> const many = prefix(200000);
    std::printf("\nJournal: %zu keys one insert per batch, %zu keys 1000 per batch, cache 1024 blocks, on the disk "
                "of %s\n",
                few.size(), many.size(), qPrintable(directory));
    if (!compareJournal(directory, few, 1) || !compareJournal(directory, many, 1000))
        return 1;
    return 0;
}
