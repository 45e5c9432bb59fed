/*
 * Checks the registry through real files: the text it writes, typed reads and writes, matching of
 * names, deletion, and several objects or processes sharing one file. A Registry answers reads
 * from a snapshot, which is taken when the object is made and renewed by reload() and by its own
 * writes. Tests therefore often write through one object and read through a fresh one, which shows
 * what reached the file. The tests across processes run a helper program on the same path and
 * judge it by its exit code and output.
 */
#include "platform/registry.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <sys/stat.h>

using Quarn::Platform::Registry;

namespace {

// The backslash makes no levels in the file: the whole text becomes the name of one item.
QString const KEY = QStringLiteral("SOFTWARE\\Quarn Software");

// A file that cannot be opened gives the same result as an empty one, so this is of use only
// against text that is not empty.
QByteArray contentOf(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs the helper program to the end; returns its exit code.
int runHelper(QStringList const& arguments, QByteArray* output = nullptr)
{
    QProcess process;
    process.start(QStringLiteral(QUARN_REGISTRY_HELPER), arguments);
    // The result -1 covers a helper that did not start, ran longer than 60 seconds or, further
    // down, crashed. The QProcess destructor kills one that is still running.
    if (!process.waitForFinished(60000))
        return -1;
    if (output != nullptr)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

class RegistryTest : public ::testing::Test {
protected:
    QTemporaryDir mDir;
    // The initializer uses mDir, which must therefore stay declared above it. Only the name is
    // set; no file exists until a test writes one.
    QString mPath = mDir.filePath("registry.cfg");
};

} // namespace

TEST(RegistryPath, EnvironmentNamesTheFile)
{
    QByteArray saved = qgetenv("QUARN_REGISTRY");
    qunsetenv("QUARN_REGISTRY");
    EXPECT_EQ(Registry::path(), QStringLiteral("/etc/quarn/registry.cfg"));
    qputenv("QUARN_REGISTRY", "/tmp/elsewhere.cfg");
    EXPECT_EQ(Registry::path(), QStringLiteral("/tmp/elsewhere.cfg"));
    // Without an argument the object takes its path from the environment too, as it stands at that
    // moment.
    EXPECT_EQ(Registry().filePath(), QStringLiteral("/tmp/elsewhere.cfg"));
    // A null array means the variable was not set, which differs from set but empty, so the old
    // state comes back exactly.
    if (saved.isNull())
        qunsetenv("QUARN_REGISTRY");
    else
        qputenv("QUARN_REGISTRY", saved);
}

TEST_F(RegistryTest, MissingFileAnswersNoKey)
{
    Registry registry(mPath);
    // A missing file counts as a registry without keys and not as a broken one.
    EXPECT_TRUE(registry.isValid());
    QString value = QStringLiteral("untouched");
    // A read that finds nothing leaves the output argument alone, so a caller can fill in a
    // default beforehand.
    EXPECT_EQ(registry.readString(KEY, "Home", value), Registry::eRegistryNoKey);
    EXPECT_EQ(value, QStringLiteral("untouched"));
    EXPECT_FALSE(registry.hasKey(KEY));
    EXPECT_TRUE(registry.keys().isEmpty());
    QList<Registry::ValueS> values;
    EXPECT_EQ(registry.enumerateValues(KEY, values), Registry::eRegistryNoKey);
    EXPECT_EQ(registry.deleteValue(KEY, "Home"), Registry::eRegistryNoKey);
    EXPECT_EQ(registry.deleteKey(KEY), Registry::eRegistryNoKey);
}

TEST_F(RegistryTest, TypedValuesAndTheirFileText)
{
    Registry registry(mPath);
    ASSERT_EQ(registry.writeString(KEY, "Home", "/opt/quarn"), Registry::eRegistryOk);
    ASSERT_EQ(registry.writeMultiString(KEY, "Paths", {"/a b", "<&\">"}), Registry::eRegistryOk);
    ASSERT_EQ(registry.writeNumber(KEY, "LogFile", 42), Registry::eRegistryOk);

    // The file keeps the order of the writes and indents each level by one more space. A multi
    // string becomes a list whose entries all bear the name String. In the second entry only the
    // less-than sign and the ampersand are escaped; the quote and the greater-than sign stay as
    // they are.
    QByteArray expected = "<quarnxmllist>\n"
                          " <item name=\"SOFTWARE\\Quarn Software\" argtype=\"list\">\n"
                          "  <item name=\"Home\" argtype=\"single\">\n"
                          "   <value type=\"string\">/opt/quarn</value>\n"
                          "  </item>\n"
                          "  <item name=\"Paths\" argtype=\"list\">\n"
                          "   <item name=\"String\" argtype=\"single\">\n"
                          "    <value type=\"string\">/a b</value>\n"
                          "   </item>\n"
                          "   <item name=\"String\" argtype=\"single\">\n"
                          "    <value type=\"string\">&lt;&amp;\"></value>\n"
                          "   </item>\n"
                          "  </item>\n"
                          "  <item name=\"LogFile\" argtype=\"single\">\n"
                          "   <value type=\"uint64\">42</value>\n"
                          "  </item>\n"
                          " </item>\n"
                          "</quarnxmllist>\n";
    EXPECT_EQ(contentOf(mPath), expected);

    struct stat status;
    ASSERT_EQ(::stat(QFile::encodeName(mPath).constData(), &status), 0);
    // All users may read the registry, but only its owner may write it.
    EXPECT_EQ(status.st_mode & 0777, 0644u);

    // This object knows the values only from the file, so the reads below also check that escaped
    // text is turned back.
    Registry reader(mPath);
    QString home;
    QStringList paths;
    unsigned long long number = 0;
    EXPECT_EQ(reader.readString(KEY, "Home", home), Registry::eRegistryOk);
    EXPECT_EQ(home, QStringLiteral("/opt/quarn"));
    EXPECT_EQ(reader.readMultiString(KEY, "Paths", paths), Registry::eRegistryOk);
    EXPECT_EQ(paths, QStringList({"/a b", "<&\">"}));
    EXPECT_EQ(reader.readNumber(KEY, "LogFile", number), Registry::eRegistryOk);
    EXPECT_EQ(number, 42u);

    // Another type, or another value, is told apart from a missing key.
    EXPECT_EQ(reader.readString(KEY, "LogFile", home), Registry::eRegistryWrongType);
    EXPECT_EQ(reader.readNumber(KEY, "Paths", number), Registry::eRegistryWrongType);
    EXPECT_EQ(reader.readMultiString(KEY, "Home", paths), Registry::eRegistryWrongType);
    // The key exists and the value does not, hence eRegistryNoValue; the next line asks for an
    // unknown key and gets eRegistryNoKey.
    EXPECT_EQ(reader.readString(KEY, "Trace", home), Registry::eRegistryNoValue);
    EXPECT_EQ(reader.readString("SOFTWARE\\Other", "Home", home), Registry::eRegistryNoKey);
    // Still the text of the first read, so none of the failed reads into home has changed it.
    EXPECT_EQ(home, QStringLiteral("/opt/quarn"));
    // An empty value name or key name is an error of the call itself and is not reported as
    // something not found.
    EXPECT_EQ(reader.readString(KEY, "", home), Registry::eRegistryFailed);
    EXPECT_EQ(reader.writeString("", "Home", "x"), Registry::eRegistryFailed);
}

TEST_F(RegistryTest, NamesIgnoreLetterCaseAndKeepTheirFirstCase)
{
    Registry registry(mPath);
    ASSERT_EQ(registry.writeString(KEY, "Home", "/one"), Registry::eRegistryOk);
    // Must find the key and value written above and change them in place. Were letter case to
    // count, keys() below would list two keys.
    ASSERT_EQ(registry.writeString("software\\quarn software", "HOME", "/two"), Registry::eRegistryOk);
    // A new type replaces the value under its first name.
    ASSERT_EQ(registry.writeNumber(KEY, "home", 3), Registry::eRegistryOk);

    Registry reader(mPath);
    EXPECT_EQ(reader.keys(), QStringList({KEY}));
    QList<Registry::ValueS> values;
    ASSERT_EQ(reader.enumerateValues("SOFTWARE\\QUARN SOFTWARE", values), Registry::eRegistryOk);
    ASSERT_EQ(values.size(), 1);
    // Three writes, to Home, HOME and home, leave one value, with the name of the first and the
    // type and number of the last.
    EXPECT_EQ(values[0].msName, QStringLiteral("Home"));
    EXPECT_EQ(values[0].meType, Registry::eRegistryNumber);
    EXPECT_EQ(values[0].muiNumber, 3u);
}

TEST_F(RegistryTest, DeleteValueAndKey)
{
    Registry registry(mPath);
    ASSERT_EQ(registry.writeString(KEY, "Home", "/h"), Registry::eRegistryOk);
    ASSERT_EQ(registry.writeString(KEY, "Trace", "/t"), Registry::eRegistryOk);
    // A second key shows that deleteKey removes only the key it is given.
    ASSERT_EQ(registry.writeNumber("SYSTEM\\Other", "LogFile", 1), Registry::eRegistryOk);

    // Deletion ignores letter case as well. The next call, in the original case, finds nothing
    // left.
    EXPECT_EQ(registry.deleteValue(KEY, "trace"), Registry::eRegistryOk);
    EXPECT_EQ(registry.deleteValue(KEY, "Trace"), Registry::eRegistryNoValue);
    QString value;
    EXPECT_EQ(registry.readString(KEY, "Trace", value), Registry::eRegistryNoValue);
    EXPECT_EQ(registry.readString(KEY, "Home", value), Registry::eRegistryOk);

    // The key still holds Home here, so a key need not be empty to be deleted.
    EXPECT_EQ(registry.deleteKey(KEY), Registry::eRegistryOk);
    Registry reader(mPath);
    EXPECT_EQ(reader.readString(KEY, "Home", value), Registry::eRegistryNoKey);
    EXPECT_EQ(reader.keys(), QStringList({"SYSTEM\\Other"}));
}

TEST_F(RegistryTest, SnapshotHoldsUntilReload)
{
    // Both objects take their snapshot now, while there is no file.
    Registry first(mPath);
    Registry second(mPath);
    ASSERT_EQ(first.writeString(KEY, "Home", "/h"), Registry::eRegistryOk);
    QString value;
    EXPECT_EQ(second.readString(KEY, "Home", value), Registry::eRegistryNoKey);
    // A write works on the file as it is now, and refreshes the snapshot.
    ASSERT_EQ(second.writeString(KEY, "Trace", "/t"), Registry::eRegistryOk);
    // This object never called reload(): its write of Trace started from the file, which held Home
    // by then. Had it started from its own empty snapshot, Home would have been lost from the
    // file.
    EXPECT_EQ(second.readString(KEY, "Home", value), Registry::eRegistryOk);
    EXPECT_EQ(value, QStringLiteral("/h"));
    // The snapshot of first dates from its own write, so it has the key but not Trace: the answer
    // is eRegistryNoValue and not eRegistryNoKey.
    EXPECT_EQ(first.readString(KEY, "Trace", value), Registry::eRegistryNoValue);
    EXPECT_TRUE(first.reload());
    EXPECT_EQ(first.readString(KEY, "Trace", value), Registry::eRegistryOk);
    EXPECT_EQ(value, QStringLiteral("/t"));
}

TEST_F(RegistryTest, BrokenFileIsNeverOverwritten)
{
    QFile file(mPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The text stops inside an opening tag, so it cannot be parsed.
    file.write("<quarnxmllist><item name=");
    file.close();

    Registry registry(mPath);
    EXPECT_FALSE(registry.isValid());
    QString value;
    EXPECT_EQ(registry.readString(KEY, "Home", value), Registry::eRegistryFailed);
    // A write builds on the content of the file; as that cannot be read, the write is refused and
    // the bytes stay as they were found.
    EXPECT_EQ(registry.writeString(KEY, "Home", "/h"), Registry::eRegistryFailed);
    EXPECT_EQ(contentOf(mPath), QByteArray("<quarnxmllist><item name="));
}

TEST_F(RegistryTest, FirstWriteMakesTheDirectory)
{
    // Neither etc nor etc/quarn exists yet. Opening still succeeds, and the first write makes
    // them.
    Registry registry(mDir.filePath("etc/quarn/registry.cfg"));
    EXPECT_TRUE(registry.isValid());
    ASSERT_EQ(registry.writeString(KEY, "Home", "/h"), Registry::eRegistryOk);
    EXPECT_TRUE(QFile::exists(mDir.filePath("etc/quarn/registry.cfg")));
}

TEST_F(RegistryTest, ValuesCrossProcesses)
{
    Registry registry(mPath);
    ASSERT_EQ(registry.writeString(KEY, "Home", "/from parent"), Registry::eRegistryOk);
    QByteArray output;
    EXPECT_EQ(runHelper({mPath, "read", KEY, "Home"}, &output), 0);
    // The helper prints no line end, so the output equals the value byte for byte.
    EXPECT_EQ(output, QByteArray("/from parent"));
    // The helper returns the registry's result as its exit code, so it can be compared with the
    // enumerator.
    EXPECT_EQ(runHelper({mPath, "read", KEY, "Trace"}), int(Registry::eRegistryNoValue));

    ASSERT_EQ(runHelper({mPath, "write", KEY, "Trace", "/from child"}), 0);
    // The snapshot here is older than the child's write, so Trace would not be found without a
    // reload.
    ASSERT_TRUE(registry.reload());
    QString value;
    EXPECT_EQ(registry.readString(KEY, "Trace", value), Registry::eRegistryOk);
    EXPECT_EQ(value, QStringLiteral("/from child"));
    EXPECT_EQ(registry.readString(KEY, "Home", value), Registry::eRegistryOk);
    EXPECT_EQ(value, QStringLiteral("/from parent"));
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing)
{
    constexpr int WRITERS = 4;
    constexpr int VALUES = 15;
    std::vector<std::unique_ptr<QProcess>> writers;
    for (int i = 0; i < WRITERS; ++i) {
        writers.push_back(std::make_unique<QProcess>());
        // The writers are started without waiting, so that their writes overlap. Each stores its
        // numbers one call at a time under its own prefix: writer 2 makes Writer2-0 to Writer2-14.
        writers.back()->start(QStringLiteral(QUARN_REGISTRY_HELPER),
                              {mPath, "fill", KEY, QStringLiteral("Writer%1-").arg(i), QString::number(VALUES)});
    }
    auto anyRunning = [&writers] {
        bool running = false;
        for (auto& writer : writers) {
            // No event loop runs here, so this call, which does not wait, is what lets QProcess
            // notice that a child has ended.
            writer->waitForFinished(0);
            running = running || writer->state() != QProcess::NotRunning;
        }
        return running;
    };
    // Meanwhile every reader sees a whole file.
    while (anyRunning()) {
        // Making the object loads the file, so a half-written one would show up as invalid. A file
        // that is not there yet passes.
        Registry reader(mPath);
        ASSERT_TRUE(reader.isValid());
    }
    for (auto& writer : writers) {
        // waitForFinished() returns false for a process that has already ended, so the state is
        // asked as well.
        ASSERT_TRUE(writer->waitForFinished(60000) || writer->state() == QProcess::NotRunning);
        EXPECT_EQ(writer->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(writer->exitCode(), 0);
    }

    Registry registry(mPath);
    QList<Registry::ValueS> values;
    ASSERT_EQ(registry.enumerateValues(KEY, values), Registry::eRegistryOk);
    // Four writers with 15 values each make 60. A writer that saved an outdated copy would drop
    // values of the others and lower the count.
    EXPECT_EQ(values.size(), WRITERS * VALUES);
    for (int i = 0; i < WRITERS; ++i) {
        for (int j = 0; j < VALUES; ++j) {
            // The writers store 0 to 14, so 999 cannot pass for a value that was read.
            unsigned long long number = 999;
            EXPECT_EQ(registry.readNumber(KEY, QStringLiteral("Writer%1-%2").arg(i).arg(j), number), Registry::eRegistryOk);
            EXPECT_EQ(number, static_cast<unsigned long long>(j));
        }
    }
}
