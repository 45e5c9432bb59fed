/*
 * Tests the generator at three levels: the random source and the weighted list alone, a DataMaker
 * driven inside the test process, and the built program started with various arguments. The
 * in-process tests share a fixture whose configure() writes a configuration to a temporary folder
 * and reads it into a new DataMaker. After that, prepare() comes before single perform() calls,
 * while run() prepares by itself. Results are checked against the lists and statistics, the text
 * on the output stream and the files on disk.
 */
#include "test/datamaker/datamaker.h"

#include "cli/common/tests/toolrun.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sstream>

#include <unistd.h>

using Quarn::DataMaker::DataMaker;
using Quarn::DataMaker::FileEntry;
using Quarn::DataMaker::FileType;
using Quarn::DataMaker::RandomSource;
using Quarn::DataMaker::WeightedList;

namespace {

// The path of the program to start comes from a build definition, which has to be a string literal
// for QStringLiteral to accept it.
QString const PROGRAM = QStringLiteral(QUARN_DATAMAKER);

// Returns void because ASSERT_TRUE needs that. A failed open leaves only this helper, and the
// calling test goes on with its failure recorded.
void writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The destructor of `file` flushes and closes on return, so the bytes are on disk before a
    // generator reads them.
    file.write(bytes);
}

// Builds one configuration element as text. Nothing is escaped, so a value must not hold
// characters that XML reserves, such as & or <.
QByteArray option(char const* type, char const* variable, QByteArray const& value)
{
    // The first operand has to be a QByteArray: the chain of + then joins text, where two plain
    // literals would not compile.
    return QByteArray("<option type=\"") + type + "\" variable=\"" + variable + "\">" + value + "</option>";
}

// The operations of a run, one option per weight: every weight 0 except
// those given.
QByteArray weights(std::initializer_list<std::pair<char const*, int>> given)
{
    // The spelling has to match the configuration variables. A name in `given` that is not in this
    // table is passed over without a message.
    char const* const names[] = {"CREATE_PATH", "RENAME_PATH", "REMOVE_PATH", "CREATE_FILE", "RENAME_FILE", "REMOVE_FILE",
                                 "GROW_FILE",   "SHRINK_FILE", "OPEN_FILE",   "CLOSE_FILE",  "SLEEP"};
    QByteArray out;
    for (char const* name : names) {
        int weight = 0;
        for (auto const& entry : given) {
            // Wrapping one side in QByteArray compares the characters, not the addresses of the
            // two literals. If a name is given twice, the last weight wins.
            if (QByteArray(entry.first) == name)
                weight = entry.second;
        }
        // The zeros are written out as well, because leaving a variable out would keep its
        // default, which is 200 for GROW_FILE.
        out += option("int", name, QByteArray::number(weight));
    }
    return out;
}

// A generator configured from the text of a configuration file.
class DataMakerTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp() keeps the test body from running, so no test works without its
    // temporary folder.
    void SetUp() override { ASSERT_TRUE(moDir.isValid()); }

    // Gives the path only. Tests that create files without creating a directory first call
    // mkpath() on it themselves.
    QString tree() const { return moDir.filePath(QStringLiteral("tree")); }

    // Reads `body` inside <config>; the tree lies in the test's folder.
    void configure(QByteArray const& body)
    {
        QString const path = moDir.filePath(QStringLiteral("datamaker.xml"));
        writeFile(path, "<config>" + option("string", "TestDirectory", QFile::encodeName(tree())) + body + "</config>");
        // Emptied before the new generator reads, so that a test calling configure() several times
        // sees the lines of the latest configuration only. The error stream keeps its text.
        moOut.str(std::string());
        mpoMaker.reset(new DataMaker(moOut, moError));
        // A configuration with unknown variables or bad types still has to give eContinue here;
        // those cases are reported on the output stream.
        ASSERT_EQ(mpoMaker->readConfiguration(path), DataMaker::eContinue) << moError.str();
    }

    QTemporaryDir moDir;
    std::ostringstream moOut;
    std::ostringstream moError;
    // Declared last and so destroyed first: the generator holds references to both streams and may
    // have files open in the temporary folder, which is removed after it.
    std::unique_ptr<DataMaker> mpoMaker;
};

// Names (relative to the root) and sizes of everything under root.
QStringList listing(QString const& root)
{
    QStringList out;
    // Hidden entries are included, so a stray file of that kind would also show up as a difference
    // between two trees.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        QFileInfo const info = it.fileInfo();
        // Directories end in a slash and files carry their size, as in "DIR_1/" and "DIR_1/FILE_2
        // 4096", so a changed size makes two listings differ.
        out << QDir(root).relativeFilePath(info.filePath()) +
                   (info.isDir() ? QStringLiteral("/") : QStringLiteral(" %1").arg(info.size()));
    }
    // QDirIterator promises no order, so two equal trees could otherwise give different lists.
    out.sort();
    return out;
}

// The operation lines of a program's output, with the tree's root made "@".
QStringList operationLines(QByteArray const& output, QString const& root)
{
    QStringList out;
    for (QString line : QString::fromUtf8(output).split(QLatin1Char('\n'))) {
        // These lines differ between two equal runs, through timings or the name of the
        // configuration file, or are not operations at all.
        if (line.startsWith(QStringLiteral("Files:")) || line.startsWith(QStringLiteral("Running time:")) ||
            line.startsWith(QStringLiteral("---")) || line.startsWith(QStringLiteral("Using config file:")) ||
            line.startsWith(QStringLiteral("Set string")))
            continue;
        // `line` is a copy because replace() changes it in place. With "@" for the root, runs in
        // different folders give comparable paths.
        out << line.replace(root, QStringLiteral("@"));
    }
    return out;
}

} // namespace

// The expected values are fixed numbers, so a change to the constants or the shift shows up here.
// For seed 10 the first state is 10 * 214013 + 2531011 = 4671141, and shifted right by 16 bits
// that is 71.
TEST(RandomSourceTest, TheFifteenBitGeneratorGivesItsSequenceForSeedTen)
{
    RandomSource random(10);
    unsigned const expected[] = {71, 16899, 3272, 13694, 13697, 18296, 6722, 3012};
    for (unsigned value : expected)
        EXPECT_EQ(random.next(), value);

    // A value in a range is r / 32768 of it, truncated.
    RandomSource ranged(10);
    std::ostringstream out;
    // The four draws are again 71, 16899, 3272 and 13694. The second gives 16899 / 32768 * 2 =
    // 1.03, so 1; the third gives 3272 / 32768 * 10 = 0.998, which truncates to 0 where rounding
    // would give 1.
    EXPECT_EQ(ranged.generate(32768, out), 71);
    EXPECT_EQ(ranged.generate(2, out), 1);
    EXPECT_EQ(ranged.generate(10, out), 0);
    // A range above 32768 stretches the draw: 13694 becomes 1794899967. The product fits the 53
    // bits of a double, so the comparison is exact.
    EXPECT_EQ(ranged.generate(4294967295u, out), std::int64_t(13694.0 / 32768 * 4294967295.0));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(ranged.generate(0, out), -1);
    EXPECT_EQ(out.str(), "RandomGenerate() invalid range 0\n");
    // A range of 0 is the caller's mistake and does not set the flag that ends a run.
    EXPECT_FALSE(ranged.failed());

    // The largest value of the generator stays inside every range.
    RandomSource large(10);
    // The highest possible draw gives 32767 / 32768 * 3 = 2.9999, which truncates to 2.
    for (int i = 0; i < 100000; ++i)
        ASSERT_LT(large.generate(3, out), 3);
}

TEST(WeightedListTest, RangesFollowTheWeightsAndAreLaidOutAgainAfterARemoval)
{
    WeightedList<int> list;
    EXPECT_EQ(list.add(1, 10), 0);
    EXPECT_EQ(list.add(2, 20), 1);
    EXPECT_EQ(list.add(3, 30), 2);
    EXPECT_EQ(list.total(), 60);
    // The third item starts where the first two end, at 10 + 20.
    EXPECT_EQ(list.range(2).miStart, 30);
    list.remove(0);
    ASSERT_EQ(list.count(), 2);
    // The former second item moves down to index 0, so an index kept from before a removal may
    // name another item. Its range now starts at 0 and the next one at 20.
    EXPECT_EQ(list.range(0).miWeight, 20);
    EXPECT_EQ(list.range(0).miStart, 0);
    EXPECT_EQ(list.range(1).miWeight, 30);
    EXPECT_EQ(list.range(1).miStart, 20);
    EXPECT_EQ(list.total(), 50);
    EXPECT_EQ(list.at(0), 2);
    // With two items left, index 2 is one past the end. Both this and -1 must leave the list as it
    // is.
    list.remove(2);
    list.remove(-1);
    EXPECT_EQ(list.count(), 2);
    EXPECT_EQ(list.total(), 50);
}

// Covers both halves of a draw: indexFor() turns a number into an item, and randomIndex() gets
// that number from the random source.
TEST(WeightedListTest, DrawsFallInTheRangeOfTheirItem)
{
    WeightedList<int> list;
    list.add(0, 1);
    list.add(1, 3);
    list.add(2, 0);
    struct DrawS {
        int miDraw;
        int miIndex;
    };
    // The weights 1, 3 and 0 give the first item the draw 0 and the second the draws 1 to 3. The
    // third has an empty range, so 4, the total, belongs to no item.
    for (DrawS const& draw : {DrawS{0, 0}, DrawS{1, 1}, DrawS{2, 1}, DrawS{3, 1}, DrawS{4, -1}, DrawS{-1, -1}})
        EXPECT_EQ(list.indexFor(draw.miDraw), draw.miIndex) << draw.miDraw;

    // Seed 10 draws 71, 16899, 3272, 13694: 0, 2, 0 and 1 of a total of 4.
    RandomSource random(10);
    std::ostringstream out;
    EXPECT_EQ(list.randomIndex(random, out), 0);
    EXPECT_EQ(list.randomIndex(random, out), 1);
    EXPECT_EQ(list.randomIndex(random, out), 0);
    EXPECT_EQ(list.randomIndex(random, out), 1);
    EXPECT_EQ(out.str(), "");

    // Nothing to draw: no draw is made.
    WeightedList<int> empty;
    // The list has an item, but its weight leaves the total at 0, which counts as nothing to draw.
    empty.add(7, 0);
    RandomSource untouched(10);
    EXPECT_EQ(empty.randomIndex(untouched, out), -1);
    // 71 is the first value for seed 10, so the call before took none. An extra draw would shift
    // all later choices of a run.
    EXPECT_EQ(untouched.next(), 71u);
}

TEST_F(DataMakerTest, OptionElementsSayWhatTheySet)
{
    struct CaseS {
        QByteArray mqOption;
        char const* mpcLine;
    };
    // Names are case-sensitive and looked up by type: "iterations" is unknown, and so is
    // "Iterations" given as a string. A missing type attribute counts as a bad type.
    CaseS const cases[] = {
        {option("int", "Iterations", "5000"), "Set int 'Iterations'=5000 "},
        {option("int", "iterations", "5000"), "Unknown int variable: 'iterations'"},
        {"<option variable=\"Iterations\">5</option>", "Bad type defined, needs to be string or int "},
        {option("float", "Iterations", "5"), "Bad type defined, needs to be string or int "},
        {option("string", "DirPrefix", "D"), "Set string 'DirPrefix'='D' "},
        {option("string", "Prefix", "D"), "Unknown string variable: 'Prefix'"},
        {option("int", "RandomSeed", "many"), "Set int 'RandomSeed'=many "},
        {option("string", "Iterations", "5"), "Unknown string variable: 'Iterations'"},
    };
    for (CaseS const& each : cases) {
        configure(each.mqOption);
        std::string const out = moOut.str();
        std::string const expected = std::string(each.mpcLine) + "\n";
        // The newline in front makes the text match a whole line. It relies on an earlier line,
        // which the TestDirectory option of configure() provides.
        EXPECT_NE(out.find("\n" + expected), std::string::npos) << out;
    }
    configure(option("int", "Iterations", "5000") + option("int", "RandomSeed", "many"));
    EXPECT_EQ(mpoMaker->integers().value(QStringLiteral("Iterations")), 5000);
    // The message repeats the text "many" as written, while the stored number is 0.
    EXPECT_EQ(mpoMaker->integers().value(QStringLiteral("RandomSeed")), 0);
    EXPECT_EQ(mpoMaker->integers().value(QStringLiteral("GROW_FILE")), 200);
    EXPECT_EQ(mpoMaker->strings().value(QStringLiteral("FilePrefix")), QStringLiteral("FILE_"));
    // The root of the tree, weight 100.
    ASSERT_EQ(mpoMaker->directories().count(), 1);
    EXPECT_EQ(mpoMaker->directories().at(0).msPath, tree());
    EXPECT_EQ(mpoMaker->directories().range(0).miWeight, 100);
}

TEST_F(DataMakerTest, FileTypesTakeTheirDefaults)
{
    // Without a filetype element one type is made up, and its values differ from those of an
    // element without attributes, which the second half checks.
    configure(QByteArray());
    EXPECT_NE(moOut.str().find("No file types specified - one standard default created\n"), std::string::npos);
    ASSERT_EQ(mpoMaker->fileTypes().count(), 1);
    EXPECT_EQ(mpoMaker->fileTypes().range(0).miWeight, 10);
    EXPECT_EQ(mpoMaker->fileTypes().at(0).miFlags, 0);
    EXPECT_EQ(mpoMaker->fileTypes().at(0).miBlockSize, 4096);
    EXPECT_EQ(mpoMaker->fileTypes().at(0).miMaxSize, 0);

    configure("<filetype/><filetype weight=\"3\" flags=\"1\" blocksize=\"512\" maxsize=\"9\"/>");
    EXPECT_NE(moOut.str().find("Add Filetype: flags=0 blocksize=1024 maxsize=1000000\n"
                               "Add Filetype: flags=1 blocksize=512 maxsize=9\n"),
              std::string::npos)
        << moOut.str();
    ASSERT_EQ(mpoMaker->fileTypes().count(), 2);
    // An element without a weight gets 1024, so beside a type of weight 3 it is drawn nearly
    // always.
    EXPECT_EQ(mpoMaker->fileTypes().range(0).miWeight, 1024);
    EXPECT_EQ(mpoMaker->fileTypes().range(1).miWeight, 3);
    EXPECT_EQ(mpoMaker->fileTypes().at(1).miBlockSize, 512);
}

TEST_F(DataMakerTest, NewDirectoriesWeighLessTheDeeperTheirParent)
{
    struct CaseS {
        int miParentDepth;
        int miWeight;
    };
    // The expected weights equal 70 less the cube of the parent's depth, with 1 as the floor.
    // Depth 3 gives 70 - 27 = 43 and depth 4 gives 70 - 64 = 6, while depth 5 would give -55 and
    // so becomes 1.
    for (CaseS const& each : {CaseS{0, 70}, CaseS{1, 69}, CaseS{2, 62}, CaseS{3, 43}, CaseS{4, 6}, CaseS{5, 1},
                              CaseS{7, 1}}) {
        configure(option("int", "LogOperations", "1"));
        // The root is the only directory and therefore the one drawn, so setting its depth stands
        // in for building a deep tree.
        mpoMaker->directories().at(0).miDepth = each.miParentDepth;
        mpoMaker->prepare();
        EXPECT_EQ(mpoMaker->perform(DataMaker::eCreatePath), DataMaker::eContinue);
        ASSERT_EQ(mpoMaker->directories().count(), 2);
        EXPECT_EQ(mpoMaker->directories().range(1).miWeight, each.miWeight);
        EXPECT_EQ(mpoMaker->directories().at(1).miDepth, each.miParentDepth + 1);
        EXPECT_EQ(mpoMaker->directories().at(0).miEntries, 1);
        // Each configure() makes a new generator whose name counter starts at 1, so the name is
        // DIR_1 in every round.
        QString const path = tree() + QStringLiteral("/DIR_1");
        EXPECT_TRUE(QFileInfo(path).isDir());
        EXPECT_NE(moOut.str().find(QStringLiteral("CREATE_DIR:%1 (%2) Weight: %3\n")
                                       .arg(path)
                                       .arg(each.miParentDepth + 1)
                                       .arg(each.miWeight)
                                       .toStdString()),
                  std::string::npos)
            << moOut.str();
        // Clears the disk for the next round, which uses the same path again and must not find the
        // directory already there.
        QDir(tree()).removeRecursively();
    }
}

TEST_F(DataMakerTest, AFixedBlockTypeThatStaysOpenGrowsByWholeBlocks)
{
    // Flags 3 is eFixedBlockSize (1) plus eAlwaysOpen (2).
    configure(option("int", "LogOperations", "1") + "<filetype flags=\"3\" blocksize=\"4096\"/>");
    ASSERT_TRUE(QDir().mkpath(tree()));
    mpoMaker->prepare();
    ASSERT_EQ(mpoMaker->perform(DataMaker::eCreateFile), DataMaker::eContinue);
    for (int i = 0; i < 5; ++i)
        mpoMaker->perform(DataMaker::eGrowFile);
    FileEntry const& file = mpoMaker->files().at(0);
    EXPECT_TRUE(file.mpoFile);
    EXPECT_EQ(file.miSize, 5 * 4096);
    // Read while the generator still has the file open, so the written blocks must reach the file
    // without waiting for a close.
    EXPECT_EQ(QFileInfo(file.msPath).size(), 5 * 4096);
    EXPECT_EQ(mpoMaker->statistics().miSpaceUsed, 5 * 4096);
    EXPECT_EQ(mpoMaker->statistics().miWriteOps, 5);
    std::string const out = moOut.str();
    EXPECT_EQ(out.find("Close file: "), std::string::npos) << out;
    EXPECT_NE(out.find("Fixed block size\nFile already open: "), std::string::npos) << out;
    EXPECT_NE(out.find("CREATE_FILE:" + tree().toStdString() + "/FILE_1 (1)\n"), std::string::npos) << out;
}

TEST_F(DataMakerTest, ShrinkingBelowTheBlockEmptiesTheFile)
{
    // eAlwaysOpen (2) matters here: the file stays open after its creation, and the test writes
    // through mpoFile directly.
    configure("<filetype flags=\"3\" blocksize=\"1024\"/>");
    ASSERT_TRUE(QDir().mkpath(tree()));
    mpoMaker->prepare();
    ASSERT_EQ(mpoMaker->perform(DataMaker::eCreateFile), DataMaker::eContinue);
    FileEntry& file = mpoMaker->files().at(0);
    ASSERT_TRUE(file.mpoFile->write(Quarn::Extent(QByteArray(100, 'x').constData(), 100)));
    // The write above went past the generator's own counting, so the size is set by hand to agree
    // with the disk.
    file.miSize = 100;
    // 300 stands for this file's 100 bytes and 200 of others. The shrink must take off the 100
    // bytes really freed, not the block of 1024, and must not reset the sum.
    mpoMaker->statistics().miSpaceUsed = 300;
    mpoMaker->perform(DataMaker::eShrinkFile);
    EXPECT_EQ(file.miSize, 0);
    EXPECT_EQ(mpoMaker->statistics().miSpaceUsed, 200);
    EXPECT_EQ(mpoMaker->statistics().miShrinks, 1);
    EXPECT_EQ(QFileInfo(file.msPath).size(), 0);
}

TEST_F(DataMakerTest, GrowingStopsOnlyAboveTheSpaceLimit)
{
    configure(option("int", "LogOperations", "1") + option("int", "MaxSpaceUsedMb", "1") +
              "<filetype flags=\"1\" blocksize=\"4096\"/>");
    ASSERT_TRUE(QDir().mkpath(tree()));
    mpoMaker->prepare();
    ASSERT_EQ(mpoMaker->perform(DataMaker::eCreateFile), DataMaker::eContinue);
    // Exactly 1 MiB, the limit itself, still allows a write. The next attempt starts from 1052672,
    // above the limit, and must write nothing.
    mpoMaker->statistics().miSpaceUsed = 1048576;
    mpoMaker->perform(DataMaker::eGrowFile);
    EXPECT_EQ(mpoMaker->statistics().miWriteOps, 1);
    EXPECT_EQ(mpoMaker->statistics().miSpaceUsed, 1048576 + 4096);
    // Drops the GROW_FILE line of the first call, so the search below sees the second call alone.
    moOut.str(std::string());
    mpoMaker->perform(DataMaker::eGrowFile);
    EXPECT_EQ(mpoMaker->statistics().miWriteOps, 1);
    std::string const out = moOut.str();
    EXPECT_EQ(out.find("GROW_FILE:"), std::string::npos) << out;
    // Without eAlwaysOpen the file may be closed or left open, so either line will do. One of them
    // must appear even when nothing was written.
    EXPECT_TRUE(out.find("Close file: ") != std::string::npos || out.find("Leave file open: ") != std::string::npos)
        << out;
}

TEST_F(DataMakerTest, WithoutRandomDataTheFilesHoldZeros)
{
    configure(option("int", "RandomData", "0") + "<filetype flags=\"3\" blocksize=\"8192\"/>");
    ASSERT_TRUE(QDir().mkpath(tree()));
    mpoMaker->prepare();
    ASSERT_EQ(mpoMaker->perform(DataMaker::eCreateFile), DataMaker::eContinue);
    mpoMaker->perform(DataMaker::eGrowFile);
    mpoMaker->perform(DataMaker::eGrowFile);
    QFile file(mpoMaker->files().at(0).msPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Two fixed blocks of 8192 bytes, read back through a second handle while the generator keeps
    // its own.
    EXPECT_EQ(file.readAll(), QByteArray(16384, '\0'));
}

// With no type to draw, creating a file does nothing and the run goes on: no entry, no count and
// no file on disk.
TEST_F(DataMakerTest, FileTypesThatWeighNothingCreateNoFile)
{
    configure("<filetype weight=\"0\"/>");
    ASSERT_TRUE(QDir().mkpath(tree()));
    mpoMaker->prepare();
    EXPECT_EQ(mpoMaker->perform(DataMaker::eCreateFile), DataMaker::eContinue);
    EXPECT_EQ(mpoMaker->files().count(), 0);
    EXPECT_EQ(mpoMaker->statistics().miFiles, 0);
    EXPECT_EQ(mpoMaker->statistics().miCreates, 0);
    EXPECT_TRUE(QDir(tree()).isEmpty());
}

TEST_F(DataMakerTest, BlocksLargerThanTheDefaultBufferFitTheBuffer)
{
    configure("<filetype flags=\"1\" blocksize=\"65536\"/><filetype blocksize=\"100\"/>");
    mpoMaker->prepare();
    // The buffer follows the largest block size of all types, here 65536, and not that of the type
    // read last.
    EXPECT_EQ(mpoMaker->blockBufferSize(), 65536u);
    configure("<filetype blocksize=\"-5\"/>");
    mpoMaker->prepare();
    // A negative block size does not reach the buffer, which keeps its minimum of 8192 bytes.
    EXPECT_EQ(mpoMaker->blockBufferSize(), 8192u);
}

TEST_F(DataMakerTest, RatesOverNoTimeAreZero)
{
    EXPECT_EQ(DataMaker::rate(1048576, 0), 0.0f);
    EXPECT_EQ(DataMaker::rate(1048576, -3.5), 0.0f);
    // 3 MiB in 2 seconds is 1.5, which a float holds exactly, so plain equality is enough.
    EXPECT_EQ(DataMaker::rate(3 * 1048576, 2), 1.5f);
}

TEST_F(DataMakerTest, IterationsAndCapacityEndTheRun)
{
    // Creating a directory is the only operation with a weight, so seven iterations make seven
    // directories. The root is not counted.
    configure(weights({{"CREATE_PATH", 1}}) + option("int", "Iterations", "7"));
    EXPECT_EQ(mpoMaker->run(), 0);
    EXPECT_EQ(mpoMaker->statistics().miDirectories, 7);
    EXPECT_NE(moOut.str().find("Running time:"), std::string::npos);

    // Iterations 0 sets no iteration limit, which leaves the capacity to end the run. 32 blocks of
    // 65536 bytes make 2 MiB exactly, so the total shows that the run stops as soon as the limit
    // is reached.
    configure(weights({{"CREATE_FILE", 1}, {"GROW_FILE", 20}}) + option("int", "Iterations", "0") +
              option("int", "CapacityStop", "2") + option("int", "MaxSpaceUsedMb", "100") +
              "<filetype flags=\"3\" blocksize=\"65536\"/>");
    ASSERT_TRUE(QDir().mkpath(tree()));
    EXPECT_EQ(mpoMaker->run(), 0);
    EXPECT_EQ(mpoMaker->statistics().miTotalWritten, 2 * 1048576);
}

TEST_F(DataMakerTest, OneSeedGivesOneTreeAndOneSequenceOfOperations)
{
    // The three types mix block sizes and flags, and the limit of 4 MiB is low, so the sequence
    // also depends on how the run acts when space is short.
    QByteArray const body = option("int", "LogOperations", "1") + option("int", "Iterations", "3000") +
                            option("int", "MaxSpaceUsedMb", "4") + option("int", "RandomSeed", "77") +
                            "<filetype weight=\"5\" blocksize=\"65536\"/><filetype weight=\"2\" flags=\"3\" "
                            "blocksize=\"3000\"/><filetype weight=\"1\" flags=\"2\" blocksize=\"100\"/>";
    QStringList lines[2];
    QStringList trees[2];
    for (int run = 0; run < 2; ++run) {
        // Each run has its own root and configuration file, so the second does not start on the
        // tree of the first.
        QString const root = moDir.filePath(QStringLiteral("run%1").arg(run));
        QString const config = moDir.filePath(QStringLiteral("run%1.xml").arg(run));
        writeFile(config, "<config>" + option("string", "TestDirectory", QFile::encodeName(root)) + body + "</config>");
        ToolRunS const result = runTool(PROGRAM, {config});
        ASSERT_EQ(result.miCode, 0) << result.mqError.constData();
        EXPECT_TRUE(result.mqError.isEmpty()) << result.mqError.constData();
        lines[run] = operationLines(result.mqOut, root);
        trees[run] = listing(root);
    }
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_EQ(trees[0], trees[1]);
    // Guards the comparisons above, which two empty outputs would also pass.
    EXPECT_GT(lines[0].filter(QStringLiteral("GROW_FILE:")).size(), 100);
    EXPECT_GT(trees[0].size(), 20);
    // Files of the large type grew by more than the default buffer at once.
    bool large = false;
    for (QString const& line : lines[0].filter(QStringLiteral("GROW_FILE:"))) {
        // The count starts 4 characters on, after " by ", and ends at the next space.
        qsizetype const by = line.indexOf(QStringLiteral(" by "));
        large = large || line.mid(by + 4).section(QLatin1Char(' '), 0, 0).toInt() > 8192;
    }
    EXPECT_TRUE(large);
}

TEST(DataMakerProgramTest, ABadCommandLineOrConfigurationSaysSoAndFails)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());

    // Without an argument the file is "datamaker.xml" in the current folder.
    QByteArray const folder = QFile::encodeName(directory.path());
    // The folder is encoded beforehand and captured by value. 98 is none of the program's exit
    // codes, so a failed chdir() cannot pass for the expected 1.
    ToolRunS const missing = runTool(PROGRAM, {}, QProcessEnvironment::systemEnvironment(), [folder] {
        if (::chdir(folder.constData()) != 0)
            ::_exit(98);
    });
    EXPECT_EQ(missing.miCode, 1);
    EXPECT_TRUE(missing.mqError.startsWith("Unable to open config file: datamaker.xml")) << missing.mqError.constData();
    EXPECT_TRUE(missing.mqOut.isEmpty());

    QString const broken = directory.filePath(QStringLiteral("broken.xml"));
    // The XML breaks off inside a tag: the file opens but does not parse, which has a message of
    // its own.
    writeFile(broken, "<config><option");
    ToolRunS const unparsed = runTool(PROGRAM, {broken});
    EXPECT_EQ(unparsed.miCode, 1);
    EXPECT_TRUE(unparsed.mqError.startsWith("Unable to interpret XML in config file: " + QFile::encodeName(broken)))
        << unparsed.mqError.constData();

    // With more than one argument main() refuses the second and reads no configuration, so the
    // broken file causes no XML message.
    ToolRunS const two = runTool(PROGRAM, {broken, broken});
    EXPECT_EQ(two.miCode, 2);
    EXPECT_TRUE(two.mqError.startsWith("error: unexpected argument '" + QFile::encodeName(broken) +
                                       "'\nusage: datamaker [configuration file]\n"))
        << two.mqError.constData();
    EXPECT_TRUE(two.mqOut.isEmpty());

    // An argument that starts with a dash is refused as an option and never taken as a file name.
    ToolRunS const unknown = runTool(PROGRAM, {QStringLiteral("--size")});
    EXPECT_EQ(unknown.miCode, 2);
    EXPECT_TRUE(unknown.mqError.startsWith("error: unrecognised option '--size'\nusage: datamaker")) << unknown.mqError.constData();

    // Help that was asked for goes to the output stream with code 0, while the usage text after a
    // bad command line goes to the error stream.
    ToolRunS const help = runTool(PROGRAM, {QStringLiteral("--help")});
    EXPECT_EQ(help.miCode, 0);
    EXPECT_TRUE(help.mqOut.startsWith("usage: datamaker [configuration file]\n"));
    EXPECT_TRUE(help.mqError.isEmpty());

    // An empty file leaves the defaults: 1000 operations under the test
    // directory, one statistics block.
    QString const empty = directory.filePath(QStringLiteral("empty.xml"));
    // The test directory is still set, to keep the generated tree inside the temporary folder.
    writeFile(empty, "<config>" + option("string", "TestDirectory", QFile::encodeName(directory.filePath("t"))) +
                         "</config>");
    ToolRunS const defaults = runTool(PROGRAM, {empty});
    EXPECT_EQ(defaults.miCode, 0) << defaults.mqError.constData();
    EXPECT_EQ(defaults.mqOut.count("Running time:"), 1) << defaults.mqOut.constData();
    EXPECT_TRUE(defaults.mqOut.contains("Sleeps:0 "));
}
