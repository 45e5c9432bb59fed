#ifndef REPLICATION_MIRROR_MIRROR_H
#define REPLICATION_MIRROR_MIRROR_H

#include "replication/mirror/fileops.h"

#include "replication/common/datasink.h"
#include "replication/common/disstream.h"
#include "replication/common/logentry.h"
#include "replication/common/replicationsecurity.h"

#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/trace.h"

#include <QByteArray>
#include <QChar>
#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>

class MirrorPort;

// The data sink of one mirror stream: it keeps the mirror point (a tree on
// one of this machine's volumes) equal to the source's protected tree by
// having every replicated operation performed on it through the capture
// daemon's mirror port, so that nothing it does is captured again. It maps
// source paths to target paths (never outside the mirror point), keeps the
// files it has open in the open-handle table and, across restarts, in the
// open-file section of its state file, and runs the mirror's side of a
// resynchronisation through a "resyncacceptor" child.
//
// Everything runs on the sink's own thread; the port is the only thing the
// sinks of one process share (MirrorPort serialises it).
class Mirror : public DataSink {
public:
    enum HandleKindE { eHandleMirrored = 1, eHandleNotMirrored = 2, eHandlePlaceholder = 3 };
    // What logError did with one error.
    enum ErrorLogE { eErrorNotLogged = 0, eErrorLogged = 1, eErrorSuppressionNotice = 2, eErrorSuppressed = 3 };

    static constexpr std::uint32_t ERROR_LOG_LIMIT = 50;
    static constexpr std::uint32_t NO_FILE = 0xFFFFFFFFu;
    static inline QString const RECYCLE_BIN = QStringLiteral("Keldram-RecycleBin");
    static inline QString const SECURITY_REQUEST = QStringLiteral("ResyncSecurityRequest");
    static inline QString const SECURITY_REPLY = QStringLiteral("ResyncSecurityReply");
    static inline QString const VALIDATE_REQUEST = QStringLiteral("ReplayValidateRequest");
    static inline QString const VALIDATE_REPLY = QStringLiteral("ReplayValidateReply");

    // A link made to a file before its open reached the mirror: the
    // daemon's record of it, and the source name a resynchronisation takes
    // when the open never comes or fails.
    struct WaitingLinkS {
        QString msSource;
        LogEntryPtr mpoMessage;
    };

    // An open file of the mirror. A placeholder that a record of a file met
    // before the file's open was applied awaits that open: the open takes
    // the file id over, and the links that wait on the placeholder are made
    // once it is done.
    class Handle : public DataSink::OpenHandle {
    public:
        Handle(unsigned kind, MirrorPort* port, bool awaitsOpen = false);
        // Restored from the state file and opened again in the daemon.
        Handle(MirrorPort* port, QByteArray const& bytes, bool& ok);
        bool isValid() const override;
        FileOps& ops() const { return moOps; }
        bool awaitsOpen() const { return mbAwaitsOpen; }
        QList<WaitingLinkS>& waitingLinks() { return mtWaitingLinks; }

    private:
        mutable FileOps moOps;
        bool mbAwaitsOpen;
        QList<WaitingLinkS> mtWaitingLinks;
    };
    using HandlePtr = boost::shared_ptr<Handle>;

    // The port is MirrorPort::process() unless given (tests).
    Mirror(Quarn::MsgAddress const& ackAddress, QString const& name, ReplayStreamPtr const& stream,
           LogListPtr const& logList, ResyncTreePtr const& resyncTree, MirrorPort* port = nullptr);
    ~Mirror() override;

    // Whether path lies on a volume of this machine's volume table (the
    // table at volumeTablePath(), the installation's unless set).
    static bool onMirrorVolume(QString const& path);
    static QString volumeMountPoint(QString const& path);
    static void setVolumeTablePath(QString const& path);

    // ---- The data sink's operations
    void loadState() override;
    void saveState() override;
    bool load() override;
    bool processLog(LogEntry& entry) override;
    void sendAck(std::uint64_t sequence) override;
    void sendNak(std::uint64_t sequence) override;
    void closeAllFiles() override;
    bool requestResync(QString const& type, Quarn::MsgAddress const& requester) override;
    bool startResyncAcceptor(Quarn::MsgAddress& receiver, Quarn::XmlList const& parameters) override;
    bool targetIsEmpty() override;
    bool keepDestinationFiles() override;
    bool syncToLatest() override;
    // False while the capture daemon's mirror port cannot be reached (the
    // daemon stopped or ended): nothing can be performed then, so entries
    // are not taken and resynchronisations wait, asked for again after a
    // pause that doubles, until the port answers again.
    bool keepsChanges() const override;
    void run() override;
    bool retire() override;

    // ---- Path mapping and error logs
    // The target path of a source path, or false for a path outside the
    // source prefix or one that would leave the mirror point.
    bool mapPath(QString& target, QString const& source, ReplicationSecurity const** security = nullptr) const;
    ErrorLogE logError(QString const& message, QString const& detail);
    // The mirror point of an "AppendSourceMachine" stream: the node's name
    // (the machine name up to "@") below target; false when that name is
    // not one plain path component.
    static bool appendSourceNode(QString& target, QString const& machine);

    // The source prefix and separator of the stream's source machine.
    QString const& sourcePrefix() const { return msSourcePrefix; }
    QChar sourceSeparator() const { return mcSeparator; }
    QString const& targetPath() const { return moStateFile.target(); }
    std::uint64_t filterInstance() const { return mulFilterInstance; }
    ReplicationSecurity const& securityOverride() const { return moSecurityOverride; }
    bool uncleanEnd() const { return mbUncleanEnd; }
    // The name of the sink's resynchronisation receiver child.
    QString acceptorName() const;
    // The file that marks a run that has not ended cleanly.
    QString runningMarker() const;
    // Whether a "ResyncSecurityRequest" from source is answered: only the
    // sink's own receiver learns the override's descriptor.
    bool answersSecurityRequestFrom(Quarn::MsgAddress const& source) const;

protected:
    // ---- Appliers (one per record kind)
    bool opClose(LogEntry const& entry);
    bool opOnOpenFile(LogEntry const& entry, char const* label, TraceLevelE level, char const* ignoreText,
                      char const* failureMessage, char const* unopenedMessage);
    bool opCreateWin(LogEntry const& entry);
    bool opReOpenWin(LogEntry const& entry);
    bool opRenameWin(LogEntry const& entry, QString& partialPath);
    bool opLinkWin(LogEntry const& entry);
    bool opSetSecurityWin(LogEntry const& entry);
    bool opByPath(LogEntry const& entry, bool truncate);
    bool renameOut(LogEntry const& entry, unsigned fileId, Handle& handle);
    bool resyncRequestOfSource(LogEntry const& entry);

    // ---- Records for the daemon
    LogEntryPtr makeCreateLogMsg(LogRecord const& source, QString const& target);
    LogEntryPtr makeOpenLogMsg(LogRecord const& source, QString const& target);
    LogEntryPtr makeLinkLogMsg(LogRecord const& source, QString const& target);
    LogEntryPtr makeRenameLogMsg(LogRecord const& source, QString const& target);
    LogEntryPtr makeCloseLogMsg(LogRecord const& source, std::uint32_t fileId);
    // The recycle bin of the target's volume, made when missing; empty when
    // it cannot be had.
    QString recycleBin(QString const& target);
    // Makes a directory through the port (its missing parents first, from
    // the volume's mount point down); true when it exists afterwards.
    bool makeDirectories(QString const& path);
    bool makeOneDirectory(QString const& path);

    bool isExcluded(QString const& path, bool directory) const;
    // The handle of a file id; a miss leaves a placeholder that awaits the
    // file's open and answers null.
    HandlePtr fileOpsFor(unsigned fileId);
    void putHandle(unsigned fileId, HandlePtr const& handle);
    // The placeholder under a file id that awaits the file's open, or null.
    HandlePtr awaitingOpen(unsigned fileId);
    // The placeholder a file's open took over (null: none) ends: the links
    // that waited on it are made through opened, what the file id now
    // holds, or left to a partial resynchronisation when that is null or
    // not mirrored.
    void makeWaitingLinks(HandlePtr const& placeholder, HandlePtr const& opened);
    Quarn::MsgResult handleSecurityRequest(Quarn::Msg const& msg);
    // A validation of the mirror point asked for from the command line: it
    // runs through the resynchronisation receiver, whose address the reply
    // carries (the validation is over when that context ends).
    Quarn::MsgResult handleValidateRequest(Quarn::Msg const& msg);

    Quarn::MsgAddress moAckAddress;
    ReplicationSecurity moSecurityOverride;
    QByteArray mqPacking;
    std::uint64_t mulFilterInstance;
    MirrorPort* mpoPort;
    QString msSourcePrefix;
    QChar mcSeparator;
    bool mbUncleanEnd;
    bool mbUncleanTaken;
    std::uint64_t mulLastRecycleName;
    Quarn::MsgHandlerPointer mpoSecurityHandler;
    Quarn::MsgHandlerPointer mpoValidateHandler;
};

#endif
