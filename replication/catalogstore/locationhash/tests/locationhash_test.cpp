// The cloud location map over a home of this process: its file format byte
// for byte, allocation, reloads, unreadable entries, the index bound, and two
// processes of this program creating locations on one file at once.

#include "replication/catalogstore/locationhash/locationhash.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/xmllist.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

using Quarn::XmlList;

namespace {

// A file that cannot be opened reads as an empty array, so a missing and an empty file look alike
// here.
QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only when every byte was accepted. The destructor closes the file, so the text is out
// before the caller opens a map on it.
bool writeAll(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The writer's form of one item: a single value or the start of a list.
QByteArray single(int depth, char const* name, char const* type, QByteArray const& value)
{
    // Four spaces a level: depth 2 indents the item by 8 and its value line by 12.
    QByteArray const indent(depth * 4, ' ');
    return indent + "<item name=\"" + name + "\" argtype=\"single\">\n" + indent + "    <value type=\"" + type +
           "\">" + value + "</value>\n" + indent + "</item>\n";
}

// The values stand in the order create() sets them, Index first and then what toXml adds. The item
// name can be varied because load() goes by an item's type, not its name.
QByteArray entryText(unsigned index, char const* cloud, char const* app, char const* name = "LocationEntry")
{
    return QByteArray("    <item name=\"") + name + "\" argtype=\"list\">\n" +
           single(2, "Index", "uint32", QByteArray::number(index)) + single(2, "cloud", "string", cloud) +
           single(2, "cloudApp", "string", app) + "    </item>\n";
}

// Fits lists with entries only; an empty list is written in the short form, as the first test
// expects.
QByteArray fileText(QByteArray const& entries)
{
    return "<quarnxmllist>\n" + entries + "</quarnxmllist>\n";
}

// A home whose catalogue store saves directory holds the map.
class LocationHashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A child of the race test runs in its parent's home.
        if (qgetenv("LOCATIONHASH_RACE_KEY").isEmpty()) {
            // The variables are set before FixedPath is initialised below, so that the paths
            // resolve inside the temporary directory.
            sDir = new QTemporaryDir();
            QDir().mkpath(sDir->path() + QStringLiteral("/home"));
            qputenv("QUARN_HOME", (sDir->path() + QStringLiteral("/home")).toUtf8());
            qputenv("QUARN_REGISTRY", (sDir->path() + QStringLiteral("/registry.cfg")).toUtf8());
            qputenv("QUARN_REPOSITORY", (sDir->path() + QStringLiteral("/repository")).toUtf8());
            qputenv("QUARN_CATALOG_STORE", (sDir->path() + QStringLiteral("/catalog")).toUtf8());
        }
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
    }
    static void TearDownTestSuite()
    {
        // In a child of the race test sDir is still null and the delete does nothing, so the
        // parent's home outlives the child.
        delete sDir;
        sDir = nullptr;
    }
    void SetUp() override
    {
        // A removal here could wipe the entry the other child has just written.
        if (!qgetenv("LOCATIONHASH_RACE_KEY").isEmpty())
            return;
        // Each test starts without a map file, so the constructor creates an empty one unless the
        // test writes its own first.
        QFile::remove(path());
        QFile::remove(path() + QStringLiteral(".lock"));
    }
    static QString path() { return Quarn::FixedPath::catalogStoreSaves() + QStringLiteral("/cloudlocationmap.cfg"); }

    static inline QTemporaryDir* sDir = nullptr;
};

TEST_F(LocationHashTest, AFreshSystemGetsAnEmptyFileThenOneEntryWithIndexOne)
{
    CloudLocationHash map(CLOUD_LOCATION_MAP);
    EXPECT_EQ(map.path(), path());
    // The constructor alone has written this, before any create().
    EXPECT_EQ(readAll(path()), QByteArray("<quarnxmllist/>\n"));
    // index() misses even after its reload, so create() goes on to allocate under the lock; with
    // no entries the search for the largest index stays at its start value, 1.
    EXPECT_EQ(map.create(CloudLocation(QStringLiteral("nirvanix"), QStringLiteral("Backup")), false), 1u);
    EXPECT_EQ(readAll(path()), fileText(entryText(1, "nirvanix", "Backup")));
    unsigned index = 0;
    EXPECT_TRUE(map.index(index, CloudLocation(QStringLiteral("nirvanix"), QStringLiteral("Backup")), false));
    EXPECT_EQ(index, 1u);
    CloudLocation found;
    EXPECT_TRUE(map.location(found, 1));
    EXPECT_EQ(found.cloud(), QStringLiteral("nirvanix"));
    EXPECT_EQ(found.application(), QStringLiteral("Backup"));
    // The location type sits above the 24 index bits: 0x01 in the top byte, 000005 below.
    EXPECT_EQ(cloudLocationId(5), 0x01000005u);
}

TEST_F(LocationHashTest, ANewLocationTakesTheLargestIndexPlusOneAndAKnownOneWritesNothing)
{
    // The gap is deliberate: the next index must be 7 + 1 = 8, neither the free 3 nor the entry
    // count plus one, 4.
    QByteArray const entries = entryText(1, "a", "x") + entryText(2, "b", "y") + entryText(7, "c", "z");
    ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::catalogStoreSaves()));
    ASSERT_TRUE(writeAll(path(), fileText(entries)));
    CloudLocationHash map(CLOUD_LOCATION_MAP);
    // A known key returns through index() at the top of create(), before the lock and the save.
    EXPECT_EQ(map.create(CloudLocation(QStringLiteral("b"), QStringLiteral("y")), false), 2u);
    EXPECT_EQ(readAll(path()), fileText(entries));
    // Names that differ only in letter case are one location.
    EXPECT_EQ(map.create(CloudLocation(QStringLiteral("C"), QStringLiteral("Z")), false), 7u);
    EXPECT_EQ(readAll(path()), fileText(entries));
    EXPECT_EQ(map.create(CloudLocation(QStringLiteral("d"), QStringLiteral("w")), false), 8u);
    EXPECT_EQ(readAll(path()), fileText(entries + entryText(8, "d", "w")));
    // contains() looks at the tables only; the re-read that ends create() has already put the new
    // pair there.
    EXPECT_TRUE(map.contains(CloudLocation(QStringLiteral("D"), QStringLiteral("W"))));
    EXPECT_EQ(map.value(CloudLocation(QStringLiteral("d"), QStringLiteral("w"))), 8u);
    // 0 stands for an unknown key, which is why allocation starts at 1.
    EXPECT_EQ(map.value(CloudLocation(QStringLiteral("e"), QStringLiteral("w"))), 0u);
}

TEST_F(LocationHashTest, AMapWithEntriesCreatesNothingThroughIndex)
{
    ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::catalogStoreSaves()));
    ASSERT_TRUE(writeAll(path(), fileText(entryText(3, "a", "x"))));
    CloudLocationHash map(CLOUD_LOCATION_MAP);
    // 99 is a marker: a failed index() must leave its output argument alone.
    unsigned index = 99;
    // Asking for creation is not enough: this map's load found an entry, so mbCreate stayed false.
    EXPECT_FALSE(map.index(index, CloudLocation(QStringLiteral("n"), QStringLiteral("m")), true));
    EXPECT_EQ(index, 99u);
    EXPECT_EQ(readAll(path()), fileText(entryText(3, "a", "x")));

    // An empty map at load time allocates through index when asked to.
    QFile::remove(path());
    // The constructor makes the file anew, and its load finds a valid empty list, which sets
    // mbCreate.
    CloudLocationHash fresh(CLOUD_LOCATION_MAP);
    EXPECT_TRUE(fresh.index(index, CloudLocation(QStringLiteral("n"), QStringLiteral("m")), true));
    EXPECT_EQ(index, 1u);
    // It stays allowed to, though the file now has an entry.
    EXPECT_TRUE(fresh.index(index, CloudLocation(QStringLiteral("o"), QStringLiteral("p")), true));
    // mbCreate is never cleared, so the second key goes through create() as well and gets 1 + 1.
    EXPECT_EQ(index, 2u);
}

TEST_F(LocationHashTest, AMissReloadsTheFileOnceForKeysAndIndexes)
{
    // Both maps are opened while the file is empty, so neither learns of the other's entries
    // except by a reload.
    CloudLocationHash first(CLOUD_LOCATION_MAP);
    CloudLocationHash second(CLOUD_LOCATION_MAP);
    ASSERT_EQ(first.create(CloudLocation(QStringLiteral("a"), QStringLiteral("x")), false), 1u);
    // contains() never reloads; the index() call below misses, reads the file again and finds the
    // key.
    EXPECT_FALSE(second.contains(CloudLocation(QStringLiteral("a"), QStringLiteral("x"))));
    unsigned index = 0;
    EXPECT_TRUE(second.index(index, CloudLocation(QStringLiteral("a"), QStringLiteral("x")), false));
    EXPECT_EQ(index, 1u);
    ASSERT_EQ(first.create(CloudLocation(QStringLiteral("b"), QStringLiteral("y")), false), 2u);
    CloudLocation found;
    // The second map's tables still end at index 1, so looking up 2 forces the reload.
    EXPECT_TRUE(second.location(found, 2));
    EXPECT_EQ(found.key(), QStringLiteral("b,y"));
    // The second map allocates after what the first has written.
    EXPECT_EQ(second.create(CloudLocation(QStringLiteral("c"), QStringLiteral("z")), false), 3u);
    // Index 4 is missing even after the reload, and a failed location() leaves the key from the
    // earlier look-up in place.
    EXPECT_FALSE(second.location(found, 4));
    EXPECT_EQ(found.key(), QStringLiteral("b,y"));
}

TEST_F(LocationHashTest, UnreadableEntriesAreSkippedAndTheRestLoads)
{
    // Four items: a list without an Index, a list with Index 4 but no cloud, a single value, and a
    // complete entry under another item name. Only the last one gets into the tables.
    QByteArray const text =
        fileText(QByteArray("    <item name=\"LocationEntry\" argtype=\"list\">\n") +
                 single(2, "cloud", "string", "noindex") + single(2, "cloudApp", "string", "x") + "    </item>\n" +
                 "    <item name=\"LocationEntry\" argtype=\"list\">\n" + single(2, "Index", "uint32", "4") +
                 single(2, "cloudApp", "string", "x") + "    </item>\n" + single(1, "Other", "string", "not a list") +
                 entryText(5, "good", "app", "AnyName"));
    ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::catalogStoreSaves()));
    ASSERT_TRUE(writeAll(path(), text));
    CloudLocationHash map(CLOUD_LOCATION_MAP);
    EXPECT_EQ(map.value(CloudLocation(QStringLiteral("good"), QStringLiteral("app"))), 5u);
    CloudLocation found;
    // load() reads the Index of this entry but drops it when fromXml fails, so 4 names nothing.
    EXPECT_FALSE(map.location(found, 4));
    unsigned index = 0;
    // The file is not empty, so mbCreate is false and index() may not allocate, although it is
    // asked to.
    EXPECT_FALSE(map.index(index, CloudLocation(QStringLiteral("noindex"), QStringLiteral("x")), true));
    // The skipped entries' indexes do not count; the file keeps them.
    EXPECT_EQ(map.create(CloudLocation(QStringLiteral("new"), QStringLiteral("one")), false), 6u);
    // create() appends to the loaded list instead of rebuilding it from the tables, so items that
    // load() skipped are written back.
    EXPECT_TRUE(readAll(path()).contains("noindex"));
}

TEST_F(LocationHashTest, NoIndexAboveTwentyFourBitsAndNoWriteOverABrokenFile)
{
    ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::catalogStoreSaves()));
    // 16777214 is two below 2^24. The next index, 16777215, is the last that fits in 24 bits; the
    // one after would be 16777216, and create() returns 0 before it touches the list or the file.
    ASSERT_TRUE(writeAll(path(), fileText(entryText(16777214, "a", "x"))));
    CloudLocationHash map(CLOUD_LOCATION_MAP);
    EXPECT_EQ(map.create(CloudLocation(QStringLiteral("b"), QStringLiteral("y")), false), 16777215u);
    QByteArray const full = readAll(path());
    EXPECT_EQ(map.create(CloudLocation(QStringLiteral("c"), QStringLiteral("z")), false), 0u);
    EXPECT_EQ(readAll(path()), full);

    // The file exists, so the constructor does not replace it, but the cut-off XML leaves the list
    // invalid, and create() gives up before it allocates.
    ASSERT_TRUE(writeAll(path(), "<quarnxmllist><item name="));
    CloudLocationHash broken(CLOUD_LOCATION_MAP);
    EXPECT_EQ(broken.create(CloudLocation(QStringLiteral("c"), QStringLiteral("z")), false), 0u);
    EXPECT_EQ(readAll(path()), QByteArray("<quarnxmllist><item name="));
}

// One side of the race: waits for a line on standard input, creates its
// location and prints the index.
TEST_F(LocationHashTest, RaceChild)
{
    // In an ordinary run the variable is unset and the test is skipped; otherwise it would block
    // on standard input.
    QByteArray const key = qgetenv("LOCATIONHASH_RACE_KEY");
    if (key.isEmpty())
        GTEST_SKIP() << "Run by the race test only";
    // Opened before the wait, so this map's first load does not include what is created after the
    // signal.
    CloudLocationHash map(CLOUD_LOCATION_MAP);
    std::string line;
    std::getline(std::cin, line);
    unsigned const index = map.create(CloudLocation(QString::fromUtf8(key), QStringLiteral("app")), false);
    // The word in front lets the parent find the number among the test framework's own output.
    std::printf("index %u\n", index);
    std::fflush(stdout);
}

TEST_F(LocationHashTest, TwoProcessesCreatingAtOnceGetDifferentIndexes)
{
    // A child carries the variable and so can never start children of its own.
    if (!qgetenv("LOCATIONHASH_RACE_KEY").isEmpty())
        GTEST_SKIP();
    // One round may miss the critical overlap of the two creates, hence several, each beginning
    // without a map file.
    for (int round = 0; round < 10; ++round) {
        QFile::remove(path());
        std::unique_ptr<QProcess> children[2];
        for (int side = 0; side < 2; ++side) {
            children[side] = std::make_unique<QProcess>();
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // The keys must differ, cloud0 and cloud1: for one shared key both sides would rightly
            // get the same index.
            environment.insert(QStringLiteral("LOCATIONHASH_RACE_KEY"), QStringLiteral("cloud%1").arg(side));
            children[side]->setProcessEnvironment(environment);
            // The link is resolved in the new process before it loads a program, when it still
            // names this test binary; the filter then runs the child's side alone.
            children[side]->start(QStringLiteral("/proc/self/exe"),
                                  {QStringLiteral("--gtest_filter=LocationHashTest.RaceChild")});
            ASSERT_TRUE(children[side]->waitForStarted(30000));
        }
        // Both have opened the map before either is told to go.
        for (auto& child : children) {
            child->write("go\n");
            // Closing the channel gives the child an end of input after the line, so its getline
            // cannot wait for more.
            child->closeWriteChannel();
        }
        unsigned indexes[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
            ASSERT_TRUE(children[side]->waitForFinished(60000));
            QByteArray const output = children[side]->readAllStandardOutput();
            qsizetype const at = output.indexOf("index ");
            ASSERT_GE(at, 0) << output.toStdString();
            // With "index 2" found at 10 and the newline at 17, the number starts at 16 and is 17
            // - 10 - 6 = 1 character long. Text that is no number turns into 0, which the checks
            // below refuse.
            indexes[side] = output.mid(at + 6, output.indexOf('\n', at) - at - 6).toUInt();
        }
        EXPECT_NE(indexes[0], 0u) << round;
        EXPECT_NE(indexes[1], 0u) << round;
        EXPECT_NE(indexes[0], indexes[1]) << round;
        // A new map reads what is on disk: had one child's save overwritten the other's entry,
        // value() would give 0 for the lost key.
        CloudLocationHash map(CLOUD_LOCATION_MAP);
        EXPECT_EQ(map.value(CloudLocation(QStringLiteral("cloud0"), QStringLiteral("app"))), indexes[0]);
        EXPECT_EQ(map.value(CloudLocation(QStringLiteral("cloud1"), QStringLiteral("app"))), indexes[1]);
    }
}

} // namespace
