// microscheduler: the bandwidth schedule editor beside a bandwidth scheduler
// engine that runs "schedule.sch" of the working directory.

#include "microscheduler/scheduler.h"
#include "microscheduler/schedulerengine.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/qtoptions.h"

#include <QApplication>

#include <boost/thread.hpp>


namespace {

char const USAGE[] = "usage: microscheduler [--help] [Qt options]\n"
                     "Edits a bandwidth schedule file (schedule.sch in the working directory) and runs it.\n";

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc;) {
        if (Quarn::CommandLine::isHelp(argv[i])) {
            Quarn::CommandLine::printUsage(USAGE);
            return 0;
        }
        int const taken = Quarn::QtOptions::length(argc, argv, i);
        if (taken == 0)
            return Quarn::CommandLine::refuse(argv[i], USAGE);
        i += taken;
    }
    Quarn::Context::run(
        [argc, argv]() mutable {
            boost::thread_group threads;
            threads.create_thread(SchedulerEngine(QStringLiteral("schedule.sch"), QStringLiteral("microsched")));
            {
                QApplication application(argc, argv);
                Scheduler window;
                window.setInitialLayout();
                window.show();
                application.exec();
            }
        },
        Quarn::Context::eContextAttached, 0, QStringLiteral("Scheduler"), QString(), QString());
    return 0;
}
