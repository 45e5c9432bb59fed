// What the service bears from a local program that means it harm: slow and
// many connections, floods of refused requests, guessed passwords, weak TLS
// suites; and its log's turning over.

#include "quarncloud/accounts.h"
#include "quarncloud/tests/quarncloudtest.h"

#include "replication/catalogstore/webservice/cloudcodes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace quarncloudtest;

namespace {

unsigned const NOBODY = 65534;

// A service over a fresh root with the one account.
struct Fixture {
    QTemporaryDir dir;
    bool ready = false;
    Fixture()
    {
        ready = dir.isValid() && QDir().mkpath(dir.filePath(QStringLiteral("root"))) && addAccount(dir);
    }
};

// The refusal lines of a log: "<time> N request(s) refused from <peer>[ in S s]: reason (n), ...".
struct RefusalLine {
    QString peer;
    qint64 count = 0;
};

QList<RefusalLine> refusalLines(QList<QByteArray> const& lines)
{
    QRegularExpression const shape(QStringLiteral("^\\S+ (\\d+) requests? refused from (.+?)( in \\d+ s)?: (.*)$"));
    QList<RefusalLine> found;
    for (QByteArray const& line : lines) {
        QRegularExpressionMatch const match = shape.match(QString::fromUtf8(line));
        if (match.hasMatch())
            found.append({match.captured(2), match.captured(1).toLongLong()});
    }
    return found;
}

} // namespace

// Only TLS 1.3 and TLS 1.2 with ECDHE and authenticated encryption: static
// RSA key exchange, CBC with SHA-1 or SHA-2, finite-field DHE and TLS 1.1 are
// not offered, so a client asking for them gets no handshake.
TEST(QuarnCloudLimits, OffersOnlyTls13AndEcdheAeadSuites)
{
    Fixture fixture;
    ASSERT_TRUE(fixture.ready);
    ASSERT_TRUE(makeCertificate(fixture.dir.path()));
    Service service(fixture.dir, QStringLiteral("tls"),
                    {QStringLiteral("--cert"), fixture.dir.filePath(QStringLiteral("cert.pem")), QStringLiteral("--key"),
                     fixture.dir.filePath(QStringLiteral("key.pem"))});
    ASSERT_NE(service.port(), 0);
    struct Row {
        QStringList options;
        bool shakes;
    };
    Row const rows[] = {
        {{QStringLiteral("-tls1_3")}, true},
        {{QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), QStringLiteral("ECDHE-RSA-AES128-GCM-SHA256")}, true},
        {{QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), QStringLiteral("ECDHE-RSA-AES256-GCM-SHA384")}, true},
        {{QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), QStringLiteral("ECDHE-RSA-CHACHA20-POLY1305")}, true},
        {{QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), QStringLiteral("AES128-SHA")}, false},
        {{QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), QStringLiteral("AES256-GCM-SHA384")}, false},
        {{QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), QStringLiteral("ECDHE-RSA-AES128-SHA")}, false},
        {{QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), QStringLiteral("ECDHE-RSA-AES256-SHA384")}, false},
        {{QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), QStringLiteral("DHE-RSA-AES128-GCM-SHA256")}, false},
        {{QStringLiteral("-tls1_1"), QStringLiteral("-cipher"), QStringLiteral("ALL:@SECLEVEL=0")}, false},
    };
    for (Row const& row : rows) {
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start(QStringLiteral("openssl"),
                     QStringList{QStringLiteral("s_client"), QStringLiteral("-connect"),
                                 QStringLiteral("127.0.0.1:%1").arg(service.port())} +
                         row.options);
        client.closeWriteChannel();
        ASSERT_TRUE(client.waitForFinished(60000));
        QByteArray const said = client.readAll();
        bool const shook = client.exitCode() == 0 && !said.contains("Cipher is (NONE)");
        EXPECT_EQ(shook, row.shakes) << row.options.join(u' ').toStdString() << "\n" << said.right(600).toStdString();
    }
}

// 300 connections of another user, opened by four processes, that each send
// a byte of a request head now and then and come back as soon as they are
// closed, so that the service refuses tens of thousands of connections a
// second: that user holds no more than its share of the places, none of its
// connections outlives the head's deadline, and root's log-ins succeed all
// the while.
TEST(QuarnCloudLimits, TricklingConnectionsOfAnotherUserLeaveTheLogInItsPlace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the trickling client must run as another user";
    Fixture fixture;
    ASSERT_TRUE(fixture.ready);
    Service service(fixture.dir, QStringLiteral("trickle"),
                    {QStringLiteral("--head-timeout"), QStringLiteral("2"), QStringLiteral("--refusal-interval"),
                     QStringLiteral("2")});
    ASSERT_NE(service.port(), 0);
    int const PROCESSES = 4;
    QByteArray trickled[PROCESSES];
    std::vector<std::thread> tricklers;
    for (QByteArray& figures : trickled) {
        tricklers.emplace_back([&service, &figures] {
            figures = python(QStringLiteral("abuse.py"),
                             {QStringLiteral("trickle"), QString::number(service.port()), QStringLiteral("75"),
                              QStringLiteral("8"), QStringLiteral("0.3")},
                             static_cast<int>(NOBODY));
        });
    }
    // The trickle takes its places first.
    QThread::msleep(1000);
    QElapsedTimer running;
    running.start();
    int logins = 0;
    int failures = 0;
    while (running.elapsed() < 6000) {
        ++logins;
        failures += loginOnce(service.port(), PASSWORD) == 0 ? 0 : 1;
        QThread::msleep(200);
    }
    for (std::thread& trickler : tricklers)
        trickler.join();
    EXPECT_GT(logins, 5);
    EXPECT_EQ(failures, 0) << "of " << logins << " log-ins";
    int closed = 0;
    double longest = 0;
    for (QByteArray const& figures : trickled) {
        QRegularExpressionMatch const match =
            QRegularExpression(QStringLiteral("^opened (\\d+) closed (\\d+) longest ([0-9.]+)")).match(QString::fromUtf8(figures));
        ASSERT_TRUE(match.hasMatch()) << figures.toStdString();
        closed += match.captured(2).toInt();
        longest = std::max(longest, match.captured(3).toDouble());
    }
    // Refused at once or cut at the head's deadline (2 s, swept twice a
    // second): none stayed near the run's 8 s.
    EXPECT_GT(closed, 300);
    EXPECT_LT(longest, 5.0);

    // The refusals are counted, not written one by one.
    QList<QByteArray> const lines = fileLines(service.log());
    QList<RefusalLine> const refused = refusalLines(lines);
    qint64 ofNobody = 0;
    int linesOfNobody = 0;
    for (RefusalLine const& line : refused) {
        if (line.peer == QStringLiteral("uid %1").arg(NOBODY)) {
            ofNobody += line.count;
            ++linesOfNobody;
        }
    }
    EXPECT_GT(ofNobody, 300);
    EXPECT_LE(linesOfNobody, 8) << "one line per peer and two-second interval";
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](QByteArray const& line) {
        return line.contains("login of backup/alice from uid 65534");
    }));
}

// Another user over IPv6, from a mapped loopback address of its own for each
// connection: 200 connections held count as that user's, so they hold no
// more than one peer's places and root's log-ins succeed meanwhile; 20 wrong
// log-ins, each from another address, make that user wait after the first
// five, as they do over IPv4; and its refusals are counted as the user's.
TEST(QuarnCloudLimits, ManyLoopbackAddressesOverIpv6AreOnePeerOfTheirUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the other client must run as another user";
    Fixture fixture;
    ASSERT_TRUE(fixture.ready);
    Service service(fixture.dir, QStringLiteral("mapped"), {QStringLiteral("--refusal-interval"), QStringLiteral("1")});
    ASSERT_NE(service.port(), 0);
    QByteArray held;
    std::thread holder([&service, &held] {
        held = python(QStringLiteral("abuse.py"),
                      {QStringLiteral("mapped"), QString::number(service.port()), QStringLiteral("200"),
                       QStringLiteral("6")},
                      static_cast<int>(NOBODY));
    });
    // The holder takes its places first.
    QThread::msleep(2000);
    int failures = 0;
    for (int i = 0; i < 5; ++i) {
        QString message;
        failures += loginOnce(service.port(), PASSWORD, &message) == 0 ? 0 : 1;
        EXPECT_TRUE(message.isEmpty()) << message.toStdString();
    }
    holder.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(held, QByteArray("opened 200\n"));

    QByteArray const guessed =
        python(QStringLiteral("abuse.py"),
               {QStringLiteral("guess-mapped"), QString::number(service.port()), QStringLiteral("20")},
               static_cast<int>(NOBODY));
    EXPECT_EQ(guessed, QByteArray("checked 5\n"));

    QDeadlineTimer const deadline(30000);
    QList<RefusalLine> refused;
    while (refused.isEmpty() && !deadline.hasExpired()) {
        QThread::msleep(100);
        refused = refusalLines(fileLines(service.log()));
    }
    EXPECT_FALSE(refused.isEmpty());
    for (RefusalLine const& line : refused)
        EXPECT_EQ(line.peer, QStringLiteral("uid %1").arg(NOBODY));
}

// The refusals still counted when the service is asked to stop are written
// before it ends: a flood within one interval of a minute, then SIGTERM, and
// the log carries every refusal.
TEST(QuarnCloudLimits, AStopWritesTheRefusalsStillCounted)
{
    Fixture fixture;
    ASSERT_TRUE(fixture.ready);
    Service service(fixture.dir, QStringLiteral("stop"), {QStringLiteral("--refusal-interval"), QStringLiteral("60")});
    ASSERT_NE(service.port(), 0);
    QByteArray const flooded = python(QStringLiteral("abuse.py"),
                                      {QStringLiteral("flood"), QString::number(service.port()), QStringLiteral("2")});
    QRegularExpressionMatch const figures = QRegularExpression(QStringLiteral("^refused (\\d+)")).match(QString::fromUtf8(flooded));
    ASSERT_TRUE(figures.hasMatch()) << flooded.toStdString();
    qint64 const sent = figures.captured(1).toLongLong();
    EXPECT_GT(sent, 10) << "the flood was too thin to tell";
    ASSERT_TRUE(service.stop());
    qint64 counted = 0;
    for (RefusalLine const& line : refusalLines(fileLines(service.log())))
        counted += line.count;
    EXPECT_EQ(counted, sent);
}

// A flood of refused requests for a tenth of a minute, with the refusal
// interval a tenth of a second: the log grows by one line per interval and
// peer, carrying the count, and by far less than a megabyte, as a ten-minute
// flood does at the default interval of a minute.
TEST(QuarnCloudLimits, AFloodOfRefusedRequestsGrowsTheLogByALinePerInterval)
{
    Fixture fixture;
    ASSERT_TRUE(fixture.ready);
    Service service(fixture.dir, QStringLiteral("flood"), {QStringLiteral("--refusal-interval"), QStringLiteral("1")});
    ASSERT_NE(service.port(), 0);
    qint64 const before = QFileInfo(service.log()).size();
    QByteArray const flooded = python(QStringLiteral("abuse.py"),
                                      {QStringLiteral("flood"), QString::number(service.port()), QStringLiteral("10")});
    QRegularExpressionMatch const figures = QRegularExpression(QStringLiteral("^refused (\\d+)")).match(QString::fromUtf8(flooded));
    ASSERT_TRUE(figures.hasMatch()) << flooded.toStdString();
    qint64 const sent = figures.captured(1).toLongLong();
    EXPECT_GT(sent, 1000) << "the flood was too thin to tell";
    // Every count is written once its interval has passed.
    QDeadlineTimer const deadline(30000);
    qint64 counted = 0;
    QList<RefusalLine> refused;
    do {
        QThread::msleep(100);
        refused = refusalLines(fileLines(service.log()));
        counted = 0;
        for (RefusalLine const& line : refused)
            counted += line.count;
    } while (counted < sent && !deadline.hasExpired());
    EXPECT_EQ(counted, sent);
    qint64 const grown = QFileInfo(service.log()).size() - before;
    EXPECT_LT(grown, 1024 * 1024);
    // Ten one-second intervals of one peer, and the one at the end.
    EXPECT_LE(refused.size(), 13) << grown << " bytes";
    EXPECT_LT(grown, 13 * 400);
}

// The log turns over every so many lines and keeps so many files: the
// current one and the ones before it, the oldest dropped.
TEST(QuarnCloudLimits, TheLogTurnsOverKeepingItsFiles)
{
    Fixture fixture;
    ASSERT_TRUE(fixture.ready);
    Service service(fixture.dir, QStringLiteral("turning"),
                    {QStringLiteral("--log-lines"), QStringLiteral("5"), QStringLiteral("--log-files"), QStringLiteral("3")});
    ASSERT_NE(service.port(), 0);
    for (int i = 0; i < 23; ++i)
        ASSERT_EQ(loginOnce(service.port(), PASSWORD), 0);
    QString const log = service.log();
    ASSERT_TRUE(QFileInfo::exists(log + QStringLiteral(".1")));
    ASSERT_TRUE(QFileInfo::exists(log + QStringLiteral(".2")));
    EXPECT_FALSE(QFileInfo::exists(log + QStringLiteral(".3")));
    // The start and 23 log-ins: 24 lines, of which the newest 14 are kept.
    QList<QByteArray> const current = fileLines(log);
    EXPECT_EQ(current.size(), 4);
    EXPECT_EQ(fileLines(log + QStringLiteral(".1")).size(), 5);
    EXPECT_EQ(fileLines(log + QStringLiteral(".2")).size(), 5);
    for (QString const& name : {log, log + QStringLiteral(".1"), log + QStringLiteral(".2")}) {
        EXPECT_EQ(QFile::permissions(name) & 0x0077, 0) << name.toStdString();
        for (QByteArray const& line : fileLines(name))
            EXPECT_TRUE(line.contains("login of backup/alice from uid ")) << line.toStdString();
    }
}

// A series of wrong passwords: the first five are checked and refused; then
// the peer waits, and a log-in of it, even with the right password, is
// refused unchecked until the wait is over; the right password then opens a
// session and ends the series. Another user meanwhile logs in at once.
TEST(QuarnCloudLimits, AWrongPasswordSeriesMakesThePeerWait)
{
    Fixture fixture;
    ASSERT_TRUE(fixture.ready);
    Service service(fixture.dir, QStringLiteral("guess"), {});
    ASSERT_NE(service.port(), 0);
    for (int i = 0; i < 5; ++i) {
        QString message;
        EXPECT_EQ(loginOnce(service.port(), QStringLiteral("guess-%1").arg(i), &message), 1);
        EXPECT_EQ(message, QStringLiteral("Login failed")) << i;
    }
    QString message;
    EXPECT_EQ(loginOnce(service.port(), PASSWORD, &message), 1);
    EXPECT_EQ(message, QStringLiteral("Login failed too often; try again later"));
    if (::geteuid() == 0) {
        QString const client = QStringLiteral(R"(
import http.client, sys, urllib.parse
body = urllib.parse.urlencode({'appKey': sys.argv[3], 'userName': 'alice', 'password': sys.argv[2]}, quote_via=urllib.parse.quote)
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=20)
c.request('POST', '/ws/Authentication/Login', body, {'Content-Type': 'application/x-www-form-urlencoded'})
print('other', b'<ResponseCode>0</ResponseCode>' in c.getresponse().read())
)");
        QProcess other;
        other.setChildProcessModifier([] {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                ::setresuid(NOBODY, NOBODY, NOBODY) != 0)
                ::_exit(127);
        });
        other.setWorkingDirectory(QStringLiteral("/"));
        other.start(systemPython(), {QStringLiteral("-c"), client, QString::number(service.port()), PASSWORD, KEY});
        ASSERT_TRUE(other.waitForFinished(60000));
        EXPECT_EQ(other.readAllStandardOutput(), QByteArray("other True\n"));
    }
    QDeadlineTimer const deadline(30000);
    int code = 1;
    int waited = 0;
    while ((code = loginOnce(service.port(), PASSWORD, &message)) != 0 && !deadline.hasExpired()) {
        EXPECT_EQ(message, QStringLiteral("Login failed too often; try again later"));
        ++waited;
        QThread::msleep(50);
    }
    EXPECT_EQ(code, 0);
    EXPECT_GT(waited, 0);
    // The series has ended: a wrong password is checked again.
    EXPECT_EQ(loginOnce(service.port(), QStringLiteral("guess-again"), &message), 1);
    EXPECT_EQ(message, QStringLiteral("Login failed"));
}

// A check hashes as much whether the user exists or not, and whether the key
// or the password is wrong, so that its time tells neither.
TEST(QuarnCloudLimits, EveryCheckHashesBothSecretsWhetherTheUserExistsOrNot)
{
    Accounts accounts;
    accounts.set(QStringLiteral("backup"), QStringLiteral("alice"), "key-1", "password-1");
    struct Row {
        char const* user;
        QByteArray key;
        QByteArray password;
        bool opens;
    };
    Row const rows[] = {{"alice", "key-1", "password-1", true},
                        {"alice", "key-1", "wrong", false},
                        {"alice", "wrong", "password-1", false},
                        {"mallory", "key-1", "password-1", false},
                        {"", "", "", false}};
    for (Row const& row : rows) {
        quint64 const before = accounts.hashesComputed();
        QString const application = accounts.check(row.key, QString::fromLatin1(row.user), row.password);
        EXPECT_EQ(!application.isEmpty(), row.opens) << row.user;
        EXPECT_EQ(accounts.hashesComputed() - before, 2u) << row.user;
    }
}
