// The whole cloud copy, measured: version events filed with the cloud
// service, batched, streamed by the repository's restore agent and written
// into quarncloud with their catalogue records, until every version's folder
// is complete and its batch gone. Small files give versions per second, large
// ones MB/s; curl uploads the same files to the same quarncloud in the same
// run (a storage-node request and an upload per file, as any client does),
// and the last column is the copy's figure over curl's.
//
// usage: cloudcopy_bench [small-count [large-count]]   (300 files of 4 KiB
//        and 3 of 64 MiB by default)
//        CLOUDCOPY_BENCH_WAIT: seconds each copy may take (3600); a copy
//        that takes longer is reported with what it left behind.

#include "replication/catalogstore/service/cloud/tests/cloudcopysuite.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace cloudcopytest;

namespace {

quint64 const SMALL = 4 * 1024;
quint64 const LARGE = 64 * 1024 * 1024;
std::uint64_t const SMALL_FIRST = 10001;
std::uint64_t const LARGE_FIRST = 20001;

// One file of the run: its object (and sequence) number and its disk path.
struct FileS {
    std::uint64_t muiObject;
    QString msPath;
};

QList<FileS> makeFiles(std::uint64_t first, int count, quint64 size)
{
    QList<FileS> files;
    QByteArray content(static_cast<qsizetype>(size), Qt::Uninitialized);
    for (int i = 0; i < count; ++i) {
        for (quint64 at = 0; at < size; at += 512)
            content[static_cast<qsizetype>(at)] = static_cast<char>((at >> 9) + static_cast<quint64>(i));
        std::uint64_t const object = first + static_cast<std::uint64_t>(i);
        files.append({object, writeSource(QStringLiteral("bench/%1").arg(object), content)});
    }
    return files;
}

// Milliseconds from filing the first event until every version is in the
// cloud and no batch is left; -1 when that did not happen.
qint64 copy(QList<FileS> const& files, unsigned batchSize, quint64 size)
{
    {
        Quarn::ConfigLocal config(QStringLiteral("cloud.cfg"));
        config.set(QStringLiteral("BatchSize"), batchSize, XmlList::eSetModify);
        config.set(QStringLiteral("BatchIntervalSecs"), 1u, XmlList::eSetModify);
        if (!config.save())
            return -1;
    }
    for (FileS const& file : files)
        gSuite->repository.put(objectText(file.muiObject), file.msPath);
    TestCloudService service;
    if (!service.start())
        return -1;
    QElapsedTimer timer;
    timer.start();
    for (FileS const& file : files) {
        QByteArray const record = versionRecord(file.muiObject, file.muiObject,
                                                QStringLiteral("/bench/file%1").arg(file.muiObject));
        MdEventPtr const event = makeEvent(record.constData(), static_cast<unsigned>(record.size()));
        if (!event || !service.file(*event, file.muiObject)) {
            service.stop();
            return -1;
        }
    }
    int done = 0;
    bool const finished = waitUntil(
        [&] {
            while (done < files.size()) {
                QString const folder = versionFolder(service, files[done].muiObject, files[done].muiObject);
                if (!QFileInfo::exists(folder + QStringLiteral("/db_entries")) ||
                    static_cast<quint64>(QFileInfo(folder + QStringLiteral("/Data_data")).size()) != size)
                    return false;
                ++done;
            }
            return batchFiles().isEmpty();
        },
        std::getenv("CLOUDCOPY_BENCH_WAIT") ? std::atoi(std::getenv("CLOUDCOPY_BENCH_WAIT")) : 3600);
    qint64 const elapsed = timer.elapsed();
    if (!finished)
        std::fprintf(stderr, "%d of %lld versions copied; left: %s\n", done, static_cast<long long>(files.size()),
                     batchFiles().join(QLatin1Char(' ')).toUtf8().constData());
    service.stop();
    return finished ? elapsed : -1;
}

QByteArray curl(QStringList const& arguments)
{
    QProcess process;
    process.start(QStringLiteral("curl"),
                  QStringList{QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("600")} + arguments);
    if (!process.waitForFinished(700000) || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput();
}

QString field(QByteArray const& reply, QString const& name)
{
    QRegularExpression const pattern(QStringLiteral("<%1>([^<]*)</%1>").arg(name));
    return pattern.match(QString::fromUtf8(reply)).captured(1);
}

// Milliseconds for curl to upload the files to the suite's quarncloud; -1
// when one upload failed.
qint64 curlUpload(QList<FileS> const& files, quint64 size)
{
    QString const base = QStringLiteral("http://127.0.0.1:%1").arg(gSuite->cloud->port());
    QByteArray const login = curl({base + QStringLiteral("/ws/Authentication/Login"), QStringLiteral("--data-urlencode"),
                                   QStringLiteral("appKey=") + cloudtest::APP_KEY, QStringLiteral("--data-urlencode"),
                                   QStringLiteral("userName=") + cloudtest::USER, QStringLiteral("--data-urlencode"),
                                   QStringLiteral("password=") + cloudtest::PASSWORD});
    QString const token = field(login, QStringLiteral("SessionToken"));
    if (token.isEmpty())
        return -1;
    QElapsedTimer timer;
    timer.start();
    for (FileS const& file : files) {
        QByteArray const node = curl({base + QStringLiteral("/ws/IMFS/GetStorageNode"), QStringLiteral("-d"),
                                      QStringLiteral("sizeBytes=%1&sessionToken=%2").arg(size).arg(token)});
        QString const uploadToken = field(node, QStringLiteral("UploadToken"));
        QByteArray const uploaded = curl(
            {base + QStringLiteral("/upload"), QStringLiteral("-F"), QStringLiteral("uploadToken=") + uploadToken,
             QStringLiteral("-F"), QStringLiteral("destFolderPath=/curlbench"), QStringLiteral("-F"),
             QStringLiteral("fileContent=@%1;filename=%2;type=binary/octet-stream").arg(file.msPath).arg(file.muiObject)});
        if (!uploaded.contains("<ResponseCode>0</ResponseCode>"))
            return -1;
    }
    return timer.elapsed();
}

double perSecond(double amount, qint64 ms)
{
    return ms > 0 ? amount / (static_cast<double>(ms) / 1000.0) : -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: cloudcopy_bench [small-count [large-count]]\n");
        return 0;
    }
    long counts[2] = {300, 3};
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        counts[i - 1] = std::strtol(argv[i], &end, 10);
        if (argc > 3 || *end != 0 || counts[i - 1] < 1 || counts[i - 1] > 100000) {
            std::fprintf(stderr, "Invalid argument\nusage: cloudcopy_bench [small-count [large-count]]\n");
            return 2;
        }
    }
    QCoreApplication application(argc, argv);
    setUpSuite({QStringLiteral("--max-request"), QString::number(LARGE + 1024 * 1024)});
    if (!gSuite->skip.isEmpty() || !gSuite->ready) {
        std::fprintf(stderr, "The cloud copy could not be set up%s%s\n", gSuite->skip.isEmpty() ? "" : ": ",
                     gSuite->skip.toUtf8().constData());
        tearDownSuite();
        return 1;
    }
    QList<FileS> const small = makeFiles(SMALL_FIRST, static_cast<int>(counts[0]), SMALL);
    QList<FileS> const large = makeFiles(LARGE_FIRST, static_cast<int>(counts[1]), LARGE);
    qint64 const copySmall = copy(small, 100, SMALL);
    qint64 const copyLarge = copy(large, 3, LARGE);
    qint64 const curlSmall = curlUpload(small, SMALL);
    qint64 const curlLarge = curlUpload(large, LARGE);
    tearDownSuite();

    double const small1 = perSecond(static_cast<double>(small.size()), copySmall);
    double const small2 = perSecond(static_cast<double>(small.size()), curlSmall);
    double const megabytes = static_cast<double>(large.size()) * static_cast<double>(LARGE) / (1024.0 * 1024.0);
    double const large1 = perSecond(megabytes, copyLarge);
    double const large2 = perSecond(megabytes, curlLarge);
    std::printf("cloud copy to quarncloud on loopback beside curl (negative: the run failed)\n");
    std::printf("%-32s %12s %12s %8s\n", "files", "cloud copy", "curl", "ratio");
    std::printf("%-32s %12.1f %12.1f %8.2f\n",
                QStringLiteral("%1 of 4 KiB (versions/s)").arg(small.size()).toUtf8().constData(), small1, small2,
                small2 > 0 ? small1 / small2 : 0.0);
    std::printf("%-32s %12.1f %12.1f %8.2f\n",
                QStringLiteral("%1 of 64 MiB (MB/s)").arg(large.size()).toUtf8().constData(), large1, large2,
                large2 > 0 ? large1 / large2 : 0.0);
    return small1 > 0 && small2 > 0 && large1 > 0 && large2 > 0 ? 0 : 1;
}
