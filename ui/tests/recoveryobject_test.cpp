// Recovery objects and their models over catalogue records packed the way the
// catalogue packs them, read with the shipped field-definition files.
#include "ui/guisettings.h"
#include "ui/iconcache.h"
#include "ui/nodemodel.h"
#include "ui/nodeproxymodel.h"
#include "ui/recoveryobject.h"
#include "ui/recoveryobjectmodel.h"
#include "ui/recoveryobjectmodelgrouped.h"
#include "ui/restorefielddata.h"
#include "ui/restoresettingsdialog.h"
#include "ui/selectablemodel.h"
#include "ui/snapshotproxymodel.h"
#include "ui/tests/querybuilder_fixture.h"
#include "ui/tests/querytesthelpers.h"

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/results.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/xmllistnested.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTimeZone>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <memory>

using Quarn::Results;
using Quarn::XmlList;

namespace {

// The source directory is fixed when the tests are built, so the field files are read from the
// source tree whatever the working directory is.
QString const SOURCE = QStringLiteral(QUARN_SOURCE_DIR);

// Each call reads the file into a new object. Objects and models that belong together have to
// share one pointer, as the pairs of models below do.
boost::shared_ptr<RestoreFieldData> shipped(char const* file)
{
    return boost::make_shared<RestoreFieldData>(SOURCE + QStringLiteral("/config/") + QLatin1String(file));
}

// Name and value pairs in the order of the record, with numbers and times as texts too.
typedef QList<QPair<QString, QString>> Record;

// The records as the catalogue hands them over: packed, then unpacked.
Results::ResultList packed(QList<Record> const& records)
{
    // Going through pack() and unpack() gives the tests results that have been through the packed
    // form, so a value lost on the way shows up here and not as a puzzling model failure.
    Results results;
    for (Record const& record : records) {
        Results::Result result;
        for (auto const& field : record)
            result.add(field.first, field.second);
        results.add(result);
    }
    boost::shared_ptr<Quarn::Buffer> const data = results.pack();
    Results back;
    EXPECT_TRUE(back.unpack(data));
    EXPECT_EQ(back.resultCount(), results.resultCount());
    // The list is returned by value and so does not depend on `back`, which ends here.
    return back.resultList();
}

// A backup version, record type 1. The object id joins family, store and sequence number, so F, S1
// and 10 give "obj-FS110", which keeps the versions used here apart. The two modification times
// differ by 100 seconds, so that one cannot pass for the other.
Record version(QString const& family, QString const& store, QString const& seq, QString const& name)
{
    return {{"RecordType", "1"},        {"FamilyId", family},       {"StoreId", store},
            {"EventSeqNum", seq},       {"FileName", name},         {"FileLocation", "/docs"},
            {"FileSize", "1024"},       {"FileModTime", "1700000000"}, {"FileModTimeRepos", "1700000100"},
            {"Machine", "m1@0001"},     {"ObjId", "obj-" + family + store + seq}};
}

// A snapshot record, type 3. The time is in seconds since 1970, and the id is what entries browsed
// from the snapshot later report as their rootRecordId().
Record snapshot(QString const& policy, QString const& machine, QString const& time, QString const& id)
{
    return {{"RecordType", "3"}, {"PolicyName", policy}, {"Machine", machine},
            {"ClientTime", time}, {"ObjId", id},         {"ResyncReqd", "0"}};
}

// A browsed entry: type 1 is a file and type 2 a directory. It names neither machine nor policy,
// so these have to come from the snapshot above it.
Record entry(int type, QString const& name, QString const& size = QStringLiteral("10"))
{
    return {{"dir_entry_type", QString::number(type)}, {"dir_entry_name", name}, {"dir_entry_size", size},
            {"dir_entry_mod_time", "1700000000"}};
}

// Makes an object from a result and hands it to the caller, who owns it until a model's addItem()
// accepts it. The model may be null for an object that is meant to stand alone. `store` becomes
// the object's repository machine.
RecoveryObject* make(RecoveryObjectModel* model, boost::shared_ptr<RestoreFieldData> const& data,
                     Results::Result const& result, QString const& store = QStringLiteral("store@0009"))
{
    auto* const object = new RecoveryObject(model, data);
    object->fromResult(result, store);
    return object;
}

// Finds a field by its exact index name. It gives -1 if there is none, so callers check the id
// before using it.
int fieldNamed(RestoreFieldData& data, QString const& name)
{
    for (int id : data.fieldIds()) {
        if (data.fieldData(id).luceneName == name)
            return id;
    }
    return -1;
}

// columns() holds the field ids in column order, so the position of an id is its column, and a
// field that is not shown gives -1.
int columnOf(RecoveryObjectModel const& model, int field)
{
    return static_cast<int>(model.columns().indexOf(field));
}

// The search tab's pair of models over one field data.
struct SearchModels {
    // Has to stay the first member: the initialiser of `grouped` already reads field ids from it.
    boost::shared_ptr<RestoreFieldData> data = shipped("backupsearchfields.cfg");
    RecoveryObjectModel plain;
    // One level of grouping with a key of two fields: versions share a row when both family and
    // store are equal.
    RecoveryObjectModelGrouped grouped{eVersion, eVersionGroup, {{data->familyIdField(), data->storeIdField()}}};
    // The testers follow every change of the models and abort the test at the first inconsistent
    // signal or index. Declared after the models, they are destroyed before them.
    QAbstractItemModelTester plainTester{&plain, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QAbstractItemModelTester groupedTester{&grouped, QAbstractItemModelTester::FailureReportingMode::Fatal};

    SearchModels()
    {
        plain.setFieldData(data);
        grouped.setFieldData(data);
        plain.clear();
        grouped.clear();
    }

    // Adds a result to the plain model and its redirect to the grouped one.
    RecoveryObject* add(Results::Result const& result)
    {
        RecoveryObject* const object = make(&plain, data, result);
        // Once accepted, the object belongs to the plain model, and the pointer given back stays
        // valid until that model deletes it.
        EXPECT_TRUE(plain.addItem(object));
        auto* const redirect = new RecoveryObject(&grouped, data);
        // The redirect has no record of its own. Its target must be set before it is added,
        // because the grouped model places it by the target's family and store.
        redirect->setRedirectTarget(object);
        EXPECT_TRUE(grouped.addItem(redirect));
        return object;
    }
};

// The browse tab's pair of models.
struct BrowseModels {
    // Snapshots and the entries inside them have different fields, so each kind is built with its
    // own field data.
    boost::shared_ptr<RestoreFieldData> data = shipped("snapshotsearchfields.cfg");
    boost::shared_ptr<RestoreFieldData> entries = shipped("snapshotbrowsefields.cfg");
    RecoveryObjectModel plain;
    // Two levels of grouping with one field each, policy and then machine, unlike the single level
    // with two fields in the search pair.
    RecoveryObjectModelGrouped grouped{eSnapshot, eGrouper, {{data->policyNameField()}, {data->sourceNameField()}}};
    SnapshotProxyModel plainProxy;
    SnapshotProxyModel groupedProxy;
    QAbstractItemModelTester plainTester{&plain, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QAbstractItemModelTester groupedTester{&grouped, QAbstractItemModelTester::FailureReportingMode::Fatal};
    // Held by pointer because they are made at the end of the constructor, when the proxies have
    // their source models and sort order. As the last members they are also the first to go.
    std::unique_ptr<QAbstractItemModelTester> plainProxyTester;
    std::unique_ptr<QAbstractItemModelTester> groupedProxyTester;

    BrowseModels()
    {
        plain.setFieldData(data);
        grouped.setFieldData(data);
        plain.clear();
        grouped.clear();
        plainProxy.setSourceModel(&plain);
        groupedProxy.setSourceModel(&grouped);
        // Without this the browse order would go by character code and put "B.txt" before "a.txt".
        plainProxy.setSortCaseSensitivity(Qt::CaseInsensitive);
        plainProxy.sort(0, Qt::AscendingOrder);
        groupedProxy.sort(0, Qt::AscendingOrder);
        plainProxyTester = std::make_unique<QAbstractItemModelTester>(
            &plainProxy, QAbstractItemModelTester::FailureReportingMode::Fatal);
        groupedProxyTester = std::make_unique<QAbstractItemModelTester>(
            &groupedProxy, QAbstractItemModelTester::FailureReportingMode::Fatal);
    }

    RecoveryObject* add(Results::Result const& result)
    {
        RecoveryObject* const object = make(&plain, data, result);
        EXPECT_TRUE(plain.addItem(object));
        // The redirect is added after its target is complete, as the policy and machine rows are
        // found or made from the target's values.
        auto* const redirect = new RecoveryObject(&grouped, data);
        redirect->setRedirectTarget(object);
        EXPECT_TRUE(grouped.addItem(redirect));
        return object;
    }

    // Browses `parent` (a snapshot or directory of the plain model): its
    // entries go under it in both models.
    QList<RecoveryObject*> browse(RecoveryObject* parent, QList<Record> const& records)
    {
        // addItem() is not told a parent below; marking the parent as receiving is what directs
        // the new items under it, in the grouped model as well.
        parent->setBrowseStatus(eBrowseReceiving);
        QList<RecoveryObject*> added;
        for (Results::Result const& result : packed(records)) {
            // Built with the entry fields, not with those of the snapshots.
            RecoveryObject* const object = make(&plain, entries, result);
            EXPECT_TRUE(plain.addItem(object));
            auto* const redirect = new RecoveryObject(&grouped, entries);
            redirect->setRedirectTarget(object);
            EXPECT_TRUE(grouped.addItem(redirect));
            added << object;
        }
        parent->setBrowseStatus(eBrowseComplete);
        // Points the plain model back at its root, so that a snapshot added after a browse lands
        // on the top level and not inside the folder browsed last.
        plain.setProspectiveParent(&plain.root());
        return added;
    }
};

// A node-information post of the local node manager naming machines and
// their operating systems.
void postNodes(NodeModel& model, QList<QPair<QString, QString>> const& nodes)
{
    // The body is a list of "Node" items, each with a name and nested lists for its states and its
    // operating system.
    XmlList body = Quarn::emptyXmlList();
    for (auto const& node : nodes) {
        XmlList item = Quarn::emptyXmlList();
        item.set(QStringLiteral("Name"), node.first, XmlList::eSetModify);
        XmlList states = Quarn::emptyXmlList();
        states.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        states.set(QStringLiteral("HubState"), QStringLiteral("Connected"), XmlList::eSetModify);
        item.set(QStringLiteral("States"), states, XmlList::eSetModify);
        XmlList os = Quarn::emptyXmlList();
        os.set(QStringLiteral("OsName"), node.second, XmlList::eSetModify);
        os.set(QStringLiteral("OsLevel"), QStringLiteral("Server"), XmlList::eSetModify);
        item.set(QStringLiteral("OsDetails"), os, XmlList::eSetModify);
        // eSetCreate, as the body needs one "Node" item for every machine; the items set above
        // occur once in each list and use eSetModify.
        body.set(QStringLiteral("Node"), item, XmlList::eSetCreate);
    }
    // The post bears the address of the NodeWarden process on this very machine, as one from the
    // local node manager would.
    Quarn::MsgAddress const warden(Quarn::Context::address().machine(), QStringLiteral("NodeWarden"),
                                   QStringLiteral("NodeWarden"));
    Quarn::Msg message(Quarn::Authorization(), warden, Quarn::Context::address(),
                       QStringLiteral("NodeMgrNotifyNodeInfoPost"), body);
    // The message carries the model's own cookie and goes straight to the handler, so no running
    // node manager is needed.
    message.setCookie(NodeModel::COOKIE);
    model.handleNodeInfo(message);
}

} // namespace

TEST(RestoreFieldData, ShippedFilesHoldEveryFieldTheirTabReads)
{
    // The trace starts before the files are read, so that a complaint from reading or from looking
    // up a field is caught.
    QueryTest::TraceCapture trace;
    auto const search = shipped("backupsearchfields.cfg");
    // An accessor gives -1 for a field it cannot find, so an id of 0 or more means that the file
    // defines it. The list names each accessor in turn, and a field dropped from the file fails
    // here.
    for (int id : {search->directoryField(), search->familyIdField(), search->idField(), search->mTimeField(),
                   search->mTimeReposField(), search->nameField(), search->recordTypeField(),
                   search->repositoryNameField(), search->resyncReqdField(), search->seqNumField(),
                   search->sizeField(), search->sourceNameField(), search->storeIdField(),
                   search->policyNameField(), search->filterTypeField(), search->storeLocationIdField()})
        EXPECT_GE(id, 0);
    // Snapshots have no family, directory or sequence number among the fields asked for here, so
    // this list is shorter than the one for versions.
    auto const snapshots = shipped("snapshotsearchfields.cfg");
    for (int id : {snapshots->idField(), snapshots->mTimeField(), snapshots->nameField(), snapshots->policyNameField(),
                   snapshots->recordTypeField(), snapshots->repositoryNameField(), snapshots->resyncReqdField(),
                   snapshots->sourceNameField(), snapshots->storeIdField(), snapshots->storeLocationIdField(),
                   snapshots->filterTypeField(), snapshots->mTimeReposField()})
        EXPECT_GE(id, 0);
    auto const browse = shipped("snapshotbrowsefields.cfg");
    for (int id : {browse->nameField(), browse->policyNameField(),
                   browse->sourceNameField(), browse->repositoryNameField()})
        EXPECT_GE(id, 0);
    // Some missing fields also leave a message with "failed" in the trace, which would point to a
    // field that the lists above do not ask for.
    EXPECT_FALSE(trace.text().contains(QStringLiteral("failed"))) << trace.text().toStdString();
    // Shared fields carry one id in every file, so an entry can ask its
    // snapshot for a value by its own id.
    EXPECT_EQ(browse->sourceNameField(), snapshots->sourceNameField());
    EXPECT_EQ(browse->policyNameField(), snapshots->policyNameField());
    EXPECT_EQ(browse->repositoryNameField(), snapshots->repositoryNameField());
}

TEST(RestoreFieldData, RecognitionOrderAndMissingFields)
{
    QTemporaryDir dir;
    // Gives a field with just an id and a name; the rest stays at the helper's defaults.
    auto field = [](int id, QString const& name) {
        QueryTest::Field f;
        f.id = id;
        f.name = name;
        return f;
    };
    QueryTest::Field store = field(9, QStringLiteral("StoreName"));
    QList<QueryTest::Field> fields{field(3, "FileName"), field(40, "dir_entry_name"), store};
    // The helper names each field "Field <name>"; make one of them "Repository".
    QString const path = QueryTest::writeFieldFile(dir, QStringLiteral("f.cfg"), fields);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray text = file.readAll();
    // The file has to be closed between reading and writing, since an open QFile cannot be opened
    // again in another mode.
    file.close();
    text.replace("Field StoreName", "Repository");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();

    RestoreFieldData data(path);
    QueryTest::TraceCapture trace;
    // Both FileName (id 3) and dir_entry_name (id 40) could be the name field. The entry's name
    // wins, although it comes later in the file and has the higher id.
    EXPECT_EQ(data.nameField(), 40);
    // This field is known by its display name "Repository", not by its index name StoreName.
    EXPECT_EQ(data.repositoryNameField(), 9);
    EXPECT_FALSE(trace.text().contains(QStringLiteral("failed")));
    // A missing store location is reported by -1 alone, without a message. These quiet lookups
    // have to come before the next one, as the trace keeps what was written and "failed" would be
    // found from then on.
    EXPECT_EQ(data.storeLocationIdField(), -1);
    EXPECT_FALSE(trace.text().contains(QStringLiteral("failed")));
    // The store name, in contrast, does leave a message when it is missing, and the text of the
    // check appears in it.
    EXPECT_EQ(data.storeNameField(), -1);
    EXPECT_TRUE(trace.text().contains(QStringLiteral("miStoreNameField >= 0"))) << trace.text().toStdString();

    // The same for a file without any field: each accessor must answer -1 instead of an id left
    // over or a default of 0, which the tests above take as found.
    RestoreFieldData empty(QueryTest::writeFieldFile(dir, QStringLiteral("e.cfg"), {}));
    for (int id : {empty.directoryField(), empty.familyIdField(), empty.idField(), empty.mTimeField(),
                   empty.mTimeReposField(), empty.nameField(), empty.policyNameField(), empty.recordTypeField(),
                   empty.repositoryNameField(), empty.resyncReqdField(), empty.seqNumField(), empty.sizeField(),
                   empty.sourceNameField(), empty.storeLocationIdField(), empty.storeNameField(),
                   empty.filterTypeField(), empty.storeIdField()})
        EXPECT_EQ(id, -1);
}

TEST(RecoveryObjects, VersionsGroupByFamilyAndStoreAndShareTheirChecks)
{
    // Counted at the start and compared as a difference, because the counter is shared by all
    // objects of the process.
    unsigned const before = RecoveryObject::objectCount();
    {
        // The inner block destroys the models before the last count, so that objects they still
        // held would show up as a difference.
        SearchModels m;
        // Added 9, 10, 8: compared as texts "9" would stand for the group.
        Results::ResultList const results = packed({version("F", "S1", "9", "a-9.txt"),
                                                    version("F", "S1", "10", "a-10.txt"),
                                                    version("F", "S1", "8", "a-8.txt"),
                                                    version("F", "S2", "4", "a-4.txt"),
                                                    version("G", "S1", "2", "b.txt")});
        QList<RecoveryObject*> objects;
        for (Results::Result const& result : results)
            objects << m.add(result);
        // Five versions were added and five redirects with them, yet the count rises by 5:
        // redirects and group rows are not counted.
        EXPECT_EQ(RecoveryObject::objectCount(), before + 5);
        EXPECT_EQ(m.plain.rowCount(), 5);
        // The keys are F with S1, F with S2, and G with S1. The family alone would give two rows,
        // and the store alone two as well.
        ASSERT_EQ(m.grouped.rowCount(), 3);
        int const name = columnOf(m.grouped, m.data->nameField());
        int const size = columnOf(m.grouped, m.data->sizeField());
        QModelIndex const group = m.grouped.index(0, 0);
        EXPECT_EQ(m.grouped.rowCount(group), 3);
        // The group shows the name of the version with the highest sequence number, compared as a
        // number: 10 is above 9, while as text "9" would be the greater.
        EXPECT_EQ(group.siblingAtColumn(name).data().toString(), QStringLiteral("a-10.txt"));
        // In the size column a group shows how many versions it holds instead of a size.
        EXPECT_EQ(group.siblingAtColumn(size).data().toString(), QApplication::tr("%n version(s)", nullptr, 3));
        EXPECT_TRUE(group.siblingAtColumn(size).data().toString().startsWith(QStringLiteral("3 version")));
        EXPECT_EQ(m.grouped.index(1, 0).siblingAtColumn(name).data().toString(), QStringLiteral("a-4.txt"));
        // A group is tristate only, a version checkable only.
        EXPECT_FALSE(m.grouped.flags(group) & Qt::ItemIsUserCheckable);
        EXPECT_TRUE(m.grouped.flags(group) & Qt::ItemIsAutoTristate);
        EXPECT_TRUE(m.plain.flags(m.plain.index(0, 0)) & Qt::ItemIsUserCheckable);
        EXPECT_FALSE(m.plain.flags(m.plain.index(0, 0)) & Qt::ItemIsAutoTristate);

        // Checked in the plain view: checked in the grouped view.
        QSignalSpy selected(&m.plain, &RecoveryObjectModel::itemsSelectedForRestore);
        EXPECT_TRUE(m.plain.setData(m.plain.index(1, 0), Qt::Checked, Qt::CheckStateRole));
        // One click must give one signal, even though the redirect in the other model changes
        // along with the version.
        ASSERT_EQ(selected.count(), 1);
        EXPECT_TRUE(selected.at(0).at(0).toBool());
        // Plain row 1 is version 10. It is also row 1 inside its group, as versions stay in the
        // order of adding there.
        EXPECT_EQ(m.grouped.index(1, 0, group).data(Qt::CheckStateRole).toInt(), Qt::Checked);
        // One of three versions is checked, so the group is neither checked nor unchecked.
        EXPECT_EQ(group.data(Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);
        // The grouped model lists the target objects, not its redirects, so both views hand the
        // same items to a restore.
        EXPECT_EQ(m.grouped.restoreList(), QList<RecoveryObject*>{objects.at(1)});
        // And the reverse.
        EXPECT_TRUE(m.grouped.setData(m.grouped.index(0, 0, m.grouped.index(2, 0)), Qt::Checked,
                                      Qt::CheckStateRole));
        // Row 4 of the plain model is the version of family G, the one child of the third group.
        EXPECT_EQ(m.plain.index(4, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
        EXPECT_EQ(m.plain.restoreList(), (QList<RecoveryObject*>{objects.at(1), objects.at(4)}));
        // Checking the group checks all its versions.
        EXPECT_TRUE(m.grouped.setData(group, Qt::Checked, Qt::CheckStateRole));
        EXPECT_EQ(group.data(Qt::CheckStateRole).toInt(), Qt::Checked);
        // Three versions from the group and the one of family G checked before.
        EXPECT_EQ(m.plain.restoreList().size(), 4);
        // Unchecking everything reports that nothing is selected.
        m.grouped.setData(group, Qt::Unchecked, Qt::CheckStateRole);
        // Unchecking the group has sent signals of its own. Clearing the spy leaves just the
        // signal of the last checked version, which must say that nothing is selected any more.
        selected.clear();
        m.plain.setData(m.plain.index(4, 0), Qt::Unchecked, Qt::CheckStateRole);
        ASSERT_EQ(selected.count(), 1);
        EXPECT_FALSE(selected.at(0).at(0).toBool());

        // The timeline on the search grouping: groups become hosts.
        QSignalSpy bounds(&m.grouped, &RecoveryObjectModel::timelineBoundsChanged);
        m.grouped.setTimelineEnabled(true);
        // The timeline is an extra column at the end. The plain model has no timeline turned on
        // and so serves as the measure.
        EXPECT_EQ(m.grouped.columnCount(), m.plain.columnCount() + 1);
        EXPECT_EQ(m.grouped.headerData(m.grouped.columnCount() - 1, Qt::Horizontal).toString(),
                  QStringLiteral("Timeline"));
        // Each version of the group becomes one entry on its timeline, and turning the timeline
        // off has to take the entries away again.
        EXPECT_EQ(m.grouped.root().child(0)->timelineEntryCount(), 3);
        m.grouped.setTimelineEnabled(false);
        EXPECT_EQ(m.grouped.root().child(0)->timelineEntryCount(), 0);
        EXPECT_EQ(m.grouped.columnCount(), m.plain.columnCount());

        // The redirects go first here, then their targets. The browse test below clears in the
        // opposite order, and both must bring the count back.
        m.grouped.clear();
        m.plain.clear();
        EXPECT_EQ(RecoveryObject::objectCount(), before);
        // The grouped model takes no stray object after clearing.
        m.grouped.clear();
    }
    EXPECT_EQ(RecoveryObject::objectCount(), before);
}

TEST(RecoveryObjects, BrowsedSnapshotsRestoreListAndDeletion)
{
    unsigned const before = RecoveryObject::objectCount();
    GuiSettings::sharedNodeModel();
    // Paths and platforms depend on the operating system of the source machine. Here m1 is known
    // as Linux, while m2@0003, used below, is left out on purpose.
    postNodes(*GuiSettings::sharedNodeModel(), {{"m1@0001", "Linux"}, {"w1@0002", "Windows Server"}});
    BrowseModels m;
    // Three snapshots one hour apart: the first and third are of m1 and the second is of m2, so
    // the machine rows get two and one.
    Results::ResultList const snaps =
        packed({snapshot("P", "m1@0001", "1700000000", "s1"), snapshot("P", "m2@0003", "1700003600", "s2"),
                snapshot("P", "m1@0001", "1700007200", "s3")});
    QList<RecoveryObject*> objects;
    for (Results::Result const& result : snaps)
        objects << m.add(result);
    // One policy row, two machine rows.
    ASSERT_EQ(m.grouped.rowCount(), 1);
    QModelIndex const policy = m.grouped.index(0, 0);
    int const name = columnOf(m.grouped, m.data->nameField());
    EXPECT_EQ(policy.siblingAtColumn(name).data().toString(), QStringLiteral("Policy: P"));
    ASSERT_EQ(m.grouped.rowCount(policy), 2);
    // The row shows the machine's name without the "@0001" part.
    EXPECT_EQ(m.grouped.index(0, name, policy).data().toString(), QStringLiteral("Machine: m1"));
    EXPECT_EQ(m.grouped.index(1, name, policy).data().toString(), QStringLiteral("Machine: m2"));
    EXPECT_EQ(m.grouped.rowCount(m.grouped.index(0, 0, policy)), 2);
    // An exact comparison: policy rows can be selected but not checked, and unlike version groups
    // they have no tristate flag.
    EXPECT_EQ(m.grouped.flags(policy), Qt::ItemIsSelectable | Qt::ItemIsEnabled);

    // A never browsed snapshot keeps its expander, also through the proxy.
    QModelIndex const first = m.plainProxy.index(0, 0);
    // There are no rows yet, but hasChildren() must still say yes. Otherwise a view would draw no
    // expander and the user could not ask for the contents.
    EXPECT_EQ(m.plainProxy.rowCount(first), 0);
    EXPECT_TRUE(m.plainProxy.hasChildren(first));
    // Snapshots sort newest first.
    EXPECT_EQ(static_cast<RecoveryObject*>(m.plainProxy.mapToSource(first).internalPointer()), objects.at(2));

    RecoveryObject* const s1 = objects.at(0);
    // The directory is sent first, so top.at(0) is "docs"; the proxy has to find the display order
    // by itself.
    QList<RecoveryObject*> const top = m.browse(s1, {entry(2, "docs"), entry(1, "B.txt"), entry(1, "a.txt")});
    RecoveryObject* const docs = top.at(0);
    // The sizes 1023 and 1024 lie on either side of the point where a size stops being shown in
    // plain bytes.
    QList<RecoveryObject*> const inner = m.browse(docs, {entry(1, "a.txt", "1023"), entry(1, "b.txt", "1024")});
    RecoveryObject* const file = inner.at(0);
    // The path is put together from the entries above the file, and a directory's own path ends
    // with a slash.
    EXPECT_EQ(file->fullPath(), QStringLiteral("/docs/a.txt"));
    EXPECT_EQ(docs->fullPath(), QStringLiteral("/docs/"));
    // The entry's record has no machine, policy or point in time; they are found by asking
    // upwards, through docs, as far as the snapshot s1.
    EXPECT_EQ(file->sourceMachine().fullName(), QStringLiteral("m1@0001"));
    EXPECT_EQ(file->getDatum(m.entries->policyNameField()).toString(), QStringLiteral("P"));
    EXPECT_EQ(file->repositoryMachine().fullName(), QStringLiteral("store@0009"));
    EXPECT_EQ(file->rootRecordId(), QStringLiteral("s1"));
    EXPECT_EQ(file->pointInTime(), s1->mTime());
    // A snapshot of a machine the node list does not know: empty path.
    EXPECT_EQ(objects.at(1)->sourcePlatform(), 0);
    // Without a known platform no path can be built, so the path is empty.
    EXPECT_EQ(objects.at(1)->fullPath(), QString());
    EXPECT_EQ(s1->sourcePlatform(), 1);

    // Tool tips of sizes.
    int const size = fieldNamed(*m.entries, QStringLiteral("dir_entry_size"));
    ASSERT_GE(size, 0);
    // 1023 bytes are already shown exactly, so the tip adds nothing. For 1024 the tip also gives
    // the exact count, as the shown text is rounded to a larger unit.
    EXPECT_EQ(file->toolTipDatum(size), file->displayDatum(size));
    RecoveryObject* const big = inner.at(1);
    EXPECT_EQ(big->toolTipDatum(size).toString(), big->displayDatum(size).toString() + QStringLiteral(" (1,024 B)"));
    // A directory shows no size.
    EXPECT_FALSE(docs->displayDatum(size).isValid());

    // Icons by kind and browse status.
    auto key = [](QIcon const& icon) { return icon.cacheKey(); };
    // QIcon has no comparison of its own. Copies of one icon share a cache key, so equal keys show
    // that the same shared icon was used.
    EXPECT_EQ(key(file->icon()), key(*documentIcon()));
    EXPECT_EQ(key(docs->icon()), key(*folderIcon()));
    EXPECT_EQ(key(s1->icon()), key(*formGreenIcon()));
    // The path leads from the root over policy P and machine m1 to the redirect of s1, which must
    // show the icon of its target.
    EXPECT_EQ(key(m.grouped.root().child(0)->child(0)->child(0)->icon()), key(*formGreenIcon()));
    EXPECT_NE(key(*documentIcon()), key(*folderIcon()));
    EXPECT_TRUE(file->icon().availableSizes().size() > 0 || !file->icon().isNull());

    // Browse proxy order: the directory before the files, files by name.
    QModelIndex const s1Proxy = m.plainProxy.mapFromSource(m.plain.indexOf(s1));
    // The index was mapped through the proxy because s1 is row 0 of the plain model but stands
    // behind the newer snapshots in the proxy.
    ASSERT_EQ(m.plainProxy.rowCount(s1Proxy), 3);
    QStringList order;
    for (int row = 0; row < 3; ++row)
        order << m.plainProxy.index(row, name, s1Proxy).data().toString();
    // The directory comes first although "a.txt" is before "docs" in the alphabet, and the files
    // are ordered without regard to case.
    EXPECT_EQ(order, (QStringList{"docs", "a.txt", "B.txt"}));

    // A file in a checked snapshot is left out; the snapshot goes in.
    EXPECT_TRUE(m.plain.setData(m.plain.indexOf(s1), Qt::Checked, Qt::CheckStateRole));
    // Checking the snapshot reaches down over docs to the file two levels below it.
    EXPECT_TRUE(file->isChecked());
    // Although its contents are checked too, only the topmost checked item is listed, so nothing
    // is restored twice.
    EXPECT_EQ(m.plain.restoreList(), QList<RecoveryObject*>{s1});
    EXPECT_EQ(m.grouped.restoreList().first(), s1);
    // Unchecking a file inside a checked snapshot is refused.
    EXPECT_FALSE(m.plain.setData(m.plain.indexOf(top.at(1)), Qt::Unchecked, Qt::CheckStateRole));
    // A refused change must leave the check mark as it was.
    EXPECT_TRUE(top.at(1)->isChecked());
    // Unchecking the snapshot and checking the file gives the file only.
    EXPECT_TRUE(m.plain.setData(m.plain.indexOf(s1), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_FALSE(file->isChecked());
    EXPECT_TRUE(m.plain.setData(m.plain.indexOf(file), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(m.plain.restoreList(), QList<RecoveryObject*>{file});
    // The partial state passes up from the file through its directory to the snapshot.
    EXPECT_EQ(m.plain.indexOf(s1).data(Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);

    // The timeline: machine rows are hosts whose dates drive the bounds.
    QSignalSpy bounds(&m.grouped, &RecoveryObjectModel::timelineBoundsChanged);
    m.grouped.setTimelineEnabled(true);
    RecoveryObject* const m1Row = m.grouped.root().child(0)->child(0);
    EXPECT_EQ(m1Row->timelineMode(), 1);
    // The row counts the snapshots s1 and s3 of its own machine; the one of m2 belongs to the
    // other row.
    EXPECT_EQ(m1Row->timelineEntryCount(), 2);
    // The bounds are the earliest and the latest time over all host rows, here s1 and s3, given in
    // UTC.
    EXPECT_EQ(m.grouped.timelineLowerBound(), QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc()));
    EXPECT_EQ(m.grouped.timelineUpperBound(), QDateTime::fromSecsSinceEpoch(1700007200, QTimeZone::utc()));
    ASSERT_GE(bounds.count(), 2);
    QModelIndex const hostCell = m.grouped.indexOf(m1Row).siblingAtColumn(m.grouped.columnCount() - 1);
    // The cell gives one item for each snapshot and as many background values, so a delegate can
    // pair them by position.
    EXPECT_EQ(hostCell.data().toList().size(), 2);
    EXPECT_EQ(hostCell.data(Qt::BackgroundRole).toList().size(), 2);
    // A snapshot added while the timeline is on registers at once.
    m.add(packed({snapshot("P", "m1@0001", "1700010000", "s4")}).first());
    // The new snapshot also becomes the latest one, so the upper bound moves from 1700007200 to
    // 1700010000.
    EXPECT_EQ(m1Row->timelineEntryCount(), 3);
    EXPECT_EQ(m.grouped.timelineUpperBound(), QDateTime::fromSecsSinceEpoch(1700010000, QTimeZone::utc()));

    // Browse status 0 deletes the children in both models.
    RecoveryObject* const redirect = m.grouped.root().child(0)->child(0)->child(0);
    // Ensures that the pointer is the redirect of s1, since the next lines compare what happens to
    // both.
    ASSERT_EQ(redirect->redirectTarget(), s1);
    EXPECT_EQ(redirect->childCount(), 3);
    // This deletes the entries, so the pointers in `top` and `inner`, and with them `docs` and
    // `file`, must not be used from here on.
    s1->setBrowseStatus(eBrowseNone);
    EXPECT_EQ(s1->childCount(), 0);
    EXPECT_EQ(redirect->childCount(), 0);
    // Back in the state of a snapshot that was never browsed, it offers its expander again.
    EXPECT_TRUE(m.plain.hasChildren(m.plain.indexOf(s1)));
    m.grouped.setTimelineEnabled(false);

    // The plain model is cleared first here, so the targets go while their redirects still exist,
    // and the redirects must cope with that.
    m.plain.clear();
    m.grouped.clear();
    EXPECT_EQ(RecoveryObject::objectCount(), before);
    // After clearing, a browse entry's redirect has no place in the grouped model.
    auto* const stray = make(&m.plain, m.entries, packed({entry(1, "x")}).first());
    auto* const strayRedirect = new RecoveryObject(&m.grouped, m.entries);
    strayRedirect->setRedirectTarget(stray);
    // There is no snapshot left under which the entry could go, so it is refused and stays with
    // the caller.
    EXPECT_FALSE(m.grouped.addItem(strayRedirect));
    // Neither object was taken by a model, so the test deletes both, the redirect before its
    // target.
    delete strayRedirect;
    delete stray;
    EXPECT_EQ(RecoveryObject::objectCount(), before);
}

// The catalogue's snapshot records carry no size: a snapshot's Size cell is
// empty and its tool tip says why, where it read "0 B". A file of 0 bytes
// still shows "0 B".
TEST(RecoveryObjects, ASnapshotsSizeIsUnknownRatherThanZero)
{
    unsigned const before = RecoveryObject::objectCount();
    {
        BrowseModels m;
        RecoveryObject* const s1 = m.add(packed({snapshot("P", "m1@0001", "1700000000", "s1")}).first());
        // The snapshot file defines FileSize, though the records bring no value for it; the column
        // exists and its cells have to deal with the gap.
        int const size = fieldNamed(*m.data, QStringLiteral("FileSize"));
        ASSERT_GE(size, 0);
        QModelIndex const cell = m.plain.indexOf(s1).siblingAtColumn(columnOf(m.plain, size));
        // A field that is not shown would give column -1 and an invalid index, whose empty data
        // would pass the next check without testing anything.
        ASSERT_TRUE(cell.isValid());
        EXPECT_EQ(cell.data().toString(), QString());
        EXPECT_TRUE(cell.data(Qt::ToolTipRole).toString().startsWith(
            QStringLiteral("The catalogue does not record the size of a snapshot.")))
            << cell.data(Qt::ToolTipRole).toString().toStdString();
        // The grouped row reads the same through its redirect.
        RecoveryObject* const redirect = m.grouped.root().child(0)->child(0)->child(0);
        ASSERT_EQ(redirect->redirectTarget(), s1);
        // An invalid value, not the text "0 B": unknown and zero must stay apart.
        EXPECT_FALSE(redirect->displayDatum(size).isValid());
        EXPECT_EQ(redirect->toolTipDatum(size), s1->toolTipDatum(size));

        QList<RecoveryObject*> const top = m.browse(s1, {entry(1, "empty.txt", "0")});
        int const entrySize = fieldNamed(*m.entries, QStringLiteral("dir_entry_size"));
        // The record does say "0" here, so the size is known and is shown, with nothing to add in
        // the tip.
        EXPECT_EQ(top.at(0)->displayDatum(entrySize).toString(), QStringLiteral("0 B"));
        EXPECT_EQ(top.at(0)->toolTipDatum(entrySize).toString(), QStringLiteral("0 B"));
        m.plain.clear();
        m.grouped.clear();
    }
    EXPECT_EQ(RecoveryObject::objectCount(), before);
}

// Restore Options offers to trim the leading folders of the checked items'
// paths; a whole snapshot offers those of the folders it holds alone (as far
// as browsed), so that its protected folder's contents can go straight into
// the destination.
TEST(RecoveryObjects, AWholeSnapshotOffersToTrimTheFoldersItHoldsAlone)
{
    unsigned const before = RecoveryObject::objectCount();
    GuiSettings::sharedNodeModel();
    // The machine has to be known before the snapshots are looked at, as a snapshot of an unknown
    // machine has an empty path and nothing to trim.
    postNodes(*GuiSettings::sharedNodeModel(), {{"m1@0001", "Linux"}});
    struct Case {
        char const* mpcWhat;
        // One list for each level to browse. The test goes down into the first entry of each
        // level, so the folder to follow must stand first.
        QList<QList<Record>> mtLevels;
        QString msTrimmable;
        QStringList mtOffered;
    } const cases[] = {
        {"never browsed", {}, QStringLiteral("/"), {QStringLiteral("<none>")}},
        {"a protected folder under two alone",
         {{entry(2, "home")}, {entry(2, "x")}, {entry(2, "demo")}, {entry(1, "a.txt"), entry(2, "sub")}},
         QStringLiteral("/home/x/demo/"),
         {QStringLiteral("<none>"), QStringLiteral("/home/"), QStringLiteral("/home/x/"),
          QStringLiteral("/home/x/demo/")}},
        {"browsed only to its second folder",
         {{entry(2, "home")}, {entry(2, "x")}},
         QStringLiteral("/home/x/"),
         {QStringLiteral("<none>"), QStringLiteral("/home/"), QStringLiteral("/home/x/")}},
        {"a file beside the folder", {{entry(2, "home"), entry(1, "top.txt")}}, QStringLiteral("/"),
         {QStringLiteral("<none>")}},
        {"a file alone", {{entry(1, "only.txt")}}, QStringLiteral("/"), {QStringLiteral("<none>")}},
    };
    for (Case const& one : cases) {
        SCOPED_TRACE(one.mpcWhat);
        // Each case starts with new models, so the entries of one cannot show up in the next.
        BrowseModels m;
        RecoveryObject* const s1 = m.add(packed({snapshot("P", "m1@0001", "1700000000", "s1")}).first());
        RecoveryObject* level = s1;
        for (QList<Record> const& entries : one.mtLevels) {
            QList<RecoveryObject*> const added = m.browse(level, entries);
            // For home, x and demo this goes down three times. The level inside demo holds a file
            // and a folder, so the common path ends at "/home/x/demo/". In the case with top.txt
            // beside home the first level already has two entries, and the path stays "/".
            level = added.first();
        }
        // A folder counts if it is the only entry of its level. A lone file does not, as it is
        // itself what is to be restored.
        EXPECT_EQ(s1->trimmablePath(), one.msTrimmable);
        // Through the grouped view's redirect, the same.
        EXPECT_EQ(m.grouped.root().child(0)->child(0)->child(0)->trimmablePath(), one.msTrimmable);
        RestoreSettingsDialog dialog;
        dialog.initialise({s1});
        QStringList offered;
        for (int i = 0; i < dialog.sourceMapCombo()->count(); ++i)
            offered << dialog.sourceMapCombo()->itemText(i);
        EXPECT_EQ(offered, one.mtOffered);
        // Chosen with a custom folder, the deepest is what the acceptor trims.
        dialog.customLocationRadio()->setChecked(true);
        dialog.sourceMapCombo()->setCurrentIndex(dialog.sourceMapCombo()->count() - 1);
        EXPECT_EQ(dialog.sourceMap(), offered.size() > 1 ? one.msTrimmable : QString());
        m.plain.clear();
        m.grouped.clear();
    }
    EXPECT_EQ(RecoveryObject::objectCount(), before);
}

TEST(RecoveryObjects, RecordKindsAndPlacementRules)
{
    auto const data = shipped("backupsearchfields.cfg");
    auto const entries = shipped("snapshotbrowsefields.cfg");
    RecoveryObjectModel model;
    model.setFieldData(data);
    model.clear();
    unsigned const before = RecoveryObject::objectCount();
    // Each record has just the fields its checks need. Type 5 becomes a backup file, 1 a version
    // and 7 a snapshot; the two of type 7 differ in whether a resynchronisation was required.
    Results::ResultList const results = packed({{{"RecordType", "5"}, {"FileLocation", "/C:/data"}},
                                                {{"RecordType", "1"}, {"FileLocation", "/home/user"}},
                                                {{"RecordType", "7"}, {"ResyncReqd", "1"}},
                                                {{"RecordType", "7"}}});
    // These objects never enter the model, so the test owns them and can delete them one at a time
    // at the end.
    std::unique_ptr<RecoveryObject> backup(make(&model, data, results.at(0)));
    std::unique_ptr<RecoveryObject> version(make(&model, data, results.at(1)));
    std::unique_ptr<RecoveryObject> snap(make(&model, data, results.at(2)));
    std::unique_ptr<RecoveryObject> user(make(&model, data, results.at(3)));
    EXPECT_EQ(backup->kind(), eBackupFile);
    // The record names no repository; the value comes from the store passed to make().
    EXPECT_EQ(backup->getDatum(data->repositoryNameField()).toString(), QStringLiteral("store@0009"));
    // The slash before a drive letter is dropped for display, so "/C:/data" reads "C:/data", while
    // "/home/user" has no drive and stays whole.
    EXPECT_EQ(backup->displayDatum(data->directoryField()).toString(), QStringLiteral("C:/data"));
    EXPECT_EQ(version->displayDatum(data->directoryField()).toString(), QStringLiteral("/home/user"));
    EXPECT_EQ(version->kind(), eVersion);
    EXPECT_EQ(snap->kind(), eSnapshot);
    EXPECT_EQ(RecoveryObject::objectCount(), before + 4);
    // A time of 0 shows nothing.
    EXPECT_FALSE(version->displayDatum(data->mTimeField()).isValid());
    auto key = [](QIcon const& icon) { return icon.cacheKey(); };
    // Yellow marks the type 7 record that needed a resynchronisation and blue the one that did
    // not, whereas the type 3 snapshots above are green.
    EXPECT_EQ(key(snap->icon()), key(*formYellowIcon()));
    EXPECT_EQ(key(user->icon()), key(*formBlueIcon()));
    EXPECT_TRUE(version->icon().isNull());
    // A snapshot taken while its store needed a resynchronisation says so
    // in its name and in the name's tip.
    EXPECT_TRUE(snap->displayDatum(data->nameField()).toString().endsWith(QStringLiteral(" (may lack changes)")));
    EXPECT_EQ(snap->toolTipDatum(data->nameField()).toString(),
              QStringLiteral("Taken while its store needed a resynchronization: changes made on the source may be "
                             "missing from this snapshot"));
    EXPECT_FALSE(user->displayDatum(data->nameField()).toString().contains(QStringLiteral("lack")));
    EXPECT_FALSE(user->toolTipDatum(data->nameField()).toString().contains(QStringLiteral("lack")));

    // An entry of an unknown type keeps kind 0 and may sit nowhere.
    std::unique_ptr<RecoveryObject> odd(make(&model, entries, packed({entry(11, "odd")}).first()));
    // The type 11 is neither of the two that entry() stands for elsewhere, so the object never
    // gets past its first kind.
    EXPECT_EQ(odd->kind(), eUncommitted);
    // addItem() takes a plain pointer and must refuse it, or the parent and the unique_ptr would
    // both own the object.
    EXPECT_FALSE(snap->addItem(odd.get()));
    EXPECT_FALSE(snap->addItem(version.get()));
    EXPECT_FALSE(RecoveryObject::isValidRelationship(eSnapshot, eVersion));
    // The rule depends on the two kinds alone, so it can be asked without any objects. A version
    // group takes redirects, since the versions themselves live in the plain model.
    EXPECT_TRUE(RecoveryObject::isValidRelationship(eGrouper, eSnapshot));
    EXPECT_TRUE(RecoveryObject::isValidRelationship(eVersionGroup, eRedirected));
    EXPECT_FALSE(RecoveryObject::isValidRelationship(eRoot, eRoot));
    // The model refuses without notifying and leaves the item to the caller.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    // Makes the snapshot the parent for the next addItem(), and a version is not allowed there.
    model.setProspectiveParent(snap.get());
    EXPECT_FALSE(model.addItem(version.get()));
    // A rowsInserted signal without a new row would leave views and proxies with a wrong row
    // count.
    EXPECT_EQ(inserted.count(), 0);

    // Destroying a redirect leaves the count alone and clears the link.
    auto* const redirect = new RecoveryObject(&model, data);
    redirect->setRedirectTarget(version.get());
    // A redirect takes on the kind of its target for decisions such as placement.
    EXPECT_EQ(redirect->effectiveType(), eVersion);
    delete redirect;
    // The target knows its redirect as well, so deleting the redirect must clear that pointer or
    // it would be left dangling.
    EXPECT_EQ(version->redirectTarget(), nullptr);
    // The unknown entry was never counted.
    EXPECT_EQ(RecoveryObject::objectCount(), before + 4);
    // Deleting the unknown entry must not lower the count, as it never raised it. The total comes
    // out right only if the four others are counted off once each.
    odd.reset();
    backup.reset();
    version.reset();
    snap.reset();
    user.reset();
    EXPECT_EQ(RecoveryObject::objectCount(), before);
}

TEST(RecoveryObjectModel, TimelineDatesDriveTheBounds)
{
    auto const data = shipped("snapshotsearchfields.cfg");
    RecoveryObjectModelGrouped model(eSnapshot, eGrouper, {{data->policyNameField()}, {data->sourceNameField()}});
    model.setFieldData(data);
    model.clear();
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setTimelineEnabled(true);
    // Turning it on a second time must change nothing; the next check counts one timeline column,
    // not two.
    model.setTimelineEnabled(true);
    EXPECT_EQ(model.columns().count(RecoveryObjectModel::TIMELINE_FIELD), 1);
    QSignalSpy bounds(&model, &RecoveryObjectModel::timelineBoundsChanged);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The targets live outside the model and are owned here. Declared after the model, they would
    // be destroyed before it, which is why the end of the test clears the model first.
    std::vector<std::unique_ptr<RecoveryObject>> targets;
    for (auto const& time : {"1700000000", "1700009000", "1700005000"}) {
        // A null model is enough, since these objects are only read through their redirects.
        targets.emplace_back(make(nullptr, data, packed({snapshot("P", "m1@0001", time, "x")}).first()));
        auto* const redirect = new RecoveryObject(&model, data);
        redirect->setRedirectTarget(targets.back().get());
        ASSERT_TRUE(model.addItem(redirect));
    }
    // Three snapshots, two signals: the first sets a bound, the second at 1700009000 extends the
    // range, and the third at 1700005000 lies inside it and must stay silent.
    ASSERT_EQ(bounds.count(), 2);
    // After one snapshot there is a single date, so the upper bound in the second argument is
    // still invalid.
    EXPECT_FALSE(bounds.at(0).at(1).toDateTime().isValid());
    EXPECT_EQ(bounds.at(1).at(1).toDateTime(), QDateTime::fromSecsSinceEpoch(1700009000, QTimeZone::utc()));
    // New dates also have to repaint the host's cell, so at least one dataChanged must start in
    // the last column, which is the timeline.
    bool cell = false;
    for (auto const& args : changed)
        cell = cell || args.at(0).toModelIndex().column() == model.columnCount() - 1;
    EXPECT_TRUE(cell);
    // Removes the redirects while their targets still exist.
    model.clear();
    targets.clear();
}

TEST(SelectableModel, LeadingRowAndAChoiceThatSurvivesANodePost)
{
    NodeModel nodes(true);
    NodeProxyModel proxy;
    proxy.setSourceModel(&nodes);
    proxy.sort(0);
    // Posted out of order on purpose, as the proxy sorts them by name.
    postNodes(nodes, {{"delta@0004", "Linux"}, {"bravo@0002", "Linux"}, {"charlie@0003", "Linux"}});
    SelectableModel selectable;
    selectable.setSourceModel(&proxy);
    QAbstractItemModelTester tester(&selectable, QAbstractItemModelTester::FailureReportingMode::Fatal);
    int const sourceRows = proxy.rowCount();
    // At least three, because the list may hold machines beyond those posted; the later checks
    // therefore use no fixed row numbers.
    ASSERT_GE(sourceRows, 3);
    // The leading row shifts everything by one: row n here is row n - 1 of the proxy.
    EXPECT_EQ(selectable.rowCount(), sourceRows + 1);
    EXPECT_EQ(selectable.index(0).data().toString(), QStringLiteral("<Select>"));
    // The leading row stands for no machine and so shows no icon.
    EXPECT_FALSE(selectable.index(0).data(Qt::DecorationRole).isValid());
    EXPECT_EQ(selectable.index(1).data().toString(), proxy.index(0, 0).data().toString());

    QComboBox box;
    box.setModel(&selectable);
    // The row is found by its text. The search starts at 1 to leave out the leading row, and -1
    // remains if the machine is missing.
    int chosen = -1;
    for (int row = 1; row < selectable.rowCount(); ++row) {
        if (selectable.index(row).data().toString() == QStringLiteral("charlie"))
            chosen = row;
    }
    ASSERT_GT(chosen, 0);
    box.setCurrentIndex(chosen);
    // New machines sort in before the chosen one and move it down.
    postNodes(nodes, {{"alpha@0001", "Linux"}, {"able@0005", "Linux"}, {"zulu@0006", "Linux"}});
    // The added rows have to come through one by one, and the leading row must not be counted
    // twice.
    EXPECT_EQ(selectable.rowCount(), proxy.rowCount() + 1);
    // "able" and "alpha" sort before "charlie" and push it down two rows, while "zulu" goes behind
    // it. The box keeps the machine, not the row number.
    EXPECT_EQ(box.currentText(), QStringLiteral("charlie"));
    // Compares the data behind the row as well, so that the text and the machine it stands for
    // cannot drift apart after the move.
    EXPECT_EQ(selectable.index(box.currentIndex()).data(Qt::UserRole), proxy.index(box.currentIndex() - 1, 0).data(Qt::UserRole));
    EXPECT_EQ(proxy.index(box.currentIndex() - 1, 0).data().toString(), QStringLiteral("charlie"));
}
