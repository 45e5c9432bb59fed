#ifndef QUARN_MONITOR_MAILNOTIFIER_TESTS_SMTPSINK_H
#define QUARN_MONITOR_MAILNOTIFIER_TESTS_SMTPSINK_H

// The local SMTP sink of the notifier's tests (smtpsink.py beside this file,
// run by Debian's Python, which has python3-aiosmtpd): it listens on a
// loopback port of the system's choice and reports each mail it takes as one
// JSON line, parsed with Python's email module.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include <memory>

class SmtpSink {
public:
    static constexpr int WAIT_MS = 60000;

    ~SmtpSink()
    {
        if (mpoProcess && mpoProcess->state() != QProcess::NotRunning) {
            mpoProcess->kill();
            mpoProcess->waitForFinished(WAIT_MS);
        }
    }

    bool start()
    {
        mpoProcess.reset(new QProcess());
        mpoProcess->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mpoProcess->start(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral(QUARN_SOURCE_DIR "/monitor/mailnotifier/tests/smtpsink.py")});
        if (!mpoProcess->waitForStarted(WAIT_MS))
            return false;
        QByteArray const line = readLine();
        if (!line.startsWith("PORT "))
            return false;
        muiPort = line.mid(5).trimmed().toUInt();
        return muiPort != 0;
    }

    // Ends the sink: its port refuses connections from then on.
    void stop()
    {
        if (!mpoProcess)
            return;
        mpoProcess->closeWriteChannel();
        if (!mpoProcess->waitForFinished(WAIT_MS))
            mpoProcess->kill();
        mpoProcess->waitForFinished(WAIT_MS);
    }

    unsigned int port() const { return muiPort; }

    // The next mail: "from", "rcpt", "to", "subject", "mime", "types" and
    // "lines" (the plain-text part); empty when none came in time.
    QJsonObject nextMail() { return QJsonDocument::fromJson(readLine()).object(); }

    static QStringList strings(QJsonValue const& value)
    {
        QStringList result;
        for (QJsonValue const& item : value.toArray())
            result.append(item.toString());
        return result;
    }

private:
    QByteArray readLine()
    {
        while (!mpoProcess->canReadLine()) {
            if (!mpoProcess->waitForReadyRead(WAIT_MS))
                return QByteArray();
        }
        return mpoProcess->readLine();
    }

    std::unique_ptr<QProcess> mpoProcess;
    unsigned int muiPort = 0;
};

#endif
