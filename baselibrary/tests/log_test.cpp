#include "baselibrary/log.h"

#include "baselibrary/context.h"
#include "baselibrary/datasize.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/tests/testhub.h"
#include "baselibrary/threadcomms.h"
#include "baselibrary/xmllist.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QTime>

#include <string>
#include <thread>

using namespace Quarn;

namespace {

QString text(XmlList const& list, QString const& name)
{
    QString value;
    return list.get(value, name) ? value : QStringLiteral("<missing>");
}

bool has(XmlList const& list, QString const& name)
{
    return !list.first(name).isNull();
}

Log started(QString const& format)
{
    Log log;
    log.initialiseMessage(QStringLiteral("Test"), eLogLevelInformation, Log::Attributes());
    log << format;
    return log;
}

} // namespace

TEST(LogTest, BuildNumberCarriesVersionAndReleaseTag)
{
    EXPECT_EQ(Log::buildNumber(), QStringLiteral("002.02.11698 RC0610"));
}

TEST(LogTest, AuthorizedNodeEntryHoldsTheNodeNameOnly)
{
    Log::Attributes attributes;
    Log::addTagToList(attributes, QStringLiteral("Node"), QStringLiteral("alpha@1234"));
    Log log;
    log.initialiseMessage(QStringLiteral("NodeWarden"), eLogLevelInformation, attributes)
        << "Authorized node %1m" << MachineName(QStringLiteral("alpha@1234"));
    XmlList const& entry = log.entry();
    EXPECT_EQ(text(entry, QStringLiteral("Category")), QStringLiteral("NodeWarden"));
    unsigned int level = 0;
    EXPECT_TRUE(entry.get(level, QStringLiteral("Level")));
    EXPECT_EQ(level, 2u);
    EXPECT_EQ(text(entry, QStringLiteral("BuildNumber")), Log::buildNumber());
    EXPECT_EQ(text(entry, QStringLiteral("LogTagNode")), QStringLiteral("alpha@1234"));
    EXPECT_EQ(text(entry, QStringLiteral("Arg")), QStringLiteral("Authorized node %1m"));
    EXPECT_EQ(text(entry, QStringLiteral("%1m")), QStringLiteral("alpha"));
}

TEST(LogTest, MalformedTextAdvancesTheCounterExceptAsAStringReference)
{
    Log log;
    log.initialiseMessage(QStringLiteral("Test"), eLogLevelWarning, Log::Attributes());
    log << "Bad %%% text" << "%1s ok";
    // The characters took number 0: "%1s ok" is a value with no key in any text.
    EXPECT_FALSE(has(log.entry(), QStringLiteral("Arg")));

    log.initialiseMessage(QStringLiteral("Test"), eLogLevelWarning, Log::Attributes());
    log << QStringLiteral("Bad %%% text") << QStringLiteral("Good %1s");
    EXPECT_EQ(text(log.entry(), QStringLiteral("Arg")), QStringLiteral("Good %1s"));
    log << QStringLiteral("value");
    EXPECT_EQ(text(log.entry(), QStringLiteral("%1s")), QStringLiteral("value"));
}

TEST(LogTest, ValuesBeforeAnyTextAreRefusedWithoutTakingANumber)
{
    Log log;
    log.initialiseMessage(QStringLiteral("Test"), eLogLevelWarning, Log::Attributes());
    log << 5 << MachineName(QStringLiteral("beta@1")) << "Count %1i" << 7;
    EXPECT_EQ(text(log.entry(), QStringLiteral("%1i")), QStringLiteral("7"));
    EXPECT_FALSE(has(log.entry(), QStringLiteral("%1m")));
}

TEST(LogTest, ValueWithoutItsKeyIsDroppedAndTakesItsNumber)
{
    Log log = started(QStringLiteral("%1s and %2s"));
    log << "one" << "two" << "three" << QStringLiteral("four");
    EXPECT_EQ(text(log.entry(), QStringLiteral("%1s")), QStringLiteral("one"));
    EXPECT_EQ(text(log.entry(), QStringLiteral("%2s")), QStringLiteral("two"));
    EXPECT_FALSE(has(log.entry(), QStringLiteral("%3s")));

    // A refused string reference keeps its number for the next value.
    Log byReference = started(QStringLiteral("%2i only"));
    byReference << QStringLiteral("refused") << 9;
    EXPECT_FALSE(has(byReference.entry(), QStringLiteral("%1s")));
    EXPECT_FALSE(has(byReference.entry(), QStringLiteral("%1i")));
    byReference << QStringLiteral("refused again") << 9;
    EXPECT_EQ(text(byReference.entry(), QStringLiteral("%2i")), QStringLiteral("9"));
}

TEST(LogTest, DoubleQuotesBecomeApostrophes)
{
    Log log;
    log.initialiseMessage(QStringLiteral("Test"), eLogLevelWarning, Log::Attributes());
    QString const pointed = QStringLiteral("p\"q");
    log << "File \"%1s\" %2s %3s %4s" << QByteArray("a\"b") << std::string("c\"d") << &pointed
        << QStringLiteral("e\"f");
    EXPECT_EQ(text(log.entry(), QStringLiteral("Arg")), QStringLiteral("File '%1s' %2s %3s %4s"));
    EXPECT_EQ(text(log.entry(), QStringLiteral("%1s")), QStringLiteral("a'b"));
    EXPECT_EQ(text(log.entry(), QStringLiteral("%2s")), QStringLiteral("c'd"));
    EXPECT_EQ(text(log.entry(), QStringLiteral("%3s")), QStringLiteral("p'q"));
    EXPECT_EQ(text(log.entry(), QStringLiteral("%4s")), QStringLiteral("e'f"));
}

TEST(LogTest, TypedValuesTakeTheirLettersAndTexts)
{
    Log log = started(QStringLiteral("%1i %2i %3l %4l %5b %6d %7t %8h %9p %10c"));
    log << -3 << 4u << -5LL << 6ULL << true << QDate(2010, 8, 5) << QTime(13, 4, 5)
        << Html(QStringLiteral("<b>x</b>")) << PlainText(QStringLiteral("plain"))
        << DataSize(2048, eSizePrefixKilo);
    XmlList const& entry = log.entry();
    EXPECT_EQ(text(entry, QStringLiteral("%1i")), QStringLiteral("-3"));
    EXPECT_EQ(text(entry, QStringLiteral("%2i")), QStringLiteral("4"));
    EXPECT_EQ(text(entry, QStringLiteral("%3l")), QStringLiteral("-5"));
    EXPECT_EQ(text(entry, QStringLiteral("%4l")), QStringLiteral("6"));
    EXPECT_EQ(text(entry, QStringLiteral("%5b")), QStringLiteral("true"));
    EXPECT_EQ(text(entry, QStringLiteral("%6d")), QStringLiteral("2010-08-05"));
    EXPECT_EQ(text(entry, QStringLiteral("%7t")), QStringLiteral("13:04:05"));
    EXPECT_EQ(text(entry, QStringLiteral("%8h")), QStringLiteral("<b>x</b>"));
    EXPECT_EQ(text(entry, QStringLiteral("%9p")), QStringLiteral("plain"));
    XmlList size;
    ASSERT_TRUE(entry.get(size, QStringLiteral("%10c")));
    unsigned long long bytes = 0;
    int prefix = -1;
    EXPECT_TRUE(size.get(bytes, QStringLiteral("DataSize")));
    EXPECT_TRUE(size.get(prefix, QStringLiteral("DataSizePrfix")));
    EXPECT_EQ(bytes, 2048u);
    EXPECT_EQ(prefix, 3);

    Log falseValue = started(QStringLiteral("%1b"));
    falseValue << false;
    EXPECT_EQ(text(falseValue.entry(), QStringLiteral("%1b")), QStringLiteral("false"));
}

TEST(LogTest, EmptyPlainTextIsDroppedButTakesItsNumber)
{
    Log log = started(QStringLiteral("%1p then %2s"));
    log << PlainText() << "second";
    EXPECT_FALSE(has(log.entry(), QStringLiteral("%1p")));
    EXPECT_EQ(text(log.entry(), QStringLiteral("%2s")), QStringLiteral("second"));
}

TEST(LogTest, StartedStateEntry)
{
    Log log;
    log.initialiseStateLogging(QStringLiteral("Process"), QStringLiteral("Scheduler"), eLogProcessStarted);
    XmlList const& entry = log.entry();
    EXPECT_EQ(text(entry, QStringLiteral("LogTagProcessName")), QStringLiteral("Scheduler"));
    EXPECT_EQ(text(entry, QStringLiteral("LogTagProcessState")), QStringLiteral("Started"));
    unsigned int level = 0;
    EXPECT_TRUE(entry.get(level, QStringLiteral("Level")));
    EXPECT_EQ(level, 1u);
    EXPECT_EQ(text(entry, QStringLiteral("Arg")), QStringLiteral("%1s has started"));
    EXPECT_EQ(text(entry, QStringLiteral("%1s")), QStringLiteral("Scheduler"));

    Log other;
    other.initialiseStateLogging(QStringLiteral("Process"), QStringLiteral("X"), static_cast<LogProcessStateE>(9));
    EXPECT_FALSE(has(other.entry(), QStringLiteral("Arg")));
    EXPECT_FALSE(has(other.entry(), QStringLiteral("LogTagProcessState")));
}

TEST(LogTest, WithoutMessagingTheEntryIsKept)
{
    Log log = started(QStringLiteral("Kept %1i"));
    log << 1;
    log.sendMessage();
    EXPECT_EQ(text(log.entry(), QStringLiteral("%1i")), QStringLiteral("1"));
}

// A worker's entry travels to its creator, which forwards it to its own
// logging address: the hub's logger.
class LogProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mEnvironment.isValid());
        ASSERT_TRUE(mHub.isValid());
        mEnvironment.usePort(mHub.port());
    }

    QuarnTest::HubEnvironment mEnvironment;
    QuarnTest::TestHub mHub{QuarnTest::HubEnvironment::SECRET};
};

TEST_F(LogProxyTest, WorkerEntryIsProxiedThroughItsCreator)
{
    Context context(Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Creator"));
    ASSERT_TRUE(context);
    ASSERT_NE(Context::logging(), nullptr);
    ThreadComms comms(QStringLiteral("Logger worker"));
    std::thread worker([comms]() mutable {
        Context own(Context::eContextStandalone, 0, QStringLiteral("Worker"));
        Log* const log = Context::logging();
        ASSERT_NE(log, nullptr);
        // Not yet connected: no logging address, the entry stays.
        log->initialiseMessage(QStringLiteral("Worker"), eLogLevelFailure, Log::Attributes()) << "Early";
        log->sendMessage();
        EXPECT_TRUE(has(log->entry(), QStringLiteral("Arg")));

        ASSERT_TRUE(comms.connect(Log::eProxyThroughParent));
        Log::Attributes attributes;
        Log::addTagToList(attributes, QStringLiteral("Node"), QStringLiteral("alpha@1234"));
        log->initialiseMessage(QStringLiteral("NodeWarden"), eLogLevelInformation, attributes)
            << "Authorized node %1m" << MachineName(QStringLiteral("alpha@1234"));
        log->sendMessage();
        EXPECT_FALSE(has(log->entry(), QStringLiteral("Arg")));
        // Without a text nothing is sent.
        log->sendMessage();
        EXPECT_TRUE(comms.disconnect());
    });
    worker.join();
    Msg const disconnected = Msg::wait(QStringLiteral("MsgDisconnectedPost"), 10);
    EXPECT_EQ(disconnected.getCookie(), QStringLiteral("Logger worker"));
    Msg::flush();

    QuarnTest::TestHub::Received received;
    ASSERT_TRUE(mHub.next(received, 10000));
    EXPECT_EQ(received.name, QStringLiteral("LogKeeperLocalWriteLog"));
    EXPECT_EQ(received.destination.type(), eAddressAttached);
    XmlList const& body = received.body;
    EXPECT_EQ(body.size(), 6u);
    EXPECT_EQ(text(body, QStringLiteral("Category")), QStringLiteral("NodeWarden"));
    unsigned int level = 0;
    EXPECT_TRUE(body.get(level, QStringLiteral("Level")));
    EXPECT_EQ(level, 2u);
    EXPECT_EQ(text(body, QStringLiteral("BuildNumber")), QStringLiteral("002.02.11698 RC0610"));
    EXPECT_EQ(text(body, QStringLiteral("LogTagNode")), QStringLiteral("alpha@1234"));
    EXPECT_EQ(text(body, QStringLiteral("Arg")), QStringLiteral("Authorized node %1m"));
    EXPECT_EQ(text(body, QStringLiteral("%1m")), QStringLiteral("alpha"));
    EXPECT_FALSE(mHub.next(received, 0));
}
