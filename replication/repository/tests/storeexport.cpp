// storeexport: writes the live tree of a store, or one of its snapshots, to a
// directory of this machine through the store's own reading operations, so
// that a test can hold what a store keeps against a tree built on disk by the
// same steps. A snapshot is read as a reader client reads it (listings by
// cookie with handles, passive handles, stream reads); the live tree through
// the directory scan of the live index. Each object gets its data (runs of
// zero blocks left as holes), the owner, group, mode and access ACL that its
// "Security" descriptor gives, the extended attributes of its "Ea" stream, a
// symbolic link for a "Reparse" stream, a hard link for a file id met before,
// and its modified source time as its modification time.
//
// The program writes a Linux tree: it is a test tool and calls the system
// directly. The store must not be open in another process.

#include "replication/repository/filenode.h"
#include "replication/repository/snapshotfile.h"
#include "replication/repository/store.h"
#include "replication/repository/streamhandle.h"
#include "replication/repository/streams.h"

#include "replication/common/alignedpackbuffer.h"
#include "replication/common/filehandle.h"
#include "replication/common/securitydescriptor.h"
#include "replication/common/securitywindows.h"

#include "platform/accounts.h"
#include "platform/filenames.h"

#include "baselibrary/buffer.h"
#include "baselibrary/context.h"
#include "baselibrary/extent.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/pagedlist.h"
#include "baselibrary/xmllist.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringList>
#include <QTextStream>
#include <QtEndian>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

char const USAGE[] = "Usage: storeexport [--streams <directory>] [--data <directory>] [--snapshot <instance>] "
                     "<store id (hexadecimal)> <empty or new directory>\n";

// Holes are looked for in steps of this many bytes. CHUNK is a multiple of it (16 blocks), so a
// full read splits into whole blocks.
constexpr unsigned BLOCK = 4096;
constexpr unsigned CHUNK = 65536;
constexpr std::uint32_t DIRECTORY = 2;

// Rights that stand for read, write and execute in an allow entry.
constexpr std::uint32_t RIGHT_READ = 0x0001;
constexpr std::uint32_t RIGHT_WRITE = 0x0002;
constexpr std::uint32_t RIGHT_EXECUTE = 0x0020;

// The POSIX access ACL as the kernel keeps it in its extended attribute.
char const ACL_ATTRIBUTE[] = "system.posix_acl_access";
// Goes into the first four bytes of the attribute value, ahead of the entries.
constexpr std::uint32_t ACL_VERSION = 2;
// The id field of entries that name no account: the owning user, the owning group, the mask and
// the others.
constexpr std::uint32_t ACL_NO_ID = 0xFFFFFFFFu;

// Carries the message of a failed export up to main, which prints it and ends with status 1.
// Nothing written so far is removed, so a failed run leaves a partial tree behind.
class ExportError {
public:
    explicit ExportError(QString text) : msText(std::move(text)) {}
    QString msText;
};

// Reads errno, so it has to be called directly after the failed system call, before another call
// can change the value.
QString systemError(QString const& what, QString const& path)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

// Owner, group, mode and named ACL entries read back from a self-relative
// descriptor of the form the security helpers write for Linux files.
struct OwnershipS {
    // While this is false, muiUid means nothing and finishObject leaves the owner as it is. The
    // same holds for mbGroup and muiGid.
    bool mbOwner = false;
    bool mbGroup = false;
    unsigned muiUid = 0;
    unsigned muiGid = 0;
    // Nine permission bits, the owner's class highest. The group bits are those of the owning
    // group's own entry and not the mask, which aclAttribute works out from mtNamed.
    unsigned muiMode = 0;
    QList<SecurityDescriptor::PosixAclEntryS> mtNamed;
};

enum AccountE { eNoAccount, eUserAccount, eGroupAccount, eEveryoneAccount };

// Maps a SID to a Linux account. Under authority 22 the first sub-authority tells users (1) from
// groups (2) and the second is the id, so S-1-22-1-1000 gives user 1000. Local System counts as
// user 0. For Everyone and for unknown SIDs id keeps its old value, so a caller may use it after a
// user or group result and no other.
AccountE accountOf(Quarn::Platform::SecurityId const& sid, unsigned& id)
{
    if (sid.muiAuthority == 22 && sid.mtSubAuthorities.size() == 2 &&
        (sid.mtSubAuthorities[0] == 1 || sid.mtSubAuthorities[0] == 2)) {
        id = sid.mtSubAuthorities[1];
        return sid.mtSubAuthorities[0] == 1 ? eUserAccount : eGroupAccount;
    }
    if (sid == Quarn::Platform::sidLocalSystem()) {
        id = 0;
        return eUserAccount;
    }
    if (sid == Quarn::Platform::sidEveryone())
        return eEveryoneAccount;
    return eNoAccount;
}

// Turns an access mask into one rwx digit: 0x0021 has read and execute and gives 4 + 1 = 5. Other
// rights in the mask are ignored.
unsigned permissionsOf(std::uint32_t rights)
{
    return ((rights & RIGHT_READ) != 0 ? 4u : 0u) | ((rights & RIGHT_WRITE) != 0 ? 2u : 0u) |
           ((rights & RIGHT_EXECUTE) != 0 ? 1u : 0u);
}

bool readSid(QByteArray const& bytes, std::uint32_t offset, std::uint32_t end, Quarn::Platform::SecurityId& sid)
{
    int used = 0;
    // The comparison of offset with end comes first because the subtraction below is unsigned and
    // would wrap. The SID may use bytes up to end, not up to the end of the descriptor, which
    // keeps the SID of an access entry inside that entry.
    return offset < end && end <= std::uint32_t(bytes.size()) &&
           sidFromBinary(bytes.constData() + offset, static_cast<int>(end - offset), sid, used);
}

// Every length is checked against the descriptor before it is used.
bool decodeSecurity(QByteArray const& bytes, OwnershipS& out, QString& reason)
{
    out = OwnershipS();
    std::uint32_t const length = static_cast<std::uint32_t>(bytes.size());
    auto const* raw = reinterpret_cast<unsigned char const*>(bytes.constData());
    // The fixed header takes 20 bytes, and the length test has to come first because the others
    // read from it. Bit 0x8000 of the control word marks the self-relative form, in which owner,
    // group and access list are given as offsets from the start.
    if (length < 20 || raw[0] != 1 || (qFromLittleEndian<quint16>(raw + 2) & 0x8000) == 0) {
        reason = QStringLiteral("not a self-relative descriptor");
        return false;
    }
    std::uint32_t const ownerOffset = qFromLittleEndian<quint32>(raw + 4);
    std::uint32_t const groupOffset = qFromLittleEndian<quint32>(raw + 8);
    std::uint32_t const daclOffset = qFromLittleEndian<quint32>(raw + 16);
    Quarn::Platform::SecurityId owner;
    Quarn::Platform::SecurityId group;
    unsigned id = 0;
    // An offset of 0 means that the descriptor names no owner, which is accepted. An owner that is
    // named but maps to no user fails the export, so the file does not silently stay with the
    // account that runs the tool.
    if (ownerOffset != 0) {
        if (!readSid(bytes, ownerOffset, length, owner) || accountOf(owner, id) != eUserAccount) {
            reason = QStringLiteral("an owner that is no user here");
            return false;
        }
        out.mbOwner = true;
        out.muiUid = id;
    }
    if (groupOffset != 0) {
        if (!readSid(bytes, groupOffset, length, group) || accountOf(group, id) != eGroupAccount) {
            reason = QStringLiteral("a group that is no group here");
            return false;
        }
        out.mbGroup = true;
        out.muiGid = id;
    }
    // Control bit 0x0004 says that an access list is present. Without a list the decoding succeeds
    // with the mode still 0 and no named entries.
    if ((qFromLittleEndian<quint16>(raw + 2) & 0x0004) == 0 || daclOffset == 0)
        return true;
    // The first test keeps the subtraction in the second from wrapping. Eight bytes are the list's
    // own header, from which its size and entry count are read next.
    if (daclOffset >= length || length - daclOffset < 8) {
        reason = QStringLiteral("an access list outside the descriptor");
        return false;
    }
    std::uint32_t const aclSize = qFromLittleEndian<quint16>(raw + daclOffset + 2);
    std::uint32_t const count = qFromLittleEndian<quint16>(raw + daclOffset + 4);
    if (aclSize < 8 || aclSize > length - daclOffset) {
        reason = QStringLiteral("an access list larger than the descriptor");
        return false;
    }
    struct AceS {
        Quarn::Platform::SecurityId moSid;
        unsigned muiPermissions;
    };
    QList<AceS> aces;
    std::uint32_t at = daclOffset + 8;
    std::uint32_t const end = daclOffset + aclSize;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The difference cannot wrap: at starts no further than end, and each round moves it by a
        // size already checked against what is left. The count comes from the data, so this test
        // is what stops a count larger than the list.
        if (end - at < 8) {
            reason = QStringLiteral("a torn access entry");
            return false;
        }
        std::uint8_t const type = raw[at];
        std::uint8_t const flags = raw[at + 1];
        std::uint32_t const size = qFromLittleEndian<quint16>(raw + at + 2);
        std::uint32_t const rights = qFromLittleEndian<quint32>(raw + at + 4);
        Quarn::Platform::SecurityId sid;
        // The smallest entry is 8 bytes of header and access mask plus a SID of 8 bytes without
        // sub-authorities. This minimum also rules out a size of 0, with which the loop would read
        // the same entry again.
        if (size < 16 || size > end - at || !readSid(bytes, at + 8, at + size, sid)) {
            reason = QStringLiteral("a torn access entry");
            return false;
        }
        // Advances before the filter below, so that entries which are left out are stepped over as
        // well.
        at += size;
        // Keeps allow entries (type 0) that apply to the object itself. Flag 0x08 marks an entry
        // meant for inheritance alone, which gives no rights here.
        if (type == 0 && (flags & 0x08) == 0)
            aces.append(AceS{sid, permissionsOf(rights)});
    }
    // The owner's entry is the last of its identifier (a named entry of the
    // same user comes before it), the owning group's the first of its.
    qsizetype ownerAce = -1;
    // Stays -1 when no entry belongs to the group, and the class then ends up with no permissions.
    // The same goes for the owner. The search stores positions and not SIDs because a SID can
    // occur twice, once for the class and once as a named entry.
    qsizetype groupAce = -1;
    for (qsizetype i = 0; i < aces.size(); ++i) {
        if (out.mbOwner && aces[i].moSid == owner)
            ownerAce = i;
        if (out.mbGroup && groupAce < 0 && aces[i].moSid == group)
            groupAce = i;
    }
    unsigned ownerPermissions = 0;
    unsigned groupPermissions = 0;
    unsigned everyonePermissions = 0;
    // For owner 1000 and group 100 with the entries user 1000, user 1000, group 100, Everyone,
    // ownerAce is 1 and groupAce is 2. Entry 0 then matches neither position and becomes a named
    // entry for user 1000. Entries whose SID is no account here are dropped.
    for (qsizetype i = 0; i < aces.size(); ++i) {
        unsigned const permissions = aces[i].muiPermissions;
        AccountE const kind = accountOf(aces[i].moSid, id);
        if (i == ownerAce) {
            ownerPermissions = permissions;
        } else if (i == groupAce) {
            groupPermissions = permissions;
        } else if (kind == eEveryoneAccount) {
            everyonePermissions = permissions;
        } else if (kind == eUserAccount || kind == eGroupAccount) {
            SecurityDescriptor::PosixAclEntryS entry;
            entry.meTag = kind == eUserAccount ? SecurityDescriptor::PosixAclEntryS::eUser
                                               : SecurityDescriptor::PosixAclEntryS::eGroup;
            entry.muiId = id;
            entry.muiPermissions = permissions;
            out.mtNamed.append(entry);
        }
    }
    // Permissions 6, 4 and 4 for owner, group and everyone give 0644.
    out.muiMode = ownerPermissions << 6 | groupPermissions << 3 | everyonePermissions;
    return true;
}

// The kernel's form of an access ACL with named entries: the owning
// classes from the mode, the mask the union of the group class.
QByteArray aclAttribute(OwnershipS const& ownership)
{
    struct EntryS {
        std::uint16_t tag;
        std::uint16_t permissions;
        std::uint32_t id;
    };
    std::vector<EntryS> entries;
    // The kernel limits named entries and the owning group to the mask, so it has to cover all of
    // them. A group with 4 and a named user with 6 make a mask of 6; with a mask of 4 the user
    // would lose the write right.
    unsigned mask = (ownership.muiMode >> 3) & 7u;
    entries.push_back({1, static_cast<std::uint16_t>((ownership.muiMode >> 6) & 7u), ACL_NO_ID});
    // The kernel accepts the entries in a fixed order of classes: owner, named users, owning
    // group, named groups, mask, others. The owning group is therefore put in at the start of the
    // second round, after the named users.
    for (auto const tag : {SecurityDescriptor::PosixAclEntryS::eUser, SecurityDescriptor::PosixAclEntryS::eGroup}) {
        if (tag == SecurityDescriptor::PosixAclEntryS::eGroup)
            entries.push_back({4, static_cast<std::uint16_t>((ownership.muiMode >> 3) & 7u), ACL_NO_ID});
        std::vector<EntryS> named;
        for (SecurityDescriptor::PosixAclEntryS const& entry : ownership.mtNamed) {
            if (entry.meTag != tag)
                continue;
            // The enumerator's number is written as the kernel's tag, so eUser and eGroup have to
            // keep the kernel's values, 2 for a named user and 8 for a named group.
            named.push_back({static_cast<std::uint16_t>(tag), static_cast<std::uint16_t>(entry.muiPermissions & 7u),
                             entry.muiId});
            mask |= entry.muiPermissions & 7u;
        }
        // Sorting by id makes the bytes independent of the order in which the descriptor lists
        // different accounts.
        std::sort(named.begin(), named.end(), [](EntryS const& a, EntryS const& b) { return a.id < b.id; });
        entries.insert(entries.end(), named.begin(), named.end());
    }
    entries.push_back({0x10, static_cast<std::uint16_t>(mask), ACL_NO_ID});
    entries.push_back({0x20, static_cast<std::uint16_t>(ownership.muiMode & 7u), ACL_NO_ID});
    // Four bytes of version and eight for each entry: a single named user makes five entries and
    // 44 bytes.
    QByteArray bytes(static_cast<qsizetype>(4 + 8 * entries.size()), '\0');
    qToLittleEndian<quint32>(ACL_VERSION, bytes.data());
    char* at = bytes.data() + 4;
    for (EntryS const& entry : entries) {
        qToLittleEndian<quint16>(entry.tag, at);
        qToLittleEndian<quint16>(entry.permissions, at + 2);
        qToLittleEndian<quint32>(entry.id, at + 4);
        at += 8;
    }
    return bytes;
}

// One extended attribute of an "Ea" stream's chain of entries (u32 offset
// of the next entry or 0, u8 flags, u8 name length, u16 value length, the
// name, a zero byte, the value; entries at multiples of 4).
struct AttributeS {
    QByteArray mqName;
    QByteArray mqValue;
};

// Walks the chain from entry to entry and fails on the first one that does not fit. An empty chain
// is valid and gives no attributes. After a failure the list can hold the entries read before it,
// so the caller must go by the result.
bool parseEas(QByteArray const& chain, QList<AttributeS>& attributes, QString& reason)
{
    attributes.clear();
    std::uint32_t const length = static_cast<std::uint32_t>(chain.size());
    auto const* raw = reinterpret_cast<unsigned char const*>(chain.constData());
    std::uint32_t at = 0;
    // The condition does not change inside the loop; it serves to let an empty stream through. A
    // chain with content is left by one of the returns.
    while (length != 0) {
        if (length - at < 8) {
            reason = QStringLiteral("a torn attribute entry at %1").arg(at);
            return false;
        }
        std::uint32_t const next = qFromLittleEndian<quint32>(raw + at);
        std::uint32_t const nameLength = raw[at + 5];
        std::uint32_t const valueLength = qFromLittleEndian<quint16>(raw + at + 6);
        // A name of 6 bytes with a value of 3 needs 8 + 6 + 1 + 3 = 18 bytes. With lengths of one
        // and two bytes the sum cannot overflow.
        std::uint32_t const needed = 8 + nameLength + 1 + valueLength;
        // The size test has to stand first, since the second test reads the byte after the name,
        // which may otherwise lie past the end of the stream.
        if (needed > length - at || raw[at + 8 + nameLength] != 0 || nameLength == 0) {
            reason = QStringLiteral("an attribute entry outside the stream at %1").arg(at);
            return false;
        }
        AttributeS attribute;
        attribute.mqName = QByteArray(chain.constData() + at + 8, static_cast<qsizetype>(nameLength));
        attribute.mqValue = QByteArray(chain.constData() + at + 9 + nameLength, static_cast<qsizetype>(valueLength));
        // The name is later handed to the system as a C string, which would end at the zero byte
        // and set an attribute of another name.
        if (attribute.mqName.contains('\0')) {
            reason = QStringLiteral("an attribute name with a zero byte");
            return false;
        }
        attributes.append(attribute);
        if (next == 0)
            return true;
        // The next entry may not begin inside this one, so every step moves forward and the loop
        // ends. After an entry of 18 bytes the lowest valid offset is 20. An offset that leads
        // exactly to the end of the stream passes here and is reported as torn in the next round.
        if (next < needed || next % 4 != 0 || next > length - at) {
            reason = QStringLiteral("a bad next-entry offset at %1").arg(at);
            return false;
        }
        at += next;
    }
    return true;
}

// One object met in a directory: its name and the handle that reaches it.
struct ChildS {
    QString msName;
    std::uint64_t mulFileId = 0;
    std::uint32_t muiType = 0;
};

// Copies one tree and keeps its counters and its table of exported file ids as it goes, so an
// object is meant for a single run. The walk goes breadth first: children lists a directory, node
// opens each object, exportFile and exportSymlink create it, and finishObject gives it its
// attributes, owner, rights and time. Failures leave as ExportError.
class Exporter {
public:
    Exporter(Store& store, std::uint32_t instance, QString const& target)
        : moStore(store), muiInstance(instance), msTarget(target)
    {
    }

    void run()
    {
        // Directories still to be listed, each with its file id and the names that lead to it from
        // the root. The root's path is empty, which children relies on to recognise it.
        std::deque<std::pair<std::uint64_t, QStringList>> pending;
        pending.emplace_back(moStore.rootId(), QStringList());
        QList<std::pair<QString, std::shared_ptr<FileNode>>> directories;
        // The target directory stands for the root of the store and is finished like any other.
        // Parents enter this list before their children, so going through it backwards reaches a
        // directory after everything below it: target, a, b, a/x is finished as a/x, b, a, target.
        directories.append({msTarget, node(moStore.rootId())});
        while (!pending.empty()) {
            // Takes a copy, because pop_front destroys the element and the path is needed for the
            // whole round.
            auto const [directoryId, path] = pending.front();
            pending.pop_front();
            for (ChildS const& child : children(directoryId, path)) {
                // Such names are legal in neither a Linux directory entry nor a path built by
                // joining: with a slash or ".." the object would land in another place than its
                // own directory, perhaps outside the target.
                if (child.msName.isEmpty() || child.msName == QLatin1String(".") ||
                    child.msName == QLatin1String("..") || child.msName.contains(QLatin1Char('/')) ||
                    child.msName.contains(QChar(0)))
                    throw ExportError(QStringLiteral("a name that cannot be a file name here in %1")
                                          .arg(path.join(QLatin1Char('/'))));
                QStringList const childPath = path + QStringList{child.msName};
                QString const local = msTarget + QLatin1Char('/') + childPath.join(QLatin1Char('/'));
                std::shared_ptr<FileNode> const object = node(child.mulFileId);
                if (object->type() == DIRECTORY) {
                    // The directory stays open to this process until its contents are made; its
                    // real rights come at the end. An entry that already exists is an error and is
                    // not merged.
                    if (::mkdir(Quarn::Platform::fileNameToBytes(local).constData(), 0700) != 0)
                        throw ExportError(systemError(QStringLiteral("Cannot make"), local));
                    ++mulDirectories;
                    directories.append({local, object});
                    pending.emplace_back(child.mulFileId, childPath);
                    continue;
                }
                // Directories have been dealt with above, so this table holds files and symbolic
                // links. A further name needs no finishing, because it shares the inode that was
                // finished under the first name. On Linux link does not follow a symbolic link, so
                // a second name of one becomes a link to the link itself.
                auto const first = mtExported.constFind(child.mulFileId);
                if (first != mtExported.constEnd()) {
                    if (::link(Quarn::Platform::fileNameToBytes(first.value()).constData(),
                               Quarn::Platform::fileNameToBytes(local).constData()) != 0)
                        throw ExportError(systemError(QStringLiteral("Cannot link"), local));
                    ++mulLinks;
                    continue;
                }
                mtExported.insert(child.mulFileId, local);
                // The presence of this stream decides; the data stream of such an object is not
                // looked at.
                if (object->exists(QStringLiteral("Reparse")))
                    exportSymlink(*object, local);
                else
                    exportFile(*object, local);
            }
        }
        // Directories last, deepest first: their rights may forbid what
        // made their contents, and their contents changed their times.
        for (auto it = directories.crbegin(); it != directories.crend(); ++it)
            finishObject(*it->second, it->first, -1, false);
    }

    QString summary() const
    {
        return QStringLiteral("Exported %1 directories, %2 files, %3 symbolic links and %4 further links to %5")
            .arg(mulDirectories)
            .arg(mulFiles)
            .arg(mulSymlinks)
            .arg(mulLinks)
            .arg(msTarget);
    }

private:
    // Opens an object by file id in the tree being exported. The live tree first needs the node
    // that now belongs to the id, where 0 means none; a snapshot is addressed by a handle that
    // carries the instance. The result is never null, so callers use it without a test.
    std::shared_ptr<FileNode> node(std::uint64_t fileId)
    {
        std::shared_ptr<FileNode> object;
        if (muiInstance == 0) {
            std::uint64_t const live = moStore.fileNode(fileId, 0);
            if (live != 0)
                object = moStore.passiveHandle(live, Store::MustExist);
        } else {
            object = moStore.passiveHandle(FileHandle(fileId, moStore.storeId(), FileHandle::ePassive, muiInstance));
        }
        if (!object)
            throw ExportError(QStringLiteral("No node for file id %1").arg(fileId, 0, 16));
        return object;
    }

    // Returns all entries of one directory or throws; a partial listing is never passed on. The
    // live scan finds the directory by its path, the snapshot listing by its file id, and path
    // then serves to tell the root apart and to word the errors.
    QList<ChildS> children(std::uint64_t directoryId, QStringList const& path)
    {
        QList<ChildS> found;
        if (muiInstance == 0) {
            Quarn::PagedList list;
            std::uint64_t counter = 0;
            // The scan answers with the id of the directory it found. Comparing it makes sure that
            // the path still leads to the directory the walk meant.
            if (moStore.dirscan(counter, list, path, 0) != directoryId)
                throw ExportError(QStringLiteral("Cannot scan /%1").arg(path.join(QLatin1Char('/'))));
            if (!list.setPositionStart())
                throw ExportError(QStringLiteral("Cannot read the scan of /%1").arg(path.join(QLatin1Char('/'))));
            QByteArray record;
            while (found.size() < qsizetype(counter) && list.read(record)) {
                // A record has 16 bytes before the name, then UTF-16 characters and two closing
                // bytes that are not part of the name. One of 24 bytes therefore holds (24 - 18) /
                // 2 = 3 characters, and one of 18 an empty name, which run refuses.
                if (record.size() < 18 || record.size() % 2 != 0)
                    throw ExportError(QStringLiteral("A torn scan record in /%1").arg(path.join(QLatin1Char('/'))));
                ChildS child;
                child.muiType = qFromLittleEndian<quint32>(record.constData()) & 0xFFFFu;
                child.mulFileId = qFromLittleEndian<quint64>(record.constData() + 8);
                child.msName = QString::fromUtf16(reinterpret_cast<char16_t const*>(record.constData() + 16),
                                                  (record.size() - 18) / 2);
                found.append(child);
            }
            // The scan's own count is held against what could be read, so that a list which ends
            // early fails the export instead of leaving files out.
            if (found.size() != qsizetype(counter))
                throw ExportError(QStringLiteral("A short scan of /%1").arg(path.join(QLatin1Char('/'))));
            return found;
        }
        // The root of a snapshot is addressed by a handle of the snapshot kind, the directories
        // below it by passive handles of the same instance.
        FileHandle const directory = path.isEmpty()
                                         ? FileHandle(directoryId, moStore.storeId(), FileHandle::eSnapshot, muiInstance)
                                         : FileHandle(directoryId, moStore.storeId(), FileHandle::ePassive, muiInstance);
        // Starts at 0 for the beginning of the directory and then holds the cookie of the last
        // entry taken, from which the next call goes on.
        std::uint64_t cookie = 0;
        for (;;) {
            Quarn::Buffer buffer;
            buffer.size(CHUNK);
            buffer.offset(0);
            Quarn::XmlList reply;
            std::uint32_t const result = moStore.readDir(reply, buffer, directory, cookie, 0, false, true);
            bool end = true;
            if (result != Store::eNfsOk || !reply.get(end, QStringLiteral("DirEOF")))
                throw ExportError(QStringLiteral("Cannot list /%1: %2").arg(path.join(QLatin1Char('/'))).arg(result));
            AlignedUnpackBuffer unpack;
            unpack.fromRawData(Quarn::Extent(buffer.data(), buffer.size()));
            bool listed = false;
            while (unpack.available() != 0) {
                unsigned long long next = 0;
                ChildS child;
                QByteArray handle;
                // The fields have to be taken in the order cookie, type, name, handle. The size of
                // the handle is checked before fromBytes reads it. Padding to 8 bytes stands
                // between entries and is not demanded after the last one.
                if (!unpack.take(next) || !unpack.take(child.muiType) || !unpack.take(child.msName) ||
                    !unpack.take(handle) || handle.size() != FileHandle::SIZE ||
                    (unpack.available() != 0 && !unpack.align8()))
                    throw ExportError(QStringLiteral("A torn listing of /%1").arg(path.join(QLatin1Char('/'))));
                // Only the id is kept; node builds its own handle from it with the instance being
                // exported.
                child.mulFileId = FileHandle::fromBytes(handle).ulId;
                found.append(child);
                cookie = next;
                listed = true;
            }
            if (end)
                return found;
            // Without a new entry the cookie has not moved, and the next call would ask the same
            // question again without end.
            if (!listed)
                throw ExportError(QStringLiteral("A listing of /%1 that does not go on").arg(path.join(QLatin1Char('/'))));
        }
    }

    // The whole of a stream through the store's read operation; empty when
    // the object has no such stream.
    QByteArray readAll(FileNode& object, QString const& name)
    {
        // A missing stream and an empty one look alike to the callers: for "Ea" this means no
        // attributes, for "Security" that owner and mode stay as created, and for "Reparse" an
        // error.
        std::shared_ptr<StreamHandle> const stream = object.findStream(name, false);
        if (!stream)
            return QByteArray();
        QByteArray bytes;
        forEachChunk(*stream, name, [&bytes](std::uint64_t, char const* data, unsigned length) {
            bytes.append(data, length);
        });
        return bytes;
    }

    // Reads a stream from start to end and hands each piece to the sink with its offset. A piece
    // has between 1 and CHUNK bytes. The memory is used again for the next read, so a sink must
    // copy what it wants to keep.
    template <typename Sink>
    void forEachChunk(StreamHandle& stream, QString const& name, Sink&& sink)
    {
        std::vector<char> chunk(CHUNK);
        std::uint64_t offset = 0;
        for (;;) {
            // Made anew in each round, because its offset after the read is taken as the number of
            // bytes delivered.
            Quarn::Extent buffer(chunk.data(), CHUNK);
            Quarn::XmlList reply;
            if (moStore.read(reply, buffer, stream, offset) != 0)
                throw ExportError(QStringLiteral("Cannot read stream %1 at %2").arg(name).arg(offset));
            bool eof = false;
            if (!reply.get(eof, QStringLiteral("EOF")))
                throw ExportError(QStringLiteral("No end flag reading stream %1").arg(name));
            unsigned const got = buffer.offset();
            // Comes before the test of the end flag, since the last read may bring data and the
            // flag together.
            if (got != 0)
                sink(offset, chunk.data(), got);
            offset += got;
            if (eof)
                return;
            // Neither data nor an end would repeat the same read for ever.
            if (got == 0)
                throw ExportError(QStringLiteral("Stream %1 stopped at %2").arg(name).arg(offset));
        }
    }

    void exportFile(FileNode& object, QString const& local)
    {
        QByteArray const encoded = Quarn::Platform::fileNameToBytes(local);
        // The file must be new, so nothing in the target is overwritten and no link is followed.
        // It is private to the running user until finishObject sets the real rights.
        int const file = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file < 0)
            throw ExportError(systemError(QStringLiteral("Cannot create"), local));
        // Remains 0 for an object without a data stream, which becomes an empty file.
        std::uint64_t size = 0;
        try {
            if (std::shared_ptr<StreamHandle> const data = object.findStream(NodeInfo::DATA, false)) {
                size = data->size();
                // Whole zero blocks are left unwritten: they read back as the
                // holes the stream has.
                forEachChunk(*data, NodeInfo::DATA, [&](std::uint64_t offset, char const* bytes, unsigned length) {
                    for (unsigned at = 0; at < length; at += BLOCK) {
                        // The last block of a piece may be short: 5000 bytes are handled as 4096
                        // and 904. A short part that is all zero is skipped too.
                        unsigned const part = std::min(BLOCK, length - at);
                        bool zero = true;
                        for (unsigned i = 0; i < part && zero; ++i)
                            zero = bytes[at + i] == 0;
                        if (zero)
                            continue;
                        // Written at its own position, so skipped blocks need no seek. A write
                        // that takes fewer bytes than asked counts as a failure.
                        if (::pwrite(file, bytes + at, part, static_cast<off_t>(offset + at)) != ssize_t(part))
                            throw ExportError(systemError(QStringLiteral("Cannot write"), local));
                    }
                });
            }
            // Skipped blocks at the end did not lengthen the file. If a stream of 12288 bytes has
            // data in its first block alone, the file is 4096 bytes long at this point and gets
            // its full length here.
            if (::ftruncate(file, static_cast<off_t>(size)) != 0)
                throw ExportError(systemError(QStringLiteral("Cannot size"), local));
            // Has to follow the last write and the sizing, both of which would move the
            // modification time again.
            finishObject(object, local, file, false);
        } catch (...) {
            ::close(file);
            throw;
        }
        ::close(file);
        ++mulFiles;
    }

    void exportSymlink(FileNode& object, QString const& local)
    {
        QByteArray const target = readAll(object, QStringLiteral("Reparse"));
        // The target is used as stored, byte for byte. A zero byte in it would cut it short in the
        // call below and make a link to somewhere else.
        if (target.isEmpty() || target.contains('\0'))
            throw ExportError(QStringLiteral("A link without a target: %1").arg(local));
        if (::symlink(target.constData(), Quarn::Platform::fileNameToBytes(local).constData()) != 0)
            throw ExportError(systemError(QStringLiteral("Cannot make the link"), local));
        finishObject(object, local, -1, true);
        ++mulSymlinks;
    }

    // Extended attributes, owner, rights and time, in that order: a change
    // of owner clears set-id bits, and every other change moves the time.
    void finishObject(FileNode& object, QString const& local, int file, bool symlink)
    {
        QByteArray const encoded = Quarn::Platform::fileNameToBytes(local);
        QString reason;
        // Symbolic links get no attributes; Linux does not allow those of the user namespace on
        // them.
        if (!symlink) {
            QList<AttributeS> attributes;
            if (!parseEas(readAll(object, QStringLiteral("Ea")), attributes, reason))
                throw ExportError(QStringLiteral("The attributes of %1: %2").arg(local, reason));
            for (AttributeS const& attribute : attributes) {
                // Access rights are taken from the "Security" stream, so the ACL attributes stored
                // among the others are not applied as well.
                if (attribute.mqName.startsWith("system.posix_acl_"))
                    continue;
                // Regular files come with their open descriptor, directories with -1 and are
                // reached by path. Flags of 0 create the attribute or replace it.
                int const done = file >= 0 ? ::fsetxattr(file, attribute.mqName.constData(), attribute.mqValue.constData(),
                                                         std::size_t(attribute.mqValue.size()), 0)
                                           : ::lsetxattr(encoded.constData(), attribute.mqName.constData(),
                                                         attribute.mqValue.constData(),
                                                         std::size_t(attribute.mqValue.size()), 0);
                if (done != 0)
                    throw ExportError(systemError(QStringLiteral("Cannot set attribute ") +
                                                      QString::fromUtf8(attribute.mqName) + QStringLiteral(" of"),
                                                  local));
            }
        }
        // Without a descriptor the object keeps the running user as owner and the private mode it
        // was created with.
        QByteArray const descriptor = readAll(object, QStringLiteral("Security"));
        if (!descriptor.isEmpty()) {
            OwnershipS ownership;
            if (!decodeSecurity(descriptor, ownership, reason))
                throw ExportError(QStringLiteral("The security of %1: %2").arg(local, reason));
            // An id of -1 tells chown to leave that part unchanged.
            uid_t const uid = ownership.mbOwner ? ownership.muiUid : uid_t(-1);
            gid_t const gid = ownership.mbGroup ? ownership.muiGid : gid_t(-1);
            int const owned = file >= 0 ? ::fchown(file, uid, gid) : ::lchown(encoded.constData(), uid, gid);
            if (owned != 0)
                throw ExportError(systemError(QStringLiteral("Cannot set the owner of"), local));
            // On Linux chmod by path follows a symbolic link and would change the mode of its
            // target, so a link gets its owner and time only.
            if (!symlink) {
                int const moded = file >= 0 ? ::fchmod(file, ownership.muiMode) : ::chmod(encoded.constData(), ownership.muiMode);
                if (moded != 0)
                    throw ExportError(systemError(QStringLiteral("Cannot set the mode of"), local));
                // Has to come after the mode: on a file that has an ACL with a mask, chmod writes
                // the group bits into the mask and would narrow the named entries. Without named
                // entries the mode says everything and no ACL is set.
                if (!ownership.mtNamed.isEmpty()) {
                    QByteArray const acl = aclAttribute(ownership);
                    if (::setxattr(encoded.constData(), ACL_ATTRIBUTE, acl.constData(), std::size_t(acl.size()), 0) != 0)
                        throw ExportError(systemError(QStringLiteral("Cannot set the ACL of"), local));
                }
            }
        }
        std::uint32_t times[5] = {};
        object.times(times);
        // A time of 0 counts as not known and leaves the time that the export itself produced.
        if (times[4] != 0) {
            // Access and modification time get the same value in whole seconds. The flag in the
            // call below makes it apply to a symbolic link itself and not to its target.
            struct timespec const stamps[2] = {{static_cast<time_t>(times[4]), 0}, {static_cast<time_t>(times[4]), 0}};
            if (::utimensat(AT_FDCWD, encoded.constData(), stamps, AT_SYMLINK_NOFOLLOW) != 0)
                throw ExportError(systemError(QStringLiteral("Cannot set the time of"), local));
        }
    }

    // Held by reference: the store has to stay open for as long as the exporter and the nodes it
    // holds are in use.
    Store& moStore;
    // 0 selects the live tree, any other value the snapshot of that instance.
    std::uint32_t muiInstance;
    QString msTarget;
    // Local path of the first name under which each file id was exported, the source for further
    // hard links.
    QHash<std::uint64_t, QString> mtExported;
    unsigned long long mulDirectories = 0;
    unsigned long long mulFiles = 0;
    unsigned long long mulSymlinks = 0;
    unsigned long long mulLinks = 0;
};

// The instances of the store's snapshots, as the store lists them: its
// first instance is where it began, no snapshot, and shows nothing.
QList<std::uint32_t> snapshotsOf(Store const& store)
{
    QList<std::uint32_t> snapshots;
    for (std::uint32_t const instance : store.snapshotInstances()) {
        std::shared_ptr<SnapshotFile> const snapshot = store.snapshotFile(instance);
        // An instance whose snapshot file cannot be had is left out as well, so main refuses it as
        // no snapshot.
        if (snapshot && snapshot->type() != SnapshotFile::eInitial)
            snapshots.append(instance);
    }
    return snapshots;
}

// Ends with 2 for a wrong command line, while main uses 1 for an export that could not be done.
int usageError(QString const& text)
{
    QTextStream error(stderr);
    error << "Invalid argument: " << text << "\n" << USAGE;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QStringList const arguments = QCoreApplication::arguments().mid(1);
    QString streams;
    QString data;
    QStringList positional;
    std::uint32_t instance = 0;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString const& argument = arguments[i];
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        bool const valued = argument == QLatin1String("--streams") || argument == QLatin1String("--data") ||
                            argument == QLatin1String("--snapshot");
        if (valued) {
            // The next argument is taken as the value whatever it looks like, so "--data
            // --snapshot" uses "--snapshot" as the directory.
            if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty())
                return usageError(argument);
            QString const& value = arguments[++i];
            if (argument == QLatin1String("--streams")) {
                streams = value;
            } else if (argument == QLatin1String("--data")) {
                data = value;
            } else {
                bool ok = false;
                instance = value.toUInt(&ok, 10);
                // 0 stands for the live tree inside the program, which is what leaving the option
                // out selects, so it is not accepted as a snapshot.
                if (!ok || instance == 0)
                    return usageError(value);
            }
        } else if (argument.startsWith(QLatin1String("--"))) {
            return usageError(argument);
        } else {
            positional << argument;
        }
    }
    if (positional.size() != 2)
        return usageError(positional.size() < 2 ? QStringLiteral("a store id and a directory are needed")
                                                 : positional.last());
    QString idText = positional[0];
    // Both "1f" and "0x1F" name store 31. A bare "0x" leaves an empty text and is refused below.
    if (idText.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        idText = idText.mid(2);
    bool ok = false;
    std::uint64_t const storeId = idText.toULongLong(&ok, 16);
    if (!ok || idText.isEmpty())
        return usageError(positional[0]);
    QString const target = QDir(positional[1]).absolutePath();

    QTextStream error(stderr);
    if (!Quarn::FixedPath::initialize()) {
        error << "Error: no installation to find the stores in\n";
        return 1;
    }
    // The scan of a directory too large for one page of its list goes on in
    // a temporary file, which only a thread with a context can make.
    Quarn::Context const context(Quarn::Context::eContextStandalone, 0, QStringLiteral("storeexport"));
    if (streams.isEmpty())
        streams = Quarn::FixedPath::repositoryStreams();
    if (data.isEmpty())
        data = Quarn::FixedPath::repositoryStreamData();
    QDir const directory(target);
    // Hidden and system entries count too, so a directory with nothing but a dot file is refused.
    // A path that names a file passes this test, since it is no existing directory, and fails at
    // mkpath.
    if (directory.exists() && !directory.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        error << "Error: " << target << " is not empty\n";
        return 1;
    }
    if (!QDir().mkpath(target)) {
        error << "Error: cannot make " << target << "\n";
        return 1;
    }

    // An export reads: a stream store that is not there is not made.
    if (!QFileInfo::exists(QDir(streams).filePath(Streams::NODES))) {
        error << "Error: no stream store in " << streams << "\n";
        return 1;
    }
    auto shared = boost::make_shared<Streams>(streams, data);
    if (!shared->isValid()) {
        error << "Error: the stream store cannot be opened: " << shared->openFailure() << "\n";
        return 1;
    }
    // Started before the store layer is initialized on top of it and ended after that layer is
    // shut down; the two calls at the end keep the reverse order.
    shared->beginThread();
    Store::initialize(Quarn::XmlList(), shared, {});
    int status = 0;
    {
        // The enclosing block ends the life of the store pointer, and with it that of the exporter
        // and its nodes, before Store::shutdown runs.
        Store::Pointer const store = Store::open(storeId, Store::NotForDeletion);
        if (!store) {
            // Tells a store whose files are there but do not open from an id that has no store at
            // all.
            if (QFileInfo::exists(QDir(Store::directory(storeId)).filePath(Store::FILES)))
                error << "Error: the files of store " << QString::number(storeId, 16) << " cannot be opened\n";
            else
                error << "Error: no store " << QString::number(storeId, 16) << "\n";
            status = 1;
        } else if (instance > store->currentInstance()) {
            error << "Error: the store has no instance " << instance << "\n";
            status = 1;
        } else if (QList<std::uint32_t> const snapshots = snapshotsOf(*store);
                   instance != 0 && !snapshots.contains(instance)) {
            QStringList listed;
            for (std::uint32_t const snapshot : snapshots)
                listed << QString::number(snapshot);
            error << "Error: instance " << instance << " of store " << QString::number(storeId, 16)
                  << " is no snapshot; its snapshots: "
                  << (listed.isEmpty() ? QStringLiteral("none") : listed.join(u' ')) << "\n";
            status = 1;
        } else {
            Exporter exporter(*store, instance, target);
            // The error is caught inside the block, so the shutdown below takes place after a
            // failed export too.
            try {
                exporter.run();
                QTextStream(stdout) << exporter.summary() << "\n";
            } catch (ExportError const& failure) {
                error << "Error: " << failure.msText << "\n";
                status = 1;
            }
        }
    }
    Store::shutdown();
    shared->endThread();
    return status;
}
