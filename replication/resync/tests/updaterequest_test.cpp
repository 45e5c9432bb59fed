// Update requests: range merging, data sizes, the packed form and the list
// framing on a memory data channel.

#include "replication/resync/fileio.h"
#include "replication/resync/updaterequest.h"
#include "replication/resync/tests/resynctest.h"

#include "baselibrary/pagedlist.h"

#include <QtEndian>

#include <gtest/gtest.h>

namespace {

using Extent = UpdateRequest::Extent;

UpdateRequest twoStreamRequest()
{
    UpdateRequest request;
    request.setId(0x0102030405ULL);
    request.setAction(eResyncSendAll);
    request.add(QStringLiteral("Data"), Extent{0, 100});
    request.add(QStringLiteral("Data"), Extent{100, 50});
    request.add(QStringLiteral("Data"), Extent{200, 10});
    request.add(QStringLiteral("Security"), Extent{0, 52});
    return request;
}

QByteArray savedForm(UpdateRequest& request)
{
    Quarn::PagedList list;
    EXPECT_TRUE(request.save(list));
    list.setPositionStart();
    QByteArray bytes;
    EXPECT_TRUE(list.read(bytes));
    return bytes;
}

StreamDetails stream(quint64 size, QList<quint64> const& segments)
{
    StreamDetails details;
    details.msName = QStringLiteral("Data");
    details.moChecksum.moWhole.muiLength = size;
    for (quint64 length : segments) {
        ChecksumList segment;
        segment.moWhole.muiLength = length;
        details.mtSparse.append(segment);
    }
    return details;
}

} // namespace

TEST(UpdateRequestTest, AdjacentRangesMergeAndEveryLengthCounts)
{
    UpdateRequest request;
    request.add(QStringLiteral("Data"), Extent{0, 100});
    request.add(QStringLiteral("Data"), Extent{100, 50});
    ASSERT_EQ(request.entries().size(), 1);
    EXPECT_EQ(request.entries()[0].mtExtents, (QList<Extent>{{0, 150}}));
    request.add(QStringLiteral("Data"), Extent{200, 10});
    EXPECT_EQ(request.entries()[0].mtExtents, (QList<Extent>{{0, 150}, {200, 10}}));
    EXPECT_EQ(request.dataSize(), 160u);
    // Ranges are neither sorted nor merged otherwise.
    request.add(QStringLiteral("Data"), Extent{0, 10});
    EXPECT_EQ(request.entries()[0].mtExtents.size(), 3);
    request.addStream(QStringLiteral("Data"));
    request.addStream(QStringLiteral("Ea"));
    EXPECT_EQ(request.entries().size(), 2);
    EXPECT_TRUE(request.entries()[1].mtExtents.isEmpty());
}

TEST(UpdateRequestTest, StreamNamesFollowTheCaseRule)
{
    UpdateRequest insensitive(Qt::CaseInsensitive);
    insensitive.add(QStringLiteral("Data"), Extent{0, 1});
    insensitive.add(QStringLiteral("DATA"), Extent{1, 1});
    EXPECT_EQ(insensitive.entries().size(), 1);
    UpdateRequest sensitive(Qt::CaseSensitive);
    sensitive.add(QStringLiteral("Data"), Extent{0, 1});
    sensitive.add(QStringLiteral("DATA"), Extent{1, 1});
    EXPECT_EQ(sensitive.entries().size(), 2);
}

TEST(UpdateRequestTest, DataSizeFollowsTheDecisionAndTheStreams)
{
    struct Case {
        char const* what;
        unsigned decision;
        QList<StreamDetails> streams;
        quint64 expected;
    };
    QList<Case> const cases = {
        {"send all without streams", eResyncSendAll, {}, 5000},
        {"send all and checksum with streams", eResyncSendAllAndChecksum, {stream(300, {}), stream(20, {})}, 320},
        {"sparse stream counts its segments", eResyncSendAll, {stream(1 << 20, {100, 50}), stream(20, {})}, 170},
        {"checksum only", eResyncChecksum, {stream(300, {})}, 0},
        {"ignore", eResyncIgnore, {}, 0},
    };
    for (Case const& c : cases) {
        DirEntry entry;
        entry.muiId = 33;
        entry.muiDecision = c.decision;
        entry.moLink.muiDataSize = 5000;
        entry.mtStreams = c.streams;
        UpdateRequest request;
        request.setAction(9);
        request.add(QStringLiteral("Data"), Extent{0, 1});
        request.setDataSize(entry);
        EXPECT_EQ(request.id(), 33u) << c.what;
        EXPECT_EQ(request.dataSize(), c.expected) << c.what;
        EXPECT_EQ(request.action(), 0u) << c.what;
        EXPECT_TRUE(request.entries().isEmpty()) << c.what;
    }
}

TEST(UpdateRequestTest, SavedRequestMatchesItsGoldenBytesAndReadsBack)
{
    UpdateRequest request = twoStreamRequest();
    QByteArray const bytes = savedForm(request);
    writeHexFixture(QStringLiteral("request.hex"),
                    QStringLiteral("An update request with two streams and merged ranges, as saved"),
                    {{QStringLiteral("request"), bytes}});
    QList<QPair<QString, QByteArray>> const golden = readHexFixture(QStringLiteral("request.hex"));
    ASSERT_EQ(golden.size(), 1);
    EXPECT_EQ(golden[0].second.toHex(' '), bytes.toHex(' '));
    // Size word, then id.
    EXPECT_EQ(qFromLittleEndian<quint32>(golden[0].second.constData()),
              static_cast<unsigned>(golden[0].second.size() - 4));
    EXPECT_EQ(qFromLittleEndian<quint64>(golden[0].second.constData() + 4), 0x0102030405ULL);

    Quarn::UnpackBuffer in;
    in.reset(golden[0].second.mid(4));
    UpdateRequest const decoded(in);
    EXPECT_TRUE(decoded.isValid());
    EXPECT_EQ(decoded.id(), request.id());
    EXPECT_EQ(decoded.dataSize(), 212u);
    EXPECT_EQ(decoded.action(), static_cast<unsigned>(eResyncSendAll));
    EXPECT_EQ(decoded.entries(), request.entries());
    EXPECT_EQ(in.available(), 0u);
}

TEST(UpdateRequestTest, RequestWhoseCountsRunPastItIsNotValid)
{
    UpdateRequest request = twoStreamRequest();
    QByteArray const bytes = savedForm(request).mid(4);
    struct Case {
        char const* what;
        int offset;
        unsigned value;
    };
    // Entry count at 20; the first range count after "Data".
    for (Case const& c : {Case{"entry count", 20, 3}, Case{"entry count huge", 20, 0x7FFFFFFF},
                          Case{"range count", 32, 5}, Case{"range count huge", 32, 0xFFFFFFFF}}) {
        QByteArray bad = bytes;
        qToLittleEndian<quint32>(c.value, bad.data() + c.offset);
        Quarn::UnpackBuffer in;
        in.reset(bad);
        EXPECT_FALSE(UpdateRequest(in).isValid()) << c.what;
    }
    Quarn::UnpackBuffer shortForm;
    shortForm.reset(bytes.left(10));
    UpdateRequest const partial(shortForm);
    EXPECT_FALSE(partial.isValid());
    EXPECT_EQ(partial.id(), 0x0102030405ULL);
}

namespace {

// Saves n requests as the receiver does.
void saveRequests(Quarn::PagedList& list, int n)
{
    for (int i = 0; i < n; ++i) {
        UpdateRequest request;
        request.setId(100 + i);
        request.setAction(i == 1 ? eResyncChecksum : eResyncSendAll);
        if (i == 2)
            request.add(QStringLiteral("Data"), Extent{4096, 8192});
        else
            request.setDataSize(i == 0 ? 10 : 0);
        ASSERT_TRUE(request.save(list));
    }
}

} // namespace

TEST_F(ChannelTest, RequestListsOfZeroAndThreeMatchTheirGoldenBytesAndReadBack)
{
    QList<QPair<QString, QByteArray>> built;
    for (int n : {0, 3}) {
        Quarn::PagedList list;
        saveRequests(list, n);
        UpdateRequestList::send(*mOut, list, static_cast<quint64>(n));
        unsigned const size = static_cast<unsigned>(mOut->takeBytesSent());
        built.append({QStringLiteral("list%1").arg(n), take(size)});
    }
    EXPECT_TRUE(drained());
    writeHexFixture(QStringLiteral("requestlists.hex"), QStringLiteral("Update request lists of 0 and 3 requests"),
                    built);
    QList<QPair<QString, QByteArray>> const golden = readHexFixture(QStringLiteral("requestlists.hex"));
    ASSERT_EQ(golden.size(), 2);
    EXPECT_EQ(golden[0].second, QByteArray(16, '\0'));
    EXPECT_EQ(golden[0].second.toHex(' '), built[0].second.toHex(' '));
    EXPECT_EQ(golden[1].second.toHex(' '), built[1].second.toHex(' '));

    put(golden[0].second);
    Quarn::PagedList empty;
    EXPECT_EQ(UpdateRequestList::receive(*mIn, empty, ResyncRecordReader::DEFAULT_LENGTH_CAP), 0u);
    QByteArray element;
    EXPECT_FALSE(empty.read(element));

    put(golden[1].second);
    Quarn::PagedList three;
    EXPECT_EQ(UpdateRequestList::receive(*mIn, three, ResyncRecordReader::DEFAULT_LENGTH_CAP), 10u + 8192u);
    QList<quint64> ids;
    while (three.read(element)) {
        Quarn::UnpackBuffer in;
        in.reset(element);
        UpdateRequest const request(in);
        EXPECT_TRUE(request.isValid());
        ids.append(request.id());
    }
    EXPECT_EQ(ids, (QList<quint64>{100, 101, 102}));
    EXPECT_TRUE(drained());
}

TEST_F(ChannelTest, RequestListThatDoesNotHoldItsCountIsNotSent)
{
    for (int stored : {2, 4}) {
        Quarn::PagedList list;
        saveRequests(list, stored);
        try {
            UpdateRequestList::send(*mOut, list, 3);
            ADD_FAILURE() << stored;
        } catch (ResyncAbort const& abort) {
            EXPECT_EQ(abort.message(), QStringLiteral("Failed to send update request list"));
        }
        // The count and no more than three requests went out; no check value.
        mOut->flush();
        quint64 const sent = mOut->takeBytesSent();
        QByteArray const bytes = take(static_cast<unsigned>(sent));
        EXPECT_EQ(qFromLittleEndian<quint64>(bytes.constData()), 3u);
        EXPECT_TRUE(drained());
    }
}

TEST_F(ChannelTest, RequestListReaderEndsTheSessionOnEachFault)
{
    Quarn::PagedList source;
    saveRequests(source, 3);
    UpdateRequestList::send(*mOut, source, 3);
    QByteArray const good = take(static_cast<unsigned>(mOut->takeBytesSent()));
    unsigned const firstLength = qFromLittleEndian<quint32>(good.constData() + 8);
    QByteArray const counted = good.left(good.size() - 8);

    auto withCheck = [&counted](quint64 check) {
        char word[8];
        qToLittleEndian<quint64>(check, word);
        return counted + QByteArray(word, 8);
    };
    QByteArray overCap = good;
    qToLittleEndian<quint32>(65537, overCap.data() + 8);
    QByteArray badCount = good;
    // The first request's entry count (after size, id, data size, action).
    qToLittleEndian<quint32>(1000, badCount.data() + 8 + 4 + 20);

    struct Case {
        char const* what;
        QByteArray bytes;
        unsigned consumed;
        char const* abort;
        bool checkHook;
    };
    QList<Case> const cases = {
        {"check is count + 1", withCheck(4), static_cast<unsigned>(good.size()), "Invalid check value", true},
        {"request above the cap", overCap, 12, "Received invalid update request length", false},
        {"count past the request", badCount, 12 + firstLength, "Failed to decode update request", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        put(c.bytes);
        Quarn::PagedList list;
        bool hook = false;
        QString text;
        try {
            UpdateRequestList::receive(*mIn, list, ResyncRecordReader::MINIMUM_LENGTH_CAP, [&hook] { hook = true; });
        } catch (ResyncAbort const& abort) {
            text = abort.message();
        }
        EXPECT_EQ(text, QString::fromUtf8(c.abort));
        EXPECT_EQ(hook, c.checkHook);
        QByteArray const rest = c.bytes.mid(c.consumed);
        EXPECT_EQ(take(static_cast<unsigned>(rest.size())), rest);
        EXPECT_TRUE(drained());
    }
}
