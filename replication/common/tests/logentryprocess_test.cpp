#include "replication/common/logentry.h"
#include "replication/common/logheader.h"
#include "replication/common/tests/reptesthub.h"

#include "filtertools/tests/logrecordsamples.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/msghandler.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <boost/bind/bind.hpp>

#include <unistd.h>

// Capture records between two processes attached to a real hub program:
// this test program runs again as the sender, with the disabled child test
// selected and its task in the environment.

using Quarn::Context;
using Quarn::Datachannel;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

char const CHILD_MODE[] = "QUARN_REPCOMMON_CHILD";
char const CHILD_COUNT[] = "QUARN_REPCOMMON_COUNT";
QString const GROUP = QStringLiteral("RepTest");
QString const RECEIVER = QStringLiteral("LogReceiver");
QString const SOURCE = QStringLiteral("hosta@0001");
int const WAIT_SECONDS = 120;

// Record i of the stream: the kinds of the kind table in turn.
std::uint32_t kindOf(unsigned i)
{
    static std::vector<std::uint32_t> const kinds = LogRecordSamples::allKinds();
    return kinds[i % kinds.size()];
}

std::uint64_t sequenceOf(unsigned i) { return (std::uint64_t(9) << 32) | i; }

std::vector<unsigned> policiesOf(unsigned i)
{
    return i % 4 == 0 ? std::vector<unsigned>{} : std::vector<unsigned>{i % 7 + 1, 100};
}

QByteArray packedOf(unsigned i)
{
    LogRecordSamples::Sample sample(kindOf(i), sequenceOf(i), i);
    std::vector<unsigned char> const bytes = LogRecordSamples::pack(sample.record());
    return QByteArray(reinterpret_cast<char const*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

boost::shared_ptr<Quarn::MsgCondition> condition()
{
    return boost::shared_ptr<Quarn::MsgCondition>(new Quarn::MsgCondition);
}

// The sender: asks the receiver for a Memory channel, sends every record
// with its header, and stays until the receiver says it has them all.
int sendRecords(unsigned count)
{
    MsgAddress const receiver(Context::machineName(), RECEIVER, GROUP);
    boost::shared_ptr<Quarn::Condition> const done(new Quarn::Condition(MsgAddress()));
    Quarn::MsgHandlerPointer const handler(new Quarn::MsgHandlerFunction(
        boost::bind(&Quarn::Condition::handler, done.get(), boost::placeholders::_1)));
    Msg::addHandler(QStringLiteral("RepTestDone"), handler);

    XmlList const details = Datachannel::sendDetails(Datachannel::eTransportMemory, receiver,
                                                     Datachannel::eSynchronizationDefault, 0, 0,
                                                     Datachannel::eCompressionDefault);
    Msg request(receiver, QStringLiteral("RepTestSourceData"), XmlList());
    request.set(QStringLiteral("DatachannelDetails"), details, XmlList::eSetModify);
    if (!request.send(true))
        return 2;
    Msg const reply = Msg::wait(QStringLiteral("RepTestMirrorData"), WAIT_SECONDS);
    if (!reply.isValid())
        return 3;
    Datachannel channel(condition(), reply.get(QStringLiteral("DatachannelDetails"), XmlList()),
                        Quarn::Authorization());
    if (!channel)
        return 4;
    LogHeader header;
    header.setSourceMachine(Quarn::HashedString(SOURCE));
    for (unsigned i = 0; i < count; ++i) {
        QByteArray const bytes = packedOf(i);
        Quarn::Extent cursor(bytes.constData(), static_cast<unsigned>(bytes.size()));
        LogEntry entry;
        if (!entry.receive(cursor))
            return 5;
        std::vector<unsigned> const ids = policiesOf(i);
        header.setPolicyIds(QList<unsigned>(ids.begin(), ids.end()));
        if (!entry.send(channel, header))
            return 6;
    }
    if (channel.flushPolled() != Datachannel::eOk)
        return 7;
    Msg::wait(*done, WAIT_SECONDS);
    Msg::removeHandler(QStringLiteral("RepTestDone"), handler);
    return done->done() ? 0 : 8;
}

} // namespace

TEST(LogEntryProcess, TenThousandRecordsOfEveryKindCrossAMemoryChannel)
{
    unsigned const count = 10000;
    RepTestHub hub;
    ASSERT_TRUE(hub.start(QStringLiteral("hostc@0003")));
    Context context(Context::eContextAttached, 0, QStringLiteral("Log Receiver"), RECEIVER, GROUP);
    ASSERT_TRUE(static_cast<bool>(context));

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(CHILD_MODE), QStringLiteral("send"));
    environment.insert(QLatin1String(CHILD_COUNT), QString::number(count));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    dieWithTest(child);
    child.start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                {QStringLiteral("--gtest_filter=LogEntryChild.DISABLED_Send"),
                 QStringLiteral("--gtest_also_run_disabled_tests")});
    ASSERT_TRUE(child.waitForStarted(30000));

    Msg const request = Msg::wait(QStringLiteral("RepTestSourceData"), WAIT_SECONDS);
    ASSERT_TRUE(request.isValid());
    Datachannel channel(condition(), request.get(QStringLiteral("DatachannelDetails"), XmlList()),
                        Quarn::Authorization());
    ASSERT_TRUE(static_cast<bool>(channel));
    EXPECT_EQ(channel.transport(), Datachannel::eTransportMemory);
    XmlList body;
    body.set(QStringLiteral("DatachannelDetails"), channel.receiveDetails(), XmlList::eSetModify);
    ASSERT_TRUE(request.reply(QStringLiteral("RepTestMirrorData"), body));
    Msg::flush();

    LogHeader header;
    char text[LOG_ITEM_TEXT_SIZE];
    char details[LOG_HEADER_TEXT_SIZE];
    unsigned differences = 0;
    for (unsigned i = 0; i < count; ++i) {
        ASSERT_TRUE(header.receive(channel)) << i;
        ASSERT_EQ(header.type(), static_cast<unsigned>(LogHeader::eLogTypeEntry));
        LogEntry entry;
        ASSERT_TRUE(entry.receive(channel, text, details)) << i;
        ASSERT_TRUE(entry.reindex(nullptr, nullptr));
        Quarn::Extent const received = entry.body();
        std::vector<unsigned> const ids(header.policyIds().begin(), header.policyIds().end());
        bool const same = header.sequence() == sequenceOf(i) && ids == policiesOf(i) &&
                          header.sourceMachine().string() == SOURCE && header.bodySize() == received.size() &&
                          entry.packetType() == kindOf(i) &&
                          QByteArray(received.data(), received.size()) == packedOf(i);
        if (!same && ++differences < 5)
            ADD_FAILURE() << "record " << i << " differs";
    }
    EXPECT_EQ(differences, 0u);
    Msg done(request.source(), QStringLiteral("RepTestDone"), XmlList());
    ASSERT_TRUE(done.send(true));

    ASSERT_TRUE(child.waitForFinished(WAIT_SECONDS * 1000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
}

// The sender of the test above; runs only when started by it.
TEST(LogEntryChild, DISABLED_Send)
{
    QByteArray const mode = qgetenv(CHILD_MODE);
    if (mode.isEmpty())
        GTEST_SKIP();
    int code = 9;
    if (Quarn::FixedPath::initialize()) {
        Context context(Context::eContextAttached, 0, QStringLiteral("Log Sender"), QStringLiteral("LogSender"), GROUP);
        code = context ? sendRecords(qgetenv(CHILD_COUNT).toUInt()) : 10;
    }
    std::fflush(stdout);
    ::_exit(code);
}
