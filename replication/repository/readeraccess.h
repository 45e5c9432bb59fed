#ifndef REPLICATION_REPOSITORY_READERACCESS_H
#define REPLICATION_REPOSITORY_READERACCESS_H

#include "replication/common/alignedpackbuffer.h"
#include "replication/common/filehandle.h"

#include "baselibrary/buffer.h"
#include "baselibrary/extent.h"
#include "baselibrary/xmllist.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// One store as the repository reader uses it: the store layer's reading
// calls, each answering a protocol error number. Behind it is the store
// layer's Store, or, while a hook is installed, whatever the hook opens in
// its place: tests script the stores the reader serves through it.
//
// An open object and an open stream keep their store open. The hook is
// process-wide; installing and reading it are guarded by a lock.
class ReaderAccess {
public:
    // One open stream of an object.
    class Stream {
    public:
        virtual ~Stream() = default;
        // Reads into the free room of buffer from offset (marking the bytes
        // used) and sets "EOF" in reply.
        virtual std::uint32_t read(Quarn::XmlList& reply, Quarn::Extent& buffer, std::uint64_t offset) = 0;
    };
    // One open object.
    class Object {
    public:
        virtual ~Object() = default;
        // The named stream; empty when the object has none of that name.
        virtual std::shared_ptr<Stream> findStream(QString const& name) = 0;
    };
    using Opener = std::function<std::shared_ptr<ReaderAccess>(std::uint64_t storeId)>;

    virtual ~ReaderAccess() = default;

    // The store of that id (not one marked for deletion when it opens);
    // empty when it does not open.
    static std::shared_ptr<ReaderAccess> open(std::uint64_t storeId);
    // Installs `opener` for the stores opened from now on; an empty one
    // goes back to the store layer.
    static void setHook(Opener const& opener);

    virtual bool isMarkedForDeletion() = 0;
    virtual bool lookup(FileHandle& out, FileHandle const& directory, QString const& name) = 0;
    virtual std::uint32_t lookupParent(FileHandle& out, FileHandle const& handle) = 0;
    virtual std::shared_ptr<Object> openObject(FileHandle const& handle) = 0;
    // Appends the listing records at the buffer's cursor, as many as fit in
    // its room, and cuts the buffer to what it holds; sets "DirEOF".
    virtual std::uint32_t readDir(Quarn::XmlList& reply, Quarn::Buffer& buffer, FileHandle const& directory,
                                  std::uint64_t cookie, std::uint32_t count, bool withMetadata,
                                  bool withHandles) = 0;
    // Appends one metadata record to packer.
    virtual std::uint32_t metadata(AlignedPackBuffer& packer, FileHandle const& handle, std::uint32_t type,
                                   bool addSource) = 0;
    virtual std::uint32_t objectName(QString& name, FileHandle const& snapshot, FileHandle const& directory,
                                     FileHandle const& object) = 0;
    virtual std::uint32_t directoryPath(QString& path, FileHandle const& snapshot, FileHandle const& directory) = 0;
};

#endif
