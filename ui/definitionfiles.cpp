/*
 * Reads, writes, lists and searches XML definition files, and turns schedule elements into display
 * text or an XmlList. The writers build or change a QDomDocument in memory and hand its bytes to
 * writeWorkFile, the one place here that puts data on disk. The search for users of a definition
 * rests on fileContainsText, which looks at raw lines instead of a parsed document. The schedule
 * functions accept a null element and share the helpers that map stored numbers to day and week
 * names. Nothing but constant name tables is kept between calls, so the functions need no order of
 * calls.
 */
#include "ui/definitionfiles.h"

#include "ui/uipaths.h"

#include "baselibrary/config.h"
#include "platform/fileapi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

namespace {

int const INDENT = 4;

// Returns bare file names without the folder, so callers join them with a QDir before opening.
// Subfolders are left out, and a folder that does not exist gives an empty list.
QStringList listing(QString const& folder, QStringList const& patterns)
{
    return QDir(folder).entryList(patterns, QDir::Files, QDir::Name | QDir::IgnoreCase);
}

// False covers both an unreadable file and malformed XML; callers that must tell the two apart
// cannot use this helper. The true passed to setContent turns on namespace processing.
bool parseFile(QString const& path, QDomDocument& document)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return document.setContent(&file, true);
}

// The base names of the folder's files of the pattern that refer to name,
// each with prefix and suffix.
bool addUsers(QString const& folder, QString const& pattern, QString const& name, QString const& prefix,
              QString const& suffix, QStringList& users)
{
    // Hits are appended to what users already holds, so one list can collect the results of
    // several calls. The return value speaks for this call only.
    bool added = false;
    QDir const dir(folder);
    for (QString const& file : dir.entryList({pattern}, QDir::Files, QDir::Name)) {
        if (fileContainsText(dir.filePath(file), name)) {
            // completeBaseName cuts only the last extension: "night.full.pla" is listed as
            // "night.full".
            users.append(prefix + QFileInfo(file).completeBaseName() + suffix);
            added = true;
        }
    }
    return added;
}

// Days are stored from 1, the table counts from 0: "1" gives index 0, Monday, and "7" gives index
// 6, Sunday. Text that is no number or lies outside 1 to 7 gives an empty string, which callers
// can test for.
QString dayName(QString const& value)
{
    static QStringList const DAYS{QStringLiteral("Monday"),   QStringLiteral("Tuesday"), QStringLiteral("Wednesday"),
                                  QStringLiteral("Thursday"), QStringLiteral("Friday"),  QStringLiteral("Saturday"),
                                  QStringLiteral("Sunday")};
    bool ok = false;
    int const day = value.toInt(&ok);
    return ok && day >= 1 && day <= 7 ? DAYS.at(day - 1) : QString();
}

// Unlike the days, the stored number is the index itself, because "0" stands for the last week and
// takes the first place in the table. The order of the table must therefore not change. Anything
// outside 0 to 5 gives an empty string.
QString weekItemName(QString const& value)
{
    static QStringList const WEEKS{QStringLiteral("Last"),  QStringLiteral("First"),  QStringLiteral("Second"),
                                   QStringLiteral("Third"), QStringLiteral("Fourth"), QStringLiteral("Fifth")};
    bool ok = false;
    int const week = value.toInt(&ok);
    return ok && week >= 0 && week <= 5 ? WEEKS.at(week) : QString();
}

// "2" becomes "the second week" and "0" becomes "the last week"; an unknown number stays empty
// instead of yielding a phrase without its ordinal.
QString weekPhrase(QString const& value)
{
    QString const name = weekItemName(value);
    return name.isEmpty() ? QString() : QStringLiteral("the ") + name.toLower() + QStringLiteral(" week");
}

} // namespace

bool writeWorkFile(QString const& path, QByteArray const& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // A short write, as on a full disk, returns fewer bytes than asked or -1. The flush pushes
    // Qt's own buffer out so that such an error shows here, before the rename. Until commit the
    // target is untouched, and cancelling drops the temporary file.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        file.cancelWriting();
        return false;
    }
    // QSaveFile syncs the new file before renaming it; the folder's entry is
    // synced here.
    if (!file.commit())
        return false;
    // The rename has already happened at this point, so the outcome of the folder sync does not
    // change the result: the new content stands under path either way.
    unsigned error = 0;
    Quarn::Platform::syncDirectoryOf(path, error);
    return true;
}

// An unreadable file, a missing Description element and an empty description all give an empty
// string; the QDom calls on null elements simply yield null elements and empty attributes.
QString readDescription(QString const& path)
{
    QDomDocument document;
    if (!parseFile(path, document))
        return QString();
    return document.documentElement().firstChildElement(QStringLiteral("Description")).attribute(QStringLiteral("value"));
}

bool writeDescription(QString const& path, QString const& text)
{
    QDomDocument document;
    if (!parseFile(path, document))
        return false;
    // A QDomElement is a handle into the document, so setting the attribute changes what
    // toByteArray writes below. A file without a Description element gets none added; it is still
    // written again and the result is that of the write.
    QDomElement description = document.documentElement().firstChildElement(QStringLiteral("Description"));
    if (!description.isNull())
        description.setAttribute(QStringLiteral("value"), text);
    return writeWorkFile(path, document.toByteArray(INDENT));
}

// Builds the whole tree anew, so nothing of an older file at path survives. With tag "Policy",
// name "P" and one item ("Group", "g.res"), the Policy element named P holds one Group element
// whose Details has the filename g.res. Items keep their order, duplicates included.
bool writeDefinitionFile(QString const& tag, QString const& name, QString const& description, QString const& path,
                         QList<QPair<QString, QString>> const& items)
{
    QDomDocument document;
    QDomElement root = document.createElement(QStringLiteral("root"));
    document.appendChild(root);
    QDomElement descriptionElement = document.createElement(QStringLiteral("Description"));
    descriptionElement.setAttribute(QStringLiteral("value"), description);
    root.appendChild(descriptionElement);
    QDomElement definition = document.createElement(tag);
    definition.setAttribute(QStringLiteral("name"), name);
    root.appendChild(definition);
    for (auto const& item : items) {
        QDomElement element = document.createElement(item.first);
        QDomElement details = document.createElement(QStringLiteral("Details"));
        details.setAttribute(QStringLiteral("filename"), item.second);
        element.appendChild(details);
        definition.appendChild(element);
    }
    return writeWorkFile(path, document.toByteArray(INDENT));
}

// Looks at direct children of parent only, not at deeper levels. A null parent has no children and
// gives false.
bool hasElementWithAttribute(QString const& attribute, QString const& value, QString const& tag, QDomNode const& parent)
{
    for (QDomElement child = parent.firstChildElement(tag); !child.isNull(); child = child.nextSiblingElement(tag)) {
        // attribute() also returns an empty string for a missing attribute, so without
        // hasAttribute an empty value would match elements that do not carry the attribute at all.
        if (child.hasAttribute(attribute) && child.attribute(attribute) == value)
            return true;
    }
    return false;
}

// Works in two steps: the entry file supplies the names, then the template file it points to, in
// the same folder, is parsed. The error outputs are set only when the second step fails; a missing
// or incomplete entry returns false without touching them.
bool loadPaletteTemplate(QString& name, QString& icon, QString& glowIcon, QDomDocument& templateDocument,
                         QString& errorMessage, int& errorLine, int& errorColumn, QString const& folder,
                         QString const& entryFile)
{
    if (entryFile.isEmpty())
        return false;
    Quarn::Config entry;
    if (!entry.load(folder + QLatin1Char('/') + entryFile, QString()))
        return false;
    QString templateFile;
    // The reads stop at the first missing key, so after a false result from here some of the
    // outputs may be filled and others not.
    if (!entry.get(name, QStringLiteral("Name")) || !entry.get(icon, QStringLiteral("Icon")) ||
        !entry.get(glowIcon, QStringLiteral("GlowIcon")) || !entry.get(templateFile, QStringLiteral("Template")))
        return false;
    // Once the entry has been read, a failure empties the names and the document together, so no
    // palette item is left with a name but no template.
    auto const fail = [&] {
        name.clear();
        icon.clear();
        glowIcon.clear();
        templateDocument.clear();
        return false;
    };
    QFile file(folder + QLatin1Char('/') + templateFile);
    if (!file.exists()) {
        errorMessage = QStringLiteral("File does not exist");
        errorLine = 0;
        errorColumn = 0;
        return fail();
    }
    // If the file exists but cannot be opened, bytes stays empty and the parser rejects it. That
    // case thus ends in the same failure path, with the message and position coming from the
    // parser.
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    if (templateDocument.setContent(bytes, true, &errorMessage, &errorLine, &errorColumn))
        return true;
    return fail();
}

QStringList groupFiles(QString const& folder)
{
    return listing(folder, {QStringLiteral("*.res")});
}

QStringList policyFiles(QString const& folder)
{
    return listing(folder, {QStringLiteral("*.plc")});
}

QStringList scheduleFiles(QString const& folder)
{
    QStringList files = listing(folder, {QStringLiteral("*.sch")});
    // The listing puts "a.sch" before "B.sch"; this sort goes by character code, where capitals
    // come first, and gives "B.sch", "a.sch".
    files.sort(Qt::CaseSensitive);
    return files;
}

// Three kinds come back in one list sorted by name, not grouped by extension, so a caller that
// needs the kind must look at the extension.
QStringList destinationFiles(QString const& folder)
{
    return listing(folder, {QStringLiteral("*.sto"), QStringLiteral("*.des"), QStringLiteral("*.for")});
}

QStringList forwarderFiles(QString const& folder)
{
    return listing(folder, {QStringLiteral("*.for")});
}

bool fileExistsInDirectory(QString const& fileName, QString const& folder)
{
    // IgnoreCase affects only the sorting; contains compares exactly, so "A.plc" does not match a
    // file listed as "a.plc". A name with a folder part never matches, since the entries are bare
    // names.
    return QDir(folder).entryList(QDir::Files, QDir::Name | QDir::IgnoreCase).contains(fileName);
}

QHash<QString, QString> policyNamesByFile(QString const& folder)
{
    QHash<QString, QString> names;
    QDir const dir(folder);
    for (QString const& file : policyFiles(folder)) {
        QDomDocument document;
        // A file that cannot be parsed gets no entry, whereas one that parses but lacks a Policy
        // element or its name is entered with an empty name.
        if (!parseFile(dir.filePath(file), document))
            continue;
        names.insert(file, document.firstChildElement(QStringLiteral("root"))
                               .firstChildElement(QStringLiteral("Policy"))
                               .attribute(QStringLiteral("name")));
    }
    return names;
}

bool fileContainsText(QString const& path, QString const& name)
{
    QFile file(path);
    // An empty name would be found at the start of every line, so it is turned away before the
    // file is opened.
    if (name.isEmpty() || !file.open(QIODevice::ReadOnly))
        return false;
    QTextStream in(&file);
    QString line;
    while (in.readLineInto(&line)) {
        qsizetype const at = line.indexOf(name);
        qsizetype const after = at + name.size();
        // The name needs a character on both sides to be judged. This skips lines without the name
        // (at is -1), lines that begin with it and lines that end with it, and keeps both at()
        // calls below in range.
        if (at <= 0 || after >= line.size())
            continue;
        QChar const before = line.at(at - 1);
        QChar const next = line.at(after);
        // The delimiters must pair up: for the name a.plc, the texts "a.plc" in double quotes and
        // >a.plc< match, while "ba.plc" in quotes does not, because the character before the name
        // is a b.
        if ((before == QLatin1Char('"') && next == QLatin1Char('"')) ||
            (before == QLatin1Char('>') && next == QLatin1Char('<')))
            return true;
    }
    return false;
}

bool isReferencedByCurrentFiles(QString const& name)
{
    QDir const dir(uiSavesPath());
    for (QString const& file : dir.entryList({QStringLiteral("*.current")}, QDir::Files, QDir::Name)) {
        if (fileContainsText(dir.filePath(file), name))
            return true;
    }
    return false;
}

// Appends to users without clearing it. The order is fixed: policy definitions, own documents,
// distributed documents marked as such, then schedules.
bool findDefinitionUsers(QString const& name, QStringList& users, bool checkPolicyDefinitions, bool checkSchedules)
{
    QString const saves = uiSavesPath();
    QString const distributed = distributedPath(saves);
    QString const definition = QStringLiteral("Policy Definition: ");
    bool added = false;
    if (checkPolicyDefinitions) {
        // The kinds are tried in this order and the first with a hit ends the loop, so the list
        // names policy definitions of one kind only, though every matching file of that kind.
        for (char const* pattern : {"*.opr", "*.cls", "*.plc"}) {
            if (addUsers(saves, QLatin1String(pattern), name, definition, QString(), users)) {
                added = true;
                break;
            }
        }
    }
    // The non-short-circuit |= matters: with || a hit in an earlier search would skip the later
    // ones and their users would be missing from the list.
    added |= addUsers(saves, QStringLiteral("*.pla"), name, QString(), QString(), users);
    added |= addUsers(saves, QStringLiteral("*.dfl"), name, QString(), QString(), users);
    QString const distributedMark = QStringLiteral(" (distributed)");
    added |= addUsers(distributed, QStringLiteral("*.dfl"), name, QString(), distributedMark, users);
    added |= addUsers(distributed, QStringLiteral("*.pla"), name, QString(), distributedMark, users);
    if (checkSchedules)
        added |= addUsers(saves, QStringLiteral("*.sch"), name, QStringLiteral("Schedule: "), QString(), users);
    return added;
}

QString scheduleKindText(ScheduleElementPtr const& element)
{
    // A null element is mapped to -1, which no kind uses, and so shares the default text with
    // eKindNone.
    switch (element ? element->miKind : -1) {
    case ScheduleElement::eKindTrigger:
        return QStringLiteral("Trigger");
    case ScheduleElement::eKindExclude:
        return QStringLiteral("Exclude");
    case ScheduleElement::eKindBackupWindow:
        return QStringLiteral("Backup Window");
    default:
        return QStringLiteral("Unknown");
    }
}

QString scheduleStartText(ScheduleElementPtr const& element)
{
    if (!element || !element->moStartTime.isValid())
        return QString();
    return element->moStartTime.toString(Qt::TextDate);
}

// Zero gives an empty text, as does a null element. From a minute upwards the units that are zero
// are left out: 3725 seconds is 1 hour (3600), 2 minutes (120) and 5 seconds, shown as "1 hours 2
// minutes 5 seconds".
QString durationText(ScheduleElementPtr const& element)
{
    unsigned const seconds = element ? element->muDuration : 0;
    if (seconds == 0)
        return QString();
    if (seconds < 60)
        return QString::number(seconds) + QStringLiteral(" seconds");
    unsigned const hours = seconds / 3600;
    unsigned const minutes = seconds % 3600 / 60;
    unsigned const rest = seconds % 60;
    QString text;
    if (hours != 0)
        text += QString::number(hours) + QStringLiteral(" hours ");
    if (minutes != 0)
        text += QString::number(minutes) + QStringLiteral(" minutes ");
    if (rest != 0)
        text += QString::number(rest) + QStringLiteral(" seconds");
    return text;
}

// The meaning of mtValues depends on miRecurrence, so each case reads the list in its own way. For
// the weekly days "1" and "3" with the weeks "1" and "0", the text names Monday, Wednesday of the
// first week and the last week of the month.
QString recurrenceText(ScheduleElementPtr const& element)
{
    if (!element)
        return QStringLiteral("Unknown");
    QStringList const& values = element->mtValues;
    switch (element->miRecurrence) {
    case ScheduleElement::eWeekly: {
        if (values.isEmpty())
            return QStringLiteral("Empty");
        QString text = QStringLiteral("Weekly: ");
        for (QString const& value : values)
            text += QLatin1Char(' ') + dayName(value) + QLatin1Char(',');
        // Every day was added with a comma behind it; this removes the last one. The list is known
        // not to be empty here, so the character cut is always that comma.
        text.chop(1);
        QStringList const& weeks = element->mtWeeks;
        if (weeks.isEmpty()) {
            text += QStringLiteral(" of all weeks");
        } else {
            text += QStringLiteral(" of ");
            if (weeks.size() == 1) {
                text += QLatin1Char(' ') + weekPhrase(weeks.first());
            } else {
                // Stops before the last week, which is joined with "and" instead of a comma. A
                // single week is handled above, so this loop runs at least once and the chop after
                // it always finds a comma.
                for (qsizetype i = 0; i + 1 < weeks.size(); ++i)
                    text += QLatin1Char(' ') + weekPhrase(weeks.at(i)) + QLatin1Char(',');
                text.chop(1);
                text += QStringLiteral(" and ") + weekPhrase(weeks.last());
            }
        }
        return text + QStringLiteral(" of the month");
    }
    case ScheduleElement::eMonthly: {
        if (values.isEmpty())
            return QStringLiteral("Empty");
        // The values "1", "15" and "0" read as day 1, 15, last day of the month.
        QString text = QStringLiteral("Monthly: day");
        for (QString const& value : values)
            text += QLatin1Char(' ') +
                    (value == QStringLiteral("0") ? QStringLiteral("last day of the month") : value) +
                    QLatin1Char(',');
        text.chop(1);
        return text;
    }
    case ScheduleElement::eCalendarDates: {
        if (values.isEmpty())
            return QStringLiteral("Empty");
        QString calendar = values.first();
        // The extension is dropped for display only: "holidays.cal" is shown as "holidays", while
        // scheduleElementToXml passes the file name on whole.
        if (calendar.endsWith(QStringLiteral(".cal"), Qt::CaseSensitive))
            calendar.chop(4);
        return QStringLiteral("Dates defined in ") + calendar;
    }
    case ScheduleElement::eManualTrigger:
        if (!values.isEmpty())
            return QStringLiteral("Manual trigger with key ") + values.first();
        return QStringLiteral("Unknown");
    default:
        return QStringLiteral("Unknown");
    }
}

// Entries without a meaningful value are left out instead of being set empty, so a reader must
// take a missing entry as not given. A null element yields an empty list.
Quarn::XmlList scheduleElementToXml(ScheduleElementPtr const& element)
{
    using Quarn::XmlList;
    XmlList list;
    if (!element)
        return list;
    // Indexed by miKind, so the order must follow KindE. The third name differs from the screen
    // text: kind 2 is "TriggerFallback" here and "Backup Window" in scheduleKindText. eKindNone is
    // 4, beyond the table, and gets no Type.
    static QStringList const TYPES{QStringLiteral("Trigger"), QStringLiteral("Exclude"),
                                   QStringLiteral("TriggerFallback")};
    if (element->miKind >= 0 && element->miKind < TYPES.size())
        list.set(QStringLiteral("Type"), TYPES.at(element->miKind), XmlList::eSetCreate);
    QStringList const& values = element->mtValues;
    // Without values there is no recurrence entry of any sort, but type, time and duration are
    // still set. The check also makes the first() calls below valid.
    if (!values.isEmpty()) {
        switch (element->miRecurrence) {
        case ScheduleElement::eWeekly: {
            // Days and weeks become keys set to true, so a repeated value sets the same key again.
            // With the days "1" and "5" and no weeks, Days holds Monday and Friday and WeekNumbers
            // holds All. Numbers outside the tables are skipped, since they have no name to serve
            // as a key.
            XmlList days;
            for (QString const& value : values) {
                QString const day = dayName(value);
                if (!day.isEmpty())
                    days.set(day, true, XmlList::eSetCreate);
            }
            XmlList weeks;
            if (element->mtWeeks.isEmpty())
                weeks.set(QStringLiteral("All"), true, XmlList::eSetCreate);
            for (QString const& week : element->mtWeeks) {
                QString const item = weekItemName(week);
                if (!item.isEmpty())
                    weeks.set(item, true, XmlList::eSetCreate);
            }
            XmlList weekDays;
            weekDays.set(QStringLiteral("Days"), days, XmlList::eSetCreate);
            weekDays.set(QStringLiteral("WeekNumbers"), weeks, XmlList::eSetCreate);
            list.set(QStringLiteral("WeekDays"), weekDays, XmlList::eSetCreate);
            break;
        }
        case ScheduleElement::eMonthly: {
            // Day numbers are used as keys just as they are stored; only "0" is renamed, to
            // "Last".
            XmlList days;
            for (QString const& value : values)
                days.set(value == QStringLiteral("0") ? QStringLiteral("Last") : value, true, XmlList::eSetCreate);
            list.set(QStringLiteral("MonthlyDays"), days, XmlList::eSetCreate);
            break;
        }
        case ScheduleElement::eCalendarDates:
            list.set(QStringLiteral("Calendar"), values.first(), XmlList::eSetCreate);
            break;
        case ScheduleElement::eManualTrigger: {
            XmlList trigger;
            trigger.set(QStringLiteral("ActivationName"), values.first(), XmlList::eSetCreate);
            list.set(QStringLiteral("ManualTrigger"), trigger, XmlList::eSetCreate);
            break;
        }
        default:
            break;
        }
    }
    // Written in 24-hour form with seconds, so half past one in the afternoon is "13:30:00". An
    // invalid start time leaves the entry out.
    if (element->moStartTime.isValid())
        list.set(QStringLiteral("Time"), element->moStartTime.toString(QStringLiteral("HH:mm:ss")),
                 XmlList::eSetCreate);
    if (element->muDuration != 0)
        list.set(QStringLiteral("Duration"), element->muDuration, XmlList::eSetCreate);
    return list;
}
