#ifndef QUARN_LOGKEEPER_NOTIFIERPROCESS_H
#define QUARN_LOGKEEPER_NOTIFIERPROCESS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// One run of a notification handler program: started with an argument array
// (no shell), its standard output and error read to their end, all within a
// time bound. A program that has not ended by then is killed, so a hung
// program can never hold up the notifications behind it. At most
// MAXIMUM_OUTPUT bytes of output are kept; the rest is read and dropped.
//
// A plain value used by one thread; run() leaves no child behind.
class NotifierProcess {
public:
    enum OutcomeE : unsigned int {
        eOutcomeEnded = 0,        // the program ended; output() holds what it wrote
        eOutcomeNotStarted = 1,   // the program could not be started
        eOutcomeStartError = 2,   // started, but the start reported an error (errorCode())
        eOutcomeReadFailed = 3,   // its output could not be read; it was stopped
        eOutcomeTimedOut = 4      // still running at the bound; it was killed
    };

    static constexpr int MAXIMUM_OUTPUT = 65536;

    NotifierProcess(QString const& program, QStringList const& arguments);

    OutcomeE run(int boundMilliseconds);

    QByteArray const& output() const { return mqOutput; }
    unsigned int errorCode() const { return muiErrorCode; }

private:
    QString msProgram;
    QStringList mtArguments;
    QByteArray mqOutput;
    unsigned int muiErrorCode;
};

#endif
