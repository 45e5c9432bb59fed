/*
 * Writes small XML work files into a temporary folder and checks what UiWorkFile and its free
 * functions make of them. The tests share one fixture: a text goes to disk through file(), read()
 * parses it, and the look-ups are compared with the text. Further tests cover the failures of
 * read(), AND links that run in a circle, the checksum and the search for a file name. Before
 * read() the document is empty, so look-ups made earlier find nothing.
 */
#include "rulesbuilder/uiworkfile.h"

#include "rulesbuildertest.h"

#include <zlib.h>

using namespace RulesBuilderTest;

namespace {

// Google Test builds a new fixture object for each test, so neither the folder nor the counts of
// mCompiler carry over from one test to the next.
class UiWorkFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mDir.isValid()); }

    // The write is checked with EXPECT because ASSERT cannot be used in a function that returns a
    // value. After a failed write the path is still returned and the test runs on.
    QString file(QString const& name, QByteArray const& text)
    {
        QString const path = mDir.filePath(name);
        EXPECT_TRUE(writeText(path, text));
        return path;
    }

    QTemporaryDir mDir;
    Compiler mCompiler{1};
};

// The AND link from 1 to 3 is written on both ends, "from" in the first node and "to" in the
// third. The OR links are there to be ignored by the chain look-ups. The second node has an Id
// that is no number and the last has neither Id nor name.
QByteArray const GRAPH = R"(<Doc>
  <Node type="A" name="first" defaultname="First">
    <Id value="1"/>
    <Connection direction="from" type="AND" id="3"/>
    <Details filename="/x/y.opr" other="o"/>
    <DetailsScreen><UiValues><Attributes/></UiValues></DetailsScreen>
    <CompilerInfo><UiTranslation/></CompilerInfo>
  </Node>
  <Other/>
  <Node type="B" name="second">
    <Id value="abc"/>
    <Connection direction="from" type="OR" id="1"/>
  </Node>
  <Node type="A" name="third">
    <Id value="3"/>
    <Connection direction="to" type="AND" id="1"/>
  </Node>
  <Node type="C">
    <Connection direction="to" type="OR" id="1"/>
  </Node>
</Doc>
)";

} // namespace

TEST_F(UiWorkFileTest, ReadsAWellFormedFileAndLooksUpItsNodes)
{
    // The name holds a blank and two dots to show that the base name ends at the first dot, not at
    // the last.
    UiWorkFile work(file(QStringLiteral("Finance data.old.cls"), GRAPH), &mCompiler);
    EXPECT_EQ(work.fileName(), QStringLiteral("Finance data.old.cls"));
    EXPECT_EQ(work.baseName(), QStringLiteral("Finance data"));
    EXPECT_TRUE(work.firstHeadNode().isNull());
    ASSERT_TRUE(work.read());

    QDomElement const first = work.firstRootChild();
    EXPECT_EQ(UiWorkFile::tagOf(first), QStringLiteral("Node"));
    EXPECT_EQ(UiWorkFile::nameOf(first), QStringLiteral("first"));
    EXPECT_EQ(UiWorkFile::defaultNameOf(first), QStringLiteral("First"));
    EXPECT_EQ(UiWorkFile::typeOf(first), QStringLiteral("A"));
    EXPECT_EQ(UiWorkFile::elementId(first), 1);
    EXPECT_EQ(UiWorkFile::detailsAttribute(first, QStringLiteral("filename")), QStringLiteral("/x/y.opr"));
    EXPECT_TRUE(UiWorkFile::detailsAttribute(first, QStringLiteral("missing")).isEmpty());
    EXPECT_EQ(UiWorkFile::uiValues(first).tagName(), QStringLiteral("UiValues"));
    EXPECT_EQ(UiWorkFile::uiTranslation(first).tagName(), QStringLiteral("UiTranslation"));
    EXPECT_EQ(work.rootElement(QStringLiteral("Other")).tagName(), QStringLiteral("Other"));
    EXPECT_TRUE(work.rootElement(QStringLiteral("Missing")).isNull());

    QDomElement const second = UiWorkFile::nextSameTag(first);
    EXPECT_EQ(UiWorkFile::nameOf(second), QStringLiteral("second"));
    // "abc" does not convert, so the id is 0. A node without an Id element gives -1 instead, as
    // the fourth one shows.
    EXPECT_EQ(UiWorkFile::elementId(second), 0);
    EXPECT_TRUE(UiWorkFile::uiValues(second).isNull());
    EXPECT_TRUE(UiWorkFile::uiTranslation(second).isNull());
    EXPECT_TRUE(UiWorkFile::nextSameTag(QDomElement()).isNull());

    QDomElement const fourth = work.firstNodeOfType(QStringLiteral("C"));
    EXPECT_EQ(UiWorkFile::elementId(fourth), -1);
    EXPECT_EQ(UiWorkFile::nameOf(work.firstNodeOfType(QStringLiteral("A"))), QStringLiteral("first"));
    EXPECT_EQ(UiWorkFile::nameOf(work.firstNodeOfType(QStringLiteral("B"))), QStringLiteral("second"));
    EXPECT_EQ(UiWorkFile::nameOf(UiWorkFile::nextNodeOfType(first, QStringLiteral("A"))), QStringLiteral("third"));
    EXPECT_TRUE(work.firstNodeOfType(QStringLiteral("Z")).isNull());
    EXPECT_TRUE(UiWorkFile::firstNodeOfType(QDomElement(), QStringLiteral("A")).isNull());
    EXPECT_EQ(UiWorkFile::nameOf(work.findNodeOfType(QStringLiteral("A"), 3)), QStringLiteral("third"));
    // Type and id must match on the same node: id 3 exists, but on a node of type A.
    EXPECT_TRUE(work.findNodeOfType(QStringLiteral("B"), 3).isNull());
    // Searching for 0 finds the node whose id is "abc", since both read as 0.
    EXPECT_EQ(UiWorkFile::nameOf(UiWorkFile::findNode(first.parentNode().toElement(), 0)), QStringLiteral("second"));

    // Heads: every node but the one an AND link arrives at.
    QStringList heads;
    // "third" drops out because of its "to" link of type AND. The last node also has a "to" link,
    // but of type OR, so it stays, and having no name it adds just "C".
    for (QDomElement head = work.firstHeadNode(); !head.isNull(); head = UiWorkFile::nextHeadNode(head))
        heads.append(UiWorkFile::typeOf(head) + UiWorkFile::nameOf(head));
    EXPECT_EQ(heads, QStringList({"Afirst", "Bsecond", "C"}));
    EXPECT_EQ(UiWorkFile::nameOf(UiWorkFile::nextAndNode(first)), QStringLiteral("third"));
    EXPECT_TRUE(UiWorkFile::nextAndNode(second).isNull());
    // The chain is first and third; third has no "from" link, which ends it.
    EXPECT_EQ(work.andChain(first).size(), 2);
    EXPECT_EQ(mCompiler.errorCount() + mCompiler.warningCount(), 0u);
}

TEST_F(UiWorkFileTest, AnEmptyDocumentReadsAndFindsNothing)
{
    UiWorkFile work(file(QStringLiteral("empty.cls"), "<root/>"), &mCompiler);
    ASSERT_TRUE(work.read());
    EXPECT_TRUE(work.firstRootChild().isNull());
    EXPECT_TRUE(work.rootElement(QStringLiteral("Node")).isNull());
    EXPECT_TRUE(work.firstHeadNode().isNull());
    EXPECT_TRUE(work.andChain(work.firstHeadNode()).isEmpty());
    EXPECT_TRUE(work.firstNodeOfType(QStringLiteral("A")).isNull());
}

TEST_F(UiWorkFileTest, AParseErrorIsReportedOnceWithItsLineAndColumn)
{
    QString const path = file(QStringLiteral("broken.plc"), "<root>\n  <a/>\n  <P x>\n</root>\n");
    UiWorkFile work(path, &mCompiler);
    bool ok = true;
    QStringList const messages = reported([&] {
        ok = work.read();
        // read() stands first so that it runs whatever ok holds, and ok stays true if either call
        // succeeded. Both calls hand their error to the compiler, so the single message expected
        // below depends on the compiler dropping the repeat.
        ok = work.read() || ok;
    });
    EXPECT_FALSE(ok);
    ASSERT_EQ(messages.size(), 1);
    // The parser's own wording sits between these two ends and is left unchecked.
    EXPECT_TRUE(messages.at(0).startsWith(QStringLiteral("Error 10098: Error reading '") + path + "' "));
    EXPECT_TRUE(messages.at(0).endsWith(QStringLiteral(" Line 3 Col 7")));
    EXPECT_EQ(mCompiler.errorCount(), 1u);
    EXPECT_TRUE(work.firstRootChild().isNull());
}

TEST_F(UiWorkFileTest, AMissingFileReportsNothing)
{
    // A file that cannot be opened makes read() return false with a trace entry alone, unlike a
    // parse error, which counts as a compiler error.
    UiWorkFile work(mDir.filePath(QStringLiteral("missing.cls")), &mCompiler);
    EXPECT_EQ(lines(reported([&] { EXPECT_FALSE(work.read()); })), QString());
    EXPECT_EQ(mCompiler.errorCount() + mCompiler.warningCount(), 0u);
}

TEST_F(UiWorkFileTest, AnAndChainThatLeadsBackEndsBeforeTheRepeatedBox)
{
    // The links run 1, 2, 3 and back to 1. Node 1 carries no "to" link for the way back, which is
    // what makes it a head; node 4 likewise points at itself without a "to" link.
    QByteArray const loop = R"(<Doc>
  <Node><Id value="1"/><Connection direction="from" type="AND" id="2"/></Node>
  <Node><Id value="2"/><Connection direction="to" type="AND" id="1"/><Connection direction="from" type="AND" id="3"/></Node>
  <Node><Id value="3"/><Connection direction="to" type="AND" id="2"/><Connection direction="from" type="AND" id="1"/></Node>
  <Node><Id value="4"/><Connection direction="from" type="AND" id="4"/></Node>
</Doc>)";
    UiWorkFile work(file(QStringLiteral("loop.cls"), loop), &mCompiler);
    ASSERT_TRUE(work.read());
    QDomElement const head = work.firstHeadNode();
    QList<int> ids;
    for (QDomElement const& box : work.andChain(head))
        ids.append(UiWorkFile::elementId(box));
    EXPECT_EQ(ids, QList<int>({1, 2, 3}));
    // A box linked to itself is a chain of one.
    QDomElement const self = UiWorkFile::nextHeadNode(head);
    EXPECT_EQ(UiWorkFile::elementId(self), 4);
    EXPECT_EQ(work.andChain(self).size(), 1);
}

TEST_F(UiWorkFileTest, TheChecksumCoversThePathAsWrittenAndTheContent)
{
    QByteArray const content = "<root/>";
    QString const path = file(QStringLiteral("sum.cls"), content);
    // Path and content follow each other with no separator, the order in which fileCrc() feeds
    // them.
    QByteArray const bytes = path.toUtf8() + content;
    quint32 const expected =
        static_cast<quint32>(crc32(0L, reinterpret_cast<Bytef const*>(bytes.constData()), bytes.size()));
    EXPECT_EQ(fileCrc(path), expected);
    UiWorkFile const work(path, &mCompiler);
    EXPECT_EQ(work.crc(), expected);

    // This spelling opens the same file, but the path text enters the checksum unnormalised, so
    // the result differs.
    QString const other = mDir.path() + QStringLiteral("/./sum.cls");
    EXPECT_NE(fileCrc(other), expected);
    EXPECT_EQ(fileCrc(mDir.filePath(QStringLiteral("none.cls"))), 0xFFFFFFFFu);
    // The standard check value of the algorithm.
    EXPECT_EQ(crc32(0L, reinterpret_cast<Bytef const*>("123456789"), 9), 0xCBF43926u);
}

TEST(UiWorkFileNames, IndexOfFileNameComparesNamesWithoutFolder)
{
    // "two.opr" occurs twice to show that the first position, 1, is returned.
    QStringList const paths = {"/a/one.opr", "/b/two.opr", "/c/two.opr", "three.opr"};
    EXPECT_EQ(indexOfFileName(QStringLiteral("two.opr"), paths), 1);
    EXPECT_EQ(indexOfFileName(QStringLiteral("three.opr"), paths), 3);
    EXPECT_EQ(indexOfFileName(QStringLiteral("Two.opr"), paths), -1);
    // The folder is cut from the listed paths but not from the name searched for, so a name with a
    // folder matches nothing.
    EXPECT_EQ(indexOfFileName(QStringLiteral("/b/two.opr"), paths), -1);
    EXPECT_EQ(indexOfFileName(QStringLiteral("one.opr"), QStringList()), -1);
}
