#ifndef REPLICATION_CATALOGSTORE_SUITE_TESTS_SNAPSHOTSUITE_H
#define REPLICATION_CATALOGSTORE_SUITE_TESTS_SNAPSHOTSUITE_H

// The one-node suite with a demo policy that keeps versions and takes a
// backup snapshot when the test pulls its manual trigger, and the snapshot
// records the catalogue holds of those backups.

#include "catalogsuite.h"

namespace catalogsuite {

// The manual trigger whose pull takes the backup.
inline QString const TRIGGER = QStringLiteral("catalogue");

// A whole-number field of a record in plain decimal (the index keeps numbers
// padded); empty when the record has no such field.
inline QString number(RecordS const& record, QString const& name)
{
    auto const it = record.constFind(name);
    return it == record.constEnd() ? QString() : QString::number(it.value().toULongLong());
}

// The suite with a demo policy of three operations in one chain: every
// change, versions of every change, and a backup that keeps three snapshots
// and is taken when the manual trigger is pulled.
class SnapshotPolicyTest : public CatalogueSuiteTest {
protected:
    void writeSnapshotPolicy()
    {
        ASSERT_NO_FATAL_FAILURE(writeVersioningPolicy());
        QByteArray operations = readAll(saves() + QStringLiteral("/demo.opr"));
        QByteArray const second = "<Id value=\"2\"/>";
        ASSERT_TRUE(operations.contains(second));
        operations.insert(operations.indexOf(second) + second.size(),
                          "\n    <Connection direction=\"from\" type=\"AND\" id=\"3\"/>");
        operations.insert(operations.indexOf("</DataOperations>"),
                          "  <Node type=\"DataOperation\" defaultname=\"Backup\" name=\"Backup\">\n"
                          "    <Id value=\"3\"/>\n"
                          "    <Connection direction=\"to\" type=\"AND\" id=\"2\"/>\n"
                          "    <DetailsScreen>\n      <UiValues>\n        <Attributes>\n"
                          "          <titleLineEdit type=\"QLineEdit\" value=\"By hand\"/>\n"
                          "          <journaledRadio type=\"QRadioButton\" value=\"Checked\"/>\n"
                          "          <scheduleComboBox type=\"QComboBox\" value=\"ByHand\"/>\n"
                          "          <retVersionsRadio type=\"QRadioButton\" value=\"Checked\"/>\n"
                          "          <retSpinBox type=\"QSpinBox\" value=\"3\"/>\n"
                          "          <RPODaysRadio type=\"QRadioButton\" value=\"Checked\"/>\n"
                          "          <RPOSpinBox type=\"QSpinBox\" value=\"1\"/>\n"
                          "          <RTODiskRadio type=\"QRadioButton\" value=\"Checked\"/>\n"
                          "        </Attributes>\n      </UiValues>\n    </DetailsScreen>\n  </Node>\n");
        ASSERT_NO_FATAL_FAILURE(writeFile(saves() + QStringLiteral("/demo.opr"), operations));
        QByteArray flow = readAll(saves() + QStringLiteral("/dataflow.dfl"));
        QByteArray const versions = "operationnodeid=\"2\"/>";
        ASSERT_TRUE(flow.contains(versions));
        flow.insert(flow.indexOf(versions) + versions.size(),
                    "\n            <OperationCheckBox13 type=\"QCheckBox\" value=\"Checked\" "
                    "policyname=\"demo\" operationnodeid=\"3\"/>");
        ASSERT_NO_FATAL_FAILURE(writeFile(saves() + QStringLiteral("/dataflow.dfl"), flow));
        XmlList trigger = HubNode::emptyList(), element = HubNode::emptyList(), schedule = HubNode::emptyList();
        trigger.set(QStringLiteral("ActivationName"), TRIGGER, XmlList::eSetCreate);
        element.set(QStringLiteral("Type"), QStringLiteral("Trigger"), XmlList::eSetCreate);
        element.set(QStringLiteral("ManualTrigger"), trigger, XmlList::eSetCreate);
        schedule.set(QStringLiteral("ScheduleElement"), element, XmlList::eSetCreate);
        ASSERT_NO_FATAL_FAILURE(writeFile(saves() + QStringLiteral("/ByHand.sch"), schedule.toBinary()));
    }

    // The backup snapshot records of the snapshot index, by instance.
    static QMap<unsigned, RecordS> snapshots()
    {
        QList<RecordS> found;
        indexRecords(found, eMultiSnapshotDb,
                     {QStringLiteral("Instance"), QStringLiteral("ObjId"), QStringLiteral("PolicyName"),
                      QStringLiteral("IsBackup")},
                     [](Quarn::LuceneComm::Command& query) {
                         query.addField(QStringLiteral("RecordType"), 3u, QString());
                     });
        QMap<unsigned, RecordS> byInstance;
        for (RecordS const& one : found)
            byInstance.insert(number(one, QStringLiteral("Instance")).toUInt(), one);
        return byInstance;
    }

    // Pulls the trigger (of `machine`'s scheduler when given) and waits for
    // the snapshot record it brings; the record, empty when none came.
    static RecordS takeSnapshot(QString const& machine = QString())
    {
        QMap<unsigned, RecordS> const before = snapshots();
        if (!fireManualTrigger(TRIGGER, machine)) {
            ADD_FAILURE() << "the manual trigger fired no schedule";
            return RecordS();
        }
        QDeadlineTimer const deadline(WAIT_MS);
        QMap<unsigned, RecordS> now;
        do {
            now = snapshots();
            for (auto it = now.begin(); it != now.end(); ++it)
                if (!before.contains(it.key()) && number(it.value(), QStringLiteral("IsBackup")) == QLatin1String("1"))
                    return it.value();
            QThread::msleep(500);
        } while (!deadline.hasExpired());
        QStringList records;
        for (RecordS const& one : now)
            records.append(QStringList(one.keys()).join(u',') + QLatin1Char('=') + QStringList(one.values()).join(u','));
        ADD_FAILURE() << "no backup snapshot was catalogued; snapshot records: " << records.join(u'\n').toStdString();
        return RecordS();
    }
};

} // namespace catalogsuite

#endif
