#include "replication/common/collector.h"
#include "replication/common/datasink.h"
#include "replication/common/disrules.h"
#include "replication/common/logentry.h"
#include "replication/common/logheader.h"
#include "replication/common/statefile.h"
#include "replication/common/tests/reptesthub.h"

#include "filtertools/tests/logrecordsamples.h"

#include "test/support/msgwait.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/msghandler.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QtEndian>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <csignal>
#include <functional>

#include <unistd.h>

// A collector and its sinks in a replay program of their own (this test
// program run again), fed by the test as its dispatcher over a real hub.
// The test's context is the local "Distributor", so the sinks' resync
// flags reach it too. The replay's sinks append "<sequence>" lines to
// "<home>/applied-<replay id>.log" for every entry they apply; a file
// "<home>/hold-<replay id>" holds a sink in its apply step while it exists,
// and holds it for good and makes it retire when it reads "retire". A held
// sink shows it by "<home>/holding-<replay id>": the entry it holds is then
// off its list. While "<home>/resyncpath-<replay id>" exists, the sinks
// apply each entry as one whose path (the file's content) needs copying
// again. The sinks append "<state> <time>" to "<home>/snapshot-time-<replay
// id>.log" for every source time of a run's snapshot they are told.

using Quarn::Context;
using Quarn::Datachannel;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

char const CHILD_MODE[] = "QUARN_COLLECTOR_CHILD";
QString const DISTRIBUTOR = QStringLiteral("Distributor");
QString const REPLAY = QStringLiteral("RepTestReplay");
QString const RECEIVER = QStringLiteral("RepTestReceiver");
QString const GROUP = QStringLiteral("RepTest");
QString const SOURCE = QStringLiteral("hosta@0001");
QString const MACHINE = QStringLiteral("hostc@0003");
int const WAIT_SECONDS = 120;

unsigned const DOCUMENTS = 1;
unsigned const PROJECTS = 11;
unsigned const LOGS = 30;

QString homeFile(QString const& name) { return Quarn::FixedPath::home() + QLatin1Char('/') + name; }

// ---- The replay program's side

class TestSink : public DataSink {
public:
    TestSink(QString const& name, ReplayStreamPtr const& stream, LogListPtr const& list)
        : DataSink(name, QStringLiteral("Repository"), stream, list,
                   boost::make_shared<ResyncTree>(QStringLiteral("/"), QLatin1Char('/'), Qt::CaseSensitive)),
          muiReplayId(stream->replayId())
    {
    }

    bool load() override
    {
        ReplayStreamPtr const stream = rules() ? rules()->replayStream(muiReplayId) : ReplayStreamPtr();
        if (!stream)
            return false;
        return updateState(stream, stream->name(), QStringLiteral("/src"), stream->target(), stream->storeName(),
                           stream->commsMode());
    }

    bool processLog(LogEntry& entry) override
    {
        QString const hold = homeFile(QStringLiteral("hold-%1").arg(muiReplayId));
        for (bool shown = false;; shown = true) {
            QFile file(hold);
            if (!file.open(QIODevice::ReadOnly))
                break;
            if (!shown) {
                QFile holding(homeFile(QStringLiteral("holding-%1").arg(muiReplayId)));
                if (holding.open(QIODevice::WriteOnly | QIODevice::Truncate))
                    holding.write(QByteArray::number(entry.sequence()));
            }
            if (file.readAll().startsWith("retire")) {
                setRetiring(true);
                pause();
                return true;
            }
            QThread::msleep(20);
        }
        QFile failed(homeFile(QStringLiteral("resyncpath-%1").arg(muiReplayId)));
        if (failed.open(QIODevice::ReadOnly))
            addResyncPath(QString::fromUtf8(failed.readAll()), false);
        QFile log(homeFile(QStringLiteral("applied-%1.log").arg(muiReplayId)));
        if (!log.open(QIODevice::WriteOnly | QIODevice::Append))
            return false;
        log.write(QByteArray::number(entry.sequence()) + '\n');
        return true;
    }

    void sendAck(std::uint64_t sequence) override { acknowledge(QStringLiteral("AckLog"), sequence); }
    void sendNak(std::uint64_t sequence) override { acknowledge(QStringLiteral("NakLog"), sequence); }
    void closeAllFiles() override {}
    // The script asks for every run itself.
    bool asksOnItsOwn() const override { return false; }
    // With "<home>/receiver" present the receiver is the scripted one the
    // test started: it is told the parameters and watched as a peer. With
    // "<home>/receiver-ends-first" too, its run ends before it is seen ready,
    // as a receiver thread's may: its reply comes while the sink waits, and
    // the wait then fails.
    bool startResyncAcceptor(MsgAddress& receiver, XmlList const& parameters) override
    {
        if (!QFile::exists(homeFile(QStringLiteral("receiver"))))
            return false;
        receiver = MsgAddress(Context::machineName(), RECEIVER, GROUP);
        if (!Msg(receiver, QStringLiteral("ResyncStart"), parameters).send(true))
            return false;
        ChildPointer const child(new Child(QStringLiteral("Receiver"), receiver, Child::eWaitForExit,
                                           Child::eDoNotFreeze, Child::eDoNotShutdownOnExit));
        if (QFile::exists(homeFile(QStringLiteral("receiver-ends-first")))) {
            receiverStarting(child);
            serveUntil([this] { return keptReplyOfStartingReceiver(); }, 30);
            return false;
        }
        return addPeer(child, true);
    }
    bool targetIsEmpty() override { return true; }
    bool keepDestinationFiles() override { return false; }
    bool syncToLatest() override { return false; }
    void snapshotStartTime(std::uint32_t time) override
    {
        QFile log(homeFile(QStringLiteral("snapshot-time-%1.log").arg(muiReplayId)));
        if (log.open(QIODevice::WriteOnly | QIODevice::Append))
            log.write(QByteArray::number(int(sinkState())) + ' ' + QByteArray::number(time) + '\n');
    }

private:
    void acknowledge(QString const& name, std::uint64_t sequence)
    {
        Msg ack(dispatcher(), name, XmlList());
        ack.set(QStringLiteral("SequenceNumber"), static_cast<unsigned long long>(sequence), XmlList::eSetModify);
        ack.set(QStringLiteral("ReplayId"), muiReplayId, XmlList::eSetModify);
        ack.send();
    }

    unsigned muiReplayId;
};

class TestCollector : public Collector {
public:
    using Collector::Collector;

    DataSinkPtr createDataSink(QString const& name, DisStreamPtr const& stream, LogListPtr const& list) override
    {
        ReplayStreamPtr const replay = boost::dynamic_pointer_cast<ReplayStream>(stream);
        return replay ? boost::make_shared<TestSink>(name, replay, list) : DataSinkPtr();
    }

    QList<DisStreamPtr> streams() override
    {
        QList<DisStreamPtr> out;
        for (DisStreamPtr const& stream : rules().streamList(source())) {
            if (stream->type() == DisStream::eRepository)
                out.append(stream);
        }
        return out;
    }
};

// ---- The dispatcher's side

struct StreamSpec {
    unsigned replayId;
    QStringList policies;
};

QString replayRules(QList<StreamSpec> const& streams)
{
    QString out = QStringLiteral("<quarnxmllist>\n");
    for (StreamSpec const& stream : streams) {
        out += QStringLiteral("<item name=\"ReplayStream\" argtype=\"list\">"
                              "<item name=\"ReplayId\" argtype=\"single\"><value type=\"uint32\">%1</value></item>"
                              "<item name=\"NodeId\" argtype=\"single\"><value type=\"uint32\">2</value></item>"
                              "<item name=\"SourceMachine\" argtype=\"list\">"
                              "<item name=\"Name\" argtype=\"single\"><value type=\"string\">%2</value></item>"
                              "<item name=\"OsType\" argtype=\"single\"><value type=\"uint32\">3</value></item>"
                              "</item>"
                              "<item name=\"Route\" argtype=\"list\">"
                              "<item name=\"Name\" argtype=\"single\"><value type=\"string\">%3</value></item>"
                              "</item><item name=\"Policies\" argtype=\"list\">")
                   .arg(stream.replayId)
                   .arg(SOURCE, MACHINE);
        for (QString const& policy : stream.policies)
            out += QStringLiteral("<item name=\"%1\" argtype=\"list\"></item>").arg(policy);
        out += QStringLiteral("</item><item name=\"Repository\" argtype=\"list\">"
                              "<item name=\"StoreName\" argtype=\"single\"><value type=\"string\">Store %1</value></item>"
                              "<item name=\"Target\" argtype=\"single\"><value type=\"string\">/repo/%1</value></item>"
                              "</item></item>\n")
                   .arg(stream.replayId);
    }
    return out + QStringLiteral("</quarnxmllist>\n");
}

bool writeRuleSet(unsigned id, QList<StreamSpec> const& streams)
{
    QString const directory = Quarn::FixedPath::rules(id);
    if (!QDir().mkpath(directory))
        return false;
    for (QString const& name : {DisRules::POLICY_RULES, DisRules::DISPATCHER_RULES, DisRules::FORWARD_RULES}) {
        QFile::remove(directory + QLatin1Char('/') + name);
        if (!QFile::copy(QStringLiteral(QUARN_REPCOMMON_FIXTURES "/ruleset/") + name,
                         directory + QLatin1Char('/') + name))
            return false;
    }
    QFile replay(directory + QLatin1Char('/') + DisRules::REPLAY_RULES);
    if (!replay.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    replay.write(replayRules(streams).toUtf8());
    return true;
}

// `logMessage`, when not 0, makes the entry a log message of that type, with
// `text` as its text when given.
QByteArray packedEntry(std::uint64_t sequence, unsigned ruleSet, std::uint32_t logMessage = 0,
                       QByteArray text = QByteArray())
{
    LogRecordSamples::Sample sample(logMessage != 0 ? ePacketLogMsg : ePacketWrite, sequence,
                                    static_cast<unsigned>(sequence));
    if (logMessage != 0)
        sample.record()->item.msg.type = logMessage;
    if (logMessage != 0 && !text.isNull())
        sample.record()->item.msg.text = text.data();
    sample.record()->ruleSet = ruleSet;
    sample.record()->time = 1000 + static_cast<std::uint32_t>(sequence);
    std::vector<unsigned char> const bytes = LogRecordSamples::pack(sample.record());
    return QByteArray(reinterpret_cast<char const*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

QList<QByteArray> homeLines(QString const& name)
{
    QList<QByteArray> out;
    QFile file(homeFile(name));
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (QByteArray const& line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            out.append(line);
    }
    return out;
}

QList<std::uint64_t> applied(unsigned replayId)
{
    QList<std::uint64_t> out;
    for (QByteArray const& line : homeLines(QStringLiteral("applied-%1.log").arg(replayId)))
        out.append(line.toULongLong());
    return out;
}

void setHold(unsigned replayId, QByteArray const& content)
{
    QFile file(homeFile(QStringLiteral("hold-%1").arg(replayId)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

void clearHold(unsigned replayId)
{
    QFile::remove(homeFile(QStringLiteral("hold-%1").arg(replayId)));
    QFile::remove(homeFile(QStringLiteral("holding-%1").arg(replayId)));
}

// The entry a held sink holds, 0 while none.
std::uint64_t holding(unsigned replayId)
{
    QFile file(homeFile(QStringLiteral("holding-%1").arg(replayId)));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toULongLong() : 0;
}

class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mHub.start(MACHINE));
        // QUARN_COLLECTOR_TRACE names a folder that keeps the programs' trace
        // files of a run.
        mTraceCopy = QString::fromLocal8Bit(qgetenv("QUARN_COLLECTOR_TRACE"));
        if (!mTraceCopy.isEmpty()) {
            QDir().mkpath(Quarn::FixedPath::trace());
            QFile profile(Quarn::FixedPath::config() + QStringLiteral("/profile.cfg"));
            ASSERT_TRUE(profile.open(QIODevice::ReadWrite));
            XmlList content;
            ASSERT_TRUE(content.fromBinary(profile.readAll()));
            content.set(QStringLiteral("DefaultTraceLevel"), QStringLiteral("TraceDebug"), XmlList::eSetModify);
            profile.resize(0);
            profile.write(content.toBinary());
        }
        mContext.reset(new Context(Context::eContextAttached, 0, QStringLiteral("Test Dispatcher"), DISTRIBUTOR,
                                   DISTRIBUTOR));
        ASSERT_TRUE(static_cast<bool>(*mContext));
        for (QString const& name : {QStringLiteral("AckLog"), QStringLiteral("NakLog"), QStringLiteral("ResyncRequired"),
                                    QStringLiteral("DistribListStoresReply"), QStringLiteral("ReceiverGot")}) {
            Quarn::MsgHandlerPointer const handler(new Quarn::MsgHandlerFunction([this](Msg const& msg) {
                mReceived.append(msg);
                return Quarn::eMsgResultHandled;
            }));
            Msg::addHandler(name, handler);
            mHandlers.append(qMakePair(name, handler));
        }
    }

    void TearDown() override
    {
        stopReceiver();
        stopReplay();
        for (auto const& [name, handler] : mHandlers)
            Msg::removeHandler(name, handler);
        mChannel.reset();
        mContext.reset();
        if (!mTraceCopy.isEmpty()) {
            QDir().mkpath(mTraceCopy);
            for (QString const& name : QDir(Quarn::FixedPath::trace()).entryList(QDir::Files)) {
                QFile::remove(mTraceCopy + QLatin1Char('/') + name);
                QFile::copy(Quarn::FixedPath::trace() + QLatin1Char('/') + name, mTraceCopy + QLatin1Char('/') + name);
            }
        }
        mHub.stop();
    }

    void startReplay()
    {
        mReplay.reset(new QProcess);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QLatin1String(CHILD_MODE), QStringLiteral("replay"));
        mReplay->setProcessEnvironment(environment);
        mReplay->setProcessChannelMode(QProcess::ForwardedChannels);
        dieWithTest(*mReplay);
        mReplay->start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                       {QStringLiteral("--gtest_filter=CollectorChild.DISABLED_Replay"),
                        QStringLiteral("--gtest_also_run_disabled_tests")});
        ASSERT_TRUE(mReplay->waitForStarted(30000));
    }

    void stopReplay()
    {
        if (!mReplay)
            return;
        if (mReplay->state() != QProcess::NotRunning) {
            mReplay->kill();
            mReplay->waitForFinished(30000);
        }
        mReplay.reset();
    }

    // The scripted receiver: this program again, as the context the sinks'
    // acceptor names. It reports what it is sent as "ReceiverGot" and sends
    // to the sink what "ReceiverSend" tells it.
    void startReceiver()
    {
        QFile marker(homeFile(QStringLiteral("receiver")));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        marker.close();
        mReceiver.reset(new QProcess);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QLatin1String(CHILD_MODE), QStringLiteral("receiver"));
        mReceiver->setProcessEnvironment(environment);
        mReceiver->setProcessChannelMode(QProcess::ForwardedChannels);
        dieWithTest(*mReceiver);
        mReceiver->start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                         {QStringLiteral("--gtest_filter=CollectorChild.DISABLED_Receiver"),
                          QStringLiteral("--gtest_also_run_disabled_tests")});
        ASSERT_TRUE(mReceiver->waitForStarted(30000));
        // Up once this process answers: a killed one's late answers do not
        // count.
        qint64 const pid = mReceiver->processId();
        auto answered = [&] {
            for (Msg const& msg : mReceived) {
                if (msg.name() == QStringLiteral("ReceiverGot") &&
                    msg.get(QStringLiteral("Name"), QString()) == QStringLiteral("ReceiverPing") &&
                    msg.get(QStringLiteral("Pid"), 0ll) == pid)
                    return true;
            }
            return false;
        };
        for (int round = 0; round < WAIT_SECONDS && !answered(); ++round) {
            Msg(receiverAddress(), QStringLiteral("ReceiverPing"), XmlList()).send(true);
            PredicateCondition condition(answered);
            Msg::wait(condition, 1);
        }
        ASSERT_TRUE(answered());
    }

    // Whether the collector lists its one sink as resynchronising or
    // validating.
    bool storeBusy()
    {
        auto replies = [this] {
            QList<Msg> out;
            for (Msg const& msg : mReceived) {
                if (msg.name() == QStringLiteral("DistribListStoresReply"))
                    out.append(msg);
            }
            return out;
        };
        qsizetype const before = replies().size();
        Msg(mCollector, QStringLiteral("DistribListStores"), XmlList()).send(true);
        if (!waitFor([&] { return replies().size() > before; }))
            return true;
        XmlList const details = replies().last().getXmlList(nullptr, QStringLiteral("StoreDetails"));
        bool resyncing = false;
        bool validating = false;
        details.get(resyncing, QStringLiteral("StoreResycing"));
        details.get(validating, QStringLiteral("StoreValidating"));
        return resyncing || validating;
    }

    // Waits until the sink has left its resynchronisation or validation.
    bool waitIdle()
    {
        for (int round = 0; round < WAIT_SECONDS * 10; ++round) {
            if (!storeBusy())
                return true;
        }
        return false;
    }

    // The receiver's report of the snapshot, sent once it is at the hub.
    void snapshotComplete(std::uint64_t start, std::uint64_t end, std::uint32_t time = 0)
    {
        XmlList body;
        body.set(QStringLiteral("StartSnapshotSequence"), static_cast<unsigned long long>(start), XmlList::eSetModify);
        body.set(QStringLiteral("EndSnapshotSequence"), static_cast<unsigned long long>(end), XmlList::eSetModify);
        if (time != 0)
            body.set(QStringLiteral("StartSnapshotTimeStamp"), time, XmlList::eSetModify);
        int const sent = received(QStringLiteral("Sent"));
        receiverSends(QStringLiteral("ResyncSnapshotCompletePost"), body);
        ASSERT_TRUE(waitFor([&] { return received(QStringLiteral("Sent")) > sent; }));
    }

    void killReceiver()
    {
        ::kill(static_cast<pid_t>(mReceiver->processId()), SIGKILL);
        ASSERT_TRUE(mReceiver->waitForFinished(30000));
        mReceiver.reset();
    }

    void stopReceiver()
    {
        if (mReceiver && mReceiver->state() != QProcess::NotRunning)
            killReceiver();
        mReceiver.reset();
    }

    static MsgAddress receiverAddress() { return MsgAddress(Context::machineName(), RECEIVER, GROUP); }

    // Has the receiver send `name` to `to`, else to the sink that started it.
    void receiverSends(QString const& name, XmlList const& body, bool exit = false, MsgAddress const& to = MsgAddress())
    {
        XmlList order;
        if (to)
            order.set(QStringLiteral("To"), to.toXml(), XmlList::eSetModify);
        order.set(QStringLiteral("Name"), name, XmlList::eSetModify);
        order.set(QStringLiteral("Body"), body, XmlList::eSetModify);
        order.set(QStringLiteral("Exit"), exit, XmlList::eSetModify);
        ASSERT_TRUE(Msg(receiverAddress(), QStringLiteral("ReceiverSend"), order).send(true));
    }

    int received(QString const& name) const
    {
        int count = 0;
        for (Msg const& msg : mReceived)
            count += msg.name() == QStringLiteral("ReceiverGot") && msg.get(QStringLiteral("Name"), QString()) == name;
        return count;
    }

    // The body of the receiver's last report of `name`.
    XmlList receivedBody(QString const& name) const
    {
        XmlList body;
        for (Msg const& msg : mReceived) {
            if (msg.name() == QStringLiteral("ReceiverGot") && msg.get(QStringLiteral("Name"), QString()) == name)
                body = msg.getXmlList(nullptr, QStringLiteral("Body"));
        }
        return body;
    }

    MsgAddress sinkAddress() const
    {
        for (Msg const& msg : mReceived) {
            if (msg.name() == QStringLiteral("ReceiverGot") &&
                msg.get(QStringLiteral("Name"), QString()) == QStringLiteral("ResyncStart"))
                return MsgAddress(msg.getXmlList(nullptr, QStringLiteral("From")));
        }
        return MsgAddress();
    }

    QList<bool> resyncFlags(unsigned replayId) const
    {
        QList<bool> out;
        for (Msg const& msg : mReceived) {
            if (msg.name() == QStringLiteral("ResyncRequired") && msg.get(QStringLiteral("ReplayID"), 0u) == replayId)
                out.append(msg.get(QStringLiteral("ResyncRequiredValue"), false));
        }
        return out;
    }

    // Offers the replay a Memory channel as its dispatcher would and opens
    // the sending side from its answer.
    void connect(unsigned ruleSet)
    {
        MsgAddress const replay(Context::machineName(), REPLAY, GROUP);
        // The replay's context may not be up yet: ask until it answers.
        Msg reply;
        for (int attempt = 0; attempt < WAIT_SECONDS * 10 && !reply.isValid(); ++attempt) {
            XmlList const details = Datachannel::sendDetails(Datachannel::eTransportMemory, replay,
                                                             Datachannel::eSynchronizationDefault, 0, 0,
                                                             Datachannel::eCompressionDefault);
            Msg request(replay, QStringLiteral("DispatcherSourceData"), XmlList());
            request.set(QStringLiteral("Source"), SOURCE, XmlList::eSetModify);
            request.set(QStringLiteral("RuleSet"), ruleSet, XmlList::eSetModify);
            request.set(QStringLiteral("DatachannelDetails"), details, XmlList::eSetModify);
            if (request.send(true))
                reply = Msg::wait(QStringLiteral("DispatcherMirrorData"), 1);
            if (!reply.isValid())
                Datachannel::discard(details);
        }
        ASSERT_TRUE(reply.isValid());
        mCollector = reply.source();
        mChannel.reset(new Datachannel(boost::make_shared<Quarn::MsgCondition>(),
                                       reply.get(QStringLiteral("DatachannelDetails"), XmlList()),
                                       Quarn::Authorization()));
        ASSERT_TRUE(static_cast<bool>(*mChannel));
    }

    // Entries sent without a flush share the channel's buffers, so that a
    // stalled reader does not hold the sender up.
    bool send(std::uint64_t sequence, unsigned ruleSet, QList<unsigned> const& policies, bool flush = true,
              std::uint32_t logMessage = 0, QByteArray const& text = QByteArray())
    {
        QByteArray const bytes = packedEntry(sequence, ruleSet, logMessage, text);
        Quarn::Extent cursor(bytes.constData(), static_cast<unsigned>(bytes.size()));
        LogEntry entry;
        if (!entry.receive(cursor))
            return false;
        LogHeader header;
        header.setSourceMachine(Quarn::HashedString(SOURCE));
        header.setPolicyIds(policies);
        return entry.send(*mChannel, header) && (!flush || mChannel->flushPolled() == Datachannel::eOk);
    }

    bool sendCorrupt(std::uint64_t sequence, QList<unsigned> const& policies)
    {
        QByteArray const bytes(packedEntry(sequence, 201).size(), static_cast<char>(0xEE));
        LogHeader header;
        header.setSourceMachine(Quarn::HashedString(SOURCE));
        header.setPolicyIds(policies);
        header.setSequence(sequence);
        header.setBodySize(static_cast<unsigned>(bytes.size()));
        return header.send(*mChannel) && mChannel->sendPolled(bytes.constData(), bytes.size()) == Datachannel::eOk &&
               mChannel->flushPolled() == Datachannel::eOk;
    }

    // Waits, handling messages, until `predicate` holds; the collector is
    // nudged with a store listing now and then so that it checks its acks.
    bool waitFor(std::function<bool()> const& predicate)
    {
        for (int round = 0; round < WAIT_SECONDS; ++round) {
            PredicateCondition condition(predicate);
            if (Msg::wait(condition, 1) != Quarn::eMsgResultTimeout && condition.done())
                return true;
            if (mCollector)
                Msg(mCollector, QStringLiteral("DistribListStores"), XmlList()).send(true);
        }
        return predicate();
    }

    QList<std::uint64_t> acks(unsigned policy, bool fromCollector = true) const
    {
        QList<std::uint64_t> out;
        for (Msg const& msg : mReceived) {
            if (msg.name() != QStringLiteral("AckLog"))
                continue;
            bool const collector = msg.source() == mCollector;
            if (fromCollector && collector && msg.get(QStringLiteral("Policy"), 0u) == policy)
                out.append(msg.get(QStringLiteral("SequenceNumber"), 0ull));
            if (!fromCollector && !collector && msg.get(QStringLiteral("ReplayId"), 0u) == policy)
                out.append(msg.get(QStringLiteral("SequenceNumber"), 0ull));
        }
        return out;
    }

    bool resyncAsked(unsigned replayId) const
    {
        for (Msg const& msg : mReceived) {
            if (msg.name() == QStringLiteral("ResyncRequired") && msg.get(QStringLiteral("ReplayID"), 0u) == replayId &&
                msg.get(QStringLiteral("ResyncRequiredValue"), false))
                return true;
        }
        return false;
    }

    static bool increasing(QList<std::uint64_t> const& values)
    {
        for (int i = 1; i < values.size(); ++i) {
            if (values[i] <= values[i - 1])
                return false;
        }
        return true;
    }

    RepTestHub mHub;
    QString mTraceCopy;
    std::unique_ptr<Context> mContext;
    std::unique_ptr<QProcess> mReplay;
    std::unique_ptr<QProcess> mReceiver;
    std::unique_ptr<Datachannel> mChannel;
    MsgAddress mCollector;
    QList<Msg> mReceived;
    QList<QPair<QString, Quarn::MsgHandlerPointer>> mHandlers;
};

QList<std::uint64_t> range(std::uint64_t first, std::uint64_t last)
{
    QList<std::uint64_t> out;
    for (std::uint64_t i = first; i <= last; ++i)
        out.append(i);
    return out;
}

} // namespace

TEST_F(CollectorTest, ThreePoliciesOverTwoSinksThroughStallsCorruptionAndARuleSetChange)
{
    // Rule set 201: sink 21 serves Documents and Logs, sink 22 Documents.
    // Rule set 202: sink 21 as before, sink 23 the sync policy Projects;
    // sink 22 is no longer needed.
    ASSERT_TRUE(writeRuleSet(201, {{21, {QStringLiteral("Documents"), QStringLiteral("Logs")}},
                                   {22, {QStringLiteral("Documents")}}}));
    ASSERT_TRUE(writeRuleSet(202, {{21, {QStringLiteral("Documents"), QStringLiteral("Logs")}},
                                   {23, {QStringLiteral("Projects")}}}));
    {
        DisRules rules(201);
        ASSERT_TRUE(rules.isValid());
        int repositories = 0;
        for (DisStreamPtr const& stream : rules.streamList(Quarn::MachineName(SOURCE)))
            repositories += stream->type() == DisStream::eRepository ? 1 : 0;
        ASSERT_EQ(repositories, 2);
    }
    startReplay();
    connect(201);

    // Entries 1..30: Logs, Documents, both, in turn; 31 names a policy no
    // sink serves; 32 carries Documents twice.
    QList<std::uint64_t> expect21;
    QList<std::uint64_t> expect22;
    for (std::uint64_t s = 1; s <= 30; ++s) {
        QList<unsigned> policies;
        if (s % 3 != 2)
            policies.append(LOGS);
        if (s % 3 != 1)
            policies.append(DOCUMENTS);
        ASSERT_TRUE(send(s, 201, policies));
        expect21.append(s);
        if (s % 3 != 1)
            expect22.append(s);
    }
    ASSERT_TRUE(send(31, 201, {99}));
    ASSERT_TRUE(send(32, 201, {DOCUMENTS, DOCUMENTS, LOGS}));
    expect21.append(32);
    expect22.append(32);
    ASSERT_TRUE(waitFor([&] { return acks(DOCUMENTS).value(acks(DOCUMENTS).size() - 1) == 32 &&
                                     acks(LOGS).value(acks(LOGS).size() - 1) == 32; }));
    EXPECT_EQ(applied(21), expect21);
    EXPECT_EQ(applied(22), expect22);
    EXPECT_TRUE(increasing(acks(DOCUMENTS)));
    EXPECT_TRUE(increasing(acks(LOGS)));

    // "ResyncRequiredList" names policies: only sink 21 serves Logs. A
    // request for another source reaches no sink.
    {
        XmlList other;
        other.set(QStringLiteral("ResyncRequiredSource"), QStringLiteral("hostb@0002"), XmlList::eSetModify);
        Msg(mCollector, QStringLiteral("DistribResyncRequired"), other).send(true);
        XmlList policies;
        policies.set(QStringLiteral("ResyncRequiredPolicy"), LOGS, XmlList::eSetCreate);
        XmlList body;
        body.set(QStringLiteral("ResyncRequiredList"), policies, XmlList::eSetModify);
        body.set(QStringLiteral("ResyncRequiredSource"), SOURCE, XmlList::eSetModify);
        body.set(QStringLiteral("ResyncRequiredReason"), QStringLiteral("test"), XmlList::eSetModify);
        Msg(mCollector, QStringLiteral("DistribResyncRequired"), body).send(true);
    }
    ASSERT_TRUE(waitFor([&] { return resyncAsked(21); }));
    EXPECT_FALSE(resyncAsked(22));

    // A body that does not decode is skipped whole; the entries after it are
    // applied and every sink asks for a resynchronisation.
    ASSERT_TRUE(sendCorrupt(33, {DOCUMENTS}));
    for (std::uint64_t s = 34; s <= 36; ++s) {
        ASSERT_TRUE(send(s, 201, {DOCUMENTS}));
        expect21.append(s);
        expect22.append(s);
    }
    ASSERT_TRUE(waitFor([&] {
        return applied(21).size() == expect21.size() && applied(22).size() == expect22.size() && resyncAsked(21) &&
               resyncAsked(22);
    }));
    EXPECT_EQ(applied(21), expect21);
    EXPECT_EQ(applied(22), expect22);

    // Sink 22 held on entry 37, which is off its list: the collector reads
    // until the list holds 100 entries behind it, 38 to 137, then stops;
    // sink 21 has the entries read so far and no more. (Sent before sink 22
    // holds, the entries could fill its list while 37 is still on it.)
    setHold(22, "hold");
    std::uint64_t next = 37;
    ASSERT_TRUE(send(next++, 201, {DOCUMENTS}));
    ASSERT_TRUE(waitFor([&] { return holding(22) == 37; }));
    for (int i = 1; i < 150; ++i, ++next)
        ASSERT_TRUE(send(next, 201, {DOCUMENTS}, i == 149));
    std::uint64_t const stalledAt = 37 + 100;
    ASSERT_TRUE(waitFor([&] { return applied(21).size() >= expect21.size() + 101; }));
    {
        PredicateCondition never([] { return false; });
        Msg::wait(never, 1);
    }
    QList<std::uint64_t> const whileStalled = applied(21);
    EXPECT_EQ(whileStalled.size(), expect21.size() + 101);
    EXPECT_EQ(whileStalled.last(), stalledAt);
    // Released, the sink works its list down to 50 and reading resumes.
    clearHold(22);
    for (std::uint64_t s = 37; s < next; ++s) {
        expect21.append(s);
        expect22.append(s);
    }
    // Either sink may be the last to finish.
    ASSERT_TRUE(waitFor([&] {
        return applied(21).size() == expect21.size() && applied(22).size() == expect22.size();
    }));
    EXPECT_EQ(applied(21), expect21);
    EXPECT_EQ(applied(22), expect22);

    // Stalled again, sink 22 retires instead of draining: nothing hangs.
    setHold(22, "hold");
    std::uint64_t const before = next;
    ASSERT_TRUE(send(next, 201, {DOCUMENTS}));
    expect21.append(next++);
    ASSERT_TRUE(waitFor([&] { return holding(22) == before; }));
    for (int i = 1; i < 120; ++i, ++next) {
        ASSERT_TRUE(send(next, 201, {DOCUMENTS}, i == 119));
        expect21.append(next);
    }
    ASSERT_TRUE(waitFor([&] { return applied(21).size() >= expect21.size() - 120 + 101; }));
    setHold(22, "retire");
    ASSERT_TRUE(waitFor([&] { return applied(21).size() == expect21.size(); }));
    EXPECT_EQ(applied(21), expect21);
    EXPECT_LT(applied(22).size(), expect22.size() + (next - before));
    clearHold(22);

    // Rule set 202: sink 23 starts, sink 22 would retire; the sync policy is
    // acknowledged by its sink entry by entry.
    for (int i = 0; i < 5; ++i, ++next) {
        ASSERT_TRUE(send(next, 202, {PROJECTS, LOGS}));
        expect21.append(next);
    }
    ASSERT_TRUE(waitFor([&] { return applied(23).size() == 5 && applied(21).size() == expect21.size(); }));
    EXPECT_EQ(applied(23), range(next - 5, next - 1));
    EXPECT_EQ(applied(21), expect21);
    ASSERT_TRUE(waitFor([&] { return acks(23, false).size() >= 5; }));
    EXPECT_EQ(acks(23, false).mid(acks(23, false).size() - 5), range(next - 5, next - 1));
    EXPECT_TRUE(acks(PROJECTS).isEmpty());
    ASSERT_TRUE(waitFor([&] { return acks(LOGS).value(acks(LOGS).size() - 1) == next - 1; }));
    EXPECT_TRUE(increasing(acks(LOGS)));
}

TEST_F(CollectorTest, KilledMidStreamResumesAfterItsStoredSequence)
{
    ASSERT_TRUE(writeRuleSet(201, {{21, {QStringLiteral("Documents"), QStringLiteral("Logs")}},
                                   {22, {QStringLiteral("Documents")}}}));
    // Sink 22 starts from a version-0 state file: entries up to 5 are in.
    QByteArray const target("/repo/22");
    {
        QByteArray v0(32, '\0');
        auto* p = reinterpret_cast<uchar*>(v0.data());
        qToLittleEndian<quint64>(5, p);
        qToLittleEndian<quint32>(201, p + 24);
        qToLittleEndian<quint32>(static_cast<quint32>(target.size()), p + 28);
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::runtime()));
        QFile file(Quarn::FixedPath::runtime() + QStringLiteral("/repository-hosta-0000000022"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(v0 + target);
    }
    std::uint64_t const count = 400;
    startReplay();
    connect(201);
    setHold(21, "hold");
    for (std::uint64_t s = 1; s <= 60; ++s)
        ASSERT_TRUE(send(s, 201, {DOCUMENTS, LOGS}));
    clearHold(21);
    ASSERT_TRUE(waitFor([&] { return applied(21).size() >= 30; }));
    ::kill(static_cast<pid_t>(mReplay->processId()), SIGKILL);
    ASSERT_TRUE(mReplay->waitForFinished(30000));
    mChannel.reset();

    std::uint64_t stored[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        StateFile file(Quarn::FixedPath::runtime() + QStringLiteral("/repository-hosta-00000000%1").arg(21 + i));
        ASSERT_TRUE(file.open(Quarn::RawFile::eReadOnly));
        EXPECT_EQ(file.version(), 1u);
        stored[i] = file.sequenceNumber();
        if (i == 1) {
            EXPECT_EQ(file.target(), QString::fromUtf8(target));
        }
    }
    EXPECT_GE(stored[0], 30u);

    // The dispatcher sends everything again.
    startReplay();
    connect(201);
    for (std::uint64_t s = 1; s <= count; ++s)
        ASSERT_TRUE(send(s, 201, {DOCUMENTS, LOGS}));
    ASSERT_TRUE(waitFor([&] { return !applied(21).isEmpty() && applied(21).last() == count &&
                                     !applied(22).isEmpty() && applied(22).last() == count; }));
    for (int i = 0; i < 2; ++i) {
        QList<std::uint64_t> const seen = applied(21 + i);
        QMap<std::uint64_t, int> times;
        for (std::uint64_t s : seen)
            ++times[s];
        for (std::uint64_t s = i == 0 ? 1 : 6; s <= count; ++s) {
            int const expected = s <= stored[i] ? 1 : times.value(s);
            EXPECT_EQ(times.value(s), expected) << "sink " << 21 + i << " entry " << s;
            EXPECT_GE(times.value(s), 1) << "sink " << 21 + i << " entry " << s;
        }
        if (i == 1) {
            EXPECT_EQ(times.value(5), 0);
        }
    }
}

TEST_F(CollectorTest, ScriptedReceiverThroughEachResyncState)
{
    ASSERT_TRUE(writeRuleSet(201, {{21, {QStringLiteral("Documents")}}}));
    // The last resync flag the sink announced, -1 before any.
    auto lastFlag = [&] { return resyncFlags(21).isEmpty() ? -1 : int(resyncFlags(21).last()); };
    auto lastAck = [&] { return acks(DOCUMENTS).value(acks(DOCUMENTS).size() - 1); };
    auto appliedHas = [&](std::uint64_t sequence) { return applied(21).contains(sequence); };
    QString const START = QStringLiteral("ResyncStart");
    // Every entry sent, and those of them acknowledged that the sink never
    // applied: none may be, whatever became of a run.
    QList<std::uint64_t> sent;
    auto sendEntry = [&](std::uint64_t sequence, std::uint32_t logMessage = 0) {
        sent.append(sequence);
        return send(sequence, 201, {DOCUMENTS}, true, logMessage);
    };
    auto acknowledgedNotApplied = [&] {
        QList<std::uint64_t> missing;
        QList<std::uint64_t> const done = applied(21);
        for (std::uint64_t const sequence : sent)
            if (sequence <= lastAck() && !done.contains(sequence))
                missing.append(sequence);
        return missing;
    };
    // Two store listings later the collector has handed the sink what it
    // read and checked the sink's sequence.
    auto settle = [&] {
        EXPECT_TRUE(storeBusy());
        EXPECT_TRUE(storeBusy());
    };

    // Initial synchronisation, asked as the sink starts without a state
    // file: its receiver counts on a destination that only it changes, so
    // the entries wait for the run's end, and the snapshot's report has the
    // sink tell the receiver to go on at once. The receiver dies: the
    // request fails, the flag reaches the distributor, and the entries held
    // are applied.
    startReceiver();
    startReplay();
    connect(201);
    ASSERT_TRUE(waitFor([&] { return received(START) == 1; }));
    MsgAddress const sink = sinkAddress();
    ASSERT_TRUE(sink.isValid());
    EXPECT_TRUE(storeBusy());
    ASSERT_TRUE(sendEntry(1));
    snapshotComplete(3, 5);
    ASSERT_TRUE(waitFor([&] { return received(QStringLiteral("ResyncAtSnapshotPost")) == 1; }));
    ASSERT_TRUE(sendEntry(2));
    settle();
    EXPECT_TRUE(applied(21).isEmpty());
    EXPECT_EQ(lastAck(), 0u);
    killReceiver();
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(waitFor([&] { return lastFlag() == 1; })) << resyncFlags(21).size();
    ASSERT_TRUE(waitFor([&] { return appliedHas(2) && lastAck() == 2; }));
    ASSERT_TRUE(sendEntry(6));
    ASSERT_TRUE(waitFor([&] { return appliedHas(6) && lastAck() == 6; }));
    EXPECT_EQ(acknowledgedNotApplied(), QList<std::uint64_t>());

    // Full, killed waiting for the snapshot's start entry: what came before
    // the report and after it was applied, and only that acknowledged.
    startReceiver();
    ASSERT_TRUE(Msg(sink, QStringLiteral("DistribResync"), XmlList()).send(true));
    ASSERT_TRUE(waitFor([&] { return received(START) == 2; }));
    ASSERT_TRUE(sendEntry(7));
    ASSERT_TRUE(waitFor([&] { return appliedHas(7) && lastAck() == 7; }));
    snapshotComplete(10, 20);
    ASSERT_TRUE(sendEntry(8));
    ASSERT_TRUE(waitFor([&] { return appliedHas(8) && lastAck() == 8; }));
    settle();
    EXPECT_EQ(lastAck(), 8u);
    killReceiver();
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(sendEntry(21));
    ASSERT_TRUE(waitFor([&] { return appliedHas(21) && lastAck() == 21; }));
    EXPECT_EQ(acknowledgedNotApplied(), QList<std::uint64_t>());

    // Full, killed waiting for the receiver's completion: the sink applied
    // up to the snapshot's start, stopped there and runs on.
    startReceiver();
    ASSERT_TRUE(Msg(sink, QStringLiteral("DistribResync"), XmlList()).send(true));
    ASSERT_TRUE(waitFor([&] { return received(START) == 3; }));
    snapshotComplete(30, 40);
    ASSERT_TRUE(sendEntry(29));
    ASSERT_TRUE(sendEntry(30, BINARY_LOG_TYPE_SNAPSHOT_START));
    ASSERT_TRUE(waitFor([&] { return received(QStringLiteral("ResyncAtSnapshotPost")) == 2; }));
    ASSERT_TRUE(sendEntry(31));
    EXPECT_TRUE(storeBusy());
    EXPECT_TRUE(appliedHas(29));
    EXPECT_FALSE(appliedHas(31));
    killReceiver();
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(sendEntry(41));
    ASSERT_TRUE(waitFor([&] { return appliedHas(41) && lastAck() == 41; }));
    EXPECT_TRUE(appliedHas(31));
    EXPECT_EQ(acknowledgedNotApplied(), QList<std::uint64_t>());

    // Full that completes: entries are applied throughout, the snapshot's
    // start and end included, and the flag is cleared.
    startReceiver();
    ASSERT_TRUE(Msg(sink, QStringLiteral("DistribResync"), XmlList()).send(true));
    ASSERT_TRUE(waitFor([&] { return received(START) == 4; }));
    ASSERT_TRUE(sendEntry(42));
    snapshotComplete(50, 60);
    ASSERT_TRUE(sendEntry(50, BINARY_LOG_TYPE_SNAPSHOT_START));
    ASSERT_TRUE(waitFor([&] { return received(QStringLiteral("ResyncAtSnapshotPost")) == 3; }));
    {
        XmlList reply;
        reply.set(QStringLiteral("Result"), 0u, XmlList::eSetModify);
        receiverSends(QStringLiteral("ResyncReply"), reply, true);
    }
    ASSERT_TRUE(mReceiver->waitForFinished(30000));
    ASSERT_TRUE(sendEntry(51));
    ASSERT_TRUE(sendEntry(60, BINARY_LOG_TYPE_SNAPSHOT_END));
    ASSERT_TRUE(sendEntry(61));
    ASSERT_TRUE(waitFor([&] { return appliedHas(61); }));
    EXPECT_EQ(applied(21), (QList<std::uint64_t>{1, 2, 6, 7, 8, 21, 29, 30, 31, 41, 42, 50, 51, 60, 61}));
    ASSERT_TRUE(waitFor([&] { return lastFlag() == 0; }));

    // Full whose receiver reports its snapshot, then fails and ends, all
    // before the sink has seen it ready: the run started, and what it sent
    // is taken in order, the report (which tells the snapshot's time) before
    // the failure that ends the run.
    {
        QFile endsFirst(homeFile(QStringLiteral("receiver-ends-first")));
        ASSERT_TRUE(endsFirst.open(QIODevice::WriteOnly));
    }
    QString const times = QStringLiteral("snapshot-time-21.log");
    ASSERT_TRUE(QFile::remove(homeFile(times)));
    startReceiver();
    ASSERT_TRUE(Msg(sink, QStringLiteral("DistribResync"), XmlList()).send(true));
    ASSERT_TRUE(waitFor([&] { return received(START) == 5; }));
    snapshotComplete(65, 69, 7777);
    {
        XmlList reply;
        reply.set(QStringLiteral("Result"), 3u, XmlList::eSetModify);
        receiverSends(QStringLiteral("ResyncReply"), reply, true);
    }
    ASSERT_TRUE(mReceiver->waitForFinished(30000));
    ASSERT_TRUE(waitFor([&] { return homeLines(times).size() == 2; })) << homeLines(times).size();
    EXPECT_EQ(homeLines(times), (QList<QByteArray>{QByteArray::number(int(DataSink::eResyncNeedSnapshotCompleteMsg)) +
                                                       " 7777",
                                                   QByteArray::number(int(DataSink::eResyncNeedStartLog)) + " 0"}));
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(waitFor([&] { return lastFlag() == 1; })) << resyncFlags(21).size();
    ASSERT_TRUE(QFile::remove(homeFile(QStringLiteral("receiver-ends-first"))));
    ASSERT_TRUE(sendEntry(66));
    ASSERT_TRUE(waitFor([&] { return appliedHas(66) && lastAck() == 66; }));
    EXPECT_EQ(acknowledgedNotApplied(), QList<std::uint64_t>());

    // Validate: entries are applied throughout; killed in the validation
    // step, the request fails and sets the flag.
    startReceiver();
    ASSERT_TRUE(Msg(sink, QStringLiteral("DistribValidate"), XmlList()).send(true));
    ASSERT_TRUE(waitFor([&] { return received(START) == 6; }));
    snapshotComplete(70, 80);
    ASSERT_TRUE(send(70, 201, {DOCUMENTS}));
    ASSERT_TRUE(send(80, 201, {DOCUMENTS}, true, BINARY_LOG_TYPE_SNAPSHOT_END));
    ASSERT_TRUE(waitFor([&] { return received(QStringLiteral("ResyncSnapshotMirrorRequest")) == 1; }));
    EXPECT_TRUE(storeBusy());
    killReceiver();
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(waitFor([&] { return lastFlag() == 1; }));
    ASSERT_TRUE(send(81, 201, {DOCUMENTS}));
    ASSERT_TRUE(waitFor([&] { return appliedHas(81); }));

    // Validate completed in the validation step resumes the sink and clears
    // the flag.
    startReceiver();
    ASSERT_TRUE(Msg(sink, QStringLiteral("DistribValidate"), XmlList()).send(true));
    ASSERT_TRUE(waitFor([&] { return received(START) == 7; }));
    snapshotComplete(90, 95);
    ASSERT_TRUE(send(95, 201, {DOCUMENTS}, true, BINARY_LOG_TYPE_SNAPSHOT_END));
    ASSERT_TRUE(waitFor([&] { return received(QStringLiteral("ResyncSnapshotMirrorRequest")) == 2; }));
    {
        XmlList reply;
        reply.set(QStringLiteral("Result"), 0u, XmlList::eSetModify);
        receiverSends(QStringLiteral("ResyncReply"), reply, true);
    }
    ASSERT_TRUE(mReceiver->waitForFinished(30000));
    ASSERT_TRUE(send(96, 201, {DOCUMENTS}));
    ASSERT_TRUE(waitFor([&] { return appliedHas(96); }));
    ASSERT_TRUE(waitFor([&] { return lastFlag() == 0; }));

    // Partial: an entry whose path needs copying again makes the sink ask
    // for that path alone; entries are applied throughout, and the flag is
    // left as it was.
    startReceiver();
    {
        QFile path(homeFile(QStringLiteral("resyncpath-21")));
        ASSERT_TRUE(path.open(QIODevice::WriteOnly));
        path.write("/src/docs/report.txt");
    }
    ASSERT_TRUE(send(100, 201, {DOCUMENTS}));
    ASSERT_TRUE(waitFor([&] { return received(START) == 8; }));
    ASSERT_TRUE(QFile::remove(homeFile(QStringLiteral("resyncpath-21"))));
    auto startText = [&](QString const& key) {
        QString value;
        receivedBody(START).get(value, key);
        return value;
    };
    EXPECT_EQ(startText(QStringLiteral("Type")), QStringLiteral("Partial"));
    EXPECT_TRUE(storeBusy());
    ASSERT_TRUE(send(101, 201, {DOCUMENTS}));
    snapshotComplete(110, 120);
    ASSERT_TRUE(send(105, 201, {DOCUMENTS}));
    // The start mark carries the request's cookie, so that the sink finds it
    // whether or not the snapshot's report has reached it first.
    ASSERT_TRUE(send(110, 201, {DOCUMENTS}, true, BINARY_LOG_TYPE_SNAPSHOT_START,
                     startText(QStringLiteral("Cookie")).toUtf8()));
    ASSERT_TRUE(waitFor([&] { return received(QStringLiteral("ResyncAtSnapshotPost")) == 4; }));
    {
        XmlList const at = receivedBody(QStringLiteral("ResyncAtSnapshotPost"));
        QStringList paths;
        for (Quarn::XmlListIterator item = at.first(QStringLiteral("PartialPath")); !item.isNull();
             item.next(QStringLiteral("PartialPath")))
            paths.append(item.getString());
        EXPECT_EQ(paths, QStringList{QStringLiteral("/src/docs/report.txt")});
        bool full = false;
        at.get(full, QStringLiteral("Full"));
        EXPECT_FALSE(full);
    }
    {
        XmlList reply;
        reply.set(QStringLiteral("Result"), 0u, XmlList::eSetModify);
        receiverSends(QStringLiteral("ResyncReply"), reply, true);
    }
    ASSERT_TRUE(mReceiver->waitForFinished(30000));
    ASSERT_TRUE(send(115, 201, {DOCUMENTS}));
    ASSERT_TRUE(send(120, 201, {DOCUMENTS}, true, BINARY_LOG_TYPE_SNAPSHOT_END));
    ASSERT_TRUE(send(121, 201, {DOCUMENTS}));
    ASSERT_TRUE(waitFor([&] { return appliedHas(121); }));
    ASSERT_TRUE(waitIdle());
    {
        QList<std::uint64_t> const all = applied(21);
        EXPECT_EQ(all.mid(all.indexOf(100)), (QList<std::uint64_t>{100, 101, 105, 110, 115, 120, 121}));
    }
    EXPECT_EQ(lastFlag(), 0);

    // Validate, killed waiting for the end of its snapshot: the request
    // fails, the flag is set and the sink runs on.
    startReceiver();
    ASSERT_TRUE(Msg(sink, QStringLiteral("DistribValidate"), XmlList()).send(true));
    ASSERT_TRUE(waitFor([&] { return received(START) == 9; }));
    snapshotComplete(130, 140);
    ASSERT_TRUE(send(130, 201, {DOCUMENTS}));
    ASSERT_TRUE(waitFor([&] { return appliedHas(130); }));
    EXPECT_TRUE(storeBusy());
    killReceiver();
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(waitFor([&] { return lastFlag() == 1; }));
    ASSERT_TRUE(send(141, 201, {DOCUMENTS}));
    ASSERT_TRUE(waitFor([&] { return appliedHas(141); }));

    // "AckLog" moves a sink's sequence only from its dispatcher, and
    // "DispatcherRetire" retires the collector only from the dispatcher.
    startReceiver();
    {
        XmlList ack;
        ack.set(QStringLiteral("SequenceNumber"), 500ull, XmlList::eSetModify);
        int const sent = received(QStringLiteral("Sent"));
        receiverSends(QStringLiteral("AckLog"), ack, false, sink);
        receiverSends(QStringLiteral("DispatcherRetire"), XmlList(), false, mCollector);
        ASSERT_TRUE(waitFor([&] { return received(QStringLiteral("Sent")) == sent + 2; }));
    }
    // Two store listings later the collector has checked the sink's
    // sequence again: the stranger's acknowledgement did not move it.
    ASSERT_FALSE(storeBusy());
    ASSERT_FALSE(storeBusy());
    for (std::uint64_t const sequence : acks(DOCUMENTS))
        ASSERT_LT(sequence, 500u);
    ASSERT_TRUE(send(201, 201, {DOCUMENTS}));
    ASSERT_TRUE(waitFor([&] { return appliedHas(201); }));
    {
        XmlList ack;
        ack.set(QStringLiteral("SequenceNumber"), 300ull, XmlList::eSetModify);
        ASSERT_TRUE(Msg(sink, QStringLiteral("AckLog"), ack).send(true));
    }
    ASSERT_TRUE(waitFor([&] { return lastAck() == 300; }));
    ASSERT_TRUE(send(301, 201, {DOCUMENTS}));
    ASSERT_TRUE(waitFor([&] { return appliedHas(301); }));
    EXPECT_EQ(mReplay->state(), QProcess::Running);
}

// An initial synchronisation that succeeds: what came before the
// snapshot's start is in the destination through the run, and is
// acknowledged then without being applied; what came from the start on is
// applied after the run.
TEST_F(CollectorTest, AnInitialSynchronisationHoldsItsEntriesUntilItEnds)
{
    ASSERT_TRUE(writeRuleSet(201, {{21, {QStringLiteral("Documents")}}}));
    auto lastAck = [&] { return acks(DOCUMENTS).value(acks(DOCUMENTS).size() - 1); };
    startReceiver();
    startReplay();
    connect(201);
    ASSERT_TRUE(waitFor([&] { return received(QStringLiteral("ResyncStart")) == 1; }));
    ASSERT_TRUE(send(1, 201, {DOCUMENTS}));
    ASSERT_TRUE(send(2, 201, {DOCUMENTS}));
    snapshotComplete(3, 6);
    ASSERT_TRUE(waitFor([&] { return received(QStringLiteral("ResyncAtSnapshotPost")) == 1; }));
    ASSERT_TRUE(send(3, 201, {DOCUMENTS}, true, BINARY_LOG_TYPE_SNAPSHOT_START));
    ASSERT_TRUE(send(4, 201, {DOCUMENTS}));
    EXPECT_TRUE(storeBusy());
    EXPECT_TRUE(storeBusy());
    EXPECT_TRUE(applied(21).isEmpty());
    EXPECT_EQ(lastAck(), 0u);
    {
        XmlList reply;
        reply.set(QStringLiteral("Result"), 0u, XmlList::eSetModify);
        receiverSends(QStringLiteral("ResyncReply"), reply, true);
    }
    ASSERT_TRUE(mReceiver->waitForFinished(30000));
    ASSERT_TRUE(send(5, 201, {DOCUMENTS}));
    ASSERT_TRUE(send(6, 201, {DOCUMENTS}, true, BINARY_LOG_TYPE_SNAPSHOT_END));
    ASSERT_TRUE(send(7, 201, {DOCUMENTS}));
    ASSERT_TRUE(waitFor([&] { return lastAck() == 7; }));
    EXPECT_EQ(applied(21), (QList<std::uint64_t>{3, 4, 5, 6, 7}));
    EXPECT_TRUE(increasing(acks(DOCUMENTS)));
    EXPECT_FALSE(storeBusy());
}

// A whole resynchronisation whose sink passes the snapshot's start mark
// without seeing it fails there. Its receiver, which waits for the sink's
// go-ahead at the snapshot, is told to end, and the run is asked for again
// once it has gone. (Left waiting, the receiver kept the sink from asking
// again for as long as it lived.)
TEST_F(CollectorTest, ARunThatMissesItsSnapshotsStartEndsItsReceiverAndIsAskedForAgain)
{
    ASSERT_TRUE(writeRuleSet(201, {{21, {QStringLiteral("Documents")}}}));
    QString const START = QStringLiteral("ResyncStart");
    QString const SHUTDOWN = QStringLiteral("ChildMgrShutdownPost");
    startReceiver();
    startReplay();
    connect(201);
    ASSERT_TRUE(waitFor([&] { return received(START) == 1; }));
    killReceiver();
    ASSERT_TRUE(waitIdle());

    startReceiver();
    MsgAddress const sink = sinkAddress();
    ASSERT_TRUE(Msg(sink, QStringLiteral("DistribResync"), XmlList()).send(true));
    ASSERT_TRUE(waitFor([&] { return received(START) == 2; }));
    snapshotComplete(10, 20);
    // Past the start mark (10), which never came.
    ASSERT_TRUE(send(11, 201, {DOCUMENTS}));
    ASSERT_TRUE(waitFor([&] { return received(SHUTDOWN) == 1; }));
    ASSERT_TRUE(mReceiver->waitForFinished(30000));
    EXPECT_EQ(received(QStringLiteral("ResyncAtSnapshotPost")), 0);

    startReceiver();
    ASSERT_TRUE(waitFor([&] { return received(START) == 3; }));
    QString type;
    receivedBody(START).get(type, QStringLiteral("Type"));
    EXPECT_EQ(type, QStringLiteral("Full"));
}

// The scripted receiver of the test above; runs only when started by it.
TEST(CollectorChild, DISABLED_Receiver)
{
    if (qgetenv(CHILD_MODE).isEmpty())
        GTEST_SKIP();
    int code = 9;
    if (Quarn::FixedPath::initialize()) {
        Context context(Context::eContextAttached, 0, QStringLiteral("Receiver"), RECEIVER, GROUP);
        if (context) {
            MsgAddress const test(Context::machineName(), DISTRIBUTOR, DISTRIBUTOR);
            MsgAddress sink;
            bool exit = false;
            auto report = [&test](QString const& name, MsgAddress const& from, XmlList const& got = XmlList()) {
                XmlList body;
                body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
                body.set(QStringLiteral("From"), from.toXml(), XmlList::eSetModify);
                body.set(QStringLiteral("Body"), got, XmlList::eSetModify);
                body.set(QStringLiteral("Pid"), static_cast<long long>(::getpid()), XmlList::eSetModify);
                Msg(test, QStringLiteral("ReceiverGot"), body).send(true);
            };
            for (QString const& name : {QStringLiteral("ReceiverPing"), QStringLiteral("ResyncStart"),
                                        QStringLiteral("ResyncAtSnapshotPost"),
                                        QStringLiteral("ResyncSnapshotMirrorRequest")}) {
                Msg::addHandler(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([&](Msg const& msg) {
                                    if (msg.name() == QStringLiteral("ResyncStart"))
                                        sink = msg.source();
                                    report(msg.name(), msg.source(), msg.body());
                                    return Quarn::eMsgResultHandled;
                                })));
            }
            // Told to end by its parent, as a receiver is when its run was
            // given up: it says so and ends.
            Msg::addHandler(QStringLiteral("ChildMgrShutdownPost"),
                            Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([&](Msg const& msg) {
                                report(msg.name(), msg.source(), msg.body());
                                exit = true;
                                return Quarn::eMsgResultHandled;
                            })));
            Msg::addHandler(QStringLiteral("ReceiverSend"),
                            Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([&](Msg const& msg) {
                                // Cleared when the order names no address.
                                bool named = true;
                                XmlList const to = msg.getXmlList(&named, QStringLiteral("To"));
                                Msg(named ? MsgAddress(to) : sink, msg.get(QStringLiteral("Name"), QString()),
                                    msg.get(QStringLiteral("Body"), XmlList()))
                                    .send(true);
                                report(QStringLiteral("Sent"), sink);
                                exit = msg.get(QStringLiteral("Exit"), false);
                                return Quarn::eMsgResultHandled;
                            })));
            PredicateCondition done([&exit] { return exit; });
            Msg::wait(done, -1);
            code = 0;
        }
    }
    std::fflush(stdout);
    ::_exit(code);
}

// The replay program of the tests above; runs only when started by them.
TEST(CollectorChild, DISABLED_Replay)
{
    if (qgetenv(CHILD_MODE).isEmpty())
        GTEST_SKIP();
    int code = 9;
    if (Quarn::FixedPath::initialize()) {
        Context context(Context::eContextAttached, 0, QStringLiteral("Replay"), REPLAY, GROUP);
        if (context) {
            Msg const request = Msg::wait(QStringLiteral("DispatcherSourceData"), WAIT_SECONDS);
            if (request.isValid()) {
                TestCollector collector(request);
                collector.run();
                code = 0;
            } else {
                code = 11;
            }
        } else {
            code = 10;
        }
    }
    std::fflush(stdout);
    ::_exit(code);
}
