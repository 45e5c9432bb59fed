// A store fed through its sink and killed at random points of the sink's
// work, round after round: after each kill the reopened store holds every
// acknowledged entry, no file torn (each file is as some point of the feed
// at or after the last acknowledgement left it), and no directory entry
// without its data stream; the next round sends again what was not
// acknowledged, as the distributor does, and the store ends as the feed
// says. The generator's seed is printed; QUARN_SINKKILL_SEED repeats a run
// and QUARN_SINKKILL_ROUNDS sets the number of kills.

#include "repositorysinktest.h"
#include "repositorytest.h"

#include "replication/repository/repositorywindows.h"
#include "replication/repository/streamscheck.h"

#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <csignal>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using Probe = SinkProbe<RepositoryWindows>;
using R = CaptureRecord;

constexpr std::uint64_t STORE = 0x52;
constexpr std::uint32_t OPEN = 1;
constexpr std::uint32_t CREATE = 2;
constexpr std::uint64_t RUN = 0x20;
constexpr int DIRECTORIES = 3;
constexpr int FILES = 8;
char const CHILD_MODE[] = "QUARN_SINKKILL_CHILD";
char const ACKED[] = "ACKED ";

// One step of the feed. A batch holds whole opens (open to close), so that
// no handle is open where a batch ends.
struct StepS {
    enum KindE { eDirectory, eCreate, eOpen, eWrite, eTruncate, eUnlink, eClose };
    StepS(KindE kind, std::uint32_t handle, QByteArray path, std::uint64_t offset = 0, QByteArray data = QByteArray())
        : meKind(kind), muiHandle(handle), msPath(std::move(path)), mulOffset(offset), msData(std::move(data))
    {
    }
    KindE meKind;
    std::uint32_t muiHandle;
    QByteArray msPath;
    std::uint64_t mulOffset;
    QByteArray msData;
};

// The files by path; a file that is not there is not in the map.
using Files = std::map<QByteArray, QByteArray>;
// A file's state: whether it is there, and its bytes.
using State = std::pair<bool, QByteArray>;
using Allowed = std::map<QByteArray, std::set<State>>;

class Feed {
public:
    Feed(std::uint64_t seed, int batches)
    {
        std::mt19937_64 random(seed);
        std::uint32_t handle = 10;
        std::vector<StepS> first;
        for (int d = 0; d < DIRECTORIES; ++d) {
            first.push_back({StepS::eDirectory, handle, directory(d)});
            first.push_back({StepS::eClose, handle++, QByteArray()});
        }
        mtBatches.push_back(first);
        Files files;
        for (int b = 1; b < batches; ++b) {
            std::vector<StepS> batch;
            int const opens = 1 + int(random() % 6);
            for (int o = 0; o < opens; ++o) {
                QByteArray const path = directory(int(random() % DIRECTORIES)) + "/f" +
                                        QByteArray::number(int(random() % FILES));
                std::uint32_t const h = handle++;
                std::size_t const start = batch.size();
                auto const found = files.find(path);
                std::uint64_t const size = found == files.end() ? 0 : std::uint64_t(found->second.size());
                unsigned const choice = unsigned(random() % 100);
                if (found == files.end()) {
                    batch.push_back({StepS::eCreate, h, path});
                } else {
                    batch.push_back({StepS::eOpen, h, path});
                    if (choice < 15)
                        batch.push_back({StepS::eUnlink, h, path});
                    else if (choice < 40)
                        batch.push_back({StepS::eTruncate, h, path, random() % (size + 200)});
                }
                int const writes = choice < 15 ? 0 : int(random() % 4);
                for (int w = 0; w < writes; ++w) {
                    std::uint64_t const offset = random() % 3 == 0 ? 0 : random() % (size + 4000);
                    batch.push_back({StepS::eWrite, h, path, offset, bytes(random, 1 + unsigned(random() % 24000))});
                }
                batch.push_back({StepS::eClose, h, path});
                for (std::size_t i = start; i < batch.size(); ++i)
                    step(batch[i], files);
            }
            mtBatches.push_back(batch);
        }
        std::uint64_t sequence = (RUN << 32);
        for (auto const& batch : mtBatches) {
            sequence += batch.size();
            mtLastOfBatch.push_back(sequence);
        }
    }

    int batches() const { return int(mtBatches.size()); }
    std::vector<StepS> const& batch(int index) const { return mtBatches[std::size_t(index)]; }
    std::uint64_t lastOf(int batch) const { return mtLastOfBatch[std::size_t(batch)]; }

    static QByteArray directory(int index) { return "/data/d" + QByteArray::number(index); }

    static QList<QByteArray> paths()
    {
        QList<QByteArray> out;
        for (int d = 0; d < DIRECTORIES; ++d)
            for (int f = 0; f < FILES; ++f)
                out.append(directory(d) + "/f" + QByteArray::number(f));
        return out;
    }

    // A step's effect on the files.
    static void step(StepS const& step, Files& files)
    {
        switch (step.meKind) {
        case StepS::eCreate:
            files[step.msPath];
            break;
        case StepS::eWrite: {
            QByteArray& bytes = files[step.msPath];
            std::uint64_t const end = step.mulOffset + std::uint64_t(step.msData.size());
            if (std::uint64_t(bytes.size()) < end)
                bytes.append(QByteArray(qsizetype(end - std::uint64_t(bytes.size())), '\0'));
            bytes.replace(qsizetype(step.mulOffset), step.msData.size(), step.msData);
            break;
        }
        case StepS::eTruncate: {
            QByteArray& bytes = files[step.msPath];
            if (std::uint64_t(bytes.size()) > step.mulOffset)
                bytes.truncate(qsizetype(step.mulOffset));
            else
                bytes.append(QByteArray(qsizetype(step.mulOffset - std::uint64_t(bytes.size())), '\0'));
            break;
        }
        case StepS::eUnlink:
            files.erase(step.msPath);
            break;
        default:
            break;
        }
    }

    // The files once batch `last` is applied (none before the first).
    Files filesAfter(int last) const
    {
        Files files;
        for (int b = 0; b <= last; ++b)
            for (StepS const& s : mtBatches[std::size_t(b)])
                step(s, files);
        return files;
    }

    // What each file may hold after a kill, once batch `last` is
    // acknowledged: its state then, or after any step of the next `ahead`
    // batches (written out, but not yet acknowledged, or acknowledged after
    // the test read the last acknowledgement).
    Allowed allowed(int last, int ahead) const
    {
        Allowed out;
        Files files = filesAfter(last);
        auto note = [&] {
            for (QByteArray const& path : paths()) {
                auto const found = files.find(path);
                out[path].insert(found == files.end() ? State() : State(true, found->second));
            }
        };
        note();
        for (int b = last + 1; b <= last + ahead && b < batches(); ++b)
            for (StepS const& s : mtBatches[std::size_t(b)]) {
                step(s, files);
                note();
            }
        return out;
    }

    // The entries of each batch from `from` on, numbered as they are
    // throughout the feed, handed to `take` with the batch's index.
    void forEachBatch(int from, std::function<bool(int, QList<LogEntryPtr> const&)> const& take) const
    {
        NumberedRecords number(RUN);
        for (int b = 0; b < batches(); ++b) {
            QList<LogEntryPtr> out;
            for (StepS const& s : mtBatches[std::size_t(b)]) {
                if (b < from)
                    number(R::close(0));
                else
                    out.append(number(entry(s)));
            }
            if (b >= from && !take(b, out))
                return;
        }
    }

private:
    static LogEntryPtr entry(StepS const& s)
    {
        switch (s.meKind) {
        case StepS::eDirectory:
            return R::createWin(s.muiHandle, s.msPath, false, CREATE, true);
        case StepS::eCreate:
            return R::createWin(s.muiHandle, s.msPath, false, CREATE);
        case StepS::eOpen:
            return R::createWin(s.muiHandle, s.msPath, true, OPEN);
        case StepS::eWrite:
            return R::write(s.muiHandle, s.mulOffset, s.msData);
        case StepS::eTruncate:
            return R::truncateWin(s.muiHandle, s.msPath, s.mulOffset);
        case StepS::eUnlink:
            return R::unlinkWin(s.muiHandle);
        case StepS::eClose:
            break;
        }
        return R::close(s.muiHandle);
    }

    static QByteArray bytes(std::mt19937_64& random, unsigned size)
    {
        QByteArray out(qsizetype(size), '\0');
        char* const bytes = out.data();
        std::uint64_t value = random();
        for (unsigned i = 0; i < size; ++i) {
            if (i % 8 == 0)
                value = random();
            bytes[i] = char(value >> (8 * (i % 8)));
        }
        return out;
    }

    std::vector<std::vector<StepS>> mtBatches;
    std::vector<std::uint64_t> mtLastOfBatch;
};

std::uint64_t environmentNumber(char const* name, std::uint64_t otherwise)
{
    bool ok = false;
    std::uint64_t const value = qEnvironmentVariable(name).toULongLong(&ok);
    return ok ? value : otherwise;
}

class SinkKillTest : public RepositorySinkTest {
protected:
    // A kill loses what the process held, never what it wrote: the store
    // lives in memory where there is room for it, so that its syncs cost
    // nothing and a round takes a fraction of a second.
    static void SetUpTestSuite()
    {
        gsTemporary = qgetenv("TMPDIR");
        if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
            qputenv("TMPDIR", "/dev/shm");
    }

    static void TearDownTestSuite()
    {
        if (gsTemporary.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", gsTemporary);
    }

    // QUARN_TEST_KEEP keeps the store and its trace for a look after the
    // test.
    void SetUp() override
    {
        RepositorySinkTest::SetUp();
        if (qEnvironmentVariableIsSet("QUARN_TEST_KEEP") && qgetenv(CHILD_MODE).isEmpty()) {
            moDirectory.setAutoRemove(false);
            std::fprintf(stderr, "test home kept in %s\n", qPrintable(moDirectory.path()));
        }
    }

    static inline QByteArray gsTemporary;
    static constexpr char const* SHARED[] = {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_REPOSITORY",
                                             "QUARN_CATALOG_STORE"};

    // The feeding child: the parent's store, from batch `from` of the feed
    // of `seed` to its end; "ACKED" and the batch once a batch is
    // acknowledged.
    void feedInChild()
    {
        closeAll();
        for (char const* name : SHARED)
            qputenv(name, qgetenv((QByteArray("QUARN_SINKKILL_") + name).constData()));
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        msStreams = qEnvironmentVariable("QUARN_SINKKILL_STREAMS");
        msData = qEnvironmentVariable("QUARN_SINKKILL_DATA");
        openStreams();
        ASSERT_GE(Store::reclaimLeakedBlocks(), 0);
        Store::Pointer store = Store::open(STORE, Store::NotForDeletion);
        ASSERT_TRUE(store);
        Feed const feed(environmentNumber("QUARN_SINKKILL_SEED", 0),
                        int(environmentNumber("QUARN_SINKKILL_BATCHES", 0)));
        std::unique_ptr<Probe> sink =
            makeSink<RepositoryWindows>(store, QStringLiteral("/data"), true, RepositoryWindows::eLinuxSource);
        feed.forEachBatch(int(environmentNumber("QUARN_SINKKILL_FROM", 0)),
                          [&](int b, QList<LogEntryPtr> const& entries) {
                              for (LogEntryPtr const& entry : entries)
                                  sink->take(entry);
                              sink->settle();
                              EXPECT_EQ(sink->ackSequence(), feed.lastOf(b)) << "batch " << b;
                              if (sink->ackSequence() != feed.lastOf(b))
                                  return false;
                              std::printf("%s%d\n", ACKED, b);
                              std::fflush(stdout);
                              return true;
                          });
        sink.reset();
        store.reset();
        closeAll();
    }

    // Runs the child from batch `from`; kills it once it has acknowledged
    // `acks` batches and a further `delayUs` have passed, unless it has
    // ended. The last batch acknowledged; true when the child was killed.
    bool runChild(Feed const& feed, std::uint64_t seed, int from, int acks, int delayUs, int& acknowledged)
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QLatin1String(CHILD_MODE), QStringLiteral("1"));
        for (char const* name : SHARED)
            environment.insert(QStringLiteral("QUARN_SINKKILL_") + QLatin1String(name), qEnvironmentVariable(name));
        environment.insert(QStringLiteral("QUARN_SINKKILL_STREAMS"), msStreams);
        environment.insert(QStringLiteral("QUARN_SINKKILL_DATA"), msData);
        environment.insert(QStringLiteral("QUARN_SINKKILL_SEED"), QString::number(seed));
        environment.insert(QStringLiteral("QUARN_SINKKILL_BATCHES"), QString::number(feed.batches()));
        environment.insert(QStringLiteral("QUARN_SINKKILL_FROM"), QString::number(from));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        RepositoryTest::dieWithTest(child);
        child.start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                    {QStringLiteral("--gtest_filter=SinkKillTest.DISABLED_FeedChild"),
                     QStringLiteral("--gtest_also_run_disabled_tests")});
        EXPECT_TRUE(child.waitForStarted(60000));
        int seen = 0;
        auto read = [&] {
            while (child.canReadLine()) {
                QByteArray const line = child.readLine().trimmed();
                if (line.startsWith(ACKED)) {
                    acknowledged = line.mid(int(sizeof ACKED) - 1).toInt();
                    ++seen;
                }
            }
        };
        while (seen < acks && child.state() == QProcess::Running) {
            child.waitForReadyRead(1000);
            read();
        }
        bool killed = false;
        if (child.state() == QProcess::Running) {
            // The random point of the kill within the sink's work.
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            killed = ::kill(pid_t(child.processId()), SIGKILL) == 0;
        }
        child.waitForFinished(600000);
        read();
        if (!killed)
            EXPECT_EQ(child.exitCode(), 0) << "the feeding child failed";
        return killed;
    }

    // The store as the kill left it, reopened: every file as `allowed` lets
    // it be, and no entry without its data stream.
    void expectStore(Allowed const& allowed, QString const& round)
    {
        openStreams();
        // As the repository does at its start: what a kill leaves counted
        // and named by nothing is given back.
        EXPECT_GE(Store::reclaimLeakedBlocks(), 0) << round.toStdString();
        {
            Store::Pointer store = Store::open(STORE, Store::NotForDeletion);
            ASSERT_TRUE(store) << round.toStdString();
            for (auto const& [full, states] : allowed) {
                QString const relative = QString::fromUtf8(full.mid(6));
                bool const listed = store->pathFileId(path(relative), 0) != 0;
                QByteArray const held = listed ? contents(*store, relative) : QByteArray();
                if (listed && held.isNull()) {
                    ADD_FAILURE() << round.toStdString() << ": " << full.constData() << " is listed without its data";
                    continue;
                }
                if (states.count(State(listed, held)) == 0) {
                    QStringList sizes;
                    for (State const& state : states)
                        sizes.append(state.first ? QString::number(state.second.size()) : QStringLiteral("none"));
                    ADD_FAILURE() << round.toStdString() << ": " << full.constData() << " holds "
                                  << (listed ? std::to_string(held.size()) + " bytes" : std::string("nothing"))
                                  << " unlike any acknowledged state (sizes "
                                  << sizes.join(QLatin1Char(' ')).toStdString() << ")";
                }
            }
        }
        closeAll();
        StreamsCheck::ReportS report;
        ASSERT_TRUE(StreamsCheck(msStreams, msData, {Store::directory(STORE)}).run(report));
        EXPECT_TRUE(report.ok()) << round.toStdString() << ":\n"
                                 << report.mtProblems.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(report.mtLeaks.isEmpty())
            << round.toStdString() << ": " << report.mtLeaks.size() << " leaks:\n"
            << report.mtLeaks.mid(0, 10).join(QLatin1Char('\n')).toStdString();
    }
};

} // namespace

TEST_F(SinkKillTest, DISABLED_FeedChild)
{
    if (qgetenv(CHILD_MODE).isEmpty())
        GTEST_SKIP();
    feedInChild();
}

TEST_F(SinkKillTest, RandomKillsLeaveEveryAcknowledgedEntryWhole)
{
    std::uint64_t const seed = environmentNumber("QUARN_SINKKILL_SEED", std::random_device()());
    int const rounds = int(environmentNumber("QUARN_SINKKILL_ROUNDS", 20));
    std::printf("sink kill test: seed %llu, %d kills (QUARN_SINKKILL_SEED, QUARN_SINKKILL_ROUNDS)\n",
                static_cast<unsigned long long>(seed), rounds);
    std::fflush(stdout);
    std::mt19937_64 random(seed ^ 0x5eed);
    Feed const feed(seed, 12 * rounds + 20);
    {
        Store::Pointer store = makeStore(true, STORE);
        ASSERT_TRUE(store);
    }
    closeAll();

    int acknowledged = -1;
    int kills = 0;
    for (int round = 0; round < rounds && acknowledged + 1 < feed.batches(); ++round) {
        int const acks = int(random() % 10);
        int const delayUs = int(random() % 40000);
        int const before = acknowledged;
        bool const killed = runChild(feed, seed, acknowledged + 1, acks, delayUs, acknowledged);
        ASSERT_FALSE(HasFatalFailure());
        kills += killed ? 1 : 0;
        expectStore(feed.allowed(acknowledged, 2), QStringLiteral("kill %1 (batches %2 to %3 acknowledged)")
                                                       .arg(round)
                                                       .arg(before + 1)
                                                       .arg(acknowledged));
        ASSERT_FALSE(HasFailure()) << "seed " << seed;
    }
    // The last round runs to the end: the store then holds the whole feed.
    bool const killed = runChild(feed, seed, acknowledged + 1, feed.batches() + 1, 0, acknowledged);
    EXPECT_FALSE(killed);
    EXPECT_EQ(acknowledged, feed.batches() - 1);
    expectStore(feed.allowed(feed.batches() - 1, 0), QStringLiteral("the end"));
    std::printf("sink kill test: %d kills, %d batches, %llu entries acknowledged\n", kills, feed.batches(),
                static_cast<unsigned long long>(feed.lastOf(feed.batches() - 1) - (RUN << 32)));
    EXPECT_FALSE(HasFailure()) << "seed " << seed;
}
