// The repository: the hub starts it at start of day as the context
// "Repository"; it keeps the stores of the machines that replicate to this
// node and serves until the hub stops it.

#include "replication/repository/manager.h"

#include "platform/stopsignal.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/threadcomms.h"
#include "baselibrary/xmllist.h"

#include <boost/make_shared.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

char const USAGE[] = "usage: repository [--help]\n"
                     "Runs the repository of this node; the hub starts it at start of day.\n";

// Exit codes: 0 after an orderly end, 1 when the repository could not run as
// a context of the hub or could not start (its system-log entry says why), 2
// for a bad command line.
int const EXIT_FAILED = 1;

// The stop-signal watch and the repository's context meet here; gStopLock
// guards all of it. gStopLink is the link to the repository's own context
// while its manager runs. A stop signal that comes before is kept in
// gStopRequested and ends the start. A posted stop keeps its link until the
// manager has ended (gEnded): the manager takes a stop only from a thread
// that is still linked to it when the stop is handled. gStopInFlight is true
// from the post until the signal's context has ended, and the repository's
// context waits for that before it ends.
std::mutex gStopLock;
std::condition_variable gStopChanged;
std::unique_ptr<Quarn::ThreadComms> gStopLink;
bool gStopRequested = false;
bool gStopInFlight = false;
bool gEnded = false;

// A stop signal ends the repository the way the hub's stop does: the stores
// write out what they took and close cleanly. The signal's thread links a
// context of its own to the repository's and posts the stop over that link.
void requestStop()
{
    std::unique_ptr<Quarn::ThreadComms> link;
    {
        std::lock_guard<std::mutex> lock(gStopLock);
        gStopRequested = true;
        if (gStopLink && !gEnded) {
            link = std::make_unique<Quarn::ThreadComms>(*gStopLink);
            gStopInFlight = true;
        }
    }
    if (!link)
        return;
    bool posted = false;
    Quarn::Context::run(
        [&link, &posted] {
            if (!link->connect(Quarn::Log::eProxyThroughParent))
                return;
            link->send(QStringLiteral("ChildMgrShutdownPost"), Quarn::XmlList());
            posted = true;
            {
                std::unique_lock<std::mutex> lock(gStopLock);
                gStopChanged.wait(lock, [] { return gEnded; });
            }
            link->disconnect();
        },
        Quarn::Context::eContextStandalone, 0, QStringLiteral("Repository Stop"));
    {
        std::lock_guard<std::mutex> lock(gStopLock);
        gStopInFlight = false;
    }
    gStopChanged.notify_all();
    // Without a way to ask for an orderly end, the signal ends the process
    // as it would have without this watch.
    if (!posted)
        std::_Exit(EXIT_FAILED);
}

} // namespace

int main(int argc, char** argv)
{
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
    if (!Quarn::Platform::watchStopSignals(requestStop)) {
        std::fputs("Cannot watch the stop signals\n", stderr);
        return EXIT_FAILED;
    }
    bool started = false;
    bool const ran = Quarn::Context::run(
        [&started] {
            {
                std::lock_guard<std::mutex> lock(gStopLock);
                if (gStopRequested)
                    return;
                gStopLink = std::make_unique<Quarn::ThreadComms>(QStringLiteral("Repository Stop"));
            }
            boost::shared_ptr<Manager> manager = boost::make_shared<Manager>();
            started = manager->run(manager);
            manager.reset();
            std::unique_lock<std::mutex> lock(gStopLock);
            gEnded = true;
            gStopChanged.notify_all();
            gStopChanged.wait(lock, [] { return !gStopInFlight; });
            gStopLink.reset();
        },
        Quarn::Context::eContextAttached, Manager::CONTEXT_FLAGS, Manager::NAME, Manager::NAME, Manager::NAME);
    return ran && started ? 0 : EXIT_FAILED;
}
