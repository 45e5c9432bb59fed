#include "replication/distributor/loggingops.h"

#include "replication/common/disrules.h"
#include "replication/common/logentry.h"
#include "replication/common/securitywindows.h"

#include "filtertools/logrecord.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"

#include <QDateTime>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <utility>

#define LOGGINGOPS_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const UNKNOWN = QStringLiteral("Unknown");
QString const PLACEHOLDER = QStringLiteral("Dummy");
QString const EXPLORER = QStringLiteral("explorer");
QString const NETWORK_PROCESS = QStringLiteral("network");
QString const REPLICATION_CATEGORY = QStringLiteral("Replication");

QString const TEXT_BLOCKED = QStringLiteral("Operation '%1s' was blocked on file '%2s' for user %3s, process '%4s'");
QString const TEXT_BLOCKED_NETWORK =
    QStringLiteral("Operation '%1s' was blocked on file '%2s' for user %3s, via the network");
QString const TEXT_RENAME_MODIFIED = QStringLiteral("File '%1s' was modified by user '%2s' using process '%3s'");
QString const TEXT_RENAME_MODIFIED_NETWORK = QStringLiteral("File '%1s' was modified by user '%2s' via the network");
QString const TEXT_RENAMED = QStringLiteral("File '%1s' was %2s to '%3s' by user '%4s' using process '%5s'");
QString const TEXT_RENAMED_NETWORK = QStringLiteral("File '%1s' was %2s to '%3s' by user '%4s' via the network");
QString const TEXT_FILE = QStringLiteral("File '%1s' was %2s by user '%3s' using process '%4s'");
QString const TEXT_FILE_NETWORK = QStringLiteral("File '%1s' was %2s by user '%3s' via the network");
QString const TEXT_BAD_PATTERN = QStringLiteral("Ignored the pattern '%1s' of %2s: %3s");

// An access mask that only reads attributes, or only extended attributes.
constexpr std::uint32_t ACCESS_MASK_LOW = 0x1FF;
constexpr std::uint32_t READ_ATTRIBUTES_ONLY = 0x80;
constexpr std::uint32_t READ_EXTENDED_ATTRIBUTES_ONLY = 0x8;
// The information class of a volume query that audits nothing.
constexpr std::uint32_t VOLUME_INFO_SILENT_CLASS = 1;

QString processNameOf(LogEntry const& entry)
{
    LogRecord const* record = entry.record();
    return record != nullptr && record->processName != nullptr ? QString::fromUtf8(record->processName) : QString();
}

QString elements(QString const& path)
{
    QString copy = path;
    return copy.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

// The kinds a stream audits for a rule id; null when it applies to none.
QSet<unsigned> const* operationsForRule(LoggingStream const& stream, unsigned rule)
{
    if (stream.loggedOperations().isEmpty() || !stream.loggedRules().contains(rule))
        return nullptr;
    return &stream.loggedOperations();
}

bool isWriteByPath(unsigned kind)
{
    return kind == ePacketWritePathPosix || kind == ePacketWritePathWin;
}

// Compiles one administrator pattern; one that does not compile is reported
// and left out.
bool compile(QString const& pattern, QString const& where, QRegularExpression& expression,
             LoggingOps::Hooks const& hooks)
{
    expression = QRegularExpression(pattern);
    if (expression.isValid())
        return true;
    LOGGINGOPS_TRACE(TraceAlways, << "Invalid pattern" << pattern << "in" << where << expression.errorString());
    if (hooks.systemLog)
        hooks.systemLog(REPLICATION_CATEGORY, eLogLevelWarning, Quarn::Log::Attributes(), TEXT_BAD_PATTERN,
                        {pattern, LoggingOps::SUPPRESSION_FILE, expression.errorString()});
    return false;
}

} // namespace

// ---- Keys and pending entries ---------------------------------------------

LoggingOps::OpenFileInfo::OpenFileInfo(QString const& path_, QString const& process_, QString const& user_,
                                       bool dataAccess_)
    : path(path_), process(process_), user(user_), dataAccess(dataAccess_),
      hash(::qHash(user_) ^ ::qHash(process_) ^ ::qHash(path_))
{
}

bool LoggingOps::OpenFileInfo::operator==(OpenFileInfo const& other) const
{
    return hash == other.hash && path == other.path && process == other.process && user == other.user;
}

std::size_t qHash(LoggingOps::OpenFileInfo const& key, std::size_t seed)
{
    return key.hash ^ seed;
}

LoggingOps::LogInfo::LogInfo(OpenFileInfo const& open, std::uint32_t opTime_, std::uint32_t added_)
    : path(open.path.isEmpty() ? UNKNOWN : open.path), process(open.process),
      user(open.user.isEmpty() ? UNKNOWN : open.user), opTime(opTime_), action(UNKNOWN), added(added_),
      newPath(UNKNOWN)
{
}

// ---- Construction and the thread ------------------------------------------

LoggingOps::LoggingOps(QString const& name, boost::shared_ptr<MemoryLogList> const& list)
    : LoggingOps(name, list, Hooks())
{
}

LoggingOps::LoggingOps(QString const& name, boost::shared_ptr<MemoryLogList> const& list, Hooks hooks)
    : moComms(name), miRuleSet(0), mbProcessingLogs(false), mpoLogList(list),
      mpoPlaceholderFile(boost::make_shared<OpenFileInfo>(PLACEHOLDER, PLACEHOLDER, PLACEHOLDER, true)),
      moHooks(std::move(hooks))
{
    if (!moHooks.now)
        moHooks.now = [] { return static_cast<std::uint32_t>(QDateTime::currentSecsSinceEpoch()); };
    if (!moHooks.armTimer)
        moHooks.armTimer = [](unsigned period) { Quarn::Timer::set(LOG_ITEMS, period, QString()); };
    if (!moHooks.systemLog) {
        moHooks.systemLog = [](QString const& category, LogLevelE level, Quarn::Log::Attributes const& tags,
                               QString const& text, QStringList const& arguments) {
            Quarn::Log* const log = Quarn::Context::logging();
            if (log == nullptr)
                return;
            log->initialiseMessage(category, level, tags) << text;
            for (QString const& argument : arguments)
                *log << argument;
            log->sendMessage();
        };
    }
    if (!moHooks.accountName) {
        moHooks.accountName = [](QByteArray const& sid) {
            return SidToAccount(sid.constData(), sid.size()).name();
        };
    }
    if (!moHooks.ruleSetStreams) {
        moHooks.ruleSetStreams = [](unsigned ruleSet, QList<DisStreamPtr>& streams) {
            DisRules const rules(ruleSet);
            if (!rules.isValid())
                return false;
            streams = rules.streamList(Quarn::Context::machineName());
            return true;
        };
    }
}

void LoggingOps::operator()()
{
    Quarn::Context context(Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, moComms.name(),
                           QString(), QString());
    if (!context) {
        LOGGINGOPS_TRACE(TraceAlways, << "Context is invalid");
        moComms.failed();
        return;
    }
    loadSuppressions();
    Quarn::MsgHandlerPointer const gotLogs(
        new Quarn::MsgHandlerFunction([this](Quarn::Msg const& msg) { return handleGotLogs(msg); }));
    Quarn::MsgHandlerPointer const logItems(
        new Quarn::MsgHandlerFunction([this](Quarn::Msg const& msg) { return handleLogItems(msg); }));
    Quarn::MsgHandlerPointer const shutdown(
        new Quarn::MsgHandlerFunction([this](Quarn::Msg const& msg) { return handleShutdown(msg); }));
    Quarn::Msg::addHandler(GOT_LOGS, gotLogs);
    Quarn::Msg::addHandler(LOG_ITEMS, logItems);
    Quarn::Msg::addHandler(SHUTDOWN, shutdown);
    LOGGINGOPS_TRACE(TraceNormal, << "Connect back to parent now we are up");
    if (moComms.connect(Quarn::Log::eProxyThroughParent)) {
        moHooks.armTimer(FLUSH_PERIOD);
        // A hub that has gone ends the thread as a shut-down does: every
        // further wait would fail at once.
        Quarn::MsgResult result = Quarn::eMsgResultOk;
        while (result != Quarn::eMsgResultExit && result != Quarn::eMsgResultIpcError)
            result = Quarn::Msg::wait(-1);
        Quarn::Timer::cancel(LOG_ITEMS);
        moComms.disconnect();
    }
    Quarn::Msg::removeHandler(GOT_LOGS, gotLogs);
    Quarn::Msg::removeHandler(LOG_ITEMS, logItems);
    Quarn::Msg::removeHandler(SHUTDOWN, shutdown);
    LOGGINGOPS_TRACE(TraceNormal, << "Time for dis-logops to go");
}

Quarn::MsgResult LoggingOps::handleShutdown(Quarn::Msg const&)
{
    LOGGINGOPS_TRACE(TraceNormal, << "handle shutdown");
    return Quarn::eMsgResultExit;
}

// ---- Suppressions ---------------------------------------------------------

void LoggingOps::loadSuppressions()
{
    Quarn::ConfigLocal const config(SUPPRESSION_FILE);
    loadSuppressions(config);
}

void LoggingOps::loadSuppressions(Quarn::XmlList const& config)
{
    Quarn::XmlList list;
    if (config.get(list, QStringLiteral("SuppressFiles"))) {
        for (Quarn::XmlListIterator item = list.first(); !item.isNull(); item.next()) {
            QString value;
            if (item.name() != QLatin1String("File") || !list.get(value, item))
                continue;
            QRegularExpression expression;
            if (compile(value, QStringLiteral("SuppressFiles"), expression, moHooks))
                mtSuppressFiles.append(expression);
        }
    }
    auto strings = [&config](QString const& listName, QString const& itemName, QStringList& out) {
        Quarn::XmlList names;
        if (!config.get(names, listName))
            return;
        for (Quarn::XmlListIterator item = names.first(); !item.isNull(); item.next()) {
            QString value;
            if (item.name() == itemName && names.get(value, item))
                out.append(value);
        }
    };
    strings(QStringLiteral("SuppressProcesses"), QStringLiteral("Process"), mtSuppressProcesses);
    strings(QStringLiteral("SuppressUsers"), QStringLiteral("User"), mtSuppressUsers);
    if (config.get(list, QStringLiteral("RenameAsModified"))) {
        for (Quarn::XmlListIterator item = list.first(); !item.isNull(); item.next()) {
            Quarn::XmlList pair;
            if (item.name() != QLatin1String("FromToPair") || !list.get(pair, item))
                continue;
            QString from;
            QString to;
            if (!pair.get(from, QStringLiteral("From")) || !pair.get(to, QStringLiteral("To")))
                continue;
            FromToPair rule;
            if (compile(from, QStringLiteral("RenameAsModified"), rule.from, moHooks) &&
                compile(to, QStringLiteral("RenameAsModified"), rule.to, moHooks))
                mtRenameAsModified.append(rule);
        }
    }
    LOGGINGOPS_TRACE(TraceNormal, << "Suppress" << mtSuppressFiles.size() << "file patterns,"
                                  << mtSuppressProcesses.size() << "processes," << mtSuppressUsers.size()
                                  << "users;" << mtRenameAsModified.size() << "rename pairs");
}

bool LoggingOps::isSuppressed(QString const& path, QString const& process, QString const& user) const
{
    if (!path.isEmpty() && !mtSuppressFiles.isEmpty()) {
        int separator = path.lastIndexOf(QLatin1Char('\\'));
        if (separator < 0)
            separator = path.lastIndexOf(QLatin1Char('/'));
        if (separator >= 0) {
            QString const name = path.mid(separator + 1);
            for (QRegularExpression const& pattern : mtSuppressFiles) {
                if (pattern.match(name).hasMatch()) {
                    LOGGINGOPS_TRACE(TraceVerbose, << "Suppress file" << path);
                    return true;
                }
            }
        }
    }
    if (!process.isEmpty() && mtSuppressProcesses.contains(process))
        return true;
    return !user.isEmpty() && mtSuppressUsers.contains(user);
}

bool LoggingOps::logRenameAsModified(LogInfo const& info) const
{
    for (FromToPair const& pair : mtRenameAsModified) {
        if (pair.from.match(info.path).hasMatch() && pair.to.match(info.newPath).hasMatch()) {
            LOGGINGOPS_TRACE(TraceVerbose, << "Log as modified" << info.path << info.newPath);
            return true;
        }
    }
    return false;
}

// ---- Entries --------------------------------------------------------------

Quarn::MsgResult LoggingOps::handleGotLogs(Quarn::Msg const&)
{
    if (mbProcessingLogs) {
        LOGGINGOPS_TRACE(TraceNormal, << "Ignore GotLogs, processing them already");
        return Quarn::eMsgResultHandled;
    }
    mbProcessingLogs = true;
    LogListEntry item;
    while (mpoLogList && mpoLogList->take(item)) {
        if (item.mpoDisLogEntry)
            processEntry(item.mpoDisLogEntry->logEntry());
        item = LogListEntry();
    }
    mbProcessingLogs = false;
    LOGGINGOPS_TRACE(TraceVerbose, << "Finished processing logs");
    return Quarn::eMsgResultHandled;
}

void LoggingOps::processEntry(LogEntry const& entry)
{
    LogRecord const* const record = entry.record();
    if (record == nullptr)
        return;
    trackOpenFile(entry);
    if (static_cast<int>(record->ruleSet) != miRuleSet)
        loadLoggingStreams(static_cast<int>(record->ruleSet));
    QList<unsigned> const rules = entry.rules();
    unsigned const kind = record->packetType;
    for (boost::shared_ptr<LoggingStream> const& stream : mtLoggingStreams) {
        for (unsigned rule : rules) {
            QSet<unsigned> const* const operations = operationsForRule(*stream, rule);
            if (operations == nullptr)
                continue;
            // Write-by-path items carry their own path and no file id: they
            // wait under the placeholder key.
            OpenFileInfoPtr open;
            if (isWriteByPath(kind)) {
                QString const path = entry.path();
                if (!path.isEmpty())
                    open = boost::make_shared<OpenFileInfo>(path, processNameOf(entry), getUser(entry), true);
            } else {
                open = mtOpenFiles.value(entry.fileId());
            }
            if (!open) {
                LOGGINGOPS_TRACE(TraceVerbose, << "Got an op for an unopened file" << entry.fileId());
                continue;
            }
            LogInfoPtr const info = boost::make_shared<LogInfo>(*open, record->time, now());
            if ((record->flags & LOG_FLAG_BLOCKED) != 0) {
                if (operations->contains(BLOCKED_OPERATIONS)) {
                    info->action = operationName(kind);
                    mtBlockedLogs.insert(*open, info);
                }
                continue;
            }
            if (operations->contains(kind))
                classify(entry, open, info);
        }
    }
}

void LoggingOps::classify(LogEntry const& entry, OpenFileInfoPtr const& open, LogInfoPtr const& info)
{
    LogRecord const* const record = entry.record();
    unsigned const kind = record->packetType;
    QString const process = processNameOf(entry);
    switch (kind) {
    case ePacketRead:
        if (process != EXPLORER) {
            info->action = QStringLiteral("accessed");
            mtAccessedLogs.insert(*open, info);
        }
        return;
    case ePacketWrite:
        info->action = QStringLiteral("modified");
        mtModifiedLogs.insert(*open, info);
        return;
    case ePacketCreatePosix:
    case ePacketCreateWin:
        if (!open->dataAccess)
            return;
        if (entry.createFoundExisting()) {
            if (process != EXPLORER && process != NETWORK_PROCESS && !process.isEmpty()) {
                info->action = QStringLiteral("accessed");
                mtAccessedLogs.insert(*open, info);
            }
            return;
        }
        info->action = QStringLiteral("created");
        mtCreatedLogs.insert(*open, info);
        return;
    case ePacketRenamePosix:
    case ePacketRenameWin:
        info->action = QStringLiteral("renamed");
        info->newPath = entry.renameTarget();
        mtRenamedLogs.insert(*open, info);
        return;
    case ePacketUnlinkPosix:
    case ePacketUnlinkWin:
        info->action = QStringLiteral("deleted");
        mtDeletedLogs.insert(*open, info);
        return;
    case ePacketWritePathPosix:
    case ePacketWritePathWin:
        info->action = QStringLiteral("modified");
        mtModifiedLogs.insert(*mpoPlaceholderFile, info);
        return;
    case ePacketGetVolumeInfoWin:
        if (record->item.wordWin.word != VOLUME_INFO_SILENT_CLASS) {
            info->action = QStringLiteral("accessed");
            mtAccessedLogs.insert(*open, info);
        }
        return;
    case ePacketOpenPosix:
    case ePacketSetEaPosix:
    case ePacketGetEaPosix:
    case ePacketRemoveEaPosix:
    case ePacketSetAttrPosix:
    case ePacketGetAttrPosix:
    case ePacketTruncatePosix:
    case ePacketSetEaWin:
    case ePacketGetEaWin:
    case ePacketSetAttrWin:
    case ePacketGetAttrWin:
    case ePacketSetQuotaWin:
    case ePacketGetQuotaWin:
    case ePacketSetSecurityWin:
    case ePacketGetSecurityWin:
    case ePacketSetVolumeInfoWin:
    case ePacketSetFsctlWin:
    case ePacketGetFsctlWin:
    case ePacketTruncateWin:
        return;
    default:
        LOGGINGOPS_TRACE(TraceNormal, << "Can't log operation" << kind);
        return;
    }
}

void LoggingOps::trackOpenFile(LogEntry const& entry)
{
    unsigned const kind = entry.packetType();
    bool dataAccess = true;
    if (kind == ePacketCreateWin) {
        QString const path = entry.path();
        if (path.count(QLatin1Char(':')) >= 2) {
            LOGGINGOPS_TRACE(TraceVerbose, << "Ignore open to non data stream" << path);
            return;
        }
        std::uint32_t const access = entry.createAccess() & ACCESS_MASK_LOW;
        dataAccess = access != READ_ATTRIBUTES_ONLY && access != READ_EXTENDED_ATTRIBUTES_ONLY;
    } else if (kind == ePacketClose) {
        unsigned const fileId = entry.fileId();
        if (fileId != 0) {
            LOGGINGOPS_TRACE(TraceVerbose, << "remove from open file hash" << fileId);
            mtOpenFiles.remove(fileId);
        }
        return;
    } else if (kind != ePacketOpenPosix) {
        return;
    }
    unsigned const fileId = entry.fileId();
    QString const path = entry.path();
    QString const process = processNameOf(entry);
    QString const user = getUser(entry);
    if (fileId != 0 && !path.isEmpty()) {
        LOGGINGOPS_TRACE(TraceVerbose, << "insert into open file hash" << fileId << path);
        mtOpenFiles.insert(fileId, boost::make_shared<OpenFileInfo>(path, process, user, dataAccess));
    }
}

QString LoggingOps::getUser(LogEntry const& entry)
{
    LogRecord const* const record = entry.record();
    if (record == nullptr || record->packetType != ePacketCreateWin)
        return UNKNOWN;
    LogBuffer const& buffer = record->item.createWin.userSid;
    QByteArray const sid = buffer.data != nullptr ? QByteArray(buffer.data, static_cast<int>(buffer.length))
                                                  : QByteArray();
    QString const key = sidToString(sid.constData(), sid.size());
    auto const cached = mtUserNames.constFind(key);
    if (cached != mtUserNames.constEnd())
        return cached.value();
    LOGGINGOPS_TRACE(TraceVerbose, << "User not found in hash" << key);
    QString const name = moHooks.accountName(sid);
    if (!name.isEmpty())
        mtUserNames.insert(key, name);
    return name;
}

void LoggingOps::loadLoggingStreams(int ruleSet)
{
    miRuleSet = ruleSet;
    mtLoggingStreams.clear();
    QList<DisStreamPtr> streams;
    if (!moHooks.ruleSetStreams(static_cast<unsigned>(ruleSet), streams)) {
        LOGGINGOPS_TRACE(TraceAlways, << "Failed to load rules" << ruleSet);
        return;
    }
    for (DisStreamPtr const& stream : streams) {
        if (!stream || stream->type() != DisStream::eLogging)
            continue;
        boost::shared_ptr<LoggingStream> const logging = boost::dynamic_pointer_cast<LoggingStream>(stream);
        if (!logging)
            continue;
        LOGGINGOPS_TRACE(TraceNormal, << "Found logging stream" << stream->name());
        mtLoggingStreams.append(logging);
    }
}

// ---- Flushing -------------------------------------------------------------

Quarn::MsgResult LoggingOps::handleLogItems(Quarn::Msg const&)
{
    std::uint32_t const current = now();
    flushPending(mtCreatedLogs, current);
    flushPending(mtAccessedLogs, current);
    flushPending(mtModifiedLogs, current);
    flushPending(mtRenamedLogs, current);
    flushPending(mtDeletedLogs, current);
    flushPending(mtBlockedLogs, current);
    moHooks.armTimer(FLUSH_PERIOD);
    return Quarn::eMsgResultHandled;
}

void LoggingOps::flushPending(PendingTable& table, std::uint32_t current)
{
    bool const blocked = &table == &mtBlockedLogs;
    bool const renames = &table == &mtRenamedLogs;
    for (auto it = table.begin(); it != table.end();) {
        LogInfo const& info = *it.value();
        if (!(info.added + 1u < current)) {
            ++it;
            continue;
        }
        bool const suppressed = isSuppressed(info.path, info.process, info.user);
        bool const viaNetwork = info.process.isEmpty();
        QString const process = viaNetwork ? QStringLiteral("Network") : info.process;
        auto tagsFor = [&](QString const& action, QString const& path) {
            Quarn::Log::Attributes tags;
            Quarn::Log::addTagToList(tags, QStringLiteral("AuditUserName"), info.user);
            Quarn::Log::addTagToList(tags, QStringLiteral("AuditOpTime"), QString::number(info.opTime));
            Quarn::Log::addTagToList(tags, QStringLiteral("AuditUserAction"), action);
            Quarn::Log::addTagToList(tags, QStringLiteral("AuditFileLocation"), path);
            Quarn::Log::addTagToList(tags, QStringLiteral("AuditFileLocationElements"), elements(path));
            Quarn::Log::addTagToList(tags, QStringLiteral("AuditProcess"), process);
            return tags;
        };
        auto withProcess = [&](QStringList arguments) {
            if (!viaNetwork)
                arguments.append(info.process);
            return arguments;
        };
        if (blocked) {
            if (!suppressed)
                send(tagsFor(info.action + QStringLiteral(" (Blocked)"), info.path),
                     viaNetwork ? TEXT_BLOCKED_NETWORK : TEXT_BLOCKED,
                     withProcess({info.action, info.path, info.user}));
        } else if (renames) {
            if (info.newPath.startsWith(QLatin1Char(':'))) {
                // A stream rename: nothing to report.
            } else if (logRenameAsModified(info)) {
                if (!isSuppressed(info.newPath, QString(), QString()))
                    send(tagsFor(QStringLiteral("modified"), info.newPath),
                         viaNetwork ? TEXT_RENAME_MODIFIED_NETWORK : TEXT_RENAME_MODIFIED,
                         withProcess({info.newPath, info.user}));
            } else if (!suppressed && !isSuppressed(info.newPath, QString(), QString())) {
                Quarn::Log::Attributes tags = tagsFor(info.action, info.path);
                Quarn::Log::addTagToList(tags, QStringLiteral("AuditNewFileLocation"), info.newPath);
                Quarn::Log::addTagToList(tags, QStringLiteral("AuditNewFileLocationElements"), elements(info.newPath));
                send(tags, viaNetwork ? TEXT_RENAMED_NETWORK : TEXT_RENAMED,
                     withProcess({info.path, info.action, info.newPath, info.user}));
            }
        } else if (!suppressed) {
            send(tagsFor(info.action, info.path), viaNetwork ? TEXT_FILE_NETWORK : TEXT_FILE,
                 withProcess({info.path, info.action, info.user}));
        }
        it = table.erase(it);
    }
}

void LoggingOps::send(Quarn::Log::Attributes const& tags, QString const& text, QStringList const& arguments) const
{
    moHooks.systemLog(AUDIT_CATEGORY, eLogLevelNotice, tags, text, arguments);
}

std::uint32_t LoggingOps::now() const
{
    return moHooks.now();
}

int LoggingOps::pendingCount() const
{
    return mtCreatedLogs.size() + mtAccessedLogs.size() + mtModifiedLogs.size() + mtDeletedLogs.size() +
           mtRenamedLogs.size() + mtBlockedLogs.size();
}

// ---- Operation names ------------------------------------------------------

QString LoggingOps::operationName(unsigned packetType)
{
    switch (packetType) {
    case 100:
        return QStringLiteral("close");
    case 101:
        return QStringLiteral("read");
    case 102:
    case 214:
    case 317:
        return QStringLiteral("write");
    case 200:
    case 300:
        return QStringLiteral("create");
    case 201:
        return QStringLiteral("open");
    case 202:
        return QStringLiteral("make dir");
    case 203:
        return QStringLiteral("make node");
    case 204:
    case 301:
        return QStringLiteral("rename");
    case 205:
    case 302:
        return QStringLiteral("symbolic link");
    case 206:
        return QStringLiteral("remove dir");
    case 207:
    case 303:
        return QStringLiteral("set extended attributes");
    case 208:
    case 304:
        return QStringLiteral("get extended attributes");
    case 209:
        return QStringLiteral("remove extended attributes");
    case 210:
    case 305:
        return QStringLiteral("set attributes");
    case 211:
    case 306:
        return QStringLiteral("get attributes");
    case 212:
    case 307:
        return QStringLiteral("link");
    case 213:
    case 308:
        return QStringLiteral("delete");
    case 215:
    case 318:
        return QStringLiteral("truncate");
    case 309:
        return QStringLiteral("set quota");
    case 310:
        return QStringLiteral("get quota");
    case 311:
        return QStringLiteral("set security");
    case 312:
        return QStringLiteral("get security");
    case 313:
        return QStringLiteral("set volume information");
    case 314:
        return QStringLiteral("get volume information");
    case 315:
        return QStringLiteral("set fsctl");
    case 316:
        return QStringLiteral("get fsctl");
    default:
        return UNKNOWN;
    }
}
