#ifndef QUARN_UI_DEFINITIONFILES_H
#define QUARN_UI_DEFINITIONFILES_H

// The functions the definition editors, wizards and screens share on the
// console's definition files and work documents in the saves folder: the
// description and the simple form of a definition, palette entries and
// their templates, listings by kind, the search for documents that refer to
// a definition, and the display and list forms of schedule elements.
//
// Every file written here is written whole under a temporary name in its own
// folder, synced and renamed over the old one, so a crash or a full disk
// leaves either the old file or the new one, never a cut one. They show no
// messages; failures are their results.

#include "ui/distributedcopies.h"

#include "baselibrary/xmllist.h"

#include <QDomDocument>
#include <QDomElement>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTime>

#include <boost/shared_ptr.hpp>

// One element of a schedule: what it does (trigger, exclusion, backup
// window), when it recurs, and its start time and length.
struct ScheduleElement {
    // The None values mark a record whose file item was not recognised.
    enum KindE : int { eKindTrigger = 0, eKindExclude = 1, eKindBackupWindow = 2, eKindNone = 4 };
    enum RecurrenceE : int { eWeekly = 0, eMonthly = 1, eCalendarDates = 2, eManualTrigger = 3, eRecurrenceNone = 4 };

    int miKind = eKindTrigger;
    int miRecurrence = eWeekly;
    // Weekly: "1" (Monday) .. "7"; monthly: day numbers, "0" the last day;
    // calendar dates: the calendar file; manual: the trigger key.
    QStringList mtValues;
    // Weekly: "1" .. "5" and "0" (last week); empty is every week.
    QStringList mtWeeks;
    QTime moStartTime;
    unsigned muDuration = 0;
};
using ScheduleElementPtr = boost::shared_ptr<ScheduleElement>;

// Writes bytes to path as a whole: temporary file in the same folder, synced,
// renamed over path, folder synced. False leaves the old file as it was.
bool writeWorkFile(QString const& path, QByteArray const& bytes);

QString readDescription(QString const& path);
// False when the file cannot be read or parsed (left untouched) or not be
// written again.
bool writeDescription(QString const& path, QString const& text);
// The document <root><Description value/><tag name>items</tag></root>, each
// item an element named by its first string holding <Details filename=second/>.
bool writeDefinitionFile(QString const& tag, QString const& name, QString const& description, QString const& path,
                         QList<QPair<QString, QString>> const& items);
bool hasElementWithAttribute(QString const& attribute, QString const& value, QString const& tag,
                             QDomNode const& parent);
bool loadPaletteTemplate(QString& name, QString& icon, QString& glowIcon, QDomDocument& templateDocument,
                         QString& errorMessage, int& errorLine, int& errorColumn, QString const& folder,
                         QString const& entryFile);

// Plain files of the folder, by name ignoring case.
QStringList groupFiles(QString const& folder);
QStringList policyFiles(QString const& folder);
// By name ignoring case, then once more case-sensitively.
QStringList scheduleFiles(QString const& folder);
QStringList destinationFiles(QString const& folder);
QStringList forwarderFiles(QString const& folder);
bool fileExistsInDirectory(QString const& fileName, QString const& folder);
// Policy file name -> the name its first root/Policy element gives.
QHash<QString, QString> policyNamesByFile(QString const& folder);

// True when the name stands on some line as a whole quoted attribute value or
// as an element's whole text (only the first occurrence of each line counts).
bool fileContainsText(QString const& path, QString const& name);
bool isReferencedByCurrentFiles(QString const& name);
// Adds the documents of the saves folder (and its distributed copies) that
// refer to name; true when any was added.
bool findDefinitionUsers(QString const& name, QStringList& users, bool checkPolicyDefinitions, bool checkSchedules);

QString scheduleKindText(ScheduleElementPtr const& element);
QString scheduleStartText(ScheduleElementPtr const& element);
QString durationText(ScheduleElementPtr const& element);
QString recurrenceText(ScheduleElementPtr const& element);
Quarn::XmlList scheduleElementToXml(ScheduleElementPtr const& element);

#endif
