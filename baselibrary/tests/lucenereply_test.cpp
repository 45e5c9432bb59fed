#include "baselibrary/lucenecomm.h"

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
// completed replies are dropped, the rest stays for the next piece.
QList<Reply> readPieces(QList<QByteArray> const& pieces)
{
    ReplyReader reader;
    QList<Reply> replies;
    QByteArray held;
    for (QByteArray const& piece : pieces) {
        held += piece;
        unsigned int const consumed =
            reader.scan(held.constData(), static_cast<unsigned int>(held.size()), replies);
        held.remove(0, consumed);
    }
    return replies;
}

QList<Reply> read(QByteArray const& text) { return readPieces({text}); }

Reply readOne(QByteArray const& text)
{
    QList<Reply> const replies = read(text);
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
    for (bool more = reply.firstClause(); more; more = reply.nextClause()) {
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
    Reply const reply;
    EXPECT_EQ(reply.clauseName(LuceneComm::eClauseSequence), QStringLiteral("Sequence"));
}

TEST(LuceneReply, MatchWithEscapedPath)
{
    Reply const reply =
        readOne("SM(Seq(\"12\"),Fd(\"Path\",\"C:\\\\Data\\\\a.txt\"),Fd(\"Size\",\"0000000042\"));");
    EXPECT_EQ(reply.response(), LuceneComm::eResponseSearchMatch);
    EXPECT_EQ(reply.sequence(), 12u);
    bool found = true;
    EXPECT_EQ(reply.field(&found, QStringLiteral("Path")), QStringLiteral("C:\\Data\\a.txt"));
    EXPECT_EQ(reply.field(&found, QStringLiteral("Size")), QStringLiteral("0000000042"));
    EXPECT_TRUE(found);
    EXPECT_EQ(reply.field(&found, QStringLiteral("size")), QString());
    EXPECT_FALSE(found);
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
    EXPECT_EQ(reply.fieldCount(), 1u);
    ASSERT_TRUE(reply.firstField());
    EXPECT_EQ(reply.clauseValue(0u), QStringLiteral("Size"));
    EXPECT_EQ(reply.clauseValue(1u), QStringLiteral("12"));
    EXPECT_EQ(reply.clauseValue(2u), QString());
    EXPECT_FALSE(reply.nextField());
    EXPECT_FALSE(reply.nextField());
    bool found = true;
    EXPECT_EQ(reply.field(&found, QStringLiteral("Name")), QString());
    EXPECT_TRUE(found);
    EXPECT_EQ(reply.clauseValueCount(LuceneComm::eClauseField), 1u);
    EXPECT_EQ(reply.clauseValue(LuceneComm::eClauseField, 0), QStringLiteral("Name"));
    EXPECT_FALSE(reply.hasClause(LuceneComm::eClauseHits));
}

TEST(LuceneReply, UnquotedValuesAreTrimmedAndUnknownClausesDropped)
{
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
    QByteArray const stream = "  IS(Seq(\"12\"),St(\"T250\"));\r\nSM(Seq(\"12\"),Fd(\"Path\",\"C:\\\\a \\\"b\\\".txt\"),"
                              "Fd(\"Name\",\"\xc3\xa9t\xc3\xa9\"),Hi(7 ));";
    QList<Reply> const whole = read(stream);
    ASSERT_EQ(whole.size(), 2);
    EXPECT_EQ(describe(whole[0]), QStringLiteral("IndexSearch seq=12 st=1 m=250 Status([T250])"));
    EXPECT_EQ(describe(whole[1]), QStringLiteral("SearchMatch seq=12 st=0 m=0 Field([Path][C:\\a \"b\".txt]) "
                                                 "Field([Name][") +
                                      QString::fromUtf8("\xc3\xa9t\xc3\xa9") + QStringLiteral("]) Hits([7])"));
    for (qsizetype cut = 1; cut < stream.size(); ++cut) {
        QList<Reply> const split = readPieces({stream.left(cut), stream.mid(cut)});
        ASSERT_EQ(split.size(), 2) << cut;
        EXPECT_EQ(describe(split[0]), describe(whole[0])) << cut;
        EXPECT_EQ(describe(split[1]), describe(whole[1])) << cut;
    }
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
    copy = readOne("IC(Seq(\"4\"));");
    EXPECT_EQ(original.fieldCount(), 2u);
    EXPECT_EQ(original.sequence(), 3u);
}

TEST(LuceneReply, RandomBytesNeverBreakTheReader)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pick(0, 11);
    char const alphabet[] = {'(', ')', ',', ';', '"', '\\', 'S', 'e', 'q', 'T', ' ', '7'};
    for (int round = 0; round < 200; ++round) {
        QByteArray text;
        for (int i = 0; i < 300; ++i)
            text += alphabet[pick(random)];
        QList<Reply> const whole = read(text);
        QList<Reply> const split = readPieces({text.left(150), text.mid(150)});
        ASSERT_EQ(whole.size(), split.size());
        for (qsizetype i = 0; i < whole.size(); ++i)
            EXPECT_EQ(describe(whole[i]), describe(split[i]));
    }
}
