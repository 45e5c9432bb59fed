// Two hubs on this machine, linked: the master's with its node manager and
// the real log keeper, and a second node's with its own node manager that
// knows the first as its master. Clients on both nodes write through
// Quarn::Log; their hubs' loggers hand the records to the master's log
// keeper, which numbers them in the order they come.

#include "logkeeper/tests/logkeepernode.h"

#include <gtest/gtest.h>

#include <QSet>

namespace {

QString const OTHER = QStringLiteral("hostlb@0002");
int const COUNT = 300;

Quarn::XmlList addresses(QString const& address)
{
    Quarn::XmlList list = HubNode::emptyList();
    list.set(QStringLiteral("Address"), address, Quarn::XmlList::eSetCreate);
    return list;
}

// The records of one client, by the number its text carries ("<prefix>
// record <i>"), in the index's order.
QList<IndexRecord> ofClient(QList<IndexRecord> const& all, QString const& prefix)
{
    return LogKeeperNode::holding(all, prefix + QStringLiteral(" record "));
}

// The client's records are 1 to COUNT, each once, from `machine`, and their
// sequence numbers rise with the client's own order.
::testing::AssertionResult inClientOrder(QList<IndexRecord> const& all, QString const& prefix, QString const& machine)
{
    QList<IndexRecord> const records = ofClient(all, prefix);
    if (records.size() != COUNT)
        return ::testing::AssertionFailure() << records.size() << " records of " << prefix.toStdString();
    unsigned long long previous = 0;
    for (qsizetype i = 0; i < records.size(); ++i) {
        IndexRecord const& record = records[i];
        QString const expected = QStringLiteral("%1 record %2").arg(prefix).arg(i + 1);
        if (record.value(LogFields::LOG) != expected)
            return ::testing::AssertionFailure()
                   << "record " << i << " is '" << record.value(LogFields::LOG).toStdString() << "'";
        if (record.value(LogFields::SOURCE) != machine)
            return ::testing::AssertionFailure() << "source " << record.value(LogFields::SOURCE).toStdString();
        unsigned long long const number = record.value(LogFields::SEQUENCE_NUMBER).toULongLong();
        if (number <= previous)
            return ::testing::AssertionFailure() << "number " << number << " after " << previous;
        previous = number;
    }
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(LogKeeperTwoHubsTest, RecordsOfBothNodesReachTheMastersKeeperInTheOrderReceived)
{
    LogKeeperNode master;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    HubNode other(OTHER, dir.path(), QByteArray(64, 'c'));
    master.node().reservePorts();
    other.reservePorts();

    // The master admits the node; the node knows the master and its address.
    Quarn::XmlList entry = HubNode::emptyList();
    entry.set(QStringLiteral("Name"), OTHER, Quarn::XmlList::eSetModify);
    entry.set(QStringLiteral("NetDetails"), addresses(other.address()), Quarn::XmlList::eSetModify);
    entry.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
    Quarn::XmlList machines = HubNode::emptyList();
    machines.set(QStringLiteral("Machine"), entry, Quarn::XmlList::eSetCreate);
    master.node().addConfig(QStringLiteral("nodewarden.cfg"), machines);
    Quarn::XmlList stanza = HubNode::emptyList();
    stanza.set(QStringLiteral("Master"), master.machine(), Quarn::XmlList::eSetModify);
    stanza.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
    stanza.set(QStringLiteral("MasterNetDetails"), addresses(master.node().address()), Quarn::XmlList::eSetModify);
    other.profile().set(QStringLiteral("Quarn"), stanza, Quarn::XmlList::eSetModify);
    other.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);

    ASSERT_TRUE(master.start());
    ASSERT_TRUE(master.node().waitForLinkListener(LogKeeperNode::WAIT_MS));
    ASSERT_TRUE(other.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
    ASSERT_TRUE(other.waitForLinkListener(LogKeeperNode::WAIT_MS));

    // One client on each node, writing at the same time.
    HubLineProgram beta;
    HubLineProgram alpha;
    QStringList const arguments{QStringLiteral("TwoHubs"), QStringLiteral("2"), QString(), QString::number(COUNT)};
    ASSERT_TRUE(other.attach(beta, QStringLiteral(QUARN_LOGWRITER_HELPER),
                             {QStringLiteral("BetaWriter"), arguments[0], arguments[1], QStringLiteral("beta"),
                              arguments[3]}));
    ASSERT_TRUE(master.node().attach(alpha, QStringLiteral(QUARN_LOGWRITER_HELPER),
                                     {QStringLiteral("AlphaWriter"), arguments[0], arguments[1],
                                      QStringLiteral("alpha"), arguments[3]}));
    QString const written = QStringLiteral("written %1").arg(COUNT);
    ASSERT_GE(beta.waitFor(written, LogKeeperNode::WAIT_MS), 0);
    ASSERT_GE(alpha.waitFor(written, LogKeeperNode::WAIT_MS), 0);

    ASSERT_TRUE(master.waitForRecords([](QList<IndexRecord> const& all) {
        return ofClient(all, QStringLiteral("alpha")).size() >= COUNT &&
               ofClient(all, QStringLiteral("beta")).size() >= COUNT;
    }));
    QList<IndexRecord> const all = master.records({LogFields::MASTER_DATE});
    EXPECT_TRUE(inClientOrder(all, QStringLiteral("alpha"), master.machine()));
    EXPECT_TRUE(inClientOrder(all, QStringLiteral("beta"), OTHER));

    // One numbering for both nodes: 1 to the highest, each once, the log
    // keeper's date never going back as the numbers rise.
    QSet<unsigned long long> seen;
    unsigned long long highest = 0;
    unsigned long long lastDate = 0;
    for (IndexRecord const& record : all) {
        unsigned long long const number = record.value(LogFields::SEQUENCE_NUMBER).toULongLong();
        EXPECT_FALSE(seen.contains(number)) << number;
        seen.insert(number);
        highest = std::max(highest, number);
        unsigned long long const date = record.value(LogFields::MASTER_DATE).toULongLong();
        EXPECT_GE(date, lastDate) << "record " << number;
        lastDate = date;
    }
    EXPECT_EQ(static_cast<unsigned long long>(seen.size()), highest);

    beta.finish(LogKeeperNode::WAIT_MS);
    alpha.finish(LogKeeperNode::WAIT_MS);
    other.stop();
}
