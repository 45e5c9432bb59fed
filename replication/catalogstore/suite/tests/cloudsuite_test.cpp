// The cloud copy of a one-node suite, end to end: the run script starts the
// whole suite with its own quarncloud on a fresh home whose demo policy keeps
// versions in the demo store and sends them on to a cloud destination; the
// test writes the account into the home's cloud accounts before the start,
// and the node manager admits the cloud through the catalogue store's log-in.
// Files written into the protected demo tree reach the store; the catalogue
// store hands their version events to its cloud copy service, which copies
// them in batches through the catalogue restore program and the repository's
// restore agent into the cloud, with their catalogue records.

#include "catalogsuite.h"

#include "replication/catalogstore/webservice/tests/cloudservice.h"

#include <QDirIterator>
#include <QMap>

using namespace catalogsuite;

namespace {

QString const CLOUD_NODE = QStringLiteral("cloud-copy");
// The location id the first cloud location's records carry.
unsigned const FIRST_CLOUD_LOCATION = 0x01000001u;

// One version folder of the cloud: "<store>/<filter>/version/<sequence>/<object id>"
// under the account's root.
struct CloudVersionS {
    QString folder;
    quint64 store = 0;
    unsigned filter = 0;
};

class CloudSuiteTest : public CatalogueSuiteTest {
protected:
    // Where the suite's quarncloud keeps the account's objects.
    QString cloudRoot() const
    {
        return home() + QStringLiteral("/cloud/storage/") + cloudtest::APPLICATION + QLatin1Char('/') + cloudtest::USER;
    }
    QString cloudEvents() const { return home() + QStringLiteral("/catalogstore/cloudevents"); }

    // The versioning demo policy with a batch mover from the repository to a
    // cloud destination that takes the versions of the demo store. A policy
    // with versions in a batch flow also backs up: a third operation, which
    // the cloud takes too.
    void writeCloudPolicy()
    {
        ASSERT_NO_FATAL_FAILURE(writeVersioningPolicy());
        QString const operations = saves() + QStringLiteral("/demo.opr");
        QByteArray kept = readAll(operations);
        QByteArray const second = "<Id value=\"2\"/>";
        ASSERT_EQ(kept.count(second), 1);
        kept.replace(second, second + "\n    <Connection direction=\"from\" type=\"AND\" id=\"3\"/>");
        kept.insert(kept.indexOf("</DataOperations>"),
                    "  <Node type=\"DataOperation\" defaultname=\"Backup\" name=\"Backup\">\n"
                    "    <Id value=\"3\"/>\n"
                    "    <Connection direction=\"to\" type=\"AND\" id=\"2\"/>\n"
                    "    <DetailsScreen>\n      <UiValues>\n        <Attributes>\n"
                    "          <titleLineEdit type=\"QLineEdit\" value=\"Offsite\"/>\n"
                    "          <journaledRadio type=\"QRadioButton\" value=\"Checked\"/>\n"
                    "          <retVersionsRadio type=\"QRadioButton\" value=\"Checked\"/>\n"
                    "          <retSpinBox type=\"QSpinBox\" value=\"10\"/>\n"
                    "        </Attributes>\n      </UiValues>\n    </DetailsScreen>\n  </Node>\n");
        ASSERT_NO_FATAL_FAILURE(writeFile(operations, kept));
        QString const flow = saves() + QStringLiteral("/dataflow.dfl");
        QByteArray text = readAll(flow);
        QByteArray const intoRepository = "<Connection type=\"Flow\" paintType=\"false\" direction=\"to\" id=\"2\">";
        ASSERT_EQ(text.count(intoRepository), 1);
        text.replace(intoRepository, "<Connection direction=\"from\" id=\"4\"/>\n      " + intoRepository);
        ASSERT_TRUE(text.contains("</Section>"));
        text.insert(text.indexOf("</Section>"),
                    "  <Node type=\"DataMover\" name=\"Batch\">\n"
                    "      <Id value=\"4\"/>\n"
                    "      <Connection direction=\"to\" id=\"3\"/>\n"
                    "      <Connection direction=\"from\" id=\"5\"/>\n"
                    "      <HasSchedule value=\"False\"/>\n"
                    "      <DetailsScreen>\n        <UiValues>\n          <Policiestoroute>\n"
                    "            <netCompressionCheckBox type=\"QCheckBox\" value=\"Unchecked\"/>\n"
                    "            <PolicyCheckBox1 type=\"QCheckBox\" value=\"Checked\" policyname=\"demo\"/>\n"
                    "          </Policiestoroute>\n        </UiValues>\n      </DetailsScreen>\n    </Node>\n"
                    "    <Node type=\"ForeignDestination\" name=\"quarncloud\">\n"
                    "      <Id value=\"5\"/>\n"
                    "      <Connection direction=\"to\" id=\"4\"/>\n"
                    "      <DetailsScreen>\n        <UiValues>\n"
                    "          <Store1 name=\"Offsite\" filename=\"offsite.des\">\n"
                    "            <PolicyCheckBox1 type=\"QCheckBox\" value=\"Checked\" policyname=\"demo\"/>\n"
                    "            <OperationCheckBox12 type=\"QCheckBox\" value=\"Checked\" policyname=\"demo\" "
                    "operationnodeid=\"2\"/>\n"
                    "            <OperationCheckBox13 type=\"QCheckBox\" value=\"Checked\" policyname=\"demo\" "
                    "operationnodeid=\"3\"/>\n"
                    "          </Store1>\n        </UiValues>\n      </DetailsScreen>\n    </Node>\n  ");
        ASSERT_NO_FATAL_FAILURE(writeFile(flow, text));
        ASSERT_NO_FATAL_FAILURE(writeFile(saves() + QStringLiteral("/quarncloud.for"),
                                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n"
                                          "  <CloudStore name=\"quarncloud\">\n"
                                          "    <addressUrlLineEdit type=\"QLineEdit\" value=\"127.0.0.1\"/>\n"
                                          "  </CloudStore>\n</root>\n"));
        ASSERT_NO_FATAL_FAILURE(writeFile(saves() + QStringLiteral("/offsite.des"),
                                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n"
                                          "  <Destination name=\"Offsite\">\n"
                                          "    <providerComboBox type=\"QComboBox\" value=\"nirvanix\"/>\n"
                                          "    <addressApplicationLineEdit type=\"QLineEdit\" value=\"" +
                                              cloudtest::APPLICATION.toUtf8() +
                                              "\"/>\n"
                                              "  </Destination>\n</root>\n"));
    }

    // Asks the node manager, from the requestor's context, to take the
    // suite's quarncloud as an agentless cloud node and to admit it, which
    // it does through the catalogue store's log-in; the failure, or empty.
    QString admitCloud(quint16 port)
    {
        // The details as the console's node form gives them, with the name.
        XmlList details = HubNode::emptyList();
        details.set(QStringLiteral("Name"), CLOUD_NODE, XmlList::eSetModify);
        details.set(QStringLiteral("Type"), QStringLiteral("Nirvanix"), XmlList::eSetModify);
        details.set(QStringLiteral("Configuration"), cloudtest::configuration(port), XmlList::eSetModify);
        XmlList added = HubNode::emptyList();
        added.set(QStringLiteral("Name"), CLOUD_NODE, XmlList::eSetModify);
        added.set(QStringLiteral("NodeDetails"), details, XmlList::eSetModify);
        MsgAddress const warden(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
        if (!Msg(warden, QStringLiteral("NodeMgrAddAgentlessNodeRequest"), added).send(true))
            return QStringLiteral("the node manager cannot be reached");
        Msg const reply = Msg::wait(QStringLiteral("NodeMgrAddAgentlessNodeReply"), 60);
        if (!reply.isValid() || !reply.get(QStringLiteral("Result"), false))
            return QStringLiteral("the cloud node was not added");
        XmlList admit = HubNode::emptyList();
        admit.set(QStringLiteral("Name"), CLOUD_NODE, XmlList::eSetModify);
        admit.set(QStringLiteral("State"), true, XmlList::eSetModify);
        admit.set(QStringLiteral("AwaitValidation"), true, XmlList::eSetModify);
        if (!Msg(warden, QStringLiteral("NodeAuthorizeRequest"), admit).send(true))
            return QStringLiteral("the node manager cannot be reached");
        Msg const admitted = Msg::wait(QStringLiteral("NodeAuthorizeReply"), 120);
        if (!admitted.isValid())
            return QStringLiteral("no answer to the admission");
        if (!admitted.get(QStringLiteral("Result"), false))
            return QStringLiteral("the cloud node was not admitted: ") +
                   admitted.get(QStringLiteral("String"), QString());
        return QString();
    }

    // Every whole version folder the cloud holds (one with its catalogue
    // entries), by object id.
    QMap<QString, CloudVersionS> cloudVersions() const
    {
        QRegularExpression const shape(QStringLiteral("^/(\\d+)/(\\d+)/version/\\d+/(.+)/db_entries$"));
        QMap<QString, CloudVersionS> found;
        QDirIterator it(cloudRoot(), {QStringLiteral("db_entries")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QString const path = it.next();
            QRegularExpressionMatch const match = shape.match(path.mid(cloudRoot().size()));
            if (!match.hasMatch())
                continue;
            CloudVersionS one;
            one.folder = QFileInfo(path).path();
            one.store = match.captured(1).toULongLong();
            one.filter = match.captured(2).toUInt();
            found.insert(match.captured(3), one);
        }
        return found;
    }

    QStringList batchFiles() const
    {
        return QDir(cloudEvents()).entryList({QStringLiteral("cloudtmp_*")}, QDir::Files, QDir::Name);
    }

    // Waits until the cloud holds whole folders of these object ids and no
    // batch (nor its position file) is left; false when that did not come.
    bool waitForCloud(QStringList const& objects)
    {
        QDeadlineTimer const deadline(CATALOGUE_WAIT_MS);
        do {
            QMap<QString, CloudVersionS> const held = cloudVersions();
    // The copies came through the suite's own catalogue restore program.
    EXPECT_NE(childOfHub(QStringLiteral("catrestore")), 0);
            bool all = batchFiles().isEmpty();
            for (QString const& object : objects)
                all = all && held.contains(object);
            if (all)
                return true;
            QThread::msleep(250);
        } while (!deadline.hasExpired());
        return false;
    }

    // The trace lines so far of the threads whose trace file names match.
    QStringList traceLines(QRegularExpression const& names) const
    {
        QStringList lines;
        QDir const traces(home() + QStringLiteral("/runtime/trace"));
        for (QString const& name : traces.entryList(QDir::Files, QDir::Name))
            if (names.match(name).hasMatch())
                lines += QString::fromUtf8(readAll(traces.filePath(name))).split(QLatin1Char('\n'));
        return lines;
    }
};

} // namespace

// The demo policy sends the demo store's versions to the suite's quarncloud,
// three versions a batch. Three files written into the protected tree land
// in the cloud, each in its version folder with its metadata, data header,
// data (as the store exports it) and catalogue entries; the version index
// has a record of each at the cloud's location, and the batch is gone.
TEST_F(CloudSuiteTest, VersionsOfTheProtectedTreeAreCopiedToTheCloudWithTheirRecords)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(writeCloudPolicy());
    // A partial batch (the first files of the demo tree) goes by its timer;
    // three versions written together make one batch.
    XmlList cloudConfig = HubNode::emptyList();
    cloudConfig.set(QStringLiteral("BatchSize"), 3u, XmlList::eSetModify);
    cloudConfig.set(QStringLiteral("BatchIntervalSecs"), 15u, XmlList::eSetModify);
    ASSERT_NO_FATAL_FAILURE(writeConfig(QStringLiteral("cloud.cfg"), cloudConfig.toBinary()));
    ASSERT_TRUE(QDir().mkpath(home() + QStringLiteral("/cloud")));
    ASSERT_TRUE(cloudtest::writeAccount(home() + QStringLiteral("/cloud/accounts")));
    ASSERT_NO_FATAL_FAILURE(startSuite());
    QString const applied = waitForLine(QRegularExpression(QStringLiteral("^(Policy applied|The policy of )")));
    ASSERT_TRUE(applied.startsWith(QStringLiteral("Policy applied: "))) << mtOutput.join(u'\n').toStdString();
    // The catalogue store starts its metadata services one after another.
    QDeadlineTimer const serviceDeadline(CATALOGUE_WAIT_MS);
    while (childOfHub(QStringLiteral("catcloudsvc")) == 0 && !serviceDeadline.hasExpired())
        QThread::msleep(250);
    ASSERT_NE(childOfHub(QStringLiteral("catcloudsvc")), 0) << "the cloud copy service does not run";
    quint16 const port =
        static_cast<quint16>(readAll(home() + QStringLiteral("/runtime/quarncloud.port")).trimmed().toUInt());
    ASSERT_NE(port, 0) << "the suite's quarncloud does not run";
    ASSERT_NO_FATAL_FAILURE(waitForFirstSynchronisation());
    SuiteRequestor requestor(home(), registry(), muiHubPort);
    ASSERT_TRUE(requestor.isValid());
    QString const admission = admitCloud(port);
    ASSERT_TRUE(admission.isEmpty()) << admission.toStdString();

    // The version records of a name in the repository's store (location 0),
    // or in the cloud.
    auto const named = [](QString const& name, unsigned location = 0) {
        return [name, location](Quarn::LuceneComm::Command& query) {
            query.addField(QStringLiteral("FileName"), name, QString());
            query.addField(QStringLiteral("StoreLocationId"), location, QString());
        };
    };
    ASSERT_NO_FATAL_FAILURE(writeFile(demo() + QStringLiteral("/probe"), "first\n"));
    QList<FoundS> const probe = waitForVersions(requestor, 1, named(QStringLiteral("probe")));
    ASSERT_EQ(probe.size(), 1) << "the first file was not catalogued";
    ASSERT_TRUE(waitForCloud({probe.first().objId})) << "the probe did not reach the cloud; batches: "
                                                     << batchFiles().join(QLatin1Char(' ')).toStdString();

    QMap<QString, QByteArray> const contents{{QStringLiteral("alpha.txt"), "alpha content\n"},
                                             {QStringLiteral("beta.txt"), QByteArray("beta\0binary\xff", 12)},
                                             {QStringLiteral("gamma.txt"), QByteArray(5000, 'g')}};
    ASSERT_TRUE(QDir().mkpath(tree()));
    for (auto it = contents.begin(); it != contents.end(); ++it)
        ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QLatin1Char('/') + it.key(), it.value()));
    QMap<QString, QString> objects;
    for (auto it = contents.begin(); it != contents.end(); ++it) {
        QList<FoundS> const found = waitForVersions(requestor, 1, named(it.key()));
        ASSERT_EQ(found.size(), 1) << it.key().toStdString() << " was not catalogued";
        objects.insert(it.key(), found.first().objId);
    }
    ASSERT_TRUE(waitForCloud(objects.values()))
        << "batches left: " << batchFiles().join(QLatin1Char(' ')).toStdString();
    QMap<QString, CloudVersionS> const held = cloudVersions();

    // The version index has each at the cloud's location.
    for (auto it = objects.begin(); it != objects.end(); ++it) {
        QList<FoundS> const atCloud = waitForVersions(requestor, 1, named(it.key(), FIRST_CLOUD_LOCATION));
        ASSERT_EQ(atCloud.size(), 1) << it.key().toStdString();
        EXPECT_EQ(atCloud.first().objId, it.value());
    }
    // What each cloud writer reported to its pool for its batches (the
    // probe's and the three files'), and what the pool and the service made
    // of it.
    QStringList const reports =
        traceLines(QRegularExpression(QStringLiteral("^mds-cloud-writer-\\d+-\\d+-\\d+-\\d+\\.tra$")))
            .filter(QStringLiteral(" written, result "));
    QStringList const refused =
        traceLines(QRegularExpression(QStringLiteral("-cloud-.*\\.tra$")))
            .filter(QRegularExpression(QStringLiteral("Event not removed|Failed to process event")));

    QString const store = waitForStore(1);
    ASSERT_FALSE(store.isEmpty());
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    QString const exported = mDir.filePath(QStringLiteral("exported"));
    QString failure;
    run(QStringLiteral(QUARN_STOREEXPORT), {store, exported}, failure);
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();

    for (auto it = objects.begin(); it != objects.end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        CloudVersionS const version = held.value(it.value());
        QString const folder = version.folder;
        // The store's id, and a file system's filter.
        EXPECT_EQ(version.store, store.toULongLong(nullptr, 16));
        EXPECT_EQ(version.filter, 1u);
        for (char const* name : {"metadata", "Data_hdr", "Data_data", "db_entries"})
            EXPECT_TRUE(QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(name))) << name;
        QByteArray const kept = readAll(exported + tree() + QLatin1Char('/') + it.key());
        EXPECT_EQ(kept, contents.value(it.key()));
        EXPECT_EQ(readAll(folder + QStringLiteral("/Data_data")), kept);
        XmlList entries;
        ASSERT_TRUE(entries.fromBinary(readAll(folder + QStringLiteral("/db_entries"))));
        XmlList list;
        EXPECT_TRUE(entries.get(list, QStringLiteral("Object")));
        EXPECT_TRUE(entries.get(list, QStringLiteral("Retention")));
    }
    EXPECT_GE(reports.size(), 2);
    EXPECT_EQ(reports.filter(QStringLiteral(" written, result true ")).size(), reports.size())
        << reports.join(u'\n').toStdString();
    EXPECT_TRUE(refused.isEmpty()) << refused.join(u'\n').toStdString();
}
