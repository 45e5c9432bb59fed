#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_CLOUDRESTOREAGENT_CLOUDRESTOREAGENT_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_CLOUDRESTOREAGENT_CLOUDRESTOREAGENT_H

#include "replication/repository/restoreaccess.h"
#include "replication/repository/restorewriter.h"

#include "replication/common/repmetadata.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/log.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/threadcomms.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>

class Cloud;
class FileIOCloud;
class Session;

// The catalogue restore program's side of one restore job whose versions lie
// in a cloud location: it offers the restore receiver (the "client") a data
// channel, answers each batch by fetching every listed version's metadata
// and stream objects through the cloud file I/O, and writes them over the
// channel in the records of the repository's RestoreWriter, closing each
// batch with a finished record. It logs in to the cloud once, on the first
// item that needs it, and keeps that session for the job.
//
// Only messages from the client are heard. Each version is judged against
// the batch's "restore_user_id" from its stored "Security" stream. Every
// data record carries exactly the bytes its head announces: what the cloud
// does not deliver goes out as zeros and makes the file an error record, so
// the receiver stays in step. Each agent keeps its own path delimiter. All
// of it runs on the agent's own thread; the file number, status and failed
// item count cover the agent's life.
class CloudRestoreAgent : public Quarn::ChildManager {
public:
    class AgentError : public std::runtime_error {
    public:
        explicit AgentError(QString const& text) : std::runtime_error(text.toStdString()) {}
    };
    using ChannelError = RestoreWriter::ChannelError;

    static QString const THREAD_PREFIX;
    static constexpr unsigned CONTEXT_FLAGS = 5;
    static constexpr std::uint32_t STATUS_READY = 0;
    static constexpr std::uint32_t STATUS_ERRORS = 1;
    static constexpr std::uint32_t STATUS_FAILED = 8;
    static constexpr std::uint32_t STATUS_CANCELLED = 64;

    // One entry of a batch's restore_file_list.
    struct ItemS {
        std::uint32_t muiType = 0;
        std::uint32_t muiRestoreId = 0;
        QString msObjectText;
        // The decoded 32-byte id; empty when the text does not decode to
        // exactly 32 bytes.
        QByteArray mqObjectId;
        std::uint64_t mulSequence = 0;
        std::uint32_t muiFilterType = 0;
        QString msSnapshotText;
        QStringList mtPath;
        QString msRestoreIdentifier;
    };

    CloudRestoreAgent(QString const& name, Quarn::Msg const& request);
    ~CloudRestoreAgent() override;

    // Runs the agent on a thread of its own.
    static boost::shared_ptr<boost::thread> start(boost::shared_ptr<CloudRestoreAgent> const& agent);

    void operator()();
    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

    // The 32 bytes of a Base64 object id; empty unless it decodes to exactly
    // that many.
    static QByteArray decodeId(QString const& text);
    // The cloud folder of a version: store id, filter type, "version",
    // sequence and the canonical Base64 of the id, joined by "/" with no
    // empty component (the copy service writes it so); empty for an id that
    // is not 32 bytes.
    static QString versionPath(QByteArray const& id, std::uint64_t sequence, std::uint32_t filterType);

private:
    bool body();
    void addHandler(QString const& name, Quarn::MsgResult (CloudRestoreAgent::*handler)(Quarn::Msg const&));
    bool fromClient(Quarn::Msg const& msg) const;
    Quarn::MsgResult handleRestoreChannelReq(Quarn::Msg const& msg);
    Quarn::MsgResult handleRestoreBatchReq(Quarn::Msg const& msg);
    Quarn::MsgResult handleStopRestore(Quarn::Msg const& msg);
    void processBatch(Quarn::Msg const& msg);
    void processFile(Quarn::XmlList const& entry);
    ItemS readItem(Quarn::XmlList const& entry) const;
    bool connectToCloud();
    void restoreFile();
    void restoreStreams();
    bool mayRead(RepMetadata const& metadata);
    QString itemPath() const;
    void sendError(QString const& text, bool counted);
    void sendRestoreFinished();
    void log(LogLevelE level, QString const& text, Quarn::Log::Attributes const& tags = {}) const;

    Quarn::ThreadComms moParent;
    Quarn::Msg moRequest;
    bool mbMaster;
    Quarn::MsgAddress moClient;
    QString msCloudName;
    QString msApplicationName;
    std::uint32_t muiJobId;
    Quarn::XmlList moItemList;
    ItemS moItem;
    QString msDelimiter;
    QString msUserId;
    RestoreAccess moAccess;
    std::uint32_t muiFailedCount;
    Quarn::Datachannel moChannel;
    RestoreWriter moWriter;
    RepMetadata moMetadata;
    std::uint32_t muiStatus;
    bool mbFinished;
    bool mbClientGone;
    std::shared_ptr<Cloud> mpoCloud;
    std::shared_ptr<Session> mpoSession;
    std::shared_ptr<FileIOCloud> mpoFileIO;
    std::uint64_t mulFileNumber;
    std::shared_ptr<ConditionDone> mpoDone;
};

#endif
