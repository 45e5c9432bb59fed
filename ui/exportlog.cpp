/*
 * Lets the user pick the log fields to export, whether to align them and a target file, and hands
 * the picks back through pointers the caller passed in. The constructor stores each field's search
 * name as its check box's object name, and exportClicked turns that name back into a field id.
 * Those pointers are written without a null test, so they must be valid until the dialog has
 * finished.
 */
#include "ui/exportlog.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Only the address is kept, so the string must stay alive until another one or null is set. All
// dialogs of the process share it.
QString const* gpsChosenFile = nullptr;

} // namespace

void ExportLog::setChosenFile(QString const* fileName)
{
    gpsChosenFile = fileName;
}

ExportLog::ExportLog(LogFieldDataPtr const& fieldData, QList<int>* fields, QString* fileName, bool* align,
                     QWidget* parent)
    : QDialog(parent), mpoFieldData(fieldData), mpoFields(fields), mpsFileName(fileName), mpbAlign(align)
{
    mpoFieldsBox = new QGroupBox(tr("Fields to export"), this);
    mpoExport = new QPushButton(tr("Export"), this);
    mpoClose = new QPushButton(tr("Close"), this);
    mpoAlign = new QCheckBox(tr("Align fields"), this);
    mpoAlign->setChecked(true);
    auto* const boxes = new QVBoxLayout(mpoFieldsBox);
    if (mpoFieldData) {
        for (int id : mpoFieldData->displayableFields()) {
            auto* const box = new QCheckBox(mpoFieldData->displayName(id), mpoFieldsBox);
            box->setObjectName(mpoFieldData->fieldData(id).luceneName);
            box->setChecked(true);
            boxes->addWidget(box);
        }
    }
    boxes->addStretch();
    auto* const buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(mpoExport);
    buttons->addWidget(mpoClose);
    auto* const layout = new QVBoxLayout(this);
    layout->addWidget(mpoFieldsBox);
    layout->addWidget(mpoAlign);
    layout->addLayout(buttons);
    connect(mpoExport, &QPushButton::clicked, this, &ExportLog::exportClicked);
    connect(mpoClose, &QPushButton::clicked, this, &QDialog::reject);
}

ExportLog::~ExportLog() = default;

void ExportLog::exportClicked()
{
    QString const file = gpsChosenFile ? *gpsChosenFile
                                       : QFileDialog::getSaveFileName(this, tr("Save file"), QDir::homePath(),
                                                                      QStringLiteral("*.txt"));
    // A cancelled file dialog ends here too: this dialog stays open and the caller's values are
    // untouched.
    if (file.isEmpty())
        return;
    // Ids are appended behind whatever the caller's list already holds.
    for (QCheckBox* box : mpoFieldsBox->findChildren<QCheckBox*>(Qt::FindDirectChildrenOnly)) {
        if (box->isChecked() && mpoFieldData)
            mpoFields->append(mpoFieldData->fieldId(box->objectName()));
    }
    *mpsFileName = file;
    *mpbAlign = mpoAlign->isChecked();
    accept();
}
