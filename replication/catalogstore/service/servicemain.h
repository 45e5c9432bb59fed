#ifndef QUARN_SERVICEMAIN_H
#define QUARN_SERVICEMAIN_H

// The main function of a metadata service program: the catalogue store starts
// each service through the hub, and the program takes no argument but
// --help. The service runs on a persistent attached context titled
// "Metadata Store Service <Kind>" until its hub goes.

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <QString>

#include <memory>
#include <string>

// program: the program's name; description: what it is, for the usage text
// ("The snapshot service"); kind: the word of its title ("Snapshot").
template <class ServiceT>
int runMetadataService(int argc, char** argv, char const* program, char const* description, char const* kind)
{
    std::string const usage = std::string("usage: ") + program + " [--help]\n" + description +
                              "; the catalogue store starts it through the hub.\n";
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, usage.c_str(), code))
        return code;
    QString const title = QStringLiteral("Metadata Store Service ") + QString::fromLatin1(kind);
    QString const starting = QStringLiteral("Starting %1 service").arg(QString::fromLatin1(kind).toLower());
    Quarn::Context::run(
        [&starting] {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << starting);
            auto service = std::make_unique<ServiceT>();
            service->run();
        },
        Quarn::Context::eContextAttached,
        Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady | Quarn::Context::eWaitForDisconnect |
            Quarn::Context::ePersistent,
        title);
    return 0;
}

#endif
