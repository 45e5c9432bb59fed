/*
 * Checks how a list of settings is loaded from and saved to disk, by comparing exact file bytes,
 * version numbers and what a second object reads back. The fixture points the path lookup at a
 * fresh home directory, so a bare name given to ConfigLocal and the full path mPath given to
 * Config lead to the same file. A save raises the version by one and goes through a temporary file
 * and a rename; several tests step between these stages with a hook or a planted file. An object
 * remembers the version it loaded, and its save is refused once the file has moved on. The
 * environment variables, the initialised paths and the rename hook are shared by the whole
 * process, so the fixture puts them back after a test.
 */
#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "platform/atomicfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using Quarn::Config;
using Quarn::ConfigLocal;
using Quarn::FixedPath;
using Quarn::XmlList;

namespace {

// An unreadable file gives a marker text instead of an empty array, so a missing file cannot pass
// for an empty one in a comparison such as the one with the empty broken file.
QByteArray contentOf(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeRaw(QString const& path, QByteArray const& data)
{
    QFile file(path);
    // A failed assertion here leaves this helper but not the calling test, which runs on with the
    // file unwritten.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// Matches six digits, a hyphen and a time with milliseconds, for example
// time="010203-04:05:06.789". Group 1 is the bare value that timeOf returns; withoutTime replaces
// the whole attribute so that expected texts can be fixed.
QRegularExpression const TIME_ATTRIBUTE(QStringLiteral("time=\"(\\d{6}-\\d{2}:\\d{2}:\\d{2}\\.\\d{3})\""));

// The file's text with its version time replaced by "T".
QByteArray withoutTime(QByteArray const& text)
{
    return QString::fromUtf8(text).replace(TIME_ATTRIBUTE, QStringLiteral("time=\"T\"")).toUtf8();
}

// Gives an empty string when the file is unreadable or has no such attribute, so callers check for
// empty before comparing two times.
QString timeOf(QString const& path)
{
    return TIME_ATTRIBUTE.match(QString::fromUtf8(contentOf(path))).captured(1);
}

// Serves as the before-rename hook. Returning false makes the save fail at that point, with the
// new content still in the temporary file.
bool refuseRename(QString const&)
{
    return false;
}

// Only QUARN_HOME is set and QUARN_REGISTRY names an empty file; the paths are
// initialised from them.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Kept so that TearDown can give the process back its own values.
        mSavedHome = qgetenv("QUARN_HOME");
        mSavedRegistry = qgetenv("QUARN_REGISTRY");
        mHome = mDir.filePath("home");
        ASSERT_TRUE(QDir().mkpath(mHome));
        writeRaw(mDir.filePath("registry.cfg"), QByteArray());
        qputenv("QUARN_REGISTRY", QFile::encodeName(mDir.filePath("registry.cfg")));
        qputenv("QUARN_HOME", QFile::encodeName(mHome));
        // The order matters: the variables are set first, then the paths of an earlier test are
        // dropped, then initialize() works them out from the new values.
        FixedPath::reset();
        ASSERT_TRUE(FixedPath::initialize());
        mPath = mHome + "/db/config/test.cfg";
    }

    void TearDown() override
    {
        // The hook outlives the test that set it. Clearing it here, even after a test that stopped
        // early, keeps later saves from being refused.
        Quarn::Platform::setBeforeRenameHook(nullptr);
        FixedPath::reset();
        restore("QUARN_HOME", mSavedHome);
        restore("QUARN_REGISTRY", mSavedRegistry);
    }

    static void restore(char const* name, QByteArray const& value)
    {
        // A null array means that the variable was not set at all, which is different from being
        // set to nothing, so it is removed and not set to an empty value.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    QTemporaryDir mDir;
    QString mHome;
    QString mPath;
    QByteArray mSavedHome;
    QByteArray mSavedRegistry;
};

} // namespace

TEST_F(ConfigTest, ConfigLocalCreatesTheFileAndSaveWritesVersionOne)
{
    // The constructor alone creates the file, with an empty root element. No version element
    // exists yet, which reads as version 0.
    ConfigLocal config(QStringLiteral("test.cfg"));
    EXPECT_TRUE(config.isValid());
    EXPECT_EQ(config.fileName(), mPath);
    EXPECT_EQ(config.versionNumber(), 0);
    EXPECT_EQ(contentOf(mPath), QByteArray("<quarnxmllist/>\n"));

    ASSERT_TRUE(config.set("Name", QStringLiteral("abc"), XmlList::eSetModify));
    // The type attribute follows the C++ type of the argument: 7u is written as uint32, while the
    // -1 read in a later test is an int32.
    ASSERT_TRUE(config.set("Id", 7u, XmlList::eSetModify));
    ASSERT_TRUE(config.save());
    EXPECT_EQ(config.versionNumber(), 1);

    QByteArray text = contentOf(mPath);
    // The version element comes before the items, and the items keep the order in which they were
    // set.
    EXPECT_EQ(withoutTime(text), QByteArray("<quarnxmllist>\n"
                                            "    <version number=\"1\" time=\"T\"/>\n"
                                            "    <item name=\"Name\" argtype=\"single\">\n"
                                            "        <value type=\"string\">abc</value>\n"
                                            "    </item>\n"
                                            "    <item name=\"Id\" argtype=\"single\">\n"
                                            "        <value type=\"uint32\">7</value>\n"
                                            "    </item>\n"
                                            "</quarnxmllist>\n"));
    EXPECT_TRUE(TIME_ATTRIBUTE.match(QString::fromUtf8(text)).hasMatch());
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(QFileInfo::exists(Quarn::Platform::replaceFileTemporaryPath(mPath)));

    ConfigLocal reader(QStringLiteral("test.cfg"));
    EXPECT_EQ(reader.versionNumber(), 1);
    QString name;
    EXPECT_TRUE(reader.get(name, QStringLiteral("Name")));
    EXPECT_EQ(name, QStringLiteral("abc"));
    EXPECT_EQ(reader.size(), 2u);
}

TEST_F(ConfigTest, SecondHolderOfAnOldVersionFailsToSave)
{
    {
        ConfigLocal first(QStringLiteral("test.cfg"));
        ASSERT_TRUE(first.save());
    }
    // Both objects load version 1 before either of them saves; that overlap is what the test is
    // about.
    ConfigLocal a(QStringLiteral("test.cfg"));
    ConfigLocal b(QStringLiteral("test.cfg"));
    ASSERT_EQ(a.versionNumber(), 1);
    ASSERT_EQ(b.versionNumber(), 1);

    ASSERT_TRUE(a.set("Writer", QStringLiteral("a"), XmlList::eSetModify));
    ASSERT_TRUE(a.save());
    QByteArray saved = contentOf(mPath);
    ASSERT_TRUE(b.set("Writer", QStringLiteral("b"), XmlList::eSetModify));
    // The file is at version 2 by now while b still holds 1, so the save is refused and a's text
    // stays byte for byte. The refusal leaves b's own number at 1.
    EXPECT_FALSE(b.save());
    EXPECT_EQ(b.versionNumber(), 1);
    EXPECT_EQ(contentOf(mPath), saved);

    ConfigLocal reader(QStringLiteral("test.cfg"));
    EXPECT_EQ(reader.versionNumber(), 2);
    QString writer;
    EXPECT_TRUE(reader.get(writer, QStringLiteral("Writer")));
    EXPECT_EQ(writer, QStringLiteral("a"));
}

TEST_F(ConfigTest, ConcurrentSaversOfOneVersionGiveOneWinner)
{
    // Creates the file up front, so the savers of the first round both start from an existing
    // version 0.
    ConfigLocal seed(QStringLiteral("test.cfg"));
    for (int round = 0; round < 10; ++round) {
        // Both objects are built before the threads start and so hold the same version. In round 0
        // both hold 0 and the winner writes 1; in round 9 both hold 9 and the winner writes 10.
        ConfigLocal a(QStringLiteral("test.cfg"));
        ConfigLocal b(QStringLiteral("test.cfg"));
        std::atomic<int> winners{0};
        std::thread first([&] { winners += a.save() ? 1 : 0; });
        std::thread second([&] { winners += b.save() ? 1 : 0; });
        first.join();
        second.join();
        // Two winners would mean a lost update, and none would mean that the savers blocked each
        // other.
        EXPECT_EQ(winners.load(), 1);
        EXPECT_EQ(Config(mPath, QString()).versionNumber(), round + 1);
    }
}

TEST_F(ConfigTest, VersionRisesAndTheTimeStays)
{
    ASSERT_TRUE(QDir().mkpath(FixedPath::config()));
    // A file written by hand without a version element is valid and counts as version 0.
    writeRaw(mPath, "<quarnxmllist>\n <item name=\"A\" argtype=\"single\">\n  <value type=\"int32\">-1</value>\n </item>\n</quarnxmllist>\n");
    Config config(mPath, QString());
    EXPECT_TRUE(config.isValid());
    EXPECT_EQ(config.versionNumber(), 0);
    ASSERT_TRUE(config.save());
    // Saving also puts the version element into the document in memory, as the first child of the
    // root.
    QDomElement version = config.getXmlDoc().documentElement().firstChildElement();
    EXPECT_EQ(version.tagName(), QStringLiteral("version"));
    EXPECT_EQ(version.attribute("number"), QStringLiteral("1"));
    QString time = timeOf(mPath);
    ASSERT_FALSE(time.isEmpty());

    ASSERT_TRUE(config.save());
    EXPECT_EQ(config.versionNumber(), 2);
    // The second save raises the number but keeps the time that the first one wrote.
    EXPECT_EQ(timeOf(mPath), time);
    Config reader(mPath, QString());
    EXPECT_EQ(reader.versionNumber(), 2);
    int a = 0;
    EXPECT_TRUE(reader.get(a, QStringLiteral("A")));
    EXPECT_EQ(a, -1);
    // The version element is not an item.
    EXPECT_EQ(reader.size(), 1u);
}

TEST_F(ConfigTest, SaveInterruptedBeforeItsRenameLeavesTheOldFileWhole)
{
    ConfigLocal config(QStringLiteral("test.cfg"));
    ASSERT_TRUE(config.set("Value", QStringLiteral("old"), XmlList::eSetModify));
    ASSERT_TRUE(config.save());
    QByteArray old = contentOf(mPath);

    ASSERT_TRUE(config.set("Value", QStringLiteral("new"), XmlList::eSetModify));
    // From here the save gets as far as its temporary file and is then stopped before the rename.
    Quarn::Platform::setBeforeRenameHook(&refuseRename);
    EXPECT_FALSE(config.save());
    Quarn::Platform::setBeforeRenameHook(nullptr);
    EXPECT_EQ(contentOf(mPath), old);
    // The number in memory rises only with a completed save. Had it gone to 2 here, the retry
    // below would no longer match the file.
    EXPECT_EQ(config.versionNumber(), 1);
    // The interrupted save leaves its temporary file in place, and a reader ignores it.
    EXPECT_TRUE(QFileInfo::exists(Quarn::Platform::replaceFileTemporaryPath(mPath)));

    ConfigLocal reader(QStringLiteral("test.cfg"));
    EXPECT_TRUE(reader.isValid());
    EXPECT_EQ(reader.versionNumber(), 1);
    QString value;
    EXPECT_TRUE(reader.get(value, QStringLiteral("Value")));
    EXPECT_EQ(value, QStringLiteral("old"));

    // The same object saves once the way is clear; the stale file goes.
    ASSERT_TRUE(config.save());
    EXPECT_EQ(config.versionNumber(), 2);
    EXPECT_FALSE(QFileInfo::exists(Quarn::Platform::replaceFileTemporaryPath(mPath)));
    ConfigLocal after(QStringLiteral("test.cfg"));
    EXPECT_EQ(after.versionNumber(), 2);
    EXPECT_TRUE(after.get(value, QStringLiteral("Value")));
    EXPECT_EQ(value, QStringLiteral("new"));
}

TEST_F(ConfigTest, StaleTemporaryFileIsReplaced)
{
    ConfigLocal config(QStringLiteral("test.cfg"));
    // Planted after the constructor has run, so it is the save that meets the half-written
    // leftover.
    writeRaw(Quarn::Platform::replaceFileTemporaryPath(mPath), "<quarnxmllist><item name=\"half");
    ASSERT_TRUE(config.save());
    EXPECT_FALSE(QFileInfo::exists(Quarn::Platform::replaceFileTemporaryPath(mPath)));
    EXPECT_EQ(ConfigLocal(QStringLiteral("test.cfg")).versionNumber(), 1);
}

TEST_F(ConfigTest, BrokenFileIsInvalidAndIsReplacedOnlyByAValidList)
{
    ASSERT_TRUE(QDir().mkpath(FixedPath::config()));
    // Covers text cut off inside a tag and a file of no bytes. An empty file is thus broken,
    // unlike a missing one, which loads as a valid empty list.
    for (QByteArray broken : {QByteArray("<quarnxmllist><item name="), QByteArray()}) {
        writeRaw(mPath, broken);
        Config config(mPath, QString());
        EXPECT_FALSE(config.isValid());
        EXPECT_FALSE(config.load(mPath, QString()));
        // Nothing of the file was read, so nothing is written over it.
        EXPECT_FALSE(config.save());
        EXPECT_EQ(contentOf(mPath), broken);

        // Clearing makes the object a valid list again, and that is what permits the save to
        // replace the broken file. Its version starts over at 1.
        ASSERT_TRUE(config.clear());
        ASSERT_TRUE(config.set("Fresh", true, XmlList::eSetModify));
        ASSERT_TRUE(config.save());
        EXPECT_EQ(config.versionNumber(), 1);
        Config reader(mPath, QString());
        EXPECT_TRUE(reader.isValid());
        EXPECT_EQ(reader.versionNumber(), 1);
    }
}

TEST_F(ConfigTest, ConfigDirectoryOccupiedByAFileBecomesADirectory)
{
    ASSERT_TRUE(QDir().mkpath(FixedPath::db()));
    // A plain file now has the name of the directory that the constructor needs.
    writeRaw(FixedPath::config(), "in the way");
    ConfigLocal config(QStringLiteral("test.cfg"));
    EXPECT_TRUE(QFileInfo(FixedPath::config()).isDir());
    EXPECT_EQ(contentOf(mPath), QByteArray("<quarnxmllist/>\n"));
    EXPECT_EQ(config.fileName(), mPath);
}

TEST_F(ConfigTest, WithoutAHomeDirectoryNothingIsCreatedOrSaved)
{
    // Drops the paths without initialising them again, so no file name can be formed.
    FixedPath::reset();
    ConfigLocal config(QStringLiteral("test.cfg"));
    EXPECT_TRUE(config.isValid());
    EXPECT_TRUE(config.isEmpty());
    EXPECT_TRUE(config.fileName().isEmpty());
    EXPECT_FALSE(config.save());
    EXPECT_FALSE(QFileInfo::exists(FixedPath::config()));
    // Looks under the home known before the reset, where a leftover path would have shown up.
    EXPECT_FALSE(QFileInfo::exists(mHome + "/db"));
}

TEST_F(ConfigTest, RemoteMachineLoadsEmptyAndCannotSave)
{
    // The local file exists at version 1, so the empty list and version 0 below show that it was
    // not read for the other machine.
    ASSERT_TRUE(ConfigLocal(QStringLiteral("test.cfg")).save());
    Config config(mPath, QStringLiteral("other@1"));
    EXPECT_TRUE(config.isValid());
    EXPECT_TRUE(config.isEmpty());
    EXPECT_EQ(config.versionNumber(), 0);
    EXPECT_FALSE(config.save());
}

TEST_F(ConfigTest, MissingFileLoadsEmptyAndTheFirstSaveCreatesIt)
{
    ASSERT_TRUE(QDir().mkpath(FixedPath::config()));
    // Unlike ConfigLocal, Config does not create the missing file when it loads.
    Config config(mPath, QString());
    EXPECT_TRUE(config.isValid());
    EXPECT_TRUE(config.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(mPath));
    ASSERT_TRUE(config.save());
    EXPECT_EQ(Config(mPath, QString()).versionNumber(), 1);

    // Built without a path, the object has nowhere to save to.
    Config unnamed;
    EXPECT_FALSE(unnamed.save());
}

TEST_F(ConfigTest, DumpToFileWritesTheDocumentAsItIs)
{
    Config config;
    ASSERT_TRUE(config.set("A", QStringLiteral("x"), XmlList::eSetModify));
    QString dump = mDir.filePath("dump.cfg");
    ASSERT_TRUE(config.dumpToFile(dump));
    EXPECT_EQ(contentOf(dump), QByteArray("<quarnxmllist>\n"
                                          "    <item name=\"A\" argtype=\"single\">\n"
                                          "        <value type=\"string\">x</value>\n"
                                          "    </item>\n"
                                          "</quarnxmllist>\n"));
    // A dump is not a save: it adds no version element and leaves the number alone.
    EXPECT_EQ(config.versionNumber(), 0);
    // The missing directory is not created, so the dump fails.
    EXPECT_FALSE(config.dumpToFile(mDir.filePath("missing/dump.cfg")));
}

TEST_F(ConfigTest, CopiesShareTheDocument)
{
    ConfigLocal config(QStringLiteral("test.cfg"));
    // The copy refers to the same document, so an item set through one object is seen through the
    // other.
    Config copy = config;
    ASSERT_TRUE(copy.set("Shared", 1, XmlList::eSetModify));
    int value = 0;
    EXPECT_TRUE(config.get(value, QStringLiteral("Shared")));
    EXPECT_EQ(value, 1);
    EXPECT_EQ(copy.fileName(), config.fileName());
    ASSERT_TRUE(copy.save());
    EXPECT_EQ(copy.versionNumber(), 1);
    // The document is shared but the version number belongs to the object, so the save through the
    // copy leaves the original at 0.
    EXPECT_EQ(config.versionNumber(), 0);
}

TEST_F(ConfigTest, MultiLineTextKeepsItsOwnLeadingSpaces)
{
    ConfigLocal config(QStringLiteral("test.cfg"));
    // Mixes indented lines, a blank line and a character outside ASCII, which a writer that
    // indents text would damage.
    QString const script = QString::fromUtf8("first\n  second \xee\x80\x80\n\n    third");
    ASSERT_TRUE(config.set("Script", script, XmlList::eSetModify));
    XmlList nested;
    ASSERT_TRUE(nested.set("Line", QStringLiteral(" a\n b"), XmlList::eSetModify));
    ASSERT_TRUE(config.set("Nested", nested, XmlList::eSetModify));
    ASSERT_TRUE(config.save());
    // Elements are indented by four spaces a level, but text inside a value is written as it
    // stands: the nested " b" keeps its one space although its element is indented by twelve.
    EXPECT_EQ(withoutTime(contentOf(mPath)), QByteArray("<quarnxmllist>\n"
                                                        "    <version number=\"1\" time=\"T\"/>\n"
                                                        "    <item name=\"Script\" argtype=\"single\">\n"
                                                        "        <value type=\"string\">first\n"
                                                        "  second \xee\x80\x80\n"
                                                        "\n"
                                                        "    third</value>\n"
                                                        "    </item>\n"
                                                        "    <item name=\"Nested\" argtype=\"list\">\n"
                                                        "        <item name=\"Line\" argtype=\"single\">\n"
                                                        "            <value type=\"string\"> a\n"
                                                        " b</value>\n"
                                                        "        </item>\n"
                                                        "    </item>\n"
                                                        "</quarnxmllist>\n"));
    ConfigLocal reader(QStringLiteral("test.cfg"));
    QString value;
    EXPECT_TRUE(reader.get(value, QStringLiteral("Script")));
    EXPECT_EQ(value, script);
    XmlList readNested;
    ASSERT_TRUE(reader.get(readNested, QStringLiteral("Nested")));
    EXPECT_TRUE(readNested.get(value, QStringLiteral("Line")));
    EXPECT_EQ(value, QStringLiteral(" a\n b"));
}
