#ifndef REPLICATION_CATALOGSTORE_CLASSIFICATIONTAGS_H
#define REPLICATION_CATALOGSTORE_CLASSIFICATIONTAGS_H

#include "baselibrary/lucenecomm.h"

#include <QMultiMap>
#include <QString>

class MdEvent;
class MdRules;

// The classification tags of one event: what the classification-tag data
// operations of its rules say, as index fields. Field name -> values (one
// name may hold several, the latest first). Refers to the event and rules,
// which must outlive it; one thread.
class ClassificationTags {
public:
    ClassificationTags(MdEvent const& event, MdRules const& rules);

    // Gathers the tags of the event's rules; their number.
    unsigned collect();
    void addCustomTag(QString const& type, QString const& value);
    // Every tag as a text field, by field name.
    void addTo(Quarn::LuceneComm::Command& command) const;

private:
    MdEvent const& moEvent;
    MdRules const& moRules;
    QMultiMap<QString, QString> mtTags;
};

#endif
