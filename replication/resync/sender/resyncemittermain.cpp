#include "replication/resync/sender/resyncemitter.h"

#include "replication/resync/fileiowindows.h"
#include "replication/resync/resynctrace.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/log.h"

#include <QString>
#include <QtGlobal>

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
    // The hub gives each sender the name its receiver asked for, one per
    // destination store, so that the senders of several destinations of one
    // source run at once; "resyncemitter" names one it started without.
    QString const name = qEnvironmentVariableIsEmpty("QUARN_CONTEXT_NAME") ? QStringLiteral("resyncemitter")
                                                                           : QString();
    Quarn::Context::run(&runEmitter, Quarn::Context::eContextAttached,
                        Quarn::Context::eNotifyReady | Quarn::Context::eIdentityFromEnvironment, QString(), name);
    return 1;
}
