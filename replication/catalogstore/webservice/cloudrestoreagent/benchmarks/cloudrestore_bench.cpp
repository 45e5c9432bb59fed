// MB/s of restoring a set of versions from quarncloud through the whole
// restore job (director, catalogue proxy, catalogue restore program with its
// cloud agent, acceptor) on a one-node suite, beside curl downloading the
// same objects from the same service in the same run, and their ratio.
//
// usage: cloudrestore_bench [versions [megabytes-each]]   (16 and 8 by default)

#include "replication/catalogstore/webservice/cloudrestoreagent/tests/cloudrestoresuite.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <cstdio>
#include <cstdlib>

using namespace CloudRestoreSuite;

namespace {

// Rates count binary megabytes: 134217728 bytes in 2000 ms give 128 / 2 = 64. A time of zero or
// less gives -1, the same mark a failed run gets, so there is no division by zero.
double rate(quint64 bytes, qint64 ms)
{
    return ms > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / (static_cast<double>(ms) / 1000.0) : -1;
}

// Returns what curl wrote to standard output, or an empty array when it could not start, ran too
// long or exited with an error.
QByteArray curl(QStringList const& arguments)
{
    QProcess process;
    process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-sS"), QStringLiteral("--max-time"),
                                                      QStringLiteral("600")} +
                                              arguments);
    // curl applies its 600 second limit to each transfer, while this wait of 700 seconds covers
    // the whole process, however many objects it downloads.
    if (!process.waitForFinished(700000) || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput();
}

class Bench : public Job {
public:
    int run(int versions, quint64 megabytes)
    {
        if (!begin())
            return 1;
        quint64 const size = megabytes * 1024 * 1024;
        QList<XmlList> items;
        QStringList folders;
        for (int i = 0; i < versions; ++i) {
            // The id from 1000 + i and the sequence 5000 + i must be the same pair in the stored
            // streams, the restore item and the folder, or the two measurements would not read the
            // same objects.
            QByteArray const id = versionId(static_cast<std::uint64_t>(1000 + i));
            QByteArray const bytes = pattern(static_cast<qsizetype>(size), static_cast<quint32>(i));
            Quarn::Platform::FileStatusS status;
            status.miModified = 1600000000;
            putStreams({StoredStreamS{QStringLiteral("Data"), 1, bytes}}, status, id, 5000 + i);
            QString const name = QStringLiteral("f%1").arg(i);
            items << versionItem(msSource + QLatin1Char('/') + name, idText(id), 5000 + i, location());
            folders << folderOf(id, 5000 + i);
        }
        quint64 const total = size * static_cast<quint64>(versions);

        QElapsedTimer timer;
        timer.start();
        // The versions are stored before the timer starts, so only the restore job is timed. Any
        // status but 128 becomes -1 instead of a rate.
        int const status = restore(settings(msRoot + QStringLiteral("/out"), items));
        double const job = status == 128 ? rate(total, timer.elapsed()) : -1;

        QString const base = QStringLiteral("http://127.0.0.1:%1").arg(gSuite->mpoCloud->port());
        QByteArray const login =
            curl({base + QStringLiteral("/ws/Authentication/Login"), QStringLiteral("--data-urlencode"),
                  QStringLiteral("appKey=") + cloudtest::APP_KEY, QStringLiteral("--data-urlencode"),
                  QStringLiteral("userName=") + cloudtest::USER, QStringLiteral("--data-urlencode"),
                  QStringLiteral("password=") + cloudtest::PASSWORD});
        // Without a match the captured token is empty. The login is finished before the timer
        // restarts, so it does not count against curl.
        QString const token = QRegularExpression(QStringLiteral("<SessionToken>([^<]*)</SessionToken>"))
                                  .match(QString::fromUtf8(login))
                                  .captured(1);
        QStringList urls;
        for (QString const& folder : folders)
            urls << QStringLiteral("%1/%2/%3/%4/%5/Data_data")
                        .arg(base, token, cloudtest::APPLICATION, cloudtest::USER, folder);
        // Each URL needs its own -o; a body without one would go to standard output and mix with
        // the sizes read below.
        QStringList arguments;
        for (QString const& url : urls)
            arguments << url << QStringLiteral("-o") << QStringLiteral("/dev/null");
        // The doubled backslash hands curl a literal \n, which it expands itself, giving one size
        // per line and transfer.
        arguments << QStringLiteral("-w") << QStringLiteral("%{size_download}\\n");
        timer.restart();
        QByteArray const downloaded = curl(arguments);
        qint64 const curlMs = timer.elapsed();
        quint64 got = 0;
        // The empty piece after the last newline converts to 0 and leaves the sum unchanged.
        for (QByteArray const& line : downloaded.split('\n'))
            got += line.toULongLong();
        // curl exits with 0 even for an HTTP error page, so the byte count is what tells a full
        // download from a failed one.
        double const peer = got == total ? rate(total, curlMs) : -1;

        std::printf("%d versions of %llu MiB from quarncloud on loopback; MB/s (negative: the run failed)\n",
                    versions, static_cast<unsigned long long>(megabytes));
        std::printf("%-36s %10s %10s %8s\n", "", "restore", "curl", "ratio");
        std::printf("%-36s %10.0f %10.0f %8.2f\n", "whole job / download of the objects", job, peer,
                    peer > 0 ? job / peer : 0.0);
        return job > 0 && peer > 0 ? 0 : 1;
    }
};

} // namespace

int main(int argc, char** argv)
{
    char const usage[] = "usage: cloudrestore_bench [versions [megabytes-each]]\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    char* end = nullptr;
    long const versions = argc > 1 ? std::strtol(argv[1], &end, 10) : 16;
    // The end pointer is null without arguments, hence the argc test before it is read. This check
    // must precede the next strtol, which overwrites the pointer; it rejects input such as "16x".
    bool bad = argc > 3 || versions < 1 || versions > 1000 || (argc > 1 && *end != 0);
    long const megabytes = argc > 2 ? std::strtol(argv[2], &end, 10) : 8;
    bad = bad || megabytes < 1 || megabytes > 60 || (argc > 2 && *end != 0);
    if (bad) {
        std::fprintf(stderr, "Invalid argument\n%s", usage);
        return 2;
    }
    int result = 1;
    // The temporary Bench is destroyed at the end of this statement, before the suite is torn
    // down. If the setup fails, the result stays 1 and the teardown still runs.
    if (setUpSuite())
        result = Bench().run(static_cast<int>(versions), static_cast<quint64>(megabytes));
    tearDownSuite();
    return result;
}
