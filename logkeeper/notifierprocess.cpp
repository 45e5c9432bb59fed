#include "logkeeper/notifierprocess.h"

#include "baselibrary/handle.h"
#include "baselibrary/spawn.h"
#include "baselibrary/trace.h"
#include "platform/eventapi.h"
#include "platform/fileapi.h"
#include "platform/helperapi.h"
#include "platform/processapi.h"

#include <QDeadlineTimer>

#include <cstdio>

namespace {

// How long a killed program is given to be collected.
constexpr int KILL_WAIT_MS = 5000;

int remaining(QDeadlineTimer const& deadline)
{
    qint64 const left = deadline.remainingTime();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Ends the child and collects it.
void stop(boost::shared_ptr<Quarn::Handle> const& process)
{
    if (!process)
        return;
    unsigned error = 0;
    Quarn::Platform::killProcess(process->descriptor(), error);
    process->waitForExit(KILL_WAIT_MS);
    unsigned code = 0;
    process->exitCode(code);
}

} // namespace

NotifierProcess::NotifierProcess(QString const& program, QStringList const& arguments)
    : msProgram(program), mtArguments(arguments), muiErrorCode(0)
{
}

NotifierProcess::OutcomeE NotifierProcess::run(int boundMilliseconds)
{
    mqOutput.clear();
    muiErrorCode = 0;
    Quarn::Spawn spawn;
    spawn.setProgram(msProgram);
    for (QString const& argument : mtArguments)
        spawn.addArgument(argument);
    spawn.setPipeOutput();
    if (!spawn.spawn())
        return eOutcomeNotStarted;
    boost::shared_ptr<Quarn::Handle> const process = spawn.getOSHandle();
    FILE* const output = spawn.getPipeOutputHandle();
    if (spawn.error() != Quarn::Spawn::eSpawnOk || output == nullptr) {
        muiErrorCode = spawn.error() != Quarn::Spawn::eSpawnOk ? spawn.error() : Quarn::Spawn::eSpawnPipe;
        if (output != nullptr)
            std::fclose(output);
        stop(process);
        return eOutcomeStartError;
    }

    QDeadlineTimer const deadline(boundMilliseconds);
    int const descriptor = Quarn::Platform::streamDescriptor(output);
    unsigned error = 0;
    int const waitSet = Quarn::Platform::createWaitSet(error);
    OutcomeE outcome = eOutcomeEnded;
    if (waitSet < 0 || !Quarn::Platform::addToWaitSet(waitSet, descriptor, 1, error)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "Cannot wait for the notifier's output" << Quarn::TraceErrorCode(error));
        outcome = eOutcomeReadFailed;
    }
    char buffer[4096];
    while (outcome == eOutcomeEnded) {
        if (deadline.hasExpired()) {
            outcome = eOutcomeTimedOut;
            break;
        }
        unsigned key = 0;
        Quarn::Platform::WaitResultE const waited =
            Quarn::Platform::waitForAny(waitSet, remaining(deadline), key, error);
        if (waited == Quarn::Platform::eWaitTimeout)
            continue;
        if (waited != Quarn::Platform::eWaitReady) {
            outcome = eOutcomeReadFailed;
            break;
        }
        std::int64_t const done = Quarn::Platform::readFile(descriptor, buffer, sizeof buffer, error);
        if (done < 0) {
            outcome = eOutcomeReadFailed;
            break;
        }
        if (done == 0)
            break;
        qsizetype const room = MAXIMUM_OUTPUT - mqOutput.size();
        mqOutput.append(buffer, qMin<qsizetype>(room, static_cast<qsizetype>(done)));
    }
    if (waitSet >= 0)
        Quarn::Platform::closeEventDescriptor(waitSet);
    std::fclose(output);

    // A program that closed its output but goes on running is held to the
    // same bound.
    if (outcome == eOutcomeEnded && !process->waitForExit(remaining(deadline)))
        outcome = eOutcomeTimedOut;
    if (outcome != eOutcomeEnded) {
        stop(process);
    } else {
        unsigned code = 0;
        process->exitCode(code);
    }
    return outcome;
}
