#ifndef QUARN_MONITOR_MAILNOTIFIER_EMAILLOGOUTPUT_H
#define QUARN_MONITOR_MAILNOTIFIER_EMAILLOGOUTPUT_H

#include "monitor/mailnotifier/logoutput.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

// Mails one record through the SMTP client program: a plain-text MIME
// message on the client's standard input, the recipients as its arguments
// after "--" (so an address that begins with "-" is never taken for an
// option). What the client prints, its standard error included, is copied to
// standard output; a client that ends with a non-zero code or by a signal is
// reported there too, even when it printed nothing. Each wait on the client is
// bounded (30 s); a client still running when the object goes is killed.
//
// Single-threaded; the client's signals are delivered inside the waits.
class EmailLogOutput : public QObject, public LogOutput {
public:
    static constexpr int WAIT_MS = 30000;

    // The client program and its fixed arguments; recipients as given on the
    // command line, separated by blanks.
    EmailLogOutput(QString const& program, QStringList const& arguments, QString const& recipients);
    ~EmailLogOutput() override;

    void write(LogMessage const& message) override;

    // The client's command line as the reports name it.
    QString clientCommand() const;
    // The mail text for a record, with the boundary of its parts.
    QString mailText(LogMessage const& message, QString const& boundary) const;
    // The client's arguments after the fixed ones.
    QStringList recipientArguments() const;

    void onReadReady();
    void onComplete(int exitCode);

private:
    QString msProgram;
    QStringList mtArguments;
    QString msRecipients;
    std::unique_ptr<QProcess> mpoClient;
};

#endif
