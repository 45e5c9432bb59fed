#ifndef REPLICATION_CATALOGSTORE_STORE_SERVICEMANAGER_H
#define REPLICATION_CATALOGSTORE_STORE_SERVICEMANAGER_H

#include "replication/catalogstore/mdevent.h"
#include "replication/catalogstore/mdrules.h"

#include "baselibrary/childmanager.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// The metadata services of one event-manager thread, read from the list file
// "mdservices.cfg" in the configuration directory: every item names one
// service configuration file.
//
// This store starts no service program yet: an empty list is the only one it
// can serve, and then every event is taken and released. A list that names a
// service, or holds an item that is not a name, makes start() fail with a
// log entry, so that the event channel is never set up and the repository
// keeps its events queued rather than losing them.
//
// Used by its event-manager thread alone.
class ServiceManager {
public:
    static inline QString const LIST_FILE = QStringLiteral("mdservices.cfg");

    using LogFunction = std::function<void(unsigned level, QString const& text, QString const& value)>;

    ServiceManager(QString const& name, LogFunction const& log);

    bool start(Quarn::ChildManager* owner);
    // True when the event was handed to every service that wants it.
    bool addEvent(MdEvent const& event, MdRules& rules, QByteArray const& extra);

    QStringList const& services() const { return mtServices; }

private:
    bool loadServices();

    QString msName;
    LogFunction moLog;
    QStringList mtServices;
    Quarn::ChildManager* mpoOwner;
};

#endif
