#ifndef FILTERDRIVER_FUSE_QFPROCESSCACHE_H
#define FILTERDRIVER_FUSE_QFPROCESSCACHE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

// A caller's process as the kernel vouches for it, beyond what each request
// carries (its uid, gid and thread id): the program it runs, known by the
// executable the kernel holds for it (/proc/<pid>/exe), never by the name a
// process gives itself; whether that program is the suite's own installed
// one; and its supplementary groups.
struct QfProcessIdentity {
    pid_t miProcess = 0;  // the thread group
    // The program's file name as rules compare it (lower case); empty when
    // the daemon cannot vouch for it: a program bearing the name of one of
    // the suite's programs that is not that program run as root.
    std::string msProgramName;
    // The executable is the suite's installed program of that name (same
    // device and inode) and the caller runs as root.
    bool mbSuiteProgram = false;
    // The executable's name is that of a program the suite installs.
    bool mbSuiteName = false;
    std::vector<gid_t> mtGroups;
    dev_t muiExeDevice = 0;
    ino_t muiExeInode = 0;
};

// What the daemon knows of its callers' threads, so that /proc is read once
// per thread and program instead of once per request. An entry is keyed by
// the thread id and the thread's start time, held as a pidfd of the thread:
// while the pidfd shows the thread alive its id is that thread's, and a
// thread that ended (its id free for another) is read anew. An entry also
// lapses when the request's uid or gid differ from those it was read for,
// or the thread runs another executable. moLock guards mtEntries; entries
// are handed out as shared, read-only identities.
class QfProcessCache {
public:
    // At most this many threads are remembered (one descriptor each).
    static constexpr std::size_t CAPACITY = 4096;

    QfProcessCache() = default;
    ~QfProcessCache();
    QfProcessCache(QfProcessCache const&) = delete;
    QfProcessCache& operator=(QfProcessCache const&) = delete;

    // The directory of the suite's installed programs (<home>/bin).
    void setProgramDirectory(std::string const& directory);
    std::string programDirectory() const;

    // The identity of the thread tid that sent a request as uid:gid; null
    // when it cannot be read (it has gone).
    std::shared_ptr<QfProcessIdentity const> identity(pid_t tid, uid_t uid, gid_t gid);

    // Forgets every thread (tests; a new home).
    void clear();
    std::size_t size() const;

    // The daemon's one cache.
    static QfProcessCache& instance();

private:
    struct Entry {
        std::shared_ptr<void> mpoPidFd;  // the thread's pidfd, owned as qfprocesscache.cpp's PidFd
        uid_t muiUid = 0;
        gid_t muiGid = 0;
        std::uint64_t muiUsed = 0;
        std::shared_ptr<QfProcessIdentity const> mpoIdentity;
    };
    std::shared_ptr<QfProcessIdentity const> read(pid_t tid, uid_t uid, std::string const& programs) const;
    void makeRoom();

    mutable std::mutex moLock;
    std::string msProgramDirectory;
    std::unordered_map<pid_t, Entry> mtEntries;
    std::uint64_t muiClock = 0;
};

#endif
