#ifndef REPLICATION_CATALOGSTORE_TESTS_CATALOGTEST_H
#define REPLICATION_CATALOGSTORE_TESTS_CATALOGTEST_H

// Helpers of the catalogue core tests: a home whose context is attached as
// the master of the rules compiler's fixture network, and the compiler's
// output for that master written as a rule set, with the changes a test
// needs.
#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/tests/lucenetest.h"
#include "baselibrary/tests/testhub.h"

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mdevent.h"

#include "replication/common/alignedpackbuffer.h"
#include "replication/common/repmetadata.h"

#include <QtEndian>
#include "baselibrary/trace.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace CatalogTest {

// The node whose rules the compiler's golden output holds.
inline QString const MASTER = QStringLiteral("master@quarn-m");
inline QString const GOLDEN = QStringLiteral(QUARN_RULESBUILDER_GOLDEN) + QStringLiteral("/home/");

// The calling thread attached as MASTER to a scripted hub, in a home of its
// own with a catalogue-store directory, for the life of the object.
class MasterContext {
public:
    MasterContext() : moHub(QuarnTest::HubEnvironment::SECRET, options())
    {
        qputenv("QUARN_CATALOG_STORE", QFile::encodeName(moDir.filePath(QStringLiteral("catalog"))));
        qputenv("QUARN_REPOSITORY", QFile::encodeName(moDir.filePath(QStringLiteral("repository"))));
        mpoEnvironment = std::make_unique<QuarnTest::HubEnvironment>();
        if (!mpoEnvironment->isValid() || !moHub.isValid())
            return;
        mpoEnvironment->usePort(moHub.port());
        mpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached, Quarn::Context::eAttachOnce,
                                                      QStringLiteral("Catalogue Test"));
    }
    ~MasterContext()
    {
        mpoContext.reset();
        mpoEnvironment.reset();
        qunsetenv("QUARN_CATALOG_STORE");
        qunsetenv("QUARN_REPOSITORY");
    }

    bool isValid() const { return mpoContext && static_cast<bool>(*mpoContext); }

private:
    static QuarnTest::TestHub::Options options()
    {
        QuarnTest::TestHub::Options made;
        made.machine = MASTER;
        return made;
    }

    QTemporaryDir moDir;
    QuarnTest::TestHub moHub;
    std::unique_ptr<QuarnTest::HubEnvironment> mpoEnvironment;
    std::unique_ptr<Quarn::Context> mpoContext;
};

inline Quarn::XmlList newList()
{
    Quarn::XmlList made;
    made.clear();
    return made;
}

// A policy entry of a stream's list: first rule and operation ids.
inline Quarn::XmlList policyEntry(unsigned firstRule, QList<unsigned> const& operations)
{
    Quarn::XmlList entry = newList();
    entry.set(QStringLiteral("FirstRule"), firstRule, Quarn::XmlList::eSetCreate);
    for (unsigned const operation : operations)
        entry.set(QStringLiteral("DataOp"), operation, Quarn::XmlList::eSetCreate);
    return entry;
}

// A cloud entry as the compiler writes it, with an address naming the
// application.
inline Quarn::XmlList cloudEntry(QString const& store, QString const& provider, QString const& application,
                                 QString const& policy, Quarn::XmlList const& entry)
{
    Quarn::XmlList policies = newList();
    policies.set(policy, entry, Quarn::XmlList::eSetCreate);
    Quarn::XmlList cloud = newList();
    cloud.set(QStringLiteral("Policies"), policies, Quarn::XmlList::eSetCreate);
    cloud.set(QStringLiteral("CloudStore"), store, Quarn::XmlList::eSetCreate);
    cloud.set(QStringLiteral("Provider"), provider, Quarn::XmlList::eSetCreate);
    Quarn::XmlList address = newList();
    address.set(QStringLiteral("Application"), application, Quarn::XmlList::eSetCreate);
    address.set(QStringLiteral("Host"), QStringLiteral("127.0.0.1:8443"), Quarn::XmlList::eSetCreate);
    cloud.set(QStringLiteral("Address"), address, Quarn::XmlList::eSetCreate);
    return cloud;
}

// The list of a file (XmlList text form); an invalid list on failure.
inline Quarn::XmlList readList(QString const& path)
{
    QFile file(path);
    Quarn::XmlList list;
    if (!file.open(QIODevice::ReadOnly) || !list.fromBinary(file.readAll()))
        return Quarn::XmlList();
    return list;
}

inline bool writeList(QString const& path, Quarn::XmlList const& list)
{
    QFile file(path);
    return list.isValid() && file.open(QIODevice::WriteOnly) && file.write(list.toBinary()) >= 0;
}

inline bool writeText(QString const& path, QByteArray const& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// A copy of `rules` whose stanzas named `name` pass through `edit` (with
// the stanza's key text, read from `key`).
inline Quarn::XmlList editStanzas(Quarn::XmlList const& rules, QString const& name, QString const& key,
                                  std::function<void(QString const&, Quarn::XmlList&)> const& edit)
{
    Quarn::XmlList out = newList();
    for (Quarn::XmlListIterator item = rules.first(); !item.isNull(); item.next()) {
        Quarn::XmlList stanza = newList();
        if (item.name() != name || !rules.get(stanza, item))
            continue;
        QString text;
        unsigned number = 0;
        if (!stanza.get(text, key) && stanza.get(number, key))
            text = QString::number(number);
        edit(text, stanza);
        out.set(name, stanza, Quarn::XmlList::eSetCreate);
    }
    return out;
}

// Changes the first list item of a name in `list` through `edit`.
inline bool editList(Quarn::XmlList& list, QString const& name, std::function<void(Quarn::XmlList&)> const& edit)
{
    Quarn::XmlList inner = newList();
    if (!list.get(inner, name))
        return false;
    edit(inner);
    return list.set(name, inner, Quarn::XmlList::eSetModify);
}

inline Quarn::XmlList versionOperation(unsigned id, QString const& retention, QString const& point,
                                       QString const& time)
{
    Quarn::XmlList operation = newList();
    operation.set(QStringLiteral("OperationId"), id, Quarn::XmlList::eSetCreate);
    operation.set(QStringLiteral("Name"), QStringLiteral("Keep %1").arg(retention), Quarn::XmlList::eSetCreate);
    operation.set(QStringLiteral("Retention"), retention, Quarn::XmlList::eSetCreate);
    operation.set(QStringLiteral("RecoveryPointObjective"), point, Quarn::XmlList::eSetCreate);
    operation.set(QStringLiteral("RecoveryTimeObjective"), time, Quarn::XmlList::eSetCreate);
    return operation;
}

inline Quarn::XmlList tagOperation(unsigned id, QString const& sensitivity, QString const& group,
                                   QString const& type, QString const& value)
{
    Quarn::XmlList operation = newList();
    operation.set(QStringLiteral("OperationId"), id, Quarn::XmlList::eSetCreate);
    operation.set(QStringLiteral("Name"), QStringLiteral("Tag %1").arg(id), Quarn::XmlList::eSetCreate);
    operation.set(QStringLiteral("Sensitivity"), sensitivity, Quarn::XmlList::eSetCreate);
    operation.set(QStringLiteral("Group"), group, Quarn::XmlList::eSetCreate);
    operation.set(QStringLiteral("CustomType"), type, Quarn::XmlList::eSetCreate);
    operation.set(QStringLiteral("CustomValue"), value, Quarn::XmlList::eSetCreate);
    return operation;
}

// Writes the compiler's rules of the master as rule set `id`, changed for
// the catalogue: replay 1 (fin, the backup policy "nightly", one cloud entry
// without an address) also keeps "recent" (its continuous-protection
// operation 1 and version operations 2 to 4) in its catalogue list, its
// cloud entry gets an address, and a second cloud entry "Vault" takes
// "recent"'s version operations; "recent" gets version operations 3 ("10
// Versions") and 4 ("30 Days") and classification tags 5 and 6, which replay
// 2 (sales1) catalogues beside its own operations; a mirror stream of the master's is added as
// replay 9. Replay 5 keeps its cloud entry without an address. `change`
// edits the replay rules last.
inline bool writeRuleSet(unsigned id, std::function<void(Quarn::XmlList&)> const& change = {})
{
    QString const directory = Quarn::FixedPath::rules(id);
    QString const source = GOLDEN + MASTER + QLatin1Char('/');
    if (directory.isEmpty() || !QDir().mkpath(directory))
        return false;
    Quarn::XmlList const policies = editStanzas(
        readList(source + QStringLiteral("policyrules.cfg")), QStringLiteral("Policy"), QStringLiteral("Policy"),
        [](QString const& name, Quarn::XmlList& stanza) {
            if (name != QLatin1String("recent"))
                return;
            stanza.set(QStringLiteral("Version"),
                       versionOperation(3, QStringLiteral("10 Versions"), QStringLiteral("1 Versions"),
                                        QStringLiteral("Disk")),
                       Quarn::XmlList::eSetCreate);
            stanza.set(QStringLiteral("Version"),
                       versionOperation(4, QStringLiteral("30 Days"), QStringLiteral("15 Minutes"),
                                        QStringLiteral("Online")),
                       Quarn::XmlList::eSetCreate);
            stanza.set(QStringLiteral("ClassificationTag"),
                       tagOperation(5, QStringLiteral("Secret"), QStringLiteral("Finance"), QStringLiteral("Project"),
                                    QStringLiteral("Apollo")),
                       Quarn::XmlList::eSetCreate);
            stanza.set(QStringLiteral("ClassificationTag"),
                       tagOperation(6, QStringLiteral("Internal"), QString(), QString(), QString()),
                       Quarn::XmlList::eSetCreate);
        });
    Quarn::XmlList replay = editStanzas(
        readList(source + QStringLiteral("replayrules.cfg")), QStringLiteral("ReplayStream"),
        QStringLiteral("ReplayId"), [](QString const& replayId, Quarn::XmlList& stream) {
            if (replayId == QLatin1String("2")) {
                editList(stream, QStringLiteral("MDS"), [](Quarn::XmlList& catalogue) {
                    Quarn::XmlList catalogued = newList();
                    catalogued.set(QStringLiteral("recent"), policyEntry(1, {1, 2, 5, 6}), Quarn::XmlList::eSetCreate);
                    catalogue.set(QStringLiteral("Policies"), catalogued, Quarn::XmlList::eSetModify);
                });
            }
            if (replayId != QLatin1String("1"))
                return;
            editList(stream, QStringLiteral("MDS"), [](Quarn::XmlList& catalogue) {
                editList(catalogue, QStringLiteral("Policies"), [](Quarn::XmlList& catalogued) {
                    catalogued.set(QStringLiteral("recent"), policyEntry(1, {1, 2, 3, 4}),
                                   Quarn::XmlList::eSetCreate);
                });
            });
            editList(stream, QStringLiteral("Cloud"), [](Quarn::XmlList& offsite) {
                Quarn::XmlList address = newList();
                address.set(QStringLiteral("Application"), QStringLiteral("NightlyApp"),
                            Quarn::XmlList::eSetCreate);
                offsite.set(QStringLiteral("Address"), address, Quarn::XmlList::eSetCreate);
            });
            stream.set(QStringLiteral("Cloud"),
                       cloudEntry(QStringLiteral("Vault"), QStringLiteral("Quarncloud"), QStringLiteral("VaultApp"),
                                  QStringLiteral("recent"), policyEntry(1, {2, 3})),
                       Quarn::XmlList::eSetCreate);
        });
    Quarn::XmlList const mirrors = editStanzas(
        readList(GOLDEN + QStringLiteral("mirror@host-m/replayrules.cfg")), QStringLiteral("ReplayStream"),
        QStringLiteral("ReplayId"), [](QString const&, Quarn::XmlList& mirror) {
            Quarn::XmlList route = newList();
            route.set(QStringLiteral("Name"), MASTER, Quarn::XmlList::eSetCreate);
            Quarn::XmlList mirrorPolicies = newList();
            mirrorPolicies.set(QStringLiteral("recent"), policyEntry(1, {2}), Quarn::XmlList::eSetCreate);
            mirror.set(QStringLiteral("Route"), route, Quarn::XmlList::eSetModify);
            mirror.set(QStringLiteral("Policies"), mirrorPolicies, Quarn::XmlList::eSetModify);
            mirror.set(QStringLiteral("ReplayId"), 9u, Quarn::XmlList::eSetModify);
        });
    Quarn::XmlList mirror = newList();
    if (!mirrors.get(mirror, QStringLiteral("ReplayStream")))
        return false;
    replay.set(QStringLiteral("ReplayStream"), mirror, Quarn::XmlList::eSetCreate);
    if (change)
        change(replay);
    return writeList(directory + QStringLiteral("/policyrules.cfg"), policies) &&
           writeList(directory + QStringLiteral("/replayrules.cfg"), replay) &&
           writeList(directory + QStringLiteral("/dispatcherrules.cfg"),
                     readList(source + QStringLiteral("dispatcherrules.cfg"))) &&
           writeText(directory + QStringLiteral("/forwardrules.cfg"), "<quarnxmllist>\n</quarnxmllist>\n");
}

// Names `machine` in place of the fixture's master throughout the written
// rule set `id`, so that the fixture's repository streams end there.
inline bool moveMasterTo(unsigned id, QString const& machine)
{
    QDir const rules(Quarn::FixedPath::rules(id));
    for (QString const& name : rules.entryList(QDir::Files)) {
        QFile file(rules.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        QByteArray text = file.readAll();
        file.close();
        text.replace(MASTER.toUtf8(), machine.toUtf8());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
            return false;
    }
    return true;
}

// Event records as the repository writes them.
inline QByteArray handleBytes(std::uint64_t id, std::uint32_t kind, std::uint32_t instance = 0)
{
    QByteArray bytes(32, '\0');
    qToLittleEndian<quint64>(id, bytes.data());
    qToLittleEndian<quint64>(0x1234, bytes.data() + 8);
    qToLittleEndian<quint32>(kind, bytes.data() + 16);
    qToLittleEndian<quint32>(instance, bytes.data() + 20);
    return bytes;
}

inline QByteArray eventHeader(int type, unsigned store, std::uint64_t sequence, QByteArray const& object,
                              QByteArray const& second, unsigned ruleSet, QList<unsigned> const& rules)
{
    QByteArray header(96, '\0');
    qToLittleEndian<qint32>(type, header.data());
    qToLittleEndian<quint32>(store, header.data() + 4);
    qToLittleEndian<quint64>(sequence, header.data() + 8);
    header.replace(16, 32, object);
    header.replace(48, 32, second);
    qToLittleEndian<quint32>(ruleSet, header.data() + 80);
    qToLittleEndian<quint32>(static_cast<quint32>(rules.size()), header.data() + 84);
    for (unsigned const rule : rules) {
        QByteArray word(4, '\0');
        qToLittleEndian<quint32>(rule, word.data());
        header.append(word);
    }
    return header;
}

inline QByteArray packed(AlignedPackBuffer& buffer)
{
    return QByteArray(buffer.extent().data(), static_cast<qsizetype>(buffer.extent().size()));
}

// A version event of replay `store` with the rules, path and metadata given;
// a null `previous` makes a first version.
inline QByteArray versionRecord(int type, unsigned store, std::uint64_t sequence, QList<unsigned> const& rules,
                                QString const& path, QByteArray const& previous, RepMetadata const& metadata)
{
    QByteArray const header = eventHeader(type, store, sequence, handleBytes(0x99, 1), previous, 7, rules);
    AlignedPackBuffer buffer;
    buffer.append(header.constData(), static_cast<unsigned>(header.size()));
    buffer.append(path);
    buffer.append(QStringLiteral("alice"));
    buffer.append(QStringLiteral("editor"));
    metadata.serialize(buffer);
    return packed(buffer);
}

inline QByteArray snapshotRecord(unsigned store, std::uint64_t sequence, unsigned policy, unsigned operation,
                                 unsigned instance)
{
    QByteArray const header =
        eventHeader(MdEvent::eSnapshot, store, sequence, handleBytes(0, 3, instance), QByteArray(32, '\0'), 7, {});
    AlignedPackBuffer buffer;
    buffer.append(header.constData(), static_cast<unsigned>(header.size()));
    buffer.append(policy);
    buffer.append(operation);
    buffer.append(false);
    buffer.append(1000u);
    buffer.append(instance);
    return packed(buffer);
}

inline QByteArray fileRecord(int type, unsigned store, std::uint64_t sequence, QString const& path)
{
    QByteArray const header =
        eventHeader(type, store, sequence, handleBytes(0x99, 1), handleBytes(0x81, 4), 0, {});
    AlignedPackBuffer buffer;
    buffer.append(header.constData(), static_cast<unsigned>(header.size()));
    if (type == MdEvent::eNewFile || type == MdEvent::eRenameFile)
        buffer.append(path);
    return packed(buffer);
}

// A metadata record of a file of 5 bytes in two streams.
inline RepMetadata fileMetadata()
{
    RepMetadata metadata;
    metadata.setType(RepMetadata::eSnapshot);
    metadata.setObjectType(1);
    metadata.setOwner(QStringLiteral("\\\\host\\account"));
    metadata.setStreamCount(2);
    metadata.setDataSize(5);
    metadata.setCreateTimeRepos(1001);
    metadata.setModTimeRepos(1002);
    metadata.setCreateTime(1003);
    metadata.setModTime(1004);
    return metadata;
}

// A text trace of the catalogue module at debug level into a file, for the
// life of the object.
class TraceFile {
public:
    TraceFile()
    {
        msBase = moDir.filePath(QStringLiteral("trace"));
        moTrace.file(msBase, 0, 0, Quarn::Trace::eTraceFileText);
        Quarn::Trace::setLevel(TraceDebug, unsigned(Quarn::eTraceCatalogStore));
        Quarn::Trace::setLevel(TraceDebug, unsigned(Quarn::eTraceTemplate));
        Quarn::Trace::setLevel(TraceNormal, unsigned(Quarn::eTraceApplication));
    }

    QString text() const
    {
        QFile file(msBase + QStringLiteral(".tra"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The count of lines holding the text.
    int count(QString const& what) const { return static_cast<int>(text().count(what)); }

private:
    QTemporaryDir moDir;
    QString msBase;
    Quarn::Trace moTrace;
};

// Fast search servers (-m, as the store runs them) for the snapshot and the
// fast retention indexes, their ports in the configuration, each index
// created; made after a MasterContext, on its thread. `ready` tells whether
// Java and the server are there (tests skip otherwise).
class FastServers {
public:
    FastServers()
    {
        if (!QuarnTest::ServerProcess::available() || !QDir().mkpath(Quarn::FixedPath::config()) ||
            !QDir().mkpath(Quarn::FixedPath::catalogStoreSaves()))
            return;
        for (QuarnTest::ServerProcess* server : {&moSnapshot, &moRetention}) {
            server->roots({Quarn::FixedPath::catalogStoreSaves()});
            if (!server->start({QStringLiteral("-m")}))
                return;
        }
        QFile::remove(Quarn::FixedPath::config() + QStringLiteral("/catalogstore.cfg"));
        Quarn::ConfigLocal config(MdDbIndexConfig::CONFIG_FILE);
        config.set(QStringLiteral("SnapshotPort"), moSnapshot.port(), Quarn::XmlList::eSetModify);
        config.set(QStringLiteral("FastRetentionPort"), moRetention.port(), Quarn::XmlList::eSetModify);
        mbReady = config.save() && create(eSnapshotDb, moSnapshot.port()) &&
                  create(eFastRetentionDb, moRetention.port());
    }

    bool ready() const { return mbReady; }

private:
    // Creates the kind's index and leaves the server's writer open on it.
    static bool create(unsigned kind, unsigned port)
    {
        MdDbIndexConfig const config;
        Quarn::LuceneComm opener;
        QuarnTest::TestWait wait;
        Quarn::LuceneComm::Command create;
        create.addIndexList(QStringLiteral("C"), {config.firstIndex(kind)});
        return opener.connect(wait, MdDbFields().fieldOptions(kind), port, false) &&
               opener.indexSelect(wait, create, true) &&
               opener.lastStatus() == Quarn::LuceneComm::eStatusSuccess && opener.indexClose(wait, true);
    }

    QuarnTest::ServerProcess moSnapshot;
    QuarnTest::ServerProcess moRetention;
    bool mbReady = false;
};

} // namespace CatalogTest

#endif
