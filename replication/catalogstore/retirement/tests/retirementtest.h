/*
 * Writes test records into the version, snapshot and retention indexes and reads them back by
 * search, so that a test can compare the catalogue before and after a retirement pass. Tests
 * describe a record or a search as a list of name and value pairs, and addFields turns the same
 * list into typed command fields for both, which keeps the two in step. Indexes connects to the
 * three servers when it is built and disconnects when it is destroyed; its writers commit before
 * they return. The last two functions attach a receiver process and build the request that names
 * it, and they agree on its name and group.
 */
#ifndef REPLICATION_CATALOGSTORE_RETIREMENT_TESTS_RETIREMENTTEST_H
#define REPLICATION_CATALOGSTORE_RETIREMENT_TESTS_RETIREMENTTEST_H

// What the retirement tests share: the store's indexes as a test writes and
// reads them through the store's own servers, the ids and times of the
// records, and the stand-in restore receiver with its retain request.

#include "replication/catalogstore/store/tests/catalogstoretest.h"
#include "replication/catalogstore/tests/catalogtest.h"

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/retention.h"

#include "baselibrary/context.h"
#include "baselibrary/msg.h"

#include <QDateTime>
#include <QMap>
#include <QStringList>

#include <boost/make_shared.hpp>

#include <cstring>
#include <functional>

namespace RetirementTest {

using namespace CatalogStoreTest;

inline QString const PASS = QStringLiteral("Retirement pass complete");
inline QString const RETIREMENT = QStringLiteral("Metadata Store Retirement");
inline QString const GROUP = QStringLiteral("CatalogStore");

inline QByteArray objectId(unsigned number)
{
    return CatalogTest::handleBytes(number, 1);
}

// The text form of an id in records, searches and retain requests alike; a search finds a record
// only while both sides encode the id the same way. An id of 32 bytes becomes 44 characters, the
// last one a padding sign.
inline QString idText(QByteArray const& id)
{
    return QString::fromLatin1(id.toBase64());
}

// Whole seconds since the epoch, so a retention time is plain addition: now() + 3600 is due in an
// hour.
inline unsigned now()
{
    return static_cast<unsigned>(QDateTime::currentSecsSinceEpoch());
}

// One field of a record or search. mbText says which value counts: msText when true, mulNumber
// when false. The helpers below fill it by position, so the order of the members matters.
struct FieldS {
    QString msName;
    QString msText;
    unsigned long long mulNumber;
    bool mbText;
};

inline FieldS text(QString const& name, QString const& value) { return {name, value, 0, true}; }
inline FieldS number(QString const& name, unsigned long long value) { return {name, QString(), value, false}; }

// The overload of addField is picked by the C++ type of the value, so each number has to be cast
// to the type its field takes. The index's own options tell which fields are 64 bits wide.
inline void addFields(MdDb::Command& command, QList<FieldS> const& fields)
{
    for (FieldS const& field : fields) {
        if (field.mbText)
            command.addField(field.msName, field.msText, QString());
        else if (command.options(field.msName).value() == Quarn::LuceneComm::eValueInt64)
            command.addField(field.msName, field.mulNumber, QString());
        else if (field.msName == QStringLiteral("IsBackup"))
            command.addField(field.msName, field.mulNumber != 0, QString());
        else
            command.addField(field.msName, static_cast<unsigned>(field.mulNumber), QString());
    }
}

// The store's indexes as the test writes and reads them, through the
// store's own servers.
class Indexes {
public:
    // The connections are made in order and the first failure skips the rest, so a test has to
    // check ready() before it uses an index.
    Indexes()
    {
        MdDbIndexConfig const config;
        auto const condition = boost::make_shared<Quarn::MsgCondition>();
        mbReady = moVersion.indexAndPort(condition, config, eVersionDb) &&
                  moSnapshot.indexAndPort(condition, config, eSnapshotDb) &&
                  moRetention.indexAndPort(condition, config, eFastRetentionDb);
    }
    ~Indexes()
    {
        for (MdDb* index : {&moVersion, &moSnapshot, &moRetention})
            index->disconnect();
    }
    bool ready() const { return mbReady; }

    // The commit follows even when the command was refused; the result tells only whether the
    // command was accepted.
    bool add(MdDb& index, QList<FieldS> const& fields)
    {
        MdDb::Command& command = index.command();
        addFields(command, fields);
        bool const added = index.addCommand(command);
        index.commit();
        return added;
    }

    // With `commit` false the count is of what the index has committed, as
    // the test's own commit would also commit what others wrote.
    unsigned count(MdDb& index, QList<FieldS> const& fields, bool commit = true)
    {
        if (commit)
            index.commit();
        MdDb::Command& command = index.command();
        addFields(command, fields);
        // Only the number of matches is wanted, so no records are asked for.
        command.resultsPerPage(0);
        MdDb::Reply reply;
        index.searchCommand(reply, command, true);
        index.closeIndex();
        return reply.matches();
    }

    bool version(unsigned store, QByteArray const& id, unsigned sequence)
    {
        return add(moVersion, {number(QStringLiteral("RecordType"), 1), text(QStringLiteral("ObjId"), idText(id)),
                               number(QStringLiteral("StoreId"), store), number(QStringLiteral("EventSeqNum"), sequence)});
    }
    // Counts by id alone, so versions of the same object in different stores or with different
    // sequences add up.
    unsigned versions(QByteArray const& id)
    {
        return count(moVersion, {number(QStringLiteral("RecordType"), 1), text(QStringLiteral("ObjId"), idText(id))});
    }

    // Goes through Retention's own writer instead of addFields, so the record gets the fields that
    // class gives it. retireAt is a point in time in epoch seconds, not a duration.
    bool retention(unsigned type, unsigned store, QByteArray const& id, unsigned sequence, unsigned index,
                   unsigned retireAt, unsigned instance = 0, bool backup = false)
    {
        RetentionRec record;
        record.eRecordType = type;
        // Copies a fixed 32 bytes without looking at the length, so id must hold at least that
        // many.
        std::memcpy(record.aucObjId, id.constData(), 32);
        record.uiStoreId = store;
        record.ulEventSeqNum = sequence;
        record.uiEventSeqNumIndex = index;
        record.ulFamilyId = 77;
        record.uiInstance = instance;
        record.bIsBackup = backup;
        record.uiRetention = retireAt;
        record.uiRetentionType = Retention::eTimeBased;
        record.uiFilterType = 1;
        Retention writer(nullptr, nullptr, nullptr, &moRetention, std::uint64_t(77));
        bool const written = writer.writeRecord(record);
        moRetention.commit();
        return written;
    }
    unsigned retentions(unsigned type, QByteArray const& id)
    {
        return count(moRetention, {number(QStringLiteral("RecordType"), type), text(QStringLiteral("ObjId"), idText(id))});
    }

    // The flag travels as 1 or 0 because FieldS has no boolean; addFields converts it back by the
    // field's name.
    bool snapshot(unsigned store, QByteArray const& id, unsigned instance, bool backup)
    {
        return add(moSnapshot, {number(QStringLiteral("RecordType"), MdDbFields::eSnapshot),
                                text(QStringLiteral("ObjId"), idText(id)), number(QStringLiteral("StoreId"), store),
                                number(QStringLiteral("Instance"), instance),
                                number(QStringLiteral("IsBackup"), backup ? 1 : 0)});
    }
    unsigned snapshots(QByteArray const& id)
    {
        return count(moSnapshot, {number(QStringLiteral("RecordType"), MdDbFields::eSnapshot),
                                  text(QStringLiteral("ObjId"), idText(id))});
    }

    // Shares the snapshot index with snapshot() and differs by record type. The file id is stored
    // as decimal text, 62 as "62", and lives() has to search for it in that form.
    bool life(unsigned store, unsigned fileId, unsigned born, unsigned end)
    {
        return add(moSnapshot, {number(QStringLiteral("RecordType"), MdDbFields::eFileLife),
                                number(QStringLiteral("StoreId"), store), text(QStringLiteral("FileId"), QString::number(fileId)),
                                number(QStringLiteral("BornInstance"), born), number(QStringLiteral("EndInstance"), end)});
    }
    unsigned lives(unsigned store, unsigned fileId)
    {
        return count(moSnapshot, {number(QStringLiteral("RecordType"), MdDbFields::eFileLife),
                                  number(QStringLiteral("StoreId"), store), text(QStringLiteral("FileId"), QString::number(fileId))});
    }
    // No record type is given, so in the snapshot index both snapshots and file lives of the store
    // count.
    unsigned storeRecords(MdDb& index, unsigned store)
    {
        return count(index, {number(QStringLiteral("StoreId"), store)});
    }

    // The records of `index` that `fields` select, with the fields named in
    // `returned`; empty when the search failed.
    QList<QMap<QString, QString>> records(MdDb& index, QList<FieldS> const& fields, QStringList const& returned)
    {
        // Capturing by reference is fine here, as the other overload runs the function before it
        // returns.
        return records(index, [&](MdDb::Command& command) { addFields(command, fields); }, returned);
    }

    // The same for the terms (and ranges) that `terms` adds to the search.
    QList<QMap<QString, QString>> records(MdDb& index, std::function<void(MdDb::Command&)> const& terms,
                                          QStringList const& returned)
    {
        index.commit();
        MdDb::Command& command = index.command();
        terms(command);
        command.resultsPerPage(500);
        command.maximumResults(100000);
        command.addReturn();
        MdDb::Reply reply;
        QList<MdDb::Reply> results;
        // Pages are fetched until none are left or one fails; in the latter case the rows read so
        // far are still returned. With 1200 matches and 500 to a page that takes three rounds.
        if (index.searchCommand(reply, command, true) && reply.matches() != 0)
            while (index.searchResultsLeft(reply) > 0 && index.searchResultList(results, reply, true))
                continue;
        index.closeIndex();
        QList<QMap<QString, QString>> found;
        for (MdDb::Reply const& result : results) {
            QMap<QString, QString> one;
            for (QString const& name : returned) {
                // A field that cannot be read is left out of the map, so value() on it gives an
                // empty string. The row itself is still added, which keeps the list as long as the
                // results.
                bool ok = true;
                QString const value = result.field(&ok, name);
                if (ok)
                    one.insert(name, value);
            }
            found.append(one);
        }
        return found;
    }

    MdDb moVersion;
    MdDb moSnapshot;
    MdDb moRetention;

private:
    bool mbReady = false;
};

// A stand-in restore receiver: a context of the node whose exit the hub
// reports.
inline bool attachReceiver(StoreNode& store, HubLineProgram& receiver)
{
    // retainBody addresses the receiver by this name and group, so the two places must change
    // together.
    return attachHelper(store, receiver,
                        {QStringLiteral("--name"), QStringLiteral("Receiver"), QStringLiteral("--group"),
                         QStringLiteral("Restore")});
}

// Each pair is an item type and an id. Type 2 is written with its type and the id under snap_id;
// any other number is dropped and the id goes under obj_id, so {0, id} and {1, id} give the same
// entry.
inline Quarn::XmlList retainBody(QList<QPair<unsigned, QByteArray>> const& items)
{
    Quarn::XmlList list = HubNode::emptyList();
    for (auto const& item : items) {
        Quarn::XmlList entry = HubNode::emptyList();
        if (item.first == 2) {
            entry.set(QStringLiteral("ItemType"), 2u, Quarn::XmlList::eSetModify);
            entry.set(QStringLiteral("snap_id"), idText(item.second), Quarn::XmlList::eSetModify);
        } else {
            // Without a type an item is a file version.
            entry.set(QStringLiteral("obj_id"), idText(item.second), Quarn::XmlList::eSetModify);
        }
        // All entries go in under the same key, hence eSetCreate here and eSetModify for keys that
        // occur once.
        list.set(QStringLiteral("item"), entry, Quarn::XmlList::eSetCreate);
    }
    Quarn::XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("restore_file_list"), list, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("rec_address"),
             Quarn::MsgAddress(Quarn::Context::machineName(), QStringLiteral("Receiver"), QStringLiteral("Restore")).toXml(),
             Quarn::XmlList::eSetModify);
    return body;
}

} // namespace RetirementTest

#endif
