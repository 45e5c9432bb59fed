#include "replication/repository/readeraccess.h"

#include "replication/repository/filenode.h"
#include "replication/repository/store.h"
#include "replication/repository/streamhandle.h"

#include <mutex>

namespace {

std::mutex gHookLock;
ReaderAccess::Opener gHook;

// The store layer's store.
class StoreReader : public ReaderAccess {
public:
    explicit StoreReader(Store::Pointer const& store) : mpoStore(store) {}

    class StreamOf : public Stream {
    public:
        StreamOf(Store::Pointer const& store, std::shared_ptr<FileNode> const& node,
                 std::shared_ptr<StreamHandle> const& stream)
            : mpoStore(store), mpoNode(node), mpoStream(stream)
        {
        }
        ~StreamOf() override
        {
            mpoStream.reset();
            mpoNode.reset();
        }
        std::uint32_t read(Quarn::XmlList& reply, Quarn::Extent& buffer, std::uint64_t offset) override
        {
            return mpoStore->read(reply, buffer, *mpoStream, offset);
        }

    private:
        Store::Pointer mpoStore;
        std::shared_ptr<FileNode> mpoNode;
        std::shared_ptr<StreamHandle> mpoStream;
    };

    class ObjectOf : public Object {
    public:
        ObjectOf(Store::Pointer const& store, std::shared_ptr<FileNode> const& node) : mpoStore(store), mpoNode(node)
        {
        }
        ~ObjectOf() override { mpoNode.reset(); }
        std::shared_ptr<Stream> findStream(QString const& name) override
        {
            std::shared_ptr<StreamHandle> const stream = mpoNode->findStream(name, false);
            if (!stream)
                return {};
            return std::make_shared<StreamOf>(mpoStore, mpoNode, stream);
        }

    private:
        Store::Pointer mpoStore;
        std::shared_ptr<FileNode> mpoNode;
    };

    bool isMarkedForDeletion() override { return mpoStore->isMarkedForDeletion(); }
    bool lookup(FileHandle& out, FileHandle const& directory, QString const& name) override
    {
        return mpoStore->lookup(out, directory, name);
    }
    std::uint32_t lookupParent(FileHandle& out, FileHandle const& handle) override
    {
        return mpoStore->lookupParent(out, handle);
    }
    std::shared_ptr<Object> openObject(FileHandle const& handle) override
    {
        std::shared_ptr<FileNode> const node = mpoStore->passiveHandle(handle);
        if (!node)
            return {};
        return std::make_shared<ObjectOf>(mpoStore, node);
    }
    std::uint32_t readDir(Quarn::XmlList& reply, Quarn::Buffer& buffer, FileHandle const& directory,
                          std::uint64_t cookie, std::uint32_t count, bool withMetadata, bool withHandles) override
    {
        return mpoStore->readDir(reply, buffer, directory, cookie, count, withMetadata, withHandles);
    }
    std::uint32_t metadata(AlignedPackBuffer& packer, FileHandle const& handle, std::uint32_t type,
                           bool addSource) override
    {
        return mpoStore->metadata(packer, handle, type, addSource);
    }
    std::uint32_t objectName(QString& name, FileHandle const& snapshot, FileHandle const& directory,
                             FileHandle const& object) override
    {
        return mpoStore->objectName(name, snapshot, directory, object);
    }
    std::uint32_t directoryPath(QString& path, FileHandle const& snapshot, FileHandle const& directory) override
    {
        return mpoStore->directoryPath(path, snapshot, directory);
    }

private:
    Store::Pointer mpoStore;
};

} // namespace

void ReaderAccess::setHook(Opener const& opener)
{
    std::lock_guard<std::mutex> lock(gHookLock);
    gHook = opener;
}

std::shared_ptr<ReaderAccess> ReaderAccess::open(std::uint64_t storeId)
{
    Opener hook;
    {
        std::lock_guard<std::mutex> lock(gHookLock);
        hook = gHook;
    }
    if (hook)
        return hook(storeId);
    Store::Pointer const store = Store::open(storeId, Store::NotForDeletion);
    if (!store)
        return {};
    return std::make_shared<StoreReader>(store);
}
