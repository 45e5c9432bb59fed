#include "baselibrary/context.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/pagedqueue.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/tests/testhub.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

using Quarn::Extent;
using Quarn::PagedQueue;

namespace {

QByteArray bytesOf(Extent const& e)
{
    return QByteArray(e.data(), static_cast<qsizetype>(e.size()));
}

QByteArray numbered(unsigned n)
{
    return QByteArray("record ") + QByteArray::number(n);
}

// A handler of the receiving thread that counts its messages, runs a step of
// the test and answers `result`.
Quarn::MsgHandlerPointer stepHandler(unsigned& count, std::function<void()> step, Quarn::MsgResult result)
{
    return boost::make_shared<Quarn::MsgHandlerFunction>([&count, step, result](Quarn::Msg const&) {
        ++count;
        if (step)
            step();
        return result;
    });
}

// A message from the calling thread to itself.
void post(QString const& name)
{
    ASSERT_TRUE(Quarn::Msg(Quarn::Context::address(), name, Quarn::XmlList()).send());
}

// Every send waits for its bytes to reach the disk; a memory file system,
// where there is one, keeps that quick.
QString scratchTemplate()
{
    QString const memory = QStringLiteral("/dev/shm");
    return QFileInfo(memory).isWritable() ? memory + QStringLiteral("/pagedqueue-XXXXXX")
                                         : QDir::tempPath() + QStringLiteral("/pagedqueue-XXXXXX");
}

class PagedQueueTest : public ::testing::Test {
protected:
    PagedQueueTest() : moDir(scratchTemplate()) {}

    QString base() const { return moDir.filePath(QStringLiteral("queue")); }
    QString page(unsigned n) const { return base() + QStringLiteral(".%1").arg(n, 16, 16, QLatin1Char('0')); }

    QByteArray contents(QString const& path) const
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // The state file's write state (0) or read state (24): page, offset, count.
    std::vector<std::uint64_t> state(int at) const
    {
        QByteArray const bytes = contents(base() + QStringLiteral(".state"));
        if (bytes.size() != 48)
            return {};
        char const* p = bytes.constData() + at;
        return {qFromLittleEndian<quint64>(p), qFromLittleEndian<quint64>(p + 8), qFromLittleEndian<quint32>(p + 16)};
    }

    QTemporaryDir moDir;
};

} // namespace

TEST_F(PagedQueueTest, ANewQueueHasAnEmptyFirstPage)
{
    PagedQueue queue(base(), 1 << 20, 0);
    ASSERT_TRUE(queue);
    EXPECT_EQ(contents(base() + QStringLiteral(".state")), QByteArray("\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                                                                      "\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
                                                                      48));
    EXPECT_TRUE(QFile::exists(page(1)));
    EXPECT_EQ(QFile(page(1)).size(), 0);
    std::uint64_t count = 99;
    EXPECT_EQ(queue.available(count), PagedQueue::eEndOfData);
    EXPECT_EQ(count, 0u);
}

TEST_F(PagedQueueTest, ARecordIsWrittenWithItsHeaderAndCommitted)
{
    PagedQueue queue(base(), 1 << 20, 0);
    Extent const record("0123456789", 10);
    EXPECT_EQ(queue.send(record), PagedQueue::eOk);
    EXPECT_EQ(record.available(), 0u);
    EXPECT_EQ(contents(page(1)), QByteArray("\x08\0\0\0\x01\0\0\0\x0a\0\0\0"
                                            "0123456789",
                                            22));
    EXPECT_EQ(state(0), (std::vector<std::uint64_t>{1, 22, 1}));
    std::uint64_t count = 0;
    EXPECT_EQ(queue.available(count), PagedQueue::eOk);
    EXPECT_EQ(count, 1u);
}

TEST_F(PagedQueueTest, AFullPageChainsToTheNextAndIsDeletedOncePassed)
{
    PagedQueue queue(base(), 100, 0);
    QByteArray const first(50, 'a');
    QByteArray const second(50, 'b');
    ASSERT_EQ(queue.send(first.constData(), 50), PagedQueue::eOk);
    ASSERT_EQ(queue.send(second.constData(), 50), PagedQueue::eOk);
    QByteArray const page1 = contents(page(1));
    ASSERT_EQ(page1.size(), 140);
    EXPECT_EQ(page1.mid(124), QByteArray("\x0c\0\0\0\x02\0\0\0\x02\0\0\0\0\0\0\0", 16));
    EXPECT_TRUE(QFile::exists(page(2)));
    EXPECT_EQ(state(0), (std::vector<std::uint64_t>{2, 0, 2}));

    Extent record;
    for (QByteArray const& expected : {first, second}) {
        ASSERT_EQ(queue.receive(record), PagedQueue::eOk);
        EXPECT_EQ(bytesOf(record), expected);
        ASSERT_EQ(queue.release(), PagedQueue::eOk);
    }
    EXPECT_TRUE(QFile::exists(page(1)));
    EXPECT_EQ(queue.receive(record), PagedQueue::eEndOfData);
    EXPECT_FALSE(QFile::exists(page(1)));
    EXPECT_EQ(state(24), (std::vector<std::uint64_t>{2, 0, 2}));
}

TEST_F(PagedQueueTest, HoldingReleasingAndGivingBack)
{
    PagedQueue queue(base(), 1 << 20, 0);
    EXPECT_EQ(queue.release(), PagedQueue::eInvalidRequest);
    EXPECT_EQ(queue.relinquish(), PagedQueue::eInvalidRequest);
    ASSERT_EQ(queue.send("one", 3), PagedQueue::eOk);
    ASSERT_EQ(queue.send("two", 3), PagedQueue::eOk);
    void* data = nullptr;
    unsigned n = 0;
    ASSERT_EQ(queue.receive(data, n), PagedQueue::eOk);
    EXPECT_EQ(QByteArray(static_cast<char*>(data), n), QByteArray("one"));
    EXPECT_EQ(queue.receive(data, n), PagedQueue::eInvalidRequest);
    EXPECT_EQ(queue.relinquish(), PagedQueue::eOk);
    ASSERT_EQ(queue.receive(data, n), PagedQueue::eOk);
    EXPECT_EQ(QByteArray(static_cast<char*>(data), n), QByteArray("one"));
    EXPECT_EQ(queue.release(), PagedQueue::eOk);
    ASSERT_EQ(queue.receive(data, n), PagedQueue::eOk);
    EXPECT_EQ(QByteArray(static_cast<char*>(data), n), QByteArray("two"));
    std::uint64_t count = 0;
    EXPECT_EQ(queue.available(count), PagedQueue::eOk);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(queue.release(), PagedQueue::eOk);
    EXPECT_EQ(queue.available(count), PagedQueue::eEndOfData);
    EXPECT_EQ(count, 0u);
}

TEST_F(PagedQueueTest, AnEmptyRecordIsRefusedAndTheQueueStaysUp)
{
    PagedQueue queue(base(), 1 << 20, 0);
    EXPECT_EQ(queue.send("", 0), PagedQueue::eInvalidArgument);
    EXPECT_EQ(queue.send(Extent()), PagedQueue::eInvalidArgument);
    EXPECT_TRUE(queue);
    EXPECT_EQ(QFile(page(1)).size(), 0);
    ASSERT_EQ(queue.send("x", 1), PagedQueue::eOk);
    Extent record;
    EXPECT_EQ(queue.receive(record), PagedQueue::eOk);
    EXPECT_EQ(bytesOf(record), QByteArray("x"));
}

TEST_F(PagedQueueTest, UnreleasedRecordsAreDeliveredAgainAfterARestart)
{
    {
        PagedQueue queue(base(), 64, 0);
        for (unsigned i = 0; i < 6; ++i)
            ASSERT_EQ(queue.send(numbered(i).constData(), static_cast<unsigned>(numbered(i).size())), PagedQueue::eOk);
        Extent record;
        ASSERT_EQ(queue.receive(record), PagedQueue::eOk);
        ASSERT_EQ(queue.release(), PagedQueue::eOk);
        ASSERT_EQ(queue.receive(record), PagedQueue::eOk);
        EXPECT_EQ(bytesOf(record), numbered(1));
    }
    PagedQueue queue(base(), 64, 0);
    ASSERT_TRUE(queue);
    std::uint64_t count = 0;
    EXPECT_EQ(queue.available(count), PagedQueue::eOk);
    EXPECT_EQ(count, 5u);
    Extent record;
    for (unsigned i = 1; i < 6; ++i) {
        ASSERT_EQ(queue.receive(record), PagedQueue::eOk);
        EXPECT_EQ(bytesOf(record), numbered(i));
        ASSERT_EQ(queue.release(), PagedQueue::eOk);
    }
    EXPECT_EQ(queue.receive(record), PagedQueue::eEndOfData);
}

TEST_F(PagedQueueTest, BytesPastTheCommittedStateAreCutAtTheNextOpening)
{
    {
        PagedQueue queue(base(), 1 << 20, 0);
        ASSERT_EQ(queue.send("kept", 4), PagedQueue::eOk);
    }
    {
        // A sender that stopped after its record bytes, before its state.
        QFile f(page(1));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(QByteArray("\x08\0\0\0\x01\0\0\0\x04\0\0\0lost", 16));
    }
    PagedQueue queue(base(), 1 << 20, 0);
    ASSERT_TRUE(queue);
    EXPECT_EQ(QFile(page(1)).size(), 16);
    Extent record;
    ASSERT_EQ(queue.receive(record), PagedQueue::eOk);
    EXPECT_EQ(bytesOf(record), QByteArray("kept"));
    ASSERT_EQ(queue.release(), PagedQueue::eOk);
    EXPECT_EQ(queue.receive(record), PagedQueue::eEndOfData);
}

TEST_F(PagedQueueTest, AThousandSentFiveHundredReleasedResumesAtTheNext)
{
    {
        PagedQueue queue(base(), 1000, 0);
        for (unsigned i = 1; i <= 1000; ++i)
            ASSERT_EQ(queue.send(numbered(i).constData(), static_cast<unsigned>(numbered(i).size())), PagedQueue::eOk);
        Extent record;
        for (unsigned i = 1; i <= 500; ++i) {
            ASSERT_EQ(queue.receive(record), PagedQueue::eOk);
            ASSERT_EQ(bytesOf(record), numbered(i));
            ASSERT_EQ(queue.release(), PagedQueue::eOk);
        }
    }
    std::vector<std::uint64_t> const read = state(24);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[2], 500u);
    EXPECT_GT(read[0], 5u);
    for (unsigned p = 1; p < read[0]; ++p)
        EXPECT_FALSE(QFile::exists(page(p))) << p;

    PagedQueue queue(base(), 1000, 0);
    ASSERT_TRUE(queue);
    std::uint64_t count = 0;
    EXPECT_EQ(queue.available(count), PagedQueue::eOk);
    EXPECT_EQ(count, 500u);
    Extent record;
    for (unsigned i = 501; i <= 1000; ++i) {
        ASSERT_EQ(queue.receive(record), PagedQueue::eOk);
        ASSERT_EQ(bytesOf(record), numbered(i));
        ASSERT_EQ(queue.release(), PagedQueue::eOk);
    }
    EXPECT_EQ(queue.receive(record), PagedQueue::eEndOfData);
    QStringList const left = QDir(moDir.path()).entryList(QDir::Files);
    EXPECT_EQ(left.size(), 2) << left.join(QLatin1Char(' ')).toStdString();
}

TEST_F(PagedQueueTest, TwoSendersAndOneReceiverLoseAndRepeatNothing)
{
    constexpr unsigned perSender = 1500;
    PagedQueue queue(base(), 4096, 5);
    ASSERT_TRUE(queue);
    auto sender = [&queue](unsigned id) {
        PagedQueue handle(queue);
        for (unsigned i = 0; i < perSender; ++i) {
            unsigned const words[2] = {id, i};
            ASSERT_EQ(handle.send(words, sizeof words), PagedQueue::eOk);
        }
    };
    std::thread first(sender, 0u);
    std::thread second(sender, 1u);
    unsigned next[2] = {0, 0};
    for (unsigned received = 0; received < 2 * perSender; ++received) {
        Extent record;
        ASSERT_EQ(queue.receive(record), PagedQueue::eOk);
        ASSERT_EQ(record.size(), 8u);
        unsigned words[2];
        std::memcpy(words, record.data(), sizeof words);
        ASSERT_LT(words[0], 2u);
        ASSERT_EQ(words[1], next[words[0]]) << "sender " << words[0];
        ++next[words[0]];
        ASSERT_EQ(queue.release(), PagedQueue::eOk);
    }
    first.join();
    second.join();
    EXPECT_EQ(next[0], perSender);
    EXPECT_EQ(next[1], perSender);
    std::uint64_t count = 1;
    EXPECT_EQ(queue.available(count), PagedQueue::eEndOfData);
    EXPECT_EQ(count, 0u);
}

TEST_F(PagedQueueTest, APollingReceiverWaitsForARecord)
{
    PagedQueue queue(base(), 1 << 20, 2);
    std::thread sender([queue]() mutable { queue.send("late", 4); });
    Extent record;
    ASSERT_EQ(queue.receive(record), PagedQueue::eOk);
    EXPECT_EQ(bytesOf(record), QByteArray("late"));
    sender.join();

    PagedQueue notPolling(moDir.filePath(QStringLiteral("other")), 1 << 20, 0);
    EXPECT_EQ(notPolling.receive(record), PagedQueue::eEndOfData);
}

TEST_F(PagedQueueTest, PendingMessagesInterruptTheWaitAndAreHandled)
{
    // The receiving thread is a context with messaging of its own.
    QuarnTest::HubEnvironment environment;
    ASSERT_TRUE(environment.isValid());
    Quarn::Context context(Quarn::Context::eContextStandalone, 0, QStringLiteral("Paged Queue Receiver"));
    ASSERT_TRUE(static_cast<bool>(context));

    PagedQueue queue(base(), 1 << 20, 1);
    EXPECT_EQ(queue.receiver(), PagedQueue::eOk);
    EXPECT_EQ(queue.receiver(), PagedQueue::eInvalidRequest);

    // Handling the message brings a record, which ends the polled wait.
    unsigned handled = 0;
    unsigned stopped = 0;
    Quarn::ManageMsgHandlers handlers;
    handlers.add(QStringLiteral("Record"),
                 stepHandler(handled, [&queue] { queue.send("after", 5); }, Quarn::eMsgResultHandled));
    handlers.add(QStringLiteral("Stop"), stepHandler(stopped, nullptr, Quarn::eMsgResultExit));

    post(QStringLiteral("Record"));
    Extent record;
    EXPECT_EQ(queue.receive(record), PagedQueue::eMessagePending);
    EXPECT_EQ(handled, 0u);
    ASSERT_EQ(queue.receivePolled(record), PagedQueue::eOk);
    EXPECT_EQ(bytesOf(record), QByteArray("after"));
    EXPECT_EQ(handled, 1u);
    EXPECT_EQ(queue.pollResult(), Quarn::eMsgResultTimeout);
    ASSERT_EQ(queue.release(), PagedQueue::eOk);

    // A handler that stops the wait: its result is there to read.
    post(QStringLiteral("Stop"));
    EXPECT_EQ(queue.receivePolled(record), PagedQueue::eMessagePending);
    EXPECT_EQ(stopped, 1u);
    EXPECT_EQ(queue.pollResult(), Quarn::eMsgResultExit);
}

TEST_F(PagedQueueTest, AReceiverWithoutMessagingOnlyWaitsForRecords)
{
    // No context on this thread: nothing is ever pending, and the polled
    // wait goes on until a record comes.
    PagedQueue queue(base(), 1 << 20, 1);
    ASSERT_EQ(queue.receiver(), PagedQueue::eOk);
    std::thread sender([queue]() mutable { queue.send("late", 4); });
    Extent record;
    ASSERT_EQ(queue.receivePolled(record), PagedQueue::eOk);
    EXPECT_EQ(bytesOf(record), QByteArray("late"));
    sender.join();
    EXPECT_EQ(queue.pollResult(), Quarn::eMsgResultOk);
}

TEST_F(PagedQueueTest, DiscardDeletesTheStateAndTheUnreadPages)
{
    {
        PagedQueue queue(base(), 1, 0);
        for (unsigned i = 0; i < 4; ++i)
            ASSERT_EQ(queue.send(numbered(i).constData(), static_cast<unsigned>(numbered(i).size())), PagedQueue::eOk);
        Extent record;
        for (unsigned i = 0; i < 2; ++i) {
            ASSERT_EQ(queue.receive(record), PagedQueue::eOk);
            ASSERT_EQ(queue.release(), PagedQueue::eOk);
        }
        ASSERT_EQ(queue.receive(record), PagedQueue::eOk);
    }
    EXPECT_EQ(state(24)[0], 3u);
    EXPECT_EQ(state(0)[0], 5u);
    QFile unrelated(moDir.filePath(QStringLiteral("queue.notes")));
    ASSERT_TRUE(unrelated.open(QIODevice::WriteOnly));
    unrelated.close();
    QStringList const before = QDir(moDir.path()).entryList(QDir::Files);
    EXPECT_EQ(before.size(), 5);
    PagedQueue::discard(base());
    QStringList const after = QDir(moDir.path()).entryList(QDir::Files);
    EXPECT_EQ(after, QStringList{QStringLiteral("queue.notes")});
}

TEST_F(PagedQueueTest, AQueueThatWasNeverOpenedRefusesEverything)
{
    PagedQueue queue;
    EXPECT_FALSE(queue);
    Extent record;
    void* data = nullptr;
    unsigned n = 0;
    std::uint64_t count = 0;
    EXPECT_EQ(queue.send("x", 1), PagedQueue::eDown);
    EXPECT_EQ(queue.receive(record), PagedQueue::eDown);
    EXPECT_EQ(queue.receive(data, n), PagedQueue::eDown);
    EXPECT_EQ(queue.receivePolled(record), PagedQueue::eDown);
    EXPECT_EQ(queue.release(), PagedQueue::eDown);
    EXPECT_EQ(queue.relinquish(), PagedQueue::eDown);
    EXPECT_EQ(queue.available(count), PagedQueue::eDown);
    EXPECT_EQ(queue.pollResult(), Quarn::eMsgResultUnknown);
    EXPECT_EQ(queue.receiver(), PagedQueue::eOk);
    EXPECT_EQ(queue.pollResult(), Quarn::eMsgResultOk);

    PagedQueue unopenable(moDir.filePath(QStringLiteral("missing/dir/queue")), 100, 0);
    EXPECT_FALSE(unopenable);
}
