// The attribute panel and its value exchange: forms built from Designer
// files, values read back into UiValues elements and written into widgets
// again, previews, change reports, the title field and the schedule combo.

#include "ui/attributearea.h"

#include "ui/tests/consoletest.h"
#include "ui/tests/graphtesthelpers.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "baselibrary/tests/tracetesthelpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

using namespace GraphTest;

void prepareConsoleTests()
{
    // Static, so that the directory outlives this call and serves the whole test run; it is
    // removed when the program ends.
    static QTemporaryDir home;
    qputenv("QUARN_HOME", home.path().toUtf8());
    qputenv("QUARN_REGISTRY", (home.path() + QStringLiteral("/registry.cfg")).toUtf8());
    // The console's installed files, as the build made them.
    QDir().mkpath(home.path() + QStringLiteral("/resources"));
    // The build's files are linked, not copied. The link's parent directory has to exist first,
    // since QFile::link does not make it.
    QFile::link(QStringLiteral(QUARN_GUI_BUILD_DIR), home.path() + QStringLiteral("/resources/gui"));
    Quarn::FixedPath::initialize();
}

namespace {

QString const FORMS = QStringLiteral(QUARN_SOURCE_DIR "/ui/tests/forms");

// The panel with its protected slots open to the tests.
class Panel : public AttributeArea {
public:
    // Records what the panel signals, so that a test can check both the content and the number of
    // reports.
    Panel()
    {
        connect(this, &AttributeArea::attributes, this, [this](QDomElement values, QString caller) {
            // Turned into text at once: a QDomElement is only a handle to a shared node, and a
            // later change to that node would alter what was recorded.
            mtEmitted.push_back(tree(values));
            msCaller = caller;
        });
        connect(this, &AttributeArea::attributesChanged, this, [this] { ++miChanges; });
        connect(this, &AttributeArea::titleChanged, this, [this](QString title) { mtTitles.append(title); });
        connect(this, &AttributeArea::launchScheduleManager, this, [this](QString name) { mtSchedules.append(name); });
    }
    using AttributeArea::finishedEditingLabel;
    using AttributeArea::getAttributes;
    using AttributeArea::loadSchedule;
    using AttributeArea::savedChanges;
    using AttributeArea::scheduleButtonClicked;
    using AttributeArea::selectSchedule;

    // The first descendant with this object name and class, or null, which tests either check or
    // rule out by the form they loaded.
    template <class W> W* widget(char const* name) { return findChild<W*>(QLatin1String(name)); }

    // One entry for each attributes signal, so an empty vector proves that the panel did not
    // answer at all, unlike an answer without values.
    std::vector<std::string> mtEmitted;
    QString msCaller;
    int miChanges = 0;
    QStringList mtTitles;
    QStringList mtSchedules;
};

// The document belongs to the caller, so that the returned element keeps its tree after this call.
// `values` is pasted in as markup and must be well-formed; left out, the screen has no stored
// values.
QDomElement detailsScreen(QDomDocument& document, QString const& file, QByteArray const& values = {})
{
    document = parse("<DetailsScreen filename=\"" + file.toUtf8() + "\">" + values + "</DetailsScreen>");
    return document.documentElement();
}

// The values of a widget tree, as the panel records them.
std::string collected(QWidget* root)
{
    // A bare area without any loaded page is enough here, since the widget tree and the target
    // element are both passed in.
    AttributeArea area;
    QDomDocument document;
    QDomElement page = document.createElement(QStringLiteral("Page"));
    area.collectUiValues(root, page);
    return tree(page);
}

void setValues(QWidget* root, QByteArray const& page)
{
    AttributeArea area;
    QDomDocument const document = parse(page);
    area.setUiValues(root, document.documentElement(), false);
}

// Puts empty schedule files into the saves folder for the length of one test. The schedule combo
// takes its entries from the file names, so no content is needed.
class ScheduleFiles {
public:
    explicit ScheduleFiles(QStringList const& names)
    {
        Quarn::FixedPath::reset();
        EXPECT_TRUE(Quarn::FixedPath::initialize());
        QDir().mkpath(Quarn::FixedPath::uiSaves());
        for (QString const& name : names) {
            QFile file(Quarn::FixedPath::uiSaves() + QLatin1Char('/') + name);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            mtPaths.append(file.fileName());
        }
    }
    // Removes the files again, since the home directory is shared by the tests of this program and
    // ScheduleCombo first expects a list without schedules.
    ~ScheduleFiles()
    {
        for (QString const& path : mtPaths)
            QFile::remove(path);
    }

private:
    QStringList mtPaths;
};

} // namespace

// -- the value exchange --------------------------------------------------------------------

TEST(AttributeValues, EveryClassInItsOrder)
{
    // The widgets are laid out in another order than the one expected below, so the test shows
    // that values are grouped by class: the check box comes first here and near the end there.
    QWidget root;
    auto* const layout = new QVBoxLayout(&root);
    auto* const box = new QCheckBox;
    box->setObjectName(QStringLiteral("partly"));
    box->setTristate(true);
    // The record knows only two states: a partly checked box is written as "Checked".
    box->setCheckState(Qt::PartiallyChecked);
    layout->addWidget(box);
    auto* const list = new QListWidget;
    list->setObjectName(QStringLiteral("rows"));
    list->addItems({QStringLiteral("a"), QStringLiteral("b")});
    layout->addWidget(list);
    // A list without rows must still leave its element, so that an emptied list differs from one
    // that was not recorded.
    auto* const empty = new QListWidget;
    empty->setObjectName(QStringLiteral("none"));
    layout->addWidget(empty);
    auto* const combo = new QComboBox;
    combo->setObjectName(QStringLiteral("pick"));
    combo->addItems({QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z")});
    // The item's data under this role is recorded as the "filename" attribute next to text and
    // index; the schedule combo keeps its file there too.
    combo->setItemData(2, QStringLiteral("z.sch"), Qt::UserRole + 1);
    combo->setCurrentIndex(2);
    layout->addWidget(combo);
    // A combo without items has index -1 and no text, and is recorded with neither "value" nor
    // "index".
    auto* const unset = new QComboBox;
    unset->setObjectName(QStringLiteral("unset"));
    layout->addWidget(unset);
    // From 1970 to this day there are 14610 days; times 86400 seconds that is the expected
    // 1262304000.
    auto* const when = new QDateTimeEdit(QDateTime(QDate(2010, 1, 1), QTime(0, 0), Qt::UTC));
    when->setObjectName(QStringLiteral("when"));
    layout->addWidget(when);
    auto* const spin = new QSpinBox;
    spin->setObjectName(QStringLiteral("count"));
    spin->setValue(7);
    layout->addWidget(spin);
    auto* const slider = new QSlider;
    slider->setObjectName(QStringLiteral("level"));
    slider->setValue(3);
    layout->addWidget(slider);
    auto* const text = new QTextEdit;
    text->setObjectName(QStringLiteral("notes"));
    text->setPlainText(QStringLiteral("one\ntwo"));
    layout->addWidget(text);
    auto* const edit = new QLineEdit;
    edit->setObjectName(QStringLiteral("title"));
    layout->addWidget(edit);
    // The object name becomes the element's tag, so a widget without a name cannot be recorded and
    // must be missing from the result.
    auto* const unnamed = new QLineEdit(QStringLiteral("not recorded"));
    layout->addWidget(unnamed);
    auto* const radio = new QRadioButton;
    radio->setObjectName(QStringLiteral("sync"));
    layout->addWidget(radio);

    // The date edit and the spin box each contain a QLineEdit that Qt names qt_spinbox_lineedit.
    // These come first, with the other line edits, so the spin box's 7 appears twice. The date's
    // text is read from the widget because its format depends on the locale. An empty text leaves
    // "value" out, as for "title".
    EXPECT_EQ(collected(&root), tree(QByteArray("<Page>"
                                                "<qt_spinbox_lineedit type=\"QLineEdit\" value=\"" +
                                                when->findChild<QLineEdit*>()->text().toUtf8() +
                                                "\"/>"
                                                "<qt_spinbox_lineedit type=\"QLineEdit\" value=\"7\"/>"
                                                "<title type=\"QLineEdit\"/>"
                                                "<notes type=\"QTextEdit\" value=\"one&#10;two\"/>"
                                                "<count type=\"QSpinBox\" value=\"7\"/>"
                                                "<level type=\"QSlider\" value=\"3\"/>"
                                                "<when type=\"QDateTimeEdit\" value=\"1262304000\"/>"
                                                "<pick type=\"QComboBox\" value=\"z\" index=\"2\" filename=\"z.sch\"/>"
                                                "<unset type=\"QComboBox\"/>"
                                                "<partly type=\"QCheckBox\" value=\"Checked\"/>"
                                                "<sync type=\"QRadioButton\" value=\"Unchecked\"/>"
                                                "<rows type=\"List\"><Item value=\"a\"/><Item value=\"b\"/></rows>"
                                                "<none type=\"List\"/>"
                                                "</Page>")));
}

TEST(AttributeValues, ReadingBackTable)
{
    struct Case {
        char const* mpcName;
        QByteArray mtPage;
        std::function<void(QWidget&)> mtCheck;
    };
    // The combo starts at "y", index 1. "z" with index 0 ends at 2, so the text decides and not
    // the stored index, except that -1 clears the choice. "Z" clears it too, since the match is
    // case-sensitive. Starting values differ from the expected ones wherever a case has to prove a
    // change.
    std::vector<Case> const cases = {
        {"an empty line edit empties the edit", "<P><title type=\"QLineEdit\"/></P>",
         [](QWidget& root) { EXPECT_EQ(root.findChild<QLineEdit*>("title")->text(), QString()); }},
        {"list rows are appended", "<P><rows type=\"List\"><Item value=\"a\"/><Item value=\"b\"/></rows></P>",
         [](QWidget& root) {
             // The form already holds "x", so two stored rows make three: rows are added behind
             // the existing ones, not put in their place.
             auto* const list = root.findChild<QListWidget*>("rows");
             ASSERT_EQ(list->count(), 3);
             EXPECT_EQ(list->item(0)->text(), QStringLiteral("x"));
             EXPECT_EQ(list->item(2)->text(), QStringLiteral("b"));
         }},
        {"a combo picks the item of that text", "<P><pick type=\"QComboBox\" value=\"z\" index=\"0\"/></P>",
         [](QWidget& root) { EXPECT_EQ(root.findChild<QComboBox*>("pick")->currentIndex(), 2); }},
        {"index -1 clears the combo", "<P><pick type=\"QComboBox\" value=\"z\" index=\"-1\"/></P>",
         [](QWidget& root) { EXPECT_EQ(root.findChild<QComboBox*>("pick")->currentIndex(), -1); }},
        {"a text no item has clears the combo", "<P><pick type=\"QComboBox\" value=\"Z\"/></P>",
         [](QWidget& root) { EXPECT_EQ(root.findChild<QComboBox*>("pick")->currentIndex(), -1); }},
        {"anything but Unchecked checks", "<P><box type=\"QCheckBox\" value=\"yes\"/></P>",
         [](QWidget& root) { EXPECT_EQ(root.findChild<QCheckBox*>("box")->checkState(), Qt::Checked); }},
        {"Unchecked unchecks", "<P><box type=\"QCheckBox\" value=\"Unchecked\"/></P>",
         [](QWidget& root) { EXPECT_EQ(root.findChild<QCheckBox*>("box")->checkState(), Qt::Unchecked); }},
        {"inner line edits are skipped",
         "<P><qt_spinbox_lineedit type=\"QLineEdit\" value=\"99\"/><qt_spinbox_lineedit type=\"QLineEdit\" "
         "value=\"98\"/></P>",
         [](QWidget& root) { EXPECT_EQ(root.findChild<QSpinBox*>("count")->value(), 5); }},
        {"seconds since 1970 as a local time", "<P><when type=\"QDateTimeEdit\" value=\"1262304000\"/></P>",
         [](QWidget& root) {
             // Compared as seconds since 1970, so that the result does not depend on the time zone
             // of the machine.
             EXPECT_EQ(root.findChild<QDateTimeEdit*>("when")->dateTime().toSecsSinceEpoch(), 1262304000);
         }},
        {"not a number reads as 0",
         "<P><count type=\"QSpinBox\" value=\"many\"/><level type=\"QSlider\" value=\"x\"/></P>",
         [](QWidget& root) {
             // The widgets start at 5 and 4, so 0 shows that the unreadable text was really
             // written as a number and not skipped.
             EXPECT_EQ(root.findChild<QSpinBox*>("count")->value(), 0);
             EXPECT_EQ(root.findChild<QSlider*>("level")->value(), 0);
         }},
        {"two elements of one name fill the first widget",
         "<P><twin type=\"QLineEdit\" value=\"one\"/><twin type=\"QLineEdit\" value=\"two\"/></P>",
         [](QWidget& root) {
             // Both elements go to the first widget of the name, "two" over "one", and the second
             // widget keeps its text. Widgets that share a name therefore cannot be told apart
             // when values are read back.
             QList<QLineEdit*> const twins = root.findChildren<QLineEdit*>("twin");
             ASSERT_EQ(twins.size(), 2);
             EXPECT_EQ(twins.at(0)->text(), QStringLiteral("two"));
             EXPECT_EQ(twins.at(1)->text(), QStringLiteral("kept"));
         }},
        {"an element of another class changes nothing",
         "<P><pick type=\"QLineEdit\" value=\"x\"/><title type=\"Unknown\" value=\"y\"/>text</P>",
         [](QWidget& root) {
             // The element's type takes part in the search: "pick" exists, but as a combo, so a
             // QLineEdit element of that name finds nothing. The unknown type and the loose text
             // node are passed over as well.
             EXPECT_EQ(root.findChild<QComboBox*>("pick")->currentIndex(), 1);
             EXPECT_EQ(root.findChild<QLineEdit*>("title")->text(), QStringLiteral("old"));
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpcName);
        // Each case gets a fresh form, so that no case sees the values another one wrote.
        QWidget root;
        auto* const layout = new QVBoxLayout(&root);
        // Adding to the layout also makes the widget a child of `root`, without which findChild
        // would not see it.
        auto const add = [&](QWidget* widget, char const* name) {
            widget->setObjectName(QLatin1String(name));
            layout->addWidget(widget);
        };
        add(new QLineEdit(QStringLiteral("old")), "title");
        auto* const list = new QListWidget;
        list->addItem(QStringLiteral("x"));
        add(list, "rows");
        auto* const combo = new QComboBox;
        combo->addItems({QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z")});
        combo->setCurrentIndex(1);
        add(combo, "pick");
        add(new QCheckBox, "box");
        auto* const spin = new QSpinBox;
        // Neither 99 nor 98, so the case of the inner line edits would show if one of them were
        // written into the spin box.
        spin->setValue(5);
        add(spin, "count");
        auto* const slider = new QSlider;
        slider->setValue(4);
        add(slider, "level");
        add(new QDateTimeEdit, "when");
        add(new QLineEdit, "twin");
        add(new QLineEdit(QStringLiteral("kept")), "twin");
        setValues(&root, c.mtPage);
        // A failed ASSERT inside the check returns from that lambda only; the remaining cases
        // still run.
        c.mtCheck(root);
    }
}

TEST(AttributeValues, HooksAndNullParents)
{
    AttributeArea area;
    // A null parent node: the call has to return without effect, and the test passes this step by
    // getting through it.
    QDomNode none;
    area.addUiValue(none, QStringLiteral("name"), QStringLiteral("v"), QStringLiteral("QLineEdit"), nullptr, -1, {});
    QDomDocument document;
    QDomNode page = document.createElement(QStringLiteral("Page"));
    // Without a name there is no tag to write, so nothing may be added to the page.
    area.addUiValue(page, QString(), QStringLiteral("v"), QStringLiteral("QLineEdit"), nullptr, -1, {});
    // Index 0 is a real index and is written, while -1, as in the next call, means none and leaves
    // the attribute out. The empty value is left out too.
    area.addUiValue(page, QStringLiteral("one"), QString(), QStringLiteral("QLineEdit"), nullptr, 0,
                    QStringLiteral("f"));
    // This form of the call adds the policy, the operation and its node id to the element; the
    // empty file name at the end leaves no attribute.
    area.addUiValueElement(page, QStringLiteral("box"), QStringLiteral("Checked"), {}, QStringLiteral("QCheckBox"), -1,
                           QStringLiteral("P"), QStringLiteral("Backup"), QStringLiteral("3"), {});
    EXPECT_EQ(tree(page), tree(QByteArray("<Page><one type=\"QLineEdit\" index=\"0\" filename=\"f\"/>"
                                          "<box type=\"QCheckBox\" value=\"Checked\" policyname=\"P\" "
                                          "operation=\"Backup\" operationnodeid=\"3\"/></Page>")));
}

// Forms of foreign destinations hold credentials: the trace names the
// widgets, never their values.
TEST(AttributeValues, TracesNoValueText)
{
    QTemporaryDir dir;
    QString const base = dir.filePath(QStringLiteral("trace"));
    {
        // The trace lives in its own block, so that its file is closed before it is read below.
        Quarn::Trace trace;
        ASSERT_TRUE(trace.file(base, 0, 0, Quarn::Trace::eTraceFileText));
        // The debug level, since the most detailed messages are the likeliest to name a value.
        Quarn::Trace::setLevel(TraceDebug, unsigned(Quarn::eTraceApplication));
        QWidget root;
        auto* const secret = new QLineEdit(QStringLiteral("s3cret-value"), &root);
        secret->setObjectName(QStringLiteral("authPasswordLineEdit"));
        // Makes sure that the value was really read; otherwise its absence from the trace would
        // prove nothing.
        EXPECT_NE(collected(&root).find("s3cret-value"), std::string::npos);
        setValues(&root, "<P><authPasswordLineEdit type=\"QLineEdit\" value=\"0ther-secret\"/></P>");
        EXPECT_EQ(secret->text(), QStringLiteral("0ther-secret"));
        // The level is set for the whole program and not for this trace object, so it is put back
        // for the tests that follow.
        Quarn::Trace::setLevel(TraceNormal, unsigned(Quarn::eTraceApplication));
    }
    QString const text = TraceTestHelpers::readLines(base + QStringLiteral(".tra")).join(QLatin1Char('\n'));
    // The widget's name has to be there: a trace that recorded nothing would pass the two checks
    // after it.
    EXPECT_TRUE(text.contains(QStringLiteral("authPasswordLineEdit"))) << qPrintable(text);
    EXPECT_FALSE(text.contains(QStringLiteral("s3cret"))) << qPrintable(text);
    EXPECT_FALSE(text.contains(QStringLiteral("0ther"))) << qPrintable(text);
}

// -- the panel -------------------------------------------------------------------------------

TEST(AttributePanel, OnePagePerNodeAndItsValues)
{
    Panel panel;
    QDomDocument first;
    QDomDocument second;
    // The tab title finds its stored page after the characters that a tag cannot or should not
    // carry are dropped: "Node: Main.1" reads from NodeMain1. The values under Other have the same
    // widget name but belong to another page and must not show up.
    panel.load(detailsScreen(first, FORMS + QStringLiteral("/everything.ui"),
                             "<UiValues><NodeMain1><titleLineEdit type=\"QLineEdit\" value=\"Finance\"/>"
                             "<retSpinBox type=\"QSpinBox\" value=\"30\"/>"
                             "<pathList type=\"List\"><Item value=\"/data\"/></pathList></NodeMain1>"
                             "<Other><titleLineEdit type=\"QLineEdit\" value=\"wrong\"/></Other></UiValues>"),
               QStringLiteral("Node: Main.1"));
    ASSERT_EQ(panel.count(), 1);
    EXPECT_EQ(panel.tabText(0), QStringLiteral("Node: Main.1"));
    EXPECT_EQ(panel.widget<QLineEdit>("titleLineEdit")->text(), QStringLiteral("Finance"));
    EXPECT_EQ(panel.widget<QSpinBox>("retSpinBox")->value(), 30);
    EXPECT_EQ(panel.minimumSizeHint(), QSize(300, 200));
    // A QPointer becomes null when its object is deleted, so it tells a deleted form from one that
    // was only taken off the tabs.
    QPointer<QWidget> const firstForm = panel.findChild<QWidget*>(QStringLiteral("DynamicWidget"));
    ASSERT_TRUE(firstForm);

    panel.load(detailsScreen(second, FORMS + QStringLiteral("/plain.ui")), QStringLiteral("Details"));
    EXPECT_EQ(panel.count(), 1);
    EXPECT_TRUE(firstForm.isNull()) << "the first node's page is gone";
    // The new page had no stored values; what is collected is the current state of the widgets,
    // here the text just typed.
    panel.widget<QLineEdit>("destinationPathLineEdit")->setText(QStringLiteral("/mirror"));
    panel.getAttributes(QStringLiteral("canvas"));
    ASSERT_EQ(panel.mtEmitted.size(), 1u);
    EXPECT_EQ(panel.msCaller, QStringLiteral("canvas"));
    EXPECT_EQ(panel.mtEmitted.back(),
              tree(QByteArray("<UiValues><Details><destinationPathLineEdit type=\"QLineEdit\" value=\"/mirror\"/>"
                              "</Details></UiValues>")));

    // A screen file that is not there: no page, and empty values.
    QDomDocument missing;
    panel.load(detailsScreen(missing, FORMS + QStringLiteral("/missing.ui")), QStringLiteral("Details"));
    EXPECT_EQ(panel.count(), 0);
    panel.getAttributes();
    // A load that yields no page still leaves the panel answering, with an empty element. Only a
    // preview keeps it silent.
    EXPECT_EQ(panel.mtEmitted.back(), tree(QByteArray("<UiValues/>")));
}

TEST(AttributePanel, PreviewsAnswerNothing)
{
    Panel panel;
    panel.loadPreview(FORMS + QStringLiteral("/plain.ui"));
    EXPECT_EQ(panel.count(), 1);
    EXPECT_EQ(panel.tabText(0), QStringLiteral("Preview"));
    // The form is only to be looked at, so it is disabled as a whole.
    EXPECT_FALSE(panel.widget<QWidget>("DynamicWidget")->isEnabled());
    panel.getAttributes();
    EXPECT_TRUE(panel.mtEmitted.empty());

    // The description becomes a second page behind the form. Two tabs and not three show that the
    // earlier preview was replaced.
    panel.loadPreview(FORMS + QStringLiteral("/plain.ui"), QStringLiteral("Copies every change."));
    ASSERT_EQ(panel.count(), 2);
    EXPECT_EQ(panel.tabText(1), QStringLiteral("Information"));
    // A form that cannot be loaded does not hold back the description, which then takes index 0.
    panel.loadPreview(FORMS + QStringLiteral("/missing.ui"), QStringLiteral("Copies every change."));
    ASSERT_EQ(panel.count(), 1);
    EXPECT_EQ(panel.tabText(0), QStringLiteral("Information"));
    panel.getAttributes();
    EXPECT_TRUE(panel.mtEmitted.empty());

    QDomDocument details;
    // Loading a real node ends the preview state, and the same request is answered again.
    panel.load(detailsScreen(details, FORMS + QStringLiteral("/plain.ui")), QStringLiteral("Details"));
    panel.getAttributes();
    EXPECT_EQ(panel.mtEmitted.size(), 1u);
}

TEST(AttributePanel, OneChangeReportPerSeriesAndTheTitle)
{
    Panel panel;
    QDomDocument details;
    panel.load(detailsScreen(details, FORMS + QStringLiteral("/everything.ui"),
                             "<UiValues><Main><titleLineEdit type=\"QLineEdit\" value=\"a\"/>"
                             "<snapshotCheckBox type=\"QCheckBox\" value=\"Unchecked\"/></Main></UiValues>"),
               QStringLiteral("Main"));
    auto* const title = panel.widget<QLineEdit>("titleLineEdit");
    // The first change is reported and the second, in the check box, is not: one report stands for
    // all changes until savedChanges. The count of 1 also shows that filling in the stored values
    // during load was not taken for a change.
    title->setText(QStringLiteral("b"));
    panel.widget<QCheckBox>("snapshotCheckBox")->setChecked(true);
    EXPECT_EQ(panel.miChanges, 1);
    // Starts a new series, so the next change is reported again.
    panel.savedChanges();
    title->setText(QStringLiteral("Finance box"));
    EXPECT_EQ(panel.miChanges, 2);
    // A widget without stored values is not tracked.
    panel.widget<QSpinBox>("retSpinBox")->setValue(9);
    panel.savedChanges();
    // Reports are possible again after savedChanges, so the unchanged count shows that this widget
    // is not watched. The step to 9 before it could not show that, as its series had already been
    // reported.
    panel.widget<QSpinBox>("retSpinBox")->setValue(10);
    EXPECT_EQ(panel.miChanges, 2);

    // setText does not send editingFinished, which Qt sends when the user leaves the field or
    // presses Return, so the test sends it itself.
    Q_EMIT title->editingFinished();
    EXPECT_EQ(panel.mtTitles, QStringList{QStringLiteral("Finance box")});
    QDomDocument plain;
    panel.load(detailsScreen(plain, FORMS + QStringLiteral("/plain.ui")), QStringLiteral("Main"));
    // On this form the slot has no title to report, so the list keeps its one entry.
    panel.finishedEditingLabel();
    EXPECT_EQ(panel.mtTitles.size(), 1);
}

TEST(AttributePanel, ReadOnlyPagesAreStillCollected)
{
    Panel panel;
    // Set before the load, so that the page is built under it.
    panel.setReadOnly(true);
    QDomDocument details;
    panel.load(detailsScreen(details, FORMS + QStringLiteral("/plain.ui"),
                             "<UiValues><Main><destinationPathLineEdit type=\"QLineEdit\" value=\"/m\"/></Main>"
                             "</UiValues>"),
               QStringLiteral("Main"));
    EXPECT_FALSE(panel.widget<QWidget>("DynamicWidget")->isEnabled());
    // Unlike a preview, which is disabled too, a read-only page answers with its values, so its
    // stored content is not lost when the values are collected.
    panel.getAttributes();
    ASSERT_EQ(panel.mtEmitted.size(), 1u);
    EXPECT_EQ(panel.mtEmitted.back(),
              tree(QByteArray("<UiValues><Main><destinationPathLineEdit type=\"QLineEdit\" value=\"/m\"/></Main>"
                              "</UiValues>")));
    // A widget shown from elsewhere is one more page.
    auto* const shown = new QWidget;
    auto* const description = new QLineEdit(shown);
    description->setObjectName(QStringLiteral("descriptionLineEdit"));
    QDomDocument stored = parse("<DetailsScreen><UiValues><Description><descriptionLineEdit type=\"QLineEdit\" "
                                "value=\"text\"/></Description></UiValues></DetailsScreen>");
    // Returns the index of the new page, 1 behind the loaded form, and fills it from the stored
    // element that bears its title.
    EXPECT_EQ(panel.displayWidget(shown, QStringLiteral("Description"), stored.documentElement()), 1);
    EXPECT_EQ(description->text(), QStringLiteral("text"));
    // Without a widget there is no page: -1 is returned and the count stays at two.
    EXPECT_EQ(panel.displayWidget(nullptr, QStringLiteral("None")), -1);
    EXPECT_EQ(panel.count(), 2);
}

TEST(AttributePanel, ScheduleCombo)
{
    Panel panel;
    QDomDocument details;
    panel.load(detailsScreen(details, FORMS + QStringLiteral("/everything.ui")), QStringLiteral("Main"));
    auto* const combo = panel.widget<QComboBox>("scheduleComboBox");
    ASSERT_NE(combo, nullptr);
    // No schedule file exists yet, so the list holds only its fixed first entry.
    EXPECT_EQ(combo->count(), 1);
    EXPECT_EQ(combo->currentText(), QStringLiteral("Anytime"));
    // The fixed entry is no schedule, so the request goes out with an empty name instead of
    // "Anytime".
    panel.scheduleButtonClicked();
    EXPECT_EQ(panel.mtSchedules, QStringList{QString()});

    // Made after the form was loaded, so the three entries below show that selectSchedule reads
    // the folder again. Nightly comes before Weekly although it was made second.
    ScheduleFiles const files({QStringLiteral("Weekly.sch"), QStringLiteral("Nightly.sch")});
    panel.selectSchedule(QStringLiteral("Weekly"));
    ASSERT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->itemText(1), QStringLiteral("Nightly"));
    EXPECT_EQ(combo->currentText(), QStringLiteral("Weekly"));
    EXPECT_EQ(combo->currentData(Qt::UserRole + 1).toString(), QStringLiteral("Weekly.sch"));
    // Filling the list again must keep the current choice.
    panel.loadSchedule();
    EXPECT_EQ(combo->currentText(), QStringLiteral("Weekly"));
    // Goes through the button itself, which shows that the form's button was connected to the slot
    // called directly above.
    panel.widget<QPushButton>("scheduleManagerButton")->click();
    EXPECT_EQ(panel.mtSchedules.back(), QStringLiteral("Weekly"));
    // No file has this name, so the choice falls back to the fixed entry and does not stay at
    // Weekly.
    panel.selectSchedule(QStringLiteral("Monthly"));
    EXPECT_EQ(combo->currentIndex(), 0);
    // The choice goes into the values with its file.
    panel.selectSchedule(QStringLiteral("Nightly"));
    panel.getAttributes();
    ASSERT_FALSE(panel.mtEmitted.empty());
    // Searches for a part of the text, because the form's other widgets are recorded as well. The
    // attributes stand in the order in which tree() writes them, and index 1 is Nightly's place
    // behind the fixed entry.
    EXPECT_NE(panel.mtEmitted.back().find("filename=\"Nightly.sch\" index=\"1\" type=\"QComboBox\" value=\"Nightly\""),
              std::string::npos)
        << panel.mtEmitted.back();
}
