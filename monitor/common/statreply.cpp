/*
 * Builds and reads the text record that carries statistics. startReply() opens it and
 * appendReplyValue() adds pairs and closes it; splitReplyKey() later cuts it into id, node and
 * values, and the parse functions turn the values text into a struct. Nothing is escaped, so the
 * parts must be free of the separators they are split at.
 */
#include "monitor/common/statreply.h"

#include <QStringList>

#include <utility>

namespace {

// Calls assign(key, value) for every pair of a values text that splits into
// exactly a key and a value.
template <typename Assign>
void forEachPair(QString const& values, Assign assign)
{
    for (QString const& piece : values.split(QLatin1Char('|'))) {
        QStringList const parts = piece.split(QLatin1Char(':'));
        if (parts.size() == 2)
            assign(parts[0], parts[1]);
    }
}

// Each entry of fields pairs a key with a pointer to a QString member, so one loop can fill
// different reply structs. A key met twice keeps its last value: "Id:5|Id:6" gives "6". The reply
// is returned even when no pair fits, with its strings empty.
template <typename Reply>
boost::shared_ptr<Reply> parseReply(QString const& values,
                                    std::initializer_list<std::pair<char const*, QString Reply::*>> fields)
{
    boost::shared_ptr<Reply> reply(new Reply());
    forEachPair(values, [&](QString const& key, QString const& value) {
        for (auto const& field : fields) {
            if (key == QLatin1String(field.first)) {
                (*reply).*(field.second) = value;
                // Leaves the lambda for this pair only; the next pair is still read.
                return;
            }
        }
    });
    return reply;
}

}

QString startReply(QString const& id, QString const& node)
{
    if (id.isEmpty() || node.isEmpty())
        return QString();
    return id + QLatin1Char('%') + node + QLatin1Char(';');
}

void appendReplyValue(QString& record, QString const& key, QString const& value, bool last)
{
    if (record.isEmpty())
        return;
    // Only a record without pairs should still end in ";" here: "7%alpha;" becomes "7%alpha%" and
    // then takes "State:1|". Later pairs find "|" at the end and are simply added, so last belongs
    // on the final pair alone.
    if (record.endsWith(QLatin1Char(';')))
        record.replace(QLatin1Char(';'), QLatin1Char('%'));
    record += key + QLatin1Char(':') + value + QLatin1Char(last ? ';' : '|');
}

void splitReplyKey(QString const& record, QString& id, QString& node, QString& values)
{
    if (record.isEmpty())
        return;
    QStringList const parts = record.section(QLatin1Char(';'), 0, 0).split(QLatin1Char('%'));
    // The cases fall through from the longest form, so the parts present are stored and the
    // outputs for absent ones keep their contents: "7%alpha" sets node and id but leaves values.
    switch (parts.size()) {
    case 3:
        values = parts[2];
        [[fallthrough]];
    case 2:
        node = parts[1];
        [[fallthrough]];
    case 1:
        id = parts[0];
        break;
    default:
        break;
    }
}

void splitReplyPair(QString const& text, QString& first, QString& second)
{
    if (text.isEmpty())
        return;
    QStringList const parts = text.split(QLatin1Char('%'));
    if (parts.size() == 2)
        second = parts[1];
    if (parts.size() == 1 || parts.size() == 2)
        first = parts[0];
}

boost::shared_ptr<IconicReply> parseIconicReply(QString const& values)
{
    return parseReply<IconicReply>(values, {{"Resync", &IconicReply::msResync},
                                            {"ResyncReq", &IconicReply::msResyncReq},
                                            {"Async", &IconicReply::msAsync},
                                            {"Stopped", &IconicReply::msStopped},
                                            {"Paused", &IconicReply::msPaused},
                                            {"Restore", &IconicReply::msRestore},
                                            {"Log", &IconicReply::msLog},
                                            {"Rules", &IconicReply::msRules},
                                            {"State", &IconicReply::msState},
                                            {"Id", &IconicReply::msId}});
}

boost::shared_ptr<NetworkReply> parseNetworkReply(QString const& values)
{
    return parseReply<NetworkReply>(
        values, {{"Max", &NetworkReply::msMax}, {"Min", &NetworkReply::msMin}, {"Val", &NetworkReply::msVal}});
}

boost::shared_ptr<CacheReply> parseCacheReply(QString const& values)
{
    return parseReply<CacheReply>(values, {{"Max", &CacheReply::msMax},
                                           {"Min", &CacheReply::msMin},
                                           {"Val", &CacheReply::msVal},
                                           {"State", &CacheReply::msState}});
}

QString boolText(bool flag)
{
    return flag ? QStringLiteral("1") : QStringLiteral("0");
}
