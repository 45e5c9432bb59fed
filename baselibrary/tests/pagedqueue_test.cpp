/*
 * Drives a disk-backed queue of records through its public calls and then reads its files
 * directly, so both the results and the on-disk layout are pinned down. The fixture gives each
 * test a fresh directory and helpers that decode the state file and drain what is left. Crash
 * tests count the queue's steps in a trial run, then fork a child per step that kills itself
 * there, and reopen the files in the parent. Hooks and counters are globals of the process, so a
 * test that installs a hook here clears it again before its later checks.
 */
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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

using Quarn::Extent;
using Quarn::PagedQueue;

namespace {

// Makes a deep copy, so the bytes can still be compared after the record has been released.
QByteArray bytesOf(Extent const& e)
{
    return QByteArray(e.data(), static_cast<qsizetype>(e.size()));
}

// The text grows with the number, and so does the record on disk: "record 7" is 8 bytes and 20
// with its 12-byte header, "record 10" is 9 and 21. The page arithmetic in the tests rests on
// this.
QByteArray numbered(unsigned n)
{
    return QByteArray("record ") + QByteArray::number(n);
}

// A handler of the receiving thread that counts its messages, runs a step of
// the test and answers `result`.
Quarn::MsgHandlerPointer stepHandler(unsigned& count, std::function<void()> step, Quarn::MsgResult result)
{
    // The counter is captured by reference and must outlive the handler, while the step and the
    // result are copied in. A null step is allowed and leaves a handler that just counts and
    // answers.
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
    // A failed ASSERT returns from this helper alone; the test is marked as failed but its body
    // goes on. Sending does not run the handler: that waits until the receiving side polls.
    ASSERT_TRUE(Quarn::Msg(Quarn::Context::address(), name, Quarn::XmlList()).send());
}

// Every send waits for its bytes to reach the disk; a memory file system,
// where there is one, keeps that quick.
QString scratchTemplate()
{
    QString const memory = QStringLiteral("/dev/shm");
    // QTemporaryDir replaces the six X characters with a unique suffix, so runs side by side do
    // not share files.
    return QFileInfo(memory).isWritable() ? memory + QStringLiteral("/pagedqueue-XXXXXX")
                                         : QDir::tempPath() + QStringLiteral("/pagedqueue-XXXXXX");
}

// Holds the temporary directory in which a test's queues live and reads their files without going
// through the queue. The directory and what is in it go when the fixture is destroyed, which
// happens after every test.
class PagedQueueTest : public ::testing::Test {
protected:
    PagedQueueTest() : moDir(scratchTemplate()) {}

    QString base() const { return moDir.filePath(QStringLiteral("queue")); }
    // Pages are named by their number as 16 hexadecimal digits padded with zeros: page 1 is
    // "queue.0000000000000001" and page 26 ends in "1a". The arg call binds to the suffix alone,
    // so a percent sign in the directory's path is left as it is.
    QString page(unsigned n) const { return base() + QStringLiteral(".%1").arg(n, 16, 16, QLatin1Char('0')); }

    // A file that cannot be opened yields a marker text, which keeps a missing page distinct from
    // an existing page of zero bytes.
    QByteArray contents(QString const& path) const
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // The state file's write state (0) or read state (24): page, offset, count.
    std::vector<std::uint64_t> state(int at) const
    {
        QByteArray const bytes = contents(base() + QStringLiteral(".state"));
        // The file is two halves of 24 bytes. Any other size gives an empty vector, which then
        // fails a comparison with three expected values.
        if (bytes.size() != 48)
            return {};
        char const* p = bytes.constData() + at;
        // Takes 20 of the half's 24 bytes, little-endian whatever the host is: two 64-bit numbers,
        // then a 32-bit count. After one record of 22 bytes the write half reads {1, 22, 1}.
        return {qFromLittleEndian<quint64>(p), qFromLittleEndian<quint64>(p + 8), qFromLittleEndian<quint32>(p + 16)};
    }

    // Every record in the queue, received and released in order.
    std::vector<QByteArray> drain() const
    {
        std::vector<QByteArray> records;
        // The last argument 0 turns waiting off, so the loop below ends at the last record. The
        // page size need not be the one the records were sent with: the overlap test writes with
        // 4096 and drains through here.
        PagedQueue queue(base(), 64, 0);
        EXPECT_TRUE(queue);
        Extent record;
        PagedQueue::Result result;
        while ((result = queue.receive(record)) == PagedQueue::eOk) {
            // The copy is taken before the release, and the release has to come before the next
            // receive, which is refused while a record is held.
            records.push_back(bytesOf(record));
            EXPECT_EQ(queue.release(), PagedQueue::eOk);
        }
        // Tells a queue that was read to its end from a loop cut short by an error.
        EXPECT_EQ(result, PagedQueue::eEndOfData);
        return records;
    }

    QTemporaryDir moDir;
};

// The step hook of a child: counts the steps and kills the process at the
// chosen one, before it is taken.
unsigned gSteps = 0;
// Steps are counted from 1, so the initial 0 matches none of them.
unsigned gKillAtStep = 0;

// Used for a trial run without kills; the total it leaves in gSteps is the upper bound of the kill
// loop, so that every step gets its turn.
void countSteps(PagedQueue::StepE)
{
    ++gSteps;
}

void killAtStep(PagedQueue::StepE)
{
    // The increment comes first, so a value of 1 dies at the very first step. SIGKILL cannot be
    // caught: no destructor runs and no buffer is flushed, so just what had reached the files by
    // then is left.
    if (++gSteps == gKillAtStep)
        ::raise(SIGKILL);
}

// Runs work in a child process that the step hook kills at step killAt; what
// the child writes to the pipe (its acknowledgements) comes back.
QByteArray runKilledAt(unsigned killAt, std::function<void(int)> const& work, bool& killed)
{
    int pipe[2];
    EXPECT_EQ(::pipe(pipe), 0);
    // The child gets its own copy of the hook and the counters, so what it sets there never
    // reaches the parent.
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        // The count left by the parent's trial run is inherited through the fork. Without the
        // reset it would start at, say, 6, and the steps up to 6 would never match.
        gSteps = 0;
        gKillAtStep = killAt;
        PagedQueue::setStepHook(killAtStep);
        // If the work finishes, the child leaves through _exit, which skips the test framework and
        // the destructors of objects copied from the parent, such as the temporary directory.
        work(pipe[1]);
        ::_exit(0);
    }
    ::close(pipe[1]);
    QByteArray acks;
    char buffer[256];
    ssize_t got;
    // Reads until end of file, which comes once no process has the write end open; that is why the
    // parent closes its own copy first. Bytes written before the kill stay in the pipe and are
    // still delivered. Reading before waiting also keeps a child from blocking on a full pipe.
    while ((got = ::read(pipe[0], buffer, sizeof buffer)) > 0)
        acks.append(buffer, static_cast<qsizetype>(got));
    ::close(pipe[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // False when the work ended before step killAt was reached, or when the child failed by
    // itself; the callers assert on it.
    killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed) {
        // The raw wait status is printed, so on Linux an _exit(3) in the work shows as 768, which
        // is 3 times 256.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    return acks;
}

// The step hook of the overlap test: the first state sync waits at the
// gate until the test opens it; page syncs taken meanwhile are counted.
std::mutex gGateLock;
// gGateLock guards the three variables below, which the hook on the sender threads and the test
// thread share; each change that someone waits for is announced here.
std::condition_variable gGateChanged;
bool gGateClosed = false;
bool gStateSyncHeld = false;
unsigned gPageSyncsWhileHeld = 0;

// Runs on the thread that is sending, so blocking here suspends that send just before its state
// sync.
void holdStateSync(PagedQueue::StepE step)
{
    std::unique_lock<std::mutex> lock(gGateLock);
    // Once gStateSyncHeld is set, later state syncs pass through; one sender at most is parked
    // here.
    if (step == PagedQueue::eStepSyncWriteState && gGateClosed && !gStateSyncHeld) {
        gStateSyncHeld = true;
        gGateChanged.notify_all();
        // Waiting gives up gGateLock, which lets the hook of the other sender enter and count its
        // page sync. The predicate covers spurious wakeups.
        gGateChanged.wait(lock, [] { return !gGateClosed; });
    } else if (step == PagedQueue::eStepSyncData && gGateClosed && gStateSyncHeld) {
        // Counted as the page sync is about to begin, which is enough to show that it did not have
        // to wait for the held state sync.
        ++gPageSyncsWhileHeld;
        gGateChanged.notify_all();
    }
}

} // namespace

TEST_F(PagedQueueTest, ANewQueueHasAnEmptyFirstPage)
{
    PagedQueue queue(base(), 1 << 20, 0);
    ASSERT_TRUE(queue);
    // Both halves say page 1, offset 0, count 0. The length 48 is given explicitly because the
    // bytes contain zeros, at which a plain C string would end.
    EXPECT_EQ(contents(base() + QStringLiteral(".state")), QByteArray("\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                                                                      "\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
                                                                      48));
    EXPECT_TRUE(QFile::exists(page(1)));
    EXPECT_EQ(QFile(page(1)).size(), 0);
    // Starts away from zero, so the check below proves that the count is written even when the
    // result is eEndOfData.
    std::uint64_t count = 99;
    EXPECT_EQ(queue.available(count), PagedQueue::eEndOfData);
    EXPECT_EQ(count, 0u);
}

TEST_F(PagedQueueTest, ARecordIsWrittenWithItsHeaderAndCommitted)
{
    PagedQueue queue(base(), 1 << 20, 0);
    Extent const record("0123456789", 10);
    EXPECT_EQ(queue.send(record), PagedQueue::eOk);
    // Sending an Extent uses it up: nothing is left available in it afterwards.
    EXPECT_EQ(record.available(), 0u);
    // A header of 12 bytes, whose last four give the length 10, then the data: 22 in total. The
    // literal is split before the digits because "\0" followed by "01" would be read as one octal
    // escape.
    EXPECT_EQ(contents(page(1)), QByteArray("\x08\0\0\0\x01\0\0\0\x0a\0\0\0"
                                            "0123456789",
                                            22));
    // The write state names the end of the record, page 1 at offset 22, and counts one record
    // sent.
    EXPECT_EQ(state(0), (std::vector<std::uint64_t>{1, 22, 1}));
    std::uint64_t count = 0;
    EXPECT_EQ(queue.available(count), PagedQueue::eOk);
    EXPECT_EQ(count, 1u);
}

// A page is closed once its records have reached the page size, so a record may run past it. Here
// the first ends at 62, below 100, and the second still goes into the page and ends at 124. A
// 16-byte link to page 2 follows, which makes 140.
TEST_F(PagedQueueTest, AFullPageChainsToTheNextAndIsDeletedOncePassed)
{
    PagedQueue queue(base(), 100, 0);
    QByteArray const first(50, 'a');
    QByteArray const second(50, 'b');
    ASSERT_EQ(queue.send(first.constData(), 50), PagedQueue::eOk);
    ASSERT_EQ(queue.send(second.constData(), 50), PagedQueue::eOk);
    QByteArray const page1 = contents(page(1));
    ASSERT_EQ(page1.size(), 140);
    // The last eight bytes of the link are the number of the next page, 2, in little-endian order.
    EXPECT_EQ(page1.mid(124), QByteArray("\x0c\0\0\0\x02\0\0\0\x02\0\0\0\0\0\0\0", 16));
    EXPECT_TRUE(QFile::exists(page(2)));
    // The sender has already moved on: page 2 exists at offset 0, while the count of 2 runs on
    // across pages.
    EXPECT_EQ(state(0), (std::vector<std::uint64_t>{2, 0, 2}));

    Extent record;
    for (QByteArray const& expected : {first, second}) {
        ASSERT_EQ(queue.receive(record), PagedQueue::eOk);
        EXPECT_EQ(bytesOf(record), expected);
        ASSERT_EQ(queue.release(), PagedQueue::eOk);
    }
    // Releasing the last record of a page does not delete the page. That happens when the next
    // receive follows the link, even if it then finds no record.
    EXPECT_TRUE(QFile::exists(page(1)));
    EXPECT_EQ(queue.receive(record), PagedQueue::eEndOfData);
    EXPECT_FALSE(QFile::exists(page(1)));
    // The reader has moved to the start of page 2; its count stays at 2, since passing a link
    // releases nothing.
    EXPECT_EQ(state(24), (std::vector<std::uint64_t>{2, 0, 2}));
}

// At most one holding is open at a time: receive starts it, and release or relinquish ends it.
// With nothing held both are refused, and so is a second receive while a record is held.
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
    // Giving back leaves the read position alone, so the next receive returns "one" again.
    EXPECT_EQ(queue.relinquish(), PagedQueue::eOk);
    ASSERT_EQ(queue.receive(data, n), PagedQueue::eOk);
    EXPECT_EQ(QByteArray(static_cast<char*>(data), n), QByteArray("one"));
    EXPECT_EQ(queue.release(), PagedQueue::eOk);
    ASSERT_EQ(queue.receive(data, n), PagedQueue::eOk);
    EXPECT_EQ(QByteArray(static_cast<char*>(data), n), QByteArray("two"));
    std::uint64_t count = 0;
    EXPECT_EQ(queue.available(count), PagedQueue::eOk);
    // A record that is held but not released still counts as available.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(queue.release(), PagedQueue::eOk);
    EXPECT_EQ(queue.available(count), PagedQueue::eEndOfData);
    EXPECT_EQ(count, 0u);
}

TEST_F(PagedQueueTest, SeveralHeldTogetherAreReleasedOrGivenBackTogether)
{
    void* data = nullptr;
    unsigned n = 0;
    // Captures by reference, so it shows whatever the latest receive stored in data and n.
    auto const text = [&data, &n] { return QByteArray(static_cast<char*>(data), n); };
    {
        PagedQueue queue(base(), 1 << 20, 0);
        for (unsigned i = 0; i < 5; ++i)
            ASSERT_EQ(queue.send(numbered(i).constData(), static_cast<unsigned>(numbered(i).size())), PagedQueue::eOk);
        // Only after a first record is held.
        EXPECT_EQ(queue.receiveFurther(data, n), PagedQueue::eInvalidRequest);
        ASSERT_EQ(queue.receive(data, n), PagedQueue::eOk);
        EXPECT_EQ(text(), numbered(0));
        ASSERT_EQ(queue.receiveFurther(data, n), PagedQueue::eOk);
        EXPECT_EQ(text(), numbered(1));
        // Gives back both held records with one call; the loop below starts at record 0 again.
        ASSERT_EQ(queue.relinquish(), PagedQueue::eOk);
        for (unsigned i = 0; i < 5; ++i) {
            ASSERT_EQ(i == 0 ? queue.receive(data, n) : queue.receiveFurther(data, n), PagedQueue::eOk);
            EXPECT_EQ(text(), numbered(i));
        }
        // Running out of records does not end the holding: the five are still held and can be
        // given back.
        EXPECT_EQ(queue.receiveFurther(data, n), PagedQueue::eEndOfData);
        // Given back, all five come again; three of them go for good.
        ASSERT_EQ(queue.relinquish(), PagedQueue::eOk);
        ASSERT_EQ(queue.receive(data, n), PagedQueue::eOk);
        EXPECT_EQ(text(), numbered(0));
        ASSERT_EQ(queue.receiveFurther(data, n), PagedQueue::eOk);
        ASSERT_EQ(queue.receiveFurther(data, n), PagedQueue::eOk);
        EXPECT_EQ(text(), numbered(2));
        ASSERT_EQ(queue.release(), PagedQueue::eOk);
        // The release ended the holding, so the next record has to come through receive.
        EXPECT_EQ(queue.receiveFurther(data, n), PagedQueue::eInvalidRequest);
        std::uint64_t count = 0;
        EXPECT_EQ(queue.available(count), PagedQueue::eOk);
        // Five sent less the three released by one call.
        EXPECT_EQ(count, 2u);
        // Held when the queue closes: delivered again.
        ASSERT_EQ(queue.receive(data, n), PagedQueue::eOk);
        ASSERT_EQ(queue.receiveFurther(data, n), PagedQueue::eOk);
    }
    // The first queue went out of scope with records 3 and 4 held. Their release never reached the
    // state file, so both are counted and delivered here.
    PagedQueue queue(base(), 1 << 20, 0);
    std::uint64_t count = 0;
    EXPECT_EQ(queue.available(count), PagedQueue::eOk);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(queue.receive(data, n), PagedQueue::eOk);
    EXPECT_EQ(text(), numbered(3));
    ASSERT_EQ(queue.receiveFurther(data, n), PagedQueue::eOk);
    EXPECT_EQ(text(), numbered(4));
    ASSERT_EQ(queue.release(), PagedQueue::eOk);
    EXPECT_EQ(queue.receive(data, n), PagedQueue::eEndOfData);
}

TEST_F(PagedQueueTest, RecordsAreHeldTogetherWithinOnePageOnly)
{
    // Two records fill the first page; the third starts the second.
    PagedQueue queue(base(), 100, 0);
    // With its header a record takes 62 bytes, so the first two end at 124, past the limit of 100,
    // and close the page.
    QByteArray const records[] = {QByteArray(50, 'a'), QByteArray(50, 'b'), QByteArray(50, 'c')};
    for (QByteArray const& record : records)
        ASSERT_EQ(queue.send(record.constData(), 50), PagedQueue::eOk);
    void* data = nullptr;
    unsigned n = 0;
    ASSERT_EQ(queue.receive(data, n), PagedQueue::eOk);
    ASSERT_EQ(queue.receiveFurther(data, n), PagedQueue::eOk);
    EXPECT_EQ(QByteArray(static_cast<char*>(data), n), records[1]);
    // Passing on would let the first page, which holds both, go.
    EXPECT_EQ(queue.receiveFurther(data, n), PagedQueue::eTryAgain);
    // Asked again, it gives the same answer: the refusal moves nothing, as the unchanged read
    // state {1, 0, 0} shows.
    EXPECT_EQ(queue.receiveFurther(data, n), PagedQueue::eTryAgain);
    EXPECT_TRUE(QFile::exists(page(1)));
    EXPECT_EQ(state(24), (std::vector<std::uint64_t>{1, 0, 0}));
    ASSERT_EQ(queue.release(), PagedQueue::eOk);
    // One release carries the read state over both records: offset 2 * 62 = 124, count 2. It stops
    // before the link.
    EXPECT_EQ(state(24), (std::vector<std::uint64_t>{1, 124, 2}));
    ASSERT_EQ(queue.receive(data, n), PagedQueue::eOk);
    // With nothing held any more, receive is free to follow the link, and the first page goes.
    EXPECT_EQ(QByteArray(static_cast<char*>(data), n), records[2]);
    EXPECT_FALSE(QFile::exists(page(1)));
    EXPECT_EQ(queue.receiveFurther(data, n), PagedQueue::eEndOfData);
    ASSERT_EQ(queue.release(), PagedQueue::eOk);
    // Offset 62 is within page 2, while the count of 3 goes on from page 1.
    EXPECT_EQ(state(24), (std::vector<std::uint64_t>{2, 62, 3}));
}

// The refusal concerns the argument, not the queue: no byte is written, the handle stays usable
// and the next record arrives as the first.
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

unsigned gSyncs = 0;

void countSyncs(PagedQueue::StepE step)
{
    // Counts the syncs made for sending: page data and write state. Other steps pass uncounted.
    if (step == PagedQueue::eStepSyncData || step == PagedQueue::eStepSyncWriteState)
        ++gSyncs;
}

// A list of records is written in its order and made durable with one sync
// of the page and one of the state, across a page's end too; a list with an
// empty record is refused whole, and an empty list writes nothing.
TEST_F(PagedQueueTest, AListOfRecordsIsSentInOrderWithOneSync)
{
    struct CaseS {
        char const* mpcName;
        unsigned muiRecords;
        std::uint64_t muiPageSize;
        // An upper bound. With headers, records 0 to 9 take 20 bytes and the others 21, so 13
        // records bring each of the first three pages to 256 or more (263, 273, 273) and the
        // fortieth starts a fourth page: 3 syncs for full pages and 2 at the end.
        unsigned muiSyncs;
    };
    // Syncs at most: the page and the state, and one for each page left
    // full before the next is started (40 records of 16 or 17 bytes with
    // their headers take three pages of 256 bytes and go on in a fourth),
    // where a send of each record would sync twice for each.
    for (CaseS const& test : {CaseS{"one page", 40, 1 << 20, 2}, CaseS{"across pages", 40, 256, 2 + 3}}) {
        // Gives each case a queue of its own in the same directory; blanks in the name become
        // underscores.
        QString const queueBase = base() + QString::fromLatin1(test.mpcName).replace(u' ', u'_');
        QList<QByteArray> records;
        for (unsigned i = 0; i < test.muiRecords; ++i)
            records.append(numbered(i));
        {
            PagedQueue queue(queueBase, test.muiPageSize, 0);
            ASSERT_TRUE(queue) << test.mpcName;
            // Reset and hooked after the opening, so the syncs made while creating the queue are
            // not counted.
            gSyncs = 0;
            PagedQueue::setStepHook(countSyncs);
            EXPECT_EQ(queue.send(records), PagedQueue::eOk) << test.mpcName;
            PagedQueue::setStepHook(nullptr);
            EXPECT_LE(gSyncs, test.muiSyncs) << test.mpcName;
            // The good record stands before the empty one, so a send that wrote as it went would
            // leave "x" behind. The count of 40 after reopening shows that it did not.
            EXPECT_EQ(queue.send(QList<QByteArray>{QByteArray("x"), QByteArray()}), PagedQueue::eInvalidArgument)
                << test.mpcName;
            EXPECT_EQ(queue.send(QList<QByteArray>()), PagedQueue::eOk) << test.mpcName;
        }
        // On disk, whole and in order, after the queue is opened again.
        PagedQueue queue(queueBase, test.muiPageSize, 0);
        ASSERT_TRUE(queue) << test.mpcName;
        std::uint64_t count = 0;
        EXPECT_EQ(queue.available(count), PagedQueue::eOk) << test.mpcName;
        EXPECT_EQ(count, test.muiRecords) << test.mpcName;
        for (unsigned i = 0; i < test.muiRecords; ++i) {
            Extent record;
            ASSERT_EQ(queue.receive(record), PagedQueue::eOk) << test.mpcName << " " << i;
            EXPECT_EQ(bytesOf(record), numbered(i)) << test.mpcName;
            ASSERT_EQ(queue.release(), PagedQueue::eOk);
        }
        Extent record;
        EXPECT_EQ(queue.receive(record), PagedQueue::eEndOfData) << test.mpcName;
    }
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
        // Record 1 is received but never released when the scope closes the queue, so five of the
        // six remain.
        EXPECT_EQ(bytesOf(record), numbered(1));
    }
    PagedQueue queue(base(), 64, 0);
    ASSERT_TRUE(queue);
    std::uint64_t count = 0;
    EXPECT_EQ(queue.available(count), PagedQueue::eOk);
    EXPECT_EQ(count, 5u);
    Extent record;
    // Delivery starts again at the held record. At 20 bytes each, four records close the first
    // page of 64, so this also crosses into the second page.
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
        // Written with plain file access after the queue is closed: a well-formed record that the
        // write state does not name. The file is closed at the end of the scope, before the queue
        // opens it again.
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(QByteArray("\x08\0\0\0\x01\0\0\0\x04\0\0\0lost", 16));
    }
    PagedQueue queue(base(), 1 << 20, 0);
    ASSERT_TRUE(queue);
    // "kept" takes 12 + 4 = 16 bytes, the committed offset; the 16 bytes appended after it are cut
    // off, so the next send continues at the right place.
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
    // A loose bound. The first 500 records take 9 * 20 + 90 * 21 + 401 * 22 = 10892 bytes, so the
    // reader is well past ten pages of 1000.
    EXPECT_GT(read[0], 5u);
    // Pages the reader has passed are gone from the disk, even though the queue has been closed
    // since.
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
    // Once everything is read, just the state file and the page being written remain, however many
    // pages there were.
    EXPECT_EQ(left.size(), 2) << left.join(QLatin1Char(' ')).toStdString();
}

TEST_F(PagedQueueTest, TwoSendersAndOneReceiverLoseAndRepeatNothing)
{
    constexpr unsigned perSender = 1500;
    PagedQueue queue(base(), 4096, 5);
    ASSERT_TRUE(queue);
    auto sender = [&queue](unsigned id) {
        // Each thread works through its own copy of the handle; the copies send into the same
        // queue.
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
        // The queue was opened with a nonzero last argument, so an empty queue makes receive wait
        // for the senders instead of returning eEndOfData.
        Extent record;
        ASSERT_EQ(queue.receive(record), PagedQueue::eOk);
        ASSERT_EQ(record.size(), 8u);
        unsigned words[2];
        std::memcpy(words, record.data(), sizeof words);
        ASSERT_LT(words[0], 2u);
        // The two senders may interleave in any way, but each one's numbers must arrive as 0, 1, 2
        // and so on. A lost record shows as a number too high, a repeated one as a number too low.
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
    // Captures a copy of the handle; mutable is needed because send is not const.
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
    // Makes the calling thread the queue's receiver. It can be done once; a second call is
    // refused.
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
    // With a message pending, receive returns at once instead of waiting, and leaves the message
    // unhandled, as the count of 0 shows.
    EXPECT_EQ(queue.receive(record), PagedQueue::eMessagePending);
    EXPECT_EQ(handled, 0u);
    // receivePolled handles the message itself. The handler sends "after", and since its result
    // does not ask to stop, the wait goes on and finds that record.
    ASSERT_EQ(queue.receivePolled(record), PagedQueue::eOk);
    EXPECT_EQ(bytesOf(record), QByteArray("after"));
    EXPECT_EQ(handled, 1u);
    // After a wait that ended with a record, the poll result is the timeout and not the result of
    // the handler that ran.
    EXPECT_EQ(queue.pollResult(), Quarn::eMsgResultTimeout);
    ASSERT_EQ(queue.release(), PagedQueue::eOk);

    // A handler that stops the wait: its result is there to read.
    post(QStringLiteral("Stop"));
    // No record arrived: the same code as for a pending message is returned, and pollResult tells
    // that the handler asked to exit.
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
    // No message was polled, so the result is still the one that receiver set.
    EXPECT_EQ(queue.pollResult(), Quarn::eMsgResultOk);
}

TEST_F(PagedQueueTest, DiscardDeletesTheStateAndTheUnreadPages)
{
    {
        // With a page size of 1 any record fills its page, so four sends use pages 1 to 4 and
        // leave an empty page 5.
        PagedQueue queue(base(), 1, 0);
        for (unsigned i = 0; i < 4; ++i)
            ASSERT_EQ(queue.send(numbered(i).constData(), static_cast<unsigned>(numbered(i).size())), PagedQueue::eOk);
        Extent record;
        for (unsigned i = 0; i < 2; ++i) {
            ASSERT_EQ(queue.receive(record), PagedQueue::eOk);
            ASSERT_EQ(queue.release(), PagedQueue::eOk);
        }
        // Following the link to page 3 deletes page 2. The record is held when the queue closes,
        // so page 3 stays the read page.
        ASSERT_EQ(queue.receive(record), PagedQueue::eOk);
    }
    EXPECT_EQ(state(24)[0], 3u);
    EXPECT_EQ(state(0)[0], 5u);
    // Shares the prefix "queue." with the queue's own files, so a deletion by prefix alone would
    // take it too.
    QFile unrelated(moDir.filePath(QStringLiteral("queue.notes")));
    ASSERT_TRUE(unrelated.open(QIODevice::WriteOnly));
    unrelated.close();
    QStringList const before = QDir(moDir.path()).entryList(QDir::Files);
    // The state file, pages 3, 4 and 5, and the unrelated file.
    EXPECT_EQ(before.size(), 5);
    PagedQueue::discard(base());
    QStringList const after = QDir(moDir.path()).entryList(QDir::Files);
    EXPECT_EQ(after, QStringList{QStringLiteral("queue.notes")});
}

// A handle without an opened queue answers eDown to sending and receiving instead of failing in
// some other way.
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
    // Unknown until receiver has been called. That call works without an open queue and sets the
    // result to Ok.
    EXPECT_EQ(queue.pollResult(), Quarn::eMsgResultUnknown);
    EXPECT_EQ(queue.receiver(), PagedQueue::eOk);
    EXPECT_EQ(queue.pollResult(), Quarn::eMsgResultOk);

    // Opening does not create missing directories; the handle just tests false.
    PagedQueue unopenable(moDir.filePath(QStringLiteral("missing/dir/queue")), 100, 0);
    EXPECT_FALSE(unopenable);
}

// A process killed at any step of making a new queue leaves files that open
// as an empty queue.
TEST_F(PagedQueueTest, ACreationKilledAtAnyStepOpensEmpty)
{
    gSteps = 0;
    PagedQueue::setStepHook(countSteps);
    {
        PagedQueue queue(base(), 64, 0);
        ASSERT_TRUE(queue);
    }
    PagedQueue::setStepHook(nullptr);
    unsigned const steps = gSteps;
    // Pinned exactly, so a step added to or removed from creation shows up here. The loop below
    // then kills before each of the six.
    ASSERT_EQ(steps, 6u);
    for (unsigned k = 1; k <= steps; ++k) {
        SCOPED_TRACE(::testing::Message() << "killed before step " << k);
        // Starts every round without files, so the child goes through creation again and not
        // through an ordinary opening.
        PagedQueue::discard(base());
        bool killed = false;
        runKilledAt(k, [this](int) { PagedQueue queue(base(), 64, 0); }, killed);
        ASSERT_TRUE(killed);
        // The parent opens whatever the child left. The hook was set in the child alone, so
        // nothing interrupts it here.
        PagedQueue queue(base(), 64, 0);
        ASSERT_TRUE(queue);
        std::uint64_t count = 9;
        EXPECT_EQ(queue.available(count), PagedQueue::eEndOfData);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(state(0), (std::vector<std::uint64_t>{1, 0, 0}));
        ASSERT_EQ(queue.send("after", 5), PagedQueue::eOk);
        Extent record;
        ASSERT_EQ(queue.receive(record), PagedQueue::eOk);
        EXPECT_EQ(bytesOf(record), QByteArray("after"));
        QStringList const files = QDir(moDir.path()).entryList(QDir::Files);
        // The temporary state file that a kill may leave behind must be gone after the reopening.
        EXPECT_FALSE(files.contains(QStringLiteral("queue.state.new"))) << files.join(QLatin1Char(' ')).toStdString();
    }
}

// What an earlier version left when killed while making a queue: an empty
// state file beside an empty first page.
TEST_F(PagedQueueTest, AnEmptyStateFileBesideAnEmptyFirstPageIsANewQueue)
{
    // Covers a first page that exists but is empty and one that is missing; both must open as {1,
    // 0, 0}.
    for (bool withPage : {true, false}) {
        PagedQueue::discard(base());
        QFile empty(base() + QStringLiteral(".state"));
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
        empty.close();
        if (withPage) {
            QFile first(page(1));
            ASSERT_TRUE(first.open(QIODevice::WriteOnly));
        }
        PagedQueue queue(base(), 64, 0);
        ASSERT_TRUE(queue) << withPage;
        EXPECT_EQ(state(24), (std::vector<std::uint64_t>{1, 0, 0}));
        ASSERT_EQ(queue.send("x", 1), PagedQueue::eOk);
    }
    // Beside a first page that holds records it is damage, and refused.
    {
        PagedQueue queue(base(), 64, 0);
        ASSERT_TRUE(queue);
    }
    QFile cut(base() + QStringLiteral(".state"));
    // Cuts the state file from 48 bytes to 20 while the first page still holds the record "x" of
    // the last round.
    ASSERT_TRUE(cut.resize(20));
    PagedQueue queue(base(), 64, 0);
    EXPECT_FALSE(queue);
}

// A sender killed at any step of its sends (pages filling and chaining
// included): every record whose send returned is there after reopening, in
// order; the send in flight is there whole or not at all.
TEST_F(PagedQueueTest, ASendKilledAtAnyStepKeepsEveryAcknowledgedRecord)
{
    constexpr unsigned records = 4;
    // Runs both in the trial run, with -1 for no pipe, and in the children. The sequence of steps
    // is the same each time, so a step counted in the trial is met again at the same number.
    auto sendAll = [this](int acks) {
        PagedQueue queue(base(), 64, 0);
        if (!queue)
            ::_exit(3);
        for (unsigned i = 0; i < records; ++i) {
            // Each record is 28 bytes and 40 with its header, so two of them (80) close a page of
            // 64. Four records fill pages 1 and 2 and leave the writer on page 3.
            QByteArray const record = numbered(i) + QByteArray(20, 'x');
            if (queue.send(record.constData(), static_cast<unsigned>(record.size())) != PagedQueue::eOk)
                ::_exit(4);
            char const ack = static_cast<char>(i);
            // Written after send has returned, so the parent never counts a record whose send was
            // still running.
            if (acks >= 0 && ::write(acks, &ack, 1) != 1)
                ::_exit(5);
        }
    };
    {
        // The queue is made before the hook is set, so the counted steps are those of opening an
        // existing queue and sending, not of creating one.
        PagedQueue made(base(), 64, 0);
        ASSERT_TRUE(made);
    }
    gSteps = 0;
    PagedQueue::setStepHook(countSteps);
    sendAll(-1);
    PagedQueue::setStepHook(nullptr);
    unsigned const steps = gSteps;
    std::vector<QByteArray> const all = drain();
    ASSERT_EQ(all.size(), records);
    EXPECT_GT(state(0)[0], 2u) << "the sends fill pages";
    ASSERT_GT(steps, 5 * records);

    for (unsigned k = 1; k <= steps; ++k) {
        SCOPED_TRACE(::testing::Message() << "killed before step " << k);
        PagedQueue::discard(base());
        {
            PagedQueue made(base(), 64, 0);
            ASSERT_TRUE(made);
        }
        bool killed = false;
        QByteArray const acks = runKilledAt(k, sendAll, killed);
        ASSERT_TRUE(killed);
        unsigned const acknowledged = static_cast<unsigned>(acks.size());
        // The kill always comes before the last send has returned, so the fourth acknowledgement
        // is never seen.
        ASSERT_LT(acknowledged, records);
        std::vector<QByteArray> const found = drain();
        ASSERT_GE(found.size(), acknowledged);
        // One more than acknowledged is allowed: the kill may fall after the record was committed
        // but before its send returned or its byte was written.
        ASSERT_LE(found.size(), acknowledged + 1);
        for (std::size_t i = 0; i < found.size(); ++i)
            EXPECT_EQ(found[i], all[i]) << i;
    }
}

// Eight sender threads in a process that is killed mid-stream: every record
// whose send returned is there after reopening, each sender's in its order,
// none twice.
TEST_F(PagedQueueTest, SendersKilledMidStreamLoseNoAcknowledgedRecord)
{
    constexpr unsigned threads = 8;
    for (unsigned round = 0; round < 3; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        PagedQueue::discard(base());
        int acks[2];
        ASSERT_EQ(::pipe(acks), 0);
        pid_t const child = ::fork();
        if (child == 0) {
            ::close(acks[0]);
            PagedQueue queue(base(), 4096, 0);
            if (!queue)
                ::_exit(3);
            std::vector<std::thread> senders;
            for (unsigned t = 0; t < threads; ++t) {
                senders.emplace_back([&queue, t, &acks]() {
                    // Has no end condition: the child stops by being killed, or with an exit code
                    // when a send or a write fails.
                    for (std::uint32_t i = 0;; ++i) {
                        std::uint32_t const words[2] = {t, i};
                        if (queue.send(words, sizeof words) != PagedQueue::eOk)
                            ::_exit(4);
                        if (::write(acks[1], words, sizeof words) != sizeof words)
                            ::_exit(5);
                    }
                });
            }
            for (std::thread& sender : senders)
                sender.join();
            ::_exit(0);
        }
        ::close(acks[1]);
        // Acknowledgements arrive 8 bytes at a time (pipe writes that small
        // are never split); the child dies after a few hundred of them.
        std::map<std::uint32_t, std::uint32_t> acknowledged;
        // Collects what was read and gives it out in whole 8-byte pieces; a remainder waits for
        // the next read.
        QByteArray pending;
        unsigned seen = 0;
        bool sentKill = false;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(acks[0], buffer, sizeof buffer)) > 0) {
            pending.append(buffer, static_cast<qsizetype>(got));
            while (pending.size() >= 8) {
                std::uint32_t words[2];
                std::memcpy(words, pending.constData(), sizeof words);
                pending.remove(0, 8);
                ASSERT_LT(words[0], threads);
                auto& count = acknowledged[words[0]];
                // The number of acknowledgements so far is also the next index expected from that
                // sender.
                ASSERT_EQ(words[1], count) << "sender " << words[0] << " acknowledges in order";
                ++count;
                ++seen;
            }
            // Kills after 200, 500 and 800 acknowledgements in the three rounds. Reading then goes
            // on to the end of the pipe, because acknowledgements written before the death still
            // count.
            if (!sentKill && seen >= 200 + 300 * round) {
                ::kill(child, SIGKILL);
                sentKill = true;
            }
        }
        ::close(acks[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        std::map<std::uint32_t, std::uint32_t> found;
        PagedQueue queue(base(), 4096, 0);
        ASSERT_TRUE(queue);
        Extent record;
        while (queue.receive(record) == PagedQueue::eOk) {
            ASSERT_EQ(record.size(), 8u);
            std::uint32_t words[2];
            std::memcpy(words, record.data(), sizeof words);
            ASSERT_LT(words[0], threads);
            ASSERT_EQ(words[1], found[words[0]]) << "sender " << words[0] << " in order, none twice";
            ++found[words[0]];
            ASSERT_EQ(queue.release(), PagedQueue::eOk);
        }
        // At least as many, not exactly as many: a sender may have died between its send and its
        // acknowledgement.
        for (auto const& entry : acknowledged)
            EXPECT_GE(found[entry.first], entry.second) << "sender " << entry.first;
    }
}

// While one group's state is being synced, the next sender's page sync runs;
// its send still returns only after a state naming its record is on disk.
TEST_F(PagedQueueTest, APageSyncRunsWhileTheStateOfTheGroupBeforeIsSynced)
{
    // Held by pointer so that the queue can be closed before drain opens the same files.
    auto queue = std::make_unique<PagedQueue>(base(), 4096, 0);
    ASSERT_TRUE(*queue);
    {
        std::lock_guard<std::mutex> lock(gGateLock);
        // The gate is closed before the hook is installed, so the first state sync cannot slip
        // through.
        gGateClosed = true;
        gStateSyncHeld = false;
        gPageSyncsWhileHeld = 0;
    }
    PagedQueue::setStepHook(holdStateSync);
    // Limits the waits, so a queue that does not overlap its syncs fails the test instead of
    // hanging it.
    auto const limit = std::chrono::seconds(30);
    std::atomic<bool> firstDone{false};
    std::atomic<bool> secondDone{false};
    std::thread first([&] {
        EXPECT_EQ(queue->send("first", 5), PagedQueue::eOk);
        firstDone = true;
    });
    bool overlapped = false;
    {
        std::unique_lock<std::mutex> lock(gGateLock);
        // The second sender is started after the first is parked, which fixes the order of the two
        // records. EXPECT is used from here to the joins because an ASSERT would return with
        // threads still joinable, and destroying those ends the process.
        EXPECT_TRUE(gGateChanged.wait_for(lock, limit, [] { return gStateSyncHeld; }));
    }
    std::thread second([&] {
        EXPECT_EQ(queue->send("second", 6), PagedQueue::eOk);
        secondDone = true;
    });
    {
        std::unique_lock<std::mutex> lock(gGateLock);
        overlapped = gGateChanged.wait_for(lock, limit, [] { return gPageSyncsWhileHeld != 0; });
    }
    EXPECT_TRUE(overlapped) << "the second page sync waited for the first state sync";
    EXPECT_FALSE(firstDone);
    EXPECT_FALSE(secondDone);
    std::vector<std::uint64_t> const held = state(0);
    // The size is checked first because state gives an empty vector for a file of the wrong size.
    EXPECT_EQ(held.size() == 3 ? held[2] : 0, 1u) << "only the first record is named while its state is synced";
    {
        std::lock_guard<std::mutex> lock(gGateLock);
        gGateClosed = false;
        // Lets the first sender go on; the second can then have a state written that names its
        // record.
        gGateChanged.notify_all();
    }
    first.join();
    second.join();
    PagedQueue::setStepHook(nullptr);
    queue.reset();
    EXPECT_TRUE(firstDone);
    EXPECT_TRUE(secondDone);
    // Read after the queue is closed and before drain, so it is the writers' own final count.
    EXPECT_EQ(state(0)[2], 2u);
    std::vector<QByteArray> const found = drain();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], QByteArray("first"));
    EXPECT_EQ(found[1], QByteArray("second"));
}
