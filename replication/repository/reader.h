#ifndef REPLICATION_REPOSITORY_READER_H
#define REPLICATION_REPOSITORY_READER_H

#include "replication/repository/managerthread.h"
#include "replication/repository/readeraccess.h"
#include "replication/repository/restoreaccess.h"

#include "replication/common/alignedpackbuffer.h"
#include "replication/common/filehandle.h"

#include "baselibrary/buffer.h"
#include "baselibrary/childmanager.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>

// The repository's reader ("RepositoryReader", group "Repository"): the
// server of the reader protocol. Each connected client (known by its
// address) has a connection record with its current and saved handles, the
// store of the current handle, and the object and stream it opened; a
// request's operations run in order on the sender's record until one fails.
//
// Stores that clients read stay open in a process-wide table (store id to
// entry) for five minutes after the last holder lets go; a timer checks the
// table every minute while it is not empty. An entry counts its holders: the
// table itself, each record whose current handle lies in the store, and each
// operation while it runs. The table, the records and the reply buffer
// belong to the reader's thread alone; the stores guard themselves. The
// reader is not frozen with the repository: it serves on while the stores
// are frozen.
//
// A stream of an object is opened, and a directory listed, only for a
// requester whose identity (the one its hub stamped on the request) may
// read the object by the security descriptor stored with it, judged as a
// restore judges it; root and the suite's administrators read everything,
// a request that names no identity nothing. A name is looked up only in a
// directory the requester may search (its execute right), as a file system
// resolves a path; metadata and names of what it reached stay open to it, as
// a file system lets anyone who may reach a directory see its entries'
// attributes.
class Reader : public Manager::Thread, private Quarn::ChildManager {
public:
    static inline QString const TITLE = QStringLiteral("Repository Reader");
    static constexpr unsigned CONTEXT_FLAGS = 0x47;
    // The most bytes of entries one listing reply carries.
    static constexpr unsigned DIRECTORY_LIMIT = 65536;
    // The most bytes one read returns, whatever the client asks.
    static constexpr unsigned READ_LIMIT = 4u * 1024 * 1024;
    // Room left in a packet for a reply's name, addresses and body beside
    // its raw data.
    static constexpr unsigned REPLY_MARGIN = 4096;
    static constexpr std::uint64_t RETIRE_MS = 300000;
    static constexpr unsigned CHECK_MS = 60000;
    // A security descriptor is far smaller; a longer stream grants nothing.
    static constexpr unsigned SECURITY_LIMIT = 65536;

    explicit Reader(boost::shared_ptr<Manager> const& manager);
    ~Reader() override;

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

protected:
    void threadMain() override;

private:
    // One store in use.
    struct ReaderStore {
        std::uint64_t mulStoreId = 0;
        std::uint64_t mulRetireTime = 0;
        unsigned muiCount = 0;
        std::shared_ptr<ReaderAccess> mpoStore;

        // The last holder but the table let go: five more minutes.
        void release();
        bool checkRetire(std::uint64_t now) const { return muiCount == 1 && mulRetireTime <= now; }
    };

    // A counted reference to a store entry; an empty one refers to none.
    class StoreRef {
    public:
        StoreRef() = default;
        explicit StoreRef(ReaderStore* entry);
        StoreRef(StoreRef const& other);
        StoreRef& operator=(StoreRef const& other);
        ~StoreRef() { reset(); }
        void reset();
        explicit operator bool() const { return mpoEntry != nullptr; }
        ReaderAccess* store() const { return mpoEntry ? mpoEntry->mpoStore.get() : nullptr; }
        ReaderStore* entry() const { return mpoEntry; }

    private:
        ReaderStore* mpoEntry = nullptr;
    };

    // One client. Given up stream first, then object, then store.
    struct ReaderConnection {
        FileHandle moCurrent;
        FileHandle moSaved;
        StoreRef moStore;
        std::shared_ptr<ReaderAccess::Object> mpoObject;
        std::shared_ptr<ReaderAccess::Stream> mpoStream;
        // Whose requests the record judges, built for the last identity seen.
        RestoreAccess moAccess;

        ~ReaderConnection() { drop(); }
        void closeObject()
        {
            mpoStream.reset();
            mpoObject.reset();
        }
        void drop()
        {
            closeObject();
            moStore.reset();
        }
    };
    using ConnectionPointer = std::shared_ptr<ReaderConnection>;

    void addHandler(QString const& name, Quarn::MsgResult (Reader::*handler)(Quarn::Msg const&));
    Quarn::MsgResult handleConnect(Quarn::Msg const& msg);
    Quarn::MsgResult handleOp(Quarn::Msg const& msg);
    Quarn::MsgResult handleDisconnect(Quarn::Msg const& msg);
    Quarn::MsgResult handleTimer(Quarn::Msg const& msg);

    // One operation on the record; its results go into `result`. False
    // when the opcode is not one of the protocol's.
    bool execute(std::uint32_t& error, ReaderConnection& connection, std::uint32_t opcode,
                 Quarn::XmlList const& op, Quarn::XmlList& result, Quarn::Msg const& msg);
    std::uint32_t lookup(ReaderConnection& connection, Quarn::XmlList const& op, Quarn::Msg const& msg);
    std::uint32_t lookupParent(ReaderConnection& connection);
    std::uint32_t putFh(ReaderConnection& connection, Quarn::XmlList const& op);
    std::uint32_t openStream(ReaderConnection& connection, Quarn::XmlList const& op, Quarn::Msg const& msg);
    std::uint32_t readDir(ReaderConnection& connection, Quarn::XmlList const& op, Quarn::XmlList& result,
                          Quarn::Msg const& msg);
    // Whether the sender of msg may read (or, when search, search) the
    // object by the security descriptor of its stream "Security".
    bool mayRead(ReaderConnection& connection, Quarn::Msg const& msg, ReaderAccess::Object* object,
                 bool search = false);
    // Whether the sender of msg may read (search) the current object: at
    // once for the administrator the connection already knows.
    bool mayReadCurrent(ReaderConnection& connection, Quarn::Msg const& msg, bool search);
    std::uint32_t metadata(ReaderConnection& connection, Quarn::XmlList const& op);
    std::uint32_t read(ReaderConnection& connection, Quarn::XmlList const& op, Quarn::XmlList& result);
    std::uint32_t handleList(Quarn::Msg const& msg);
    std::uint32_t directoryPath(Quarn::XmlList const& op, Quarn::XmlList& result);
    std::uint32_t objectName(Quarn::XmlList const& op, Quarn::XmlList& result);

    void currentFh(ReaderConnection& connection, FileHandle const& handle);
    std::uint32_t openFh(ReaderConnection& connection);
    void closeFh(ReaderConnection& connection);
    // Moves a handle onto a snapshot of its store; an error number.
    static std::uint32_t moveOntoSnapshot(FileHandle& handle, FileHandle const& snapshot);
    // The packed bytes replace the reply buffer's content.
    void replyWith(Quarn::Extent const& bytes);
    void emptyReply();

    // The store table.
    static StoreRef findStore(std::uint64_t storeId);
    static void clearStores();

    QHash<Quarn::MsgAddress, ConnectionPointer> mtConnections;
    boost::shared_ptr<Quarn::Buffer> mpoReply;
    AlignedUnpackBuffer moRequest;
    AlignedPackBuffer moMetadata;

    static QHash<std::uint64_t, StoreRef> mtStores;
};

#endif
