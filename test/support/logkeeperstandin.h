#pragma once

// A stand-in for the master's log keeper: msg_helper attached to a hub as
// "LogKeeper" and ready, so that the hub's logger hands it every system-log
// entry of the machine, one at a time or in buffered batches. The entries
// come back decoded: category, level, text, the values by their placeholder
// ("%2s", "%1i", "%3p") and the tags without their "LogTag" prefix.
//
//   LogKeeperStandIn keeper;
//   keeper.start(node, QUARN_MSG_HELPER);
//   keeper.waitUntilLinked();                   // on a context of this process
//   ... the code under test logs ...
//   keeper.logMarker(QStringLiteral("done"));   // on a context of this process
//   keeper.waitForMarker(QStringLiteral("done"));
//   keeper.entries(QStringLiteral("Monitor"))
//
// A marker goes the way the entries of the same context went before it, so
// once it is in every earlier entry of that context is too.

#include "test/support/hubnode.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/msg.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <string>

struct LogEntryS {
    QString msCategory;
    unsigned muiLevel = 0;
    QString msText;
    QMap<QString, QString> mtValues;
    QMap<QString, QString> mtTags;
};

class LogKeeperStandIn {
public:
    static constexpr char const* MARKER_CATEGORY = "LogKeeperStandIn";

    // Attaches the stand-in to the node's hub and waits until it is linked.
    bool start(HubNode& node, QString const& msgHelper, int timeoutMs = 30000)
    {
        if (!node.attach(moProgram, msgHelper,
                         {QStringLiteral("--name"), QStringLiteral("LogKeeper"), QStringLiteral("--ready")}))
            return false;
        return moProgram.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); },
                                 timeoutMs) >= 0;
    }

    void stop() { moProgram.finish(10000); }

    // Sends an entry of the marker category with that text from the calling
    // thread's context, and flushes what that context has queued: the marker
    // and every entry before it leave now.
    static bool logMarker(QString const& text)
    {
        Quarn::Log* const log = Quarn::Context::logging();
        if (!log)
            return false;
        log->initialiseMessage(QString::fromLatin1(MARKER_CATEGORY), eLogLevelInformation, Quarn::Log::Attributes())
            << text;
        log->sendMessage();
        Quarn::Msg::flush();
        return true;
    }

    // Waits until the marker of that text has come in.
    bool waitForMarker(QString const& text, int timeoutMs = 60000)
    {
        QDeadlineTimer const deadline(timeoutMs);
        for (;;) {
            read();
            for (LogEntryS const& entry : mtEntries) {
                if (entry.msCategory == QLatin1String(MARKER_CATEGORY) && entry.msText == text)
                    return true;
            }
            if (deadline.hasExpired())
                return false;
            moProgram.waitFor([](QString const&) { return true; }, static_cast<int>(deadline.remainingTime()),
                              static_cast<int>(moProgram.lines().size()));
        }
    }

    // Logs markers from the calling thread's context until one comes in:
    // from then on the hub's logger hands this context's entries straight
    // on. An entry logged just before the stand-in became ready may stay in
    // the hub's buffer, so a single marker is not enough.
    bool waitUntilLinked(int timeoutMs = 60000)
    {
        QDeadlineTimer const deadline(timeoutMs);
        for (int attempt = 1; !deadline.hasExpired(); ++attempt) {
            QString const text = QStringLiteral("linked %1").arg(attempt);
            if (!logMarker(text))
                return false;
            if (waitForMarker(text, static_cast<int>(std::min<qint64>(2000, deadline.remainingTime()))))
                return true;
        }
        return false;
    }

    // The entries of a category received so far, in order.
    QList<LogEntryS> entries(QString const& category)
    {
        read();
        QList<LogEntryS> out;
        for (LogEntryS const& entry : mtEntries) {
            if (entry.msCategory == category)
                out.append(entry);
        }
        return out;
    }

    // What the stand-in has written, for failure messages.
    std::string transcript()
    {
        moProgram.drain();
        return moProgram.lines().join(QLatin1Char('\n')).toStdString();
    }

    // Forgets the entries received so far.
    void clear()
    {
        read();
        mtEntries.clear();
    }

private:
    // Decodes the lines that came since the last call.
    void read()
    {
        moProgram.drain();
        QStringList const& lines = moProgram.lines();
        for (; miRead < lines.size(); ++miRead) {
            QStringList const words = lines.at(miRead).split(QLatin1Char(' '));
            if (words.size() != 5 || words.at(0) != QLatin1String("got"))
                continue;
            Quarn::XmlList body;
            if (!body.fromBinary(QByteArray::fromHex(words.at(4).toLatin1())))
                continue;
            if (words.at(1) == QLatin1String("LogKeeperWriteLog")) {
                keep(body);
            } else if (words.at(1) == QLatin1String("LogKeeperBufferedWriteLog")) {
                for (Quarn::XmlListIterator item = body.first(QStringLiteral("buffer")); !item.isNull();
                     item.next(QStringLiteral("buffer")))
                    keep(item.getXmlList());
            }
        }
    }

    void keep(Quarn::XmlList const& body)
    {
        LogEntryS entry;
        body.get(entry.msCategory, QStringLiteral("Category"));
        body.get(entry.muiLevel, QStringLiteral("Level"));
        body.get(entry.msText, QStringLiteral("Arg"));
        for (Quarn::XmlListIterator it = body.first(); !it.isNull(); it.next()) {
            QString const name = it.name();
            QString value;
            if (!body.get(value, it))
                continue;
            if (name.startsWith(QLatin1Char('%')))
                entry.mtValues.insert(name, value);
            else if (name.startsWith(QLatin1String("LogTag")))
                entry.mtTags.insert(name.mid(6), value);
        }
        mtEntries.append(entry);
    }

    HubLineProgram moProgram;
    qsizetype miRead = 0;
    QList<LogEntryS> mtEntries;
};
