/*
 * Checks the exact text that LuceneComm builds for commands. An option string such as "V1N" gives
 * a field its kind; the add methods turn a value into text by that kind or return false; toString
 * then shows the accepted clauses in the order of the calls, with the return clause last. Tables
 * pair one input with one expected text, so a change in width, padding or escaping shows up as a
 * plain text difference. Later tests send clause lists through the XML form, where fromXml refuses
 * a list that breaks the clause grammar.
 */
#include "baselibrary/lucenecomm.h"
#include "baselibrary/xmllist.h"

#include <gtest/gtest.h>

#include <ostream>

// Failures show texts as texts.
[[maybe_unused]] static void PrintTo(QString const& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

using Quarn::LuceneComm;
using Quarn::XmlList;
using Command = Quarn::LuceneComm::Command;
using FieldOptions = Quarn::LuceneComm::FieldOptions;
using Options = Quarn::LuceneComm::Options;

namespace {

// A command whose field "f" has the given options.
Command commandFor(QString const& options)
{
    FieldOptions fields;
    // A field of any other name falls back to the default, which is empty here and so means a
    // plain text field. The entry is made first because the command receives the options when it
    // is constructed.
    fields.add(QStringLiteral("f"), options);
    return Command(fields);
}

// The names of the clauses of a clause list, quoted texts read with their
// escapes as the server reads them.
QStringList topLevelClauses(QString const& text)
{
    QStringList names;
    bool quoted = false;
    int depth = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        QChar const c = text[i];
        if (quoted) {
            // The character after a backslash is stepped over, so an escaped quote does not end
            // the text, while in "b\\" the second backslash is the one skipped and the quote after
            // it does end it.
            if (c == u'\\')
                ++i;
            else if (c == u'"')
                quoted = false;
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u'(') {
            // Depth keeps the commas between a clause's own values apart from those between
            // clauses: in ,Fd("a","b") the second comma is met at depth 1 and starts nothing.
            ++depth;
        } else if (c == u')') {
            --depth;
        } else if (c == u',' && depth == 0) {
            // The name lies between the comma and the next parenthesis. For ,Fd("a") the comma is
            // at 0 and the parenthesis at 3, so two characters from position 1 give Fd.
            qsizetype const open = text.indexOf(u'(', i);
            names.append(text.mid(i + 1, open - i - 1));
        }
    }
    return names;
}

} // namespace

TEST(LuceneOptions, ParsesLettersAndNumbers)
{
    struct Case {
        char const* text;
        LuceneComm::Analyzer analyzer;
        LuceneComm::Value value;
        bool binary;
        bool numeric;
    };
    // The rows fix the parsing rules. Letters count in upper case alone, and the first A or V
    // decides: A3A1 stays 3, and VV2 finds no digits after its first V. The digits are read as one
    // number, so A12 is not A1, V0004 equals V4, and a number that is unknown or too large leaves
    // the default. Letters without a meaning here, such as M, are passed over.
    Case const cases[] = {
        {"", LuceneComm::eAnalyzerNone, LuceneComm::eValueString, false, false},
        {"A1V3N", LuceneComm::eAnalyzerSimple, LuceneComm::eValueDate, false, true},
        {"A1V2N", LuceneComm::eAnalyzerSimple, LuceneComm::eValueInt64, false, true},
        {"V5", LuceneComm::eAnalyzerNone, LuceneComm::eValueBoolean, false, false},
        {"A6U", LuceneComm::eAnalyzerUnixPath, LuceneComm::eValueString, false, false},
        {"A8", LuceneComm::eAnalyzerLowerKeyword, LuceneComm::eValueString, false, false},
        {"V9", LuceneComm::eAnalyzerNone, LuceneComm::eValueString, false, false},
        {"A9", LuceneComm::eAnalyzerNone, LuceneComm::eValueString, false, false},
        {"A12", LuceneComm::eAnalyzerNone, LuceneComm::eValueString, false, false},
        {"A3A1", LuceneComm::eAnalyzerStandard, LuceneComm::eValueString, false, false},
        {"VV2", LuceneComm::eAnalyzerNone, LuceneComm::eValueString, false, false},
        {"V0004", LuceneComm::eAnalyzerNone, LuceneComm::eValueEnum, false, false},
        {"V99999999999", LuceneComm::eAnalyzerNone, LuceneComm::eValueString, false, false},
        {"BN", LuceneComm::eAnalyzerNone, LuceneComm::eValueString, true, true},
        {"a1v2bn", LuceneComm::eAnalyzerNone, LuceneComm::eValueString, false, false},
        {"A1V1M", LuceneComm::eAnalyzerSimple, LuceneComm::eValueInt32, false, false},
    };
    for (Case const& c : cases) {
        Options const options{QString::fromLatin1(c.text)};
        SCOPED_TRACE(c.text);
        // The text itself is kept as given even when nothing in it was understood, as with a1v2bn.
        EXPECT_EQ(options.options(), QString::fromLatin1(c.text));
        EXPECT_EQ(options.analyzer(), c.analyzer);
        EXPECT_EQ(options.value(), c.value);
        EXPECT_EQ(options.binary(), c.binary);
        EXPECT_EQ(options.numeric(), c.numeric);
    }
}

TEST(LuceneFieldOptions, EntriesOverrideTheDefault)
{
    FieldOptions fields(QStringLiteral("A3"));
    fields.add(QStringLiteral("Level"), QStringLiteral("A1V4"));
    // A tag is stored under its name with LogTag put before it, so the lookup below has to ask for
    // LogTagImmutable.
    fields.addTag(QStringLiteral("Immutable"), QStringLiteral("A1V5"));
    EXPECT_EQ(fields.options(QStringLiteral("Level")).value(), LuceneComm::eValueEnum);
    EXPECT_EQ(fields.options(QStringLiteral("LogTagImmutable")).value(), LuceneComm::eValueBoolean);
    EXPECT_EQ(fields.options(QStringLiteral("Other")).options(), QStringLiteral("A3"));
    // Adding a name a second time replaces its entry: afterwards the whole option text is A2, with
    // nothing left of the earlier V4.
    fields.add(QStringLiteral("Level"), QStringLiteral("A2"));
    EXPECT_EQ(fields.options(QStringLiteral("Level")).options(), QStringLiteral("A2"));
}

TEST(LuceneFieldOptions, CommandCarriesDefaultAndEntries)
{
    FieldOptions fields(QStringLiteral("A3"));
    fields.add(QStringLiteral("Source"), QStringLiteral("A1V4"));
    Command command;
    // This clause is there to be lost: writing the options into a command replaces what it held
    // instead of appending to it.
    command.addField(QStringLiteral("junk"), QStringLiteral("x"), QString());
    fields.command(command);
    EXPECT_EQ(command.toString(), QStringLiteral(",De(\"A3\"),Fd(\"Source\",\"A1V4\")"));

    // The default is written even when it is empty, whereas an entry with empty options is reduced
    // to its name, Fd("Name"), without a second value. The same command is used again, which shows
    // once more that old clauses go.
    FieldOptions bare;
    bare.add(QStringLiteral("Name"), QString());
    bare.command(command);
    EXPECT_EQ(command.toString(), QStringLiteral(",De(\"\"),Fd(\"Name\")"));
}

TEST(LuceneCommand, FieldValueIsEscapedBackslashesFirst)
{
    Command command;
    // Backslashes have to be doubled before quotes are escaped. The other way round, the backslash
    // put before the quote would itself be doubled, and the quote would then end the text early.
    EXPECT_TRUE(command.addField(QStringLiteral("name"), QStringLiteral("a\"b\\c"), QString()));
    EXPECT_EQ(command.toString(), QStringLiteral(",Fd(\"name\",\"a\\\"b\\\\c\")"));
}

TEST(LuceneCommand, LiteralTextIsAText)
{
    Command command;
    // C++ converts a char pointer to bool more readily than to a QString through its constructor,
    // so a literal could end up as a truth value. The expected clause shows that it arrives as
    // text.
    EXPECT_TRUE(command.addField(QStringLiteral("Path"), "C:\\a.txt", QString()));
    EXPECT_EQ(command.toString(), QStringLiteral(",Fd(\"Path\",\"C:\\\\a.txt\")"));
}

TEST(LuceneCommand, PaddedWidths)
{
    struct Case {
        char const* options;
        unsigned int value;
        char const* expected;
    };
    // Padded widths are 10 for V1, 20 for V2, 14 for V3, 2 for V4 and 1 for V5; N drops the
    // padding. V4 keeps the last two digits with or without N, so 123 becomes 23, and V5 turns a
    // value other than zero into 1. An unsigned value in a V1 field is read as signed: 0xFFFFFFFB
    // is -5, and the zeros go in front of the minus sign.
    Case const cases[] = {
        {"V1", 42u, ",Fd(\"f\",\"0000000042\")"},
        {"V2", 42u, ",Fd(\"f\",\"00000000000000000042\")"},
        {"A1V3", 1234567890u, ",Fd(\"f\",\"00001234567890\")"},
        {"A1V3N", 1234567890u, ",Fd(\"f\",\"1234567890\")"},
        {"V4", 5u, ",Fd(\"f\",\"05\")"},
        {"V4", 123u, ",Fd(\"f\",\"23\")"},
        {"V4N", 123u, ",Fd(\"f\",\"23\")"},
        {"V5", 7u, ",Fd(\"f\",\"1\")"},
        {"V5", 0u, ",Fd(\"f\",\"0\")"},
        {"V1N", 42u, ",Fd(\"f\",\"42\")"},
        {"V1", 0xFFFFFFFBu, ",Fd(\"f\",\"00000000-5\")"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.options);
        Command command = commandFor(QString::fromLatin1(c.options));
        EXPECT_TRUE(command.addField(QStringLiteral("f"), c.value, QString()));
        EXPECT_EQ(command.toString(), QString::fromLatin1(c.expected));
    }
    EXPECT_EQ(Command::padInt32(-5), QStringLiteral("00000000-5"));
    // The lowest int is spelled as a difference because 2147483648 by itself does not fit an int.
    // Its text has eleven characters, one more than the padded width, and is not cut.
    EXPECT_EQ(Command::padInt32(-2147483647 - 1), QStringLiteral("-2147483648"));
    // Dates have no negative form: a value below zero becomes zero, where the integer kinds keep
    // the sign.
    EXPECT_EQ(Command::padDate(-3), QStringLiteral("00000000000000"));
    EXPECT_EQ(Command::padInt64(-1), QStringLiteral("000000000000000000-1"));
    EXPECT_EQ(Command::padEnum(7), QStringLiteral("07"));
    EXPECT_EQ(Command::padBoolean(true), QStringLiteral("1"));
}

TEST(LuceneCommand, OtherValueTypesFollowTheFieldKind)
{
    Command int64 = commandFor(QStringLiteral("V2"));
    // All 64 bits set are read as the signed value -1, then padded to twenty characters.
    EXPECT_TRUE(int64.addField(QStringLiteral("f"), 0xFFFFFFFFFFFFFFFFull, QString()));
    EXPECT_EQ(int64.toString(), QStringLiteral(",Fd(\"f\",\"000000000000000000-1\")"));

    Command low = commandFor(QStringLiteral("V1N"));
    // A 64-bit value given to a 32-bit field keeps its low 32 bits: 0x100000005 loses the top bit
    // and leaves 5. It is accepted, not refused.
    EXPECT_TRUE(low.addField(QStringLiteral("f"), 0x100000005ull, QString()));
    EXPECT_EQ(low.toString(), QStringLiteral(",Fd(\"f\",\"5\")"));

    Command flag = commandFor(QStringLiteral("V1"));
    // The field's kind decides the form, not the C++ type of the argument: true in a V1 field is
    // the number 1 in ten digits.
    EXPECT_TRUE(flag.addField(QStringLiteral("f"), true, QString()));
    EXPECT_EQ(flag.toString(), QStringLiteral(",Fd(\"f\",\"0000000001\")"));

    Command text = commandFor(QStringLiteral("V2"));
    // Text for a number field is parsed first and then written like a number, so "-12" is padded
    // to twenty characters and "twelve" is refused.
    EXPECT_TRUE(text.addField(QStringLiteral("f"), QStringLiteral("-12"), QString()));
    EXPECT_EQ(text.toString(), QStringLiteral(",Fd(\"f\",\"00000000000000000-12\")"));
    EXPECT_FALSE(text.addField(QStringLiteral("f"), QStringLiteral("twelve"), QString()));

    Command date = commandFor(QStringLiteral("V3"));
    // A date is written as seconds since the epoch, here exactly one day. An invalid QDateTime is
    // accepted as well and written as zero, so a reader of the command cannot tell it from the
    // epoch itself.
    EXPECT_TRUE(date.addField(QStringLiteral("f"), QDateTime::fromSecsSinceEpoch(86400, Qt::UTC), QString()));
    EXPECT_TRUE(date.addField(QStringLiteral("f"), QDateTime(), QString()));
    EXPECT_EQ(date.toString(), QStringLiteral(",Fd(\"f\",\"00000000086400\"),Fd(\"f\",\"00000000000000\")"));

    Command notDate = commandFor(QStringLiteral("V1"));
    // The moment used does not matter, since a QDateTime is refused for a field that is not of the
    // date kind.
    EXPECT_FALSE(notDate.addField(QStringLiteral("f"), QDateTime::currentDateTimeUtc(), QString()));

    Command numericText = commandFor(QStringLiteral("V1N"));
    EXPECT_TRUE(numericText.addField(QStringLiteral("f"), QStringLiteral("-7"), QString()));
    EXPECT_EQ(numericText.toString(), QStringLiteral(",Fd(\"f\",\"-7\")"));
    // N without a V leaves the value kind at string. Even text that looks like a number is then
    // refused, while the same call with V1N succeeds.
    Command numericString = commandFor(QStringLiteral("N"));
    EXPECT_FALSE(numericString.addField(QStringLiteral("f"), QStringLiteral("7"), QString()));
}

TEST(LuceneCommand, NumberForTextFieldIsRefused)
{
    Command command;
    // Without options the field is a text field. Numbers of both widths are turned down, and
    // nothing of them may reach the command, as the empty text at the end shows.
    EXPECT_FALSE(command.addField(QStringLiteral("f"), 5u, QString()));
    EXPECT_FALSE(command.addField(QStringLiteral("f"), 5ull, QString()));
    EXPECT_TRUE(command.toString().isEmpty());
}

TEST(LuceneCommand, RangesCoverTheKindWhenBoundsAreEmpty)
{
    struct Case {
        char const* options;
        char const* expected;
    };
    // With both bounds left open, the range runs over the whole kind. The 64-bit maximum has
    // nineteen digits and gets one zero in front; the minimum already fills twenty. The highest
    // date is 2147483647, padded to fourteen. A text field keeps both bounds empty. V4N is the odd
    // row: without padding it takes the 32-bit limits and not 0 to 99.
    Case const cases[] = {
        {"V1", ",Fi(\"f\",\"-2147483648\",\"2147483647\")"},
        {"V2", ",Fi(\"f\",\"-9223372036854775808\",\"09223372036854775807\")"},
        {"V3", ",Fi(\"f\",\"00000000000000\",\"00002147483647\")"},
        {"V4", ",Fi(\"f\",\"00\",\"99\")"},
        {"V5", ",Fi(\"f\",\"0\",\"1\")"},
        {"", ",Fi(\"f\",\"\",\"\")"},
        {"V2N", ",Fi(\"f\",\"-9223372036854775808\",\"9223372036854775807\")"},
        {"V4N", ",Fi(\"f\",\"-2147483648\",\"2147483647\")"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.options);
        Command command = commandFor(QString::fromLatin1(c.options));
        EXPECT_TRUE(command.addAll(QStringLiteral("f"), QString()));
        EXPECT_EQ(command.toString(), QString::fromLatin1(c.expected));
    }
}

TEST(LuceneCommand, RangeBoundsAreEncodedOrRefused)
{
    Command padded = commandFor(QStringLiteral("V1"));
    EXPECT_TRUE(padded.addRange(QStringLiteral("f"), 10u, 20u, QString()));
    // An empty bound stands for the end of the kind's range, so this runs from -3 up to
    // 2147483647.
    EXPECT_TRUE(padded.addRange(QStringLiteral("f"), "-3", "", QString()));
    EXPECT_FALSE(padded.addRange(QStringLiteral("f"), "x", "", QString()));
    // Ranges are stricter than single values: 64-bit bounds are refused for a 32-bit field,
    // although addField accepts a 64-bit value there and cuts it.
    EXPECT_FALSE(padded.addRange(QStringLiteral("f"), 1ull, 2ull, QString()));
    EXPECT_EQ(padded.toString(), QStringLiteral(",Fi(\"f\",\"0000000010\",\"0000000020\")"
                                                ",Fi(\"f\",\"00000000-3\",\"2147483647\")"));

    Command wide = commandFor(QStringLiteral("V2"));
    // The upper bound is the largest signed 64-bit value, the last one that can be written without
    // turning negative.
    EXPECT_TRUE(wide.addRange(QStringLiteral("f"), 1024ull, 9223372036854775807ull, QString()));
    EXPECT_EQ(wide.toString(), QStringLiteral(",Fi(\"f\",\"00000000000000001024\",\"09223372036854775807\")"));

    Command date = commandFor(QStringLiteral("V3N"));
    // In a range an invalid date means an open bound, so the upper one becomes the highest date
    // and not zero as in addField.
    EXPECT_TRUE(date.addRange(QStringLiteral("f"), QDateTime(), QDateTime(), QString()));
    EXPECT_EQ(date.toString(), QStringLiteral(",Fi(\"f\",\"0\",\"2147483647\")"));

    // Unsigned seconds past 2038 are written as they are, never wrapped.
    Command late = commandFor(QStringLiteral("V3N"));
    // Read as a signed 32-bit number, the upper bound would be -1 and the range would hold
    // nothing.
    EXPECT_TRUE(late.addRange(QStringLiteral("f"), 0u, 4294967295u, QString()));
    EXPECT_EQ(late.toString(), QStringLiteral(",Fi(\"f\",\"0\",\"4294967295\")"));
    Command paddedLate = commandFor(QStringLiteral("V3"));
    EXPECT_TRUE(paddedLate.addRange(QStringLiteral("f"), 1283292000u, 3000000000u, QString()));
    EXPECT_EQ(paddedLate.toString(), QStringLiteral(",Fi(\"f\",\"00001283292000\",\"00003000000000\")"));

    Command text;
    EXPECT_FALSE(text.addRange(QStringLiteral("f"), 1u, 2u, QString()));
    EXPECT_FALSE(text.addRange(QStringLiteral("f"), QDateTime(), QDateTime(), QString()));
    // copyRange takes bounds that are already text: they are escaped but not encoded by kind,
    // which is why it works on a field without options. The option letter goes first and unquoted.
    EXPECT_TRUE(text.copyRange(QStringLiteral("f"), QStringLiteral("a\""), QStringLiteral("b"), QStringLiteral("O")));
    EXPECT_EQ(text.toString(), QStringLiteral(",Fi(O,\"f\",\"a\\\"\",\"b\")"));
}

TEST(LuceneCommand, ClauseFormsAndGroupMarkers)
{
    Command command;
    // Each opening call writes one Expr marker and each end writes Expr(E). Three groups are
    // opened here and three ends follow, so the S and N groups lie side by side inside the M
    // group.
    EXPECT_TRUE(command.mustContainClauseList());
    EXPECT_TRUE(command.shouldContainClauseList());
    EXPECT_TRUE(command.addField(QStringLiteral("Source"), QStringLiteral("alpha"), QString()));
    EXPECT_TRUE(command.addField(QStringLiteral("Source"), QStringLiteral("beta"), QString()));
    EXPECT_TRUE(command.endClauseList());
    EXPECT_TRUE(command.mustNotContainClauseList());
    EXPECT_TRUE(command.addField(QStringLiteral("Category"), QStringLiteral("Audit"), QString()));
    EXPECT_TRUE(command.endClauseList());
    EXPECT_TRUE(command.endClauseList());
    // The return clause is kept apart from the clause list and written after it. Inside it the
    // page size precedes the maximum, whatever order they were set in: here the maximum comes
    // first and the text still reads P100M500.
    EXPECT_TRUE(command.addReturn(QStringLiteral("Source")));
    command.maximumResults(500);
    command.resultsPerPage(100);
    EXPECT_EQ(command.toString(),
              QStringLiteral(",Expr(M),Expr(S),Fd(\"Source\",\"alpha\"),Fd(\"Source\",\"beta\"),Expr(E),Expr(N),"
                             "Fd(\"Category\",\"Audit\"),Expr(E),Expr(E),Re(P100M500,\"Source\")"));

    Command other;
    EXPECT_TRUE(other.addDefault(QStringLiteral("say \"hi\"")));
    EXPECT_TRUE(other.addSort(QStringLiteral("SequenceNumber"), LuceneComm::SORT_REVERSE));
    // One In clause is written for each path, with the same options on each. An empty list, as in
    // the next call, succeeds and writes nothing.
    EXPECT_TRUE(other.addIndexList(QStringLiteral("BST3"), {QStringLiteral("/idx/a/"), QStringLiteral("/idx/b/")}));
    EXPECT_TRUE(other.addIndexList(QStringLiteral("S"), {}));
    // A null value leaves the name standing alone in the clause, after its options. copyField
    // writes values as they come, so the "12" below is not padded.
    EXPECT_TRUE(other.copyField(QStringLiteral("Name"), QString(), QStringLiteral("P")));
    EXPECT_TRUE(other.copyField(QStringLiteral("Size"), QStringLiteral("12"), QString()));
    EXPECT_EQ(other.toString(), QStringLiteral(",De(\"say \\\"hi\\\"\"),So(R,\"SequenceNumber\"),In(BST3,\"/idx/a/\"),"
                                               "In(BST3,\"/idx/b/\"),Fd(P,\"Name\"),Fd(\"Size\",\"12\")"));
}

TEST(LuceneCommand, QuotesInNamesCannotAddClauses)
{
    // Written without escapes, the quote and parenthesis in this text would close the clause and
    // start an In clause. The test passes it through names, bounds, paths and the default text
    // alike.
    QString const hostile = QStringLiteral("x\"),In(W,\"/other/index");
    Command command;
    EXPECT_TRUE(command.addField(hostile, QStringLiteral("v"), QString()));
    EXPECT_TRUE(command.addSort(hostile, QString()));
    EXPECT_TRUE(command.addIndexList(QStringLiteral("S"), {hostile}));
    EXPECT_TRUE(command.copyRange(hostile, hostile, hostile, QString()));
    EXPECT_TRUE(command.addDefault(hostile));
    command.addReturn(hostile);
    // The quotes alone gain a backslash. Parentheses and commas need none, because inside a quoted
    // text they do not structure the list.
    QString const escaped = QStringLiteral("x\\\"),In(W,\\\"/other/index");
    EXPECT_EQ(command.clauseList(), QStringLiteral(",Fd(\"") + escaped + QStringLiteral("\",\"v\"),So(\"") + escaped +
                                        QStringLiteral("\"),In(S,\"") + escaped + QStringLiteral("\"),Fi(\"") +
                                        escaped + QStringLiteral("\",\"") + escaped + QStringLiteral("\",\"") +
                                        escaped + QStringLiteral("\"),De(\"") + escaped + QStringLiteral("\")"));
    // No page size was set, so the clause reports it as zero; a maximum that was not set is left
    // out altogether.
    EXPECT_EQ(command.returnClause(), QStringLiteral(",Re(P0,\"") + escaped + QStringLiteral("\")"));
    // Read as the server reads it, the list holds exactly the clauses asked for.
    EXPECT_EQ(topLevelClauses(command.clauseList()),
              (QStringList{QStringLiteral("Fd"), QStringLiteral("So"), QStringLiteral("In"), QStringLiteral("Fi"),
                           QStringLiteral("De")}));
}

TEST(LuceneCommand, OptionsMustBeLettersAndDigits)
{
    Command command;
    // Options stand outside the quotes, where no escape could protect them, so anything but
    // letters and digits makes the call fail. Even the trailing blank in "S " further down is
    // enough.
    QString const hostile = QStringLiteral("A,\"x\"),In(W");
    EXPECT_FALSE(command.addField(QStringLiteral("f"), QStringLiteral("v"), hostile));
    EXPECT_FALSE(command.copyField(QStringLiteral("f"), QStringLiteral("v"), hostile));
    EXPECT_FALSE(command.addRange(QStringLiteral("f"), QString(), QString(), hostile));
    EXPECT_FALSE(command.addSort(QStringLiteral("f"), QStringLiteral("R)")));
    EXPECT_FALSE(command.addIndexList(QStringLiteral("S "), {QStringLiteral("/i")}));
    EXPECT_TRUE(command.toString().isEmpty());
    // A refused option text must not bring a return clause into being, hence the check that it is
    // still empty.
    EXPECT_FALSE(command.returnOptions(QStringLiteral("D,\"x")));
    EXPECT_TRUE(command.returnClause().isEmpty());
}

TEST(LuceneCommand, ReturnClause)
{
    Command command;
    // Setting the page size is enough to make a return clause, even without fields or options.
    command.resultsPerPage(10);
    EXPECT_EQ(command.returnClause(), QStringLiteral(",Re(P10)"));
    EXPECT_TRUE(command.returnOptions(QStringLiteral("D")));
    command.maximumResults(100);
    // A name given twice is returned once, at its first place. Duplicates are also caught across
    // calls, as the later addReturn of Size leaves the count at two.
    command.addReturn(QStringList{QStringLiteral("Path"), QStringLiteral("Size"), QStringLiteral("Path")});
    EXPECT_EQ(command.returnClause(), QStringLiteral(",Re(DP10M100,\"Path\",\"Size\")"));
    EXPECT_TRUE(command.isDistinct());
    command.addReturn(QStringLiteral("Size"));
    EXPECT_EQ(command.returnFields().size(), 2);

    Command fresh;
    // Asking for an empty list of fields still counts as asking for a return clause, which then
    // holds just the page size.
    EXPECT_TRUE(fresh.addReturn(QStringList()));
    EXPECT_EQ(fresh.returnClause(), QStringLiteral(",Re(P0)"));

    command.clear();
    EXPECT_TRUE(command.toString().isEmpty());
    EXPECT_EQ(command.resultsPerPage(), 0u);
    EXPECT_FALSE(command.isDistinct());
}

TEST(LuceneCommand, XmlRoundTripKeepsAllButFieldOptions)
{
    FieldOptions fields;
    fields.add(QStringLiteral("Size"), QStringLiteral("V2"));
    Command command(fields);
    command.mustContainClauseList();
    // The number is encoded while the field options are at hand, so the XML carries the finished
    // twenty-digit text and the receiver need not know the field's kind.
    command.addField(QStringLiteral("Size"), 12ull, QString());
    command.addField(QStringLiteral("Path"), QStringLiteral("/data/\"q\"\\x"), QStringLiteral("P"));
    command.endClauseList();
    command.addSort(QStringLiteral("Size"), QStringLiteral("R"));
    command.returnOptions(QStringLiteral("D"));
    command.resultsPerPage(25);
    command.maximumResults(70);
    command.addReturn(QStringList{QStringLiteral("Path"), QStringLiteral("Size")});

    XmlList const list = command.toXml();
    Command copy;
    ASSERT_TRUE(copy.fromXml(list));
    EXPECT_EQ(copy.toString(), command.toString());
    EXPECT_EQ(copy.returnFields(), command.returnFields());
    EXPECT_EQ(copy.resultsPerPage(), 25u);
    EXPECT_EQ(copy.maximumResults(), 70u);
    // Field options stay behind, so in the copy Size is an ordinary text field, and a number added
    // to it there would be refused.
    EXPECT_EQ(copy.options(QStringLiteral("Size")).value(), LuceneComm::eValueString);
}

TEST(LuceneCommand, ForwardedClauseListsMustBeWellFormedQueries)
{
    // Together the rows draw the grammar: a list starts with a comma, and In and Re are not taken.
    // Fd has at most two texts, Fi needs three, and De takes no options. Expr knows a fixed set of
    // markers, and options contain no blanks. Inside quotes a backslash may stand before a quote
    // or another backslash and nothing else.
    char const* const refused[] = {
        ",Fd(\"a\",\"b\"),In(W,\"/other\")",
        ",Fd(\"a\"b\")",
        ",Fd(\"a\",\"b\")),In(S,\"/x\")",
        ",Fd(\"a\",\"b\\x\")",
        ",Fd(A O,\"a\")",
        ",Fd(\"a\",\"b\",\"c\")",
        ",Fi(\"a\",\"b\")",
        ",Expr(Q)",
        ",Re(P10)",
        "Fd(\"a\")",
        ",Fd(\"a\"",
        ",De(A,\"x\")",
    };
    for (char const* text : refused) {
        SCOPED_TRACE(text);
        XmlList list;
        list.set(QStringLiteral("CommandClauseList"), QString::fromLatin1(text), XmlList::eSetCreate);
        // A valid page size goes along with each bad list. Since the command must end up without
        // any text, that setting may not survive the failure either.
        list.set(QStringLiteral("ResultsPerPage"), 5u, XmlList::eSetCreate);
        Command command;
        // The earlier clause makes the check after the failure meaningful: a refused list leaves
        // the command empty, not as it was before.
        command.addField(QStringLiteral("old"), QStringLiteral("x"), QString());
        EXPECT_FALSE(command.fromXml(list));
        EXPECT_TRUE(command.toString().isEmpty());
    }

    XmlList list;
    // The escaped quote keeps what looks like an In clause inside the field's name, so the list is
    // accepted. A check that searched for the characters In( would refuse it wrongly.
    list.set(QStringLiteral("CommandClauseList"), QStringLiteral(",Expr(M),Fd(P,\"a\\\"),In(\",\"v\")"),
             XmlList::eSetCreate);
    // The same name is set a second time and adds another entry. fromXml joins the entries in
    // their order; the group opened in the first is closed in this one.
    list.set(QStringLiteral("CommandClauseList"), QStringLiteral(",Fi(\"n\",\"\",\"9\"),So(R,\"n\"),Expr(E)"),
             XmlList::eSetCreate);
    // An entry with an unknown name is ignored and does not make the command fail.
    list.set(QStringLiteral("Surprise"), 1u, XmlList::eSetCreate);
    Command command;
    EXPECT_TRUE(command.fromXml(list));
    EXPECT_EQ(command.toString(), QStringLiteral(",Expr(M),Fd(P,\"a\\\"),In(\",\"v\"),Fi(\"n\",\"\",\"9\"),So(R,\"n\"),"
                                                 "Expr(E),Re(P0)"));
}
