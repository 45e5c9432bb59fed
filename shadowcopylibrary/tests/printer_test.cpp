/*
 * Checks the XML list text that XmlListPrinter sends to a file handle, and how ShadowCopyReply and
 * XmlList take such text back in. Capture points a printer at a file in a temporary directory, so
 * a test makes its printer calls and then compares the raw bytes. Expected texts are kept as plain
 * strings, and utf16le() turns them into the bytes a wide printer must give. The reply tests feed
 * in bytes of that kind, from a printer or built by hand, to show when a reply counts as complete
 * and what can be read from it.
 */
#include "baselibrary/xmllist.h"
#include "shadowcopylibrary/shadowcopyreply.h"
#include "shadowcopylibrary/xmllistprinter.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Everything a printer writes in one mode, read back from a file.
class Capture {
public:
    Capture(bool wide) : miFile(-1)
    {
        msPath = moDir.path() + QStringLiteral("/out");
        miFile = ::open(QFile::encodeName(msPath).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        moPrinter.setHandle(miFile);
        moPrinter.setWide(wide);
    }
    // The body runs before the members are destroyed, so the handle is closed before moDir removes
    // the directory with the file.
    ~Capture() { ::close(miFile); }

    XmlListPrinter& printer() { return moPrinter; }
    // Reads through a second handle opened by path, so the write position of miFile stays where it
    // is and a test can go on printing afterwards. Nothing is flushed first: the tests rely on a
    // printer call having written its text by the time it returns. A file that cannot be opened
    // gives the same empty array as one with nothing in it.
    QByteArray bytes() const
    {
        QFile file(msPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir moDir;
    QString msPath;
    int miFile;
    XmlListPrinter moPrinter;
};

// Puts the low byte of each code unit first and adds no byte order mark, so "<" (0x3c) becomes 3c
// 00. Shifting and masking keep the result the same whatever the byte order of the machine.
QByteArray utf16le(QString const& text)
{
    QByteArray out;
    for (QChar const c : text) {
        out.append(static_cast<char>(c.unicode() & 0xff));
        out.append(static_cast<char>(c.unicode() >> 8));
    }
    return out;
}

// One printer call and the text it must give. The printer is an argument of mtWrite so that the
// same call can run on a narrow and on a wide one.
struct ItemCase {
    char const* mszName;
    std::function<void(XmlListPrinter&)> mtWrite;
    char const* mszText;
};

TEST(XmlListPrinterTest, ItemsAreWrittenExactly)
{
    // Whole outputs are compared, so indentation and line ends count. The argtype of the Text item
    // depends on the call: "string" when info() gets a text alone, "single" when a value, drive or
    // code follows it.
    std::vector<ItemCase> const cases = {
        {"begin", [](XmlListPrinter& p) { p.begin(); }, "<quarnxmllist>\n"},
        {"end", [](XmlListPrinter& p) { p.end(); }, "</quarnxmllist>\n"},
        {"text", [](XmlListPrinter& p) { p.text(QStringLiteral("  </item>\n")); }, "  </item>\n"},
        {"info", [](XmlListPrinter& p) { p.info(QStringLiteral("StartSnapshotSet")); },
         "<item name=\"Info\" argtype=\"list\" >\n  <item name=\"Text\" argtype=\"string\" >\n"
         "    <value type=\"string\" >StartSnapshotSet</value>\n  </item>\n</item>\n"},
        {"info value", [](XmlListPrinter& p) { p.info(QStringLiteral("New Code Page"), 65001u); },
         "<item name=\"Info\" argtype=\"list\" >\n  <item name=\"Text\" argtype=\"single\" >\n"
         "    <value type=\"string\" >New Code Page</value>\n  </item>\n  <item name=\"Value\" argtype=\"single\" >\n"
         "    <value type=\"uint32\" >65001</value>\n  </item>\n</item>\n"},
        {"info drive", [](XmlListPrinter& p) { p.info(QStringLiteral("AddToSnapshotSet"), QStringLiteral("D:\\")); },
         "<item name=\"Info\" argtype=\"list\" >\n  <item name=\"Text\" argtype=\"single\" >\n"
         "    <value type=\"string\" >AddToSnapshotSet</value>\n  </item>\n  <item name=\"Drive\" argtype=\"single\" >\n"
         "    <value type=\"string\" >D:\\</value>\n  </item>\n</item>\n"},
        {"error", [](XmlListPrinter& p) { p.error(QStringLiteral("Invalid drive list"), 22u); },
         "<item name=\"Error\" argtype=\"list\" >\n  <item name=\"Text\" argtype=\"single\" >\n"
         "    <value type=\"string\" >Invalid drive list</value>\n  </item>\n  <item name=\"Code\" argtype=\"single\" >\n"
         "    <value type=\"uint32\" >22</value>\n  </item>\n</item>\n"},
        {"warning", [](XmlListPrinter& p) { p.warning(QStringLiteral("a < b & c > d"), 95u); },
         "<item name=\"Warning\" argtype=\"list\" >\n  <item name=\"Text\" argtype=\"single\" >\n"
         "    <value type=\"string\" >a &lt; b &amp; c &gt; d</value>\n  </item>\n"
         "  <item name=\"Code\" argtype=\"single\" >\n    <value type=\"uint32\" >95</value>\n  </item>\n</item>\n"},
        {"drive", [](XmlListPrinter& p) { p.drive(QStringLiteral("C:\\"), QStringLiteral("/run/quarn/snapshots/s/C")); },
         "<item name=\"Drive\" argtype=\"list\" >\n  <item name=\"Letter\" argtype=\"string\" >\n"
         "    <value type=\"string\" >C:\\</value>\n  </item>\n  <item name=\"Device\" argtype=\"int32\" >\n"
         "    <value type=\"string\" >/run/quarn/snapshots/s/C</value>\n  </item>\n</item>\n"},
        {"file list form",
         [](XmlListPrinter& p) {
             // The last argument picks the form: true gives path, recurse flag and file
             // specification an item each.
             p.fileItem(QStringLiteral("Path"), {QStringLiteral("/srv/db"), true, QStringLiteral("*.mdb")}, true);
         },
         "    <item name=\"Path\" argtype=\"list\" >\n      <item name=\"path\" argtype=\"single\" >\n"
         "        <value type=\"string\" >/srv/db</value>\n      </item>\n"
         "      <item name=\"recurse\" argtype=\"single\" >\n        <value type=\"bool\" >True</value>\n      </item>\n"
         "      <item name=\"filespec\" argtype=\"single\" >\n        <value type=\"string\" >*.mdb</value>\n"
         "      </item>\n    </item>\n"},
        {"file plain form recursive",
         [](XmlListPrinter& p) {
             // False joins path and specification with a backslash into one string, and the
             // recurse flag becomes a trailing " /s", which the next case, with the flag off, does
             // not have.
             p.fileItem(QStringLiteral("Log"), {QStringLiteral("/srv/db"), true, QStringLiteral("*.log")}, false);
         },
         "  <item name=\"Log\" argtype=\"string\" >\n    <value type=\"string\" >/srv/db\\*.log /s</value>\n  </item>\n"},
        {"file plain form",
         [](XmlListPrinter& p) {
             p.fileItem(QStringLiteral("Log"), {QStringLiteral("/srv/db"), false, QStringLiteral("x.log")}, false);
         },
         "  <item name=\"Log\" argtype=\"string\" >\n    <value type=\"string\" >/srv/db\\x.log</value>\n  </item>\n"},
        {"writer", [](XmlListPrinter& p) { p.text(XmlListPrinter::writerStart(QStringLiteral("A \"B\" & C"))); },
         "  <item name=\"A &quot;B&quot; &amp; C\" argtype=\"list\" >\n"},
    };
    for (ItemCase const& item : cases) {
        SCOPED_TRACE(item.mszName);
        // Each mode gets a capture of its own, because bytes() returns all that was written since
        // the file was made.
        Capture narrow(false);
        item.mtWrite(narrow.printer());
        EXPECT_EQ(narrow.bytes(), QByteArray(item.mszText));
        Capture wide(true);
        item.mtWrite(wide.printer());
        EXPECT_EQ(wide.bytes(), utf16le(QString::fromUtf8(item.mszText)));
    }
}

TEST(XmlListPrinterTest, PlaceMarkersInTextsStayAsWritten)
{
    Capture capture(false);
    // The text must not be taken for a pattern: were the code filled in by a further
    // QString::arg() call after the text, the 7 would replace the "%1" inside the message.
    capture.printer().error(QStringLiteral("%1 %2 100%"), 7u);
    EXPECT_TRUE(capture.bytes().contains(">%1 %2 100%</value>"));
    EXPECT_TRUE(capture.bytes().contains(">7</value>"));
}

TEST(XmlListPrinterTest, ItemThatDoesNotFitIsDropped)
{
    Capture capture(true);
    // In wide mode the 4000 characters take 8000 bytes and the 127 characters of markup around
    // them another 254. That makes 8254, more than the 8192 from which remaining() is counted
    // below. The item is left out whole, not cut short.
    capture.printer().info(QString(4000, QLatin1Char('x')));
    EXPECT_EQ(capture.bytes(), QByteArray());
    EXPECT_EQ(capture.printer().lastResult(), XmlListPrinter::RESULT_TOO_LONG);
    capture.printer().end();
    EXPECT_EQ(capture.printer().lastResult(), XmlListPrinter::RESULT_OK);
    // The end line has 16 characters, yet 17 units of two bytes are taken off, which leaves 8158.
    // The dropped item has used up none of the space.
    EXPECT_EQ(capture.printer().remaining(), unsigned(8192 - 17 * 2));
    EXPECT_EQ(capture.bytes(), utf16le(QStringLiteral("</quarnxmllist>\n")));
}

TEST(XmlListPrinterTest, QuietPrinterWritesNothing)
{
    Capture capture(false);
    capture.printer().setQuiet(true);
    capture.printer().begin();
    capture.printer().error(QStringLiteral("x"), 1u);
    EXPECT_EQ(capture.bytes(), QByteArray());
}

TEST(XmlListPrinterTest, ReplyReadsBackAsTypedList)
{
    Capture capture(true);
    XmlListPrinter& printer = capture.printer();
    printer.begin();
    printer.info(QStringLiteral("Step"));
    printer.info(QStringLiteral("Count"), 3u);
    printer.drive(QStringLiteral("E:\\"), QStringLiteral("/snap/E"));
    // The writer's opening and closing tags are printed as separate texts, so the file item
    // between them becomes its child when the list is read.
    printer.text(XmlListPrinter::writerStart(QStringLiteral("Tom & Jerry")));
    printer.fileItem(QStringLiteral("Path"), {QStringLiteral("/a<b"), false, QStringLiteral("*")}, true);
    printer.text(XmlListPrinter::writerEnd());
    printer.end();

    Quarn::ShadowCopyReply reply;
    QByteArray const bytes = capture.bytes();
    reply.append(bytes.constData(), bytes.size());
    ASSERT_TRUE(reply.complete());
    Quarn::XmlList list;
    ASSERT_TRUE(list.fromBinary(reply.text().toUtf8()));
    // The iterator starts on the first item, so next() is called only from the second one on, and
    // the checks must follow the order of printing.
    Quarn::XmlListIterator it = list.first();
    EXPECT_EQ(it.name(), QStringLiteral("Info"));
    EXPECT_EQ(it.getString(QStringLiteral("Text")), QStringLiteral("Step"));
    ASSERT_TRUE(it.next());
    EXPECT_EQ(it.getUint32(QStringLiteral("Value")), 3u);
    ASSERT_TRUE(it.next());
    EXPECT_EQ(it.name(), QStringLiteral("Drive"));
    EXPECT_EQ(it.getString(QStringLiteral("Letter")), QStringLiteral("E:\\"));
    EXPECT_EQ(it.getString(QStringLiteral("Device")), QStringLiteral("/snap/E"));
    ASSERT_TRUE(it.next());
    EXPECT_EQ(it.name(), QStringLiteral("Tom & Jerry"));
    EXPECT_EQ(it.type(), Quarn::XmlList::eTypeList);
    Quarn::XmlListIterator file = it.listIterator();
    EXPECT_EQ(file.name(), QStringLiteral("Path"));
    EXPECT_EQ(file.getString(QStringLiteral("path")), QStringLiteral("/a<b"));
    EXPECT_FALSE(file.getBool(QStringLiteral("recurse")));
    EXPECT_EQ(file.getString(QStringLiteral("filespec")), QStringLiteral("*"));
    // The writer was the last of four top-level items; its file item does not count as a fifth.
    EXPECT_FALSE(it.next());
}

TEST(ShadowCopyReplyTest, CompleteOnlyAtTheEndLine)
{
    QByteArray const document = utf16le(QStringLiteral("<quarnxmllist>\n</quarnxmllist>\n"));
    Quarn::ShadowCopyReply reply;
    // Pieces of odd sizes split code units between reads.
    for (qsizetype offset = 0; offset < document.size(); offset += 7) {
        // The document has 31 characters, so 62 bytes: eight pieces of 7 and a last one of 6. The
        // reply must still be incomplete when only those 6 bytes are missing.
        EXPECT_FALSE(reply.complete());
        reply.append(document.constData() + offset, qMin<qsizetype>(7, document.size() - offset));
    }
    EXPECT_TRUE(reply.complete());
    EXPECT_EQ(reply.text(), QStringLiteral("<quarnxmllist>\n</quarnxmllist>\n"));

    // The end line alone is enough; an opening line is not asked for.
    Quarn::ShadowCopyReply onlyEnd;
    QByteArray const end = utf16le(QStringLiteral("</quarnxmllist>\n"));
    ASSERT_EQ(end.size(), 32);
    onlyEnd.append(end.constData(), end.size());
    EXPECT_TRUE(onlyEnd.complete());

    // The closing tag without its line feed does not end a reply.
    Quarn::ShadowCopyReply noLineFeed;
    QByteArray const cut = utf16le(QStringLiteral("<quarnxmllist>\n</quarnxmllist>"));
    noLineFeed.append(cut.constData(), cut.size());
    EXPECT_FALSE(noLineFeed.complete());

    // A single stray byte, half a code unit, after the end line does not undo completeness.
    Quarn::ShadowCopyReply oddTail;
    oddTail.append(document.constData(), document.size());
    oddTail.append("x", 1);
    EXPECT_TRUE(oddTail.complete());
}

} // namespace
