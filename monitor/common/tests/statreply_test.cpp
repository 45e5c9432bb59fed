/*
 * Pins the text form of statistics records in both directions: building them pair by pair, cutting
 * them into id, node and values, and reading the values into structs. Expected records are written
 * out in full, so a changed separator or pair order shows up at once. Where a test must tell an
 * output left alone from one set to empty, the output starts with a marker text.
 */
#include "monitor/common/statreply.h"

#include <gtest/gtest.h>

namespace {

// Builds a record as a producer does: the header first, then the pairs in the order given, with
// last set on the final one only. An empty list adds nothing, so the result is the bare header.
QString build(QString const& id, QString const& node, std::initializer_list<std::pair<char const*, char const*>> pairs)
{
    QString record = startReply(id, node);
    std::size_t index = 0;
    for (auto const& pair : pairs) {
        // Counted before the call, so that index equals size() exactly at the final pair: with two
        // pairs, last is false at 1 and true at 2.
        ++index;
        appendReplyValue(record, QLatin1String(pair.first), QLatin1String(pair.second), index == pairs.size());
    }
    return record;
}

}

TEST(StatReplyTest, RecordsAreBuiltAndReadBack)
{
    EXPECT_EQ(startReply(QStringLiteral("7"), QStringLiteral("alpha")), QStringLiteral("7%alpha;"));
    QString const record = build(QStringLiteral("7"), QStringLiteral("alpha"), {{"State", "1"}, {"Id", "12"}});
    EXPECT_EQ(record, QStringLiteral("7%alpha%State:1|Id:12;"));
    EXPECT_EQ(build(QStringLiteral("3"), QStringLiteral("beta"), {{"Min", "0"}, {"Max", "9"}, {"Val", "4"}}),
              QStringLiteral("3%beta%Min:0|Max:9|Val:4;"));

    QString id, node, values;
    splitReplyKey(record, id, node, values);
    EXPECT_EQ(id, QStringLiteral("7"));
    EXPECT_EQ(node, QStringLiteral("alpha"));
    EXPECT_EQ(values, QStringLiteral("State:1|Id:12"));
}

// With either half missing there is no header, and a later pair must not start a record without
// one; otherwise "Val:1;" would travel with no id or node.
TEST(StatReplyTest, AnEmptyHeaderTakesNoValues)
{
    for (auto const& header : {std::pair<QString, QString>{QString(), QStringLiteral("alpha")},
                               std::pair<QString, QString>{QStringLiteral("7"), QString()}}) {
        QString record = startReply(header.first, header.second);
        EXPECT_TRUE(record.isEmpty());
        appendReplyValue(record, QStringLiteral("Val"), QStringLiteral("1"), true);
        EXPECT_TRUE(record.isEmpty());
    }
}

TEST(StatReplyTest, SplittingKeepsOutputsOnOddRecords)
{
    // Each row holds a record and what the three outputs contain afterwards, the "old-" texts
    // meaning untouched. The number of parts decides: one sets the id, two also the node, three
    // also the values, and four set nothing.
    struct Case
    {
        char const* record;
        char const* id;
        char const* node;
        char const* values;
    } const cases[] = {
        {"7%alpha%Val:1", "7", "alpha", "Val:1"},  // no semicolon: read whole
        {"7", "7", "old-node", "old-values"},
        {"7%alpha", "7", "alpha", "old-values"},
        {"7%al%pha%Val:1;", "old-id", "old-node", "old-values"},  // a percent sign in the node
        {"", "old-id", "old-node", "old-values"},
        {"7%%;", "7", "", ""},
    };
    for (Case const& c : cases) {
        // Set afresh for each row, so that no result leaks into the next. The last row, "7%%;",
        // splits into "7" and two empty parts, so node and values are overwritten with empty text
        // instead of being kept.
        QString id = QStringLiteral("old-id"), node = QStringLiteral("old-node"), values = QStringLiteral("old-values");
        splitReplyKey(QLatin1String(c.record), id, node, values);
        EXPECT_EQ(id, QLatin1String(c.id)) << c.record;
        EXPECT_EQ(node, QLatin1String(c.node)) << c.record;
        EXPECT_EQ(values, QLatin1String(c.values)) << c.record;
    }

    // Both variables carry over from call to call: the three-part and the empty text leave "a" and
    // "b", "x" replaces only first, and "x%" has an empty second part, which clears second.
    QString first = QStringLiteral("a"), second = QStringLiteral("b");
    splitReplyPair(QStringLiteral("x%y%z"), first, second);
    EXPECT_EQ(first + second, QStringLiteral("ab"));
    splitReplyPair(QString(), first, second);
    EXPECT_EQ(first + second, QStringLiteral("ab"));
    splitReplyPair(QStringLiteral("x"), first, second);
    EXPECT_EQ(first + second, QStringLiteral("xb"));
    splitReplyPair(QStringLiteral("x%"), first, second);
    EXPECT_EQ(first, QStringLiteral("x"));
    EXPECT_TRUE(second.isEmpty());
}

TEST(StatReplyTest, ParsersSkipSpoiltPairsAndUnknownKeys)
{
    // One text mixes good and bad pairs: "Id" comes twice and the later one wins, "Odd" is
    // unknown, "State:a:b" has three parts, and "Async" has no colon and is followed by an empty
    // piece. The good pairs around them must still be read.
    auto const iconic =
        parseIconicReply(QStringLiteral("Rules:1|Log:0|Id:5|Id:6|Odd:9|State:a:b|Resync:-2|Async||ResyncReq:1"));
    EXPECT_EQ(iconic->msRules, QStringLiteral("1"));
    EXPECT_EQ(iconic->msLog, QStringLiteral("0"));
    EXPECT_EQ(iconic->msId, QStringLiteral("6"));
    EXPECT_TRUE(iconic->msState.isEmpty());
    EXPECT_EQ(iconic->msResync, QStringLiteral("-2"));
    EXPECT_TRUE(iconic->msAsync.isEmpty());
    EXPECT_EQ(iconic->msResyncReq, QStringLiteral("1"));

    auto const network = parseNetworkReply(QStringLiteral("Min:1|Max:3|Val:2|State:x"));
    // Joined in the order minimum, maximum, value, the figures 1, 3 and 2 read "132", so a swapped
    // field would change the text. "State" is no network key and is skipped.
    EXPECT_EQ(network->msMin + network->msMax + network->msVal, QStringLiteral("132"));
    auto const cache = parseCacheReply(QStringLiteral("Nothing:here"));
    EXPECT_TRUE(cache->msMax.isEmpty() && cache->msMin.isEmpty() && cache->msVal.isEmpty() && cache->msState.isEmpty());
    EXPECT_EQ(parseCacheReply(QStringLiteral("State:Full|Val:7"))->msState, QStringLiteral("Full"));

    EXPECT_EQ(boolText(true), QStringLiteral("1"));
    EXPECT_EQ(boolText(false), QStringLiteral("0"));
}

TEST(StatReplyTest, BadgeRecordsAreByteExact)
{
    // A node's badge record as node metrics builds it: 69 bytes.
    QString const node = build(QStringLiteral("R12"), QStringLiteral("M"),
                               {{"Resync", "2"},
                                {"ResyncReq", "1"},
                                {"Async", "0"},
                                {"Stopped", "1"},
                                {"Paused", "0"},
                                {"Restore", "0"},
                                {"Id", "7"}});
    // The text is plain ASCII, so UTF-8 gives one byte for each character and the size equals the
    // record's length.
    QByteArray const bytes = node.toUtf8();
    EXPECT_EQ(bytes, QByteArrayLiteral("R12%M%Resync:2|ResyncReq:1|Async:0|Stopped:1|Paused:0|Restore:0|Id:7;"));
    EXPECT_EQ(bytes.size(), 69);

    // The merged record the central director sends a console.
    EXPECT_EQ(build(QStringLiteral("3"), QStringLiteral("alpha"),
                    {{"State", "1"},
                     {"Resync", "0"},
                     {"ResyncReq", "1"},
                     {"Stopped", "0"},
                     {"Paused", "0"},
                     {"Restore", "0"},
                     {"Async", "0"},
                     {"Rules", "0"},
                     {"Log", "0"},
                     {"Id", "12"}}),
              QStringLiteral("3%alpha%State:1|Resync:0|ResyncReq:1|Stopped:0|Paused:0|Restore:0|Async:0|Rules:0|Log:0|Id:12;"));
}

TEST(StatReplyTest, ASemicolonInTheIdBecomesAPercentSign)
{
    // The first pair turns every ";" of the header into "%".
    QString const record = build(QStringLiteral("a;b"), QStringLiteral("M"), {{"Val", "1"}});
    // The header "a;b%M;" holds two semicolons; both are replaced, so what should be three parts
    // becomes four.
    EXPECT_EQ(record, QStringLiteral("a%b%M%Val:1;"));
    QString id = QStringLiteral("old"), node = QStringLiteral("old"), values = QStringLiteral("old");
    splitReplyKey(record, id, node, values);
    EXPECT_EQ(id + node + values, QStringLiteral("oldoldold"));  // four parts: unread

    // A record without pairs keeps its header; one whose last pair was not
    // marked last stays open.
    EXPECT_EQ(build(QStringLiteral("1"), QStringLiteral("M"), {}), QStringLiteral("1%M;"));
    QString open = startReply(QStringLiteral("1"), QStringLiteral("M"));
    appendReplyValue(open, QStringLiteral("A"), QStringLiteral("1"), false);
    appendReplyValue(open, QStringLiteral("B"), QStringLiteral("2"), false);
    EXPECT_EQ(open, QStringLiteral("1%M%A:1|B:2|"));
}

TEST(StatReplyTest, AValueWithAColonOrBarSpoilsOnlyItsOwnPair)
{
    // "Log" holds a colon: skipped. "Rules" is split by a bar into "Rules:1"
    // and a stray "x": only the stray is skipped.
    auto const iconic = parseIconicReply(QStringLiteral("State:1|Log:a:b|Rules:1|x|Id:3"));
    EXPECT_EQ(iconic->msState, QStringLiteral("1"));
    EXPECT_TRUE(iconic->msLog.isEmpty());
    EXPECT_EQ(iconic->msRules, QStringLiteral("1"));
    EXPECT_EQ(iconic->msId, QStringLiteral("3"));
    // A null text splits into one empty piece, which is no pair: the caller gets an unfilled
    // struct, not a null pointer.
    auto const empty = parseIconicReply(QString());
    EXPECT_TRUE(empty->msId.isEmpty() && empty->msState.isEmpty());
}
