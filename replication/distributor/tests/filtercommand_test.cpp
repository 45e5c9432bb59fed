#include "replication/distributor/channelreader.h"
#include "replication/distributor/filtercommand.h"
#include "replication/distributor/sharedlist.h"

#include <gtest/gtest.h>

namespace {

QByteArray header(std::uint64_t sequence, std::uint32_t command, std::uint32_t status, std::uint32_t length)
{
    QByteArray bytes;
    auto const put32 = [&bytes](std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    put32(static_cast<std::uint32_t>(sequence));
    put32(static_cast<std::uint32_t>(sequence >> 32));
    put32(command);
    put32(status);
    put32(length);
    put32(0);
    return bytes;
}

} // namespace

TEST(FilterCommand, RequestsAreByteExact)
{
    FilterCommand ack;
    ack.muiSequence = 0x1122334455667788ull;
    ack.muiCommand = FilterCommand::eSyncAck;
    EXPECT_EQ(ack.request().toHex(), QByteArray("8877665544332211"
                                                "12000000"
                                                "00000000"
                                                "00000000"
                                                "00000000"));
    FilterCommand read;
    read.muiCommand = FilterCommand::eAsyncRead;
    read.muiStatus = 1000;
    read.muiReplySize = 10240;
    EXPECT_EQ(read.request("ab").toHex(), QByteArray("0000000000000000"
                                                     "16000000"
                                                     "e8030000"
                                                     "02000000"
                                                     "00280000"
                                                     "6162"));
}

TEST(FilterCommand, ReadRepliesAreCheckedAgainstWhatArrived)
{
    struct {
        char const* name;
        QByteArray bytes;
        FilterCommand::ReadReplyE expected;
        std::uint32_t length;
    } const cases[] = {
        {"success", header(9, 17, 3, 4) + "abcd", FilterCommand::eReadData, 4},
        {"success, empty", header(9, 17, 3, 0), FilterCommand::eReadData, 0},
        {"no data in time", header(0, 17, 2, 0), FilterCommand::eReadRetry, 0},
        {"buffer too small", header(0, 17, 1, 50000), FilterCommand::eReadGrow, 50000},
        {"too small, no length", header(0, 17, 1, 0), FilterCommand::eReadFailed, 0},
        {"too small, beyond any record", header(0, 17, 1, FilterCommand::MAXIMUM_REPLY_DATA + 1),
         FilterCommand::eReadFailed, 0},
        {"length beyond the message", header(9, 17, 3, 5) + "abcd", FilterCommand::eReadFailed, 0},
        {"length near 4 GiB", header(9, 17, 3, 0xFFFFFFF0u) + "a", FilterCommand::eReadFailed, 0},
        {"failure", header(0, 17, 0, 0), FilterCommand::eReadFailed, 0},
        {"unknown status", header(0, 17, 7, 0), FilterCommand::eReadFailed, 0},
        {"another command", header(0, 22, 3, 0), FilterCommand::eReadFailed, 0},
        {"short header", header(0, 17, 3, 0).left(23), FilterCommand::eReadFailed, 0},
    };
    for (auto const& c : cases) {
        char const* data = nullptr;
        std::uint32_t length = 0;
        std::uint32_t status = 0;
        EXPECT_EQ(FilterCommand::interpretReadReply(c.bytes.constData(), static_cast<std::size_t>(c.bytes.size()), 17,
                                                    data, length, status),
                  c.expected)
            << c.name;
        EXPECT_EQ(length, c.length) << c.name;
        if (c.expected == FilterCommand::eReadData && length > 0) {
            EXPECT_EQ(QByteArray(data, length), QByteArray("abcd")) << c.name;
        }
    }
}

TEST(SharedList, AppendCountsAndTakeFirstTakesInOrder)
{
    Quarn::SharedList<int> list;
    int value = 0;
    EXPECT_FALSE(list.takeFirst(value));
    EXPECT_EQ(list.append(1), 1);
    EXPECT_EQ(list.append(2), 2);
    EXPECT_TRUE(list.takeFirst(value));
    EXPECT_EQ(value, 1);
    EXPECT_EQ(list.count(), 1);
    EXPECT_TRUE(list.takeFirst(value));
    EXPECT_EQ(value, 2);
    EXPECT_FALSE(list.takeFirst(value));
}

TEST(ChannelReader, TheAsyncReaderSendsNoAcknowledgement)
{
    ChannelReader reader(true, std::make_shared<FilterDataQueue>());
    EXPECT_FALSE(reader.sendAck(1));
    EXPECT_EQ(reader.bufferSize(), 10240u);
    EXPECT_EQ(reader.comms().name(), QStringLiteral("Distributor Reader Async"));
}
