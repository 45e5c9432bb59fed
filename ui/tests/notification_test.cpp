// The notification conditions' editor: the condition table, the condition
// dialog and the management dialog, and the file they write as the log
// keeper's notification handler reads it.

#include "ui/addnotification.h"
#include "ui/guisettings.h"
#include "ui/notificationcriteriamodel.h"
#include "ui/notificationmanagement.h"
#include "ui/querybuilderwidget.h"
#include "ui/querytermwidget.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/querybuilder_fixture.h"
#include "ui/tests/querytesthelpers.h"
#include "ui/uipaths.h"

#include "logkeeper/notificationhandler.h"

#include "baselibrary/config.h"
#include "baselibrary/convertabledatasize.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/results.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QIcon>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using Quarn::Results;
using Quarn::XmlList;

namespace {

QString const SOURCE_DIR = QStringLiteral(QUARN_SOURCE_DIR);
QString const MSG_HELPER = QStringLiteral(QUARN_MSG_HELPER);

// Field ids of the shipped notification field file.
int const SEQUENCE = 1;
int const DATE = 2;
int const SOURCE = 4;
int const CATEGORY = 5;
int const LEVEL = 6;
int const MESSAGE = 7;

// Copies the event file it is given into NOTIFY_COPY_DIR, once per run.
char const COPIER[] = "#!/bin/sh\nn=$(ls \"$NOTIFY_COPY_DIR\" | wc -l)\ncp \"$1\" \"$NOTIFY_COPY_DIR/run$n.cfg\"\n";

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

// The assertions leave this function but not its caller, so a failed write is reported while the
// caller runs on.
void writeFile(QString const& path, QByteArray const& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Whether get() succeeded is not passed on. Tests that need an item to be present assert get()
// themselves, as those reading CriteriaList do.
QString text(XmlList const& list, QString const& name)
{
    QString value;
    list.get(value, name);
    return value;
}

bool flag(XmlList const& list, QString const& name)
{
    bool value = false;
    list.get(value, name);
    return value;
}

XmlList sub(XmlList const& list, QString const& name)
{
    XmlList value;
    list.get(value, name);
    return value;
}

// A file that can't be opened gives empty bytes, just like an empty file, so the golden file is
// asserted to be non-empty before it is compared.
QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The saved file with the time of its version mark fixed.
QByteArray normalised(QByteArray const& bytes)
{
    // The leading blank keeps the pattern off attributes whose names merely end in "time". The
    // golden file is compared as it stands, so it must already hold time="T".
    QString text = QString::fromUtf8(bytes);
    text.replace(QRegularExpression(QStringLiteral(" time=\"[^\"]*\"")), QStringLiteral(" time=\"T\""));
    return text.toUtf8();
}

// A handler definition in the console's notification configuration.
void handlerDefinition(QString const& file, QString const& name, bool bDefault, QString const& program)
{
    XmlList list = emptyList();
    list.set(QStringLiteral("HandlerName"), name, XmlList::eSetModify);
    list.set(QStringLiteral("Default"), bDefault, XmlList::eSetModify);
    XmlList executable = emptyList();
    // The same program is named for both platforms, so the definition does not depend on where the
    // test runs.
    executable.set(QStringLiteral("WinExecutable"), program, XmlList::eSetModify);
    executable.set(QStringLiteral("UnixExecutable"), program, XmlList::eSetModify);
    list.set(QStringLiteral("HandlerExecutable"), executable, XmlList::eSetModify);
    list.set(QStringLiteral("WinHandlerArgs"), emptyList(), XmlList::eSetModify);
    writeFile(notificationConfigPath() + QLatin1Char('/') + file, list.toBinary());
}

// Fills row `index` of the builder.
// The console boxes raised while `action` runs, as "title: text" (the boxes
// are answered with their first button, unseen).
QStringList boxesDuring(std::function<void()> const& action)
{
    // Set before the action and removed after it, so boxes are turned into stderr lines just for
    // this call. GoogleTest allows one stderr capture at a time, so the action must not start its
    // own.
    qputenv("QUARN_CONSOLE_BOXES", "off");
    ::testing::internal::CaptureStderr();
    action();
    QString const output = QString::fromStdString(::testing::internal::GetCapturedStderr());
    qunsetenv("QUARN_CONSOLE_BOXES");
    QStringList boxes;
    for (QString const& line : output.split(QLatin1Char('\n'))) {
        // Other stderr output is passed over. The prefix is 9 characters long, so "keldram: Error:
        // x" yields "Error: x".
        if (line.startsWith(QLatin1String("keldram: ")))
            boxes << line.mid(9);
    }
    return boxes;
}

void setRow(QueryBuilderWidget* builder, int index, int field, QueryComparatorE comparator,
                   QVariant const& value)
{
    // The builder adds a blank row only below a row with a field.
    if (builder->termCount() == index)
        builder->addBlankTerm();
    // One blank row is added at most, so rows have to be filled from the top down; an index
    // further below ends in the assertion here.
    QueryTermWidget* const row = builder->term(index);
    ASSERT_NE(row, nullptr);
    row->setField(field);
    row->setComparator(comparator);
    row->setInputData(value);
}

// Matches on the label. A name without a box changes nothing, so the caller has to check the
// outcome.
void check(AddNotification* dialog, QString const& name, bool checked)
{
    for (QCheckBox* box : dialog->methodBoxes()) {
        if (box->text() == name)
            box->setChecked(checked);
    }
}

class NotificationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Conditions or handler definitions left by an earlier test would otherwise show up as
        // extra rows or method boxes.
        QDir(notificationConfigPath()).removeRecursively();
        QDir(notificationSavesPath()).removeRecursively();
        for (char const* name : {"notificationfields.cfg", "notificationfieldgroups.cfg"}) {
            QString const target = Quarn::FixedPath::config() + QLatin1Char('/') + QLatin1String(name);
            // QFile::copy does not overwrite, so a copy left by the previous test has to go first.
            QFile::remove(target);
            ASSERT_TRUE(QFile::copy(SOURCE_DIR + QStringLiteral("/config/") + QLatin1String(name), target));
        }
        // Written in the order b, a, c so that a list sorted by file name can be told from one in
        // order of creation. The nameless definition should yield no method box.
        handlerDefinition(QStringLiteral("b-test.cfg"), QStringLiteral("Test Method"), false, QStringLiteral("copier"));
        handlerDefinition(QStringLiteral("a-mail.cfg"), QStringLiteral("E-mail"), true, QStringLiteral("mailnotifier"));
        handlerDefinition(QStringLiteral("c-nameless.cfg"), QString(), true, QStringLiteral("copier"));
        // The group behind the "is in group 'Servers'" condition: alpha@0001 and beta@0001 belong
        // to it, other@0002 does not.
        writeFile(Quarn::FixedPath::uiSaves() + QStringLiteral("/Servers.res"),
                  "<!DOCTYPE quarngroup>\n<root>\n <Group name=\"Servers\" type=\"Server\">\n"
                  "  <Node name=\"alpha@0001\"/>\n  <Node name=\"beta@0001\"/>\n </Group>\n"
                  " <Description value=\"The servers\"/>\n</root>\n");
        // Comes after the group file is written, so the shared models the test asks for are made
        // with the new file in place.
        GuiSettings::releaseSharedModels();
        QString const program = Quarn::FixedPath::home() + QStringLiteral("/bin/copier");
        writeFile(program, COPIER);
        // A newly written file has no execute bit, and the handler has to run this one as a
        // program.
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ASSERT_TRUE(mCopies.isValid());
        // The handler runs inside the test process, so the programs it starts inherit this
        // variable and the script knows where to copy to.
        qputenv("NOTIFY_COPY_DIR", QFile::encodeName(mCopies.path()));
    }

    void TearDown() override
    {
        stopStandIn();
        GuiSettings::releaseSharedModels();
    }

    static QString fieldsFile() { return Quarn::FixedPath::config() + QStringLiteral("/notificationfields.cfg"); }

    // A context named "LogKeeper" on this machine that reports what it gets.
    void startStandIn()
    {
        // Call this before the step that should send a reload. It returns once the helper reports
        // that it is attached; a message sent earlier could miss it.
        mStandIn = std::make_unique<QProcess>();
        mStandIn->setProcessEnvironment(QueryBuilderTest::suite().environment());
        mStandIn->start(MSG_HELPER, {QStringLiteral("--name"), QStringLiteral("LogKeeper"), QStringLiteral("--group"),
                                     QString()});
        ASSERT_TRUE(mStandIn->waitForStarted());
        ASSERT_TRUE(waitForLine("attached"));
    }

    void stopStandIn()
    {
        if (!mStandIn)
            return;
        // Closing its input lets the helper end by itself; it is killed if it hasn't done so
        // within 10 seconds.
        mStandIn->closeWriteChannel();
        if (!mStandIn->waitForFinished(10000)) {
            mStandIn->kill();
            mStandIn->waitForFinished();
        }
        mStandIn.reset();
    }

    // Waits for a line of the stand-in that starts with prefix.
    bool waitForLine(QString const& prefix, int milliseconds = 15000)
    {
        // Lines that don't match are kept in mStandInLines as well, because standInMessages()
        // counts over all lines received so far. Reading stops at the match, and later lines stay
        // buffered for the next call.
        QDeadlineTimer const deadline(milliseconds);
        while (!deadline.hasExpired()) {
            while (mStandIn->canReadLine()) {
                QString const line = QString::fromUtf8(mStandIn->readLine()).trimmed();
                mStandInLines.append(line);
                if (line.startsWith(prefix))
                    return true;
            }
            // Waits in short slices so that the deadline is looked at about every 50 ms even when
            // the helper is silent.
            mStandIn->waitForReadyRead(50);
        }
        return false;
    }

    // Asks the stand-in to send itself a message and waits for it: every
    // message sent to it before has arrived by then.
    // The reloads the stand-in has been sent, once `expected` of them came
    // or the wait is over. A marker the stand-in sends itself comes after
    // everything already there; the dialog's message takes another link to
    // the stand-in, so under load it may come after the marker.
    QStringList standInMessages(qsizetype expected = 0)
    {
        QStringList names;
        QDeadlineTimer const deadline(15000);
        do {
            mStandIn->write("send - LogKeeper - Marker - 00\n");
            EXPECT_TRUE(waitForLine(QStringLiteral("got Marker")));
            // The hub's loggers write to the log keeper too; only the reload
            // counts.
            names.clear();
            // All lines are counted anew in each pass, so the list is cleared first; otherwise a
            // reload seen in the first pass would count again in the second.
            for (QString const& line : mStandInLines) {
                QStringList const words = line.split(QLatin1Char(' '));
                if (words.size() > 1 && words[0] == QLatin1String("got") &&
                    words[1] == QLatin1String("LogKeeperChangeNotificationCriteria"))
                    names.append(words[1]);
            }
        } while (names.size() < expected && !deadline.hasExpired());
        return names;
    }

    // The event files the copier got, in run order, as field=value pairs.
    QList<QStringList> runs() const
    {
        QList<QStringList> result;
        QDir const dir(mCopies.path());
        // The script numbers its copies by how many files are there already, so they run run0,
        // run1 and so on, and the first missing number ends the list.
        for (int i = 0; dir.exists(QStringLiteral("run%1.cfg").arg(i)); ++i) {
            Quarn::Config event;
            EXPECT_TRUE(event.load(dir.filePath(QStringLiteral("run%1.cfg").arg(i)), QString()));
            XmlList details;
            event.get(details, QStringLiteral("NotificationDetailList"));
            QStringList pairs;
            for (Quarn::XmlListIterator it = details.first(); !it.isNull(); it.next())
                pairs.append(it.getString(QStringLiteral("NotificationDetailFieldName")) + QLatin1Char('=') +
                             it.getString(QStringLiteral("NotificationDetailFieldValue")));
            result.append(pairs);
        }
        return result;
    }

    // Carries the same "Disk full" text every time and no date, so whether a record matches
    // depends on the source, category and level given here.
    static Results::Result record(QString const& sequence, QString const& source, QString const& category,
                                  QString const& level)
    {
        Results::Result r;
        r.add(QStringLiteral("SequenceNumber"), sequence);
        r.add(QStringLiteral("Source"), source);
        r.add(QStringLiteral("Category"), category);
        r.add(QStringLiteral("Level"), level);
        r.add(QStringLiteral("Log"), QStringLiteral("Disk full"));
        return r;
    }

    // The conditions file as the log keeper's handler reads it, against the
    // records; the runs they caused.
    QList<QStringList> notify(std::initializer_list<Results::Result> records)
    {
        // Copies pile up over the test, so the earlier ones are counted first and cut off the
        // result. With one run before and one new one, mid(1) returns just the new one.
        int const before = static_cast<int>(runs().size());
        // A new handler for each call, so the criteria come from the file as it is now and not
        // from an earlier save.
        NotificationHandler handler;
        handler.report([](QString const&, QStringList const&) {});
        EXPECT_TRUE(handler.loadCriteria());
        handler.loadGroups();
        Results all;
        for (Results::Result const& r : records)
            all.add(r);
        // The copies are counted straight afterwards, so the programs must have finished by the
        // time this returns.
        handler.handleRecords(all);
        return runs().mid(before);
    }

    QTemporaryDir mCopies;
    std::unique_ptr<QProcess> mStandIn;
    QStringList mStandInLines;
};

// The condition of the golden file, written through the management dialog.
void addGoldenCondition(NotificationManagement& management)
{
    // An assertion that fails in here ends just this helper, so the caller checks the row count
    // before going on.
    management.button(QStringLiteral("Add"))->click();
    AddNotification* const dialog = management.lastEditor();
    ASSERT_NE(dialog, nullptr);
    QueryBuilderWidget* const builder = dialog->queryBuilder();
    setRow(builder, 0, SOURCE, eComparatorInGroup, QStringLiteral("Servers"));
    ASSERT_TRUE(builder->term(0)->isComplete());
    setRow(builder, 1, LEVEL, eComparatorGreater, QStringLiteral("3"));
    ASSERT_TRUE(builder->term(1)->isComplete()) << builder->term(1)->inputData().toString().toStdString();
    // E-mail starts out checked because its definition is a default one, and Test Method does not.
    // Both are flipped so that the written handler list shows a choice and not the defaults.
    check(dialog, QStringLiteral("E-mail"), false);
    check(dialog, QStringLiteral("Test Method"), true);
    dialog->addButton()->click();
}

} // namespace

// --- the condition table -------------------------------------------------

TEST_F(NotificationTest, TableColumnsHeadersAndCells)
{
    LogFieldDataPtr const fields(new LogFieldData(fieldsFile()));
    NotificationCriteriaModel model(fields);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    int const displayable = static_cast<int>(fields->displayableFields().size());
    ASSERT_EQ(displayable, 6);
    // Three fixed columns come first, then one for each displayable field, so field columns start
    // at 3: Source is 5, Category 6 and Level 7.
    EXPECT_EQ(model.columnCount(), displayable + 3);
    QStringList headers;
    // Goes one section past the end on purpose: a column that doesn't exist must give an empty
    // header.
    for (int c = 0; c < model.columnCount() + 1; ++c)
        headers << model.headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(headers, (QStringList{"Action", "Ignore Futher Matches", "Notification Methods", "Sequence Number", "Date",
                                    "Source", "Category", "Level", "Message", ""}));
    EXPECT_FALSE(model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    // Row headers count from one, and they answer for rows the model doesn't have, as it is still
    // empty here.
    EXPECT_EQ(model.headerData(4, Qt::Vertical).toString(), QStringLiteral("5"));

    // Adding nothing must not signal an insertion, and the three conditions added further down
    // must arrive as a single one.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    EXPECT_FALSE(model.addItems({}));
    EXPECT_EQ(inserted.count(), 0);

    auto object = [](bool notify, bool further) {
        return NotificationCriteriaObjectPtr(
            new NotificationCriteriaObject(QMap<int, NotificationCriterion>(), notify, further));
    };
    NotificationCriteriaObjectPtr const first = object(true, false);
    // Added in another order than the columns, so the cells below show that a criterion is placed
    // by its field and not by its position.
    first->addElement(LEVEL, {QStringLiteral("4"), eComparatorGreater});
    first->addElement(SEQUENCE, {QStringLiteral("42"), eComparatorEqual});
    first->addElement(DATE, {QStringLiteral("1700000000"), eComparatorGreater});
    first->addElement(SOURCE, {QStringLiteral("alpha@0001"), eComparatorEqual});
    first->addElement(CATEGORY, {QStringLiteral("Disk"), eComparatorNotEqual});
    first->setHandlers({{QStringLiteral("A"), QStringLiteral("a.cfg")}, {QStringLiteral("B"), QStringLiteral("b.cfg")}});
    NotificationCriteriaObjectPtr const second = object(false, true);
    second->addElement(LEVEL, {QStringLiteral("7"), eComparatorEqual});
    second->addElement(MESSAGE, {QStringLiteral("full"), eComparatorEqual});
    NotificationCriteriaObjectPtr const third = object(true, true);
    EXPECT_TRUE(model.addItems({first, second, third}));
    EXPECT_EQ(inserted.count(), 1);
    ASSERT_EQ(model.rowCount(), 3);

    auto text = [&](int row, int column) { return model.index(row, column).data().toString(); };
    struct Cell {
        int row;
        int column;
        char const* text;
    };
    // Each cell follows its field's type. 42 is padded to nine digits, 1700000000 seconds becomes
    // 14 Nov 2023 22:13:20, and the source loses its "@0001". "Equal" reads as "contains" for the
    // message text, and the level column has no text because it shows an icon instead.
    Cell const cells[] = {
        {0, 0, "Yes"}, {0, 1, "No"}, {0, 2, "A; B"}, {0, 3, "equals '000000042'"},
        // TZ is UTC and the locale C: the short date and the text time.
        {0, 4, "is after '14 Nov 2023 22:13:20'"}, {0, 5, "is 'alpha'"}, {0, 6, "does not equal 'Disk'"}, {0, 7, ""},
        {0, 8, ""}, {1, 0, "No"}, {1, 1, "Yes"}, {1, 2, ""}, {1, 7, ""}, {1, 8, "contains 'full'"}, {2, 3, ""}};
    for (Cell const& cell : cells)
        EXPECT_EQ(text(cell.row, cell.column), QString::fromUtf8(cell.text)) << cell.row << "," << cell.column;
    // The two yes/no columns also give their state as a number, 1 for "Yes" and 0 for "No". The
    // methods column has no such value.
    EXPECT_EQ(model.index(0, 0).data(NotificationCriteriaModel::FLAG_ROLE), QVariant(1u));
    EXPECT_EQ(model.index(0, 1).data(NotificationCriteriaModel::FLAG_ROLE), QVariant(0u));
    EXPECT_FALSE(model.index(0, 2).data(NotificationCriteriaModel::FLAG_ROLE).isValid());
    EXPECT_FALSE(model.index(0, 3).data(Qt::DecorationRole).isValid());

    QIcon const error(imagesPath() + QStringLiteral("/LV_Error.png"));
    QIcon const level4 = qvariant_cast<QIcon>(model.index(0, 7).data(Qt::DecorationRole));
    ASSERT_FALSE(level4.isNull());
    // The icons are loaded separately, so their pixels are compared rather than their identity.
    EXPECT_EQ(level4.pixmap(16).toImage(), error.pixmap(16).toImage());
    // Level 7 has no icon, and neither has a condition without a level criterion. Both must give a
    // null icon and not some default.
    EXPECT_TRUE(qvariant_cast<QIcon>(model.index(1, 7).data(Qt::DecorationRole)).isNull());
    EXPECT_TRUE(qvariant_cast<QIcon>(model.index(2, 7).data(Qt::DecorationRole)).isNull());
    EXPECT_FALSE(model.flags(model.index(0, 0)) & Qt::ItemIsEditable);

    model.swapCriteria(1, 0);
    EXPECT_EQ(model.criteriaAt(0), second);
    EXPECT_EQ(model.criteriaAt(1), first);
    // With three rows the valid ones are 0 to 2, so 3 and -1 must leave the table as it is.
    model.removeCriteria(3);
    model.removeCriteria(-1);
    EXPECT_EQ(model.rowCount(), 3);
    model.removeCriteria(2);
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_FALSE(model.index(2, 0).isValid());
}

TEST_F(NotificationTest, DataSizeShowsOnlyTheSizeAndLaterCriterionOnAFieldWins)
{
    QTemporaryDir dir;
    // A field file with a single displayable field, whose column is therefore 3, right after the
    // fixed ones.
    XmlList field = emptyList();
    field.set(QStringLiteral("MdsFieldId"), 30, XmlList::eSetModify);
    field.set(QStringLiteral("LuceneFieldName"), QStringLiteral("Bytes"), XmlList::eSetModify);
    field.set(QStringLiteral("DataType"), 6, XmlList::eSetModify);
    field.set(QStringLiteral("DisplayName"), QStringLiteral("Bytes"), XmlList::eSetModify);
    field.set(QStringLiteral("IsDisplayable"), true, XmlList::eSetModify);
    XmlList file = emptyList();
    file.set(QStringLiteral("MdsField"), field, XmlList::eSetCreate);
    writeFile(dir.filePath(QStringLiteral("f.cfg")), file.toBinary());
    LogFieldDataPtr const fields(new LogFieldData(dir.filePath(QStringLiteral("f.cfg"))));
    NotificationCriteriaModel model(fields);
    NotificationCriteriaObjectPtr const object(
        new NotificationCriteriaObject(QMap<int, NotificationCriterion>(), true, false));
    object->addElement(30, {QStringLiteral("1"), eComparatorLess});
    // A condition holds one criterion per field, so this one replaces the "less" criterion above.
    // The cell shows the size alone, without the words for the comparator.
    object->addElement(30, {QStringLiteral("2048"), eComparatorGreater});
    model.addItems({object});
    EXPECT_EQ(model.index(0, 3).data().toString(), Quarn::ConvertableDataSize::normalised(2048));
    EXPECT_EQ(object->element(30).miComparator, eComparatorGreater);
    // A field without a criterion gives a default one, with comparator 0 and an empty value, and
    // no error.
    EXPECT_EQ(object->element(99).miComparator, 0);
    object->clearElements();
    EXPECT_TRUE(object->element(30).msValue.isEmpty());
}

// --- the condition dialog --------------------------------------------------

TEST_F(NotificationTest, FreshDialogAndMatchBehaviour)
{
    // With true as last argument the dialog hands its condition on through editedCriteriaXml; with
    // false, as in the saving tests below, it writes the file itself.
    AddNotification dialog(fieldsFile(), nullptr, true);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Add Notification Condition"));
    EXPECT_TRUE(dialog.notifyButton()->isChecked());
    EXPECT_FALSE(dialog.ignoreFurtherBox()->isChecked());
    EXPECT_TRUE(dialog.ignoreFurtherBox()->isEnabled());
    QStringList boxes;
    // Puts label, checked state and object name into one string, so a single comparison covers
    // order and defaults. E-mail has "+" because its definition sets Default.
    for (QCheckBox* box : dialog.methodBoxes())
        boxes << box->text() + (box->isChecked() ? QStringLiteral("+") : QStringLiteral("-")) + box->objectName();
    // Sorted by file name; the nameless file offers nothing.
    EXPECT_EQ(boxes, (QStringList{"E-mail+E055mail", "Test Method-Test032Method"}));

    // Ignoring implies ignoring further matches, so that box is ticked and locked, and the methods
    // are greyed out. Going back to notify unlocks both but leaves the tick.
    dialog.ignoreButton()->click();
    EXPECT_TRUE(dialog.ignoreFurtherBox()->isChecked());
    EXPECT_FALSE(dialog.ignoreFurtherBox()->isEnabled());
    EXPECT_FALSE(dialog.methodsBox()->isEnabled());
    dialog.notifyButton()->click();
    EXPECT_TRUE(dialog.ignoreFurtherBox()->isChecked());
    EXPECT_TRUE(dialog.ignoreFurtherBox()->isEnabled());
    EXPECT_TRUE(dialog.methodsBox()->isEnabled());

    dialog.setEditMode(true);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Edit Notification Condition"));
    EXPECT_EQ(dialog.addButton()->text(), QStringLiteral("Save"));
    // Boxes are matched by method name: "Test Method" is ticked although its file name differs.
    // "Gone" has no box and is dropped, and E-mail loses its default tick because it isn't in the
    // list.
    dialog.setMethods({{QStringLiteral("Test Method"), QStringLiteral("other.cfg")}, {QStringLiteral("Gone"), {}}});
    EXPECT_FALSE(dialog.methodBoxes()[0]->isChecked());
    EXPECT_TRUE(dialog.methodBoxes()[1]->isChecked());
}

TEST_F(NotificationTest, FirstIncompleteRowRefusesLaterOnesAreLeftOut)
{
    AddNotification dialog(fieldsFile(), nullptr, true);
    QSignalSpy emitted(&dialog, &AddNotification::editedCriteriaXml);
    // The one blank row is the first row, so the dialog refuses: it shows the box, emits nothing
    // and stays without a result.
    EXPECT_EQ(boxesDuring([&] { dialog.addButton()->click(); }),
              QStringList{QStringLiteral("Error: There is an invalid field")});
    EXPECT_EQ(emitted.count(), 0);
    EXPECT_EQ(dialog.result(), 0);

    QueryBuilderWidget* const builder = dialog.queryBuilder();
    setRow(builder, 0, CATEGORY, eComparatorEqual, QStringLiteral("a;b"));
    // An empty value makes row 1 incomplete. Since row 0 is complete the dialog accepts, leaving
    // this row out and still writing row 2.
    setRow(builder, 1, MESSAGE, eComparatorEqual, QString());
    setRow(builder, 2, LEVEL, eComparatorEqual, QStringLiteral("2"));
    ASSERT_FALSE(builder->term(1)->isComplete());
    dialog.ignoreButton()->click();
    // Ticked while the group is disabled by the ignore choice, to show that the methods are still
    // written.
    dialog.methodBoxes()[1]->setChecked(true);
    dialog.addButton()->click();
    ASSERT_EQ(emitted.count(), 1);
    EXPECT_TRUE(emitted[0][1].toBool());
    XmlList const condition = qvariant_cast<XmlList>(emitted[0][0]);
    XmlList criteria;
    ASSERT_TRUE(condition.get(criteria, QStringLiteral("CriteriaList")));
    QStringList written;
    // Each criterion becomes item:name|value|data type|comparator, so the comparison also covers
    // the order of the rows and the absence of the incomplete Message row.
    for (Quarn::XmlListIterator it = criteria.first(); !it.isNull(); it.next()) {
        XmlList const one = it.getXmlList();
        unsigned int type = 0;
        unsigned int comparator = 0;
        one.get(type, QStringLiteral("CriteriaDataType"));
        one.get(comparator, QStringLiteral("CriteriaComparator"));
        written << it.name() + QLatin1Char(':') + text(one, QStringLiteral("CriteriaName")) + QLatin1Char('|') +
                       text(one, QStringLiteral("CriteriaValue")) + QLatin1Char('|') + QString::number(type) +
                       QLatin1Char('|') + QString::number(comparator);
    }
    // The text row keeps its ";" parts as typed.
    EXPECT_EQ(written, (QStringList{"Criteria:Category|a;b|1|1", "Criteria:Level|2|10|1"}));
    XmlList action;
    ASSERT_TRUE(condition.get(action, QStringLiteral("Action")));
    EXPECT_FALSE(flag(action, QStringLiteral("Notigy")));
    EXPECT_TRUE(flag(action, QStringLiteral("Ignore")));
    EXPECT_TRUE(flag(action, QStringLiteral("IgnoreFurther")));
    XmlList handlers;
    ASSERT_TRUE(condition.get(handlers, QStringLiteral("HandlerList")));
    QStringList methods;
    for (Quarn::XmlListIterator it = handlers.first(); !it.isNull(); it.next())
        methods << text(it.getXmlList(), QStringLiteral("HandlerName")) + QLatin1Char('=') +
                       text(it.getXmlList(), QStringLiteral("HandlerFileName"));
    // File order, whatever order they were checked in; a disabled box list
    // still carries its checked methods.
    EXPECT_EQ(methods, (QStringList{"E-mail=a-mail.cfg", "Test Method=b-test.cfg"}));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(NotificationTest, RowValuesAsTheyAreWritten)
{
    AddNotification dialog(fieldsFile(), nullptr, true);
    QueryBuilderWidget* const builder = dialog.queryBuilder();
    // Refills row 0 for each value, so every call after the first also switches a row already
    // filled for another field. The criterion is built directly from the row, without closing the
    // dialog.
    auto written = [&](int field, QueryComparatorE comparator, QVariant const& value) {
        setRow(builder, 0, field, comparator, value);
        XmlList const criterion = dialog.createCriterionXml(builder->term(0));
        return text(criterion, QStringLiteral("CriteriaValue"));
    };
    // The time is given in UTC, so the expected seconds don't depend on the time zone of the
    // machine.
    EXPECT_EQ(written(DATE, eComparatorGreater, QDateTime(QDate(2023, 11, 14), QTime(22, 13, 20), QTimeZone::utc())),
              QStringLiteral("1700000000"));
    EXPECT_EQ(written(SEQUENCE, eComparatorEqual, 42), QStringLiteral("42"));
    // The empty part between the two separators must survive, so the text can't be split at ";"
    // and joined again without its empty parts.
    EXPECT_EQ(written(MESSAGE, eComparatorEqual, QStringLiteral("x;;y")), QStringLiteral("x;;y"));
    EXPECT_EQ(written(LEVEL, eComparatorGreater, QStringLiteral("3")), QStringLiteral("3"));
}

TEST_F(NotificationTest, ValueNameWithSeveralDataIsWrittenAsItsFirst)
{
    QTemporaryDir dir;
    QueryTest::Field field;
    field.id = 50;
    field.name = QStringLiteral("Kind");
    field.dataType = eDataTypeValueList;
    // "Bad" stands for two data, 3 and 4, so choosing it gives the row two values while the
    // criterion has room for one.
    field.values = {{QStringLiteral("Good"), QStringLiteral("1")}, {QStringLiteral("Bad"), QStringLiteral("3")},
                    {QStringLiteral("Bad"), QStringLiteral("4")}};
    QString const path = QueryTest::writeFieldFile(dir, QStringLiteral("f.cfg"), {field});
    AddNotification dialog(path, nullptr, true);
    QueryTermWidget* const row = dialog.queryBuilder()->term(0);
    row->setField(50);
    row->setComparator(eComparatorEqual);
    auto* const combo = qobject_cast<QComboBox*>(row->valueWidget());
    ASSERT_NE(combo, nullptr);
    // If the name were missing, findText would give -1 and clear the choice; the size check below
    // would then stop the test.
    combo->setCurrentIndex(combo->findText(QStringLiteral("Bad")));
    QStringList const data = row->inputData().toStringList();
    ASSERT_EQ(data.size(), 2);
    XmlList const criterion = dialog.createCriterionXml(row);
    // Compared with the row's own first value rather than a fixed "3", so the test doesn't depend
    // on the order in which the row lists them.
    EXPECT_EQ(text(criterion, QStringLiteral("CriteriaValue")), data.first());
}

// --- the management dialog and the log keeper's handler ------------------

TEST_F(NotificationTest, ConditionWrittenByteExactAndFollowedByTheHandler)
{
    startStandIn();
    NotificationManagement management(fieldsFile(), nullptr);
    EXPECT_EQ(management.windowTitle(), QStringLiteral("Notification Management"));
    // SetUp removed this folder, so it is the dialog's constructor that made it.
    EXPECT_TRUE(QDir(notificationSavesPath()).exists());
    EXPECT_FALSE(management.button(QStringLiteral("Edit"))->isEnabled());
    addGoldenCondition(management);
    // Also catches an assertion that ended the helper early, before the rest of the test builds on
    // the condition.
    ASSERT_EQ(management.model()->rowCount(), 1);
    EXPECT_EQ(management.windowTitle(), QStringLiteral("Notification Management (Changed)"));
    EXPECT_EQ(management.model()->index(0, 5).data().toString(), QStringLiteral("is in group 'Servers'"));
    EXPECT_EQ(management.model()->index(0, 2).data().toString(), QStringLiteral("Test Method"));
    management.button(QStringLiteral("OK"))->click();
    EXPECT_EQ(management.result(), QDialog::Accepted);
    EXPECT_EQ(management.windowTitle(), QStringLiteral("Notification Management"));

    QByteArray const golden = readFile(SOURCE_DIR + QStringLiteral("/ui/tests/golden/notification.cfg"));
    ASSERT_FALSE(golden.isEmpty());
    // Compared as std::string so that a mismatch is printed as readable text.
    EXPECT_EQ(normalised(readFile(NotificationFile::path())).toStdString(), golden.toStdString());
    EXPECT_EQ(standInMessages(1), QStringList{QStringLiteral("LogKeeperChangeNotificationCriteria")});

    // Level 4 is greater than 3 and alpha is in Servers, so both criteria hold and the copier runs
    // once.
    QList<QStringList> const first = notify({record(QStringLiteral("10"), QStringLiteral("alpha@0001"),
                                                    QStringLiteral("Disk"), QStringLiteral("4"))});
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0], (QStringList{"SequenceNumber=10", "Source=alpha@0001", "Category=Disk", "Level=4",
                                     "Log=Disk full"}));
    // Each record misses for another reason: 11 has level 2, which is not above 3, and 12 comes
    // from a machine outside the group. 13 meets both criteria, so it is its category,
    // Notification, that must keep it from starting a run.
    EXPECT_TRUE(notify({record(QStringLiteral("11"), QStringLiteral("alpha@0001"), QStringLiteral("Disk"),
                               QStringLiteral("2")),
                        record(QStringLiteral("12"), QStringLiteral("other@0002"), QStringLiteral("Disk"),
                               QStringLiteral("4")),
                        record(QStringLiteral("13"), QStringLiteral("beta@0001"), QStringLiteral("Notification"),
                               QStringLiteral("4"))})
                    .isEmpty());

    // An ignoring condition that stops further matches, moved above.
    NotificationManagement again(fieldsFile(), nullptr);
    // A second dialog, so the condition shown here was read back from the saved file.
    ASSERT_EQ(again.model()->rowCount(), 1);
    again.button(QStringLiteral("Add"))->click();
    AddNotification* const ignoring = again.lastEditor();
    setRow(ignoring->queryBuilder(), 0, CATEGORY, eComparatorEqual, QStringLiteral("Disk"));
    ignoring->ignoreButton()->click();
    ignoring->addButton()->click();
    ASSERT_EQ(again.model()->rowCount(), 2);
    // Row selection and current index are both set, as a click on the row would do, before a
    // button that acts on the row is used.
    again.table()->selectRow(1);
    again.table()->setCurrentIndex(again.model()->index(1, 0));
    EXPECT_TRUE(again.button(QStringLiteral("Move Up"))->isEnabled());
    again.button(QStringLiteral("Move Up"))->click();
    EXPECT_EQ(again.model()->index(0, 0).data().toString(), QStringLiteral("No"));
    // The raw conditions are what gets written, so they must have moved along with the table row.
    EXPECT_FALSE(flag(sub(again.rawConditions()[0], QStringLiteral("Action")), QStringLiteral("Notigy")));
    again.button(QStringLiteral("OK"))->click();
    // Record 20 matches both conditions, but the ignoring one is now on top and stops the search,
    // so no program runs.
    EXPECT_TRUE(notify({record(QStringLiteral("20"), QStringLiteral("alpha@0001"), QStringLiteral("Disk"),
                               QStringLiteral("4"))})
                    .isEmpty());
    // The category Power passes the ignoring condition, so the record reaches the one below and
    // starts its program, which shows that the first condition is still in force.
    EXPECT_EQ(notify({record(QStringLiteral("21"), QStringLiteral("alpha@0001"), QStringLiteral("Power"),
                             QStringLiteral("4"))})
                  .size(),
              1);
    // Two in total: one reload for each of the two OK clicks.
    EXPECT_EQ(standInMessages(2).size(), 2);
}

TEST_F(NotificationTest, UnknownFieldsAndOtherItemNamesSurviveLoadAndSave)
{
    XmlList file = emptyList();
    for (char const* name : {"Definition", "Other"}) {
        XmlList condition = emptyList();
        XmlList criteria = emptyList();
        // One field the field file doesn't know and one field given twice. The table can show
        // neither in full, so they survive just if the raw condition is kept beside it.
        for (char const* field : {"NoSuchField", "Level", "Level"}) {
            XmlList criterion = emptyList();
            criterion.set(QStringLiteral("CriteriaName"), QString::fromLatin1(field), XmlList::eSetModify);
            criterion.set(QStringLiteral("CriteriaValue"), QString::fromLatin1(name), XmlList::eSetModify);
            criterion.set(QStringLiteral("CriteriaDataType"), 10u, XmlList::eSetModify);
            criterion.set(QStringLiteral("CriteriaComparator"), 1u, XmlList::eSetModify);
            criteria.set(QStringLiteral("Criteria"), criterion, XmlList::eSetCreate);
        }
        condition.set(QStringLiteral("CriteriaList"), criteria, XmlList::eSetModify);
        condition.set(QStringLiteral("Extra"), QStringLiteral("kept"), XmlList::eSetModify);
        // The two conditions carry different item names, and neither has an action or a handler
        // list, so loading has to cope with both missing.
        file.set(QString::fromLatin1(name), condition, XmlList::eSetCreate);
    }
    QDir().mkpath(notificationSavesPath());
    Quarn::Config config(NotificationFile::path(), QString());
    config.clear();
    for (Quarn::XmlListIterator it = file.first(); !it.isNull(); it.next())
        config.set(it.name(), it.getXmlList(), XmlList::eSetCreate);
    ASSERT_TRUE(config.save());
    // Taken before the dialog opens and with the time already fixed, so it can serve as the base
    // of the expected bytes.
    QByteArray const before = normalised(readFile(NotificationFile::path()));

    NotificationManagement management(fieldsFile(), nullptr);
    ASSERT_EQ(management.model()->rowCount(), 2);
    // Without an action item the condition counts as not notifying.
    EXPECT_EQ(management.model()->index(1, 0).data().toString(), QStringLiteral("No"));
    // Nothing was edited, yet OK writes the file again.
    management.button(QStringLiteral("OK"))->click();
    // Just the two item names and this number may change. The unknown field, the repeated Level
    // and the "Extra" item have to come back byte for byte.
    QByteArray expected = before;
    expected.replace("name=\"Definition\"", "name=\"Notification\"");
    expected.replace("name=\"Other\"", "name=\"Notification\"");
    expected.replace("number=\"1\"", "number=\"2\"");
    EXPECT_EQ(normalised(readFile(NotificationFile::path())).toStdString(), expected.toStdString());
}

TEST_F(NotificationTest, EditSavedAfterAnEarlierRowWasRemovedChangesItsOwnCondition)
{
    NotificationManagement management(fieldsFile(), nullptr);
    // Three conditions that differ in their category alone, so column 6 tells which one is in
    // which row.
    for (char const* category : {"One", "Two", "Three"}) {
        management.button(QStringLiteral("Add"))->click();
        AddNotification* const dialog = management.lastEditor();
        setRow(dialog->queryBuilder(), 0, CATEGORY, eComparatorEqual, QString::fromLatin1(category));
        dialog->addButton()->click();
    }
    ASSERT_EQ(management.model()->rowCount(), 3);
    management.table()->selectRow(1);
    management.table()->setCurrentIndex(management.model()->index(1, 0));
    // The editor stays open while the table behind it changes, which is what this test is about.
    management.button(QStringLiteral("Edit"))->click();
    AddNotification* const editor = management.lastEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->queryBuilder()->term(0)->inputData().toStringList(), QStringList{QStringLiteral("Two")});
    // Typed but not saved yet; the edit takes effect with the click on the editor's button after
    // the removal.
    setRow(editor->queryBuilder(), 0, CATEGORY, eComparatorEqual, QStringLiteral("Two edited"));

    management.table()->selectRow(0);
    management.table()->setCurrentIndex(management.model()->index(0, 0));
    // "Two" moves from row 1 to row 0 here, while its editor was opened for row 1.
    management.button(QStringLiteral("Remove"))->click();
    ASSERT_EQ(management.model()->rowCount(), 2);
    // Going by the old row number would overwrite "Three". The edit has to find its own condition
    // at row 0.
    editor->addButton()->click();

    QStringList shown;
    for (int row = 0; row < management.model()->rowCount(); ++row)
        shown << management.model()->index(row, 6).data().toString();
    EXPECT_EQ(shown, (QStringList{"equals 'Two edited'", "equals 'Three'"}));
    ASSERT_EQ(management.rawConditions().size(), 2);
    // The raw list must agree with the table, as it is the raw list that gets saved.
    EXPECT_EQ(text(sub(sub(management.rawConditions()[1], QStringLiteral("CriteriaList")), QStringLiteral("Criteria")),
                   QStringLiteral("CriteriaValue")),
              QStringLiteral("Three"));

    // An edit of a condition removed meanwhile comes back as a new one.
    management.table()->selectRow(1);
    management.table()->setCurrentIndex(management.model()->index(1, 0));
    management.button(QStringLiteral("Edit"))->click();
    AddNotification* const late = management.lastEditor();
    // Removes "Three" while its editor is open, so the save that follows has no row left to
    // change.
    management.button(QStringLiteral("Remove"))->click();
    late->addButton()->click();
    shown.clear();
    for (int row = 0; row < management.model()->rowCount(); ++row)
        shown << management.model()->index(row, 6).data().toString();
    // The same texts as before, but the last row is new: the table was down to one row, and saving
    // the late edit appended "Three" again.
    EXPECT_EQ(shown, (QStringList{"equals 'Two edited'", "equals 'Three'"}));
}

TEST_F(NotificationTest, FailedSaveKeepsTheDialogOpenAndSendsNothing)
{
    startStandIn();
    // The tests run as root, for whom a read-only folder still takes files: a
    // folder in the file's place stops the save as surely.
    QDir().mkpath(NotificationFile::path());
    NotificationManagement management(fieldsFile(), nullptr);
    // Shown for real, since a dialog that was never shown would be invisible anyway and the check
    // for an open dialog would prove nothing.
    management.show();
    management.button(QStringLiteral("Add"))->click();
    AddNotification* const dialog = management.lastEditor();
    setRow(dialog->queryBuilder(), 0, CATEGORY, eComparatorEqual, QStringLiteral("Disk"));
    dialog->addButton()->click();
    // The failure is told in a box and the dialog stays as it was: open, without a result and
    // still marked as changed, so the conditions aren't lost.
    EXPECT_EQ(boxesDuring([&] { management.button(QStringLiteral("OK"))->click(); }),
              QStringList{QStringLiteral("Error: Failed to save notification conditions")});
    EXPECT_TRUE(management.isVisible());
    EXPECT_EQ(management.result(), 0);
    EXPECT_TRUE(management.isChanged());
    EXPECT_EQ(management.windowTitle(), QStringLiteral("Notification Management (Changed)"));

    // The saving mode of the condition dialog alike.
    AddNotification saving(fieldsFile(), nullptr, false);
    saving.show();
    setRow(saving.queryBuilder(), 0, CATEGORY, eComparatorEqual, QStringLiteral("Disk"));
    EXPECT_EQ(boxesDuring([&] { saving.addButton()->click(); }),
              QStringList{QStringLiteral("Error: Failed to save notification conditions")});
    EXPECT_TRUE(saving.isVisible());
    // Covers both failed saves at once. The log keeper must not be told to reload a file that
    // wasn't written; the lines received are printed if it was.
    EXPECT_EQ(standInMessages(), QStringList()) << mStandInLines.join(QLatin1Char('\n')).toStdString();
}

TEST_F(NotificationTest, SavingModeAppendsToTheFileAndTellsTheLogKeeper)
{
    startStandIn();
    // SetUp removed the folder and no management dialog has been opened yet to create it, so the
    // test makes it.
    QDir().mkpath(notificationSavesPath());
    for (char const* category : {"First", "Second"}) {
        // A new dialog for each condition, so the second knows the first just from the file and
        // has to add to it rather than replace it.
        AddNotification saving(fieldsFile(), nullptr, false);
        setRow(saving.queryBuilder(), 0, CATEGORY, eComparatorEqual, QString::fromLatin1(category));
        saving.addButton()->click();
        EXPECT_EQ(saving.result(), QDialog::Accepted);
    }
    NotificationManagement management(fieldsFile(), nullptr);
    ASSERT_EQ(management.model()->rowCount(), 2);
    EXPECT_EQ(management.model()->index(1, 6).data().toString(), QStringLiteral("equals 'Second'"));
    // Each dialog announces its own save, so two reloads are expected.
    EXPECT_EQ(standInMessages(2).size(), 2);
}

TEST_F(NotificationTest, CloseWritesNothingAndAnEmptyListIsStillSavedAndAnnounced)
{
    startStandIn();
    {
        // The block ends the first dialog before the second is opened, so the second can't take
        // anything over from it except by way of the file.
        NotificationManagement management(fieldsFile(), nullptr);
        management.show();
        management.button(QStringLiteral("Add"))->click();
        AddNotification* const dialog = management.lastEditor();
        setRow(dialog->queryBuilder(), 0, CATEGORY, eComparatorEqual, QStringLiteral("Disk"));
        dialog->addButton()->click();
        // Makes sure there is an unsaved condition to lose; otherwise the missing file below would
        // say nothing about Cancel.
        ASSERT_EQ(management.model()->rowCount(), 1);
        management.button(QStringLiteral("Cancel"))->click();
        EXPECT_FALSE(management.isVisible());
    }
    // SetUp cleared the saves folder, so a file here could only come from the cancelled dialog.
    EXPECT_FALSE(QFile::exists(NotificationFile::path()));
    EXPECT_TRUE(standInMessages().isEmpty());

    // Without a file the dialog starts with an empty table and no error.
    NotificationManagement management(fieldsFile(), nullptr);
    EXPECT_EQ(management.model()->rowCount(), 0);
    management.button(QStringLiteral("OK"))->click();
    Quarn::Config const saved(NotificationFile::path(), QString());
    // Valid but without a first item: the file was written and holds no conditions, which is
    // different from a file that is missing.
    EXPECT_TRUE(saved.isValid());
    EXPECT_TRUE(saved.first().isNull());
    // One reload, from the OK click. The cancelled dialog before it added none.
    EXPECT_EQ(standInMessages(1), QStringList{QStringLiteral("LogKeeperChangeNotificationCriteria")});
}
