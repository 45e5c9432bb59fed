// The writer lister: the suite's own writer and the drop-in writers, through
// the library as the node manager's application list asks for them, and the
// program's own output forms.

#include "shadowcopylibrary/shadowcopy.h"
#include "shadowcopylibrary/writerlist.h"
#include "shadowcopytesthome.h"

#include <QMap>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace shadowcopytest;

namespace {

// A drop-in with one writer that covers the cases the tests tell apart: an escaped ampersand in
// the name, lists with recurse both off and on, an Exclude list, and a single item that is not a
// file entry. Changing it affects the expected paths, the count of three file entries and the
// problem count further down.
QByteArray const DROP_IN =
    "<quarnxmllist>\n"
    " <item name=\"Ledger &amp; Co\" argtype=\"list\">\n"
    "  <item name=\"Database\" argtype=\"list\">\n"
    "   <item name=\"path\" argtype=\"single\"><value type=\"string\">/srv/ledger/db</value></item>\n"
    "   <item name=\"recurse\" argtype=\"single\"><value type=\"bool\">False</value></item>\n"
    "   <item name=\"filespec\" argtype=\"single\"><value type=\"string\">*.ldb</value></item>\n"
    "  </item>\n"
    "  <item name=\"Exclude\" argtype=\"list\">\n"
    "   <item name=\"path\" argtype=\"single\"><value type=\"string\">/srv/ledger/tmp</value></item>\n"
    "   <item name=\"recurse\" argtype=\"single\"><value type=\"bool\">True</value></item>\n"
    "   <item name=\"filespec\" argtype=\"single\"><value type=\"string\">*</value></item>\n"
    "  </item>\n"
    "  <item name=\"Log\" argtype=\"list\">\n"
    "   <item name=\"path\" argtype=\"single\"><value type=\"string\">/srv/ledger/log</value></item>\n"
    "   <item name=\"recurse\" argtype=\"single\"><value type=\"bool\">True</value></item>\n"
    "   <item name=\"filespec\" argtype=\"single\"><value type=\"string\">*.log</value></item>\n"
    "  </item>\n"
    "  <item name=\"Comment\" argtype=\"single\"><value type=\"string\">left out</value></item>\n"
    " </item>\n"
    "</quarnxmllist>\n";

// What the node manager's application list takes from a writer reply: for
// each top-level list, its "Path", "Database" and "Log" entries.
QMap<QString, QStringList> applications(Quarn::XmlList const& reply)
{
    // Keyed by writer name, so the order of writers in the reply does not matter, while the order
    // of entries within a writer is kept.
    QMap<QString, QStringList> found;
    for (Quarn::XmlListIterator it = reply.first(); !it.isNull(); it.next()) {
        if (it.type() != Quarn::XmlList::eTypeList)
            continue;
        // The key is created before any entry is looked at. A top-level list without matching
        // entries, such as an error item, therefore still shows up as a key and upsets the size
        // and key checks.
        QStringList& entries = found[it.name()];
        for (Quarn::XmlListIterator entry = it.listIterator(); !entry.isNull(); entry.next()) {
            if (entry.type() != Quarn::XmlList::eTypeList)
                continue;
            if (entry.name() != QLatin1String("Path") && entry.name() != QLatin1String("Database") &&
                entry.name() != QLatin1String("Log"))
                continue;
            // Flattens an entry to one comparable string, with /s standing for recurse: the Log
            // list becomes "Log /srv/ledger/log /s *.log" and the Database list "Database
            // /srv/ledger/db *.ldb".
            entries.append(entry.name() + QLatin1Char(' ') + entry.getString(QStringLiteral("path")) +
                                  (entry.getBool(QStringLiteral("recurse")) ? QStringLiteral(" /s ") : QStringLiteral(" ")) +
                                  entry.getString(QStringLiteral("filespec")));
        }
    }
    return found;
}

// Each test gets its own fixture object, and so its own home with both suite folders registered
// and one good drop-in. Files a test adds or changes do not reach the next one.
class WritersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        moHome.setRegistry(QStringLiteral("Repository"), QStringLiteral("/var/lib/quarn/repository"));
        moHome.setRegistry(QStringLiteral("CatalogStore"), QStringLiteral("/var/lib/quarn/catalog"));
        msDropIns = moHome.config() + QStringLiteral("/writers.d");
        QDir().mkpath(msDropIns);
        writeFile(msDropIns + QStringLiteral("/ledger.cfg"), DROP_IN);
    }

    TestHome moHome;
    QString msDropIns;
};

TEST_F(WritersTest, QueryListsTheSuiteWriterAndDropIns)
{
    Quarn::ShadowCopy copy;
    // An empty writer name asks for all writers.
    ASSERT_TRUE(copy.queryWriters(nullptr, QString())) << copy.results().toStdString();
    QMap<QString, QStringList> const found = applications(copy.reply());
    ASSERT_EQ(found.size(), 2) << QString::fromUtf8(copy.reply().toBinary()).toStdString();
    EXPECT_EQ(found.value(QStringLiteral("KeldramWriter")),
              (QStringList{QStringLiteral("Path /var/lib/quarn/catalog /s *"),
                           QStringLiteral("Path /var/lib/quarn/repository /s *")}));
    // applications() passes over Exclude, so this comparison says nothing about whether the reply
    // carries that list.
    EXPECT_EQ(found.value(QStringLiteral("Ledger & Co")),
              (QStringList{QStringLiteral("Database /srv/ledger/db *.ldb"), QStringLiteral("Log /srv/ledger/log /s *.log")}));
    EXPECT_TRUE(copy.results().isEmpty());
}

TEST_F(WritersTest, NamedWriterAlone)
{
    Quarn::ShadowCopy copy;
    ASSERT_TRUE(copy.queryWriters(nullptr, QStringLiteral("Ledger & Co")));
    EXPECT_EQ(applications(copy.reply()).keys(), QStringList{QStringLiteral("Ledger & Co")});
    Quarn::ShadowCopy none;
    // Names are matched with case. A name that matches nothing is still a successful query with an
    // empty reply, so callers must look at the reply and not just at the return value.
    ASSERT_TRUE(none.queryWriters(nullptr, QStringLiteral("ledger & co")));
    EXPECT_TRUE(none.reply().isEmpty());
}

TEST_F(WritersTest, DropInsOthersCanChangeOrThatDoNotParseAreLeftOut)
{
    writeFile(msDropIns + QStringLiteral("/broken.cfg"), "<quarnxmllist><item");
    QString const open = msDropIns + QStringLiteral("/open.cfg");
    // The copy is needed because replace() works in place and DROP_IN is const. The content stays
    // well formed under another name, so the file can be refused only for its mode, and would be
    // noticed as a second writer if it were accepted. The mode is set with chmod since the umask
    // could strip the write bits at creation, and it has to be set before loadDropIns() runs.
    writeFile(open, QByteArray(DROP_IN).replace("Ledger &amp; Co", "Intruder"));
    ::chmod(QFile::encodeName(open).constData(), 0666);
    WriterList list;
    list.loadDropIns(msDropIns);
    ASSERT_EQ(list.writers().size(), 1);
    EXPECT_EQ(list.writers().first().msName, QStringLiteral("Ledger & Co"));
    // Database, Exclude and Log kept, the single item left out.
    EXPECT_EQ(list.writers().first().mtFiles.size(), 3);
    // Three problems from two refused files: the count is not one per file, as the good drop-in
    // also has an item that is left out.
    EXPECT_EQ(list.problems().size(), 3) << list.problems().join(QLatin1Char('\n')).toStdString();
}

TEST_F(WritersTest, SuiteWriterNeedsBothFoldersAndListsOutsideOnes)
{
    WriterList none;
    // One empty folder is enough to drop the writer altogether, with no partial entry for /r.
    none.addSuiteWriter(QString(), QStringLiteral("/r"), QString(), QString());
    EXPECT_TRUE(none.writers().isEmpty());
    WriterList list;
    // /r/stores lies below /r, which already covers it, so it gets no entry of its own. /s is
    // outside both main folders and has to be listed, or its files would be missed.
    list.addSuiteWriter(QStringLiteral("/c"), QStringLiteral("/r"), QStringLiteral("/r/stores"), QStringLiteral("/s"));
    ASSERT_EQ(list.writers().size(), 1);
    QStringList paths;
    for (WriterList::FileS const& file : list.writers().first().mtFiles)
        paths.append(file.moFile.msPath);
    EXPECT_EQ(paths, (QStringList{QStringLiteral("/c"), QStringLiteral("/r"), QStringLiteral("/s")}));
}

TEST_F(WritersTest, ProgramOutputForms)
{
    QString const program = QStringLiteral(QUARN_SHADOWWRITERS);
    QByteArray out;
    EXPECT_EQ(run(program, {QStringLiteral("--writer"), QStringLiteral("KeldramWriter")}, &out), 0);
    // Compared byte for byte, so indentation, the blank before each closing bracket and the order
    // of path, recurse and filespec are all fixed here. A change in how lists are printed will
    // fail this test.
    EXPECT_EQ(out, QByteArray("<quarnxmllist>\n"
                              "  <item name=\"KeldramWriter\" argtype=\"list\" >\n"
                              "    <item name=\"Path\" argtype=\"list\" >\n"
                              "      <item name=\"path\" argtype=\"single\" >\n"
                              "        <value type=\"string\" >/var/lib/quarn/catalog</value>\n"
                              "      </item>\n"
                              "      <item name=\"recurse\" argtype=\"single\" >\n"
                              "        <value type=\"bool\" >True</value>\n"
                              "      </item>\n"
                              "      <item name=\"filespec\" argtype=\"single\" >\n"
                              "        <value type=\"string\" >*</value>\n"
                              "      </item>\n"
                              "    </item>\n"
                              "    <item name=\"Path\" argtype=\"list\" >\n"
                              "      <item name=\"path\" argtype=\"single\" >\n"
                              "        <value type=\"string\" >/var/lib/quarn/repository</value>\n"
                              "      </item>\n"
                              "      <item name=\"recurse\" argtype=\"single\" >\n"
                              "        <value type=\"bool\" >True</value>\n"
                              "      </item>\n"
                              "      <item name=\"filespec\" argtype=\"single\" >\n"
                              "        <value type=\"string\" >*</value>\n"
                              "      </item>\n"
                              "    </item>\n"
                              "  </item>\n"
                              "</quarnxmllist>\n"));

    QString const narrow = moHome.path(QStringLiteral("narrow.xml"));
    QString const wide = moHome.path(QStringLiteral("wide.xml"));
    // With an output file given, an unknown writer yields an empty but complete list and exit code
    // 0, in line with the library query.
    EXPECT_EQ(run(program, {QStringLiteral("-o"), narrow, QStringLiteral("--writer"), QStringLiteral("nobody")}), 0);
    EXPECT_EQ(readFile(narrow), QByteArray("<quarnxmllist>\n</quarnxmllist>\n"));
    EXPECT_EQ(run(program, {QStringLiteral("--output"), wide, QStringLiteral("--w16"), QStringLiteral("--writer"),
                            QStringLiteral("nobody")}),
              0);
    QByteArray const expected = QByteArray("<quarnxmllist>\n</quarnxmllist>\n");
    QByteArray expectedWide;
    // Each ASCII character becomes its own byte followed by a zero byte, so '<' is 3C 00: UTF-16
    // in little-endian order. A byte order mark at the front would fail the comparison.
    for (char const c : expected)
        expectedWide += QByteArray(1, c) + QByteArray(1, '\0');
    EXPECT_EQ(readFile(wide), expectedWide);

    // An unknown option, an option without its value and a stray argument after valid options. All
    // must stop the program with code 2 before it prints any list.
    for (QStringList const& bad : {QStringList{QStringLiteral("--file"), narrow}, QStringList{QStringLiteral("--writer")},
                                   QStringList{QStringLiteral("-o"), narrow, QStringLiteral("extra")}}) {
        // QProcess is used directly because standard output and standard error have to be examined
        // separately.
        QProcess process;
        process.start(program, bad);
        ASSERT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 2) << bad.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(process.readAllStandardError().contains("Usage:"));
        EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
    }
    EXPECT_EQ(run(program, {QStringLiteral("--help")}, &out), 0);
    EXPECT_TRUE(out.startsWith("Usage:\nshadowwriters <options>\n\nshadowwriters options:\n"));
}

TEST_F(WritersTest, WithoutAHomeTheReplyIsAnError)
{
    QByteArray out;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Both sources of the home folder have to go: the registry path names a file that was not
    // created, and QUARN_HOME is removed so that it cannot stand in. The changes are made to a
    // copy of the environment and affect only the child, provided the copy is set before start().
    environment.insert(QStringLiteral("QUARN_REGISTRY"), moHome.path(QStringLiteral("missing.cfg")));
    environment.remove(QStringLiteral("QUARN_HOME"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(QUARN_SHADOWWRITERS), QStringList());
    ASSERT_TRUE(process.waitForFinished(60000));
    // Code 1 with the error inside the XML on standard output sets a failed query apart from a
    // usage error, which exits with 2 and prints no XML.
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(process.readAllStandardOutput().contains(">Failed to locate home directory</value>"));
}

} // namespace
