// The hub program's logger while the log keeper comes up: records written
// before, while and after the log keeper reports ready all reach it, once
// each and in the order they were written, without waiting for another
// reconnect of the log keeper.

#include "test/support/hubnode.h"
#include "test/support/logkeeperstandin.h"

#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllist.h"

#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using Quarn::XmlList;

namespace {

QString const MACHINE = QStringLiteral("logger@0005");

QString hexOf(XmlList const& body)
{
    return QString::fromLatin1(body.toBinary().toHex());
}

QString postCommand(QString const& message, XmlList const& body)
{
    return QStringLiteral("post %1 %2 %3").arg(static_cast<unsigned>(Quarn::MsgAddress::Logger)).arg(message,
                                                                                                   hexOf(body));
}

// The command that has the writer hand the hub's logger one record.
QString recordCommand(QString const& category, QString const& text)
{
    XmlList body;
    body.set(QStringLiteral("Category"), category, XmlList::eSetModify);
    body.set(QStringLiteral("Level"), 2, XmlList::eSetModify);
    body.set(QStringLiteral("Arg"), text, XmlList::eSetModify);
    return postCommand(QStringLiteral("LogKeeperLocalWriteLog"), body);
}

bool startsWith(QString const& line, QString const& prefix)
{
    return line.startsWith(prefix);
}

// A hub program with a stand-in node manager and a writer of records, both
// msg_helper contexts; the log keeper is started by the test.
class LoggerScene {
public:
    explicit LoggerScene(QString const& directory) : moNode(MACHINE, directory, QByteArray(64, 'l')) {}

    ~LoggerScene()
    {
        moWriter.finish(10000);
        moWarden.finish(10000);
        moNode.stop();
    }

    // Starts the hub, the stand-in node manager (once the logger has asked
    // it for the master's state) and the writer.
    bool start()
    {
        if (!moNode.startHub(QStringLiteral(QUARN_HUB_PROGRAM)) ||
            !moNode.attach(moWarden, QStringLiteral(QUARN_MSG_HELPER),
                           {QStringLiteral("--name"), QStringLiteral("NodeWarden"), QStringLiteral("--group"),
                            QStringLiteral("NodeWarden"), QStringLiteral("--ready")}))
            return false;
        if (moWarden.waitFor([](QString const& line) {
                return startsWith(line, QStringLiteral("got NodeMgrRegisterNotifyMasterStatePost "));
            }) < 0)
            return false;
        return moNode.attach(moWriter, QStringLiteral(QUARN_MSG_HELPER)) &&
               moWriter.waitFor([](QString const& line) { return startsWith(line, QStringLiteral("attached ")); }) >=
                   0;
    }

    // The stand-in node manager names this machine its own master.
    void nameMaster()
    {
        XmlList state;
        state.set(QStringLiteral("State"), QStringLiteral("Connected"), XmlList::eSetModify);
        state.set(QStringLiteral("Master"), MACHINE, XmlList::eSetModify);
        moWarden.command(postCommand(QStringLiteral("NodeMgrMasterStatePost"), state));
    }

    // Hands the writer `count` records more of the category; their texts
    // count up over the scene.
    void write(QString const& category, int count)
    {
        for (int i = 0; i < count; ++i) {
            QString const text = QStringLiteral("record %1").arg(mtWritten.size());
            mtWritten.append(text);
            moWriter.command(recordCommand(category, text));
        }
    }

    QStringList const& written() const { return mtWritten; }
    HubNode& node() { return moNode; }
    HubLineProgram& writer() { return moWriter; }

private:
    HubNode moNode;
    HubLineProgram moWarden;
    HubLineProgram moWriter;
    QStringList mtWritten;
};

} // namespace

TEST(HubLoggerHandoverTest, RecordsAroundTheLogKeepersReadyAllArriveOnceAndInOrder)
{
    // The writer takes its commands as they come, so records handed to it
    // just before the log keeper starts reach the logger before, while and
    // after the log keeper's ready notice: some are buffered and replayed,
    // the rest handed on at once.
    struct Case {
        char const* name;
        bool masterFirst;  // the master is named before the log keeper starts (else just after)
        int before;        // records handed to the writer before the log keeper starts
        int after;         // records handed to it once the log keeper is attached
    };
    Case const cases[] = {
        {"one record, log keeper awaited", true, 1, 0},
        {"a few on either side, log keeper awaited", true, 20, 20},
        {"a burst, log keeper awaited", true, 2000, 50},
        {"one record, master named late", false, 1, 0},
        {"a burst, master named late", false, 300, 300},
    };
    for (Case const& shape : cases) {
        SCOPED_TRACE(shape.name);
        QTemporaryDir directory;
        ASSERT_TRUE(directory.isValid());
        LoggerScene scene(directory.path());
        ASSERT_TRUE(scene.start());
        QString const category = QStringLiteral("Handover");
        if (shape.masterFirst)
            scene.nameMaster();
        scene.write(category, shape.before);
        LogKeeperStandIn keeper;
        ASSERT_TRUE(keeper.start(scene.node(), QStringLiteral(QUARN_MSG_HELPER)));
        if (!shape.masterFirst)
            scene.nameMaster();
        scene.write(category, shape.after);
        // One record at the end, from the same writer: once it is in, every
        // record before it must be too. The burst's replay on a loaded
        // machine takes a while: the stand-in's own bound holds.
        QString const last = QStringLiteral("all written");
        scene.writer().command(recordCommand(QString::fromLatin1(LogKeeperStandIn::MARKER_CATEGORY), last));
        ASSERT_TRUE(keeper.waitForMarker(last)) << keeper.transcript();
        QStringList received;
        for (LogEntryS const& entry : keeper.entries(category))
            received.append(entry.msText);
        EXPECT_EQ(received, scene.written());
        keeper.stop();
    }
}
