/*
 * Arranges the controls inherited from SchedulerBase in one wide grid, gives them their ranges and
 * defaults, and turns user actions into scheduleChanged(). Loading and saving pass the path to the
 * base class, which does the reading and writing. setInitialLayout() has to come before
 * loadSchedule(), because it resets the inputs to their defaults.
 */
#include "ui/horizontalscheduler.h"

#include "ui/uipaths.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>

HorizontalScheduler::HorizontalScheduler(QString const& fileName, QWidget* parent) : SchedulerBase(parent)
{
    msScheduleFileName = fileName;
}

// Node id "12" gives "schedules/schedule12.sch" below the saves folder.
QString HorizontalScheduler::scheduleFilePath(QString const& nodeId)
{
    return uiSavesPath() + QStringLiteral("/schedules/schedule") + nodeId + QStringLiteral(".sch");
}

bool HorizontalScheduler::loadSchedule(QString const& path)
{
    setFileName(path);
    // The old rows go before the reading starts, so a failed load does not leave another node's
    // schedule on the page.
    mpoRows->clear();
    return loadScheduleXml(path);
}

bool HorizontalScheduler::saveSchedule(QString const& path)
{
    // Nothing is written when setFileName() refuses the path.
    return setFileName(path) && saveScheduleXmlFromUi();
}

void HorizontalScheduler::setInitialLayout()
{
    removeTempFiles();

    auto* const grid = new QGridLayout;
    grid->addWidget(mpoDefaultLabel, 1, 1);
    grid->addWidget(mpoDefaultValue, 1, 2);
    grid->addWidget(mpoDefaultUnit, 1, 3);
    grid->addWidget(mpoThrottleDefault, 1, 4);
    // Shares the cell of the default label; while hidden it takes no room there.
    grid->addWidget(mpoStatus, 1, 1);
    mpoStatus->hide();
    grid->addWidget(mpoDayGroup, 2, 1, 4, 3);

    auto* const days = new QGridLayout;
    // Four days go in the first row and three in the second: day 3 lands at row 1, column 4, day 4
    // at row 2, column 1, and day 6 at row 2, column 3.
    for (int day = 0; day < 7; ++day)
        days->addWidget(mpoDays[day], day < 4 ? 1 : 2, day < 4 ? day + 1 : day - 3);
    days->addWidget(mpoCustomLabel, 3, 1);
    days->addWidget(mpoCustomValue, 3, 2);
    days->addWidget(mpoCustomUnit, 3, 3);
    days->addWidget(mpoStartLabel, 4, 1);
    days->addWidget(mpoStartTime, 4, 2);
    days->addWidget(mpoDurationLabel, 5, 1);
    days->addWidget(mpoDurationHours, 5, 2);
    days->addWidget(mpoDurationMinutes, 5, 3);
    days->setRowStretch(6, 1);
    mpoDayGroup->setLayout(days);

    grid->addWidget(mpoAdd, 3, 4);
    grid->addWidget(mpoRemove, 4, 4);
    grid->addWidget(mpoRows, 2, 5, 4, 4);
    grid->setRowStretch(7, 1);

    // Not part of this page: the node names the file.
    for (QWidget* const widget : std::initializer_list<QWidget*>{mpoFileNameLabel, mpoFileName, mpoOverwrite, mpoOk, mpoCancel})
        widget->hide();

    mpoStartTime->setDisplayFormat(QStringLiteral("hh:mm:ss"));
    // Half an hour from now. QTime wraps at midnight, so 23:45 gives 00:15.
    mpoStartTime->setTime(QTime::currentTime().addSecs(1800));
    // The maximum has to be raised before the value is set: a QSpinBox stops at 99 by default and
    // would cut 1000 down to that.
    mpoDefaultValue->setMaximum(1000);
    mpoDefaultValue->setValue(1000);
    mpoDefaultValue->setSingleStep(1);
    for (QComboBox* const unit : {mpoDefaultUnit, mpoCustomUnit}) {
        unit->clear();
        unit->addItem(QStringLiteral("Kb/s"), 3);
        unit->addItem(QStringLiteral("Mb/s"), 6);
    }
    mpoCustomValue->setMaximum(1000);
    mpoCustomValue->setValue(40);
    mpoCustomValue->setSingleStep(1);
    mpoDurationHours->setMaximum(24);
    mpoDurationHours->setValue(0);
    mpoDurationHours->setSuffix(QStringLiteral("  hours"));
    mpoDurationMinutes->setMaximum(59);
    mpoDurationMinutes->setValue(30);
    mpoDurationMinutes->setSuffix(QStringLiteral("  minutes"));
    mpoRows->setObjectName(QStringLiteral("GeneralList"));

    // Slots run in the order they were connected, so the list is already updated when changed()
    // reports it. The defaults above were set before these connections and are therefore not
    // reported as changes.
    connect(mpoAdd, &QPushButton::clicked, this, &SchedulerBase::addSchedule);
    connect(mpoAdd, &QPushButton::clicked, this, &HorizontalScheduler::changed);
    connect(mpoRemove, &QPushButton::clicked, this, &SchedulerBase::removeSchedule);
    connect(mpoRemove, &QPushButton::clicked, this, &HorizontalScheduler::changed);
    connect(mpoThrottleDefault, &QCheckBox::stateChanged, this, &SchedulerBase::fullBandwidthToggle);
    // clicked comes from the user alone, whereas stateChanged also follows a change made by code.
    // The unit and value signals below fire in both cases, so loading a file can emit
    // scheduleChanged().
    connect(mpoThrottleDefault, &QCheckBox::clicked, this, &HorizontalScheduler::changed);
    connect(mpoDefaultUnit, &QComboBox::currentIndexChanged, this, &HorizontalScheduler::changed);
    connect(mpoDefaultValue, &QSpinBox::valueChanged, this, &HorizontalScheduler::changed);

    fullBandwidthToggle();
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setLayout(grid);
}

void HorizontalScheduler::changed() { Q_EMIT scheduleChanged(); }
