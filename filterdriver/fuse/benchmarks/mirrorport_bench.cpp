// Measures the mirror port: MB/s of a file copied as WRITE records through
// the port (a WIN CREATE, one WRITE per chunk, a CLOSE) into the target
// directory of a second volume, beside `cp` of the same file into the same
// directory, in the same run.
//
//   mirrorport_bench [megabytes] [chunk-kilobytes]
//
// The records go through the mirror service's own connection to the port
// (MirrorPort), with the send buffer it sets, and the writes as the
// mirror's FileOps sends them. Needs root and /dev/fuse.
// Neither side syncs: the figures are those of the
// path into the file system's cache, which is synced before each copy. Each
// side runs three times and its best run counts.

#include "filterdriver/fuse/qfmirror.h"
#include "filterdriver/fuse/tests/capturedaemon.h"
#include "filterdriver/fuse/tests/qfmirrorclient.h"
#include "replication/mirror/fileops.h"
#include "replication/mirror/mirrorport.h"

#include "replication/common/logentry.h"

#include <QByteArray>
#include <QString>

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned ROUNDS = 3;
constexpr char const USAGE[] = "Usage: mirrorport_bench [megabytes] [chunk-kilobytes]\n";

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(std::string const& what)
{
    std::fprintf(stderr, "mirrorport_bench: %s\n", what.c_str());
    std::exit(1);
}

void settle(std::string const& directory)
{
    int const fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) != 0)
        fail("cannot sync " + directory);
    close(fd);
}

std::string volumeItem(char const* letter, std::string const& mount, std::string const& backing)
{
    return std::string(" <item name=\"Volume\" argtype=\"list\">\n") +
           "  <item name=\"Letter\" argtype=\"single\"><value type=\"string\">" + letter + "</value></item>\n" +
           "  <item name=\"MountPoint\" argtype=\"single\"><value type=\"string\">" + mount + "</value></item>\n" +
           "  <item name=\"BackingDirectory\" argtype=\"single\"><value type=\"string\">" + backing +
           "</value></item>\n" +
           "  <item name=\"Snapshot\" argtype=\"single\"><value type=\"string\">none</value></item>\n </item>\n";
}

// The mirror service's own connection to the port, with its settings.
std::string call(MirrorPort& port, QByteArray const& message)
{
    QByteArray reply;
    std::uint32_t const sent = port.exchange(message, reply);
    if (sent != FILTER_S_OK)
        fail("cannot send to the mirror port: " + std::to_string(sent));
    if (reply.size() != static_cast<qsizetype>(QF_MIRROR_REPLY_SIZE))
        fail("no reply from the mirror port");
    return reply.toStdString();
}

QByteArray bytesOf(std::string const& message)
{
    return QByteArray(message.data(), static_cast<qsizetype>(message.size()));
}

// Copies source to path through the port; seconds taken. The writes go as
// the mirror sends them: each WRITE record is an entry of its own, which
// the file's FileOps sends (in pieces where it is long).
double mirrorCopy(MirrorPort& port, std::string const& source, std::string const& path, std::size_t chunk)
{
    int const input = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0)
        fail("cannot open " + source);
    std::string data(chunk, '\0');
    Clock::time_point const start = Clock::now();
    std::string reply = call(port, bytesOf(mirrorMessage(mirrorCreate(1, 1, path.c_str(), 0, MIRROR_OVERWRITE_IF), ~0ull)));
    if (replyStatus(reply) != 0)
        fail("create refused with status " + std::to_string(replyStatus(reply)));
    std::uint64_t const handle = replyHandle(reply);
    FileOps file(&port);
    file.setOpenId(handle);
    std::uint64_t offset = 0;
    for (std::uint64_t sequence = 2;; ++sequence) {
        ssize_t const got = pread(input, data.data(), chunk, static_cast<off_t>(offset));
        if (got < 0)
            fail("cannot read " + source);
        if (got == 0)
            break;
        LogRecord record = mirrorWrite(sequence, 1, offset, data);
        record.item.write.length = static_cast<std::uint64_t>(got);
        record.item.write.data.length = static_cast<std::uint32_t>(got);
        LogEntry entry;
        if (!entry.repack(record))
            fail("a WRITE record does not pack");
        if (!file.doOperation(entry))
            fail("write refused with status " + std::to_string(file.lastStatus()));
        offset += static_cast<std::uint64_t>(got);
    }
    reply = call(port, bytesOf(mirrorMessage(mirrorRecord(ePacketClose, 0, 1), handle)));
    double const taken = seconds(start);
    close(input);
    if (replyStatus(reply) != 0)
        fail("close refused");
    return taken;
}

double cpCopy(std::string const& source, std::string const& path)
{
    Clock::time_point const start = Clock::now();
    std::string const command = "cp '" + source + "' '" + path + "'";
    if (std::system(command.c_str()) != 0)
        fail("cp failed");
    return seconds(start);
}

std::uint64_t sizeOf(std::string const& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s", USAGE);
        return 0;
    }
    unsigned long const megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    unsigned long const kilobytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    // A WRITE record, its data and its handle fit the port's 4 MiB.
    if (argc > 3 || megabytes == 0 || megabytes > 65536 || kilobytes == 0 || kilobytes > 4000) {
        std::fprintf(stderr, "Invalid argument\n%s", USAGE);
        return 2;
    }
    if (!captureDaemonPossible()) {
        std::fprintf(stderr, "mirrorport_bench needs root and /dev/fuse\n");
        return 1;
    }
    QTemporaryDir directory;
    chmod(directory.path().toUtf8().constData(), 0755);
    CaptureDaemon daemon(directory.path().toStdString());
    std::string const target = daemon.root() + "/target";
    std::string const targetData = daemon.root() + "/targetdata";
    mkdir(target.c_str(), 0755);
    mkdir(targetData.c_str(), 0755);
    {
        std::ofstream volumes(daemon.home() + "/db/config/volumes.cfg");
        volumes << "<quarnxmllist>\n" << volumeItem("D", daemon.tree(), daemon.tree())
                << volumeItem("E", target, targetData) << "</quarnxmllist>\n";
        // Every write on every volume is captured with its data: the
        // mirror's own writes must not be.
        std::ofstream rules(daemon.home() + "/filter/rules");
        rules << "$1\n[1]\naction=log_changed_and_data\noperation=write\npath=*/\n";
    }
    daemon.setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
    std::string failure;
    if (!daemon.start(failure))
        fail(failure);

    std::string const source = daemon.root() + "/source.bin";
    {
        std::mt19937_64 generator(7);
        std::vector<std::uint64_t> block((1 << 20) / 8);
        std::ofstream file(source, std::ios::binary);
        for (unsigned long i = 0; i < megabytes; ++i) {
            for (std::uint64_t& word : block)
                word = generator();
            file.write(reinterpret_cast<char const*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    MirrorPort port;
    port.setDirectory(QString::fromStdString(daemon.home() + "/runtime/capturefilter"));
    std::uint64_t instance = 0;
    if (port.open(instance) != FILTER_S_OK)
        fail("cannot connect to the mirror port");

    std::size_t const chunk = kilobytes * 1024;
    double bestMirror = 0;
    double bestCp = 0;
    for (unsigned round = 0; round < ROUNDS; ++round) {
        settle(targetData);
        double const mirrorSeconds = mirrorCopy(port, source, target + "/mirror.bin", chunk);
        if (sizeOf(targetData + "/mirror.bin") != megabytes << 20)
            fail("the mirror copy has the wrong size");
        settle(targetData);
        double const cpSeconds = cpCopy(source, targetData + "/cp.bin");
        double const mirrorRate = static_cast<double>(megabytes) / mirrorSeconds;
        double const cpRate = static_cast<double>(megabytes) / cpSeconds;
        bestMirror = std::max(bestMirror, mirrorRate);
        bestCp = std::max(bestCp, cpRate);
        unlink((targetData + "/cp.bin").c_str());
    }
    daemon.stop(SIGTERM);
    std::printf("mirrorport_bench: %lu MiB in WRITE records of %lu KiB, best of %u\n", megabytes, kilobytes, ROUNDS);
    std::printf("%-30s %10.1f MB/s   cp %10.1f MB/s   ratio %.3f\n", "mirror port WRITE records", bestMirror, bestCp,
                bestMirror / bestCp);
    return 0;
}
