/*
 * Tests the built program from outside, as a separate process with a temporary root and accounts
 * file. The tests go from the command line and start-up refusals, through a Python script driving
 * the commands, to the project's own client classes on a raw socket, and last to TLS with a
 * certificate made on the spot. They judge by exit codes, replies, the log's text and the files
 * found under the root. Later steps in a test often need what earlier ones left, such as the
 * session token, an upload token or a stored file.
 */
#include "quarncloud/tests/quarncloudtest.h"

#include "replication/catalogstore/webservice/httpheader.h"
#include "replication/catalogstore/webservice/multipart.h"
#include "replication/catalogstore/webservice/wscmd.h"
#include "replication/catalogstore/webservice/wsrsp.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace quarncloudtest;

// Needs no root, accounts or commands file, since main answers --help before it looks at the other
// options.
TEST(QuarnCloud, AnswersHelp)
{
    QProcess help;
    help.start(program(), {QStringLiteral("--help")});
    ASSERT_TRUE(help.waitForFinished(30000));
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_TRUE(help.readAllStandardOutput().contains("usage: quarncloud"));
}

// The starts here are all expected to fail, so the order counts: the last one needs an accounts
// file with loosened permissions, which would spoil those before it.
TEST(QuarnCloud, RefusesPlainHttpOffLoopbackAndUnsafeAccountFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("root"))));
    ASSERT_TRUE(addAccount(dir));
    QStringList const base{QStringLiteral("--root"), dir.filePath(QStringLiteral("root")), QStringLiteral("--accounts"),
                           dir.filePath(QStringLiteral("accounts")), QStringLiteral("--commands"),
                           QStringLiteral(QUARN_SOURCE_DIR "/config/nvnxcommands.cfg")};
    // Gives the exit code and the error output of a service that is expected to end by itself. One
    // that keeps running is killed after 30 seconds and gives -1, which matches none of the
    // expected codes.
    auto start = [&](QStringList const& extra) {
        QProcess service;
        service.start(program(), base + extra);
        if (!service.waitForFinished(30000)) {
            service.kill();
            service.waitForFinished();
            return std::make_pair(-1, QByteArray());
        }
        return std::make_pair(service.exitCode(), service.readAllStandardError());
    };
    // Listening on every address without a certificate has to fail at start, which is exit code 1,
    // with a message that tells why.
    auto const open = start({QStringLiteral("--listen"), QStringLiteral("0.0.0.0")});
    EXPECT_EQ(open.first, 1);
    EXPECT_TRUE(open.second.contains("loopback")) << open.second.toStdString();
    // Refused by main for lack of --key, before the service is built. That is why the code is 2
    // and the named file needn't exist.
    EXPECT_EQ(start({QStringLiteral("--cert"), dir.filePath(QStringLiteral("x"))}).first, 2);
    // Group read is the one permission added, and it is enough for the service to refuse the file.
    // Nothing else changes from the starts above, so the message checked below can be tied to it.
    QFile::setPermissions(dir.filePath(QStringLiteral("accounts")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    auto const readable = start({});
    EXPECT_EQ(readable.first, 1);
    EXPECT_TRUE(readable.second.contains("only its owner")) << readable.second.toStdString();
    // Nothing of the password or the key is in the file.
    QFile accounts(dir.filePath(QStringLiteral("accounts")));
    ASSERT_TRUE(accounts.open(QIODevice::ReadOnly));
    QByteArray const stored = accounts.readAll();
    // Read directly from the disk: neither secret may appear in plain form, while the application
    // and the user do, as the next check shows.
    EXPECT_FALSE(stored.contains(PASSWORD.toUtf8()) || stored.contains(KEY.toUtf8()));
    EXPECT_TRUE(stored.contains("backup alice "));
}

TEST(QuarnCloud, AnswersEveryCommandAsItsContractSays)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("root"))));
    ASSERT_TRUE(addAccount(dir));
    // Qt keeps permissions as hexadecimal digits, one for each class, so 0x0077 covers group and
    // others. Zero means that the account command left the file to its owner alone.
    EXPECT_EQ(QFile::permissions(dir.filePath(QStringLiteral("accounts"))) & 0x0077, 0);
    Service service(dir, QStringLiteral("main"), {});
    ASSERT_NE(service.port(), 0);
    // A second service on the same root with limits low enough to be hit during the test: sessions
    // and idle connections last one second, and a request may hold 1000000 bytes. The first
    // service keeps its defaults, so the ordinary commands aren't cut short by these.
    Service expiring(dir, QStringLiteral("short"), {QStringLiteral("--session-life"), QStringLiteral("1"),
                                                    QStringLiteral("--max-request"), QStringLiteral("1000000"),
                                                    QStringLiteral("--idle-timeout"), QStringLiteral("1")});
    ASSERT_NE(expiring.port(), 0);
    QProcess python;
    // Puts the script's error output into the same stream, so that a Python traceback shows up in
    // the comparison below and in its failure message.
    python.setProcessChannelMode(QProcess::MergedChannels);
    python.start(QStringLiteral("python3"),
                 {QStringLiteral(QUARN_SOURCE_DIR "/quarncloud/tests/drive.py"), QString::number(service.port()),
                  dir.filePath(QStringLiteral("root")), PASSWORD, KEY, QString::number(expiring.port())});
    ASSERT_TRUE(python.waitForFinished(120000));
    QByteArray const output = python.readAll();
    // The script has to print exactly this; any further output fails the test and is shown.
    EXPECT_EQ(output, QByteArray("ok\n")) << output.toStdString();
    // The cut upload left no temporary file either.
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("root/backup/alice/cut")))
                     .entryList(QDir::Files | QDir::Hidden)
                     .size());

    // Read after the script has finished, so that the log covers its logins and commands. The
    // login line checked first proves that the log was really written; without it, the checks for
    // absent secrets would pass on an empty file.
    QFile log(service.log());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    QByteArray const text = log.readAll();
    EXPECT_TRUE(text.contains("login of backup/alice"));
    EXPECT_FALSE(text.contains(PASSWORD.toUtf8()));
    EXPECT_FALSE(text.contains(KEY.toUtf8()));
    EXPECT_FALSE(text.contains("p&w") || text.contains("K=1"));
    // Tokens are 48 hex digits; none appears.
    EXPECT_FALSE(QString::fromUtf8(text).contains(QRegularExpression(QStringLiteral("[0-9a-f]{48}"))));
}

// Drives the service with the client's command and multipart classes, so both ends have to agree
// on escaping, signing and framing. One socket carries the whole conversation, which also tests
// that the connection stays usable from one command to the next, including after a large upload.
TEST(QuarnCloud, TheClientsCommandsAreAcceptedAndAnswered)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("root"))));
    ASSERT_TRUE(addAccount(dir));
    Service service(dir, QStringLiteral("client"), {});
    ASSERT_NE(service.port(), 0);
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), service.port());
    ASSERT_TRUE(socket.waitForConnected(10000));

    auto login = post(QStringLiteral("ws/Authentication"), QStringLiteral("Login"), service.port());
    login->addParam(QStringLiteral("appKey"), KEY);
    login->addParam(QStringLiteral("userName"), QStringLiteral("alice"));
    login->addParam(QStringLiteral("password"), PASSWORD);
    WsRsp loginReply(WsRsp::eDataDestString);
    // The commands that follow depend on this reply, hence an assertion that ends the test instead
    // of an expectation.
    ASSERT_EQ(run(socket, *login, loginReply), 0);
    QString token;
    ASSERT_TRUE(loginReply.xml().getString(QStringLiteral("SessionToken"), token));

    // Builds a command with one parameter of its own plus the session token. The token is captured
    // by reference, so the login above has to have filled it before the first call.
    auto signedCommand = [&](QString const& method, QString const& param, QString const& value) {
        auto command = post(QStringLiteral("ws/IMFS"), method, service.port());
        command->addParam(param, value);
        command->addParam(QStringLiteral("sessionToken"), token);
        return command;
    };
    WsRsp created(WsRsp::eDataDestString);
    // The path is chosen for its characters: sent unescaped in a form body, "/a&b=c/d+e" would be
    // read as the path "/a" and a second parameter b, and the plus sign as a space. Two folder
    // levels are also made by one command.
    EXPECT_EQ(run(socket, *signedCommand(QStringLiteral("CreateFolders"), QStringLiteral("folderPath"),
                                         QStringLiteral("/a&b=c/d+e")), created), 0);

    // An upload takes two steps: this command names the host and gives an upload token for the
    // announced size, and the multipart request then goes to that host with that token.
    auto node = signedCommand(QStringLiteral("GetStorageNode"), QStringLiteral("sizeBytes"), QStringLiteral("5"));
    WsRsp nodeReply(WsRsp::eDataDestString);
    ASSERT_EQ(run(socket, *node, nodeReply), 0);
    QString host, uploadToken;
    ASSERT_TRUE(nodeReply.xml().getString(QStringLiteral("UploadHost"), host));
    ASSERT_TRUE(nodeReply.xml().getString(QStringLiteral("UploadToken"), uploadToken));

    // Builds a complete upload of three parts: the token, the destination folder and the content.
    // It reads host and uploadToken by reference, so it can be used only once the storage node has
    // answered. The data part is given a pointer into the caller's array, so that array should
    // outlive the upload.
    auto makeUpload = [&](QString const& destName, QByteArray& data) {
        QString const boundary = WsDataCmd::makeBoundary();
        auto upload = std::make_unique<WsDataCmd>(true);
        upload->boundary(boundary);
        // The header announces the same boundary that the parts are built with; if they differed,
        // the server couldn't find where a part begins.
        upload->addHeader(QStringLiteral("Content-Type"), QStringLiteral("multipart/form-data; boundary=") + boundary);
        upload->addMultiPart(std::make_shared<MultiPart>(boundary, QStringLiteral("uploadToken"), uploadToken,
                                                         MultiPartPairs(), QStringLiteral("text/plain"), QString(),
                                                         MultiPartPairs()));
        upload->addMultiPart(std::make_shared<MultiPart>(boundary, QStringLiteral("destFolderPath"),
                                                         QStringLiteral("/a&b=c/d+e"), MultiPartPairs(),
                                                         QStringLiteral("text/plain"), QString(), MultiPartPairs()));
        upload->addMultiPart(std::make_shared<BufferMultiPart>(
            Quarn::Extent(data.data(), static_cast<unsigned>(data.size())), destName, boundary,
            QStringLiteral("fileContent"), MultiPartPairs{{QStringLiteral("filename"), destName}},
            QStringLiteral("binary/octet-stream"), QString(), MultiPartPairs()));
        upload->url(host);
        upload->method(QStringLiteral("upload"));
        upload->request(QStringLiteral("POST"));
        return upload;
    };
    QByteArray data("12345");
    // A destination name holding a double quote never leaves the client.
    auto refused = makeUpload(QStringLiteral("x\".bin"), data);
    quint64 size = 0;
    // In a quoted file name the second quote would end the value after x. The failure is seen in
    // format, before the socket is touched, so the connection is still clean for the upload that
    // follows.
    EXPECT_FALSE(refused->format(size));

    // This name holds a space, a plus and an equals sign, which have to survive the multipart
    // header, the form parameters and the download's path in turn.
    auto upload = makeUpload(QStringLiteral("five +=.bin"), data);
    WsRsp uploaded(WsRsp::eDataDestString);
    ASSERT_EQ(run(socket, *upload, uploaded), 0);
    qint64 bytes = 0;
    EXPECT_TRUE(uploaded.xml().getInt64(QStringLiteral("BytesUploaded"), bytes));
    EXPECT_EQ(bytes, 5);

    WsRsp info(WsRsp::eDataDestString);
    // Asks for the file by its full path, in a form parameter this time, and so confirms that the
    // upload was stored under the exact name.
    ASSERT_EQ(run(socket, *signedCommand(QStringLiteral("GetItemInfo"), QStringLiteral("itemPath"),
                                         QStringLiteral("/a&b=c/d+e/five +=.bin")), info), 0);
    quint64 fileSize = 0;
    EXPECT_TRUE(info.xml().getUInt64(QStringLiteral("SizeBytes"), fileSize));
    EXPECT_EQ(fileSize, 5u);

    WsRsp nodeForDownload(WsRsp::eDataDestString);
    ASSERT_EQ(run(socket, *signedCommand(QStringLiteral("GetDownloadNode"), QStringLiteral("filePath"),
                                         QStringLiteral("/a&b=c/d+e/five +=.bin")), nodeForDownload), 0);
    QString downloadNode;
    ASSERT_TRUE(nodeForDownload.xml().getString(QStringLiteral("DownloadNode"), downloadNode));
    WsCmd download;
    download.url(downloadNode);
    // For a download the session token travels in the request's path, in front of the application,
    // the user and the file's path, and not as a sessionToken parameter.
    download.basePath(token);
    download.nameSpace(QStringLiteral("backup/alice"));
    download.method(QStringLiteral("a&b=c/d+e/five +=.bin"));
    download.request(QStringLiteral("GET"));
    download.standardHeaders(false);
    Exchange got;
    // The reply is the bare file and not XML, so it is taken as header and body here instead of
    // going through a WsRsp.
    ASSERT_TRUE(exchange(socket, download, got));
    EXPECT_EQ(got.body, data);
    EXPECT_EQ(got.header.contentLength(), 5u);

    // A streamed upload: the command stops after the data part's header, and
    // the data, its line end and the closing boundary follow it.
    QByteArray big(3 * 1024 * 1024 + 7, '\0');
    // The values repeat every 251 bytes: 0, 131, 11 and so on. As 65536 isn't a multiple of 251, a
    // block that is lost, doubled or swapped shifts the pattern and shows in the comparison. The
    // size, 3145735 bytes, is 48 blocks of 65536 and 7 bytes more.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 % 251);
    // The large upload gets a token of its own, announced with its own size; the earlier token was
    // for five bytes.
    auto bigNode = signedCommand(QStringLiteral("GetStorageNode"), QStringLiteral("sizeBytes"),
                                 QString::number(big.size()));
    WsRsp bigNodeReply(WsRsp::eDataDestString);
    ASSERT_EQ(run(socket, *bigNode, bigNodeReply), 0);
    ASSERT_TRUE(bigNodeReply.xml().getString(QStringLiteral("UploadToken"), uploadToken));
    {
        QString const boundary = WsDataCmd::makeBoundary();
        WsDataCmd streamed(false);
        streamed.boundary(boundary);
        streamed.addHeader(QStringLiteral("Content-Type"), QStringLiteral("multipart/form-data; boundary=") + boundary);
        streamed.addMultiPart(std::make_shared<MultiPart>(boundary, QStringLiteral("uploadToken"), uploadToken,
                                                          MultiPartPairs(), QStringLiteral("text/plain"), QString(),
                                                          MultiPartPairs()));
        // An empty folder is a text part without content or line end.
        streamed.addMultiPart(std::make_shared<MultiPart>(boundary, QStringLiteral("destFolderPath"), QString(),
                                                          MultiPartPairs(), QStringLiteral("text/plain"), QString(),
                                                          MultiPartPairs()));
        // Given the size of the content but not the content, which the test writes to the socket
        // itself.
        streamed.addMultiPart(std::make_shared<DataMultiPart>(
            static_cast<quint64>(big.size()), boundary, QStringLiteral("fileContent"),
            MultiPartPairs{{QStringLiteral("filename"), QStringLiteral("big.bin")}},
            QStringLiteral("binary/octet-stream"), QString(), MultiPartPairs()));
        streamed.url(host);
        streamed.method(QStringLiteral("upload"));
        streamed.request(QStringLiteral("POST"));
        quint64 headSize = 0;
        ASSERT_TRUE(streamed.format(headSize));
        for (;;) {
            unsigned length = 0;
            char const* bytes = streamed.read(length);
            // Checked before the length is used, since an error is reported through the same
            // variable; a length of 0 is the regular end.
            ASSERT_NE(length, WsCmd::READ_ERROR);
            if (length == 0)
                break;
            socket.write(bytes, length);
        }
        // Sent in pieces, with a wait after each, because the test runs no event loop that would
        // empty the socket's buffer. The last piece is the odd 7 bytes.
        for (qsizetype at = 0; at < big.size(); at += 65536) {
            socket.write(big.constData() + at, std::min<qsizetype>(65536, big.size() - at));
            socket.waitForBytesWritten(1000);
        }
        // This line end belongs to the boundary and not to the content, so it mustn't be counted
        // in BytesUploaded or end up in the stored file.
        socket.write("\r\n");
        socket.write(streamed.finalBoundary());
        // Collects the reply and hides the five-byte array of the same name inside this block.
        QByteArray data;
        QDeadlineTimer deadline(60000);
        // Ends at the closing tag or after a minute; a reply that stays incomplete then fails the
        // check below, with its text shown.
        while (!data.contains("</Response>") && !deadline.hasExpired()) {
            socket.waitForReadyRead(1000);
            data += socket.readAll();
        }
        EXPECT_TRUE(data.contains("<BytesUploaded>" + QByteArray::number(big.size()) + "</BytesUploaded>"))
            << data.toStdString();
        // The empty destination folder means the account's own folder, so the file lies directly
        // in backup/alice. It is compared on disk, apart from what the service reports about it.
        QFile stored(dir.filePath(QStringLiteral("root/backup/alice/big.bin")));
        ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
        EXPECT_TRUE(stored.readAll() == big);

        // The download streams back; a request sent right behind it is
        // answered after it, on the same connection.
        WsCmd fetch;
        fetch.url(host);
        fetch.basePath(token);
        fetch.nameSpace(QStringLiteral("backup/alice"));
        fetch.method(QStringLiteral("big.bin"));
        fetch.request(QStringLiteral("GET"));
        fetch.standardHeaders(false);
        // A short command as the follower: were it answered too early, its XML would land in front
        // of the file or inside it.
        auto behind = signedCommand(QStringLiteral("GetItemInfo"), QStringLiteral("itemPath"), QStringLiteral("/big.bin"));
        quint64 ignored = 0;
        ASSERT_TRUE(fetch.format(ignored));
        ASSERT_TRUE(behind->format(ignored));
        unsigned length = 0;
        char const* bytes = fetch.read(length);
        // Both requests are written before any reply is read, so the second can already be waiting
        // while the first one's body is on its way.
        socket.write(bytes, length);
        bytes = behind->read(length);
        socket.write(bytes, length);
        QByteArray replies;
        QDeadlineTimer until(60000);
        // The tag can only come from the second reply: in the pattern a '<', which is 60, is
        // followed by 191 and never by a slash.
        while (!replies.contains("</Response>") && !until.hasExpired()) {
            socket.waitForReadyRead(1000);
            replies += socket.readAll();
        }
        // Cuts the stream by the first reply's header: what follows for big.size() bytes must be
        // the file, and the rest the answer to the second request. One byte too many or too few
        // would break both checks.
        qsizetype const end = HttpResponseHeader::headerEnd(replies);
        ASSERT_GT(end, 0);
        HttpResponseHeader const header(replies.left(end));
        ASSERT_EQ(header.contentLength(), static_cast<quint64>(big.size()));
        EXPECT_TRUE(replies.mid(end, big.size()) == big);
        EXPECT_TRUE(replies.mid(end + big.size()).contains("<SizeBytes>" + QByteArray::number(big.size()) + "</SizeBytes>"));
    }

    WsRsp removed(WsRsp::eDataDestString);
    // The file goes first, by its own command. The folder command then gets the upper folder,
    // which still holds "d+e", so it also tests removal of a folder that isn't empty.
    EXPECT_EQ(run(socket, *signedCommand(QStringLiteral("DeleteFiles"), QStringLiteral("filePath"),
                                         QStringLiteral("/a&b=c/d+e/five +=.bin")), removed), 0);
    WsRsp removedDir(WsRsp::eDataDestString);
    EXPECT_EQ(run(socket, *signedCommand(QStringLiteral("DeleteFolders"), QStringLiteral("folderPath"),
                                         QStringLiteral("/a&b=c")), removedDir), 0);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("root/backup/alice/a&b=c"))));
}

// Uses a throwaway authority, so the same service can be met by a client that knows the authority
// and by one that doesn't.
TEST(QuarnCloud, SpeaksTlsTrustedOnlyThroughItsAuthority)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("root"))));
    ASSERT_TRUE(addAccount(dir));
    // A test authority and a server certificate for 127.0.0.1 signed by it.
    QString const script = QStringLiteral(
        "set -e; cd \"$1\"; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=quarn-test-ca "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null; "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null; "
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext 2>/dev/null");
    QProcess make;
    // After -c and the script, "sh" becomes $0 and the directory $1, which the script changes
    // into. The address is also put in the subjectAltName, where Python looks for it when it
    // checks whom it is talking to.
    make.start(QStringLiteral("sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), dir.path()});
    ASSERT_TRUE(make.waitForFinished(60000));
    // The script stops at its first failing command, so 0 means that the keys and certificates
    // were made.
    ASSERT_EQ(make.exitCode(), 0) << make.readAllStandardError().toStdString();
    Service service(dir, QStringLiteral("tls"), {QStringLiteral("--cert"), dir.filePath(QStringLiteral("server.pem")),
                                                 QStringLiteral("--key"), dir.filePath(QStringLiteral("server.key"))});
    ASSERT_NE(service.port(), 0);
    // Makes the same login twice, first with the test authority loaded and then with the system's
    // own authorities. The second connection has to fail in the handshake, before the password is
    // sent. Other exceptions aren't caught, so they appear as a traceback in the output.
    QString const client = QStringLiteral(R"(
import http.client, ssl, sys, urllib.parse
port, ca, pw, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
body = urllib.parse.urlencode({'appKey': key, 'userName': 'alice', 'password': pw}, quote_via=urllib.parse.quote)
c = http.client.HTTPSConnection('127.0.0.1', port, context=ssl.create_default_context(cafile=ca), timeout=20)
c.request('POST', '/ws/Authentication/Login', body, {'Content-Type': 'application/x-www-form-urlencoded'})
print('trusted', b'<ResponseCode>0</ResponseCode>' in c.getresponse().read())
try:
    u = http.client.HTTPSConnection('127.0.0.1', port, context=ssl.create_default_context(), timeout=20)
    u.request('POST', '/ws/Authentication/Login', body, {'Content-Type': 'application/x-www-form-urlencoded'})
    print('untrusted answered')
except ssl.SSLCertVerificationError:
    print('untrusted refused')
)");
    QProcess python;
    python.setProcessChannelMode(QProcess::MergedChannels);
    // With -c, Python's own argv[0] is "-c", so the port arrives as argv[1] and the others follow
    // in this order.
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), client, QString::number(service.port()),
                                             dir.filePath(QStringLiteral("ca.pem")), PASSWORD, KEY});
    ASSERT_TRUE(python.waitForFinished(60000));
    // Comparing the whole output requires both results at once: a successful login through the
    // authority and a refusal without it.
    EXPECT_EQ(python.readAll(), QByteArray("trusted True\nuntrusted refused\n"));
    // curl reaches it through the same authority.
    QProcess curl;
    // The token in this request was never given out by a login, so the answer expected is an error
    // code in a regular reply. Receiving it shows that curl completed the TLS handshake and that
    // the service read the form sent with -d.
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("20"),
                                        QStringLiteral("--cacert"), dir.filePath(QStringLiteral("ca.pem")),
                                        QStringLiteral("https://127.0.0.1:%1/ws/IMFS/GetItemInfo").arg(service.port()),
                                        QStringLiteral("-d"), QStringLiteral("itemPath=/&sessionToken=x")});
    ASSERT_TRUE(curl.waitForFinished(60000));
    EXPECT_TRUE(curl.readAllStandardOutput().contains("<ResponseCode>80005</ResponseCode>"));
}
