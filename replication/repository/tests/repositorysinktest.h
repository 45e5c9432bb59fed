#ifndef REPLICATION_REPOSITORY_TESTS_REPOSITORYSINKTEST_H
#define REPLICATION_REPOSITORY_TESTS_REPOSITORYSINKTEST_H

#include "capturerecords.h"
#include "storepathstest.h"

#include "replication/repository/activehandle.h"
#include "replication/repository/sinkhandle.h"

#include "replication/common/resynctree.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/xmllist.h"

#include <QDir>

#include <memory>

// A sink of the kind given, opened on the sink's side of the test, with
// what the tests look at reachable: the open-handle table, the paths
// waiting for a partial resynchronisation, the source folder.
template <class SinkT>
class SinkProbe : public SinkT {
public:
    using SinkT::SinkT;

    void setSource(QString const& prefix, QString const& target = QString(), CommsModeE mode = eCommsJournaled)
    {
        this->updateState(this->stream(), QStringLiteral("test stream"), prefix, target, QStringLiteral("store"),
                          mode);
    }
    bool apply(LogEntryPtr const& entry)
    {
        EXPECT_TRUE(entry) << "record not packed";
        return entry && this->processLog(*entry);
    }
    // The entry through the data sink's own handling, as its log list hands
    // it over; settle() then ends the batch, as the end of a list does.
    bool take(LogEntryPtr const& entry)
    {
        EXPECT_TRUE(entry) << "record not packed";
        return entry && this->handleLog(*entry);
    }
    bool settle() { return this->commitProcessed(); }
    // The end of a run of entries, as the sink's own handling ends it.
    void endRun() { this->commitWhenDue(); }
    // A durable point that took an hour has just ended, so the next one is
    // due only an hour after it.
    void justMadeASlowDurablePoint()
    {
        this->moDurablePacer = DurablePacer(8, std::chrono::hours(1), std::chrono::hours(1), ~0ull);
        auto const now = DurablePacer::Clock::now();
        this->moDurablePacer.made(now - std::chrono::hours(1), now);
    }
    // The kind of the open number's entry; 0 when there is none.
    unsigned kind(std::uint32_t sequence)
    {
        auto const found = this->openHandles().constFind(sequence);
        return found == this->openHandles().constEnd() ? 0 : found.value()->kind();
    }
    QStringList resyncPaths() const { return this->mpoPartialPaths->paths(); }
    void log(QString const& format, QList<QString> const& args) { this->logMessage(eLogLevelInformation, {}, format, args); }
    void setState(DataSink::StateE state) { this->meState = state; }
};

// A real store under the test's own home and a standalone process context
// whose log keeps the last entry it could not send.
class RepositorySinkTest : public StorePathsTest {
protected:
    void SetUp() override
    {
        StorePathsTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::runtime()));
        mpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextStandalone, 0,
                                                      QStringLiteral("Sink Test"));
        // The context's trace took over the thread: a text trace of the
        // test's own after it.
        msTrace += QStringLiteral("-sink");
        mpoTrace = std::make_unique<Quarn::Trace>();
        ASSERT_TRUE(mpoTrace->file(msTrace, 0, 0, Quarn::Trace::eTraceFileText));
        Quarn::Trace::setLevel(TraceNormal, unsigned(Quarn::eTraceApplication));
        ASSERT_NE(Quarn::Context::logging(), nullptr);
    }

    void TearDown() override
    {
        mpoTrace.reset();
        mpoContext.reset();
        StorePathsTest::TearDown();
    }

    template <class SinkT, class... Args>
    std::unique_ptr<SinkProbe<SinkT>> makeSink(Store::Pointer const& store, QString const& prefix,
                                               bool caseSensitive, Args... args)
    {
        return makeProbe<SinkProbe<SinkT>>(store, prefix, caseSensitive, args...);
    }

    template <class ProbeT, class... Args>
    std::unique_ptr<ProbeT> makeProbe(Store::Pointer const& store, QString const& prefix, bool caseSensitive,
                                      Args... args)
    {
        (void)caseSensitive;
        auto sink = std::make_unique<ProbeT>(args..., boost::shared_ptr<Manager>(), Quarn::MsgAddress(),
                                             QStringLiteral("repository-test-%1").arg(++miSinks), ReplayStreamPtr(),
                                             LogListPtr(), store);
        sink->setSource(prefix);
        return sink;
    }

    // The names of a file's streams, sorted.
    static QStringList streamNames(Store& store, QString const& file)
    {
        QStringList names;
        Store::SinkHandlePointer sink = store.openSinkHandle(-1, path(file), NodeInfo::DATA, {}, Store::Dedup);
        if (sink)
            for (NodeInfo::StreamListEntry const& entry : sink->activeHandle()->streamList())
                names.append(entry.msName);
        names.sort();
        return names;
    }

    // The text of the last log entry that the context kept.
    static QString lastLog()
    {
        Quarn::Log* const log = Quarn::Context::logging();
        QString text;
        if (log != nullptr)
            log->entry().get(text, QStringLiteral("Arg"));
        return text;
    }

    std::unique_ptr<Quarn::Context> mpoContext;
    std::unique_ptr<Quarn::Trace> mpoTrace;
    int miSinks = 0;
};

#endif
