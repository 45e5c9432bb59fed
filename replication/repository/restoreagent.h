#ifndef REPLICATION_REPOSITORY_RESTOREAGENT_H
#define REPLICATION_REPOSITORY_RESTOREAGENT_H

#include "replication/repository/managerthread.h"
#include "replication/repository/restoreaccess.h"
#include "replication/repository/restoresource.h"
#include "replication/repository/restorewriter.h"

#include "replication/common/filehandle.h"
#include "replication/common/repmetadata.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/pagedlist.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <stdexcept>

// The repository's side of one restore job, started by the manager for the
// catalogue restore program's "RepositoryRestorePost". It offers the restore
// receiver a data channel, answers each batch request by writing, over that
// channel, the records of every listed object (and, for a directory, of the
// tree below it, breadth first, a hard-linked object once), closes each batch
// with a finished record, and ends when the receiver stops it, when the
// receiver's process exits, or when a fault ends the thread.
//
// Only requests from the receiver are heard. The restore runs for the
// batch's "restore_user_id": an object that identity may not read (judged
// from its "Security" stream) is an error record. The agent only reads the
// stores. Everything runs on its own thread; the data channel waits on the
// agent's own child manager, so a stop or the receiver's exit is seen while
// a batch is sending. The status and the error count cover the agent's life.
class RestoreAgent : public Manager::Thread, public Quarn::ChildManager {
public:
    // One object to restore.
    class AgentItem {
    public:
        enum TypeE : std::uint32_t { eInvalid = 0, eVersion = 1, eSnapshotObject = 2 };

        AgentItem() = default;
        explicit AgentItem(Quarn::XmlList const& item);
        AgentItem(std::uint32_t objectType, std::uint64_t objectId, QStringList const& path);

        // The separator shared by all items ("/" until a batch sets it).
        static void delimiter(QString const& separator);
        static QString const& separator();

        std::uint32_t type() const { return muiType; }
        std::uint32_t objectType() const { return muiObjectType; }
        std::uint64_t objectId() const { return mulObjectId; }
        std::uint64_t storeId() const { return mulStoreId; }
        QStringList const& pathList() const { return mtPath; }
        QString path() const;
        QString const& restoreIdentifier() const { return msRestoreIdentifier; }
        QString toString() const;

    private:
        std::uint32_t muiType = 0;
        std::uint32_t muiObjectType = 0;
        std::uint64_t mulObjectId = 0;
        std::uint64_t mulStoreId = 0;
        QStringList mtPath;
        QString msRestoreIdentifier;
    };

    class AgentError : public std::runtime_error {
    public:
        explicit AgentError(QString const& text) : std::runtime_error(text.toStdString()) {}
    };
    using ChannelError = RestoreWriter::ChannelError;

    static constexpr unsigned CONTEXT_FLAGS = 5;
    static constexpr unsigned PAGE_SIZE = 4096;
    // Status values of a finished record.
    static constexpr std::uint32_t STATUS_ERRORS = 1;
    static constexpr std::uint32_t STATUS_FAILED = 8;
    static constexpr std::uint32_t STATUS_CANCELLED = 64;

    RestoreAgent(boost::shared_ptr<Manager> const& manager, QString const& name, Quarn::Msg const& request);
    ~RestoreAgent() override;

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

protected:
    void threadMain() override;

private:
    void addHandler(QString const& name, Quarn::MsgResult (RestoreAgent::*handler)(Quarn::Msg const&));
    Quarn::MsgResult handleRestoreChannel(Quarn::Msg const& msg);
    Quarn::MsgResult handleBatchRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleStopRestore(Quarn::Msg const& msg);
    bool fromReceiver(Quarn::Msg const& msg) const;
    void processBatch(Quarn::Msg const& msg);
    void processItem(Quarn::XmlList const& item);
    bool validSnapshot();
    bool openStore(std::uint64_t storeId);
    void releaseObject();
    void sendError(QString const& error, bool counted);
    void sendRestoreFinished();
    void log(LogLevelE level, QString const& text) const;

    // Records of the current object and the tree walk.
    bool openObject();
    void restoreStreams();
    // The "Reparse" stream of the current node, in its backup form.
    bool sendReparseStream(std::uint64_t size);
    bool restoreItem();
    bool scanObject();
    bool nextDirectoryEntry();
    bool addPathRecord();
    bool findLink();
    void resetWalk();

    Quarn::Msg moRequest;
    bool mbMaster;
    Quarn::MsgAddress moReceiver;
    Quarn::PagedList moPathRecords;
    std::uint32_t muiPendingPathRecords;
    std::uint64_t mulPathReadPosition;
    std::uint32_t muiJobId;
    bool mbAborted;
    Quarn::XmlList moFileList;
    QString msUserId;
    RestoreAccess moAccess;
    FileHandle moSnapshotId;
    QString msPreviousSnapshot;
    QString msSnapshotText;
    std::uint32_t muiRestoreId;
    QStringList mtCurrentPath;
    AgentItem moItem;
    std::uint32_t muiErrorCount;
    Quarn::Datachannel moChannel;
    RestoreWriter moWriter;
    RepMetadata moMetadata;
    bool mbFinished;
    RestoreSource::StorePointer mpoStore;
    RestoreSource::NodePointer mpoNode;
    RestoreSource::NodePointer mpoDirectory;
    std::uint32_t muiStatus;
    std::uint64_t mulObjectSequence;
    std::uint64_t mulDirectoryOffset;
    std::uint32_t muiPagesLeft;
    std::uint32_t muiBytesLeft;
    char macPage[PAGE_SIZE];
    unsigned muiEntryPosition;
    QHash<QPair<std::uint64_t, std::uint64_t>, std::uint64_t> mtLinks;
    std::uint64_t mulLinkedSequence;
};

#endif
