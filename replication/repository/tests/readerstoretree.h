#ifndef REPLICATION_REPOSITORY_TESTS_READERSTORETREE_H
#define REPLICATION_REPOSITORY_TESTS_READERSTORETREE_H

// A real store for the reader to serve, made before the repository starts
// under the stores directory of the test's home: a tree of directories and
// files with their "Data", snapshots of it, and changes in the live tree.
// The model keeps each path's type and bytes, live and as the last snapshot
// holds them.

#include "replication/repository/activehandle.h"
#include "replication/repository/dirkey.h"
#include "replication/repository/nodeinfo.h"
#include "replication/repository/store.h"
#include "replication/repository/streams.h"

#include "baselibrary/xmllist.h"

#include <QMap>
#include <QStringList>

#include <boost/make_shared.hpp>

#include <functional>

namespace ReaderTest {

class StoreTree {
public:
    static constexpr std::uint32_t FILE_TYPE = 1;
    static constexpr std::uint32_t T0 = 5000;

    struct ObjectS {
        std::uint64_t mulId = 0;
        std::uint32_t muiType = 0;
        QByteArray mqData;
    };
    using Model = QMap<QString, ObjectS>;

    explicit StoreTree(std::uint64_t storeId, std::uint32_t replayId = 7) : mulStoreId(storeId), muiReplayId(replayId)
    {
    }

    // Opens the stream store and makes the store.
    bool begin()
    {
        mpoStreams = boost::make_shared<Streams>();
        mpoStreams->beginThread();
        Store::initialize(Quarn::XmlList(), mpoStreams, {});
        Store::StreamS stream;
        stream.muiReplayId = muiReplayId;
        stream.moSourceMachine = Quarn::MachineName(QStringLiteral("source@1"));
        stream.msName = QStringLiteral("Source files");
        mpoStore = Store::create(mulStoreId, stream, true);
        if (!mpoStore)
            return false;
        mpoStore->timeStamp(T0);
        return true;
    }

    // Makes a directory, or a file whose data `fill` writes in pieces of at
    // most 1 MiB (offset, piece).
    bool make(QString const& path, std::uint32_t type, QByteArray const& data = QByteArray())
    {
        return makeWith(path, type, static_cast<std::uint64_t>(data.size()),
                        [&data](std::uint64_t offset, QByteArray& piece, unsigned length) {
                            piece = data.mid(static_cast<qsizetype>(offset), length);
                        },
                        data);
    }

    bool makeWith(QString const& path, std::uint32_t type, std::uint64_t size,
                  std::function<void(std::uint64_t, QByteArray&, unsigned)> const& fill,
                  QByteArray const& modelData = QByteArray())
    {
        QStringList const names = path.split(QLatin1Char('/'));
        QString const parentPath = names.mid(0, names.size() - 1).join(QLatin1Char('/'));
        std::uint64_t const parent = parentPath.isEmpty() ? mpoStore->rootId() : mtLive.value(parentPath).mulId;
        if (parent == 0)
            return false;
        DirKey key(parent, DirKey::fold(names.last(), mpoStore->caseSensitive()), type);
        NodeInfo const info(mpoStore->caseSensitivity(), NodeInfo::eNodeInfoNode);
        std::shared_ptr<ActiveHandle> handle = mpoStore->activeHandle(0, key, names, T0, info);
        if (!handle)
            return false;
        if (type != DirKey::DIRECTORY) {
            std::shared_ptr<ActiveStream> stream = handle->createStream(NodeInfo::DATA, Store::DoNotDedup, 1);
            if (!stream)
                return false;
            QByteArray piece;
            for (std::uint64_t offset = 0; offset < size;) {
                unsigned const length = static_cast<unsigned>(std::min<std::uint64_t>(size - offset, 1u << 20));
                fill(offset, piece, length);
                if (!handle->write(*stream, T0, offset, piece.constData(), length, false, 1))
                    return false;
                offset += length;
            }
        }
        mtLive.insert(path, ObjectS{key.fileId(), type, modelData});
        return true;
    }

    // Writes new bytes over a file's data and cuts it to their length.
    bool rewrite(QString const& path, QByteArray const& data)
    {
        ObjectS& object = mtLive[path];
        std::shared_ptr<ActiveHandle> handle = mpoStore->activeHandle(object.mulId, Store::MustExist);
        std::shared_ptr<ActiveStream> stream =
            handle ? handle->openStream(NodeInfo::DATA, Store::DoNotDedup, 1) : nullptr;
        if (!stream)
            return false;
        if (!data.isEmpty() &&
            !handle->write(*stream, T0, 0, data.constData(), static_cast<unsigned>(data.size()), false, 1))
            return false;
        if (!handle->truncate(*stream, T0, static_cast<std::uint64_t>(data.size()), 0, true, 1))
            return false;
        object.mqData = data;
        return true;
    }

    bool erase(QString const& path)
    {
        QStringList const names = path.split(QLatin1Char('/'));
        QString const parentPath = names.mid(0, names.size() - 1).join(QLatin1Char('/'));
        std::uint64_t const parent = parentPath.isEmpty() ? mpoStore->rootId() : mtLive.value(parentPath).mulId;
        DirKey key(parent, DirKey::fold(names.last(), mpoStore->caseSensitive()), 0);
        if (!mpoStore->findKey(key) || !mpoStore->removeEntry(key))
            return false;
        mtLive.remove(path);
        return true;
    }

    // Takes a snapshot: the instance through which readers see the tree as
    // it stands now; later changes show live (instance 0) and in the next
    // snapshot.
    std::uint32_t snapshot()
    {
        if (!mpoStore->snapshot(0, true, 1, 1, 1, {}, QString()))
            return 0;
        mtSnapshot = mtLive;
        return mpoStore->currentInstance();
    }

    // Closes the store and the stream store, so that the repository opens
    // them afresh.
    void end()
    {
        mpoStore.reset();
        Store::shutdown();
        if (mpoStreams) {
            mpoStreams->endThread();
            mpoStreams.reset();
        }
    }

    // Works on a store that the repository has open, from the live model on;
    // this thread reads and writes through the repository's stream store
    // until release.
    void adopt(Store::Pointer const& store, Model const& live)
    {
        mpoStore = store;
        if (mpoStore)
            mpoStore->streams()->beginThread();
        mtLive = live;
    }

    void release()
    {
        if (mpoStore)
            mpoStore->streams()->endThread();
        mpoStore.reset();
    }

    std::uint64_t rootId() const { return mpoStore ? mpoStore->rootId() : 0; }

    std::uint64_t mulStoreId;
    std::uint32_t muiReplayId;
    boost::shared_ptr<Streams> mpoStreams;
    Store::Pointer mpoStore;
    Model mtLive;
    Model mtSnapshot;
};

} // namespace ReaderTest

#endif
