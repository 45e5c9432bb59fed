#include "logkeeper/logcomposer.h"
#include "logkeeper/logfields.h"
#include "logkeeper/recordqueue.h"

#include "baselibrary/buffer.h"
#include "baselibrary/context.h"
#include "baselibrary/machinename.h"
#include "baselibrary/tests/lucenetest.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using Quarn::XmlList;

// The master date is the one value of a composed record that comes from the
// clock; the golden forms stand "DDDDDDDDDD" in its place.
QByteArray const DATE_MARK("DDDDDDDDDD");

// One fixed record as a hub's logger forwards it: a quote, a backslash and a
// two-byte character in its text, a level of 4.
class GoldenRecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        XmlList body;
        body.set(QStringLiteral("Category"), QStringLiteral("Disk"), XmlList::eSetCreate);
        body.set(QStringLiteral("Level"), 4u, XmlList::eSetCreate);
        body.set(QStringLiteral("Arg"), QStringLiteral("Say \"hi\" \\ %1m"), XmlList::eSetCreate);
        body.set(QStringLiteral("%1m"), QString::fromUtf8("\xc3\xa9"), XmlList::eSetCreate);
        body.set(QStringLiteral("Source"), QStringLiteral("node1@m1"), XmlList::eSetCreate);
        body.set(QStringLiteral("LocalDate"), 1700000000u, XmlList::eSetCreate);
        composer.sequence(6);
        record = composer.writeLog(body, Quarn::MsgAddress(Quarn::MachineName(QStringLiteral("node1@m1")),
                                                           QStringLiteral("HubLogger"), QString()));
        date = record.row.value(nullptr, QStringLiteral("MasterDate")).toUtf8();
        ASSERT_EQ(date.size(), DATE_MARK.size());
    }

    // bytes with the record's master date, found exactly once, marked.
    QByteArray marked(QByteArray bytes) const
    {
        EXPECT_EQ(bytes.count(date), 1) << bytes.toStdString();
        return bytes.replace(date, DATE_MARK);
    }

    QTemporaryDir dir;
    LogComposer composer{dir.path()};
    LogComposer::Record record;
    QByteArray date;
};

// The clauses of the add command handed to the search server, as UTF-8.
TEST_F(GoldenRecordTest, AddCommandBytes)
{
    QByteArray const golden(",Fd(\"SequenceNumber\",\"7\"),Fd(\"MasterDate\",\"DDDDDDDDDD\"),"
                            "Fd(\"Category\",\"Disk\"),Fd(\"Level\",\"04\"),Fd(\"Source\",\"node1@m1\"),"
                            "Fd(\"LocalDate\",\"1700000000\"),Fd(\"Immutable\",\"0\"),Fd(\"Acked\",\"0\"),"
                            "Fd(\"Log\",\"Say \\\"hi\\\" \\\\ '\xc3\xa9'\"),Fd(\"Attachments\",\"0\"),"
                            "Fd(\"TokenInfo\",\"%1m:11:3\")");
    Quarn::LuceneComm::Command const& command = record.request.command();
    EXPECT_EQ(command.returnClause(), QString());
    EXPECT_EQ(marked((command.clauseList() + command.returnClause()).toUtf8()), golden);
}

// The live row as readers and the notification handler receive it: one
// result, its field count, then each name and value with a little-endian
// length word before its UTF-8 bytes.
TEST_F(GoldenRecordTest, PackedLiveRowBytes)
{
    static char const bytes[] = "\x01\x00\x00\x00"
                                "\x0b\x00\x00\x00"
                                "\x0e\x00\x00\x00SequenceNumber\x01\x00\x00\x00"
                                "7"
                                "\x0a\x00\x00\x00MasterDate\x0a\x00\x00\x00"
                                "DDDDDDDDDD"
                                "\x08\x00\x00\x00"
                                "Category\x04\x00\x00\x00"
                                "Disk"
                                "\x05\x00\x00\x00Level\x01\x00\x00\x00"
                                "4"
                                "\x06\x00\x00\x00Source\x08\x00\x00\x00node1@m1"
                                "\x09\x00\x00\x00LocalDate\x0a\x00\x00\x00"
                                "1700000000"
                                "\x09\x00\x00\x00Immutable\x01\x00\x00\x00"
                                "0"
                                "\x05\x00\x00\x00"
                                "Acked\x01\x00\x00\x00"
                                "0"
                                "\x03\x00\x00\x00Log\x0f\x00\x00\x00Say \"hi\" \\ '\xc3\xa9'"
                                "\x0b\x00\x00\x00"
                                "Attachments\x01\x00\x00\x00"
                                "0"
                                "\x09\x00\x00\x00TokenInfo\x08\x00\x00\x00%1m:11:3";
    QByteArray const golden(bytes, sizeof bytes - 1);
    Quarn::Results live;
    live.add(record.row);
    boost::shared_ptr<Quarn::Buffer> const packed = live.pack();
    ASSERT_TRUE(packed);
    QByteArray const sent(reinterpret_cast<char const*>(packed->data()), static_cast<qsizetype>(packed->size()));
    EXPECT_EQ(marked(sent).toHex(' ').toStdString(), golden.toHex(' ').toStdString());

    // What a reader sends on is the same bytes.
    Quarn::Results forwarded;
    ASSERT_TRUE(forwarded.unpack(packed));
    boost::shared_ptr<Quarn::Buffer> const again = forwarded.pack();
    ASSERT_TRUE(again);
    EXPECT_EQ(QByteArray(reinterpret_cast<char const*>(again->data()), static_cast<qsizetype>(again->size())), sent);
}

// A stand-in for the search server on a loopback port: it writes the test
// token to the port's token file, keeps every command as it arrived (a
// command ends at a ";" outside quotes) and answers each with success. It
// serves one connection at a time on a thread of its own; the mutex guards
// the commands kept.
class RecordingServer {
public:
    RecordingServer()
        : moListener(QStringLiteral("recording"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 4),
          mbTokenWritten(QuarnTest::writeTokenFile(Quarn::SpawnLucene::tokenPath(port()))),
          moThread([this] { run(); })
    {
    }

    ~RecordingServer()
    {
        mbStop = true;
        moThread.join();
    }

    bool tokenWritten() const { return mbTokenWritten; }
    unsigned int port() const { return moListener.localAddress().getPort(); }

    // The commands kept once at least count have come (10 s at most).
    QList<QByteArray> waitFor(qsizetype count)
    {
        std::unique_lock<std::mutex> lock(moMutex);
        moCondition.wait_for(lock, std::chrono::seconds(10), [&] { return mtCommands.size() >= count; });
        return mtCommands;
    }

private:
    void run()
    {
        while (!mbStop) {
            boost::shared_ptr<Quarn::TCPSocketData> connection = moListener.accept(QStringLiteral("served"), 100);
            if (connection)
                serve(*connection);
        }
    }

    void serve(Quarn::TCPSocketData& connection)
    {
        QByteArray held;
        bool quoted = false;
        qsizetype scanned = 0;
        while (!mbStop) {
            Quarn::TCPSocketSelect select;
            select.set(connection, Quarn::TCPSocketSelect::eSelectRead);
            if (select.wait(100) != Quarn::eTCPErrorNone)
                continue;
            char chunk[8192];
            unsigned int const got = connection.recv(chunk, sizeof(chunk));
            if (got == 0) {
                if (connection.lastError() == Quarn::eTCPErrorWouldBlock)
                    continue;
                return;
            }
            held.append(chunk, got);
            for (; scanned < held.size(); ++scanned) {
                char const c = held[scanned];
                if (quoted) {
                    if (c == '\\')
                        ++scanned;
                    else if (c == '"')
                        quoted = false;
                } else if (c == '"') {
                    quoted = true;
                } else if (c == ';') {
                    QByteArray const command = held.left(scanned + 1);
                    held.remove(0, scanned + 1);
                    scanned = -1;
                    // The challenge is random: it is kept as the tests
                    // write it, and answered with the token's proof.
                    bool const challenge = !QuarnTest::challengeOf(command).isEmpty();
                    {
                        std::lock_guard<std::mutex> lock(moMutex);
                        mtCommands.append(challenge ? QuarnTest::challengeRecord(mtCommands.size() + 1) : command);
                    }
                    moCondition.notify_all();
                    qsizetype const open = command.indexOf("(Seq(\"");
                    qsizetype const close = command.indexOf("\")", open);
                    QuarnTest::sendAll(connection, challenge ? QuarnTest::proofReply(command)
                                                             : command.left(close + 2) + ",St(\"T\"));");
                    if (command.startsWith("Close(") || command.startsWith("Quit("))
                        return;
                }
            }
        }
    }

    Quarn::TCPSocketListen moListener;
    bool mbTokenWritten;
    std::mutex moMutex;
    std::condition_variable moCondition;
    QList<QByteArray> mtCommands;
    std::atomic<bool> mbStop{false};
    std::thread moThread;
};

class Never : public Quarn::MsgCondition {
};

} // namespace

// The whole exchange by which the fixed record reaches the index, as the
// search server receives it: the record goes through the durable queue and
// is written as the writer writes it (select, add, commit), over a connection
// that opens with the token and the log's field options.
TEST_F(GoldenRecordTest, WholeAddCommandAsTheServerReceivesIt)
{
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    RecordingServer server;
    ASSERT_TRUE(server.tokenWritten());

    RecordQueue queue(dir.path());
    ASSERT_TRUE(queue.open());
    ASSERT_TRUE(queue.put(7, record.request));
    RecordQueue::Entry entry;
    ASSERT_EQ(queue.take(entry), RecordQueue::eTaken);

    QString const index = QStringLiteral("/saves/logkeeper/LogMessageIndex/");
    Quarn::LuceneComm::Command writeSelect(LogFields::options());
    writeSelect.addIndexList(Quarn::LuceneComm::OPEN_CREATE, QStringList{index});
    Quarn::LuceneComm::Command searchSelect(LogFields::options());
    searchSelect.addIndexList(Quarn::LuceneComm::OPEN_SEARCH, QStringList{index});
    Never never;
    Quarn::LuceneComm comm;
    ASSERT_TRUE(comm.connect(never, LogFields::options(), server.port(), false));
    QString reason;
    bool selected = false;
    EXPECT_EQ(RecordQueue::write(comm, never, writeSelect, searchSelect, entry, false, reason, selected),
              RecordQueue::eWritten);
    EXPECT_FALSE(selected);
    EXPECT_TRUE(queue.release());
    comm.disconnect(false);

    QList<QByteArray> const expected = {
        QuarnTest::challengeRecord(1),
        QuarnTest::tokenCommand(2),
        QByteArray("FO(Seq(\"3\"),De(\"A3\"));"),
        QByteArray("IO(Seq(\"4\"),In(C,\"/saves/logkeeper/LogMessageIndex/\"));"),
        QByteArray("IA(Seq(\"5\"),Fd(\"SequenceNumber\",\"7\"),Fd(\"MasterDate\",\"DDDDDDDDDD\"),"
                   "Fd(\"Category\",\"Disk\"),Fd(\"Level\",\"04\"),Fd(\"Source\",\"node1@m1\"),"
                   "Fd(\"LocalDate\",\"1700000000\"),Fd(\"Immutable\",\"0\"),Fd(\"Acked\",\"0\"),"
                   "Fd(\"Log\",\"Say \\\"hi\\\" \\\\ '\xc3\xa9'\"),Fd(\"Attachments\",\"0\"),"
                   "Fd(\"TokenInfo\",\"%1m:11:3\"));"),
        QByteArray("IC(Seq(\"6\"));"),
        QByteArray("Close(Seq(\"7\"));"),
    };
    QList<QByteArray> received = server.waitFor(expected.size());
    ASSERT_EQ(received.size(), expected.size()) << QByteArrayList(received).join('\n').toStdString();
    received[4] = marked(received[4]);
    // The field options, one clause a field, come in no fixed order (the
    // server reads them as a set): they are compared as sorted clauses.
    QByteArrayList fields = received[2].mid(0, received[2].size() - 2).split(')');
    ASSERT_GE(fields.size(), 2);
    // The code and sequence, then the default: two statements, as the order
    // in which the operands of one expression are evaluated is unspecified.
    QByteArray const code = fields.takeFirst();
    QByteArray const defaults = fields.takeFirst();
    received[2] = code + ")" + defaults + "));";
    fields.removeAll(QByteArray());
    std::sort(fields.begin(), fields.end());
    QByteArrayList const goldenFields{
                  ",Fd(\"Acked\",\"A1V5\"",
                  ",Fd(\"Attachments\",\"A1V5\"",
                  ",Fd(\"BuildNumber\"",
                  ",Fd(\"Category\",\"A2\"",
                  ",Fd(\"ContextFileList\"",
                  ",Fd(\"ErrorClear\",\"A4\"",
                  ",Fd(\"Historical\",\"V5\"",
                  ",Fd(\"Immutable\",\"A1V5\"",
                  ",Fd(\"Level\",\"A1V4\"",
                  ",Fd(\"LocalDate\",\"A1V3N\"",
                  ",Fd(\"Log\",\"A4\"",
                  ",Fd(\"LogTagAuditFileLocation\",\"A8\"",
                  ",Fd(\"LogTagAuditFileLocationElements\",\"A6U\"",
                  ",Fd(\"LogTagAuditNewFileLocation\",\"A8\"",
                  ",Fd(\"LogTagAuditNewFileLocationElements\",\"A6U\"",
                  ",Fd(\"LogTagAuditOpTime\",\"A1V3N\"",
                  ",Fd(\"LogTagAuditProcess\",\"A2\"",
                  ",Fd(\"LogTagAuditUserAction\",\"A2\"",
                  ",Fd(\"LogTagAuditUserName\",\"A4\"",
                  ",Fd(\"LogTagGroupAction\",\"A1\"",
                  ",Fd(\"LogTagGroupName\",\"A2\"",
                  ",Fd(\"LogTagGroupNode\",\"A1\"",
                  ",Fd(\"LogTagImmutable\",\"A1V5\"",
                  ",Fd(\"LogTagProcessName\",\"A2\"",
                  ",Fd(\"LogTagProcessState\",\"A1\"",
                  ",Fd(\"LogTagProxyStoreAction\",\"A1V4\"",
                  ",Fd(\"LogTagProxyStoreMachine\",\"A1\"",
                  ",Fd(\"LogTagProxyStoreProcName\",\"A4\"",
                  ",Fd(\"LogTagRestoreInstigator\",\"A4\"",
                  ",Fd(\"MasterDate\",\"A1V3N\"",
                  ",Fd(\"SequenceNumber\",\"A1V2N\"",
                  ",Fd(\"Source\",\"A1\"",
                  ",Fd(\"TokenInfo\"",
    };
    EXPECT_EQ(fields.join(')').toStdString(), goldenFields.join(')').toStdString());
    for (qsizetype i = 0; i < expected.size(); ++i)
        EXPECT_EQ(received[i].toStdString(), expected[i].toStdString()) << "command " << i;
}
