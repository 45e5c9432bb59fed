#include "scheduler/schedulelist.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/msghandler.h"
#include "baselibrary/spawn.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"
#include "scheduler/scheduleclock.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>

#define SCHEDULER_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

namespace {

QString const NODE_WARDEN = QStringLiteral("NodeWarden");
QString const TIMER = QStringLiteral("SchedulerTimer");
QString const SCHEDULER = QStringLiteral("Scheduler");
QString const DISPLAY_FORMAT = QStringLiteral("hh:mm:ss ddd MMMM d yyyy");

QString shown(QDateTime const& when) { return when.isValid() ? when.toString(DISPLAY_FORMAT) : QStringLiteral("(none)"); }

void stateLog(LogProcessStateE state)
{
    if (Quarn::Log* const log = Quarn::Context::logging())
        log->initialiseStateLogging(SCHEDULER, SCHEDULER, state).sendMessage();
}

Quarn::XmlList readRules(QString const& directory, QString const& name, bool& readable)
{
    Quarn::Config file;
    readable = file.load(directory + name, QString());
    return file;
}

// "4 Hours": count and unit, split at spaces; anything else is no objective.
RepeatUnitE recoveryPointObjective(QString const& text, unsigned int& count)
{
    QStringList const parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    count = 0;
    if (parts.size() != 2)
        return eRepeatNone;
    bool ok = false;
    count = parts[0].toUInt(&ok);
    if (!ok)
        count = 0;
    return repeatUnitFromName(parts[1]);
}

void addPolicyNames(Quarn::XmlList const& policies, QStringList& names)
{
    for (Quarn::XmlListIterator item = policies.first(); !item.isNull(); item.next()) {
        if (item.name() != QLatin1String("Policy") || item.type() != Quarn::XmlList::eTypeString)
            continue;
        QString const name = item.getString();
        if (name.isEmpty() || names.contains(name))
            continue;
        SCHEDULER_TRACE(TraceVerbose, << "Node implements" << name);
        names.append(name);
    }
}

} // namespace

ScheduleList::ScheduleList() : moConfig(QStringLiteral("scheduler.cfg"))
{
    moConfig.get(muiMaxWaitSeconds, QStringLiteral("MaxWaitSeconds"));
    // 0 would make every wait 0 ms and look at the list again and again.
    if (muiMaxWaitSeconds == 0)
        muiMaxWaitSeconds = DEFAULT_MAX_WAIT_SECONDS;
    muiMaxWaitDays = maxWaitDays(muiMaxWaitSeconds);
}

ScheduleList::~ScheduleList() = default;

void ScheduleList::run()
{
    stateLog(eLogProcessStarted);
    initialize(CMRunning, eHonorHubShutdown);
    mpoMaster = std::make_unique<Quarn::MasterReachable>(
        Quarn::MasterReachable::Callback(new boost::function<void()>([] {})));
    auto bind = [this](Quarn::MsgResult (ScheduleList::*member)(Quarn::Msg const&)) {
        return Quarn::MsgHandlerPointer(
            new Quarn::MsgHandlerFunction([this, member](Quarn::Msg const& msg) { return (this->*member)(msg); }));
    };
    addMsgHandler(QStringLiteral("NodeMgrNotifyRulesIdPost"), bind(&ScheduleList::handleNotifyRulesId));
    addMsgHandler(TIMER, bind(&ScheduleList::handleSchedulerTimer));
    addMsgHandler(QStringLiteral("SchedulerManualTriggerRequest"), bind(&ScheduleList::handleManualTrigger));
    addMsgHandler(QStringLiteral("SchedulerListManualTriggersRequest"), bind(&ScheduleList::handleListManualTriggers));
    contextReady();
    Quarn::Msg(Quarn::MsgAddress(NODE_WARDEN, NODE_WARDEN), QStringLiteral("NodeMgrRegisterNotifyRulesIdPost"),
               Quarn::XmlList())
        .send(true);
    ConditionDone done(*this);
    Quarn::Msg::wait(done, -1);
    mpoMaster.reset();
    release();
    stateLog(eLogProcessShutdown);
}

bool ScheduleList::isLocalNodeManager(Quarn::MsgAddress const& source, Quarn::MachineName const& self)
{
    return source.name() == NODE_WARDEN && source.group() == NODE_WARDEN &&
           source.type() != Quarn::eAddressAttachedRouted && source.type() != Quarn::eAddressHubLink &&
           (source.type() == Quarn::eAddressLocal || source.machine() == self);
}

bool ScheduleList::isThisNodeOrMaster(Quarn::MsgAddress const& source, Quarn::MachineName const& self,
                                      Quarn::MachineName const& master)
{
    if (source.type() == Quarn::eAddressLocal)
        return true;
    if (source.type() == Quarn::eAddressHubLink || source.type() == Quarn::eAddressInvalid)
        return false;
    if (source.type() != Quarn::eAddressAttachedRouted && source.machine() == self)
        return true;
    return !master.fullName().isEmpty() && source.machine() == master;
}

bool ScheduleList::fromLocalNodeManager(Quarn::Msg const& msg) const
{
    bool const local = isLocalNodeManager(msg.source(), Quarn::Context::machineName());
    if (!local)
        SCHEDULER_TRACE(TraceAlways, << "Ignore" << msg.name() << "from" << msg.source().machine().fullName());
    return local;
}

bool ScheduleList::fromThisNodeOrMaster(Quarn::Msg const& msg) const
{
    Quarn::MachineName const master = mpoMaster ? mpoMaster->master() : Quarn::MachineName();
    if (isThisNodeOrMaster(msg.source(), Quarn::Context::machineName(), master))
        return true;
    SCHEDULER_TRACE(TraceAlways, << "Refuse" << msg.name() << "from" << msg.source().machine().fullName()
                                 << ": neither this node nor its master");
    return false;
}

void ScheduleList::sortSchedules() { std::stable_sort(mtSchedules.begin(), mtSchedules.end()); }

void ScheduleList::armTimer(unsigned int milliseconds)
{
    msTimerCookie = QString::number(QRandomGenerator::system()->generate64(), 16);
    Quarn::Timer::set(TIMER, milliseconds, msTimerCookie);
}

Quarn::MsgResult ScheduleList::handleNotifyRulesId(Quarn::Msg const& msg)
{
    if (!fromLocalNodeManager(msg))
        return Quarn::eMsgResultHandled;
    SCHEDULER_TRACE(TraceTesting, << "Received rules set notify message:\n" << msg.body());
    unsigned int const id = msg.get(QStringLiteral("RulesId"), 0u);
    Quarn::Timer::cancel(TIMER);
    msTimerCookie.clear();
    mtSchedules.clear();
    muiRuleSetId = id;
    if (id != 0) {
        SCHEDULER_TRACE(TraceVerbose, << "Load new rule set" << id);
        reload(id);
    } else {
        SCHEDULER_TRACE(TraceVerbose, << "Node deactivated. Cleared schedule list");
    }
    armTimer(1);
    return Quarn::eMsgResultHandled;
}

void ScheduleList::reload(unsigned int ruleSetId)
{
    SCHEDULER_TRACE(TraceDebug, << "IN:" << "ScheduleList::reload" << "reload uiRuleSet =" << ruleSetId);
    mtSchedules.clear();
    muiRuleSetId = ruleSetId;
    QString const directory = Quarn::FixedPath::rules(ruleSetId) + QLatin1Char('/');
    QStringList policies;
    bool readable = false;
    Quarn::XmlList const dispatcher = readRules(directory, QStringLiteral("dispatcherrules.cfg"), readable);
    if (!readable) {
        SCHEDULER_TRACE(TraceVerbose, << "Failed to open the dispatcher rules");
    } else if (dispatcher.isEmpty()) {
        SCHEDULER_TRACE(TraceVerbose, << "No dispatcher rules");
    } else {
        for (Quarn::XmlListIterator stream = dispatcher.first(); !stream.isNull(); stream.next()) {
            if ((stream.name() != QLatin1String("ReplicationStream") && stream.name() != QLatin1String("SnapshotStream")) ||
                stream.type() != Quarn::XmlList::eTypeList)
                continue;
            Quarn::XmlList const body = stream.getXmlList();
            Quarn::XmlList local;
            if (body.get(local, QStringLiteral("Policies")))
                addPolicyNames(local, policies);
            Quarn::XmlList remote;
            if (body.get(remote, QStringLiteral("RemotePolicies"))) {
                SCHEDULER_TRACE(TraceDebug, << "Reading" << remote.size() << "nodes...");
                for (Quarn::XmlListIterator node = remote.first(); !node.isNull(); node.next()) {
                    Quarn::XmlList entry, names;
                    if (node.type() == Quarn::XmlList::eTypeList)
                        entry = node.getXmlList();
                    if (entry.get(names, QStringLiteral("Policies")))
                        addPolicyNames(names, policies);
                    else
                        SCHEDULER_TRACE(TraceAlways, << "Failed to find policies for remote node!");
                }
            } else {
                SCHEDULER_TRACE(TraceDebug, << "No remote file system info found");
            }
        }
    }
    SCHEDULER_TRACE(TraceTesting, << "dispatcherrules.cfg contains streams containing"
                                  << static_cast<int>(policies.size()) << "policies");
    if (!policies.isEmpty()) {
        Quarn::XmlList const rules = readRules(directory, QStringLiteral("policyrules.cfg"), readable);
        if (!readable) {
            SCHEDULER_TRACE(TraceVerbose, << "Failed to open the policy rules");
        } else if (rules.isEmpty()) {
            SCHEDULER_TRACE(TraceVerbose, << "No policy rules");
        } else {
            for (Quarn::XmlListIterator item = rules.first(); !item.isNull(); item.next()) {
                if (item.name() != QLatin1String("Policy") || item.type() != Quarn::XmlList::eTypeList)
                    continue;
                Quarn::XmlList const policy = item.getXmlList();
                QString name;
                if (policy.get(name, QStringLiteral("Policy")) && policies.contains(name)) {
                    SCHEDULER_TRACE(TraceTesting, << "Parse policy" << name);
                    parsePolicy(policy);
                }
            }
        }
    }
    sortSchedules();
    SCHEDULER_TRACE(TraceDebug, << "OUT:" << "ScheduleList::reload" << "reload uiRuleSet =" << ruleSetId);
}

void ScheduleList::parsePolicy(Quarn::XmlList const& policy)
{
    QString policyName;
    unsigned int firstRule = 0;
    if (!policy.get(policyName, QStringLiteral("Policy")) || !policy.get(firstRule, QStringLiteral("FirstRule"))) {
        SCHEDULER_TRACE(TraceVerbose, << "Attempt to parse policy with no name or rule id");
        return;
    }
    QString mode;
    policy.get(mode, QStringLiteral("Mode"));
    for (Quarn::XmlListIterator item = policy.first(); !item.isNull(); item.next()) {
        QString const kind = item.name();
        bool const snapshot = kind == QLatin1String("LocalSnapshot");
        if (item.type() != Quarn::XmlList::eTypeList ||
            (!snapshot && kind != QLatin1String("Backup") && kind != QLatin1String("Cdp")))
            continue;
        Quarn::XmlList const operation = item.getXmlList();
        Quarn::XmlList target;
        if (snapshot) {
            target.set(QStringLiteral("SchedulerTriggerService"), false, Quarn::XmlList::eSetModify);
            target.set(QStringLiteral("SchedulerTriggerProcess"), QStringLiteral("snaprules.exe"),
                       Quarn::XmlList::eSetModify);
            target.set(QStringLiteral("SchedulerTriggerType"), QStringLiteral("Snapshot event"),
                       Quarn::XmlList::eSetModify);
        } else {
            target.set(QStringLiteral("SchedulerTriggerService"), true, Quarn::XmlList::eSetModify);
            target.set(QStringLiteral("SchedulerTriggerProcess"), QStringLiteral("Distributor"),
                       Quarn::XmlList::eSetModify);
            target.set(QStringLiteral("SchedulerTriggerGroup"), QStringLiteral("Distributor"),
                       Quarn::XmlList::eSetModify);
            target.set(QStringLiteral("SchedulerTriggerType"), QStringLiteral("Backup event"),
                       Quarn::XmlList::eSetModify);
        }
        QString operationName, objective, file;
        unsigned int operationId = 0, count = 0;
        operation.get(operationName, QStringLiteral("Name"));
        operation.get(operationId, QStringLiteral("OperationId"));
        operation.get(objective, QStringLiteral("RecoveryPointObjective"));
        RepeatUnitE const unit = recoveryPointObjective(objective, count);
        QString const name = policyName + QLatin1Char('-') + QString::number(firstRule) + QLatin1Char('-') +
                             operationName + QLatin1Char('-') + QString::number(operationId);
        Quarn::XmlList data;
        data.set(QStringLiteral("Policy"), policyName, Quarn::XmlList::eSetModify);
        data.set(QStringLiteral("RuleId"), firstRule, Quarn::XmlList::eSetModify);
        data.set(QStringLiteral("Operation"), operationName, Quarn::XmlList::eSetModify);
        data.set(QStringLiteral("OperationId"), operationId, Quarn::XmlList::eSetModify);
        if (!mode.isEmpty())
            data.set(QStringLiteral("CommsMode"), mode, Quarn::XmlList::eSetModify);

        if (operation.get(file, QStringLiteral("ScheduleFile"))) {
            Schedule schedule(name, file, muiRuleSetId, &moConfig, true);
            if (unit != eRepeatNone)
                schedule.addRepeatPeriod(unit, count, muiRuleSetId);
            else
                SCHEDULER_TRACE(TraceAlways, << "Invalid Recovery point objective in policyrules");
            if (schedule.isValid()) {
                schedule.setScheduleData(data);
                schedule.setTriggerTarget(target);
                schedule.initiateSchedule();
                SCHEDULER_TRACE(TraceTesting, << "Add backup schedule" << name << "Schedule file" << file);
                mtSchedules.push_back(schedule);
                continue;
            }
            SCHEDULER_TRACE(TraceAlways, << "Invalid backup schedule for policy" << policyName << "RuleId" << firstRule
                                         << "Schedule" << file);
        }
        if (unit == eRepeatNone) {
            SCHEDULER_TRACE(TraceAlways, << "Invalid Recovery point objective in policyrules");
            continue;
        }
        Schedule schedule(name, muiRuleSetId, &moConfig, true);
        schedule.addRepeatPeriod(unit, count, muiRuleSetId);
        schedule.setScheduleData(data);
        schedule.setTriggerTarget(target);
        schedule.initiateSchedule();
        SCHEDULER_TRACE(TraceTesting, << "Add backup schedule" << name << "RPO only");
        mtSchedules.push_back(schedule);
    }
}

Quarn::MsgResult ScheduleList::handleSchedulerTimer(Quarn::Msg const& msg)
{
    if (msg.source().type() != Quarn::eAddressLocal || msTimerCookie.isEmpty() ||
        msg.getCookie() != msTimerCookie) {
        SCHEDULER_TRACE(TraceVerbose, << "Ignore a" << TIMER << "that is not the armed one");
        return Quarn::eMsgResultHandled;
    }
    msTimerCookie.clear();
    SCHEDULER_TRACE(TraceTesting, << "There are" << static_cast<unsigned>(mtSchedules.size()) << "schedules");
    processScheduleList();
    return Quarn::eMsgResultHandled;
}

void ScheduleList::processScheduleList()
{
    SCHEDULER_TRACE(TraceTesting, << "processScheduleList()");
    while (!mtSchedules.empty()) {
        Schedule const first = mtSchedules.front();
        QDateTime const next = first.nextOccurrence();
        if (!next.isValid()) {
            SCHEDULER_TRACE(TraceAlways, << "Next schedule:" << first.name() << " has invalid/unknown expiry time");
            armTimer(muiMaxWaitSeconds * 1000u);
            return;
        }
        QDateTime const now = ScheduleClock::now();
        qint64 seconds = next.toSecsSinceEpoch() - now.toSecsSinceEpoch();
        qint64 const days = now.date().daysTo(next.date());
        if (days > 0 && days > static_cast<qint64>(muiMaxWaitDays)) {
            SCHEDULER_TRACE(TraceVerbose, << "Schedule max days wait exceeded:" << days);
            seconds = muiMaxWaitSeconds;
        }
        if (seconds > 0) {
            unsigned int const wait =
                static_cast<unsigned int>(std::min<qint64>(seconds, static_cast<qint64>(muiMaxWaitSeconds)));
            SCHEDULER_TRACE(TraceVerbose, << "Next schedule:" << first.name() << "data" << first.eventData()
                                          << " occurs at " << shown(next));
            SCHEDULER_TRACE(TraceTesting, << "(in" << seconds << "seconds)" << "Set timer for" << wait);
            armTimer(wait * 1000u);
            return;
        }
        SCHEDULER_TRACE(TraceVerbose, << "Schedule triggered: " << first.name() << " at " << shown(next) << " occured "
                                      << shown(now));
        triggerSchedule(first);
        markFirstOccurred(next);
    }
}

void ScheduleList::markFirstOccurred(QDateTime const& when)
{
    SCHEDULER_TRACE(TraceTesting, << "Mark first event has having occurred at" << shown(when));
    mtSchedules.front().occurred(when);
    SCHEDULER_TRACE(TraceTesting, << "New time calculated for triggered schedule. Resort list");
    sortSchedules();
}

void ScheduleList::triggerSchedule(Schedule const& schedule)
{
    Quarn::XmlList const data = schedule.eventData();
    Quarn::XmlList const& target = schedule.triggerTarget();
    SCHEDULER_TRACE(TraceVerbose, << "Schedule triggered: Data" << data);
    QString policy, operation, type;
    if (data.get(policy, QStringLiteral("Policy")) && data.get(operation, QStringLiteral("Operation")) &&
        target.get(type, QStringLiteral("SchedulerTriggerType"))) {
        if (Quarn::Log* const log = Quarn::Context::logging()) {
            log->initialiseMessage(QStringLiteral("Backup"), eLogLevelNotice, Quarn::Log::Attributes())
                << QStringLiteral("%1s: Policy '%2s', operation '%3s'") << type << policy << operation;
            log->sendMessage();
        }
    }
    unsigned int ruleId = 0, operationId = 0;
    data.get(ruleId, QStringLiteral("RuleId"));
    data.get(operationId, QStringLiteral("OperationId"));
    bool service = true;
    target.get(service, QStringLiteral("SchedulerTriggerService"));
    QString process, group;
    if (service) {
        if (target.get(process, QStringLiteral("SchedulerTriggerProcess")) &&
            target.get(group, QStringLiteral("SchedulerTriggerGroup")))
            Quarn::Msg(Quarn::MsgAddress(process, group), QStringLiteral("SchedulerEventPost"), data,
                       Quarn::eMsgDoNotCompress)
                .send(true);
        return;
    }
    if (!target.get(process, QStringLiteral("SchedulerTriggerProcess")))
        return;
    // The program is the installed one of that name: never a path, never the
    // working directory.
    QString name = process;
    if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        name.chop(4);
    QString const program = Quarn::FixedPath::home() + QStringLiteral("/bin/") + name;
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')) ||
        !QFileInfo(program).isFile()) {
        SCHEDULER_TRACE(TraceVerbose, << "Spawning failed:" << program << "file not found or invalid");
        return;
    }
    Quarn::Spawn spawn;
    spawn.setProgram(program);
    spawn.addArgument(QStringLiteral("-r"));
    spawn.addArgument(QString::number(muiRuleSetId));
    spawn.addArgument(QStringLiteral("-p"));
    spawn.addArgument(policy);
    spawn.addArgument(QStringLiteral("-i"));
    spawn.addArgument(QString::number(ruleId));
    spawn.addArgument(QStringLiteral("-o"));
    spawn.addArgument(operation);
    spawn.addArgument(QStringLiteral("-s"));
    spawn.addArgument(QString::number(operationId));
    if (spawn.spawn())
        SCHEDULER_TRACE(TraceDebug, << "Spawning success:" << program);
    else
        SCHEDULER_TRACE(TraceVerbose, << "Spawning failed:" << program << static_cast<unsigned>(spawn.error()));
}

Quarn::MsgResult ScheduleList::handleManualTrigger(Quarn::Msg const& msg)
{
    if (!fromThisNodeOrMaster(msg))
        return Quarn::eMsgResultHandled;
    QString const name = msg.get(QStringLiteral("ActivationName"), QString());
    SCHEDULER_TRACE(TraceTesting, << "Trigger manual backups:" << name);
    unsigned int count = 0;
    if (!name.isEmpty()) {
        QString const tag = msg.get(QStringLiteral("UserTag"), QString());
        for (Schedule& schedule : mtSchedules)
            if (schedule.hasManualTrigger(name) && schedule.manualTrigger(name, tag))
                ++count;
    }
    if (count > 0) {
        sortSchedules();
        processScheduleList();
    }
    Quarn::XmlList reply;
    reply.set(QStringLiteral("ActivationName"), name, Quarn::XmlList::eSetModify);
    reply.set(QStringLiteral("ActivationCount"), count, Quarn::XmlList::eSetModify);
    msg.reply(QStringLiteral("SchedulerManualTriggerReply"), reply);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult ScheduleList::handleListManualTriggers(Quarn::Msg const& msg)
{
    if (!fromThisNodeOrMaster(msg))
        return Quarn::eMsgResultHandled;
    Quarn::XmlList reply;
    for (Schedule const& schedule : mtSchedules) {
        QStringList const names = schedule.manualTriggerNames();
        if (names.isEmpty())
            continue;
        Quarn::XmlList const data = schedule.eventData();
        for (QString const& name : names)
            reply.set(name, data, Quarn::XmlList::eSetCreate);
    }
    SCHEDULER_TRACE(TraceTesting, << "Request for manual triggers returning:" << reply);
    msg.reply(QStringLiteral("SchedulerListManualTriggersReply"), reply);
    return Quarn::eMsgResultHandled;
}
