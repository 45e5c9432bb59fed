#ifndef SCHEDULER_MANUALTRIGGER_H
#define SCHEDULER_MANUALTRIGGER_H

#include "baselibrary/xmllist.h"

#include <QDateTime>
#include <QString>

// A trigger fired only by hand, by its activation name (matched without regard
// to letter case). It has no run time and no window of its own.
class ManualTrigger {
public:
    ManualTrigger() = default;
    explicit ManualTrigger(Quarn::XmlList const& element);

    bool isValid() const { return mbValid; }
    QString const& activationName() const { return msActivationName; }
    bool matches(QString const& name) const;
    QDateTime nextRunTime(QDateTime const&, bool) const { return QDateTime(); }
    bool contains(QDateTime const&) const { return false; }
    QDateTime moveOutside(QDateTime const&) const { return QDateTime(); }

private:
    bool mbValid = false;
    QString msActivationName;
};

#endif
