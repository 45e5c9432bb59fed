/*
 * Reads files as sequences of backup streams, compares destination files with the checksums sent
 * for them, and writes, links or deletes what differs. Source paths go through mapSourcePath to
 * the current volume or its snapshot, destination paths through target to a root and a relative
 * path below it. One reader and one writer are shared by the methods, so stream header, position
 * and file status belong to the file opened last. A write runs from openFileWrite through stream
 * headers and data to closeFileWrite or abandonFileWrite. On the sending side volumes are selected
 * first, then snapshots made, records built and the volumes walked.
 */
#include "replication/resync/fileiowindows.h"

#include "replication/resync/dirscanwindows.h"
#include "replication/resync/resynctrace.h"
#include "replication/resync/searchtree.h"
#include "replication/resync/updaterequest.h"

#include "replication/common/logentry.h"
#include "replication/common/replicationsecurity.h"
#include "replication/common/securitydescriptor.h"

#include "filterdriver/common/filterrules.h"
#include "filterdriver/fuse/qfmirrorsecurity.h"
#include "filtertools/logrecord.h"

#include "platform/accounts.h"
#include "platform/beneathroot.h"
#include "platform/directorylisting.h"
#include "platform/filenames.h"
#include "platform/volumetable.h"

#include "baselibrary/context.h"
#include "baselibrary/extent.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/log.h"
#include "baselibrary/pagedlist.h"
#include "baselibrary/sha1.h"

#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

QChar const SEPARATOR = QLatin1Char('/');
QString const ROOT = QStringLiteral("/");
// The three values equal the Windows file attribute bits for a directory, a sparse file and a
// reparse point. attributesOf reports one of them at most for a file.
constexpr unsigned DIRECTORY_ATTRIBUTE = 0x10;
constexpr unsigned SPARSE_ATTRIBUTE = 0x200;
constexpr unsigned LINK_ATTRIBUTE = 0x400;
// Auto-inherited and protected, for the DACL and the SACL.
constexpr quint16 INHERITANCE_BITS = 0x0400 | 0x0800 | 0x1000 | 0x2000;
// Upper bound of the buffer through which compareStream hashes a stream, so that a large file is
// not held in memory. A stream of 2621440 bytes takes at least three reads: two of 1048576 and one
// of 524288.
constexpr unsigned CHECKSUM_PORTION = 1048576;
// Length of a SHA-1 digest in bytes. Digests are cut to it on both sides before they are compared,
// so bytes that follow the first 20 do not matter.
constexpr unsigned SHA1_SIZE = 20;

QString const RESYNC_TAG = QStringLiteral("Resynchronization");

// Gives a stream the name under which source and destination streams are matched. The ids follow
// the Win32 backup stream numbers. A sparse block (9) has no name of its own and takes the one
// before it, so the ids 1, 9, 9 yield "Data" three times. An id that is not listed yields a null
// string.
QString streamName(unsigned id, QString const& previous)
{
    switch (id) {
    case 1:
        return QStringLiteral("Data");
    case 2:
        return QStringLiteral("Ea");
    case 3:
        return QStringLiteral("Security");
    case 5:
        return QStringLiteral("Link");
    case 6:
        return QStringLiteral("Property");
    case 7:
        return QStringLiteral("Object");
    case 8:
        return QStringLiteral("Reparse");
    case 9:
        return previous;
    default:
        return QString();
    }
}

// A path without its trailing separators ("/" stays itself).
QString trimmed(QString path)
{
    // The size test stops the loop at one character, so "/a//" becomes "/a" and "//" becomes "/".
    // An empty path passes through unchanged.
    while (path.size() > 1 && path.endsWith(SEPARATOR))
        path.chop(1);
    return path;
}

// Whether path is base or lies below it, by whole components.
bool within(QString const& path, QString const& base)
{
    // Both sides are trimmed first, so "/data/" and "/data" count as the same place. The separator
    // added to the base below keeps "/database" from passing as part of "/data". With an empty
    // base that comparison holds for every absolute path.
    QString const p = trimmed(path);
    QString const b = trimmed(base);
    // The root is the one base that still ends in a separator after trimming. Adding another would
    // look for "//" and miss ordinary paths such as "/etc".
    if (b == ROOT)
        return p.startsWith(SEPARATOR);
    return p == b || p.startsWith(b + SEPARATOR);
}

// Whether an entry is the root of a volume (its record, or the root of all
// volumes) that comes without the streams of the root: an older sender
// describes none, so there is nothing to compare the destination's with.
bool isBareVolumeRoot(DirEntry const& entry, QString const& path)
{
    return (entry.muiType == ResyncRecord::eVolume || trimmed(path) == ROOT) && entry.mtStreams.isEmpty();
}

// Record times are unsigned 32-bit seconds. What does not fit becomes 0, which the code that sets
// times takes as "no time": 4294967295 is kept, while 4294967296 and times at or before the epoch
// give 0.
unsigned toRecordTime(std::int64_t seconds)
{
    return seconds <= 0 || seconds > 0xFFFFFFFFLL ? 0u : static_cast<unsigned>(seconds);
}

// The type is asked first, since the size comparison is meant for what is neither a directory nor
// a link. Such a file counts as sparse when less is allocated than its size: 4096 allocated for
// 1048576 bytes is sparse, an empty file with 0 of 0 is not.
unsigned attributesOf(Quarn::Platform::FileStatusS const& status)
{
    if (S_ISDIR(status.muiMode))
        return DIRECTORY_ATTRIBUTE;
    if (S_ISLNK(status.muiMode))
        return LINK_ATTRIBUTE;
    return status.muiAllocated < status.muiSize ? SPARSE_ATTRIBUTE : 0u;
}

// The entries of the kernel's ACL attribute value.
QList<SecurityDescriptor::PosixAclEntryS> parseAcl(QByteArray const& value)
{
    // The value is a 4-byte version followed by entries of 8 bytes: tag (2), permissions (2) and
    // id (4), all little endian. A malformed value gives an empty list, which the caller cannot
    // tell from a file without an ACL.
    QList<SecurityDescriptor::PosixAclEntryS> acl;
    // The size tests stand first because the version is read from the first four bytes. A value of
    // 44 bytes passes and holds (44 - 4) / 8 = 5 entries; one of 45 is refused, so the loop below
    // never reads a partial entry.
    if (value.size() < 4 || (value.size() - 4) % 8 != 0 || qFromLittleEndian<quint32>(value.constData()) != 2)
        return acl;
    for (qsizetype offset = 4; offset < value.size(); offset += 8) {
        SecurityDescriptor::PosixAclEntryS entry;
        entry.meTag = static_cast<SecurityDescriptor::PosixAclEntryS::TagE>(
            qFromLittleEndian<quint16>(value.constData() + offset));
        // Only the read, write and execute bits are kept, whatever else the 16-bit field holds.
        entry.muiPermissions = qFromLittleEndian<quint16>(value.constData() + offset + 2) & 7u;
        entry.muiId = qFromLittleEndian<quint32>(value.constData() + offset + 4);
        acl.append(entry);
    }
    return acl;
}

// The ACL attribute value of what a descriptor says; empty when it names no
// other user or group (the mode says it all).
QByteArray aclValue(QfMirrorSecurity const& security)
{
    // Without named entries no attribute value is built at all, as owner, group and others are
    // fully covered by the permission bits of the mode.
    if (security.mtNamed.empty())
        return QByteArray();
    QByteArray value(4, '\0');
    qToLittleEndian<quint32>(2, value.data());
    // Appends one 8-byte entry in the layout that parseAcl reads. Entries that name no one carry
    // the undefined id 0xFFFFFFFF.
    auto add = [&](quint16 tag, unsigned permissions, quint32 id) {
        char bytes[8];
        qToLittleEndian<quint16>(tag, bytes);
        qToLittleEndian<quint16>(static_cast<quint16>(permissions), bytes + 2);
        qToLittleEndian<quint32>(id, bytes + 4);
        value.append(bytes, 8);
    };
    // The mask limits what named users, named groups and the owning group may do, so it must cover
    // all of them. It starts with the group bits and is widened by each named entry in the second
    // loop. Mode 0640 with a named user holding 7 gives 4 | 7 = 7.
    unsigned mask = (security.muiMode >> 3) & 7u;
    add(SecurityDescriptor::PosixAclEntryS::eUserObj, (security.muiMode >> 6) & 7u, 0xFFFFFFFF);
    // The kernel accepts an ACL only with its tags in order: owner, named users, owning group,
    // named groups, mask, others. The named entries are therefore walked twice, once for users and
    // once for groups, with the owning group written between the two passes.
    for (auto const& entry : security.mtNamed) {
        if (entry.muiTag == SecurityDescriptor::PosixAclEntryS::eUser)
            add(entry.muiTag, entry.muiPermissions, entry.muiId);
    }
    add(SecurityDescriptor::PosixAclEntryS::eGroupObj, (security.muiMode >> 3) & 7u, 0xFFFFFFFF);
    for (auto const& entry : security.mtNamed) {
        if (entry.muiTag == SecurityDescriptor::PosixAclEntryS::eGroup)
            add(entry.muiTag, entry.muiPermissions, entry.muiId);
        // This line runs for named users as well as for named groups, so the users' permissions
        // enter the mask although they were written in the first pass.
        mask |= entry.muiPermissions;
    }
    add(SecurityDescriptor::PosixAclEntryS::eMask, mask, 0xFFFFFFFF);
    add(SecurityDescriptor::PosixAclEntryS::eOther, security.muiMode & 7u, 0xFFFFFFFF);
    return value;
}

QByteArray sha1(QByteArray const& bytes)
{
    Quarn::Sha1 digest;
    digest.addData(bytes.constData(), static_cast<unsigned>(bytes.size()));
    return digest.result().toQByteArray().left(SHA1_SIZE);
}

// The digest by which a security override is compared: that of its
// descriptor-definition text, so that two descriptors that say the same in
// other bytes compare equal. Empty for bytes that are no descriptor.
QByteArray securityDigest(QByteArray const& descriptor)
{
    // The text form is taken only to be hashed. The empty result for an unreadable descriptor must
    // be tested by the caller before comparing, or two unreadable descriptors would look alike;
    // compareOverrideSecurity does so.
    QString text;
    if (!SecurityDescriptor::sddl(descriptor.constData(), static_cast<std::uint32_t>(descriptor.size()), text))
        return QByteArray();
    return sha1(text.toUtf8());
}

} // namespace

// The volume index starts at -1, for which currentVolume returns null, so source paths are
// resolved against "/" until firstVolume has been called.
FileIOWindows::FileIOWindows()
    : miCurrentVolume(-1), mbSnapshotTaken(false), mbReading(false), muiReadPosition(0), mbWriting(false),
      mbWriteDirectory(false), mbDropStream(false), muiWritePosition(0), muiWriteTime(0),
      mbKeepOwnership(false),
      mbMungeSecurity(false),
      mbRecordDifferences(false), mbInformationValid(false)
{
    // A missing root privilege is only logged. The object remains usable, and a file that cannot
    // be read or written shows up when it is opened.
    if (geteuid() != 0)
        RESYNC_TRACE(TraceAlways, << "Not running as root: files of other owners may not be read or written");
}

FileIOWindows::~FileIOWindows() = default;

// Clears the inheritance bits of a security descriptor in a buffer that holds n stream bytes
// beginning at the given position. The new control word is computed from the whole descriptor and
// not from the buffer, because one read can end between its two bytes.
void FileIOWindows::mungeDescriptor(char* data, unsigned n, quint64 position, QByteArray const& descriptor)
{
    // The control word is bytes 2 and 3 of the stream.
    if (position > 3 || position + n <= 2)
        return;
    // The owner itself is not used. Asking for it serves as a test: when none can be read from the
    // descriptor, the data is left as it is.
    QByteArray owner;
    if (!SecurityDescriptor::ownerOf(descriptor.constData(), static_cast<std::uint32_t>(descriptor.size()), owner))
        return;
    quint16 const control = qFromLittleEndian<quint16>(descriptor.constData() + 2);
    // The mask amounts to 0x3C00, so a control word of 0x9404 becomes 0x8004. The other bits stay
    // as they were.
    quint16 const munged = control & ~INHERITANCE_BITS;
    char bytes[2];
    qToLittleEndian<quint16>(munged, bytes);
    // Each of the two bytes is patched only when it lies in this buffer. A read of 3 bytes at
    // position 0 changes data[2]; the next read, at position 3, changes data[0].
    for (quint64 at = 2; at < 4; ++at) {
        if (at >= position && at < position + n)
            data[at - position] = bytes[at - 2];
    }
    RESYNC_TRACE(TraceDebug, << "Mung Security:" << "Control word" << control << "Control word now" << munged);
}

// Builds the security stream of a file from its owner, group, mode and access ACL. The mask 07777
// keeps the permission, set-id and sticky bits and strips the file type. An ACL that cannot be
// parsed counts as none.
QByteArray FileIOWindows::fileDescriptor(Quarn::Platform::FileStatusS const& status, QByteArray const& accessAcl)
{
    QByteArray out;
    SecurityDescriptor::fromOwnership(status.muiUid, status.muiGid, status.muiMode & 07777, parseAcl(accessAcl), out);
    return out;
}

// Brings a path to exactly one form of ending: "/a/" becomes "/a" without and "/a" becomes "/a/"
// with the separator. The root is returned as it is for both, since it can neither lose its
// separator nor take a second one.
QString FileIOWindows::withSeparator(QString const& path, bool separator)
{
    if (path == ROOT)
        return path;
    QString const out = trimmed(path);
    return separator ? out + SEPARATOR : out;
}

// Stored without trailing separators because target cuts this many characters off a path to find
// what lies below. An empty source path sets no limit: isTargetPath then accepts everything and
// target uses the path whole.
void FileIOWindows::setSourcePath(QString const& path)
{
    msSourcePath = path.isEmpty() ? QString() : trimmed(path);
}

// When this stays empty, target puts destination files below "/".
void FileIOWindows::setTargetPath(QString const& path)
{
    msTargetPath = path.isEmpty() ? QString() : trimmed(path);
}

// Makes the destination start from a directory that is already open. An invalid handle is stored
// as null, so the other methods need to test only the pointer; the result tells whether the root
// was taken. The shared pointer keeps the descriptor alive as long as it is held here.
bool FileIOWindows::setTargetRoot(boost::shared_ptr<Quarn::Handle> const& root)
{
    mpoTargetRoot = root && root->isValid() ? root : boost::shared_ptr<Quarn::Handle>();
    return bool(mpoTargetRoot);
}

// Only remembers the identity. It is taken anew through asWriter by the operations that touch the
// destination as that user.
void FileIOWindows::setWriterIdentity(unsigned uid, unsigned gid, QList<unsigned> const& groups)
{
    moWriterIdentity = WriterIdentityS{true, uid, gid, groups};
}

// Null means that no writer was set and that work goes on under the process's own identity. A
// failure to take the identity therefore has to throw: returned as null it would let files be
// written under the wrong user. Callers hold the result in a local variable for the length of
// their file work.
std::unique_ptr<Quarn::Platform::FileSystemIdentity> FileIOWindows::asWriter() const
{
    if (!moWriterIdentity.mbSet)
        return nullptr;
    auto identity = std::make_unique<Quarn::Platform::FileSystemIdentity>(
        moWriterIdentity.muiUid, moWriterIdentity.muiGid, moWriterIdentity.mtGroups);
    if (!identity->isTaken()) {
        RESYNC_TRACE(TraceAlways, << "Cannot write as user" << moWriterIdentity.muiUid);
        throw FileIOError(QStringLiteral("Cannot take the writer's identity"));
    }
    return identity;
}

// With a root handle the walk begins at its descriptor, so renaming or replacing the directory
// behind the root path does not change where the files go. Without one it begins at the root path.
// The cause of a failure comes back in error and not through errno.
int FileIOWindows::openBelowRoot(TargetS const& target, QString const& relative, int flags, unsigned& error)
{
    return mpoTargetRoot ? Quarn::Platform::openBeneath(mpoTargetRoot->descriptor(), relative, flags, 0, error)
                         : Quarn::Platform::openBeneath(target.msRoot, relative, flags, 0, error);
}

// Chooses the start as openBelowRoot does, but opens the directory that holds the last component
// and returns that component in name. Callers then work with the name relative to the descriptor,
// which they must close.
int FileIOWindows::openParentBelowRoot(TargetS const& target, QString const& relative, QByteArray& name,
                                       unsigned& error)
{
    return mpoTargetRoot ? Quarn::Platform::openParentBeneath(mpoTargetRoot->descriptor(), relative, name, error)
                         : Quarn::Platform::openParentBeneath(target.msRoot, relative, name, error);
}

// Paths outside the source path belong to no destination file. Callers ask here first where such a
// path is to be passed over, because target throws for it.
bool FileIOWindows::isTargetPath(QString const& path)
{
    return msSourcePath.isEmpty() || within(path, msSourcePath);
}

bool FileIOWindows::isUnder(QString const& path, QString const& base)
{
    return within(path, base);
}

// Splits a source path into the destination root and the part below it. With source "/src" and
// target "/dst", "/src/a/b/" gives the root "/dst" and the relative path "a/b"; "/src" itself
// gives an empty relative path, which callers test for as the root. A path outside the source or
// with components that are not plain is refused by an exception.
FileIOWindows::TargetS FileIOWindows::target(QString const& path)
{
    QString below = path;
    if (!msSourcePath.isEmpty()) {
        if (!within(path, msSourcePath))
            throw FileIOError(QStringLiteral("Invalid target path"));
        // The source path has no trailing separator, so what remains is empty or starts with one.
        // The loops below remove separators at both ends, which also makes "/src/" an empty
        // remainder.
        below = msSourcePath == ROOT ? path : path.mid(msSourcePath.size());
    }
    while (below.startsWith(SEPARATOR))
        below.remove(0, 1);
    while (below.endsWith(SEPARATOR))
        below.chop(1);
    TargetS out;
    out.msRoot = msTargetPath.isEmpty() ? ROOT : msTargetPath;
    out.msRelative = below;
    // The check is made on the final remainder, so what is tested is exactly what will be opened
    // below the root.
    if (!Quarn::Platform::isPlainRelativePath(below)) {
        RESYNC_TRACE(TraceAlways, << "Refused target path" << path);
        throw FileIOError(QStringLiteral("Invalid target path"));
    }
    return out;
}

// Yields the whole destination path for listings and log lines. A refused path gives a null string
// instead of an exception, so the call can be used while another error is being reported.
QString FileIOWindows::mapTargetPath(QString const& path)
{
    try {
        TargetS const t = target(path);
        QString const out = t.msRelative.isEmpty() ? t.msRoot : withSeparator(t.msRoot, true) + t.msRelative;
        RESYNC_TRACE(TraceDebug, << path << "->" << out);
        return out;
    } catch (FileIOError const&) {
        return QString();
    }
}

QString FileIOWindows::displayTargetPath(QString const& path)
{
    return mapTargetPath(path);
}

// Returns null before firstVolume and again after nextVolume has passed the last one. The pointer
// leads into mtVolumes and does not survive a change of that list.
FileIOWindows::VolumeS const* FileIOWindows::currentVolume() const
{
    if (miCurrentVolume < 0 || miCurrentVolume >= mtVolumes.size())
        return nullptr;
    return &mtVolumes.at(miCurrentVolume);
}

// Turns a path within the current volume into one that can be opened, preferring the snapshot to
// the live root. Volume roots are stored with a trailing separator, so leading ones are removed
// from the path before joining: "/snap/1/" and "/a/b/" give "/snap/1/a/b".
QString FileIOWindows::mapSourcePath(QString const& path)
{
    VolumeS const* const volume = currentVolume();
    QString const root = volume == nullptr ? ROOT
                         : volume->moEntry.msSnapshotRoot.isEmpty() ? volume->moEntry.msRoot
                                                                    : volume->moEntry.msSnapshotRoot;
    QString relative = path;
    while (relative.startsWith(SEPARATOR))
        relative.remove(0, 1);
    return withSeparator(root + relative, false);
}

// Hands the error on through errno, where the callers of this method look for it.
int FileIOWindows::openTarget(TargetS const& target, int flags)
{
    unsigned error = 0;
    int const handle = openBelowRoot(target, target.msRelative, flags, error);
    errno = static_cast<int>(error);
    return handle;
}

// Opens the directory holding the target and returns the target's last component in name, so that
// the caller can create, rename or remove by name within it. The caller closes the descriptor; on
// -1 the cause is in errno. A target root given by path is split into its own directory and name.
int FileIOWindows::openTargetParent(TargetS const& target, QByteArray& name, bool createParents)
{
    // Only the levels above the target are made, since its last component may become a file. errno
    // is already set by makeDirectories when this fails.
    if (createParents && !makeDirectories(target, false))
        return -1;
    unsigned error = 0;
    if (target.msRelative.isEmpty() && mpoTargetRoot) {
        // A root its caller opened and judged keeps its own name and metadata.
        errno = EINVAL;
        return -1;
    }
    if (target.msRelative.isEmpty()) {
        // The target root itself: its parent is the caller's.
        QFileInfo const info(target.msRoot);
        name = Quarn::Platform::fileNameToBytes(info.fileName());
        int const handle = ::open(Quarn::Platform::fileNameToBytes(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return name.isEmpty() ? (errno = EINVAL, -1) : handle;
    }
    int const handle = openParentBelowRoot(target, target.msRelative, name, error);
    errno = static_cast<int>(error);
    return handle;
}

// Makes the missing levels from the top down. For "a/b/c" the levels are "a" and "a/b", and with
// last set "a/b/c" as well. Each prefix is opened anew from the root, which works because the
// level above it was made in the round before. An empty relative path needs no round and succeeds.
bool FileIOWindows::makeDirectories(TargetS const& target, bool last)
{
    QStringList const parts = target.msRelative.split(SEPARATOR, Qt::SkipEmptyParts);
    qsizetype const count = last ? parts.size() : parts.size() - 1;
    for (qsizetype i = 0; i < count; ++i) {
        QString const prefix = parts.mid(0, i + 1).join(SEPARATOR);
        QByteArray name;
        unsigned error = 0;
        int const parent = openParentBelowRoot(target, prefix, name, error);
        if (parent < 0) {
            RESYNC_TRACE(TraceAlways, << "Failed to create directory" << prefix << error);
            errno = static_cast<int>(error);
            return false;
        }
        int const made = mkdirat(parent, name.constData(), 0755);
        // Closing the descriptor may change errno, so the result of mkdirat is saved first. The
        // tests below and the caller depend on it.
        int const saved = errno;
        ::close(parent);
        if (made == 0) {
            RESYNC_TRACE(TraceNormal, << "Create Target Dir" << prefix);
        } else if (saved != EEXIST) {
            // EEXIST counts as done, so a level that was there already, or that another process
            // made in the meantime, is no failure. Any other error ends the loop and leaves the
            // levels made so far.
            RESYNC_TRACE(TraceAlways, << "Failed to create directory" << prefix << saved);
            errno = saved;
            return false;
        }
    }
    return true;
}

// Joins a single name to a directory and throws if the name is not plain, so an entry cannot lead
// to another directory. "/a" and "b" give "/a/b", with directoryName "/a/b/". An empty directory
// gives the name with no separator before it.
QString FileIOWindows::appendName(QString const& directory, QString const& name, bool directoryName)
{
    if (!Quarn::Platform::isPlainName(name)) {
        RESYNC_TRACE(TraceAlways, << "Refused name" << name);
        throw FileIOError(QStringLiteral("Invalid name"));
    }
    QString const out = directory.isEmpty() ? name : withSeparator(directory, true) + name;
    return directoryName ? out + SEPARATOR : out;
}

// Trailing separators are ignored, so "/a/" and "/a" compare as equal. Upper and lower case
// differ.
int FileIOWindows::pathCompare(QString const& first, QString const& second)
{
    return QStringView(trimmed(first)).compare(QStringView(trimmed(second)), Qt::CaseSensitive);
}

int FileIOWindows::nameCompare(QString const& first, QString const& second)
{
    return first.compare(second, Qt::CaseSensitive);
}

int FileIOWindows::streamCompare(QString const& first, QString const& second)
{
    return first.compare(second, Qt::CaseSensitive);
}

QString FileIOWindows::normalisePath(QString const& path)
{
    return withSeparator(path, true);
}

QStringList FileIOWindows::splitPath(QString const& path)
{
    return path.split(SEPARATOR, Qt::SkipEmptyParts);
}

// Joins to the live root, not to the snapshot as mapSourcePath does, and ends the result with a
// separator: "/data/" and "a/b" give "/data/a/b/". An empty path gives the root alone.
QString FileIOWindows::joinPath(QString const& relativePath)
{
    VolumeS const* const volume = currentVolume();
    QString const root = volume == nullptr ? ROOT : volume->moEntry.msRoot;
    return relativePath.isEmpty() ? root : withSeparator(root, true) + withSeparator(relativePath, true);
}

// Returns the components of a path below the deepest mount point that holds it, whatever the order
// of the volumes. With volumes at "/" and "/home", the path "/home/u/f" matches both; the larger
// count, 1, wins and "u", "f" remain. If no volume holds the path, all components are returned.
QStringList FileIOWindows::volumePath(QString const& path)
{
    QStringList parts = splitPath(path);
    qsizetype best = 0;
    for (VolumeS const& volume : mtVolumes) {
        if (within(path, volume.msMountPoint))
            best = std::max(best, splitPath(volume.msMountPoint).size());
    }
    RESYNC_TRACE(TraceDebug, << "OUT:volumePath" << path << "," << parts.mid(best).join(SEPARATOR));
    return parts.mid(best);
}

// The index counts from 1, as in the records. For 0 or an index beyond the list the name comes
// back alone. The roots end in a separator, so the name is simply appended.
QString FileIOWindows::volumeRootPath(unsigned index, QString const& name)
{
    if (index == 0 || index > static_cast<unsigned>(mtVolumes.size()))
        return name;
    VolumeEntry const& entry = mtVolumes.at(index - 1).moEntry;
    return (entry.msSnapshotRoot.isEmpty() ? entry.msRoot : entry.msSnapshotRoot) + name;
}

bool FileIOWindows::isRecordedPath(QString const& path)
{
    return mtRecordedPaths.contains(trimmed(path));
}

// Stored trimmed and looked up trimmed, so a directory is recognized with or without its trailing
// separator.
void FileIOWindows::recordPath(QString const& path)
{
    mtRecordedPaths.insert(trimmed(path));
}

// Replaces the tree of an earlier call. The caller gets the same tree that the member keeps, so
// changes made through either are seen by both.
ResyncTreePtr FileIOWindows::partialPathList(QStringList const& paths)
{
    RESYNC_TRACE(TraceVerbose, << "IN:partialPathList" << paths.size());
    mpoPartialPaths.reset(new ResyncTree(ROOT, SEPARATOR, Qt::CaseSensitive));
    for (QString const& path : paths) {
        RESYNC_TRACE(TraceVerbose, << "Partial Path" << path);
        mpoPartialPaths->addPath(path);
    }
    RESYNC_TRACE(TraceVerbose, << "OUT:partialPathList");
    return mpoPartialPaths;
}

DirscanPtr FileIOWindows::dirscan(quint64 id, QString const& path, QString const& name)
{
    QString const directory = mapSourcePath(path);
    RESYNC_TRACE(TraceVerbose, << "Scan" << directory << "for" << name);
    return DirscanPtr(new DirscanWindows(id, directory, name));
}

DirscanPtr FileIOWindows::dirscan(quint64 id, QString const& path)
{
    QString const directory = mapSourcePath(path);
    RESYNC_TRACE(TraceVerbose, << "Scan" << directory);
    return DirscanPtr(new DirscanWindows(&Dirscan::nameOrder, id, directory));
}

// Lists a directory of the destination, unlike the two overloads above, which read the source
// volume. A path that is no target, or a directory that cannot be opened, gives a scan constructed
// without a directory instead of an error. The writer's identity is held until the scan has been
// created.
DirscanPtr FileIOWindows::dirscan(QString const& path)
{
    if (!isTargetPath(path))
        return DirscanPtr(new DirscanWindows());
    TargetS const t = target(path);
    auto const writer = asWriter();
    // The way to the directory must hold no link; the listing itself opens
    // its last component without following one.
    int const check = openTarget(t, O_PATH | O_DIRECTORY);
    if (check < 0) {
        RESYNC_TRACE(TraceVerbose, << "Scan refused" << mapTargetPath(path) << errno);
        return DirscanPtr(new DirscanWindows());
    }
    ::close(check);
    QString const directory = mapTargetPath(path);
    RESYNC_TRACE(TraceVerbose, << "Scan" << directory);
    return DirscanPtr(new DirscanWindows(&Dirscan::nameOrder, 0, directory));
}

// Opens a source file and prepares its security stream. Failures depend on the role: a receiver
// gets an exception, any other role gets false. The last header is cleared here, so the first
// stream of this file cannot inherit a name from the file before.
bool FileIOWindows::openFileRead(unsigned volumeIndex, QString const& relativePath, unsigned recordType)
{
    mtHeader = StreamHeader();
    closeFileRead();
    QString path;
    // An empty path names the volume's root only for the volume's record.
    if (volumeIndex != 0 && volumeIndex <= static_cast<unsigned>(mtVolumes.size()) &&
        (!relativePath.isEmpty() || recordType == ResyncRecord::eVolume))
        path = withSeparator(volumeRootPath(volumeIndex, relativePath), false);
    if (path.isEmpty()) {
        if (role() == eRoleReceiver)
            throw FileIOError(QStringLiteral("Invalid path name"));
        return false;
    }
    unsigned error = 0;
    if (!moReader.open(path, error)) {
        RESYNC_TRACE(TraceVerbose, << "Failed to open" << path << error);
        if (role() == eRoleReceiver)
            throw FileIOError(QStringLiteral("Failed to open file"));
        return false;
    }
    // The descriptor goes to the reader before the first stream is asked for. The copy kept here
    // is the one from which mungeDescriptor takes the control word when a read delivers only part
    // of the stream.
    mqReadSecurity = fileDescriptor(moReader.status(), moReader.accessAcl());
    moReader.setSecurity(mqReadSecurity);
    moInformation = moReader.status();
    mbInformationValid = true;
    mbReading = true;
    muiReadPosition = 0;
    return true;
}

// The file status and its validity flag are deliberately not reset: processDirEntry calls
// lastWriteCheck and applyLastWrite after the close, and both read them.
void FileIOWindows::closeFileRead()
{
    moReader.close();
    mbReading = false;
    muiReadPosition = 0;
}

bool FileIOWindows::isDirectory()
{
    return mbReading && moReader.isDirectory();
}

bool FileIOWindows::readStreamHeader(StreamHeader& header)
{
    // Saved before the header is cleared, because a sparse block takes over the name of the stream
    // before it.
    QString const previous = mtHeader.msLogicalName;
    mtHeader = StreamHeader();
    if (!mbReading)
        return true;
    Quarn::Platform::BackupStreamS stream;
    unsigned error = 0;
    if (!moReader.next(stream, error)) {
        // No stream and no error means that the file has no more streams. This is the one case in
        // which false is returned, and it ends the caller's loop.
        if (error == 0) {
            RESYNC_TRACE(TraceDebug, << "Finished with file");
            return false;
        }
        if (role() == eRoleReceiver)
            throw FileIOError(QStringLiteral("Failed to read stream header"));
        return true;
    }
    mtHeader.muiId = stream.muiId;
    mtHeader.muiAttributes = stream.muiAttributes;
    mtHeader.muiSize = stream.muiSize;
    mtHeader.muiOffset = stream.muiOffset;
    mtHeader.msLogicalName = streamName(stream.muiId, previous);
    // The read position counts within the current stream, so it starts again at 0 with each
    // header.
    muiReadPosition = 0;
    header = mtHeader;
    return true;
}

// Makes at most one read into the free part of the extent, so fewer bytes may arrive than there is
// room for. An extent that is already full succeeds without touching the reader. Getting no bytes
// is treated like a read error: a receiver gets an exception, other roles get false.
bool FileIOWindows::readInto(Quarn::Extent& extent, bool munge)
{
    unsigned const room = extent.available();
    if (room == 0)
        return true;
    char* const at = extent.at();
    unsigned error = 0;
    std::int64_t const got = moReader.read(at, room, error);
    if (got < 0) {
        if (role() == eRoleReceiver)
            throw FileIOError(QStringLiteral("Error reading from backup stream"));
        return false;
    }
    if (got == 0) {
        if (role() == eRoleReceiver)
            throw FileIOError(QStringLiteral("Error read no data from backup stream"));
        return false;
    }
    // Has to run before the position is advanced, because mungeDescriptor needs the stream offset
    // at which these bytes begin.
    if (munge && mtHeader.muiId == Quarn::Platform::eStreamSecurity)
        mungeDescriptor(at, static_cast<unsigned>(got), muiReadPosition, mqReadSecurity);
    extent.used(static_cast<unsigned>(got));
    muiReadPosition += static_cast<quint64>(got);
    return true;
}

void FileIOWindows::readFile(Quarn::Extent& extent)
{
    readInto(extent, mbMungeSecurity);
}

// Reads without changing the security bytes, so the digest covers them as the reader delivered
// them. The result says whether the extent is now full, not whether the stream has ended.
bool FileIOWindows::readFile(Quarn::Extent& extent, unsigned& status, Quarn::Sha1& digest, bool checksum)
{
    status = 0;
    // Marks where earlier bytes in the extent end, so they are not hashed again. With 100 bytes
    // present and 50 read, only bytes 100 to 149 enter the digest.
    unsigned const before = extent.offset();
    readInto(extent, false);
    if (checksum && extent.offset() > before)
        digest.addData(extent.data() + before, extent.offset() - before);
    return extent.available() == 0;
}

void FileIOWindows::readFileRaw(Quarn::Extent& extent)
{
    readInto(extent, false);
}

// Moves forward within the current stream by skipping: from position 100 to offset 300 skips 200
// bytes. The reader cannot go back, so a smaller offset throws for a receiver and returns false
// otherwise. Right after a header, the stream's size as offset passes over the whole stream.
bool FileIOWindows::seekFileRead(quint64 offset)
{
    if (offset == muiReadPosition)
        return true;
    if (offset > muiReadPosition) {
        unsigned error = 0;
        if (moReader.skip(offset - muiReadPosition, error)) {
            muiReadPosition = offset;
            return true;
        }
        if (role() == eRoleReceiver)
            throw FileIOError(QStringLiteral("Error seeking backup stream"));
        return false;
    }
    if (role() == eRoleReceiver)
        throw FileIOError(QStringLiteral("Invalid stream read offset"));
    return false;
}

// Notes what the present copy has for owner, group, mode and ACL, then opens the writer. The notes
// are used by closeFileWrite if no security stream arrives. Whether a copy exists is found out
// here; the exists argument is only logged.
void FileIOWindows::openFileWrite(QString const& path, DirEntry const& entry, bool exists)
{
    msOpenPath = mapTargetPath(path);
    RESYNC_TRACE(TraceVerbose, << "openFileWrite" << msOpenPath << "Exists" << exists);
    // Held to the end of the method, so parents, lookup and the new file are all handled as the
    // writer.
    auto const writer = asWriter();
    // Drops a write that was neither closed nor abandoned, since there is only one writer.
    moWriter.abort();
    mbWriting = false;
    TargetS const t = target(path);
    bool const directory = (entry.muiAttributes & DIRECTORY_ATTRIBUTE) != 0;
    QByteArray name;
    int const parent = openTargetParent(t, name, true);
    if (parent < 0) {
        RESYNC_TRACE(TraceAlways, << "Failed to open" << msOpenPath << errno);
        throw FileIOError(QStringLiteral("Failed to open file"));
    }
    struct stat data {};
    bool const existed = fstatat(parent, name.constData(), &data, AT_SYMLINK_NOFOLLOW) == 0;
    mbKeepOwnership = existed;
    moKeptOwnership = Quarn::Platform::OwnershipS();
    if (existed) {
        moKeptOwnership.muiUid = data.st_uid;
        moKeptOwnership.muiGid = data.st_gid;
        moKeptOwnership.muiMode = data.st_mode & 07777;
        // Other types are not opened at all. The entry can still change between the lookup and
        // this open, so O_NOFOLLOW prevents following a link put in its place and O_NONBLOCK
        // prevents waiting on a FIFO.
        int const old = S_ISREG(data.st_mode) || S_ISDIR(data.st_mode)
                            ? openat(parent, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                            : -1;
        // After the 4-byte version there is room for 511 entries of 8 bytes. A file without the
        // attribute makes the call fail, which leaves the kept ACL empty.
        QByteArray acl(4096, '\0');
        ssize_t const got = old < 0 ? -1
                                    : fgetxattr(old, Quarn::Platform::ACCESS_ACL_ATTRIBUTE, acl.data(),
                                                static_cast<size_t>(acl.size()));
        moKeptOwnership.mqAccessAcl = got > 0 ? acl.left(got) : QByteArray();
        if (old >= 0)
            ::close(old);
    }
    // A range write starts from the present content; a whole one from none.
    bool const keepContent = existed && S_ISREG(data.st_mode) && entry.muiDecision == eResyncChecksum;
    unsigned error = 0;
    bool const opened = moWriter.open(parent, name, directory, keepContent, error);
    moWriter.setZerosAsHoles(opened && zerosAsHoles());
    ::close(parent);
    if (!opened) {
        RESYNC_TRACE(TraceAlways, << "Failed to open" << msOpenPath << error);
        throw FileIOError(QStringLiteral("Failed to open file"));
    }
    // Directories are not counted here, as createDirectory counts them itself after this method
    // has returned.
    if (!directory) {
        if (existed)
            ++muiFilesModified;
        else
            ++muiFilesCreated;
    }
    mbWriting = true;
    mbWriteDirectory = directory;
    mbDropStream = false;
    mtWriteHeader = StreamHeader();
    muiWritePosition = 0;
    // Only remembered: the time is set when the file is closed, after the last write, which would
    // otherwise change it again. Zero means that none was sent.
    muiWriteTime = entry.moLink.muiWriteTime;
}

// Wraps the overload above for callers that have single values instead of an entry, and turns its
// exception into false.
bool FileIOWindows::openFileWrite(QString const& path, unsigned attributes, bool exists, unsigned creationTime,
                                  unsigned writeTime)
{
    DirEntry entry;
    entry.muiAttributes = attributes;
    entry.moLink.muiCreationTime = creationTime;
    entry.moLink.muiWriteTime = writeTime;
    try {
        openFileWrite(path, entry, exists);
    } catch (FileIOError const&) {
        return false;
    }
    return true;
}

// Starts a stream in the open file. Streams that cannot be stored here are not an error: they are
// marked as dropped, and writeFile then consumes their data without writing it, so the sender's
// sequence of headers and data stays in step.
void FileIOWindows::writeStreamHeader(StreamHeader const& header)
{
    mtWriteHeader = header;
    muiWritePosition = 0;
    mbDropStream = false;
    if (!mbWriting)
        throw FileIOError(QStringLiteral("Failed to write stream header"));
    unsigned const id = header.muiId;
    bool const known = id == Quarn::Platform::eStreamData || id == Quarn::Platform::eStreamEa ||
                       id == Quarn::Platform::eStreamSecurity || id == Quarn::Platform::eStreamReparse ||
                       id == Quarn::Platform::eStreamSparseBlock;
    if (!known) {
        RESYNC_TRACE(TraceVerbose, << "Dropped stream" << id << header.msLogicalName);
        mbDropStream = true;
        return;
    }
    unsigned error = 0;
    // With an override the complete replacement is written at once and the incoming descriptor is
    // dropped. If 120 bytes are announced and the override has 96, the writer gets a stream of 96
    // and writeFile swallows the 120. The header passed on must therefore carry the size of the
    // override.
    if (id == Quarn::Platform::eStreamSecurity && !mqSecurityOverride.isEmpty()) {
        Quarn::Platform::BackupStreamS const stream{id, header.muiAttributes,
                                                    static_cast<std::uint64_t>(mqSecurityOverride.size()), 0};
        if (!moWriter.beginStream(stream, error) ||
            !moWriter.write(mqSecurityOverride.constData(), static_cast<unsigned>(mqSecurityOverride.size()), error)) {
            RESYNC_TRACE(TraceAlways, << "Error writing to security stream" << error);
            throw FileIOError(QStringLiteral("Failed to write security stream"));
        }
        mbDropStream = true;
        return;
    }
    // Only a sparse block has a place of its own in the file; for the other streams the offset
    // passed on is 0.
    Quarn::Platform::BackupStreamS const stream{id, header.muiAttributes, header.muiSize,
                                                id == Quarn::Platform::eStreamSparseBlock ? header.muiOffset : 0};
    if (!moWriter.beginStream(stream, error)) {
        RESYNC_TRACE(TraceAlways, << "Failed to write stream header" << id << error);
        throw FileIOError(QStringLiteral("Failed to write stream header"));
    }
    // Positions within a sparse block are file offsets, so a block placed at 65536 expects its
    // first seekFileWrite at 65536 and not at 0.
    if (id == Quarn::Platform::eStreamSparseBlock)
        muiWritePosition = header.muiOffset;
}

// Writes what the extent still holds and marks it as used. This happens for a dropped stream too,
// so the caller's loop and the write position move on just as if the bytes had been stored.
unsigned FileIOWindows::writeFile(Quarn::Extent& extent)
{
    unsigned const n = extent.available();
    if (!mbDropStream && n != 0) {
        unsigned error = 0;
        if (!mbWriting || !moWriter.write(extent.at(), n, error)) {
            RESYNC_TRACE(TraceAlways, << "Error writing to backup stream" << error);
            throw FileIOError(QStringLiteral("Errpr writing to backup stream"));
        }
    }
    extent.used(n);
    muiWritePosition += n;
    return n;
}

// Writing is strictly sequential. Nothing is moved; an offset other than the current position
// means that sender and receiver are out of step, and it throws.
void FileIOWindows::seekFileWrite(quint64 offset)
{
    if (offset != muiWritePosition)
        throw FileIOError(QStringLiteral("Invalid write offset"));
}

// Gives up the file being written and leaves the present copy in place. Calling it with no write
// open does nothing.
void FileIOWindows::abandonFileWrite()
{
    if (!mbWriting)
        return;
    RESYNC_TRACE(TraceVerbose, << "abandonFileWrite" << msOpenPath);
    mbWriting = false;
    // The temporary goes, as the writer where there is one.
    std::unique_ptr<Quarn::Platform::FileSystemIdentity> writer;
    // If the identity cannot be taken, the exception ends here and the abort runs under the
    // process's own identity, because the temporary file should go in either case.
    try {
        writer = asWriter();
    } catch (FileIOError const&) {
    }
    moWriter.abort();
}

// Decides owner, group, mode and ACL for the new file and then commits it. They come from the
// security stream if one arrived, otherwise from the old copy. With neither, commit gets null.
// Without an open write the call does nothing.
void FileIOWindows::closeFileWrite()
{
    if (!mbWriting)
        return;
    // Cleared before anything can throw, so a later close or abandon does not work on this file
    // again.
    mbWriting = false;
    QByteArray const descriptor = moWriter.security();
    Quarn::Platform::OwnershipS ownership;
    bool haveOwnership = false;
    if (!descriptor.isEmpty()) {
        QfMirrorSecurity security;
        QfStatus const status =
            QfMirrorReadSecurity(reinterpret_cast<std::uint8_t const*>(descriptor.constData()),
                                 static_cast<std::uint32_t>(descriptor.size()),
                                 QF_SECURITY_OWNER | QF_SECURITY_GROUP | QF_SECURITY_DACL, security);
        // Owner, group and DACL are needed together, since the ownership below is built from all
        // three. If one is missing, none is applied, and the old copy's values are not used
        // either, because they stand in only for a descriptor that is empty.
        if (status == STATUS_SUCCESS && security.mbOwner && security.mbGroup && security.mbDacl) {
            ownership.muiUid = security.muiUid;
            ownership.muiGid = security.muiGid;
            // The set-id and sticky bits are the ones the descriptor states,
            // never the old copy's: those stay only with the owner and group
            // they were set for, below.
            ownership.muiMode = security.muiMode;
            ownership.mqAccessAcl = aclValue(security);
            haveOwnership = true;
        } else {
            RESYNC_TRACE(TraceAlways, << "Security of" << msOpenPath << "not applied:" << status);
        }
    }
    if (descriptor.isEmpty() && mbKeepOwnership) {
        // No security arrived: what the old copy had stays.
        ownership = moKeptOwnership;
        haveOwnership = true;
    }
    // Applies to received and kept ownership alike: with a writer set, the file belongs to that
    // user whatever the source said.
    if (haveOwnership && moWriterIdentity.mbSet) {
        // Written for a user: its own, in a group of its.
        ownership.muiUid = moWriterIdentity.muiUid;
        // The stated group stays only if the writer belongs to it. For a writer with primary group
        // 1000 and further groups 27 and 100, group 27 is kept and group 50 becomes 1000.
        if (ownership.muiGid != moWriterIdentity.muiGid && !moWriterIdentity.mtGroups.contains(ownership.muiGid))
            ownership.muiGid = moWriterIdentity.muiGid;
    }
    std::unique_ptr<Quarn::Platform::FileSystemIdentity> writer;
    try {
        // On failure the temporary file is removed before the exception goes on, since mbWriting
        // is already cleared and no later call would remove it.
        writer = asWriter();
    } catch (FileIOError const&) {
        moWriter.abort();
        throw;
    }
    unsigned error = 0;
    // A write time of 0 means that none was sent, so commit is told not to set one. If the commit
    // fails, the writer is aborted and the caller gets an exception.
    if (!moWriter.commit(haveOwnership ? &ownership : nullptr, muiWriteTime != 0, -1, muiWriteTime, error)) {
        RESYNC_TRACE(TraceAlways, << "Failed to close" << msOpenPath << error);
        moWriter.abort();
        throw FileIOError(QStringLiteral("Failed to close file"));
    }
}

// Sets the descriptor that replaces the security of files on writing and on comparing. Munging is
// switched on even if no usable descriptor results. Fewer than 4 bytes are refused, because the
// control word occupies bytes 2 and 3.
void FileIOWindows::setSecurityOverride(Quarn::XmlList const& security)
{
    mbMungeSecurity = true;
    ReplicationSecurity const replication(security);
    QByteArray descriptor = replication.securityDescriptor();
    if (descriptor.size() < 4)
        return;
    // Only the bit 0x0400 is cleared here, not the whole set that mungeDescriptor clears: 0x8404
    // becomes 0x8004, while 0x9404 becomes 0x9004.
    quint16 const control = qFromLittleEndian<quint16>(descriptor.constData() + 2) & ~quint16(0x0400);
    qToLittleEndian<quint16>(control, descriptor.data() + 2);
    mqSecurityOverride = descriptor;
    // Computed after the control word was changed, so the digest describes the descriptor that
    // writeStreamHeader writes.
    mqSecurityOverrideDigest = securityDigest(descriptor);
    QString text;
    SecurityDescriptor::sddl(descriptor.constData(), static_cast<std::uint32_t>(descriptor.size()), text);
    RESYNC_TRACE(TraceVerbose, << "Security Override" << "Override length" << descriptor.size() << text);
}

void FileIOWindows::setMungeSecurity(bool munge)
{
    mbMungeSecurity = munge;
    RESYNC_TRACE(TraceVerbose, << "mbMungeSecurity" << munge);
}

// Makes the directory if needed and opens it for writing, so its streams can follow like those of
// a file. The caller must end the write with closeFileWrite or abandonFileWrite.
void FileIOWindows::createDirectory(QString const& path, DirEntry const& entry)
{
    if (!isTargetPath(path))
        throw FileIOError(QStringLiteral("Invalid path for directory"));
    TargetS const t = target(path);
    auto const writer = asWriter();
    // An empty relative path is the target root. It counts as present and is not created here.
    bool existed = t.msRelative.isEmpty();
    if (!existed) {
        int const handle = openTarget(t, O_PATH | O_DIRECTORY);
        existed = handle >= 0;
        if (handle >= 0)
            ::close(handle);
    }
    if (!existed && !makeDirectories(t, true))
        throw FileIOError(QStringLiteral("Failed to create directory"));
    DirEntry directory = entry;
    // Makes openFileWrite treat the entry as a directory even if the sender's attributes lack the
    // bit.
    directory.muiAttributes |= DIRECTORY_ATTRIBUTE;
    openFileWrite(path, directory, true);
    // Counted only now, so a directory that could not be opened is in neither count.
    if (existed)
        ++muiDirectoriesModified;
    else
        ++muiDirectoriesCreated;
}

void FileIOWindows::createDirectory(QString const& path, unsigned attributes, unsigned creationTime,
                                    unsigned writeTime)
{
    DirEntry entry;
    entry.muiAttributes = attributes | DIRECTORY_ATTRIBUTE;
    entry.moLink.muiCreationTime = creationTime;
    entry.moLink.muiWriteTime = writeTime;
    createDirectory(path, entry);
}

// Makes all levels of a path including the last. Below a root handle nothing else is needed; a
// root given by path may have to be made first, and then only as a single level, so its parent
// must exist.
bool FileIOWindows::createPath(QString const& path)
{
    TargetS const t = target(path);
    auto const writer = asWriter();
    if (mpoTargetRoot)
        return makeDirectories(t, true);
    // The target root is the owner's choice; it is made when missing, as
    // everything below it is.
    Quarn::Platform::DirectoryEntryS root;
    unsigned rootError = 0;
    bool const rootIsDirectory =
        Quarn::Platform::pathStatus(t.msRoot, true, root, rootError) && Quarn::Platform::isDirectoryEntry(root);
    // EEXIST is no failure, as the directory may have appeared since the check above. If something
    // other than a directory stands there, making the levels below it fails next.
    if (t.msRoot != ROOT && !rootIsDirectory &&
        mkdir(Quarn::Platform::fileNameToBytes(t.msRoot).constData(), 0755) != 0 && errno != EEXIST) {
        RESYNC_TRACE(TraceAlways, << "Failed to create target root" << t.msRoot << errno);
        return false;
    }
    return makeDirectories(t, true);
}

// A missing file or parent counts as done, and a path outside the source is ignored. Other
// failures throw. Only files really removed are counted.
void FileIOWindows::deleteFile(QString const& path)
{
    if (!isTargetPath(path))
        return;
    TargetS const t = target(path);
    auto const writer = asWriter();
    QByteArray name;
    int const parent = openTargetParent(t, name, false);
    if (parent < 0) {
        if (errno == ENOENT)
            return;
        RESYNC_TRACE(TraceAlways, << "Failed to delete file " << mapTargetPath(path) << errno);
        throw FileIOError(QStringLiteral("Failed to delete file"));
    }
    // With flags 0 the call refuses to remove a directory, so a tree cannot vanish through this
    // method; that is left to deleteDirectory.
    int const removed = unlinkat(parent, name.constData(), 0);
    int const saved = errno;
    ::close(parent);
    if (removed == 0) {
        ++muiFilesDeleted;
        return;
    }
    if (saved == ENOENT)
        return;
    RESYNC_TRACE(TraceAlways, << "Failed to delete file " << mapTargetPath(path) << saved);
    throw FileIOError(QStringLiteral("Failed to delete file"));
}

// Empties a directory depth first and then removes it. The first failure ends the work at all
// levels, with its cause in error; what was removed before stays removed. Subdirectories are
// counted by the level above them, so the topmost one is left to the caller to count. Each level
// holds one descriptor while it runs.
bool FileIOWindows::deleteTree(int parent, QByteArray const& name, unsigned& error)
{
    // O_NOFOLLOW makes the open fail if the name is a link, so nothing outside the tree is emptied
    // through it.
    int const handle = openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    struct stat own {};
    // The status gives the device with which each subdirectory is compared. After fdopendir
    // succeeds, the stream owns the descriptor and closedir closes it; only when it fails is the
    // handle closed here, after errno has been saved.
    DIR* const stream = fstat(handle, &own) == 0 ? fdopendir(handle) : nullptr;
    if (stream == nullptr) {
        error = static_cast<unsigned>(errno);
        ::close(handle);
        return false;
    }
    int const directory = dirfd(stream);
    bool ok = true;
    for (;;) {
        // readdir returns null at the end and on an error alike. Only an errno cleared before the
        // call tells the two apart.
        errno = 0;
        dirent const* const item = readdir(stream);
        if (item == nullptr) {
            if (errno != 0) {
                error = static_cast<unsigned>(errno);
                ok = false;
            }
            break;
        }
        QByteArray const child(item->d_name);
        if (child == "." || child == "..")
            continue;
        struct stat data {};
        // A link is looked at itself and not followed, so one that leads to a directory is
        // unlinked as a file and its target is left alone.
        if (fstatat(directory, child.constData(), &data, AT_SYMLINK_NOFOLLOW) != 0) {
            error = static_cast<unsigned>(errno);
            ok = false;
            break;
        }
        RESYNC_TRACE(TraceVerbose, << "Delete" << Quarn::Platform::fileNameFromBytes(child) << "deleting directories");
        if (S_ISDIR(data.st_mode)) {
            // Another file system mounted inside the tree is not ours to empty.
            if (data.st_dev != own.st_dev) {
                error = EXDEV;
                ok = false;
                break;
            }
            if (!deleteTree(directory, child, error)) {
                ok = false;
                break;
            }
            ++muiDirectoriesDeleted;
        } else if (unlinkat(directory, child.constData(), 0) == 0) {
            ++muiFilesDeleted;
        } else {
            error = static_cast<unsigned>(errno);
            RESYNC_TRACE(TraceAlways, << "Failed to delete file " << Quarn::Platform::fileNameFromBytes(child) << error);
            ok = false;
            break;
        }
    }
    closedir(stream);
    if (!ok)
        return false;
    // Reached only after everything inside was removed. A name created there in the meantime makes
    // the call fail, and the directory stays.
    if (unlinkat(parent, name.constData(), AT_REMOVEDIR) != 0) {
        error = static_cast<unsigned>(errno);
        RESYNC_TRACE(TraceAlways, << "Failed to remove directory" << Quarn::Platform::fileNameFromBytes(name) << error);
        return false;
    }
    return true;
}

// Returns false for a path outside the source, a parent that cannot be opened or an incomplete
// deletion. The target root itself is refused, so a wrong entry cannot empty the whole
// destination.
bool FileIOWindows::deleteDirectory(QString const& path, Dirscan&)
{
    if (!isTargetPath(path))
        return false;
    TargetS const t = target(path);
    if (t.msRelative.isEmpty())
        return false;
    auto const writer = asWriter();
    QByteArray name;
    int const parent = openTargetParent(t, name, false);
    if (parent < 0)
        return false;
    unsigned error = 0;
    bool const deleted = deleteTree(parent, name, error);
    ::close(parent);
    if (deleted)
        ++muiDirectoriesDeleted;
    else
        RESYNC_TRACE(TraceAlways, << "Failed to delete tree" << mapTargetPath(path) << error);
    return deleted;
}

// Makes newPath another hard link to a file already present at the destination. Both paths go
// through target, so neither can lie outside the root. Missing parents are made for the new name
// only; the existing file must be there, or the call throws.
bool FileIOWindows::link(QString const& existingPath, QString const& newPath, QList<unsigned> const&)
{
    TargetS const existing = target(existingPath);
    TargetS const fresh = target(newPath);
    auto const writer = asWriter();
    RESYNC_TRACE(TraceVerbose, << "link" << mapTargetPath(newPath) << "to" << mapTargetPath(existingPath));
    if (!makeDirectories(fresh, false)) {
        RESYNC_TRACE(TraceAlways, << "Failed to create location for" << mapTargetPath(newPath));
        throw FileIOError(QStringLiteral("Failed to create location for link"));
    }
    QByteArray existingName;
    QByteArray newName;
    int const from = openTargetParent(existing, existingName, false);
    if (from < 0) {
        RESYNC_TRACE(TraceAlways, << "Failed to open" << mapTargetPath(existingPath) << errno);
        throw FileIOError(QStringLiteral("Failed to open file"));
    }
    int const to = openTargetParent(fresh, newName, false);
    if (to < 0) {
        ::close(from);
        throw FileIOError(QStringLiteral("Failed to create location for link"));
    }
    // Made under a temporary name and renamed over whatever stands there.
    QByteArray const temporary = ".quarn-link-" + QByteArray::number(::getpid()) + "-" + newName.left(64);
    // A name left by an interrupted run would make linkat fail with EEXIST, so it is removed first
    // and the result ignored. The name is at most 12 + 10 + 1 + 64 = 87 bytes long, well within
    // the usual limit of 255.
    unlinkat(to, temporary.constData(), 0);
    // With flags 0, linkat does not follow a symbolic link but links the link itself.
    bool linked = linkat(from, existingName.constData(), to, temporary.constData(), 0) == 0;
    int saved = errno;
    // If the rename fails, its error is saved before the temporary name is removed, since that
    // call may change errno.
    if (linked && renameat(to, temporary.constData(), to, newName.constData()) != 0) {
        saved = errno;
        unlinkat(to, temporary.constData(), 0);
        linked = false;
    }
    ::close(from);
    ::close(to);
    if (!linked) {
        RESYNC_TRACE(TraceAlways, << "Failed to link" << mapTargetPath(newPath) << saved);
        throw FileIOError(saved == ENOENT ? QStringLiteral("Failed to open file")
                                          : QStringLiteral("Failed to write link data"));
    }
    ++muiFilesCreated;
    return true;
}

// Asks about the source. Only ENOENT and ENOTDIR prove that nothing is there; any other error,
// such as a refused permission, counts as existing, so an unreadable file is not taken for a
// deleted one.
bool FileIOWindows::exists(QString const& path)
{
    QString const source = mapSourcePath(path);
    struct stat data {};
    bool const found = lstat(Quarn::Platform::fileNameToBytes(source).constData(), &data) == 0 || (errno != ENOENT && errno != ENOTDIR);
    RESYNC_TRACE(TraceVerbose, << "OUT::exists" << source << "," << found);
    return found;
}

// Never throws for a refused path or an identity that cannot be taken: both count as not existing,
// like a file that cannot be opened.
bool FileIOWindows::targetExists(QString const& path)
{
    bool found = false;
    try {
        TargetS const t = target(path);
        auto const writer = asWriter();
        int const handle = openTarget(t, O_PATH | O_NOFOLLOW);
        found = handle >= 0;
        if (handle >= 0)
            ::close(handle);
    } catch (FileIOError const&) {
        found = false;
    }
    RESYNC_TRACE(TraceVerbose, << "OUT::targetExists" << path << "," << found);
    return found;
}

// Outside the source path only its ancestors count as directories. With source "/a/b", "/a" gives
// true and "/x" gives false. Within it the destination is looked at.
bool FileIOWindows::isDirectory(QString const& path)
{
    if (!isTargetPath(path)) {
        bool const ancestor = within(msSourcePath, path);
        if (ancestor)
            RESYNC_TRACE(TraceVerbose, << "Entry" << path << "is not a target path, assume its a path to root");
        return ancestor;
    }
    TargetS const t = target(path);
    auto const writer = asWriter();
    int const handle = openTarget(t, O_PATH | O_NOFOLLOW);
    if (handle < 0)
        return false;
    struct stat data {};
    bool const directory = fstat(handle, &data) == 0 && S_ISDIR(data.st_mode);
    ::close(handle);
    return directory;
}

// Opens the destination's copy for comparison. A missing file or parent is a normal result: the
// method returns true with found false and no file open. Other failures throw. The validity flag
// is cleared first, so a status from an earlier file is not taken for this one.
bool FileIOWindows::openTargetRead(QString const& path, bool& found)
{
    closeFileRead();
    mbInformationValid = false;
    found = false;
    TargetS const t = target(path);
    QByteArray name;
    int const parent = openTargetParent(t, name, false);
    if (parent < 0) {
        if (errno == ENOENT)
            return true;
        RESYNC_TRACE(TraceAlways, << "Failed to open" << mapTargetPath(path) << errno);
        throw FileIOError(QStringLiteral("Failed to open file"));
    }
    unsigned error = 0;
    bool const opened = moReader.open(parent, name, error);
    ::close(parent);
    if (!opened) {
        if (error == ENOENT)
            return true;
        RESYNC_TRACE(TraceAlways, << "Failed to open" << mapTargetPath(path) << error);
        throw FileIOError(QStringLiteral("Failed to open file"));
    }
    mqReadSecurity = fileDescriptor(moReader.status(), moReader.accessAcl());
    moReader.setSecurity(mqReadSecurity);
    moInformation = moReader.status();
    mbInformationValid = true;
    mbReading = true;
    muiReadPosition = 0;
    found = true;
    return true;
}

void FileIOWindows::addDifference(QString const& name, char const* tail)
{
    mtDifferences.append(QStringLiteral("Stream ") + name + QString::fromLatin1(tail));
}

// Compares the current destination stream with the length and digest from the source. Lengths are
// compared first, so streams of unequal length are not read for hashing. A mismatch sets the state
// to changed, except for "Object", whose content may differ.
void FileIOWindows::compareStream(FileStateE& state, QString const& name, quint64 size, QByteArray const& digest)
{
    bool const object = name == QLatin1String("Object");
    bool matched = false;
    if (mtHeader.muiSize != size) {
        if (mbRecordDifferences)
            addDifference(name, " length mismatch");
    } else {
        Quarn::Sha1 sha;
        // The buffer is as large as the stream, but at least 1 and at most 1048576 bytes. A stream
        // of size 0 skips the loop and is compared by the digest of no data.
        QByteArray buffer(static_cast<qsizetype>(std::min<quint64>(CHECKSUM_PORTION, std::max<quint64>(size, 1))),
                          '\0');
        quint64 left = size;
        while (left > 0) {
            unsigned error = 0;
            std::int64_t const got = moReader.read(buffer.data(), static_cast<unsigned>(std::min<quint64>(
                                                                      left, static_cast<quint64>(buffer.size()))),
                                                   error);
            if (got <= 0)
                break;
            sha.addData(buffer.constData(), static_cast<unsigned>(got));
            left -= static_cast<quint64>(got);
            muiReadPosition += static_cast<quint64>(got);
        }
        QByteArray const result = sha.result().toQByteArray().left(SHA1_SIZE);
        // A read that failed or ended early leaves some of the size unread, which counts as a
        // mismatch whatever the digest says.
        matched = left == 0 && result == digest.left(SHA1_SIZE);
        if (!matched) {
            RESYNC_TRACE(TraceVerbose, << "Got" << result.toHex() << "Want" << digest.left(SHA1_SIZE).toHex());
            if (mbRecordDifferences && !object)
                addDifference(name, " checksum mismatch");
        }
    }
    if (!matched && !object)
        state = eChanged;
    // Passes over what was not hashed, so the stream is fully consumed. For a length mismatch that
    // is all of it: with 500 bytes here and 400 on the source, nothing was read and 500 are
    // skipped.
    if (mtHeader.muiSize > muiReadPosition) {
        unsigned error = 0;
        moReader.skip(mtHeader.muiSize - muiReadPosition, error);
        muiReadPosition = mtHeader.muiSize;
    }
}

// With an override the source's checksum is of no interest: the destination must carry the
// override. Its descriptor is read whole and compared by the digest of its text form. An
// incomplete read or an unreadable descriptor gives an empty digest and counts as changed.
void FileIOWindows::compareOverrideSecurity(FileStateE& state)
{
    QByteArray descriptor(static_cast<qsizetype>(mtHeader.muiSize), '\0');
    unsigned error = 0;
    std::int64_t const got = moReader.read(descriptor.data(), static_cast<unsigned>(descriptor.size()), error);
    muiReadPosition += got > 0 ? static_cast<quint64>(got) : 0;
    QByteArray const digest = got == descriptor.size() ? securityDigest(descriptor) : QByteArray();
    if (digest.isEmpty() || digest != mqSecurityOverrideDigest) {
        state = eChanged;
        if (mbRecordDifferences)
            addDifference(QStringLiteral("Security"), " checksum mismatch");
    }
}

// Walks the destination's streams and looks for each among those the source described. The list is
// a working copy: a matched stream is taken out, so what remains at the end is missing here.
// Without validate the walk stops at the first difference, with it the walk goes on and the
// differences are noted. The reader must be open, and callers set the state to found before.
void FileIOWindows::compareStreams(DirEntry& entry, bool validate)
{
    QList<StreamDetails> streams = entry.mtStreams;
    for (qsizetype i = 0; i < streams.size(); ++i) {
        // "Object" is dropped from the source's list here and skipped in the walk below, so its
        // presence on one side alone is no difference.
        if (streams.at(i).msName == QLatin1String("Object")) {
            streams.removeAt(i);
            break;
        }
    }
    FileStateE state = entry.meState;
    // A stream with holes on both sides: its data is judged block by block
    // against the source's segments, each of which one block must match.
    bool inSparse = false;
    QString sparseName;
    QList<ChecksumList> sparseLeft;
    // Ends a run of sparse blocks. Segments still in the list are ranges that the source has and
    // no block here matched. It does nothing outside a run, so it can be called before each other
    // stream and once more after the loop.
    auto const endSparse = [&] {
        if (!inSparse)
            return;
        inSparse = false;
        if (sparseLeft.isEmpty())
            return;
        RESYNC_TRACE(TraceVerbose, << "Sparse ranges missing" << sparseLeft.size() << sparseName);
        state = eChanged;
        if (validate)
            addDifference(sparseName, " missing sparse range on destination");
        sparseLeft.clear();
    };
    StreamHeader header;
    while ((validate || state == eFound) && readStreamHeader(header)) {
        if (header.muiId == 0)
            break;
        QString const name = header.msLogicalName;
        bool const block = header.muiId == Quarn::Platform::eStreamSparseBlock;
        if (inSparse && block && streamCompare(sparseName, name) == 0) {
            qsizetype match = -1;
            for (qsizetype i = 0; i < sparseLeft.size() && match < 0; ++i) {
                Checksum const& whole = sparseLeft.at(i).moWhole;
                // Length and offset both have to agree before any data is hashed. A block of 65536
                // bytes at offset 0 does not match a segment of 131072 bytes at 0, even if their
                // common bytes are equal.
                if (whole.muiLength == header.muiSize && whole.muiOffset == header.muiOffset)
                    match = i;
            }
            if (match >= 0) {
                // The segment is taken out of the list, so it cannot match a second block and
                // endSparse does not report it. The copy is needed because the list element is
                // gone afterwards.
                Checksum const whole = sparseLeft.takeAt(match).moWhole;
                compareStream(state, name, whole.muiLength, whole.moDigest);
            } else {
                RESYNC_TRACE(TraceVerbose, << "Unable to find matching sparse range");
                state = eChanged;
                if (validate)
                    addDifference(name, " missing sparse range on source");
                // The read position is 0 after a header, so seeking to the size skips the whole
                // block.
                seekFileRead(header.muiSize);
            }
            continue;
        }
        // Anything but a block of the running stream closes the run, before this new stream is
        // looked up.
        endSparse();
        if (name == QLatin1String("Object")) {
            RESYNC_TRACE(TraceDebug, << "Discard ObjectId data");
            seekFileRead(header.muiSize);
            continue;
        }
        qsizetype found = -1;
        for (qsizetype i = 0; i < streams.size() && found < 0; ++i) {
            if (streamCompare(streams.at(i).msName, name) == 0)
                found = i;
        }
        if (found < 0) {
            // An empty "Data" stream that the source did not describe holds no content and is no
            // difference.
            if (header.muiSize == 0 && name == QLatin1String("Data"))
                continue;
            RESYNC_TRACE(TraceVerbose, << "Unable to find matching stream" << "Id" << header.muiId << "Size"
                                       << header.muiSize << "LogicalName" << name);
            state = eChanged;
            if (validate)
                addDifference(name, " missing on source");
            seekFileRead(header.muiSize);
            continue;
        }
        // A reference into the working list, so the element may be removed only after its last use
        // at the end of the round.
        StreamDetails const& details = streams.at(found);
        bool const sparseSource = (details.muiAttributes & Quarn::Platform::STREAM_SPARSE_ATTRIBUTE) != 0 ||
                                  !details.mtSparse.isEmpty();
        bool const sparseDestination = (header.muiAttributes & Quarn::Platform::STREAM_SPARSE_ATTRIBUTE) != 0;
        if (!block && sparseSource && sparseDestination) {
            // Its own header holds no data worth a digest; the blocks that
            // follow are compared with the segments.
            RESYNC_TRACE(TraceVerbose, << "Sparse stream" << name << "segments" << details.mtSparse.size());
            inSparse = true;
            // The name and the segments are copied because the list entry is removed at the end of
            // this round, while the blocks arrive in later ones.
            sparseName = name;
            sparseLeft = details.mtSparse;
            seekFileRead(header.muiSize);
        } else if (block) {
            bool matched = false;
            for (ChecksumList const& segment : details.mtSparse) {
                if (segment.moWhole.muiLength == header.muiSize && segment.moWhole.muiOffset == header.muiOffset) {
                    compareStream(state, name, segment.moWhole.muiLength, segment.moWhole.moDigest);
                    matched = true;
                    break;
                }
            }
            if (!matched) {
                RESYNC_TRACE(TraceVerbose, << "Unable to find matching sparse range");
                state = eChanged;
                if (validate)
                    addDifference(name, " missing sparse range on source");
                seekFileRead(header.muiSize);
            }
        } else if (header.muiId == Quarn::Platform::eStreamSecurity && !mqSecurityOverride.isEmpty()) {
            compareOverrideSecurity(state);
        } else {
            compareStream(state, name, details.moChecksum.moWhole.muiLength, details.moChecksum.moWhole.moDigest);
            RESYNC_TRACE(TraceVerbose, << (state == eFound ? "File stream matches src," : "File stream does not match src,")
                                       << name);
        }
        streams.removeAt(found);
    }
    endSparse();
    // Any stream left over was described by the source but not found here, which makes the file
    // changed even though all streams present did match.
    if (state == eFound && !streams.isEmpty()) {
        RESYNC_TRACE(TraceVerbose, << "Missing streams");
        if (validate) {
            for (StreamDetails const& details : streams) {
                // A "Data" stream missing here is taken as one of length 0, so it is reported as a
                // length mismatch when the source's has bytes.
                if (details.msName == QLatin1String("Data") && details.moChecksum.moWhole.muiLength != 0)
                    addDifference(details.msName, " length mismatch");
                else
                    addDifference(details.msName, " missing on destination");
            }
        }
        state = eChanged;
    }
    RESYNC_TRACE(TraceDebug, << "Finished with file");
    entry.meState = state;
}

// Accepts a differing destination if it is as new as the source's file or newer: a copy from 1000
// stands against a source time of 900, one from 899 does not. It uses the status noted when the
// file was opened and therefore works after the close.
void FileIOWindows::lastWriteCheck(DirEntry& entry)
{
    if (entry.meState == eFound || !mbInformationValid)
        return;
    unsigned const destination = toRecordTime(moInformation.miModified);
    if (destination >= entry.moLink.muiWriteTime) {
        RESYNC_TRACE(TraceVerbose, << "Mismatched but LastWriteTimes match");
        entry.meState = eFound;
    }
}

// Brings the modification time of a file with equal content into line with the source. Times are
// compared in whole seconds, and a source time of 0 means none. The noted status must be that of
// this very file. A failure is logged at most, as the content is right.
void FileIOWindows::applyLastWrite(DirEntry const& entry, QString const& path)
{
    if (entry.moLink.muiWriteTime == 0 || toRecordTime(moInformation.miModified) == entry.moLink.muiWriteTime)
        return;
    TargetS const t = target(path);
    QByteArray name;
    int const parent = openTargetParent(t, name, false);
    if (parent < 0)
        return;
    // UTIME_OMIT leaves the access time as it is. The modification time gets no fraction of a
    // second, as records carry whole seconds only.
    timespec const times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(entry.moLink.muiWriteTime), 0}};
    if (utimensat(parent, name.constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
        RESYNC_TRACE(TraceAlways, << "Failed to write MTime" << mapTargetPath(path) << errno);
    ::close(parent);
}

// Opens the destination's copy and tells whether its type fits the entry. Unless the copy is
// missing, the reader is left open and the caller has to close it.
FileIOWindows::KindE FileIOWindows::openDestination(DirEntry const& entry, QString const& path)
{
    RESYNC_TRACE(TraceVerbose, << "compare directory entry" << path);
    bool found = false;
    openTargetRead(path, found);
    if (!found)
        return eKindMissing;
    bool const directory = moReader.isDirectory();
    if (directory && entry.muiType == ResyncRecord::eFile) {
        RESYNC_TRACE(TraceVerbose, << "File blocked by a directory");
        return eKindDirectoryInWay;
    }
    if (!directory && (entry.muiType == ResyncRecord::eDirectory || entry.muiType == ResyncRecord::eVolume)) {
        RESYNC_TRACE(TraceVerbose, << "Directory blocked by a file");
        return eKindFileInWay;
    }
    return eKindAgrees;
}

// Decides what has to be sent for an entry that came with checksums and clears the way at the
// destination. Ignored entries and paths above the source need nothing, links are prepared by
// removing what is there, and the others are compared stream by stream. A missing file keeps the
// decision it came with.
void FileIOWindows::processDirEntry(UpdateRequest& request, DirEntry& entry, QString const& path, bool keepExisting,
                                    bool syncToLatest)
{
    if (entry.muiDecision == eResyncIgnore) {
        // Nothing to decide.
    } else if (!isTargetPath(path)) {
        RESYNC_TRACE(TraceVerbose, << "Entry" << path << "is not a target path, assume its a path to root");
        entry.meState = eFound;
    } else if (entry.muiDecision == eResyncLinked) {
        RESYNC_TRACE(TraceVerbose, << path << "is linked to correct path");
        entry.muiDecision = eResyncIgnore;
    } else if (entry.muiDecision == eResyncLink) {
        RESYNC_TRACE(TraceVerbose, << path << "needs to be linked to the correct path");
        // A link carries no content, so nothing is to be sent for it.
        request.setDataSize(quint64(0));
        try {
            deleteFile(path);
            if (muiFilesDeleted != 0)
                --muiFilesDeleted;
            // Gone to make room for the link, which the request makes.
            entry.meState = eNotFound;
        } catch (FileIOError const&) {
            // What could not be removed blocks the link. Ignoring the entry keeps it from being
            // requested at all.
            entry.meState = eBlocked;
            entry.muiDecision = eResyncIgnore;
        }
    } else if (keepExisting || entry.meState == eFound) {
        KindE const kind = openDestination(entry, path);
        if (kind == eKindMissing) {
            entry.meState = eNotFound;
        } else {
            // A directory is not removed to make room for a file, as a whole tree would be lost
            // with it. The entry is blocked and not requested.
            if (kind == eKindDirectoryInWay) {
                entry.meState = eBlocked;
                entry.muiDecision = eResyncIgnore;
            } else if (kind == eKindFileInWay) {
                // The reader is closed before the file it has open is deleted.
                closeFileRead();
                // With keepExisting nothing at the destination may be removed, so the file stays
                // and blocks the directory. Otherwise it is deleted, and the directory then counts
                // as not there yet.
                if (keepExisting) {
                    entry.meState = eBlocked;
                    entry.muiDecision = eResyncIgnore;
                } else {
                    try {
                        RESYNC_TRACE(TraceVerbose, << "Delete" << mapTargetPath(path) << "blocked by file");
                        deleteFile(path);
                        entry.meState = eNotFound;
                    } catch (FileIOError const&) {
                        entry.meState = eBlocked;
                        entry.muiDecision = eResyncIgnore;
                    }
                }
            } else {
                entry.meState = eFound;
                if (!isBareVolumeRoot(entry, path))
                    compareStreams(entry, false);
                else
                    RESYNC_TRACE(TraceVerbose, << "Don't process drive" << path);
            }
            closeFileRead();
            // Has to precede the choice below: a destination that is new enough becomes found
            // again and is then not requested.
            if (syncToLatest)
                lastWriteCheck(entry);
            if (entry.muiType == ResyncRecord::eFile && entry.meState == eChanged) {
                // Sent whole and written under a temporary name: the copy
                // here stays until the new one is complete.
                entry.muiDecision = eResyncSendAll;
            } else if (entry.muiType == ResyncRecord::eFile && entry.meState == eFound && mbInformationValid) {
                applyLastWrite(entry, path);
            }
        }
    }
    // Holds for all branches: whatever ends as found is not requested.
    if (entry.meState == eFound)
        entry.muiDecision = eResyncIgnore;
    RESYNC_TRACE(TraceVerbose, << "OUT:processDirEntry" << path << keepExisting << syncToLatest << "state"
                               << entry.meState << resyncDecisionName(entry.muiDecision));
}

// Finds the same differences as processDirEntry but changes nothing at the destination and leaves
// the decision as it is. The list of differences is cleared first, so afterwards it speaks of this
// entry alone.
void FileIOWindows::validateDirEntry(DirEntry& entry, QString const& path, bool keepExisting)
{
    mtDifferences.clear();
    if (entry.muiDecision == eResyncIgnore) {
        // Nothing to validate.
    } else if (!isTargetPath(path)) {
        RESYNC_TRACE(TraceVerbose, << "Entry" << path << "is not a target path, assume its a path to root");
        entry.meState = eFound;
    } else if (entry.muiDecision == eResyncLinked) {
        RESYNC_TRACE(TraceVerbose, << "Entry" << path << "is already linked to the correct file");
        entry.meState = eFound;
    } else if (entry.muiDecision == eResyncLink) {
        RESYNC_TRACE(TraceVerbose, << "Another file is in the way of a linked file");
        mtDifferences.append(QStringLiteral("Not linked to the to the same file as on source"));
        entry.meState = eChanged;
    } else if (keepExisting || entry.meState == eFound) {
        KindE const kind = openDestination(entry, path);
        if (kind == eKindMissing) {
            entry.meState = eNotFound;
        } else {
            // A file and a directory in each other's place are both just reported as blocked;
            // neither is removed.
            if (kind != eKindAgrees) {
                entry.meState = eBlocked;
            } else {
                entry.meState = eFound;
                if (!isBareVolumeRoot(entry, path))
                    compareStreams(entry, true);
                else
                    RESYNC_TRACE(TraceVerbose, << "Don't validate drive" << path);
            }
            closeFileRead();
        }
    }
    RESYNC_TRACE(TraceVerbose, << "OUT:validateDirEntry" << path << entry.meState
                               << resyncDecisionName(entry.muiDecision));
}

// Decides from type, size and times alone whether an entry needs checksums, so an unchanged file
// is never read. What is missing is requested whole, a present file of the right type is either
// compared or ignored, and a wrong type is marked as blocked.
void FileIOWindows::processDirDataEntry(DirEntry& entry, QString const& path)
{
    if (entry.muiDecision == eResyncIgnore) {
        // Nothing to decide.
    } else if (!isTargetPath(path)) {
        RESYNC_TRACE(TraceVerbose, << "Entry" << path << "is not a target path, assume its a path to root");
        entry.meState = eFound;
        entry.muiDecision = eResyncIgnore;
    } else if (entry.muiDecision == eResyncLink) {
        RESYNC_TRACE(TraceVerbose, << "File that needs to be linked to another file");
        deleteFile(path);
    } else if (entry.muiDecision == eResyncLinked) {
        RESYNC_TRACE(TraceVerbose, << "File linked to another file");
    } else {
        RESYNC_TRACE(TraceVerbose, << "compare directory entry" << path);
        bool found = false;
        openTargetRead(path, found);
        if (!found) {
            entry.meState = eNotFound;
            entry.muiDecision = eResyncSendAll;
        } else {
            bool const wantDirectory = entry.muiObjectType == 2;
            if (wantDirectory != moReader.isDirectory()) {
                entry.meState = eBlocked;
                entry.muiDecision = eResyncChecksum;
            } else {
                entry.meState = eFound;
                // Untouched since the last resync, of the same size and with
                // the same modification time: not even checksummed. A time
                // that differs is compared, so that it is set (a directory's
                // times are not carried).
                bool const retimed = !wantDirectory && entry.moLink.muiWriteTime != 0 &&
                                     toRecordTime(moInformation.miModified) != entry.moLink.muiWriteTime;
                // With the last resync at 1000, a file created at 900 and written at 950 is
                // ignored if size and time agree. One written at 1001 is compared, and so is one
                // created at exactly 1000, because the creation time is tested with "at or after".
                bool const touched = entry.moLink.muiCreationTime >= muiLastResync ||
                                     entry.moLink.muiWriteTime > muiLastResync ||
                                     moInformation.muiSize != entry.moLink.muiDataSize || retimed;
                entry.muiDecision = touched ? eResyncChecksum : eResyncIgnore;
            }
            closeFileRead();
        }
    }
    RESYNC_TRACE(TraceVerbose, << "OUT:processDirDataEntry" << path << entry.meState
                               << resyncDecisionName(entry.muiDecision));
}

// Takes no shortcut by size or time as processDirDataEntry does: everything present is
// checksummed, since validation is to find differences that the times do not show. Nothing is
// deleted for a link either.
void FileIOWindows::validateDirDataEntry(DirEntry& entry, QString const& path, bool)
{
    if (entry.muiDecision == eResyncIgnore) {
        // Nothing to validate.
    } else if (!isTargetPath(path)) {
        RESYNC_TRACE(TraceVerbose, << "Entry" << path << "is not a target path, assume its a path to root");
        entry.meState = eFound;
        entry.muiDecision = eResyncIgnore;
    } else if (entry.muiDecision == eResyncLink) {
        RESYNC_TRACE(TraceVerbose, << "File that needs to be linked to another file");
    } else if (entry.muiDecision == eResyncLinked) {
        RESYNC_TRACE(TraceVerbose, << "File linked to another file");
    } else {
        bool found = false;
        openTargetRead(path, found);
        if (!found) {
            entry.meState = eNotFound;
            entry.muiDecision = eResyncSendAll;
        } else {
            entry.meState = (entry.muiObjectType == 2) == moReader.isDirectory() ? eFound : eBlocked;
            entry.muiDecision = eResyncChecksum;
            closeFileRead();
        }
    }
    RESYNC_TRACE(TraceVerbose, << "OUT:validateDirDataEntry" << path << entry.meState
                               << resyncDecisionName(entry.muiDecision));
}

namespace {

// The identity of a file with its link details.
LinkInfo linkInfoOf(Quarn::Platform::FileStatusS const& status)
{
    LinkInfo info;
    info.muiVolumeSerial = status.muiDevice;
    info.muiFileIndex = status.muiInode;
    info.muiDataSize = status.muiSize;
    info.muiLinkCount = status.muiLinks;
    info.muiCreationTime = toRecordTime(status.miBirth);
    info.muiWriteTime = toRecordTime(status.miModified);
    return info;
}

} // namespace

// Describes a file at the destination, reached by its parent so that the last component is looked
// at by name. False means that it could not be read, and info is then unchanged.
bool FileIOWindows::linkInformation(LinkInfo& info, QString const& directory, QString const& name)
{
    QString const path = appendName(directory, name, false);
    TargetS const t = target(path);
    QByteArray last;
    int const parent = openTargetParent(t, last, false);
    Quarn::Platform::FileStatusS status;
    unsigned error = parent < 0 ? static_cast<unsigned>(errno) : 0u;
    bool const read = parent >= 0 && Quarn::Platform::fileStatus(parent, last, status, error);
    if (parent >= 0)
        ::close(parent);
    if (!read) {
        RESYNC_TRACE(TraceVerbose, << "Failed to open link" << mapTargetPath(path) << error);
        return false;
    }
    info = linkInfoOf(status);
    return true;
}

// Describes the source entry at which the scan stands, but only if it has more than one name.
// Files with a single link need no tracking.
bool FileIOWindows::linkIdentity(LinkInfo& info, QString const& path, Dirscan& scan)
{
    QString const source = mapSourcePath(appendName(path, scan.name(), false));
    Quarn::Platform::FileStatusS status;
    unsigned error = 0;
    // The status is looked at only after it has been read. Directories are excluded separately,
    // because on many file systems they have a link count of 2 or more without being linked files.
    if (!Quarn::Platform::fileStatus(AT_FDCWD, Quarn::Platform::fileNameToBytes(source), status, error) || status.muiLinks < 2 ||
        S_ISDIR(status.muiMode))
        return false;
    info = linkInfoOf(status);
    return true;
}

// Device and inode together identify a file, so two names with both values equal are one file.
// Without an open file the answer is no.
bool FileIOWindows::isSameFile(ResyncRecord const& record)
{
    if (!mbReading)
        return false;
    ResyncRecord::Fields const fields = record.fields();
    return fields.muiVolumeSerial == moReader.status().muiDevice && fields.muiFileIndex == moReader.status().muiInode;
}

// Fills the list from the volume table of the system or from the given one. An unusable table is
// logged, and whatever volumes it holds are taken. The mount point is kept without and the root
// with a trailing separator, because the first is compared by components and the second has names
// appended.
void FileIOWindows::loadVolumes(QList<VolumeS>& candidates)
{
    candidates.clear();
    Quarn::Platform::VolumeTable table;
    if (msVolumeTablePath.isEmpty())
        table.load();
    else
        table.load(msVolumeTablePath);
    if (!table.isValid())
        RESYNC_TRACE(TraceAlways, << "Volume table unusable:" << table.errorText());
    for (Quarn::Platform::VolumeTable::VolumeS const& volume : table.volumes()) {
        VolumeS candidate;
        candidate.msLetter = volume.msLetter;
        candidate.msMountPoint = trimmed(volume.msMountPoint);
        candidate.mbSnapshot = volume.meSnapshot != Quarn::Platform::VolumeTable::eSnapshotNone;
        candidate.moEntry.msRoot = withSeparator(candidate.msMountPoint, true);
        candidate.moEntry.mtParts = splitPath(candidate.msMountPoint);
        struct stat data {};
        if (stat(Quarn::Platform::fileNameToBytes(candidate.msMountPoint).constData(), &data) == 0)
            candidate.moEntry.muiSerialNumber = data.st_dev;
        candidates.append(candidate);
    }
}

// Keeps the volumes that the tree accepts. Their order in the list fixes the index, counted from
// 1, that the records carry, so the list must not be reordered afterwards.
bool FileIOWindows::selectVolumes(SearchTree* tree)
{
    QList<VolumeS> candidates;
    loadVolumes(candidates);
    for (VolumeS const& candidate : candidates) {
        if (tree->addVolume(candidate.moEntry.msRoot, candidate.moEntry.mtParts, candidate.moEntry.muiSerialNumber)) {
            RESYNC_TRACE(TraceVerbose, << "Add" << candidate.moEntry.msRoot);
            mtVolumes.append(candidate);
        }
    }
    return !mtVolumes.isEmpty();
}

bool FileIOWindows::wantsSnapshot(bool)
{
    return std::any_of(mtVolumes.cbegin(), mtVolumes.cend(), [](VolumeS const& volume) { return volume.mbSnapshot; });
}

void FileIOWindows::sendSnapshotResults(QString const& tag)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(tag, eLogLevelNotice, Quarn::Log::Attributes())
        << QStringLiteral("Create snapshot results %1p") << Quarn::PlainText(moShadowCopy.results());
    log->sendMessage();
}

// Adds the volumes that support snapshots, then creates the set in one call. If that fails, false
// is returned and no snapshot root is set. Without any such volume nothing is created and the
// method succeeds.
bool FileIOWindows::createSnapshotSet(QString const& logTag, Quarn::MsgCondition* condition)
{
    bool created = true;
    if (wantsSnapshot(false)) {
        for (VolumeS const& volume : mtVolumes) {
            if (!volume.mbSnapshot)
                continue;
            RESYNC_TRACE(TraceVerbose, << "Add" << volume.moEntry.msRoot << "to snapshot set");
            moShadowCopy.addToSnapshotSet(volume.msLetter + QStringLiteral(":\\"));
        }
        created = moShadowCopy.createSnapshotSet(condition, false);
        // Remembered so that releaseSnapshot ends only a snapshot that was really made.
        mbSnapshotTaken = created;
        sendSnapshotResults(logTag);
    }
    if (!created) {
        RESYNC_TRACE(TraceAlways, << "Failed to create snapshot");
        return false;
    }
    for (VolumeS& volume : mtVolumes) {
        // A volume without a snapshot backend is read live.
        volume.moEntry.msSnapshotRoot =
            volume.mbSnapshot
                ? withSeparator(moShadowCopy.snapshotName(volume.msLetter + QStringLiteral(":\\")), true)
                : volume.moEntry.msRoot;
    }
    return true;
}

// Prepares the validation of a destination: finds the volume that holds the target path and takes
// a snapshot of it. It also switches on the recording of differences in compareStream. On a volume
// without snapshots it warns and goes on with the live files.
bool FileIOWindows::doSnapshot(QString const& logTag, Quarn::MsgCondition* condition)
{
    mbRecordDifferences = true;
    QList<VolumeS> candidates;
    loadVolumes(candidates);
    VolumeS const* holder = nullptr;
    for (VolumeS const& candidate : candidates) {
        // The longest mount point wins, as the target lies on the volume mounted deepest: for
        // "/data/x" that is "/data" and not "/". Without a target path no volume qualifies and the
        // method fails.
        if (!msTargetPath.isEmpty() && within(msTargetPath, candidate.msMountPoint) &&
            (holder == nullptr || candidate.msMountPoint.size() > holder->msMountPoint.size()))
            holder = &candidate;
    }
    if (holder == nullptr) {
        RESYNC_TRACE(TraceAlways, << "Invalid target path" << msTargetPath);
        return false;
    }
    mtVolumes.append(*holder);
    VolumeS& volume = mtVolumes.last();
    if (!volume.mbSnapshot) {
        volume.moEntry.msSnapshotRoot = volume.moEntry.msRoot;
        if (Quarn::Log* const log = Quarn::Context::logging()) {
            log->initialiseMessage(logTag, eLogLevelWarning, Quarn::Log::Attributes())
                << QStringLiteral("'%1s' lies on a volume without snapshots; it is validated as it changes")
                << msTargetPath;
            log->sendMessage();
        }
        return true;
    }
    moShadowCopy.addToSnapshotSet(volume.msLetter + QStringLiteral(":\\"));
    bool const created = moShadowCopy.createSnapshotSet(condition, false);
    mbSnapshotTaken = created;
    if (created) {
        QString const snapshot = withSeparator(moShadowCopy.snapshotName(volume.msLetter + QStringLiteral(":\\")), true);
        volume.moEntry.msSnapshotRoot = snapshot;
        mtSnapshotRoots.insert(volume.moEntry.msRoot, snapshot);
        msTargetPath = trimmed(snapshot + msTargetPath.mid(volume.msMountPoint.size() + 1));
    } else {
        RESYNC_TRACE(TraceAlways, << "Failed to create snapshot");
    }
    sendSnapshotResults(logTag);
    return created;
}

// The flag is cleared, so a second call does not report the completion again.
void FileIOWindows::releaseSnapshot(Quarn::MsgCondition* condition)
{
    if (mbSnapshotTaken)
        moShadowCopy.backupComplete(condition);
    mbSnapshotTaken = false;
}

// Works on a copy of the list and adds what the shadow copy wants left out, so both apply when
// filterLogRecord asks whether a path is excluded.
void FileIOWindows::writerNotToSnapshot(Quarn::XmlList const& list)
{
    Quarn::XmlList details = list;
    details.set(QStringLiteral("WriterNotToSnapshot"), moShadowCopy.notToSnapshot(), Quarn::XmlList::eSetModify);
    moNotToBackup.details(details);
}

// Writes the first records of the spool: the root, its directory and one record for each volume.
// From a counter of 0 the root gets number 1 and its directory is made with 2; the volumes are
// numbered after that. A record that cannot be written aborts the resync.
quint64 FileIOWindows::rootRecord(quint64& recordCounter, Quarn::PagedList& directoryList, quint64& entryCounter,
                                  Quarn::PagedList& fileList, bool liveOnlyAsExclude)
{
    quint64 const rootId = ++recordCounter;
    ResyncRecord::Fields fields;
    fields.muiType = ResyncRecord::eRoot;
    fields.muiId = rootId;
    moRecord.build(fields, {}, QString());
    RESYNC_TRACE(TraceVerbose, << moRecord.length() << "byte Root record" << rootId);
    if (!directoryList.write(moRecord.extent()))
        throw ResyncAbort(QStringLiteral("Failed to write spool record"));
    ++entryCounter;
    ++recordCounter;
    if (!newDirectory(1, directoryList, fileList, rootId, recordCounter, entryCounter, QString()))
        throw ResyncAbort(QStringLiteral("Failed to write spool record"));
    for (qsizetype i = 0; i < mtVolumes.size(); ++i) {
        // The number is kept with the volume, because volumeNumber returns it later while the
        // volume is being walked.
        mtVolumes[i].moEntry.muiRecordNumber = ++recordCounter;
        ResyncRecord const& record = volumeRecord(rootId, recordCounter, static_cast<unsigned>(i + 1));
        if (!directoryList.write(record.extent()))
            throw ResyncAbort(QStringLiteral("Failed to write spool record"));
    }
    setLiveOnlyAsExclude(liveOnlyAsExclude);
    return rootId;
}

// Builds into the single record buffer of this object. The returned reference therefore has to be
// written out before another record is built. An index outside the list gives a record without
// name, serial or times.
ResyncRecord& FileIOWindows::volumeRecord(quint64 rootId, quint64 volumeId, unsigned index)
{
    ResyncRecord::Fields fields;
    fields.muiType = ResyncRecord::eVolume;
    fields.muiParentId = rootId;
    fields.muiId = volumeId;
    fields.muiAttributes = DIRECTORY_ATTRIBUTE;
    fields.muiVolumeIndex = index;
    QString name;
    QString owner;
    if (index != 0 && index <= static_cast<unsigned>(mtVolumes.size())) {
        fields.muiVolumeSerial = mtVolumes.at(index - 1).moEntry.muiSerialNumber;
        name = mtVolumes.at(index - 1).moEntry.msRoot;
        // The root's owner and times, as a directory's record carries them,
        // so that a receiver can give the root what the source has.
        QString const root = withSeparator(volumeRootPath(index, QString()), false);
        Quarn::Platform::FileStatusS status;
        unsigned error = 0;
        if (Quarn::Platform::fileStatus(AT_FDCWD, Quarn::Platform::fileNameToBytes(root), status, error)) {
            fields.muiCreationTime = toRecordTime(status.miBirth);
            fields.muiWriteTime = toRecordTime(status.miModified);
            owner = ownerName(status.muiUid);
        }
    }
    moRecord.build(fields, {}, name, owner);
    return moRecord;
}

// Gives the account in the form \\DOMAIN\account. A user that cannot be looked up yields an empty
// string, and the record is then built without an owner.
QString FileIOWindows::ownerName(unsigned uid) const
{
    QString domain;
    QString account;
    unsigned error = 0;
    if (!Quarn::Platform::lookupAccountSid(Quarn::Platform::sidForUser(uid), domain, account, error))
        return QString();
    return QStringLiteral("\\\\") + domain + QLatin1Char('\\') + account;
}

// The record is built even if the directory cannot be read, since its entries need a parent;
// identity, times and owner are then missing and it is not counted as described. The result is the
// shared buffer, valid until the next record is built.
ResyncRecord& FileIOWindows::directoryRecord(quint64 number, QString const& path, Dirscan& parent,
                                             QList<unsigned> const& ruleIds)
{
    mbInformationValid = false;
    ResyncRecord::Fields fields;
    fields.muiType = ResyncRecord::eDirectory;
    fields.muiParentId = parent.id();
    fields.muiId = number;
    fields.muiAttributes = DIRECTORY_ATTRIBUTE;
    fields.muiVolumeIndex = volumeIndex();
    QString owner;
    Quarn::Platform::FileStatusS status;
    unsigned error = 0;
    if (Quarn::Platform::fileStatus(AT_FDCWD, Quarn::Platform::fileNameToBytes(mapSourcePath(path)), status, error)) {
        mbInformationValid = true;
        fields.muiVolumeSerial = status.muiDevice;
        fields.muiFileIndex = status.muiInode;
        fields.muiCreationTime = toRecordTime(status.miBirth);
        fields.muiWriteTime = toRecordTime(status.miModified);
        owner = ownerName(status.muiUid);
        ++muiDirectoriesDescribed;
    }
    moRecord.build(fields, ruleIds, path, owner);
    RESYNC_TRACE(TraceVerbose, << moRecord.length() << "byte Directory record" << fields.muiParentId << number << path
                               << owner);
    return moRecord;
}

// Relies on filterFile having been called for the same entry just before: identity, size, times
// and owner come from the status noted there, and the name from the scan. If that status could not
// be read, null is returned and nothing is counted.
ResyncRecord* FileIOWindows::fileRecord(quint64 number, Dirscan& parent, QList<unsigned> const& ruleIds)
{
    if (!mbInformationValid)
        return nullptr;
    ResyncRecord::Fields fields;
    fields.muiType = ResyncRecord::eFile;
    fields.muiParentId = parent.id();
    fields.muiId = number;
    fields.muiVolumeSerial = moInformation.muiDevice;
    fields.muiFileIndex = moInformation.muiInode;
    // Only regular files have content to count. A link or device is recorded with size 0.
    fields.muiFileSize = S_ISREG(moInformation.muiMode) ? moInformation.muiSize : 0;
    fields.muiCreationTime = toRecordTime(moInformation.miBirth);
    fields.muiWriteTime = toRecordTime(moInformation.miModified);
    fields.muiAttributes = attributesOf(moInformation);
    fields.muiLinkCount = moInformation.muiLinks;
    fields.muiVolumeIndex = volumeIndex();
    QString const owner = ownerName(moInformation.muiUid);
    moRecord.build(fields, ruleIds, parent.name(), owner);
    RESYNC_TRACE(TraceVerbose, << moRecord.length() << "byte File record" << fields.muiParentId << number
                               << parent.name() << owner);
    ++muiFilesDescribed;
    muiBytesDescribed += fields.muiFileSize;
    return &moRecord;
}

// Begins the walk and forgets the files noted as open from log records of an earlier one. Having
// no volumes is an error here, not an empty walk.
bool FileIOWindows::firstVolume()
{
    mtOpenedFiles.clear();
    if (mtVolumes.isEmpty()) {
        RESYNC_TRACE(TraceAlways, << "Nothing to synchronize");
        throw FileIOError(QStringLiteral("Nothing to backup"));
    }
    miCurrentVolume = 0;
    return true;
}

// The index may go one past the last volume, where currentVolume returns null, but no further.
// With two volumes the calls go from 0 to 1 with true, to 2 with false, and stay at 2.
bool FileIOWindows::nextVolume()
{
    if (miCurrentVolume >= mtVolumes.size())
        return false;
    ++miCurrentVolume;
    return miCurrentVolume < mtVolumes.size();
}

quint64 FileIOWindows::volumeNumber()
{
    VolumeS const* const volume = currentVolume();
    return volume == nullptr ? 0 : volume->moEntry.muiRecordNumber;
}

// Counts from 1, so that 0 can mean that no volume is current.
unsigned FileIOWindows::volumeIndex()
{
    return currentVolume() == nullptr ? 0 : static_cast<unsigned>(miCurrentVolume + 1);
}

VolumeEntry FileIOWindows::volumeEntry(quint64& serialNumber)
{
    VolumeS const* const volume = currentVolume();
    if (volume == nullptr) {
        serialNumber = 0;
        return VolumeEntry();
    }
    serialNumber = volume->moEntry.muiSerialNumber;
    return volume->moEntry;
}

// Checks a source file against the rules that are switched on in ruleSet. save ends as true only
// if at least one rule matches and no matching rule met on the way blocks. The return value is
// always true, so the outcome lies in save and ruleIds. The status read here is what fileRecord
// uses next.
bool FileIOWindows::filterFile(bool& save, QList<unsigned>& ruleIds, FilterRules const& rules,
                               QHash<unsigned, bool> const& ruleSet, QString const& directory, QString const& name)
{
    QString const path = appendName(directory, name, false);
    QString const source = mapSourcePath(path);
    mbInformationValid = false;
    msOwnerSid.clear();
    quint32 modified = 0;
    quint64 size = 0;
    unsigned error = 0;
    // A file that cannot be read is still checked, with time and size 0 and no owner.
    if (Quarn::Platform::fileStatus(AT_FDCWD, Quarn::Platform::fileNameToBytes(source), moInformation, error)) {
        mbInformationValid = true;
        modified = toRecordTime(moInformation.miModified);
        size = moInformation.muiSize;
        // This is the Windows form of a Unix user: user id 1000 becomes S-1-22-1-1000, which
        // matchOwner can compare like other owners.
        msOwnerSid = QStringLiteral("S-1-22-1-%1").arg(moInformation.muiUid);
    } else {
        RESYNC_TRACE(TraceVerbose, << "Failed to open" << source << error);
    }
    save = true;
    quint64 const now = Quarn::Context::systemTime();
    // A blocking rule ends the loop. Ids collected before it stay in the list, so save and not the
    // list says whether the file is wanted.
    for (auto it = ruleSet.constBegin(); it != ruleSet.constEnd() && save; ++it) {
        if (!it.value())
            continue;
        auto const rule = rules.rules().constFind(static_cast<int>(it.key()));
        if (rule == rules.rules().constEnd())
            continue;
        if (!rule->matchFileName(name) || !rule->matchOwner(msOwnerSid) || !rule->matchModified(modified, now) ||
            !rule->matchSize(size))
            continue;
        RESYNC_TRACE(TraceDebug, << "Rule" << it.key() << "matches");
        if (rule->firstAction() == eActionBlockOperation) {
            RESYNC_TRACE(TraceVerbose, << "File is blocked");
            save = false;
        } else {
            ruleIds.append(it.key());
        }
    }
    if (ruleIds.isEmpty())
        save = false;
    // A hash has no fixed order, so sorting gives equal files the same list of rules.
    std::sort(ruleIds.begin(), ruleIds.end());
    RESYNC_TRACE(TraceDebug, << "OUT:filterFile Save" << save << "," << true);
    return true;
}

// Gathers from one log record which target paths changed or were renamed. Most records after the
// opening name only a file id, so the path of each open is kept in mtOpenedFiles until its close.
// The result is 4 for a rename or link, 3 for a type not expected here and 1 for the rest.
unsigned FileIOWindows::filterLogRecord(LogEntry& entry, QSet<QString>& changed, QSet<QString>& renamed)
{
    unsigned const type = entry.packetType();
    LogRecord const* const record = entry.record();
    bool const directory = record != nullptr && (record->flags & LOG_FLAG_DIRECTORY) != 0;
    // Files and directories are judged by separate exclusion rules. An entry without a record
    // counts as a file.
    auto opType = [&](QString const& path) { return directory ? directoryOpType(path) : fileOpType(path); };
    auto noteChanged = [&](QString const& path) {
        if (isTargetPath(path))
            changed.insert(path);
    };
    if (type >= 2 && type <= 5) {
        RESYNC_TRACE(TraceDebug, << "Ignore Log header / message / policy event");
        return 1;
    }
    if ((type >= 200 && type <= 217) || (type >= 400 && type <= 405)) {
        RESYNC_TRACE(TraceAlways, << "Got an unexpected packet type" << type << "validating snapshot logs");
        return 3;
    }
    switch (type) {
    case ePacketClose:
        mtOpenedFiles.remove(entry.fileId());
        return 1;
    case ePacketCreateWin:
    case ePacketReOpenWin: {
        QString const path = entry.path();
        Quarn::NotToBackup::OpType operation = opType(path);
        if (operation == Quarn::NotToBackup::eExclude) {
            RESYNC_TRACE(TraceVerbose, << "Do not backup" << path);
            // Excluded files are noted as well, so that a later rename can tell where the file
            // came from.
            mtOpenedFiles.insert(entry.fileId(), OpenedFileS{path, true});
            return 1;
        }
        if (operation == Quarn::NotToBackup::eIgnore) {
            RESYNC_TRACE(TraceAlways, << "Should not get here, treat as eNothing");
            operation = Quarn::NotToBackup::eNothing;
        }
        if (operation == Quarn::NotToBackup::eNothing || operation == Quarn::NotToBackup::eLiveOnly) {
            mtOpenedFiles.insert(entry.fileId(), OpenedFileS{path, false});
            noteChanged(path);
        }
        return 1;
    }
    case ePacketRenameWin: {
        QString const target = entry.renameTarget();
        if (target.isEmpty())
            return 1;
        auto const known = mtOpenedFiles.find(entry.fileId());
        // The new name is tested as a file and as a directory, and being excluded as either is
        // enough.
        bool const excluded =
            fileOpType(target) == Quarn::NotToBackup::eExclude || directoryOpType(target) == Quarn::NotToBackup::eExclude;
        // Only a move from one excluded place to another is passed over. If just one side is
        // excluded, or the file is unknown, the rename counts as a change.
        if (excluded && known != mtOpenedFiles.end() && known->mbExcluded) {
            RESYNC_TRACE(TraceVerbose, << "Excluded file renamed to another exclude file" << target);
            known->msPath = target;
            return 1;
        }
        RESYNC_TRACE(TraceVerbose, << "RenameFile:" << target);
        if (isTargetPath(target)) {
            changed.insert(target);
            renamed.insert(target);
        }
        if (known == mtOpenedFiles.end()) {
            RESYNC_TRACE(TraceAlways, << "Unknown file renamed to" << target);
        } else {
            RESYNC_TRACE(TraceAlways, << known->msPath << "renamed to" << target);
            known->msPath = target;
            // Under its new name the file is treated as included, so a further rename is reported
            // even if it leads to an excluded place.
            known->mbExcluded = false;
        }
        return 4;
    }
    case ePacketLinkWin: {
        auto const known = mtOpenedFiles.constFind(entry.fileId());
        if (known == mtOpenedFiles.constEnd())
            RESYNC_TRACE(TraceAlways, << "Attempt to link an unknown file");
        else
            RESYNC_TRACE(TraceAlways, << "Attempt to link" << known->msPath);
        return 4;
    }
    case ePacketWritePathWin:
    case ePacketTruncateWin: {
        QString path;
        if (type == ePacketWritePathWin && record != nullptr) {
            LogPath const& written = record->item.writePathWin.path;
            // The alternative path is preferred, but only when it is present and not empty.
            char const* text = written.altPath != nullptr && written.altPath[0] != '\0' ? written.altPath : written.path;
            // A truncation names its path only when it carries the file id 0xFFFFFFFF. With any
            // other id the path stays empty and the record adds nothing.
            path = Quarn::Platform::fileNameFromCString(text);
        } else if (type == ePacketTruncateWin && record != nullptr && entry.fileId() == 0xFFFFFFFFu &&
                   record->item.truncateWin.path.path != nullptr) {
            path = Quarn::Platform::fileNameFromCString(record->item.truncateWin.path.path);
        }
        if (path.isEmpty())
            return 1;
        Quarn::NotToBackup::OpType operation = fileOpType(path);
        if (operation == Quarn::NotToBackup::eIgnore) {
            RESYNC_TRACE(TraceAlways, << "Should not get here, treat as eNothing");
            operation = Quarn::NotToBackup::eNothing;
        }
        if (operation == Quarn::NotToBackup::eNothing || operation == Quarn::NotToBackup::eLiveOnly)
            noteChanged(path);
        return 1;
    }
    default:
        return 1;
    }
}
