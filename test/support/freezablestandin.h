#ifndef TEST_SUPPORT_FREEZABLESTANDIN_H
#define TEST_SUPPORT_FREEZABLESTANDIN_H

// A stand-in for a service the node manager freezes and thaws (the repository,
// the catalogue store): it attaches to the hub as the context <name> in group
// <name>, reports itself ready and serves the child managers' freeze protocol
// until the hub shuts it down or its hub link closes. It reports on its
// standard output, one line each, and appends the lines from "ready" on to
// "<home>/<program>.log" as well (a service the hub started has no output a
// test can read):
//   attached <machine>   once attached to the hub
//   ready                once it has told the hub it is ready
//   frozen               when a freeze has been granted
//   thawed               when the freeze is over
//   stopped              when it ends
// QUARN_HUB_PORT names the hub's loopback port when it is not the default.

#include "baselibrary/childmanager.h"
#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"

#include <QFile>
#include <QString>

#include <cstdio>
#include <cstring>
#include <functional>

namespace standin {

inline QString gProgram;
// Called once attached, before the ready report: where a stand-in registers
// handlers of its own.
inline std::function<void()> gSetup;
// Called on the service's thread after every wait (at least once a second):
// where a stand-in polls what it reads.
inline std::function<void()> gIdle;
// Called once the service ends, while its context still runs.
inline std::function<void()> gEnd;

inline void say(QString const& line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

inline void record(QString const& line)
{
    say(line);
    QFile log(Quarn::FixedPath::home() + QLatin1Char('/') + gProgram + QStringLiteral(".log"));
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write((line + QLatin1Char('\n')).toUtf8());
}

// The service: a child manager with no children, frozen as soon as it is asked.
class Service : public Quarn::ChildManager {
public:
    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override
    {
        ChildManager::checkState(changed, result, msg);
        if (state() == CMFreezing && childrenFrozen())
            changed = frozen() || changed;
        if (state() == CMFrozen && meLast != CMFrozen)
            record(QStringLiteral("frozen"));
        if (state() == CMRunning && (meLast == CMFreezing || meLast == CMFrozen || meLast == CMThawing))
            record(QStringLiteral("thawed"));
        meLast = state();
    }

private:
    State meLast = CMRunning;
};

inline void serve()
{
    say(QStringLiteral("attached ") + Quarn::Context::machineName().fullName());
    Service service;
    service.initialize(Quarn::ChildManager::CMRunning, Quarn::ChildManager::eHonorHubShutdown);
    if (gSetup)
        gSetup();
    Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Manager), QStringLiteral("HubMgrContextReadyPost"),
               Quarn::XmlList())
        .send(true);
    record(QStringLiteral("ready"));
    Quarn::Msg::HubDisconnected hub;
    while (service.state() != Quarn::ChildManager::CMStopping) {
        Quarn::ChildManager::ConditionDone done(service);
        Quarn::MsgResult const result = Quarn::Msg::wait(done, 1);
        if (result == Quarn::eMsgResultIpcError || result == Quarn::eMsgResultExit || hub.done())
            break;
        if (gIdle)
            gIdle();
        // A freeze that outlives its limit ends here even when nothing comes.
        bool changed = false;
        Quarn::MsgResult ignored = Quarn::eMsgResultOk;
        service.checkState(changed, ignored, Quarn::Msg());
    }
    if (gEnd)
        gEnd();
    service.release();
}

// As run, for the context <name> in <group>.
inline int runAs(int argc, char** argv, QString const& name, QString const& group, QString const& title,
                 char const* usage, std::function<void()> setup = {});

inline int run(int argc, char** argv, QString const& name, QString const& title, char const* usage,
               std::function<void()> setup = {})
{
    return runAs(argc, argv, name, name, title, usage, std::move(setup));
}

inline int runAs(int argc, char** argv, QString const& name, QString const& group, QString const& title,
                 char const* usage, std::function<void()> setup)
{
    gSetup = std::move(setup);
    for (int i = 1; i < argc; ++i) {
        if (Quarn::CommandLine::isHelp(argv[i])) {
            Quarn::CommandLine::printUsage(usage);
            return 0;
        }
        return Quarn::CommandLine::refuse(argv[i], usage);
    }
    char const* const slash = std::strrchr(argv[0], '/');
    gProgram = QString::fromLocal8Bit(slash != nullptr ? slash + 1 : argv[0]);
    bool const ran =
        Quarn::Context::run(&serve, Quarn::Context::eContextAttached,
                            Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady, title, name, group);
    say(QStringLiteral("stopped"));
    return ran ? 0 : 1;
}

} // namespace standin

#endif
