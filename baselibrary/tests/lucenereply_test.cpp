/*
 * Feeds reply texts to ReplyReader and checks what the resulting Reply values report. Bytes go
 * through readPieces, which calls scan on what has arrived so far and drops what scan reports as
 * consumed; describe then turns a reply into one line of text, so that two replies can be compared
 * whole. Many tests read a stream in one piece and again in several, and expect equal
 * descriptions. The random tests use fixed seeds and build their expected texts with Qt's own
 * UTF-8 decoding and the platform's file name conversions.
 */
#include "baselibrary/lucenecomm.h"
#include "platform/filenames.h"

#include <QStringDecoder>

#include <gtest/gtest.h>

#include <ostream>

// Failures show texts as texts.
[[maybe_unused]] static void PrintTo(QString const& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

#include <random>

using Quarn::LuceneComm;
using Reply = Quarn::LuceneComm::Reply;
using ReplyReader = Quarn::LuceneComm::ReplyReader;

namespace {

// Feeds the pieces to one reader the way the connection does: the bytes of
// completed replies are dropped, the rest stays for the next piece. With
// changing, the reader's bytes are copied anew for every call and
// overwritten once it returns: it may keep nothing of them but the
// positions it is told of.
QList<Reply> readPieces(QList<QByteArray> const& pieces, bool changing = false)
{
    // One reader and one list serve all pieces. scan adds to the list, so replies found in earlier
    // pieces are still there at the end.
    ReplyReader reader;
    QList<Reply> replies;
    QByteArray held;
    for (QByteArray const& piece : pieces) {
        held += piece;
        // Built from pointer and length, the array gets memory of its own. A plain assignment
        // would share the bytes with held, and nothing would change between calls.
        QByteArray copy = changing ? QByteArray(held.constData(), held.size()) : held;
        unsigned int const consumed = reader.scan(copy.constData(), static_cast<unsigned int>(copy.size()), replies);
        if (changing)
            copy.fill('#');
        // The consumed bytes lie at the front. What stays is the beginning of an unfinished reply,
        // which the next scan is given again together with the new piece.
        held.remove(0, consumed);
    }
    return replies;
}

QList<Reply> read(QByteArray const& text) { return readPieces({text}); }

Reply readOne(QByteArray const& text)
{
    QList<Reply> const replies = read(text);
    // EXPECT lets the function run on after a wrong count, so the next line returns a default
    // reply instead of reading from an empty list.
    EXPECT_EQ(replies.size(), 1);
    return replies.isEmpty() ? Reply() : replies.first();
}

// Everything a caller can see of a reply, as one text.
QString describe(Reply const& reply)
{
    QString text = QStringLiteral("%1 seq=%2 st=%3 m=%4")
                       .arg(reply.responseName())
                       .arg(reply.sequence())
                       .arg(reply.status())
                       .arg(reply.matches());
    // The walk moves a position kept in the reply, even though the reply is const. describe
    // therefore leaves it at the end, and a caller in the middle of a walk of its own would lose
    // its place.
    for (bool more = reply.firstClause(); more; more = reply.nextClause()) {
        // Each part is formatted by itself and then appended, so a value that happens to contain
        // %1 is not filled in by a later arg call.
        text += QStringLiteral(" %1(").arg(reply.clauseName(reply.clauseType()));
        for (unsigned int i = 0; i < reply.clauseValueCount(); ++i)
            text += QStringLiteral("[%1]").arg(reply.clauseValue(i));
        text += u')';
    }
    return text;
}

} // namespace

TEST(LuceneReply, CloseReplyHasSequenceOnly)
{
    // The sequence number is read into its own property and is not counted among the clauses,
    // which is why this reply has none to walk and no current clause type.
    Reply const reply = readOne("IC(Seq(\"5\"));");
    EXPECT_EQ(reply.response(), LuceneComm::eResponseIndexClose);
    EXPECT_EQ(reply.sequence(), 5u);
    EXPECT_EQ(reply.status(), LuceneComm::eStatusUnset);
    EXPECT_EQ(reply.clauseCount(), 0u);
    EXPECT_FALSE(reply.firstClause());
    EXPECT_EQ(reply.clauseType(), LuceneComm::eClauseUnknown);
}

TEST(LuceneReply, StatusAndMatches)
{
    struct Case {
        char const* text;
        LuceneComm::Status status;
        unsigned int matches;
    };
    // T means success, and the digits after it are a match count that is used for the search
    // replies IS and SR; for IA it stays 0. A count that is no number or exceeds 32 bits also
    // gives 0 without undoing the success. FM is recognised, while F and FE leave the status
    // unset. When two status clauses follow each other, the later one sets the status and the
    // count of 5 from the first remains.
    Case const cases[] = {
        {"IS(Seq(\"7\"),St(\"T0\"));", LuceneComm::eStatusSuccess, 0},
        {"IS(Seq(\"12\"),St(\"T250\"));", LuceneComm::eStatusSuccess, 250},
        {"SR(Seq(\"13\"),Status(\"T250\"));", LuceneComm::eStatusSuccess, 250},
        {"IA(Seq(\"8\"),St(\"T15\"));", LuceneComm::eStatusSuccess, 0},
        {"IA(Seq(\"9\"),St(\"FM\"));", LuceneComm::eStatusM, 0},
        {"IA(Seq(\"9\"),St(\"FM\",\"unbalanced group\"));", LuceneComm::eStatusM, 0},
        {"IA(Seq(\"9\"),St(\"F\"));", LuceneComm::eStatusUnset, 0},
        {"IA(Seq(\"9\"),St(\"FE\"));", LuceneComm::eStatusUnset, 0},
        {"IS(Seq(\"9\"),St(\"Tlots\"));", LuceneComm::eStatusSuccess, 0},
        {"IS(Seq(\"9\"),St(\"T99999999999\"));", LuceneComm::eStatusSuccess, 0},
        {"IS(Seq(\"9\"),St(\"T5\"),St(\"FM\"));", LuceneComm::eStatusM, 5},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        Reply const reply = readOne(c.text);
        EXPECT_EQ(reply.status(), c.status);
        EXPECT_EQ(reply.matches(), c.matches);
    }
}

TEST(LuceneReply, CodesAndNames)
{
    struct Case {
        char const* code;
        LuceneComm::Response response;
        char const* name;
    };
    // The whole code has to match, upper case included: ID and IDQ are different replies, and io
    // is none. White space around the code, line ends among it, is ignored. An unknown code still
    // yields a reply, marked invalid, so the stream goes on behind it.
    Case const cases[] = {
        {"IO", LuceneComm::eResponseIndexOpen, "IndexOpen"},
        {"IZ", LuceneComm::eResponseIndexOptimise, "IndexOptimse"},
        {"ID", LuceneComm::eResponseIndexDelete, "IndexDelete"},
        {"IDQ", LuceneComm::eResponseIndexDeleteQuery, "IndexDeleteQuery"},
        {"CM", LuceneComm::eResponseIndexCommit, "IndexCommit"},
        {"NP", LuceneComm::eResponseIndexNoop, "IndexNoop"},
        {"TL", LuceneComm::eResponseIndexTraceLevel, "IndexTraceLevel"},
        {" \r\n\tSM ", LuceneComm::eResponseSearchMatch, "SearchMatch"},
        {"FO", LuceneComm::eResponseInvalid, "Invalid"},
        {"io", LuceneComm::eResponseInvalid, "Invalid"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.code);
        Reply const reply = readOne(QByteArray(c.code) + "(Seq(\"1\"));");
        EXPECT_EQ(reply.response(), c.response);
        EXPECT_EQ(reply.responseName(), QString::fromLatin1(c.name));
    }
    // Clause names do not depend on what a reply holds, so a default one will do.
    Reply const reply;
    EXPECT_EQ(reply.clauseName(LuceneComm::eClauseSequence), QStringLiteral("Sequence"));
}

TEST(LuceneReply, MatchWithEscapedPath)
{
    // C++ halves the backslashes once: the reader sees two in each place and gives back one.
    Reply const reply =
        readOne("SM(Seq(\"12\"),Fd(\"Path\",\"C:\\\\Data\\\\a.txt\"),Fd(\"Size\",\"0000000042\"));");
    EXPECT_EQ(reply.response(), LuceneComm::eResponseSearchMatch);
    EXPECT_EQ(reply.sequence(), 12u);
    bool found = true;
    EXPECT_EQ(reply.field(&found, QStringLiteral("Path")), QStringLiteral("C:\\Data\\a.txt"));
    // Values come back as the text that was sent, so the padding zeros are still there.
    EXPECT_EQ(reply.field(&found, QStringLiteral("Size")), QStringLiteral("0000000042"));
    EXPECT_TRUE(found);
    // Field names are compared with their case. The flag, not the text, tells that the field is
    // missing, because this comparison treats a null text and an empty one as equal.
    EXPECT_EQ(reply.field(&found, QStringLiteral("size")), QString());
    EXPECT_FALSE(found);
    // A caller that does not need the flag may pass a null pointer for it.
    EXPECT_EQ(reply.field(nullptr, QStringLiteral("Other")), QString());
}

TEST(LuceneReply, EscapedQuotesAndBackslashes)
{
    Reply const reply = readOne("SM(Seq(\"1\"),Fd(\"t\",\"say \\\"a\\\" \\\\ \\x\"));");
    bool found = true;
    EXPECT_EQ(reply.field(&found, QStringLiteral("t")), QStringLiteral("say \"a\" \\ \\x"));
    // Without an escape a backslash is an ordinary character.
    EXPECT_EQ(readOne("SM(Fd(\"t\",\"a\\b\"));").field(&found, QStringLiteral("t")), QStringLiteral("a\\b"));
}

TEST(LuceneReply, FieldWalkSkipsFieldsWithoutValue)
{
    Reply const reply = readOne("SM(Seq(\"3\"),Fd(\"Name\"),Fd(\"Size\",\"12\"));");
    EXPECT_EQ(reply.clauseCount(), 2u);
    // Fd("Name") is a clause but has no second value. The field count and the field walk leave it
    // out, while the clause count includes it.
    EXPECT_EQ(reply.fieldCount(), 1u);
    ASSERT_TRUE(reply.firstField());
    EXPECT_EQ(reply.clauseValue(0u), QStringLiteral("Size"));
    EXPECT_EQ(reply.clauseValue(1u), QStringLiteral("12"));
    EXPECT_EQ(reply.clauseValue(2u), QString());
    EXPECT_FALSE(reply.nextField());
    // Asking again after the end is allowed and keeps giving false; the walk does not start over.
    EXPECT_FALSE(reply.nextField());
    bool found = true;
    EXPECT_EQ(reply.field(&found, QStringLiteral("Name")), QString());
    // Looked up by name, the field is found although it has no value. An empty result together
    // with a true flag means present but without content.
    EXPECT_TRUE(found);
    // Asked by type, the reply answers from the first clause of that type, here the one that holds
    // just Name, and not from the one the walk stopped at.
    EXPECT_EQ(reply.clauseValueCount(LuceneComm::eClauseField), 1u);
    EXPECT_EQ(reply.clauseValue(LuceneComm::eClauseField, 0), QStringLiteral("Name"));
    EXPECT_FALSE(reply.hasClause(LuceneComm::eClauseHits));
}

TEST(LuceneReply, UnquotedValuesAreTrimmedAndUnknownClausesDropped)
{
    // Hi and Hits are two spellings of one clause. A blank before a clause name is skipped, but
    // one between name and parenthesis makes the name unknown, so the St clause is dropped and the
    // status stays unset. In unquoted values the outer blanks go and the inner one in "a b" stays.
    Reply const reply = readOne("IS(Seq( 4 ),Hi( 250 ),Xx(\"a\",\"b\"),St (\"T1\"), Hits(a b ,c));");
    EXPECT_EQ(reply.sequence(), 4u);
    EXPECT_EQ(reply.status(), LuceneComm::eStatusUnset);
    EXPECT_EQ(describe(reply), QStringLiteral("IndexSearch seq=4 st=0 m=0 Hits([250]) Hits([a b][c])"));
}

TEST(LuceneReply, MalformedTextIsSkippedByTheRules)
{
    struct Case {
        char const* text;
        char const* expected;
    };
    // A reply is read as far as it makes sense. Text after a closing quote, after a clause, or
    // between the last parenthesis and the semicolon is passed over. A sequence that is no number
    // becomes 0, and the largest unsigned 64-bit value still fits. Fd() and Fd( ) are clauses
    // without values, not clauses with one empty value.
    Case const cases[] = {
        {"IA();", "IndexAdd seq=0 st=0 m=0"},
        {"IA(Seq(\"x\"));", "IndexAdd seq=0 st=0 m=0"},
        {"IA(Seq(\"18446744073709551615\"));", "IndexAdd seq=18446744073709551615 st=0 m=0"},
        {"IA(Seq(\"1\")junk,St(\"T\")trailing) more;", "IndexAdd seq=1 st=1 m=0 Status([T])"},
        {"SM(Fd(\"a\"tail,\"b\"));", "SearchMatch seq=0 st=0 m=0 Field([a][b])"},
        {"SM(Fd(),Fd( ));", "SearchMatch seq=0 st=0 m=0 Field() Field()"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(describe(readOne(c.text)), QString::fromLatin1(c.expected));
    }
}

TEST(LuceneReply, PiecesAtEveryByteParseTheSame)
{
    // The stream holds escapes, two-byte characters, a line break between replies and an unquoted
    // value with a blank after it, so some of the cuts below fall inside an escape or a character.
    QByteArray const stream = "  IS(Seq(\"12\"),St(\"T250\"));\r\nSM(Seq(\"12\"),Fd(\"Path\",\"C:\\\\a \\\"b\\\".txt\"),"
                              "Fd(\"Name\",\"\xc3\xa9t\xc3\xa9\"),Hi(7 ));";
    QList<Reply> const whole = read(stream);
    ASSERT_EQ(whole.size(), 2);
    EXPECT_EQ(describe(whole[0]), QStringLiteral("IndexSearch seq=12 st=1 m=250 Status([T250])"));
    EXPECT_EQ(describe(whole[1]), QStringLiteral("SearchMatch seq=12 st=0 m=0 Field([Path][C:\\a \"b\".txt]) "
                                                 "Field([Name][") +
                                      QString::fromUtf8("\xc3\xa9t\xc3\xa9") + QStringLiteral("]) Hits([7])"));
    // The cuts run from after the first byte to before the last, so both pieces always hold
    // something.
    for (qsizetype cut = 1; cut < stream.size(); ++cut) {
        QList<Reply> const split = readPieces({stream.left(cut), stream.mid(cut)});
        ASSERT_EQ(split.size(), 2) << cut;
        EXPECT_EQ(describe(split[0]), describe(whole[0])) << cut;
        EXPECT_EQ(describe(split[1]), describe(whole[1])) << cut;
    }
    // One byte at a time is the hardest split: scan is called after each byte, and nearly all
    // calls end without a complete reply.
    QList<QByteArray> bytes;
    for (char const c : stream)
        bytes.append(QByteArray(1, c));
    QList<Reply> const single = readPieces(bytes);
    ASSERT_EQ(single.size(), 2);
    EXPECT_EQ(describe(single[1]), describe(whole[1]));
}

TEST(LuceneReply, CopiesAreIndependentValues)
{
    Reply const original = readOne("SM(Seq(\"3\"),Fd(\"a\",\"1\"),Fd(\"b\",\"2\"));");
    Reply copy = original;
    ASSERT_TRUE(copy.firstField());
    ASSERT_TRUE(copy.nextField());
    // The copy first moves its field walk to the end and is then overwritten. Neither may show in
    // the original, even if both shared their data until then.
    copy = readOne("IC(Seq(\"4\"));");
    EXPECT_EQ(original.fieldCount(), 2u);
    EXPECT_EQ(original.sequence(), 3u);
}

TEST(LuceneReply, RandomBytesNeverBreakTheReader)
{
    // A fixed seed gives the same bytes on each run with a given standard library, so a failure
    // can be repeated.
    std::mt19937 random(7);
    // Both ends of the range are included, so 0 to 11 covers the twelve characters of the alphabet
    // below; the two have to change together. The alphabet is mostly structure, which makes
    // half-open quotes, escapes and clauses frequent.
    std::uniform_int_distribution<int> pick(0, 11);
    char const alphabet[] = {'(', ')', ',', ';', '"', '\\', 'S', 'e', 'q', 'T', ' ', '7'};
    for (int round = 0; round < 200; ++round) {
        QByteArray text;
        for (int i = 0; i < 300; ++i)
            text += alphabet[pick(random)];
        QList<Reply> const whole = read(text);
        // What the bytes mean is not checked, just that a cut in the middle makes no difference.
        // Comparing the two results needs no knowledge of the right answer.
        QList<Reply> const split = readPieces({text.left(150), text.mid(150)});
        // The test stops here when the counts differ, because the loop below uses the same index
        // for both lists.
        ASSERT_EQ(whole.size(), split.size());
        for (qsizetype i = 0; i < whole.size(); ++i)
            EXPECT_EQ(describe(whole[i]), describe(split[i]));
    }
}

namespace {

// Bytes that make UTF-8 interesting: leads, continuations, an encoded
// surrogate, a byte order mark, noncharacters, the names' text-form mark,
// NUL and white space of both kinds. No quote or backslash.
QByteArray randomBytes(std::mt19937& random)
{
    static char const* const pieces[] = {
        "a",  " ",  "\t", "\n", "\x00", "~",  "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbb\xbf",
        "\xef\xb7\x90", "\xc2\x80", "\xc3\xbf", "\xef\xbf\xbe", "\xef\xbf\xbf", "\xed\xa0\x80", "\xc0\xaf",
        "\xe0\x80\xaf", "\xf4\x90\x80\x80", "\xc2\xa0", "\xe3\x80\x80", "\x80", "\xbf", "\xc3", "\xe2\x82",
        "\xf0\x9f\x98", "\xfe", "\xff", ",",  ")",
    };
    // The length counts pieces, not bytes, and may be 0, so empty values are tested too.
    std::uniform_int_distribution<int> length(0, 12);
    // The upper end is included, hence the minus one. It follows the array's size, so pieces can
    // be added without touching this line.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(pieces) / sizeof(pieces[0]) - 1);
    QByteArray bytes;
    for (int i = length(random); i > 0; --i) {
        char const* const piece = pieces[pick(random)];
        // NUL is a byte of the value, not the end of the piece.
        bytes += piece[0] == '\0' ? QByteArray(1, '\0') : QByteArray(piece);
    }
    return bytes;
}

// The text of UTF-8 bytes as fromUtf8 reads it, but for a byte order mark
// at the start, which is a character of the text.
QString textOf(QByteArray const& bytes)
{
    // A stateless decoder does not wait for more input: a sequence cut off at the end is replaced
    // at once, where a decoder with state would hold it back and give a shorter text.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

} // namespace

TEST(LuceneReply, ValuesReadAsTheirTextsWouldBe)
{
    std::mt19937 random(11);
    for (int round = 0; round < 4000; ++round) {
        QByteArray const bytes = randomBytes(random);
        QByteArray unquotedBytes = bytes;
        // A comma or a closing parenthesis would end an unquoted value, so both are taken out for
        // that use. The quoted value keeps them.
        unquotedBytes.replace(',', "").replace(')', "");
        // A text with quotes and backslashes, as a command's writer sends it.
        QString escapable = QString::fromUtf8(bytes);
        for (char16_t const c : {u'\\', u'"'}) {
            // The position may also be the very end of the text, hence the plus one. If it falls
            // between the two halves of a surrogate pair, it moves on by one, since a lone half
            // cannot be written as UTF-8 and would not come back unchanged.
            qsizetype at = static_cast<qsizetype>(random() % static_cast<unsigned>(escapable.size() + 1));
            if (at < escapable.size() && escapable[at].isLowSurrogate())
                ++at;
            escapable.insert(at, QChar(c));
        }
        // One reply tests three paths: v holds the raw bytes in quotes, Hi the bytes without
        // quotes, and e a text prepared as for sending, first turned to its text form, then
        // escaped, then encoded. The z keeps the unquoted value from being empty and puts the same
        // bytes at both of its ends.
        QByteArray const text =
            "SM(Seq(\"1\"),Fd(\"v\",\"" + bytes + "\"),Hi(" + unquotedBytes + "z" + unquotedBytes + "),Fd(\"e\",\"" +
            LuceneComm::Command::escape(Quarn::Platform::fileNamesToTextForm(escapable)).toUtf8() + "\"));";
        // The trace shows the bytes in hexadecimal, since many of them cannot be printed.
        SCOPED_TRACE(bytes.toHex().toStdString());
        Reply const reply = readOne(text);
        bool found = true;
        // Quoted values are the texts of their bytes, names' text forms turned back.
        EXPECT_EQ(reply.field(&found, QStringLiteral("v")), Quarn::Platform::textFormToFileNames(textOf(bytes)));
        // Unquoted ones begin after the white space before them, and are trimmed.
        QByteArray token = unquotedBytes + "z" + unquotedBytes;
        // Blank, tab and line feed are the ASCII white space that the pieces can contain. Other
        // white space at the ends is removed by trimmed, after decoding.
        while (token.startsWith(' ') || token.startsWith('\t') || token.startsWith('\n'))
            token.remove(0, 1);
        QString const unquoted = textOf(token).trimmed();
        EXPECT_EQ(reply.clauseValue(LuceneComm::eClauseHits, 0), Quarn::Platform::textFormToFileNames(unquoted));
        // This is the full round trip: unescaping and turning the text form back must together
        // undo what was done to the text before sending.
        EXPECT_EQ(reply.field(&found, QStringLiteral("e")), escapable);
        EXPECT_TRUE(found);
    }
}

TEST(LuceneReply, EmptyValuesAreEmptyTextsAndAbsentOnesNull)
{
    // An unquoted value of white space alone is trimmed to nothing.
    Reply const reply = readOne("SM(Seq(\"1\"),Fd(\"e\",\"\"),Fd(\"\",\"x\"),Hi(\"\", \xc2\xa0 ));");
    bool found = true;
    QString const empty = reply.field(&found, QStringLiteral("e"));
    EXPECT_TRUE(empty.isEmpty());
    // EXPECT_EQ takes a null text and an empty one as equal, so the difference has to be asked for
    // with isNull. Here the field is present with nothing between its quotes.
    EXPECT_FALSE(empty.isNull());
    // A null name matches the field whose name is empty; it does not mean that no name was given.
    EXPECT_EQ(reply.field(&found, QString()), QStringLiteral("x"));
    EXPECT_FALSE(reply.clauseValue(LuceneComm::eClauseHits, 0).isNull());
    EXPECT_FALSE(reply.clauseValue(LuceneComm::eClauseHits, 1).isNull());
    // The clause has two values, at 0 and 1. Asking beyond them gives a null text, which is how a
    // caller can tell absent from empty.
    EXPECT_TRUE(reply.clauseValue(LuceneComm::eClauseHits, 2).isNull());
    EXPECT_TRUE(found);
}

TEST(LuceneReply, NamesTextFormsTurnBackExceptInPlainFieldNames)
{
    QChar const mark(0xFDD0);
    // In this form the mark followed by U+00E9 stands for the byte E9 of a file name, and two
    // marks stand for one mark of the name itself.
    QByteArray const form = QString(QStringLiteral("d") + mark + QChar(0xE9) + QStringLiteral("j") + mark + mark +
                                    QStringLiteral("x"))
                                .toUtf8();
    // The expected name starts from the raw bytes: E9 followed by j is not valid UTF-8, so it
    // needs the platform's special handling. The single mark and the x correspond to the end of
    // the form above.
    QString const name = Quarn::Platform::fileNameFromBytes(QByteArrayView("d\xe9j")) + mark + QStringLiteral("x");
    struct Case {
        QByteArray text;
        QString expected;
    };
    // The second row puts an escape before the same form, so that the value has to be unescaped as
    // well as turned back. In the row with the lone mark the literal is split before the a,
    // because a is a hexadecimal digit and would otherwise be taken into the escape.
    Case const cases[] = {
        {"SM(Fd(\"p\",\"" + form + "\"));", QStringLiteral("Field([p][%1])").arg(name)},
        {"SM(Fd(\"p\",\"\\\\" + form + "\"));", QStringLiteral("Field([p][\\%1])").arg(name)},
        {"SM(Hi( " + form + " ));", QStringLiteral("Hits([%1])").arg(name)},
        // A lone mark before anything else stands as it is.
        {"SM(Fd(\"p\",\"\xef\xb7\x90" "a\"));", QStringLiteral("Field([p][%1a])").arg(mark)},
        // A quoted name without escapes is taken as it came; any other is turned back.
        {"SM(Fd(\"" + form + "\",\"v\"));", QStringLiteral("Field([%1][v])").arg(QString::fromUtf8(form))},
        {"SM(Fd(\"\\\"" + form + "\",\"v\"));", QStringLiteral("Field([\"%1][v])").arg(name)},
        {"SM(Fd(" + form + ",\"v\"));", QStringLiteral("Field([%1][v])").arg(name)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(describe(readOne(c.text)), QStringLiteral("SearchMatch seq=0 st=0 m=0 ") + c.expected);
    }
}

TEST(LuceneReply, RepliesBeyondTheirInlineRoom)
{
    // Twenty clauses, and after them one clause with forty values, exceed small fixed room both
    // for clauses and for values within a clause.
    QByteArray text = "SM(Seq(\"9\")";
    QString expected = QStringLiteral("SearchMatch seq=9 st=0 m=0");
    for (int i = 0; i < 20; ++i) {
        text += ",Fd(\"f" + QByteArray::number(i) + "\",\"v\xc3\xa9" + QByteArray::number(i) + "\")";
        // arg replaces both places with the same number, so i = 3 gives [f3] followed by the value
        // that ends in 3.
        expected += QStringLiteral(" Field([f%1][v\u00e9%1])").arg(i);
    }
    text += ",Hi(";
    expected += QStringLiteral(" Hits(");
    for (int i = 0; i < 40; ++i) {
        text += (i == 0 ? "" : ",") + QByteArray::number(i);
        expected += QStringLiteral("[%1]").arg(i);
    }
    text += "));";
    expected += u')';
    Reply const reply = readOne(text);
    EXPECT_EQ(describe(reply), expected);
    // Twenty fields and the one Hi clause make 21; the sequence is not counted.
    EXPECT_EQ(reply.clauseCount(), 21u);
    EXPECT_EQ(reply.fieldCount(), 20u);
    bool found = true;
    // The last field and the last value are asked for by name and index, since those are the ones
    // that would be lost if growth went wrong.
    EXPECT_EQ(reply.field(&found, QStringLiteral("f19")), QStringLiteral("v\u00e919"));
    EXPECT_EQ(reply.clauseValue(LuceneComm::eClauseHits, 39), QStringLiteral("39"));
    Reply const copy = reply;
    EXPECT_EQ(describe(copy), expected);
    // The cuts at 200 and 277 make the reader take up the unfinished reply twice, each time from
    // bytes at a new place, the earlier ones having been overwritten.
    QList<Reply> const split = readPieces({text.left(200), text.mid(200, 77), text.mid(277)}, true);
    ASSERT_EQ(split.size(), 1);
    EXPECT_EQ(describe(split[0]), expected);
}

TEST(LuceneReply, ValuesOutliveTheirReplyAndReader)
{
    QString first;
    QString second;
    Reply copy;
    {
        ReplyReader reader;
        QList<Reply> replies;
        QByteArray const text = "SM(Seq(\"5\"),Fd(\"a\",\"one\"),Fd(\"b\",\"t\xc3\xa9o\"));";
        reader.scan(text.constData(), static_cast<unsigned int>(text.size()), replies);
        ASSERT_EQ(replies.size(), 1);
        // The copy is made while reader, list and bytes still exist. All three are gone after the
        // block, so what follows can rest on the copy and the two texts alone.
        copy = replies.first();
        bool found = true;
        first = replies.first().field(&found, QStringLiteral("a"));
        second = copy.field(&found, QStringLiteral("b"));
    }
    EXPECT_EQ(describe(copy), QStringLiteral("SearchMatch seq=5 st=0 m=0 Field([a][one]) Field([b][t\u00e9o])"));
    // Overwriting the copy lets go of the last reply, and the two texts have to stand without it.
    copy = Reply();
    // Each value is a text of its own: it ends where it ends, and changing it
    // changes no other.
    EXPECT_EQ(first.utf16()[first.size()], 0);
    // Growing and changing the first text would spoil the second if both lay in one buffer without
    // knowing of each other; the chop below tests the other direction.
    first += QStringLiteral("two");
    first[0] = u'O';
    EXPECT_EQ(first, QStringLiteral("Onetwo"));
    EXPECT_EQ(second, QStringLiteral("t\u00e9o"));
    second.chop(1);
    EXPECT_EQ(first, QStringLiteral("Onetwo"));
    EXPECT_EQ(second, QStringLiteral("t\u00e9"));
}

TEST(LuceneReply, ReadersKeepNothingOfTheBytesTheyWereGiven)
{
    // Three replies mix quoted, escaped and unquoted values with a lone mark, so that each way of
    // taking over a value is met while the bytes change under the reader.
    QByteArray const stream = "IS(Seq(\"12\"),St(\"T2\"));SM(Seq(\"12\"),Fd(\"Path\",\"C:\\\\a \\\"b\\\".txt\"),"
                              "Fd(\"Name\",\"\xc3\xa9t\xc3\xa9\xef\xb7\x90\xc3\xa9\"),Hi( 7 , x ));"
                              "SM(Seq( 12 ),Fd(\"Name\",\"z\"),St(\"T\",\"\\\\\"));";
    QList<Reply> const whole = read(stream);
    ASSERT_EQ(whole.size(), 3);
    EXPECT_EQ(describe(whole[2]), QStringLiteral("SearchMatch seq=12 st=1 m=0 Field([Name][z]) Status([T][\\])"));
    for (qsizetype cut = 1; cut < stream.size(); ++cut) {
        // The second cut starts at the first, which makes the middle piece empty: scan is then
        // called again without any new bytes. Steps of 7 keep the number of pairs down.
        for (qsizetype second = cut; second < stream.size(); second += 7) {
            QList<Reply> const split =
                readPieces({stream.left(cut), stream.mid(cut, second - cut), stream.mid(second)}, true);
            // A different count ends the test, as the loop below reads both lists with one index.
            ASSERT_EQ(split.size(), whole.size()) << cut << " " << second;
            for (qsizetype i = 0; i < whole.size(); ++i)
                EXPECT_EQ(describe(split[i]), describe(whole[i])) << cut << " " << second;
        }
    }
}
