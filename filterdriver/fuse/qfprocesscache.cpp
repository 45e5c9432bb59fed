#include "filterdriver/fuse/qfprocesscache.h"

#include "filterdriver/fuse/qftext.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

namespace {

// A status file is a few kilobytes; one with a huge group list is still far
// below this.
constexpr std::size_t MAXIMUM_STATUS_BYTES = 1 << 20;

// Owns one thread's pidfd; shared by its entry and a look-up under way, so
// that an entry dropped meanwhile does not close it under that look-up.
struct PidFd {
    int miFd;
    explicit PidFd(int fd) : miFd(fd) {}
    ~PidFd()
    {
        if (miFd >= 0)
            close(miFd);
    }
    PidFd(PidFd const&) = delete;
    PidFd& operator=(PidFd const&) = delete;
    // Whether the thread has ended.
    bool ended() const
    {
        pollfd wait{miFd, POLLIN, 0};
        int const ready = poll(&wait, 1, 0);
        return ready != 0;
    }
};

bool readSmallFile(char const* path, std::string& text)
{
    int const fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buffer[4096];
    for (;;) {
        ssize_t const done = read(fd, buffer, sizeof buffer);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0 || text.size() + static_cast<std::size_t>(done) > MAXIMUM_STATUS_BYTES) {
            close(fd);
            return done == 0;
        }
        text.append(buffer, static_cast<std::size_t>(done));
        // A status file comes whole from one read that has room for it.
        if (static_cast<std::size_t>(done) < sizeof buffer) {
            close(fd);
            return true;
        }
    }
}

// The value of a "Name:\tvalue" line of a status file.
std::string_view field(std::string_view text, std::string_view name)
{
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t const end = text.find('\n', at);
        std::string_view const line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':')
            return line.substr(name.size() + 1);
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    return std::string_view();
}

bool parseNumber(std::string_view& text, unsigned long& value)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    if (text.empty())
        return false;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc())
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

std::string lowered(std::string_view text)
{
    std::string name;
    if (!QfSuccess(QfLowerUtf8(text, name))) {
        // A name that is no UTF-8 is lowered byte by byte.
        name.assign(text);
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

// The device and inode of the executable thread tid runs; false when it
// cannot be had.
bool executableOf(pid_t tid, dev_t& device, ino_t& inode)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/exe", static_cast<long>(tid));
    struct stat attributes {};
    if (stat(path, &attributes) != 0)
        return false;
    device = attributes.st_dev;
    inode = attributes.st_ino;
    return true;
}

} // namespace

QfProcessCache::~QfProcessCache()
{
    clear();
}

QfProcessCache& QfProcessCache::instance()
{
    static QfProcessCache cache;
    return cache;
}

void QfProcessCache::setProgramDirectory(std::string const& directory)
{
    std::lock_guard<std::mutex> lock(moLock);
    if (directory == msProgramDirectory)
        return;
    msProgramDirectory = directory;
    mtEntries.clear();
}

std::string QfProcessCache::programDirectory() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return msProgramDirectory;
}

void QfProcessCache::clear()
{
    std::lock_guard<std::mutex> lock(moLock);
    mtEntries.clear();
}

std::size_t QfProcessCache::size() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mtEntries.size();
}

std::shared_ptr<QfProcessIdentity const> QfProcessCache::read(pid_t tid, uid_t uid, std::string const& programs) const
{
    auto identity = std::make_shared<QfProcessIdentity>();
    char path[64];
    // The executable first, held open: its name is the name of the file
    // whose device and inode are compared, whatever the thread runs next.
    std::snprintf(path, sizeof path, "/proc/%ld/exe", static_cast<long>(tid));
    int const exe = open(path, O_PATH | O_CLOEXEC);
    if (exe < 0)
        return nullptr;
    struct stat program {};
    char target[PATH_MAX + 1];
    ssize_t length = -1;
    if (fstat(exe, &program) == 0) {
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", exe);
        length = readlink(path, target, sizeof target - 1);
    }
    close(exe);
    if (length < 0)
        return nullptr;
    identity->muiExeDevice = program.st_dev;
    identity->muiExeInode = program.st_ino;
    std::string_view file(target, static_cast<std::size_t>(length));
    constexpr std::string_view DELETED = " (deleted)";
    if (file.size() > DELETED.size() && file.substr(file.size() - DELETED.size()) == DELETED)
        file.remove_suffix(DELETED.size());
    std::size_t const separator = file.find_last_of('/');
    std::string const name(separator == std::string_view::npos ? file : file.substr(separator + 1));

    if (!programs.empty() && !name.empty()) {
        struct stat installed {};
        std::string const candidate = programs + "/" + name;
        if (stat(candidate.c_str(), &installed) == 0 && S_ISREG(installed.st_mode)) {
            identity->mbSuiteName = true;
            identity->mbSuiteProgram =
                uid == 0 && installed.st_dev == program.st_dev && installed.st_ino == program.st_ino;
        }
    }
    if (!identity->mbSuiteName || identity->mbSuiteProgram)
        identity->msProgramName = lowered(name);

    std::snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(tid));
    std::string text;
    if (!readSmallFile(path, text))
        return nullptr;
    std::string_view tgid = field(text, "Tgid");
    unsigned long process = 0;
    if (!parseNumber(tgid, process) || process == 0)
        return nullptr;
    identity->miProcess = static_cast<pid_t>(process);
    std::string_view groups = field(text, "Groups");
    unsigned long group = 0;
    while (parseNumber(groups, group))
        identity->mtGroups.push_back(static_cast<gid_t>(group));
    return identity;
}

std::shared_ptr<QfProcessIdentity const> QfProcessCache::identity(pid_t tid, uid_t uid, gid_t gid)
{
    if (tid <= 0)
        return nullptr;
    std::shared_ptr<PidFd> held;
    std::shared_ptr<QfProcessIdentity const> known;
    std::string programs;
    {
        std::lock_guard<std::mutex> lock(moLock);
        programs = msProgramDirectory;
        auto const found = mtEntries.find(tid);
        if (found != mtEntries.end()) {
            if (found->second.muiUid == uid && found->second.muiGid == gid) {
                found->second.muiUsed = ++muiClock;
                held = std::static_pointer_cast<PidFd>(found->second.mpoPidFd);
                known = found->second.mpoIdentity;
            } else {
                mtEntries.erase(found);
            }
        }
    }
    if (known != nullptr) {
        dev_t device = 0;
        ino_t inode = 0;
        if (!held->ended() && executableOf(tid, device, inode) && device == known->muiExeDevice &&
            inode == known->muiExeInode)
            return known;
        std::lock_guard<std::mutex> lock(moLock);
        auto const found = mtEntries.find(tid);
        if (found != mtEntries.end() && found->second.mpoIdentity == known)
            mtEntries.erase(found);
    }
    // The pidfd is taken before /proc is read: if the thread is still alive
    // afterwards, what was read is its own.
    int const fd = static_cast<int>(syscall(SYS_pidfd_open, tid, PIDFD_THREAD));
    std::shared_ptr<QfProcessIdentity const> identity = read(tid, uid, programs);
    if (fd < 0)
        return identity;
    auto pidfd = std::make_shared<PidFd>(fd);
    if (identity == nullptr || pidfd->ended())
        return nullptr;
    std::lock_guard<std::mutex> lock(moLock);
    if (programs != msProgramDirectory)
        return identity;
    if (mtEntries.size() >= CAPACITY)
        makeRoom();
    Entry& entry = mtEntries[tid];
    entry.mpoPidFd = std::move(pidfd);
    entry.muiUid = uid;
    entry.muiGid = gid;
    entry.muiUsed = ++muiClock;
    entry.mpoIdentity = identity;
    return identity;
}

void QfProcessCache::makeRoom()
{
    for (auto it = mtEntries.begin(); it != mtEntries.end();) {
        if (std::static_pointer_cast<PidFd>(it->second.mpoPidFd)->ended())
            it = mtEntries.erase(it);
        else
            ++it;
    }
    if (mtEntries.size() < CAPACITY)
        return;
    // The least recently used quarter goes.
    std::vector<std::uint64_t> uses;
    uses.reserve(mtEntries.size());
    for (auto const& [tid, entry] : mtEntries)
        uses.push_back(entry.muiUsed);
    std::nth_element(uses.begin(), uses.begin() + static_cast<std::ptrdiff_t>(uses.size() / 4), uses.end());
    std::uint64_t const limit = uses[uses.size() / 4];
    for (auto it = mtEntries.begin(); it != mtEntries.end();) {
        if (it->second.muiUsed <= limit)
            it = mtEntries.erase(it);
        else
            ++it;
    }
}
