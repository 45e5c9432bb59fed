// The text and binary forms of typed lists: exact writing, lenient reading,
// refusal of unsafe or malformed input.
#include "baselibrary/buffer.h"
#include "baselibrary/xmllist.h"

#include <gtest/gtest.h>

#include <climits>

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

// This is the exact written form of exampleList(): one space of indent per nesting level, and a
// line feed after every line, the last included. Tests use it both as expected output and as input
// that must parse, so a change here needs the same change in exampleList() and in the item counts
// of 3.
QByteArray const kExample = "<quarnxmllist>\n"
                            " <item name=\"Name\" argtype=\"single\">\n"
                            "  <value type=\"string\">abc</value>\n"
                            " </item>\n"
                            " <item name=\"Id\" argtype=\"single\">\n"
                            "  <value type=\"uint32\">7</value>\n"
                            " </item>\n"
                            " <item name=\"Details\" argtype=\"list\">\n"
                            "  <item name=\"Persistent\" argtype=\"single\">\n"
                            "   <value type=\"bool\">True</value>\n"
                            "  </item>\n"
                            " </item>\n"
                            "</quarnxmllist>\n";

// Builds the list that kExample spells out, in the same item order, since the comparison is byte
// for byte. The C++ argument type picks the written type, so 7u gives uint32 where a plain 7 would
// give int32. Checks here are EXPECT because ASSERT can't be used in a function that returns a
// value.
XmlList exampleList()
{
    XmlList details;
    EXPECT_TRUE(details.set(QStringLiteral("Persistent"), true, XmlList::eSetModify));
    XmlList list;
    EXPECT_TRUE(list.set(QStringLiteral("Name"), QStringLiteral("abc"), XmlList::eSetModify));
    EXPECT_TRUE(list.set(QStringLiteral("Id"), 7u, XmlList::eSetModify));
    EXPECT_TRUE(list.set(QStringLiteral("Details"), details, XmlList::eSetModify));
    return list;
}

// For texts the reader must accept. A failed parse is recorded, but the test goes on with the list
// it got, so tests of refused input call fromBinary() themselves.
XmlList parsed(QByteArray const& text)
{
    XmlList list;
    EXPECT_TRUE(list.fromBinary(text)) << text.constData();
    return list;
}

// The value starts as a marker text, so a get() that reports success without writing anything
// can't pass for the empty string that some tests expect.
QString getString(XmlList const& list, char const* name)
{
    QString value = QStringLiteral("<unset>");
    EXPECT_TRUE(list.get(value, QString::fromLatin1(name))) << name;
    return value;
}

} // namespace

TEST(XmlListFormat, NewListHasEmptyBinaryFormAndEmptyBytesReadAsCleared)
{
    XmlList list;
    EXPECT_TRUE(list.isValid());
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(list.size(), 0u);
    EXPECT_TRUE(list.toBinary().isEmpty());

    XmlList other = exampleList();
    // A second holder of the same items, taken before the parse, shows whether clearing one object
    // reaches into the other.
    XmlList shared = other;
    // Zero bytes succeed because that is what an empty new list writes. This differs from bytes of
    // blanks alone, which the malformed input test expects to be refused.
    EXPECT_TRUE(other.fromBinary(QByteArray()));
    EXPECT_TRUE(other.isValid());
    EXPECT_TRUE(other.isEmpty());
    // Empty bytes clear like clear(): the other holder keeps its items.
    EXPECT_EQ(shared.size(), 3u);
}

TEST(XmlListFormat, ExampleIsWrittenLineByLineAndReadBackEqual)
{
    XmlList list = exampleList();
    EXPECT_EQ(list.toBinary(), kExample);

    // Reads the fixed text and not the output of list.toBinary(), so a mistake made alike by
    // writer and reader can't cancel out.
    XmlList back = parsed(kExample);
    EXPECT_EQ(back.size(), 3u);
    EXPECT_EQ(getString(back, "Name"), QStringLiteral("abc"));
    unsigned int id = 0;
    EXPECT_TRUE(back.get(id, QStringLiteral("Id")));
    EXPECT_EQ(id, 7u);
    XmlList details;
    bool persistent = false;
    EXPECT_TRUE(back.get(details, QStringLiteral("Details")));
    EXPECT_TRUE(details.get(persistent, QStringLiteral("Persistent")));
    EXPECT_TRUE(persistent);
    EXPECT_EQ(back.toBinary(), kExample);
}

TEST(XmlListFormat, EveryItemTypeIsWrittenExactlyAndReadBackEqual)
{
    // The length is given because the first byte is zero and would otherwise end the string. The
    // bytes 00 01 fe encode to AAH+ and ff 7a 7a to /3p6, so the expected text holds both base64
    // characters that are neither letter nor digit.
    QByteArray const data("\x00\x01\xfe\xffzz", 6);
    XmlList inner;
    ASSERT_TRUE(inner.set(QStringLiteral("Depth"), -1, XmlList::eSetModify));
    XmlList list;
    ASSERT_TRUE(list.set(QStringLiteral("Flag"), false, XmlList::eSetModify));
    // The numbers sit at the limit of their type, so a detour through a narrower or differently
    // signed type would change the written digits.
    ASSERT_TRUE(list.set(QStringLiteral("I32"), INT_MIN, XmlList::eSetModify));
    ASSERT_TRUE(list.set(QStringLiteral("I64"), LLONG_MIN, XmlList::eSetModify));
    ASSERT_TRUE(list.set(QStringLiteral("U32"), UINT_MAX, XmlList::eSetModify));
    ASSERT_TRUE(list.set(QStringLiteral("U64"), ULLONG_MAX, XmlList::eSetModify));
    ASSERT_TRUE(list.set(QStringLiteral("Text"), QString::fromUtf8("caf\u00e9 \U0001F600"), XmlList::eSetModify));
    ASSERT_TRUE(list.set(QStringLiteral("Data"), data, XmlList::eSetModify));
    ASSERT_TRUE(list.set(QStringLiteral("Inner"), inner, XmlList::eSetModify));
    // An empty nested list is still an item: it is written as a single closed element with argtype
    // list, and get() on it later succeeds with an empty list.
    ASSERT_TRUE(list.set(QStringLiteral("Empty"), XmlList(), XmlList::eSetModify));

    QByteArray const expected = "<quarnxmllist>\n"
                                " <item name=\"Flag\" argtype=\"single\">\n"
                                "  <value type=\"bool\">False</value>\n"
                                " </item>\n"
                                " <item name=\"I32\" argtype=\"single\">\n"
                                "  <value type=\"int32\">-2147483648</value>\n"
                                " </item>\n"
                                " <item name=\"I64\" argtype=\"single\">\n"
                                "  <value type=\"int64\">-9223372036854775808</value>\n"
                                " </item>\n"
                                " <item name=\"U32\" argtype=\"single\">\n"
                                "  <value type=\"uint32\">4294967295</value>\n"
                                " </item>\n"
                                " <item name=\"U64\" argtype=\"single\">\n"
                                "  <value type=\"uint64\">18446744073709551615</value>\n"
                                " </item>\n"
                                " <item name=\"Text\" argtype=\"single\">\n"
                                "  <value type=\"string\">caf\xc3\xa9 \xf0\x9f\x98\x80</value>\n"
                                " </item>\n"
                                " <item name=\"Data\" argtype=\"single\">\n"
                                "  <value type=\"data\">AAH+/3p6</value>\n"
                                " </item>\n"
                                " <item name=\"Inner\" argtype=\"list\">\n"
                                "  <item name=\"Depth\" argtype=\"single\">\n"
                                "   <value type=\"int32\">-1</value>\n"
                                "  </item>\n"
                                " </item>\n"
                                " <item name=\"Empty\" argtype=\"list\"/>\n"
                                "</quarnxmllist>\n";
    EXPECT_EQ(list.toBinary(), expected);

    XmlList back = parsed(expected);
    // The scalar outputs start at values other than the stored ones, so a get() that returns true
    // but leaves its argument alone is noticed.
    bool flag = true;
    int i32 = 0;
    long long i64 = 0;
    unsigned int u32 = 0;
    unsigned long long u64 = 0;
    QByteArray bytes;
    XmlList nested;
    EXPECT_TRUE(back.get(flag, QStringLiteral("Flag")));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(back.get(i32, QStringLiteral("I32")));
    EXPECT_EQ(i32, INT_MIN);
    EXPECT_TRUE(back.get(i64, QStringLiteral("I64")));
    EXPECT_EQ(i64, LLONG_MIN);
    EXPECT_TRUE(back.get(u32, QStringLiteral("U32")));
    EXPECT_EQ(u32, UINT_MAX);
    EXPECT_TRUE(back.get(u64, QStringLiteral("U64")));
    EXPECT_EQ(u64, ULLONG_MAX);
    EXPECT_EQ(getString(back, "Text"), QString::fromUtf8("caf\u00e9 \U0001F600"));
    EXPECT_TRUE(back.get(bytes, QStringLiteral("Data")));
    EXPECT_EQ(bytes, data);
    EXPECT_TRUE(back.get(nested, QStringLiteral("Inner")));
    int depth = 0;
    EXPECT_TRUE(nested.get(depth, QStringLiteral("Depth")));
    EXPECT_EQ(depth, -1);
    XmlList empty;
    EXPECT_TRUE(back.get(empty, QStringLiteral("Empty")));
    EXPECT_TRUE(empty.isEmpty());
    // Writing the parsed list again must give the same bytes. This holds for these items, but not
    // for an empty string, whose form changes after one trip.
    EXPECT_EQ(back.toBinary(), expected);
}

// An empty string keeps its value over a trip but not its bytes: a list filled by set() writes a
// start and an end tag, and a list read from that text writes one closed element. Code that
// compares binary forms can therefore see a difference between lists with equal items.
TEST(XmlListFormat, EmptyStringIsStartAndEndTagBeforeTripAndEmptyElementAfter)
{
    XmlList list;
    ASSERT_TRUE(list.set(QStringLiteral("S"), QString(), XmlList::eSetModify));
    QByteArray const before = "<quarnxmllist>\n"
                              " <item name=\"S\" argtype=\"single\">\n"
                              "  <value type=\"string\"></value>\n"
                              " </item>\n"
                              "</quarnxmllist>\n";
    QByteArray const after = "<quarnxmllist>\n"
                             " <item name=\"S\" argtype=\"single\">\n"
                             "  <value type=\"string\"/>\n"
                             " </item>\n"
                             "</quarnxmllist>\n";
    EXPECT_EQ(list.toBinary(), before);
    XmlList back = parsed(before);
    EXPECT_EQ(back.toBinary(), after);
    // QString compares null and empty as equal, so these checks hold for either and don't tell
    // which one is returned.
    EXPECT_EQ(getString(list, "S"), QString());
    EXPECT_EQ(getString(back, "S"), QString());
    EXPECT_EQ(back.first().getString(), QString());

    // Either form takes a new value.
    XmlList viaModify = parsed(before);
    // Setting an existing name with eSetModify replaces the value in place, which is why the size
    // stays 1 afterwards.
    ASSERT_TRUE(back.set(QStringLiteral("S"), QStringLiteral("x"), XmlList::eSetModify));
    EXPECT_EQ(getString(back, "S"), QStringLiteral("x"));
    EXPECT_EQ(back.size(), 1u);
    XmlList again = parsed(after);
    ASSERT_TRUE(again.modify(again.first(), QStringLiteral("y")));
    EXPECT_EQ(getString(again, "S"), QStringLiteral("y"));
    // Passes a plain character string where the call before passed a QString, so both argument
    // kinds are tried on an item that was read with no text.
    ASSERT_TRUE(viaModify.modify(viaModify.first(), "z"));
    EXPECT_EQ(getString(viaModify, "S"), QStringLiteral("z"));
}

// A string of white space alone comes back empty, so it can't be relied on to survive a trip. Once
// there is other text, the blanks and line feeds around it belong to the value and are kept.
TEST(XmlListFormat, WhiteSpaceOnlyStringIsLostButWhiteSpaceAroundTextIsKept)
{
    XmlList list;
    ASSERT_TRUE(list.set(QStringLiteral("Blank"), QStringLiteral(" \t\n "), XmlList::eSetModify));
    ASSERT_TRUE(list.set(QStringLiteral("Padded"), QStringLiteral("  a b\n "), XmlList::eSetModify));
    XmlList back = parsed(list.toBinary());
    EXPECT_EQ(getString(back, "Blank"), QString());
    EXPECT_EQ(getString(back, "Padded"), QStringLiteral("  a b\n "));
}

TEST(XmlListFormat, ReservedCharactersAreEscapedAndReadBackUnchanged)
{
    // The name is written into an attribute and the value into element text, which escape
    // differently. A double quote is escaped just in the name, and the > of ]]> just in the value,
    // where XML forbids that sequence. Line feeds are escaped in the name because a parser turns
    // raw ones in attributes into spaces. A carriage return is escaped in both, as XML line end
    // handling would turn it into a line feed.
    struct Case {
        char const* name;
        char const* value;
        char const* line; // the item's line and the value's line
    } const cases[] = {
        {"a<b", "x<y", " <item name=\"a&lt;b\" argtype=\"single\">\n  <value type=\"string\">x&lt;y</value>\n"},
        {"a&b", "x&y", " <item name=\"a&amp;b\" argtype=\"single\">\n  <value type=\"string\">x&amp;y</value>\n"},
        {"a\"b", "x\"y", " <item name=\"a&quot;b\" argtype=\"single\">\n  <value type=\"string\">x\"y</value>\n"},
        {"a>b", "]]>", " <item name=\"a>b\" argtype=\"single\">\n  <value type=\"string\">]]&gt;</value>\n"},
        {"a'b", "x'y", " <item name=\"a'b\" argtype=\"single\">\n  <value type=\"string\">x'y</value>\n"},
        {"t\tn\nr\r", "r\r\nn",
         " <item name=\"t&#x9;n&#xa;r&#xd;\" argtype=\"single\">\n  <value type=\"string\">r&#xd;\nn</value>\n"},
    };
    for (Case const& c : cases) {
        QString const name = QString::fromLatin1(c.name), value = QString::fromLatin1(c.value);
        XmlList list;
        ASSERT_TRUE(list.set(name, value, XmlList::eSetModify));
        QByteArray const text = list.toBinary();
        EXPECT_EQ(text, QByteArray("<quarnxmllist>\n") + c.line + " </item>\n</quarnxmllist>\n") << c.name;
        // The escaped text must also undo itself: r, carriage return, line feed, n is written with
        // a reference for the carriage return alone and still comes back as four characters.
        XmlList back = parsed(text);
        EXPECT_EQ(back.first().name(), name) << c.name;
        EXPECT_EQ(back.first().getString(), value) << c.name;
    }
}

TEST(XmlListFormat, CharactersXmlCannotCarryAreWrittenAsReplacementsSoTheTextStaysReadable)
{
    // Five characters go in and five come out, but U+0000, the lone surrogate and U+FFFE each turn
    // into U+FFFD, so the original can't be recovered.
    QString value = QStringLiteral("a");
    value += QChar(0x00);
    value += QChar(0xD800); // unpaired surrogate
    value += QStringLiteral("b");
    value += QChar(0xFFFE);
    XmlList list;
    ASSERT_TRUE(list.set(QStringLiteral("Odd"), value, XmlList::eSetModify));
    // An item behind the odd one proves that the reader got past the replaced characters and
    // didn't stop there.
    ASSERT_TRUE(list.set(QStringLiteral("After"), 5, XmlList::eSetModify));
    XmlList back = parsed(list.toBinary());
    QString const r(QChar::ReplacementCharacter);
    EXPECT_EQ(getString(back, "Odd"), QStringLiteral("a") + r + r + QStringLiteral("b") + r);
    int after = 0;
    EXPECT_TRUE(back.get(after, QStringLiteral("After")));
    EXPECT_EQ(after, 5);
}

// A file name's byte that is not UTF-8 (U+DC80 + byte in the suite's
// strings) travels as U+FDD0 followed by U+0080 + byte, in item texts and
// names alike, and a U+FDD0 of the text itself twice: both come back as
// they were, and a text without either is written as before.
TEST(XmlListFormat, FileNameBytesThatAreNotUtf8ComeBackAsThemselves)
{
    // U+DCE9 is written as U+FDD0 U+00E9, in bytes ef b7 90 c3 a9, and U+DCFF as U+FDD0 U+00FF, in
    // bytes ef b7 90 c3 bf. Written directly, such unpaired surrogates would have no valid UTF-8
    // form.
    QString const name = QStringLiteral("/srv/d") + QChar(0xDCE9) + QStringLiteral("j/f") + QChar(0xDCFF);
    // The second U+FDD0 stands right before U+00E9, the very pair that means U+DCE9. Unless the
    // writer doubled the mark, this text would come back as a different one.
    QString const marker = QStringLiteral("a") + QChar(0xFDD0) + QStringLiteral("b") + QChar(0xFDD0) + QChar(0xE9);
    XmlList list;
    ASSERT_TRUE(list.set(QStringLiteral("Path"), name, XmlList::eSetModify));
    ASSERT_TRUE(list.set(QStringLiteral("Marker"), marker, XmlList::eSetModify));
    // The same string serves as an item name here, so the mark has to work in attributes too, and
    // the lookup below goes by the restored name.
    ASSERT_TRUE(list.set(name, QStringLiteral("named"), XmlList::eSetModify));
    QByteArray const bytes = list.toBinary();
    EXPECT_TRUE(bytes.contains("/srv/d\xef\xb7\x90\xc3\xa9j/f\xef\xb7\x90\xc3\xbf")) << bytes.toStdString();
    XmlList back = parsed(bytes);
    EXPECT_EQ(getString(back, "Path"), name);
    EXPECT_EQ(getString(back, "Marker"), marker);
    EXPECT_EQ(back.first(name).getString(), QStringLiteral("named"));

    // An ordinary U+00E9 that came from valid UTF-8 gets no mark, so c3 a9 follows the f directly.
    XmlList plain;
    ASSERT_TRUE(plain.set(QStringLiteral("Path"), QString::fromUtf8("/srv/caf\u00e9"), XmlList::eSetModify));
    EXPECT_TRUE(plain.toBinary().contains("<value type=\"string\">/srv/caf\xc3\xa9</value>"))
        << plain.toBinary().toStdString();
}

// A control character XML cannot carry (a name may hold one) travels as
// U+FDD0 followed by its picture, U+2400 + code point, in item texts and
// names alike; tab, line feed and carriage return keep their forms, and a
// text written before, with a mark before a picture, reads as it did.
TEST(XmlListFormat, ControlCharactersOfNamesComeBackAsThemselves)
{
    // Here name is just a label for failure messages. The value is set as an item text and again
    // as an item name, and text is its expected form inside the value element.
    struct Case {
        char const* name;
        QString value;
        QByteArray text;
    };
    QChar const mark(0xFDD0);
    // U+0001 becomes U+FDD0 U+2401, in bytes ef b7 90 e2 90 81. A U+FFFD that is already in the
    // text stays a single character and can't be confused with that. In the last row the text
    // itself holds mark and picture: the mark is written twice, so it reads back as those two
    // characters and not as U+0001.
    Case const cases[] = {
        {"soh", QStringLiteral("pair-") + QChar(0x01) + QStringLiteral(".txt"), "pair-\xef\xb7\x90\xe2\x90\x81.txt"},
        {"stx", QStringLiteral("pair-") + QChar(0x02) + QStringLiteral(".txt"), "pair-\xef\xb7\x90\xe2\x90\x82.txt"},
        {"replacement", QString::fromUtf8("pair-\xef\xbf\xbd.txt"), "pair-\xef\xbf\xbd.txt"},
        {"every other", QStringLiteral("<") + QChar(0x08) + QChar(0x0B) + QChar(0x0C) + QChar(0x0E) + QChar(0x1F),
         "&lt;\xef\xb7\x90\xe2\x90\x88\xef\xb7\x90\xe2\x90\x8b\xef\xb7\x90\xe2\x90\x8c"
         "\xef\xb7\x90\xe2\x90\x8e\xef\xb7\x90\xe2\x90\x9f"},
        {"tab, cr, lf", QStringLiteral("a\tb\rc\nd"), "a\tb&#xd;c\nd"},
        {"mark and picture", QString(mark) + QChar(0x2401), "\xef\xb7\x90\xef\xb7\x90\xe2\x90\x81"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        XmlList list;
        ASSERT_TRUE(list.set(QStringLiteral("Path"), c.value, XmlList::eSetModify));
        EXPECT_EQ(list.toBinary().toStdString(),
                  (QByteArray("<quarnxmllist>\n <item name=\"Path\" argtype=\"single\">\n  <value type=\"string\">") +
                   c.text + "</value>\n </item>\n</quarnxmllist>\n")
                      .toStdString());
        EXPECT_EQ(getString(parsed(list.toBinary()), "Path"), c.value);
        XmlList named;
        ASSERT_TRUE(named.set(c.value, QStringLiteral("named"), XmlList::eSetModify));
        // Derives the attribute form from the element form: raw line feeds and tabs become
        // references, while the carriage return already is one. So a, tab, b, carriage return, c,
        // line feed, d is expected as a&#x9;b&#xd;c&#xa;d. A row with a double quote would need a
        // further replacement here.
        QByteArray attribute = c.text;
        attribute.replace("\n", "&#xa;").replace("\t", "&#x9;");
        EXPECT_TRUE(named.toBinary().contains("<item name=\"" + attribute + "\" argtype=\"single\">"))
            << named.toBinary().toStdString();
        EXPECT_EQ(parsed(named.toBinary()).first(c.value).getString(), QStringLiteral("named"));
    }
    // Text a writer never made stays as it is: a mark before a picture of
    // no control character, or before the picture of U+0000.
    QByteArray const odd = "<quarnxmllist>\n <item name=\"Path\" argtype=\"single\">\n  <value type=\"string\">"
                           "\xef\xb7\x90\xe2\x90\x80\xef\xb7\x90\xe2\x90\xa0</value>\n </item>\n</quarnxmllist>\n";
    // All four characters stay. U+2420 lies 0x20 above U+2400, one past 0x1F, the last code point
    // that has a marked form, and U+0000 is written as U+FFFD and never with a mark.
    EXPECT_EQ(getString(parsed(odd), "Path"), QString(mark) + QChar(0x2400) + mark + QChar(0x2420));
}

TEST(XmlListFormat, ReaderIgnoresRootNameAttributeOrderIndentationDeclarationAndComments)
{
    // The texts differ in form but must all give A = 5 and B = bee. The second has blanks around
    // the number, which the int32 reading tolerates. The third builds bee from a CDATA section, a
    // plain e and a character reference, so the pieces have to be joined.
    QByteArray const texts[] = {
        "<other><item name=\"A\" argtype=\"single\"><value type=\"int32\">5</value></item>"
        "<item argtype=\"single\" name=\"B\"><value type=\"string\">bee</value></item></other>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<quarnxmllist>\r\n\t<!-- hand written -->\r\n"
        "\t<item   argtype='single'\n name='A'>\r\n\t\t<value type='int32'> 5 </value>\r\n\t</item>\r\n"
        "    <item name=\"B\" argtype=\"single\">  <value type=\"string\">bee</value>  </item>\r\n"
        "</quarnxmllist>",
        "<quarnxmllist><item name=\"A\" argtype=\"single\"><value type=\"int32\">5</value></item>"
        "<item name=\"B\" argtype=\"single\"><value type=\"string\"><![CDATA[b]]>e&#x65;</value></item>"
        "</quarnxmllist>",
    };
    for (QByteArray const& text : texts) {
        XmlList list = parsed(text);
        EXPECT_EQ(list.size(), 2u) << text.constData();
        int a = 0;
        EXPECT_TRUE(list.get(a, QStringLiteral("A"))) << text.constData();
        EXPECT_EQ(a, 5);
        EXPECT_EQ(getString(list, "B"), QStringLiteral("bee"));
    }
}

TEST(XmlListFormat, WriterPutsNameBeforeArgtypeWhateverOrderWasRead)
{
    // The root name and the value's text are written as they were read: root stays root, and the
    // bool stays 1 and doesn't become True. Attribute order and indentation are made anew.
    XmlList list = parsed("<root><item argtype=\"single\" name=\"A\"><value type=\"bool\">1</value></item></root>");
    EXPECT_EQ(list.toBinary(), QByteArray("<root>\n"
                                          " <item name=\"A\" argtype=\"single\">\n"
                                          "  <value type=\"bool\">1</value>\n"
                                          " </item>\n"
                                          "</root>\n"));
}

TEST(XmlListFormat, CommentsAndOtherElementsOfTheRootAreKeptAndWritten)
{
    QByteArray const text = "<quarnxmllist>\n"
                            " <version>3</version>\n"
                            " <!-- note -->\n"
                            " <item name=\"A\" argtype=\"single\">\n"
                            "  <value type=\"int32\">1</value>\n"
                            " </item>\n"
                            "</quarnxmllist>\n";
    XmlList list = parsed(text);
    // Only item elements count and are iterated: version and the comment are passed over by
    // first(), and A is also the last item although it isn't the root's only child.
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.first().name(), QStringLiteral("A"));
    EXPECT_TRUE(list.first().isLast());
    EXPECT_EQ(list.toBinary(), text);
    // A clone has to copy the root's other children too, not just the items, or they would vanish
    // on the next write.
    EXPECT_EQ(list.clone().toBinary(), text);
}

TEST(XmlListFormat, HandWrittenSingleItemsWithOtherArgtypesReadAsSingle)
{
    // What makes these items single is that argtype isn't list; it may hold a type name or be
    // absent. The type reported later comes from the value element.
    XmlList list = parsed("<quarnxmllist>"
                          "<item name=\"S\" argtype=\"string\"><value type=\"string\">s</value></item>"
                          "<item name=\"I\" argtype=\"int32\"><value type=\"int32\">4</value></item>"
                          "<item name=\"N\"><value type=\"uint64\">9</value></item>"
                          "</quarnxmllist>");
    EXPECT_EQ(getString(list, "S"), QStringLiteral("s"));
    int i = 0;
    EXPECT_TRUE(list.get(i, QStringLiteral("I")));
    EXPECT_EQ(i, 4);
    unsigned long long n = 0;
    EXPECT_TRUE(list.get(n, QStringLiteral("N")));
    EXPECT_EQ(n, 9u);

    XmlListIterator it = list.first(QStringLiteral("S"));
    EXPECT_EQ(it.type(), XmlList::eTypeString);
    EXPECT_EQ(it.getString(), QStringLiteral("s"));
    // A single item has no nested items to walk, so its list iterator is null. Loops that descend
    // can use this as their end condition.
    EXPECT_TRUE(it.listIterator().isNull());
    EXPECT_EQ(list.first(QStringLiteral("I")).type(), XmlList::eTypeInt32);
    EXPECT_EQ(list.first(QStringLiteral("I")).getInt32(), 4);
}

TEST(XmlListFormat, DocumentTypesAreRefused)
{
    // A document type alone is enough for refusal, even the first one, which declares nothing. If
    // entities were expanded, the third text would grow to 15360 characters: a has 10, b 80, c
    // 640, d 5120, and the root uses d three times.
    QByteArray const texts[] = {
        "<!DOCTYPE quarnxmllist><quarnxmllist/>",
        "<!DOCTYPE quarnxmllist [<!ENTITY e \"x\">]>"
        "<quarnxmllist><item name=\"A\" argtype=\"single\"><value type=\"string\">&e;</value></item></quarnxmllist>",
        "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]><l>&d;&d;&d;</l>",
        "<!DOCTYPE l SYSTEM \"file:///etc/passwd\"><l/>",
        "<!DOCTYPE l [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><l>&x;</l>",
    };
    for (QByteArray const& text : texts) {
        // The list starts with items, so finding it empty afterwards shows that a refused parse
        // drops the old content and doesn't keep it.
        XmlList list = exampleList();
        XmlList shared = list;
        EXPECT_FALSE(list.fromBinary(text)) << text.constData();
        EXPECT_FALSE(list.isValid());
        EXPECT_TRUE(shared.isValid()); // the flag is each object's own
        EXPECT_TRUE(list.isEmpty());
    }
}

TEST(XmlListFormat, MalformedInputGivesAnInvalidListThatStaysUsable)
{
    // Two entries need care when edited. The one with a leading zero byte gives its length, 5, or
    // it would be an empty array, which is accepted. The last is cut at 60 bytes, in the middle of
    // the value's end tag. The reference to U+0001 is refused because XML 1.0 doesn't allow that
    // character even as a reference.
    QByteArray const texts[] = {
        "<quarnxmllist>",
        "<quarnxmllist><item></quarnxmllist>",
        "<a/><b/>",
        "just text",
        "   ",
        "<!-- only a comment -->",
        "<a>&undefined;</a>",
        "<a>&#x1;</a>",
        QByteArray("<a>\x01</a>"),
        QByteArray("<a>\xff\xfe</a>"),
        QByteArray("<a b=\"1\" b=\"2\"/>"),
        QByteArray("<a>x</a>trailing"),
        QByteArray("\0<a/>", 5),
        QByteArray("<a><item name=\"A\" argtype=\"single\"><value type=\"int32\">1</value></item>").left(60),
    };
    for (QByteArray const& text : texts) {
        XmlList list;
        EXPECT_FALSE(list.fromBinary(text)) << text.constData();
        EXPECT_FALSE(list.isValid());
        EXPECT_EQ(list.size(), 0u);
        EXPECT_TRUE(list.toBinary().isEmpty());
        // Still a usable list; a later good parse makes it valid again.
        EXPECT_TRUE(list.set(QStringLiteral("X"), 1, XmlList::eSetModify));
        EXPECT_EQ(list.size(), 1u);
        // The parse replaces the item set just before and doesn't add to it, so the size is 3 and
        // not 4.
        EXPECT_TRUE(list.fromBinary(kExample));
        EXPECT_TRUE(list.isValid());
        EXPECT_EQ(list.size(), 3u);
    }
}

TEST(XmlListFormat, NestingIsReadUpToTheDepthLimitAndRefusedBeyond)
{
    // Makes exactly depth nested elements with no separate root, so the outermost item takes the
    // root's place and counts towards the limit.
    auto nested = [](int depth) {
        QByteArray text;
        for (int i = 0; i < depth; ++i)
            text += "<item name=\"n\" argtype=\"list\">";
        for (int i = 0; i < depth; ++i)
            text += "</item>";
        return text;
    };
    XmlList list;
    EXPECT_TRUE(list.fromBinary(nested(XmlList::MAXIMUM_PARSE_DEPTH)));
    XmlListIterator it = list.first();
    // Counting starts at the root's first child. With a depth of 3 there would be the root and two
    // items: first() is level 1, its list iterator level 2, and the next one is null, which gives
    // 2. Hence the limit minus one below.
    int levels = 1;
    while (!(it = it.listIterator()).isNull())
        ++levels;
    EXPECT_EQ(levels, XmlList::MAXIMUM_PARSE_DEPTH - 1);
    // A list as deep as the limit allows must also be readable from its own output, so writing may
    // not add a level.
    EXPECT_EQ(parsed(list.toBinary()).toBinary(), list.toBinary());

    EXPECT_FALSE(list.fromBinary(nested(XmlList::MAXIMUM_PARSE_DEPTH + 1)));
    EXPECT_FALSE(list.fromBinary(nested(5000)));
}

TEST(XmlListFormat, DataItemsAreBase64WithoutLineBreaksAndDecodingSkipsForeignCharacters)
{
    // 100 bytes give 136 base64 characters, more than the 76 at which MIME encoders break lines.
    // The five line feeds counted below are those after the root, item and value lines and the two
    // end tags.
    QByteArray big(100, '\xAB');
    XmlList list;
    ASSERT_TRUE(list.set(QStringLiteral("Big"), big, XmlList::eSetModify));
    QByteArray const text = list.toBinary();
    EXPECT_TRUE(text.contains("<value type=\"data\">" + big.toBase64() + "</value>\n"));
    EXPECT_EQ(text.count('\n'), 5);

    // Dropping the line feed, the exclamation mark and the asterisk leaves QUJD, which decodes to
    // ABC.
    XmlList hand = parsed("<l><item name=\"D\" argtype=\"single\"><value type=\"data\">QU\nJD!*</value></item></l>");
    QByteArray bytes;
    EXPECT_TRUE(hand.get(bytes, QStringLiteral("D")));
    EXPECT_EQ(bytes, QByteArray("ABC"));
    Quarn::Buffer buffer;
    EXPECT_TRUE(hand.get(buffer, QStringLiteral("D")));
    EXPECT_EQ(buffer.toQByteArray(), QByteArray("ABC"));
    // The byte just behind the content must be readable and zero, so the data can be handed on as
    // a terminated string. It isn't counted in size().
    EXPECT_EQ(buffer.data()[buffer.size()], 0);
}

// get() returns true for these texts and yields 0, so a caller can't tell a bad number from a
// stored zero. Range is checked against the type itself: 4294967295 is the largest uint32, and
// 4294967296 reads as 0 and not as a wrapped or clamped value.
TEST(XmlListFormat, DecimalTextsOutOfRangeOrMalformedReadAsZero)
{
    struct Case {
        char const* type;
        char const* text;
        long long expected; // compared as the type's own value
    } const cases[] = {
        {"uint32", "-1", 0},
        {"uint32", "4294967296", 0},
        {"uint32", "4294967295", 4294967295LL},
        {"uint32", "12abc", 0},
        {"uint32", "0x10", 0},
        {"int32", "2147483648", 0},
        {"int32", "-2147483648", -2147483648LL},
        {"int32", "", 0},
        {"int64", "9223372036854775808", 0},
        {"int64", "-9223372036854775808", LLONG_MIN},
        {"uint64", "-1", 0},
        {"uint64", "18446744073709551616", 0},
        {"uint64", "1e3", 0},
    };
    for (Case const& c : cases) {
        XmlList list = parsed(QByteArray("<l><item name=\"V\" argtype=\"single\"><value type=\"") + c.type + "\">" +
                              c.text + "</value></item></l>");
        QString const type = QString::fromLatin1(c.type);
        // Neither -7 here nor the 7 in the branches is an expected result, so an output that was
        // never written shows up as a mismatch.
        long long got = -7;
        bool result = false;
        if (type == QLatin1String("uint32")) {
            unsigned int v = 7;
            result = list.get(v, QStringLiteral("V"));
            got = v;
        } else if (type == QLatin1String("int32")) {
            int v = 7;
            result = list.get(v, QStringLiteral("V"));
            got = v;
        } else if (type == QLatin1String("int64")) {
            long long v = 7;
            result = list.get(v, QStringLiteral("V"));
            got = v;
        } else {
            unsigned long long v = 7;
            result = list.get(v, QStringLiteral("V"));
            // The cast loses nothing because the uint64 rows all expect 0. A row above LLONG_MAX
            // couldn't be expressed in the expected field.
            got = static_cast<long long>(v);
        }
        EXPECT_TRUE(result) << c.type << " " << c.text;
        EXPECT_EQ(got, c.expected) << c.type << " " << c.text;
    }
}

TEST(XmlListFormat, BoolTextsReadWithoutRegardToCaseAndOthersReadFalse)
{
    // Just 1 and the word true, in any mix of case, count as true. The text isn't trimmed, so a 1
    // between blanks is false, unlike an int32 with blanks around it. Any other number, such as 2,
    // is false as well.
    struct Case {
        char const* text;
        bool expected;
    } const cases[] = {
        {"True", true}, {"TRUE", true}, {"tRuE", true}, {"1", true},      {"False", false}, {"FALSE", false},
        {"0", false},   {"yes", false}, {"", false},    {" 1 ", false},   {"2", false},
    };
    for (Case const& c : cases) {
        XmlList list = parsed(QByteArray("<l><item name=\"B\" argtype=\"single\"><value type=\"bool\">") + c.text +
                              "</value></item></l>");
        // Starting from the opposite of the expected result makes an unwritten output fail for
        // true and false rows alike.
        bool value = !c.expected;
        EXPECT_TRUE(list.get(value, QStringLiteral("B"))) << c.text;
        EXPECT_EQ(value, c.expected) << c.text;
        // Repeats the reading with an iterator in place of the name, as both ways of get() must
        // follow the same rules.
        bool viaIterator = !c.expected;
        EXPECT_TRUE(list.get(viaIterator, list.first())) << c.text;
        EXPECT_EQ(viaIterator, c.expected) << c.text;
    }
}

TEST(XmlListFormat, LatinOneCharacterStringsAndNonBmpTextRoundTrip)
{
    XmlList list;
    // A plain character string is taken as Latin-1: the single byte e9 becomes U+00E9. Taken as
    // UTF-8, that byte alone would be malformed.
    ASSERT_TRUE(list.set(QStringLiteral("L"), "caf\xe9", XmlList::eSetModify));
    // In a QString this character is a surrogate pair. The pair has to stay together in an item
    // name, unlike the lone surrogate that is replaced by U+FFFD.
    ASSERT_TRUE(list.set(QString::fromUtf8("\U0001F600name"), QStringLiteral("v"), XmlList::eSetModify));
    XmlList back = parsed(list.toBinary());
    EXPECT_EQ(getString(back, "L"), QString::fromUtf8("caf\u00e9"));
    EXPECT_EQ(back.first(QString::fromUtf8("\U0001F600name")).getString(), QStringLiteral("v"));
}
