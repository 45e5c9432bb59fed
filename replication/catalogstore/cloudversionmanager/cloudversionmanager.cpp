#include "replication/catalogstore/cloudversionmanager/cloudversionmanager.h"

#include "replication/catalogstore/dbrecord.h"
#include "replication/catalogstore/mddbindexconfig.h"
#include "replication/catalogstore/mdevent.h"
#include "replication/catalogstore/mdrules.h"
#include "replication/catalogstore/retention.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/lucenechildmanager.h"
#include "baselibrary/trace.h"

#include <boost/make_shared.hpp>

#define CLOUDVERSION_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

void logFailure(QString const& text)
{
    if (Quarn::Log* const log = Quarn::Context::logging()) {
        log->initialiseMessage(QStringLiteral("Catalogstore"), eLogLevelFailure, Quarn::Log::Attributes()) << text;
        log->sendMessage();
    }
}

} // namespace

CloudVersionManager::CloudVersionManager(Quarn::LuceneChildManager* owner)
    : mpoOwner(owner), moLocations(CLOUD_LOCATION_MAP)
{
}

CloudVersionManager::~CloudVersionManager()
{
    disconnect();
}

bool CloudVersionManager::connect()
{
    CLOUDVERSION_TRACE(TraceDebug, << "IN:connect");
    mpoCondition = boost::make_shared<Quarn::ChildManager::ConditionDone>(*mpoOwner);
    if (!moVersionDb.indexAndPort(mpoCondition, MdDbIndexConfig(), eVersionDb)) {
        mpoCondition.reset();
        logFailure(QStringLiteral("Version manager invalid fast database"));
        return false;
    }
    if (!moRetentionDb.indexAndPort(mpoCondition, MdDbIndexConfig(), eFastRetentionDb)) {
        moVersionDb.disconnect();
        mpoCondition.reset();
        logFailure(QStringLiteral("Version manager invalid retention database"));
        return false;
    }
    mbConnected = true;
    return true;
}

void CloudVersionManager::disconnect()
{
    if (!mbConnected)
        return;
    moVersionDb.disconnect();
    moRetentionDb.disconnect();
    mbConnected = false;
}

void CloudVersionManager::setLocation(QString const& rsCloud, QString const& rsApp)
{
    moLocation = CloudLocation(rsCloud, rsApp);
}

std::uint32_t CloudVersionManager::locationId()
{
    unsigned index = 0;
    if (!moLocations.index(index, moLocation, true) || index == 0 || index > LocationId::MAX_INDEX) {
        CLOUDVERSION_TRACE(TraceAlways, << "Failed to get index for cloud" << moLocation.key());
        return 0;
    }
    return cloudLocationId(index);
}

bool CloudVersionManager::createVersionCommand(Command& command, VersionEvent& event, MdRules& rules,
                                               unsigned long long familyId)
{
    std::uint32_t const id = locationId();
    if (id == 0)
        return false;
    VersionCloudDbRecord record(command, event, rules, familyId, id, moLocation.cloud(), moLocation.application());
    record.compose();
    if (!record.metadataOk()) {
        CLOUDVERSION_TRACE(TraceAlways, << "Failed to create version cloud object db command"
                                        << "current object id " << event.objId() << ", previous "
                                        << event.prevObjId() << ", family id" << familyId);
        return false;
    }
    return true;
}

bool CloudVersionManager::writeObjectRecord(Command& record, VersionEvent& event, unsigned long long familyId,
                                            MdRules& rules)
{
    CLOUDVERSION_TRACE(TraceDebug, << "IN:writeObjectRecord object id " << event.objId() << ", previous "
                                   << event.prevObjId() << ", family id" << familyId);
    if (!mbConnected)
        return false;
    Command& command = moVersionDb.command();
    if (!createVersionCommand(command, event, rules, familyId))
        return false;
    mpoOwner->processingLucene(true);
    bool const added = moVersionDb.addCommand(command);
    mpoOwner->processingLucene(false);
    if (!added) {
        CLOUDVERSION_TRACE(TraceAlways, << "Failed to add repository record, object id: " << event.objId()
                                        << ", prev id: " << event.prevObjId());
        return false;
    }
    record = command;
    return true;
}

bool CloudVersionManager::writeRetention(Quarn::XmlList& rRecord, VersionEvent& event, unsigned long long familyId,
                                         MdRules& rules, bool& retireByCount)
{
    std::uint32_t const id = locationId();
    if (id == 0)
        return false;
    RetentionCloud retention(mpoOwner, &event, &rules, &moRetentionDb, static_cast<std::uint64_t>(familyId), id, moLocation.cloud(),
                             moLocation.application());
    if (!retention.writeRecords(rRecord)) {
        CLOUDVERSION_TRACE(TraceAlways, << "Failed to add retention record, object id:" << event.objId()
                                        << ", prev id: " << event.prevObjId());
        return false;
    }
    retireByCount = retention.hasVersionCountRecord();
    return true;
}

bool CloudVersionManager::writeCloudRecords(Quarn::XmlList& rRecords, VersionEvent& event,
                                            unsigned long long familyId, MdRules& rules, bool& retireByCount)
{
    Command object;
    if (!writeObjectRecord(object, event, familyId, rules)) {
        CLOUDVERSION_TRACE(TraceAlways, << "Failed to write cloud version object" << "Object id" << event.objId()
                                        << event.prevObjId() << familyId);
        return false;
    }
    Quarn::XmlList retention;
    retention.clear();
    if (!writeRetention(retention, event, familyId, rules, retireByCount)) {
        CLOUDVERSION_TRACE(TraceAlways, << "Failed to write cloud version retention");
        return false;
    }
    CLOUDVERSION_TRACE(TraceVerbose, << "Created cloud lucene records" << event.objId() << familyId);
    rRecords.set(QStringLiteral("Retention"), retention, Quarn::XmlList::eSetModify);
    rRecords.set(QStringLiteral("Object"), object.toXml(), Quarn::XmlList::eSetModify);
    return true;
}

bool CloudVersionManager::commitAll()
{
    CLOUDVERSION_TRACE(TraceDebug, << "IN:commitAll");
    bool result = true;
    for (MdDb* db : {&moVersionDb, &moRetentionDb}) {
        if (!result || !db->isConnected())
            continue;
        mpoOwner->processingLucene(true);
        db->commit();
        mpoOwner->processingLucene(false);
        result = db->isConnected();
    }
    CLOUDVERSION_TRACE(TraceDebug, << "OUT:commitAll ," << result);
    return result;
}
