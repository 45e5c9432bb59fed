// The console's frame widgets, the password prompt, the settings dialog and
// the image cache, driven in-process.

#include "ui/glowlist.h"
#include "ui/guisettings.h"
#include "ui/iconcache.h"
#include "ui/passworddialog.h"
#include "ui/passwordsettings.h"
#include "ui/settings.h"
#include "ui/tests/consoletest.h"
#include "ui/titledframe.h"
#include "ui/uipaths.h"

#include "baselibrary/xmllistnested.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

// Solid 16 by 16, the size iconColour asks for, so the colour is read back without scaling.
QIcon colourIcon(QColor const& colour)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

QRgb iconColour(QIcon const& icon)
{
    // Samples a pixel near the middle. A null icon gives 0, which cannot be mistaken for one of
    // the colours used here, since an opaque colour has an alpha of 255.
    return icon.isNull() ? 0 : icon.pixmap(16, 16).toImage().pixel(8, 8);
}

// GuiSettings is reached through static calls and outlives a single test, so a password stored by
// one test would still be there in the next. The password and settings tests therefore begin with
// this, directly or through storePassword.
void resetSettings()
{
    GuiSettings::reloadConfig();
    QFile::remove(GuiSettings::uiConfigPath());
}

// Settings where a hashed password is kept and required.
void storePassword(QString const& password)
{
    resetSettings();
    GuiSettings::setAccessPassword(password);
    GuiSettings::setRequirePassword(true);
}

} // namespace

TEST(TitledFrame, IconLabelMadeOnFirstSetIcon)
{
    TitledFrame frame(QStringLiteral("Title"), QString());
    EXPECT_EQ(frame.iconLabel(), nullptr);
    EXPECT_EQ(frame.objectName(), QStringLiteral("TitledFrame"));
    EXPECT_EQ(frame.workingArea()->objectName(), QStringLiteral("WorkingArea"));
    frame.setIcon(colourIcon(Qt::red));
    ASSERT_NE(frame.iconLabel(), nullptr);
    EXPECT_EQ(frame.iconLabel()->geometry(), QRect(5, 5, 16, 16));
    // The label is remembered to show that a second icon is put into the same label and does not
    // make another.
    QLabel* const first = frame.iconLabel();
    frame.setIcon(colourIcon(Qt::blue));
    EXPECT_EQ(frame.iconLabel(), first);
    frame.changeCaption(QStringLiteral("Other"));
    EXPECT_EQ(frame.caption(), QStringLiteral("Other"));
    frame.setData(7, 42);
    EXPECT_EQ(frame.data(7).toInt(), 42);
    // A key that was never set gives an invalid QVariant, which differs from a stored zero.
    EXPECT_FALSE(frame.data(8).isValid());
}

TEST(TitledFrame, ActionsButtonFromTheMenuEntry)
{
    // The actions have no parent and live on the stack. They are declared before the frames that
    // use them, so they are destroyed after them.
    QAction one(QStringLiteral("Do it"), nullptr);
    one.setIcon(colourIcon(Qt::green));
    QSignalSpy triggered(&one, &QAction::triggered);
    MenuActionsList single{boost::shared_ptr<MenuActions>(new MenuActions{QStringLiteral("definition_frame_menu"), {&one}})};
    TitledFrame withOne(QStringLiteral("T"), QString(), nullptr, 0, false, false, false, QString(), true, single);
    // With a single action the button stands for it: it takes the action's text, no menu is made,
    // and a click triggers the action directly.
    EXPECT_EQ(withOne.actionsButton()->text(), QStringLiteral("Do it"));
    EXPECT_EQ(withOne.actionsMenu(), nullptr);
    withOne.actionsButton()->click();
    EXPECT_EQ(triggered.count(), 1);

    QAction a(QStringLiteral("A"), nullptr), b(QStringLiteral("B"), nullptr), c(QStringLiteral("C"), nullptr);
    MenuActionsList three{boost::shared_ptr<MenuActions>(new MenuActions{QStringLiteral("definition_frame_menu"), {&a, &b, &c}})};
    TitledFrame withThree(QStringLiteral("T"), QString(), nullptr, 0, false, false, false, QString(), true, three);
    ASSERT_NE(withThree.actionsMenu(), nullptr);
    // With several actions the button keeps the general text "Actions" and opens a menu holding
    // all three.
    EXPECT_EQ(withThree.actionsMenu()->actions().size(), 3);
    EXPECT_EQ(withThree.actionsButton()->menu(), withThree.actionsMenu());
    EXPECT_EQ(withThree.actionsButton()->text(), QStringLiteral("Actions"));
}

TEST(TitledFrame, WithoutTitleRowOnlyTheWorkingAreaShows)
{
    // The flags are positional and easy to swap. The two true ones are read back below as
    // keepWidget and noValues and the false one after them as valuesRequired; the last argument
    // turns the title row off.
    TitledFrame frame(QStringLiteral("Hidden"), QString(), nullptr, 0, true, true, false, QStringLiteral("page"), true,
                      MenuActionsList(), false);
    // Needed for the checks to mean anything: isVisible is false for the children of a window that
    // is not shown, so the hidden labels would pass without it.
    frame.show();
    EXPECT_TRUE(frame.workingArea()->isVisible());
    EXPECT_FALSE(frame.actionsButton()->isVisible());
    for (QLabel* label : frame.findChildren<QLabel*>())
        EXPECT_FALSE(label->isVisible());
    EXPECT_TRUE(frame.keepWidget());
    EXPECT_TRUE(frame.noValues());
    EXPECT_FALSE(frame.valuesRequired());
    EXPECT_EQ(frame.pageName(), QStringLiteral("page"));
}

// A frame without a caption (an attribute page's) shows no empty title
// strip above its working area; the strip comes with a caption.
TEST(TitledFrame, AnEmptyCaptionLeavesNoEmptyStrip)
{
    // Braces are required. With round brackets, C++ would read this line as the declaration of a
    // function named frame.
    TitledFrame frame{QString(), QString()};
    frame.show();
    QLabel* const title = frame.findChild<QLabel*>(QStringLiteral("FrameTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_FALSE(title->isVisible());
    EXPECT_TRUE(frame.workingArea()->isVisible());
    // The strip has to follow the caption both ways while the frame is on screen, not just at
    // construction.
    frame.setCaption(QStringLiteral("Attributes"));
    EXPECT_TRUE(title->isVisible());
    frame.setCaption(QString());
    EXPECT_FALSE(title->isVisible());
    // A second frame covers the other starting point, a caption given to the constructor.
    TitledFrame captioned(QStringLiteral("Policy"), QString());
    captioned.show();
    EXPECT_TRUE(captioned.findChild<QLabel*>(QStringLiteral("FrameTitle"))->isVisible());
}

TEST(GlowList, OneItemGlowsAtATime)
{
    GlowList list(nullptr, Qt::AlignCenter);
    QListWidgetItem* const first = list.addGlowItem(QStringLiteral("one"), colourIcon(Qt::red), colourIcon(Qt::yellow), QStringLiteral("tip"));
    QListWidgetItem* const second = list.addGlowItem(QStringLiteral("two"), colourIcon(Qt::blue), colourIcon(Qt::cyan), QString());
    // Has no glow icon, to see what entering such an item does.
    QListWidgetItem* const bare = list.addGlowItem(QStringLiteral("bare"), colourIcon(Qt::green), QIcon(), QString());
    EXPECT_EQ(first->statusTip(), QStringLiteral("tip"));
    EXPECT_EQ(first->textAlignment(), int(Qt::AlignCenter));
    QSignalSpy left(&list, &GlowList::mouseLeaveGlowList);

    // The slot is called directly in place of a mouse movement, so the test does not depend on a
    // pointer or on item positions.
    list.listItemEntered(first);
    EXPECT_EQ(iconColour(first->icon()), QColor(Qt::yellow).rgb());
    list.listItemEntered(second);
    // Entering the second item gives the first its plain icon back, so at most one item glows.
    EXPECT_EQ(iconColour(first->icon()), QColor(Qt::red).rgb());
    EXPECT_EQ(iconColour(second->icon()), QColor(Qt::cyan).rgb());
    list.listItemEntered(bare);
    // A null glow icon is applied as it is: the item shows no icon while entered, and its green
    // one returns when the mouse leaves.
    EXPECT_TRUE(bare->icon().isNull());
    EXPECT_EQ(iconColour(second->icon()), QColor(Qt::blue).rgb());

    QEvent leave(QEvent::Leave);
    // sendEvent delivers at once and does not take ownership, so an event on the stack will do and
    // the signal can be counted on the next line.
    QCoreApplication::sendEvent(&list, &leave);
    EXPECT_EQ(left.count(), 1);
    EXPECT_EQ(iconColour(bare->icon()), QColor(Qt::green).rgb());
    EXPECT_EQ(list.minimumSizeHint(), QSize(45, 150));
    QListWidgetItem* const loose = list.createGlowItem(QStringLiteral("x"), QIcon(), QIcon(), QString());
    // createGlowItem leaves the item outside the list, so no list will delete it and the test has
    // to.
    EXPECT_EQ(loose->listWidget(), nullptr);
    delete loose;
}

TEST(PasswordDialog, WrongEntryIsClearedRightOneAccepts)
{
    storePassword(QStringLiteral("right"));
    PasswordDialog dialog;
    dialog.show();
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    dialog.passwordEdit()->setText(QStringLiteral("wrong"));
    dialog.okButton()->click();
    EXPECT_EQ(accepted.count(), 0);
    // The field is emptied after a refusal, so the next attempt does not start from the wrong
    // text.
    EXPECT_TRUE(dialog.passwordEdit()->text().isEmpty());
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.passwordEdit()->echoMode(), QLineEdit::Password);
    // The prompt names the console and says why it stays.
    EXPECT_TRUE(dialog.windowTitle().startsWith(QStringLiteral("Keldram"))) << dialog.windowTitle().toStdString();
    EXPECT_EQ(dialog.messageLabel()->text(), QStringLiteral("Incorrect password"));
    dialog.passwordEdit()->setText(QStringLiteral("right"));
    dialog.okButton()->click();
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Clears the stored password so that it does not reach tests that run later in the same
    // process.
    resetSettings();
}

TEST(PasswordDialog, CancelRejectsAndEmptyEntryFollowsTheCheck)
{
    // With no password stored, the empty entry further down is the one that matches.
    resetSettings();
    PasswordDialog dialog;
    dialog.show();
    dialog.cancelButton()->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    // Nothing stored: an empty entry is accepted.
    PasswordDialog empty;
    empty.show();
    empty.okButton()->click();
    EXPECT_EQ(empty.result(), QDialog::Accepted);
}

TEST(SettingsDialog, PasswordPageTable)
{
    struct Case {
        char const* what;
        char const* stored;  // null: none; "old:" prefix: the earlier clear form
        char const* current;
        char const* fresh;
        char const* confirm;
        // Clears the require box before saving. The row that uses it still ends with a required
        // password, because saving a new password turns the requirement on.
        bool uncheck;
        char const* box;     // null: saved and closed
        // The password that must be valid after the click: the new one after a save, the old one
        // after a refusal, and the empty one when none is kept.
        char const* acceptedAfter;
        bool required;
    };
    // An empty new password removes the stored one: in the third row "pw1" is given as current,
    // and afterwards the empty entry passes and nothing is required. Refused rows must leave both
    // the password and the requirement as they were.
    Case const cases[] = {
        {"nothing stored, all empty", nullptr, "", "", "", false, nullptr, "", false},
        {"nothing stored, new password", nullptr, "", "pw1", "pw1", false, nullptr, "pw1", true},
        {"stored, right current, empty new", "pw1", "pw1", "", "", false, nullptr, "", false},
        {"stored, wrong current", "pw1", "nope", "pw2", "pw2", false, "Error: Invalid password entered", "pw1", true},
        {"mismatch", "pw1", "pw1", "pw2", "pw3", false, "Error: New passwords do not match confirmation", "pw1", true},
        {"earlier form as current", "old:clear", "clear", "pw4", "pw4", false, nullptr, "pw4", true},
        {"unchecked with a new password", nullptr, "", "pw5", "pw5", true, nullptr, "pw5", true},
    };
    for (Case const& c : cases) {
        resetSettings();
        QString const stored = c.stored ? QString::fromUtf8(c.stored) : QString();
        if (stored.startsWith(QStringLiteral("old:"))) {
            Quarn::XmlList passwords = Quarn::emptyXmlList();
            // Writes the earlier form by hand, since setAccessPassword would store a hash. For
            // "old:clear", mid(4) drops the prefix and the base64 of "clear" is stored.
            passwords.set(QStringLiteral("AccessPassword"), stored.mid(4).toUtf8().toBase64(), Quarn::XmlList::eSetModify);
            GuiSettings::setPasswordSettings(passwords);
            GuiSettings::setRequirePassword(true);
        } else if (c.stored) {
            storePassword(stored);
        }
        Settings dialog;
        dialog.show();
        PasswordSettings* const page = dialog.passwordPage();
        // The current password can be typed only where one is stored. The setText below works on a
        // disabled field too, so the rows need no special case.
        EXPECT_EQ(page->currentEdit()->isEnabled(), c.stored != nullptr) << c.what;
        page->currentEdit()->setText(QString::fromUtf8(c.current));
        page->newEdit()->setText(QString::fromUtf8(c.fresh));
        page->confirmEdit()->setText(QString::fromUtf8(c.confirm));
        if (c.uncheck)
            page->requireCheckBox()->setChecked(false);
        // One recorder per row, so the list compared below holds just the boxes of this save.
        BoxRecorder boxes;
        dialog.saveButton()->click();
        if (c.box) {
            EXPECT_EQ(boxes.mtTexts, QStringList{QString::fromUtf8(c.box)}) << c.what;
            EXPECT_TRUE(dialog.isVisible()) << c.what;
        } else {
            EXPECT_TRUE(boxes.mtTexts.isEmpty()) << c.what;
            EXPECT_EQ(dialog.result(), QDialog::Accepted) << c.what;
        }
        EXPECT_TRUE(GuiSettings::checkAccessPassword(QString::fromUtf8(c.acceptedAfter))) << c.what;
        EXPECT_EQ(GuiSettings::requirePassword(), c.required) << c.what;
        QByteArray clear;
        // After a successful save the AccessPassword entry must be gone, which matters most for
        // the row that began with the earlier form. Refused rows are left out by the test on
        // c.box.
        EXPECT_FALSE(c.box == nullptr && GuiSettings::passwordSettings().get(clear, QStringLiteral("AccessPassword")))
            << c.what;
    }
    resetSettings();
}

TEST(SettingsDialog, CloseStoresNothing)
{
    resetSettings();
    Settings dialog;
    dialog.show();
    // The two entries match and would be saved by the Save button, as the table above shows, so it
    // is Close alone that keeps them from being stored.
    dialog.passwordPage()->newEdit()->setText(QStringLiteral("x"));
    dialog.passwordPage()->confirmEdit()->setText(QStringLiteral("x"));
    dialog.closeButton()->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(GuiSettings::hasAccessPassword());
}

TEST(IconCache, SharedObjectsScaledWizardAndGroupKinds)
{
    // Missing files: null objects behind non-null pointers.
    QDir(imagesPath()).removeRecursively();
    // The removal above deletes whatever imagesPath() names, so this test needs a path whose
    // contents may be lost.
    boost::shared_ptr<QIcon> const missing = formYellowIcon();
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->isNull());
    boost::shared_ptr<QPixmap> const badge = validatingBadgePixmap();
    ASSERT_TRUE(badge);
    EXPECT_TRUE(badge->isNull());

    ASSERT_TRUE(QDir().mkpath(imagesPath()));
    // Neither square nor small on purpose. Keeping its proportions would give 60 by 27; the
    // expected 60 by 60 shows that the picture is stretched to the full square.
    QImage big(200, 90, QImage::Format_ARGB32);
    big.fill(Qt::red);
    ASSERT_TRUE(big.save(imagesPath() + QStringLiteral("/wizardleft.png")));
    // Asked for only now that the file is in place. Later calls return the same object, so an
    // earlier request could have fixed an empty pixmap.
    boost::shared_ptr<QPixmap> const wizard = wizardLeftPixmap();
    EXPECT_EQ(wizard->size(), QSize(60, 60));
    EXPECT_EQ(wizardLeftPixmap().get(), wizard.get());
    EXPECT_EQ(keldramIcon().get(), keldramIcon().get());
    // Comparing addresses shows that the kinds share one cached object and not merely equal
    // pictures. A virtual kind uses the icon of its plain kind, and an empty kind falls back to
    // the mixed one.
    EXPECT_EQ(groupKindIcon(QStringLiteral("ServerVirtual")).get(), groupKindIcon(QStringLiteral("Server")).get());
    EXPECT_EQ(groupKindIcon(QStringLiteral("ServerVirtual")).get(), serverGroupIcon().get());
    EXPECT_EQ(groupKindIcon(QStringLiteral("WorkstationVirtual")).get(), workstationGroupIcon().get());
    EXPECT_EQ(groupKindIcon(QStringLiteral("Laptop")).get(), laptopGroupIcon().get());
    EXPECT_EQ(groupKindIcon(QStringLiteral("Mixed")).get(), mixedGroupIcon().get());
    EXPECT_EQ(groupKindIcon(QString()).get(), mixedGroupIcon().get());
    // A fixed count, so adding or dropping a cached image file means changing this number as well.
    EXPECT_EQ(iconCacheFiles().size(), 47);
}
