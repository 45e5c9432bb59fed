// The store export tool against the file system: the same steps build a tree
// on disk and in a store (a Linux source's store: case-sensitive), a snapshot
// is taken halfway, and the exports of the snapshot and of the live tree
// match the trees on disk as rsync compares them (contents by checksum,
// owner, group, mode, ACLs, extended attributes, symbolic links, hard links,
// modification times of all but directories); the holes of the exported
// files lie where the built ones have theirs. Names that are not UTF-8 come
// out as the same bytes.

#include "storepathstest.h"

#include "replication/common/securitydescriptor.h"

#include "platform/filenames.h"
#include "platform/treeremoval.h"

#include <QProcess>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// applyLocal and applyStore each switch over these kinds without a default, so a new kind needs a
// case in both. With a case in only one of them, the disk tree and the store would part at that
// step and neither switch would say so.
enum OpE { eDirectory, eFile, eWrite, eTruncate, ePunch, eSecurity, eAttribute, eSymlink, eLink, eTime };

// One step: path, then text (data, attribute "name=value", link target or
// destination, ACL entries "u:<uid>:<rwx>,g:<gid>:<rwx>"), a number (offset,
// size, mode or time) and, for ownership, uid and gid.
struct StepS {
    OpE meOp;
    // Bytes as Linux sees them, relative to the top of the tree. For eLink this is the name that
    // exists already, for eSymlink the link to be made.
    char const* mszPath;
    // An eAttribute text that ends at the "=" removes the attribute instead of setting it to
    // nothing.
    char const* mszText;
    std::uint64_t mulValue;
    unsigned muiUid;
    unsigned muiGid;
    // For ePunch the length in bytes. For eWrite any value but 0 asks for that many bytes from
    // patterned() and leaves mszText unused.
    std::uint64_t mulLength;
};

// holes.bin gets 4 bytes at 0, 6 bytes at 1048576 and then a size of 3145728, so most of it is
// hole. The later write at 3 * MiB - 4 = 3145724 fills the last 4 bytes and ends at the size,
// which stays as it was.
constexpr std::uint64_t MiB = 1u << 20;
// Whole seconds, since the store is given its times as 32-bit numbers. Within each half the eTime
// steps add different offsets, so times swapped between two objects would show. A file's eTime has
// to follow its last write or punch in that half, because on disk those set the modification time
// to the present.
constexpr std::uint32_t T = 1600000000;

// Up to HALFWAY the steps make a tree with every kind of object; after it
// they change data seen through both names of a hard link, attributes,
// rights and holes, and add a level.
StepS const STEPS[] = {
    {eDirectory, "docs", "", 0, 0, 0, 0},
    {eSecurity, "docs", "", 0750, 1001, 1002, 0},
    {eDirectory, "docs/deep", "", 0, 0, 0, 0},
    {eSecurity, "docs/deep", "g:1004:r-x", 0750, 0, 0, 0},
    {eFile, "docs/deep/holes.bin", "", 0, 0, 0, 0},
    {eWrite, "docs/deep/holes.bin", "head", 0, 0, 0, 0},
    {eWrite, "docs/deep/holes.bin", "middle", MiB, 0, 0, 0},
    {eTruncate, "docs/deep/holes.bin", "", 3 * MiB, 0, 0, 0},
    {eSecurity, "docs/deep/holes.bin", "u:1003:rw-,g:1004:r--", 0640, 1001, 1002, 0},
    {eAttribute, "docs/deep/holes.bin", "user.colour=blue", 0, 0, 0, 0},
    {eAttribute, "docs/deep/holes.bin", "user.Shape=round and long", 0, 0, 0, 0},
    {eFile, "top.txt", "", 0, 0, 0, 0},
    {eWrite, "top.txt", "the top of the tree\n", 0, 0, 0, 0},
    {eSecurity, "top.txt", "", 0644, 0, 0, 0},
    {eFile, "docs/report.txt", "", 0, 0, 0, 0},
    {eWrite, "docs/report.txt", "quarterly report\n", 0, 0, 0, 0},
    {eSecurity, "docs/report.txt", "", 0664, 1001, 1002, 0},
    {eLink, "docs/report.txt", "docs/deep/report link.txt", 0, 0, 0, 0},
    {eFile, "docs/deep/punched.bin", "", 0, 0, 0, 0},
    {eWrite, "docs/deep/punched.bin", "", 0, 0, 0, 65536},
    {eSecurity, "docs/deep/punched.bin", "", 0600, 1003, 1004, 0},
    {eSymlink, "docs/latest", "report.txt", 0, 1001, 1002, 0},
    {eSymlink, "dangling", "/nowhere/at all", 0, 0, 0, 0},
    {eTime, "docs/deep/holes.bin", "", T + 1, 0, 0, 0},
    {eTime, "top.txt", "", T + 2, 0, 0, 0},
    {eTime, "docs/report.txt", "", T + 3, 0, 0, 0},
    {eTime, "docs/deep/punched.bin", "", T + 4, 0, 0, 0},
    {eTime, "docs/latest", "", T + 5, 0, 0, 0},
    {eTime, "dangling", "", T + 6, 0, 0, 0},
    {eDirectory, "caf\xe9", "", 0, 0, 0, 0},
    {eFile, "caf\xe9/na\xefve \xff.txt", "", 0, 0, 0, 0},
    {eWrite, "caf\xe9/na\xefve \xff.txt", "named in bytes that are not UTF-8\n", 0, 0, 0, 0},
    {eTime, "caf\xe9/na\xefve \xff.txt", "", T + 7, 0, 0, 0},
    // Halfway.
    {eWrite, "docs/deep/report link.txt", "QUARTERLY", 0, 0, 0, 0},
    {eAttribute, "docs/report.txt", "user.checked=yes", 0, 0, 0, 0},
    {eSecurity, "docs/report.txt", "g:1005:r-x", 0600, 1001, 1002, 0},
    {ePunch, "docs/deep/punched.bin", "", 8192, 0, 0, 32768},
    {eAttribute, "docs/deep/holes.bin", "user.colour=", 0, 0, 0, 0},
    {eWrite, "docs/deep/holes.bin", "tail", 3 * MiB - 4, 0, 0, 0},
    {eDirectory, "docs/deep/later", "", 0, 0, 0, 0},
    {eSecurity, "docs/deep/later", "", 0700, 1003, 1003, 0},
    {eFile, "docs/deep/later/new.txt", "", 0, 0, 0, 0},
    {eWrite, "docs/deep/later/new.txt", "new", 0, 0, 0, 0},
    {eSecurity, "docs/deep/later/new.txt", "", 0444, 1003, 1003, 0},
    {eLink, "docs/deep/later/new.txt", "top link.txt", 0, 0, 0, 0},
    {eTime, "docs/report.txt", "", T + 10, 0, 0, 0},
    {eTime, "docs/deep/punched.bin", "", T + 11, 0, 0, 0},
    {eTime, "docs/deep/holes.bin", "", T + 12, 0, 0, 0},
    {eTime, "docs/deep/later/new.txt", "", T + 13, 0, 0, 0},
};
// Index of the first step after the snapshot: steps 0 to 32 go to both disk trees, step 33 and
// later ones to the full tree alone. A step added to the first half must raise this number by one,
// or the snapshot falls in the wrong place.
constexpr int HALFWAY = 33;

// "u:1003:rw-,g:1004:r--" gives a user entry for 1003 with 4 + 2 = 6 and a group entry for 1004
// with 4. Empty text gives an empty list, which applyStore takes as no ACL at all. Each part needs
// its three fields and three permission letters, as they are indexed without a check.
QList<SecurityDescriptor::PosixAclEntryS> parseAcl(QString const& text)
{
    QList<SecurityDescriptor::PosixAclEntryS> entries;
    for (QString const& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QStringList const fields = part.split(QLatin1Char(':'));
        SecurityDescriptor::PosixAclEntryS entry;
        entry.meTag = fields[0] == QLatin1String("u") ? SecurityDescriptor::PosixAclEntryS::eUser
                                                       : SecurityDescriptor::PosixAclEntryS::eGroup;
        entry.muiId = fields[1].toUInt();
        entry.muiPermissions = (fields[2][0] == QLatin1Char('r') ? 4u : 0u) |
                               (fields[2][1] == QLatin1Char('w') ? 2u : 0u) |
                               (fields[2][2] == QLatin1Char('x') ? 1u : 0u);
        entries.append(entry);
    }
    return entries;
}

// The attributes as the "Ea" stream keeps them: a chain of entries at
// multiples of 4, each with the offset of the next (0 for the last).
QByteArray eaChain(std::map<QByteArray, QByteArray> const& attributes)
{
    QByteArray chain;
    qsizetype previous = -1;
    // The map sorts by bytes, so user.Shape comes before user.colour. "user.Shape=round and long"
    // takes 8 + 10 + 1 + 14 = 33 bytes, three zeros pad it to 36, and 36 goes into its first word.
    // "user.colour=blue" then takes 24 bytes from there, and the chain ends at 60 without padding.
    for (auto const& [name, value] : attributes) {
        while (chain.size() % 4 != 0)
            chain.append('\0');
        // The distance is known only once the padding is in place, so it is written back into the
        // header of the entry before. The last entry keeps the 0 of its cleared header.
        if (previous >= 0)
            qToLittleEndian<quint32>(static_cast<quint32>(chain.size() - previous), chain.data() + previous);
        previous = chain.size();
        // Four bytes for the next offset, one that stays 0, one for the length of the name and two
        // for the length of the value, little-endian. The zero byte after the name is not part of
        // the name's length, and a name must fit in 255 bytes.
        char header[8] = {};
        header[5] = static_cast<char>(name.size());
        qToLittleEndian<quint16>(static_cast<quint16>(value.size()), header + 6);
        chain.append(header, 8);
        chain.append(name);
        chain.append('\0');
        chain.append(value);
    }
    return chain;
}

// The letters run from 'a' to 'w' and start over every 23 bytes. As 4096 % 23 is 2, each 4 KiB
// block of the 65536 bytes starts at another letter, so blocks put in the wrong place would change
// the contents. No byte is 0, so the data cannot be taken for a hole.
QByteArray patterned(std::uint64_t length)
{
    QByteArray bytes(static_cast<qsizetype>(length), '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
}

// Carries out each step twice, by system calls on a disk tree and by store calls, then lets the
// export tool write the store out and rsync compare the two. The tool is a process of its own
// working on the same stream files, so the tests release the store and close the streams before
// they call exportStore.
class StoreExport : public StorePathsTest {
protected:
    void SetUp() override
    {
        StorePathsTest::SetUp();
        // A skip here keeps the test body from running, but TearDown is still called.
        if (::geteuid() != 0)
            GTEST_SKIP() << "owners and ACLs are set as root, as CI runs";
        ASSERT_TRUE(moScratch.isValid());
    }

    // The scratch folder's own removal cannot spell names that are not
    // UTF-8.
    void TearDown() override
    {
        // This runs before the members are destroyed, so the QTemporaryDir finds an empty folder,
        // which it can remove.
        Quarn::Platform::TreeRemovalS removal;
        unsigned error = 0;
        Quarn::Platform::emptyDirectory(moScratch.path(), removal, error);
        StorePathsTest::TearDown();
    }

    // applyLocal turns the result back with fileNameToBytes and relies on getting the same bytes.
    // The 0xe9 in "caf\xe9" is not valid UTF-8 there, so a plain UTF-8 conversion would replace it
    // and name another file.
    QString local(QString const& root, char const* path) const
    {
        return root + QLatin1Char('/') + Quarn::Platform::fileNameFromBytes(path);
    }

    // The step on the disk tree under root.
    void applyLocal(QString const& root, StepS const& step)
    {
        QByteArray const path = Quarn::Platform::fileNameToBytes(local(root, step.mszPath));
        QByteArray const text = QByteArray(step.mszText);
        // The ASSERT leaves only this lambda: the failure is recorded and the rest of the step
        // still runs. The test's loop stops after the step, when it asks HasFatalFailure().
        auto ok = [&](bool done) { ASSERT_TRUE(done) << path.constData() << ": " << std::strerror(errno); };
        switch (step.meOp) {
        case eDirectory:
            // "caf\xe9" and the file in it get no eSecurity step, so the 0700 here and the 0600 of
            // eFile stay. The comparison holds only if the export gives objects without such a
            // step the same rights and owner.
            ok(::mkdir(path.constData(), 0700) == 0);
            break;
        case eFile: {
            // O_EXCL makes a step that creates a file twice fail instead of passing unnoticed.
            int const file = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ok(file >= 0);
            ::close(file);
            break;
        }
        case eWrite: {
            QByteArray const data = step.mulLength != 0 ? patterned(step.mulLength) : text;
            // Opened without O_TRUNC, so a write changes only its own range: "QUARTERLY" over
            // "quarterly report\n" leaves " report\n" behind it.
            int const file = ::open(path.constData(), O_WRONLY);
            ok(file >= 0);
            ok(::pwrite(file, data.constData(), std::size_t(data.size()), off_t(step.mulValue)) == data.size());
            ::close(file);
            break;
        }
        case eTruncate:
            ok(::truncate(path.constData(), off_t(step.mulValue)) == 0);
            break;
        case ePunch: {
            int const file = ::open(path.constData(), O_WRONLY);
            ok(file >= 0);
            // Linux takes PUNCH_HOLE only together with KEEP_SIZE. The one punch covers 32768
            // bytes from 8192, so punched.bin keeps data in 0 to 8192 and 40960 to 65536. Both
            // ends are multiples of 4096, so whole blocks are freed where blocks have that size.
            ok(::fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(step.mulValue),
                           off_t(step.mulLength)) == 0);
            ::close(file);
            break;
        }
        case eSecurity:
            // The order matters: once a file has an ACL, the group bits given to chmod set the
            // mask and not the owning group's entry. The mode is therefore set first, and setfacl
            // works out the mask from it afterwards.
            ok(::chown(path.constData(), step.muiUid, step.muiGid) == 0);
            ok(::chmod(path.constData(), mode_t(step.mulValue)) == 0);
            if (!text.isEmpty()) {
                QProcess setfacl;
                setfacl.start(QStringLiteral("setfacl"), {QStringLiteral("-m"), QString::fromUtf8(text),
                                                          QFile::decodeName(path)});
                ASSERT_TRUE(setfacl.waitForFinished(30000));
                ASSERT_EQ(setfacl.exitCode(), 0) << setfacl.readAllStandardError().toStdString();
            }
            break;
        case eAttribute: {
            qsizetype const equals = text.indexOf('=');
            QByteArray const name = text.left(equals);
            QByteArray const value = text.mid(equals + 1);
            if (value.isEmpty())
                ok(::removexattr(path.constData(), name.constData()) == 0);
            else
                ok(::setxattr(path.constData(), name.constData(), value.constData(), std::size_t(value.size()), 0) == 0);
            break;
        }
        case eSymlink:
            ok(::symlink(text.constData(), path.constData()) == 0);
            // lchown gives the link itself its owner. chown would follow it, changing report.txt
            // in one case and failing on "dangling" in the other.
            ok(::lchown(path.constData(), step.muiUid, step.muiGid) == 0);
            break;
        case eLink:
            // The new name is in mszText. Both names then share one inode, so what a later step
            // does through either one shows in both.
            ok(::link(path.constData(), Quarn::Platform::fileNameToBytes(local(root, step.mszText)).constData()) == 0);
            break;
        case eTime: {
            struct timespec const times[2] = {{time_t(step.mulValue), 0}, {time_t(step.mulValue), 0}};
            // Without AT_SYMLINK_NOFOLLOW the step for docs/latest would give report.txt the time
            // T + 5 in place of T + 3, and the one for "dangling" would fail for want of a target.
            ok(::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW) == 0);
            break;
        }
        }
    }

    // The same step by the store's path and handle operations.
    void applyStore(Store& store, StepS const& step)
    {
        QString const name = Quarn::Platform::fileNameFromBytes(step.mszPath);
        QByteArray const text = QByteArray(step.mszText);
        // An ASSERT needs a function that returns nothing, so the lambda only notes a failure with
        // EXPECT. Each caller asserts the handle again before it uses it.
        auto sink = [&]() {
            Store::SinkHandlePointer handle = store.openSinkHandle(0, path(name), NodeInfo::DATA, versioning(),
                                                                   Store::Dedup);
            EXPECT_TRUE(handle) << step.mszPath;
            return handle;
        };
        switch (step.meOp) {
        case eDirectory:
            ASSERT_TRUE(create(store, name, DirKey::DIRECTORY));
            break;
        case eFile:
            ASSERT_TRUE(create(store, name));
            break;
        case eWrite: {
            QByteArray const data = step.mulLength != 0 ? patterned(step.mulLength) : text;
            bool missing = false;
            ASSERT_TRUE(store.writePath(0, path(name), NodeInfo::DATA, step.mulValue, data.constData(),
                                        unsigned(data.size()), false, versioning(), Store::Dedup, &missing));
            ASSERT_FALSE(missing);
            break;
        }
        case eTruncate: {
            bool missing = false;
            ASSERT_TRUE(store.truncatePath(0, 0, path(name), NodeInfo::DATA, step.mulValue, 0, true, versioning(),
                                           Store::Dedup, &missing));
            ASSERT_FALSE(missing);
            break;
        }
        case ePunch: {
            Store::SinkHandlePointer handle = sink();
            ASSERT_TRUE(handle);
            // zeroData is given the end of the range where fallocate takes a length: 8192 and
            // 32768 become 8192 and 40960.
            ASSERT_TRUE(store.zeroData(handle.get(), step.mulValue, step.mulValue + step.mulLength));
            break;
        }
        case eSecurity: {
            QList<SecurityDescriptor::PosixAclEntryS> acl = parseAcl(QString::fromUtf8(text));
            if (!acl.isEmpty()) {
                // The mask setfacl leaves: the union of the group class.
                unsigned mask = (step.mulValue >> 3) & 7u;
                // For holes.bin, 0640 gives the owning group 4, the user entry adds 6 and the
                // group entry 4, so the mask is 6. For report.txt in the second half, 0600 gives 0
                // and the entry r-x makes it 5.
                for (SecurityDescriptor::PosixAclEntryS const& entry : acl)
                    mask |= entry.muiPermissions;
                SecurityDescriptor::PosixAclEntryS entry;
                entry.meTag = SecurityDescriptor::PosixAclEntryS::eMask;
                entry.muiPermissions = mask;
                acl.append(entry);
            }
            QByteArray descriptor;
            ASSERT_TRUE(SecurityDescriptor::fromOwnership(step.muiUid, step.muiGid, unsigned(step.mulValue), acl,
                                                          descriptor));
            Store::SinkHandlePointer handle = sink();
            ASSERT_TRUE(handle);
            ASSERT_TRUE(store.security(handle.get(), descriptor.constData(), unsigned(descriptor.size())));
            break;
        }
        case eAttribute: {
            qsizetype const equals = text.indexOf('=');
            // On disk an attribute is set or removed by itself, but here the whole chain goes to
            // setEa every time, so the full set must be remembered between steps. It is kept by
            // path, so a file with several names must get all its attribute steps through the same
            // one.
            std::map<QByteArray, QByteArray>& attributes = mtAttributes[name];
            if (text.mid(equals + 1).isEmpty())
                attributes.erase(text.left(equals));
            else
                attributes[text.left(equals)] = text.mid(equals + 1);
            // When user.colour is removed, the chain is built anew with user.Shape alone: 33
            // bytes, and a next offset of 0.
            QByteArray const chain = eaChain(attributes);
            Store::SinkHandlePointer handle = sink();
            ASSERT_TRUE(handle);
            ASSERT_TRUE(store.setEa(handle.get(), chain.constData(), unsigned(chain.size())));
            break;
        }
        case eSymlink: {
            QByteArray descriptor;
            // Linux reports mode 0777 for a symbolic link, so the link in the store is given the
            // same.
            ASSERT_TRUE(SecurityDescriptor::fromOwnership(step.muiUid, step.muiGid, 0777, {}, descriptor));
            Store::SinkHandlePointer handle = store.createStream(0, path(name), NodeInfo::DATA, nodeInfo(store), 1,
                                                                 Quarn::Extent(descriptor), versioning(), Store::Dedup);
            ASSERT_TRUE(handle);
            // The target is passed as bare bytes without a closing zero. It is never resolved, so
            // "/nowhere/at all" need not exist.
            ASSERT_TRUE(store.setReparse(handle.get(), text.constData(), unsigned(text.size())));
            break;
        }
        case eLink:
            ASSERT_TRUE(store.linkPath(0, path(name), path(Quarn::Platform::fileNameFromBytes(text))));
            break;
        case eTime: {
            Store::SinkHandlePointer handle = sink();
            ASSERT_TRUE(handle);
            // Only the last flag is on, so the step sets the time and leaves the other values
            // alone.
            ASSERT_TRUE(store.attributes(handle.get(), false, 0, false, 0, true, std::uint32_t(step.mulValue)));
            break;
        }
        }
    }

    // Runs the export tool; its exit code, with what it printed.
    int exportStore(std::uint64_t storeId, std::uint32_t instance, QString const& target, QString& output)
    {
        QStringList arguments{QStringLiteral("--streams"), msStreams, QStringLiteral("--data"), msData};
        // Instance 0 stands for the live tree, which the tool exports when no --snapshot is given.
        if (instance != 0)
            arguments << QStringLiteral("--snapshot") << QString::number(instance);
        // The tool reads the id as hexadecimal: 0x5e is passed as "5e".
        arguments << QString::number(storeId, 16) << target;
        QProcess process;
        process.start(QStringLiteral(QUARN_STOREEXPORT), arguments);
        EXPECT_TRUE(process.waitForFinished(120000));
        output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        // A tool that crashed gives -1, which no test takes for one of its own exit codes 0, 1 and
        // 2.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // What rsync would change to make built like exported: nothing, when
    // the export matches.
    static QString differences(QString const& exported, QString const& built)
    {
        QProcess rsync;
        // The slashes at the ends make rsync compare what is in the two folders, not the folders
        // as entries. -a covers owner, group, mode, links and times; H, A and X add hard links,
        // ACLs and extended attributes. With c contents are compared by checksum even where size
        // and time agree, and O leaves out the times of directories.
        rsync.start(QStringLiteral("rsync"), {QStringLiteral("-aHAXcO"), QStringLiteral("--dry-run"),
                                              QStringLiteral("--itemize-changes"), exported + QLatin1Char('/'),
                                              built + QLatin1Char('/')});
        if (!rsync.waitForFinished(120000))
            return QStringLiteral("rsync did not finish");
        QString const text = QString::fromUtf8(rsync.readAllStandardOutput() + rsync.readAllStandardError());
        // A failed run comes back as text, never as an empty string, so it cannot pass for two
        // trees that match.
        if (rsync.exitStatus() != QProcess::NormalExit || rsync.exitCode() != 0)
            return QStringLiteral("rsync failed (%1): %2").arg(rsync.exitCode()).arg(text);
        return text;
    }

    // The data and hole runs of a file, as the file system reports them.
    static QList<std::pair<off_t, off_t>> dataRuns(QString const& file)
    {
        QList<std::pair<off_t, off_t>> runs;
        int const descriptor = ::open(QFile::encodeName(file).constData(), O_RDONLY);
        if (descriptor < 0)
            return runs;
        off_t const size = ::lseek(descriptor, 0, SEEK_END);
        off_t at = 0;
        while (at < size) {
            // SEEK_DATA fails when only a hole is left up to the end, and the loop stops there. In
            // the halfway holes.bin on 4 KiB blocks the runs are 0 to 4096 and 1048576 to 1052672,
            // and the search from 1052672 finds no more.
            off_t const data = ::lseek(descriptor, at, SEEK_DATA);
            if (data < 0)
                break;
            // The end of a file counts as a hole, so this succeeds even when data runs to the last
            // byte; it then gives the size and ends the loop.
            off_t const hole = ::lseek(descriptor, data, SEEK_HOLE);
            runs.append({data, hole});
            at = hole;
        }
        ::close(descriptor);
        return runs;
    }

    QTemporaryDir moScratch;
    // By path as the steps name it, then by attribute name.
    std::map<QString, std::map<QByteArray, QByteArray>> mtAttributes;
};

TEST_F(StoreExport, ExportsOfTheSnapshotAndTheLiveTreeMatchTreesBuiltByTheSameSteps)
{
    QString const half = moScratch.filePath(QStringLiteral("built-halfway"));
    QString const full = moScratch.filePath(QStringLiteral("built"));
    ASSERT_TRUE(QDir().mkpath(half));
    ASSERT_TRUE(QDir().mkpath(full));
    std::uint64_t const storeId = 0x5e;
    Store::Pointer store = makeStore(true, storeId);
    ASSERT_TRUE(store);
    std::uint32_t snapshot = 0;
    for (int index = 0; index < int(std::size(STEPS)); ++index) {
        StepS const& step = STEPS[index];
        SCOPED_TRACE(testing::Message() << "step " << index << " " << step.mszPath);
        // The snapshot is taken before step 33 is applied to the store, so it holds just what the
        // halfway tree holds.
        if (index == HALFWAY) {
            ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));
            snapshot = store->currentInstance();
        }
        if (index < HALFWAY)
            applyLocal(half, step);
        applyLocal(full, step);
        applyStore(*store, step);
        // An ASSERT in applyLocal or applyStore returns only from that helper. Without this check
        // later steps would run on a tree that is already wrong and bury the first failure.
        if (HasFatalFailure())
            return;
    }
    // The store goes first, while its streams are still open; closeAll then frees the files for
    // the tool.
    store.reset();
    closeAll();

    struct CaseS {
        char const* mszName;
        std::uint32_t muiInstance;
        QString msBuilt;
    };
    for (CaseS const& c : {CaseS{"snapshot", snapshot, half}, CaseS{"live", 0, full}}) {
        SCOPED_TRACE(c.mszName);
        QString const exported = moScratch.filePath(QStringLiteral("export-") + QString::fromUtf8(c.mszName));
        QString output;
        ASSERT_EQ(exportStore(storeId, c.muiInstance, exported, output), 0) << output.toStdString();
        // The top directories are the caller's: give both the same rights.
        for (QString const& top : {exported, c.msBuilt})
            ASSERT_EQ(::chmod(QFile::encodeName(top).constData(), 0755), 0);
        EXPECT_EQ(differences(exported, c.msBuilt).toStdString(), "");
        // rsync sees zeros either way, so a hole written out as zeros would pass the comparison
        // above. The runs are compared by themselves for the two files that have holes.
        for (char const* file : {"docs/deep/holes.bin", "docs/deep/punched.bin"}) {
            EXPECT_EQ(dataRuns(local(exported, file)), dataRuns(local(c.msBuilt, file))) << file;
        }
    }
    // Each kind of difference is seen: the comparison is not blind. Every
    // change is made on a copy of the export, and undone by starting anew.
    QString const exported = moScratch.filePath(QStringLiteral("export-live"));
    struct ChangeS {
        char const* mszName;
        std::function<int(QByteArray const&)> mtChange;
    };
    ChangeS const changes[] = {
        {"mode", [](QByteArray const& file) { return ::chmod(file.constData(), 0600); }},
        {"owner", [](QByteArray const& file) { return ::chown(file.constData(), 4321, uid_t(-1)); }},
        {"attribute",
         [](QByteArray const& file) { return ::setxattr(file.constData(), "user.extra", "1", 1, 0); }},
        {"acl",
         [](QByteArray const& file) {
             return QProcess::execute(QStringLiteral("setfacl"),
                                      {QStringLiteral("-m"), QStringLiteral("u:1009:r--"), QFile::decodeName(file)});
         }},
        {"contents at the same size and time",
         [](QByteArray const& file) {
             struct stat before {};
             int const descriptor = ::open(file.constData(), O_WRONLY);
             // Only the first letter of "the top of the tree\n" changes, so the size stays. Any
             // call that fails turns the result into -1.
             int result = ::fstat(descriptor, &before) == 0 && ::pwrite(descriptor, "T", 1, 0) == 1 ? 0 : -1;
             struct timespec const times[2] = {before.st_atim, before.st_mtim};
             // The write has just changed the modification time, so the old times are put back
             // after it. Only the checksum can then tell the files apart.
             if (::futimens(descriptor, times) != 0)
                 result = -1;
             ::close(descriptor);
             return result;
         }},
    };
    for (ChangeS const& change : changes) {
        SCOPED_TRACE(change.mszName);
        QString const copy = moScratch.filePath(QStringLiteral("changed"));
        Quarn::Platform::TreeRemovalS removal;
        unsigned error = 0;
        Quarn::Platform::emptyDirectory(copy, removal, error);
        ::rmdir(Quarn::Platform::fileNameToBytes(copy).constData());
        // The source is the built tree, which was compared with the export above. The target must
        // not exist: cp would otherwise put the tree inside it, as changed/built, and that is why
        // the last round's copy is removed first.
        ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), full, copy}), 0);
        // The copy must match before the change, or the difference found after it would prove
        // nothing.
        ASSERT_EQ(differences(exported, copy), QString()) << "a faithful copy";
        ASSERT_EQ(change.mtChange(QFile::encodeName(local(copy, "top.txt"))), 0);
        EXPECT_NE(differences(exported, copy), QString());
    }
}

TEST_F(StoreExport, UsageAndRefusals)
{
    QProcess help;
    help.start(QStringLiteral(QUARN_STOREEXPORT), {QStringLiteral("--help")});
    ASSERT_TRUE(help.waitForFinished(60000));
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_TRUE(help.readAllStandardOutput().startsWith("Usage: storeexport"));
    // An unknown option, an id without a target, an id that is not hexadecimal, and snapshot 0,
    // which no snapshot has. Bad arguments end with exit code 2 and the usage, while an export
    // that fails ends with 1.
    for (QStringList const& arguments :
         {QStringList{QStringLiteral("--bogus")}, QStringList{QStringLiteral("51")},
          QStringList{QStringLiteral("zz"), QStringLiteral("/tmp/x")},
          QStringList{QStringLiteral("--snapshot"), QStringLiteral("0"), QStringLiteral("51"), QStringLiteral("/x")}}) {
        QProcess process;
        process.start(QStringLiteral(QUARN_STOREEXPORT), arguments);
        ASSERT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 2) << arguments.join(QLatin1Char(' ')).toStdString();
        QByteArray const error = process.readAllStandardError();
        EXPECT_TRUE(error.startsWith("Invalid argument")) << error.constData();
        EXPECT_TRUE(error.contains("Usage: storeexport"));
    }
    // One object and one snapshot: the store starts at instance 1, and the snapshot is instance 2.
    Store::Pointer store = makeStore(true, 0x5f);
    ASSERT_TRUE(store);
    ASSERT_TRUE(create(*store, QStringLiteral("a")));
    ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));
    store.reset();
    closeAll();
    QString output;
    QString const busy = moScratch.filePath(QStringLiteral("busy"));
    ASSERT_TRUE(QDir().mkpath(busy + QStringLiteral("/something")));
    EXPECT_EQ(exportStore(0x5f, 0, busy, output), 1) << "a directory that is not empty";
    EXPECT_EQ(exportStore(0x77, 0, moScratch.filePath(QStringLiteral("none")), output), 1) << "no such store";
    EXPECT_EQ(exportStore(0x5f, 9, moScratch.filePath(QStringLiteral("late")), output), 1) << "no such instance";
    // The store's first instance is where it began, not the snapshot that
    // followed it.
    EXPECT_EQ(exportStore(0x5f, 1, moScratch.filePath(QStringLiteral("first")), output), 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Error: instance 1 of store 5f is no snapshot; its snapshots: 2")))
        << output.toStdString();
    EXPECT_EQ(exportStore(0x5f, 2, moScratch.filePath(QStringLiteral("second")), output), 0) << output.toStdString();
    EXPECT_TRUE(QFile::exists(moScratch.filePath(QStringLiteral("second/a"))));
    EXPECT_EQ(exportStore(0x5f, 0, moScratch.filePath(QStringLiteral("fine")), output), 0) << output.toStdString();
    EXPECT_TRUE(QFile::exists(moScratch.filePath(QStringLiteral("fine/a"))));

    // A stream store that cannot be opened fails the export with the reason,
    // and one that is not there is not made.
    QString const journal = QDir(msStreams).filePath(Streams::DEDUP_TREE);
    ASSERT_TRUE(QFile::rename(journal, journal + QStringLiteral(".away")));
    EXPECT_EQ(exportStore(0x5f, 0, moScratch.filePath(QStringLiteral("broken")), output), 1);
    EXPECT_TRUE(output.contains(QStringLiteral("cannot be opened"))) << output.toStdString();
    EXPECT_TRUE(output.contains(Streams::DEDUP_TREE)) << output.toStdString();
    // The export must stop before it writes any of the tree, not leave a part of it.
    EXPECT_FALSE(QFile::exists(moScratch.filePath(QStringLiteral("broken/a"))));
    ASSERT_TRUE(QFile::rename(journal + QStringLiteral(".away"), journal));
    QString const elsewhere = moScratch.filePath(QStringLiteral("nostreams"));
    QProcess process;
    // Started directly because exportStore would pass the fixture's own streams.
    process.start(QStringLiteral(QUARN_STOREEXPORT),
                  {QStringLiteral("--streams"), elsewhere, QStringLiteral("--data"), elsewhere + QStringLiteral("-data"),
                   QStringLiteral("5f"), moScratch.filePath(QStringLiteral("empty"))});
    ASSERT_TRUE(process.waitForFinished(120000));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(process.readAllStandardError().contains("no stream store"));
    EXPECT_FALSE(QFile::exists(QDir(elsewhere).filePath(Streams::NODES)));
}

} // namespace
