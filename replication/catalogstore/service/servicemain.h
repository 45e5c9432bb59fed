#ifndef QUARN_SERVICEMAIN_H
#define QUARN_SERVICEMAIN_H

// The main function of a metadata service program: the catalogue store starts
// each service through the hub, and the program takes no argument but
// --help. The service runs on a persistent attached context titled
// "Metadata Store Service <Kind>" until its hub goes.

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <QString>

#include <cstdio>
#include <cstring>
#include <memory>

// program: the program's name; description: what it is, for the usage text
// ("The snapshot service"); kind: the word of its title ("Snapshot").
template <class ServiceT>
int runMetadataService(int argc, char** argv, char const* program, char const* description, char const* kind)
{
    for (int i = 1; i < argc; ++i) {
        bool const help = std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
        if (!help)
            std::fprintf(stderr, "Invalid argument: %s\n", argv[i]);
        std::fprintf(help ? stdout : stderr,
                     "usage: %s [--help]\n%s; the catalogue store starts it through the hub.\n", program,
                     description);
        return help ? 0 : 2;
    }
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
