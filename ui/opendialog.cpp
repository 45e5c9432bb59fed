#include "ui/opendialog.h"

#include "ui/loadandsave.h"
#include "ui/uipaths.h"

#include <QCompleter>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>

OpenDialog::OpenDialog(LoadAndSave* owner, QString const& extension, QString* openName, bool withDescription)
    : QDialog(owner), mpoNameEdit(new QLineEdit(this)), mpoList(new QListWidget(this)),
      mpoDescription(new QTextEdit(this)), mpoDeleteButton(new QPushButton(tr("Delete"), this)),
      mpoOpenButton(new QPushButton(tr("Open"), this)), mpoCloseButton(new QPushButton(tr("Close"), this)),
      msExtension(extension), mpsOpenName(openName), mpoOwner(owner)
{
    setWindowModality(Qt::ApplicationModal);
    mpoList->setObjectName(QStringLiteral("GeneralList"));
    mpoDescription->setReadOnly(true);
    mpoOpenButton->setDefault(true);
    auto* const listLabel = new QLabel(this);
    if (extension.endsWith(QLatin1String(".plc"))) {
        setWindowTitle(tr("Open Policy"));
        listLabel->setText(tr("Policy List:"));
    } else if (extension.endsWith(QLatin1String(".sch"))) {
        setWindowTitle(tr("Open Schedule"));
        listLabel->setText(tr("Schedule List:"));
    }
    auto* const grid = new QGridLayout(this);
    auto* const buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(mpoDeleteButton);
    buttons->addWidget(mpoOpenButton);
    buttons->addWidget(mpoCloseButton);
    grid->addWidget(new QLabel(tr("Name: "), this), 1, 0);
    if (withDescription) {
        grid->addWidget(mpoNameEdit, 1, 1, 1, 7);
        grid->addWidget(listLabel, 2, 0);
        grid->addWidget(new QLabel(tr("Description: "), this), 2, 4);
        grid->addWidget(mpoList, 3, 0, 4, 4);
        grid->addWidget(mpoDescription, 3, 4, 4, 4);
        grid->addLayout(buttons, 7, 0, 1, 8);
    } else {
        mpoDescription->hide();
        grid->addWidget(mpoNameEdit, 1, 1);
        grid->addWidget(listLabel, 2, 0);
        grid->addWidget(mpoList, 3, 0, 4, 2);
        grid->addLayout(buttons, 7, 0, 1, 2);
    }
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(3, 1);

    connect(mpoCloseButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(mpoOpenButton, &QPushButton::clicked, this, &OpenDialog::openClicked);
    connect(mpoList, &QListWidget::currentTextChanged, mpoNameEdit, &QLineEdit::setText);
    connect(mpoList, &QListWidget::currentTextChanged, owner, &LoadAndSave::showDescription);
    connect(mpoNameEdit, &QLineEdit::textChanged, this, &OpenDialog::fileNameChanged);
    connect(this, &OpenDialog::openDefinition, owner, [owner] { QMetaObject::invokeMethod(owner, "openDefinition"); });
    connect(owner, &LoadAndSave::openSucceeded, this, &QDialog::accept);
    connect(owner, &LoadAndSave::openFailed, this, &OpenDialog::openFailed);
    connect(mpoDeleteButton, &QPushButton::clicked, owner, [owner] { QMetaObject::invokeMethod(owner, "deleteFile"); });
    connect(owner, &LoadAndSave::deletedFile, this, &OpenDialog::loadFileList);
    connect(owner, &LoadAndSave::displayDescription, mpoDescription, &QTextEdit::setText);
    connect(mpoList, &QListWidget::itemDoubleClicked, this, &OpenDialog::openClicked);
    loadFileList();
}

void OpenDialog::loadFileList()
{
    QStringList names;
    for (QFileInfo const& file :
         QDir(uiSavesPath()).entryInfoList({QStringLiteral("*") + msExtension}, QDir::Files | QDir::NoDotAndDotDot))
        names.append(file.completeBaseName());
    mpoList->clear();
    mpoList->addItems(names);
    delete mpoCompleter;
    mpoCompleter = new QCompleter(names, this);
    connect(mpoCompleter, qOverload<QString const&>(&QCompleter::activated), mpoOwner, &LoadAndSave::showDescription);
    mpoNameEdit->setCompleter(mpoCompleter);
}

void OpenDialog::fileNameChanged(QString rsFileName)
{
    *mpsOpenName = rsFileName;
}

void OpenDialog::openClicked()
{
    if (mpoNameEdit->text().isEmpty()) {
        QMessageBox::critical(this, tr("Open File"), tr("No file name specified"));
        return;
    }
    Q_EMIT openDefinition();
}

void OpenDialog::openFailed()
{
    QMessageBox::critical(this, tr("Open File"), tr("Open operation failed for %1").arg(mpoNameEdit->text()));
}
