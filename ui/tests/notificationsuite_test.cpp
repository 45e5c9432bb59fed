// The Notification Management dialog against a one-node suite with the real
// log keeper and its search server: the conditions it saves are followed by
// the log keeper at once, for records written through Quarn::Log.

#include "ui/addnotification.h"
#include "ui/guisettings.h"
#include "ui/notificationmanagement.h"
#include "ui/querybuilderwidget.h"
#include "ui/querytermwidget.h"
#include "ui/tests/consoletest.h"
#include "ui/uipaths.h"

#include "logkeeper/tests/logkeepernode.h"

#include "baselibrary/config.h"

#include <QCheckBox>
#include <QDir>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>

#include <gtest/gtest.h>

// Drives the notification dialog twice against a running one-node log keeper and judges the
// outcome by which records set off the notification method. The method is a shell script that
// keeps each event file it is handed, so the files in bin/copies are the evidence, read back as
// one field map per run. The node's configuration is written under its home before it starts;
// later changes to the conditions come from the dialog alone, with no restart. The second round
// needs the condition and the copy left by the first, so the two cannot be swapped.
void prepareConsoleTests() {}

namespace {

// QStringLiteral takes only a string literal, so the build has to define QUARN_SOURCE_DIR with its
// quotes.
QString const SOURCE_DIR = QStringLiteral(QUARN_SOURCE_DIR);

// Copies the event file it is given aside, once per run, as run<n>.cfg.
char const COPIER[] = "#!/bin/sh\nd=\"$(dirname \"$0\")/copies\"\nmkdir -p \"$d\"\nn=$(ls \"$d\" | wc -l)\n"
                      "cp \"$1\" \"$d/run$n.cfg\"\n";

// True only when the file opened and took all the bytes. The file closes as it goes out of scope,
// so the caller may change its permissions right after.
bool writeBytes(QString const& path, QByteArray const& bytes)
{
    // QFile::open creates no folders. The result can go unchecked, since open fails anyway when
    // the folder is still missing.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The fields of each event file copied so far, in run order.
QList<QMap<QString, QString>> copies(QString const& directory)
{
    QList<QMap<QString, QString>> result;
    QDir const dir(directory);
    // The script numbers a copy by how many files are already there, so the numbers run from 0
    // without gaps and the first missing one ends the list. With run0.cfg and run1.cfg present,
    // the loop stops at 2. A folder not made yet gives an empty list.
    for (int i = 0; dir.exists(QStringLiteral("run%1.cfg").arg(i)); ++i) {
        Quarn::Config event(dir.filePath(QStringLiteral("run%1.cfg").arg(i)), QString());
        Quarn::XmlList details;
        event.get(details, QStringLiteral("NotificationDetailList"));
        QMap<QString, QString> fields;
        // A field name that comes twice keeps its last value, as insert replaces.
        for (Quarn::XmlListIterator it = details.first(); !it.isNull(); it.next())
            fields.insert(it.getString(QStringLiteral("NotificationDetailFieldName")),
                          it.getString(QStringLiteral("NotificationDetailFieldValue")));
        result.append(fields);
    }
    return result;
}

// Rows must be filled in order: a blank row is added only when the index equals the row count, so
// asking for row 1 before row 0 exists would add too few.
void setRow(QueryBuilderWidget* builder, int index, int field, QueryComparatorE comparator, QVariant const& value)
{
    if (builder->termCount() == index)
        builder->addBlankTerm();
    QueryTermWidget* const row = builder->term(index);
    row->setField(field);
    row->setComparator(comparator);
    row->setInputData(value);
}

// Waits, serving messages, until the copier has made `count` copies.
bool waitForCopies(QString const& directory, int count)
{
    QDeadlineTimer const deadline(LogKeeperNode::WAIT_MS);
    while (copies(directory).size() < count && !deadline.hasExpired()) {
        // The copier runs outside this thread, so the short sleep avoids a busy loop while events
        // of this process still get served.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    // Counts once more, so a copy that came just as the time ran out is accepted. More copies than
    // asked for also give true, which is why the test checks the exact size afterwards.
    return copies(directory).size() >= count;
}

} // namespace

TEST(NotificationSuite, SavedConditionsAreFollowedByTheLogKeeperAtOnce)
{
    LogKeeperNode node;
    QString const home = node.node().home();
    // Has to match the folder the script makes beside itself from the path it was started by.
    QString const copied = home + QStringLiteral("/bin/copies");
    ASSERT_TRUE(writeBytes(home + QStringLiteral("/bin/copier"), COPIER));
    // A file newly written through QFile has no execute permission, and the script could not be
    // run without it.
    ASSERT_TRUE(QFile::setPermissions(home + QStringLiteral("/bin/copier"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    Quarn::XmlList handler = HubNode::emptyList();
    handler.set(QStringLiteral("HandlerName"), QStringLiteral("Test Method"), Quarn::XmlList::eSetModify);
    Quarn::XmlList executable = HubNode::emptyList();
    executable.set(QStringLiteral("WinExecutable"), QStringLiteral("copier"), Quarn::XmlList::eSetModify);
    executable.set(QStringLiteral("UnixExecutable"), QStringLiteral("copier"), Quarn::XmlList::eSetModify);
    handler.set(QStringLiteral("HandlerExecutable"), executable, Quarn::XmlList::eSetModify);
    handler.set(QStringLiteral("UnixHandlerArgs"), HubNode::emptyList(), Quarn::XmlList::eSetModify);
    ASSERT_TRUE(writeBytes(home + QStringLiteral("/db/config/notification/test.cfg"), handler.toBinary()));
    for (char const* name : {"notificationfields.cfg", "notificationfieldgroups.cfg"}) {
        QFile source(SOURCE_DIR + QStringLiteral("/config/") + QLatin1String(name));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        ASSERT_TRUE(writeBytes(home + QStringLiteral("/db/config/") + QLatin1String(name), source.readAll()));
    }
    // The log keeper reads the groups once, when its notification handler starts.
    ASSERT_TRUE(writeBytes(home + QStringLiteral("/db/saves/ui/Servers.res"),
                           QByteArray("<!DOCTYPE quarngroup>\n<root>\n <Group name=\"Servers\" type=\"Server\">\n"
                                      "  <Node name=\"") +
                               node.machine().toUtf8() + "\"/>\n </Group>\n</root>\n"));
    ASSERT_TRUE(node.start());
    GuiSettings::setMaster(Quarn::Context::address().machine());
    QString const fields = Quarn::FixedPath::config() + QStringLiteral("/notificationfields.cfg");

    {
        // The block destroys the dialog before any record is logged, so the checks below rest on
        // what it saved and not on an open window.
        NotificationManagement management(fields, nullptr);
        management.button(QStringLiteral("Add"))->click();
        AddNotification* const dialog = management.lastEditor();
        ASSERT_NE(dialog, nullptr);
        setRow(dialog->queryBuilder(), 0, 4, eComparatorInGroup, QStringLiteral("Servers"));
        setRow(dialog->queryBuilder(), 1, 6, eComparatorGreater, QStringLiteral("3"));
        // A row left half filled shows up here, not later as a copy that never arrives.
        ASSERT_TRUE(dialog->queryBuilder()->term(0)->isComplete());
        ASSERT_TRUE(dialog->queryBuilder()->term(1)->isComplete());
        // One method file was written above, so there is one box and index 0 is that method.
        ASSERT_EQ(dialog->methodBoxes().size(), 1);
        dialog->methodBoxes()[0]->setChecked(true);
        dialog->addButton()->click();
        management.button(QStringLiteral("OK"))->click();
        ASSERT_EQ(management.result(), QDialog::Accepted);
    }

    // Of these three records only "disk full" may run the method; neither the informational one
    // nor the failure in category "Notification" may leave a copy.
    node.log(QStringLiteral("Disk"), eLogLevelInformation, QStringLiteral("disk filling"));
    node.log(QStringLiteral("Notification"), eLogLevelFailure, QStringLiteral("notifier failed"));
    node.log(QStringLiteral("Disk"), eLogLevelFailure, QStringLiteral("disk full"));
    // Waiting for the record first tells a logging failure apart from a notification failure.
    ASSERT_TRUE(node.waitForRecords([](QList<IndexRecord> const& all) {
        return !LogKeeperNode::holding(all, QStringLiteral("disk full")).isEmpty();
    }));
    ASSERT_TRUE(waitForCopies(copied, 1)) << Quarn::Config(NotificationFile::path(), QString()).toBinary().constData();
    QList<QMap<QString, QString>> runs = copies(copied);
    // With records notified in order, an earlier one that matched by mistake would have been
    // copied first and be runs[0], failing the checks below.
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs[0].value(QStringLiteral("Source")), node.machine());
    EXPECT_EQ(runs[0].value(QStringLiteral("Category")), QStringLiteral("Disk"));
    // eLogLevelFailure reaches the event file as 4, just above the bound of 3 in the second row.
    EXPECT_EQ(runs[0].value(QStringLiteral("Level")), QStringLiteral("4"));
    EXPECT_TRUE(runs[0].value(QStringLiteral("Log")).contains(QStringLiteral("disk full")));

    // An ignoring condition on "Disk" that stops further matches, moved above.
    {
        NotificationManagement management(fields, nullptr);
        // A new dialog has to show the condition saved by the first one.
        ASSERT_EQ(management.model()->rowCount(), 1);
        management.button(QStringLiteral("Add"))->click();
        AddNotification* const dialog = management.lastEditor();
        setRow(dialog->queryBuilder(), 0, 5, eComparatorEqual, QStringLiteral("Disk"));
        dialog->ignoreButton()->click();
        dialog->addButton()->click();
        // The new condition was added last, at row 1. It has to go above the older one, which
        // would otherwise match "disk gone" first and run the copier.
        management.table()->selectRow(1);
        management.table()->setCurrentIndex(management.model()->index(1, 0));
        management.button(QStringLiteral("Move Up"))->click();
        management.button(QStringLiteral("OK"))->click();
        ASSERT_EQ(management.result(), QDialog::Accepted);
    }
    // Records are notified in order: the one copy after the first is the
    // power record's, so the disk record before it ran nothing.
    node.log(QStringLiteral("Disk"), eLogLevelFailure, QStringLiteral("disk gone"));
    node.log(QStringLiteral("Power"), eLogLevelFailure, QStringLiteral("power lost"));
    ASSERT_TRUE(node.waitForRecords([](QList<IndexRecord> const& all) {
        return !LogKeeperNode::holding(all, QStringLiteral("power lost")).isEmpty();
    }));
    ASSERT_TRUE(waitForCopies(copied, 2));
    runs = copies(copied);
    ASSERT_EQ(runs.size(), 2);
    EXPECT_EQ(runs[1].value(QStringLiteral("Category")), QStringLiteral("Power"));
    GuiSettings::releaseSharedModels();
}
