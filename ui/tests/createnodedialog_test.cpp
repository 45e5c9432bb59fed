// The node-definition dialog over the installed forms of the foreign-node
// palette: the definition file it writes, the names and confirmations it
// refuses, the editing of a definition, and the node details made from a
// definition file.

#include "ui/createnodedialog.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/rulescompilehome.h"
#include "ui/uipaths.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/tests/tracetesthelpers.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllistnested.h"
#include "test/support/itemstext.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using Quarn::XmlList;

namespace {

// The path is worked out at each call from the current gui home, so FixedPath has to be set up
// before a test asks for a form. For example, "nirvanix" gives
// images/foreignnodes-palette/nirvanix.ui under that home.
QString formOf(char const* kind)
{
    return Quarn::FixedPath::guiHome() + QStringLiteral("/images/foreignnodes-palette/") + QLatin1String(kind) +
           QStringLiteral(".ui");
}

// The name must carry its extension, as the file name handed back by the dialog does: "Share
// (1).for", not "Share (1)".
QString savedPath(QString const& name)
{
    return QDir(uiSavesPath()).filePath(name);
}

// A file that cannot be opened reads as empty, the same as an empty one, so a test that expects
// content fails on its comparison when the file is missing.
QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeSaved(QString const& name, QByteArray const& bytes)
{
    QFile file(savedPath(name));
    // A failed ASSERT leaves this helper but not the calling test, which goes on with the failure
    // recorded. On success the file is truncated first, and the QFile destructor flushes and
    // closes it before the caller goes on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

void setText(QDialog& dialog, char const* name, QString const& text)
{
    // The search goes through nested children too, so it finds fields that the form places inside
    // group boxes or tabs. A name the form lacks is reported with that name, and nothing is set.
    auto* const edit = dialog.findChild<QLineEdit*>(QLatin1String(name));
    ASSERT_NE(edit, nullptr) << name;
    edit->setText(text);
}

QString textOf(QDialog const& dialog, char const* name)
{
    auto const* const edit = dialog.findChild<QLineEdit*>(QLatin1String(name));
    // The marker keeps a missing field apart from one that is present but empty.
    return edit ? edit->text() : QStringLiteral("<none>");
}

// A file share as an administrator fills its form in.
void fillShare(CreateNodeDialog& dialog, QString const& name = QStringLiteral("Share (1)"))
{
    dialog.nameEdit()->setText(name);
    setText(dialog, "serverLineEdit", QStringLiteral("files.example"));
    setText(dialog, "proxyNameLineEdit", QStringLiteral("alpha"));
    setText(dialog, "addressDomainLineEdit", QStringLiteral("CORP"));
    setText(dialog, "authUsernameLineEdit", QStringLiteral("backup"));
    // The characters & < > must be escaped in the XML, so this value tests both the writing of the
    // file and the reading back of its details. The confirmation below has to match it or the save
    // is refused.
    setText(dialog, "authPasswordLineEdit", QStringLiteral("s3cr&t<pw>"));
    setText(dialog, "authConfirmPasswordLineEdit", QStringLiteral("s3cr&t<pw>"));
    // The paths are added straight to the list widget. Two of them show that a list keeps its
    // order and yields one Item for each entry.
    auto* const paths = dialog.findChild<QListWidget*>(QStringLiteral("pathList"));
    ASSERT_NE(paths, nullptr);
    paths->addItem(QStringLiteral("//files.example/data"));
    paths->addItem(QStringLiteral("//files.example/home/user"));
}

// The application module's trace, every level, for the test's lifetime.
class FullTrace {
public:
    FullTrace()
    {
        // The base has no extension; text() reads the trace back from the same base with ".tra"
        // added.
        msBase = moDir.filePath(QStringLiteral("trace"));
        EXPECT_TRUE(moTrace.file(msBase, 0, 0, Quarn::Trace::eTraceFileText));
        Quarn::Trace::setLevel(TraceDebug, unsigned(Quarn::eTraceApplication));
    }
    // The level is global to the process, so it is lowered again here for the tests that follow.
    // It goes to TraceAlways whatever it was before.
    ~FullTrace() { Quarn::Trace::setLevel(TraceAlways, unsigned(Quarn::eTraceApplication)); }

    QString text() const { return TraceTestHelpers::readLines(msBase + QStringLiteral(".tra")).join(u'\n'); }

private:
    // Members are destroyed in reverse order, so the trace goes before the temporary directory
    // that holds its file is removed. Keep the directory declared first.
    QTemporaryDir moDir;
    QString msBase;
    Quarn::Trace moTrace;
};

} // namespace

TEST(CreateNodeDialog, AFileShareIsWrittenWithItsCredentialsButNotTheirConfirmationForTheOwnerOnly)
{
    FullTrace trace;
    // Has to exist before the save is clicked: a message box runs its own event loop, and without
    // the recorder's timer to answer it the test would hang there.
    BoxRecorder boxes;
    QString name;
    QString fileName;
    {
        // The dialog reports through the two string pointers, so both strings are declared outside
        // the block and outlive it. The empty last argument asks for a new definition; a file name
        // there opens an existing one for editing.
        CreateNodeDialog dialog(nullptr, formOf("remote-file-system"), QStringLiteral(".for"),
                                QStringLiteral("Remote File System"), &name, &fileName, QStringLiteral("Create Node"),
                                QString());
        EXPECT_FALSE(dialog.editing());
        EXPECT_FALSE(dialog.typeBox()->isEnabled());
        // The type shown has no spaces although the caller passed "Remote File System".
        EXPECT_EQ(dialog.typeBox()->currentText(), QStringLiteral("RemoteFileSystem"));
        EXPECT_TRUE(dialog.saveButton()->isDefault());
        // Credentials are typed unseen.
        for (char const* field : {"authPasswordLineEdit", "authConfirmPasswordLineEdit"})
            EXPECT_EQ(dialog.findChild<QLineEdit*>(QLatin1String(field))->echoMode(), QLineEdit::Password) << field;
        fillShare(dialog);
        // A real click also tests that the button is wired to the save, which the tests calling
        // okClicked() directly do not cover.
        QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(u'|').toStdString();
    EXPECT_EQ(name, QStringLiteral("Share (1)"));
    EXPECT_EQ(fileName, QStringLiteral("Share (1).for"));
    QByteArray const written = readAll(savedPath(fileName));
    // The comparison is byte for byte, so a change in element order, indentation or escaping also
    // fails here and needs a new golden file.
    EXPECT_EQ(written, readAll(QStringLiteral(QUARN_SOURCE_DIR "/ui/tests/golden/share.for")))
        << written.toStdString();
    EXPECT_FALSE(written.contains("authConfirm"));
    // Qt reports the owner's rights twice, as Owner bits (0x7000) and User bits (0x0700). The mask
    // drops the former and keeps user, group and other, so the expected value is 0x0600.
    EXPECT_EQ(QFileInfo(savedPath(fileName)).permissions() & 0x0777u,
              QFileDevice::ReadUser | QFileDevice::WriteUser);

    // The node manager's details of it: the settings filed by their names.
    XmlList const details = foreignNodeDetails(fileName);
    // Widget suffixes are gone from the names, and prefixes become groups: serverLineEdit gives
    // server, addressDomainLineEdit gives Address={Domain}, authUsernameLineEdit gives
    // Authorization={Username}. The password comes back unescaped.
    EXPECT_EQ(itemsText(details.first()),
              QStringLiteral("filename=Share (1).for Type=RemoteFileSystem Name=Share (1) Configuration={"
                             "server=files.example proxyName=alpha pathList={Item=//files.example/data "
                             "Item=//files.example/home/user} Address={Domain=CORP} "
                             "Authorization={Username=backup Password=s3cr&t<pw>}}"));
    // The password must not reach the trace even at debug level. The check after it proves that
    // the settings were being traced at all; without it an empty trace would pass.
    EXPECT_FALSE(trace.text().contains(QStringLiteral("s3cr&t"))) << trace.text().toStdString();
    EXPECT_TRUE(trace.text().contains(QStringLiteral("ForeignDest setting"))) << trace.text().toStdString();
    // The saves folder is shared by the tests in this program, and a file left behind would make a
    // later save under the same name clash.
    QFile::remove(savedPath(fileName));
}

// The definition the dialog writes is one the rules compiler reads: put in
// place of the file share of a fixture data flow, whose batch flow reads it
// through its proxy, it compiles into the proxy's rules for it.
TEST(CreateNodeDialog, TheRulesCompilerReadsTheWrittenFileShareInAFixtureDataFlow)
{
    BoxRecorder boxes;
    QString name;
    QString fileName;
    {
        CreateNodeDialog dialog(nullptr, formOf("remote-file-system"), QStringLiteral(".for"),
                                QStringLiteral("Remote File System"), &name, &fileName, QStringLiteral("Create Node"),
                                QString());
        // The name has to be "nas", because the saved file takes the place of the fixture's
        // nas.for and the rules are looked up under that name.
        fillShare(dialog, QStringLiteral("nas"));
        // Replaces the proxy "alpha" set by fillShare with "fin", the node whose rules folder is
        // examined at the end.
        setText(dialog, "proxyNameLineEdit", QStringLiteral("fin"));
        QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
    }
    ASSERT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(u'|').toStdString();
    ASSERT_EQ(fileName, QStringLiteral("nas.for"));
    RulesCompileHome home;
    home.fillFromFixture();
    QString const fixture = home.saves() + QStringLiteral("/nas.for");
    // The assertion also proves that the fixture had a share of this name, so the compile really
    // depends on the file put in its place.
    ASSERT_TRUE(QFile::remove(fixture));
    // The result is kept rather than asserted at once, so that the saved file is removed even when
    // the copy fails.
    bool const copied = home.copyIn(savedPath(fileName));
    QFile::remove(savedPath(fileName));
    ASSERT_TRUE(copied);
    ASSERT_TRUE(readAll(fixture).contains("<RemoteFileSystem name=\"nas\">"));
    QString errors;
    EXPECT_EQ(home.compile(errors), 0) << errors.toStdString();
    EXPECT_FALSE(errors.contains(QStringLiteral("Error"))) << errors.toStdString();
    QString const rules = home.rules(QStringLiteral("fin@host-f"));
    // QFileInfo gives size 0 for a file that does not exist, so this one check covers both a
    // missing and an empty rules file. On failure the message lists what was produced instead.
    EXPECT_GT(QFileInfo(rules + QStringLiteral("/nas.cfg")).size(), 0)
        << QDir(rules).entryList(QDir::Files).join(u' ').toStdString();
}

TEST(CreateNodeDialog, NamesAndClashesAreRefusedAndNothingIsWritten)
{
    writeSaved(QStringLiteral("Taken.for"), "kept\n");
    QDir const saves(uiSavesPath());
    // Listed after Taken.for is written, so the seeded file belongs to the expected state and any
    // further .for file shows up as a difference.
    QStringList const present = saves.entryList({QStringLiteral("*.for")}, QDir::Files | QDir::System);
    // One case for each reason to refuse: no name, a character outside the permitted set (comma
    // and dot), and a name whose file exists. "Taken" is given without its extension and still
    // clashes with Taken.for.
    struct Case {
        char const* name;
        char const* box;
    } const cases[] = {
        {"", "Empty name: Please enter a name to save"},
        {"a,b", "Error saving: Failed to save node definition\nDefinition name can only contain the following "
                "characters: A-Z a-z 0-9 ( )  - _ + = ~ @ , and space"},
        {"a.b", "Error saving: Failed to save node definition\nDefinition name can only contain the following "
                "characters: A-Z a-z 0-9 ( )  - _ + = ~ @ , and space"},
        {"Taken", "Name clashed: Unable to save node definition. File with same  name already exists"},
    };
    for (Case const& c : cases) {
        // A new recorder for each case starts with no texts, so the comparison below also proves
        // that exactly one box was shown.
        BoxRecorder boxes;
        QString name;
        QString fileName;
        CreateNodeDialog dialog(nullptr, formOf("remote-file-system"), QStringLiteral(".for"),
                                QStringLiteral("RemoteFileSystem"), &name, &fileName, QStringLiteral("Create Node"),
                                QString());
        fillShare(dialog, QString::fromUtf8(c.name));
        dialog.okClicked();
        EXPECT_NE(dialog.result(), QDialog::Accepted) << c.name;
        EXPECT_EQ(boxes.mtTexts, QStringList{QString::fromUtf8(c.box)}) << c.name;
        // A refused save must leave both results untouched, so that a caller cannot take a name
        // for a file that was never written.
        EXPECT_TRUE(name.isEmpty() && fileName.isEmpty()) << c.name;
    }
    // The clash must leave the existing file's bytes alone, which the folder listing by itself
    // would not show.
    EXPECT_EQ(readAll(savedPath(QStringLiteral("Taken.for"))), QByteArray("kept\n"));
    EXPECT_EQ(saves.entryList({QStringLiteral("*.for")}, QDir::Files | QDir::System), present);
    QFile::remove(savedPath(QStringLiteral("Taken.for")));
}

TEST(CreateNodeDialog, EveryConfirmationMustEqualItsCredential)
{
    // A cloud form holds two credentials with their confirmations.
    struct Case {
        // The password and key members hold the confirmation texts; the credentials themselves
        // stay "pw" and "key" in every case. With "other" and "key", for example, just the first
        // pair differs and nothing is saved.
        char const* what;
        char const* password;
        char const* key;
        bool saved;
    } const cases[] = {
        {"both equal", "pw", "key", true},
        {"first differs", "other", "key", false},
        {"second differs", "pw", "other", false},
        {"confirmation left empty", "", "key", false},
    };
    for (Case const& c : cases) {
        BoxRecorder boxes;
        QString name;
        QString fileName;
        CreateNodeDialog dialog(nullptr, formOf("nirvanix"), QStringLiteral(".for"), QStringLiteral("Nirvanix"),
                                &name, &fileName, QStringLiteral("Create Node"), QString());
        dialog.nameEdit()->setText(QStringLiteral("cloud"));
        setText(dialog, "authUsernameLineEdit", QStringLiteral("user"));
        setText(dialog, "authPasswordLineEdit", QStringLiteral("pw"));
        setText(dialog, "authConfirmPasswordLineEdit", QString::fromUtf8(c.password));
        setText(dialog, "authAppKeyLineEdit", QStringLiteral("key"));
        setText(dialog, "authConfirmAppKeyLineEdit", QString::fromUtf8(c.key));
        dialog.okClicked();
        EXPECT_EQ(dialog.result() == QDialog::Accepted, c.saved) << c.what;
        EXPECT_EQ(QFileInfo::exists(savedPath(QStringLiteral("cloud.for"))), c.saved) << c.what;
        // Whichever pair differs, the same single box appears, and an empty confirmation counts as
        // a difference rather than as not filled in.
        EXPECT_EQ(boxes.mtTexts, c.saved ? QStringList()
                                         : QStringList{QStringLiteral("Failed to save: Password confirmation failure")})
            << c.what;
        // Each case saves under "cloud", so the first one's file has to go before the next turn;
        // otherwise the later cases would find it and fail their existence check.
        QFile::remove(savedPath(QStringLiteral("cloud.for")));
    }
}

TEST(CreateNodeDialog, EditingLoadsTheDefinitionFillsEachConfirmationAndOverwrites)
{
    {
        QString name;
        QString fileName;
        // The definition to edit is made by the dialog itself, in a block of its own so that this
        // first dialog is gone before the second one opens the file.
        CreateNodeDialog dialog(nullptr, formOf("nirvanix"), QStringLiteral(".for"), QStringLiteral("Nirvanix"),
                                &name, &fileName, QStringLiteral("Create Node"), QString());
        dialog.nameEdit()->setText(QStringLiteral("store"));
        for (char const* field : {"authPasswordLineEdit", "authConfirmPasswordLineEdit"})
            setText(dialog, field, QStringLiteral("pw"));
        for (char const* field : {"authAppKeyLineEdit", "authConfirmAppKeyLineEdit"})
            setText(dialog, field, QStringLiteral("key"));
        setText(dialog, "addressUrlLineEdit", QStringLiteral("127.0.0.1"));
        dialog.okClicked();
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
    }
    // An older release left the file readable by others.
    QFile::setPermissions(savedPath(QStringLiteral("store.for")),
                          QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadOther);
    BoxRecorder boxes;
    QString name;
    QString fileName;
    CreateNodeDialog dialog(nullptr, formOf("nirvanix"), QStringLiteral(".for"), QStringLiteral("Nirvanix"), &name,
                            &fileName, QStringLiteral("Edit Node"), QStringLiteral("store.for"));
    EXPECT_TRUE(dialog.editing());
    EXPECT_EQ(dialog.nameEdit()->text(), QStringLiteral("store"));
    // The name is locked while editing, so the save goes back to the file that was opened.
    EXPECT_FALSE(dialog.nameEdit()->isEnabled());
    // Confirmations are not stored in the file, so these values can only come from the
    // credentials. Left empty, they would make the save below fail on its confirmation check
    // although the user changed nothing but the address.
    EXPECT_EQ(textOf(dialog, "authConfirmPasswordLineEdit"), QStringLiteral("pw"));
    EXPECT_EQ(textOf(dialog, "authConfirmAppKeyLineEdit"), QStringLiteral("key"));
    EXPECT_EQ(textOf(dialog, "addressUrlLineEdit"), QStringLiteral("127.0.0.1"));
    setText(dialog, "addressUrlLineEdit", QStringLiteral("10.0.0.2"));
    dialog.okClicked();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Overwriting the file being edited must not raise the name clash that a new definition of the
    // same name would.
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(u'|').toStdString();
    EXPECT_EQ(fileName, QStringLiteral("store.for"));
    EXPECT_TRUE(readAll(savedPath(fileName)).contains("value=\"10.0.0.2\""));
    // The file went in as 0x0604, readable by others, and has to come out as 0x0600: saving
    // narrows the rights of an existing file as well as setting those of a new one.
    EXPECT_EQ(QFileInfo(savedPath(fileName)).permissions() & 0x0777u,
              QFileDevice::ReadUser | QFileDevice::WriteUser);
    QFile::remove(savedPath(fileName));
}

TEST(CreateNodeDialog, NodeDetailsTakeEachSettingByItsWidgetClass)
{
    // Written by hand to bring together widget classes, letter cases, a repeated name and empty
    // values. The type attribute states the widget class of each setting.
    writeSaved(QStringLiteral("kinds.for"),
               "<root><AmazonS3 name=\"kinds\">"
               "<activeCheckBox value=\"Checked\" type=\"QCheckBox\"/>"
               "<loudCheckBox value=\"CHECKED\" type=\"QCheckBox\"/>"
               "<quietCheckBox value=\"Unchecked\" type=\"QCheckBox\"/>"
               "<fastRadioButton value=\"Checked\" type=\"QRadioButton\"/>"
               "<providerComboBox value=\"amazons3\" type=\"QComboBox\" index=\"0\" filename=\"x.cfg\"/>"
               "<retriesSpinBox value=\"3\" type=\"QSpinBox\"/>"
               "<qt_spinbox_lineedit value=\"3\" type=\"QLineEdit\"/>"
               "<startDateTimeEdit value=\"86400\" type=\"QDateTimeEdit\"/>"
               "<emptyList type=\"List\"/>"
               "<bucketLineEdit value=\"first\" type=\"QLineEdit\"/>"
               "<bucketLineEdit value=\"second\" type=\"QLineEdit\"/>"
               "<blankLineEdit type=\"QLineEdit\"/>"
               "<levelSlider value=\"5\" type=\"QSlider\"/>"
               "<noteTextEdit value=\"text\" type=\"QTextEdit\"/>"
               "<authConfirmPasswordLineEdit value=\"old\" type=\"QLineEdit\"/>"
               "<authPasswordLineEdit value=\"pw\" type=\"QLineEdit\"/>"
               "<addressUrlLineEdit value=\"host\" type=\"QLineEdit\"/>"
               "</AmazonS3></root>");
    // "Checked" in either letter case gives true, and the second bucket replaces the first. The
    // empty list, the blank field, the spin box's inner line edit, the slider, the text edit and
    // the confirmation leave no entry. The combo box comes out as Provider, without its index and
    // filename.
    EXPECT_EQ(itemsText(foreignNodeDetails(QStringLiteral("kinds.for")).first()),
              QStringLiteral("filename=kinds.for Type=AmazonS3 Name=kinds Configuration={active=true loud=true "
                             "quiet=false fast=true Provider=amazons3 retries=3 start=86400 bucket=second "
                             "Address={Url=host} Authorization={Password=pw}}"));
    // Cut off inside a tag, so the XML does not parse. The details then hold just the file name,
    // with no partial type or settings, and a file that does not exist gives the same.
    writeSaved(QStringLiteral("broken.for"), "<root><AmazonS3");
    EXPECT_EQ(itemsText(foreignNodeDetails(QStringLiteral("broken.for")).first()),
              QStringLiteral("filename=broken.for"));
    EXPECT_EQ(itemsText(foreignNodeDetails(QStringLiteral("missing.for")).first()),
              QStringLiteral("filename=missing.for"));
    QFile::remove(savedPath(QStringLiteral("kinds.for")));
    QFile::remove(savedPath(QStringLiteral("broken.for")));
}
