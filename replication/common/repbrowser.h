#ifndef REPLICATION_COMMON_REPBROWSER_H
#define REPLICATION_COMMON_REPBROWSER_H

#include "replication/common/alignedpackbuffer.h"
#include "replication/common/filehandle.h"
#include "replication/common/repmetadata.h"

#include "baselibrary/buffer.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllist.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <cstdint>

// The client side of the repository reader protocol: it builds the messages
// of the usual reading tasks (open an object, read its metadata and data,
// list a directory page by page, name an object, describe many objects at
// once) addressed to the repository's reader, and decodes the replies. It
// neither sends nor waits: the caller sends each message, waits for the
// reply in its own way and hands it to the matching decoder. A snapshot
// handle names one snapshot instance of a store; with instance 0 it names
// the store's live tree, changes after the newest snapshot included.
//
// Every decoder that fails sets the last error (a protocol error number, 22
// for a reply of another name or without its error key, 10036 for a missing
// or undecodable operation, key or payload, 10001 for a bad directory handle
// in a listing). The listing state (page size, cookie, flags, directory) and
// the pack buffer of handle lists are shared by the requests one browser
// builds: a browser belongs to one thread at a time.
class RepBrowser {
public:
    // Operation numbers.
    enum OpcodeE : std::uint32_t {
        eOpAccess = 3,
        eOpClose = 4,
        eOpGetFh = 10,
        eOpLookup = 15,
        eOpLookupParent = 16,
        eOpOpen = 18,
        eOpOpenAttr = 19,
        eOpPutFh = 22,
        eOpPutRootFh = 24,
        eOpReadDir = 26,
        eOpRestoreFh = 31,
        eOpSaveFh = 32,
        eOpMetadata = 40,
        eOpRead = 41,
        eOpHandleListMetadata = 42,
        eOpDirectoryPath = 43,
        eOpObjectName = 44
    };

    // Error numbers.
    enum ErrorE : std::uint32_t {
        eOk = 0,
        eNoEntry = 2,
        eIo = 5,
        eAccess = 13,
        eCrossDevice = 18,
        eNotDirectory = 20,
        eInvalid = 22,
        eStale = 70,
        eAlreadyConnected = 71,
        eNotConnected = 72,
        eBadHandle = 10001,
        eBadCookie = 10003,
        eNotSupported = 10004,
        eHandleExpired = 10014,
        eNoSavedHandle = 10030,
        eBadXdr = 10036
    };

    static inline QString const READER_NAME = QStringLiteral("RepositoryReader");
    static inline QString const READER_GROUP = QStringLiteral("Repository");
    static inline QString const CONNECT_REQUEST = QStringLiteral("RepositoryReaderConnectRequest");
    static inline QString const CONNECT_REPLY = QStringLiteral("RepositoryReaderConnectReply");
    static inline QString const OP_REQUEST = QStringLiteral("RepositoryReaderOpRequest");
    static inline QString const OP_REPLY = QStringLiteral("RepositoryReaderOpReply");
    static inline QString const DISCONNECT_POST = QStringLiteral("RepositoryReaderDisconnectPost");

    // A listed directory entry: its handle is invalid unless the listing
    // asked for handles, its record cleared unless it asked for metadata.
    struct EntryS {
        std::uint32_t muiType = 0;
        QString msName;
        FileHandle moHandle;
        RepMetadata moMetadata;
    };
    // One object of a handle list's answer.
    struct DescribedS {
        FileHandle moHandle;
        RepMetadata moMetadata;
    };

    // The reader of that machine; the local machine for an empty name.
    explicit RepBrowser(QString const& machine = QString());

    Quarn::MsgAddress const& address() const { return moAddress; }
    std::uint32_t lastError() const { return muiLastError; }

    // ---- Requests
    Quarn::Msg readyNoticePost() const;
    Quarn::Msg connectRequest() const;
    Quarn::Msg disconnectPost() const;
    Quarn::Msg openRequest(FileHandle const& handle) const;
    Quarn::Msg openRequest(FileHandle const& handle, FileHandle const& snapshot) const;
    Quarn::Msg openRequest(QStringList const& names, FileHandle const& snapshot) const;
    Quarn::Msg openWithMetadataRequest(FileHandle const& handle, FileHandle const& snapshot) const;
    Quarn::Msg openWithMetadataRequest(FileHandle const& handle) const;
    Quarn::Msg openWithMetadataRequest(QStringList const& names, FileHandle const& snapshot) const;
    Quarn::Msg metadataRequest(FileHandle const& handle, bool addSourceMachine) const;
    Quarn::Msg metadataRequest(FileHandle const& handle, FileHandle const& snapshot) const;
    Quarn::Msg metadataRequest(QStringList const& names, FileHandle const& snapshot, bool addSourceMachine) const;
    Quarn::Msg lookupRequest(FileHandle const& directory, QString const& name) const;
    Quarn::Msg lookupRequest(QStringList const& names, FileHandle const& snapshot) const;
    Quarn::Msg openStreamRequest(QString const& stream) const;
    Quarn::Msg openStreamRequest(QString const& stream, std::uint64_t offset, std::uint32_t size) const;
    Quarn::Msg readRequest(std::uint64_t offset, std::uint32_t size) const;
    Quarn::Msg closeRequest() const;
    // Each form starts a listing anew: the flags and the page size as
    // given, from the first entry. The forms with a snapshot or a path learn
    // the directory's handle from the reply.
    Quarn::Msg readDirRequest(FileHandle const& directory, bool withMetadata, bool withHandles, std::uint32_t count);
    Quarn::Msg readDirRequest(FileHandle const& directory, FileHandle const& snapshot, bool withMetadata,
                              bool withHandles, std::uint32_t count);
    Quarn::Msg readDirRequest(QStringList const& names, FileHandle const& snapshot, bool withMetadata,
                              bool withHandles, std::uint32_t count);
    // The next page of the listing, after its last complete entry.
    Quarn::Msg readDirNextRequest() const;
    Quarn::Msg directoryPathRequest(FileHandle const& snapshot, FileHandle const& handle) const;
    Quarn::Msg objectNameRequest(FileHandle const& snapshot, FileHandle const& directory,
                                 FileHandle const& handle) const;
    // The handles go as the message's raw data, packed in this browser's
    // buffer without a copy: send the message before the next handle list
    // request of this browser.
    Quarn::Msg metadataListRequest(QList<FileHandle> const& handles, FileHandle const& snapshot);

    // ---- Decoders
    bool connected(Quarn::Msg const& reply);
    bool open(Quarn::Msg const& reply);
    bool closed(Quarn::Msg const& reply);
    bool openWithMetadata(RepMetadata& metadata, Quarn::Msg const& reply);
    bool metadata(RepMetadata& metadata, Quarn::Msg const& reply);
    bool objectName(QString& name, Quarn::Msg const& reply);
    bool directoryPath(QString& path, Quarn::Msg const& reply);
    bool read(bool& end, boost::shared_ptr<Quarn::Buffer>& data, Quarn::Msg const& reply);
    // Appends the page's entries; more is true while the directory has
    // entries after them.
    bool readdir(bool& more, QList<EntryS>& entries, Quarn::Msg const& reply);
    bool metadataList(QList<DescribedS>& described, Quarn::Msg const& reply);

    // The listing state, for the caller's own checks.
    std::uint64_t cookie() const { return mulCookie; }
    FileHandle const& directory() const { return moDirectory; }

private:
    Quarn::Msg opRequest(Quarn::XmlList const& body) const;
    static void addOp(Quarn::XmlList& body, Quarn::XmlList const& op);
    static Quarn::XmlList op(std::uint32_t opcode);
    static Quarn::XmlList putFh(FileHandle const& handle);
    static Quarn::XmlList putFh(FileHandle const& handle, FileHandle const& snapshot);
    static Quarn::XmlList putRootFh(FileHandle const& snapshot);
    static void lookups(Quarn::XmlList& body, QStringList const& names);
    static Quarn::XmlList metadataOp(std::uint32_t type, bool addSourceMachine);
    Quarn::XmlList readDirOp() const;
    void startListing(FileHandle const& directory, bool withMetadata, bool withHandles, std::uint32_t count);

    // A reply of the op name whose "ReplyError" is 0; sets the error else.
    bool replyOk(Quarn::Msg const& reply);
    // The first "Op" of that opcode; false (error 10036 unless quiet) when
    // there is none.
    bool findOp(Quarn::XmlList& op, Quarn::Msg const& reply, std::uint32_t opcode, bool quiet = false);
    // An aligned record from the reply's raw data; false when it is missing
    // or does not decode.
    bool decodeMetadata(RepMetadata& metadata, Quarn::Msg const& reply);

    Quarn::MsgAddress moAddress;
    std::uint32_t muiLastError;
    std::uint32_t muiCount;
    std::uint64_t mulCookie;
    bool mbWithMetadata;
    bool mbWithHandles;
    FileHandle moDirectory;
    AlignedPackBuffer moPacker;
    AlignedUnpackBuffer moUnpacker;
};

#endif
