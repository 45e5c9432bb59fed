#include "replication/catalogstore/store/servicemanager.h"

#include "baselibrary/config.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"

#define SERVICES_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

ServiceManager::ServiceManager(QString const& name, LogFunction const& log)
    : msName(name), moLog(log), mpoOwner(nullptr)
{
}

bool ServiceManager::loadServices()
{
    mtServices.clear();
    Quarn::ConfigLocal const list(msName);
    if (!list.isValid()) {
        SERVICES_TRACE(TraceAlways, << "Cannot read the service list" << msName);
        moLog(eLogLevelFailure, QStringLiteral("Metadata store cannot read its service list %1s"), msName);
        return false;
    }
    for (Quarn::XmlListIterator it = list.first(); !it.isNull(); it.next()) {
        if (it.type() != Quarn::XmlList::eTypeString) {
            SERVICES_TRACE(TraceAlways, << "Service list item is not a file name" << it.name());
            moLog(eLogLevelFailure, QStringLiteral("Metadata store service list item %1s is not a file name"),
                  it.name());
            return false;
        }
        mtServices.append(it.getString());
    }
    return true;
}

bool ServiceManager::start(Quarn::ChildManager* owner)
{
    mpoOwner = owner;
    if (!loadServices())
        return false;
    if (!mtServices.isEmpty()) {
        SERVICES_TRACE(TraceAlways, << "No metadata service can be started:" << mtServices.join(QStringLiteral(", ")));
        moLog(eLogLevelFailure, QStringLiteral("Metadata store cannot start the service of %1s"), mtServices.first());
        return false;
    }
    SERVICES_TRACE(TraceVerbose, << "No metadata services configured");
    return true;
}

bool ServiceManager::addEvent(MdEvent const& event, MdRules&, QByteArray const&)
{
    SERVICES_TRACE(TraceDebug, << "No service wants event" << event.sequence());
    return true;
}
