#ifndef RESTORECLIENT_RESTOREACCEPTOR_RECEIVER_H
#define RESTORECLIENT_RESTOREACCEPTOR_RECEIVER_H

#include "restoreclient/restoreacceptor/restoreitem.h"
#include "restoreclient/restoreacceptor/restorerecord.h"

#include "replication/resync/fileio.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/lucenechildmanager.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/machinename.h"
#include "baselibrary/masterreachable.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/packbuffer.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <stdexcept>

// The engine of the restore acceptor: it takes a job's settings, sorts the
// items into stores (ascending location id), and works through the stores
// one at a time: rrReady to the director, the agent's MetaDataRestoreReply,
// the data channel, the batch request, and the batch's records, each of which
// it writes through the file layer (directories, files stream by stream,
// hard links, collisions settled by the job's collision mode). Every problem
// goes into one of four issue lists.
//
// A store either ends with its Finish record or is dropped (agent refusal,
// channel fault, malformed record, skip, silence); a dropped store's items
// that got no record are listed as failed with the reason. The job ends when
// all stores are done, on the director's shutdown or exit, or on a file
// error. Only the director (the parent) may send the settings and skip a
// store, besides the master's catalogue proxy for a skip (the master as
// this node's node manager names it); the agent's
// messages are taken only while they are awaited and only from the current
// store's machine. The restore runs for the identity the hub stamped on the
// settings; only an administrator's settings may name another
// ("rrUserId"), or none (the administrators). A destination that does not
// exist is made only where that identity could make it: the nearest existing
// directory above it must be one it may write into, and the levels made are
// its own. The destination is opened once, with no link followed on the way,
// and judged; the file layer reaches every target beneath that directory,
// for a user with that user's file-system identity, so the kernel judges
// each write. Every target lies under the destination (the file layer
// refuses anything else, and record paths outside the source map or with
// ".", ".." or empty components are failed items). No name is written twice
// in one job: a second item for a name is differentiated or skipped as for
// a file that cannot be overwritten, and reported.
//
// One thread: all handlers run inside the waits of the process's thread,
// also inside the polled reads of a batch, so nothing is locked.
class Receiver : public Quarn::LuceneChildManager {
public:
    // The key of one store; keys compare by location id alone.
    struct StoreKey {
        QString msMachine;
        std::uint32_t muiLocationId = 0;
        bool mbValid = false;

        explicit StoreKey(Quarn::XmlList const& entry);
        bool operator<(StoreKey const& other) const { return muiLocationId < other.muiLocationId; }
    };
    using ItemMap = std::map<std::uint32_t, RestoreItemPointer>;
    using StoreMap = std::map<StoreKey, ItemMap>;

    class ControllerError : public std::runtime_error {
    public:
        explicit ControllerError(char const* text) : std::runtime_error(text) {}
    };
    class AgentError : public std::runtime_error {
    public:
        explicit AgentError(char const* text) : std::runtime_error(text) {}
    };
    class ChannelError : public std::runtime_error {
    public:
        explicit ChannelError(QString const& text) : std::runtime_error(text.toStdString()) {}
    };
    // A skip of the store whose records are being read: it unwinds the
    // read, which then drops the store.
    class SkipError : public std::runtime_error {
    public:
        explicit SkipError(char const* text) : std::runtime_error(text) {}
    };

    // The director as a peer: its exit ends the job.
    class Controller : public Child {
    public:
        Controller(Receiver& receiver, Quarn::MsgAddress const& address);
        void state(State state) override;

    private:
        Receiver& moReceiver;
    };
    // The current store's agent as a peer.
    class Agent : public Child {
    public:
        Agent(Receiver& receiver, Quarn::MsgAddress const& address);
        void state(State state) override;

    private:
        Receiver& moReceiver;
    };

    enum PhaseE {
        eTalkingToController = 1,
        eWaitingForData = 2,
        eRestoringBatch = 3,
        eBatchDone = 4,
        eFinished = 5
    };
    enum IssueKindE { eIssueFailed = 1, eIssueSkipped = 2, eIssueCollided = 3, eIssueFailedLink = 4 };

    // Stop flags (bit combinations).
    static constexpr int STOP_RUNNING = 1;
    static constexpr int STOP_CANCELLED = 2;
    static constexpr int STOP_FILE_ERROR = 12;
    static constexpr int STOP_CONTROLLER = 0x14;
    static constexpr int STOP_DESTINATION = 68;
    static constexpr int STOP_SETTINGS = 76;
    static constexpr int STOP_SUCCESS = 0x80;

    // The identity a restore runs for when the settings name none.
    static QString const ADMINISTRATORS;

    using Issue = QPair<QString, QString>;
    using IssueList = QList<Issue>;

    Receiver(Quarn::MsgAddress const& director, boost::shared_ptr<FileIO> const& fileIO);
    ~Receiver() override;

    void addHandlers();
    void removeHandlers();
    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

    int stopFlags() const { return miStopFlags; }
    int phase() const { return meRestoreStatus; }
    IssueList const& issues(IssueKindE kind) const;
    std::uint64_t totalDone() const { return mulTotalDone; }
    QString const& userId() const { return msUserId; }

protected:
    bool commitAll() override = 0;
    virtual Quarn::MsgResult processSettings(Quarn::Msg const& msg) = 0;
    virtual void logCompletedMessage(std::uint64_t bytes, bool success, int errors, int warnings,
                                     QString const& store) = 0;
    virtual void logError(QString const& text, Quarn::MachineName const& machine) = 0;
    virtual Quarn::MsgResult processRestoreReply(Quarn::Msg const& msg);
    virtual bool extractSettings(Quarn::XmlList const& settings);
    virtual void sendProgressUpdate();
    // Closes the store's agent; the agent's address when the store failed
    // because of it, else an empty one.
    virtual Quarn::MsgAddress finishWithCurrentAgent(bool deletePartial);
    virtual void nextBatch();
    // Builds the stores' items from the settings ("rrItemList").
    virtual bool sortRestoreItems(Quarn::XmlList const& settings);
    // After the last store: the job has succeeded.
    virtual void finishedBatches();
    // Ends the job after a fault that stops it (a file error, the
    // director's end); the acceptor process ends with it.
    virtual void endJob() { shutdown(); }
    virtual void deleteTarget(QString const& path);
    // The request list for the current store's agent.
    virtual void createBatchFileList(Quarn::XmlList& list);
    // The agent's answer to the channel request: the store's records are
    // read and written until the store ends.
    virtual Quarn::MsgResult processRestoreChannelReply(Quarn::Msg const& msg);
    // Handles the record last read; false once the store has ended.
    virtual bool processRecord();
    // Called right after a file was opened for writing; false fails the item.
    virtual bool writeFileMetadata() { return true; }
    // Called before a file is closed; complete is true when every record of
    // it arrived and was written. False reports the item as failed.
    virtual bool preFileClose(bool complete, std::uint32_t restoreId)
    {
        (void)complete;
        (void)restoreId;
        return true;
    }
    // Every failed, skipped or unserved item of the current store, with its
    // restore id (0 when none is known).
    virtual void itemIssue(std::uint32_t restoreId, QString const& text, int kind)
    {
        (void)restoreId;
        (void)text;
        (void)kind;
    }

    // Adds one item to a store (made when new); its restore id is returned.
    std::uint32_t addRestoreItem(StoreKey const& key, Quarn::XmlList const& entry);
    // Forgets every store, item, issue and status of the last job, so that
    // the next settings start a new one.
    void resetJob();
    StoreMap::iterator currentStore() { return moCurrentStore; }
    bool agentConnected() const { return bool(mpoAgent); }
    RestoreItemPointer const& currentItem() const { return mpoCurrentItem; }
    RepMetadata const& currentMetadata() const { return moCurrentMetadata; }
    // True while the items of a store that was dropped are listed (its file
    // cut short included).
    bool abandoning() const { return mbAbandoning; }

    bool prepareDestination();
    bool requestNextBatch();
    void sendStopped();
    void reset(bool deletePartial);
    void abandonStore(QString const& reason);
    std::size_t itemCount() const;
    std::size_t storeCount() const { return mtStores.size(); }
    QString firstStoreMachine() const;
    QString const& destination() const { return msDestination; }
    Quarn::MsgAddress const& directorAddress() const;
    Quarn::XmlList progressBody() const;
    QString issueReport() const;
    unsigned agentTimeout() const { return muiAgentTimeout; }
    void setAgentTimeout(unsigned seconds) { muiAgentTimeout = seconds; }

    boost::shared_ptr<FileIO> mpoFileIO;
    int meRestoreStatus = eTalkingToController;
    int miStopFlags = STOP_RUNNING;
    StoreMap mtStores;
    StoreMap::iterator moCurrentStore;
    bool mbSingleStore = false;

private:
    void addHandler(QString const& name, Quarn::MsgResult (Receiver::*handler)(Quarn::Msg const&));
    Quarn::MsgResult handleSettings(Quarn::Msg const& msg);
    Quarn::MsgResult handleRestoreReply(Quarn::Msg const& msg);
    Quarn::MsgResult skipStore(Quarn::Msg const& msg);
    Quarn::MsgResult handleAgentTimer(Quarn::Msg const& msg);
    bool fromStoreMachine(Quarn::Msg const& msg) const;
    // Who the restore writes as: the administrators (anywhere), a user of
    // this machine (where its uid and groups may), or an identity that is
    // no user here (nowhere).
    enum WriterE { eWriterAdministrators, eWriterUser, eWriterNone };
    WriterE writer(unsigned& uid, unsigned& gid, QList<unsigned>& groups) const;
    void sendBatchRequest();
    void restoreBatches(Quarn::Msg const& msg);
    void readRecord();
    void discard(std::uint64_t count);
    void processData();
    bool processMetadata();
    void processLink();
    bool chooseTarget(QString const& path, bool fromRecord);
    bool chooseName();
    void openNewFile();
    bool createDir();
    void linkFile(QString const& existing);
    void recordFileIssue(QString const& text, int kind);
    void recordUnservedItems(QString const& reason);
    // A file cut short when its store is dropped: listed as failed, and
    // what was written of it deleted.
    void failUnfinishedFile();
    void restoreDirectoryTimes();
    QString displayPath() const;

    boost::shared_ptr<Controller> mpoController;
    boost::shared_ptr<Agent> mpoAgent;
    Quarn::MasterReachable moMasterReachable;
    QList<QPair<QString, Quarn::MsgHandlerPointer>> mtHandlers;
    RestoreRecord moRecord;
    QString msDestination;
    QString msSourceMap;
    // Who sent the settings (the hub's stamp) and whom the restore runs for.
    QString msRequester;
    QString msUserId;
    int miBaselines[4] = {0, 0, 0, 0};
    IssueList mtIssues[4];
    int miCollisionMode = 0;
    std::uint64_t mulTotalDone = 0;
    std::uint32_t muiRestoreIdCounter = 0;
    std::uint32_t muiJobId = 1;
    Quarn::Datachannel moChannel;
    std::uint64_t mulStoreDone = 0;
    // Raised whenever a store is left, so that a read loop can tell its
    // store was dropped under it.
    std::uint64_t mulStoreGeneration = 0;
    QSet<std::uint32_t> mtServedIds;
    unsigned muiAgentTimeout = 30;
    bool mbShutdownSeen = false;
    // The pending exits of the two peers, acted on once the child manager's
    // own handling of the exit is over (never from inside it).
    bool mbDirectorExited = false;
    bool mbAgentExited = false;
    Quarn::XmlList moBatchList;
    bool mbAbandoning = false;

    // The current object.
    bool mbFileIsOpen = false;
    TargetPathPointer mpoCurrentTarget;
    RestoreItemPointer mpoCurrentItem;
    std::uint64_t mulCurrentFileDone = 0;
    // The record head's object id of the current object's Metadata or Link
    // record: the agent numbers each object of a batch anew.
    std::uint64_t mulCurrentObjectId = 0;
    // The bytes of the current stream written so far.
    std::uint64_t mulCurrentStreamDone = 0;
    RepMetadata moCurrentMetadata;
    bool mbMetadataCurrent = false;
    StreamHeader moStreamHeader;
    bool mbLinked = false;
    QHash<std::uint64_t, QString> mtLinkMap;
    // The names files and links of this job were written to.
    QSet<QString> mtWrittenNames;
    // Directories written, whose times are set again once all below them
    // is; with the extended attributes each came with, which the file layer
    // applies again (all of them, or none) at every close of a directory.
    struct DirectoryTimeS {
        QString msPath;
        unsigned muiAttributes;
        unsigned muiCreationTime;
        unsigned muiWriteTime;
        QByteArray mqEa;
    };
    QList<DirectoryTimeS> mtDirectories;
    // The open directory's entry in mtDirectories, -1 when none is open.
    qsizetype miOpenDirectory = -1;
};

#endif
