#include "microscheduler/scheduler.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTime>
#include <QTimeEdit>

void Scheduler::setInitialLayout()
{
    auto* grid = new QGridLayout();
    grid->addWidget(mpoDefaultLabel, 1, 1);
    grid->addWidget(mpoDefaultValue, 1, 2, 1, 2);
    grid->addWidget(mpoDefaultUnit, 1, 4);
    grid->addWidget(mpoFileNameLabel, 1, 5, Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(mpoFileName, 1, 6, 1, 2);
    grid->addWidget(mpoDayGroup, 2, 1, 4, 7);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(mpoAdd);
    buttons->addWidget(mpoRemove);
    buttons->addStretch();
    grid->addLayout(buttons, 6, 1, 1, 7);
    grid->addWidget(mpoRows, 7, 1, 2, 7);
    grid->addWidget(mpoOverwrite, 9, 1, 1, 4);
    grid->addWidget(mpoStatus, 9, 1, 1, 4);
    grid->addWidget(mpoOk, 9, 6);
    grid->addWidget(mpoCancel, 9, 7);
    mpoThrottleDefault->hide();

    auto* days = new QGridLayout();
    auto* dayRow = new QHBoxLayout();
    for (QCheckBox* day : mpoDays)
        dayRow->addWidget(day);
    days->addLayout(dayRow, 1, 1, 1, 7);
    days->addWidget(mpoCustomLabel, 2, 1);
    days->addWidget(mpoCustomValue, 2, 2);
    days->addWidget(mpoCustomUnit, 2, 3);
    days->addWidget(mpoStartLabel, 3, 1);
    days->addWidget(mpoStartTime, 3, 2);
    days->addWidget(mpoDurationLabel, 3, 4);
    days->addWidget(mpoDurationHours, 3, 5);
    days->addWidget(mpoDurationMinutes, 3, 6);
    mpoDayGroup->setLayout(days);

    mpoStartTime->setDisplayFormat(QStringLiteral("hh:mm:ss"));
    mpoStartTime->setTime(QTime::currentTime().addSecs(1800));
    mpoDefaultValue->setRange(0, 1000);
    mpoDefaultValue->setValue(100);
    mpoDefaultValue->setSingleStep(1);
    for (QComboBox* unit : {mpoDefaultUnit, mpoCustomUnit}) {
        unit->addItem(QStringLiteral("Kb/s"));
        unit->addItem(QStringLiteral("Mb/s"));
    }
    mpoCustomValue->setRange(0, 1000);
    mpoCustomValue->setValue(40);
    mpoCustomValue->setSingleStep(1);
    mpoDurationHours->setRange(0, 24);
    mpoDurationHours->setValue(0);
    mpoDurationHours->setSuffix(QStringLiteral("  hours"));
    mpoDurationMinutes->setRange(0, 59);
    mpoDurationMinutes->setValue(30);
    mpoDurationMinutes->setSuffix(QStringLiteral("  minutes"));

    connect(mpoAdd, &QPushButton::clicked, this, &SchedulerBase::addSchedule);
    connect(mpoRemove, &QPushButton::clicked, this, &SchedulerBase::removeSchedule);
    connect(mpoOk, &QPushButton::clicked, this, &SchedulerBase::okClicked);
    connect(mpoCancel, &QPushButton::clicked, this, &SchedulerBase::cancelClicked);
    connect(mpoFileName, &QLineEdit::editingFinished, this, &SchedulerBase::addFileExtension);
    // Without the throttle box the default is never limited: its controls
    // show that by being disabled.
    fullBandwidthToggle();
    updateOverwriteOption();
    setLayout(grid);
}
