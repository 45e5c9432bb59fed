#include "baselibrary/results.h"

#include <gtest/gtest.h>

#include <ostream>

// Failures show texts as texts.
[[maybe_unused]] static void PrintTo(QString const& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

using Quarn::Buffer;
using Quarn::LuceneComm;
using Quarn::PackBuffer;
using Quarn::Results;
using Quarn::UnpackBuffer;

namespace {

QByteArray bytesOf(boost::shared_ptr<Buffer> const& buffer)
{
    return buffer ? QByteArray(buffer->data(), static_cast<qsizetype>(buffer->size())) : QByteArray();
}

// The replies of one reply text.
QList<LuceneComm::Reply> replies(QByteArray const& text)
{
    LuceneComm::ReplyReader reader;
    QList<LuceneComm::Reply> queue;
    reader.scan(text.constData(), static_cast<unsigned int>(text.size()), queue);
    return queue;
}

Results twoResults()
{
    Results results;
    Results::Result first;
    first.add(QStringLiteral("Path"), QStringLiteral("C:\\a"));
    first.add(QStringLiteral("Size"), 12ull);
    results.add(first);
    Results::Result second;
    second.add(QStringLiteral("Level"), -4);
    second.add(QStringLiteral("Count"), 7u);
    second.add(QStringLiteral("Big"), -9000000000LL);
    results.add(second);
    return results;
}

} // namespace

TEST(Results, EmptyTablePacksToNothing)
{
    Results results;
    EXPECT_FALSE(results.pack());
    Results other = twoResults();
    EXPECT_FALSE(other.unpack(boost::shared_ptr<Buffer>()));
    EXPECT_EQ(other.resultCount(), 0u);
}

TEST(Results, PackedFormIsByteExact)
{
    Results results;
    Results::Result result;
    result.add(QStringLiteral("Path"), QStringLiteral("C:\\a"));
    result.add(QStringLiteral("Size"), 12ull);
    results.add(result);
    EXPECT_EQ(bytesOf(results.pack()).toHex(), QByteArray("01000000"
                                                          "02000000"
                                                          "04000000"
                                                          "50617468"
                                                          "04000000"
                                                          "433a5c61"
                                                          "04000000"
                                                          "53697a65"
                                                          "02000000"
                                                          "3132"));
}

TEST(Results, RoundTrip)
{
    Results results = twoResults();
    boost::shared_ptr<Buffer> const packed = results.pack();
    Results copy;
    ASSERT_TRUE(copy.unpack(packed));
    ASSERT_EQ(copy.resultCount(), 2u);
    bool ok = true;
    EXPECT_EQ(copy.resultList()[0].value(&ok, QStringLiteral("Path")), QStringLiteral("C:\\a"));
    EXPECT_EQ(copy.resultList()[0].value(&ok, QStringLiteral("Size")), QStringLiteral("12"));
    EXPECT_EQ(copy.resultList()[1].value(&ok, QStringLiteral("Level")), QStringLiteral("-4"));
    EXPECT_EQ(copy.resultList()[1].value(&ok, QStringLiteral("Big")), QStringLiteral("-9000000000"));
    EXPECT_TRUE(ok);
    EXPECT_EQ(copy.resultList()[1].fieldCount(), 3u);
    // The member pack buffer is reused: a second packing gives the same bytes.
    EXPECT_EQ(bytesOf(copy.pack()), bytesOf(packed));
    EXPECT_EQ(bytesOf(results.pack()), bytesOf(packed));

    PackBuffer buffer;
    buffer.append(99u);
    results.pack(buffer);
    UnpackBuffer reader;
    reader.fromRawData(buffer.extentWithoutSize());
    EXPECT_EQ(reader.takeUint32(), 99u);
    Results again;
    EXPECT_TRUE(again.unpack(reader));
    EXPECT_EQ(again.resultCount(), 2u);
}

TEST(Results, ValueFindsTheFirstField)
{
    Results::Result result;
    result.add(QStringLiteral("Tag"), QStringLiteral("one"));
    result.add(QStringLiteral("Tag"), QStringLiteral("two"));
    bool ok = true;
    EXPECT_EQ(result.value(&ok, QStringLiteral("Tag")), QStringLiteral("one"));
    EXPECT_TRUE(ok);
    EXPECT_EQ(result.value(&ok, QStringLiteral("tag")), QString());
    EXPECT_FALSE(ok);
    EXPECT_EQ(result.value(nullptr, QStringLiteral("none")), QString());
    int count = 0;
    for (Results::Field const& field : result) {
        EXPECT_EQ(field.name(), QStringLiteral("Tag"));
        ++count;
    }
    EXPECT_EQ(count, 2);
}

TEST(Results, CutFormKeepsTheCompleteResults)
{
    QByteArray const packed = bytesOf(twoResults().pack());
    // Every cut inside the second result leaves the first one alone.
    QByteArray const firstOnly = bytesOf([] {
        Results one;
        one.add(twoResults().resultList()[0]);
        return one.pack();
    }());
    qsizetype const secondStart = firstOnly.size();
    for (qsizetype cut = secondStart; cut < packed.size(); ++cut) {
        boost::shared_ptr<Buffer> data(new Buffer(packed.constData(), static_cast<unsigned int>(cut)));
        Results results;
        EXPECT_FALSE(results.unpack(data)) << cut;
        ASSERT_EQ(results.resultCount(), 1u) << cut;
        EXPECT_EQ(results.resultList()[0].fieldCount(), 2u);
    }
    for (qsizetype cut = 0; cut < secondStart; ++cut) {
        boost::shared_ptr<Buffer> data(new Buffer(packed.constData(), static_cast<unsigned int>(cut)));
        Results results;
        EXPECT_FALSE(results.unpack(data)) << cut;
        EXPECT_EQ(results.resultCount(), 0u) << cut;
    }
}

TEST(Results, HugeCountsFailWithoutAllocating)
{
    QByteArray const hostile = QByteArray::fromHex("ffffffff" "ffffffff" "ffffff7f" "41");
    boost::shared_ptr<Buffer> data(new Buffer(hostile.constData(), static_cast<unsigned int>(hostile.size())));
    Results results;
    EXPECT_FALSE(results.unpack(data));
    EXPECT_EQ(results.resultCount(), 0u);

    QByteArray const manyEmpty = QByteArray::fromHex("ffffffff" "00000000" "00000000");
    boost::shared_ptr<Buffer> empties(new Buffer(manyEmpty.constData(), static_cast<unsigned int>(manyEmpty.size())));
    EXPECT_FALSE(results.unpack(empties));
    EXPECT_EQ(results.resultCount(), 2u);
}

TEST(Results, RepliesPackAsResultsOfTheirFields)
{
    QList<LuceneComm::Reply> const list =
        replies("SM(Seq(\"3\"),Fd(\"Path\",\"/data/a\"),Fd(\"Lonely\"),St(\"T\"),Fd(\"Size\",\"12\"));"
                "SM(Seq(\"3\"));");
    ASSERT_EQ(list.size(), 2);
    PackBuffer buffer;
    Results::pack(buffer, list);
    UnpackBuffer reader;
    reader.fromRawData(buffer.extentWithoutSize());
    Results results;
    ASSERT_TRUE(results.unpack(reader));
    ASSERT_EQ(results.resultCount(), 2u);
    Results::Result const& first = results.resultList()[0];
    ASSERT_EQ(first.fieldCount(), 2u);
    EXPECT_EQ(first.fieldList()[0].name(), QStringLiteral("Path"));
    EXPECT_EQ(first.fieldList()[0].value(), QStringLiteral("/data/a"));
    EXPECT_EQ(first.fieldList()[1].name(), QStringLiteral("Size"));
    EXPECT_EQ(first.fieldList()[1].value(), QStringLiteral("12"));
    EXPECT_EQ(results.resultList()[1].fieldCount(), 0u);
}
