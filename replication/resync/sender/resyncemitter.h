#ifndef REPLICATION_RESYNC_SENDER_RESYNCEMITTER_H
#define REPLICATION_RESYNC_SENDER_RESYNCEMITTER_H

#include "replication/resync/fileio.h"
#include "replication/resync/linkdata.h"
#include "replication/resync/resyncrecord.h"
#include "replication/resync/searchtree.h"
#include "replication/resync/updaterequest.h"

#include "baselibrary/buffer.h"
#include "baselibrary/childmanager.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/log.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgpending.h"
#include "baselibrary/packbuffer.h"
#include "baselibrary/rawfile.h"
#include "baselibrary/sha1.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <functional>

class LogEntry;

namespace Quarn {
class PagedList;
}

// The sending end of one resynchronisation, partial resynchronisation or
// validation, run for the receiver that had this machine's hub start it (the
// parent context). It learns the active rule set from the distributor, has
// it mark the snapshot window in the capture log, takes the snapshot, reads
// the window for the paths in flux, scans the protected volumes and streams
// the numbered record stream; it answers each list of update requests with
// descriptions, digests and data, in the order of the lists alone.
//
// Everything runs on the process's one thread: message handlers run inside
// the session's waits and polled channel calls and may end the session by
// throwing ResyncAbort from there. Messages are taken only from the party
// that may send them: the parent for the request, channel and snapshot
// posts, the local distributor for its replies, bandwidth and monitor
// requests, the hub router for undeliverable traffic.
class ResyncEmitter : public Quarn::ChildManager {
public:
    enum ResultE : unsigned {
        eResultCompleted = 0,
        eResultInFlux = 1,
        eResultUnable = 2,
        eResultError = 3,
        eResultAborted = 4,
        eResultSourceShutdown = 5
    };

    static constexpr unsigned VERSION = 14;
    static constexpr unsigned READ_BUFFER_SIZE = 1048576;
    // Subscribers kept for the statistics feed; later ones are refused.
    static constexpr int MONITOR_IDS_MAX = 64;
    // The spaced attempts at the driver's next journal file.
    static constexpr int JOURNAL_ATTEMPTS = 30;
    static constexpr int JOURNAL_PAUSE_MS = 100;

    explicit ResyncEmitter(FileIOPtr const& fileIO);
    ~ResyncEmitter() override;

    // The whole session; returns when it has ended.
    void run();

    void checkState(bool& stateChanged, Quarn::MsgResult& result, Quarn::Msg const& message) override;

    // The statistics feed text for one subscriber (empty id or machine:
    // empty text).
    static QString feedText(QString const& id, QString const& machine, unsigned phase, bool validate, bool aborted,
                            unsigned status, QList<QPair<QString, QString>> const& values);
    // The chunk size of a stream's digests: 0 when none are made.
    static quint64 chunkSize(quint64 size, bool sendChunks);

private:
    using PagedListPtr = boost::shared_ptr<Quarn::PagedList>;

    // Session steps.
    void getActiveRuleSet();
    void readRequest();
    void waitForDistributor();
    void beginSnapshot(unsigned policy, unsigned uiNodeId);
    void initialiseSearchTree(QString const& rulesFile);
    void checkForData();
    void takeSnapshot();
    void scanFilterLog(Quarn::Msg const& reply);
    unsigned handleFilterLogMessage(QString const& location, LogEntry& entry);
    int readFilterLog(void* buffer, unsigned count);
    static int readFilterLogFunction(void* self, void* buffer, unsigned count);
    bool openJournal(QString const& path);
    void atSnapshot();
    void endSession();

    // Channels and records.
    void setupDatachannels();
    void sendData(void const* data, unsigned length);
    void sendPacked();
    void receiveData(void* data, unsigned length);
    void flushData();
    void sendRecordHeader();
    Quarn::PackBuffer& startRecord(unsigned type);
    void sendRecord(bool flush = false);
    void sendTypeRecord(unsigned type, bool flush);
    void sendEndOfData();
    void processPartialPathList();
    // Not readable: the announced bytes go as zeros.
    bool sendStreamBuffers(quint64 length, bool checksum, bool readable = true);
    void sendInFlux();
    quint64 readUpdateRequests(Quarn::PagedList& list);

    // Directory and file phases.
    void processDirectoryData(Quarn::PagedList& list);
    void processFileData(Quarn::PagedList& list);
    void processDirectories(Quarn::PagedList& list);
    void processFiles(Quarn::PagedList& list);
    void processRequestedDirectories(Quarn::PagedList& list);
    void processRequestedFiles(Quarn::PagedList& list);
    void sendRequestedDirectory(ResyncRecord const& record, UpdateRequest const& request);
    void sendRequestedFile(QString const& parentPath, ResyncRecord const& record, UpdateRequest const& request);
    void packSummary(ResyncRecord const& record, QString const& text);
    void packReplyHead(ResyncRecord const& record, unsigned action);
    SearchTree::VolumePath const* parentOf(quint64 parentId);
    // The source path of a directory or volume record as it goes on the wire.
    QString entryPath(ResyncRecord const& record);
    // The path below its volume's root that reads the entry: empty for a
    // volume's record, which stands for the root itself.
    QString relativePath(ResyncRecord const& record);
    void checkPending(bool always);
    void sendFileData(ResyncRecord const& record, QString const& path, UpdateRequest const& request);
    void getFileDataInfo(unsigned volumeIndex, QString const& path, unsigned recordType, unsigned action);
    bool checksumStream();
    void closeSparseStream(QList<StreamDetails>& streams, QList<ChecksumList>& segments, quint64 sparseEnd,
                           unsigned action);

    // Bandwidth, tick and feed.
    Quarn::MsgResult handleTick(Quarn::Msg const& message);
    Quarn::MsgResult handleBandwidthPost(Quarn::Msg const& message);
    Quarn::MsgResult handleUndeliverableData(Quarn::Msg const& message);
    Quarn::MsgResult handleMonitorRequest(Quarn::Msg const& message);
    void sendStatFeed();
    // Holds the session, messages handled, while the distributor has paused it.
    void waitWhilePaused();

    // Who a message is from.
    bool fromParent(Quarn::Msg const& message) const;
    bool fromDistributor(Quarn::Msg const& message) const;
    bool fromRouter(Quarn::Msg const& message) const;
    // Waits (no limit) for one message that accept takes; others of that
    // name are traced and dropped. Invalid when the wait ended without.
    Quarn::Msg waitFor(QString const& name, std::function<bool(Quarn::Msg const&)> const& accept);
    void addHandler(QString const& name, Quarn::MsgResult (ResyncEmitter::*handler)(Quarn::Msg const&));

    // System-log entries of the session: the text, the values before the
    // operation words, then the operation article and both machines.
    Quarn::Log* startLog(LogLevelE level, QString const& text);
    void logOperation(LogLevelE level, QString const& text);
    template <typename T>
    void logOperation(LogLevelE level, QString const& text, T const& first);
    void logPlain(LogLevelE level, QString const& text);
    [[noreturn]] void abort(QString const& text);
    void setOperation(QString const& type);

    Quarn::MachineName moDestinationMachine;
    Quarn::MachineName moSourceMachine;
    ChildPointer mpoDistributor;
    ChildPointer mpoReceiver;
    boost::shared_ptr<Quarn::MsgCondition> mpoDone;
    Quarn::Datachannel moSendChannel;
    unsigned muiMaxPayload;
    Quarn::Datachannel moReceiveChannel;
    Quarn::Buffer moReadBuffer;
    Quarn::Sha1 moStreamDigest;
    Quarn::Sha1 moChunkDigest;
    Quarn::Sha1 moSparseDigest;
    QList<Checksum> mtChunkList;
    StreamHeader moHeader;
    QString msType;
    QString msCookie;
    QSet<unsigned> moRuleIdSet;
    QSet<QString> mtInFluxPaths;
    QSet<QString> mtRenamedPaths;
    bool mbValidate;
    unsigned muiRuleSetId;
    bool mbBatchMode;
    QString msLogTag;
    QString msOperation;
    QString msOperationArticle;
    quint64 muiBytesSinceTick;
    quint64 muiBytesTransferred;
    FileIOPtr mpoFileIO;
    bool mbSendChunks;
    bool mbChecksumSparse;
    Quarn::Msg moSnapshotBeginReply;
    unsigned muiStatus;
    bool mbAborted;
    QSet<QString> mtMonitorIds;
    Quarn::MsgAddress moStatsAddress;
    quint64 muiProgressCount;
    quint64 muiProgressTotal;
    unsigned muiStatPhase;
    bool mbReportNetworkOut;
    bool mbCheckStateArmed;
    Quarn::MsgPending moPending;
    SearchTree moSearchTree;
    Quarn::Msg moRequest;
    unsigned muiFirstRule;
    boost::shared_ptr<LinkData> moLinkData;
    quint64 muiRecordNumber;
    Quarn::RawFile moLogFile;
    QStringList mtPartialPaths;
    Quarn::PackBuffer moRecord;
    bool mbPaused;
    QList<UpdateRequest::Entry> mtDefaultEntries;
    unsigned muiVersion;
    unsigned muiUiNodeId;
    Quarn::XmlList moRuleRanges;
    // The cached parent lookup of the file phases.
    quint64 muiCachedParent;
    SearchTree::VolumePath moCachedParent;
    bool mbCachedParent;
};

#endif
