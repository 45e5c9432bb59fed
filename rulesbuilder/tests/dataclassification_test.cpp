/*
 * Checks how a classification file, XML made of boxes with controls, becomes numbered data sets
 * holding ordered terms such as "+path=/x/". box() builds the XML of one box, the fixture's read()
 * wraps the boxes, writes them to a temporary folder and lets a new DataClassification read them,
 * and the tests compare the messages, the count and the terms. Boxes that box() cannot express are
 * spelled out as literal XML. read() has to come before terms() or a use of mClassification, and
 * each call replaces the result of the one before.
 */
#include "rulesbuilder/dataclassification.h"
#include "rulesbuilder/path.h"

#include "rulesbuildertest.h"

#include <QTextStream>

#include <initializer_list>
#include <utility>

using namespace RulesBuilderTest;

namespace {

using Control = std::pair<char const*, char const*>; // name, value (the widget class follows the name)

// Picks the class by the suffix of the control's name. dateTimeEdit ends in none of the listed
// suffixes and so reaches the last line, as a misspelled name would too.
QString widgetClass(QString const& name)
{
    if (name.endsWith(QStringLiteral("TextEdit")))
        return QStringLiteral("QTextEdit");
    if (name.endsWith(QStringLiteral("LineEdit")))
        return QStringLiteral("QLineEdit");
    if (name.endsWith(QStringLiteral("CheckBox")))
        return QStringLiteral("QCheckBox");
    if (name.endsWith(QStringLiteral("RadioButton")))
        return QStringLiteral("QRadioButton");
    if (name.endsWith(QStringLiteral("SpinBox")))
        return QStringLiteral("QSpinBox");
    if (name.endsWith(QStringLiteral("ComboBox")))
        return QStringLiteral("QComboBox");
    return QStringLiteral("QDateTimeEdit");
}

QString escaped(QString text)
{
    // The ampersand has to be replaced first, or the entities made by the later steps would be
    // escaped a second time. The line break needs its character reference because an XML parser
    // turns a raw one inside an attribute into a space, which would join the entries of a path
    // list into one.
    return text.replace('&', "&amp;").replace('"', "&quot;").replace('<', "&lt;").replace('\n', "&#10;");
}

// One box: its controls, each translated by "Process Widgets Value" with the
// parameter "path" or "filename" for the lists (excluding for the exclude
// lists) and nothing for the rest; links as (direction, id).
QString box(int id, std::initializer_list<Control> controls, std::initializer_list<std::pair<char const*, int>> links = {},
            char const* filterType = "filesystem")
{
    QString text = QStringLiteral("<Node name=\"box%1\"><Id value=\"%1\"/>").arg(id);
    // A link is written into this box only. To join two boxes a test gives both ends, "from" with
    // the other's id in one box and "to" in the other.
    for (auto const& link : links)
        text += QStringLiteral("<Connection direction=\"%1\" type=\"AND\" id=\"%2\"/>").arg(link.first).arg(link.second);
    text += QStringLiteral("<FilterType value=\"%1\"/>").arg(filterType);
    QString values, translations;
    for (Control const& control : controls) {
        QString const name = QString::fromLatin1(control.first);
        // One call with all three strings fills the places in a single pass, so a value that
        // itself contains something like %2 is not filled in again.
        values += QStringLiteral("<%1 type=\"%2\" value=\"%3\"/>")
                      .arg(name, widgetClass(name), escaped(QString::fromUtf8(control.second)));
        QString parameter;
        if (name.startsWith(QStringLiteral("path")))
            parameter = QStringLiteral("path");
        else if (name.startsWith(QStringLiteral("files")))
            parameter = QStringLiteral("filename");
        // Found anywhere in the name: pathExcludeTextEdit gives "True", pathIncludeTextEdit an
        // empty attribute.
        QString const exclude = name.contains(QStringLiteral("Exclude")) ? QStringLiteral("True") : QString();
        // These three hold only the number, unit or date that belongs to an age radio button. They
        // are written as values but get no translation of their own; the button's translation
        // stands for the whole filter.
        if (name != QStringLiteral("timeSpinBox") && name != QStringLiteral("unitsComboBox") &&
            name != QStringLiteral("dateTimeEdit"))
            translations += QStringLiteral("<%1 value=\"Process Widgets Value\" param=\"%2\" exclude=\"%3\"/>")
                                .arg(name, parameter, exclude);
    }
    text += QStringLiteral("<DetailsScreen><UiValues><Attributes>") + values +
            QStringLiteral("</Attributes></UiValues></DetailsScreen><CompilerInfo><UiTranslation>") + translations +
            QStringLiteral("</UiTranslation></CompilerInfo></Node>");
    return text;
}

// Gives each test its own folder and compiler. Several reads in one test share that compiler, so
// its error count adds up over them.
class DataClassificationTest : public ::testing::Test {
protected:
    // Without a temporary folder no box could be written, so the test ends here.
    void SetUp() override { ASSERT_TRUE(mDir.isValid()); }

    // Writes the boxes as "<name>.cls" and reads it; what it reported.
    QStringList read(QString const& boxes, char const* name = "test")
    {
        // The name shows up in the expected messages without its extension. Reading twice under
        // the same name overwrites the first file.
        QString const path = mDir.filePath(QString::fromLatin1(name) + QStringLiteral(".cls"));
        // A fatal assertion is not possible in a function that returns a value, so a failed write
        // is noted and the read still runs.
        EXPECT_TRUE(writeText(path, (QStringLiteral("<DataClassification>") + boxes +
                                     QStringLiteral("</DataClassification>"))
                                        .toUtf8()));
        mClassification = std::make_unique<DataClassification>(path, &mCompiler);
        // The count leaves through mCount because the return value is taken by the messages.
        return reported([&] { mCount = mClassification->read(); });
    }

    // Follows the pointer unchecked: call it only after read(), with a set number below mCount.
    QStringList terms(int set) const { return mClassification->dataSet(set).mtTerms; }

    QTemporaryDir mDir;
    // Declared before mClassification, which is given its address, so that it is destroyed after
    // it.
    Compiler mCompiler{1};
    std::unique_ptr<DataClassification> mClassification;
    // Starts at -1 to keep "nothing read yet" apart from a read that found no set.
    int mCount = -1;
};

} // namespace

// Boxes 1 and 2 are linked at both ends and merge into one set, which takes the id of the first;
// box 3 stands alone. Three boxes thus give two sets, with ids 1 and 3.
TEST_F(DataClassificationTest, AndLinkedBoxesFormOneDataSet)
{
    EXPECT_TRUE(read(box(1, {{"pathIncludeTextEdit", "/x"}}, {{"from", 2}}) + box(2, {{"pathIncludeTextEdit", "/y"}}, {{"to", 1}}) +
                     box(3, {{"pathIncludeTextEdit", "/z"}}))
                    .isEmpty());
    // Fatal, because the lines below ask for sets 0 and 1.
    ASSERT_EQ(mCount, 2);
    EXPECT_EQ(mClassification->dataSet(0).miId, 1);
    EXPECT_EQ(terms(0), QStringList({"+path=/x/", "+path=/y/"}));
    EXPECT_EQ(mClassification->dataSet(1).miId, 3);
    EXPECT_EQ(terms(1), QStringList({"+path=/z/"}));
    EXPECT_EQ(mClassification->filterType(), DataClassification::eFilterFileSystem);
}

TEST_F(DataClassificationTest, PathsStandFirstByDepthFileNamesAroundThem)
{
    // The list carries an empty line and spaces around C:\Data: the first must give no term, the
    // second must be trimmed. The deeper folder is entered first to show that the terms are
    // sorted.
    EXPECT_TRUE(read(box(1, {{"pathIncludeTextEdit", "C:\\Data\\Projects\n\n  C:\\Data  "},
                             {"filesExcludeTextEdit", "*.tmp"},
                             {"filesIncludeTextEdit", "*.doc"}}))
                    .isEmpty());
    // Included file names come before the paths and excluded ones after them, whatever order the
    // controls have in the box. Each folder gains a closing separator.
    EXPECT_EQ(terms(0),
              QStringList({"+filename=*.doc", "+path=C:\\Data\\", "+path=C:\\Data\\Projects\\", "-filename=*.tmp"}));
    EXPECT_EQ(mClassification->dataSet(0).miPathKind, ePathWindows);

    EXPECT_TRUE(read(box(1, {{"pathIncludeTextEdit", "/data/projects\n/data\n/srv"}})).isEmpty());
    // /data and /srv are one level deep and go before /data/projects, although that was entered
    // first.
    EXPECT_EQ(terms(0), QStringList({"+path=/data/", "+path=/srv/", "+path=/data/projects/"}));
    EXPECT_EQ(mClassification->dataSet(0).miPathKind, ePathLinux);
}

TEST_F(DataClassificationTest, FolderListsAreCheckedAgainstTheOperatingSystemAndEachOther)
{
    // The first entry makes this a Windows list, so /home/user is refused with an error while
    // C:\Data stays.
    EXPECT_EQ(lines(read(box(1, {{"pathIncludeTextEdit", "C:\\Data\n/home/user"}}))),
              QStringLiteral("Error 10101: Data classification 'test' contains a path item entry incorrect for the "
                             "selected OS"));
    EXPECT_EQ(terms(0), QStringList({"+path=C:\\Data\\"}));

    // Here the ticked system rules out the only path. The set ends up without terms, which adds
    // the warning about missing selections to the error.
    EXPECT_EQ(lines(read(box(1, {{"win7CheckBox", "Checked"}, {"pathIncludeTextEdit", "/srv"}}), "seven")),
              QStringLiteral("Error 10101: Data classification 'seven' contains a path item entry incorrect for the "
                             "selected OS\nWarning 10024: Policy 'seven' contains data set with no selections."));

    // Both systems ticked: the first path decides.
    EXPECT_TRUE(read(box(1, {{"linuxCheckBox", "Checked"}, {"win7CheckBox", "Checked"}, {"pathIncludeTextEdit", "/srv"}}),
                     "both")
                    .isEmpty());
    // With both boxes ticked /srv is accepted and settles the set as a Linux one.
    EXPECT_EQ(terms(0), QStringList({"+path=/srv/"}));
    EXPECT_EQ(mClassification->dataSet(0).osKind(), ePathLinux);

    // A variable path suits every choice and fixes no kind.
    for (char const* os : {"linuxCheckBox", "winXpCheckBox", "win2003CheckBox", "winVistaCheckBox", "win2008CheckBox"}) {
        // Names the ticked box when one of the rounds fails.
        SCOPED_TRACE(os);
        EXPECT_TRUE(read(box(1, {{os, "Checked"}, {"pathIncludeTextEdit", "$[QUARNDIR]/logs"}}), "variable").isEmpty());
        // A path that begins with a variable is kept as typed, without the closing separator that
        // other folders get.
        EXPECT_EQ(terms(0), QStringList({"+path=$[QUARNDIR]/logs"}));
        EXPECT_EQ(mClassification->dataSet(0).miPathKind, 0);
    }
}

TEST_F(DataClassificationTest, AgeFiltersBecomeSecondsAndMayNotRepeat)
{
    // 2 days are 2 * 86400 = 172800 seconds.
    EXPECT_TRUE(read(box(1, {{"lessThanRadioButton", "Checked"}, {"timeSpinBox", "2"}, {"unitsComboBox", "Day(s)"}})).isEmpty());
    EXPECT_EQ(terms(0), QStringList({"+inside=172800"}));
    EXPECT_TRUE(mClassification->dataSet(0).mbHasNewerThan);

    // With Year(s) as the unit the term is still written, with 0 seconds, and nothing is reported.
    EXPECT_TRUE(read(box(1, {{"moreThanRadioButton", "Checked"}, {"timeSpinBox", "2"}, {"unitsComboBox", "Year(s)"}})).isEmpty());
    EXPECT_EQ(terms(0), QStringList({"+outside=0"}));

    // A date without an offset counts as UTC. 14:00 at +02:00 is 12:00 UTC, which gives
    // 1719748800.
    EXPECT_TRUE(read(box(1, {{"sinceRadioButton", "Checked"}, {"dateTimeEdit", "2024-01-01T00:00:00"}}) +
                     box(2, {{"beforeRadioButton", "Checked"}, {"dateTimeEdit", "2024-06-30T14:00:00+02:00"}}))
                    .isEmpty());
    EXPECT_EQ(terms(0), QStringList({"+newer=1704067200"}));
    EXPECT_EQ(terms(1), QStringList({"+older=1719748800"}));

    // The boxes are linked and so form one set, which may hold one such filter. The first, 1 hour
    // or 3600 seconds, stays; the second is reported and left out.
    EXPECT_EQ(lines(read(box(1, {{"lessThanRadioButton", "Checked"}, {"timeSpinBox", "1"}, {"unitsComboBox", "Hour(s)"}},
                             {{"from", 2}}) +
                         box(2, {{"lessThanRadioButton", "Checked"}, {"timeSpinBox", "1"}, {"unitsComboBox", "Day(s)"}},
                             {{"to", 1}}))),
              QStringLiteral("Error 10016: Data set in classification 'test' contains two 'newer than' age filters"));
    EXPECT_EQ(terms(0), QStringList({"+inside=3600"}));

    // A radio button that is not set adds nothing.
    EXPECT_EQ(lines(read(box(1, {{"lessThanRadioButton", "Unchecked"}, {"pathIncludeTextEdit", "/x"}}))), QString());
    EXPECT_EQ(terms(0), QStringList({"+path=/x/"}));
}

TEST_F(DataClassificationTest, ConsoleDatesReadAsSecondsSince1970)
{
    struct Date {
        char const* mpcText;
        bool mbReads;
        // Compared only where mbReads is true.
        quint32 muiSeconds;
    };
    // The limits are those of an unsigned 32-bit count: 06:28:15 on 2106-02-07 is 4294967295, the
    // last second that fits, and one second later fails, as does the second before 1970. The first
    // three rows are the same moment written without a zone, as UTC and with an offset.
    Date const dates[] = {{"2024-01-01T00:00:00", true, 1704067200u},
                          {"2024-01-01T00:00:00Z", true, 1704067200u},
                          {"2024-01-01T02:00:00+02:00", true, 1704067200u},
                          {"1970-01-01T00:00:00", true, 0u},
                          {"2106-02-07T06:28:15", true, 4294967295u},
                          {"2106-02-07T06:28:16", false, 0u},
                          {"1969-12-31T23:59:59", false, 0u},
                          {"yesterday", false, 0u},
                          {"", false, 0u},
                          {"01/02/2024 10:00", false, 0u}};
    for (Date const& date : dates) {
        SCOPED_TRACE(date.mpcText);
        // 7 is the result of none of the rows, so a call that reports success without setting the
        // value is noticed.
        quint32 seconds = 7;
        EXPECT_EQ(DataClassification::dateSeconds(QString::fromLatin1(date.mpcText), seconds), date.mbReads);
        if (date.mbReads) {
            EXPECT_EQ(seconds, date.muiSeconds);
        }
    }
    // 3 * 604800 = 1814400. Text that is no number counts as 0.
    EXPECT_EQ(DataClassification::secondsOf(QStringLiteral("3"), QStringLiteral("Week(s)")), 1814400u);
    EXPECT_EQ(DataClassification::secondsOf(QStringLiteral("x"), QStringLiteral("Second(s)")), 0u);
    EXPECT_EQ(DataClassification::secondsOf(QStringLiteral("10"), QStringLiteral("Minute(s)")), 600u);
    // Beyond 32 bits a period stays the longest one, never a short one.
    EXPECT_EQ(DataClassification::secondsOf(QStringLiteral("4294967295"), QStringLiteral("Week(s)")), 4294967295u);
}

// An application term may not share a set with other terms. The breach is reported, but the terms
// are all kept, the application last.
TEST_F(DataClassificationTest, AnApplicationStandsAlone)
{
    // Written out because box() would give appLineEdit the translation "Process Widgets Value" and
    // no parameter. The character reference separates two paths.
    QString const application = QStringLiteral(
        "<Node><Id value=\"1\"/><DetailsScreen><UiValues><Attributes>"
        "<appLineEdit type=\"QLineEdit\" value=\"a.exe\"/><pathIncludeTextEdit type=\"QTextEdit\" value=\"/x&#10;/y\"/>"
        "</Attributes></UiValues></DetailsScreen><CompilerInfo><UiTranslation>"
        "<appLineEdit value=\"Use Widgets Value\" param=\"app\"/>"
        "<pathIncludeTextEdit value=\"Process Widgets Value\" param=\"path\"/>"
        "</UiTranslation></CompilerInfo></Node>");
    EXPECT_EQ(lines(read(application)),
              QStringLiteral("Error 10168: Data classification 'test' cannot contain any classifications 'and'ed with "
                             "an application"));
    EXPECT_EQ(terms(0), QStringList({"+path=/x/", "+path=/y/", "+app=a.exe"}));
    EXPECT_TRUE(mClassification->dataSet(0).mbHasApplication);
    // One error for the set, although two paths stand beside the application.
    EXPECT_EQ(mCompiler.errorCount(), 1u);
}

TEST_F(DataClassificationTest, FilterTypesMustAgreeAndOnlyFileSystemSetsNeedTerms)
{
    // The first box fixes the type. Two later boxes differ from it, yet one error is reported, and
    // all three sets are still counted.
    EXPECT_EQ(lines(read(box(1, {{"pathIncludeTextEdit", "/x"}}) + box(2, {{"pathIncludeTextEdit", "/y"}}, {}, "exchange") +
                         box(3, {{"pathIncludeTextEdit", "/z"}}, {}, "exchange"))),
              QStringLiteral("Error 10159: Data classification 'test' contains elements for incompatible filter types"));
    EXPECT_EQ(mCount, 3);
    EXPECT_EQ(mClassification->filterType(), DataClassification::eFilterFileSystem);

    // A ticked system is not a term, so this file system set counts as empty and draws the
    // warning. The same box as an exchange set below draws none.
    EXPECT_EQ(lines(read(box(1, {{"linuxCheckBox", "Checked"}}), "empty")),
              QStringLiteral("Warning 10024: Policy 'empty' contains data set with no selections."));
    EXPECT_EQ(mCount, 1);
    EXPECT_EQ(lines(read(box(1, {{"linuxCheckBox", "Checked"}}, {}, "exchange"), "mail")), QString());
    EXPECT_EQ(mClassification->filterType(), DataClassification::eFilterExchange);
}

TEST_F(DataClassificationTest, AFileThatDoesNotReadGivesNoDataSet)
{
    // Made directly, since the fixture's read() would first create the file.
    DataClassification missing(mDir.filePath(QStringLiteral("gone.cls")), &mCompiler);
    EXPECT_EQ(missing.crc(), 0xFFFFFFFFu);
    EXPECT_EQ(lines(reported([&] { EXPECT_EQ(missing.read(), 0); })),
              QStringLiteral("Warning 10025: Failed to read data classification 'gone'"));
    EXPECT_EQ(missing.filterType(), DataClassification::eFilterNone);
}

// Set 0 is a Windows set with two included folders, an excluded one and an excluded file name; set
// 1 ticks no system and has a Linux path.
TEST_F(DataClassificationTest, QueriesByDataSet)
{
    EXPECT_TRUE(read(box(1, {{"winXpCheckBox", "Checked"}, {"pathIncludeTextEdit", "C:\\x\nC:\\x\\y"},
                             {"pathExcludeTextEdit", "C:\\x\\tmp"}, {"filesExcludeTextEdit", "*.bak"}}) +
                     box(2, {{"pathIncludeTextEdit", "/srv"}, {"filesIncludeTextEdit", "*.txt"}}))
                    .isEmpty());
    // Set 0, tied to winXpCheckBox, tells 0x30 from 0x40 and refuses the arguments 3 and 0. Set 1
    // ticks no system and accepts both combinations asked of it, whatever its path looks like.
    EXPECT_TRUE(mClassification->appliesToOs(0, 1, 0x30));
    EXPECT_FALSE(mClassification->appliesToOs(0, 1, 0x40));
    EXPECT_FALSE(mClassification->appliesToOs(0, 3, 0));
    EXPECT_TRUE(mClassification->appliesToOs(1, 3, 0));
    EXPECT_TRUE(mClassification->appliesToOs(1, 1, 0x30));
    EXPECT_EQ(mClassification->dataSet(0).osKind(), ePathWindows);
    EXPECT_TRUE(mClassification->pathKindMatches(0, ePathWindows));
    EXPECT_FALSE(mClassification->pathKindMatches(0, ePathLinux));
    EXPECT_FALSE(mClassification->hasOtherTerms(0));

    // The three folders hold the places 0 to 2 and the file name 3. A parameter that the set does
    // not use gives -1.
    EXPECT_EQ(mClassification->findTerm(0, QStringLiteral("path"), 0), 0);
    EXPECT_EQ(mClassification->findTerm(0, QStringLiteral("path"), 2), 2);
    EXPECT_EQ(mClassification->findTerm(0, QStringLiteral("filename"), 0), 3);
    EXPECT_EQ(mClassification->findTerm(0, QStringLiteral("app"), 0), -1);

    // The list starts with the one path set 1 would add. The call still returns true, but /srv/
    // must not appear twice; the folders of set 0 are appended and its excluded folder is not.
    QStringList paths = {"/srv/"};
    EXPECT_TRUE(mClassification->includePaths(0, paths));
    EXPECT_TRUE(mClassification->includePaths(1, paths));
    EXPECT_EQ(paths, QStringList({"/srv/", "C:\\x\\", "C:\\x\\y\\"}));

    QString text;
    QTextStream out(&text);
    mClassification->writeTerms(1, out);
    out.flush();
    EXPECT_EQ(text, QStringLiteral("+filename=*.txt\n+path=/srv/\n"));

    Quarn::XmlList list;
    // One entry for each data set, holding only the included paths: neither the excluded folder
    // nor the file name shows up in the items below.
    EXPECT_TRUE(mClassification->toXmlList(list));
    EXPECT_EQ(list.size(), 2u);
    Quarn::XmlListIterator it = list.first();
    Quarn::XmlList first;
    ASSERT_TRUE(list.get(first, it));
    QStringList items;
    for (Quarn::XmlListIterator item = first.first(); !item.isNull(); item.next()) {
        QString value;
        first.get(value, item);
        items.append(item.name() + QLatin1Char('=') + value);
    }
    EXPECT_EQ(items, QStringList({"path=C:\\x\\", "path=C:\\x\\y\\"}));
}

TEST_F(DataClassificationTest, TermsOfOtherParametersAreKeptButNotListed)
{
    // The first two translations carry the term's text themselves instead of taking it from the
    // widget. An exclude attribute may name another widget: excludeRadioButton is checked, so that
    // line gives "-path", while "False" gives "+path". One widget translated twice gives two
    // terms.
    QString const literal = QStringLiteral(
        "<Node><Id value=\"1\"/><DetailsScreen><UiValues><Attributes>"
        "<fixedCheckBox type=\"QCheckBox\" value=\"Checked\"/>"
        "<ownerLineEdit type=\"QLineEdit\" value=\"\"/>"
        "<excludeRadioButton type=\"QRadioButton\" value=\"Checked\"/>"
        "<pathIncludeTextEdit type=\"QTextEdit\" value=\"/x\"/>"
        "</Attributes></UiValues></DetailsScreen><CompilerInfo><UiTranslation>"
        "<fixedCheckBox value=\"fixedrw\" param=\"fstype\"/>"
        "<ownerLineEdit value=\"S-1-22-1-0\" param=\"owner\"/>"
        "<pathIncludeTextEdit value=\"Process Widgets Value\" param=\"path\" exclude=\"excludeRadioButton\"/>"
        "<pathIncludeTextEdit value=\"Process Widgets Value\" param=\"path\" exclude=\"False\"/>"
        "</UiTranslation></CompilerInfo></Node>");
    EXPECT_TRUE(read(literal).isEmpty());
    // The paths go before the terms of other parameters.
    EXPECT_EQ(terms(0), QStringList({"-path=/x/", "+path=/x/", "+fstype=fixedrw", "+owner=S-1-22-1-0"}));
    EXPECT_TRUE(mClassification->hasOtherTerms(0));
    Quarn::XmlList list;
    mClassification->toXmlList(list);
    Quarn::XmlList set;
    ASSERT_TRUE(list.get(set, QStringLiteral("DataSet")));
    // Of the four terms only "+path=/x/" reaches the list.
    EXPECT_EQ(set.size(), 1u);
}
