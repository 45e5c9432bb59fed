#ifndef QUARN_MONITOR_MAILNOTIFIER_LOGMESSAGE_H
#define QUARN_MONITOR_MAILNOTIFIER_LOGMESSAGE_H

#include <QList>
#include <QPair>
#include <QString>

// One system log record as a notifier shows it: its text, its level and the
// other fields as (name, value) pairs in the order they came. Attachments and
// token information are not shown, flags read "true" or "false" and dates
// become local times. The values are never traced, only their lengths.
class LogMessage {
public:
    LogMessage();

    void addProperty(QString const& name, QString const& value);
    // "Log" gives the text, "Level" the level's name, any other name the
    // value of its first field (empty when there is none).
    QString property(QString const& name) const;
    // The mail body: the text, the level and every field, one a line.
    QString toString() const;
    // "Keldram Notification " and the sequence number.
    QString subject() const;
    // Replaces "$name$" tokens (letter case ignored) by the text, the level's
    // name and the fields' values.
    QString expand(QString const& text) const;

    static QString levelName(int level);

    QList<QPair<QString, QString>> const& properties() const { return mtProperties; }
    QString const& message() const { return msMessage; }
    int level() const { return miLevel; }

private:
    QList<QPair<QString, QString>> mtProperties;
    QString msMessage;
    int miLevel;
};

#endif
