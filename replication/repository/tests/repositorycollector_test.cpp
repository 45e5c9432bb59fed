// The repository collector makes each stream's sink of the right kind, on a
// store of the right case rule.

#include "storepathstest.h"

#include "replication/repository/manager.h"
#include "replication/repository/repositorycollector.h"
#include "replication/repository/repositoryexchange.h"
#include "replication/repository/repositoryposix.h"
#include "replication/repository/repositorywindows.h"

#include "replication/common/disrules.h"
#include "replication/common/loglist.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/machinename.h"
#include "baselibrary/sharedmemory.h"
#include "baselibrary/msg.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <memory>

namespace {

unsigned const RULE_SET = 3;

QString item(QString const& name, QString const& type, QString const& value)
{
    return QStringLiteral("<item name=\"%1\" argtype=\"single\"><value type=\"%2\">%3</value></item>")
        .arg(name, type, value);
}

QString listItem(QString const& name, QString const& content)
{
    return QStringLiteral("<item name=\"%1\" argtype=\"list\">%2</item>").arg(name, content);
}

QString xmlList(QString const& content)
{
    return QStringLiteral("<quarnxmllist>") + content + QStringLiteral("</quarnxmllist>");
}

QString policy(QString const& name, unsigned first, QString const& filterType)
{
    QString const operation =
        listItem(QStringLiteral("Replicate"),
                 item(QStringLiteral("OperationId"), QStringLiteral("uint32"), QString::number(first)) +
                     item(QStringLiteral("Name"), QStringLiteral("string"), QStringLiteral("op")) +
                     item(QStringLiteral("Retention"), QStringLiteral("string"), QStringLiteral("30 days")) +
                     item(QStringLiteral("RecoveryPointObjective"), QStringLiteral("string"), QStringLiteral("1 hour")) +
                     item(QStringLiteral("RecoveryTimeObjective"), QStringLiteral("string"), QStringLiteral("4 hours")));
    return listItem(QStringLiteral("Policy"),
                    item(QStringLiteral("Policy"), QStringLiteral("string"), name) +
                        item(QStringLiteral("FirstRule"), QStringLiteral("uint32"), QString::number(first)) +
                        item(QStringLiteral("RuleCount"), QStringLiteral("uint32"), QStringLiteral("2")) +
                        item(QStringLiteral("Mode"), QStringLiteral("string"), QStringLiteral("journaled")) +
                        item(QStringLiteral("FilterType"), QStringLiteral("string"), filterType) + operation);
}

QString replayStanza(unsigned replayId, unsigned osType, QString const& policyName, unsigned operation)
{
    return listItem(
        QStringLiteral("ReplayStream"),
        item(QStringLiteral("ReplayId"), QStringLiteral("uint32"), QString::number(replayId)) +
            item(QStringLiteral("NodeId"), QStringLiteral("uint32"), QStringLiteral("2")) +
            listItem(QStringLiteral("SourceMachine"),
                     item(QStringLiteral("Name"), QStringLiteral("string"), QStringLiteral("host%1@0001").arg(replayId)) +
                         item(QStringLiteral("OsType"), QStringLiteral("uint32"), QString::number(osType))) +
            listItem(QStringLiteral("Route"), item(QStringLiteral("Name"), QStringLiteral("string"),
                                                   Quarn::Context::address().machine().fullName())) +
            listItem(QStringLiteral("Policies"),
                     listItem(policyName, item(QStringLiteral("DataOp"), QStringLiteral("uint32"),
                                               QString::number(operation)))) +
            listItem(QStringLiteral("Repository"),
                     item(QStringLiteral("StoreName"), QStringLiteral("string"),
                          QStringLiteral("Store %1").arg(replayId)) +
                         item(QStringLiteral("Target"), QStringLiteral("string"),
                              QStringLiteral("/repo/%1").arg(replayId))));
}

bool writeFile(QString const& path, QString const& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content.toUtf8()) > 0 && file.flush();
}

class RepositoryCollectorTest : public StorePathsTest {
protected:
    void SetUp() override
    {
        StorePathsTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::runtime()));
        // The routes end at this context's machine.
        mpoContext = std::make_unique<Quarn::Context>(
            Quarn::MsgAddress(Quarn::MachineName(QStringLiteral("repo@0009")), 77u), Quarn::SharedMemoryId(),
            QStringLiteral("Collector Test"));
        msTrace += QStringLiteral("-collector");
        mpoTrace = std::make_unique<Quarn::Trace>();
        ASSERT_TRUE(mpoTrace->file(msTrace, 0, 0, Quarn::Trace::eTraceFileText));
        Quarn::Trace::setLevel(TraceNormal, unsigned(Quarn::eTraceApplication));
        QString const rules = Quarn::FixedPath::rules(RULE_SET);
        ASSERT_TRUE(QDir().mkpath(rules));
        ASSERT_TRUE(writeFile(rules + QStringLiteral("/policyrules.cfg"),
                              xmlList(policy(QStringLiteral("Docs"), 10, QStringLiteral("FileSystem")) +
                                      policy(QStringLiteral("Mail"), 20, QStringLiteral("Exchange")))));
        ASSERT_TRUE(writeFile(rules + QStringLiteral("/dispatcherrules.cfg"), xmlList(QString())));
        ASSERT_TRUE(writeFile(rules + QStringLiteral("/forwardrules.cfg"), xmlList(QString())));
        ASSERT_TRUE(writeFile(rules + QStringLiteral("/replayrules.cfg"),
                              xmlList(replayStanza(1, 1, QStringLiteral("Docs"), 10) +
                                      replayStanza(2, 1, QStringLiteral("Mail"), 20) +
                                      replayStanza(3, 3, QStringLiteral("Docs"), 10) +
                                      replayStanza(4, 2, QStringLiteral("Docs"), 10))));
    }

    void TearDown() override
    {
        mpoTrace.reset();
        mpoContext.reset();
        StorePathsTest::TearDown();
    }

    std::unique_ptr<Quarn::Context> mpoContext;
    std::unique_ptr<Quarn::Trace> mpoTrace;
};

TEST_F(RepositoryCollectorTest, EachStreamGetsTheSinkOfItsSourceOnAStoreOfItsCaseRule)
{
    DisRules const rules(RULE_SET);
    ASSERT_TRUE(rules.isValid()) << traceText().toStdString();
    auto manager = boost::make_shared<Manager>();
    Quarn::Msg source;
    source.set(QStringLiteral("Source"), QStringLiteral("hosta@0001"), Quarn::XmlList::eSetModify);
    RepositoryCollector collector(manager, source);

    auto make = [&](unsigned replayId) {
        ReplayStreamPtr const replay = rules.replayStream(replayId);
        EXPECT_TRUE(replay) << replayId;
        return replay ? collector.createDataSink(replay->name(), replay, boost::make_shared<LogList>())
                      : DataSinkPtr();
    };

    DataSinkPtr const windows = make(1);
    auto const* windowsSink = dynamic_cast<RepositoryWindows const*>(windows.get());
    ASSERT_NE(windowsSink, nullptr);
    EXPECT_EQ(windowsSink->caseSensitivity(), Qt::CaseInsensitive);
    EXPECT_EQ(windowsSink->separator(), QLatin1Char('\\'));
    EXPECT_FALSE(windowsSink->store()->caseSensitive());

    DataSinkPtr const exchange = make(2);
    auto const* exchangeSink = dynamic_cast<RepositoryExchange const*>(exchange.get());
    ASSERT_NE(exchangeSink, nullptr);
    EXPECT_EQ(exchangeSink->separator(), QLatin1Char('/'));

    // A Linux source: the Windows sink with "/" on a case-sensitive store.
    DataSinkPtr const linuxSource = make(3);
    auto const* linuxSink = dynamic_cast<RepositoryWindows const*>(linuxSource.get());
    ASSERT_NE(linuxSink, nullptr);
    EXPECT_EQ(dynamic_cast<RepositoryPosix const*>(linuxSource.get()), nullptr);
    EXPECT_EQ(linuxSink->caseSensitivity(), Qt::CaseSensitive);
    EXPECT_EQ(linuxSink->separator(), QLatin1Char('/'));
    EXPECT_TRUE(linuxSink->store()->caseSensitive());

    // No sink for a source of another kind.
    EXPECT_FALSE(make(4));
}

} // namespace
