// The link between the library and its helpers, byte for byte, over the
// scripted stand-in helper.

#include "shadowcopylibrary/shadowcopy.h"
#include "shadowcopylibrary/xmllistprinter.h"
#include "shadowcopytesthome.h"

#include "platform/processapi.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace shadowcopytest;

namespace {

// A reply document written by the printer in the link's form.
class Document {
public:
    // The file is opened by hand because the printer writes to a descriptor. Wide output is the
    // link's form, two bytes a character, and begin() writes the start that a reply needs before
    // its first item.
    Document()
    {
        msPath = moDir.path() + QStringLiteral("/reply");
        miFile = ::open(QFile::encodeName(msPath).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        moPrinter.setHandle(miFile);
        moPrinter.setWide(true);
        moPrinter.begin();
    }
    // This body runs before the members go, so the descriptor is closed by the time moDir removes
    // the folder with the file.
    ~Document() { ::close(miFile); }

    XmlListPrinter& printer() { return moPrinter; }
    // Reads the document back through its path while the descriptor is still open. Without endLine
    // the document stays unfinished, so that a test can append a broken end of its own.
    QByteArray finish(bool endLine = true)
    {
        if (endLine)
            moPrinter.end();
        return readFile(msPath);
    }

private:
    QTemporaryDir moDir;
    QString msPath;
    int miFile;
    XmlListPrinter moPrinter;
};

// A reply with a start and an end line and no items, for tests that need a second answer but not
// its content.
QByteArray emptyDocument()
{
    Document document;
    return document.finish();
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override { msScript = moHome.useFakeHelpers(); }

    // The helper reads these files while it runs, so they must be in place before the call that
    // starts it.
    void script(char const* name, QByteArray const& bytes) { writeFile(msScript + QLatin1Char('/') + name, bytes); }
    // The helper appends to its records. A test that starts a second helper has to remove a file
    // first if it wants that run's bytes alone.
    QByteArray recorded(char const* name) const { return readFile(msScript + QLatin1Char('/') + name); }
    // The helper ends each argument with a line end, so the split leaves an empty string at the
    // end, which is dropped. An empty argument would be dropped with it.
    QStringList arguments() const
    {
        QStringList lines = QString::fromUtf8(recorded("arguments")).split(QLatin1Char('\n'));
        lines.removeAll(QString());
        return lines;
    }
    // Holds for one helper per test only: a second one appends its number without a separator, so
    // 12 and 34 would read as 1234.
    unsigned helperPid() const { return recorded("pid").toUInt(); }

    TestHome moHome;
    QString msScript;
};

TEST_F(LinkTest, SetIsSentAsSortedLettersAndDrivesFillTheDevices)
{
    Document first;
    first.printer().info(QStringLiteral("StartSnapshotSet"));
    first.printer().drive(QStringLiteral("C:\\"), QStringLiteral("/snap/c"));
    first.printer().drive(QStringLiteral("D:\\"), QStringLiteral("/snap/d"));
    first.printer().drive(QStringLiteral("E:\\"), QStringLiteral("/snap/e"));
    first.printer().info(QStringLiteral("Snapshot Created"));
    script("reply1", first.finish());
    Document second;
    second.printer().info(QStringLiteral("BackupComplete"));
    script("reply2", second.finish());

    {
        Quarn::ShadowCopy copy;
        copy.addToSnapshotSet(QStringLiteral("e:\\"));
        copy.addToSnapshotSet(QStringLiteral("C:\\"));
        copy.addToSnapshotSet(QStringLiteral("d:\\"));
        ASSERT_TRUE(copy.createSnapshotSet(nullptr, false)) << copy.results().toStdString();
        // The roots went in as e, C and d. The request holds one upper-case letter for each,
        // sorted, and the line end at which the helper stops reading.
        EXPECT_EQ(recorded("input"), QByteArray("CDE\n"));
        EXPECT_EQ(copy.snapshotName(QStringLiteral("c:\\")), QStringLiteral("/snap/c"));
        EXPECT_EQ(copy.snapshotName(QStringLiteral("D:\\")), QStringLiteral("/snap/d"));
        EXPECT_EQ(copy.snapshotName(QStringLiteral("E:\\")), QStringLiteral("/snap/e"));
        // A root that was never added has no device, and asking for it is no error.
        EXPECT_EQ(copy.snapshotName(QStringLiteral("F:\\")), QString());
        // Only the info items become lines. The drive items show up in snapshotName() alone.
        EXPECT_EQ(copy.results(), QStringLiteral("StartSnapshotSet\nSnapshot Created\n"));
        EXPECT_EQ(arguments(), QStringList{Quarn::ShadowCopy::linkName()});
        EXPECT_TRUE(Quarn::ShadowCopy::linkName().startsWith(
            QStringLiteral("QuarnVolSnapshotPipe-%1-").arg(QCoreApplication::applicationPid())));

        // The four bytes of "CDE" and its line end plus one release byte make the 5 counted here.
        // The helper records a byte before it answers, so the count is settled once the second
        // reply is there.
        copy.backupComplete(nullptr);
        // The release byte, of any value, follows the request; the results
        // keep the first reply's lines.
        EXPECT_EQ(recorded("input").size(), 5);
        EXPECT_EQ(copy.results(), QStringLiteral("StartSnapshotSet\nSnapshot Created\n"));
        // A second release has no helper to write to.
        copy.backupComplete(nullptr);
        EXPECT_EQ(recorded("input").size(), 5);
    }
    // Checked after the block, when the object's destructor has run too: no helper may outlive it.
    EXPECT_FALSE(Quarn::Platform::processExists(helperPid()));
}

TEST_F(LinkTest, ReplySplitOverReadsIsParsedWhenComplete)
{
    Document first;
    first.printer().info(QStringLiteral("AddToSnapshotSet"), QStringLiteral("D:\\"));
    first.printer().warning(QStringLiteral("Slow"), 16u);
    first.printer().drive(QStringLiteral("D:\\"), QStringLiteral("/snap/d"));
    script("reply1", first.finish());
    script("reply2", emptyDocument());
    // An odd size, so that pieces also end inside a two-byte character: the first 101 bytes are 50
    // characters and half of the next. The reader has to join the pieces before it decodes them.
    script("chunk", "101");

    Quarn::ShadowCopy copy;
    copy.addToSnapshotSet(QStringLiteral("D:\\"));
    ASSERT_TRUE(copy.createSnapshotSet(nullptr, true)) << copy.results().toStdString();
    EXPECT_EQ(copy.snapshotName(QStringLiteral("D:\\")), QStringLiteral("/snap/d"));
    // An item with a source puts it before the text. The number of a warning is followed by the
    // system's text for it, and a warning does not fail the set.
    EXPECT_EQ(copy.results(), QStringLiteral("D:\\:AddToSnapshotSet\nWarning:Slow : (16) Device or resource busy\n"));
    // The second parameter of createSnapshotSet() is what adds the option, after the link name.
    EXPECT_EQ(arguments(), (QStringList{Quarn::ShadowCopy::linkName(), QStringLiteral("--persistent")}));
}

// The drive item before the error is good, so the error item alone must turn the result to false.
// The request "D", its line end and the release byte make the 3 bytes of input.
TEST_F(LinkTest, ErrorItemFailsTheSetAndReleasesTheHelper)
{
    Document first;
    first.printer().drive(QStringLiteral("D:\\"), QStringLiteral("/snap/d"));
    first.printer().error(QStringLiteral("Failed to create snapshot"), 95u);
    script("reply1", first.finish());
    script("reply2", emptyDocument());

    Quarn::ShadowCopy copy;
    copy.addToSnapshotSet(QStringLiteral("D:\\"));
    EXPECT_FALSE(copy.createSnapshotSet(nullptr, false));
    EXPECT_EQ(copy.results(), QStringLiteral("Error:Failed to create snapshot : (95) Operation not supported\n"));
    // The release byte went out before the call returned.
    EXPECT_EQ(recorded("input").size(), 3);
    // The object is still alive here, so the failed call itself has to end the helper, not the
    // destructor.
    EXPECT_FALSE(Quarn::Platform::processExists(helperPid()));
}

// The second drive item of a reply whose first one is good; the name is shown when the case fails.
struct BadDriveCase {
    char const* mszName;
    char const* mszLetter;
    char const* mszDevice;
};

TEST_F(LinkTest, BadDriveItemsFailTheSet)
{
    BadDriveCase const cases[] = {
        {"device empty", "D:\\", ""},
        {"root not in the set", "E:\\", "/snap/e"},
    };
    for (BadDriveCase const& one : cases) {
        SCOPED_TRACE(one.mszName);
        // The record is appended to, so without this the second case would count 6 bytes instead
        // of 3.
        QFile::remove(msScript + QStringLiteral("/input"));
        Document first;
        first.printer().drive(QStringLiteral("D:\\"), QStringLiteral("/snap/d"));
        first.printer().drive(QString::fromLatin1(one.mszLetter), QString::fromLatin1(one.mszDevice));
        script("reply1", first.finish());
        script("reply2", emptyDocument());
        Quarn::ShadowCopy copy;
        copy.addToSnapshotSet(QStringLiteral("D:\\"));
        EXPECT_FALSE(copy.createSnapshotSet(nullptr, false));
        // The good item keeps its effect although the set fails. In the first case this also shows
        // that an empty device does not wipe the one already stored for the same root.
        EXPECT_EQ(copy.snapshotName(QStringLiteral("D:\\")), QStringLiteral("/snap/d"));
        EXPECT_EQ(recorded("input").size(), 3);
    }
}

TEST_F(LinkTest, WriterNotToSnapshotReplacesTheList)
{
    Document first;
    first.printer().drive(QStringLiteral("D:\\"), QStringLiteral("/snap/d"));
    // Written as raw text because the item is a list with an item inside. It must reach
    // notToSnapshot(), which is empty before the call.
    first.printer().text(QStringLiteral("<item name=\"WriterNotToSnapshot\" argtype=\"list\" >\n"
                                        "  <item name=\"File\" argtype=\"string\" >\n"
                                        "    <value type=\"string\" >/srv/cache/*</value>\n"
                                        "  </item>\n"
                                        "</item>\n"));
    script("reply1", first.finish());
    script("reply2", emptyDocument());
    Quarn::ShadowCopy copy;
    EXPECT_TRUE(copy.notToSnapshot().isEmpty());
    copy.addToSnapshotSet(QStringLiteral("D:\\"));
    ASSERT_TRUE(copy.createSnapshotSet(nullptr, false)) << copy.results().toStdString();
    EXPECT_FALSE(copy.notToSnapshot().isEmpty());
    EXPECT_TRUE(copy.notToSnapshot().toBinary().contains("/srv/cache")) << copy.notToSnapshot().toBinary().toStdString();
}

// The request needs only the letter, so "d" is sent as "D". The reply names the root "D:\", which
// does not match the name "d" of the set, so no device is stored and the call fails.
TEST_F(LinkTest, BareLettersGetNoDevice)
{
    Document first;
    first.printer().drive(QStringLiteral("D:\\"), QStringLiteral("/snap/d"));
    script("reply1", first.finish());
    script("reply2", emptyDocument());
    Quarn::ShadowCopy copy;
    copy.addToSnapshotSet(QStringLiteral("d"));
    EXPECT_FALSE(copy.createSnapshotSet(nullptr, false));
    // Only the start is compared, as a release byte may follow the request.
    EXPECT_EQ(recorded("input").left(2), QByteArray("D\n"));
    EXPECT_EQ(copy.snapshotName(QStringLiteral("d")), QString());
}

TEST_F(LinkTest, HelperThatEndsWithoutEndLineFailsTheCall)
{
    Document first;
    first.printer().drive(QStringLiteral("D:\\"), QStringLiteral("/snap/d"));
    // The first three characters of the closing tag, two bytes each. The length is given because
    // the text would otherwise end at its first zero byte.
    QByteArray const cut = first.finish(false) + QByteArray("<\0/\0q\0", 6);
    script("reply1", cut);
    // Makes the helper exit after this reply, so the library meets the end of the input in the
    // middle of the tag.
    script("mode", "cut");
    Quarn::ShadowCopy copy;
    copy.addToSnapshotSet(QStringLiteral("D:\\"));
    EXPECT_FALSE(copy.createSnapshotSet(nullptr, false));
}

TEST_F(LinkTest, SilentHelperIsEndedAfterTheFirstReplyLimit)
{
    script("mode", "silent");
    Quarn::ShadowCopy copy;
    // In milliseconds, like the timer below. The wide upper bound leaves time for ending the
    // helper on a slow machine.
    copy.setFirstReplyLimit(300);
    copy.addToSnapshotSet(QStringLiteral("D:\\"));
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(copy.createSnapshotSet(nullptr, false));
    EXPECT_GE(timer.elapsed(), 300);
    EXPECT_LT(timer.elapsed(), 20000);
    // The helper records its process id before it reads the request, so the id is known although
    // no answer came.
    EXPECT_FALSE(Quarn::Platform::processExists(helperPid()));
}

TEST_F(LinkTest, SetsTheRequestCannotCarryAreRefusedBeforeAnythingStarts)
{
    {
        Quarn::ShadowCopy copy;
        for (char letter = 'A'; letter <= 'Z'; ++letter)
            copy.addToSnapshotSet(QString(QLatin1Char(letter)) + QStringLiteral(":\\"));
        // The letter A is in the set already, but the name differs from "A:\", so it counts as the
        // 27th volume.
        copy.addToSnapshotSet(QStringLiteral("A:\\x"));
        EXPECT_FALSE(copy.createSnapshotSet(nullptr, false));
        EXPECT_TRUE(copy.results().startsWith(QStringLiteral("Error:Too many volumes in the snapshot set (27, at most 26)")))
            << copy.results().toStdString();
    }
    // None of these names gives a letter for the request; a line end would even cut the request
    // short.
    for (char const* name : {"", "/srv/data", "\n", "1:\\"}) {
        Quarn::ShadowCopy copy;
        copy.addToSnapshotSet(QString::fromLatin1(name));
        EXPECT_FALSE(copy.createSnapshotSet(nullptr, false)) << name;
        EXPECT_TRUE(copy.results().startsWith(QStringLiteral("Error:Invalid volume name"))) << name;
    }
    // The helper writes this file as soon as it starts. Its absence shows that none of the five
    // calls above got that far.
    EXPECT_FALSE(QFile::exists(msScript + QStringLiteral("/pid")));
}

TEST_F(LinkTest, WriterQueryPassesTheNameAndKeepsTheReply)
{
    Document reply;
    reply.printer().text(XmlListPrinter::writerStart(QStringLiteral("My Writer")));
    reply.printer().fileItem(QStringLiteral("Path"), {QStringLiteral("/srv/x"), true, QStringLiteral("*")}, true);
    reply.printer().text(XmlListPrinter::writerEnd());
    script("reply1", reply.finish());
    // In this mode the helper answers without reading a request, which is why the input stays
    // empty.
    script("mode", "writers");

    Quarn::ShadowCopy copy;
    ASSERT_TRUE(copy.queryWriters(nullptr, QStringLiteral("My Writer")));
    EXPECT_EQ(arguments(), (QStringList{Quarn::ShadowCopy::linkName(), QStringLiteral("--writer"),
                                        QStringLiteral("My Writer")}));
    Quarn::XmlListIterator it = copy.reply().first();
    ASSERT_FALSE(it.isNull());
    EXPECT_EQ(it.name(), QStringLiteral("My Writer"));
    // The item was written as "Path" and is found as "path": the lookup does not depend on case.
    EXPECT_EQ(it.listIterator().getString(QStringLiteral("path")), QStringLiteral("/srv/x"));
    EXPECT_TRUE(recorded("input").isEmpty());

    QFile::remove(msScript + QStringLiteral("/arguments"));
    Quarn::ShadowCopy all;
    // An empty name asks for all writers, and the option is then left out instead of being passed
    // with an empty value.
    ASSERT_TRUE(all.queryWriters(nullptr, QString()));
    EXPECT_EQ(arguments(), QStringList{Quarn::ShadowCopy::linkName()});
}

TEST_F(LinkTest, MissingHelperFailsTheCall)
{
    // With the program gone the query has to return false instead of waiting for a reply.
    QFile::remove(moHome.home() + QStringLiteral("/bin/shadowwriters"));
    Quarn::ShadowCopy copy;
    EXPECT_FALSE(copy.queryWriters(nullptr, QString()));
}

} // namespace
