/*
 * Sends a log message as e-mail by running an external client program and writing the mail to its
 * standard input. write() does the whole exchange in one blocking call: start the client, write
 * the text, close the input, wait for the end. Starting, writing and finishing are each limited by
 * WAIT_MS. Failures and whatever the client prints are reported through say(). The process object
 * stays in mpoClient after the call, until the next write() or the destructor.
 */
#include "monitor/mailnotifier/emaillogoutput.h"

#include "baselibrary/trace.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QUuid>

#define MAIL_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

namespace {

// A header value on one line: line breaks in it become blanks.
QString headerValue(QString value)
{
    value.replace(QLatin1Char('\r'), QLatin1Char(' '));
    value.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return value;
}

QString quoted(QString const& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

EmailLogOutput::EmailLogOutput(QString const& program, QStringList const& arguments, QString const& recipients)
    : msProgram(program), mtArguments(arguments), msRecipients(recipients)
{
}

// The pointer is null if write() was never called. A client that outlived its time limit may still
// run here, so it is killed and waited for, again no longer than WAIT_MS.
EmailLogOutput::~EmailLogOutput()
{
    if (mpoClient && mpoClient->state() != QProcess::NotRunning) {
        mpoClient->kill();
        mpoClient->waitForFinished(WAIT_MS);
    }
}

// Text for messages only; the process is started from the program and argument list themselves.
// Program mail with arguments -s and "x y" gives "mail" -s "x y".
QString EmailLogOutput::clientCommand() const
{
    QStringList parts{quoted(msProgram)};
    for (QString const& argument : mtArguments)
        parts.append(argument.startsWith(QLatin1Char('-')) ? argument : quoted(argument));
    return parts.join(QLatin1Char(' '));
}

// The leading "--" by convention ends the options, so a recipient starting with a dash is not read
// as one. Recipients "a  b" give --, a, b; an empty list gives just --.
QStringList EmailLogOutput::recipientArguments() const
{
    return QStringList{QStringLiteral("--")} +
           msRecipients.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

QString EmailLogOutput::mailText(LogMessage const& message, QString const& boundary) const
{
    QString text;
    text += QStringLiteral("MIME-Version: 1.0\n");
    text += QStringLiteral("To: ") + headerValue(msRecipients) + QLatin1Char('\n');
    text += QStringLiteral("Subject: ") + headerValue(message.subject()) + QLatin1Char('\n');
    text += QStringLiteral("Content-Type: multipart/mixed; boundary=") + quoted(boundary) + QLatin1Char('\n');
    // The empty line ends the mail's headers; the one further down does the same for the headers
    // of the single text part.
    text += QLatin1Char('\n');
    text += QStringLiteral("--") + boundary + QLatin1Char('\n');
    text += QStringLiteral("Content-Type: text/plain\n");
    text += QLatin1Char('\n');
    text += message.toString();
    text += QStringLiteral("--") + boundary + QStringLiteral("--");
    return text;
}

void EmailLogOutput::write(LogMessage const& message)
{
    QString const command = clientCommand();
    // Replaces the process of an earlier call; destroying a QProcess kills it if it still runs.
    mpoClient.reset(new QProcess());
    // Merging makes the client's error output arrive as standard output, the only channel that
    // onReadReady() reads.
    mpoClient->setProcessChannelMode(QProcess::MergedChannels);
    QMetaObject::Connection const ready =
        QObject::connect(mpoClient.get(), &QProcess::readyReadStandardOutput, this, &EmailLogOutput::onReadReady);
    QMetaObject::Connection const finished =
        QObject::connect(mpoClient.get(), &QProcess::finished, this,
                         [this](int exitCode, QProcess::ExitStatus) { onComplete(exitCode); });
    if (!ready || !finished) {
        MAIL_TRACE(TraceAlways, << "Failed to connect signal.");
        say(QStringLiteral("Failed to connect signal.\n"));
        return;
    }
    QStringList const recipients = recipientArguments();
    MAIL_TRACE(TraceNormal, << "Starting client e-mail sender.");
    // One less than the list size, because the first entry is the "--" and not a recipient.
    MAIL_TRACE(TraceNormal, << "Sending to:" << static_cast<unsigned int>(recipients.size() - 1) << "recipients");

    mpoClient->start(msProgram, mtArguments + recipients, QIODevice::ReadWrite);
    if (!mpoClient->waitForStarted(WAIT_MS)) {
        MAIL_TRACE(TraceAlways, << QStringLiteral("Failed to start ") + command);
        say(QStringLiteral("Failed to start ") + command + QStringLiteral(".\n"));
        return;
    }
    MAIL_TRACE(TraceNormal, << "Writing to the client e-mail sender.");
    QString const boundary = QUuid::createUuid().toString(QUuid::WithBraces);
    QByteArray const text = mailText(message, boundary).toUtf8();
    MAIL_TRACE(TraceNormal, << "E-mail content:" << static_cast<unsigned int>(text.size()) << "bytes");

    mpoClient->write(text);
    // One deadline covers the whole loop, so a client that reads slowly cannot stretch the limit
    // with each piece it accepts.
    QDeadlineTimer const writeDeadline(WAIT_MS);
    while (mpoClient->bytesToWrite() > 0 && !writeDeadline.hasExpired() &&
           mpoClient->waitForBytesWritten(static_cast<int>(qMax<qint64>(1, writeDeadline.remainingTime())))) {
    }
    // Bytes left over mean failure, whether the deadline passed or a wait gave up early.
    if (mpoClient->bytesToWrite() > 0) {
        MAIL_TRACE(TraceAlways, << QStringLiteral("Failed to send message to ") + command);
        say(QStringLiteral("Failed to send message to ") + command + QStringLiteral(".\n"));
        return;
    }

    // End of input tells the client that the mail is complete; one that reads to the end would
    // otherwise keep waiting, and so would the next line.
    mpoClient->closeWriteChannel();
    if (!mpoClient->waitForFinished(WAIT_MS)) {
        onReadReady();
        MAIL_TRACE(TraceAlways, << QStringLiteral("Communication with ") + command + QStringLiteral(" timed out."));
        say(QStringLiteral("Communication with ") + command + QStringLiteral(" timed out.\n"));
        return;
    }
    // Picks up output not yet read. If the signal has already delivered it all, the call finds
    // nothing and returns.
    onReadReady();
    MAIL_TRACE(TraceNormal, << "Client e-mail sender exited with code" << mpoClient->exitCode());
    // A client that failed without a word would otherwise count as success.
    if (mpoClient->exitStatus() == QProcess::CrashExit)
        say(command + QStringLiteral(" was ended by a signal.\n"));
    else if (mpoClient->exitCode() != 0)
        say(command + QStringLiteral(" ended with exit code ") + QString::number(mpoClient->exitCode()) +
            QStringLiteral(".\n"));
}

// Runs from the signal and directly from write(). A client is expected to stay silent, so whatever
// it prints is traced as an error and passed on.
void EmailLogOutput::onReadReady()
{
    if (!mpoClient)
        return;
    QByteArray const output = mpoClient->readAllStandardOutput();
    if (output.isEmpty())
        return;
    MAIL_TRACE(TraceAlways, << "Error:" << static_cast<unsigned int>(output.size()) << "bytes from the client");
    say(output);
}

// The exit code is ignored here because write() checks it after the wait.
void EmailLogOutput::onComplete(int)
{
    MAIL_TRACE(TraceNormal, << "Finished communicating with the client e-mail sender.");
}
