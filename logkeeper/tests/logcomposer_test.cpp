/*
 * Runs message bodies through a LogComposer working in a temporary directory and compares what
 * comes out with fixed expectations. A test fills an XmlList, passes it to writeLog with a sender
 * address, then examines the two halves of the returned record: the row of named values, and the
 * request with its add command. Attachments and the category list are checked on disk, under the
 * same directory. The composer keeps the sequence number and the categories between calls, so the
 * order of calls within a test matters. Other tests call the size, number, directory-name and
 * category functions directly.
 */
#include "logkeeper/logcomposer.h"

#include "baselibrary/context.h"
#include "baselibrary/machinename.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using Quarn::XmlList;

// The machine in this address, not the body's Source item, names the directory under blob that
// receives attachments: the attachment tests send no Source and still find their files under
// node1@m1.
Quarn::MsgAddress sender(QString const& machine = QStringLiteral("node1@m1"))
{
    return Quarn::MsgAddress(Quarn::MachineName(machine), QStringLiteral("HubLogger"), QString());
}

// A list of pairs rather than a map, so that comparing two of them also checks the order of the
// fields and would show a name that occurs twice.
typedef QList<QPair<QString, QString>> Pairs;

Pairs rowOf(LogComposer::Record const& record)
{
    Pairs pairs;
    for (Quarn::Results::Field const& field : record.row)
        pairs.append(qMakePair(field.name(), field.value()));
    return pairs;
}

// An absent field and a field with an empty value both compare equal to an empty string. A test
// that has to tell them apart passes found, or uses hasField.
QString valueOf(LogComposer::Record const& record, QString const& name, bool* found = nullptr)
{
    bool ok = true;
    QString const value = record.row.value(&ok, name);
    if (found != nullptr)
        *found = ok;
    return value;
}

bool hasField(LogComposer::Record const& record, QString const& name)
{
    bool found = false;
    valueOf(record, name, &found);
    return found;
}

// A file that cannot be opened reads as empty. The callers compare with non-empty contents, so a
// missing file still fails their test.
QByteArray readFile(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Returns 0 when stat fails, which no caller expects, so a missing file fails the comparison with
// 0640. The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
// would show as well.
unsigned modeOf(QString const& path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

// The odd size of 4 by 3 lets the picture test recognise the image after it has been decoded and
// saved again.
QByteArray pngBytes()
{
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Each test gets a new fixture, hence an empty directory and a composer whose first record is
// number 1 unless the test sets the sequence.
class LogComposerTest : public ::testing::Test {
protected:
    LogComposerTest() : composer(dir.path()) {}

    // Rebuilds the path where the composer is expected to put a machine's attachments. It creates
    // nothing.
    QString blob(QString const& machine = QStringLiteral("node1@m1")) const
    {
        return dir.path() + QStringLiteral("/blob/") + machine;
    }

    // Must stay declared before composer: members are initialised in order of declaration, and the
    // composer is built from this directory's path. The directory is also removed only after the
    // composer is gone.
    QTemporaryDir dir;
    LogComposer composer;
};

// The record of a plain message: the row's pairs in their order, the add
// command byte for byte, the writer's level and source.
TEST_F(LogComposerTest, CopiedRecordRowAndCommand)
{
    XmlList body;
    body.set(QStringLiteral("Category"), QStringLiteral("Repository"), XmlList::eSetCreate);
    body.set(QStringLiteral("Level"), 3u, XmlList::eSetCreate);
    body.set(QStringLiteral("BuildNumber"), QStringLiteral("001.02.00003"), XmlList::eSetCreate);
    body.set(QStringLiteral("Arg"), QStringLiteral("Copied %1m to %2m"), XmlList::eSetCreate);
    body.set(QStringLiteral("%1m"), QStringLiteral("a"), XmlList::eSetCreate);
    body.set(QStringLiteral("%2m"), QStringLiteral("b"), XmlList::eSetCreate);
    body.set(QStringLiteral("Source"), QStringLiteral("node1@m1"), XmlList::eSetCreate);
    body.set(QStringLiteral("LocalDate"), 1700000000u, XmlList::eSetCreate);
    // Sets the last number used, not the next one: the record below gets 42, and sequence() then
    // returns 42.
    composer.sequence(41);
    // MasterDate comes from the clock in whole seconds, so it cannot be a fixed value. Readings
    // taken on both sides of the call bound it, and the value found is then put into the expected
    // row and command.
    unsigned long long const before = Quarn::Context::systemTime() / 1000u;
    LogComposer::Record const record = composer.writeLog(body, sender());
    unsigned long long const after = Quarn::Context::systemTime() / 1000u;

    QString const date = valueOf(record, QStringLiteral("MasterDate"));
    EXPECT_GE(date.toULongLong(), before);
    EXPECT_LE(date.toULongLong(), after);
    // TokenInfo gives name, start and length of each argument in the finished text, quotes
    // included. "Copied " is 7 characters, so 'a' is at 7 with length 3; " to " fills 10 to 13, so
    // 'b' starts at 14.
    Pairs const expected = {{"SequenceNumber", "42"},
                            {"MasterDate", date},
                            {"Category", "Repository"},
                            {"Level", "3"},
                            {"BuildNumber", "001.02.00003"},
                            {"Source", "node1@m1"},
                            {"LocalDate", "1700000000"},
                            {"Immutable", "0"},
                            {"Acked", "0"},
                            {"Log", "Copied 'a' to 'b'"},
                            {"Attachments", "0"},
                            {"TokenInfo", "%1m:7:3,%2m:14:3"}};
    EXPECT_EQ(rowOf(record), expected);
    EXPECT_EQ(composer.sequence(), 42u);

    EXPECT_EQ(record.request.kind(), Writer::Request::eKindRecord);
    EXPECT_EQ(record.request.level(), 3u);
    EXPECT_EQ(record.request.source(), QStringLiteral("node1@m1"));
    // The command differs from the row in one value: the level is padded to two digits, "03"
    // against "3". The clause list also starts with a comma, since other operands come before it
    // in the full command.
    QString const golden = QStringLiteral(",Fd(\"SequenceNumber\",\"42\"),Fd(\"MasterDate\",\"") + date +
                           QStringLiteral("\"),Fd(\"Category\",\"Repository\"),Fd(\"Level\",\"03\"),"
                                          "Fd(\"BuildNumber\",\"001.02.00003\"),Fd(\"Source\",\"node1@m1\"),"
                                          "Fd(\"LocalDate\",\"1700000000\"),Fd(\"Immutable\",\"0\"),"
                                          "Fd(\"Acked\",\"0\"),Fd(\"Log\",\"Copied 'a' to 'b'\"),"
                                          "Fd(\"Attachments\",\"0\"),Fd(\"TokenInfo\",\"%1m:7:3,%2m:14:3\")");
    EXPECT_EQ(record.request.command().clauseList().toStdString(), golden.toStdString());
    // The test never calls addCategory: writeLog itself has put the record's category into the
    // file.
    EXPECT_EQ(readFile(composer.categoriesPath()), QByteArray("Repository\n"));
}

// One row of the table below: the Arg text, the composed text, and the expected TokenInfo, where
// an empty string means that the field must be absent.
struct TextCase {
    char const* format;
    char const* text;
    char const* tokens;
};

// How "%" signs and argument names are put into the text.
TEST_F(LogComposerTest, ComposedTexts)
{
    // "%%" gives one percent sign, and a lone "%" or a name without an item, such as %9s, stays as
    // written. In "%%%1m" the first two signs become one, so the argument starts at 1. Here %1m is
    // quoted and %3s is not. An empty list as %4x leaves no text but is still listed, with length
    // 0. Positions count characters, not UTF-8 bytes: two of the three letters before the space in
    // the last case take two bytes each, yet 'a' starts at 4.
    TextCase const cases[] = {
        {"Copied %1m to %2m", "Copied 'a' to 'b'", "%1m:7:3,%2m:14:3"},
        {"100%% done", "100% done", ""},
        {"at the end %", "at the end %", ""},
        {"%", "%", ""},
        {"%%", "%", ""},
        {"%%%1m", "%'a'", "%1m:1:3"},
        {"unknown %9s stays", "unknown %9s stays", ""},
        {"%3s and %1m", "plain and 'a'", "%3s:0:5,%1m:10:3"},
        {"%1m%2m", "'a''b'", "%1m:0:3,%2m:3:3"},
        {"no arguments", "no arguments", ""},
        {"", "", ""},
        {"%4x is empty", " is empty", "%4x:0:0"},
        {"\xc3\xa9t\xc3\xa9 %1m", "\xc3\xa9t\xc3\xa9 'a'", "%1m:4:3"},
    };
    for (TextCase const& c : cases) {
        // Every case carries all four arguments. Those the format does not name must leave no
        // trace in TokenInfo.
        XmlList body;
        body.set(QStringLiteral("Arg"), QString::fromUtf8(c.format), XmlList::eSetCreate);
        body.set(QStringLiteral("%1m"), QStringLiteral("a"), XmlList::eSetCreate);
        body.set(QStringLiteral("%2m"), QStringLiteral("b"), XmlList::eSetCreate);
        body.set(QStringLiteral("%3s"), QStringLiteral("plain"), XmlList::eSetCreate);
        body.set(QStringLiteral("%4x"), XmlList(), XmlList::eSetCreate);
        LogComposer::Record const record = composer.writeLog(body, sender());
        EXPECT_EQ(valueOf(record, QStringLiteral("Log")), QString::fromUtf8(c.text)) << c.format;
        bool found = false;
        EXPECT_EQ(valueOf(record, QStringLiteral("TokenInfo"), &found), QString::fromLatin1(c.tokens)) << c.format;
        // Needed besides the comparison above, which an empty TokenInfo field would pass just as
        // well as an absent one.
        EXPECT_EQ(found, *c.tokens != '\0') << c.format;
    }
}

TEST_F(LogComposerTest, RecordWithoutArgHasEmptyText)
{
    // An argument alone composes nothing: Log is present but empty, and %1m gets no token. Level
    // and LocalDate are not invented when the sender omits them, and the request then reports
    // level 0.
    XmlList body;
    body.set(QStringLiteral("%1m"), QStringLiteral("a"), XmlList::eSetCreate);
    LogComposer::Record const record = composer.writeLog(body, sender());
    bool found = false;
    EXPECT_EQ(valueOf(record, QStringLiteral("Log"), &found), QString());
    EXPECT_TRUE(found);
    EXPECT_FALSE(hasField(record, QStringLiteral("TokenInfo")));
    EXPECT_FALSE(hasField(record, QStringLiteral("Level")));
    EXPECT_FALSE(hasField(record, QStringLiteral("LocalDate")));
    EXPECT_EQ(record.request.level(), 0u);
}

// The number of bytes is size times ten to the power of prefix: 15 with prefix 2 is 1500 bytes,
// shown as "1.5 KB".
struct SizeCase {
    unsigned long long size;
    int prefix;
    char const* text;
};

TEST(LogComposerSizes, SizeWords)
{
    // Units step by 1000, but TB starts only at 10000 GB: 2 with prefix 12 is "2000 GB", 10 with
    // prefix 12 is "10 TB". A negative prefix cuts off the fraction, so 1500 with prefix -3 is "1
    // bytes". Numbers carry six significant digits before trimming, which is why 123456789 ends in
    // .457. A value too large for 64 bits stays at the largest one: 18446744073709551615 bytes is
    // 1.84467e+07 TB, trimmed to "1.844e+07 TB".
    SizeCase const cases[] = {
        {0, 0, "0 bytes"},
        {999, 0, "999 bytes"},
        {1000, 0, "1 KB"},
        {1500, 0, "1.5 KB"},
        {20000, 0, "20 KB"},
        {999999, 0, "999.999 KB"},
        {2000000, 0, "2 MB"},
        {123456789, 0, "123.457 MB"},
        {1, 9, "1 GB"},
        {2, 12, "2000 GB"},
        {9999, 9, "9999 GB"},
        {10, 12, "10 TB"},
        {5, 13, "50 TB"},
        {15, 2, "1.5 KB"},
        {1500, -3, "1 bytes"},
        {1, 18, "1e+06 TB"},
        {1, 30, "1.844e+07 TB"},
    };
    for (SizeCase const& c : cases)
        EXPECT_EQ(LogComposer::dataSizeText(c.size, c.prefix), QString::fromLatin1(c.text)) << c.size << "e" << c.prefix;
}

TEST(LogComposerSizes, TrimNumber)
{
    // Digits after the third decimal are cut, not rounded: 123.456789 gives 123.456, and 0.0004
    // becomes 0.000 and then "0". Trailing zeros go, and so does a point left bare, while zeros
    // before the point stay, as in "10". An exponent is set aside and kept: 1.0e+06 gives 1e+06.
    struct Case {
        char const* in;
        char const* out;
    } const cases[] = {{"1.5", "1.5"},          {"2", "2"},         {"123.456789", "123.456"}, {"1.000", "1"},
                       {"1.2300", "1.23"},      {"10.0", "10"},     {"1.23457e+06", "1.234e+06"},
                       {"1.0e+06", "1e+06"},    {"1e+06", "1e+06"}, {"0.0004", "0"}};
    for (Case const& c : cases)
        EXPECT_EQ(LogComposer::trimNumber(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

TEST_F(LogComposerTest, SizeArgumentInText)
{
    // A size travels as a nested list holding the number and its power of ten. Here 5 and 13 mean
    // 5e13 bytes, or 50 TB. Unlike %1m, it is put into the text without quotes.
    XmlList size;
    size.set(QStringLiteral("DataSize"), 5ull, XmlList::eSetCreate);
    size.set(QStringLiteral("DataSizePrfix"), 13, XmlList::eSetCreate);
    XmlList body;
    body.set(QStringLiteral("Arg"), QStringLiteral("Used %1c"), XmlList::eSetCreate);
    body.set(QStringLiteral("%1c"), size, XmlList::eSetCreate);
    LogComposer::Record const record = composer.writeLog(body, sender());
    EXPECT_EQ(valueOf(record, QStringLiteral("Log")), QStringLiteral("Used 50 TB"));
    EXPECT_EQ(valueOf(record, QStringLiteral("TokenInfo")), QStringLiteral("%1c:5:5"));
}

// An html and a text attachment: the texts in place, the count at the end,
// the file names listed, the files under the machine's directory, mode 0640.
TEST_F(LogComposerTest, AttachmentsSavedAndCounted)
{
    XmlList body;
    body.set(QStringLiteral("Arg"), QStringLiteral("Report %1h and %2p"), XmlList::eSetCreate);
    body.set(QStringLiteral("%1h"), QString::fromUtf8("<p>r\xc3\xa9sum\xc3\xa9</p>"), XmlList::eSetCreate);
    body.set(QStringLiteral("%2p"), QStringLiteral("plain text"), XmlList::eSetCreate);
    LogComposer::Record const record = composer.writeLog(body, sender());
    // "Report " is 7 characters and "(Attachment 1)" 14, so " and " runs from 21 to 25 and the
    // second token starts at 26. The closing count is not an argument and has no token.
    EXPECT_EQ(valueOf(record, QStringLiteral("Log")),
              QStringLiteral("Report (Attachment 1) and (Attachment 2) *** Attachment count: 2 ***"));
    // A flag, not a count: it is "1" with two attachments, and the number itself stands only in
    // the text.
    EXPECT_EQ(valueOf(record, QStringLiteral("Attachments")), QStringLiteral("1"));
    EXPECT_EQ(valueOf(record, QStringLiteral("TokenInfo")), QStringLiteral("%1h:7:14,%2p:26:14"));
    QStringList const files = valueOf(record, QStringLiteral("ContextFileList")).split(QLatin1Char(';'));
    // Each name in the list ends with a semicolon, the last one too, so two files split into three
    // parts with an empty one at the end. Tests with a single attachment remove that semicolon
    // with chopped(1).
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(files.at(2), QString());
    EXPECT_TRUE(files.at(0).endsWith(QStringLiteral(".html")));
    EXPECT_TRUE(files.at(1).endsWith(QStringLiteral(".txt")));
    EXPECT_EQ(readFile(blob() + u'/' + files.at(0)), QByteArray("<p>r\xc3\xa9sum\xc3\xa9</p>"));
    EXPECT_EQ(readFile(blob() + u'/' + files.at(1)), QByteArray("plain text"));
    EXPECT_EQ(modeOf(blob() + u'/' + files.at(0)), 0640u);
    EXPECT_EQ(modeOf(blob() + u'/' + files.at(1)), 0640u);
    // These fields are appended after the text has been composed, because only then are the files
    // and the token positions known.
    Pairs const row = rowOf(record);
    EXPECT_EQ(row.at(row.size() - 3).first, QStringLiteral("Attachments"));
    EXPECT_EQ(row.at(row.size() - 2).first, QStringLiteral("ContextFileList"));
    EXPECT_EQ(row.at(row.size() - 1).first, QStringLiteral("TokenInfo"));
}

TEST_F(LogComposerTest, SecondAttachmentOfTheSameMillisecondGetsACounter)
{
    QString first;
    QString second;
    // File names derive from the time in milliseconds, so the two saves clash only when they fall
    // within the same one. The pair is repeated until that happens. Should it never happen in 1000
    // attempts, the expectation on the second name below fails.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        first = composer.saveAttachment("one", QStringLiteral("txt"), QStringLiteral("node1@m1"));
        second = composer.saveAttachment("two", QStringLiteral("txt"), QStringLiteral("node1@m1"));
        ASSERT_FALSE(first.isEmpty());
        ASSERT_FALSE(second.isEmpty());
        if (second.startsWith(first.chopped(4) + u'_'))
            break;
    }
    // Removes the four characters of ".txt".
    QString const stem = first.chopped(4);
    EXPECT_EQ(first, stem + QStringLiteral(".txt"));
    EXPECT_EQ(second, stem + QStringLiteral("_1.txt"));
    EXPECT_EQ(readFile(blob() + u'/' + second), QByteArray("two"));
}

TEST_F(LogComposerTest, PictureDecodedAndSaved)
{
    XmlList body;
    body.set(QStringLiteral("Arg"), QStringLiteral("Screen %1g"), XmlList::eSetCreate);
    body.set(QStringLiteral("%1g"), pngBytes(), XmlList::eSetCreate);
    LogComposer::Record const record = composer.writeLog(body, sender());
    EXPECT_EQ(valueOf(record, QStringLiteral("Log")), QStringLiteral("Screen (Attachment 1) *** Attachment count: 1 ***"));
    QString const file = valueOf(record, QStringLiteral("ContextFileList")).chopped(1);
    EXPECT_TRUE(file.endsWith(QStringLiteral(".png")));
    // The picture is loaded and its size compared, not its bytes, since it is decoded and encoded
    // again on the way to the file.
    QImage const saved(blob() + u'/' + file);
    EXPECT_EQ(saved.size(), QSize(4, 3));
    EXPECT_EQ(modeOf(blob() + u'/' + file), 0640u);
}

// Bad parts are left out; the record is still written with the rest.
TEST_F(LogComposerTest, BadPartsLeftOut)
{
    XmlList body;
    body.set(QStringLiteral("Arg"), QStringLiteral("A[%1g] B[%2u] C[%3m]"), XmlList::eSetCreate);
    body.set(QStringLiteral("%1g"), QByteArray("not a picture"), XmlList::eSetCreate);
    body.set(QStringLiteral("%2u"), QStringLiteral("<root><unclosed></root>"), XmlList::eSetCreate);
    body.set(QStringLiteral("%3m"), QStringLiteral("kept"), XmlList::eSetCreate);
    LogComposer::Record const record = composer.writeLog(body, sender());
    // The picture that cannot be decoded and the XML that is not well formed leave empty text
    // where their names stood. Neither is numbered or counted, and the good argument after them is
    // still put in.
    EXPECT_EQ(valueOf(record, QStringLiteral("Log")), QStringLiteral("A[] B[] C['kept']"));
    EXPECT_EQ(valueOf(record, QStringLiteral("Attachments")), QStringLiteral("0"));
    EXPECT_FALSE(hasField(record, QStringLiteral("ContextFileList")));
    // The list is also empty when the directory does not exist, so this holds whether or not the
    // composer created it.
    EXPECT_TRUE(QDir(blob()).entryList(QDir::Files).isEmpty());
}

TEST_F(LogComposerTest, UiScreenSavedWithItsAttributes)
{
    // One argument carries two parts under a common root: the screen definition and its
    // attributes. They end up in two files with the same stem, .ui and .att.
    QString const screen = QStringLiteral("<root><LogKeeperUiScreenDefinition><ui version=\"4.0\"><widget name=\"w\"/>"
                                          "</ui></LogKeeperUiScreenDefinition><LogKeeperUiScreenAttributes>"
                                          "<value name=\"a\">1</value></LogKeeperUiScreenAttributes></root>");
    XmlList body;
    body.set(QStringLiteral("Arg"), QStringLiteral("%1u"), XmlList::eSetCreate);
    body.set(QStringLiteral("%1u"), screen, XmlList::eSetCreate);
    LogComposer::Record const record = composer.writeLog(body, sender());
    // The two files count as one attachment, and the file list names only the .ui file. Code that
    // starts from the list has to derive the .att name from it.
    EXPECT_EQ(valueOf(record, QStringLiteral("Log")), QStringLiteral("(Attachment 1) *** Attachment count: 1 ***"));
    QString const file = valueOf(record, QStringLiteral("ContextFileList")).chopped(1);
    ASSERT_TRUE(file.endsWith(QStringLiteral(".ui")));
    QString const path = blob() + u'/' + file;
    // The wrapper element around the definition is dropped and the XML is written anew, indented
    // by one space a level, so the file is not a copy of the input text. The .att file, in
    // contrast, keeps its outer element.
    EXPECT_EQ(readFile(path), QByteArray("<ui version=\"4.0\">\n <widget name=\"w\"/>\n</ui>\n"));
    // Removing "ui" leaves the dot in place, so "x.ui" becomes "x.att".
    EXPECT_EQ(readFile(path.chopped(2) + QStringLiteral("att")),
              QByteArray("<LogKeeperUiScreenAttributes>\n <value name=\"a\">1</value>\n</LogKeeperUiScreenAttributes>\n"));
    EXPECT_EQ(modeOf(path.chopped(2) + QStringLiteral("att")), 0640u);
}

// Items named like the fields the log keeper fills are not taken from a
// sender: a forged file list cannot reach a later purge.
TEST_F(LogComposerTest, KeeperFieldsFromSenderDropped)
{
    XmlList body;
    body.set(QStringLiteral("Arg"), QStringLiteral("text"), XmlList::eSetCreate);
    body.set(QStringLiteral("Source"), QStringLiteral("../x"), XmlList::eSetCreate);
    body.set(QStringLiteral("ContextFileList"), QStringLiteral("../../etc/passwd;"), XmlList::eSetCreate);
    body.set(QStringLiteral("SequenceNumber"), 99ull, XmlList::eSetCreate);
    body.set(QStringLiteral("MasterDate"), 5u, XmlList::eSetCreate);
    body.set(QStringLiteral("Acked"), QStringLiteral("1"), XmlList::eSetCreate);
    body.set(QStringLiteral("Attachments"), true, XmlList::eSetCreate);
    body.set(QStringLiteral("TokenInfo"), QStringLiteral("%1m:0:1"), XmlList::eSetCreate);
    body.set(QStringLiteral("ErrorClear"), QStringLiteral("cleared"), XmlList::eSetCreate);
    body.set(QStringLiteral("Immutable"), QStringLiteral("1"), XmlList::eSetCreate);
    LogComposer::Record const record = composer.writeLog(body, sender());
    Pairs const row = rowOf(record);
    QStringList names;
    for (auto const& pair : row)
        names.append(pair.first);
    // Source is the only item of this body, apart from the text in Arg, that the sender decides;
    // the other fields are filled by the composer. ErrorClear is missing because the composer has
    // no value of its own for it here.
    EXPECT_EQ(names, QStringList({"SequenceNumber", "MasterDate", "Source", "Immutable", "Acked", "Log", "Attachments"}));
    EXPECT_EQ(valueOf(record, QStringLiteral("SequenceNumber")), QStringLiteral("1"));
    // An item named Immutable has no effect. A sender asks for it with the LogTagImmutable item,
    // as the test of item kinds shows.
    EXPECT_EQ(valueOf(record, QStringLiteral("Immutable")), QStringLiteral("0"));
    EXPECT_EQ(valueOf(record, QStringLiteral("Attachments")), QStringLiteral("0"));
    // The command is checked as well as the row, because the two are separate outputs and the
    // command is what goes to the index.
    EXPECT_FALSE(record.request.command().clauseList().contains(QStringLiteral("passwd")));
}

TEST_F(LogComposerTest, MachineDirectoryMustBeOneComponent)
{
    // A name is refused when it is empty, is exactly "." or "..", or contains a slash. Dots inside
    // a longer name are harmless to the path, so "a..b" and "..." pass.
    for (char const* name : {"", ".", "..", "a/b", "../x", "/abs"})
        EXPECT_FALSE(LogComposer::validMachineDirectory(QString::fromLatin1(name))) << name;
    for (char const* name : {"node1@m1", "a..b", "...", ".hidden"})
        EXPECT_TRUE(LogComposer::validMachineDirectory(QString::fromLatin1(name))) << name;

    // With a refused machine name the attachment is dropped: no text, no count and no file list.
    // The record itself is still returned.
    for (char const* machine : {"..", "../x", "."}) {
        XmlList body;
        body.set(QStringLiteral("Arg"), QStringLiteral("%1p"), XmlList::eSetCreate);
        body.set(QStringLiteral("%1p"), QStringLiteral("text"), XmlList::eSetCreate);
        LogComposer::Record const record = composer.writeLog(body, sender(QString::fromLatin1(machine)));
        EXPECT_EQ(valueOf(record, QStringLiteral("Log")), QString()) << machine;
        EXPECT_FALSE(hasField(record, QStringLiteral("ContextFileList"))) << machine;
    }
    // A file saved for ".." would land in this directory and one saved for "." directly in blob,
    // so both are looked at. A blob directory that was never created lists as empty too.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList());
    EXPECT_EQ(QDir(dir.path() + QStringLiteral("/blob")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList());
}

TEST_F(LogComposerTest, ItemKindsAndTags)
{
    // One item of each kind. Text and numbers are taken over in the order sent, while Flag, Blob
    // and Inner are left out: a boolean is accepted for Historical but not for an arbitrary name,
    // and neither bytes nor a nested list becomes a field.
    XmlList body;
    body.set(QStringLiteral("LogTagGroupName"), QStringLiteral("g1"), XmlList::eSetCreate);
    body.set(QStringLiteral("LogTagResyncRequired"), QStringLiteral(""), XmlList::eSetCreate);
    body.set(QStringLiteral("LogTagImmutable"), QStringLiteral("whatever"), XmlList::eSetCreate);
    body.set(QStringLiteral("LocalDate"), -1, XmlList::eSetCreate);
    body.set(QStringLiteral("Count"), 7u, XmlList::eSetCreate);
    body.set(QStringLiteral("Big"), -2ll, XmlList::eSetCreate);
    body.set(QStringLiteral("Flag"), true, XmlList::eSetCreate);
    body.set(QStringLiteral("Historical"), true, XmlList::eSetCreate);
    body.set(QStringLiteral("Note"), QStringLiteral("n"), XmlList::eSetCreate);
    body.set(QStringLiteral("Blob"), QByteArray("x"), XmlList::eSetCreate);
    body.set(QStringLiteral("Inner"), XmlList(), XmlList::eSetCreate);
    LogComposer::Record const record = composer.writeLog(body, sender());
    Pairs const row = rowOf(record);
    // LogTagResyncRequired is sent empty and stored as "1". LogTagImmutable does not appear under
    // its own name but turns Immutable to "1", whatever its value. Negative numbers are stored as
    // unsigned of their own width: -1 in 32 bits is 4294967295, and -2 in 64 bits is
    // 18446744073709551614. MasterDate is read from the record itself, as it depends on the clock.
    Pairs const expected = {{"SequenceNumber", "1"},
                            {"MasterDate", valueOf(record, QStringLiteral("MasterDate"))},
                            {"LogTagGroupName", "g1"},
                            {"LogTagResyncRequired", "1"},
                            {"LocalDate", "4294967295"},
                            {"Count", "7"},
                            {"Big", "18446744073709551614"},
                            {"Historical", "1"},
                            {"Note", "n"},
                            {"Immutable", "1"},
                            {"Acked", "0"},
                            {"Log", ""},
                            {"Attachments", "0"}};
    EXPECT_EQ(row, expected);
    QString const clauses = record.request.command().clauseList();
    // Numbers offered to text fields are in the row only.
    EXPECT_FALSE(clauses.contains(QStringLiteral("\"Count\"")));
    EXPECT_FALSE(clauses.contains(QStringLiteral("\"Big\"")));
    // LocalDate is a number as well, but its field is numeric, so it does reach the command,
    // unlike Count and Big.
    EXPECT_TRUE(clauses.contains(QStringLiteral("Fd(\"LocalDate\",\"4294967295\")")));
    EXPECT_TRUE(clauses.contains(QStringLiteral("Fd(\"Note\",\"n\")")));
    EXPECT_TRUE(clauses.contains(QStringLiteral("Fd(\"Historical\"")));
    EXPECT_FALSE(clauses.contains(QStringLiteral("LogTagImmutable")));

    // A false Historical is left out altogether instead of being stored as "0", so readers must
    // take its absence as false.
    XmlList notHistorical;
    notHistorical.set(QStringLiteral("Historical"), false, XmlList::eSetCreate);
    EXPECT_FALSE(hasField(composer.writeLog(notHistorical, sender()), QStringLiteral("Historical")));
}

TEST_F(LogComposerTest, BufferedRecordsInOrderAndNonListsLeftOut)
{
    XmlList first;
    first.set(QStringLiteral("Arg"), QStringLiteral("first"), XmlList::eSetCreate);
    XmlList second;
    second.set(QStringLiteral("Arg"), QStringLiteral("second"), XmlList::eSetCreate);
    XmlList body;
    // Setting the same name again adds another item instead of replacing the first, which is how
    // one body carries several records.
    body.set(QStringLiteral("buffer"), first, XmlList::eSetCreate);
    body.set(QStringLiteral("buffer"), QStringLiteral("not a list"), XmlList::eSetCreate);
    body.set(QStringLiteral("buffer"), second, XmlList::eSetCreate);
    composer.sequence(10);
    QList<LogComposer::Record> const records = composer.writeBufferedLog(body, sender());
    // The item that is not a list uses up no sequence number: the two records are 11 and 12,
    // without a gap.
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(valueOf(records.at(0), QStringLiteral("SequenceNumber")), QStringLiteral("11"));
    EXPECT_EQ(valueOf(records.at(0), QStringLiteral("Log")), QStringLiteral("first"));
    EXPECT_EQ(valueOf(records.at(1), QStringLiteral("SequenceNumber")), QStringLiteral("12"));
    EXPECT_EQ(valueOf(records.at(1), QStringLiteral("Log")), QStringLiteral("second"));
}

TEST_F(LogComposerTest, Categories)
{
    // Loading succeeds in a new directory, where no category has been added yet.
    ASSERT_TRUE(composer.loadCategories());
    composer.addCategory(QStringLiteral("Repository"));
    composer.addCategory(QStringLiteral("Rep"));
    composer.addCategory(QStringLiteral("Repository"));
    composer.addCategory(QString::fromUtf8("Disk \xc3\xa9tat"));
    // The repeated "Repository" appears once. "Rep", added after the longer name that begins with
    // it, gets no line of its own. The file is UTF-8 with one category a line, in the order of
    // adding.
    QByteArray const expected("Repository\nDisk \xc3\xa9tat\n");
    EXPECT_EQ(readFile(composer.categoriesPath()), expected);
    EXPECT_EQ(composer.categories(), QString::fromUtf8(expected));

    // A second composer on the same directory starts without the first one's memory, so its list
    // can only come from the file.
    LogComposer again(dir.path());
    ASSERT_TRUE(again.loadCategories());
    EXPECT_EQ(again.categories(), QString::fromUtf8(expected));
}

TEST(LogComposerCategories, UnwritableFileNotRemembered)
{
    QTemporaryDir dir;
    LogComposer composer(dir.path());
    // A directory in the file's place cannot be opened for appending.
    ASSERT_TRUE(QDir().mkpath(composer.categoriesPath()));
    // The append fails, so the category must not enter the list in memory. Were it remembered, the
    // second call below would take it for a known one and never write it.
    composer.addCategory(QStringLiteral("Disk"));
    EXPECT_EQ(composer.categories(), QString());
    ASSERT_TRUE(QDir().rmdir(composer.categoriesPath()));
    composer.addCategory(QStringLiteral("Disk"));
    EXPECT_EQ(composer.categories(), QStringLiteral("Disk\n"));
}

} // namespace
