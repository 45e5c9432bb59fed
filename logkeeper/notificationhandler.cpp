#include "logkeeper/notificationhandler.h"

#include "logkeeper/logfields.h"
#include "logkeeper/logkeepermessages.h"
#include "logkeeper/notifierprocess.h"

#include "baselibrary/config.h"
#include "baselibrary/crashdump.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllistnested.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

#include <boost/thread/thread.hpp>

#define NOTIFY_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::Results;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const CRITERIA_LIST = QStringLiteral("CriteriaList");
QString const CRITERIA_NAME = QStringLiteral("CriteriaName");
QString const CRITERIA_VALUE = QStringLiteral("CriteriaValue");
QString const CRITERIA_DATA_TYPE = QStringLiteral("CriteriaDataType");
QString const CRITERIA_COMPARATOR = QStringLiteral("CriteriaComparator");
QString const ACTION = QStringLiteral("Action");
QString const NOTIFY = QStringLiteral("Notigy");
QString const IGNORE_FURTHER = QStringLiteral("IgnoreFurther");
QString const HANDLER_LIST = QStringLiteral("HandlerList");
QString const HANDLER_NAME = QStringLiteral("HandlerName");
QString const HANDLER_FILE_NAME = QStringLiteral("HandlerFileName");
QString const HANDLER_EXECUTABLE = QStringLiteral("HandlerExecutable");
QString const EXECUTABLE = QStringLiteral("UnixExecutable");
QString const HANDLER_ARGS = QStringLiteral("UnixHandlerArgs");
QString const HANDLER_ARG = QStringLiteral("HandlerArg");
QString const DETAIL_LIST = QStringLiteral("NotificationDetailList");
QString const DETAIL = QStringLiteral("NotificationDetail");
QString const DETAIL_FIELD_NAME = QStringLiteral("NotificationDetailFieldName");
QString const DETAIL_FIELD_VALUE = QStringLiteral("NotificationDetailFieldValue");

QString stringOf(XmlList const& list, QString const& name)
{
    QString value;
    list.get(value, name);
    return value;
}

// Reads one definition; absent codes read as 0 and absent flags as false, so
// a condition without its codes never holds and a bare action notifies nothing.
boost::shared_ptr<NotificationCriteria> readDefinition(XmlList const& definition)
{
    boost::shared_ptr<NotificationCriteria> const criteria(new NotificationCriteria);
    XmlList const conditions = Quarn::nestedXmlList(definition, CRITERIA_LIST);
    for (XmlListIterator it = conditions.first(); !it.isNull(); it.next()) {
        if (it.type() != XmlList::eTypeList)
            continue;
        XmlList const item = it.getXmlList();
        boost::shared_ptr<FieldData> const condition(new FieldData);
        condition->msFieldName = stringOf(item, CRITERIA_NAME);
        condition->moValue = stringOf(item, CRITERIA_VALUE);
        item.get(condition->muiDataType, CRITERIA_DATA_TYPE);
        item.get(condition->muiComparator, CRITERIA_COMPARATOR);
        criteria->mtCriteria.append(condition);
    }
    XmlList const action = Quarn::nestedXmlList(definition, ACTION);
    action.get(criteria->mbNotify, NOTIFY);
    action.get(criteria->mbIgnoreFurther, IGNORE_FURTHER);
    XmlList const handlers = Quarn::nestedXmlList(definition, HANDLER_LIST);
    for (XmlListIterator it = handlers.first(); !it.isNull(); it.next()) {
        if (it.type() != XmlList::eTypeList)
            continue;
        XmlList const item = it.getXmlList();
        criteria->mtHandlers.append(qMakePair(stringOf(item, HANDLER_NAME), stringOf(item, HANDLER_FILE_NAME)));
    }
    return criteria;
}

// The members of the first "Group" under "root" in one group file.
void readGroupFile(QString const& path, NodeGroups& groups)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        NOTIFY_TRACE(TraceNormal, << "Cannot read group file" << path);
        return;
    }
    QDomDocument document;
    if (!document.setContent(&file)) {
        NOTIFY_TRACE(TraceNormal, << "Group file does not parse" << path);
        return;
    }
    QDomElement const root = document.documentElement();
    QDomElement const group =
        root.tagName() == QLatin1String("root") ? root.firstChildElement(QStringLiteral("Group")) : QDomElement();
    QString const groupName = group.attribute(QStringLiteral("name"));
    if (group.isNull() || groupName.isEmpty())
        return;
    QDomNodeList const nodes = group.elementsByTagName(QStringLiteral("Node"));
    for (int i = 0; i < nodes.size(); ++i) {
        QString const member = nodes.at(i).toElement().attribute(QStringLiteral("name"));
        if (!member.isEmpty())
            groups.insert(groupName, member);
    }
}

// The handler's own failure records, and any other record of their
// category, never notify.
bool notificationRecord(Results::Result const& record)
{
    for (Results::Field const& field : record) {
        if (field.name() == LogFields::CATEGORY && field.value() == NotificationHandler::CATEGORY)
            return true;
    }
    return false;
}

} // namespace

NotificationHandler::NotificationHandler(QString const& name)
    : moComms(name), msConfigDirectory(handlerDirectory()), msName(name),
      meContextType(Quarn::Context::eContextAttached), muiTimeoutMilliseconds(DEFAULT_TIMEOUT_SECONDS * 1000)
{
    Quarn::Config settings;
    unsigned int seconds = 0;
    if (!Quarn::FixedPath::config().isEmpty() &&
        settings.load(Quarn::FixedPath::config() + QStringLiteral("/log.cfg"), QString()) &&
        settings.get(seconds, TIMEOUT_KEY) && seconds > 0)
        muiTimeoutMilliseconds = seconds * 1000;
}

NotificationHandler::~NotificationHandler() = default;

QString NotificationHandler::criteriaFile()
{
    return Quarn::FixedPath::db() + QStringLiteral("/saves/notification/notification.cfg");
}

QString NotificationHandler::groupDirectory()
{
    return Quarn::FixedPath::db() + QStringLiteral("/saves/ui/");
}

QString NotificationHandler::handlerDirectory()
{
    return Quarn::FixedPath::config() + QStringLiteral("/notification");
}

QString NotificationHandler::workDirectory(QString const& handlerFile)
{
    QString directory = Quarn::FixedPath::tmp() + QStringLiteral("/notifier/") + handlerFile;
    directory.chop(4);
    return directory;
}

bool NotificationHandler::plainName(QString const& name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") &&
           name != QLatin1String("..") && !name.contains(QChar(0));
}

Quarn::ChildManager::ChildPointer NotificationHandler::start(Quarn::ChildManager& owner,
                                                             boost::shared_ptr<NotificationHandler> const& handler)
{
    boost::shared_ptr<boost::thread> thread;
    try {
        thread.reset(new boost::thread([handler] { (*handler)(); }));
    } catch (boost::thread_resource_error const&) {
        NOTIFY_TRACE(TraceAlways, << "Failed to start thread" << handler->msName);
        return ChildPointer();
    }
    ChildPointer const child(new Child(thread, handler->msName, Child::eDoNotFreeze, Child::eShutdownOnExit));
    if (!owner.addChild(child) || !owner.waitForReady(child)) {
        NOTIFY_TRACE(TraceAlways, << "Notification handler did not become ready" << handler->msName);
        return ChildPointer();
    }
    return child;
}

void NotificationHandler::operator()()
{
    Quarn::CrashDump::Guard guard;
    {
        Quarn::Context context(meContextType, CONTEXT_FLAGS, msName, QString(), QString());
        if (context) {
            body();
            return;
        }
    }
    NOTIFY_TRACE(TraceAlways, << "Failed to create the notification handler's context");
    moComms.failed();
}

void NotificationHandler::body()
{
    // Its records go through the hub's logger like any other context's.
    if (!moComms.connect(Quarn::Log::eProxyUnchanged)) {
        NOTIFY_TRACE(TraceAlways, << "Failed to connect to the log keeper");
        return;
    }
    initialize(CMRunning, eDoNotHonorHubShutdown);
    addMsgHandler(LogKeeperMessages::INTERNAL_LIVE_LOG,
                  Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                      [this](Msg const& msg) { return handleLiveLog(msg); })));
    addMsgHandler(LogKeeperMessages::INTERNAL_CHANGE_NOTIFICATION_CRITERIA,
                  Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                      [this](Msg const& msg) { return handleChangeCriteria(msg); })));
    loadCriteria();
    loadGroups();
    ConditionDone done(*this);
    Msg::wait(done, -1);
    release();
    moComms.disconnect();
}

bool NotificationHandler::sentByLogKeeper(Msg const& msg) const
{
    Quarn::MsgAddress const& source = msg.source();
    return source.isValid() && (source == moComms.address() || source == Quarn::Context::address());
}

MsgResult NotificationHandler::handleLiveLog(Msg const& msg)
{
    if (!sentByLogKeeper(msg)) {
        NOTIFY_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    Results records;
    if (!msg.rawData() || !records.unpack(msg.rawData())) {
        NOTIFY_TRACE(TraceAlways, << "Failed to unpack message");
        return Quarn::eMsgResultHandled;
    }
    handleRecords(records);
    return Quarn::eMsgResultHandled;
}

MsgResult NotificationHandler::handleChangeCriteria(Msg const& msg)
{
    if (!sentByLogKeeper(msg)) {
        NOTIFY_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    mtCriteria.clear();
    if (!loadCriteria())
        NOTIFY_TRACE(TraceAlways, << "failed to load new notification conditions list");
    return Quarn::eMsgResultHandled;
}

bool NotificationHandler::loadCriteria()
{
    mtCriteria.clear();
    QString const path = criteriaFile();
    if (!QFileInfo(path).isFile()) {
        NOTIFY_TRACE(TraceAlways, << "no notification file exists to read");
        return false;
    }
    Quarn::Config file;
    if (!file.load(path, QString())) {
        NOTIFY_TRACE(TraceAlways, << "Cannot read the notification file" << path);
        return false;
    }
    for (XmlListIterator it = file.first(); !it.isNull(); it.next()) {
        if (it.type() == XmlList::eTypeList)
            mtCriteria.append(readDefinition(it.getXmlList()));
    }
    NOTIFY_TRACE(TraceNormal, << "Notification definitions" << static_cast<unsigned int>(mtCriteria.size()));
    return true;
}

void NotificationHandler::loadGroups()
{
    QDir const directory(groupDirectory());
    QStringList const files =
        directory.entryList(QStringList{QStringLiteral("*.res")}, QDir::Files | QDir::Readable, QDir::Name);
    for (QString const& file : files)
        readGroupFile(directory.filePath(file), mtGroups);
    NOTIFY_TRACE(TraceNormal, << "Node group members" << static_cast<unsigned int>(mtGroups.size()));
}

void NotificationHandler::handleRecords(Results const& records)
{
    for (Results::Result const& record : records) {
        if (notificationRecord(record))
            continue;
        for (boost::shared_ptr<NotificationCriteria> const& criteria : mtCriteria) {
            if (!criteria->matches(record, mtGroups))
                continue;
            notify(*criteria, record);
            if (criteria->mbIgnoreFurther)
                break;
        }
    }
}

void NotificationHandler::notify(NotificationCriteria const& criteria, Results::Result const& record)
{
    if (!criteria.mbNotify)
        return;
    XmlList details = Quarn::emptyXmlList();
    QString sequence;
    for (Results::Field const& field : record) {
        XmlList detail = Quarn::emptyXmlList();
        detail.set(DETAIL_FIELD_NAME, field.name(), XmlList::eSetCreate);
        detail.set(DETAIL_FIELD_VALUE, field.value(), XmlList::eSetCreate);
        details.set(DETAIL, detail, XmlList::eSetCreate);
        if (field.name() == LogFields::SEQUENCE_NUMBER)
            sequence = field.value();
    }
    for (QPair<QString, QString> const& handler : criteria.mtHandlers)
        runHandler(handler.first, handler.second, details, sequence);
}

void NotificationHandler::runHandler(QString const& handlerName, QString const& handlerFile,
                                     XmlList const& details, QString const& sequence)
{
    QStringList const nameValue{handlerName};
    QString const spawnFailure = QStringLiteral("Error spawning %1s notifier");
    if (!plainName(handlerFile) || !plainName(QFileInfo(workDirectory(handlerFile)).fileName())) {
        NOTIFY_TRACE(TraceAlways, << "Handler file name is not a plain file name" << handlerName);
        reportFailure(spawnFailure, nameValue);
        return;
    }
    Quarn::Config configuration;
    configuration.load(msConfigDirectory + QLatin1Char('/') + handlerFile, QString());
    QString const executable = stringOf(Quarn::nestedXmlList(configuration, HANDLER_EXECUTABLE), EXECUTABLE);
    QStringList arguments;
    XmlList const handlerArguments = Quarn::nestedXmlList(configuration, HANDLER_ARGS);
    for (XmlListIterator it = handlerArguments.first(); !it.isNull(); it.next()) {
        if (it.name() == HANDLER_ARG && it.type() == XmlList::eTypeString)
            arguments.append(it.getString());
    }

    QString const directory = workDirectory(handlerFile);
    if (!QDir().mkpath(directory))
        NOTIFY_TRACE(TraceAlways, << "Cannot create the notifier directory" << directory);
    // The log keeper numbers records with digits; a value with a "/" would
    // leave the work directory, so such a record's file has no number.
    QString const eventFile = directory + QStringLiteral("/event") +
                              (sequence.contains(QLatin1Char('/')) ? QString() : sequence) + QStringLiteral(".cfg");
    Quarn::Config event(eventFile, QString());
    if (!event.isValid())
        event.clear();
    event.set(DETAIL_LIST, details, XmlList::eSetModify);
    if (!event.save())
        NOTIFY_TRACE(TraceAlways, << "Cannot save the event file" << eventFile);
    // This thread is the event files' only writer, and a handler program
    // removes only the event file: the save's lock file would stay for good.
    QFile::remove(eventFile + QStringLiteral(".lock"));

    if (!plainName(executable)) {
        NOTIFY_TRACE(TraceAlways, << "error spawning nofier" << handlerName);
        reportFailure(spawnFailure, nameValue);
        return;
    }
    arguments.prepend(eventFile);
    NotifierProcess process(Quarn::FixedPath::home() + QStringLiteral("/bin/") + executable, arguments);
    NotifierProcess::OutcomeE const outcome = process.run(static_cast<int>(muiTimeoutMilliseconds));
    // A program stopped at the bound never removes its event file.
    if (outcome == NotifierProcess::eOutcomeTimedOut)
        QFile::remove(eventFile);
    QString failure;
    switch (outcome) {
    case NotifierProcess::eOutcomeNotStarted:
        NOTIFY_TRACE(TraceAlways, << "error spawning nofier" << handlerName);
        reportFailure(spawnFailure, nameValue);
        return;
    case NotifierProcess::eOutcomeStartError:
        NOTIFY_TRACE(TraceAlways, << "Error calling the NEH (" << process.errorCode() << ")");
        reportFailure(spawnFailure, nameValue);
        return;
    case NotifierProcess::eOutcomeReadFailed:
        failure = QStringLiteral("Failed to read from ") + handlerName + QStringLiteral(" notifier.");
        break;
    case NotifierProcess::eOutcomeTimedOut:
    case NotifierProcess::eOutcomeEnded:
        failure = QString::fromUtf8(process.output()).trimmed();
        failure.replace(QLatin1Char('\n'), QLatin1Char(' '));
        if (outcome == NotifierProcess::eOutcomeTimedOut) {
            QString const stopped =
                QStringLiteral("no end within %1 seconds, stopped").arg(muiTimeoutMilliseconds / 1000.0);
            failure = failure.isEmpty() ? stopped : failure + QStringLiteral("; ") + stopped;
        }
        break;
    }
    if (failure.isEmpty())
        return;
    NOTIFY_TRACE(TraceAlways, << handlerName + QStringLiteral(" notifier failed with the following error:")
                              << static_cast<unsigned int>(failure.size()) << "characters");
    reportFailure(QStringLiteral("%1s notifier failed. (%2s)"), QStringList{handlerName, failure});
}

void NotificationHandler::reportFailure(QString const& format, QStringList const& values) const
{
    if (mtReport) {
        mtReport(format, values);
        return;
    }
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr) {
        NOTIFY_TRACE(TraceAlways, << "No system log for the notifier failure");
        return;
    }
    log->initialiseMessage(CATEGORY, eLogLevelFailure, Quarn::Log::Attributes());
    *log << format;
    for (QString const& value : values)
        *log << value;
    log->sendMessage();
}
