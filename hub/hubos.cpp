#include "hub/hubos.h"

#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubservice.h"
#include "hub/hubwriterlink.h"

#include "baselibrary/authorization.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "platform/eventapi.h"
#include "platform/processapi.h"

#include <QDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <vector>

namespace Platform = Quarn::Platform;

namespace {

// Positions in the wait list: the writer's process and its link follow the
// two events, the children follow them.
unsigned const STOP_INDEX = 0;
unsigned const WAKEUP_INDEX = 1;
unsigned const WRITER_PROCESS_INDEX = 2;
unsigned const WRITER_LINK_INDEX = 3;
unsigned const FIRST_CHILD_INDEX = 5;
unsigned const FIXED_HANDLES = 2;

// The two events. Plain atomics, constant-initialised, so that a signal
// handler may read them; they are made once and never closed.
std::atomic<int> gStopEvent{-1};
std::atomic<int> gWakeupEvent{-1};
std::once_flag gEventsMade;

bool makeEvents()
{
    std::call_once(gEventsMade, [] {
        unsigned error = 0;
        int const stop = Platform::createEvent(error);
        int const wakeup = stop >= 0 ? Platform::createEvent(error) : -1;
        if (stop < 0 || wakeup < 0) {
            Platform::closeEventDescriptor(stop);
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to create the hub events" << Quarn::TraceErrorCode(error));
            return;
        }
        gStopEvent.store(stop);
        gWakeupEvent.store(wakeup);
    });
    return gStopEvent.load() >= 0;
}

int stopEvent()
{
    makeEvents();
    return gStopEvent.load();
}

int wakeupEvent()
{
    makeEvents();
    return gWakeupEvent.load();
}

// The children watched, in registration order.
struct ChildList {
    std::mutex moLock;
    std::list<boost::shared_ptr<HubOSChild>> mtChildren;
};

ChildList& childList()
{
    static ChildList list;
    return list;
}

void wakeup()
{
    int const event = gWakeupEvent.load();
    if (event >= 0) {
        QTRACE(Quarn::eTraceHub, TraceVerbose, << "wakeup OS thread");
        Platform::setEvent(event);
    }
}

void postToManager(QString const& name, Quarn::XmlList const& body)
{
    queueToManager(Quarn::Msg(Quarn::Authorization(), hubOSAddress(), hubManagerAddress(), name, body), 0);
}

// True when the child has ended; an ended child is collected by the query.
bool childEnded(HubOSChild const& child)
{
    unsigned code = Quarn::Handle::STILL_ACTIVE;
    return !child.mpoProcess || !child.mpoProcess->exitCode(code) || code != Quarn::Handle::STILL_ACTIVE;
}

} // namespace

bool initializeHubOS()
{
    reportProgress();
    // Made here unless a stop request made them already; a stop request is
    // never undone.
    bool const made = makeEvents();
    reportProgress();
    QString const bin = Quarn::FixedPath::home() + QStringLiteral("/bin");
    if (!QDir::setCurrent(bin))
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to change to the directory" << bin);
    reportProgress();
    startHubWriter();
    reportProgress();
    return made;
}

void wakeupHubOS()
{
    makeEvents();
    wakeup();
}

void setHubStopEvent()
{
    int event = gStopEvent.load();
    if (event < 0)
        event = stopEvent();
    Platform::setEvent(event);
}

void registerChild(Quarn::Spawn const& spawn)
{
    // The spawn's handle is shared; a copy gives it without changing the spawn.
    Quarn::Spawn copy(spawn);
    auto child = boost::shared_ptr<HubOSChild>(new HubOSChild);
    child->muiPid = copy.getOSPid();
    child->mpoProcess = copy.getOSHandle();
    QTRACE(Quarn::eTraceHub, TraceVerbose, << "register child process" << child->muiPid);
    makeEvents();
    ChildList& list = childList();
    std::lock_guard<std::mutex> lock(list.moLock);
    list.mtChildren.push_back(child);
    wakeup();
}

void unregisterChild(unsigned osPid, bool reportEnd)
{
    ChildList& list = childList();
    std::lock_guard<std::mutex> lock(list.moLock);
    for (boost::shared_ptr<HubOSChild> const& child : list.mtChildren) {
        if (child->mbActive && child->muiPid == osPid) {
            QTRACE(Quarn::eTraceHub, TraceVerbose, << "Found child to unregister");
            child->mbActive = false;
            child->mbReportEnd = reportEnd;
            break;
        }
    }
    wakeup();
}

void forgetChild(unsigned osPid)
{
    ChildList& list = childList();
    std::lock_guard<std::mutex> lock(list.moLock);
    auto const child = std::find_if(list.mtChildren.begin(), list.mtChildren.end(),
                                    [osPid](boost::shared_ptr<HubOSChild> const& entry) { return entry->muiPid == osPid; });
    if (child != list.mtChildren.end())
        list.mtChildren.erase(child);
    wakeup();
}

bool processRunning(unsigned osPid)
{
    unsigned error = 0;
    int const process = Platform::openProcess(osPid, error);
    if (process < 0) {
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Failed to open process" << osPid << Quarn::TraceErrorCode(error));
        return false;
    }
    // The descriptor reads as ready once the process has ended, collected or not.
    bool const ended = Platform::waitForProcessEnd(process, 0);
    Platform::closeDescriptor(process);
    return !ended;
}

unsigned hubChildCount()
{
    ChildList& list = childList();
    std::lock_guard<std::mutex> lock(list.moLock);
    return static_cast<unsigned>(list.mtChildren.size());
}

void endHubOS(int timeoutMilliseconds)
{
    std::list<boost::shared_ptr<HubOSChild>> children;
    {
        ChildList& list = childList();
        std::lock_guard<std::mutex> lock(list.moLock);
        children.swap(list.mtChildren);
    }
    if (!children.empty())
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Wait for" << children.size() << "child processes to end");
    using Clock = std::chrono::steady_clock;
    Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (boost::shared_ptr<HubOSChild> const& child : children) {
        if (!child->mpoProcess)
            continue;
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!child->mpoProcess->waitForExit(left > 0 ? static_cast<int>(left) : 0)) {
            unsigned error = 0;
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Kill child process" << child->muiPid);
            if (!Platform::killProcess(child->mpoProcess->descriptor(), error))
                QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to kill child process" << child->muiPid
                                                        << Quarn::TraceErrorCode(error));
            child->mpoProcess->waitForExit(-1);
        }
        childEnded(*child);
    }
    // Another hub of this process starts with neither event set.
    Platform::resetEvent(gStopEvent.load());
    Platform::resetEvent(gWakeupEvent.load());
}

HubOS::HubOS(boost::shared_ptr<HubManagerProcess> const& process, QString const& name) : HubThread(process, name)
{
}

// The sanitizer's check of a member call's dynamic type reads the vtable
// through a pipe it makes for the purpose; a hub whose descriptors ran out (a
// flood of links) would be stopped by that check failing, so the loop is left
// out of it.
#if defined(__clang__)
__attribute__((no_sanitize("vptr")))
#endif
void HubOS::loop()
{
    reportProgress();
    unsigned error = 0;
    int const stop = stopEvent();
    int const wake = wakeupEvent();
    int const waitSet = stop >= 0 ? Platform::createWaitSet(error) : -1;
    if (waitSet < 0 || !Platform::addToWaitSet(waitSet, stop, STOP_INDEX, error) ||
        !Platform::addToWaitSet(waitSet, wake, WAKEUP_INDEX, error)) {
        // Without its wait the hub could never be stopped: it stops now.
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to create the OS thread's wait" << Quarn::TraceErrorCode(error));
        Platform::closeEventDescriptor(waitSet);
        postToManager(QStringLiteral("HubExitPost"), Quarn::XmlList());
        return;
    }

    process()->setState(HubManagerProcess::eStateRunning);
    setServiceState(eServiceRunning);
    reportServiceStatus();
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Wait for wakeup event");

    // The children in the wait, held so that their descriptors stay open
    // until they leave the wait set again.
    std::vector<boost::shared_ptr<HubOSChild>> waited;
    // The writer's process and link as the last wait held them.
    HubWriterWaitS writer;
    auto releaseWriter = [&] {
        if (writer.mpoProcess)
            Platform::removeFromWaitSet(waitSet, writer.mpoProcess->descriptor());
        if (writer.mpoSocket)
            Platform::removeFromWaitSet(waitSet, writer.mpoSocket->socket());
        writer = HubWriterWaitS();
    };
    for (;;) {
        for (boost::shared_ptr<HubOSChild> const& child : waited)
            Platform::removeFromWaitSet(waitSet, child->mpoProcess->descriptor());
        waited.clear();
        releaseWriter();
        writer = hubWriterWait();
        unsigned writerHandles = 0;
        if (writer.mpoProcess &&
            Platform::addToWaitSet(waitSet, writer.mpoProcess->descriptor(), WRITER_PROCESS_INDEX, error))
            ++writerHandles;
        if (writer.mpoSocket && writer.mpoSocket->isValid() &&
            Platform::addSocketToWaitSet(waitSet, writer.mpoSocket->socket(), WRITER_LINK_INDEX, writer.mbWritable,
                                         error))
            ++writerHandles;
        bool cut = false;
        {
            ChildList& list = childList();
            std::lock_guard<std::mutex> lock(list.moLock);
            for (boost::shared_ptr<HubOSChild> const& child : list.mtChildren) {
                // A service the manager starts again is waited for too: its
                // restart, and the pause before it, run from its end.
                if ((!child->mbActive && !child->mbReportEnd) || !child->mpoProcess)
                    continue;
                if (FIXED_HANDLES + writerHandles + waited.size() >= MAXIMUM_WAIT_HANDLES) {
                    QTRACE(Quarn::eTraceHub, TraceVerbose, << "Too many children, start to poll");
                    cut = true;
                    break;
                }
                int const descriptor = child->mpoProcess->descriptor();
                QTRACE(Quarn::eTraceHub, TraceDebug, << "Wait for child process" << child->muiPid << "handle"
                                                       << descriptor);
                // A handle the wait refuses is still found by the poll.
                if (Platform::addToWaitSet(waitSet, descriptor,
                                           FIRST_CHILD_INDEX + static_cast<unsigned>(waited.size()), error))
                    waited.push_back(child);
            }
        }

        unsigned index = 0;
        int const timeout = cut ? POLL_MS : WAIT_MS;
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Wait for" << waited.size() + FIXED_HANDLES << "handles" << timeout);
        Platform::WaitResultE const result = Platform::waitForAny(waitSet, timeout, index, error);
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Wait result" << static_cast<unsigned>(result) << index);

        if (result == Platform::eWaitReady && index == STOP_INDEX) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Been asked to stop");
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Waited for wakeup event");
            setServiceState(eServiceStopPending);
            reportProgress();
            // The service no longer runs: the link's end is not reported.
            disconnectHubWriter();
            reportProgress();
            postToManager(QStringLiteral("HubMgrShutdownPost"), Quarn::XmlList());
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Hub OS thread is exiting");
            break;
        }
        if (result == Platform::eWaitReady && index == WAKEUP_INDEX) {
            QTRACE(Quarn::eTraceHub, TraceDebug, << "Been asked to wakeup");
            Platform::resetEvent(wake);
            continue;
        }
        if (result == Platform::eWaitReady && index == WRITER_PROCESS_INDEX)
            hubWriterProcessEnded();
        else if (result == Platform::eWaitReady && index == WRITER_LINK_INDEX)
            hubWriterSocketReady();
        if (result == Platform::eWaitFailed)
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to wait" << Quarn::TraceErrorCode(error));
        boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
        if (manager)
            manager->recoverTraceBuffers();
        pollChildren();
    }
    for (boost::shared_ptr<HubOSChild> const& child : waited)
        Platform::removeFromWaitSet(waitSet, child->mpoProcess->descriptor());
    releaseWriter();
    Platform::closeEventDescriptor(waitSet);
}

void HubOS::pollChildren()
{
    ChildList& list = childList();
    std::lock_guard<std::mutex> lock(list.moLock);
    for (auto it = list.mtChildren.begin(); it != list.mtChildren.end();) {
        HubOSChild const& child = **it;
        if (!childEnded(child)) {
            ++it;
            continue;
        }
        if (child.mbActive) {
            QTRACE(Quarn::eTraceHub, TraceDebug, << "child process" << child.muiPid << "has exited");
            Quarn::XmlList body;
            body.set(QStringLiteral("HubChildExitOSPid"), child.muiPid, Quarn::XmlList::eSetModify);
            // The manager may have taken the child's attach meanwhile, and
            // then needs to know how it ended.
            unsigned code = 0;
            if (child.mpoProcess && child.mpoProcess->exitCode(code))
                body.set(QStringLiteral("HubChildExitCode"), code, Quarn::XmlList::eSetModify);
            postToManager(QStringLiteral("HubChildExitPost"), body);
        } else {
            // Attached children are reported through their links; of the
            // services it may start again the manager hears how they ended.
            QTRACE(Quarn::eTraceHub, TraceDebug, << "child process" << child.muiPid << "has been unregistered");
            unsigned code = 0;
            if (child.mbReportEnd && child.mpoProcess && child.mpoProcess->exitCode(code)) {
                Quarn::XmlList body;
                body.set(QStringLiteral("HubChildExitOSPid"), child.muiPid, Quarn::XmlList::eSetModify);
                body.set(QStringLiteral("HubChildExitCode"), code, Quarn::XmlList::eSetModify);
                postToManager(QStringLiteral("HubChildEndedPost"), body);
            }
        }
        it = list.mtChildren.erase(it);
    }
}
