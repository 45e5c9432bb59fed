#include "replication/catalogstore/dbrecord.h"

#include "replication/catalogstore/classificationtags.h"
#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/mdevent.h"
#include "replication/catalogstore/mdrules.h"

#include "baselibrary/trace.h"

#define DBRECORD_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

// ---- DbRecord ----------------------------------------------------------------

DbRecord::DbRecord(Command& command, MdEvent const& event, MdRules& rules, unsigned recordType)
    : moCommand(command), moEvent(event), moRules(rules), muiRecordType(recordType)
{
}

DbRecord::~DbRecord() = default;

void DbRecord::addText(QString const& name, QString const& value)
{
    QTRACE(Quarn::eTraceTemplate, TraceDebug, << "field:" << name << "value:" << value);
    moCommand.addField(name, value, QString());
}

void DbRecord::compose()
{
    moCommand.addField(QStringLiteral("RecordType"), muiRecordType, QString());
    moCommand.addField(QStringLiteral("StoreId"), static_cast<unsigned>(moEvent.storeId()), QString());
    addStoreName();
    addStoreLocationId();
    ClassificationTags tags(moEvent, moRules);
    tags.collect();
    tags.addTo(moCommand);
}

void DbRecord::addStoreName()
{
    addText(QStringLiteral("StoreName"), moRules.storeName(moEvent.storeId()));
}

void DbRecord::addStoreLocationId()
{
    moCommand.addField(QStringLiteral("StoreLocationId"), 0u, QString());
}

// ---- ObjectDbRecord ------------------------------------------------------------

ObjectDbRecord::ObjectDbRecord(Command& command, MdEvent const& event, MdRules& rules, unsigned recordType)
    : DbRecord(command, event, rules, recordType), mbMetadataOk(false)
{
}

void ObjectDbRecord::compose()
{
    DBRECORD_TRACE(TraceDebug, << "IN:" << "ObjectDbRecord::compose");
    DbRecord::compose();
    auto const* object = dynamic_cast<ObjectEvent const*>(&moEvent);
    addText(QStringLiteral("ObjId"), object != nullptr ? object->objId() : QString());
    moCommand.addField(QStringLiteral("EventSeqNum"), static_cast<unsigned long long>(moEvent.sequence()), QString());
    moCommand.addField(QStringLiteral("FilterType"), moRules.filterType(moEvent.storeId()), QString());
    if (object == nullptr)
        return;
    QString const location = object->location();
    if (!location.isEmpty()) {
        addText(QStringLiteral("FileLocation"), location);
        addText(QStringLiteral("FileLocationElements"), location);
    }
    QString const name = object->fileName();
    if (!name.isEmpty()) {
        if (name.contains(QLatin1Char('/'))) {
            DBRECORD_TRACE(TraceDebug, << "File name:" << name);
            DBRECORD_TRACE(TraceAlways, << "Error: `FALSE' failed.");
        }
        addText(QStringLiteral("FileName"), name);
    }
    qsizetype const dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0 && dot + 1 < name.size())
        addText(QStringLiteral("FileExt"), name.mid(dot + 1));
}

bool ObjectDbRecord::metadata(RepMetadata const& metadata)
{
    DBRECORD_TRACE(TraceDebug, << "IN:" << "ObjectDbRecord::metadata");
    if (metadata.type() == 0) {
        DBRECORD_TRACE(TraceAlways, << "Failed to create metadata object");
        return false;
    }
    if (!metadata.owner().isEmpty()) {
        QString owner = metadata.owner();
        addText(QStringLiteral("FileOwner"), owner.replace(QLatin1Char('\\'), QLatin1Char('/')));
    }
    moCommand.addField(QStringLiteral("FileStreamCount"), static_cast<unsigned>(metadata.streamCount()), QString());
    moCommand.addField(QStringLiteral("FileSize"), static_cast<unsigned long long>(metadata.dataSize()), QString());
    moCommand.addField(QStringLiteral("FileModTimeRepos"), static_cast<unsigned>(metadata.modTimeRepos()), QString());
    moCommand.addField(QStringLiteral("FileCreateTimeRepos"), static_cast<unsigned>(metadata.createTimeRepos()),
                       QString());
    moCommand.addField(QStringLiteral("FileCreateTime"), static_cast<unsigned>(metadata.createTime()), QString());
    moCommand.addField(QStringLiteral("FileModTime"), static_cast<unsigned>(metadata.modTime()), QString());
    return true;
}

// ---- FileDbRecord ------------------------------------------------------------

FileDbRecord::FileDbRecord(Command& command, MdEvent const& event, MdRules& rules, RepMetadata const& metadata,
                           std::uint32_t bornInstance, std::uint32_t endInstance, QString const& machine,
                           QString const& storeName, unsigned recordType)
    : ObjectDbRecord(command, event, rules, recordType), muiBornInstance(bornInstance), muiEndInstance(endInstance),
      msMachine(machine), msStoreName(storeName), moMetadata(metadata)
{
}

void FileDbRecord::compose()
{
    DBRECORD_TRACE(TraceDebug, << "IN:" << "FileDbRecord::compose" << "object id"
                               << MdEvent::handleText(moEvent.objectHandle()));
    ObjectDbRecord::compose();
    addText(QStringLiteral("FileId"), MdEvent::handleText(moEvent.secondHandle()));
    moCommand.addField(QStringLiteral("BornInstance"), static_cast<unsigned>(muiBornInstance), QString());
    if (muiRecordType == MdDbFields::eFileLife)
        moCommand.addField(QStringLiteral("EndInstance"), static_cast<unsigned>(muiEndInstance), QString());
    addText(QStringLiteral("Machine"), msMachine.isEmpty() ? moRules.sourceMachine(moEvent.storeId()) : msMachine);
    if (moEvent.eventType() != MdEvent::eDeleteFile)
        mbMetadataOk = metadata(moMetadata);
}

void FileDbRecord::addStoreName()
{
    addText(QStringLiteral("StoreName"), msStoreName.isEmpty() ? moRules.storeName(moEvent.storeId()) : msStoreName);
}

// ---- VersionDbRecord ---------------------------------------------------------

VersionDbRecord::VersionDbRecord(Command& command, MdEvent const& event, MdRules& rules, std::uint64_t familyId)
    : ObjectDbRecord(command, event, rules, MdDbFields::eVersion), mulFamilyId(familyId)
{
}

void VersionDbRecord::compose()
{
    auto const* version = dynamic_cast<VersionEvent const*>(&moEvent);
    DBRECORD_TRACE(TraceDebug, << "IN:" << "VersionDbRecord::compose" << "Compose command for "
                               << "current object id " << MdEvent::handleText(moEvent.objectHandle())
                               << ", previous " << (version != nullptr ? version->prevObjId() : QString())
                               << ", family id" << static_cast<unsigned long long>(mulFamilyId));
    ObjectDbRecord::compose();
    addMachine();
    moCommand.addField(QStringLiteral("FamilyId"), static_cast<unsigned long long>(mulFamilyId), QString());
    if (version == nullptr)
        return;
    if (!version->prevIsNull())
        addText(QStringLiteral("ObjPrevId"), version->prevObjId());
    if (!version->user().isEmpty())
        addText(QStringLiteral("FileUser"), version->user());
    if (!version->process().isEmpty())
        addText(QStringLiteral("FileProcess"), version->process());
    if (version->eventType() == MdEvent::eVersionResync)
        moCommand.addField(QStringLiteral("VersionResynced"), true, QString());
    mbMetadataOk = metadata(version->metadata());
}

void VersionDbRecord::addStoreName()
{
    addText(QStringLiteral("StoreName"), moRules.storeName(moEvent.storeId()));
}

void VersionDbRecord::addMachine()
{
    addText(QStringLiteral("Machine"), moRules.sourceMachine(moEvent.storeId()));
}

// ---- VersionCloudDbRecord ----------------------------------------------------

VersionCloudDbRecord::VersionCloudDbRecord(Command& command, MdEvent const& event, MdRules& rules,
                                           std::uint64_t familyId, std::uint32_t locationId, QString const& name,
                                           QString const& cloudStoreName)
    : VersionDbRecord(command, event, rules, familyId), msName(name), msCloudStoreName(cloudStoreName),
      muiLocationId(locationId)
{
}

void VersionCloudDbRecord::addStoreName()
{
    DBRECORD_TRACE(TraceDebug, << "IN:" << "VersionCloudDbRecord::addStoreName");
    addText(QStringLiteral("StoreName"), msCloudStoreName);
}

void VersionCloudDbRecord::addStoreLocationId()
{
    DBRECORD_TRACE(TraceDebug, << "IN:" << "VersionCloudDbRecord::addStoreLocationId");
    moCommand.addField(QStringLiteral("StoreLocationId"), static_cast<unsigned>(muiLocationId), QString());
}

// ---- FileLifeRecord ----------------------------------------------------------

void FileLifeRecord::compose(Quarn::LuceneComm::Command& command, Quarn::LuceneComm::Reply const& born,
                             std::uint64_t endInstance)
{
    QStringList const fields = MdDbFields().fieldList(MdDbFields::eFileBorn);
    command.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eFileLife), QString());
    for (QString const& field : fields) {
        if (field == QLatin1String("EndInstance") || field == QLatin1String("RecordType") ||
            field == QLatin1String("FileLocationElements"))
            continue;
        // The reply only reports a field it lacks.
        bool found = true;
        QString const value = born.field(&found, field);
        if (!found)
            continue;
        command.copyField(field, value, QString());
        // The elements are not stored, so they come from the location.
        if (field == QLatin1String("FileLocation"))
            command.copyField(QStringLiteral("FileLocationElements"), value, QString());
    }
    command.addField(QStringLiteral("EndInstance"), static_cast<unsigned long long>(endInstance), QString());
}
