/*
 * Decides whether a cloud location may run a batch and what becomes of the batch once its writer
 * has reported. A report names cloud and application, which are mapped to the location's index;
 * removeEvent then drops the batch or gives it back, and after a connection failure also suspends
 * the location. The suspend timer's cookie carries the index, so handleTimer can find the record
 * again, lift the suspension and start the pool. The suspended flag in the record links these
 * steps to eventRunnable.
 */
#include "replication/catalogstore/service/cloud/cloudpool.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/timer.h"

using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::XmlList;

CloudPool::CloudPool(QString const& name, boost::shared_ptr<ServiceRecHash<unsigned int, CloudRec>> const& recs,
                     unsigned int maxThreads, unsigned int maxErrors)
    : ThreadPool(name, recs, maxThreads, maxErrors), moCloudLocations(CLOUD_LOCATION_MAP)
{
}

CloudPool::~CloudPool() = default;

unsigned int CloudPool::suspendMs()
{
    Quarn::ConfigLocal const config(QStringLiteral("cloud.cfg"));
    unsigned int minutes = 0;
    if (!config.get(minutes, QStringLiteral("SuspendMins")))
        return 300000;
    return minutes * 60000u;
}

// Index 0 stands for no location, so it is the answer for a missing cloud or app, an empty cloud
// name and a pair the map does not know. An empty app is looked up like any other.
unsigned int CloudPool::key(XmlList const& body)
{
    QString cloud;
    QString app;
    if (!body.get(cloud, QStringLiteral("cloud")) || !body.get(app, QStringLiteral("app")) || cloud.isEmpty())
        return 0;
    unsigned int index = 0;
    if (!moCloudLocations.index(index, CloudLocation(cloud, app), false)) {
        THREADPOOL_TRACE(TraceAlways, << "Failed to find index for cloud:" << cloud << "application:" << app);
        return 0;
    }
    return index;
}

bool CloudPool::eventRunnable(RecPtr& rec, bool inProgress)
{
    if (!rec) {
        THREADPOOL_TRACE(TraceAlways, << "Invalid pointer," << "Error: `" << "poCloudRec" << "' failed.");
        return false;
    }
    return !rec->suspended() && !inProgress;
}

void CloudPool::setSuspendTimer(unsigned int key, unsigned int ms)
{
    // One timer per location: a timer set again under its name replaces it.
    QString const name = SUSPEND_TIMER + QLatin1Char('_') + QString::number(key);
    // The handler is added once per name, while the timer is set at each call. For key 7 the name
    // is "suspendtimerpost_7" and the cookie "7", which handleTimer parses back into the key.
    if (!mtTimerNames.contains(name)) {
        mtTimerNames.insert(name);
        addMsgHandler(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                [this](Msg const& msg) { return handleTimer(msg); })));
    }
    Quarn::Timer::set(name, ms, QString::number(key));
}

bool CloudPool::removeEvent(RecPtr& rec, XmlList const& body)
{
    QString cloud;
    QString app;
    unsigned int status = 0;
    bool result = false;
    body.get(cloud, QStringLiteral("cloud"));
    body.get(app, QStringLiteral("app"));
    if (!body.get(status, QStringLiteral("status")))
        status = 0;
    if (!body.get(result, QStringLiteral("result")))
        result = false;
    if (result) {
        THREADPOOL_TRACE(TraceDebug, << "Removing event for cloud" << cloud << app);
        return ThreadPool::removeEvent(rec, body);
    }
    THREADPOOL_TRACE(TraceAlways, << "Event not removed, status:" << status);
    rec->failed(status);
    // Either bit is enough: status 0x05 or 0x20 suspends the location, while 0x10 or 0 only gives
    // the batch back below.
    if ((status & 0x04) != 0 || (status & 0x20) != 0) {
        Quarn::Log* const logging = Quarn::Context::logging();
        if (logging != nullptr) {
            logging->initialiseMessage(CloudWriter::LOG_CATEGORY, eLogLevelWarning, Quarn::Log::Attributes())
                << QStringLiteral("Cloud connection failure, processing will be temporarily suspended for cloud %1s, "
                                  "application %2s, please review cloud configuration.")
                << cloud << app;
            logging->sendMessage();
        }
        // Suspended before the batch is given back, so that eventRunnable already refuses the
        // location when its batch can be picked again.
        rec->suspend(true);
        setSuspendTimer(rec->key(), suspendMs());
        THREADPOOL_TRACE(TraceAlways, << "Status: connection failure");
    }
    bool const given = rec->relinquish();
    if (!given)
        THREADPOOL_TRACE(TraceAlways, << "Error: `" << "bSuccess" << "' failed.");
    return given;
}

MsgResult CloudPool::handleTimer(Msg const& msg)
{
    // The timer thread is the process's: a stopping pool or service leaves
    // it running for the others.
    if (state() == CMStopping)
        return Quarn::eMsgResultHandled;
    bool ok = false;
    unsigned int const k = msg.getCookie().toUInt(&ok);
    RecPtr const rec = mpoServiceRecs->record(ok ? k : 0, false);
    if (!rec) {
        THREADPOOL_TRACE(TraceAlways, << "Failed to get service record for key" << k << "Error: `"
                                      << "poServiceRec" << "' failed.");
        return Quarn::eMsgResultHandled;
    }
    rec->suspend(false);
    THREADPOOL_TRACE(TraceNormal, << "Cloud location" << k << "unsuspended, try and run");
    // Clearing the flag starts nothing by itself. The handler is called directly with an empty
    // EVENT_POST, as if a new batch had been announced, so the waiting queue does not depend on
    // further events.
    handleNewEvent(Msg(Quarn::Context::address(), EVENT_POST, XmlList(), Quarn::eMsgDoNotCompress));
    return Quarn::eMsgResultHandled;
}
