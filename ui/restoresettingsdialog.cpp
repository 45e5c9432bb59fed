/*
 * Builds the restore options dialog, fits it to a set of items and turns the state of its widgets
 * into the values a restore needs. Call initialise() before showing it: that checks the radio
 * buttons, fills the path list and picks the destination expression and machine filter for the
 * items' platform. The perform button goes through validateAndExit(), which accepts or leaves the
 * dialog open with a message. The getters read the widgets at the time of the call. Windows paths
 * are shown with backslashes but handed out with forward slashes.
 */
#include "ui/restoresettingsdialog.h"

#include "ui/guisettings.h"
#include "ui/nodemodel.h"
#include "ui/nodeproxymodel.h"
#include "ui/recoveryobject.h"
#include "ui/selectablemodel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <boost/make_shared.hpp>

namespace {

// Platforms of a restore.
int const PLATFORM_UNKNOWN = 0;
int const PLATFORM_WINDOWS = 2;

// The row has no parent yet; the layout it is added to takes ownership of it.
QHBoxLayout* indented(QWidget* widget)
{
    auto* const row = new QHBoxLayout;
    row->addSpacing(25);
    row->addWidget(widget);
    return row;
}

} // namespace

// The radio buttons exclude each other through their parent widget, so putting each pair in its
// own group box keeps the location choice independent of the collision choice.
RestoreSettingsDialog::RestoreSettingsDialog(QWidget* parent)
    : QDialog(parent), mpoSelectableModel(boost::make_shared<SelectableModel>()),
      mpoNodeProxyModel(boost::make_shared<NodeProxyModel>()), mpoDestinationGroup(new QGroupBox(tr("Destination"))),
      mpoMachineCombo(new QComboBox), mpoOriginalLocationRadio(new QRadioButton(tr("Save files to original locations"))),
      mpoCustomLocationRadio(new QRadioButton(tr("Save files to a custom location"))),
      mpoSourceMapCombo(new QComboBox), mpoDestinationEdit(new QLineEdit),
      mpoCollisionGroup(new QGroupBox(tr("File name collisions"))),
      mpoDifferentiateAllRadio(new QRadioButton(
          tr("Do not allow file name collisions to occur by automatically differentiating\neach file name. This will "
             "append the backup date and time to the original\nfile name."))),
      mpoAllowCollisionsRadio(new QRadioButton(
          tr("Allow file name collisions to occur, and perform the following actions\nwhen they do:"))),
      mpoOverwriteCheck(new QCheckBox(tr("Overwrite the file causing the collision (may not be possible)"))),
      mpoDifferentiateCheck(new QCheckBox(tr("Differentiate the file name"))),
      mpoPerformButton(new QPushButton(tr("Perform Restore"))), mpoCancelButton(new QPushButton(tr("Cancel")))
{
    mpoSourceMapCombo->setMaximumWidth(300);
    auto* const layout = new QVBoxLayout(this);
    layout->addWidget(mpoDestinationGroup);
    layout->addWidget(mpoCollisionGroup);
    auto* const buttons = new QHBoxLayout;
    buttons->addWidget(mpoPerformButton);
    buttons->addWidget(mpoCancelButton);
    layout->addLayout(buttons);

    // These connections act on a change of state. Checking the original location in initialise()
    // is what first disables the path list and the destination edit.
    connect(mpoOriginalLocationRadio, &QRadioButton::toggled, mpoSourceMapCombo, &QWidget::setDisabled);
    connect(mpoOriginalLocationRadio, &QRadioButton::toggled, mpoDestinationEdit, &QWidget::setDisabled);
    connect(mpoAllowCollisionsRadio, &QRadioButton::toggled, mpoOverwriteCheck, &QWidget::setEnabled);

    // The machine list is a chain: the shared node model, the proxy that filters it by
    // authorisation and platform, the selectable model, then the combo.
    mpoNodeProxyModel->setSourceModel(GuiSettings::sharedNodeModel().data());
    mpoNodeProxyModel->setAuthorisedOnly(true);
    mpoNodeProxyModel->setFilterOnly(true);
    mpoSelectableModel->setSourceModel(mpoNodeProxyModel.get());
    mpoMachineCombo->setModel(mpoSelectableModel.get());
    mpoMachineCombo->setModelColumn(0);
    // Away from the master the machine cannot be changed by hand; initialise() picks the row.
    mpoMachineCombo->setEnabled(GuiSettings::isMaster());

    auto* const destination = new QFormLayout(mpoDestinationGroup);
    destination->addRow(tr("Machine:"), mpoMachineCombo);
    destination->addRow(mpoOriginalLocationRadio);
    destination->addRow(mpoCustomLocationRadio);
    destination->addRow(tr("Trim from paths:"), mpoSourceMapCombo);
    destination->addRow(tr("Destination:"), mpoDestinationEdit);

    auto* const collisions = new QVBoxLayout(mpoCollisionGroup);
    collisions->addWidget(new QLabel(tr("File name collisions can occur if a file on the destination exists with "
                                        "the\nsame name and location as a file selected to be restored.")));
    collisions->addSpacing(10);
    collisions->addWidget(mpoAllowCollisionsRadio);
    collisions->addLayout(indented(mpoOverwriteCheck));
    collisions->addLayout(indented(mpoDifferentiateCheck));
    collisions->addWidget(mpoDifferentiateAllRadio);

    // The differentiate box is checked and locked, so the user can change just the overwrite box.
    // Code can still alter it through differentiateCheck(), which is why collisionMode() reads it.
    mpoOverwriteCheck->setChecked(true);
    mpoDifferentiateCheck->setChecked(true);
    mpoDifferentiateCheck->setEnabled(false);

    connect(mpoPerformButton, &QPushButton::clicked, this, &RestoreSettingsDialog::validateAndExit);
    connect(mpoCancelButton, &QPushButton::clicked, this, &QDialog::reject);
    setWindowTitle(tr("Restore Options"));
}

RestoreSettingsDialog::~RestoreSettingsDialog()
{
    // The combo and the selectable model let go of the models before the
    // members holding them go.
    delete mpoMachineCombo;
    // Members are destroyed in reverse order of declaration, so mpoNodeProxyModel goes before
    // mpoSelectableModel, which must not still refer to it by then.
    mpoSelectableModel->setSourceModel(nullptr);
}

// May be called again for another set of items: it puts the choices back to original locations and
// collisions allowed. The overwrite box keeps its last state.
void RestoreSettingsDialog::initialise(QList<RecoveryObject*> const& items)
{
    // The first item decides the platform for the whole set, so the items are expected to share
    // one.
    miPlatform = items.isEmpty() ? PLATFORM_UNKNOWN : items.first()->sourcePlatform();
    bool const master = GuiSettings::isMaster();
    mpoMachineCombo->setEnabled(master);
    mpoOriginalLocationRadio->setChecked(true);
    mpoAllowCollisionsRadio->setChecked(true);
    // Both the items and miPlatform must be set before the path list is filled, as
    // populateSourceMapCombo() reads them.
    mtItems = items;
    populateSourceMapCombo();
    mpoDestinationEdit->clear();
    QString filter;
    switch (miPlatform) {
    case PLATFORM_UNKNOWN:
        moDestinationRegExp = QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral(".*")));
        filter = QStringLiteral(".*");
        break;
    case PLATFORM_WINDOWS:
        // The case option is added to the dialog's own copy, after the copy is made, so the
        // expression in the settings is unchanged.
        moDestinationRegExp = GuiSettings::dirNameWinRegExp();
        moDestinationRegExp.setPatternOptions(moDestinationRegExp.patternOptions() |
                                              QRegularExpression::CaseInsensitiveOption);
        filter = QStringLiteral(".*Windows.*");
        break;
    // Any platform other than unknown and Windows is treated as POSIX, for both the path
    // expression and the node filter.
    default:
        moDestinationRegExp = GuiSettings::dirNamePosixRegExp();
        filter = QStringLiteral("(.*Linux.*)|(.*AIX.*)");
        break;
    }
    // On the master, row 0 is then selected, so the administrator has to make a choice. Elsewhere
    // row 1 is taken when there is one: three rows give index 1, a single row gives index 0, which
    // validateAndExit() refuses.
    mpoNodeProxyModel->setOsFilter(filter);
    // The filter decides the rows: the current row is chosen after it.
    mpoMachineCombo->setCurrentIndex(master || mpoSelectableModel->rowCount() < 2 ? 0 : 1);
}

// Offers every leading folder shared by all items, shortest first. For "/home/a/x/" and
// "/home/a/y/" the entries are "/home/" and "/home/a/"; the next prefix, "/home/a/x/", fails on
// the second item and ends the list.
void RestoreSettingsDialog::populateSourceMapCombo()
{
    mpoSourceMapCombo->clear();
    // The "no trimming" entry stays at row 0, since sourceMap() and validateAndExit() take index 0
    // to mean that no path is trimmed.
    mpoSourceMapCombo->addItem(tr("<none>"), QVariant());
    if (mtItems.isEmpty())
        return;
    QString const first = mtItems.first()->trimmablePath();
    QStringList const parts = first.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Splitting drops the leading slash, so it is put back here; otherwise no absolute path would
    // match the prefix.
    QString prefix = first.startsWith(QLatin1Char('/')) ? QStringLiteral("/") : QString();
    for (QString const& part : parts) {
        // The closing slash makes the comparison stop at whole folder names, so "/home/a/" does
        // not match "/home/ab". It also keeps a file name out: "/home/f.txt/" is not a prefix of
        // "/home/f.txt".
        prefix += part + QLatin1Char('/');
        for (RecoveryObject const* item : std::as_const(mtItems))
            if (!item->trimmablePath().startsWith(prefix, Qt::CaseInsensitive))
                return;
        // The entry is a copy, so the changes made for display do not disturb the prefix used in
        // the next round.
        QString entry = prefix;
        if (miPlatform == PLATFORM_WINDOWS)
            entry.replace(QLatin1Char('/'), QLatin1Char('\\'));
        else if (!entry.startsWith(QLatin1Char('/')))
            entry.prepend(QLatin1Char('/'));
        mpoSourceMapCombo->addItem(entry, entry);
    }
}

// Stops at the first failed check, so the user sees one message at a time and the dialog stays
// open.
void RestoreSettingsDialog::validateAndExit()
{
    // Index 0 counts as no choice, and -1 is what an empty combo reports.
    if (mpoMachineCombo->currentIndex() <= 0) {
        QMessageBox::information(this, tr("No destination machine selected"),
                                 tr("A destination machine must be selected."), QMessageBox::Ok);
        return;
    }
    bool const custom = mpoCustomLocationRadio->isChecked();
    // Tested before the path expression so that a missing destination gets its own message. With
    // original locations selected, text left in the disabled edit is ignored here and below.
    if (mpoSourceMapCombo->currentIndex() >= 1 && mpoDestinationEdit->text().isEmpty() && custom) {
        QMessageBox::information(this, tr("No destination set"),
                                 tr("If a source map is set then a destination must be set."), QMessageBox::Ok);
        return;
    }
    if (custom && !moDestinationRegExp.match(mpoDestinationEdit->text()).hasMatch()) {
        QMessageBox::information(this, tr("Invalid destination set"),
                                 tr("The destination must be a valid directory path."), QMessageBox::Ok);
        return;
    }
    accept();
}

Quarn::HashedString RestoreSettingsDialog::destinationMachine() const
{
    return Quarn::HashedString(mpoMachineCombo->currentData(Qt::UserRole).toString());
}

// Undoes the display form: the Windows entry "C:\Data\" comes back as "C:/Data/". An empty result
// means nothing is trimmed, also when an entry is still selected but original locations are in
// force.
QString RestoreSettingsDialog::sourceMap() const
{
    if (mpoSourceMapCombo->currentIndex() <= 0 || mpoOriginalLocationRadio->isChecked())
        return QString();
    QString map = mpoSourceMapCombo->currentText();
    if (miPlatform == PLATFORM_WINDOWS)
        map.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return map;
}

// An empty result stands for the original locations. A custom path gets a closing slash if it has
// neither kind, then Windows separators are turned: "C:\Restore" becomes "C:\Restore/" and then
// "C:/Restore/".
QString RestoreSettingsDialog::destination() const
{
    if (mpoOriginalLocationRadio->isChecked())
        return QString();
    QString path = mpoDestinationEdit->text();
    if (!path.endsWith(QLatin1Char('/')) && !path.endsWith(QLatin1Char('\\')))
        path += QLatin1Char('/');
    if (miPlatform == PLATFORM_WINDOWS)
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path;
}

// Differentiating every name gives 0 and ignores both boxes. Otherwise the boxes decide: overwrite
// and differentiate give 2, overwrite alone 3, differentiate alone 1, neither 4. The state the
// constructor and initialise() set up gives 2.
int RestoreSettingsDialog::collisionMode() const
{
    if (mpoDifferentiateAllRadio->isChecked())
        return 0;
    bool const differentiate = mpoDifferentiateCheck->isChecked();
    if (mpoOverwriteCheck->isChecked())
        return differentiate ? 2 : 3;
    return differentiate ? 1 : 4;
}
