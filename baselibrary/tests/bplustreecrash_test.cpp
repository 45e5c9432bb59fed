// A tree whose process dies in the middle of an operation: a child process
// runs inserts, updates and removes that split and merge nodes and is killed
// at each write the journal makes; the tree reopened afterwards holds exactly
// the records of the operations before the kill (and of the one in flight,
// when it got through), in one ordered leaf chain, and every block of the file
// is a node, the header, the control block or on the free list, exactly once.

#include "baselibrary/blocksjournal.h"
#include "baselibrary/bplustree.h"
#include "baselibrary/tests/bplustreetesthelpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <cstdint>
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using Quarn::BlocksJournal;
using Quarn::BPlusTree;
using QuarnTest::KeyHash;
using QuarnTest::le32;
using QuarnTest::le64;
using QuarnTest::Record;
using QuarnTest::TreeImage;

namespace {

constexpr unsigned BLOCK_SIZE = 256;

// One step of the script the child runs.
struct Step {
    enum KindE { eInsert, eUpdate, eRemove } meKind;
    std::uint32_t muiId;
};

// Ids are their own hashes; values are 40 bytes, so a 224-byte leaf holds
// three records.
QByteArray valueOf(std::uint32_t id, unsigned version)
{
    QByteArray value(40, '\0');
    for (qsizetype i = 0; i < value.size(); ++i)
        value[i] = static_cast<char>(id * 7 + version * 13 + static_cast<unsigned>(i));
    return value;
}

using Model = std::map<std::uint32_t, QByteArray>;

// The script over a two-level tree whose root is full: inserts into one leaf
// (a leaf split that splits the root too), an update, then removals at the
// left end (leaf merges, an internal merge and the collapse of the root).
std::vector<Step> script()
{
    std::vector<Step> steps;
    for (std::uint32_t id : {151u, 152u, 153u})
        steps.push_back(Step{Step::eInsert, id});
    steps.push_back(Step{Step::eUpdate, 200});
    for (std::uint32_t id : {10u, 20u, 30u, 40u})
        steps.push_back(Step{Step::eRemove, id});
    return steps;
}

Model initialModel()
{
    Model model;
    for (std::uint32_t id = 10; id <= 280; id += 10)
        model[id] = valueOf(id, 0);
    return model;
}

// The models after each prefix of the script: models[j] after j steps.
std::vector<Model> models()
{
    std::vector<Model> result{initialModel()};
    for (Step const& step : script()) {
        Model next = result.back();
        if (step.meKind == Step::eInsert)
            next[step.muiId] = valueOf(step.muiId, 0);
        else if (step.meKind == Step::eUpdate)
            next[step.muiId] = valueOf(step.muiId, 1);
        else
            next.erase(step.muiId);
        result.push_back(next);
    }
    return result;
}

bool runStep(BPlusTree& tree, Step const& step)
{
    if (step.meKind == Step::eInsert) {
        Record record(step.muiId, step.muiId, valueOf(step.muiId, 0));
        return tree.insert(record);
    }
    Record found(step.muiId, step.muiId);
    if (!tree.find(found))
        return false;
    if (step.meKind == Step::eUpdate) {
        found.setValue(valueOf(step.muiId, 1));
        return tree.update(found);
    }
    return tree.remove(found);
}

// The write hook of the child: counts the journal's writes and kills the
// process after the chosen one, or halfway through it.
unsigned gWrites = 0;
unsigned gKillAt = 0;
bool gTear = false;

unsigned countingHook(BlocksJournal::WriteE, unsigned bytes, bool written)
{
    if (!written)
        ++gWrites;
    return bytes;
}

unsigned killingHook(BlocksJournal::WriteE, unsigned bytes, bool written)
{
    if (!written) {
        ++gWrites;
        return gWrites == gKillAt && gTear ? bytes / 2 : bytes;
    }
    if (gWrites == gKillAt)
        ::raise(SIGKILL);
    return bytes;
}

class BPlusTreeCrashTest : public ::testing::Test {
protected:
    BPlusTreeCrashTest() : moDir(QuarnTest::scratchTemplate("treecrash")) {}

    QString original() const { return moDir.filePath(QStringLiteral("original/tree")); }
    QString work() const { return moDir.filePath(QStringLiteral("work/tree")); }

    void SetUp() override
    {
        ASSERT_TRUE(QDir(moDir.path()).mkpath(QStringLiteral("original")));
        BPlusTree tree;
        ASSERT_TRUE(tree.create(original(), BLOCK_SIZE));
        for (auto const& entry : initialModel()) {
            Record record(entry.first, entry.first, entry.second);
            ASSERT_TRUE(tree.insert(record));
        }
        ASSERT_TRUE(tree.close());
    }

    // A fresh copy of the original tree, its free list and its journal.
    void restore() const
    {
        QDir(moDir.filePath(QStringLiteral("work"))).removeRecursively();
        ASSERT_TRUE(QDir(moDir.path()).mkpath(QStringLiteral("work")));
        for (char const* suffix : {"", ".free", ".journal"}) {
            QString const from = original() + QString::fromLatin1(suffix);
            ASSERT_TRUE(QFile::copy(from, work() + QString::fromLatin1(suffix))) << from.toStdString();
        }
    }

    // Runs the script in a child killed at write killAt (torn, when tear is
    // set); the steps it saw succeed come back through a pipe.
    unsigned runKilled(unsigned killAt, bool tear, bool& killed) const
    {
        std::vector<Step> const steps = script();
        int acks[2];
        EXPECT_EQ(::pipe(acks), 0);
        pid_t const child = ::fork();
        if (child == 0) {
            ::close(acks[0]);
            BPlusTree tree;
            if (!tree.open(work()))
                ::_exit(3);
            gWrites = 0;
            gKillAt = killAt;
            gTear = tear;
            BlocksJournal::setWriteHook(killingHook);
            for (Step const& step : steps) {
                if (!runStep(tree, step))
                    ::_exit(4);
                char const ack = 1;
                if (::write(acks[1], &ack, 1) != 1)
                    ::_exit(5);
            }
            ::_exit(0);
        }
        ::close(acks[1]);
        unsigned acknowledged = 0;
        char buffer[64];
        for (;;) {
            ssize_t const got = ::read(acks[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            acknowledged += static_cast<unsigned>(got);
        }
        ::close(acks[0]);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!killed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        }
        return acknowledged;
    }

    // The records of the tree file, from its leaf chain; checks the chain
    // against the tree's order and that every block is used exactly once.
    Model contents(QString const& path) const
    {
        TreeImage const image = TreeImage::read(path);
        if (::testing::Test::HasFatalFailure())
            return {};
        Model found;
        KeyHash previous{0, 0};
        for (std::size_t i = 0; i < image.leavesInTreeOrder.size(); ++i) {
            auto const& leaf = image.leavesInTreeOrder[i];
            std::uint64_t const next =
                i + 1 < image.leavesInTreeOrder.size() ? image.leavesInTreeOrder[i + 1].number : 0;
            EXPECT_EQ(leaf.next, next) << "the leaf chain follows the tree order";
            for (std::size_t e = 0; e < leaf.keys.size(); ++e) {
                EXPECT_TRUE(previous < leaf.keys[e]) << "keys ascend along the chain";
                previous = leaf.keys[e];
                std::uint32_t const id = le32(leaf.records[e], 8);
                EXPECT_EQ(leaf.keys[e].hash, id);
                EXPECT_TRUE(found.emplace(id, leaf.records[e].mid(12)).second) << "record " << id << " twice";
            }
        }
        // Block 0 (control), the header, the nodes and the free list cover
        // every block the file has handed out, each once.
        std::vector<char> uses(image.total, 0);
        auto use = [&uses](std::uint64_t number) {
            EXPECT_LT(number, uses.size()) << "block beyond the file's count";
            if (number < uses.size())
                ++uses[number];
        };
        for (std::uint64_t number : QuarnTest::freeListOf(path))
            use(number);
        use(0);
        use(1);
        for (std::uint64_t number : image.nodes)
            use(number);
        for (std::uint64_t number = 0; number < uses.size(); ++number) {
            EXPECT_EQ(uses[number], 1) << "block " << number << " (free list, nodes, header and control block)";
            if (uses[number] != 1)
                break;
        }
        return found;
    }

    QTemporaryDir moDir;
};

} // namespace

TEST_F(BPlusTreeCrashTest, AKillAtAnyWriteLeavesTheTreeOfSomeWholeOperation)
{
    std::vector<Model> const expected = models();
    std::vector<Step> const steps = script();

    // A run to its end counts the writes and shows that the script splits
    // and merges: leaves split and the root with them (the tree grows a
    // level), then leaves and internal nodes merge and the root collapses.
    restore();
    unsigned writes = 0;
    {
        BPlusTree tree;
        ASSERT_TRUE(tree.open(work()));
        TreeImage const before = TreeImage::read(work());
        gWrites = 0;
        BlocksJournal::setWriteHook(countingHook);
        std::size_t mostLeaves = 0;
        unsigned mostDepth = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            ASSERT_TRUE(runStep(tree, steps[i])) << i;
            TreeImage const image = TreeImage::read(work());
            mostLeaves = std::max(mostLeaves, image.leavesInTreeOrder.size());
            mostDepth = std::max(mostDepth, image.depth);
        }
        BlocksJournal::setWriteHook(nullptr);
        writes = gWrites;
        ASSERT_TRUE(tree.close());
        TreeImage const after = TreeImage::read(work());
        EXPECT_GT(mostLeaves, before.leavesInTreeOrder.size()) << "leaves split";
        EXPECT_GT(mostDepth, before.depth) << "the root split";
        EXPECT_LT(after.leavesInTreeOrder.size(), mostLeaves) << "leaves merged";
        EXPECT_LT(after.depth, mostDepth) << "the root collapsed";
        EXPECT_EQ(contents(work()), expected.back());
    }
    ASSERT_GT(writes, 3 * steps.size());

    for (bool tear : {false, true}) {
        for (unsigned k = 1; k <= writes; ++k) {
            SCOPED_TRACE(::testing::Message() << "killed " << (tear ? "inside" : "after") << " write " << k);
            restore();
            bool killed = false;
            unsigned const acknowledged = runKilled(k, tear, killed);
            ASSERT_TRUE(killed);
            ASSERT_LT(acknowledged, steps.size());

            BPlusTree tree;
            ASSERT_TRUE(tree.open(work())) << "the journal's batch is replayed or dropped";
            for (auto const& entry : expected[acknowledged]) {
                if (steps[acknowledged].muiId == entry.first)
                    continue; // the step in flight may or may not have happened
                Record record(entry.first, entry.first);
                ASSERT_TRUE(tree.find(record)) << "acknowledged record " << entry.first;
                EXPECT_EQ(record.value(), entry.second) << entry.first;
            }
            ASSERT_TRUE(tree.close());
            Model const found = contents(work());
            ASSERT_FALSE(::testing::Test::HasFailure());
            EXPECT_TRUE(found == expected[acknowledged] || found == expected[acknowledged + 1])
                << "the tree is the one before or after the step in flight";

            // The tree goes on working from there.
            ASSERT_TRUE(tree.open(work()));
            std::size_t const resume = found == expected[acknowledged] ? acknowledged : acknowledged + 1;
            for (std::size_t i = resume; i < steps.size(); ++i)
                ASSERT_TRUE(runStep(tree, steps[i])) << "step " << i;
            ASSERT_TRUE(tree.close());
            EXPECT_EQ(contents(work()), expected.back());
        }
    }
}
