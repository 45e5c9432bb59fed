#ifndef CLI_COMMON_TESTS_REPOSITORYNODE_H
#define CLI_COMMON_TESTS_REPOSITORYNODE_H

// The repository program with stores in it, for the tests of the tools that
// talk to it: a hub of the test's own, the stand-in catalogue store and the
// test's thread as the node manager and as the dispatcher of one Linux
// source (the repository's own test feed). Stores of streams no longer in
// the rules are made before the repository starts, as the repository's
// store tests make them.

#include "capturerecords.h"
#include "sinkfeed.h"

#include "cli/common/tests/toolrun.h"

#include "replication/repository/eventchannel.h"
#include "replication/repository/store.h"
#include "replication/repository/streams.h"

#include "baselibrary/childmanager.h"

namespace CliRepository {

using namespace SinkFeed;

// A store of replay id `replayId` that no rule set names any more (so the
// repository keeps it inactive), made while the repository does not run;
// with `marked` also marked for deletion. Its store id is its replay id.
inline bool makeStore(std::uint32_t replayId, QString const& source, QString const& name, bool marked)
{
    bool made = false;
    auto const attach = [&] {
        return Quarn::Context::run(
            [&] {
                Quarn::ChildManager owner;
                QString const base = QString::fromLocal8Bit(qgetenv("QUARN_HOME"));
                auto const channel = boost::make_shared<EventChannel>(
                    owner, base + QStringLiteral("/repository/") + EventChannel::NAME,
                    Quarn::MsgAddress(QStringLiteral("CatalogStore"), QStringLiteral("CatalogStore")),
                    base + QStringLiteral("/repository/streams/") + EventChannel::QUEUE);
                if (!channel->isValid())
                    return;
                auto const streams = boost::make_shared<Streams>(Quarn::FixedPath::repositoryStreams(),
                                                                 Quarn::FixedPath::repositoryStreamData());
                streams->beginThread();
                Store::initialize(Quarn::XmlList(), streams, channel);
                {
                    Store::StreamS stream;
                    stream.muiReplayId = replayId;
                    stream.moSourceMachine = Quarn::MachineName(source);
                    stream.msName = name;
                    Store::Pointer const store = Store::create(replayId, stream, true);
                    if (store) {
                        store->setActive(false);
                        made = !marked || store->markForDeletion();
                    }
                }
                Store::shutdown();
                streams->endThread();
            },
            Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("Store Maker"),
            REPOSITORY, REPOSITORY);
    };
    // The hub refuses a name that is still attached: the maker of the store
    // before may not have left it yet.
    QDeadlineTimer const deadline(30000);
    bool ran = attach();
    while (!ran && !deadline.hasExpired()) {
        QThread::msleep(100);
        ran = attach();
    }
    return ran && made;
}

// Numbers entries as the capture daemon of one run does, stamped with the
// rule set in force.
class Numbered {
public:
    LogEntryPtr operator()(LogEntryPtr const& entry)
    {
        if (!entry || entry->record() == nullptr)
            return LogEntryPtr();
        LogRecord copy = *entry->record();
        copy.sequence = ++mulNext;
        copy.ruleSet = RULE_SET;
        LogEntryPtr const numbered = boost::make_shared<LogEntry>();
        return numbered->repack(copy) ? numbered : LogEntryPtr();
    }

private:
    std::uint64_t mulNext = 0x1000;
};

// Sends a directory with a few files of the source and waits until the
// collector acknowledged them all; the stream's store exists from then on.
inline bool feedFiles(Feed& feed, Numbered& number, QByteArray const& directory, std::uint32_t firstHandle)
{
    std::uint32_t constexpr CREATE = 2;
    QList<LogEntryPtr> entries{number(CaptureRecord::createWin(firstHandle, directory, false, CREATE, true)),
                               number(CaptureRecord::close(firstHandle))};
    for (std::uint32_t i = 1; i <= 3; ++i) {
        std::uint32_t const handle = firstHandle + i;
        entries << number(CaptureRecord::createWin(handle, directory + "/file" + QByteArray::number(i), false, CREATE))
                << number(CaptureRecord::write(handle, 0, QByteArray(1000 * static_cast<int>(i), 'x')))
                << number(CaptureRecord::close(handle));
    }
    for (LogEntryPtr const& entry : entries) {
        if (!entry || !feed.send(*entry, false))
            return false;
    }
    return feed.flush() && feed.waitAcknowledged(entries.last()->sequence());
}

// On the node manager's context: the rules, the repository program, the
// source's channel and its first files, after which the stream's store
// (replay id REPLAY_ID) exists and is active.
inline bool startFedRepository(Feed& feed, Numbered& number)
{
    if (!writeRules())
        return false;
    feed.install();
    return feed.startRepository() && feed.connect() && feedFiles(feed, number, "/src", 10);
}

} // namespace CliRepository

#endif
