#ifndef REPLICATION_DISTRIBUTOR_LOGGINGOPS_H
#define REPLICATION_DISTRIBUTOR_LOGGINGOPS_H

#include "replication/common/disstream.h"
#include "replication/distributor/memoryloglist.h"

#include "baselibrary/log.h"
#include "baselibrary/msg.h"
#include "baselibrary/threadcomms.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>

class LogEntry;

// The distributor's audit thread. The controller hands it every entry of a
// rule set that has logging streams; the thread keeps its own table of open
// files (most capture items name their file only by file id), turns each
// operation that a logging stream of this machine audits into a pending
// entry, one per (path, process, user) and verb, and every 10 seconds sends
// one "Audit" system-log entry for each pending entry that has waited more
// than a second. "track-suppression.cfg" suppresses entries by file-name
// pattern, process and user, and turns chosen renames into modifications of
// the rename target.
//
// Every table, list and cache here belongs to the thread that runs the
// object: no lock. The logging list is the only object shared with another
// thread, under its own mutex. mbProcessingLogs only guards against a nested
// call of handleGotLogs on the same thread. What the thread reaches outside
// itself (clock, flush timer, system log, account look-up, rule sets) goes
// through Hooks, whose empty members take the process's own services.
class LoggingOps {
public:
    static inline QString const GOT_LOGS = QStringLiteral("ControllerGotLogs");
    static inline QString const LOG_ITEMS = QStringLiteral("LogItems");
    static inline QString const SHUTDOWN = QStringLiteral("ControllerShutdown");
    static inline QString const SUPPRESSION_FILE = QStringLiteral("track-suppression.cfg");
    static inline QString const AUDIT_CATEGORY = QStringLiteral("Audit");
    static constexpr unsigned FLUSH_PERIOD = 10000;
    // The operation kind a logging stream names for blocked operations.
    static constexpr unsigned BLOCKED_OPERATIONS = 999;

    // One open file. As a key it compares by hash, path, process and user.
    struct OpenFileInfo {
        OpenFileInfo(QString const& path, QString const& process, QString const& user, bool dataAccess);
        bool operator==(OpenFileInfo const& other) const;

        QString path;
        QString process;
        QString user;
        bool dataAccess;
        std::size_t hash;
    };
    using OpenFileInfoPtr = boost::shared_ptr<OpenFileInfo>;

    // One pending audit entry.
    struct LogInfo {
        LogInfo(OpenFileInfo const& open, std::uint32_t opTime, std::uint32_t added);

        QString path;
        QString process;
        QString user;
        std::uint32_t opTime;
        QString action;
        std::uint32_t added;
        QString newPath;
    };
    using LogInfoPtr = boost::shared_ptr<LogInfo>;
    using PendingTable = QHash<OpenFileInfo, LogInfoPtr>;

    struct FromToPair {
        QRegularExpression from;
        QRegularExpression to;
    };

    struct Hooks {
        // Seconds since 1970-01-01 UTC; the system clock by default.
        std::function<std::uint32_t()> now;
        // Arms the next flush; Quarn::Timer by default.
        std::function<void(unsigned)> armTimer;
        // One system-log entry; the context's Quarn::Log by default, nothing
        // when the process has none.
        std::function<void(QString const& category, LogLevelE level, Quarn::Log::Attributes const& tags,
                           QString const& text, QStringList const& arguments)>
            systemLog;
        // The account name of a binary identifier in the "\\domain\name"
        // form, its "S-1-..." text when no account has it, empty when the
        // bytes are no identifier; SidToAccount by default.
        std::function<QString(QByteArray const& sid)> accountName;
        // The streams of a rule set listed under this machine; false when
        // the rule set does not load. DisRules by default.
        std::function<bool(unsigned ruleSet, QList<DisStreamPtr>& streams)> ruleSetStreams;
    };

    LoggingOps(QString const& name, boost::shared_ptr<MemoryLogList> const& list);
    LoggingOps(QString const& name, boost::shared_ptr<MemoryLogList> const& list, Hooks hooks);

    // The thread body.
    void operator()();

    Quarn::MsgResult handleGotLogs(Quarn::Msg const& msg);
    Quarn::MsgResult handleLogItems(Quarn::Msg const& msg);
    Quarn::MsgResult handleShutdown(Quarn::Msg const& msg);

    // Reads the suppression lists and rename pairs from the configuration
    // file, or from a list of its form.
    void loadSuppressions();
    void loadSuppressions(Quarn::XmlList const& config);

    void trackOpenFile(LogEntry const& entry);
    QString getUser(LogEntry const& entry);
    bool isSuppressed(QString const& path, QString const& process, QString const& user) const;
    bool logRenameAsModified(LogInfo const& info) const;
    void loadLoggingStreams(int ruleSet);
    void flushPending(PendingTable& table, std::uint32_t now);

    // The name of an operation kind, "Unknown" for a kind without one.
    static QString operationName(unsigned packetType);

    QHash<unsigned, OpenFileInfoPtr> const& openFiles() const { return mtOpenFiles; }
    int ruleSet() const { return miRuleSet; }
    int loggingStreamCount() const { return mtLoggingStreams.size(); }
    int pendingCount() const;
    int suppressedFilePatterns() const { return mtSuppressFiles.size(); }
    int renamePairs() const { return mtRenameAsModified.size(); }

private:
    void processEntry(LogEntry const& entry);
    void classify(LogEntry const& entry, OpenFileInfoPtr const& open, LogInfoPtr const& info);
    void send(Quarn::Log::Attributes const& tags, QString const& text, QStringList const& arguments) const;
    std::uint32_t now() const;

    Quarn::ThreadComms moComms;
    QHash<unsigned, OpenFileInfoPtr> mtOpenFiles;
    PendingTable mtCreatedLogs;
    PendingTable mtAccessedLogs;
    PendingTable mtModifiedLogs;
    PendingTable mtDeletedLogs;
    PendingTable mtRenamedLogs;
    PendingTable mtBlockedLogs;
    QHash<QString, QString> mtUserNames;
    int miRuleSet;
    QList<boost::shared_ptr<LoggingStream>> mtLoggingStreams;
    bool mbProcessingLogs;
    boost::shared_ptr<MemoryLogList> mpoLogList;
    OpenFileInfoPtr mpoPlaceholderFile;
    QList<QRegularExpression> mtSuppressFiles;
    QStringList mtSuppressProcesses;
    QStringList mtSuppressUsers;
    QList<FromToPair> mtRenameAsModified;
    Hooks moHooks;
};

std::size_t qHash(LoggingOps::OpenFileInfo const& key, std::size_t seed = 0);

#endif
