#include "microscheduler/schedulerbase.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTextStream>
#include <QTimeEdit>

#include <algorithm>
#include <cstdlib>

#define EDITOR_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

namespace {

QString const ROW_FORMAT =
    QStringLiteral("Start time: %1; Duration: %2 hours %3 minutes; Bandwidth: %4 %5; Scheduled days: %6");
char const* const LONG_DAYS[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
char const* const SHORT_DAYS[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// The word `index` (from 0) of a part split at each blank (the blank after
// the ";" before it gives an empty first word); empty when absent.
QString word(QString const& part, int index)
{
    QStringList const words = part.split(QLatin1Char(' '));
    return index < words.size() ? words[index] : QString();
}

// The value of a screen-state line: from the first "= " to the next one or
// the end, trimmed.
QString stateValue(QString const& line)
{
    int const start = line.indexOf(QLatin1String("= ")) + 2;
    int const end = line.indexOf(QLatin1String("= "), start);
    return (end < 0 ? line.mid(start) : line.mid(start, end - start)).trimmed();
}

} // namespace

SchedulerBase::SchedulerBase(QWidget* parent) : QWidget(parent)
{
    mpoDefaultLabel = new QLabel(QStringLiteral("Default bandwidth:"), this);
    mpoDefaultValue = new QSpinBox(this);
    mpoDefaultValue->setObjectName(QStringLiteral("ScheduleDefaultBandwidth"));
    mpoDefaultUnit = new QComboBox(this);
    mpoDefaultUnit->setObjectName(QStringLiteral("ScheduleDefaultBandwidthUnit"));
    mpoThrottleDefault = new QCheckBox(QStringLiteral("Throttle Default Bandwidth"), this);
    mpoThrottleDefault->setObjectName(QStringLiteral("ScheduleFullBandwidth"));
    mpoFileNameLabel = new QLabel(QStringLiteral("File name:"), this);
    mpoFileName = new QLineEdit(QStringLiteral("schedule.sch"), this);
    mpoFileName->setObjectName(QStringLiteral("ScheduleFileName"));
    mpoDayGroup = new QGroupBox(this);
    for (int day = 0; day < 7; ++day) {
        mpoDays[day] = new QCheckBox(QString::fromLatin1(SHORT_DAYS[day]), mpoDayGroup);
        mpoDays[day]->setObjectName(QStringLiteral("Schedule") + QString::fromLatin1(SHORT_DAYS[day]));
    }
    mpoCustomLabel = new QLabel(QStringLiteral("Custom bandwidth:"), mpoDayGroup);
    mpoCustomValue = new QSpinBox(mpoDayGroup);
    mpoCustomValue->setObjectName(QStringLiteral("ScheduleBandwidth"));
    mpoCustomUnit = new QComboBox(mpoDayGroup);
    mpoCustomUnit->setObjectName(QStringLiteral("ScheduleBandwidthUnit"));
    mpoStartLabel = new QLabel(QStringLiteral("Start time:"), mpoDayGroup);
    mpoStartTime = new QTimeEdit(mpoDayGroup);
    mpoStartTime->setObjectName(QStringLiteral("ScheduleStartTime"));
    mpoDurationLabel = new QLabel(QStringLiteral("Duration:"), mpoDayGroup);
    mpoDurationLabel->setObjectName(QStringLiteral("ScheduleDuration"));
    mpoDurationHours = new QSpinBox(mpoDayGroup);
    mpoDurationHours->setObjectName(QStringLiteral("ScheduleDurationHour"));
    mpoDurationMinutes = new QSpinBox(mpoDayGroup);
    mpoDurationMinutes->setObjectName(QStringLiteral("ScheduleDurationMinute"));
    mpoAdd = new QPushButton(QStringLiteral("Add"), this);
    mpoRemove = new QPushButton(QStringLiteral("Remove"), this);
    mpoRows = new QListWidget(this);
    mpoRows->setObjectName(QStringLiteral("ScheduleOverview"));
    mpoOverwrite = new QCheckBox(QStringLiteral("Filename already exists. Overwrite Exisitng File"), this);
    mpoOverwrite->setObjectName(QStringLiteral("ScheduleOverwrite"));
    mpoOverwrite->setChecked(true);
    mpoStatus = new QLabel(this);
    mpoOk = new QPushButton(QStringLiteral("Ok"), this);
    mpoCancel = new QPushButton(QStringLiteral("Cancel"), this);
    msTempDirectory = Quarn::FixedPath::tmp();
    if (!msTempDirectory.isEmpty())
        QDir(Quarn::FixedPath::home()).mkpath(msTempDirectory);
}

SchedulerBase::~SchedulerBase() = default;

QString SchedulerBase::getShortDayName(unsigned int day)
{
    return day < 7 ? QString::fromLatin1(SHORT_DAYS[day]) : QString();
}

int SchedulerBase::unitIndex(QComboBox const* combo) { return combo->currentData().toString().toInt(); }

void SchedulerBase::addSchedule()
{
    QString days;
    for (unsigned day = 0; day < 7; ++day)
        if (mpoDays[day]->isChecked())
            days += getShortDayName(day) + QLatin1Char(' ');
    if (days.isEmpty())
        return;
    mpoRows->addItem(ROW_FORMAT.arg(mpoStartTime->time().toString(QStringLiteral("hh:mm:ss")))
                         .arg(mpoDurationHours->value())
                         .arg(mpoDurationMinutes->value())
                         .arg(mpoCustomValue->value())
                         .arg(mpoCustomUnit->currentText(), days));
}

void SchedulerBase::removeSchedule()
{
    QListWidgetItem* const current = mpoRows->currentItem();
    if (current && current->isSelected())
        delete mpoRows->takeItem(mpoRows->row(current));
    mpoRows->clearSelection();
}

void SchedulerBase::okClicked()
{
    if (saveScheduleXmlFromUi())
        std::exit(0);
    mpoStatus->setText(QStringLiteral("%1 Unable to save schedule").arg(mpoStatus->text()));
    updateOverwriteOption();
}

void SchedulerBase::cancelClicked() { std::exit(0); }

void SchedulerBase::addFileExtension()
{
    QString name = mpoFileName->text();
    name.remove(QLatin1Char(' '));
    if (!name.endsWith(QLatin1String(".sch"), Qt::CaseSensitive))
        name += QStringLiteral(".sch");
    mpoFileName->setText(name);
    updateOverwriteOption();
}

void SchedulerBase::fullBandwidthToggle()
{
    bool const on = mpoThrottleDefault->isChecked();
    mpoDefaultValue->setEnabled(on);
    mpoDefaultUnit->setEnabled(on);
}

QString SchedulerBase::getTempFileName(QString const& rsCustomString)
{
    return msTempDirectory + QStringLiteral("/scheduler_tmp_") + rsCustomString +
           QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmsszzz")) + QStringLiteral(".schtmp");
}

QString SchedulerBase::getTempFileName() { return getTempFileName(QString()); }

QString SchedulerBase::captureScreenState()
{
    EDITOR_TRACE(TraceNormal, << "Scheduler: captureScreenState called");
    QString const path = getTempFileName(QStringLiteral("screenstate"));
    EDITOR_TRACE(TraceNormal, << "Scheduler: temp file name = " << path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        EDITOR_TRACE(TraceAlways, << "Scheduler: unable to write temp file");
        return path;
    }
    QTextStream out(&file);
    out.setEncoding(QStringConverter::Utf8);
    out << "DefaultBandwidth= "
        << (mpoThrottleDefault->isChecked() ? mpoDefaultValue->text() : QStringLiteral("-1")) << '\n';
    out << "DefaultBandwidthUnit= " << mpoDefaultUnit->currentData().toString() << '\n';
    for (int day = 0; day < 7; ++day)
        if (mpoDays[day]->isChecked())
            out << "Day= " << LONG_DAYS[day] << '\n';
    out << "Bandwidth= " << mpoCustomValue->text() << '\n';
    out << "BandwidthUnit= " << mpoCustomUnit->currentData().toString() << '\n';
    out << "StartTime= " << mpoStartTime->time().toString(QStringLiteral("hh:mm:ss")) << '\n';
    out << "DurationHour= " << mpoDurationHours->cleanText() << '\n';
    out << "DurationMinute= " << mpoDurationMinutes->cleanText() << '\n';
    for (int row = 0; row < mpoRows->count(); ++row)
        out << "Schedule= " << mpoRows->item(row)->text() << '\n';
    return path;
}

void SchedulerBase::restoreScreenState(QString const& rsTempFileName)
{
    QFile file(rsTempFileName);
    if (!file.exists()) {
        EDITOR_TRACE(TraceAlways, << "Scheduler: temporary file does not exist");
        return;
    }
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        EDITOR_TRACE(TraceAlways, << "Scheduler: unable to read temporary file");
        return;
    }
    mpoRows->clear();
    QTextStream in(&file);
    in.setEncoding(QStringConverter::Utf8);
    auto selectUnit = [](QComboBox* combo, QString const& value) {
        if (value == QLatin1String("3")) {
            combo->setCurrentIndex(0);
            EDITOR_TRACE(TraceNormal, << "Scheduler: bandwidth is in kb/s");
        } else if (value == QLatin1String("6")) {
            combo->setCurrentIndex(1);
            EDITOR_TRACE(TraceNormal, << "Scheduler: bandwidth is in mb/s");
        } else {
            EDITOR_TRACE(TraceNormal, << "Scheduler: unable to determine unit");
        }
    };
    while (!in.atEnd()) {
        QString const line = in.readLine();
        EDITOR_TRACE(TraceDebug, << "Scheduler: current line:" << line);
        QString const value = stateValue(line);
        if (line.contains(QLatin1String("DefaultBandwidth= "))) {
            if (value == QLatin1String("-1")) {
                mpoThrottleDefault->setChecked(false);
                mpoDefaultValue->setValue(1000);
                mpoDefaultUnit->setCurrentIndex(0);
                EDITOR_TRACE(TraceNormal, << "Scheduler: no default bandwidth throttling");
            } else {
                mpoThrottleDefault->setChecked(true);
                mpoDefaultValue->setValue(value.toInt());
                EDITOR_TRACE(TraceNormal, << "Scheduler: throttling default bandwidth");
            }
            fullBandwidthToggle();
        } else if (line.contains(QLatin1String("DefaultBandwidthUnit= "))) {
            selectUnit(mpoDefaultUnit, value);
        } else if (line.contains(QLatin1String("Day= "))) {
            for (int day = 0; day < 7; ++day)
                if (value == QLatin1String(LONG_DAYS[day]))
                    mpoDays[day]->setChecked(true);
        } else if (line.contains(QLatin1String("Bandwidth= "))) {
            mpoCustomValue->setValue(value.toInt());
        } else if (line.contains(QLatin1String("BandwidthUnit= "))) {
            selectUnit(mpoCustomUnit, value);
        } else if (line.contains(QLatin1String("StartTime= "))) {
            mpoStartTime->setTime(QTime::fromString(value, QStringLiteral("hh:mm:ss")));
        } else if (line.contains(QLatin1String("DurationHour= "))) {
            mpoDurationHours->setValue(value.toInt());
        } else if (line.contains(QLatin1String("DurationMinute= "))) {
            mpoDurationMinutes->setValue(value.toInt());
        } else if (line.contains(QLatin1String("Schedule= "))) {
            // The row text as written: its closing blank ends its last day.
            mpoRows->addItem(line.mid(line.indexOf(QLatin1String("= ")) + 2));
        }
    }
}

bool SchedulerBase::setFileName(QString const& rsFileName)
{
    mpoFileName->clear();
    if (rsFileName.isNull())
        return false;
    msScheduleFileName = rsFileName;
    return true;
}

void SchedulerBase::resetAddScheduleSection()
{
    mpoThrottleDefault->setChecked(false);
    fullBandwidthToggle();
    for (QCheckBox* day : mpoDays)
        day->setChecked(false);
    mpoCustomValue->setValue(40);
    mpoStartTime->setTime(QTime::currentTime().addSecs(1800));
    mpoDurationHours->setValue(0);
    mpoDurationMinutes->setValue(30);
}

void SchedulerBase::resetOverviewSection() { mpoRows->clear(); }

bool SchedulerBase::saveScheduleXml(int iDefaultBandwidth, int iUnit, QStringList& oScheduleList)
{
    if (!mpoFileName->text().isEmpty()) {
        EDITOR_TRACE(TraceNormal, << "Scheduler: file name specified in text box");
        msScheduleFileName = mpoFileName->text();
    }
    if (msScheduleFileName.isEmpty() || msScheduleFileName == QLatin1String(".sch")) {
        EDITOR_TRACE(TraceAlways, << "Scheduler: no file name specified to save");
        mpoStatus->setText(QStringLiteral("No file name specified."));
        return false;
    }
    if (QFileInfo::exists(msScheduleFileName) && !mpoOverwrite->isChecked())
        return false;
    Quarn::Config file(msScheduleFileName, QString());
    file.clear();
    Quarn::XmlList defaults;
    defaults.set(QStringLiteral("BandwidthValue"), iDefaultBandwidth, Quarn::XmlList::eSetModify);
    defaults.set(QStringLiteral("BandwidthUnitIndex"), iUnit, Quarn::XmlList::eSetModify);
    file.set(QStringLiteral("DefaultBandwidth"), defaults, Quarn::XmlList::eSetModify);
    if (mpoRows->count() > 0) {
        Quarn::XmlList list;
        QTime previousEnd;
        QStringList previousDays;
        for (int i = 0; i < oScheduleList.size(); ++i) {
            QString const& row = oScheduleList[i];
            QStringList const parts = row.split(QLatin1Char(';'));
            Quarn::XmlList item, bandwidth, dayList;
            QString const start = parts.value(0).mid(QStringLiteral("Start time: ").size()).trimmed();
            item.set(QStringLiteral("StartTime"), start, Quarn::XmlList::eSetModify);
            unsigned const hours = word(parts.value(1), 2).toUInt();
            unsigned const minutes = word(parts.value(1), 4).toUInt();
            item.set(QStringLiteral("DurationHour"), hours, Quarn::XmlList::eSetModify);
            item.set(QStringLiteral("DurationMinute"), minutes, Quarn::XmlList::eSetModify);
            QString const unit = word(parts.value(2), 3);
            bandwidth.set(QStringLiteral("BandwidthValue"), word(parts.value(2), 2).toInt(), Quarn::XmlList::eSetModify);
            bandwidth.set(QStringLiteral("BandwidthUnitIndex"),
                          unit == QLatin1String("Mb/s") ? 6 : unit == QLatin1String("Kb/s") ? 3 : 0,
                          Quarn::XmlList::eSetModify);
            item.set(QStringLiteral("Bandwidth"), bandwidth, Quarn::XmlList::eSetModify);
            QString const dayText = parts.value(3).section(QStringLiteral("Scheduled days: "), 1);
            QStringList const days = dayText.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            bool sharesDay = false;
            for (QString const& day : days) {
                dayList.set(QStringLiteral("Day"), day, Quarn::XmlList::eSetCreate);
                sharesDay = sharesDay || previousDays.contains(day);
            }
            item.set(QStringLiteral("DayList"), dayList, Quarn::XmlList::eSetModify);
            list.set(QStringLiteral("ScheduleItem"), item, Quarn::XmlList::eSetCreate);
            QTime const startTime = QTime::fromString(start, QStringLiteral("hh:mm:ss"));
            if (previousEnd.isValid() && startTime.isValid() && previousEnd > startTime && sharesDay)
                QMessageBox::critical(this, QStringLiteral("Error saving schedule"),
                                      QStringLiteral("Row %1 and row %2 have overlapping events").arg(i - 1).arg(i));
            previousEnd = startTime.isValid() ? startTime.addSecs(static_cast<int>(hours * 3600 + minutes * 60)) : QTime();
            previousDays = days;
        }
        file.set(QStringLiteral("ScheduleList"), list, Quarn::XmlList::eSetModify);
    }
    return file.save();
}

bool SchedulerBase::saveScheduleXmlFromUi()
{
    mpoRows->sortItems(Qt::AscendingOrder);
    QStringList rows;
    for (int row = 0; row < mpoRows->count(); ++row)
        rows.append(mpoRows->item(row)->text());
    int value = -1, unit = 0;
    if (mpoThrottleDefault->isChecked()) {
        value = mpoDefaultValue->value();
        unit = unitIndex(mpoDefaultUnit);
    }
    return saveScheduleXml(value, unit, rows);
}

bool SchedulerBase::loadScheduleXml(QString const& path)
{
    resetAddScheduleSection();
    if (!QFileInfo::exists(path)) {
        EDITOR_TRACE(TraceAlways, << "Scheduler: failed to load. File does not exists");
        return false;
    }
    Quarn::Config const file(path, QString());
    if (!file.isValid()) {
        EDITOR_TRACE(TraceAlways, << "Scheduler: failed to load. Xml is invalid");
        return false;
    }
    Quarn::XmlList defaults;
    if (!file.get(defaults, QStringLiteral("DefaultBandwidth"))) {
        EDITOR_TRACE(TraceAlways, << "Scheduler: cannot get default bandwidth");
        return false;
    }
    int value = -1, unit = 0;
    defaults.get(value, QStringLiteral("BandwidthValue"));
    defaults.get(unit, QStringLiteral("BandwidthUnitIndex"));
    mpoThrottleDefault->setChecked(value != -1);
    if (value != -1)
        mpoDefaultValue->setValue(value);
    fullBandwidthToggle();
    if (unit == 3)
        mpoDefaultUnit->setCurrentIndex(0);
    else if (unit == 6)
        mpoDefaultUnit->setCurrentIndex(1);
    Quarn::XmlList list;
    if (!file.get(list, QStringLiteral("ScheduleList"))) {
        EDITOR_TRACE(TraceAlways, << "Scheduler: failed to get schedule list");
        return false;
    }
    for (Quarn::XmlListIterator item = list.first(); !item.isNull(); item.next()) {
        EDITOR_TRACE(TraceDebug, << "Scheduler: START PARSING SCHEDULE LIST");
        if (item.type() != Quarn::XmlList::eTypeList) {
            EDITOR_TRACE(TraceAlways, << "Scheduler: failed to get scheudle from list");
            return false;
        }
        Quarn::XmlList const row = item.getXmlList();
        QString start;
        unsigned hours = 0, minutes = 0;
        row.get(start, QStringLiteral("StartTime"));
        row.get(hours, QStringLiteral("DurationHour"));
        row.get(minutes, QStringLiteral("DurationMinute"));
        Quarn::XmlList bandwidth, days;
        row.get(bandwidth, QStringLiteral("Bandwidth"));
        int bandwidthValue = 0, bandwidthUnit = 0;
        bandwidth.get(bandwidthValue, QStringLiteral("BandwidthValue"));
        bandwidth.get(bandwidthUnit, QStringLiteral("BandwidthUnitIndex"));
        if (!row.get(days, QStringLiteral("DayList"))) {
            EDITOR_TRACE(TraceAlways, << "Scheduler: failed to get day list");
            return false;
        }
        QString dayText;
        for (Quarn::XmlListIterator day = days.first(); !day.isNull(); day.next())
            dayText += day.getString() + QLatin1Char(' ');
        QString const unitText = bandwidthUnit == 3   ? QStringLiteral("Kb/s")
                                 : bandwidthUnit == 6 ? QStringLiteral("Mb/s")
                                                      : QString();
        mpoRows->addItem(ROW_FORMAT.arg(start).arg(hours).arg(minutes).arg(bandwidthValue).arg(unitText, dayText));
    }
    return true;
}

void SchedulerBase::updateOverwriteOption()
{
    bool const exists = !mpoFileName->text().isEmpty() && QFileInfo::exists(mpoFileName->text());
    mpoOverwrite->setVisible(exists);
    mpoStatus->setVisible(!exists);
}

void SchedulerBase::removeTempFiles()
{
    QDir const directory(msTempDirectory);
    for (QString const& name : directory.entryList({QStringLiteral("*.schtmp")}, QDir::Files))
        QFile::remove(directory.filePath(name));
}
