#include "replication/catalogstore/classificationtags.h"

#include "replication/catalogstore/mdevent.h"
#include "replication/catalogstore/mdrules.h"

#include "baselibrary/trace.h"

ClassificationTags::ClassificationTags(MdEvent const& event, MdRules const& rules) : moEvent(event), moRules(rules)
{
}

unsigned ClassificationTags::collect()
{
    for (std::uint32_t const rule : moEvent.rules()) {
        QTRACE(Quarn::eTraceCatalogStore, TraceDebug, << "processing rule " << rule);
        DisDataOpList operations;
        if (!moRules.ruleToDataOps(operations, rule) || operations.isEmpty()) {
            QTRACE(Quarn::eTraceCatalogStore, TraceVerbose, << "No data op for rule id " << rule);
            continue;
        }
        for (DisDataOpPtr const& operation : operations) {
            if (!operation || operation->type() != DisDataOp::eClassificationTag)
                continue;
            auto const& tag = static_cast<ClassificationTagDataOp const&>(*operation);
            if (!tag.sensitivity().isEmpty())
                mtTags.insert(QStringLiteral("ClSensitivity"), tag.sensitivity());
            if (!tag.group().isEmpty())
                mtTags.insert(QStringLiteral("ClGroup"), tag.group());
            if (tag.customType().isEmpty() || tag.customValue().isEmpty())
                QTRACE(Quarn::eTraceCatalogStore, TraceAlways, << "Custom tags need both type and value");
            else
                addCustomTag(tag.customType(), tag.customValue());
        }
    }
    return static_cast<unsigned>(mtTags.size());
}

void ClassificationTags::addCustomTag(QString const& type, QString const& value)
{
    mtTags.insert(QStringLiteral("ClCustomTypeValue"), type + QLatin1Char(',') + value);
}

void ClassificationTags::addTo(Quarn::LuceneComm::Command& command) const
{
    for (auto tag = mtTags.constBegin(); tag != mtTags.constEnd(); ++tag)
        command.addField(tag.key(), tag.value(), QString());
}
