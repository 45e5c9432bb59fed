#ifndef QUARN_UI_RESTORESETTINGSDIALOG_H
#define QUARN_UI_RESTORESETTINGSDIALOG_H

#include "baselibrary/hashedstring.h"

#include <QDialog>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include <boost/shared_ptr.hpp>

class NodeProxyModel;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class RecoveryObject;
class SelectableModel;

// "Restore Options": where and how the checked items of a tab are restored.
// The administrator picks the receiving machine, the original locations or a
// custom folder (with a leading part of the paths trimmed; a whole snapshot
// offers the folders it holds alone, down to its protected folder), and what
// happens on a name collision; "Perform Restore" accepts only a consistent choice.
//
// The destination expression is matched against the whole text; the machine
// list shows the shared node list's authorised nodes of the items' platform.
// The items are not owned and must outlive the dialog. GUI thread only.
class RestoreSettingsDialog : public QDialog {
    Q_OBJECT

public:
    explicit RestoreSettingsDialog(QWidget* parent = nullptr);
    ~RestoreSettingsDialog() override;

    void initialise(QList<RecoveryObject*> const& items);

    Quarn::HashedString destinationMachine() const;
    QString sourceMap() const;
    QString destination() const;
    int collisionMode() const;

    int platform() const { return miPlatform; }
    QRegularExpression const& destinationRegExp() const { return moDestinationRegExp; }
    QComboBox* machineCombo() const { return mpoMachineCombo; }
    QComboBox* sourceMapCombo() const { return mpoSourceMapCombo; }
    QLineEdit* destinationEdit() const { return mpoDestinationEdit; }
    QRadioButton* originalLocationRadio() const { return mpoOriginalLocationRadio; }
    QRadioButton* customLocationRadio() const { return mpoCustomLocationRadio; }
    QRadioButton* differentiateAllRadio() const { return mpoDifferentiateAllRadio; }
    QRadioButton* allowCollisionsRadio() const { return mpoAllowCollisionsRadio; }
    QCheckBox* overwriteCheck() const { return mpoOverwriteCheck; }
    QCheckBox* differentiateCheck() const { return mpoDifferentiateCheck; }
    QPushButton* performButton() const { return mpoPerformButton; }
    QPushButton* cancelButton() const { return mpoCancelButton; }

public Q_SLOTS:
    void validateAndExit();

private:
    void populateSourceMapCombo();

    int miPlatform = 0;
    QList<RecoveryObject*> mtItems;
    QRegularExpression moDestinationRegExp;
    boost::shared_ptr<SelectableModel> mpoSelectableModel;
    boost::shared_ptr<NodeProxyModel> mpoNodeProxyModel;
    QGroupBox* mpoDestinationGroup;
    QComboBox* mpoMachineCombo;
    QRadioButton* mpoOriginalLocationRadio;
    QRadioButton* mpoCustomLocationRadio;
    QComboBox* mpoSourceMapCombo;
    QLineEdit* mpoDestinationEdit;
    QGroupBox* mpoCollisionGroup;
    QRadioButton* mpoDifferentiateAllRadio;
    QRadioButton* mpoAllowCollisionsRadio;
    QCheckBox* mpoOverwriteCheck;
    QCheckBox* mpoDifferentiateCheck;
    QPushButton* mpoPerformButton;
    QPushButton* mpoCancelButton;
};

#endif
