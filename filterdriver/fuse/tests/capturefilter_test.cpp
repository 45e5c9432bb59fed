/*
 * Drives a capture daemon from outside: file operations through its mount are compared with the
 * same ones on a plain directory, clients send commands to its ports, and child processes act
 * under other identities. The fixture prepares the layout but leaves the start to the test, since
 * rules, control text and registry values have to be in place before it. The protected tree is its
 * own backing directory, so one path shows the daemon's view while mounted and the plain disk
 * after a stop. Without root or the FUSE device the tests are skipped.
 */
#include "filterdriver/fuse/tests/capturedaemon.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/un.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Some expected strings below spell this number and the next out as text, such as "65534:65534",
// so a change here must reach them as well.
constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and let the caller run on. The do-while makes it one statement.
#define REQUIRE_CAPTURE_DAEMON()                                              \
    do {                                                                      \
        if (!captureDaemonPossible())                                         \
            GTEST_SKIP() << "mounting needs root and /dev/fuse";              \
    } while (0)

// A missing or unreadable file gives an empty string, the same as an empty file, so a test that
// expects emptiness has to prove the file's existence in another way.
std::string readAll(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeAll(std::string const& path, std::string const& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// The command goes through the shell, so paths in it are quoted by the callers. The result is the
// exit code, or -1 when the shell could not be run or was ended by a signal.
int run(std::string const& command)
{
    int const status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything a user can see of a tree: per entry its type, mode, owner,
// link count, size (files), times, link target, extended attributes and
// content.
std::map<std::string, std::string> snapshot(std::string const& root, std::string const& relative = std::string())
{
    // Keys are paths relative to root, which lets the snapshots of two trees be compared as they
    // are. A root that cannot be opened gives an empty map, so two failures would look equal;
    // callers guard against that where it matters.
    std::map<std::string, std::string> entries;
    std::string const path = relative.empty() ? root : root + "/" + relative;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr)
        return entries;
    std::vector<std::string> names;
    while (dirent* entry = readdir(directory)) {
        std::string const name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    // The names are collected and the directory closed before the entries are looked at, so the
    // recursion below holds no descriptor open per level.
    closedir(directory);
    for (std::string const& name : names) {
        std::string const child = relative.empty() ? name : relative + "/" + name;
        std::string const full = root + "/" + child;
        struct stat status {};
        lstat(full.c_str(), &status);
        std::ostringstream text;
        // Of the times, the modification time alone enters the text. Access and change times
        // follow the moment of the test's own reads and changes and would differ between two trees
        // that are otherwise alike.
        text << std::oct << status.st_mode << std::dec << " " << status.st_uid << ":" << status.st_gid << " n"
             << status.st_nlink << " m" << status.st_mtim.tv_sec << "." << status.st_mtim.tv_nsec;
        if (S_ISREG(status.st_mode)) {
            // The content stands as a hash, which keeps the text of a failed comparison short.
            // Both sides are hashed within one run of the program, which is as far as std::hash
            // promises equal values.
            text << " s" << status.st_size << " [" << std::hash<std::string>()(readAll(full)) << "]";
        } else if (S_ISLNK(status.st_mode)) {
            char target[4096] = {};
            ssize_t const length = readlink(full.c_str(), target, sizeof target - 1);
            text << " -> " << std::string(target, length < 0 ? 0 : static_cast<std::size_t>(length));
        }
        char list[4096] = {};
        ssize_t const listed = llistxattr(full.c_str(), list, sizeof list);
        std::vector<std::string> attributes;
        // The list is a row of names, each ended by a zero byte: "user.x", zero, "user.y", zero
        // gives the offsets 0 and 7 and ends at 14. A failed call returns -1 and the loop does not
        // run.
        for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(list + at)) + 1)
            attributes.emplace_back(list + at);
        // The order in which a file system lists attributes is no property of the file, so it is
        // taken out of the comparison.
        std::sort(attributes.begin(), attributes.end());
        for (std::string const& attribute : attributes) {
            char value[4096] = {};
            ssize_t const length = lgetxattr(full.c_str(), attribute.c_str(), value, sizeof value);
            text << " " << attribute << "=" << std::string(value, length < 0 ? 0 : static_cast<std::size_t>(length));
        }
        entries[child] = text.str();
        // The mode comes from lstat, so a symbolic link to a directory is described as a link and
        // not entered; a link that points upwards cannot make the recursion endless.
        if (S_ISDIR(status.st_mode)) {
            auto const inner = snapshot(root, child);
            entries.insert(inner.begin(), inner.end());
        }
    }
    return entries;
}

// Runs body in a child process with another identity; the child's results
// come back as a list of numbers (errno values, modes).
std::vector<long> runAs(uid_t uid, gid_t gid, std::vector<gid_t> const& groups,
                        std::function<std::vector<long>()> const& body)
{
    int channel[2];
    if (pipe(channel) != 0)
        return {};
    pid_t const child = fork();
    if (child == 0) {
        close(channel[0]);
        // The order is fixed: once setuid has given up root, changing the groups would be refused.
        // A failure ends the child with 99, so the body never runs under a half-changed identity.
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(99);
        std::vector<long> const results = body();
        for (long value : results) {
            if (write(channel[1], &value, sizeof value) != sizeof value)
                _exit(98);
        }
        // _exit leaves without the exit handlers and without flushing output buffers copied from
        // the parent, which would otherwise be written twice.
        _exit(0);
    }
    // The parent gives up its own writing end before it reads. While that stayed open, the read
    // would not see the end of the data after the child has gone, and the loop would hang.
    close(channel[1]);
    std::vector<long> results;
    long value = 0;
    while (read(channel[0], &value, sizeof value) == sizeof value)
        results.push_back(value);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A failed child adds a number that no errno or mode equals: exit 99 gives -1099, exit 98
    // gives -1098, a death by signal -1000. A comparison with expected results then fails even if
    // those before it were right.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        results.push_back(-1000 - (WIFEXITED(status) ? WEXITSTATUS(status) : 0));
    return results;
}

// Meant to be wrapped directly around the call, so that errno is read before anything else can
// change it.
long errnoOf(int result)
{
    return result < 0 ? errno : 0;
}

class CaptureFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here leaves mpoDaemon null, and the test body is not run. TearDown still is,
        // which is why it checks the pointer.
        REQUIRE_CAPTURE_DAEMON();
        // A path any user can walk to, so that other identities reach the
        // trees too.
        chmod(moDirectory.path().toUtf8().constData(), 0755);
        mpoDaemon = std::make_unique<CaptureDaemon>(moDirectory.path().toStdString());
    }

    // A failed case shows what the daemon traced (and a sanitizer's report
    // of a daemon that died).
    void TearDown() override
    {
        if (HasFailure() && mpoDaemon)
            std::fprintf(stderr, "daemon log:\n%s\n", mpoDaemon->log().c_str());
    }

    // The count of exactly one also catches a new mount stacked on a stale one. It reads the
    // kernel's mount table, so it does not depend on the daemon's answers.
    void startDaemon()
    {
        std::string failure;
        ASSERT_TRUE(mpoDaemon->start(failure)) << failure;
        ASSERT_EQ(captureMountsAt(mpoDaemon->tree()), 1);
    }

    void connect(PortClient& client, char const* port)
    {
        ASSERT_EQ(client.connect(mpoDaemon->portPath(port)), 0) << port;
    }

    // Connects a reader of trace lines, and waits until the daemon has taken
    // it on (a first read answers), so that no line traced later misses it.
    void connectDebug(PortClient& debug)
    {
        connect(debug, "QFilterDebug");
        // The short wait brings a reply whether or not a line is queued. A line that comes with it
        // is dropped, so tests must provoke what they look for after this call.
        ASSERT_EQ(debug.request(23, std::string(), 1024, 1).meOutcome, PortClient::eReceived);
    }

    // Declared before the daemon and so destroyed after it: the mount has to be gone before the
    // temporary directory is removed.
    QTemporaryDir moDirectory;
    std::unique_ptr<CaptureDaemon> mpoDaemon;
};

} // namespace

// One archive is unpacked twice, into a plain directory and through the mount, and the two results
// must agree in content, modes, owners, links, attributes and times. The source holds one of each
// awkward case: an empty file, hard and symbolic links, a pipe, a name with a space, a name beyond
// ASCII and a file of another owner.
TEST_F(CaptureFilterTest, TarExtractedThroughTheMountEqualsAPlainExtract)
{
    std::string const root = mpoDaemon->root();
    std::string const source = root + "/source";
    std::string const plain = root + "/plain";
    std::string const mounted = mpoDaemon->tree() + "/extract";
    for (std::string const& directory : {source, source + "/docs", source + "/docs/sub dir", source + "/private", plain})
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0) << directory;
    writeAll(source + "/docs/a.txt", "hello\n");
    writeAll(source + "/docs/empty", "");
    std::string big;
    // Seven bytes over 3 MiB make the last piece a partial one. The byte depends on its position
    // by way of a product that wraps at 32 bits, so blocks lost or swapped on the way change the
    // hash; the first two bytes are 0x00 and 0xBB.
    for (unsigned i = 0; i < 3 * 1024 * 1024 + 7; ++i)
        big += static_cast<char>((i * 2654435761u) >> 13);
    writeAll(source + "/docs/big.bin", big);
    writeAll(source + "/docs/run.sh", "#!/bin/sh\necho hi\n");
    // The literal is broken before "code" because a hexadecimal escape takes in all hex digits
    // that follow: \xaf and the c would otherwise become one escape.
    writeAll(source + "/docs/sub dir/\xc3\xbc" "n\xc3\xaf" "code name.txt", "unicode\n");
    writeAll(source + "/private/secret", "s3cret\n");
    chmod((source + "/docs/run.sh").c_str(), 0755);
    chmod((source + "/docs/empty").c_str(), 0600);
    chmod((source + "/private/secret").c_str(), 0400);
    chmod((source + "/private").c_str(), 0700);
    ASSERT_EQ(chown((source + "/docs/run.sh").c_str(), NOBODY, NOGROUP), 0);
    ASSERT_EQ(symlink("docs/a.txt", (source + "/link-rel").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (source + "/link-abs").c_str()), 0);
    ASSERT_EQ(symlink("docs", (source + "/dirlink").c_str()), 0);
    ASSERT_EQ(link((source + "/docs/a.txt").c_str(), (source + "/docs/hard").c_str()), 0);
    ASSERT_EQ(mkfifo((source + "/pipe").c_str(), 0640), 0);
    ASSERT_EQ(setxattr((source + "/docs/a.txt").c_str(), "user.comment", "note", 4, 0), 0);
    struct timespec const times[2] = {{1600000000, 0}, {1600000000, 123456789}};
    // Set after the content and the attribute, as a later write would move the modification time
    // again.
    utimensat(AT_FDCWD, (source + "/docs/a.txt").c_str(), times, 0);

    std::string const archive = root + "/archive.tar";
    std::string const tar = "tar --xattrs --xattrs-include='*' --numeric-owner ";
    // The archive lies beside the source and not in it, so it does not pack itself. Owners are
    // stored and restored as numbers, which makes the result independent of the system's user
    // names.
    ASSERT_EQ(run(tar + "-cpf '" + archive + "' -C '" + source + "' ."), 0);
    startDaemon();
    ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
    ASSERT_EQ(run(tar + "-xpf '" + archive + "' -C '" + plain + "'"), 0);
    ASSERT_EQ(run(tar + "-xpf '" + archive + "' -C '" + mounted + "'"), 0);

    // The pipe is left out because diff does not compare two pipes as equal; the snapshot below
    // still covers its type, mode and owner.
    EXPECT_EQ(run("diff -r --no-dereference --exclude=pipe '" + plain + "' '" + mounted + "'"), 0);
    auto const seen = snapshot(mounted);
    // Seven entries under docs, docs itself, private and its file, three symbolic links and the
    // pipe make 14. The count keeps two empty snapshots from passing as equal.
    EXPECT_EQ(seen.size(), 14u);
    EXPECT_EQ(seen, snapshot(plain));

    // The data are in the backing tree: it is what remains after the stop.
    EXPECT_EQ(mpoDaemon->stop(SIGTERM), 0);
    EXPECT_EQ(snapshot(mounted), seen);
}

// One caller is served by the one thread the volume starts with: the
// releases of its closes, which it does not wait for, queued behind each
// other or beside its next creations, start no thread of their own.
TEST_F(CaptureFilterTest, OneCallersClosesAndCreationsAreServedByOneThread)
{
    startDaemon();
    std::string const tree = mpoDaemon->tree();
    std::string const tasks = "/proc/" + std::to_string(mpoDaemon->pid()) + "/task";
    // The kernel shows one numbered folder per thread of the process. A result of 0 means the
    // folder could not be opened, which the test rules out before it compares.
    auto const threads = [&tasks] {
        std::size_t count = 0;
        DIR* const directory = opendir(tasks.c_str());
        if (directory == nullptr)
            return count;
        while (dirent const* entry = readdir(directory))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(directory);
        return count;
    };
    std::string const data(4096, 'x');
    // Every file open at once, then closed in a row; then one file at a
    // time, as a copy makes them.
    auto const round = [&](std::string const& prefix, int files) {
        std::vector<int> open;
        for (int i = 0; i < files; ++i) {
            int const fd = ::open((tree + "/" + prefix + "-all-" + std::to_string(i)).c_str(),
                                  O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
            open.push_back(fd);
        }
        // The descriptors were held until here so that the closes follow each other without a
        // pause and their releases queue up in the daemon.
        for (int fd : open)
            ASSERT_EQ(close(fd), 0);
        for (int i = 0; i < files; ++i) {
            int const fd = ::open((tree + "/" + prefix + "-one-" + std::to_string(i)).c_str(),
                                  O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
            ASSERT_EQ(close(fd), 0);
        }
    };
    // A small first round lets the daemon reach its working state, so threads that belong to its
    // normal start are in the count taken next.
    round("warm", 2);
    std::size_t const before = threads();
    ASSERT_GT(before, 0u);
    for (int pass = 0; pass < 5; ++pass)
        round("pass" + std::to_string(pass), 200);
    // Five passes of 200 files, each file made in both manners, are 2000 creations and closes. One
    // additional thread that stays alive after them makes the counts differ.
    EXPECT_EQ(threads(), before);
}

// Runs a list of operations on a directory in the mount and on a plain one and compares their
// results, error numbers included, so the plain file system is the measure and no errno is written
// down here.
TEST_F(CaptureFilterTest, OperationsBehaveAsOnAPlainDirectory)
{
    startDaemon();
    std::string const plain = mpoDaemon->root() + "/plain";
    std::string const mounted = mpoDaemon->tree() + "/ops";
    ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);

    // Gives 0 or the errno of the step that failed. The result is taken before close, which could
    // change errno.
    auto const write = [](std::string const& path, int flags, std::string const& text) -> long {
        int const fd = open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0)
            return errno;
        long const result = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno;
        close(fd);
        return result;
    };
    // An error becomes text such as "errno 61" so that values and failures share one type and a
    // failure cannot be mistaken for an empty value.
    auto const getAttribute = [](std::string const& path, char const* name) -> std::string {
        char value[64] = {};
        ssize_t const length = getxattr(path.c_str(), name, value, sizeof value);
        return length < 0 ? "errno " + std::to_string(errno) : std::string(value, static_cast<std::size_t>(length));
    };
    // run gets the directory to work in and returns its outcome as text. Operations leave their
    // files for those after them, so the order of the list is part of the test.
    struct Operation {
        char const* name;
        std::function<std::string(std::string const&)> run;
    };
    auto const result = [](long value) { return std::to_string(value); };
    // The content can be followed through the list: f grows from "abc" to "abc1234", is cut to
    // "abc12", becomes g and then replaces h. Inserting or moving an operation changes what the
    // later ones find.
    std::vector<Operation> const operations = {
        {"create", [&](std::string const& r) { return result(write(r + "/f", O_CREAT | O_TRUNC, "abc")); }},
        {"append", [&](std::string const& r) { return result(write(r + "/f", O_APPEND, "12")); }},
        {"append again", [&](std::string const& r) { return result(write(r + "/f", O_APPEND, "34")); }},
        {"content", [&](std::string const& r) { return readAll(r + "/f"); }},
        {"write past the end",
         [&](std::string const& r) {
             int const fd = open((r + "/s").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
             // One byte at offset 1048576 makes a file of 1048577 bytes that is a hole but for its
             // end, so reading it back checks that holes come through as zeros.
             long const e = pwrite(fd, "x", 1, 1 << 20) == 1 ? 0 : errno;
             close(fd);
             return result(e);
         }},
        {"truncate", [&](std::string const& r) { return result(errnoOf(truncate((r + "/f").c_str(), 5))); }},
        {"exclusive create of an existing file",
         [&](std::string const& r) { return result(write(r + "/f", O_CREAT | O_EXCL, "x")); }},
        {"open a missing file", [&](std::string const& r) { return result(errnoOf(open((r + "/none").c_str(), O_RDONLY))); }},
        {"rename", [&](std::string const& r) { return result(errnoOf(rename((r + "/f").c_str(), (r + "/g").c_str()))); }},
        {"rename over a file",
         [&](std::string const& r) {
             // This only provides the target that the rename replaces; its result is not part of
             // the comparison.
             write(r + "/h", O_CREAT, "old");
             return result(errnoOf(rename((r + "/g").c_str(), (r + "/h").c_str())));
         }},
        {"rename without replacing",
         [&](std::string const& r) {
             // s exists since the write past the end, so both sides have to refuse and leave the
             // two names as they were for the exchange that follows.
             return result(errnoOf(renameat2(AT_FDCWD, (r + "/h").c_str(), AT_FDCWD, (r + "/s").c_str(), RENAME_NOREPLACE)));
         }},
        {"exchange",
         [&](std::string const& r) {
             // From here on h names the large file with the hole and s the five bytes "abc12"; the
             // links, attributes and times below are applied to the large file.
             return result(errnoOf(renameat2(AT_FDCWD, (r + "/h").c_str(), AT_FDCWD, (r + "/s").c_str(), RENAME_EXCHANGE)));
         }},
        {"mkdir", [&](std::string const& r) { return result(errnoOf(mkdir((r + "/d").c_str(), 0755))); }},
        {"mkdir again", [&](std::string const& r) { return result(errnoOf(mkdir((r + "/d").c_str(), 0755))); }},
        {"rename a directory",
         [&](std::string const& r) { return result(errnoOf(rename((r + "/d").c_str(), (r + "/e").c_str()))); }},
        {"hard link", [&](std::string const& r) { return result(errnoOf(link((r + "/h").c_str(), (r + "/e/h2").c_str()))); }},
        {"hard link of a directory",
         [&](std::string const& r) { return result(errnoOf(link((r + "/e").c_str(), (r + "/e2").c_str()))); }},
        {"symbolic link", [&](std::string const& r) { return result(errnoOf(symlink("../h", (r + "/e/l").c_str()))); }},
        {"read through the link", [&](std::string const& r) { return readAll(r + "/e/l"); }},
        {"chmod", [&](std::string const& r) { return result(errnoOf(chmod((r + "/h").c_str(), 0640))); }},
        {"chmod a directory", [&](std::string const& r) { return result(errnoOf(chmod((r + "/e").c_str(), 0750))); }},
        {"chown", [&](std::string const& r) { return result(errnoOf(lchown((r + "/h").c_str(), 1234, 5678))); }},
        {"chown a link", [&](std::string const& r) { return result(errnoOf(lchown((r + "/e/l").c_str(), 4321, 8765))); }},
        {"set an attribute",
         [&](std::string const& r) { return result(errnoOf(setxattr((r + "/h").c_str(), "user.x", "v1", 2, 0))); }},
        {"create an existing attribute",
         [&](std::string const& r) {
             return result(errnoOf(setxattr((r + "/h").c_str(), "user.x", "v2", 2, XATTR_CREATE)));
         }},
        {"replace an attribute",
         [&](std::string const& r) {
             return result(errnoOf(setxattr((r + "/h").c_str(), "user.x", "value2", 6, XATTR_REPLACE)));
         }},
        {"replace a missing attribute",
         [&](std::string const& r) {
             return result(errnoOf(setxattr((r + "/h").c_str(), "user.y", "v", 1, XATTR_REPLACE)));
         }},
        {"set a second attribute",
         [&](std::string const& r) { return result(errnoOf(setxattr((r + "/h").c_str(), "user.y", "", 0, 0))); }},
        {"get an attribute", [&](std::string const& r) { return getAttribute(r + "/h", "user.x"); }},
        {"list the attributes",
         [&](std::string const& r) {
             char list[256] = {};
             // The names come back with their zero bytes, and the string keeps them by its
             // explicit length. The order of the names is therefore compared as well.
             ssize_t const length = listxattr((r + "/h").c_str(), list, sizeof list);
             return length < 0 ? std::string("errno") : std::string(list, static_cast<std::size_t>(length));
         }},
        {"remove an attribute", [&](std::string const& r) { return result(errnoOf(removexattr((r + "/h").c_str(), "user.x"))); }},
        {"get a removed attribute", [&](std::string const& r) { return getAttribute(r + "/h", "user.x"); }},
        {"allocate",
         [&](std::string const& r) {
             int const fd = open((r + "/h").c_str(), O_RDWR | O_CLOEXEC);
             // The 65536 bytes lie within the file's 1048577, so blocks are provided for the hole
             // while the size stays.
             long const e = fallocate(fd, 0, 0, 65536) == 0 ? 0 : errno;
             close(fd);
             return result(e);
         }},
        {"times",
         [&](std::string const& r) {
             struct timespec const times[2] = {{1500000000, 1}, {1500000001, 2}};
             return result(errnoOf(utimensat(AT_FDCWD, (r + "/h").c_str(), times, 0)));
         }},
        {"times of a link",
         [&](std::string const& r) {
             struct timespec const times[2] = {{1400000000, 3}, {1400000001, 4}};
             return result(errnoOf(utimensat(AT_FDCWD, (r + "/e/l").c_str(), times, AT_SYMLINK_NOFOLLOW)));
         }},
        {"fifo", [&](std::string const& r) { return result(errnoOf(mkfifo((r + "/p").c_str(), 0600))); }},
        {"remove a missing file", [&](std::string const& r) { return result(errnoOf(unlink((r + "/none").c_str()))); }},
        {"remove a link", [&](std::string const& r) { return result(errnoOf(unlink((r + "/e/h2").c_str()))); }},
        {"remove a full directory", [&](std::string const& r) { return result(errnoOf(rmdir((r + "/e").c_str()))); }},
        {"remove a directory's content", [&](std::string const& r) { return result(errnoOf(unlink((r + "/e/l").c_str()))); }},
        {"remove an empty directory", [&](std::string const& r) { return result(errnoOf(rmdir((r + "/e").c_str()))); }},
        {"rmdir of a file", [&](std::string const& r) { return result(errnoOf(rmdir((r + "/h").c_str()))); }},
    };
    // Each operation runs on both trees before the next begins, so the trees stay in step and a
    // difference is reported under the name of the operation that caused it.
    for (Operation const& operation : operations)
        EXPECT_EQ(operation.run(mounted), operation.run(plain)) << operation.name;
    // Times of entries made at different moments differ: they are set alike
    // before the trees are compared.
    for (std::string const& root : {mounted, plain}) {
        // These two are what is left with times of their own making: h got fixed times from an
        // operation above, and the directory was removed again.
        for (char const* name : {"s", "p"}) {
            struct timespec const times[2] = {{1300000000, 5}, {1300000001, 6}};
            EXPECT_EQ(utimensat(AT_FDCWD, (root + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
        }
    }
    EXPECT_EQ(snapshot(mounted), snapshot(plain));
}

// Callers that take turns, with user and group ids alike and unlike the
// daemon's and with supplementary groups or none, each own what they create
// and write and may create where their groups let them, whatever the caller
// before them was.
TEST_F(CaptureFilterTest, CreationsOfCallersTakingTurnsBelongEachToItsCaller)
{
    // In place before the start, so the rule covers the creations from the first one on and they
    // take the path of logged changes.
    writeAll(mpoDaemon->home() + "/filter/rules", "$4\n[1]\naction=log_changed_and_data\npath=*/\n");
    startDaemon();
    std::string const plain = mpoDaemon->root() + "/plain";
    std::string const mounted = mpoDaemon->tree() + "/turns";
    struct Caller {
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
    };
    // Neighbours differ in one part of the identity at a time. The third caller enters the team
    // folder through a supplementary group; the fifth has the same user and group ids without it
    // and must be kept out. An identity left over from the caller before would show up as a wrong
    // owner or a wrong permission.
    Caller const callers[] = {{0, 0, {}},          {NOBODY, NOGROUP, {}}, {1234, 0, {4321}}, {0, 4321, {}},
                              {1234, 0, {}},       {0, 0, {}},            {1234, 4321, {}},  {NOBODY, 0, {4321, 99}},
                              {1234, 0, {4321}}};
    auto const run = [&](std::string const& r) {
        std::vector<std::string> owners;
        for (unsigned round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < sizeof callers / sizeof *callers; ++i) {
                // Round and position make the name, so "f1.3" is the fourth caller in the second
                // round. No name occurs twice, which the exclusive creation depends on.
                std::string const name = r + "/f" + std::to_string(round) + "." + std::to_string(i);
                std::string const team = r + "/team/f" + std::to_string(round) + "." + std::to_string(i);
                std::vector<long> const results = runAs(callers[i].uid, callers[i].gid, callers[i].groups, [&]() {
                    std::vector<long> outcome;
                    int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
                    outcome.push_back(fd < 0 ? errno : 0);
                    if (fd >= 0) {
                        outcome.push_back(::write(fd, "turn\n", 5) == 5 ? 0 : errno);
                        close(fd);
                    }
                    outcome.push_back(errnoOf(mkdir((name + ".d").c_str(), 0755)));
                    fd = open(team.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
                    outcome.push_back(fd < 0 ? errno : 0);
                    if (fd >= 0)
                        close(fd);
                    return outcome;
                });
                // The owners are read by the test process as root and not by the caller, who may
                // lack the permission to look.
                struct stat file {};
                struct stat directory {};
                lstat(name.c_str(), &file);
                lstat((name + ".d").c_str(), &directory);
                std::ostringstream text;
                for (long result : results)
                    text << result << " ";
                text << file.st_uid << ":" << file.st_gid << " " << file.st_size << " " << directory.st_uid << ":"
                     << directory.st_gid;
                owners.push_back(text.str());
            }
        }
        return owners;
    };
    for (std::string const& directory : {plain, mounted}) {
        ASSERT_EQ(mkdir(directory.c_str(), 0777), 0);
        // mkdir's mode is cut by the umask, so the wanted mode is set afterwards. The sticky,
        // world-writable folder lets each caller create, while the team folder admits root and
        // group 4321 alone.
        ASSERT_EQ(chmod(directory.c_str(), 01777), 0);
        ASSERT_EQ(mkdir((directory + "/team").c_str(), 0770), 0);
        ASSERT_EQ(chown((directory + "/team").c_str(), 0, 4321), 0);
        ASSERT_EQ(chmod((directory + "/team").c_str(), 0770), 0);
    }
    std::vector<std::string> const mountedOwners = run(mounted);
    EXPECT_EQ(mountedOwners, run(plain));
    std::vector<std::string> expected;
    for (unsigned round = 0; round < 2; ++round) {
        for (Caller const& caller : callers) {
            std::string const owner = std::to_string(caller.uid) + ":" + std::to_string(caller.gid);
            // Root passes by privilege, others by their own group or a supplementary one. Caller
            // 1234:0 without groups is expected as "0 0 0 13 1234:0 5 1234:0": file, write and
            // directory succeed, the team file is refused with EACCES, and the file holds the five
            // bytes of "turn" and its newline.
            bool const inTeam = caller.uid == 0 || caller.gid == 4321 ||
                                std::find(caller.groups.begin(), caller.groups.end(), 4321) != caller.groups.end();
            expected.push_back("0 0 0 " + std::to_string(inTeam ? 0 : EACCES) + " " + owner + " 5 " + owner);
        }
    }
    // Equality with the plain directory alone would also hold if both runs failed in the same way,
    // for instance in changing the identity; the fixed list rules that out.
    EXPECT_EQ(mountedOwners, expected);
}

TEST_F(CaptureFilterTest, CreationsBelongToTheCallerWhosePermissionsCount)
{
    startDaemon();
    std::string const plain = mpoDaemon->root() + "/plain";
    std::string const mounted = mpoDaemon->tree() + "/shared";
    for (std::string const& directory : {plain, mounted}) {
        ASSERT_EQ(mkdir(directory.c_str(), 0777), 0);
        ASSERT_EQ(chmod(directory.c_str(), 01777), 0);
        ASSERT_EQ(mkdir((directory + "/group").c_str(), 0777), 0);
        ASSERT_EQ(chown((directory + "/group").c_str(), 0, 4321), 0);
        // The set-group-id bit on the folder hands its group, 4321, to what is created inside,
        // whatever the caller's own group is.
        ASSERT_EQ(chmod((directory + "/group").c_str(), 02777), 0);
        writeAll(directory + "/secret", "root only\n");
        ASSERT_EQ(chmod((directory + "/secret").c_str(), 0600), 0);
        writeAll(directory + "/setuid", "#!/bin/sh\n");
        ASSERT_EQ(chmod((directory + "/setuid").c_str(), 04777), 0);
    }
    auto const asNobody = [](std::string const& r) {
        return runAs(NOBODY, NOGROUP, {}, [&r]() {
            std::vector<long> results;
            // Changes the child alone. It cuts 0666 to 0640, 0777 to 0750 and 0660 to 0640; the
            // creating calls reach the daemon as requests, so these modes show that the caller's
            // mask counts and not the daemon's own.
            umask(027);
            int fd = open((r + "/mine").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
            results.push_back(fd < 0 ? errno : 0);
            if (fd >= 0)
                close(fd);
            results.push_back(errnoOf(mkdir((r + "/mydir").c_str(), 0777)));
            results.push_back(errnoOf(symlink("mine", (r + "/mylink").c_str())));
            results.push_back(errnoOf(mkfifo((r + "/myfifo").c_str(), 0666)));
            fd = open((r + "/group/inherited").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0660);
            results.push_back(fd < 0 ? errno : 0);
            if (fd >= 0)
                close(fd);
            // Three refusals with two reasons: the mode 0600 denies reading with EACCES, while
            // changing the mode needs the owner, and removing a name from a sticky directory needs
            // the owner of the file or the directory, both EPERM.
            results.push_back(errnoOf(open((r + "/secret").c_str(), O_RDONLY | O_CLOEXEC)));
            results.push_back(errnoOf(chmod((r + "/secret").c_str(), 0644)));
            results.push_back(errnoOf(unlink((r + "/secret").c_str())));
            // Writing into another user's set-user-id file drops the bit.
            fd = open((r + "/setuid").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            results.push_back(fd < 0 ? errno : 0);
            if (fd >= 0) {
                results.push_back(::write(fd, "x", 1) == 1 ? 0 : errno);
                close(fd);
            }
            return results;
        });
    };
    std::vector<long> const mountedResults = asNobody(mounted);
    EXPECT_EQ(mountedResults, asNobody(plain));
    // In the order of the calls: five creations succeed, opening, changing and removing the secret
    // are refused, then the open and the write of the set-user-id file succeed.
    EXPECT_EQ(mountedResults, (std::vector<long>{0, 0, 0, 0, 0, EACCES, EPERM, EPERM, 0, 0}));
    auto const described = [](std::string const& path) {
        struct stat status {};
        lstat(path.c_str(), &status);
        std::ostringstream text;
        text << std::oct << status.st_mode << std::dec << " " << status.st_uid << ":" << status.st_gid;
        return text.str();
    };
    for (char const* name : {"mine", "mydir", "mylink", "myfifo", "group/inherited", "setuid", "secret"})
        EXPECT_EQ(described(mounted + "/" + name), described(plain + "/" + name)) << name;
    // The leading digits are the file type, 100 for a regular file and 40 for a directory. The
    // inherited file belongs to the caller but to the folder's group, and 104777 has become 100777
    // by the write.
    EXPECT_EQ(described(mounted + "/mine"), "100640 65534:65534");
    EXPECT_EQ(described(mounted + "/mydir"), "40750 65534:65534");
    EXPECT_EQ(described(mounted + "/group/inherited"), "100640 65534:4321");
    EXPECT_EQ(described(mounted + "/setuid"), "100777 0:0");
}

// Writes, truncations and owner changes clear set-id bits and capabilities
// through the mount as they do on the plain disk, whoever clears them; a
// rule that guards mode changes or attribute removals still sees each such
// clearing in the writer's name, and refusing it refuses the write. The
// kernel then no longer asks for a file's capabilities before each write.
TEST_F(CaptureFilterTest, PrivilegesFallOnWritesTruncationsAndOwnerChangesAsOnThePlainDisk)
{
    std::string const plain = mpoDaemon->root() + "/plain";
    std::string const mounted = mpoDaemon->tree() + "/files";
    // A capability set: permitted and effective CAP_NET_RAW.
    vfs_cap_data capability{};
    // Revision 2 fixes the layout the kernel expects in the attribute; the effective flag and the
    // permitted bit together make the capability active on execution.
    capability.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    capability.data[0].permitted = 1u << CAP_NET_RAW;
    struct File {
        char const* name;
        mode_t mode;
        bool capable;
    };
    // One file per step of the run below, so no step finds privileges cleared by an earlier one.
    // The modes with 0777 let another user write; those with 0755 leave the writing to root.
    File const files[] = {
        {"suid", 04777, false},       {"suidtrunc", 04777, false}, {"suidopen", 04777, false},
        {"sgid", 02777, false},       {"cap", 0777, true},         {"rootsuid", 04755, false},
        {"rootchown", 04755, false},  {"rootcap", 0755, true},     {"nofsetid", 04777, false},
        {"guarded/suid", 04777, false}, {"guarded/cap", 0755, true},
    };
    for (std::string const& directory : {plain, mounted}) {
        ASSERT_EQ(mkdir(directory.c_str(), 0777), 0);
        ASSERT_EQ(chmod(directory.c_str(), 0777), 0);
        ASSERT_EQ(mkdir((directory + "/guarded").c_str(), 0777), 0);
        for (File const& file : files) {
            std::string const path = directory + "/" + file.name;
            // Content first, then mode, then capability: a write drops a capability, even one by
            // root, so an earlier setxattr would be undone here.
            writeAll(path, "0123456789\n");
            ASSERT_EQ(chmod(path.c_str(), file.mode), 0) << path;
            if (file.capable)
                ASSERT_EQ(setxattr(path.c_str(), "security.capability", &capability, sizeof capability, 0), 0) << path;
        }
    }
    // The files were prepared on the bare directory, before a daemon could apply these rules. The
    // first two refuse mode changes and attribute removals under guarded, the third has changes in
    // the whole folder logged.
    writeAll(mpoDaemon->home() + "/filter/rules",
             "$3\n"
             "[1]\naction=block_operation\noperation=setsecurity\npath=*/files/guarded/\n"
             "[2]\naction=block_operation\noperation=removeea\npath=*/files/guarded/\n"
             "[3]\naction=log_changed\npath=*/files/\n");
    startDaemon();
    auto const appendTo = [](std::string const& path) -> long {
        int const fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0)
            return errno;
        long const result = ::write(fd, "x", 1) == 1 ? 0 : errno;
        close(fd);
        return result;
    };
    auto const run = [&](std::string const& r) {
        // The first six results are those of another user, the next four those of root, and the
        // last that of root without one capability: eleven in all.
        std::vector<long> results = runAs(NOBODY, NOGROUP, {}, [&]() {
            std::vector<long> outcome;
            outcome.push_back(appendTo(r + "/suid"));
            int fd = open((r + "/suidtrunc").c_str(), O_WRONLY | O_CLOEXEC);
            // Leaves two bytes, so the expected description can tell a truncation that took place
            // from one that merely cleared the bit.
            outcome.push_back(fd < 0 ? errno : errnoOf(ftruncate(fd, 2)));
            if (fd >= 0)
                close(fd);
            fd = open((r + "/suidopen").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            outcome.push_back(fd < 0 ? errno : 0);
            if (fd >= 0)
                close(fd);
            outcome.push_back(appendTo(r + "/sgid"));
            outcome.push_back(appendTo(r + "/cap"));
            outcome.push_back(appendTo(r + "/guarded/suid"));
            return outcome;
        });
        results.push_back(appendTo(r + "/rootsuid"));
        // A change of owner drops the set-user-id bit even for root, unlike the append before it,
        // which root may make without losing the bit.
        results.push_back(errnoOf(chown((r + "/rootchown").c_str(), 1, 1)));
        results.push_back(appendTo(r + "/rootcap"));
        results.push_back(appendTo(r + "/guarded/cap"));
        // Root without the privilege to keep set-id bits loses them too.
        std::vector<long> const unprivileged = runAs(0, 0, {}, [&]() {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            // Version 3 of the interface passes 64 capability bits in two words, hence the array.
            // The change is made in a child, so the test process keeps its privilege; -1 and -2
            // tell which of the two calls failed.
            __user_cap_data_struct data[2]{};
            if (syscall(SYS_capget, &header, data) != 0)
                return std::vector<long>{-1};
            data[0].effective &= ~(1u << CAP_FSETID);
            if (syscall(SYS_capset, &header, data) != 0)
                return std::vector<long>{-2};
            return std::vector<long>{appendTo(r + "/nofsetid")};
        });
        results.insert(results.end(), unprivileged.begin(), unprivileged.end());
        return results;
    };
    std::vector<long> const plainResults = run(plain);
    std::vector<long> const mountedResults = run(mounted);
    EXPECT_EQ(plainResults, (std::vector<long>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Under the guarded folder the clearing is refused, and so the write.
    EXPECT_EQ(mountedResults, (std::vector<long>{0, 0, 0, 0, 0, EACCES, 0, 0, 0, EACCES, 0}));
    auto const described = [](std::string const& path) {
        struct stat status {};
        lstat(path.c_str(), &status);
        std::ostringstream text;
        text << std::oct << (status.st_mode & 07777) << std::dec << " " << status.st_uid << ":" << status.st_gid
             << " " << status.st_size;
        // With a null buffer and size 0 the call returns the length of the value, so a result of 0
        // or more means that the attribute exists.
        if (getxattr(path.c_str(), "security.capability", nullptr, 0) >= 0)
            text << " capable";
        return text.str();
    };
    // The files began with 11 bytes: an append makes 12, the truncations leave 2 and 0, and the
    // change of owner keeps 11. Only rootsuid keeps its bit, since root held the privilege for
    // that when it wrote.
    std::map<std::string, std::string> const expected = {
        {"suid", "777 0:0 12"},      {"suidtrunc", "777 0:0 2"},   {"suidopen", "777 0:0 0"},
        {"sgid", "777 0:0 12"},      {"cap", "777 0:0 12"},        {"rootsuid", "4755 0:0 12"},
        {"rootchown", "755 1:1 11"}, {"rootcap", "755 0:0 12"},    {"nofsetid", "777 0:0 12"},
    };
    for (auto const& [name, description] : expected) {
        EXPECT_EQ(described(plain + "/" + name), description) << name;
        EXPECT_EQ(described(mounted + "/" + name), description) << name;
    }
    // A refused write leaves everything in place: the bit, the capability and the old length.
    EXPECT_EQ(described(mounted + "/guarded/suid"), "4777 0:0 11");
    EXPECT_EQ(described(mounted + "/guarded/cap"), "755 0:0 11 capable");
    // Many writes to one file ask for its capabilities once at most.
    int const fd = open((mounted + "/many").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Asking before each of these writes would give at least 512 requests, far above the limit of
    // 128 checked at the end. That limit leaves room for the requests of the steps before.
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(::write(fd, "0123456789abcdef", 16), 16);
    close(fd);
    // The daemon is stopped first, so the log read next is complete and holds the summary of
    // requests per volume.
    ASSERT_EQ(mpoDaemon->stop(SIGTERM), 0);
    std::string const log = mpoDaemon->log();
    // The saving is bound to what the kernel agreed with the daemon. Without it the count says
    // nothing, so the test ends as skipped; the checks above have been made by then.
    if (log.find("the daemon clears set-id bits and capabilities") == std::string::npos)
        GTEST_SKIP() << "the kernel leaves clearing privileges to itself";
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(log, counts, std::regex("Requests of Volume '[^']*': ([^\\n]*)"))) << log;
    std::smatch getxattr;
    std::string const line = counts[1].str();
    // A kind of request that does not occur in the line counts as 0, which satisfies the limit.
    long const asked = std::regex_search(line, getxattr, std::regex("getxattr (\\d+)")) ? std::stol(getxattr[1]) : 0;
    EXPECT_LT(asked, 128) << line;
}

TEST_F(CaptureFilterTest, CommandPortAnswersAndReloads)
{
    std::string const rules = mpoDaemon->home() + "/filter/rules";
    writeAll(rules, "$5\n[1]\naction=log_changed\npath=*/\n");
    mpoDaemon->setControl("DebugLevel=VERBOSE\nDebugToFile=FALSE\nRulesFile=" + rules + "\n");
    startDaemon();
    PortClient command;
    PortClient debug;
    connect(command, "QFilterUserCommand");
    // Connected before the reloads begin, so that the trace lines each of them causes can be
    // awaited.
    connectDebug(debug);
    std::vector<std::string> lines;

    // 4: the rules path.
    PortClient::Reply reply = command.request(4);
    ASSERT_EQ(reply.meOutcome, PortClient::eReceived);
    EXPECT_EQ(reply.muiCommand, 4u);
    EXPECT_EQ(reply.muiStatus, 3u);
    // The answer is the path with a closing zero byte, hence one more than its size.
    EXPECT_EQ(reply.muiLength, rules.size() + 1);
    EXPECT_EQ(reply.msData, rules + std::string(1, '\0'));
    // The reply length includes the 24 bytes of the header. This leaves room for the path but not
    // for its zero byte, so the daemon answers with status 1, the length it would need and no
    // data.
    reply = command.request(4, std::string(), 24 + static_cast<std::uint32_t>(rules.size()));
    EXPECT_EQ(reply.muiStatus, 1u);
    EXPECT_EQ(reply.muiLength, rules.size() + 1);
    EXPECT_TRUE(reply.msData.empty());

    // 1: reload the rules; a fatal line keeps the set in force and the
    // command says the file was refused, the size limit holds, a time line
    // fails the file.
    struct {
        // The rows build on each other: a refused file leaves the version in force, so after the
        // refusal of version 9 the next good file is traced as a change from 6 to 7.
        char const* name;
        std::string text;
        std::uint32_t status;
        char const* trace;
    } const reloads[] = {
        {"good file", "$6\n[1]\naction=log_changed\n", 3, "Rules changed from version 5 to 6"},
        {"[x1]", "$9\n[x1]\naction=log_changed\n", 0, "Failed to generate case sensitive rules"},
        {"131072 bytes", "$7\n#" + std::string(131072 - 5, 'x') + "\n", 3, "Rules changed from version 6 to 7"},
        {"131073 bytes", "$8\n#" + std::string(131073 - 5, 'x') + "\n", 0, "Rules file exceeds 128 Kbyte limit"},
        {"a time line", "$8\n[2]\ntime=3\n", 0, "Failed to generate case sensitive rules"},
        {"unchanged", "$8\n", 3, "Rules changed from version 7 to 8"},
    };
    // The large texts hit the limit exactly: four bytes before the filling and one newline after
    // it are the 5 subtracted, giving files of 131072 and 131073 bytes.
    for (auto const& c : reloads) {
        writeAll(rules, c.text);
        reply = command.request(1);
        ASSERT_EQ(reply.meOutcome, PortClient::eReceived) << c.name;
        EXPECT_EQ(reply.muiStatus, c.status) << c.name;
        EXPECT_TRUE(readDebugUntil(debug, c.trace, lines)) << c.name;
    }

    // 29: the rules in force, byte for byte: loaded, then the version; none
    // once the file is gone and reloaded; a reply too short for them.
    reply = command.request(29);
    ASSERT_EQ(reply.meOutcome, PortClient::eReceived);
    EXPECT_EQ(reply.muiStatus, 3u);
    // Two 32-bit words, lowest byte first: 1 for loaded and 8 for the version. The length is given
    // because the literal contains zero bytes, at the first of which the string would end.
    EXPECT_EQ(reply.msData, std::string("\x01\0\0\0\x08\0\0\0", 8));
    // Seven bytes beside the header where eight are needed: the reply names the needed length, as
    // with the rules path.
    reply = command.request(29, std::string(), 24 + 7);
    EXPECT_EQ(reply.muiStatus, 1u);
    EXPECT_EQ(reply.muiLength, 8u);
    ::unlink(rules.c_str());
    // A rules file that is gone is no error: the reload succeeds and leaves no rules, and the
    // words read back next are zero.
    EXPECT_EQ(command.request(1).muiStatus, 3u);
    reply = command.request(29);
    EXPECT_EQ(reply.msData, std::string(8, '\0'));
    writeAll(rules, "$8\n");
    EXPECT_EQ(command.request(1).muiStatus, 3u);

    // 10: reload the configuration file.
    std::string const other = mpoDaemon->home() + "/filter/other-rules";
    // The key stands twice to show which entry counts; the next answer must name the first path.
    mpoDaemon->writeControl("DebugLevel=VERBOSE\nRulesFile=" + other + "\nRulesFile=/first-wins-not\n");
    EXPECT_EQ(command.request(10).muiStatus, 3u);
    EXPECT_EQ(command.request(4).msData, other + std::string(1, '\0'));
    // A rule header is traced, the entries are used.
    mpoDaemon->writeControl("DebugLevel=VERBOSE\n[1]\nRulesFile=" + rules + "\n");
    EXPECT_EQ(command.request(10).muiStatus, 3u);
    EXPECT_TRUE(readDebugUntil(debug, "QfConfigInterpret failed", lines));
    EXPECT_EQ(command.request(4).msData, rules + std::string(1, '\0'));
    // 10240 bytes load, one more is refused and the settings stay.
    std::string text = "DebugLevel=VERBOSE\nRulesFile=" + other + "\n#";
    // The text is filled up to 10240 bytes, with one byte kept for the newline. The single
    // character added further down makes the 10241st.
    text += std::string(10240 - text.size() - 1, 'x') + "\n";
    mpoDaemon->writeControl(text);
    EXPECT_EQ(command.request(10).muiStatus, 3u);
    EXPECT_EQ(command.request(4).msData, other + std::string(1, '\0'));
    mpoDaemon->writeControl(text + "#");
    EXPECT_EQ(command.request(10).muiStatus, 0u);
    EXPECT_TRUE(readDebugUntil(debug, "Config file exceeds 10 Kbyte limit", lines));
    // Asking for the path after a refusal proves that the old settings stayed in force, beyond the
    // status that was returned.
    EXPECT_EQ(command.request(4).msData, other + std::string(1, '\0'));
    // The daemon's own directories may not move into the protected tree.
    mpoDaemon->writeControl("DebugLevel=VERBOSE\nLogDirectory=" + mpoDaemon->tree() + "/journal\n");
    EXPECT_EQ(command.request(10).muiStatus, 0u);
    EXPECT_TRUE(readDebugUntil(debug, "lies inside the capture mount", lines));
    EXPECT_EQ(command.request(4).msData, other + std::string(1, '\0'));
    // Tracing to file: "true" in lower case is not true.
    mpoDaemon->writeControl("DebugLevel=VERBOSE\nDebugToFile=true\n");
    EXPECT_EQ(command.request(10).muiStatus, 3u);
    mpoDaemon->writeControl("DebugLevel=VERBOSE\nDebugToFile=TRUE\n");
    EXPECT_EQ(command.request(10).muiStatus, 3u);
    // Only comments: the defaults, and with them no tracing at all.
    mpoDaemon->writeControl("# nothing\n");
    EXPECT_EQ(command.request(10).muiStatus, 3u);
    // With no entry in the control file the path falls back to the rules file in the filter folder
    // of the home, the same one the test has used from the beginning.
    EXPECT_EQ(command.request(4).msData, rules + std::string(1, '\0'));
    mpoDaemon->stop(SIGTERM);
    DIR* traces = opendir((mpoDaemon->home() + "/runtime/trace").c_str());
    ASSERT_NE(traces, nullptr);
    int traceFiles = 0;
    std::string traceText;
    while (dirent* entry = readdir(traces)) {
        // The name must match as a whole, so entries for the folder itself and files of other
        // names are not counted.
        if (std::regex_match(entry->d_name, std::regex(R"(qf\d+\.tra)"))) {
            ++traceFiles;
            traceText += readAll(mpoDaemon->home() + "/runtime/trace/" + entry->d_name);
        }
    }
    closedir(traces);
    EXPECT_EQ(traceFiles, 1);
    EXPECT_NE(traceText.find("CAPTUREFILTER:QfUserCommand:"), std::string::npos);
    EXPECT_NE(traceText.find("User command: reload config file\r\n"), std::string::npos);
}

// A home folder so deep that the daemon's port paths are longer than a
// socket address holds: the daemon still starts, mounts and answers on its
// ports.
TEST_F(CaptureFilterTest, ADaemonInADeepHomeStartsAndItsPortsAnswer)
{
    std::string deep = moDirectory.path().toStdString();
    // Adds 24 characters at a time until the folder alone fills the address field; the port's path
    // below it is then too long, with no dependence on where the temporary directory lies.
    while (deep.size() < sizeof(sockaddr_un{}.sun_path))
        deep += "/a-folder-of-a-deep-home";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(deep)));
    // Replaces the fixture's daemon, which has not been started, by one over the deep folder.
    // startDaemon and connect use the new one from here on.
    mpoDaemon = std::make_unique<CaptureDaemon>(deep);
    startDaemon();
    ASSERT_GE(mpoDaemon->portPath("QFilterUserCommand").size(), sizeof(sockaddr_un{}.sun_path));
    PortClient command;
    connect(command, "QFilterUserCommand");
    PortClient::Reply const reply = command.request(4);
    ASSERT_EQ(reply.meOutcome, PortClient::eReceived);
    EXPECT_EQ(reply.muiCommand, 4u);
}

TEST_F(CaptureFilterTest, DebugPortReadsTraceLines)
{
    startDaemon();
    PortClient debug;
    PortClient command;
    connectDebug(debug);
    connect(command, "QFilterUserCommand");
    // This request is what makes the daemon trace the line looked for next.
    ASSERT_EQ(command.request(4).muiStatus, 3u);
    std::vector<std::string> lines;
    ASSERT_TRUE(readDebugUntil(debug, "User command: Request rules path", lines));
    // readDebugUntil stops at the line that holds the piece, so the last one collected is the one
    // to check. The whole line has to match, including its time stamp and the carriage return at
    // its end.
    EXPECT_TRUE(std::regex_match(lines.back(),
                                 std::regex(R"(\d{8}\.\d{3} CAPTUREFILTER:QfUserCommand:\d+  User command: Request rules path\r\n)")))
        << lines.back();
    // Nothing queued: the read waits and ends with the time-out status. The
    // daemon traces on its own meanwhile (the kernel's first request to the
    // new mount comes when it comes, and is traced then): a read that gets a
    // line is read again.
    PortClient::Reply reply;
    // The bound keeps a daemon that traces without end from holding up the test; the checks after
    // the loop then fail with the last line shown.
    for (int read = 0; read < 100; ++read) {
        reply = debug.request(23, std::string(), 1024, 200);
        if (reply.muiStatus != 3)
            break;
    }
    EXPECT_EQ(reply.muiStatus, 2u) << reply.msData;
    EXPECT_EQ(reply.muiLength, 0u);
    // Level commands.
    EXPECT_EQ(debug.request(12, "NONE").muiStatus, 3u);
    // The name of the level is matched with its case, so the same word in small letters is
    // refused.
    EXPECT_EQ(debug.request(12, "none").muiStatus, 0u);
    EXPECT_EQ(debug.request(24, "0x44").muiStatus, 3u);
    EXPECT_EQ(debug.request(99).muiStatus, 0u);
}

TEST_F(CaptureFilterTest, PortsAdmitRootAndTheAdministratorsOnly)
{
    // The name of this group differs between systems, while the registry value has to be a name;
    // it is therefore looked up by number. It must be set before the start.
    group const* nogroup = getgrgid(NOGROUP);
    ASSERT_NE(nogroup, nullptr);
    mpoDaemon->setSuiteValue("AdminGroup", nogroup->gr_name);
    startDaemon();
    std::string const port = mpoDaemon->portPath("QFilterUserCommand");
    struct stat status {};
    ASSERT_EQ(stat(port.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0660u);
    EXPECT_EQ(status.st_gid, NOGROUP);

    // A request from another identity: 0 when answered, 1 when the daemon
    // closed the connection, else the connect's errno + 10.
    auto const ask = [&port](uid_t uid, gid_t gid, std::vector<gid_t> const& groups) {
        return runAs(uid, gid, groups, [&port]() -> std::vector<long> {
            PortClient client;
            int const error = client.connect(port);
            // The offset keeps connection errors apart from the outcomes 0, 1 and 2: EACCES, 13,
            // is reported as 23.
            if (error != 0)
                return {10 + error};
            PortClient::Reply const reply = client.request(4);
            return {reply.meOutcome == PortClient::eReceived ? 0L : reply.meOutcome == PortClient::eClosed ? 1L : 2L};
        });
    };
    // The three callers belong to the administrators by their own group, by a supplementary group,
    // and not at all; the last is stopped by the socket's mode before the daemon hears of it.
    EXPECT_EQ(ask(NOBODY, NOGROUP, {}), std::vector<long>{0});
    EXPECT_EQ(ask(NOBODY, 1, {NOGROUP}), std::vector<long>{0});
    EXPECT_EQ(ask(NOBODY, 1, {}), std::vector<long>{10 + EACCES});
    // With the file system's guard taken away, the daemon still refuses.
    ASSERT_EQ(chmod((mpoDaemon->home() + "/runtime/capturefilter").c_str(), 0755), 0);
    ASSERT_EQ(chmod(port.c_str(), 0666), 0);
    // The connection now succeeds, and it is the daemon that closes it. A result of 23 here would
    // mean that the file system had still done the refusing.
    EXPECT_EQ(ask(NOBODY, 1, {}), std::vector<long>{1});

    // One client per port; a second is closed at once, the first goes on.
    PortClient first;
    PortClient second;
    connect(first, "QFilterUserCommand");
    // Connecting succeeds even for the client that is turned away; the refusal shows with its
    // first request.
    connect(second, "QFilterUserCommand");
    EXPECT_EQ(second.request(4).meOutcome, PortClient::eClosed);
    EXPECT_EQ(first.request(4).muiStatus, 3u);
    // Once the first has gone, a new client is taken.
    first.close();
    connect(second, "QFilterUserCommand");
    EXPECT_EQ(second.request(4).muiStatus, 3u);

    // A request shorter than its header gets no reply: the next reply is the
    // next request's.
    ASSERT_TRUE(second.send(std::string(23, '\0')));
    PortClient::Reply const reply = second.request(4, std::string(), 4096, 0, 77);
    EXPECT_EQ(reply.muiCommand, 4u);
    EXPECT_EQ(reply.muiSequence, 77u);
    // So does one whose data length points beyond the message.
    ASSERT_TRUE(second.send(PortClient::header(5, 4, 0, 10, 4096) + "abc"));
    EXPECT_EQ(second.request(4, std::string(), 4096, 0, 78).muiSequence, 78u);
}

TEST_F(CaptureFilterTest, StopUnmountsAndARestartReplacesAKilledDaemonsMount)
{
    // Written before the mount exists, straight into the backing directory, and then read in all
    // three states: mounted, unmounted and mounted again.
    writeAll(mpoDaemon->tree() + "/kept", "data\n");
    startDaemon();
    EXPECT_EQ(readAll(mpoDaemon->tree() + "/kept"), "data\n");
    EXPECT_EQ(mpoDaemon->stop(SIGTERM), 0);
    EXPECT_EQ(captureMountsAt(mpoDaemon->tree()), 0);
    EXPECT_EQ(readAll(mpoDaemon->tree() + "/kept"), "data\n");

    startDaemon();
    // A look at the tree just before the kill leaves its attributes in the
    // kernel's cache for a second, in which a stat of the mount point is
    // answered without the daemon: the stale mount is found out all the same.
    struct stat status {};
    ASSERT_EQ(stat(mpoDaemon->tree().c_str(), &status), 0);
    // The kill gives 128 + 9 = 137. The daemon had no chance to unmount, so the kernel still lists
    // its mount.
    EXPECT_EQ(mpoDaemon->stop(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(captureMountsAt(mpoDaemon->tree()), 1);
    struct statfs volume {};
    // Asking for the state of the file system cannot be answered from cached attributes and so
    // meets the missing daemon: ENOTCONN marks the mount as stale.
    EXPECT_NE(statfs(mpoDaemon->tree().c_str(), &volume), 0);
    EXPECT_EQ(errno, ENOTCONN);

    // startDaemon expects one mount, so the stale one must have been detached and not covered by
    // the new one.
    startDaemon();
    EXPECT_EQ(readAll(mpoDaemon->tree() + "/kept"), "data\n");
    EXPECT_NE(mpoDaemon->log().find("Detached the stale mount on " + mpoDaemon->tree()), std::string::npos);
    EXPECT_EQ(mpoDaemon->stop(SIGTERM), 0);
    EXPECT_EQ(captureMountsAt(mpoDaemon->tree()), 0);
}

TEST_F(CaptureFilterTest, AnUnmountFromOutsideEndsTheDaemon)
{
    startDaemon();
    // Another program that looks at the mount table (a statfs of every mount
    // point, say) holds the mount busy for an instant.
    int unmounted = -1;
    // A busy mount is tried again for about ten seconds. Another error ends the loop at once, with
    // errno still holding the reason for the message below.
    for (int attempt = 0; attempt < 100 && unmounted != 0; ++attempt) {
        unmounted = umount(mpoDaemon->tree().c_str());
        if (unmounted != 0 && errno != EBUSY)
            break;
        if (unmounted != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(unmounted, 0) << std::strerror(errno);
    // No signal is sent: the daemon has to notice the loss of its mount and end by itself with
    // code 0.
    EXPECT_EQ(mpoDaemon->waitForEnd(60000), 0);
    EXPECT_NE(mpoDaemon->log().find("No protected tree is left mounted"), std::string::npos);
}

TEST_F(CaptureFilterTest, RefusesToStartWithItsOwnFilesInsideTheTree)
{
    // Set through setControl because start() writes the control file itself. A daemon that traced
    // into its own mount would have to serve its own writes.
    mpoDaemon->setControl("DebugLevel=NORMAL\nDbgDirectory=" + mpoDaemon->tree() + "/trace\n");
    std::string failure;
    EXPECT_FALSE(mpoDaemon->start(failure));
    // start() puts the log into the failure text, so the reason the daemon gave can be checked
    // here.
    EXPECT_NE(failure.find("lies inside the capture mount " + mpoDaemon->tree()), std::string::npos) << failure;
    EXPECT_EQ(captureMountsAt(mpoDaemon->tree()), 0);
}

TEST_F(CaptureFilterTest, RefusesDirectoriesOthersMayWriteTo)
{
    std::string const config = mpoDaemon->home() + "/db/config";
    ASSERT_EQ(chmod(config.c_str(), 0777), 0);
    std::string failure;
    EXPECT_FALSE(mpoDaemon->start(failure));
    EXPECT_NE(failure.find("Directory " + config + " is refused"), std::string::npos) << failure;
    // Put right before the next case, so that the run-time directory is the one thing left to
    // object to.
    ASSERT_EQ(chmod(config.c_str(), 0755), 0);
    std::string const runtime = mpoDaemon->home() + "/runtime";
    // 0757 opens the directory to others but not to the group, so the check must look at their
    // write bit as well.
    ASSERT_EQ(chmod(runtime.c_str(), 0757), 0);
    EXPECT_FALSE(mpoDaemon->start(failure));
    EXPECT_NE(failure.find("the run-time directory " + runtime + " must be ours alone"), std::string::npos) << failure;
    ASSERT_EQ(chmod(runtime.c_str(), 0755), 0);
    // The same layout starts once the modes are restored, which shows that they were the reason
    // for both refusals.
    startDaemon();
}

TEST_F(CaptureFilterTest, RefusesAMountPointInsideABackingDirectory)
{
    std::string const inner = mpoDaemon->tree() + "/inner";
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    // Replaces the table the constructor wrote; start() leaves it alone. The backing directory is
    // the whole tree and the mount point a folder within it, so the mount would cover part of its
    // own source.
    writeAll(mpoDaemon->home() + "/db/config/volumes.cfg",
             "<quarnxmllist>\n <item name=\"Volume\" argtype=\"list\">\n"
             "  <item name=\"Letter\" argtype=\"single\"><value type=\"string\">E</value></item>\n"
             "  <item name=\"MountPoint\" argtype=\"single\"><value type=\"string\">" + inner + "</value></item>\n"
             "  <item name=\"BackingDirectory\" argtype=\"single\"><value type=\"string\">" + mpoDaemon->tree() +
             "</value></item>\n"
             "  <item name=\"Snapshot\" argtype=\"single\"><value type=\"string\">none</value></item>\n"
             " </item>\n</quarnxmllist>\n");
    std::string failure;
    EXPECT_FALSE(mpoDaemon->start(failure));
    EXPECT_NE(failure.find("Mount point " + inner + " lies inside the backing directory"), std::string::npos) << failure;
    EXPECT_EQ(captureMountsAt(inner), 0);
}

TEST_F(CaptureFilterTest, OneDaemonPerHome)
{
    startDaemon();
    // Built over the same root, so it shares home, registry and log with the running daemon.
    CaptureDaemon second(mpoDaemon->root());
    std::string failure;
    EXPECT_FALSE(second.start(failure));
    EXPECT_NE(failure.find("another capture daemon runs with this home"), std::string::npos) << failure;
    // Counted while second still exists: a started object detaches the mounts over its tree when
    // it is destroyed, and this tree is the first daemon's too.
    EXPECT_EQ(captureMountsAt(mpoDaemon->tree()), 1);
}

TEST(CaptureFilterLimits, WritesThroughTheMountKeepToTheCallersLimits)
{
    REQUIRE_CAPTURE_DAEMON();
    // A small file system of its own, half of it reserved for root.
    QTemporaryDir directory;
    chmod(directory.path().toUtf8().constData(), 0755);
    std::string const image = directory.path().toStdString() + "/fs.img";
    std::string const mountPoint = directory.path().toStdString() + "/fs";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    // Half of the 32 MiB may be used by root alone. A daemon running as root could fill that half
    // on behalf of a user who has no right to it.
    ASSERT_EQ(run("truncate -s 32M '" + image + "' && mkfs.ext4 -q -m 50 '" + image + "' >/dev/null 2>&1"), 0);
    if (run("mount -o loop '" + image + "' '" + mountPoint + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "no loop device to mount a file system on";
    // Declared after the temporary directory and so destroyed before it: the file system is
    // detached even when an assertion leaves the test early, and the directory can be removed.
    struct Unmount {
        std::string msPoint;
        ~Unmount() { umount2(msPoint.c_str(), MNT_DETACH); }
    } const unmount{mountPoint};
    ASSERT_EQ(chmod(mountPoint.c_str(), 0755), 0);
    std::string const root = mountPoint + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    int mountedBytes = 0;
    int plainBytes = 0;
    {
        // The inner block ends the daemon before the file system below it is detached.
        CaptureDaemon daemon(root);
        std::string failure;
        ASSERT_TRUE(daemon.start(failure)) << failure;
        std::string const plain = root + "/plain";
        ASSERT_EQ(mkdir(plain.c_str(), 01777), 0);
        ASSERT_EQ(chmod(plain.c_str(), 01777), 0);
        ASSERT_EQ(chmod(daemon.tree().c_str(), 01777), 0);
        // Bytes a user writes until the file system is full for users.
        auto const fill = [](std::string const& path) {
            std::vector<long> const written = runAs(NOBODY, NOGROUP, {}, [&path]() -> std::vector<long> {
                int const fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                if (fd < 0)
                    return {-errno};
                std::vector<char> chunk(65536, 'z');
                long total = 0;
                // Adds what each write accepted, a partial last one included, until a write fails;
                // its errno is kept before close.
                for (ssize_t done; (done = ::write(fd, chunk.data(), chunk.size())) > 0;)
                    total += done;
                long const error = errno;
                close(fd);
                return {total, error};
            });
            EXPECT_EQ(written.size(), 2u);
            EXPECT_EQ(written.back(), ENOSPC);
            // Removed by root, so that the second fill finds the same space as the first.
            unlink(path.c_str());
            return written.empty() ? -1 : static_cast<int>(written.front());
        };
        // The daemon lets go of the file it wrote through after the unlink,
        // when the release reaches it: the plain fill waits for the space.
        auto const freeBytes = [&mountPoint] {
            // f_bfree counts the blocks reserved for root too, so it shows when the deleted file's
            // space has come back, whoever may use it.
            struct statfs status = {};
            return statfs(mountPoint.c_str(), &status) == 0 ? static_cast<long long>(status.f_bfree) * status.f_bsize
                                                            : -1LL;
        };
        long long const before = freeBytes();
        mountedBytes = fill(daemon.tree() + "/fill");
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Up to 256 KiB may stay in use, for instance by metadata, without holding up the test;
        // after 30 seconds the plain fill goes ahead in any case.
        while (freeBytes() < before - (256 << 10) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        plainBytes = fill(plain + "/fill");
        EXPECT_EQ(daemon.stop(SIGTERM), 0);
    }
    // Guards the comparison below: with next to nothing written on either side it would prove
    // nothing. The tolerance of 1 MiB is small beside the nearly 16 MiB of reserved blocks.
    EXPECT_GT(plainBytes, 1 << 20);
    EXPECT_LE(mountedBytes, plainBytes + (1 << 20)) << "the reserved blocks were written through the mount";
}

TEST_F(CaptureFilterTest, ServiceCommandsInstallStartStopAndUninstall)
{
    std::string const home = mpoDaemon->home();
    std::string const program = std::string(QUARN_CAPTUREFILTER_PROGRAM);
    // Put before the commands for the shell. The unit files go to a folder of the test's own, so
    // nothing is installed into the system.
    std::string const environment = "QUARN_HOME='" + home + "' QUARN_REGISTRY='" + mpoDaemon->root() +
                                    "/registry.cfg' QUARN_SERVICE_MODE=pidfile QUARN_SERVICE_UNIT_DIR='" +
                                    mpoDaemon->root() + "/units' ";
    EXPECT_EQ(run("'" + program + "' --help >/dev/null"), 0);
    // Both an unknown command and more than one command end with code 2, before anything is done.
    EXPECT_EQ(run("'" + program + "' restart 2>/dev/null"), 2);
    EXPECT_EQ(run("'" + program + "' start stop 2>/dev/null"), 2);
    ASSERT_EQ(mkdir((home + "/bin").c_str(), 0755), 0);
    // The unit file is expected to name the program below the home, so the home needs an entry
    // that leads to it.
    ASSERT_EQ(symlink(program.c_str(), (home + "/bin/capturefilter").c_str()), 0);
    // The control file the daemon's registry names is kept; a missing one
    // would be written.
    mpoDaemon->writeControl("DebugLevel=NONE\n");
    ASSERT_EQ(run(environment + "'" + program + "' install >/dev/null"), 0);
    EXPECT_EQ(readAll(mpoDaemon->controlFile()), "DebugLevel=NONE\n");
    std::string const unit = readAll(mpoDaemon->root() + "/units/quarncapture.service");
    EXPECT_NE(unit.find("ExecStart=\"" + home + "/bin/capturefilter\""), std::string::npos) << unit;
    EXPECT_NE(readAll(mpoDaemon->root() + "/registry.cfg").find("<value type=\"string\">" + home + "</value>"),
              std::string::npos);
    EXPECT_EQ(run(environment + "'" + program + "' install >/dev/null"), 0);

    // The daemon started here is no child of mpoDaemon, whose destructor knows nothing of it. This
    // object stops it on every way out of the test, failed assertions included, and stopping again
    // after a normal end does no harm because the result is ignored.
    struct StopAtTheEnd {
        std::string msCommand;
        ~StopAtTheEnd() { run(msCommand); }
    } const stopAtTheEnd{environment + "'" + program + "' stop >/dev/null 2>&1"};
    ASSERT_EQ(run(environment + "'" + program + "' start >/dev/null"), 0);
    EXPECT_EQ(captureMountsAt(mpoDaemon->tree()), 1);
    // The daemon still runs, so a second start has to be refused; the output is discarded as the
    // message is not the point.
    EXPECT_NE(run(environment + "'" + program + "' start >/dev/null 2>&1"), 0);
    ASSERT_EQ(run(environment + "'" + program + "' stop >/dev/null"), 0);
    EXPECT_EQ(captureMountsAt(mpoDaemon->tree()), 0);
    ASSERT_EQ(run(environment + "'" + program + "' uninstall >/dev/null"), 0);
    EXPECT_NE(access((mpoDaemon->root() + "/units/quarncapture.service").c_str(), F_OK), 0);
}

// Installed and started as scripts/run does (the pid-file mode, its unit
// file in the home's run-time directory), the daemon is stopped and started
// again with the home's two variables alone: it finds how it was started
// from its home.
TEST_F(CaptureFilterTest, ADaemonStartedFromItsHomeIsStoppedWithTheHomeAlone)
{
    std::string const home = mpoDaemon->home();
    std::string const program = std::string(QUARN_CAPTUREFILTER_PROGRAM);
    // The two variables are removed explicitly, so values from the environment of the test run
    // cannot hide that the daemon's home is missing them.
    std::string const homeAlone = "env -u QUARN_SERVICE_MODE -u QUARN_SERVICE_UNIT_DIR QUARN_HOME='" + home +
                                  "' QUARN_REGISTRY='" + mpoDaemon->root() + "/registry.cfg' ";
    std::string const asTheScript = homeAlone + "QUARN_SERVICE_MODE=pidfile QUARN_SERVICE_UNIT_DIR='" + home +
                                    "/runtime' ";
    ASSERT_EQ(mkdir((home + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink(program.c_str(), (home + "/bin/capturefilter").c_str()), 0);
    mpoDaemon->writeControl("DebugLevel=NONE\n");
    // The fixture has created this folder already, hence the accepted EEXIST.
    ASSERT_TRUE(mkdir((home + "/runtime").c_str(), 0750) == 0 || errno == EEXIST);
    ASSERT_EQ(run(asTheScript + "'" + program + "' install >/dev/null"), 0);
    struct StopAtTheEnd {
        std::string msCommand;
        ~StopAtTheEnd() { run(msCommand); }
    } const stopAtTheEnd{asTheScript + "'" + program + "' stop >/dev/null 2>&1"};
    ASSERT_EQ(run(asTheScript + "'" + program + "' start >/dev/null"), 0);
    EXPECT_EQ(captureMountsAt(mpoDaemon->tree()), 1);
    // The commands from here on lack the mode and the unit folder. The stop must find the running
    // daemon, and the start after it must come up in the same manner, judged by the mount each
    // time.
    EXPECT_EQ(run(homeAlone + "'" + program + "' stop >/dev/null"), 0);
    EXPECT_EQ(captureMountsAt(mpoDaemon->tree()), 0);
    EXPECT_EQ(run(homeAlone + "'" + program + "' start >/dev/null"), 0);
    EXPECT_EQ(captureMountsAt(mpoDaemon->tree()), 1);
    EXPECT_EQ(run(homeAlone + "'" + program + "' stop >/dev/null"), 0);
    EXPECT_EQ(captureMountsAt(mpoDaemon->tree()), 0);
}

TEST_F(CaptureFilterTest, RulesRefuseCreationsTruncationsAndWritesOnTheMount)
{
    std::string const tree = mpoDaemon->tree();
    for (char const* directory : {"/nocreate", "/notrunc", "/nowrite", "/plain"}) {
        // Made before the daemon runs, since the rules below would refuse some of these steps on
        // the mount.
        ASSERT_EQ(mkdir((tree + directory).c_str(), 0755), 0);
        writeAll(tree + directory + "/existing", "old content\n");
    }
    writeAll(mpoDaemon->home() + "/filter/rules", "$3\n"
                                                  "[1]\naction=block_operation\noperation=create\npath=*/nocreate/\n"
                                                  "[2]\naction=block_operation\noperation=truncate\npath=*/notrunc/\n"
                                                  "[3]\naction=block_operation\noperation=write\npath=*/nowrite/\n"
                                                  "[4]\naction=log_changed\noperation=write\npath=*/\n");
    startDaemon();
    auto const openResult = [](std::string const& path, int flags) -> long {
        int const fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0)
            return errno;
        close(fd);
        return 0;
    };
    auto const exists = [&tree](std::string const& relative) {
        struct stat status {};
        return lstat((tree + relative).c_str(), &status) == 0;
    };
    struct {
        // The rows run in this order on the same files. Each has its flags, the expected errno and
        // whether the path exists afterwards, which uncovers a refused creation that left an empty
        // file behind.
        char const* path;
        int flags;
        long result;
        bool existsAfterwards;
    } const cases[] = {
        // Creation refused: an exclusive create fails, an existing file
        // opens, an open-if of a missing file fails.
        {"/nocreate/new1", O_WRONLY | O_CREAT | O_EXCL, EACCES, false},
        {"/nocreate/existing", O_RDWR | O_CREAT, 0, true},
        {"/nocreate/existing", O_RDWR, 0, true},
        {"/nocreate/new2", O_WRONLY | O_CREAT, EACCES, false},
        {"/nocreate/new3", O_WRONLY | O_CREAT | O_TRUNC, EACCES, false},
        // Truncation refused: O_TRUNC on an existing file fails, a new file
        // is created.
        {"/notrunc/existing", O_WRONLY | O_TRUNC, EACCES, true},
        {"/notrunc/existing", O_WRONLY | O_CREAT | O_TRUNC, EACCES, true},
        {"/notrunc/existing", O_WRONLY, 0, true},
        {"/notrunc/new", O_WRONLY | O_CREAT | O_TRUNC, 0, true},
        // Writing refused: an open for writing fails, one for reading works.
        {"/nowrite/existing", O_WRONLY, EACCES, true},
        {"/nowrite/existing", O_RDWR, EACCES, true},
        {"/nowrite/existing", O_WRONLY | O_APPEND, EACCES, true},
        {"/nowrite/existing", O_RDONLY, 0, true},
        {"/nowrite/new", O_WRONLY | O_CREAT, EACCES, false},
        // Elsewhere, all of it works.
        {"/plain/existing", O_WRONLY | O_TRUNC, 0, true},
        {"/plain/new", O_WRONLY | O_CREAT | O_EXCL, 0, true},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(openResult(tree + c.path, c.flags), c.result) << c.path << " " << c.flags;
        EXPECT_EQ(exists(c.path), c.existsAfterwards) << c.path << " " << c.flags;
    }
    // A refused open must not have touched the content; the one allowed truncation is seen in the
    // empty file that follows.
    EXPECT_EQ(readAll(tree + "/notrunc/existing"), "old content\n");
    EXPECT_EQ(readAll(tree + "/nowrite/existing"), "old content\n");
    EXPECT_EQ(readAll(tree + "/plain/existing"), "");
    // A truncation by name or by handle is a size change, refused alike.
    EXPECT_EQ(errnoOf(truncate((tree + "/notrunc/existing").c_str(), 0)), EACCES);
    int const fd = open((tree + "/notrunc/existing").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(errnoOf(ftruncate(fd, 1)), EACCES);
    // Writing is allowed where truncating is not: three bytes replace the first three and the
    // length stays, so "old content" becomes "new content".
    EXPECT_EQ(::write(fd, "new", 3), 3);
    close(fd);
    EXPECT_EQ(readAll(tree + "/notrunc/existing"), "new content\n");
    // Directories are created under the mkdir rules, not the create rules.
    EXPECT_EQ(errnoOf(mkdir((tree + "/nocreate/dir").c_str(), 0755)), 0);
    EXPECT_EQ(mpoDaemon->stop(SIGTERM), 0);
    EXPECT_NE(mpoDaemon->log().find("Create blocked for '"), std::string::npos);
}

// The kernel keeps names and attributes while no rule watches attribute
// reads. A rule set that starts watching them, loaded while the mount is in
// use, must see the next one of every file, however it is asked: by name,
// through a link, through a handle opened before the rules, after a listing
// that came with attributes.
TEST_F(CaptureFilterTest, AttributeRulesLoadedLaterSeeEveryAttributeRead)
{
    std::string const tree = mpoDaemon->tree();
    std::string const rules = mpoDaemon->home() + "/filter/rules";
    for (char const* directory : {"/watched", "/other"}) {
        ASSERT_EQ(mkdir((tree + directory).c_str(), 0755), 0);
        writeAll(tree + directory + "/file", "content\n");
    }
    ASSERT_EQ(symlink("file", (tree + "/watched/link").c_str()), 0);
    startDaemon();
    PortClient command;
    connect(command, "QFilterUserCommand");
    auto const reload = [&command](std::string const& label) {
        PortClient::Reply const reply = command.request(1);
        ASSERT_EQ(reply.meOutcome, PortClient::eReceived) << label;
        ASSERT_EQ(reply.muiStatus, 3u) << label;
    };
    // Opened before rules exist, so the handle shows whether a later rule set reaches files that
    // are in use.
    int const held = open((tree + "/watched/file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct {
        char const* name;
        // Returns 0 or an errno. The same list is run without rules, with them and without them
        // again, so each way of asking is tried in each state.
        std::function<long()> read;
    } const reads[] = {
        {"lstat", [&] { struct stat s {}; return errnoOf(lstat((tree + "/watched/file").c_str(), &s)); }},
        {"stat through the link", [&] { struct stat s {}; return errnoOf(stat((tree + "/watched/link").c_str(), &s)); }},
        {"fstat of a handle opened before", [&] { struct stat s {}; return errnoOf(fstat(held, &s)); }},
        {"statx of the size",
         [&] {
             struct statx s {};
             return errnoOf(statx(AT_FDCWD, (tree + "/watched/file").c_str(), AT_SYMLINK_NOFOLLOW, STATX_SIZE, &s));
         }},
        {"a listing, then a stat of what it names",
         [&] {
             DIR* directory = opendir((tree + "/watched").c_str());
             if (directory == nullptr)
                 return static_cast<long>(-errno);
             // Stays ENOENT if the listing does not name the file, so a listing cut short is not
             // taken for a successful read. A directory that cannot be opened gives a negative
             // value, unlike either expected result.
             long result = ENOENT;
             while (dirent* entry = readdir(directory)) {
                 struct stat s {};
                 if (std::strcmp(entry->d_name, "file") == 0)
                     result = errnoOf(fstatat(dirfd(directory), entry->d_name, &s, AT_SYMLINK_NOFOLLOW));
             }
             closedir(directory);
             return result;
         }},
    };
    auto const readOther = [&tree] {
        struct stat s {};
        return errnoOf(lstat((tree + "/other/file").c_str(), &s));
    };
    // Without rules every read works, and the kernel has the answers.
    for (auto const& r : reads)
        EXPECT_EQ(r.read(), 0) << r.name;
    EXPECT_EQ(readOther(), 0);

    // A rule refusing attribute reads under one directory: each read is
    // refused at once and each time, nothing answered from the kernel.
    std::string const blocking = "[1]\naction=block_operation\noperation=getattr\npath=*/watched/\nfilename=file\n";
    writeAll(rules, "$2\n" + blocking);
    // The reply with status 3 means that the rules are in force; the reads follow at once, without
    // a pause in which cached answers could run out.
    reload("blocking rules");
    // Repeated because a refused read must not leave something in the kernel's cache that answers
    // the next one. The file outside the rule has to stay readable all the while.
    for (int round = 0; round < 3; ++round) {
        for (auto const& r : reads)
            EXPECT_EQ(r.read(), EACCES) << r.name << ", round " << round;
        EXPECT_EQ(readOther(), 0) << "round " << round;
    }

    // The rule gone, the reads work again; loaded once more, it holds again.
    ASSERT_EQ(std::remove(rules.c_str()), 0);
    reload("no rules");
    for (auto const& r : reads)
        EXPECT_EQ(r.read(), 0) << r.name;
    writeAll(rules, "$3\n" + blocking);
    reload("blocking rules again");
    for (auto const& r : reads)
        EXPECT_EQ(r.read(), EACCES) << r.name;
    close(held);
    EXPECT_EQ(mpoDaemon->stop(SIGTERM), 0);
}

// A listing hands the kernel a node of every entry it names: each is
// counted once, whether it fits the reply or waits for the next one, and a
// directory listed again and again, changed in between, lists what it
// holds.
TEST_F(CaptureFilterTest, ListingsOfLargeDirectoriesNameEveryEntryOnce)
{
    std::string const tree = mpoDaemon->tree();
    ASSERT_EQ(mkdir((tree + "/many").c_str(), 0755), 0);
    std::set<std::string> expected;
    // 1500 names of over 40 characters do not fit one reply to a directory read, so the listing is
    // put together from several.
    for (int i = 0; i < 1500; ++i) {
        std::string const name = "entry-with-a-long-name-to-fill-the-listing-" + std::to_string(i);
        writeAll(tree + "/many/" + name, std::to_string(i));
        expected.insert(name);
    }
    startDaemon();
    auto const listing = [&tree] {
        std::set<std::string> names;
        DIR* directory = opendir((tree + "/many").c_str());
        if (directory == nullptr)
            return names;
        while (dirent* entry = readdir(directory)) {
            struct stat s {};
            // A name enters the set when it can also be looked up as a regular file; one that is
            // listed but cannot be reached is missing from the comparison.
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
                fstatat(dirfd(directory), entry->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(s.st_mode))
                names.insert(entry->d_name);
        }
        closedir(directory);
        return names;
    };
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(listing(), expected) << "round " << round;
        // Half the entries go and come back under other names.
        for (int i = round; i < 1500; i += 2) {
            std::string const name = "entry-with-a-long-name-to-fill-the-listing-" + std::to_string(i);
            // Round 0 renames the even numbers and round 1 the odd ones. Round 2 meets the even
            // numbers again, whose first names are gone, so erase returns 0 and nothing is renamed
            // twice.
            if (expected.erase(name) == 1) {
                ASSERT_EQ(rename((tree + "/many/" + name).c_str(), (tree + "/many/" + name + "-r").c_str()), 0);
                expected.insert(name + "-r");
            }
        }
    }
    EXPECT_EQ(listing(), expected);
    EXPECT_EQ(mpoDaemon->stop(SIGTERM), 0);
}

TEST_F(CaptureFilterTest, OtherUsersKeepTheirPermissionsAndOwnWhatTheyCreate)
{
    std::string const tree = mpoDaemon->tree();
    ASSERT_EQ(mkdir((tree + "/shared").c_str(), 01777), 0);
    // The umask cuts the mode given to mkdir, so the sticky, world-writable mode is set again
    // here.
    ASSERT_EQ(chmod((tree + "/shared").c_str(), 01777), 0);
    writeAll(tree + "/rootfile", "root's\n");
    ASSERT_EQ(chmod((tree + "/rootfile").c_str(), 0644), 0);
    writeAll(mpoDaemon->home() + "/filter/rules", "$1\n[1]\naction=log_changed\npath=*/\n");
    startDaemon();
    std::vector<long> const results = runAs(NOBODY, NOGROUP, {}, [&tree]() {
        std::vector<long> outcome;
        // Writing, appending and truncating a root-owned file of mode 0644 have to be refused to
        // another user even though the daemon that serves the requests runs as root.
        outcome.push_back(errnoOf(open((tree + "/rootfile").c_str(), O_WRONLY | O_CLOEXEC)));
        outcome.push_back(errnoOf(open((tree + "/rootfile").c_str(), O_RDWR | O_APPEND | O_CLOEXEC)));
        outcome.push_back(errnoOf(truncate((tree + "/rootfile").c_str(), 0)));
        int const reader = open((tree + "/rootfile").c_str(), O_RDONLY | O_CLOEXEC);
        outcome.push_back(reader < 0 ? errno : 0);
        if (reader >= 0)
            close(reader);
        // Cuts the 0666 of the creation to the 0644 that is checked at the end.
        umask(022);
        int const fd = open((tree + "/shared/mine").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        outcome.push_back(fd < 0 ? errno : 0);
        if (fd >= 0) {
            outcome.push_back(::write(fd, "x", 1) == 1 ? 0 : errno);
            close(fd);
        }
        return outcome;
    });
    // Three refused writes, then the permitted read, the creation in the shared folder and the
    // write into the new file.
    EXPECT_EQ(results, (std::vector<long>{EACCES, EACCES, EACCES, 0, 0, 0}));
    EXPECT_EQ(readAll(tree + "/rootfile"), "root's\n");
    // What the backing directory holds once the mount is gone.
    EXPECT_EQ(mpoDaemon->stop(SIGTERM), 0);
    struct stat status {};
    ASSERT_EQ(lstat((tree + "/shared/mine").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, NOBODY);
    EXPECT_EQ(status.st_gid, NOGROUP);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}
