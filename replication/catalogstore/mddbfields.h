#ifndef REPLICATION_CATALOGSTORE_MDDBFIELDS_H
#define REPLICATION_CATALOGSTORE_MDDBFIELDS_H

#include "replication/catalogstore/mddbindexconfig.h"

#include "baselibrary/lucenecomm.h"

#include <QHash>
#include <QString>
#include <QStringList>

// The catalogue's index schema: every field name that catalogue records
// carry with the option code that tells the search server how to index and
// store it, the record types, and the fields of each record type. Built once
// and read-only afterwards, so one object may be shared by readers.
class MdDbFields {
public:
    // The value of the "RecordType" field of every catalogue record.
    enum RecordTypeE : unsigned int {
        eVersion = 1,
        eVersionRetention = 2,
        eSnapshot = 3,
        eFileBorn = 4,
        eFileLife = 5,
        eSnapshotRetention = 6,
        eUserSnapshot = 7
    };

    MdDbFields();

    // The fields of a record type, in order; empty for a type not in the table.
    QStringList fieldList(unsigned int recordType) const;
    // The field options of a database kind: every field of its record lists;
    // empty options for a kind not in the table.
    Quarn::LuceneComm::FieldOptions fieldOptions(unsigned int kind) const;
    // The option code of a field; empty when the field is not in the table.
    QString code(QString const& field) const { return mtCodes.value(field); }

private:
    QHash<QString, QString> mtCodes;
    QStringList mtSnapshot;
    QStringList mtFileBorn;
    QStringList mtFileLife;
    QStringList mtVersion;
    QStringList mtSnapshotRetention;
    QStringList mtVersionRetention;
};

#endif
