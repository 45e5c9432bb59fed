// MB/s of uploading and downloading one object through a cloud session to a
// quarncloud child on loopback, beside curl uploading and downloading the
// same object to the same service in the same run, and their ratio.
//
// usage: cloudsession_bench [megabytes]   (256 by default)

#include "replication/catalogstore/webservice/cloud.h"
#include "replication/catalogstore/webservice/session.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using Quarn::XmlList;

namespace {

// One account for the whole run: it is created in the service's accounts file, and both the
// session and curl log in with it.
QString const APPLICATION = QStringLiteral("bench");
QString const USER = QStringLiteral("bencher");
QString const PASSWORD = QStringLiteral("bench-password");
QString const KEY = QStringLiteral("bench-key");

XmlList list()
{
    XmlList out;
    out.clear();
    return out;
}

// Bytes over milliseconds as MiB per second: 268435456 bytes in 2000 ms are 256 MiB in 2 s, so
// 128. A time below one millisecond gives -1, the same mark as a failed run, instead of a division
// by zero.
double rate(quint64 bytes, qint64 ms)
{
    return ms > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / (static_cast<double>(ms) / 1000.0) : -1;
}

// curl's answer to one request; empty on failure.
QByteArray curl(QStringList const& arguments)
{
    QProcess process;
    // curl gives up by itself after 600 seconds, before the 700 seconds waited below, so a stalled
    // transfer ends with curl's own exit code. No option makes curl fail on an HTTP error status,
    // so callers must look at the reply itself.
    process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-sS"), QStringLiteral("--max-time"),
                                                      QStringLiteral("600")} +
                                              arguments);
    if (!process.waitForFinished(700000) || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput();
}

// The text of the first element of that name, so "<SessionToken>abc</SessionToken>" gives "abc".
// It is empty when the element is missing or holds nested elements; entities are not decoded.
QString field(QByteArray const& reply, QString const& name)
{
    QRegularExpression const pattern(QStringLiteral("<%1>([^<]*)</%1>").arg(name));
    return pattern.match(QString::fromUtf8(reply)).captured(1);
}

} // namespace

// Sets up a private home, an account and a service child, times the session first and curl second,
// then prints both. Returns 0 when all four transfers worked, 1 when the set-up or a transfer
// failed, and 2 for bad arguments.
int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: cloudsession_bench [megabytes]\n");
        return 0;
    }
    char* end = nullptr;
    quint64 const megabytes = argc > 1 ? std::strtoull(argv[1], &end, 10) : 256;
    // The zero test catches text without a number and an empty argument, and `*end` catches
    // trailing text such as "12x". A negative number wraps round to a huge one and fails the upper
    // limit.
    if (argc > 2 || megabytes == 0 || megabytes > 4000 || (argc > 1 && *end != 0)) {
        std::fprintf(stderr, "Invalid argument\nusage: cloudsession_bench [megabytes]\n");
        return 2;
    }
    quint64 const size = megabytes * 1024 * 1024;

    QTemporaryDir directory;
    // Both variables have to be set before FixedPath::initialize(), so that the run keeps to the
    // temporary directory instead of the user's own configuration.
    qputenv("QUARN_REGISTRY", QFile::encodeName(directory.filePath(QStringLiteral("registry.cfg"))));
    QString const home = directory.filePath(QStringLiteral("home"));
    QDir().mkpath(home);
    qputenv("QUARN_HOME", QFile::encodeName(home));
    Quarn::FixedPath::initialize();
    QDir().mkpath(Quarn::FixedPath::config());
    // QFile::copy() does not create directories, hence the mkpath() before it. The service reads
    // the same table straight from the source tree, so both sides agree on the commands.
    QFile::copy(QStringLiteral(QUARN_SOURCE_DIR "/config/nvnxcommands.cfg"),
                Quarn::FixedPath::config() + QStringLiteral("/nvnxcommands.cfg"));

    QString const accounts = directory.filePath(QStringLiteral("accounts"));
    QProcess account;
    account.start(QStringLiteral(QUARNCLOUD_PROGRAM), {QStringLiteral("account"), QStringLiteral("--accounts"), accounts,
                                                      QStringLiteral("--application"), APPLICATION,
                                                      QStringLiteral("--user"), USER});
    // The password and the key go through standard input, one per line, which keeps them off the
    // child's command line. Closing the channel gives the child its end of input.
    account.write((PASSWORD + QLatin1Char('\n') + KEY + QLatin1Char('\n')).toUtf8());
    account.closeWriteChannel();
    if (!account.waitForFinished(60000) || account.exitCode() != 0)
        return 1;
    QDir().mkpath(directory.filePath(QStringLiteral("root")));
    QString const portFile = directory.filePath(QStringLiteral("port"));
    QProcess service;
    // The request limit is the object plus 1 MiB, because an upload request carries form fields
    // and headers around the object's bytes. With the bare size as the limit, the wrapping alone
    // would exceed it.
    service.start(QStringLiteral(QUARNCLOUD_PROGRAM),
                  {QStringLiteral("--root"), directory.filePath(QStringLiteral("root")), QStringLiteral("--accounts"),
                   accounts, QStringLiteral("--commands"), QStringLiteral(QUARN_SOURCE_DIR "/config/nvnxcommands.cfg"),
                   QStringLiteral("--port-file"), portFile, QStringLiteral("--max-request"),
                   QString::number(size + 1024 * 1024), QStringLiteral("--log"),
                   directory.filePath(QStringLiteral("cloud.log"))});
    QDeadlineTimer deadline(60000);
    // waitForFinished(20) serves as the pause between looks and also lets QProcess notice a child
    // that died. The loop ends on the port file, after 60 seconds, or when the child is gone; in
    // the last two cases a missing file makes the open() below fail.
    while (!QFile::exists(portFile) && !deadline.hasExpired() && service.state() != QProcess::NotRunning)
        service.waitForFinished(20);
    QFile port(portFile);
    if (!port.open(QIODevice::ReadOnly))
        return 1;
    quint16 const servicePort = static_cast<quint16>(port.readAll().trimmed().toUInt());

    QByteArray object(static_cast<qsizetype>(size), Qt::Uninitialized);
    // Writes one byte in each 4096, which touches the memory before the timers start. The byte is
    // the block's number modulo 256: offset 4096 gets 1, and offset 1048576 starts again at 0. The
    // other bytes stay as allocated, which is enough because the results are checked by size, not
    // by content.
    for (quint64 i = 0; i < size; i += 4096)
        object[static_cast<qsizetype>(i)] = static_cast<char>(i >> 12);
    QString const objectFile = directory.filePath(QStringLiteral("object.bin"));
    {
        // The inner scope closes the file, so its buffered end is on disk before curl reads it.
        QFile file(objectFile);
        if (!file.open(QIODevice::WriteOnly) || file.write(object) != object.size())
            return 1;
    }

    // Each rate stays negative until its transfer has been confirmed, so a failed step needs no
    // handling of its own.
    double sessionUp = -1, sessionDown = -1, curlUp = -1, curlDown = -1;
    {
        // The context is built first in this scope and so destroyed last, after the session and
        // the cloud. All of them are gone before curl's turn, so the two clients do not run side
        // by side.
        Quarn::Context context(Quarn::Context::eContextStandalone, 0, QStringLiteral("Cloud Session Bench"));
        XmlList address = list();
        address.set(QStringLiteral("Application"), APPLICATION, XmlList::eSetModify);
        address.set(QStringLiteral("Url"), QStringLiteral("127.0.0.1"), XmlList::eSetModify);
        address.set(QStringLiteral("Port"), QString::number(servicePort), XmlList::eSetModify);
        // Present although empty: Cloud::Application gives up when one of its four address items
        // is missing.
        address.set(QStringLiteral("BasePath"), QString(), XmlList::eSetModify);
        XmlList authorization = list();
        authorization.set(QStringLiteral("Username"), USER, XmlList::eSetModify);
        authorization.set(QStringLiteral("Password"), PASSWORD, XmlList::eSetModify);
        authorization.set(QStringLiteral("AppKey"), KEY, XmlList::eSetModify);
        XmlList configuration = list();
        configuration.set(QStringLiteral("Provider"), QStringLiteral("nirvanix"), XmlList::eSetModify);
        configuration.set(QStringLiteral("Address"), address, XmlList::eSetModify);
        configuration.set(QStringLiteral("Authorization"), authorization, XmlList::eSetModify);
        // Declared before the session because the session's Api keeps a pointer to the cloud,
        // which must therefore be destroyed later.
        Cloud const cloud(configuration);
        Session session(std::make_shared<Quarn::MsgCondition>(), cloud, APPLICATION);
        // Login happens before the timer starts and is not part of the measured time.
        if (!session.isValid() || session.login() != 0)
            return 1;
        QElapsedTimer timer;
        timer.start();
        if (session.upload(Quarn::Extent(object), QStringLiteral("session.bin"), QStringLiteral("/bench")) == 0)
            sessionUp = rate(size, timer.elapsed());
        quint64 length = 0;
        timer.restart();
        if (session.download(length, QStringLiteral("session.bin"), QStringLiteral("/bench")) == 0 && length == size) {
            QByteArray piece;
            int got = 0;
            bool ok = true;
            // `got` is the running position and has to be moved on by readFile(), or the loop
            // would not end. The download time covers the request and the reading of all pieces up
            // to `length`.
            while (ok && static_cast<quint64>(got) < length)
                ok = session.readFile(got, piece, 1024 * 1024, length) == 0;
            if (ok)
                sessionDown = rate(size, timer.elapsed());
        }
    }

    QString const base = QStringLiteral("http://127.0.0.1:%1").arg(servicePort);
    // The values are URL-encoded by curl, so special characters in them would survive the form.
    // Login and the storage node request run before the timer, but the start of the curl process
    // counts in each curl time.
    QByteArray const login = curl({base + QStringLiteral("/ws/Authentication/Login"), QStringLiteral("--data-urlencode"),
                                   QStringLiteral("appKey=") + KEY, QStringLiteral("--data-urlencode"),
                                   QStringLiteral("userName=") + USER, QStringLiteral("--data-urlencode"),
                                   QStringLiteral("password=") + PASSWORD});
    QString const token = field(login, QStringLiteral("SessionToken"));
    QByteArray const node = curl({base + QStringLiteral("/ws/IMFS/GetStorageNode"), QStringLiteral("-d"),
                                  QStringLiteral("sizeBytes=%1&sessionToken=%2").arg(size).arg(token)});
    // If an earlier request failed, the token is empty and the requests that follow are sent
    // without a usable one. That shows as a negative curl rate, not as an early exit.
    QString const uploadToken = field(node, QStringLiteral("UploadToken"));
    QElapsedTimer timer;
    timer.start();
    QByteArray const uploaded =
        curl({base + QStringLiteral("/upload"), QStringLiteral("-F"), QStringLiteral("uploadToken=") + uploadToken,
              QStringLiteral("-F"), QStringLiteral("destFolderPath=/bench"), QStringLiteral("-F"),
              QStringLiteral("fileContent=@%1;filename=curl.bin;type=binary/octet-stream").arg(objectFile)});
    // curl also exits with 0 when the service answers with an error, so the response code in the
    // body decides.
    if (uploaded.contains("<ResponseCode>0</ResponseCode>"))
        curlUp = rate(size, timer.elapsed());
    timer.restart();
    // The object goes to /dev/null and the only output is the number of bytes received. An error
    // page would give a different number and leave the rate negative.
    QByteArray const downloaded =
        curl({QStringLiteral("%1/%2/%3/%4/bench/curl.bin").arg(base, token, APPLICATION, USER), QStringLiteral("-o"),
              QStringLiteral("/dev/null"), QStringLiteral("-w"), QStringLiteral("%{size_download}")});
    if (downloaded.toULongLong() == size)
        curlDown = rate(size, timer.elapsed());

    // The child is stopped before the function returns, because the temporary directory with its
    // files is removed then.
    service.terminate();
    service.waitForFinished(10000);
    std::printf("one %llu MiB object to quarncloud on loopback; MB/s (negative: the run failed)\n",
                static_cast<unsigned long long>(megabytes));
    std::printf("%-28s %10s %10s %8s\n", "direction", "session", "curl", "ratio");
    // The ratio is session over curl: 300 against 400 MB/s prints 0.75, and above 1 the session
    // was faster. It is 0 when curl failed, which avoids dividing by the -1 mark.
    std::printf("%-28s %10.0f %10.0f %8.2f\n", "upload", sessionUp, curlUp, curlUp > 0 ? sessionUp / curlUp : 0.0);
    std::printf("%-28s %10.0f %10.0f %8.2f\n", "download (1 MiB pieces)", sessionDown, curlDown,
                curlDown > 0 ? sessionDown / curlDown : 0.0);
    return sessionUp > 0 && sessionDown > 0 && curlUp > 0 && curlDown > 0 ? 0 : 1;
}
