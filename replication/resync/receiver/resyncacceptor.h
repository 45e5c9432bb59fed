#ifndef REPLICATION_RESYNC_RECEIVER_RESYNCACCEPTOR_H
#define REPLICATION_RESYNC_RECEIVER_RESYNCACCEPTOR_H

#include "replication/resync/fileio.h"
#include "replication/resync/linkdata.h"
#include "replication/resync/resyncchannel.h"
#include "replication/resync/resyncrecord.h"
#include "replication/resync/updaterequest.h"

#include "replication/common/resynctree.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/log.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/nottobackup.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <functional>
#include <memory>

namespace Quarn {
class PagedList;
}

// The receiving end of one resynchronisation, partial resynchronisation or
// validation. Built from the ResyncRequest its parent sent and from the
// destination's FileIO (the machine's own volumes in the resyncacceptor
// program, the store in the repository), it has the source machine's hub
// start the sender, agrees the rule set, compares the sender's descriptions
// with the destination, asks for exactly what differs and writes it (in a
// validation: counts and lists the differences), and always answers the
// parent with ResyncReply once run() was entered.
//
// Everything runs on the calling thread: message handlers run inside the
// session's waits and polled channel reads and end the session by throwing
// ResyncAbort from there. Each awaited message is taken only from the party
// that may send it (the parent, the sender, the local node manager, the
// local multiplexer); others are traced and dropped. Every path the sender
// names is checked to be made of plain components before the FileIO sees it,
// so nothing outside the target root is reached.
class ResyncAcceptor : public Quarn::ChildManager {
public:
    // The result of a session, sent as ResyncReply's Result.
    enum ResyncResultE : unsigned {
        eResyncResultCompleted = 0,
        eResyncResultInFlux = 1,
        eResyncResultUnable = 2,
        eResyncResultError = 3,
        eResyncResultAborted = 4,
        eResyncResultSourceShutdown = 5
    };

    // The ten kinds of validation difference, in the order of the summary.
    enum DifferenceE {
        eDirectoriesNotOnSource = 0,
        eDirectoriesNotOnDestination = 1,
        eDirectoriesInFlux = 2,
        eDirectoriesChanged = 3,
        eDirectoriesBlocked = 4,
        eFilesNotOnSource = 5,
        eFilesNotOnDestination = 6,
        eFilesInFlux = 7,
        eFilesChanged = 8,
        eFilesBlocked = 9,
        eDifferenceKinds = 10
    };

    static constexpr unsigned VERSION = 14;
    static constexpr quint64 SMALL_CHUNK = 1048576;
    static constexpr int FILE_LIST_MAX = 200;

    // request: the ResyncRequest, its source the parent's address; fileIO:
    // the destination, given the receiver role here.
    ResyncAcceptor(Quarn::Msg const& request, FileIOPtr const& fileIO);
    ~ResyncAcceptor() override;

    // The whole session; returns when the reply has been sent.
    void run();

    void checkState(bool& stateChanged, Quarn::MsgResult& result, Quarn::Msg const& message) override;

    // The result so far (the reply's Result once run() has returned).
    unsigned status() const { return muiStatus; }

    // A plain name from the sender: not empty, not "." or "..", without "/"
    // or NUL.
    static bool plainName(QString const& name);
    // A path from the sender: every component between separators plain
    // (empty components, as of a leading or trailing "/", are allowed).
    static bool plainPath(QString const& path);
    // The sender's context name for a store: empty without a store,
    // otherwise program + "-" + the store name less "repository-" or
    // "mirror-".
    static QString instanceName(QString const& program, QString const& storeName);
    // A result list grows by the name (and four-space indented details)
    // until it holds 200 lines, then takes one marker line and no more.
    static int addToFileList(QStringList& list, QString const& name, QStringList const& details);
    static QString fileListText(QStringList const& list);

private:
    struct DirectoryHashEntryS {
        FileStateE meState = eCheck;
        QString msPath;
    };
    using PagedListPtr = boost::shared_ptr<Quarn::PagedList>;
    using Accept = std::function<bool(Quarn::Msg const&)>;

    // Set-up.
    void prepare();
    void waitForPeerMachine();
    // Whether the hub knows the machine at the first hop of the source
    // route ("Unknown" is the multiplexer's state for one it does not).
    bool firstHopKnown();
    bool fromMultiplexer(Quarn::Msg const& message) const;
    [[noreturn]] void failUnknownPeer();
    unsigned startSender();
    void syncRules(unsigned ruleSetId);
    bool destinationIsEmpty(QString const& path);
    void handshake();
    void endSession();

    // Waits and sources.
    Quarn::Msg waitFor(QString const& name, Accept const& accept);
    bool fromParent(Quarn::Msg const& message) const;
    bool fromSender(Quarn::Msg const& message) const;
    bool fromRouter(Quarn::Msg const& message) const;
    void addHandler(QString const& name, Quarn::MsgResult (ResyncAcceptor::*handler)(Quarn::Msg const&));

    // Handlers.
    Quarn::MsgResult handleInternalTickPost(Quarn::Msg const& message);
    Quarn::MsgResult handleResyncStatusPost(Quarn::Msg const& message);
    Quarn::MsgResult handleMachineStatePost(Quarn::Msg const& message);
    Quarn::MsgResult handleUndeliverableMessagePost(Quarn::Msg const& message);
    Quarn::MsgResult handleUndeliverableDataPost(Quarn::Msg const& message);

    // Channel and records.
    void readChannel(void* data, unsigned length);
    void sendData(void const* data, unsigned length, bool flush);
    unsigned readRecord(QList<int> const& expected);
    void traceEntry();
    void checkName(QString const& name);
    void checkPath(QString const& path);

    // Segments.
    void processInFluxFiles();
    void processPartialPathList();
    void processDirectoryHash();
    void processDirectoryData();
    void processDirectories();
    void processRequestedDirectories();
    void processFileData();
    void processFiles();
    void processRequestedFiles();
    void processLinkData();
    void startDirectorySegment();
    void changeDirectory();
    QString directoryPath(FileStateE& state, quint64 id);
    void updateDirectoryHash();
    void processDirectoryRecord();
    void processFileRecord();

    // Entries.
    void decodeEntry(unsigned type);
    void prepareRequest();
    void saveRequest(Quarn::PagedList& list);
    void sendUpdateRequestList(Quarn::PagedList& list);
    void nextTargetEntry();
    bool mergeDirectory(bool handleExtra);
    bool mergeFile(bool handleExtra);
    void processScanDirectoryEntry(QString const& path);
    void processScanFileEntry();
    void processRemainingScanDirectories();
    void processRemainingScanFiles();
    void validateDirectoryEntry();
    void countDirectoryState();
    void validateFileEntry(QString const& path);
    void checkFileEnd(QString const& path);
    void checkDirectoryEnd();
    void addDifference(DifferenceE kind, QString const& name, bool withDetails);
    void optimize();

    // Data.
    void restoreStreamHeader();
    void restoreChunk(QString const& path);
    void processStreamEnd();
    void consumeEntryData();

    // Hard links.
    bool isLink();
    void linkRemoved();
    void processLinkRecord();

    // System log.
    Quarn::Log* startLog(LogLevelE level, QString const& text, QString const& tag = QString());
    void logOperation(LogLevelE level, QString const& text);
    void logPlain(LogLevelE level, QString const& text);
    void logSummary(LogLevelE level, QString const& text);
    [[noreturn]] void fail(QString const& text);

    Quarn::Msg moRequest;
    FileIOPtr mpoFileIO;
    QString msSourcePath;
    QString msTargetPath;
    QString msTargetDisplay;
    Quarn::MsgAddress moDistributor;
    ChildPointer mpoSender;
    ChildPointer mpoValidator;
    ChildPointer mpoParent;
    Quarn::MsgRoute moSourceRoute;
    Quarn::MachineName moSourceMachine;
    Quarn::MachineName moThisMachine;
    QByteArray moDataBuffer;
    QHash<quint64, DirectoryHashEntryS> mtDirectoryHash;
    Quarn::Datachannel moSendChannel;
    Quarn::Datachannel moReceiveChannel;
    std::unique_ptr<ResyncChannel> mpoIn;
    std::unique_ptr<ResyncChannel> mpoOut;
    std::unique_ptr<ResyncRecordReader> mpoReader;
    boost::shared_ptr<Quarn::MsgCondition> mpoDone;
    quint64 muiRequestCount;
    QString msType;
    QString msCookie;
    bool mbInitial;
    bool mbSyncKeepDestFiles;
    bool mbSyncToLatest;
    bool mbValidate;
    bool mbBatchMode;
    unsigned muiRecordType;
    QList<int> mtDirectoryRecordTypes;
    quint64 muiBytesTransferred;
    bool mbValidationEqual;
    quint64 matDifferenceCounts[eDifferenceKinds];
    QStringList matDifferenceLists[eDifferenceKinds];
    QString msLogTag;
    QString msOperation;
    QString msOperationArticle;
    quint64 muiChannelBytes;
    bool mbDiscardStreams;
    LinkData moLinkData;
    UpdateRequest moUpdateRequest;
    DirscanPtr mpoTargetScan;
    bool mbTargetDirectoryExists;
    bool mbKeepExisting;
    bool mbTargetScanComplete;
    QString msCurrentDirectory;
    Quarn::NotToBackup moNotToBackup;
    unsigned muiStatus;
    QString msStoreName;
    bool mbCheckStateArmed;
    bool mbOptimizeNetXfer;
    bool mbFastResync;
    unsigned muiReplayId;
    unsigned muiRuleSetId;
    unsigned muiUiNodeId;
    Quarn::XmlList mtSecurityOverride;
    Quarn::XmlList mtRuleRangeList;
    unsigned muiEntryForm;
    StreamHeader moStreamHeader;
    ResyncTreePtr mpoResyncTree;
    ResyncTreePtr mpoDirectoryTree;
    DirEntry moEntry;
    bool mbReportNetworkIn;
    bool mbSnapshotTaken;
    ResyncEndOfData moEnd;
    // A requested entry came in flux (outside a validation), or a link
    // could not be made: the session does not end as completed.
    bool mbRequestedInFlux;
    bool mbLinkFailed;
};

#endif
