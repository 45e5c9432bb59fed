#include "hub/hubmanagercontext.h"

#include "hub/hubmain.h"
#include "hub/hubservice.h"

#include "baselibrary/authorization.h"

using Quarn::BinaryAddress;
using Quarn::MsgAddress;
using Quarn::SharedMemoryId;
using Quarn::XmlList;

namespace {

Utf8Key keyOf(Quarn::Extent const& bytes)
{
    return Utf8Key(bytes.data(), bytes.size());
}

// A message the manager context sends: it speaks for the hub manager,
// whichever hub thread runs the operation.
Quarn::Msg fromManager(MsgAddress const& destination, QString const& name, XmlList const& body)
{
    return Quarn::Msg(Quarn::Authorization(), destination.returnAddress(hubManagerAddress(), 0), destination, name,
                      body);
}

bool isAttachedKind(Quarn::MsgAddressType type)
{
    return type == Quarn::eAddressAttached || type == Quarn::eAddressAttachedRouted;
}

} // namespace

HubManagerContext::Lock::Lock(std::mutex& mutex) : moLock(mutex)
{
    QTRACE(Quarn::eTraceHub, TraceDebug, << "============ Lock Manager Context ============");
}

HubManagerContext::Lock::~Lock()
{
    QTRACE(Quarn::eTraceHub, TraceDebug, << "+++++++++++ Unlock Manager Context +++++++++++");
}

HubManagerContext::HubManagerContext()
    : mbValid(false), muiProcessCount(HubConfig::DEFAULT_PROCESS_COUNT),
      muiTraceSize(HubConfig::DEFAULT_TRACE_SIZE), mbShuttingDown(false), mbReady(false)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Construct HubMangerContext object");
    muiProcessCount = moHubConfig.processCount();
    muiTraceSize = moHubConfig.traceSize();
    mpoTraceTable.reset(new HubTraceTable(muiProcessCount, muiTraceSize));
    mbValid = static_cast<bool>(*mpoTraceTable);
}

HubManagerContext::~HubManagerContext() = default;

unsigned HubManagerContext::nextId() const
{
    Lock lock(moLock);
    return moHubConfig.nextId();
}

SharedMemoryId HubManagerContext::tableId() const
{
    Lock lock(moLock);
    return mpoTraceTable->tableId();
}

XmlList HubManagerContext::config() const
{
    Lock lock(moLock);
    return moHubConfig.config().clone();
}

bool HubManagerContext::programEntry(QString const& name, XmlList& entry) const
{
    return moPrograms.programEntry(name, entry);
}

QList<XmlList> HubManagerContext::startOfDayEntries() const
{
    return moPrograms.startOfDayEntries();
}

// ----------------------------------------------------------------------- entries

bool HubManagerContext::createHubProcess(unsigned processId, unsigned osPid, unsigned contextId)
{
    SharedMemoryId window = mpoTraceTable->takeTraceWindow();
    ProcessPointer entry(new HubManagerProcess(HubManagerProcess::eTypeHubThread,
                                               HubManagerProcess::eFlagDoNotWaitAtStartOfDay,
                                               MsgAddress(hubMachineName(), processId), processId, osPid, contextId,
                                               window, processId));
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Add process" << processId << "to process hash");
    mtProcesses.insert(processId, entry);
    HubTraceTable::setTraceActive(window, true);
    return true;
}

unsigned HubManagerContext::nextProcessId(unsigned& nextId, boost::function<bool(unsigned)> const& taken)
{
    // A full turn of the range, plus a first value from outside it, meets a
    // free value whenever the table is smaller than the range.
    unsigned next = nextId;
    unsigned id = 0;
    for (unsigned step = 0; step <= LAST_PROCESS_ID - FIRST_PROCESS_ID + 2; ++step) {
        unsigned const candidate = next;
        next = candidate + 1;
        if (next > LAST_PROCESS_ID || candidate == 0)
            next = FIRST_PROCESS_ID;
        if (candidate != 0 && !taken(candidate)) {
            id = candidate;
            break;
        }
    }
    nextId = next;
    return id;
}

unsigned HubManagerContext::allocateProcessId()
{
    unsigned next = moHubConfig.nextId();
    unsigned const id = nextProcessId(next, [this](unsigned candidate) { return mtProcesses.contains(candidate); });
    // Stored before anything else can fail, so that an id once handed out is
    // not handed out again after a restart.
    moHubConfig.saveNextId(next);
    return id;
}

HubManagerContext::ProcessPointer HubManagerContext::createProcess(unsigned type, unsigned connectionId, unsigned osPid,
                                                                   unsigned contextId, QString const& title,
                                                                   QString const& name, QString const& group,
                                                                   unsigned flags, Quarn::Msg const& createRequest)
{
    ProcessPointer entry;
    {
        Lock lock(moLock);
        if (static_cast<unsigned>(mtProcesses.size()) >= muiProcessCount) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Process table is full" << mtProcesses.size());
            return entry;
        }
        unsigned const id = allocateProcessId();
        if (id == 0)
            return entry;
        if (!name.isEmpty() && !addName(name, group, id))
            return entry;
        SharedMemoryId window = mpoTraceTable->takeTraceWindow();
        MsgAddress address = name.isEmpty() ? MsgAddress(hubMachineName(), id)
                                            : MsgAddress(hubMachineName(), name, group);
        entry.reset(new HubManagerProcess(type, flags, address, id, osPid, contextId, window, connectionId));
        if (createRequest.isValid())
            entry->setCreateRequest(createRequest);
        entry->setTitle(title);
        entry->setState(HubManagerProcess::eStateConnecting);
        if ((flags & HubManagerProcess::eFlagPersistent) != 0)
            mtPersistent.insert(address, Persistent{true, title});
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Add process" << id << "to process hash");
        mtProcesses.insert(id, entry);
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Add connection" << connectionId << "to connection hash");
        mtConnections.insert(connectionId, entry);
        HubTraceTable::setTraceActive(window, true);
        informMonitorsLocked(QStringLiteral("HubMgrMonitorProcessNewPost"), describe(*entry));
    }
    return entry;
}

bool HubManagerContext::addName(QString const& name, QString const& group, unsigned id)
{
    Utf8Key const groupKey(group);
    boost::shared_ptr<GroupNameIdHash>& groupHash = mtNames[groupKey];
    if (!groupHash)
        groupHash.reset(new GroupNameIdHash{groupKey, {}});
    Utf8Key const nameKey(name);
    auto found = groupHash->mtNames.constFind(nameKey);
    if (found != groupHash->mtNames.constEnd()) {
        QTRACE(Quarn::eTraceHub, TraceAlways,
               << "Group" << group << "Name" << name << "already used by process" << found.value()->muiId);
        return false;
    }
    groupHash->mtNames.insert(nameKey, boost::shared_ptr<NameId>(new NameId{nameKey, id}));
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Add Process" << id << "to Group hash with Group" << group << "Name" << name);
    return true;
}

void HubManagerContext::removeName(MsgAddress const& address, unsigned id)
{
    QTRACE(Quarn::eTraceHub, TraceDebug,
           << "Remove process" << id << "with Group" << address.group() << "Name" << address.name() << "from GroupHash");
    Utf8Key const groupKey(address.group());
    auto group = mtNames.find(groupKey);
    if (group == mtNames.end())
        return;
    group.value()->mtNames.remove(Utf8Key(address.name()));
    if (group.value()->mtNames.isEmpty())
        mtNames.erase(group);
}

void HubManagerContext::persistentEnded(QString const& title, EndE how) const
{
    QString text = QStringLiteral("Persistent process '%1s' has exited unexpectedly");
    if (how == eEndInOrder)
        text = QStringLiteral("Persistent process '%1s' has ended");
    else if (how == eEndToStartAgain)
        text = QStringLiteral("Persistent process '%1s' has ended to be started again");
    XmlList log;
    log.set(QStringLiteral("Category"), QStringLiteral("Hub"), XmlList::eSetModify);
    log.set(QStringLiteral("Level"), how == eEndUnexpected ? 4u : 2u, XmlList::eSetModify);
    log.set(QStringLiteral("Arg"), text, XmlList::eSetModify);
    log.set(QStringLiteral("%1s"), QString(title).replace(QLatin1Char('"'), QLatin1Char('\'')), XmlList::eSetModify);
    queueToLogger(fromManager(hubLoggerAddress(), QStringLiteral("LogKeeperLocalWriteLog"), log), 0);
}

bool HubManagerContext::hasAttachedProcess(unsigned osPid) const
{
    Lock lock(moLock);
    for (ProcessPointer const& entry : std::as_const(mtProcesses)) {
        if (entry->type() == HubManagerProcess::eTypeAttached && entry->osPid() == osPid)
            return true;
    }
    return false;
}

void HubManagerContext::removeProcess(unsigned connectionId, bool reportEnd, bool detached)
{
    Lock lock(moLock);
    ProcessPointer entry = mtConnections.value(connectionId);
    if (!entry)
        return;
    if (entry->type() == HubManagerProcess::eTypeAttached) {
        HubTraceTable::setTraceActive(entry->traceId(), false);
        mpoTraceTable->giveBack(entry->traceId());
        mtProcesses.remove(entry->processId());
        if (!entry->address().name().isEmpty())
            removeName(entry->address(), entry->processId());
        XmlList body;
        body.set(QStringLiteral("Id"), entry->connectionId(), XmlList::eSetModify);
        body.set(QStringLiteral("ProcessId"), entry->processId(), XmlList::eSetModify);
        informMonitorsLocked(QStringLiteral("HubMgrMonitorProcessEndPost"), body);
    }
    if ((entry->flags() & HubManagerProcess::eFlagPersistent) != 0 && !mbShuttingDown) {
        if (reportEnd)
            persistentEnded(entry->title(), detached ? eEndInOrder : eEndUnexpected);
        mtPersistent.insert(entry->address(), Persistent{false, entry->title()});
    }
    mtConnections.remove(connectionId);
}

HubManagerContext::ProcessPointer HubManagerContext::process(BinaryAddress const& address) const
{
    if (hubMachineKey() != address.machine()) {
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Wrong machine" << address);
        return ProcessPointer();
    }
    Lock lock(moLock);
    ProcessPointer entry = mtProcesses.value(address.id());
    if (!entry)
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Did not find process" << address.id());
    return entry;
}

HubManagerContext::ProcessPointer HubManagerContext::processLocked(unsigned connectionId) const
{
    return mtConnections.value(connectionId);
}

HubManagerContext::ProcessPointer HubManagerContext::process(unsigned connectionId) const
{
    Lock lock(moLock);
    return processLocked(connectionId);
}

unsigned HubManagerContext::processId(unsigned connectionId) const
{
    Lock lock(moLock);
    ProcessPointer entry = processLocked(connectionId);
    return entry ? entry->processId() : 0;
}

unsigned HubManagerContext::processIdFromAddress(BinaryAddress const& address) const
{
    if (!isAttachedKind(address.type()))
        return 0;
    if (address.id() != 0)
        return address.id();
    if (address.name().size() == 0) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "No logical name" << address);
        return 0;
    }
    Lock lock(moLock);
    return processIdFromName(address);
}

unsigned HubManagerContext::processIdFromName(BinaryAddress const& address) const
{
    auto group = mtNames.constFind(keyOf(address.group()));
    if (group == mtNames.constEnd()) {
        QTRACE(Quarn::eTraceHub, TraceDebug, << "No group" << keyOf(address.group()).bytes() << "in" << mtNames.size());
        return 0;
    }
    auto name = group.value()->mtNames.constFind(keyOf(address.name()));
    if (name == group.value()->mtNames.constEnd()) {
        QTRACE(Quarn::eTraceHub, TraceDebug,
               << "No name" << keyOf(address.name()).bytes() << "in" << group.value()->mtNames.size());
        return 0;
    }
    return name.value()->muiId;
}

bool HubManagerContext::processReady(bool& ready, MsgAddress const& address) const
{
    Lock lock(moLock);
    unsigned id = address.id();
    if (id == 0 && !address.name().isEmpty())
        id = processIdFromName(address.binary());
    ProcessPointer entry = id != 0 ? mtProcesses.value(id) : ProcessPointer();
    if (entry) {
        unsigned const state = entry->state();
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Process" << id << "State" << state);
        if (state != HubManagerProcess::eStateRunning)
            return false;
        ready = true;
        return true;
    }
    // A named process that has gone has left the name table too; its
    // persistent row still answers for it.
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Unknown process" << id);
    auto persistent = mtPersistent.constFind(address);
    if (persistent != mtPersistent.constEnd() && !persistent.value().mbRunning) {
        ready = false;
        return true;
    }
    return false;
}

std::size_t HubManagerContext::processTableSize() const
{
    Lock lock(moLock);
    return static_cast<std::size_t>(mtProcesses.size());
}

QList<HubManagerContext::ProcessPointer> HubManagerContext::processes() const
{
    Lock lock(moLock);
    return mtProcesses.values();
}

// ------------------------------------------------------------------ start of day

void HubManagerContext::addStartOfDayProcess(unsigned osPid, XmlList const& entry)
{
    Lock lock(moLock);
    mtStartOfDay.insert(osPid, entry);
}

void HubManagerContext::startOfDayStarted(unsigned osPid, unsigned processId, unsigned flags)
{
    Lock lock(moLock);
    auto found = mtStartOfDay.find(osPid);
    if (found == mtStartOfDay.end())
        return;
    XmlList const entry = found.value();
    bool optional = false;
    entry.get(optional, HubProgramInformation::SERVICE_OPTIONAL);
    QString const name = HubProgramInformation::displayName(entry);
    unsigned const waitFlags = HubManagerProcess::eFlagDoNotWaitAtStartOfDay | HubManagerProcess::eFlagNotifyReady;
    if (processId != 0) {
        if ((flags & waitFlags) == waitFlags)
            mtPendingReady.insert(osPid, PendingReady{optional, processId, name});
    } else if (optional) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Optional start of day process" << name << "failed to start");
    } else {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Non-optional start of day process" << name << "failed to start");
        QString program;
        entry.get(program, HubProgramInformation::WINDOWS_PROCESS_NAME);
        if (!mbShuttingDown)
            reportStartFailure(QStringLiteral("the service %1 (%2) ended before it attached; its trace says why")
                                   .arg(name, program));
        queueToManager(fromManager(hubManagerAddress(), QStringLiteral("HubExitPost"), XmlList()), 0);
    }
    mtStartOfDay.erase(found);
    checkGoingReady();
}

void HubManagerContext::startOfDayDetached(unsigned connectionId)
{
    Lock lock(moLock);
    if (mtPendingReady.isEmpty())
        return;
    ProcessPointer entry = processLocked(connectionId);
    if (!entry)
        return;
    for (auto row = mtPendingReady.find(entry->osPid()); row != mtPendingReady.end() && row.key() == entry->osPid();
         ++row) {
        if (row.value().muiProcessId != entry->processId())
            continue;
        if (row.value().mbOptional) {
            QTRACE(Quarn::eTraceHub, TraceAlways,
                   << "Optional start of day process" << entry->title() << "has detached");
            Quarn::Msg post(Quarn::Authorization(), hubManagerAddress(), hubRouterAddress(),
                            QStringLiteral("HubRtrProcessReadyPost"), XmlList());
            post.set(QStringLiteral("Address"), entry->address().toXml(), XmlList::eSetModify);
            post.set(QStringLiteral("Success"), false, XmlList::eSetModify);
            queueToRouter(post, 0);
        } else {
            QTRACE(Quarn::eTraceHub, TraceAlways,
                   << "Non-optional start of day process" << entry->title() << "has detached");
            if (!mbShuttingDown)
                reportStartFailure(QStringLiteral("the service %1 detached before it was ready").arg(entry->title()));
            queueToManager(fromManager(hubManagerAddress(), QStringLiteral("HubExitPost"), XmlList()), 0);
        }
        mtPendingReady.erase(row);
        checkGoingReady();
        return;
    }
}

void HubManagerContext::startOfDayExited(unsigned osPid)
{
    Lock lock(moLock);
    if (mtPendingReady.isEmpty())
        return;
    QList<PendingReady> const rows = mtPendingReady.values(osPid);
    if (rows.isEmpty())
        return;
    for (PendingReady const& row : rows) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "A start of day context did not notify ready before it exited");
        ProcessPointer entry = mtProcesses.value(row.muiProcessId);
        if (row.mbOptional) {
            if (entry)
                QTRACE(Quarn::eTraceHub, TraceAlways,
                       << "Optional start of day process" << entry->title() << "has exited");
            else
                QTRACE(Quarn::eTraceHub, TraceAlways, << "An optional start of day process has exited");
            if (entry && entry->state() != HubManagerProcess::eStateRunning) {
                Quarn::Msg post(Quarn::Authorization(), hubManagerAddress(), hubRouterAddress(),
                                QStringLiteral("HubRtrProcessReadyPost"), XmlList());
                post.set(QStringLiteral("Address"), entry->address().toXml(), XmlList::eSetModify);
                post.set(QStringLiteral("Success"), false, XmlList::eSetModify);
                queueToRouter(post, 0);
            }
        } else {
            QTRACE(Quarn::eTraceHub, TraceAlways,
                   << "Non-optional start of day process" << (entry ? entry->title() : row.msName) << "has exited");
            if (!mbShuttingDown)
                reportStartFailure(QStringLiteral("the service %1 ended before it was ready; its trace says why")
                                       .arg(entry ? entry->title() : row.msName));
            queueToManager(fromManager(hubManagerAddress(), QStringLiteral("HubExitPost"), XmlList()), 0);
        }
    }
    mtPendingReady.remove(osPid);
    checkGoingReady();
}

void HubManagerContext::contextReady(unsigned connectionId)
{
    QTRACE(Quarn::eTraceHub, TraceDebug, << "A context has notified us that it is ready");
    ProcessPointer entry = process(connectionId);
    if (!entry)
        return;
    entry->setState(HubManagerProcess::eStateRunning);
    // Monitors follow the state as it changes.
    processStateChanged(entry);
    Quarn::Msg post(Quarn::Authorization(), hubManagerAddress(), hubRouterAddress(),
                    QStringLiteral("HubRtrProcessReadyPost"), XmlList());
    post.set(QStringLiteral("Address"), entry->address().toXml(), XmlList::eSetModify);
    post.set(QStringLiteral("Success"), true, XmlList::eSetModify);
    queueToRouter(post, 0);
    Lock lock(moLock);
    for (auto row = mtPendingReady.find(entry->osPid()); row != mtPendingReady.end() && row.key() == entry->osPid();
         ++row) {
        if (row.value().muiProcessId == entry->processId()) {
            mtPendingReady.erase(row);
            break;
        }
    }
    checkGoingReady();
}

void HubManagerContext::checkGoingReady()
{
    if (mtStartOfDay.isEmpty() && mtPendingReady.isEmpty())
        goingReady();
}

void HubManagerContext::goingReady()
{
    if (mbReady.load())
        return;
    QTRACE(Quarn::eTraceHub, TraceAlways, << "#################### GOING READY ###################");
    mbReady.store(true);
    queueToRouter(fromManager(hubRouterAddress(), QStringLiteral("HubManagerReadyPost"), XmlList()), 0);
    queueToMultiplexer(fromManager(hubMultiplexerAddress(), QStringLiteral("HubMpxStartNetworkPost"), XmlList()), 0);
    queueToManager(fromManager(hubManagerAddress(), QStringLiteral("HubGoingReadyPost"), XmlList()), 0);
}

// -------------------------------------------------------------------- monitors

XmlList HubManagerContext::describe(HubManagerProcess const& process) const
{
    XmlList row;
    row.set(QStringLiteral("Id"), process.connectionId(), XmlList::eSetModify);
    row.set(QStringLiteral("ProcessId"), process.processId(), XmlList::eSetModify);
    row.set(QStringLiteral("OSPid"), process.osPid(), XmlList::eSetModify);
    row.set(QStringLiteral("ContextId"), process.contextId(), XmlList::eSetModify);
    row.set(QStringLiteral("State"), HubManagerProcess::stateText(process.state()), XmlList::eSetModify);
    row.set(QStringLiteral("Title"), process.title(), XmlList::eSetModify);
    row.set(QStringLiteral("TraceId"), process.traceId().toXml(), XmlList::eSetModify);
    row.set(QStringLiteral("StartTime"), process.startTimeText(), XmlList::eSetModify);
    if (!process.address().name().isEmpty()) {
        row.set(QStringLiteral("Name"), process.address().name(), XmlList::eSetModify);
        if (!process.address().group().isEmpty())
            row.set(QStringLiteral("Group"), process.address().group(), XmlList::eSetModify);
    }
    return row;
}

void HubManagerContext::informMonitorsLocked(QString const& name, XmlList const& body)
{
    unsigned count = 0;
    for (ProcessPointer const& entry : std::as_const(mtProcesses)) {
        if (!entry->isMonitor())
            continue;
        hubDeliver(fromManager(entry->address(), name, body));
        ++count;
    }
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Informed" << count << "monitors");
}

void HubManagerContext::informMonitors(QString const& name, XmlList const& body)
{
    Lock lock(moLock);
    informMonitorsLocked(name, body);
}

bool HubManagerContext::addMonitor(MsgAddress const& requester)
{
    Quarn::Msg reply = fromManager(requester, QStringLiteral("HubMgrMonitorReply"), XmlList());
    bool registered = false;
    if (requester.machine() == hubMachineName()) {
        Lock lock(moLock);
        ProcessPointer entry = mtProcesses.value(requester.id());
        if (entry) {
            entry->setMonitor(true);
            registered = true;
            unsigned count = 0;
            for (ProcessPointer const& row : std::as_const(mtProcesses)) {
                if (HubManagerProcess::stateText(row->state()).isEmpty())
                    continue;
                ++count;
                reply.set(QString::number(count), describe(*row), XmlList::eSetModify);
            }
            reply.set(QStringLiteral("EntryCount"), count, XmlList::eSetModify);
        }
    }
    hubDeliver(reply);
    return registered;
}

void HubManagerContext::processStateChanged(ProcessPointer const& process)
{
    if (!process)
        return;
    QString const state = HubManagerProcess::stateText(process->state());
    if (state.isEmpty())
        return;
    XmlList body;
    body.set(QStringLiteral("Id"), process->connectionId(), XmlList::eSetModify);
    body.set(QStringLiteral("ProcessId"), process->processId(), XmlList::eSetModify);
    body.set(QStringLiteral("Title"), process->title(), XmlList::eSetModify);
    body.set(QStringLiteral("State"), state, XmlList::eSetModify);
    informMonitors(QStringLiteral("HubMgrMonitorProcessChangePost"), body);
}

bool HubManagerContext::namedProcessList(MsgAddress const& requester)
{
    Quarn::Msg reply = fromManager(requester, QStringLiteral("HubMgrNamedProcessListReply"), XmlList());
    {
        Lock lock(moLock);
        for (ProcessPointer const& entry : std::as_const(mtProcesses)) {
            if (entry->address().name().isEmpty())
                continue;
            XmlList row;
            row.set(QStringLiteral("Id"), entry->connectionId(), XmlList::eSetModify);
            row.set(QStringLiteral("ProcessId"), entry->processId(), XmlList::eSetModify);
            row.set(QStringLiteral("Title"), entry->title(), XmlList::eSetModify);
            row.set(QStringLiteral("Name"), entry->address().name(), XmlList::eSetModify);
            if (!entry->address().group().isEmpty())
                row.set(QStringLiteral("Group"), entry->address().group(), XmlList::eSetModify);
            reply.set(QStringLiteral("Entry"), row, XmlList::eSetCreate);
        }
    }
    hubDeliver(reply);
    return true;
}

void HubManagerContext::persistentProcessList(Quarn::Msg const& request, XmlList const& services)
{
    Quarn::Msg reply(Quarn::Authorization(), hubManagerAddress(), request.source(),
                     QStringLiteral("HubMgrPersistentProcessListReply"), XmlList());
    reply.setCookie(request.getCookie());
    {
        Lock lock(moLock);
        for (Persistent const& row : std::as_const(mtPersistent)) {
            XmlList entry;
            entry.set(QStringLiteral("Title"), row.msTitle, XmlList::eSetModify);
            entry.set(QStringLiteral("Running"), row.mbRunning, XmlList::eSetModify);
            reply.set(QStringLiteral("Entry"), entry, XmlList::eSetCreate);
        }
    }
    for (Quarn::XmlListIterator it = services.first(); !it.isNull(); it.next()) {
        XmlList service;
        if (services.get(service, it))
            reply.set(QStringLiteral("Service"), service, XmlList::eSetCreate);
    }
    queueToRouter(reply, 0);
}

void HubManagerContext::removePersistence(Quarn::Msg const& request)
{
    ProcessPointer entry = process(request.source().binary());
    if (!entry)
        return;
    Lock lock(moLock);
    if ((entry->flags() & HubManagerProcess::eFlagPersistent) == 0)
        return;
    QTRACE(Quarn::eTraceHub, TraceDebug, << entry->title() << "is no longer persistent");
    mtPersistent.remove(entry->address());
    entry->clearPersistent();
}

// ----------------------------------------------------------------- trace table

void HubManagerContext::setTraceLevel(TraceLevelE level)
{
    Lock lock(moLock);
    moTraceLevel = level;
    for (ProcessPointer const& entry : std::as_const(mtProcesses))
        HubTraceTable::setTraceLevel(entry->traceId(), level);
}

void HubManagerContext::applyTraceLevel(SharedMemoryId const& window)
{
    Lock lock(moLock);
    if (moTraceLevel)
        HubTraceTable::setTraceLevel(window, *moTraceLevel);
}

void HubManagerContext::recoverTraceBuffers()
{
    Lock lock(moLock);
    for (auto it = mtProcesses.begin(); it != mtProcesses.end();) {
        ProcessPointer const entry = it.value();
        if (entry->type() != HubManagerProcess::eTypeMonitored) {
            ++it;
            continue;
        }
        bool const running = !moProcessRunning || moProcessRunning(entry->osPid());
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Process" << entry->osPid() << (running ? "exists" : "does not exist"));
        bool mapped = false;
        bool const active = HubTraceTable::isTraceActive(entry->traceId(), mapped);
        if (running && (!mapped || active)) {
            ++it;
            continue;
        }
        XmlList body;
        body.set(QStringLiteral("Id"), entry->connectionId(), XmlList::eSetModify);
        body.set(QStringLiteral("ProcessId"), entry->processId(), XmlList::eSetModify);
        informMonitorsLocked(QStringLiteral("HubMgrMonitorProcessEndPost"), body);
        mpoTraceTable->giveBack(entry->traceId());
        it = mtProcesses.erase(it);
    }
    if (!mbReady.load()) {
        QTRACE(Quarn::eTraceHub, TraceDebug,
               << "SOD processes" << mtStartOfDay.size() << "Pending notifications" << mtPendingReady.size());
        for (PendingReady const& row : std::as_const(mtPendingReady))
            QTRACE(Quarn::eTraceHub, TraceDebug, << "Waiting for" << row.msName);
    }
}

std::size_t HubManagerContext::freeTraceWindows() const
{
    Lock lock(moLock);
    return mpoTraceTable->freeCount();
}

SharedMemoryId HubManagerContext::lastFreeTraceWindow() const
{
    Lock lock(moLock);
    return mpoTraceTable->freeCount() != 0 ? mpoTraceTable->lastFree() : SharedMemoryId();
}

bool HubManagerContext::shuttingDown() const
{
    Lock lock(moLock);
    return mbShuttingDown;
}

void HubManagerContext::setShuttingDown()
{
    Lock lock(moLock);
    mbShuttingDown = true;
}

void HubManagerContext::setProcessRunning(ProcessRunningFunction const& running)
{
    Lock lock(moLock);
    moProcessRunning = running;
}
