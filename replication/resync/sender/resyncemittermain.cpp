#include "replication/resync/sender/resyncemitter.h"

#include "replication/resync/fileiowindows.h"
#include "replication/resync/resynctrace.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/log.h"

#include <boost/make_shared.hpp>

namespace {

char const USAGE[] = "usage: resyncemitter [--help]\n"
                     "Sends one resynchronization for the process that started it.\n";

// The program's body: one session for the parent that had the hub start it.
void runEmitter()
{
    if (!Quarn::Context::parentAddress().isValid()) {
        if (Quarn::Log* const log = Quarn::Context::logging()) {
            log->initialiseMessage(QStringLiteral("Resynchronization"), eLogLevelFailure,
                                   Quarn::Log::Attributes())
                << QStringLiteral("Cannot run resyncemitter standalone");
            log->sendMessage();
        }
        RESYNC_TRACE(TraceAlways, << "This program cannot run standalone");
        return;
    }
    FileIOPtr const fileIO = boost::make_shared<FileIOWindows>();
    {
        ResyncEmitter emitter(fileIO);
        emitter.run();
    }
}

} // namespace

int main(int argc, char** argv)
{
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
    Quarn::Context::run(&runEmitter, Quarn::Context::eContextAttached,
                        Quarn::Context::eNotifyReady | Quarn::Context::eIdentityFromEnvironment,
                        QString(), QStringLiteral("resyncemitter"));
    return 1;
}
