// storelisting: lists every version a store keeps, the reference against
// which a test holds what the catalogue found. A version is one stored
// object (a node record) at one path: the live tree and each kept snapshot
// (all but the store's first instance, where it began) are walked through
// the store's reading operations, and every file, symbolic link or other
// non-directory object met gives one line per node and path, however many
// trees hold it. A node that no tree holds any more (superseded between two
// snapshots) still counts its versions, but the store keeps no path for it
// and it is not listed: a test that compares takes a snapshot after each
// change it wants to see. Announced versions are the lines whose version
// count is above 0; a live node not yet announced shows 0.
//
// One line per version, sorted by path and then node number, fields split by
// a tab: the object id as the catalogue's events carry it (base64 of the
// 32-byte raw handle of the node), the node number (hexadecimal), the
// instances that hold it (0 for the live tree, ascending, comma-separated),
// the modified and created times of the source, the modified and created
// times in the repository (seconds), the version count of the node record,
// and the path from the store's root, "/"-separated. A backslash, tab or
// line feed in a name is written as "\\", "\t" or "\n".
//
// A test tool: the store must not be open in another process.

#include "replication/repository/event.h"
#include "replication/repository/filenode.h"
#include "replication/repository/snapshotfile.h"
#include "replication/repository/store.h"
#include "replication/repository/streams.h"

#include "replication/common/alignedpackbuffer.h"
#include "replication/common/filehandle.h"

#include "baselibrary/buffer.h"
#include "baselibrary/extent.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/pagedlist.h"
#include "baselibrary/xmllist.h"

#include "platform/filenames.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtEndian>

#include <boost/make_shared.hpp>

#include <cstdio>
#include <deque>
#include <set>
#include <utility>

namespace {

char const USAGE[] = "Usage: storelisting [--streams <directory>] [--data <directory>] <store id (hexadecimal)>\n"
                     "Lists every kept version of the store, one line each: object id, node, instances,\n"
                     "source modified, source created, modified, created, version count, path.\n";

constexpr unsigned CHUNK = 65536;
constexpr std::uint32_t DIRECTORY = 2;

class ListingError {
public:
    explicit ListingError(QString text) : msText(std::move(text)) {}
    QString msText;
};

struct ChildS {
    QString msName;
    std::uint64_t mulFileId = 0;
};

// What the listing knows of one version while the trees are walked.
struct VersionS {
    std::uint64_t mulNode = 0;
    std::set<std::uint32_t> mtInstances;
    std::uint32_t mauiTimes[5] = {};
    std::uint32_t muiVersionCount = 0;
};

QString escaped(QString const& name)
{
    QString text;
    text.reserve(name.size());
    for (QChar const c : name) {
        if (c == QLatin1Char('\\'))
            text += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\t'))
            text += QStringLiteral("\\t");
        else if (c == QLatin1Char('\n'))
            text += QStringLiteral("\\n");
        else
            text += c;
    }
    return text;
}

// Walks the trees of one store; the versions are keyed by path, then node.
class Lister {
public:
    explicit Lister(Store& store) : moStore(store) {}

    void walk(std::uint32_t instance)
    {
        std::deque<std::pair<std::uint64_t, QStringList>> pending;
        pending.emplace_back(moStore.rootId(), QStringList());
        while (!pending.empty()) {
            auto const [directoryId, path] = pending.front();
            pending.pop_front();
            for (ChildS const& child : children(instance, directoryId, path)) {
                QStringList const childPath = path + QStringList{child.msName};
                std::shared_ptr<FileNode> const object = node(instance, child.mulFileId, childPath);
                if (object->type() == DIRECTORY) {
                    pending.emplace_back(child.mulFileId, childPath);
                    continue;
                }
                QStringList escapedPath;
                for (QString const& name : childPath)
                    escapedPath << escaped(name);
                VersionS& version = mtVersions[escapedPath.join(QLatin1Char('/'))][object->nodeNumber()];
                version.mulNode = object->nodeNumber();
                version.mtInstances.insert(instance);
                object->times(version.mauiTimes);
                version.muiVersionCount = object->versionCount();
            }
        }
    }

    // The path goes out as the bytes of the name on disk, so that a name
    // that is not UTF-8 compares with the tree's.
    void print(std::FILE* out) const
    {
        for (auto path = mtVersions.constBegin(); path != mtVersions.constEnd(); ++path) {
            for (VersionS const& version : path.value()) {
                QStringList instances;
                for (std::uint32_t const instance : version.mtInstances)
                    instances << QString::number(instance);
                QByteArray const id =
                    Event::objectId(version.mulNode, moStore.storeId(), FileHandle::eRaw, 0, 1).toBase64();
                QByteArray const line =
                    QStringLiteral("%1\t%2\t%3\t%4\t%5\t%6\t%7\t%8\t")
                        .arg(QString::fromLatin1(id), QString::number(version.mulNode, 16),
                             instances.join(QLatin1Char(',')))
                        .arg(version.mauiTimes[4])
                        .arg(version.mauiTimes[3])
                        .arg(version.mauiTimes[2])
                        .arg(version.mauiTimes[1])
                        .arg(version.muiVersionCount)
                        .toLatin1() +
                    Quarn::Platform::fileNameToBytes(path.key()) + '\n';
                std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), out);
            }
        }
    }

private:
    std::shared_ptr<FileNode> node(std::uint32_t instance, std::uint64_t fileId, QStringList const& path)
    {
        std::shared_ptr<FileNode> object;
        if (instance == 0) {
            std::uint64_t const live = moStore.fileNode(fileId, 0);
            if (live != 0)
                object = moStore.passiveHandle(live, Store::MustExist);
        } else {
            object = moStore.passiveHandle(FileHandle(fileId, moStore.storeId(), FileHandle::ePassive, instance));
        }
        if (!object)
            throw ListingError(
                QStringLiteral("No node for /%1 in instance %2").arg(path.join(QLatin1Char('/'))).arg(instance));
        return object;
    }

    QList<ChildS> children(std::uint32_t instance, std::uint64_t directoryId, QStringList const& path)
    {
        QString const where = QStringLiteral("/%1 in instance %2").arg(path.join(QLatin1Char('/'))).arg(instance);
        QList<ChildS> found;
        if (instance == 0) {
            // A scan longer than a page spills to a file: this program has
            // no context to make a temporary one, so the file is its own.
            QTemporaryDir spill;
            if (!spill.isValid())
                throw ListingError(QStringLiteral("No folder for the scan of ") + where);
            Quarn::PagedList list(Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction(), 32768,
                                  16777216, spill.filePath(QStringLiteral("scan")), false);
            std::uint64_t counter = 0;
            if (moStore.dirscan(counter, list, path, 0) != directoryId || !list.setPositionStart())
                throw ListingError(QStringLiteral("Cannot scan ") + where);
            QByteArray record;
            while (found.size() < qsizetype(counter) && list.read(record)) {
                if (record.size() < 18 || record.size() % 2 != 0)
                    throw ListingError(QStringLiteral("A torn scan record in ") + where);
                ChildS child;
                child.mulFileId = qFromLittleEndian<quint64>(record.constData() + 8);
                child.msName = QString::fromUtf16(reinterpret_cast<char16_t const*>(record.constData() + 16),
                                                  (record.size() - 18) / 2);
                found.append(child);
            }
            if (found.size() != qsizetype(counter))
                throw ListingError(QStringLiteral("A short scan of ") + where);
            return found;
        }
        FileHandle const directory =
            path.isEmpty() ? FileHandle(directoryId, moStore.storeId(), FileHandle::eSnapshot, instance)
                           : FileHandle(directoryId, moStore.storeId(), FileHandle::ePassive, instance);
        std::uint64_t cookie = 0;
        for (;;) {
            Quarn::Buffer buffer;
            buffer.size(CHUNK);
            buffer.offset(0);
            Quarn::XmlList reply;
            std::uint32_t const result = moStore.readDir(reply, buffer, directory, cookie, 0, false, true);
            bool end = true;
            if (result != Store::eNfsOk || !reply.get(end, QStringLiteral("DirEOF")))
                throw ListingError(QStringLiteral("Cannot list %1: %2").arg(where).arg(result));
            AlignedUnpackBuffer unpack;
            unpack.fromRawData(Quarn::Extent(buffer.data(), buffer.size()));
            bool listed = false;
            while (unpack.available() != 0) {
                unsigned long long next = 0;
                std::uint32_t type = 0;
                ChildS child;
                QByteArray handle;
                if (!unpack.take(next) || !unpack.take(type) || !unpack.take(child.msName) || !unpack.take(handle) ||
                    handle.size() != FileHandle::SIZE || (unpack.available() != 0 && !unpack.align8()))
                    throw ListingError(QStringLiteral("A torn listing of ") + where);
                child.mulFileId = FileHandle::fromBytes(handle).ulId;
                found.append(child);
                cookie = next;
                listed = true;
            }
            if (end)
                return found;
            if (!listed)
                throw ListingError(QStringLiteral("A listing that does not go on: ") + where);
        }
    }

    Store& moStore;
    QMap<QString, QMap<std::uint64_t, VersionS>> mtVersions;
};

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
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString const& argument = arguments[i];
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (argument == QLatin1String("--streams") || argument == QLatin1String("--data")) {
            if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty())
                return usageError(argument);
            (argument == QLatin1String("--streams") ? streams : data) = arguments[++i];
        } else if (argument.startsWith(QLatin1String("--"))) {
            return usageError(argument);
        } else {
            positional << argument;
        }
    }
    if (positional.size() != 1)
        return usageError(positional.isEmpty() ? QStringLiteral("a store id is needed") : positional.last());
    QString idText = positional[0];
    if (idText.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        idText = idText.mid(2);
    bool ok = false;
    std::uint64_t const storeId = idText.toULongLong(&ok, 16);
    if (!ok || idText.isEmpty())
        return usageError(positional[0]);

    QTextStream error(stderr);
    if (!Quarn::FixedPath::initialize()) {
        error << "Error: no installation to find the stores in\n";
        return 1;
    }
    if (streams.isEmpty())
        streams = Quarn::FixedPath::repositoryStreams();
    if (data.isEmpty())
        data = Quarn::FixedPath::repositoryStreamData();
    // A listing reads: a stream store that is not there is not made.
    if (!QFileInfo::exists(QDir(streams).filePath(Streams::NODES))) {
        error << "Error: no stream store in " << streams << "\n";
        return 1;
    }
    auto shared = boost::make_shared<Streams>(streams, data);
    if (!shared->isValid()) {
        error << "Error: the stream store cannot be opened: " << shared->openFailure() << "\n";
        return 1;
    }
    shared->beginThread();
    Store::initialize(Quarn::XmlList(), shared, {});
    int status = 0;
    {
        Store::Pointer const store = Store::open(storeId, Store::NotForDeletion);
        if (!store) {
            error << "Error: no store " << QString::number(storeId, 16) << " that opens\n";
            status = 1;
        } else {
            Lister lister(*store);
            try {
                lister.walk(0);
                // The store's first instance is where it began, no snapshot.
                for (std::uint32_t const instance : store->snapshotInstances()) {
                    std::shared_ptr<SnapshotFile> const snapshot = store->snapshotFile(instance);
                    if (snapshot && snapshot->type() != SnapshotFile::eInitial)
                        lister.walk(instance);
                }
                lister.print(stdout);
            } catch (ListingError const& failure) {
                error << "Error: " << failure.msText << "\n";
                status = 1;
            }
        }
    }
    Store::shutdown();
    shared->endThread();
    return status;
}
