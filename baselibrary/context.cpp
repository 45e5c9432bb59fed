#include "baselibrary/context.h"

#include "baselibrary/contextfailure.h"
#include "baselibrary/crashdump.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/messaging.h"
#include "baselibrary/timer.h"
#include "baselibrary/tracefilter.h"
#include "platform/eventlog.h"
#include "platform/protectionapi.h"
#include "platform/socketapi.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Quarn {

std::once_flag Context::moOnce;
unsigned Context::muiNextId = 1;
std::mutex Context::moIdMutex;
QString Context::msBaseName;
thread_local Context* Context::spoThreadContext = nullptr;

namespace {

// Environment values must be shorter than this many characters.
constexpr std::size_t ENVIRONMENT_BUFFER = 1024;
// Names tried by temporaryFileName before it gives up.
constexpr unsigned TEMPORARY_ATTEMPTS = 1000;

MsgAddress const& emptyAddress()
{
    static MsgAddress const address;
    return address;
}

MachineName const& emptyMachineName()
{
    static MachineName const name;
    return name;
}

} // namespace

// ------------------------------------------------------------------------- run

bool Context::run(Body const& body, Type type, unsigned flags, QString const& title, QString const& name,
                  QString const& group)
{
    Platform::restrictFileCreation();
    CrashDump::Guard const guard;
    return doRun(body, type, flags, title, name, group);
}

bool Context::run(MainBody const& body, int& result, int argc, char** argv, Type type, unsigned flags,
                  QString const& title, QString const& name, QString const& group)
{
    Platform::restrictFileCreation();
    CrashDump::Guard const guard;
    return doRun(body, result, argc, argv, type, flags, title, name, group);
}

bool Context::doRun(Body const& body, Type type, unsigned flags, QString const& title, QString const& name,
                    QString const& group)
{
    Context context(type, flags, title, name, group);
    if (!context) {
        QTRACE(eTraceContext, TraceDebug, << "Not launched");
        return false;
    }
    QTRACE(eTraceContext, TraceDebug, << "Launched");
    body();
    QTRACE(eTraceContext, TraceDebug, << "Finished");
    return true;
}

bool Context::doRun(MainBody const& body, int& result, int argc, char** argv, Type type, unsigned flags,
                    QString const& title, QString const& name, QString const& group)
{
    Context context(type, flags, title, name, group);
    if (!context) {
        QTRACE(eTraceContext, TraceDebug, << "Not launched");
        return false;
    }
    QTRACE(eTraceContext, TraceDebug, << "Launched");
    body(result, argc, argv);
    QTRACE(eTraceContext, TraceDebug, << "Finished");
    return true;
}

// ---------------------------------------------------------- construction

Context::Context(Type type, unsigned flags, QString const& title, QString const& name, QString const& group)
    : muiId(0), meType(eContextInvalid), mpoMessaging(new Messaging()), muiUniqueCount(0), muiTemporaryCount(0),
      mtSecurity{0, 0, false}, mpoLog(new Log()), msTitle(title), matDumpTitle{}
{
    CrashDump::fileTitle(msTitle, matDumpTitle, sizeof matDumpTitle);
    ContextFailure::clear();
    getId();
    if (FixedPath::home().isEmpty()) {
        ContextFailure::note(ContextFailure::eCauseNoHome);
        return;
    }
    if (!trustDirectories())
        return;

    msName = name;
    msGroup = group;
    if (muiId == 1) {
        if ((flags & eIdentityFromEnvironment) != 0) {
            QString const environmentTitle = getEnvironment("QUARN_CONTEXT_TITLE");
            if (!environmentTitle.isEmpty())
                msTitle = environmentTitle;
            if (name.isEmpty()) {
                msName = getEnvironment("QUARN_CONTEXT_NAME");
                if (!msName.isEmpty())
                    msGroup = getEnvironment("QUARN_CONTEXT_GROUP");
            }
        }
        msBaseName = msTitle + QLatin1Char(' ');
        CrashDump::fileTitle(msTitle, matDumpTitle, sizeof matDumpTitle);
    }
    meType = type;
    moAddress = MsgAddress(eAddressLocal, muiId);
    moPhysicalAddress = moAddress;
    setTrace(msTitle);
    initialize();
    setUpMessaging(flags);
    if (meType != eContextInvalid)
        ContextFailure::clear();
    QTRACE(eTraceContext, TraceAlways,
           << "Address is" << moAddress << moPhysicalAddress << static_cast<int>(meType));
}

Context::Context(MsgAddress const& address, SharedMemoryId const& traceWindow, QString const& title)
    : muiId(address.id()), meType(eContextHub), moAddress(address), moPhysicalAddress(address),
      mpoMessaging(new Messaging()), muiUniqueCount(0), muiTemporaryCount(0), mtSecurity{0, 0, false}, moMachineName(address.machine()),
      msTitle(title), matDumpTitle{}
{
    CrashDump::fileTitle(msTitle, matDumpTitle, sizeof matDumpTitle);
    std::call_once(moOnce, &Context::idInitialize);
    if (FixedPath::home().isEmpty() || !trustDirectories()) {
        meType = eContextInvalid;
    } else {
        setTrace(msTitle + QDateTime::currentDateTime().toString(QStringLiteral("yyMMddhhmmss")));
        initialize();
        SharedMemoryUser window(traceWindow);
        if (!window) {
            QTRACE(eTraceContext, TraceAlways, << "Invalid Trace buffer");
        } else {
            QTRACE(eTraceContext, TraceNormal,
                   << "Trace to a" << window.size() << "buffer at" << static_cast<void const*>(window.address()));
            moTraceBuffer = window;
            moTrace.initializeBuffer(window.address(), window.size(), true);
        }
    }
    QTRACE(eTraceContext, TraceAlways, << "Address is" << moAddress);
}

Context::~Context()
{
    if (muiId == 1) {
        QTRACE(eTraceContext, TraceDebug, << "Shutdown any timer");
        Timer::shutdown();
    }
    if (mpoMessaging) {
        // Released while this context is still the thread's, so that the
        // endpoint accepts it from its owner.
        mpoMessaging->release();
        mpoMessaging.reset();
    }
    QTRACE(eTraceContext, TraceDebug, << "Disable trace");
    moTrace.disable();
    if (object() == this) {
        Platform::socketCleanup();
        object(nullptr);
    }
}

void Context::idInitialize()
{
    // Before the process makes its first file.
    Platform::restrictFileCreation();
    FixedPath::initialize();
    muiNextId = 1;
}

bool Context::trustDirectories()
{
    QString problem;
    if (FixedPath::prepareDirectories(problem))
        return true;
    ContextFailure::note(ContextFailure::eCauseDirectories, problem);
    QByteArray const text = problem.toLocal8Bit();
    std::fprintf(stderr, "%s\n", text.constData());
    Platform::writeEventLog(QStringLiteral("Quarn"), problem);
    return false;
}

void Context::getId()
{
    QTRACE_IN(eTraceContext, << "IN:getId");
    std::call_once(moOnce, &Context::idInitialize);
    {
        std::lock_guard<std::mutex> lock(moIdMutex);
        muiId = muiNextId++;
    }
    QTRACE_OUT(eTraceContext, << "OUT:getId ," << muiId);
}

void Context::initialize()
{
    object(this);
    CrashDump::prepare();
    Platform::socketStartup();
    mtSecurity = SecurityAttributes{sizeof(SecurityAttributes), 0660, false};
}

QString Context::getEnvironment(char const* name)
{
    char const* const value = std::getenv(name);
    if (value == nullptr || std::strlen(value) >= ENVIRONMENT_BUFFER)
        return QString();
    return QString::fromLocal8Bit(value);
}

// ------------------------------------------------------------ trace set-up

namespace {

// The text between the first ">" of a value line and the "<" after it.
QString valueText(QByteArray const& line)
{
    return QString::fromUtf8(line).section(QLatin1Char('>'), 1, 1).section(QLatin1Char('<'), 0, 0);
}

bool levelFromText(QString const& text, TraceLevelE& level)
{
    static struct {
        char const* text;
        TraceLevelE level;
    } const levels[] = {{"TraceAlways", TraceAlways},
                        {"TraceTesting", TraceTesting},
                        {"TraceNormal", TraceNormal},
                        {"TraceVerbose", TraceVerbose},
                        {"TraceDebug", TraceDebug}};
    for (auto const& entry : levels) {
        if (text == QLatin1String(entry.text)) {
            level = entry.level;
            return true;
        }
    }
    return false;
}

} // namespace

void Context::setTrace(QString const& title)
{
    QString levelText;
    bool traceToFile = true;
    unsigned linesPerFile = 0;
    unsigned filesToKeep = 0;

    QFile profile(FixedPath::config() + QStringLiteral("/profile.cfg"));
    if (profile.open(QIODevice::ReadOnly)) {
        QByteArray line = profile.readLine();
        while (!line.isEmpty()) {
            if (line.contains("DefaultTraceLevel")) {
                levelText = valueText(profile.readLine());
            } else if (line.contains("BoolTraceToFile")) {
                traceToFile = profile.readLine().contains("True");
            } else if (line.contains("DefaultTraceLinesPerFile")) {
                linesPerFile = valueText(profile.readLine()).toUInt();
            } else if (line.contains("DefaultTraceFilesToKeep")) {
                filesToKeep = valueText(profile.readLine()).toUInt();
            }
            line = profile.readLine();
        }
        profile.close();
        TraceLevelE level = TraceNormal;
        if (levelFromText(levelText, level))
            Trace::setFilter(TraceFilter(level));
        if (!traceToFile)
            return;
    }
    setTraceFile(title, linesPerFile, filesToKeep);
}

void Context::setTraceFile(QString const& title, unsigned linesPerFile, unsigned filesToKeep)
{
    // Made and checked with the other directories of the process; without it
    // the context traces into its buffer only.
    QString const directory = FixedPath::trace();
    if (!QFileInfo(directory).isDir())
        return;
    QString name = title.toLower();
    name.replace(QLatin1Char(' '), QLatin1Char('-'));
    if (meType != eContextHub) {
        name += QLatin1Char('-') + QString::number(OSPid());
        if (muiId != 1)
            name += QLatin1Char('-') + QString::number(muiId);
    }
    name = crunchName(name);
    moTrace.file(QDir(directory).absoluteFilePath(name), linesPerFile, filesToKeep, Trace::eTraceFileText);
}

void Context::setUpMessaging(unsigned flags)
{
    switch (meType) {
    case eContextStandalone: {
        boost::shared_ptr<Messaging> const endpoint(new Messaging(muiId));
        if (endpoint->valid()) {
            mpoMessaging = endpoint;
        } else {
            QTRACE(eTraceContext, TraceAlways, << "Failed to initialize standalone messaging");
            ContextFailure::note(ContextFailure::eCauseMessaging);
            meType = eContextInvalid;
        }
        break;
    }
    case eContextAttached:
    case eContextMonitored: {
        QTRACE(eTraceContext, TraceDebug, << "Context" << muiId);
        Type const type = meType;
        unsigned const attachFlags =
            type == eContextMonitored ? flags & ~(eNotifyReady | eWaitForDisconnect | eWaitForEndOfDay) : flags;
        boost::shared_ptr<Messaging> endpoint(
            new Messaging(moMachineName, muiId, type, attachFlags, msTitle, msName, msGroup));
        if (!endpoint->valid()) {
            QTRACE(eTraceContext, TraceAlways, << "Failed to attach to Hub");
            ContextFailure::note(ContextFailure::eCauseRefused);
            meType = eContextInvalid;
            break;
        }
        moAddress = endpoint->address();
        moPhysicalAddress = endpoint->physicalAddress();
        moParentAddress = endpoint->parentAddress();
        if (getTraceBuffer(endpoint) && !endpoint->enableConnection()) {
            ContextFailure::note(ContextFailure::eCauseRefused);
            meType = eContextInvalid;
        }
        if (meType == eContextInvalid) {
            endpoint.reset();
            break;
        }
        if (type == eContextAttached) {
            mpoMessaging = endpoint;
            break;
        }
        // Monitored: the hub knows of us and lent the trace window; from here
        // on messaging is standalone under the context-local address.
        endpoint.reset();
        moAddress = MsgAddress(eAddressLocal, muiId);
        moPhysicalAddress = moAddress;
        boost::shared_ptr<Messaging> const standalone(new Messaging(muiId));
        if (standalone->valid()) {
            mpoMessaging = standalone;
        } else {
            QTRACE(eTraceContext, TraceAlways, << "Failed to initialize standalone messaging");
            ContextFailure::note(ContextFailure::eCauseMessaging);
            meType = eContextInvalid;
        }
        break;
    }
    default:
        meType = eContextInvalid;
        break;
    }
}

bool Context::getTraceBuffer(boost::shared_ptr<Messaging> const& messaging)
{
    MsgAddress const hubManager(eAddressHubLink, static_cast<unsigned>(MsgAddress::Manager));
    Msg const request(hubManager, QStringLiteral("HubMgrTraceBufferRequest"), XmlList(), eMsgDoNotCompress);
    if (!messaging->send(request)) {
        QTRACE(eTraceContext, TraceAlways, << "Failed to send trace buffer request to the Hub");
        meType = eContextInvalid;
        return false;
    }
    IpcResult result = eIpcResultOk;
    Msg const reply = messaging->receive(result, -1);
    if (!reply.isValid()) {
        QTRACE(eTraceContext, TraceAlways, << "Failed to receive trace buffer reply  from the Hub" << result);
        meType = eContextInvalid;
        return false;
    }
    MsgAddress const manager(moMachineName, MsgAddress::Manager);
    if (reply.name() != QStringLiteral("HubMgrTraceBufferReply") || !(reply.source() == manager)) {
        QTRACE(eTraceContext, TraceAlways,
               << "Incorrect reply, wanted" << "HubMgrTraceBufferReply" << "from" << manager << "got" << reply.name()
               << "from" << reply.source());
        meType = eContextInvalid;
        return false;
    }
    SharedMemoryId const id(reply.body(), QStringLiteral("Id"));
    if (!id) {
        QTRACE(eTraceContext, TraceAlways, << "No trace buffer id supplied, keep going");
        return true;
    }
    SharedMemoryUser const window(id);
    if (!window) {
        QTRACE(eTraceContext, TraceAlways, << "Invalid Trace buffer supplied, keep going");
        return true;
    }
    QTRACE(eTraceContext, TraceNormal,
           << "Trace to a" << window.size() << "buffer at" << static_cast<void const*>(window.address()));
    moTraceBuffer = window;
    TraceFilter filter;
    Trace::getFilter(filter);
    moTrace.initializeBuffer(window.address(), window.size(), true);
    Trace::setFilter(filter);
    return true;
}

// ------------------------------------------------------------- forwarders

bool Context::msgSend(Msg const& message, bool flush)
{
    boost::shared_ptr<Messaging> const endpoint = messaging();
    return endpoint ? endpoint->send(message, flush) : false;
}

bool Context::msgSendOnce(Msg const& message)
{
    boost::shared_ptr<Messaging> const endpoint = messaging();
    return endpoint ? endpoint->sendOnce(message) : false;
}

void Context::msgFlush()
{
    boost::shared_ptr<Messaging> const endpoint = messaging();
    if (endpoint) {
        IpcResult result = eIpcResultOk;
        endpoint->flush(result);
    }
}

Msg Context::msgReceive(IpcResult& result, qint64 milliseconds)
{
    boost::shared_ptr<Messaging> const endpoint = messaging();
    return endpoint ? endpoint->receive(result, milliseconds) : Msg();
}

unsigned Context::msgSocket()
{
    boost::shared_ptr<Messaging> const endpoint = messaging();
    return endpoint ? endpoint->socket() : ~0u;
}

void Context::msgAddAuthorization(QString const& name, Authorization const& authorization)
{
    boost::shared_ptr<Messaging> const endpoint = messaging();
    if (endpoint)
        endpoint->addAuthorization(name, authorization);
}

void Context::msgRemoveAuthorization(QString const& name, Authorization const& authorization)
{
    boost::shared_ptr<Messaging> const endpoint = messaging();
    if (endpoint)
        endpoint->removeAuthorization(name, authorization);
}

void Context::msgHandlerAdd(QString const& name, MsgHandlerPointer const& handler)
{
    boost::shared_ptr<Messaging> const endpoint = messaging();
    if (endpoint)
        endpoint->addWaitHandler(name, QByteArray(), handler);
}

void Context::msgHandlerAdd(QString const& name, QByteArray const& authorization, MsgHandlerPointer const& handler)
{
    boost::shared_ptr<Messaging> const endpoint = messaging();
    if (endpoint)
        endpoint->addWaitHandler(name, authorization, handler);
}

void Context::msgHandlerRemove(QString const& name, MsgHandlerPointer const& handler)
{
    boost::shared_ptr<Messaging> const endpoint = messaging();
    if (endpoint)
        endpoint->removeWaitHandler(name, handler);
}

void Context::msgSetUI()
{
    boost::shared_ptr<Messaging> const endpoint = messaging();
    if (endpoint)
        endpoint->setUI();
}

QList<MsgHandlerListEntry> Context::msgHandlers(Msg const& message)
{
    boost::shared_ptr<Messaging> const endpoint = messaging();
    return endpoint ? endpoint->waitHandlers(message) : QList<MsgHandlerListEntry>();
}

// ---------------------------------------------------------------- accessors

bool Context::isValid()
{
    Context const* context = object();
    return context != nullptr && context->meType != eContextInvalid;
}

Context::Type Context::type()
{
    Context const* context = object();
    return context != nullptr ? context->meType : eContextInvalid;
}

unsigned Context::id()
{
    Context const* context = object();
    return context != nullptr ? context->muiId : 0;
}

QString Context::title()
{
    Context const* context = object();
    return context != nullptr ? context->msTitle : QString();
}

QString Context::name()
{
    Context const* context = object();
    return context != nullptr ? context->msName : QString();
}

QString Context::group()
{
    Context const* context = object();
    return context != nullptr ? context->msGroup : QString();
}

MsgAddress const& Context::address()
{
    Context const* context = object();
    return context != nullptr ? context->moAddress : emptyAddress();
}

MsgAddress const& Context::physicalAddress()
{
    Context const* context = object();
    return context != nullptr ? context->moPhysicalAddress : emptyAddress();
}

MsgAddress const& Context::parentAddress()
{
    Context const* context = object();
    return context != nullptr ? context->moParentAddress : emptyAddress();
}

MachineName const& Context::machineName()
{
    Context const* context = object();
    return context != nullptr ? context->moMachineName : emptyMachineName();
}

Context::SecurityAttributes* Context::security()
{
    Context* context = object();
    return context != nullptr ? &context->mtSecurity : nullptr;
}

QString const& Context::baseName()
{
    return msBaseName;
}

unsigned Context::OSPid()
{
    return static_cast<unsigned>(QCoreApplication::applicationPid());
}

unsigned Context::uniqueId()
{
    Context* context = object();
    return context != nullptr ? ++context->muiUniqueCount : 0;
}

QString Context::temporaryFileName()
{
    Context* context = object();
    if (context == nullptr)
        return QString();
    QDir().mkpath(FixedPath::tmp());
    // The name is created here, new: a file left by a crashed process under
    // the same name is skipped, never handed out.
    for (unsigned attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
        ++context->muiTemporaryCount;
        QString const name = QStringLiteral("%1/%2_%3_%4")
                                 .arg(FixedPath::tmp())
                                 .arg(OSPid(), 5, 10, QLatin1Char('0'))
                                 .arg(context->muiId, 3, 10, QLatin1Char('0'))
                                 .arg(context->muiTemporaryCount, 4, 10, QLatin1Char('0'));
        QFile file(name);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            return name;
        }
        if (!file.exists()) {
            QTRACE(eTraceContext, TraceAlways, << "Failed to create temporary file" << name << file.errorString());
            return QString();
        }
        QTRACE(eTraceContext, TraceNormal, << "Temporary file" << name << "already exists, skip it");
    }
    QTRACE(eTraceContext, TraceAlways, << "No free temporary file name");
    return QString();
}

Log* Context::logging()
{
    Context* const context = object();
    return context != nullptr ? context->mpoLog.get() : nullptr;
}

quint64 Context::systemTime()
{
    qint64 const milliseconds = QDateTime::currentMSecsSinceEpoch();
    return milliseconds > 0 ? static_cast<quint64>(milliseconds) : 0;
}

void Context::sleep(quint64 milliseconds)
{
    boost::this_thread::sleep(boost::get_system_time() +
                              boost::posix_time::milliseconds(static_cast<long long>(milliseconds)));
}

void Context::traceHandles(TraceLevelE level)
{
    if (level > Trace::getLevel(eTraceApplication))
        return;
    QTRACE(eTraceContext, level, << "traceHandle not implimented for windows");
}

QString Context::crunchName(QString const& name)
{
    static char const CHARACTERS[] = "/?<>\\:*|^";
    QString result = name;
    for (char const* c = CHARACTERS; *c != '\0'; ++c) {
        QChar const character = QLatin1Char(*c);
        if (result.contains(character)) {
            result.replace(character,
                           QLatin1Char('_') + QString::number(static_cast<unsigned>(*c), 16) + QLatin1Char('_'));
        }
    }
    return result;
}

boost::shared_ptr<Messaging> Context::messaging()
{
    Context const* context = object();
    if (context != nullptr && context->mpoMessaging)
        return context->mpoMessaging;
    return boost::shared_ptr<Messaging>(new Messaging());
}

} // namespace Quarn
