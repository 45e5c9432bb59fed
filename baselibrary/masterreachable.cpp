#include "baselibrary/masterreachable.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/xmllisttrace.h"

#include <boost/bind/bind.hpp>

namespace Quarn {

namespace {

QString const STATE_POST = QStringLiteral("NodeMgrMasterStatePost");
QString const REGISTER_POST = QStringLiteral("NodeMgrRegisterNotifyMasterStatePost");
QString const UNREGISTER_POST = QStringLiteral("NodeMgrUnregisterNotifyMasterStatePost");
QString const NODE_MANAGER = QStringLiteral("NodeWarden");
QString const KEY_STATE = QStringLiteral("State");
QString const KEY_MASTER = QStringLiteral("Master");
QString const KEY_AUTHORIZED = QStringLiteral("Authorized");

void postToNodeManager(QString const& name)
{
    Msg(MasterReachable::nodeManager(), name, XmlList(), eMsgDoNotCompress).send(false);
}

} // namespace

MasterReachable::MasterReachable()
    : moSenderFilter(nodeManager()), mbReachable(false), msState(QStringLiteral("Unknown"))
{
}

MasterReachable::MasterReachable(Callback const& callback) : MasterReachable()
{
    this->callback(callback);
}

MasterReachable::~MasterReachable()
{
    cleanup();
}

MsgAddress MasterReachable::nodeManager()
{
    return MsgAddress(NODE_MANAGER, NODE_MANAGER);
}

void MasterReachable::callback(Callback const& callback)
{
    QTRACE(eTraceMsg, TraceDebug, << "IN:callback");
    cleanup();
    if (callback) {
        QTRACE(eTraceMsg, TraceDebug, << "Load handler");
        mpoHandler.reset(new MsgHandlerFunction(boost::bind(&MasterReachable::handleMasterState, this,
                                                            boost::placeholders::_1)));
        Msg::addHandler(STATE_POST, mpoHandler);
        mpoCallback = callback;
        postToNodeManager(REGISTER_POST);
    }
    QTRACE(eTraceMsg, TraceDebug, << "OUT:callback");
}

void MasterReachable::cleanup()
{
    if (!mpoHandler || !Context::isValid())
        return;
    Msg::removeHandler(STATE_POST, mpoHandler);
    postToNodeManager(UNREGISTER_POST);
    mpoCallback.reset();
    mpoHandler.reset();
}

bool MasterReachable::fromNodeManager(Msg const& msg) const
{
    MsgAddress const& source = msg.source();
    if (!source.isValid() || source.name() != NODE_MANAGER || source.group() != NODE_MANAGER)
        return false;
    MachineName const& machine = source.machine();
    return machine.fullName().isEmpty() || machine == Context::machineName();
}

void MasterReachable::traceState() const
{
    QTRACE(eTraceMsg, TraceDebug, << "MasterReachable:" << QString::number(reinterpret_cast<quintptr>(this), 16));
    QTRACE(eTraceMsg, TraceDebug, << QStringLiteral("Reachable").leftJustified(16) << mbReachable);
    QTRACE(eTraceMsg, TraceDebug, << QStringLiteral("Master").leftJustified(16) << moMaster.fullName());
    QTRACE(eTraceMsg, TraceDebug, << QStringLiteral("State").leftJustified(16) << msState);
}

bool MasterReachable::processMasterState(Msg const& msg)
{
    traceState();
    QTRACE(eTraceMsg, TraceDebug, << "Got master state message" << msg.body());
    msState = msg.get(KEY_STATE, QString());
    QTRACE(eTraceMsg, TraceNormal, << "master machine state is: " << msState);
    bool changed = false;
    if (msState == QLatin1String("Authorized") || msState == QLatin1String("Connected")) {
        QString const master = msg.get(KEY_MASTER, QString());
        QTRACE(eTraceMsg, TraceDebug, << "Master" << master);
        if (master.isEmpty()) {
            QTRACE(eTraceMsg, TraceNormal, << "master has no name yet");
        } else {
            moMaster = MachineName(master);
            if (msg.get(KEY_AUTHORIZED, false)) {
                QTRACE(eTraceMsg, TraceNormal, << "master" << master << "is reachable");
                changed = !mbReachable;
                mbReachable = true;
            }
        }
    } else if (msState == QLatin1String("Unavailable") || msState == QLatin1String("Unauthorized") ||
               msState == QLatin1String("Unknown")) {
        QTRACE(eTraceMsg, TraceAlways, << "master not reachable");
        changed = mbReachable;
        mbReachable = false;
    }
    return changed;
}

MsgResult MasterReachable::handleMasterState(Msg const& msg)
{
    traceState();
    if (!fromNodeManager(msg)) {
        QTRACE(eTraceMsg, TraceNormal, << "Ignore master state from" << msg.source());
        return eMsgResultHandled;
    }
    if (processMasterState(msg) && mpoCallback) {
        QTRACE(eTraceMsg, TraceDebug, << "Calling master state callback");
        (*mpoCallback)();
    }
    return eMsgResultHandled;
}

bool MasterReachable::wait(int seconds)
{
    quint64 const start = Context::systemTime();
    if (mpoHandler)
        Msg::removeHandler(STATE_POST, mpoHandler);
    bool failed = false;
    while (!mbReachable && !failed) {
        int remaining = -1;
        if (seconds >= 0) {
            quint64 const deadline = start + static_cast<quint64>(seconds) * 1000;
            quint64 const now = Context::systemTime();
            if (now >= deadline) {
                failed = true;
                break;
            }
            remaining = static_cast<int>((deadline - now) / 1000);
        }
        Msg const post = Msg::wait(STATE_POST, remaining);
        if (!post.isValid())
            failed = true;
        else if (fromNodeManager(post))
            processMasterState(post);
        else
            QTRACE(eTraceMsg, TraceNormal, << "Ignore master state from" << post.source());
    }
    if (mpoHandler)
        Msg::addHandler(STATE_POST, mpoHandler);
    return !failed;
}

} // namespace Quarn
