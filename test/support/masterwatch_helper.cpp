// A context for tests that follows its node manager's view of the master
// through Quarn::MasterReachable. It attaches to the hub of its environment
// (QUARN_HOME, QUARN_HUB_PORT) and writes a line on its standard output
// whenever what it holds changes:
//   attached <machine>
//   master <1 reachable|0 not> <state> <master name>
// It ends when its standard input closes.

#include "baselibrary/context.h"
#include "baselibrary/masterreachable.h"
#include "baselibrary/msg.h"

#include <boost/make_shared.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

using Quarn::Context;

namespace {

std::atomic<bool> gInputClosed{false};

void say(QString const& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void watch()
{
    say(QStringLiteral("attached %1").arg(Context::machineName().fullName()));
    Quarn::MasterReachable reachable(boost::make_shared<boost::function<void()>>([] {}));
    QString last;
    while (!gInputClosed.load()) {
        Quarn::Msg::wait(1);
        QString const now = QStringLiteral("master %1 %2 %3")
                                .arg(reachable ? 1 : 0)
                                .arg(reachable.state(), reachable.master().fullName());
        if (now != last) {
            say(now);
            last = now;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::puts("usage: masterwatch_helper");
            return 0;
        }
        std::fprintf(stderr, "Invalid argument: %s\nusage: masterwatch_helper\n", argv[i]);
        return 2;
    }
    std::thread reader([] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        gInputClosed = true;
    });
    reader.detach();
    bool const ran = Context::run(&watch, Context::eContextAttached,
                                  Context::eAttachOnce | Context::eDoNotWaitAtStartOfDay, QStringLiteral("Master Watch"));
    if (!ran)
        say(QStringLiteral("failed"));
    std::fflush(stdout);
    std::_Exit(ran ? 0 : 1);
}
